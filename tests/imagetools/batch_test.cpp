// The batch runner that convert and smartcrop share: which inputs run, what
// the manifest holds in which order, and the progress lines.
#include <atomic>
#include <mutex>
#include <set>

#include "base/text.h"
#include "imagetools/common.h"
#include "imagetools/imagetools.h"

namespace vux::imagetools {
namespace {

// The four inputs meet four fates: a succeeds, b throws, c wants the output that a has claimed,
// and d would overwrite the file a is read from. The last two are refused without a call to the
// callback.
TEST(imagetools_Batch, ClaimsFailuresAndOrder) {
  Work w;
  const std::string a = w.Path("a.png"), b = w.Path("b.png"), c = w.Path("sub/a.png"), d = w.Path("d.png");
  const std::string out = w.Path("out");
  const std::vector<std::string> inputs = {a, b, c, d};
  const std::vector<std::string> outputs = {out + "/a.jpg", out + "/b.jpg", out + "/a.jpg", a};
  std::mutex mu;
  std::set<size_t> ran;
  json::Value manifest;
  std::string err;
  {
    CapturedStderr captured;
    manifest = runImageBatch(inputs, outputs, 3, "converted", [&](size_t i) {
      {
        // The callback runs on up to three workers at once, so the set needs the lock.
        std::lock_guard<std::mutex> lock(mu);
        ran.insert(i);
      }
      // An exception fails its own input only. Its message becomes the error in the record, and
      // the runner supplies the input and output itself.
      if (i == 1) throw Error("decode input: truncated");
      return json::Value{{"input", inputs[i]}, {"output", outputs[i]}, {"n", static_cast<int64_t>(i)}};
    });
    // The text has to be read inside the block, because the buffer goes away with the capture.
    err = captured.text();
  }
  EXPECT_EQ(ran, (std::set<size_t>{0, 1})) << "a claimed or refused output never runs";
  const json::Value want = json::Value::array(
      {json::Value{{"input", a}, {"output", out + "/a.jpg"}, {"n", 0}, {"status", "ok"}},
       json::Value{{"input", b}, {"output", out + "/b.jpg"}, {"status", "error"}, {"error", "decode input: truncated"}},
       json::Value{{"input", c},
                   {"status", "error"},
                   {"error", "output collision: " + base::Quote(out + "/a.jpg") + " would overwrite output of " +
                                 base::Quote(a)}},
       json::Value{{"input", d},
                   {"status", "error"},
                   {"error", "output collision: " + base::Quote(a) + " would overwrite input " + base::Quote(a)}}});
  EXPECT_EQ(json::Marshal(manifest), json::Marshal(want));
  // Two ran, in either order; the total counts the refused inputs too.
  const std::string okLine = "] converted " + a + " -> " + out + "/a.jpg\n";
  const std::string failLine = "] failed " + b + ": decode input: truncated\n";
  EXPECT_TRUE(err == "[1/4" + okLine + "[2/4" + failLine || err == "[1/4" + failLine + "[2/4" + okLine) << err;
}

// Every index exactly once, whatever the number of workers (0 counts as one).
TEST(imagetools_Batch, RunIndexedHandsOutEachIndexOnce) {
  // 50 is more workers than there are indices, so some find nothing to do.
  for (int workers : {0, 1, 3, 50}) {
    std::atomic<int> sum{0}, calls{0};
    runIndexed(20, workers, [&](int i) {
      sum += i;
      calls++;
    });
    EXPECT_EQ(calls, 20) << workers;
    // 0 + 1 + ... + 19 = 190. Together with the count of 20 this catches an index that is handed
    // out twice in place of another.
    EXPECT_EQ(sum, 190) << workers;
  }
  // With no indices the callback must not run at all, even though there are workers.
  runIndexed(0, 4, [](int) { ADD_FAILURE(); });
}

}  // namespace
}  // namespace vux::imagetools
