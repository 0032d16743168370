#!/usr/bin/env bash
# Times avisalvage against copying its input once, on large inputs that sit
# in the page cache, on all processors and pinned to two (and to one), and
# prints each goal's ratio and the peak memory.
#
#   bench/run.sh
#
# Settings (environment): SIZE_MIB (input size, default 1024), RUNS (rounds
# of each pair, default 7), BENCH_DATA (scratch folder, default
# build/bench-data), KEEP_DATA=1 keeps the generated inputs for a later run,
# MICRO=0 skips the microbenchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-7}
data=${BENCH_DATA:-build/bench-data}

need=()
for pkg in cmake g++ make ffmpeg time libbenchmark-dev python3 util-linux; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

echo "Building the release and benchmark presets..."
cmake --workflow --preset release >/dev/null
cmake --workflow --preset bench >/dev/null
tool=$PWD/build/release/avisalvage
count_pass=$PWD/build/bench/bench/count_pass
micro=$PWD/build/bench/bench/micro_bench

mkdir -p "$data"
data=$(cd "$data" && pwd)
out=$data/out.avi
results=$data/results
rm -rf "$results"
mkdir -p "$results"

cleanup() {
  rm -f "$out" "$data/dense-out.avi"
  if [ "${KEEP_DATA:-0}" != 1 ]; then
    rm -f "$data"/{realistic,zeros,dense,random}.bin "$data"/real.avi
  fi
}
trap cleanup EXIT

bytes=$((size_mib << 20))
for kind in realistic zeros dense random; do
  file=$data/$kind.bin
  # The generators round to whole blocks and frames: near the size is enough.
  if [ ! -f "$file" ] || [ $(( $(stat -c %s "$file") >> 20 )) -ne "$size_mib" ]; then
    echo "Generating $kind input ($size_mib MiB)..."
    python3 bench/gen_input.py "$kind" "$size_mib" "$file"
  fi
done
if [ ! -f "$data/real.avi" ] || [ $(( $(stat -c %s "$data/real.avi") >> 20 )) -lt $((size_mib * 9 / 10)) ]; then
  echo "Encoding a real MPEG-4 AVI of about $size_mib MiB with ffmpeg..."
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -c:v mpeg4 -vtag xvid -b:v 40M -g 45 -c:a pcm_s16le \
    -fs "$bytes" -t 100000 "$data/real.avi"
fi
# The tiny-frame input's own output, to copy with cat.
"$tool" "$data/dense.bin" "$data/dense-out.avi" >/dev/null

# The processors this process may use; two of them (and one) for the
# runs pinned with `taskset -c`.
cpus=($(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))'))
two=${cpus[0]},${cpus[1]:-${cpus[0]}}
one=${cpus[0]}

