#!/usr/bin/env python3
"""Times a vux command against the ffmpeg runs it makes, replayed by hand.

The runs were recorded by the wrapper of bench_ffmpeg_capture (bench/lib.sh):
RUNS/NNN holds one argument vector as NUL-separated words, KEEP/NNN the
files of the watched directories as they were when that run started (hard
links), so that files vux writes for ffmpeg and removes afterwards (caption
and title scripts, filter graphs, extracted audio) can be put back for the
replay. Putting them back is not timed; each replayed ffmpeg is.

Rounds go vux, replay, replay, vux, ... so that a load that drifts during
the run favours neither side. "{n}" in the vux arguments is replaced by the
round number (a fresh output per run).

Prints the time of every side, the overhead ratio, the CPU time of both
sides (less swayed by a loaded machine than the wall clock; the vux side
counts its ffmpeg children too; vux's own share is sampled every 10 ms), and the peak memory of the vux runs: vux's own high-water mark (VmHWM, sampled every 10 ms) and the
largest process of the whole run, ffmpeg included (ru_maxrss from wait4).

Last, one more vux run is given the timing wrapper TIMED in place of FFMPEG:
the time it spends outside its ffmpeg runs (wrapper start-up included) is
vux's own share of the wall clock, a figure that a loaded machine sways far
less than the ratio of two sums of ffmpeg runs.

usage: ffmpeg_replay.py RUNS KEEP FFMPEG TIMED TIMES ROUNDS GOAL -- VUX ARGS...
"""
import os
import shutil
import subprocess
import sys
import time


def vmhwm_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def own_cpu_s(pid):
    """The process's own CPU time so far (its children not counted)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def run_vux(argv):
    start = time.monotonic()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    own, cpu = 0, 0.0
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid:
            break
        own = max(own, vmhwm_kib(p.pid))
        cpu = max(cpu, own_cpu_s(p.pid))
        time.sleep(0.01)
    elapsed = time.monotonic() - start
    err = p.stderr.read().decode(errors="replace")
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"vux failed ({p.returncode}):\n{err[-4000:]}")
    return elapsed, usage.ru_utime + usage.ru_stime, cpu, own, usage.ru_maxrss


def restore(keep):
    """Puts back the kept files that are no longer there."""
    for dirpath, _, files in os.walk(keep):
        live_dir = "/" + os.path.relpath(dirpath, keep)
        for name in files:
            live = os.path.join(live_dir, name)
            if not os.path.lexists(live):
                shutil.copy2(os.path.join(dirpath, name), live)


def replay(runs, keep, ffmpeg):
    total, cpu = 0.0, 0.0
    for name in sorted(os.listdir(runs)):
        with open(os.path.join(runs, name), "rb") as f:
            args = [a.decode() for a in f.read().split(b"\0")[:-1]]
        restore(os.path.join(keep, name))
        start = time.monotonic()
        # Probes end with a non-zero status by design (no output file).
        p = subprocess.Popen([ffmpeg] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(p.pid, 0)
        p.returncode = 0
        total += time.monotonic() - start
        cpu += usage.ru_utime + usage.ru_stime
    return total, cpu


def main():
    runs, keep, ffmpeg, timed, times, rounds, goal = sys.argv[1:8]
    assert sys.argv[8] == "--"
    vux = sys.argv[9:]
    rounds = int(rounds)
    vux_times, replay_times, vux_cpu, self_cpu, replay_cpu, own, tree = [], [], 0.0, 0.0, 0.0, 0, 0
    for n in range(rounds):
        order = ("vux", "replay") if n % 2 == 0 else ("replay", "vux")
        for side in order:
            if side == "vux":
                t, c, sc, o, m = run_vux([a.replace("{n}", str(n)) for a in vux])
                vux_times.append(t)
                vux_cpu += c
                self_cpu += sc
                own, tree = max(own, o), max(tree, m)
            else:
                t, c = replay(runs, keep, ffmpeg)
                replay_times.append(t)
                replay_cpu += c
    count = len(os.listdir(runs))
    v, h = sum(vux_times), sum(replay_times)
    print("vux runs: " + ", ".join(f"{t:.3f}s" for t in vux_times))
    print(f"the same {count} ffmpeg runs by hand: " + ", ".join(f"{t:.3f}s" for t in replay_times))
    print(f"overhead ratio: {v / h:.3f} (goal <= {goal})")
    print(f"CPU time: vux runs {vux_cpu:.2f}s, by hand {replay_cpu:.2f}s (ratio {vux_cpu / replay_cpu:.3f}); "
          f"vux itself {self_cpu / rounds:.3f}s a run")
    profiled, _, _, _, _ = run_vux([timed if a == ffmpeg else a.replace("{n}", "profiled") for a in vux])
    with open(times) as f:
        inside = sum(int(end) - int(start) for start, end in (line.split() for line in f)) / 1e9
    print(f"outside ffmpeg (one more run, timed per ffmpeg run): {1000 * (profiled - inside):.0f} ms of "
          f"{profiled:.3f}s ({100 * (profiled - inside) / profiled:.2f}%)")
    print(f"peak memory: vux itself {own / 1024:.1f} MiB; largest process of the run (ffmpeg included) "
          f"{tree / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
