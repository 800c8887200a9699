// The download pool in-process against the fake platform: output names,
// failures that leave nothing behind, cancellation and the worker count.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/filepath.h"
#include "download/download.h"
#include "output/output.h"
#include "support/fake_platform.h"

namespace vux::download {
namespace {

using testsupport::FakeMedia;
using testsupport::FakePlatform;

// A candidate is the last element of the given name under the directory. If that path is taken,
// the first eight characters of the id go in before the extension, and then a counter starting at
// 2: id-bbbbbbbb-2 with a.jpg gives a_id-bbbbb.jpg, and id-bbbbbbbb-3 cuts to the same eight, so
// it gives a_id-bbbbb_2.jpg. A name with no usable last element, such as an empty one or "..",
// falls back to the id plus .bin. The order of the rows matters.
TEST(downloadNames, ChooseOutputPath) {
  struct Case {
    std::string id;
    std::string name;
    std::string want;
  };
  // One batch: each case sees the names taken by the cases before it.
  const Case cases[] = {
      {"id-aaaaaaaa-1", "a.jpg", "d/a.jpg"},
      {"id-bbbbbbbb-2", "a.jpg", "d/a_id-bbbbb.jpg"},
      {"id-bbbbbbbb-3", "a.jpg", "d/a_id-bbbbb_2.jpg"},  // the fallback is taken too
      {"id-bbbbbbbb-4", "a.jpg", "d/a_id-bbbbb_3.jpg"},
      {"x/y", "x/y/photo.png", "d/photo.png"},
      {"n1", "notes", "d/notes"},
      {"n2abcdefgh", "notes", "d/notes_n2abcdef"},
      {"e1", "", "d/e1.bin"},
      {"s1", "/", "d/s1.bin"},
      {"p1", "..", "d/p1.bin"},
      {"p2", "../..", "d/p2.bin"},
      {"p3", "a/../..", "d/p3.bin"},
      {"b1", "\\", "d/b1.bin"},
      {"b2", "a\\b.jpg", "d/a\\b.jpg"},
      {"t1", "dir/", "d/dir"},
      {"../../etc/passwd", "", "d/etcpasswd.bin"},
      {"/abs/id", "/etc/shadow", "d/shadow"},
      {"..", "", "d/media.bin"},
      {"", "", "d/media_media.bin"},  // "media.bin" was taken by the id ".."
      {"c1", std::string("evil\0name.jpg", 13), "d/evil_name.jpg"},
      {"c2", "tab\there\n.jpg", "d/tab_here_.jpg"},
      {"h1", ".hidden", "d/.hidden"},
      {"h2abcdefgh", ".hidden", "d/_h2abcdef.hidden"},
  };
  // The set is passed to every call and has to gain each path returned; the size check after the
  // loop fails if a path is repeated or not recorded.
  std::set<std::string> taken;
  for (const auto& c : cases) {
    EXPECT_EQ(chooseOutputPath("d", c.id, c.name, taken), c.want) << c.id << " " << c.name;
  }
  EXPECT_EQ(taken.size(), std::size(cases)) << "every path of a batch is distinct";
}

TEST(downloadNames, ControlCharactersAreReplacedNotCut) {
  // The explicit length 7 keeps the zero byte in the string; built from the bare literal it would
  // end after "a" and the case would test nothing.
  EXPECT_EQ(sanitizeFilename(std::string("a\0b.jpg", 7)), "a_b.jpg");
  // Only the escape byte itself becomes an underscore; the printable rest of the sequence, [31m,
  // stays.
  EXPECT_EQ(sanitizeFilename("x\x1b[31m.png"), "x_[31m.png");
  EXPECT_EQ(sanitizeFilename("del\x7f.gif"), "del_.gif");
  EXPECT_EQ(sanitizeFilename("..."), "...") << "only . and .. are special";
}

// The client is built from the platform's URL, so p must stay declared before c: members are
// initialized in declaration order.
struct Pool : ::testing::Test {
  FakePlatform p;
  client::Client c{p.URL(), FakePlatform::kPAT};
  base::TempDir dir{"vux-dltest-*"};
  std::ostringstream err;
  std::ostream* savedErr = nullptr;
  void SetUp() override {
    savedErr = output::Stderr;
    output::Stderr = &err;
  }
  // The global stream has to be put back here, because err dies with the fixture and later output
  // would go through a dangling pointer.
  void TearDown() override { output::Stderr = savedErr; }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& f : base::filepath::Glob(dir.path() + "/*")) out.push_back(base::filepath::Base(f));
    return out;
  }
};

