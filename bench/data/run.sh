#!/usr/bin/env bash
# Ingestion speed of `vux data ingest` against `sqlite3 .import` of the same
# rows into the same table, in the same run: 1,000,000 JSON lines and
# 1,000,000 combined access-log lines. Prints each time and the ratio (the
# goal is at most 2x).
#
# usage: bench/data/run.sh [build-dir]   (N=rows overrides the count)
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
bench_build_dir "${1:-}"
vux="$build/vux"
N=${N:-1000000}

command -v sqlite3 >/dev/null || { echo "sqlite3 is required" >&2; exit 1; }
[ -x "$vux" ] || cmake --build "$build" --target vux
echo "binary: $vux"

work=$(mktemp -d "${TMPDIR:-/tmp}/vux-bench-data-XXXXXX")
trap 'rm -rf "$work"' EXIT
export VUX_NO_UPDATE_CHECK=1

cat >"$work/json.schema.json" <<'S'
{"fields": {"ip": "string", "path": "string", "status": "number", "bytes": "number", "ts": "timestamp"}, "time_field": "ts"}
S
cat >"$work/combined.schema.json" <<'S'
{"fields": {"ip": "string", "method": "string", "path": "string", "status": "number", "bytes": "number", "ts": "timestamp"}, "time_field": "ts"}
S

# The same rows three ways: JSON lines, access-log lines, and CSV of the
# stored values for the anchor.
python3 - "$work" "$N" <<'PY'
import sys
from datetime import datetime, timezone
work, n = sys.argv[1], int(sys.argv[2])
base = 1714564800
# CSV columns follow the table's column order (field names in byte order).
with open(f"{work}/rows.jsonl", "w") as j, open(f"{work}/rows.json.csv", "w") as jc, \
     open(f"{work}/access.log", "w") as a, open(f"{work}/rows.combined.csv", "w") as ac:
    for i in range(n):
        ip = f"10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}"
        path = f"/p/{i % 977}"
        status = (200, 200, 200, 404, 500)[i % 5]
        size = (i * 7919) % 100000
        ts = base + i
        j.write(f'{{"ip":"{ip}","path":"{path}","status":{status},"bytes":{size},"ts":{ts}}}\n')
        jc.write(f"{size}.0,{ip},{path},{status}.0,{ts * 1000}\n")
        when = datetime.fromtimestamp(ts, timezone.utc).strftime("%d/%b/%Y:%H:%M:%S +0000")
        a.write(f'{ip} - - [{when}] "GET {path} HTTP/1.1" {status} {size} "-" "bench"\n')
        ac.write(f"{size}.0,{ip},GET,{path},{status}.0,{ts * 1000}\n")
PY

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }

run_case() {  # name, schema, format, input, csv
  local name=$1 schema=$2 format=$3 input=$4 csv=$5
  local d1="$work/$name-vux" d2="$work/$name-anchor"
  local t0 t1 t2 t3
  t0=$(now)
  "$vux" data ingest --dataset rows --schema "$schema" --format "$format" --data-dir "$d1" <"$input" >"$work/$name.out"
  t1=$(now)
  # The anchor: the same table (same columns and index), filled by the
  # sqlite3 shell's .import in WAL mode.
  mkdir -p "$d2"
  local ddl
  ddl=$(sqlite3 "$d1/data.db" "SELECT sql FROM sqlite_master WHERE tbl_name='ds_rows' ORDER BY type DESC" | sed 's/$/;/')
  sqlite3 "$d2/data.db" "PRAGMA journal_mode=WAL;" >/dev/null
  sqlite3 "$d2/data.db" "$ddl"
  t2=$(now)
  sqlite3 "$d2/data.db" -cmd "PRAGMA journal_mode=WAL;" ".mode csv" ".import $csv ds_rows" >/dev/null
  t3=$(now)
  local got want
  got=$(sqlite3 "$d1/data.db" "SELECT count(*), sum(status), sum(ts) FROM ds_rows")
  want=$(sqlite3 "$d2/data.db" "SELECT count(*), sum(status), sum(ts) FROM ds_rows")
  [ "$got" = "$want" ] || { echo "$name: stored rows differ: vux $got, sqlite3 $want" >&2; cat "$work/$name.out" >&2; exit 1; }
  local a b
  a=$(elapsed "$t0" "$t1")
  b=$(elapsed "$t2" "$t3")
  printf '%-9s %8d rows  vux data ingest %7.3fs  sqlite3 .import %7.3fs  ratio %.2fx\n' \
    "$name" "$N" "$a" "$b" "$(echo "$a / $b" | bc -l)"
}

run_case jsonl "$work/json.schema.json" jsonl "$work/rows.jsonl" "$work/rows.json.csv"
run_case combined "$work/combined.schema.json" combined "$work/access.log" "$work/rows.combined.csv"
