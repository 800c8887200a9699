// Resume files: their name, their private form on disk, which stored file
// fits which upload, the stored parts, and the collection of stale files.
#include <sys/stat.h>
#include <utime.h>

#include "upload/helpers.h"

namespace uploadtest {
namespace {

using SysClock = std::chrono::system_clock;

// A made-up answer to a multipart create request. The upload id, media id and file path must all
// be present for a stored state to resume, so the later cases can spoil it by blanking or dropping
// one of them.
vux::client::MultipartCreateResponse Ids() {
  vux::client::MultipartCreateResponse r;
  r.UploadID = "mpu-9";
  r.MediaID = "m-9";
  r.FilePath = "u-1/m-9/v.bin";
  r.AlbumID = "alb-1";
  return r;
}

TEST(ResumeFile, OnePerSourceAndAlbumPrivateAndWholeOnDisk) {
  Env e;
  std::string f = e.File("v.bin", 100);
  // The path is derived from the source file and the requested album together, so one file sent to
  // two albums keeps two separate states. An empty album counts as a value of its own.
  std::string a = up::resumeStatePath(f, "alb-1");
  EXPECT_EQ(a, up::resumeStatePath(f, "alb-1"));
  EXPECT_NE(a, up::resumeStatePath(f, "alb-2"));
  EXPECT_NE(a, up::resumeStatePath(f, ""));
  EXPECT_EQ(vux::base::filepath::Base(a).size(), 32u + 5u);
  // A relative path names the same file as its absolute form.
  EXPECT_EQ(up::resumeStatePath(vux::base::filepath::Abs(f), "alb-1"), a);

  auto info = vux::base::Stat(f);
  auto s = up::newResumeState(f, "alb-1", info, "v.bin", Ids(), "application/octet-stream");
  ASSERT_TRUE(s);
  // Added out of order on purpose: the file keeps the order of arrival, and prefilledParts later
  // places parts by number. The quotes belong to the ETag value.
  s->addPart({2, "\"b\""});
  s->addPart({1, "\"a\""});
  s->setDescription("");
  s->setDescription("words");
  struct stat st {};
  ASSERT_EQ(::stat(up::resumeDir.c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(e.ResumeFiles().size(), 1u);  // no temporary file left beside it
  // Read back from disk, not from s: addPart must already have saved the parts, since the test
  // makes no separate call to save.
  Value v = vux::json::Parse(vux::base::ReadFile(a));
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // Keys are compared in the order they stand in the file, so adding, dropping or moving one fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "sourcePath", "size", "modTimeUnix", "requestAlbumId", "albumId",
                                            "name", "contentType", "uploadId", "mediaId", "filePath", "parts",
                                            "aiDescription", "createdAt"}));
  EXPECT_EQ(v["parts"], vux::json::Parse(R"([{"PartNumber":2,"ETag":"\"b\""},{"PartNumber":1,"ETag":"\"a\""}])"));
  EXPECT_EQ(v["sourcePath"], vux::base::filepath::Abs(f));
  EXPECT_EQ(v["size"], 100);

  // A new state writes "parts": null until a part is stored.
  std::string g = e.File("w.bin", 10);
  auto t = up::newResumeState(g, "", vux::base::Stat(g), "w.bin", Ids(), "x/y");
  EXPECT_TRUE(vux::json::Parse(vux::base::ReadFile(t->path))["parts"].is_null());
}

