// The job manager: the registry of projects, the queue of 4 and the one
// worker, the hourly sweeper, and restore at start.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/uuid.h"
#include "studiosvc/jobs.h"

namespace vux::studiosvc {

namespace detail {
// Keeps projects in a map and feeds their tasks through a short queue to a single worker thread,
// while a second thread deletes what has grown old. Projects are loaded from their folders before
// the first sweep, and a new one is on disk and in the map before its task is queued. The map and
// the queue have separate locks; where the map's lock and a project's are held together, the map's
// is taken first. Stopping freezes the projects, then wakes both threads, and the destructor waits
// for them.
std::shared_ptr<Job> loadJob(const std::string& dir);

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(n);
  }
  closedir(d);
  // readdir promises no order; sorting makes restore and sweep go through folders the same way
  // each time. Hidden names are kept.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace detail

namespace {

using detail::listDir;

// Any error other than "does not exist" counts as existing, so sweep keeps a folder it cannot look
// into. Lstat does not follow links, so a dangling link exists too.
bool lexists(const std::string& path) {
  try {
    base::Lstat(path);
    return true;
  } catch (const std::exception& e) {
    return !base::IsNotExist(std::current_exception());
  }
}

// realpath allocates its result, which has to go back through free. A path that cannot be resolved
// is returned as given.
std::string realOr(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  if (r == nullptr) return path;
  std::string out = r;
  free(r);
  return out;
}

}  // namespace

std::unique_ptr<Manager> Manager::newManager(const std::string& dir, int keepDays, LogFunc log, Clock now) {
  base::MkdirAll(dir, 0700);
  std::unique_ptr<Manager> m(new Manager());
  // Resolved after MkdirAll, since realpath needs the folder to exist.
  m->baseDir_ = realOr(dir);
  // Zero or negative days mean a week: 0 gives 168 hours, 3 gives 72.
  m->keep_ = std::chrono::hours(24) * (keepDays <= 0 ? 7 : keepDays);
  m->log_ = log ? std::move(log) : [](const std::string&) {};
  m->now_ = now ? std::move(now) : [] { return base::Now(); };
  m->restore();
  m->sweep();
  return m;
}

// Joining waits for a task in progress to finish. After abandon the threads are detached and
// nothing is joined here.
Manager::~Manager() {
  stop();
  if (worker_.joinable()) worker_.join();
  if (sweeper_.joinable()) sweeper_.join();
}

void Manager::restore() {
  for (const std::string& name : listDir(baseDir_)) {
    std::string dir = base::filepath::Join(baseDir_, name);
    if (!base::IsDir(dir)) continue;
    std::shared_ptr<Job> j = detail::loadJob(dir);
    if (!j) continue;
    // Any state outside these four means a run was under way when the last process ended, and no
    // task exists to continue it.
    if (j->State != kDone && j->State != kDraft && j->State != kFailed && j->State != kCancelled) {
      j->State = kFailed;
      j->Err = kInterruptedText;
      std::lock_guard<std::mutex> lk(j->mu);
      j->persistLocked();
    }
    for (ClipManifestEntry& c : j->Clips)
      if (c.State == kRendering) c.State = kFailed;
    {
      std::lock_guard<std::mutex> lk(mu_);
      jobs_[j->ID] = j;
    }
    log_(fmt::format("[studio] restored job {} ({}, {} clips)", j->ID, j->State, j->Clips.size()));
  }
}

void Manager::sweep() {
  // With 7 days kept, a sweep on the 10th has its cutoff on the 3rd; an item dated exactly at the
  // cutoff stays.
  const base::Time cutoff = now_().Add(-keep_);
  std::vector<std::string> doomed;
  std::set<std::string> ids, sources;
  std::vector<std::string> dirs;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      std::shared_ptr<Job> j = it->second;
      bool drop = false;
      {
        std::lock_guard<std::mutex> jl(j->mu);
        // Only drafts that never got a clip expire; a project in any other state is kept whatever
        // its age.
        drop = j->State == kDraft && j->Clips.empty() && j->UpdatedAt.Before(cutoff);
        if (drop) {
          j->removed = true;
          doomed.push_back(j->Dir);
        } else if (!j->Req.SourcePath.empty()) {
          // Source files of the surviving projects are noted here so that the file pass below
          // spares them.
          sources.insert(j->Req.SourcePath);
        }
      }
      if (drop) {
        log_(fmt::format("[studio] sweeping abandoned draft project {}", j->ID));
        it = jobs_.erase(it);
      } else {
        ids.insert(it->first);
        ++it;
      }
    }
    dirs = sweepDirs_;
  }
  // Folders are deleted after the locks are released, so slow disk work does not hold up requests.
  for (const std::string& d : doomed) {
    try {
      base::RemoveAll(d);
    } catch (const std::exception&) {
    }
  }
  auto old = [&](const base::FileInfo& fi) { return base::Time::FromSystem(fi.mtime).Before(cutoff); };
  for (const std::string& name : listDir(baseDir_)) {
    if (ids.count(name)) continue;
    std::string dir = base::filepath::Join(baseDir_, name);
    try {
      base::FileInfo fi = base::Lstat(dir);
      // Only old folders without a project.json go. The age test also spares a folder that create
      // has just made but not yet registered.
      if (!fi.is_dir() || !old(fi) || lexists(base::filepath::Join(dir, "project.json"))) continue;
    } catch (const std::exception&) {
      continue;
    }
    try {
      base::RemoveAll(dir);
    } catch (const std::exception&) {
    }
  }
  for (const std::string& d : dirs) {
    for (const std::string& name : listDir(d)) {
      std::string path = base::filepath::Join(d, name);
      try {
        base::FileInfo fi = base::Lstat(path);
        // The comparison is by text: a source is spared only if its SourcePath is spelled exactly
        // as this folder joined with the file name.
        if (fi.is_dir() || sources.count(path) || !old(fi)) continue;
        base::Remove(path);
      } catch (const std::exception&) {
      }
    }
  }
}

