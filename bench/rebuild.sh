#!/usr/bin/env bash
# Times avirebuild against copying its input once, on a real MPEG-4 AVI of
# about 1 GiB with PCM audio (made by ffmpeg) and on damaged copies of it,
# all in the page cache, and prints medians, ratios and peak memory.
#
#   bench/rebuild.sh
#
# Settings (environment): SIZE_MIB (input size, default 1024), RUNS (timed
# runs per command, default 5), BENCH_DATA (scratch folder, default
# build/bench-data), KEEP_DATA=1 keeps the generated inputs.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-5}
data=${BENCH_DATA:-build/bench-data}

need=()
for pkg in cmake g++ make hyperfine ffmpeg time python3; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

echo "Building the release preset..."
cmake --workflow --preset release >/dev/null
tool=$PWD/build/release/avirebuild

mkdir -p "$data"
data=$(cd "$data" && pwd)
out=$data/rebuilt.avi
results=$data/rebuild-results
rm -rf "$results"
mkdir -p "$results"
cleanup() {
  rm -f "$out"
  if [ "${KEEP_DATA:-0}" != 1 ]; then
    rm -f "$data"/real.avi "$data"/real-{noheader,holes}.avi
  fi
}
trap cleanup EXIT

a=$data/real.avi
if [ ! -f "$a" ] || [ $(( $(stat -c %s "$a") >> 20 )) -lt $((size_mib * 9 / 10)) ]; then
  echo "Encoding a real MPEG-4 AVI of about $size_mib MiB with ffmpeg..."
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -c:v mpeg4 -vtag xvid -b:v 40M -g 45 -c:a pcm_s16le \
    -fs $((size_mib << 20)) -t 100000 "$a"
fi
# Damaged copies: the first 64 KiB zeroed, and a 64 KiB hole every 64 MiB.
python3 - "$a" "$data" <<'EOF'
import os, shutil, sys
src, data = sys.argv[1], sys.argv[2]
for name, holes in (("real-noheader.avi", [0]), ("real-holes.avi", None)):
    path = os.path.join(data, name)
    if os.path.exists(path) and os.path.getsize(path) == os.path.getsize(src):
        continue
    shutil.copyfile(src, path)
    size = os.path.getsize(path)
    offsets = holes if holes is not None else list(range(32 << 20, size - (1 << 16), 64 << 20))
    with open(path, "r+b") as f:
        for at in offsets:
            f.seek(at)
            f.write(bytes(1 << 16))
EOF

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

# Peak resident memory of one run and the chunks of the input.
memory() {
  local name=$1 input=$2
  rm -f "$out"
  sync
  /usr/bin/time -v "$tool" -q "$input" "$out" >"$results/summary.txt" 2>"$results/time.txt" || true
  local kib frames
  kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$results/time.txt")
  frames=$(sed -n 's/^Wrote [^:]*: \([0-9]*\) video frame.*/\1/p' "$results/summary.txt")
  echo "$name $kib ${frames:-0}" >>"$results/memory.txt"
}

echo "Warming the page cache..."
for f in "$a" "$data"/real-{noheader,holes}.avi; do cat "$f" >/dev/null; done

echo "Timing ($runs runs each):"
measure "cat real.avi > file" "" "cat '$a' > '$out'"
measure "avirebuild real.avi" "cat real.avi > file:1.5" "'$tool' -q '$a' '$out'"
measure "avirebuild header zeroed" "cat real.avi > file:1.5" "'$tool' -q '$data/real-noheader.avi' '$out'"
measure "avirebuild 16 holes" "cat real.avi > file:1.5" "'$tool' -q '$data/real-holes.avi' '$out'"
measure "ffmpeg -c copy real.avi" "cat real.avi > file:" "ffmpeg -v error -y -i '$a' -map 0:v -c copy '$out'"

rm -f "$results/memory.txt"
memory "real.avi" "$a"
memory "holes" "$data/real-holes.avi"

echo
echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
  "$(uname -sr), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Inputs: $(( $(stat -c %s "$a") >> 20 )) MiB each, in the page cache; output on the same file system."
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
print(f"{'peak memory':28} {'MiB':>9} {'frames':>9}")
with open(os.path.join(results, "memory.txt")) as f:
    for line in f:
        name, kib, frames = line.split()
        print(f"avirebuild {name:17} {int(kib) / 1024:9.1f} {int(frames):9}")
EOF
