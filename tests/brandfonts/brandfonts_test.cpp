// The brand fonts directory: what is embedded, where it goes, what is kept,
// replaced or removed, the private fallback without a home directory, and
// the script tests that pick a fallback family.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/osenv.h"
#include "brandfonts/brandfonts.h"
#include "highlight/highlight.h"

namespace vux::brandfonts {
namespace {

const std::vector<std::string> kFonts = {"InstrumentSerif-Italic.ttf", "Inter-Bold.ttf", "Inter-Medium.ttf",
                                         "Inter-Regular.ttf", "Inter-SemiBold.ttf", "Lalezar-Regular.ttf",
                                         "MPLUSRounded1c-Bold.ttf"};
const std::vector<std::string> kLicences = {"instrumentserif-OFL.txt", "inter-OFL.txt", "lalezar-OFL.txt",
                                            "mplusrounded1c-OFL.txt"};

std::string_view embedded(std::string_view name) {
  for (const EmbeddedFile& f : Embedded())
    if (f.Name == name) return f.Data;
  return {};
}

// Restores HOME and TMPDIR when a test ends.
class EnvGuard {
 public:
  EnvGuard() : home_(base::LookupEnv("HOME")), tmpdir_(base::LookupEnv("TMPDIR")) {}
  ~EnvGuard() {
    restore("HOME", home_);
    restore("TMPDIR", tmpdir_);
  }