// An empty item list ends with no results, no progress line and no request, even with four workers
// asked for.
TEST_F(Pool, NothingToDo) {
  EXPECT_TRUE(download::Run(Context::Background(), c, dir.path(), {}, 4).empty());
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(p.Server().Count(), 0u);
}

TEST_F(Pool, FailuresLeaveNoFileAtTheirName) {
  p.AddMedia(FakeMedia{"ok1", "al", "a.jpg", "image", "AAAA"});
  FakeMedia gone{"gone", "al", "b.jpg", "image", "BBBB"};
  // The two failures differ in kind: this item is known to the platform but its download is
  // refused, while "missing" was never added, so each has its own 404 message.
  gone.downloadStatus = 404;
  p.AddMedia(gone);
  // An existing file of the name survives a failed download.
  base::WriteFile(dir.Join("b.jpg"), "old", 0644);
  auto results = download::Run(Context::Background(), c, dir.path(), {{"ok1", "a.jpg"}, {"gone", "b.jpg"}, {"missing", "c.jpg"}}, 0);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(json::MarshalNoEscape(results[0]), R"({"id":"ok1","path":")" + dir.Join("a.jpg") + R"(","status":"ok"})");
  EXPECT_EQ(results[1].Status, "error");
  EXPECT_EQ(results[1].Error, "HTTP 404 download refused");
  EXPECT_EQ(results[2].Error, "HTTP 404 media not found");
  EXPECT_EQ(base::ReadFile(dir.Join("a.jpg")), "AAAA");
  EXPECT_EQ(base::ReadFile(dir.Join("b.jpg")), "old");
  std::vector<std::string> files = Files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a.jpg", "b.jpg"})) << "no temporary file stays";
  // Workers 0 means one worker: the lines come in item order.
  EXPECT_EQ(err.str(),
            "[1/3] a.jpg ok\n[2/3] gone ERROR: HTTP 404 download refused\n[3/3] missing ERROR: HTTP 404 media not found\n");
}

TEST_F(Pool, CancelMarksItemsNeverStarted) {
  for (int i = 0; i < 6; i++) {
    FakeMedia m{"m" + std::to_string(i), "al", "f" + std::to_string(i) + ".jpg", "image", "data"};
    // The delay keeps the first two downloads open long enough for the cancel to arrive before a
    // worker is free to take a third item.
    m.downloadDelayMs = 300;
    p.AddMedia(m);
  }
  std::vector<Item> items;
  for (int i = 0; i < 6; i++) items.push_back({"m" + std::to_string(i), "f" + std::to_string(i) + ".jpg"});
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    // Waiting for the request of m1, the second item, means both workers are busy when the cancel
    // comes: of six items two are in flight and 6 - 2 = 4 are never started.
    p.Server().WaitFor("/api/images/download/m1", 1);
    ctx.Cancel();
  });
  auto results = download::Run(ctx, c, dir.path(), items, 2);
  // The join comes before the assertions, since a failed ASSERT returns at once and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_EQ(results.size(), 6u);
  int canceled = 0;
  for (size_t i = 0; i < results.size(); i++) {
    // Results stay at the index of their item, also for items that were never started.
    EXPECT_EQ(results[i].ID, items[i].ID);
    EXPECT_EQ(results[i].Status, "error") << i;
    if (results[i].Error == "canceled") canceled++;
  }
  EXPECT_EQ(canceled, 4) << "the two items in flight failed on their own";
  EXPECT_TRUE(Files().empty()) << "nothing partial stays";
}

}  // namespace
}  // namespace vux::download
