// Writers of one fonts directory in separate processes: two at once, and
// one killed at every point of its work.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "brandfonts/brandfonts.h"

namespace vux::brandfonts {
namespace {

base::Child startWriter(const std::string& dir) {
  base::StartOptions o;
  o.argv = {BRANDFONTS_EXTRACT, dir};
  o.stdout_mode = base::Stdio::kNull;
  return base::Start(o);
}

std::string finalPath(const std::string& fonts, std::string_view name) {
  bool licence = name.size() > 4 && name.substr(name.size() - 4) == ".txt";
  return (licence ? LicensesDir(fonts) : fonts) + "/" + std::string(name);
}

// Every file at a final name is complete; returns how many are there.
// Anything else in the directories is a hidden temporary file.
int expectOnlyCompleteFiles(const std::string& fonts) {
  int present = 0;
  for (const EmbeddedFile& f : Embedded()) {
    std::string path = finalPath(fonts, f.Name);
    if (!base::Exists(path)) continue;
    present++;
    EXPECT_EQ(base::ReadFile(path), f.Data) << path << " is not the whole file";
  }
  for (const std::string& dir : {fonts, LicensesDir(fonts)}) {
    if (!base::IsDir(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      bool known = false;
      for (const EmbeddedFile& f : Embedded()) known = known || f.Name == name;
      if (!known) {
        EXPECT_EQ(name[0], '.') << "unexpected " << e.path();
      }
    }
  }
  return present;
}

TEST(brandfontsProcesses, TwoWritersAtOnce) {
  for (int round = 0; round < 4; round++) {
    base::TempDir tmp;
    const std::string fonts = tmp.Join("fonts");
    base::Child a = startWriter(fonts);
    base::Child b = startWriter(fonts);
    base::RunResult ra = a.Wait();
    base::RunResult rb = b.Wait();
    EXPECT_TRUE(ra.success()) << ra.StatusText();
    EXPECT_TRUE(rb.success()) << rb.StatusText();
    EXPECT_EQ(expectOnlyCompleteFiles(fonts), static_cast<int>(Embedded().size()));
    // Both cleaned up after themselves.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fonts), {}), 7);
  }
}

TEST(brandfontsProcesses, KilledWriterLeavesNoHalfWrittenFile) {
  const int total = static_cast<int>(Embedded().size());
  int partial = 0, finished = 0;
  // Kill the writer later and later, until it finishes before the signal.
  for (int step = 0; step < 40 && finished < 2; step++) {
    const int delayUs = step * 3000;
    base::TempDir tmp;
    const std::string fonts = tmp.Join("fonts");
    base::Child c = startWriter(fonts);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    c.Kill();
    base::RunResult r = c.Wait();
    if (r.signal != SIGKILL) {
      ASSERT_TRUE(r.success()) << r.StatusText();
      finished++;
    }
    int present = expectOnlyCompleteFiles(fonts);
    if (r.signal == SIGKILL && present > 0 && present < total) partial++;
    // The next writer completes the work.
    EnsureDir(fonts);
    EXPECT_EQ(expectOnlyCompleteFiles(fonts), total);
    if (::testing::Test::HasFailure()) break;
  }
  RecordProperty("partial", partial);
  EXPECT_GT(partial, 0) << "no kill landed between the first and the last file";
}

}  // namespace
}  // namespace vux::brandfonts
