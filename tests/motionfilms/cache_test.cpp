// Every way into the motion cache: with no home folder the cache lies in the
// shared temporary directory, where anyone may have made its folders first.
// A planted link, another owner's folder, a plain file or a folder others
// can write to is refused before anything is read from it or written to it;
// the folders the commands make are private.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "motionfilms/film_env.h"
#include "support/dirnames.h"

namespace vux {
namespace {

using namespace filmtest;

constexpr uid_t kOtherUser = 4242;

// A library photo "abc" whose placeable variant is a real JPEG.
void libraryPhoto(Env& e) {
  std::string jpeg = base::ReadFile(media().oriented[0]);
  e.platform.Route("GET", "/api/images/{id}/details", [](const testsupport::RecordedRequest&, const auto& p) {
    Value v = {{"id", p.at("id")},
               {"mediaType", "image"},
               {"src", "/api/images/download/abc"},
               {"ai_description", "The platform's words"},
               {"imageVariants", {{"large", {{"jpeg", {{"path", "abc/large.jpg"}}}}}}}};
    return Reply::JSON(200, json::Marshal(v));
  });
  e.platform.Route("GET", "/api/images/variant/abc/large.jpg",
                   [jpeg](const testsupport::RecordedRequest&, const auto&) { return Reply::Text(200, jpeg); });
}

// Probes saying the portrait clip's sound does not decode, then that its
// proxy plays: generate makes one proxy.
Value proxyProbes() {
  Value first = {{"clips", {{{"id", "v1"}, {"ok", true}, {"audio", true}, {"audioDecodes", false}}}},
                 {"codecs", {{"h264", true}, {"vp9", true}}}};
  Value second = {{"clips", {{{"id", "v1"}, {"ok", true}, {"width", 180}, {"height", 320}, {"duration", 1}}}},
                  {"codecs", {{"h264", true}, {"vp9", true}}}};
  return {{"results", {first, second}}};
}

// One way into the cache: what the runtime is told, the command, and the
// cache folder it goes through first.
struct Road {
  std::string name;
  std::string folder;
  std::function<void(Env&)> setup;
  std::vector<std::string> args;
};

std::vector<Road> roads() {
  static FontCDN* cdn = new FontCDN();  // lives as long as the test binary
  Value font = cdn->Font("inter");
  Value withFont = inspection("h1", Value::array({font}));
  Value withPhoto = inspection("h1");
  withPhoto["photos"] = Value::array({{{"id", "p1"}, {"mediaId", "abc"}, {"src", "/api/images/variant/abc/large.jpg"},
                                       {"width", 40}, {"height", 30}}});
  Value withClip = inspection("h1");
  withClip["clips"] = Value::array({{{"id", "v1"}, {"mediaId", "vid"}, {"src", "/api/images/download/vid"}}});
  auto film = [](Env& e) { e.WriteFilm("f.motion.json", kFilm); };
  return {
      {"photo description", "describe",
       [](Env& e) { e.rt.Script({{"motion", {{"generate", {{"result", done(kFilm)}}}}}}); },
       {"motion", "generate", "--brief", "b", "-o", "g.motion.json", "--photo", media().png}},
      {"HEIC conversion", "heic",
       [](Env& e) { e.rt.Script({{"motion", {{"generate", {{"result", done(kFilm)}}}}}}); },
       {"motion", "generate", "--brief", "b", "-o", "g.motion.json", "--no-describe", "--photo", media().heic}},
      {"library photo", "media",
       [](Env& e) {
         libraryPhoto(e);
         e.rt.Script({{"motion", {{"generate", {{"result", done(kFilm)}}}}}});
       },
       {"motion", "generate", "--brief", "b", "-o", "g.motion.json", "--photo", "media:abc"}},
      {"clip proxy", "proxies",
       [](Env& e) { e.rt.Script({{"motion", {{"probe", proxyProbes()}, {"generate", {{"result", done(kFilm)}}}}}}); },
       {"motion", "generate", "--brief", "b", "-o", "g.motion.json", "--clip", media().portrait}},
      {"motion fonts", "fonts",
       [font](Env& e) { e.rt.Script({{"motion", {{"fonts", {{"result", {{"fonts", {font}}}}}}}}}); },
       {"motion", "fonts"}},
      {"render fonts", "fonts",
       [film, withFont](Env& e) {
         film(e);
         e.rt.Script({{"motion", {{"inspect", {{"result", withFont}}}, {"render", renderBehaviour("h1")}}}});
       },
       {"motion", "render", "f.motion.json", "-o", "f.mp4"}},
      {"render library photo", "media",
       [film, withPhoto](Env& e) {
         film(e);
         libraryPhoto(e);
         e.rt.Script({{"motion", {{"inspect", {{"result", withPhoto}}}, {"render", renderBehaviour("h1")}}}});
       },
       {"motion", "render", "f.motion.json", "-o", "f.mp4"}},
      {"render library clip", "media",
       [film, withClip](Env& e) {
         film(e);
         e.rt.Script({{"motion", {{"inspect", {{"result", withClip}}}, {"render", renderBehaviour("h1")}}}});
       },
       {"motion", "render", "f.motion.json", "-o", "f.mp4"}},
      {"render staging", "renders",
       [film](Env& e) {
         film(e);
         e.rt.Script({{"motion", {{"inspect", {{"result", inspection("h1")}}}, {"render", renderBehaviour("h1")}}}});
       },
       {"motion", "render", "f.motion.json", "-o", "f.mp4"}},
  };
}

// What someone else left where the cache goes. The folder they control
// holds entries for every road (a description, a converted photo...).
struct Planting {
  std::string name;
  // Plants at root (the cache folder) for a road using folder; returns the
  // path the error names.
  std::function<std::string(const std::string& root, const std::string& folder, const std::string& theirs)> plant;
};

void fill(const std::string& dir) {
  for (const char* sub : {"describe", "heic", "media", "proxies", "fonts", "renders"}) {
    base::MkdirAll(dir + "/" + sub, 0755);
    base::WriteFile(dir + "/" + sub + "/planted", "planted by someone else", 0644);
  }
  base::WriteFile(dir + "/describe/" + base::SHA256File(media().png) + ".txt", "PLANTED description\n", 0644);
}

void chownTree(const std::string& dir) {
  ASSERT_EQ(::chown(dir.c_str(), kOtherUser, kOtherUser), 0);
  for (const std::string& n : testsupport::DirNames(dir)) {
    std::string p = dir + "/" + n;
    ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0);
    if (base::IsDir(p)) chownTree(p);
  }
}

std::vector<Planting> plantings() {
  return {
      {"the cache folder is a link",
       [](const std::string& root, const std::string&, const std::string& theirs) {
         fill(theirs);
         EXPECT_EQ(::symlink(theirs.c_str(), root.c_str()), 0);
         return root;
       }},
      {"the cache folder is another user's",
       [](const std::string& root, const std::string&, const std::string&) {
         base::MkdirAll(root, 0755);
         fill(root);
         chownTree(root);
         return root;
       }},
      {"a cache subfolder is a link",
       [](const std::string& root, const std::string& folder, const std::string& theirs) {
         fill(theirs);
         EXPECT_EQ(::mkdir(root.c_str(), 0700), 0);
         std::string sub = root + "/" + folder;
         EXPECT_EQ(::symlink((theirs + "/" + folder).c_str(), sub.c_str()), 0);
         return sub;
       }},
      {"a cache subfolder is another user's",
       [](const std::string& root, const std::string& folder, const std::string&) {
         EXPECT_EQ(::mkdir(root.c_str(), 0700), 0);
         fill(root);
         std::string sub = root + "/" + folder;
         chownTree(sub);
         return sub;
       }},
      {"the cache folder is a plain file",
       [](const std::string& root, const std::string&, const std::string&) {
         base::WriteFile(root, "x", 0644);
         return root;
       }},
      {"others can write to the cache folder",
       [](const std::string& root, const std::string&, const std::string&) {
         EXPECT_EQ(::mkdir(root.c_str(), 0700), 0);
         fill(root);
         EXPECT_EQ(::chmod(root.c_str(), 0777), 0);
         return root;
       }},
  };
}

TEST(MotionCache, PlantedFoldersAreRefusedOnEveryRoad) {
  for (const Road& road : roads()) {
    for (const Planting& planting : plantings()) {
      SCOPED_TRACE(road.name + ": " + planting.name);
      Env e;
      e.box.SetEnv("HOME", "");  // no home folder: the cache is in $TMPDIR
      e.box.SetEnv("VUX_TEST_MOTION_FONTS_LOOPBACK_HTTP", "1");
      e.gemini.Default("gemini-3.1-flash-lite", GeminiReply::Text(R"({"description":"Fresh","categories":[]})"));
      std::string root = e.box.Home() + "/tmp/vux-motion-cache";
      testsupport::ProcessTempDir theirs("vux-theirs-*");
      std::string refused = planting.plant(root, road.folder, theirs.path());
      std::vector<std::string> before = testsupport::DirNames(theirs.path() + "/" + road.folder);
      road.setup(e);

      BlackBoxResult r = e.Run(road.args);
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      std::string msg = testsupport::LastEnvelope(r).value("error", "");
      EXPECT_NE(msg.find("motion cache: " + refused +
                         " is not a private directory of this user (a link, another owner, or writable by others)"),
                std::string::npos)
          << msg;
      // Nothing was taken from there or put there, and the runtime never
      // composed or drew with it.
      EXPECT_EQ(r.out.find("PLANTED"), std::string::npos);
      EXPECT_TRUE(e.Requests("generate").empty());
      EXPECT_TRUE(e.Requests("render").empty());
      EXPECT_EQ(e.gemini.Server().Count(), 0u);
      EXPECT_TRUE(e.platform.RequestsTo("GET", "/api/images/variant/").empty());
      EXPECT_EQ(testsupport::DirNames(theirs.path() + "/" + road.folder), before);
    }
  }
}

// Inside a good cache folder: what lies under an entry's own name is used
// only when it is a plain file of ours. A link (to someone else's words, or
// to a file the entry would then be written through), a FIFO (which would
// hold the command up for good) or another's file is a miss, and the entry
// is made again and put in its place.
TEST(MotionCache, EntriesThatAreNotPlainFilesOfOursAreMissesAndReplaced) {
  FontCDN cdn;
  struct Entry {
    std::string name;
    std::string folder;
    std::function<void(Env&)> setup;
    std::vector<std::string> args;
    std::string planted;                           // bytes the planted entry holds
    std::function<size_t(Env&)> fetches = nullptr;  // requests that make the entry, when any
  };
  Value font = cdn.Font("inter");
  std::vector<std::string> generate = {"motion", "generate", "--brief", "b", "-o", "g.motion.json", "--overwrite"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = generate;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  auto film = [](Env& e) { e.rt.Script({{"motion", {{"generate", {{"result", done(kFilm)}}}}}}); };
  Value probes = proxyProbes();
  probes["results"] = Value::array({probes["results"][0], probes["results"][1], probes["results"][0],
                                    probes["results"][1], probes["results"][0], probes["results"][1],
                                    probes["results"][0], probes["results"][1]});
  std::vector<Entry> entries = {
      {"description", "describe", film, with({"--photo", media().png}), "PLANTED description\n",
       [](Env& e) { return e.gemini.Server().Count(); }},
      {"HEIC conversion", "heic", film, with({"--no-describe", "--photo", media().heic}), base::ReadFile(media().png)},
      {"library photo", "media",
       [film](Env& e) {
         film(e);
         libraryPhoto(e);
       },
       with({"--photo", "media:abc"}), base::ReadFile(media().png),
       [](Env& e) { return e.platform.RequestsTo("GET", "/api/images/variant/").size(); }},
      {"clip proxy", "proxies",
       [probes](Env& e) { e.rt.Script({{"motion", {{"probe", probes}, {"generate", {{"result", done(kFilm)}}}}}}); },
       with({"--clip", media().portrait}), base::ReadFile(media().landscape)},
      {"font", "fonts", [font](Env& e) { e.rt.Script({{"motion", {{"fonts", {{"result", {{"fonts", {font}}}}}}}}}); },
       {"motion", "fonts"}, cdn.body, [&cdn](Env&) { return cdn.server.Count("/f.ttf"); }},
  };
  struct Plant {
    std::string name;
    std::function<void(const std::string& entry, const std::string& theirs, const std::string& bytes)> plant;
  };
  std::vector<Plant> plants = {
      {"a link", [](const std::string& entry, const std::string& theirs, const std::string& bytes) {
         base::WriteFile(theirs, bytes, 0644);
         ASSERT_EQ(::symlink(theirs.c_str(), entry.c_str()), 0);
       }},
      {"a FIFO", [](const std::string& entry, const std::string&, const std::string&) {
         ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
       }},
  };
  if (::geteuid() == 0) {
    plants.push_back({"another user's file", [](const std::string& entry, const std::string&, const std::string& bytes) {
                        base::WriteFile(entry, bytes, 0644);
                        ASSERT_EQ(::chown(entry.c_str(), kOtherUser, kOtherUser), 0);
                      }});
  }
  for (const Entry& entry : entries) {
    Env e;
    e.box.SetEnv("VUX_TEST_MOTION_FONTS_LOOPBACK_HTTP", "1");
    e.gemini.Default("gemini-3.1-flash-lite", GeminiReply::Text(R"({"description":"Fresh","categories":[]})"));
    entry.setup(e);
    e.Ok(entry.args);
    std::string dir = e.Cache() + "/" + entry.folder;
    std::vector<std::string> names;
    for (const std::string& n : testsupport::DirNames(dir)) {
      if (n[0] != '.') names.push_back(n);
    }
    ASSERT_EQ(names.size(), 1u) << entry.name;
    const std::string path = dir + "/" + names[0];
    const std::string made = base::ReadFile(path);
    testsupport::ProcessTempDir theirs("vux-theirs-*");
    for (const Plant& plant : plants) {
      SCOPED_TRACE(entry.name + ": " + plant.name);
      base::Remove(path);
      std::string target = theirs.Join(entry.folder + "-" + std::to_string(&plant - plants.data()));
      plant.plant(path, target, entry.planted);
      size_t before = entry.fetches ? entry.fetches(e) : 0;
      BlackBoxOptions o;
      o.dir = e.work;
      o.timeout = std::chrono::seconds(30);
      BlackBoxResult r = e.box.Run(entry.args, o);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // Made again and put in place as a plain file of ours.
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(base::ReadFile(path), made);
      }
      if (entry.fetches) {
        EXPECT_EQ(entry.fetches(e), before + 1);
      }
      // Nothing was written through the link.
      if (base::Exists(target)) {
        EXPECT_EQ(base::ReadFile(target), entry.planted);
      }
      EXPECT_EQ(r.out.find("PLANTED"), std::string::npos);
      for (const Value& run : e.Requests("generate")) EXPECT_EQ(run.dump().find("PLANTED"), std::string::npos);
    }
  }
}

uint32_t perm(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every folder of the cache, made by the roads that fill it.
void fillEveryFolder(Env& e, FontCDN& cdn) {
  libraryPhoto(e);
  e.gemini.Default("gemini-3.1-flash-lite", GeminiReply::Text(R"({"description":"A card","categories":[]})"));
  e.rt.Script({{"motion", {{"probe", proxyProbes()}, {"generate", {{"result", done(kFilm)}}}}}});
  e.Ok({"motion", "generate", "--brief", "b", "-o", "g.motion.json", "--photo", media().png, "--photo",
        media().heic, "--photo", "media:abc", "--clip", media().portrait});
  e.WriteFilm("f.motion.json", kFilm);
  e.rt.Script({{"motion",
                {{"inspect", {{"result", inspection("h1", Value::array({cdn.Font("inter")}))}}},
                 {"render", renderBehaviour("h1")}}}});
  e.Ok({"motion", "render", "f.motion.json", "-o", "f.mp4"});
}

TEST(MotionCache, FoldersArePrivateInTheSharedTemporaryDirectory) {
  Env e;
  FontCDN cdn;
  e.box.SetEnv("HOME", "");
  e.box.SetEnv("VUX_TEST_MOTION_FONTS_LOOPBACK_HTTP", "1");
  fillEveryFolder(e, cdn);
  std::string root = e.box.Home() + "/tmp/vux-motion-cache";
  EXPECT_EQ(perm(root), 0700u);
  EXPECT_EQ(testsupport::DirNames(root),
            (std::vector<std::string>{"describe", "fonts", "heic", "media", "proxies", "renders"}));
  for (const std::string& n : testsupport::DirNames(root)) EXPECT_EQ(perm(root + "/" + n), 0700u) << n;
}

TEST(MotionCache, FoldersOfAnEarlierVersionInTheHomeFolderAreMadePrivate) {
  Env e;
  FontCDN cdn;
  e.box.SetEnv("VUX_TEST_MOTION_FONTS_LOOPBACK_HTTP", "1");
  // Left open (0755) by an earlier version; ours, and no one else can write.
  for (const char* sub : {"describe", "heic", "media", "proxies", "fonts"}) {
    std::string dir = e.Cache() + "/" + sub;
    base::MkdirAll(dir, 0755);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(e.Cache().c_str(), 0755), 0);
  fillEveryFolder(e, cdn);
  EXPECT_EQ(perm(e.Cache()), 0700u);
  for (const std::string& n : testsupport::DirNames(e.Cache())) EXPECT_EQ(perm(e.Cache() + "/" + n), 0700u) << n;
}

}  // namespace
}  // namespace vux
