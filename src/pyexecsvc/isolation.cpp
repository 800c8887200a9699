// Isolation of one run by the kernel: the run's init, the program's start
// and the service's side of the run.
//
// The service is threaded. Its copy in the run's init (made with clone3,
// without shared memory) therefore makes only raw system calls until it
// ends: no allocation, no locks, no C library call that coordinates
// threads. Everything it needs (paths, mount options, the argument and
// environment vectors, the filter program) is made before the clone and
// read from its copy of this process's memory.
#include "pyexecsvc/isolation.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "base/errors.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/filepath.h"

namespace vux::pyexecsvc {

namespace {

// ---- what init reports to the service, on its status pipe ----

struct Report {
  int32_t kind;
  int32_t step;
  int32_t err;
  int32_t status;
};
enum : int32_t { kSetupFailed = 1, kStartFailed = 2, kExited = 3 };

// The steps of a run's set-up, for the message of one that fails.
enum Step : int32_t {
  kStepSignals,
  kStepDeathSignal,
  kStepNetwork,
  kStepDescriptors,
  kStepPrivate,
  kStepStage,
  kStepRoot,
  kStepRootReadOnly,
  kStepStorage,
  kStepStorageLayout,
  kStepDevSource,
  kStepChroot,
  kStepDev,
  kStepDevNode,
  kStepDevShm,
  kStepMqueue,
  kStepDevReadOnly,
  kStepTmp,
  kStepVarTmp,
  kStepRunMask,
  kStepProc,
  kStepIPCLimits,
  kStepHostname,
  kStepTempRoot,
  kStepRunDir,
  kStepFiles,
  kStepStart,
};

// The nodes of a run's /dev, bound from the host's.
constexpr const char* kDevNodes[] = {"null", "zero", "full", "random", "urandom", "tty"};
constexpr int kNumDevNodes = sizeof(kDevNodes) / sizeof(kDevNodes[0]);

// The places of a run's tmpfs, each bound where the run sees it.
enum Place { kPlaceTmp, kPlaceVarTmp, kPlaceShm, kPlaceRun, kNumPlaces };
constexpr const char* kPlaceNames[] = {"tmp", "var-tmp", "shm", "run"};

constexpr int kMaxPrefixes = 64;
constexpr int kMaxFiles = 4;

// Everything the run's init reads; made before the clone.
struct Plan {
  // Descriptors, in the service's numbering.
  int status_w = -1, out_w = -1, err_w = -1, net_fd = -1;
  uid_t uid = 0;
  gid_t gid = 0;
  const char* temp_root = nullptr;   // T: the staging tmpfs goes here
  const char* stage_root = nullptr;  // T/root: the run's root
  const char* stage_store = nullptr; // T/store: the run's tmpfs
  const char* store_opts = nullptr;
  const char* places[kNumPlaces] = {};  // T/store/<name>
  const char* dev_src[kNumDevNodes] = {};
  const char* dev_dst[kNumDevNodes] = {};
  bool var_tmp = false;
  // /run holds the sockets of the machine's own services: the run sees an
  // empty one instead.
  bool mask_run = false;
  // T and its parents, inside the run's root, for the ones that are not
  // there (T inside /tmp, say).
  const char* prefixes[kMaxPrefixes] = {};
  int nprefixes = 0;
  const char* run_dir = nullptr;
  struct File {
    const char* path;
    const char* data;
    size_t len;
  } files[kMaxFiles] = {};
  int nfiles = 0;
  const char* shmall = nullptr;
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const sock_fprog* filter = nullptr;
};

// ---- the run's init and the program's start: raw system calls only ----

// The code below runs in the copy of the service that clone3 makes: no
// sanitizer's run-time may take its (copied, perhaps held) locks there.
#define VUX_IN_CHILD __attribute__((no_sanitize("address", "thread")))

VUX_IN_CHILD long Sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  return ::syscall(n, a, b, c, d, e, f);
}

template <typename T>
VUX_IN_CHILD long P(T* p) {
  return reinterpret_cast<long>(p);
}

VUX_IN_CHILD void WriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    long n = Sys(SYS_write, fd, P(p), static_cast<long>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}

VUX_IN_CHILD [[noreturn]] void Exit(int code) {
  for (;;) Sys(SYS_exit_group, code);
}

VUX_IN_CHILD [[noreturn]] void Fail(int report_fd, Step step) {
  Report r{kSetupFailed, step, errno, 0};
  WriteAll(report_fd, &r, sizeof r);
  Exit(1);
}

VUX_IN_CHILD long MoveMount(int from, const char* to) {
  return Sys(SYS_move_mount, from, P(""), AT_FDCWD, P(to), MOVE_MOUNT_F_EMPTY_PATH);
}

VUX_IN_CHILD long CloneTree(const char* path) {
  return Sys(SYS_open_tree, AT_FDCWD, P(path), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
}

VUX_IN_CHILD long SetAttr(const char* path, unsigned int flags, uint64_t set) {
  struct mount_attr a {};
  a.attr_set = set;
  a.propagation = MS_PRIVATE;
  return Sys(SYS_mount_setattr, AT_FDCWD, P(path), flags, P(&a), sizeof a);
}

// The program's process: descriptors 0 to 2 and nothing else, the run
// folder, the sandbox user, no new privileges, the filter, then exec. A
// failure reaches init as its errno through start_w (close-on-exec).
VUX_IN_CHILD [[noreturn]] void StartFailed(int start_w) {
  int e = errno;
  WriteAll(start_w, &e, sizeof e);
  Exit(127);
}

VUX_IN_CHILD [[noreturn]] void StartProgram(const Plan& p, int start_w, long umask_was) {
  if (Sys(SYS_setsid) < 0) StartFailed(start_w);
  // (Every descriptor of init is above 5 but 0 to 2, which hold the null
  // device: the new one lands above 5 too.)
  int null_fd = static_cast<int>(Sys(SYS_openat, AT_FDCWD, P("/dev/null"), O_RDONLY | O_CLOEXEC));
  if (null_fd < 0) StartFailed(start_w);
  if (Sys(SYS_dup2, null_fd, 0) < 0 || Sys(SYS_dup2, 4, 1) < 0 || Sys(SYS_dup2, 5, 2) < 0) StartFailed(start_w);
  // The start pipe becomes 3 (in place of the status pipe); the rest goes.
  if (Sys(SYS_dup3, start_w, 3, O_CLOEXEC) < 0) StartFailed(start_w);
  start_w = 3;
  if (Sys(SYS_close_range, 4, ~0U, 0) < 0) StartFailed(start_w);
  if (Sys(SYS_chdir, P(p.run_dir)) < 0) StartFailed(start_w);
  Sys(SYS_umask, umask_was);
  if (Sys(SYS_setgroups, 0, 0) < 0) StartFailed(start_w);
  if (Sys(SYS_setresgid, p.gid, p.gid, p.gid) < 0) StartFailed(start_w);
  if (Sys(SYS_setresuid, p.uid, p.uid, p.uid) < 0) StartFailed(start_w);
  if (Sys(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) StartFailed(start_w);
  if (Sys(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, P(p.filter)) < 0) StartFailed(start_w);
  Sys(SYS_execve, P(p.program), P(p.argv), P(p.envp));
  StartFailed(start_w);
}

// Writes text into a file that exists (a kernel setting).
VUX_IN_CHILD bool WriteSetting(const char* path, const char* text) {
  int fd = static_cast<int>(Sys(SYS_openat, AT_FDCWD, P(path), O_WRONLY | O_CLOEXEC));
  if (fd < 0) return false;
  size_t len = 0;
  while (text[len]) len++;
  long n = Sys(SYS_write, fd, P(text), static_cast<long>(len));
  Sys(SYS_close, fd);
  return n == static_cast<long>(len);
}

// pid 1 of the run. Reports a failed set-up, a failed start and the
// program's end on descriptor 3, then ends, which ends the run.
VUX_IN_CHILD [[noreturn]] void InitMain(const Plan& p) {
  int rep = p.status_w;
  // The handlers were reset by the clone; nothing stays blocked.
  uint64_t none = 0;
  if (Sys(SYS_rt_sigprocmask, SIG_SETMASK, P(&none), 0, sizeof none) < 0) Fail(rep, kStepSignals);
  if (Sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) < 0) Fail(rep, kStepDeathSignal);
  Sys(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (Sys(SYS_setns, p.net_fd, CLONE_NEWNET) < 0) Fail(rep, kStepNetwork);

  // The status pipe to 3 and the output pipes to 4 and 5; every other
  // descriptor of the service goes (the standard ones too).
  int a = static_cast<int>(Sys(SYS_fcntl, p.status_w, F_DUPFD, 10));
  int b = static_cast<int>(Sys(SYS_fcntl, p.out_w, F_DUPFD, 10));
  int c = static_cast<int>(Sys(SYS_fcntl, p.err_w, F_DUPFD, 10));
  if (a < 0 || b < 0 || c < 0) Fail(rep, kStepDescriptors);
  if (Sys(SYS_dup2, a, 3) < 0) Fail(rep, kStepDescriptors);
  rep = 3;
  if (Sys(SYS_dup2, b, 4) < 0 || Sys(SYS_dup2, c, 5) < 0) Fail(rep, kStepDescriptors);
  if (Sys(SYS_close_range, 6, ~0U, 0) < 0) Fail(rep, kStepDescriptors);
  // 0 to 2 (the service's standard streams) become the null device, which
  // also keeps every later descriptor above 5.
  int null_fd = static_cast<int>(Sys(SYS_openat, AT_FDCWD, P("/dev/null"), O_RDWR));
  if (null_fd < 0) Fail(rep, kStepDescriptors);
  for (int i = 0; i < 3; i++) {
    if (null_fd != i && Sys(SYS_dup2, null_fd, i) < 0) Fail(rep, kStepDescriptors);
  }
  if (null_fd > 2) Sys(SYS_close, null_fd);
  // A service that died before the death signal was set reads no more.
  struct pollfd pf {3, POLLOUT, 0};
  if (Sys(SYS_poll, P(&pf), 1, 0) == 1 && (pf.revents & POLLERR)) Exit(1);
  const long umask_was = Sys(SYS_umask, 0);

  // The tree: private, then the host's root bound read-only at T/root,
  // under a staging tmpfs on T (the service's temporary folder, which
  // exists); the run's tmpfs at T/store.
  if (Sys(SYS_mount, 0, P("/"), 0, MS_REC | MS_PRIVATE, 0) < 0) Fail(rep, kStepPrivate);
  if (Sys(SYS_mount, P("vux-stage"), P(p.temp_root), P("tmpfs"), MS_NOSUID | MS_NODEV | MS_NOEXEC,
          P("size=16k,nr_inodes=16,mode=0700")) < 0 ||
      Sys(SYS_mkdirat, AT_FDCWD, P(p.stage_root), 0700) < 0 ||
      Sys(SYS_mkdirat, AT_FDCWD, P(p.stage_store), 0700) < 0) {
    Fail(rep, kStepStage);
  }
  if (Sys(SYS_mount, P("/"), P(p.stage_root), 0, MS_BIND | MS_REC, 0) < 0) Fail(rep, kStepRoot);
  if (SetAttr(p.stage_root, AT_RECURSIVE, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV) < 0) {
    Fail(rep, kStepRootReadOnly);
  }
  if (Sys(SYS_mount, P("vux-run"), P(p.stage_store), P("tmpfs"), MS_NOSUID | MS_NODEV, P(p.store_opts)) < 0) {
    Fail(rep, kStepStorage);
  }
  struct stat store {};
  if (Sys(SYS_newfstatat, AT_FDCWD, P(p.stage_store), P(&store), 0) < 0) Fail(rep, kStepStorage);
  int place_fd[kNumPlaces];
  for (int i = 0; i < kNumPlaces; i++) {
    const long mode = i == kPlaceRun ? 0755 : 01777;
    if (Sys(SYS_mkdirat, AT_FDCWD, P(p.places[i]), mode) < 0) Fail(rep, kStepStorageLayout);
    place_fd[i] = static_cast<int>(CloneTree(p.places[i]));
    if (place_fd[i] < 0) Fail(rep, kStepStorageLayout);
  }
  int dev_fd[kNumDevNodes];
  for (int i = 0; i < kNumDevNodes; i++) {
    dev_fd[i] = static_cast<int>(CloneTree(p.dev_src[i]));
    if (dev_fd[i] < 0 && errno != ENOENT) Fail(rep, kStepDevSource);
  }

  // Into the run's root. Its processes have no capabilities and cannot make
  // user namespaces, so they cannot leave it; every path below resolves
  // inside it.
  if (Sys(SYS_chdir, P(p.stage_root)) < 0 || Sys(SYS_chroot, P(".")) < 0 || Sys(SYS_chdir, P("/")) < 0) {
    Fail(rep, kStepChroot);
  }

  if (Sys(SYS_mount, P("vux-dev"), P("/dev"), P("tmpfs"), MS_NOSUID | MS_NOEXEC,
          P("size=16k,nr_inodes=64,mode=0755")) < 0) {
    Fail(rep, kStepDev);
  }
  for (int i = 0; i < kNumDevNodes; i++) {
    if (dev_fd[i] < 0) continue;
    int fd = static_cast<int>(
        Sys(SYS_openat, AT_FDCWD, P(p.dev_dst[i]), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd < 0) Fail(rep, kStepDevNode);
    Sys(SYS_close, fd);
    if (MoveMount(dev_fd[i], p.dev_dst[i]) < 0) Fail(rep, kStepDevNode);
  }
  if (Sys(SYS_symlinkat, P("/proc/self/fd"), AT_FDCWD, P("/dev/fd")) < 0 ||
      Sys(SYS_symlinkat, P("/proc/self/fd/0"), AT_FDCWD, P("/dev/stdin")) < 0 ||
      Sys(SYS_symlinkat, P("/proc/self/fd/1"), AT_FDCWD, P("/dev/stdout")) < 0 ||
      Sys(SYS_symlinkat, P("/proc/self/fd/2"), AT_FDCWD, P("/dev/stderr")) < 0) {
    Fail(rep, kStepDev);
  }
  if (Sys(SYS_mkdirat, AT_FDCWD, P("/dev/shm"), 01777) < 0 || MoveMount(place_fd[kPlaceShm], "/dev/shm") < 0) {
    Fail(rep, kStepDevShm);
  }
  if (Sys(SYS_mkdirat, AT_FDCWD, P("/dev/mqueue"), 01777) < 0 ||
      Sys(SYS_mount, P("mqueue"), P("/dev/mqueue"), P("mqueue"), MS_NOSUID | MS_NODEV | MS_NOEXEC, 0) < 0) {
    Fail(rep, kStepMqueue);
  }
  if (SetAttr("/dev", 0, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC) < 0) Fail(rep, kStepDevReadOnly);
  if (MoveMount(place_fd[kPlaceTmp], "/tmp") < 0) Fail(rep, kStepTmp);
  if (p.var_tmp && MoveMount(place_fd[kPlaceVarTmp], "/var/tmp") < 0) Fail(rep, kStepVarTmp);
  if (p.mask_run && Sys(SYS_mount, P("vux-empty"), P("/run"), P("tmpfs"),
                        MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, P("size=4k,nr_inodes=4,mode=0755")) < 0) {
    Fail(rep, kStepRunMask);
  }
  if (Sys(SYS_mount, P("proc"), P("/proc"), P("proc"), MS_NOSUID | MS_NODEV | MS_NOEXEC, 0) < 0) {
    Fail(rep, kStepProc);
  }
  // Bounds of the run's IPC namespace: System V shared memory in total,
  // message queues, semaphore sets.
  if (!WriteSetting("/proc/sys/kernel/shmall", p.shmall) || !WriteSetting("/proc/sys/kernel/msgmni", "16") ||
      !WriteSetting("/proc/sys/kernel/sem", "32 1024 32 32")) {
    Fail(rep, kStepIPCLimits);
  }
  if (Sys(SYS_sethostname, P("localhost"), 9) < 0) Fail(rep, kStepHostname);

  // The temporary folder: in the run's tmpfs already when it lies under
  // /tmp (say); otherwise the tmpfs is bound over it.
  for (int i = 0; i < p.nprefixes; i++) {
    if (Sys(SYS_mkdirat, AT_FDCWD, P(p.prefixes[i]), 0755) < 0 && errno != EEXIST) Fail(rep, kStepTempRoot);
  }
  struct stat st {};
  if (Sys(SYS_newfstatat, AT_FDCWD, P(p.temp_root), P(&st), 0) < 0) Fail(rep, kStepTempRoot);
  if (st.st_dev != store.st_dev && MoveMount(place_fd[kPlaceRun], p.temp_root) < 0) Fail(rep, kStepTempRoot);
  if (Sys(SYS_mkdirat, AT_FDCWD, P(p.run_dir), 0700) < 0 ||
      Sys(SYS_fchownat, AT_FDCWD, P(p.run_dir), p.uid, p.gid, AT_SYMLINK_NOFOLLOW) < 0) {
    Fail(rep, kStepRunDir);
  }
  for (int i = 0; i < p.nfiles; i++) {
    const auto& f = p.files[i];
    int fd = static_cast<int>(
        Sys(SYS_openat, AT_FDCWD, P(f.path), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd < 0) Fail(rep, kStepFiles);
    for (size_t off = 0; off < f.len;) {
      long n = Sys(SYS_write, fd, P(f.data + off), static_cast<long>(f.len - off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail(rep, kStepFiles);
      off += static_cast<size_t>(n);
    }
    if (Sys(SYS_fchown, fd, p.uid, p.gid) < 0) Fail(rep, kStepFiles);
    Sys(SYS_close, fd);
  }

  int start[2];
  if (Sys(SYS_pipe2, P(start), O_CLOEXEC) < 0) Fail(rep, kStepStart);
  long pid = Sys(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid < 0) Fail(rep, kStepStart);
  if (pid == 0) StartProgram(p, start[1], umask_was);
  Sys(SYS_close, start[1]);
  Sys(SYS_close, 4);
  Sys(SYS_close, 5);
  int start_err = 0;
  long n;
  do {
    n = Sys(SYS_read, start[0], P(&start_err), sizeof start_err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<long>(sizeof start_err)) {
    Report r{kStartFailed, 0, start_err, 0};
    WriteAll(rep, &r, sizeof r);
  }
  for (;;) {
    int status = 0;
    long got = Sys(SYS_wait4, -1, P(&status), 0, 0);
    if (got == pid) {
      Report r{kExited, 0, 0, status};
      WriteAll(rep, &r, sizeof r);
      Exit(0);
    }
    if (got < 0 && errno != EINTR) Exit(1);
  }
}

// ---- the service's side ----

std::string StepText(Step step, const Plan& p) {
  switch (step) {
    case kStepSignals: return "unblock signals";
    case kStepDeathSignal: return "set the death signal";
    case kStepNetwork: return "join the run's network namespace";
    case kStepDescriptors: return "arrange descriptors";
    case kStepPrivate: return "make the mounts private";
    case kStepStage: return fmt::format("mount a staging tmpfs on {}", p.temp_root);
    case kStepRoot: return fmt::format("bind / on {}", p.stage_root);
    case kStepRootReadOnly: return fmt::format("make {} read-only", p.stage_root);
    case kStepStorage: return fmt::format("mount the run's tmpfs on {}", p.stage_store);
    case kStepStorageLayout: return "lay out the run's tmpfs";
    case kStepDevSource: return "bind the device nodes";
    case kStepChroot: return "enter the run's root";
    case kStepDev: return "mount /dev";
    case kStepDevNode: return "bind a device node into /dev";
    case kStepDevShm: return "bind /dev/shm";
    case kStepMqueue: return "mount /dev/mqueue";
    case kStepDevReadOnly: return "make /dev read-only";
    case kStepTmp: return "bind /tmp";
    case kStepVarTmp: return "bind /var/tmp";
    case kStepRunMask: return "mount an empty /run";
    case kStepProc: return "mount /proc";
    case kStepIPCLimits: return "set the IPC namespace's limits";
    case kStepHostname: return "set the host name";
    case kStepTempRoot: return fmt::format("make the temporary folder {}", p.temp_root);
    case kStepRunDir: return fmt::format("make the run folder {}", p.run_dir);
    case kStepFiles: return fmt::format("write the files of {}", p.run_dir);
    case kStepStart: return "start the program";
  }
  return fmt::format("step {}", static_cast<int>(step));
}

std::vector<sock_filter> BuildFilter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) throw Error("seccomp_init failed");
  struct Free {
    scmp_filter_ctx c;
    ~Free() { seccomp_release(c); }
  } release{ctx};
  auto check = [](int rc, const char* what) {
    if (rc < 0) throw Errorf("seccomp: {}: {}", what, base::ErrnoText(-rc));
  };
  // no_new_privs is set by the start itself, just before the filter.
  check(seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0), "attribute");
  // The keyrings are the kernel's, per user, in no namespace.
  for (int sys : {SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key)}) {
    check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), sys, 0), "keyrings");
  }
  // A user namespace would give the run the power to mount (a tmpfs past its
  // bound) and to leave its root. clone3's flags lie in memory the filter
  // cannot read: it is refused as absent, and the C library falls back to
  // clone.
  check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER)),
        "unshare");
  check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER)),
        "clone");
  check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0), "clone3");
  base::Fd mem(::memfd_create("vux-seccomp", MFD_CLOEXEC));
  if (mem.get() < 0) throw Errorf("seccomp: memfd: {}", base::ErrnoText(errno));
  check(seccomp_export_bpf(ctx, mem.get()), "export");
  off_t size = ::lseek(mem.get(), 0, SEEK_END);
  if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) throw Error("seccomp: bad filter program");
  std::vector<sock_filter> prog(static_cast<size_t>(size) / sizeof(sock_filter));
  if (::pread(mem.get(), prog.data(), static_cast<size_t>(size), 0) != size) throw Error("seccomp: short read");
  return prog;
}