echo "Warming the page cache..."
for f in "$data"/*.bin "$data/real.avi" "$data/dense-out.avi"; do cat "$f" >/dev/null; done

# The plan: each row a command and its baseline, both run under the same
# pinning, with the largest ratio that meets the row's goal.
python3 - "$results/plan.json" "$tool" "$count_pass" "$data" "$out" "$two" "$one" <<'EOF'
import json, sys
plan_path, tool, count_pass, data, out, two, one = sys.argv[1:]
def pin(where, argv):
    return (["taskset", "-c", where] if where else []) + argv
def job(argv, stdout=None):
    return {"argv": argv, "stdout": stdout}
rows = []
def row(name, cmd, base, goal=None, versus=""):
    rows.append({"name": name, "cmd": cmd, "base": base, "goal": goal, "versus": versus})
r, d, a = f"{data}/realistic.bin", f"{data}/dense.bin", f"{data}/real.avi"
for label, where, goal, count_goal in (("all cores", "", 1.05, 0.5), ("2 cores", two, 1.15, None),
                                       ("1 core", one, None, None)):
    row(f"avisalvage realistic, {label}", job(pin(where, [tool, r, out])), job(pin(where, ["cat", r]), out),
        goal, "cat realistic > file")
    row(f"counting pass realistic, {label}", job(pin(where, [count_pass, r])),
        job(pin(where, ["cat", r]), "/dev/null"), count_goal, "cat realistic > /dev/null")
for label, where, goal in (("all cores", "", 1.5), ("2 cores", two, None)):
    row(f"avisalvage tiny frames, {label}", job(pin(where, [tool, d, out])),
        job(pin(where, ["cat", f"{data}/dense-out.avi"]), out), goal, "cat of its own output > file")
for label, where in (("all cores", ""), ("2 cores", two)):
    row(f"avisalvage real.avi, {label}", job(pin(where, [tool, a, out])), job(pin(where, ["cat", a]), out),
        None, "cat real.avi > file")
    row(f"ffmpeg -c copy real.avi, {label}",
        job(pin(where, ["ffmpeg", "-v", "error", "-y", "-i", a, "-map", "0", "-c", "copy", "-f", "avi", out])),
        job(pin(where, ["cat", a]), out), None, "cat real.avi > file")
for kind in ("zeros", "random"):
    row(f"avisalvage {kind}, all cores", job([tool, f"{data}/{kind}.bin", out]), job([tool, r, out]), 3.0,
        "avisalvage realistic")
with open(plan_path, "w") as f:
    json.dump(rows, f, indent=1)
EOF

echo "Timing ($runs rounds of each pair, alternated, sync before every run):"
python3 bench/paired.py "$runs" "$out" "$results/plan.json" "$results/pairs.json"

# Peak resident memory of one run of the tool and the frames it wrote.
memory() {
  local name=$1 where=$2 input=$3
  rm -f "$out"
  sync
  local pin=()
  [ -n "$where" ] && pin=(taskset -c "$where")
  "${pin[@]}" /usr/bin/time -v "$tool" "$input" "$out" >/dev/null 2>"$results/time.txt" || true
  local kib
  kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$results/time.txt")
  local frames=0
  # The stream header's frame count (all frames, also past 2 GiB), at
  # offset 140 of the rebuilt file.
  if [ -f "$out" ]; then
    frames=$(od -An -tu4 -j140 -N4 "$out" | tr -d ' ')
  fi
  local threads
  threads=$(if [ -n "$where" ]; then echo "$where" | tr ',' '\n' | wc -l; else echo "${#cpus[@]}"; fi)
  echo "$name $threads $kib $frames" >>"$results/memory.txt"
}
rm -f "$results/memory.txt"
for kind in realistic zeros dense random; do
  memory "$kind" "" "$data/$kind.bin"
  memory "$kind" "$two" "$data/$kind.bin"
done
memory "real.avi" "" "$data/real.avi"
memory "real.avi" "$two" "$data/real.avi"

echo
echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
  "$(uname -sr), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Inputs: $size_mib MiB each, in the page cache; output on the same file system; 2 cores: taskset -c $two."
echo
python3 - "$results" "$size_mib" <<'EOF'
import json, os, sys

results, size_mib = sys.argv[1], int(sys.argv[2])
with open(os.path.join(results, "pairs.json")) as f:
    rows = json.load(f)
print(f"{'command':36} {'median s':>8} {'base s':>7}  {'ratio':>6} {'(min-max)':>11}  versus (goal)")
ratio = {}
for r in rows:
    ratio[r["name"]] = r["ratio"]
    goal = ""
    if r["goal"] is not None:
        goal = f" (<= {r['goal']}: {'met' if r['ratio'] <= r['goal'] else 'MISSED'})"
    spread = f"({r['ratio_min']:.2f}-{r['ratio_max']:.2f})"
    print(f"{r['name']:36} {r['seconds']:8.3f} {r['base_seconds']:7.3f}  {r['ratio']:5.2f}x {spread:>11}  "
          f"{r['versus']}{goal}")

print()
for where in ("all cores", "2 cores"):
    ours, theirs = ratio[f"avisalvage real.avi, {where}"], ratio[f"ffmpeg -c copy real.avi, {where}"]
    print(f"real.avi, {where}: avisalvage {ours:.2f}x, ffmpeg -c copy {theirs:.2f}x their cat: "
          f"ahead by {theirs - ours:.2f} (goal: at least 0.31, {'met' if theirs - ours >= 0.31 else 'MISSED'})")
one = ratio["counting pass realistic, 1 core"]
print(f"counting pass on 1 core: {one:.2f}x cat > /dev/null (the sequential pass, as before this work)")

print()
print(f"{'peak memory':28} {'cores':>5} {'MiB':>7} {'frames':>9}  {'limit MiB':>9}")
with open(os.path.join(results, "memory.txt")) as f:
    for line in f:
        name, cores, kib, frames = line.split()
        cores, frames = int(cores), int(frames)
        mib = int(kib) / 1024
        # 8 MiB and the index (4 bytes a frame); with more than two cores,
        # 2 MiB for every thread the counting pass may use (one a core,
        # ranges of at least 32 MiB).
        threads = min(cores, max(1, size_mib // 32))
        limit = 8 + 4 * frames / 2**20 + (2 * threads if cores > 2 else 0)
        print(f"avisalvage {name:17} {cores:5} {mib:7.1f} {frames:9}  {limit:9.1f}  "
              f"{'met' if mib <= limit else 'MISSED'}")
EOF

if [ "${MICRO:-1}" != 0 ]; then
  echo
  echo "Microbenchmarks (16 MiB in memory or in the page cache; writer: 64 MiB files):"
  "$micro" --benchmark_min_time=0.2 2>/dev/null | sed -n '/^Benchmark/,$p'
fi