TEST(ResumeFile, OnlyTheSameFileNameTypeAndAgeResume) {
  Env e;
  std::string f = e.File("v.bin", 100);
  auto info = vux::base::Stat(f);
  auto now = SysClock::now();
  // The lambda holds now by reference, so advancing the variable moves the clock that the resume
  // code sees.
  up::resumeNow = [&] { return now; };
  struct Case {
    std::string name;
    // Alters the stored JSON, whereas displayName and type vary what the caller asks for when
    // loading.
    std::function<void(Value&)> edit;
    std::string displayName = "v.bin";
    std::string type = "video/mp4";
    bool resumes;
  } cases[] = {
      {"as written", [](Value&) {}, "v.bin", "video/mp4", true},
      {"another name", [](Value&) {}, "w.bin", "video/mp4", false},
      {"another type", [](Value&) {}, "v.bin", "video/quicktime", false},
      {"size changed", [](Value& v) { v["size"] = 101; }, "v.bin", "video/mp4", false},
      {"touched a second later", [](Value& v) { v["modTimeUnix"] = v["modTimeUnix"].get<int64_t>() - 1; }, "v.bin",
       "video/mp4", false},
      {"version 2", [](Value& v) { v["version"] = 2; }, "v.bin", "video/mp4", false},
      {"no upload id", [](Value& v) { v["uploadId"] = ""; }, "v.bin", "video/mp4", false},
      {"no media id", [](Value& v) { v["mediaId"] = ""; }, "v.bin", "video/mp4", false},
      {"no file path", [](Value& v) { v.erase("filePath"); }, "v.bin", "video/mp4", false},
      {"unknown keys are fine", [](Value& v) { v["later"] = true; }, "v.bin", "video/mp4", true},
  };
  for (const auto& c : cases) {
    // Written anew for each case, because a load that refuses a state also deletes its file.
    auto s = up::newResumeState(f, "alb-1", info, "v.bin", Ids(), "video/mp4");
    Value v = vux::json::Parse(vux::base::ReadFile(s->path));
    c.edit(v);
    vux::base::WriteFile(s->path, vux::json::Marshal(v), 0600);
    auto loaded = up::loadResumeState(f, "alb-1", info, c.displayName, c.type);
    EXPECT_EQ(loaded != nullptr, c.resumes) << c.name;
    // A file that does not fit is gone.
    EXPECT_EQ(vux::base::Exists(s->path), c.resumes) << c.name;
  }

  // Exactly six days old still resumes; one second more does not.
  auto s = up::newResumeState(f, "alb-1", info, "v.bin", Ids(), "video/mp4");
  // Six days are 6 * 24 * 3600 = 518400 seconds, and the limit is inclusive. The load that
  // succeeds here does not restart the age, otherwise one more second could not make the next one
  // fail.
  now += std::chrono::seconds(518400);
  EXPECT_TRUE(up::loadResumeState(f, "alb-1", info, "v.bin", "video/mp4"));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(up::loadResumeState(f, "alb-1", info, "v.bin", "video/mp4"));
  EXPECT_FALSE(vux::base::Exists(s->path));

  // Broken JSON is removed.
  now = SysClock::now();
  // The clock is back at the present and the state is new, so only the cut-off JSON can cause the
  // refusal.
  s = up::newResumeState(f, "alb-1", info, "v.bin", Ids(), "video/mp4");
  vux::base::WriteFile(s->path, "{\"version\":1,", 0600);
  EXPECT_FALSE(up::loadResumeState(f, "alb-1", info, "v.bin", "video/mp4"));
  EXPECT_FALSE(vux::base::Exists(s->path));
  // The hook outlives this test while now does not, so the lambda holding a reference to it must
  // be replaced before the test returns.
  up::resumeNow = [] { return SysClock::now(); };
}

TEST(ResumeFile, PrefilledPartsKeepTheValidOnesByNumber) {
  up::resumeState s;
  // Traced for five parts: 0 and 6 lie outside 1 to 5 and are dropped, 2 comes twice and the later
  // entry wins, 4 has no ETag and does not count as sent, and 1 lands in the first slot although
  // it comes last.
  s.data.parts = std::vector<vux::client::MultipartPart>{
      {0, "\"zero\""}, {2, "\"old\""}, {6, "\"beyond\""}, {2, "\"new\""}, {4, ""}, {1, "\"one\""}};
  auto parts = s.prefilledParts(5);
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].ETag, "\"one\"");
  EXPECT_EQ(parts[1].ETag, "\"new\"");
  EXPECT_EQ(parts[2].ETag, "");
  EXPECT_EQ(parts[3].ETag, "");  // stored without an ETag: sent again
  // Part 5 was not stored. Part numbers start at 1, so 0 marks a slot still to be sent.
  EXPECT_EQ(parts[4].PartNumber, 0);
  // partCount takes the raw list, all six entries including the unusable ones, while countWithETag
  // counts only the two slots that are filled.
  EXPECT_EQ(s.partCount(), 6);
  EXPECT_EQ(up::countWithETag(parts), 2);
}

TEST(ResumeFile, StaleFilesAreCollectedOncePerProcess) {
  Env e;
  vux::base::MkdirAll(up::resumeDir + "/sub", 0700);
  // 145 hours is one hour past the 144 that make six days.
  auto old = SysClock::now() - std::chrono::hours(145);
  auto age = [&](const std::string& name, SysClock::time_point t) {
    std::string p = up::resumeDir + "/" + name;
    // The file is written before its times are set, since writing would move the modification time
    // back to the present. Its content holds no creation time, so the age can come only from the
    // file itself.
    vux::base::WriteFile(p, "{}", 0600);
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = SysClock::to_time_t(t);
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ::utimes(p.c_str(), tv);
  };
  age("stale.json", old);
  // A temporary file left by a broken-off write has to be collected as well.
  age("stale.json.tmp", old);
  age("fresh.json", SysClock::now());
  up::gcResumeStates();
  EXPECT_EQ(e.ResumeFiles(), (std::vector<std::string>{"fresh.json", "sub"}));
  age("stale2.json", old);
  up::gcResumeStates();
  EXPECT_EQ(e.ResumeFiles(), (std::vector<std::string>{"fresh.json", "stale2.json", "sub"}));
}

}  // namespace
}  // namespace uploadtest