long Clone3(uint64_t flags, int* pidfd) {
  struct clone_args ca {};
  ca.flags = flags;
  ca.pidfd = reinterpret_cast<uint64_t>(pidfd);
  ca.exit_signal = 0;  // no SIGCHLD: only our waitid reaps it
  return ::syscall(SYS_clone3, &ca, sizeof ca);
}

constexpr uint64_t kCloneFlags =
    CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_PIDFD | CLONE_CLEAR_SIGHAND;

void KillInit(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

void Reap(int pidfd) {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | __WALL) < 0 &&
         errno == EINTR) {
  }
}

}  // namespace

// ---- RunNetwork ----

std::unique_ptr<RunNetwork> RunNetwork::Make() {
  std::unique_ptr<RunNetwork> n(new RunNetwork());
  std::string failure;
  // A thread of its own moves into the new namespace and leaves it behind,
  // held by the descriptor, when it ends.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare a network namespace: " + base::ErrnoText(errno);
      return;
    }
    base::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s.get() < 0 || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) {
      failure = "loopback: " + base::ErrnoText(errno);
      return;
    }
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) {
      failure = "bring loopback up: " + base::ErrnoText(errno);
      return;
    }
    n->fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (n->fd_ < 0) failure = "open the network namespace: " + base::ErrnoText(errno);
  });
  t.join();
  if (!failure.empty()) throw Error(failure);
  return n;
}

