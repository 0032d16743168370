#!/usr/bin/env bash
# Times avisalvage on back-to-back tiny frames against `cat` of its own
# output, and on the realistic input against `cat` of the input, on all
# processors and pinned to two, in alternated pairs (bench/paired.py: no
# output file and a sync before every run, the median of the rounds'
# ratios with their spread). Given an older build of the tool, also times
# each input against it.
#
#   bench/tiny_frames.sh [OLD_AVISALVAGE]
#
# Settings (environment): RUNS (rounds of each pair, default 9), TINY_MIB
# (default 128), REAL_MIB (default 200), BENCH_DATA (scratch folder,
# default build/bench-data; the inputs stay there for a later run).
set -euo pipefail
cd "$(dirname "$0")/.."

old=${1:-}
runs=${RUNS:-9}
tiny_mib=${TINY_MIB:-128}
real_mib=${REAL_MIB:-200}
data=${BENCH_DATA:-build/bench-data}

echo "Building the release preset..."
cmake --workflow --preset release >/dev/null
tool=$PWD/build/release/avisalvage
if [ -n "$old" ]; then old=$(cd "$(dirname "$old")" && pwd)/$(basename "$old"); fi

mkdir -p "$data"
data=$(cd "$data" && pwd)
out=$data/out.avi
results=$data/results-tiny
mkdir -p "$results"
tiny=$data/tiny-$tiny_mib.bin
real=$data/realistic-$real_mib.bin
[ -f "$tiny" ] || python3 bench/gen_input.py tiny "$tiny_mib" "$tiny"
[ -f "$real" ] || python3 bench/gen_input.py realistic "$real_mib" "$real"
# The tiny-frame input's own output, to copy with cat.
"$tool" "$tiny" "$data/tiny-out.avi" >/dev/null
trap 'rm -f "$out" "$data/tiny-out.avi"' EXIT

cpus=($(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))'))
two=${cpus[0]},${cpus[1]:-${cpus[0]}}
for f in "$tiny" "$real" "$data/tiny-out.avi"; do cat "$f" >/dev/null; done

python3 - "$results/plan.json" "$tool" "$old" "$tiny" "$real" "$data/tiny-out.avi" "$out" "$two" <<'EOF'
import json, sys
plan_path, tool, old, tiny, real, tiny_out, out, two = sys.argv[1:]
def pin(where, argv):
    return (["taskset", "-c", where] if where else []) + argv
def job(argv, stdout=None):
    return {"argv": argv, "stdout": stdout}
rows = []
def row(name, cmd, base, versus):
    rows.append({"name": name, "cmd": cmd, "base": base, "goal": None, "versus": versus})
for label, where in (("all cores", ""), ("2 cores", two)):
    row(f"tiny frames, {label}", job(pin(where, [tool, tiny, out])), job(pin(where, ["cat", tiny_out]), out),
        "cat of its own output > file")
    if old:
        row(f"tiny frames, {label}", job(pin(where, [tool, tiny, out])), job(pin(where, [old, tiny, out])),
            "the older build")
    row(f"realistic, {label}", job(pin(where, [tool, real, out])), job(pin(where, ["cat", real]), out),
        "cat realistic > file")
    if old:
        row(f"realistic, {label}", job(pin(where, [tool, real, out])), job(pin(where, [old, real, out])),
            "the older build")
with open(plan_path, "w") as f:
    json.dump(rows, f, indent=1)
EOF

echo "Timing ($runs rounds of each pair, alternated, sync before every run):"
python3 bench/paired.py "$runs" "$out" "$results/plan.json" "$results/pairs.json"
echo
echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
  "$(uname -sr), $(date -u '+%Y-%m-%d %H:%M UTC')"
python3 - "$results/pairs.json" <<'EOF'
import json, sys
with open(sys.argv[1]) as f:
    rows = json.load(f)
print(f"{'avisalvage':24} {'median s':>8} {'base s':>7}  {'ratio (min-max)':>18}  versus")
for r in rows:
    spread = f"{r['ratio']:.2f} ({r['ratio_min']:.2f}-{r['ratio_max']:.2f})"
    print(f"{r['name']:24} {r['seconds']:8.3f} {r['base_seconds']:7.3f}  {spread:>18}  {r['versus']}")
EOF
