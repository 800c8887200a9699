#!/usr/bin/env python3
"""The cost of a build from its .ninja_log (bench/build/run.sh).

usage: ninja_log.py BUILD_DIR [CONFIGURE_MS BUILD_MS]

Prints the sum of the steps' durations (the build's CPU-seconds: each step
runs on one core), the wall times when given, the 20 costliest steps, and the
cost per kind of step and per top folder (src/<package>, tests/<suite>, ...;
every link and archive step in one "link/archive" line).
"""
import collections
import os
import sys

build = sys.argv[1]
configure_ms = int(sys.argv[2]) if len(sys.argv) > 2 else None
build_ms = int(sys.argv[3]) if len(sys.argv) > 3 else None

# .ninja_log v5: start end mtime output hash, one line per output; a step
# with several outputs has several lines with the same start, end and hash.
# A step run again (an incremental build) keeps only its last run.
build_abs = os.path.realpath(build)
steps = {}
with open(os.path.join(build, ".ninja_log")) as log:
    for line in log:
        if line.startswith("#"):
            continue
        start, end, _, output, cmdhash = line.rstrip("\n").split("\t")
        if output.startswith(build_abs + "/"):
            output = output[len(build_abs) + 1:]
        steps[output] = (int(start), int(end), cmdhash)
runs = collections.defaultdict(list)
for output, key in steps.items():
    runs[key].append(output)


def kind(output):
    if output.endswith((".gch", ".pch")):
        return "pch"
    if output.endswith(".o"):
        return "compile"
    if output.endswith((".a", ".so")):
        return "link/archive"
    path = os.path.join(build, output)
    if os.path.isfile(path) and os.access(path, os.X_OK):
        return "link/archive"
    return "other"


def folder(output):
    if kind(output) == "link/archive":
        return "link/archive"
    parts = output.split("/")
    if "CMakeFiles" in parts:
        parts = parts[:parts.index("CMakeFiles")]
    else:
        parts = parts[:-1]
    if not parts:
        # Targets of the top folder: the shared precompiled headers.
        return "cmake/pch" if "/vux_pch_" in output else "(top)"
    return "/".join(parts[:2])


rows = []
for (start, end, _), outputs in runs.items():
    rows.append(((end - start) / 1000.0, min(outputs, key=len)))
total = sum(t for t, _ in rows)

print(f"steps: {len(rows)}")
print(f"build CPU-seconds (sum of the steps in .ninja_log): {total:.0f}")
if build_ms is not None:
    print(f"wall time: configure {configure_ms / 1000:.0f} s, build {build_ms / 1000:.0f} s"
          f" ({build_ms / 60000:.1f} min), total {(configure_ms + build_ms) / 1000:.0f} s")
by_kind = collections.Counter()
by_tree = collections.Counter()
for t, out in rows:
    by_kind[kind(out)] += t
    if kind(out) in ("compile", "pch"):
        by_tree[out.split("/")[0]] += t
print("by kind: " + ", ".join(f"{k} {v:.0f}" for k, v in by_kind.most_common()))
print("compile by tree: " + ", ".join(f"{k} {v:.0f}" for k, v in by_tree.most_common()))

print("\n20 costliest steps (s):")
for t, out in sorted(rows, reverse=True)[:20]:
    print(f"{t:8.1f}  {out}")

per = collections.defaultdict(lambda: [0.0, 0])
for t, out in rows:
    f = per[folder(out)]
    f[0] += t
    f[1] += 1
print("\ncost per folder (s, steps):")
for name, (t, n) in sorted(per.items(), key=lambda kv: -kv[1][0]):
    print(f"{t:8.1f} {n:4d}  {name}")