RunNetwork::~RunNetwork() {
  if (fd_ >= 0) ::close(fd_);
}

void RunNetwork::RunInside(const std::function<void()>& f) const {
  std::exception_ptr failure;
  std::thread t([&] {
    if (::setns(fd_, CLONE_NEWNET) != 0) {
      failure = std::make_exception_ptr(Error("join the run's network namespace: " + base::ErrnoText(errno)));
      return;
    }
    try {
      f();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

// ---- Isolation ----

std::unique_ptr<Isolation> Isolation::Probe(const std::string& temp_root, std::string& missing) {
  if (::geteuid() != 0) {
    missing = fmt::format("the service does not run as root (uid {})", ::geteuid());
    return nullptr;
  }
  try {
    RunNetwork::Make();
  } catch (const std::exception& e) {
    missing = fmt::format("no network namespace ({})", e.what());
    return nullptr;
  }
  int pidfd = -1;
  long pid = Clone3(kCloneFlags, &pidfd);
  if (pid == 0) Exit(0);
  if (pid < 0) {
    missing = fmt::format("no mount, PID, IPC and UTS namespaces (clone3: {})", base::ErrnoText(errno));
    return nullptr;
  }
  Reap(pidfd);
  ::close(pidfd);

  std::unique_ptr<Isolation> iso(new Isolation());
  try {
    iso->temp_root_ = base::filepath::EvalSymlinks(base::filepath::Abs(temp_root));
  } catch (const std::exception&) {
    iso->temp_root_ = base::filepath::Clean(base::filepath::Abs(temp_root));  // the set-up says what is wrong
  }
  struct stat st {};
  iso->var_tmp_ = ::lstat("/var/tmp", &st) == 0 && S_ISDIR(st.st_mode);
  iso->mask_run_ = ::lstat("/run", &st) == 0 && S_ISDIR(st.st_mode);
  iso->filter_ = BuildFilter();
  return iso;
}

IsolatedResult Isolation::Run(const IsolatedRun& run) const {
  // Everything init reads, made now.
  const std::string& T = temp_root_;
  const std::string stage_root = T + "/root";
  const std::string stage_store = T + "/store";
  const std::string store_opts =
      fmt::format("size={},nr_inodes={},mode=0755", kRunStorageBytes, kRunStorageNames);
  std::string places[kNumPlaces];
  std::string dev_src[kNumDevNodes], dev_dst[kNumDevNodes];
  std::vector<std::string> prefixes;
  for (size_t at = T.find('/', 1); at != std::string::npos; at = T.find('/', at + 1)) prefixes.push_back(T.substr(0, at));
  if (T != "/") prefixes.push_back(T);
  if (prefixes.size() > static_cast<size_t>(kMaxPrefixes)) throw Errorf("temporary folder {} is too deep", T);
  if (run.files.size() > static_cast<size_t>(kMaxFiles)) throw Error("too many files for a run");
  std::vector<std::string> file_paths;
  for (const auto& f : run.files) file_paths.push_back(run.dir + "/" + f.first);
  const std::string shmall = std::to_string(kRunSysVShmBytes / static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  std::vector<char*> argv, envp;
  for (const auto& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : run.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  sock_fprog prog{static_cast<unsigned short>(filter_.size()), const_cast<sock_filter*>(filter_.data())};

  Plan p;
  p.uid = run.uid;
  p.gid = static_cast<gid_t>(run.uid);
  p.temp_root = T.c_str();
  p.stage_root = stage_root.c_str();
  p.stage_store = stage_store.c_str();
  p.store_opts = store_opts.c_str();
  for (int i = 0; i < kNumPlaces; i++) {
    places[i] = stage_store + "/" + kPlaceNames[i];
    p.places[i] = places[i].c_str();
  }
  for (int i = 0; i < kNumDevNodes; i++) {
    dev_src[i] = std::string("/dev/") + kDevNodes[i];
    dev_dst[i] = dev_src[i];
    p.dev_src[i] = dev_src[i].c_str();
    p.dev_dst[i] = dev_dst[i].c_str();
  }
  p.var_tmp = var_tmp_;
  p.mask_run = mask_run_ && T != "/run" && T.rfind("/run/", 0) != 0;
  for (const auto& pre : prefixes) p.prefixes[p.nprefixes++] = pre.c_str();
  p.run_dir = run.dir.c_str();
  for (size_t i = 0; i < run.files.size(); i++) {
    p.files[p.nfiles++] = {file_paths[i].c_str(), run.files[i].second.data(), run.files[i].second.size()};
  }
  p.shmall = shmall.c_str();
  p.program = run.program.c_str();
  p.argv = argv.data();
  p.envp = envp.data();
  p.filter = &prog;

  auto pipe = [](int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Errorf("sandbox: pipe: {}", base::ErrnoText(errno));
  };
  int out[2], err[2], status[2];
  pipe(out);
  base::Fd out_r(out[0]), out_w(out[1]);
  pipe(err);
  base::Fd err_r(err[0]), err_w(err[1]);
  pipe(status);
  base::Fd status_r(status[0]), status_w(status[1]);
  p.out_w = out_w.get();
  p.err_w = err_w.get();
  p.status_w = status_w.get();
  p.net_fd = run.net ? run.net->fd() : -1;

  // A cancellation wakes the wait below through this descriptor; the
  // callback keeps it open as long as it may still write.
  auto cancel_fd = std::make_shared<base::Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (cancel_fd->get() < 0) throw Errorf("sandbox: eventfd: {}", base::ErrnoText(errno));

  int pidfd_raw = -1;
  long pid = Clone3(kCloneFlags, &pidfd_raw);
  if (pid == 0) InitMain(p);
  if (pid < 0) throw Errorf("sandbox: clone3: {}", base::ErrnoText(errno));
  base::Fd pidfd(pidfd_raw);
  out_w.Close();
  err_w.Close();
  status_w.Close();

  const uint64_t cancel_id = run.ctx.OnCancel([cancel_fd] {
    uint64_t one = 1;
    ssize_t ignored = ::write(cancel_fd->get(), &one, sizeof one);
    (void)ignored;
  });

  IsolatedResult res;
  std::string status_bytes;
  std::string* bufs[2] = {&res.out, &res.err};
  base::Fd* streams[2] = {&out_r, &err_r};
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + run.timeout;
  bool killed = false, exited = false;
  Clock::time_point exited_at{};
  // Once init has ended (and with it the run), what is still buffered in
  // the pipes is read; a stream still open this long after is given up.
  constexpr auto kDrain = std::chrono::milliseconds(250);
  char buf[65536];
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<int> which;  // 0, 1: streams; 2: status; 3: init; 4: cancel
    for (int i = 0; i < 2; i++) {
      if (streams[i]->get() >= 0) {
        fds.push_back({streams[i]->get(), POLLIN, 0});
        which.push_back(i);
      }
    }
    if (status_r.get() >= 0) {
      fds.push_back({status_r.get(), POLLIN, 0});
      which.push_back(2);
    }
    if (!exited) {
      fds.push_back({pidfd.get(), POLLIN, 0});
      which.push_back(3);
    }
    if (!killed) {
      fds.push_back({cancel_fd->get(), POLLIN, 0});
      which.push_back(4);
    }
    const bool streams_open = out_r.get() >= 0 || err_r.get() >= 0 || status_r.get() >= 0;
    if (exited && (!streams_open || Clock::now() - exited_at >= kDrain)) break;
    Clock::time_point wake = exited ? exited_at + kDrain : killed ? Clock::time_point::max() : deadline;
    int wait_ms = -1;
    if (wake != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count() + 1;
      wait_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, 60000)));
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (!killed && !exited && Clock::now() >= deadline) {
      res.timed_out = true;
      killed = true;
      KillInit(pidfd.get());
    }
    if (n <= 0) continue;
    for (size_t i = 0; i < fds.size(); i++) {
      if (!fds[i].revents) continue;
      const int w = which[i];
      if (w <= 2) {
        base::Fd& fd = w == 2 ? status_r : *streams[w];
        ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
          fd.Close();
          continue;
        }
        if (w == 2) {
          status_bytes.append(buf, static_cast<size_t>(got));
        } else {
          std::string& b = *bufs[w];
          size_t room = run.output_cap == 0 ? static_cast<size_t>(got)
                                            : (b.size() < run.output_cap ? run.output_cap - b.size() : 0);
          b.append(buf, std::min(room, static_cast<size_t>(got)));
        }
      } else if (w == 3) {
        exited = true;
        exited_at = Clock::now();
      } else if (w == 4) {
        killed = true;
        KillInit(pidfd.get());
      }
    }
  }
  run.ctx.RemoveOnCancel(cancel_id);
  if (!exited) KillInit(pidfd.get());
  Reap(pidfd.get());

  bool have_exit = false;
  for (size_t off = 0; off + sizeof(Report) <= status_bytes.size(); off += sizeof(Report)) {
    Report r;
    std::memcpy(&r, status_bytes.data() + off, sizeof r);
    if (r.kind == kSetupFailed) {
      throw Errorf("sandbox setup failed: {}: {}", StepText(static_cast<Step>(r.step), p), base::ErrnoText(r.err));
    }
    if (r.kind == kStartFailed) res.start_errno = r.err;
    if (r.kind == kExited) {
      have_exit = true;
      if (WIFEXITED(r.status)) {
        res.exit_code = WEXITSTATUS(r.status);
      } else if (WIFSIGNALED(r.status)) {
        res.signal = WTERMSIG(r.status);
      }
    }
  }
  if (!have_exit && !killed && res.start_errno == 0) {
    // init ended without a word: the service's side of it is all there is.
    throw Error("sandbox setup failed: the run's init ended early");
  }
  if (res.start_errno != 0) {
    res.exit_code = -1;
    res.signal = 0;
  }
  if (res.timed_out) {
    res.exit_code = -1;
    if (res.signal == 0) res.signal = SIGKILL;
  }
  return res;
}

}  // namespace vux::pyexecsvc
