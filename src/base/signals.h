// Process-wide signal handling. InstallSignalHandlers() runs first thing in
// main, before any other thread: it ignores SIGPIPE, blocks SIGINT, SIGTERM
// and SIGHUP in every thread, and starts one thread that waits for them with
// sigwait. The first such signal cancels RootContext() and runs the
// registered callbacks; a second one ends the process at once with 128+sig.
//
// Children started through process.h get default dispositions and an empty
// signal mask (ResetForChild semantics), so they react to signals normally.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>

#include "base/context.h"

namespace vux::base {

// Idempotent. Must run before other threads exist (they inherit the mask).
void InstallSignalHandlers();

// The context cancelled by the first SIGINT/SIGTERM/SIGHUP. Valid without
// InstallSignalHandlers (then it is only cancelled by CancelRoot).
vux::Context RootContext();

// Cancels the root context as a signal would (tests, fatal errors).
void CancelRoot();

// The first signal received, 0 when none. A command that ends because of it
// still exits through the envelope (code 1, category "error").
int ReceivedSignal();

// For server modes whose shutdown is the first signal's job: later signals
// are caught and have no further effect (instead of ending the process).
void IgnoreRepeatedSignals();

// f runs on the signal thread for the first signal received (and at once
// when it has already arrived). Returns an id for RemoveSignalCallback.
uint64_t OnSignal(std::function<void(int)> f);
void RemoveSignalCallback(uint64_t id);
// Runs `run` (a server's serve loop) with `onSignal` called on SIGINT or
// SIGTERM meanwhile; the callback is removed however `run` ends.
void ServeUntilSignal(const std::function<void(int)>& onSignal, const std::function<void()>& run);

// Ends a server process whose serve loop the stop signal closed while work
// it started may still run on threads of its own (render jobs): that work
// dies with the process, as the signal asked. The temporary files and
// folders of that work are removed (RemoveTempsAtExit), standard output and
// error are flushed, then the process exits with status 0 without running static
// destructors or exit handlers, which would tear down what those threads are
// still using (the crypto library's state, the job queues, the server).
[[noreturn]] void ExitAfterServing();

// For code that forks by hand: in the child, restore default dispositions of
// every catchable signal and unblock all signals. Async-signal-safe.
void ResetForChild();

// The set of signals the handler thread waits for.
sigset_t HandledSignals();

}  // namespace vux::base
