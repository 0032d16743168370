#!/usr/bin/env bash
# Times avirebuild on the two inputs that cost it per chunk, not per byte,
# in alternated pairs (bench/paired.py: no output file and a sync before
# every run, the median of the rounds' ratios with their spread):
#   tiny chunks    an intact AVI of back-to-back "00dc" chunks of 1 to 8
#                  bytes, against `cat` of its own output into a file;
#   false markers  "00dc" over and over, against `cat in > file`.
# Given an older build of avirebuild, also times each against that. Prints
# the peak resident memory (/usr/bin/time -v) of one run of each.
#
#   bench/rebuild_adversarial.sh [OLD_AVIREBUILD]
#
# Settings (environment): RUNS (rounds of each pair, default 9), TINY_MIB
# (default 128), MARKERS_MIB (default 512), BENCH_DATA (scratch folder,
# default build/bench-data; the inputs stay there for a later run).
set -euo pipefail
cd "$(dirname "$0")/.."

old=${1:-}
runs=${RUNS:-9}
tiny_mib=${TINY_MIB:-128}
markers_mib=${MARKERS_MIB:-512}
data=${BENCH_DATA:-build/bench-data}

echo "Building the release preset..."
cmake --workflow --preset release >/dev/null
tool=$PWD/build/release/avirebuild
if [ -n "$old" ]; then old=$(cd "$(dirname "$old")" && pwd)/$(basename "$old"); fi

mkdir -p "$data"
data=$(cd "$data" && pwd)
out=$data/out.avi
results=$data/results-rebuild-adversarial
mkdir -p "$results"
tiny=$data/tiny-avi-$tiny_mib.avi
markers=$data/false-markers-$markers_mib.bin
[ -f "$tiny" ] || python3 bench/gen_input.py tiny_avi "$tiny_mib" "$tiny"
[ -f "$markers" ] || python3 bench/gen_input.py false_markers "$markers_mib" "$markers"
# The tiny chunks' own output, to copy with cat.
rm -f "$data/tiny-avi-out.avi"
"$tool" -q "$tiny" "$data/tiny-avi-out.avi" >/dev/null
trap 'rm -f "$out" "$data/tiny-avi-out.avi"' EXIT
for f in "$tiny" "$markers" "$data/tiny-avi-out.avi"; do cat "$f" >/dev/null; done

echo "Peak resident memory of one run (/usr/bin/time -v):"
for f in "$tiny" "$markers"; do
  rm -f "$out"
  # The false markers make no file: avirebuild ends with status 1.
  /usr/bin/time -v -o "$results/time.txt" "$tool" -q "$f" "$out" >/dev/null 2>&1 || true
  echo "  $(basename "$f"): $(sed -n 's/.*Maximum resident set size (kbytes): //p' "$results/time.txt") KiB"
done

python3 - "$results/plan.json" "$tool" "$old" "$tiny" "$markers" "$data/tiny-avi-out.avi" "$out" <<'PLAN'
import json, sys
plan_path, tool, old, tiny, markers, tiny_out, out = sys.argv[1:]
def job(argv, stdout=None):
    return {"argv": argv, "stdout": stdout}
rows = []
def row(name, cmd, base, versus):
    rows.append({"name": name, "cmd": cmd, "base": base, "goal": None, "versus": versus})
row("tiny chunks", job([tool, "-q", tiny, out]), job(["cat", tiny_out], out), "cat of its own output > file")
if old:
    row("tiny chunks", job([tool, "-q", tiny, out]), job([old, "-q", tiny, out]), "the older build")
row("false markers", job([tool, "-q", markers, out]), job(["cat", markers], out), "cat in > file")
if old:
    row("false markers", job([tool, "-q", markers, out]), job([old, "-q", markers, out]), "the older build")
with open(plan_path, "w") as f:
    json.dump(rows, f, indent=1)
PLAN

echo "Timing ($runs rounds of each pair, alternated, sync before every run):"
python3 bench/paired.py "$runs" "$out" "$results/plan.json" "$results/pairs.json"
echo
echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
  "$(uname -sr), $(date -u '+%Y-%m-%d %H:%M UTC')"
python3 - "$results/pairs.json" <<'SHOW'
import json, sys
with open(sys.argv[1]) as f:
    rows = json.load(f)
print(f"{'avirebuild':16} {'median s':>8} {'base s':>7}  {'ratio (min-max)':>18}  versus")
for r in rows:
    spread = f"{r['ratio']:.2f} ({r['ratio_min']:.2f}-{r['ratio_max']:.2f})"
    print(f"{r['name']:16} {r['seconds']:8.3f} {r['base_seconds']:7.3f}  {spread:>18}  {r['versus']}")
SHOW