 private:
  static void restore(const std::string& name, const std::optional<std::string>& v) {
    if (v) {
      base::Setenv(name, *v);
    } else {
      base::Unsetenv(name);
    }
  }
  std::optional<std::string> home_, tmpdir_;
};

mode_t permOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in a directory, sorted; "" when it does not exist.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(brandfontsEmbedded, FilesFamiliesAndLicences) {
  std::vector<std::string> names;
  for (const EmbeddedFile& f : Embedded()) names.emplace_back(f.Name);
  std::vector<std::string> want = kFonts;
  want.insert(want.end(), kLicences.begin(), kLicences.end());
  EXPECT_EQ(names, want);  // byte order of the names

  base::TempDir tmp;
  const std::string dir = EnsureDir(tmp.Join("fonts"));
  // The family names the subtitle renderer is asked for, from each font's
  // name table.
  const std::vector<std::pair<std::string, std::string>> families = {
      {"Inter-Regular.ttf", "Inter"},
      {"Inter-Medium.ttf", "Inter Medium"},
      {"Inter-SemiBold.ttf", "Inter SemiBold"},
      {"Inter-Bold.ttf", "Inter"},
      {"InstrumentSerif-Italic.ttf", "Instrument Serif"},
      {"Lalezar-Regular.ttf", "Lalezar"},
      {"MPLUSRounded1c-Bold.ttf", "Rounded Mplus 1c Bold"},
  };
  for (const auto& [file, family] : families) {
    EXPECT_EQ(highlight::FontFamilyName(dir + "/" + file), family) << file;
    EXPECT_GT(embedded(file).size(), 50000u) << file;
  }
  for (const std::string& name : kLicences) {
    std::string_view text = embedded(name);
    EXPECT_EQ(text.substr(0, 9), "Copyright") << name;
    EXPECT_NE(text.find("SIL OPEN FONT LICENSE Version 1.1"), std::string_view::npos) << name;
  }
}

TEST(brandfontsDir, FreshDirectory) {
  base::TempDir tmp;
  const std::string fonts = tmp.Join("home/.vux/fonts");
  const mode_t mask = ::umask(077);  // the files are 0644 whatever the mask
  EXPECT_EQ(EnsureDir(fonts), fonts);
  ::umask(mask);
  EXPECT_EQ(listing(fonts), kFonts);
  EXPECT_EQ(listing(tmp.Join("home/.vux/fonts-licenses")), kLicences);
  for (const std::string& name : kFonts) {
    EXPECT_EQ(base::ReadFile(fonts + "/" + name), embedded(name)) << name;
    EXPECT_EQ(permOf(fonts + "/" + name), 0644u) << name;
  }
  for (const std::string& name : kLicences)
    EXPECT_EQ(base::ReadFile(tmp.Join("home/.vux/fonts-licenses/") + name), embedded(name)) << name;
  // A second call finds everything in place.
  EXPECT_EQ(EnsureDir(fonts), fonts);
  EXPECT_EQ(listing(fonts), kFonts);
}

TEST(brandfontsDir, DefaultAndLicenceDirectories) {
  EnvGuard env;
  base::TempDir tmp;
  base::Setenv("HOME", tmp.path());
  EXPECT_EQ(DefaultDir(), tmp.Join(".vux/fonts"));
  EXPECT_EQ(LicensesDir(""), tmp.Join(".vux/fonts-licenses"));
  EXPECT_EQ(EnsureDir(""), tmp.Join(".vux/fonts"));
  EXPECT_EQ(listing(tmp.Join(".vux/fonts")), kFonts);
  EXPECT_EQ(listing(tmp.Join(".vux/fonts-licenses")), kLicences);

  EXPECT_EQ(LicensesDir("/data/fonts/"), "/data/fonts-licenses");
  EXPECT_EQ(LicensesDir("rel/./fonts//x/.."), "rel/fonts-licenses");

  base::Unsetenv("HOME");
  base::Unsetenv("TMPDIR");
  EXPECT_EQ(DefaultDir(), "/tmp/vux-fonts");
  base::Setenv("HOME", "");
  base::Setenv("TMPDIR", "/var/tmp");
  EXPECT_EQ(DefaultDir(), "/var/tmp/vux-fonts");
  EXPECT_EQ(LicensesDir(""), "/var/tmp/vux-fonts-licenses");
}

TEST(brandfontsDir, LegacyLicencesAreMovedOut) {
  base::TempDir tmp;
  const std::string fonts = tmp.Join("fonts");
  base::MkdirAll(fonts + "/licenses", 0755);
  base::WriteFile(fonts + "/licenses/inter-OFL.txt", "old", 0644);
  base::WriteFile(fonts + "/inter-OFL.txt", "old", 0644);
  base::WriteFile(fonts + "/lalezar-OFL.txt", std::string(embedded("lalezar-OFL.txt")), 0644);
  EnsureDir(fonts);
  EXPECT_EQ(listing(fonts), kFonts);  // loose texts and the emptied folder gone
  EXPECT_EQ(base::ReadFile(tmp.Join("fonts-licenses/inter-OFL.txt")), embedded("inter-OFL.txt"));

  // A licenses folder holding something else stays, without our texts.
  base::MkdirAll(fonts + "/licenses", 0755);
  base::WriteFile(fonts + "/licenses/inter-OFL.txt", "old", 0644);
  base::WriteFile(fonts + "/licenses/notes.md", "mine", 0644);
  EnsureDir(fonts);
  EXPECT_EQ(listing(fonts + "/licenses"), std::vector<std::string>{"notes.md"});
}

TEST(brandfontsDir, OnlyTheSizeDecidesWhatIsRewritten) {
  base::TempDir tmp;
  const std::string fonts = tmp.Join("fonts");
  EnsureDir(fonts);
  const std::string inter = fonts + "/Inter-Regular.ttf";
  const std::string data(embedded("Inter-Regular.ttf"));
  // Truncated by a crash: replaced.
  base::WriteFile(inter, data.substr(0, 1000), 0644);
  // Same size, other bytes: kept (never compared further).
  const std::string lalezar = fonts + "/Lalezar-Regular.ttf";
  std::string same(embedded("Lalezar-Regular.ttf").size(), 'x');
  base::WriteFile(lalezar, same, 0644);
  // A file that is gone comes back.
  base::Remove(fonts + "/Inter-Bold.ttf");
  EnsureDir(fonts);
  EXPECT_EQ(base::ReadFile(inter), data);
  EXPECT_EQ(base::ReadFile(lalezar), same);
  EXPECT_EQ(base::ReadFile(fonts + "/Inter-Bold.ttf"), embedded("Inter-Bold.ttf"));
}

TEST(brandfontsDir, FailuresAreWrapped) {
  base::TempDir tmp;
  base::WriteFile(tmp.Join("file"), "x", 0644);
  try {
    EnsureDir(tmp.Join("file"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "brand fonts: mkdir " + tmp.Join("file") + ": not a directory");
  }
  // A font whose place is taken by a directory: the fonts before it stay.
  const std::string fonts = tmp.Join("fonts");
  base::MkdirAll(fonts + "/Inter-Medium.ttf/x", 0755);
  try {
    EnsureDir(fonts);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("brand fonts: write " + fonts + "/Inter-Medium.ttf: rename ", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(base::ReadFile(fonts + "/Inter-Bold.ttf"), embedded("Inter-Bold.ttf"));
  EXPECT_FALSE(base::Exists(fonts + "/Inter-Regular.ttf"));
  // No temporary file is left behind.
  for (const std::string& name : listing(fonts)) EXPECT_NE(name[0], '.') << name;
}

TEST(brandfontsDir, WriteAtomic) {
  base::TempDir tmp;
  const std::string path = tmp.Join("f.ttf");
  const mode_t mask = ::umask(077);
  writeAtomic(path, "abc");
  ::umask(mask);
  EXPECT_EQ(base::ReadFile(path), "abc");
  EXPECT_EQ(permOf(path), 0644u);
  writeAtomic(path, "defg");
  EXPECT_EQ(base::ReadFile(path), "defg");
  EXPECT_THROW(writeAtomic(tmp.Join("missing/f.ttf"), "abc"), Error);
  EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"f.ttf"});
}

// Without a home directory the fonts go under the temporary directory, which
// other users can write to: the directory is private and must be ours.
class brandfontsFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Unsetenv("HOME");
    base::Setenv("TMPDIR", tmp_.path());
  }
  std::string fonts() const { return tmp_.Join("vux-fonts"); }
  std::string licences() const { return tmp_.Join("vux-fonts-licenses"); }
  EnvGuard env_;
  base::TempDir tmp_;
};

TEST_F(brandfontsFallback, PrivateDirectories) {
  EXPECT_EQ(EnsureDir(""), fonts());
  EXPECT_EQ(permOf(fonts()), 0700u);
  EXPECT_EQ(permOf(licences()), 0700u);
  EXPECT_EQ(listing(fonts()), kFonts);
  EXPECT_EQ(listing(licences()), kLicences);
  // One of ours that nobody else can write to is tightened and used.
  ::chmod(fonts().c_str(), 0755);
  EXPECT_EQ(EnsureDir(""), fonts());
  EXPECT_EQ(permOf(fonts()), 0700u);
  // An explicit directory is the caller's: made like any other.
  const mode_t mask = ::umask(022);
  EXPECT_EQ(permOf(EnsureDir(tmp_.Join("mine"))), 0755u);
  ::umask(mask);
}

TEST_F(brandfontsFallback, RefusedUnlessAPrivateDirectoryOfOurs) {
  const std::string refused = " is not a private directory of this user (a link, another owner, or writable by others)";
  auto errorOf = [&]() -> std::string {
    try {
      EnsureDir("");
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  };
  // A link planted by someone else, even to a good directory.
  base::MkdirPrivate(tmp_.Join("elsewhere"));
  ASSERT_EQ(::symlink(tmp_.Join("elsewhere").c_str(), fonts().c_str()), 0);
  EXPECT_EQ(errorOf(), "brand fonts: " + fonts() + refused);
  EXPECT_TRUE(listing(tmp_.Join("elsewhere")).empty());
  base::Remove(fonts());

  // Writable by others.
  ASSERT_EQ(::mkdir(fonts().c_str(), 0700), 0);
  ::chmod(fonts().c_str(), 0777);
  EXPECT_EQ(errorOf(), "brand fonts: " + fonts() + refused);
  EXPECT_TRUE(listing(fonts()).empty());

  // The licences directory is checked the same way.
  ::chmod(fonts().c_str(), 0700);
  ASSERT_EQ(::symlink(tmp_.Join("elsewhere").c_str(), licences().c_str()), 0);
  EXPECT_EQ(errorOf(), "brand fonts: " + licences() + refused);
  base::Remove(licences());

  // Owned by another user (only root can set that up).
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  ASSERT_EQ(::chown(fonts().c_str(), 65534, 65534), 0);
  EXPECT_EQ(errorOf(), "brand fonts: " + fonts() + refused);
}

TEST(brandfontsScript, FallbackFamilies) {
  struct Case {
    const char* text;
    const char* family;
  };
  const Case cases[] = {
      {"\u0645\u0631\u062d\u0628\u0627", "Lalezar"},                  // Arabic letters
      {"Price \u0663\u0664\u0665", ""},                               // Arabic-Indic digits only
      {"\u061f \u060c", ""},                                          // Arabic punctuation only
      {"a\u064e", ""},                                                // an Arabic mark alone
      {"\ufefb", "Lalezar"},                                          // a presentation-form letter
      {"\u3053\u3093\u306b\u3061\u306f", "Rounded Mplus 1c Bold"},    // hiragana
      {"\u30ab\u30bf\u30ab\u30ca", "Rounded Mplus 1c Bold"},          // katakana
      {"\u6f22\u5b57", "Rounded Mplus 1c Bold"},                      // kanji
      {"\u4e2d\u6587\u5b57\u5e55", "Rounded Mplus 1c Bold"},          // Chinese counts too
      {"\u65e5\u672c \u0645\u0631\u062d\u0628\u0627", "Lalezar"},     // Arabic first
      {"Hello, world", ""},
      {"\u041f\u0440\u0438\u0432\u0435\u0442", ""},                   // Cyrillic
      {"\uc548\ub155\ud558\uc138\uc694", ""},                         // Hangul
      {"\xff\xfe", ""},                                               // invalid bytes
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScriptFamily(c.text), c.family) << c.text;
  }
  EXPECT_FALSE(HasArabicScript("\u0663"));
  EXPECT_TRUE(HasArabicScript("x\u0628"));
}

}  // namespace
}  // namespace vux::brandfonts