// The sweep inside newManager runs before any folder can be added, so files here wait for a later
// one.
void Manager::addSweepDir(const std::string& dir) {
  std::lock_guard<std::mutex> lk(mu_);
  sweepDirs_.push_back(dir);
}

// Call once, after setRun: the worker reads run_ without a lock, and assigning to a std::thread
// that is still running ends the process.
void Manager::start() {
  worker_ = std::thread([this] { worker(); });
  sweeper_ = std::thread([this] { sweeper(); });
}

void Manager::stop() {
  std::call_once(stopOnce_, [this] {
    stopped_ = true;
    std::vector<std::shared_ptr<Job>> all;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (const auto& [id, j] : jobs_) all.push_back(j);
    }
    for (const auto& j : all) {
      std::lock_guard<std::mutex> lk(j->mu);
      // Frozen before anything is cancelled, so that failures caused by the stop come too late for
      // project.json.
      j->frozen = true;
    }
    done_.Cancel();
    // Notifying under qmu_ means the worker cannot miss the wake-up between testing stopped_ and
    // going to sleep. Tasks still waiting are dropped.
    std::lock_guard<std::mutex> lk(qmu_);
    queue_.clear();
    qcv_.notify_all();
  });
}

void Manager::abandon() {
  stop();
  if (worker_.joinable()) worker_.detach();
  if (sweeper_.joinable()) sweeper_.detach();
}

void Manager::worker() {
  for (;;) {
    task t;
    {
      std::unique_lock<std::mutex> lk(qmu_);
      qcv_.wait(lk, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      t = std::move(queue_.front());
      queue_.pop_front();
    }
    runTask(t);
  }
}

// Waits a full period before its first sweep, and ends when done_ is cancelled.
void Manager::sweeper() {
  while (!done_.WaitFor(sweepEvery)) sweep();
}

bool Manager::offer(task t) {
  {
    std::lock_guard<std::mutex> lk(qmu_);
    // The worker takes a task off the queue before running it, so one running and four waiting
    // fit; the next is refused.
    if (stopped_ || queue_.size() >= kQueueCap) return false;
    queue_.push_back(std::move(t));
  }
  qcv_.notify_one();
  return true;
}

size_t Manager::queued() const {
  std::lock_guard<std::mutex> lk(qmu_);
  return queue_.size();
}

// Exceptions end here, because one leaving the worker thread would end the process. Without a run
// function the task is dropped and its project keeps its state.
void Manager::runTask(const task& t) {
  if (!run_) return;
  try {
    run_(t);
  } catch (const std::exception& e) {
    log_(fmt::format("[studio] worker panic on {} job {}: {}\n{}", t.kind, t.job->ID, e.what(), "(no stack)"));
    t.job->mutate("failed", [](Job& j) {
      j.State = kFailed;
      j.Err = kInternalErrorText;
    });
  } catch (...) {
    log_(fmt::format("[studio] worker panic on {} job {}: {}\n{}", t.kind, t.job->ID, "unknown failure",
                     "(no stack)"));
    t.job->mutate("failed", [](Job& j) {
      j.State = kFailed;
      j.Err = kInternalErrorText;
    });
  }
}

std::shared_ptr<Job> Manager::create(const std::string& name, bool runNow, const JobRequest& req) {
  auto j = std::make_shared<Job>();
  j->ID = base::NewUUID();
  j->Dir = base::filepath::Join(baseDir_, j->ID);
  base::MkdirAll(j->Dir, 0700);
  j->Name = name;
  j->Req = req;
  j->State = runNow ? kQueued : kDraft;
  j->CreatedAt = j->UpdatedAt = base::Now();
  {
    std::lock_guard<std::mutex> lk(j->mu);
    j->persistLocked();
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    jobs_[j->ID] = j;
  }
  // A refused task undoes the whole creation, folder included, so the caller may simply try again.
  // A stopped manager refuses in the same way.
  if (runNow && !offer(task{j, "run", 0})) {
    remove(j->ID);
    throw BusyError();
  }
  return j;
}

std::shared_ptr<Job> Manager::submit(const JobRequest& req) { return create(defaultProjectName(req), true, req); }

std::vector<json::Value> Manager::list() const {
  std::vector<std::shared_ptr<Job>> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, j] : jobs_) all.push_back(j);
  }
  std::vector<json::Value> out;
  for (auto& j : all) out.push_back(j->summary());
  // Newest first. Comparing text matches time order only while every updatedAt has the same
  // fixed-width form and time zone.
  std::stable_sort(out.begin(), out.end(), [](const json::Value& a, const json::Value& b) {
    return a["updatedAt"].get<std::string>() > b["updatedAt"].get<std::string>();
  });
  return out;
}

// The returned pointer keeps the project alive even if remove takes it out of the map meanwhile.
std::shared_ptr<Job> Manager::get(const std::string& id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

// An unknown id is ignored. The map's lock is released before the project's is needed and before
// the folder is deleted.
void Manager::remove(const std::string& id) {
  std::shared_ptr<Job> j;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    j = it->second;
    jobs_.erase(it);
  }
  // Marked first, so a task still running for it writes neither its record
  // nor its folder again.
  std::string dir = j->markRemoved();
  try {
    base::RemoveAll(dir);
  } catch (const std::exception&) {
  }
}

}  // namespace vux::studiosvc
