/*
 * Checks environment lookups, per-user directories, host facts and password input against the real
 * process environment and a real pseudo-terminal. The first two tests change the process-wide
 * environment, so they do it through a scope guard that puts the earlier values back. Failures are
 * turned into text, which lets one table hold results and errors side by side. The password test
 * needs two threads: one types on the master side while the main thread blocks reading the slave
 * side.
 */
#include "base/osenv.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/errors.h"
#include "base/filepath.h"

namespace vux::base {
namespace {

// Sets or unsets variables for one scope.
class EnvGuard {
 public:
  // The old value is read before the change, and an unset variable is saved as nullopt, which
  // keeps it apart from one set to an empty string.
  explicit EnvGuard(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
    for (auto& [k, v] : vars) {
      saved_.emplace_back(k, LookupEnv(k));
      if (v) Setenv(k, *v); else Unsetenv(k);
    }
  }
  // Values go back in the order they were saved, so each name may be listed once: a repeated name
  // would end with its first temporary value.
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) Setenv(k, *v); else Unsetenv(k);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The prefix keeps a returned path apart from an error text: a result of /cfg becomes ok:/cfg,
// while an Error gives its bare message.
std::string ErrorOf(const std::function<std::string()>& f) {
  try {
    return "ok:" + f();
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(OsEnv, UserDirectories) {
  using V = std::optional<std::string>;
  struct Case {
    V home, xdg_config, xdg_cache;
    std::string config, cache, home_dir;
  } cases[] = {
      {"/home/u", std::nullopt, std::nullopt, "ok:/home/u/.config", "ok:/home/u/.cache", "ok:/home/u"},
      {"/home/u", "/cfg", "/cache", "ok:/cfg", "ok:/cache", "ok:/home/u"},
      {"/home/u", "", "", "ok:/home/u/.config", "ok:/home/u/.cache", "ok:/home/u"},
      {"/home/u", "rel/cfg", "rel", "path in $XDG_CONFIG_HOME is relative", "path in $XDG_CACHE_HOME is relative",
       "ok:/home/u"},
      {std::nullopt, std::nullopt, std::nullopt, "neither $XDG_CONFIG_HOME nor $HOME are defined",
       "neither $XDG_CACHE_HOME nor $HOME are defined", "$HOME is not defined"},
      {"", "/cfg", std::nullopt, "ok:/cfg", "neither $XDG_CACHE_HOME nor $HOME are defined", "$HOME is not defined"},
  };
  // Empty counts as unset. In the last row HOME is empty, so the config directory still comes from
  // /cfg but the cache directory has nothing to fall back on.
  for (const auto& c : cases) {
    EnvGuard g({{"HOME", c.home}, {"XDG_CONFIG_HOME", c.xdg_config}, {"XDG_CACHE_HOME", c.xdg_cache}});
    EXPECT_EQ(ErrorOf(UserConfigDir), c.config);
    EXPECT_EQ(ErrorOf(UserCacheDir), c.cache);
    EXPECT_EQ(ErrorOf(UserHomeDir), c.home_dir);
  }
}

TEST(OsEnv, VariablesAndSwitches) {
  EnvGuard g({{"VUX_T_ONE", "1"}, {"VUX_T_TRUE", "true"}, {"VUX_T_EMPTY", ""}, {"VUX_T_UNSET", std::nullopt}});
  EXPECT_TRUE(EnvIsOne("VUX_T_ONE"));
  EXPECT_FALSE(EnvIsOne("VUX_T_TRUE"));
  EXPECT_FALSE(EnvIsOne("VUX_T_UNSET"));
  // LookupEnv tells a variable set to nothing from an unset one; Getenv gives an empty string for
  // the unset one.
  EXPECT_EQ(LookupEnv("VUX_T_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(LookupEnv("VUX_T_UNSET"), std::nullopt);
  EXPECT_EQ(Getenv("VUX_T_UNSET"), "");
  auto env = Environ();
  EXPECT_NE(std::find(env.begin(), env.end(), "VUX_T_ONE=1"), env.end());
}

TEST(OsEnv, HostExecutableAndTerminal) {
  EXPECT_FALSE(Hostname().empty());
  EXPECT_EQ(filepath::Base(Executable()), "base_test");
  EXPECT_TRUE(filepath::IsAbs(Getwd()));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(IsTerminal(p[0]));
  EXPECT_FALSE(TerminalSize(p[0]).has_value());
  // The write end is open and nothing was written, so a ReadPassword that went on to read the pipe
  // would block here.
  EXPECT_THROW(ReadPassword(p[0]), Error);
  close(p[0]);
  close(p[1]);
}

TEST(OsEnv, ReadPasswordDoesNotEchoAndRestoresTheMode) {
  int master = -1, slave = -1;
  struct winsize ws = {24, 80, 0, 0};
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  EXPECT_TRUE(IsTerminal(slave));
  // The winsize above lists rows first, while TerminalSize gives columns first.
  EXPECT_EQ(TerminalSize(slave), std::make_pair(80, 24));
  struct termios before;
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);

  // Type only once echo is off, as a person would after the prompt.
  auto type_when_silent = [&](std::string text) {
    // The thread outlives this call, so it must own a copy of the text. It polls for at most 500 ×
    // 10 ms, then types anyway so that the reader is not left waiting.
    return std::thread([=] {
      for (int i = 0; i < 500; i++) {
        struct termios t;
        if (tcgetattr(slave, &t) == 0 && !(t.c_lflag & ECHO)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      [[maybe_unused]] ssize_t n = write(master, text.data(), text.size());
    });
  };
  std::thread typist = type_when_silent("s3cret pw\n");
  EXPECT_EQ(ReadPassword(slave), "s3cret pw");
  // The join must come before typist is assigned again below, because assigning over a joinable
  // std::thread terminates the process.
  typist.join();

  struct termios after;
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  // Nothing of the password came back on the terminal.
  fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[256];
  // The master is non-blocking by now, so with nothing echoed the read returns -1 at once and
  // echoed stays empty.
  ssize_t n = read(master, buf, sizeof buf);
  std::string echoed = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  EXPECT_EQ(echoed.find("s3cret"), std::string::npos) << echoed;

  // End of input (Ctrl-D on an empty line) gives an empty password.
  typist = type_when_silent("\x04");
  EXPECT_EQ(ReadPassword(slave), "");
  typist.join();
  close(master);
  close(slave);
}

}  // namespace
}  // namespace vux::base
