#include "base/signals.h"

#include "base/temps.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

namespace vux::base {

namespace {

struct SignalState {
  std::mutex mu;
  std::map<uint64_t, std::function<void(int)>> callbacks;
  uint64_t next_id = 1;
  std::atomic<int> received{0};
  std::atomic<bool> ignoreRepeated{false};
  std::once_flag installed;
  // The callback the signal thread is running (0: none), so that removing a
  // callback waits until it has returned: its owner frees what it uses next.
  uint64_t running = 0;
  std::thread::id deliverer;
  std::condition_variable ran;
};

SignalState& State() {
  static SignalState* s = new SignalState();  // never destroyed: the thread outlives main
  return *s;
}

void Deliver(int sig) {
  SignalState& st = State();
  std::map<uint64_t, std::function<void(int)>> cbs;
  {
    // Under the lock so that OnSignal runs a new callback exactly once.
    std::lock_guard<std::mutex> lock(st.mu);
    int expected = 0;
    if (!st.received.compare_exchange_strong(expected, sig)) return;
    cbs = st.callbacks;
    st.deliverer = std::this_thread::get_id();
  }
  for (auto& [id, f] : cbs) {
    {
      std::lock_guard<std::mutex> lock(st.mu);
      if (!st.callbacks.contains(id)) continue;  // removed meanwhile
      st.running = id;
    }
    try {
      f(sig);
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> lock(st.mu);
      st.running = 0;
    }
    st.ran.notify_all();
  }
  RootContext().Cancel();
}

void SignalLoop(sigset_t set) {
  bool first = true;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (first) {
      first = false;
      Deliver(sig);
      continue;
    }
    if (State().ignoreRepeated.load()) continue;
    // A second signal: the user insists, so end now the way the signal would.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
  }
}

}  // namespace

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void InstallSignalHandlers() {
  std::call_once(State().installed, [] {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set = HandledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    RootContext();  // create it before the thread can race for it
    std::thread(SignalLoop, set).detach();
  });
}

vux::Context RootContext() {
  static vux::Context* root = new vux::Context(vux::Context::Background().WithCancel());
  return *root;
}

void CancelRoot() { RootContext().Cancel(); }

void IgnoreRepeatedSignals() { State().ignoreRepeated.store(true); }

int ReceivedSignal() { return State().received.load(); }

uint64_t OnSignal(std::function<void(int)> f) {
  SignalState& st = State();
  uint64_t id;
  int sig;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    id = st.next_id++;
    st.callbacks[id] = f;
    sig = st.received.load();
  }
  if (sig != 0) f(sig);
  return id;
}

void RemoveSignalCallback(uint64_t id) {
  SignalState& st = State();
  std::unique_lock<std::mutex> lock(st.mu);
  st.callbacks.erase(id);
  // A callback may remove itself (or another) from the signal thread.
  if (std::this_thread::get_id() == st.deliverer) return;
  st.ran.wait(lock, [&] { return st.running != id; });
}

void ServeUntilSignal(const std::function<void(int)>& onSignal, const std::function<void()>& run) {
  uint64_t id = OnSignal(onSignal);
  try {
    run();
  } catch (...) {
    RemoveSignalCallback(id);
    throw;
  }
  RemoveSignalCallback(id);
}

void ExitAfterServing() {
  // The temporary files and folders of the work that dies here go first.
  RemoveTempsAtExit();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(0);
}

void ResetForChild() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace vux::base
