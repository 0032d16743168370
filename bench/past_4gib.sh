#!/usr/bin/env bash
# Rescues a generated damaged input of about 4.8 GiB, so that the output
# runs through several RIFF AVIX chunks and past 4 GiB, then checks the
# result with the structure checker, ffprobe and ffmpeg.
#
#   bench/past_4gib.sh            # needs ffmpeg and about 10 GB of free disk
#   KEEP=1 bench/past_4gib.sh     # keep the files in build/past-4gib
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work="$root/build/past-4gib"
repeats="${REPEATS:-220}"
mkdir -p "$work"

cmake --workflow --preset release > /dev/null
cmake -S "$root" -B "$root/build/checker" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$root/build/checker" --target avi_check_tool > /dev/null
tool="$root/build/release/avisalvage"
checker="$root/build/checker/tests/avi_check"

# A real MPEG-4 clip of 300 frames of about 73 KB, every one below the
# tool's 131072-byte frame limit.
ffmpeg -v error -y -f lavfi -i "testsrc2=size=720x480:rate=30,noise=alls=12:allf=t" -t 10 \
  -c:v mpeg4 -vtag xvid -g 30 -bf 0 -q:v 5 -an "$work/clip.avi"

# The damaged input: a header of random bytes, the clip's frame chunks
# over and over (each pass starts with a key frame), cut off mid-frame.
python3 - "$work/clip.avi" "$work/input.avi" "$repeats" <<'PY'
import os, struct, sys
clip, out, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(clip, "rb").read()
movi = data.find(b"LIST", 12)
while data[movi + 8:movi + 12] != b"movi":
    movi = data.find(b"LIST", movi + 4)
end = movi + 8 + struct.unpack_from("<I", data, movi + 4)[0]
pos, chunks = movi + 12, []
while pos + 8 <= end:
    cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
    if cid == b"00dc":
        chunks.append(data[pos:pos + 8 + size + (size & 1)])
    pos += 8 + size + (size & 1)
body = b"".join(chunks)
with open(out, "wb") as f:
    f.write(os.urandom(4096))
    for _ in range(repeats):
        f.write(body)
    f.write(chunks[0][: len(chunks[0]) // 2])
print(f"input: {os.path.getsize(out)} bytes, {len(chunks) * repeats + 1} frame chunks")
PY

echo "rescue:"
/usr/bin/time -f "  %e s elapsed, %M KiB peak resident" "$tool" "$work/input.avi" "$work/rescued.avi" | tail -n 3
ls -l "$work/rescued.avi" | awk '{print "output: " $5 " bytes"}'
"$checker" "$work/rescued.avi"
echo "ffprobe:"
ffprobe -v error -select_streams v -count_packets \
  -show_entries stream=codec_name,width,height,r_frame_rate,nb_read_packets:format=duration,size \
  -of default=noprint_wrappers=1 "$work/rescued.avi" | sed 's/^/  /'
# A seek near the end goes through the OpenDML index, past 4 GiB.
last=$(( repeats * 10 - 10 ))
ffmpeg -v error -ss "$last" -i "$work/rescued.avi" -f null - && echo "ffmpeg decoded the last 10 s after a seek to ${last} s without error"

if [ "${KEEP:-0}" != 1 ]; then rm -f "$work/input.avi" "$work/rescued.avi"; fi
