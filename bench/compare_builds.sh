#!/usr/bin/env bash
# Runs two builds of avisalvage and avirebuild on the same inputs and
# compares, case by case, what each wrote: the output file (or its
# absence, and any other file left in the output folder), standard output,
# standard error and the exit status, byte for byte with cmp.
#
#   bench/compare_builds.sh OLD_DIR NEW_DIR [SCRATCH]
#
# OLD_DIR and NEW_DIR each hold built avisalvage and avirebuild binaries
# (such as build/release of two checkouts; DIR/src is looked in when DIR
# itself holds none). The inputs are made once into
# SCRATCH/inputs (default: a new temporary folder, printed at the start)
# and reused by later runs given the same SCRATCH. Prints one line per case,
# PASS or DIFF with what differed, then the totals; exits 1 when any case
# differs and keeps the outputs of such a case in SCRATCH/diffs.
#
# Both builds run with the same input path, the same output name (out.avi,
# in a folder of their own, as the current directory) and the same program
# name in argv[0], so that their messages may be compared as they are.
set -euo pipefail

usage() {
  echo "usage: $0 OLD_DIR NEW_DIR [SCRATCH]" >&2
  exit 2
}
if [ $# -lt 2 ] || [ $# -gt 3 ]; then usage; fi

repo=$(cd "$(dirname "$0")/.." && pwd)
# The folder of a build's binaries: DIR itself, or DIR/src where a build
# folder keeps them there.
binaries() {
  local d p
  d=$(cd "$1" && pwd)
  [ -x "$d/avisalvage" ] || [ ! -x "$d/src/avisalvage" ] || d=$d/src
  for p in avisalvage avirebuild; do
    [ -x "$d/$p" ] || { echo "$0: no executable $d/$p" >&2; return 1; }
  done
  echo "$d"
}
old_dir=$(binaries "$1") || exit 2
new_dir=$(binaries "$2") || exit 2
for tool in python3 ffmpeg cmp taskset timeout; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is needed" >&2; exit 2; }
done
for cpus in 0 0,1 0-2; do
  taskset -c "$cpus" true 2>/dev/null || { echo "$0: cannot run on processors $cpus (taskset)" >&2; exit 2; }
done

if [ $# -eq 3 ]; then
  mkdir -p "$3"
  scratch=$(cd "$3" && pwd)
else
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/compare_builds.XXXXXX")
fi
echo "old: $old_dir"
echo "new: $new_dir"
echo "scratch: $scratch"

inputs=$scratch/inputs
run=$scratch/run
refs=$scratch/refs
diffs=$scratch/diffs
# A longest time for one run of a program, so that a hang shows as a case.
limit=${RUN_TIMEOUT:-600}
# Change this when the set of inputs changes, so that old sets are remade.
input_set="compare_builds inputs 1"

# ---- The inputs.

# Ends the script when a background job of the making failed.
wait_all() {
  local pid failed=0
  for pid in "$@"; do wait "$pid" || failed=1; done
  [ "$failed" = 0 ] || { echo "$0: making the inputs failed" >&2; exit 1; }
}

# gen KIND MIB NAME SEED: an input of bench/gen_input.py.
gen() {
  [ -f "$inputs/$3" ] && return 0
  python3 "$repo/bench/gen_input.py" "$1" "$2" "$inputs/tmp/$3" "$4"
  mv "$inputs/tmp/$3" "$inputs/$3"
}

# enc NAME FFMPEG_ARGS...: a real AVI made by ffmpeg from its test sources.
enc() {
  local name=$1
  shift
  [ -f "$inputs/$name.avi" ] && return 0
  ffmpeg -nostdin -v error -y "$@" "$inputs/tmp/$name.avi"
  mv "$inputs/tmp/$name.avi" "$inputs/$name.avi"
}

# The generated input of avisalvage cut in the middle of the "00dc" frame
# that holds its 60 % point.
cut_realistic() {
  [ -f "$inputs/$2" ] && return 0
  python3 - "$inputs/$1" "$inputs/tmp/$2" <<'EOF'
import struct, sys
src, dst = sys.argv[1], sys.argv[2]
data = open(src, "rb").read()
target = len(data) * 6 // 10
pos = data.find(b"00dc", 16)  # the first chunk, behind the broken header
while pos + 8 <= len(data):
    cid = data[pos:pos + 4]
    size = struct.unpack_from("<I", data, pos + 4)[0]
    if cid == b"00dc" and size >= 2 and pos + 8 + size > target:
        break
    pos += 8 + size + (size & 1)
else:
    sys.exit("no frame at the 60 % point of " + src)
open(dst, "wb").write(data[:pos + 8 + size // 2])
EOF
  mv "$inputs/tmp/$2" "$inputs/$2"
}

# The damaged copies of a real AVI NAME.avi: NAME-head (the first 64 KiB
# zeroed), NAME-holes (64 KiB zeroed at 25, 50 and 75 %), NAME-cut60 (cut in
# the middle of the frame that holds the 60 % point), NAME-middle (only the
# bytes from 30 to 70 %) and NAME-noidx1 (cut where idx1 begins).
damage() {
  local name=$1 v missing=0
  for v in head holes cut60 middle noidx1; do
    [ -f "$inputs/$name-$v.avi" ] || missing=1
  done
  [ "$missing" = 1 ] || return 0
  python3 - "$inputs/$name.avi" "$inputs/tmp/$name" <<'EOF'
import mmap, os, shutil, struct, sys
src, prefix = sys.argv[1], sys.argv[2]
hole = 1 << 16

def children(d, start, end):
    pos = start
    while pos + 8 <= end:
        cid = d[pos:pos + 4]
        size = struct.unpack_from("<I", d, pos + 4)[0]
        yield pos, cid, size
        pos += 8 + size + (size & 1)

with open(src, "rb") as f:
    d = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    n = len(d)
    assert d[0:4] == b"RIFF" and d[8:12] == b"AVI ", src
    movi = idx1 = None
    for pos, cid, size in children(d, 12, min(n, 8 + struct.unpack_from("<I", d, 4)[0])):
        if cid == b"LIST" and d[pos + 8:pos + 12] == b"movi":
            movi = (pos + 12, pos + 8 + size)
        elif cid == b"idx1":
            idx1 = pos
    assert movi and idx1, "no movi list or idx1 in " + src
    target = n * 6 // 10
    cut = None
    for pos, cid, size in children(d, *movi):
        if cid[2:4] in (b"dc", b"db") and size >= 2 and pos + 8 + size > target:
            cut = pos + 8 + size // 2
            break
    assert cut, "no frame at the 60 % point of " + src

    def part(name, start, end):
        with open(prefix + "-" + name + ".avi", "wb") as out:
            for at in range(start, end, 1 << 24):
                out.write(d[at:min(end, at + (1 << 24))])

    def zeroed(name, offsets):
        path = prefix + "-" + name + ".avi"
        shutil.copyfile(src, path)
        with open(path, "r+b") as out:
            for at in offsets:
                out.seek(at)
                out.write(bytes(hole))

    zeroed("head", [0])
    zeroed("holes", [n // 4, n // 2, n * 3 // 4])
    part("cut60", 0, cut)
    part("middle", n * 3 // 10, n * 7 // 10)
    part("noidx1", 0, idx1)
EOF
  for v in head holes cut60 middle noidx1; do
    mv "$inputs/tmp/$name-$v.avi" "$inputs/$name-$v.avi"
  done
}

sources=(xvid_mp3 mpeg4_ac3 h264_pcm mjpeg_aac dv_pcm rgb24 long_xvid)

make_inputs() {
  mkdir -p "$inputs/tmp" "$inputs/folder"
  echo "Making the inputs in $inputs..."
  local pids=()
  gen realistic 48 realistic-48 1 & pids+=($!)
  gen realistic 200 realistic-200 2 & pids+=($!)
  gen dense 100 dense-100 3 & pids+=($!)
  gen zeros 80 zeros-80 4 & pids+=($!)
  gen random 100 random-100 5 & pids+=($!)

  local lavfi=(-f lavfi -i)
  enc xvid_mp3 "${lavfi[@]}" testsrc2=size=640x272:rate=24000/1001 \
    "${lavfi[@]}" sine=frequency=440:sample_rate=44100 -t 12 \
    -c:v mpeg4 -vtag XVID -bf 2 -g 48 -q:v 4 -c:a libmp3lame -b:a 128k -ac 2 & pids+=($!)
  enc mpeg4_ac3 "${lavfi[@]}" testsrc2=size=512x384:rate=25 \
    "${lavfi[@]}" sine=frequency=330:sample_rate=48000 -t 10 \
    -c:v mpeg4 -vtag DX50 -g 50 -q:v 4 -c:a ac3 -b:a 384k -ac 6 & pids+=($!)
  enc h264_pcm "${lavfi[@]}" testsrc2=size=640x360:rate=25 \
    "${lavfi[@]}" sine=frequency=550:sample_rate=48000 -t 10 \
    -c:v libx264 -preset veryfast -crf 23 -g 50 -pix_fmt yuv420p -c:a pcm_s16le -ac 2 & pids+=($!)
  enc dv_pcm "${lavfi[@]}" testsrc2=size=720x576:rate=25 \
    "${lavfi[@]}" sine=frequency=770:sample_rate=48000 -t 8 \
    -c:v dvvideo -s 720x576 -r 25 -pix_fmt yuv420p -c:a pcm_s16le -ar 48000 -ac 2 & pids+=($!)
  enc rgb24 "${lavfi[@]}" testsrc2=size=160x120:rate=25 -t 8 -c:v rawvideo -pix_fmt bgr24 & pids+=($!)
  # About 300 MiB and 4750 frames: a long file.
  enc long_xvid "${lavfi[@]}" testsrc2=size=1280x720:rate=25 \
    "${lavfi[@]}" sine=frequency=440:sample_rate=48000 -t 190 \
    -c:v mpeg4 -vtag XVID -g 50 -q:v 1 -c:a pcm_s16le -ac 2 & pids+=($!)
  # MJPEG with AAC in ADTS: the sound made apart, then copied in as it is.
  (
    if [ ! -f "$inputs/mjpeg_aac.avi" ]; then
      ffmpeg -nostdin -v error -y "${lavfi[@]}" sine=frequency=660:sample_rate=44100 -t 8 \
        -c:a aac -b:a 96k -ac 2 -f adts "$inputs/tmp/mjpeg_aac.aac"
      enc mjpeg_aac "${lavfi[@]}" testsrc2=size=640x480:rate=30 -i "$inputs/tmp/mjpeg_aac.aac" -t 8 \
        -map 0:v -map 1:a -c:v mjpeg -q:v 3 -c:a copy
    fi
  ) & pids+=($!)
  wait_all "${pids[@]}"

  pids=()
  cut_realistic realistic-48 realistic-48-cut & pids+=($!)
  local s
  for s in "${sources[@]}"; do
    damage "$s" & pids+=($!)
  done
  wait_all "${pids[@]}"
  rm -rf "$inputs/tmp"
  echo "$input_set" >"$inputs/.complete"
}

if [ -f "$inputs/.complete" ] && [ "$(cat "$inputs/.complete")" = "$input_set" ]; then
  echo "Reusing the inputs in $inputs"
else
  if [ -d "$inputs" ] && [ -f "$inputs/.complete" ]; then
    rm -rf "$inputs"  # a set of other inputs
  fi
  make_inputs
fi

# ---- Running and comparing.

# Each build is run by its program name through a folder of links, so that
# argv[0] (which a usage message may print) is the same for both.
rm -rf "$run" "$refs" "$diffs" "${scratch:?}/bin"
mkdir -p "$run" "$refs" "$scratch/bin/old" "$scratch/bin/new"
for p in avisalvage avirebuild; do
  ln -s "$old_dir/$p" "$scratch/bin/old/$p"
  ln -s "$new_dir/$p" "$scratch/bin/new/$p"
done

cases=0
passed=0
failed=0

# run_side SIDE PIN PREP PROG ARGS...: runs the SIDE (old or new) build of
# PROG in the folder $run/SIDE, pinned to the processors PIN unless empty,
# with the file PREP copied there as in.avi first unless empty. Standard
# output, standard error and the exit status go to $run/SIDE.stdout,
# .stderr and .status.
run_side() {
  local side=$1 pin=$2 prep=$3
  shift 3
  local dir=$run/$side status=0
  local pinning=()
  [ -z "$pin" ] || pinning=(taskset -c "$pin")
  rm -rf "$dir"
  mkdir "$dir"
  [ -z "$prep" ] || cp "$prep" "$dir/in.avi"
  (
    cd "$dir"
    PATH=$scratch/bin/$side:$PATH exec timeout "$limit" "${pinning[@]}" "$@"
  ) <"$run/stdin" >"$run/$side.stdout" 2>"$run/$side.stderr" || status=$?
  echo "$status" >"$run/$side.status"
}
: >"$run/stdin"

# differences A B NAME_A NAME_B: what differs between the results with the
# prefixes A and B (a folder and its .stdout, .stderr and .status), called
# NAME_A and NAME_B; nothing when they are the same. Of a file that differs
# it gives cmp's first differing byte (counted from 1) or which one ends
# first.
differences() {
  local a=$1 b=$2 na=$3 nb=$4 what=() s f la lb
  for s in status stdout stderr; do
    cmp -s "$a.$s" "$b.$s" || what+=("$s")
  done
  la=$(cd "$a" && ls -A)
  lb=$(cd "$b" && ls -A)
  if [ "$la" != "$lb" ]; then
    what+=("files: $na [${la//$'\n'/ }] $nb [${lb//$'\n'/ }]")
  fi
  for f in $la; do
    [ -f "$b/$f" ] || continue
    if ! cmp -s "$a/$f" "$b/$f"; then
      s=$(cmp "$a/$f" "$b/$f" 2>&1 | head -n 1 || true)
      if [[ $s =~ differ:\ (byte|char)\ ([0-9]+) ]]; then
        s="first differing byte ${BASH_REMATCH[2]}"
      else
        s=${s//"$a/$f"/$na}
        s=${s//"$b/$f"/$nb}
        s=${s#cmp: }
        [[ ! $s =~ ^(.*after\ byte\ [0-9]+) ]] || s=${BASH_REMATCH[1]}
      fi
      what+=("$f (cmp: $s)")
    fi
  done
  [ ${#what[@]} -eq 0 ] && return 0
  local joined=${what[0]}
  for s in "${what[@]:1}"; do joined+=", $s"; done
  echo "$joined"
}

# outcome PREFIX: the exit status and the files written, for the record.
outcome() {
  local f files=""
  for f in $(cd "$1" && ls -A); do
    files+=", $f $(stat -c %s "$1/$f") bytes"
  done
  echo "status $(cat "$1.status")${files:-, no file}, $(wc -l <"$1.stdout")+$(wc -l <"$1.stderr") lines"
}

# keep_diff NAME: keeps the results of a case that differed, of the first
# KEEP_DIFFS (default 10) such cases.
kept=0
keep_diff() {
  local keep=$diffs/${1//[^A-Za-z0-9_.,=-]/_} side
  [ "$kept" -lt "${KEEP_DIFFS:-10}" ] || return 0
  kept=$((kept + 1))
  rm -rf "$keep"
  mkdir -p "$keep"
  for side in old new; do
    cp -a "$run/$side" "$run/$side".std* "$run/$side.status" "$keep/"
  done
  echo "      kept in $keep"
}

# pair [--pin CPUS] [--prep FILE] [--save KEY] [--against KEY] NAME PROG ARGS...:
# one case, PROG ARGS run by both builds. --save keeps the new build's
# results under KEY; --against also compares them with those kept under KEY
# (the same input run on other processors).
pair() {
  local pin="" prep="" save="" against=""
  while [ $# -gt 0 ]; do
    case $1 in
      --pin) pin=$2; shift 2 ;;
      --prep) prep=$2; shift 2 ;;
      --save) save=$2; shift 2 ;;
      --against) against=$2; shift 2 ;;
      *) break ;;
    esac
  done
  local name=$1
  shift
  [ -z "$pin" ] || name="$name (taskset -c $pin)"
  cases=$((cases + 1))
  run_side old "$pin" "$prep" "$@"
  run_side new "$pin" "$prep" "$@"
  local what across=""
  what=$(differences "$run/old" "$run/new" old new)
  if [ -n "$against" ]; then
    across=$(differences "$refs/$against" "$run/new" "new on all" "new pinned")
    [ -z "$across" ] || what="${what:+$what; }against all processors: $across"
  fi
  local status
  status=$(cat "$run/new.status")
  # 124 is timeout's, 125 to 127 mean the program did not run.
  if [ "$status" -ge 124 ] && [ "$status" -le 127 ]; then
    what="${what:+$what; }not run or too slow (status $status): $(head -c 200 "$run/new.stderr")"
  fi
  if [ -z "$what" ]; then
    passed=$((passed + 1))
    printf 'PASS  %s: %s\n' "$name" "$(outcome "$run/new")"
  else
    failed=$((failed + 1))
    printf 'DIFF  %s: %s\n' "$name" "$what"
    local s
    for s in stdout stderr; do
      cmp -s "$run/old.$s" "$run/new.$s" ||
        diff --label "old $s" --label "new $s" -U 0 "$run/old.$s" "$run/new.$s" | head -n 8 | sed 's/^/      /' || true
    done
    keep_diff "$name"
  fi
  if [ -n "$save" ]; then
    rm -rf "${refs:?}/$save"*
    mv "$run/new" "$refs/$save"
    mv "$run/new.stdout" "$refs/$save.stdout"
    mv "$run/new.stderr" "$refs/$save.stderr"
    mv "$run/new.status" "$refs/$save.status"
  fi
  rm -rf "$run/old" "$run/new"
}

# salvage_pinned NAME INPUT: INPUT on all processors, then on one, two and
# three, where the new build must also match its own run on all of them.
salvage_pinned() {
  local name=$1 in=$2 key=${1//[^A-Za-z0-9_-]/_} cpus
  pair --save "$key" "$name" avisalvage "$in" out.avi
  for cpus in 0 0,1 0-2; do
    pair --pin "$cpus" --against "$key" "$name" avisalvage "$in" out.avi
  done
  rm -rf "${refs:?}/$key"*
}

echo "== avisalvage"
pair "avisalvage realistic-48" avisalvage "$inputs/realistic-48" out.avi
salvage_pinned "avisalvage realistic-200" "$inputs/realistic-200"
salvage_pinned "avisalvage dense-100" "$inputs/dense-100"
salvage_pinned "avisalvage zeros-80" "$inputs/zeros-80"
salvage_pinned "avisalvage random-100" "$inputs/random-100"
pair "avisalvage realistic-48-cut" avisalvage "$inputs/realistic-48-cut" out.avi
for s in "${sources[@]}"; do
  if [ "$s" = long_xvid ]; then
    salvage_pinned "avisalvage $s" "$inputs/$s.avi"
  else
    pair "avisalvage $s" avisalvage "$inputs/$s.avi" out.avi
    pair "avisalvage $s-holes" avisalvage "$inputs/$s-holes.avi" out.avi
  fi
done
for f in "$repo"/fuzz/corpus/* "$repo"/fuzz/corpus_rebuild/*; do
  [ -f "$f" ] || continue
  pair "avisalvage fuzz/${f#"$repo"/fuzz/}" avisalvage "$f" out.avi
done
pair "avisalvage missing input" avisalvage "$inputs/missing.avi" out.avi
pair "avisalvage folder as input" avisalvage "$inputs/folder" out.avi
pair --prep "$inputs/realistic-48" "avisalvage input as output" avisalvage in.avi in.avi
pair --prep "$inputs/realistic-48" "avisalvage input as ./output" avisalvage in.avi ./in.avi
pair "avisalvage no arguments" avisalvage
pair "avisalvage one argument" avisalvage "$inputs/realistic-48"

echo "== avirebuild"
for s in "${sources[@]}"; do
  pair "avirebuild $s" avirebuild "$inputs/$s.avi" out.avi
  for v in head holes cut60 middle noidx1; do
    pair "avirebuild $s-$v" avirebuild "$inputs/$s-$v.avi" out.avi
  done
done
for f in "$repo"/fuzz/corpus_rebuild/* "$repo"/fuzz/corpus/*; do
  [ -f "$f" ] || continue
  pair "avirebuild fuzz/${f#"$repo"/fuzz/}" avirebuild "$f" out.avi
done
for in in xvid_mp3 xvid_mp3-head mpeg4_ac3-middle; do
  pair "avirebuild --fps 25 $in" avirebuild --fps 25 "$inputs/$in.avi" out.avi
  pair "avirebuild --size 320x240 $in" avirebuild --size 320x240 "$inputs/$in.avi" out.avi
  pair "avirebuild --fourcc DIVX $in" avirebuild --fourcc DIVX "$inputs/$in.avi" out.avi
  pair "avirebuild --no-audio $in" avirebuild --no-audio "$inputs/$in.avi" out.avi
  pair "avirebuild -q $in" avirebuild -q "$inputs/$in.avi" out.avi
done
for in in xvid_mp3 h264_pcm-head dv_pcm-head rgb24-middle long_xvid-middle; do
  pair "avirebuild --audio-format 2:16:48000 $in" avirebuild --audio-format 2:16:48000 "$inputs/$in.avi" out.avi
done
pair "avirebuild --fps 24000/1001 --size 640x272 --fourcc XVID -q xvid_mp3-middle" \
  avirebuild --fps 24000/1001 --size 640x272 --fourcc XVID -q "$inputs/xvid_mp3-middle.avi" out.avi
pair "avirebuild missing input" avirebuild "$inputs/missing.avi" out.avi
pair "avirebuild folder as input" avirebuild "$inputs/folder" out.avi
pair --prep "$inputs/xvid_mp3.avi" "avirebuild input as output" avirebuild in.avi in.avi
pair --prep "$inputs/xvid_mp3.avi" "avirebuild input as ./output" avirebuild in.avi ./in.avi
pair "avirebuild no arguments" avirebuild
pair "avirebuild --help" avirebuild --help
pair "avirebuild --version" avirebuild --version
pair "avirebuild --fps abc" avirebuild --fps abc "$inputs/xvid_mp3.avi" out.avi
pair "avirebuild --size 0x0" avirebuild --size 0x0 "$inputs/xvid_mp3.avi" out.avi
pair "avirebuild --fourcc TOOLONG" avirebuild --fourcc TOOLONG "$inputs/xvid_mp3.avi" out.avi
pair "avirebuild --audio-format 2:16" avirebuild --audio-format 2:16 "$inputs/xvid_mp3.avi" out.avi
pair "avirebuild unknown option" avirebuild --bogus "$inputs/xvid_mp3.avi" out.avi

rm -rf "$run" "$refs" "${scratch:?}/bin"
echo "$cases cases: $passed passed, $failed differed"
[ "$failed" -eq 0 ]
