// The temporary files and folders of work in progress, and what a process
// that ended without removing its own left behind.
//
// Every temporary entry made through this package (TempFile, TempDir, the
// temporary file of an atomic write) is registered here for as long as it
// exists, and held through a descriptor of its own with a shared flock(2)
// lock. That gives two things:
//   - a server whose stop signal ends work in progress removes every
//     temporary entry of that work before its process ends
//     (RemoveTempsAtExit, which ExitAfterServing calls);
//   - a server starting after a crash or a `kill -9` removes what the dead
//     process left (SweepStaleTemps): only entries whose names match the
//     patterns it gives, in the folders it names, owned by this user, held
//     by no process (the kernel drops a process's locks when it ends, so an
//     entry another live process is using is never touched, whatever its
//     process id namespace), and unchanged for a short grace time (the
//     moment between a maker creating an entry and locking it).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vux::base {

// Holds the registry while one temporary entry is made and registered, so
// that a process that is ending (RemoveTempsAtExit has run) never leaves a
// new one behind: once it is ending, the constructor does not return (the
// thread waits for the process to end).
class TempMaking {
 public:
  TempMaking();
  ~TempMaking();
  TempMaking(const TempMaking&) = delete;
  TempMaking& operator=(const TempMaking&) = delete;

  // Registers path, made by the caller, and locks it through a duplicate of
  // fd (an open descriptor of it), or through a descriptor opened here when
  // fd is -1. A lock that cannot be had leaves the entry registered, only
  // unprotected from another process's sweep.
  void Track(const std::string& path, int fd);
};

// Forgets path (its maker removed it, or keeps it for good) and drops its
// lock. Unknown paths are ignored.
void UntrackTemp(const std::string& path);

// The paths registered now (tests).
std::vector<std::string> TrackedTemps();

// For a process about to end with work still running: removes every
// registered entry, with everything in a folder, and from then on holds
// the registry so that no thread can make a new one. Call it only right
// before the process ends.
void RemoveTempsAtExit();

// How long an unlocked entry must have been left unchanged before a sweep
// removes it: 10 seconds (a test build may shorten it through
// VUX_TEST_TEMP_SWEEP_GRACE_MS).
std::chrono::milliseconds StaleTempGrace();

// Removes the entries directly inside dir whose names match one of patterns
// (filepath.Match) and that a process which has ended left there: a regular
// file or a folder (never a link or anything else) owned by this user, not
// locked by any process, and unchanged for grace. A folder goes with
// everything in it. Entries are opened and removed relative to descriptors,
// never through a path that could be redirected meanwhile. Returns the
// number removed; a dir that cannot be read sweeps nothing.
int SweepStaleTemps(const std::string& dir, const std::vector<std::string>& patterns,
                    std::chrono::milliseconds grace = StaleTempGrace());

}  // namespace vux::base
