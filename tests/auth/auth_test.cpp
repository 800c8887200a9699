/*
 * Checks where login secrets end up: in the system keyring, or in a private configuration file
 * when the keyring is switched off or cannot be reached. The choice of store is remembered between
 * calls, so the base fixture resets it around every test and points the configuration at a
 * temporary directory. Derived fixtures force one outcome each by changing the environment, and
 * call the base SetUp first so that the original values are the ones saved. The tests then write
 * through the auth functions and look directly into the file or the keyring for the result.
 */
#include "auth/auth.h"

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auth/keyring.h"
#include "auth/testing.h"
#include "base/files.h"
#include "base/osenv.h"
#include "config/config.h"

namespace vux::auth {
namespace {

// The keyring entries this suite wipes before a test and expects gone after logout. An account
// added to the store but not here could carry over from one test to the next and would escape the
// logout check.
const char* const kAccounts[] = {"pat",          "email",          "access_token",
                                 "access_token_expires_at", "gemini_api_key", "openai_api_key",
                                 "__probe__"};

// A private configuration directory and a fresh store choice per test.
class authStoreTest : public ::testing::Test {
 protected:
  // Saves the old value of each variable before anything is changed, including those that only
  // derived fixtures touch. The token and base URL are then cleared so that the settings of
  // whoever runs the tests play no part.
  void SetUp() override {
    for (const char* k : {"XDG_CONFIG_HOME", "VUX_DISABLE_KEYRING", "DBUS_SESSION_BUS_ADDRESS",
                          "DISPLAY", "XDG_RUNTIME_DIR", "VUX_TOKEN", "VUX_BASE_URL"}) {
      saved_.emplace_back(k, base::LookupEnv(k));
    }
    base::Setenv("XDG_CONFIG_HOME", dir_.path());
    base::Unsetenv("VUX_TOKEN");
    base::Unsetenv("VUX_BASE_URL");
    testing::ResetStoreChoice();
    testing::SetClock(nullptr);
  }
  void TearDown() override {
    // A test's clock reads a local variable of the test body, which no longer exists here, so the
    // clock has to be dropped before the time is asked for again.
    testing::SetClock(nullptr);
    testing::ResetStoreChoice();
    for (auto& [k, v] : saved_) {
      // A variable that was unset is unset again, not left as an empty string, since the two can
      // mean different things.
      if (v) base::Setenv(k, *v);
      else base::Unsetenv(k);
    }
  }

  std::string file() const { return dir_.path() + "/vux/config.toml"; }
  std::string fileText() const { return base::ReadFile(file()); }

