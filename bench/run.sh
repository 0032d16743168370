#!/usr/bin/env bash
# Times avisalvage against copying its input once, on large inputs that sit
# in the page cache, and prints a table of medians, ratios and peak memory.
#
#   bench/run.sh
#
# Settings (environment): SIZE_MIB (input size, default 1024), RUNS (timed
# runs per command, default 5), BENCH_DATA (scratch folder, default
# build/bench-data), KEEP_DATA=1 keeps the generated inputs for a later run,
# MICRO=0 skips the microbenchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-5}
data=${BENCH_DATA:-build/bench-data}

need=()
for pkg in cmake g++ make hyperfine ffmpeg time libbenchmark-dev python3; do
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
  rm -f "$out" "$data"/*.json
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

# One row: a name, what it is compared with, and the command. Each timed
# run starts without an output file, so that no run pays for truncating
# the previous one's, and with no dirty pages left by earlier runs, so that
# no run is throttled by the writeback of another's output.
row=0
measure() {
  local name=$1 versus=$2 cmd=$3
  row=$((row + 1))
  local id
  id=$(printf '%02d' "$row")
  echo "  $name"
  hyperfine --style none --ignore-failure --runs "$runs" --warmup 1 --prepare "rm -f '$out'; sync" \
    --export-json "$results/$id.json" "$cmd" >/dev/null
  printf '%s\n%s\n' "$name" "$versus" >"$results/$id.name"
}

# Peak resident memory of one run of the tool and the frames it wrote.
memory() {
  local name=$1 input=$2
  rm -f "$out"
  sync
  /usr/bin/time -v "$tool" "$input" "$out" >/dev/null 2>"$results/time.txt" || true
  local kib
  kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$results/time.txt")
  local frames=0
  # The stream header's frame count (all frames, also past 2 GiB), at
  # offset 140 of the rebuilt file.
  if [ -f "$out" ]; then
    frames=$(od -An -tu4 -j140 -N4 "$out" | tr -d ' ')
  fi
  echo "$name $kib $frames" >>"$results/memory.txt"
}

echo "Warming the page cache..."
for f in "$data"/*.bin "$data/real.avi"; do cat "$f" >/dev/null; done

echo "Timing ($runs runs each):"
r=$data/realistic.bin
measure "cat realistic > file" "" "cat '$r' > '$out'"
measure "cat realistic > /dev/null" "" "cat '$r' > /dev/null"
measure "avisalvage realistic" "cat realistic > file:1.3" "'$tool' '$r' '$out'"
measure "counting pass, realistic" "cat realistic > /dev/null:1.5" "'$count_pass' '$r'"
for kind in zeros dense random; do
  measure "avisalvage $kind" "avisalvage realistic:3" "'$tool' '$data/$kind.bin' '$out'"
done
measure "counting pass, dense" "cat realistic > /dev/null:" "'$count_pass' '$data/dense.bin'"
a=$data/real.avi
measure "cat real.avi > file" "" "cat '$a' > '$out'"
measure "avisalvage real.avi" "cat real.avi > file:1.3" "'$tool' '$a' '$out'"
measure "ffmpeg -c copy real.avi" "cat real.avi > file:" "ffmpeg -v error -y -i '$a' -map 0 -c copy '$out'"

rm -f "$results/memory.txt"
for kind in realistic zeros dense random; do memory "$kind" "$data/$kind.bin"; done
memory "real.avi" "$a"

echo
echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
  "$(uname -sr), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Inputs: $size_mib MiB each, in the page cache; output on the same file system."
echo
python3 - "$results" <<'EOF'
import glob, json, os, statistics, sys

results = sys.argv[1]
rows = []
for path in sorted(glob.glob(os.path.join(results, "*.json"))):
    with open(path) as f:
        times = json.load(f)["results"][0]["times"]
    with open(path[:-5] + ".name") as f:
        name, versus = f.read().splitlines()
    rows.append((name, versus, statistics.median(times), min(times), max(times)))
median = {name: m for name, _, m, _, _ in rows}

print(f"{'command':28} {'median s':>9} {'min':>7} {'max':>7}  {'ratio':>6}  versus (target)")
for name, versus, m, lo, hi in rows:
    ratio, against = "", ""
    if versus:
        base, _, target = versus.partition(":")
        ratio = f"{m / median[base]:.2f}x"
        against = base + (f" (<= {target}x: {'met' if m / median[base] <= float(target) else 'MISSED'})"
                          if target else "")
    print(f"{name:28} {m:9.3f} {lo:7.3f} {hi:7.3f}  {ratio:>6}  {against}")

print()
print(f"{'peak memory':28} {'MiB':>9} {'frames':>9}  {'limit MiB':>9}  (8 MiB + 4 bytes a frame)")
with open(os.path.join(results, "memory.txt")) as f:
    for line in f:
        name, kib, frames = line.split()
        mib = int(kib) / 1024
        limit = 8 + 4 * int(frames) / 2**20
        print(f"avisalvage {name:17} {mib:9.1f} {int(frames):9}  {limit:9.1f}  "
              f"{'met' if mib <= limit else 'MISSED'}")
EOF

if [ "${MICRO:-1}" != 0 ]; then
  echo
  echo "Microbenchmarks (16 MiB in memory or in the page cache; writer: 64 MiB files):"
  "$micro" --benchmark_min_time=0.2 2>/dev/null | sed -n '/^Benchmark/,$p'
fi