  base::TempDir dir_{"vux-auth-test-*"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---------------------------------------------------------------- file store

class authFileStore : public authStoreTest {
 protected:
  // The exact value "1" skips the keyring probe, which is why no warning is expected in these
  // tests.
  void SetUp() override {
    authStoreTest::SetUp();
    base::Setenv("VUX_DISABLE_KEYRING", "1");
  }
};

TEST_F(authFileStore, ChosenSilentlyAndKeepsEverythingInThePrivateFile) {
  ::testing::internal::CaptureStderr();
  // Asking for the kind makes the choice of store. The capture runs on through both saves, so a
  // late warning would show as well.
  EXPECT_EQ(StoreKind(), "file");
  SaveLogin("https://api.test/", "pat_123", "me@x");
  SaveAccessToken("acc", 4102444800);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The file holds secrets in this mode, so only its owner may read or write it.
  EXPECT_EQ(base::Stat(file()).perm(), 0600u);
  config::Profile p = config::Load().Default;
  EXPECT_EQ(p.BaseURL, "https://api.test/");
  EXPECT_EQ(p.BuildEnv, std::string(config::BuildEnv()));
  EXPECT_EQ(p.Token, "pat_123");
  EXPECT_EQ(p.Email, "me@x");
  EXPECT_EQ(p.AccessToken, "acc");
  EXPECT_EQ(LoadToken(), "pat_123");
  // The configuration reaches the stored PAT through its hook.
  SaveLogin("https://api.test/", "", "me@x");
  config::File f = config::Load();
  f.Default.Token.clear();
  config::Save(f);
  // With no token in the store or the environment, Resolve gives an empty one and does not fail.
  EXPECT_EQ(config::Resolve("", "").Token, "");
  // A new login drops the cached access token.
  SaveLogin("b", "pat2", "e");
  EXPECT_FALSE(CachedAccessToken().found);
  EXPECT_EQ(config::Resolve("", "").Token, "pat2");
}

// A cached token is given out only while more than 60 seconds remain: with now + 61 it is found,
// with now + 60 it is not. An expiry of zero or below means that none is known, so such a token is
// still found, and its expiry comes back as it was stored.
TEST_F(authFileStore, CachedTokenStaleBoundary) {
  const int64_t now = 1'800'000'000;
  // The fixed clock makes the one-second boundary exact; TearDown removes it.
  testing::SetClock([&] { return now; });
  struct Case {
    int64_t expiry;
    bool found;
  } cases[] = {{now + 61, true}, {now + 60, false}, {now - 5, false}, {0, true}, {-3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiry);
    SaveAccessToken("tok", c.expiry);
    CachedToken t = CachedAccessToken();
    EXPECT_EQ(t.found, c.found);
    if (c.found) {
      EXPECT_EQ(t.token, "tok");
      EXPECT_EQ(t.expiry, c.expiry);
    }
  }
  // A dropped token removes both keys from the file.
  SaveAccessToken("", 0);
  EXPECT_FALSE(CachedAccessToken().found);
  EXPECT_EQ(fileText().find("access_token"), std::string::npos) << fileText();
}

TEST_F(authFileStore, KeysAndLogout) {
  SaveLogin("https://api.test", "pat", "me@x");
  // Both keys are written on each call, so an empty argument erases the stored key and does not
  // mean "leave as is".
  SaveAPIKeys("g1", "o1");
  EXPECT_EQ(LoadAPIKeys().gemini, "g1");
  EXPECT_EQ(LoadAPIKeys().openai, "o1");
  // Setting one key drops the stored copy of the other.
  SaveAPIKeys("", "o2");
  EXPECT_EQ(LoadAPIKeys().gemini, "");
  EXPECT_EQ(LoadAPIKeys().openai, "o2");
  SaveAccessToken("acc", 0);
  ClearLogin();
  // Logout keeps the server address and build environment. The token and email lines stay with
  // empty values, while the access token and API key lines vanish altogether.
  EXPECT_EQ(fileText(), "[default]\n  base_url = \"https://api.test\"\n  build_env = \"" +
                            std::string(config::BuildEnv()) +
                            "\"\n  token = \"\"\n  email = \"\"\n");
}

// ---------------------------------------------------------------- fallback

// No session bus at all: libsecret fails at once and the file serves.
class authFallback : public authStoreTest {
 protected:
  // Closes the usual ways to a session bus: the explicit address, autolaunch through the X
  // display, and the socket in the runtime directory, which is replaced by an empty one.
  void SetUp() override {
    authStoreTest::SetUp();
    base::Unsetenv("DBUS_SESSION_BUS_ADDRESS");
    base::Unsetenv("DISPLAY");
    base::Setenv("XDG_RUNTIME_DIR", runtime_.path());
  }
  base::TempDir runtime_{"vux-auth-run-*"};
};

TEST_F(authFallback, WarnsOnceAndUsesTheFile) {
  // Any value but exactly "1" still probes.
  base::Setenv("VUX_DISABLE_KEYRING", "true");
  ::testing::internal::CaptureStderr();
  SaveLogin("https://api.test", "pat", "me@x");
  SaveAPIKeys("g", "o");
  EXPECT_EQ(LoadToken(), "pat");
  EXPECT_EQ(StoreKind(), "file");
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string head = "vux: warning: OS keychain unavailable (";
  const std::string tail =
      "); falling back to file storage. Set VUX_DISABLE_KEYRING=1 to silence.\n";
  ASSERT_EQ(err.rfind(head, 0), 0u) << err;
  // The size must be strictly greater, so there is some text between the parentheses.
  ASSERT_GT(err.size(), head.size() + tail.size()) << "the probe's error is named";
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
  // The first newline is also the last character, so the two saves and the load produced a single
  // line between them.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one warning only: " << err;
  config::Profile p = config::Load().Default;
  EXPECT_EQ(p.Token, "pat");
  EXPECT_EQ(p.GeminiAPIKey, "g");
  EXPECT_EQ(base::Stat(file()).perm(), 0600u);
}

TEST_F(authFallback, KeyringFailureIsNotNotFound) {
  // Without a bus a lookup is a failure, not an absent entry.
  EXPECT_THROW(keyring::Get("vux-cli", "pat"), Error);
}

// A machine without the Secret Service client library: the probe fails with
// the loader's reason, the file store serves, and nothing else breaks.
TEST_F(authFallback, MissingClientLibraryFallsBackToTheFile) {
  testing::SetKeyringLibrary("libvux-absent-secret.so.0");
  // TearDown does not reset the library name, so this destructor does, even if an exception ends
  // the test early.
  struct Restore {
    ~Restore() { testing::SetKeyringLibrary(""); }
  } restore;
  ::testing::internal::CaptureStderr();
  SaveLogin("https://api.test", "pat", "me@x");
  EXPECT_EQ(LoadToken(), "pat");
  EXPECT_EQ(StoreKind(), "file");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The library name is fixed, so the loader's reason is predictable and the whole warning can be
  // compared.
  EXPECT_EQ(err,
            "vux: warning: OS keychain unavailable (Secret Service client unavailable: "
            "libvux-absent-secret.so.0: cannot open shared object file: No such file or directory); "
            "falling back to file storage. Set VUX_DISABLE_KEYRING=1 to silence.\n");
  EXPECT_EQ(config::Load().Default.Token, "pat");
  // The fallback belongs to the auth functions; a direct keyring call still reports the failure.
  EXPECT_THROW(keyring::Set("vux-cli", "pat", "x"), Error);
}

// ---------------------------------------------------------------- keyring
// These run under scripts/with-keyring.sh (ctest: auth_keyring).

class authKeyring : public authStoreTest {
 protected:
  void SetUp() override {
    // The skip comes before the loop below can delete vux-cli entries from whatever keyring the
    // session has. TearDown still runs after a skip, and then finds nothing saved to restore.
    if (base::Getenv("VUX_KEYRING_HOME").empty() || base::Getenv("DBUS_SESSION_BUS_ADDRESS").empty()) {
      GTEST_SKIP() << "needs a Secret Service: runs as ctest auth_keyring";
    }
    authStoreTest::SetUp();
    base::Unsetenv("VUX_DISABLE_KEYRING");
    for (const char* a : kAccounts) keyring::Delete("vux-cli", a);
  }

  // Reads the keyring past the auth functions, so the tests see what is really stored there.
  static std::optional<std::string> entry(const char* account) {
    return keyring::Get("vux-cli", account);
  }
};

TEST_F(authKeyring, StoresAndReadsBack) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(StoreKind(), "keyring");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no warning with a working keyring";
  EXPECT_EQ(entry("__probe__"), std::nullopt) << "the probe cleans up";

  SaveLogin("https://api.test/", "pat_k", "me@x");
  // The email goes to both places, the PAT to the keyring alone; the file keeps an empty token.
  EXPECT_EQ(entry("pat"), "pat_k");
  EXPECT_EQ(entry("email"), "me@x");
  config::Profile p = config::Load().Default;
  EXPECT_EQ(p.Token, "") << "the PAT stays out of the file";
  EXPECT_EQ(p.Email, "me@x");
  EXPECT_EQ(p.BaseURL, "https://api.test/");
  EXPECT_EQ(p.BuildEnv, std::string(config::BuildEnv()));
  EXPECT_EQ(LoadToken(), "pat_k");
  // The file's token is empty, so this value can only have come from the keyring.
  EXPECT_EQ(config::Resolve("", "").Token, "pat_k");

  const int64_t now = 1'800'000'000;
  testing::SetClock([&] { return now; });
  SaveAccessToken("acc", now + 61);
  // The keyring holds text, so the expiry is stored as decimal digits and parsed again on reading.
  EXPECT_EQ(entry("access_token_expires_at"), std::to_string(now + 61));
  CachedToken t = CachedAccessToken();
  EXPECT_TRUE(t.found);
  EXPECT_EQ(t.token, "acc");
  EXPECT_EQ(t.expiry, now + 61);
  SaveAccessToken("acc", now + 60);
  EXPECT_FALSE(CachedAccessToken().found);
  // An expiry that is no number counts as none.
  keyring::Set("vux-cli", "access_token_expires_at", "soon");
  t = CachedAccessToken();
  EXPECT_TRUE(t.found);
  EXPECT_EQ(t.expiry, 0);
  // An empty token deletes both entries; an expiry left behind would otherwise be paired with a
  // later token.
  SaveAccessToken("", 0);
  EXPECT_EQ(entry("access_token"), std::nullopt);
  EXPECT_EQ(entry("access_token_expires_at"), std::nullopt);
  EXPECT_FALSE(CachedAccessToken().found);

  SaveAPIKeys("g", "o");
  EXPECT_EQ(LoadAPIKeys().gemini, "g");
  EXPECT_EQ(LoadAPIKeys().openai, "o");
  // Empty keys remove their entries and are not stored as empty strings.
  SaveAPIKeys("", "");
  EXPECT_EQ(entry("gemini_api_key"), std::nullopt);
  EXPECT_EQ(LoadAPIKeys().openai, "");

  ClearLogin();
  for (const char* a : kAccounts) EXPECT_EQ(entry(a), std::nullopt) << a;
  EXPECT_EQ(LoadToken(), "") << "not found is no error";
  EXPECT_EQ(fileText(), "[default]\n  base_url = \"https://api.test/\"\n  build_env = \"" +
                            std::string(config::BuildEnv()) +
                            "\"\n  token = \"\"\n  email = \"\"\n");
}

// Starts from a file that already holds secrets and checks that choosing the keyring moves them
// there.
TEST_F(authKeyring, MigratesSecretsOutOfTheFile) {
  config::File f;
  f.Default = {"https://api.test", "other-env", "pat_file", "me@x", "acc_file", 4102444800,
               "g_file", "o_file"};
  config::Save(f);
  // This first use of the store triggers the move; nothing else in the test asks for it.
  EXPECT_EQ(StoreKind(), "keyring");
  EXPECT_EQ(entry("pat"), "pat_file");
  EXPECT_EQ(entry("access_token"), "acc_file");
  EXPECT_EQ(entry("access_token_expires_at"), "4102444800");
  EXPECT_EQ(entry("gemini_api_key"), "g_file");
  EXPECT_EQ(entry("openai_api_key"), "o_file");
  // The email stays, the token is blanked and the other secrets lose their lines. The build
  // environment is kept as found and not replaced with the current one.
  EXPECT_EQ(fileText(),
            "[default]\n  base_url = \"https://api.test\"\n  build_env = \"other-env\"\n"
            "  token = \"\"\n  email = \"me@x\"\n");
  // No test clock is set, so the real one applies; 4102444800 is the start of the year 2100 in
  // Unix seconds, well clear of the 60-second margin.
  CachedToken t = CachedAccessToken();
  EXPECT_TRUE(t.found);
  EXPECT_EQ(t.token, "acc_file");
  EXPECT_EQ(LoadAPIKeys().gemini, "g_file");
}

}  // namespace
}  // namespace vux::auth
