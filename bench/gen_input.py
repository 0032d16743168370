#!/usr/bin/env python3
"""Writes large inputs for timing avisalvage and avirebuild.

    gen_input.py KIND SIZE_MIB OUTFILE [SEED]

KIND is one of:
  realistic  a damaged AVI: a broken header, then "00dc" video chunks with the
             size mix of an MPEG-4 stream (mostly 2-40 KiB, a 60-120 KiB key
             frame every 30-60 frames, now and then one above the 131072-byte
             limit) interleaved with "01wb" audio chunks, random payloads,
             no index and no tail
  zeros      nothing but '0' characters
  dense      back-to-back "00dc" markers with frames of 1 to 8 bytes
  tiny       back-to-back "00dc" and "00db" markers with frames of 1 to 16
             bytes
  random     random bytes with every marker broken up, so that no marker
             is found and only the counting pass runs
  tiny_avi   an intact RIFF AVI (one video stream, no index) whose movi list
             holds back-to-back "00dc" chunks of 1 to 8 bytes, each padded
             to even
  false_markers  "00dc" over and over: markers whose size fields read as
             the next marker
"""

import random
import struct
import sys

CHUNK = 1 << 20


def write_realistic(out, total, rng):
    # The start of a RIFF header whose sizes and lists are garbage.
    out.write(b"RIFF" + struct.pack("<I", 0xFFFFFFF0) + b"AVI LIST")
    out.write(rng.randbytes(2036))
    written = 2048
    frame = 0
    next_key = 0
    while written < total:
        if frame == next_key:
            size = rng.randint(60 * 1024, 120 * 1024)
            if rng.random() < 0.05:
                size = rng.randint(131073, 200 * 1024)
            next_key = frame + rng.randint(30, 60)
        else:
            size = int(rng.triangular(2 * 1024, 40 * 1024, 8 * 1024))
        frame += 1
        body = rng.randbytes(size + (size & 1))
        out.write(b"00dc" + struct.pack("<I", size) + body)
        written += 8 + len(body)
        if frame % 2 == 0:
            audio = rng.randint(1500, 4000) * 2
            out.write(b"01wb" + struct.pack("<I", audio) + rng.randbytes(audio))
            written += 8 + audio


def write_zeros(out, total, _rng):
    block = b"0" * CHUNK
    for _ in range(total // CHUNK):
        out.write(block)


def write_dense(out, total, rng, largest=8, ids=(b"00dc",)):
    # One block of tiny frames, repeated: the payloads are letters that take
    # no part in a marker, so every marker is found by both passes.
    parts = []
    length = 0
    while length < CHUNK:
        size = rng.randint(1, largest)
        marker = ids[0] if len(ids) == 1 else rng.choice(ids)
        part = marker + struct.pack("<I", size) + bytes(rng.choice(b"efghijkl") for _ in range(size))
        parts.append(part)
        length += len(part)
    block = b"".join(parts)
    written = 0
    while written < total:
        out.write(block)
        written += len(block)


def write_tiny(out, total, rng):
    write_dense(out, total, rng, 16, (b"00dc", b"00db"))


def write_random(out, total, rng):
    for _ in range(total // CHUNK):
        block = bytearray(rng.randbytes(CHUNK))
        # Random data holds a marker about once in 2 GiB; break any up.
        for pattern in (b"00dc", b"00db"):
            at = block.find(pattern)
            while at >= 0:
                block[at] = ord("x")
                at = block.find(pattern, at)
        out.write(block)


def write_tiny_avi(out, total, rng):
    # The chunks of one block, repeated up to the size; the headers count.
    parts = []
    length = 0
    while length < CHUNK:
        size = rng.randint(1, 8)
        part = b"00dc" + struct.pack("<I", size) + bytes(rng.choice(b"efghijkl") for _ in range(size))
        if size % 2:
            part += b"\0"
        parts.append(part)
        length += len(part)
    block = b"".join(parts)
    blocks = max(1, (total - 4096) // len(block))
    chunks = blocks * len(parts)
    movi = 4 + blocks * len(block)
    avih = struct.pack("<14I", 40000, 0, 0, 0x10, chunks, 0, 1, 0, 320, 240, 0, 0, 0, 0)
    strh = b"vids" + b"XVID" + struct.pack("<IHHIIIIIIIIhhhh", 0, 0, 0, 0, 1, 25, 0, chunks, 0, 0xFFFFFFFF, 0,
                                         0, 0, 320, 240)
    strf = struct.pack("<IiiHHIIiiII", 40, 320, 240, 1, 24, int.from_bytes(b"XVID", "little"), 0, 0, 0, 0, 0)
    def chunk(cid, data):
        return cid + struct.pack("<I", len(data)) + data
    def lst(kind, data):
        return b"LIST" + struct.pack("<I", len(data) + 4) + kind + data
    hdrl = lst(b"hdrl", chunk(b"avih", avih) + lst(b"strl", chunk(b"strh", strh) + chunk(b"strf", strf)))
    head = b"AVI " + hdrl + b"LIST" + struct.pack("<I", movi) + b"movi"
    out.write(b"RIFF" + struct.pack("<I", len(head) + movi - 4) + head)
    for _ in range(blocks):
        out.write(block)


def write_false_markers(out, total, _rng):
    block = b"00dc" * (CHUNK // 4)
    for _ in range(total // CHUNK):
        out.write(block)


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    kind, size_mib, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) == 5 else 1)
    writers = {"realistic": write_realistic, "zeros": write_zeros, "dense": write_dense,
               "tiny": write_tiny, "random": write_random, "tiny_avi": write_tiny_avi,
               "false_markers": write_false_markers}
    if kind not in writers:
        sys.exit(__doc__)
    with open(path, "wb") as out:
        writers[kind](out, size_mib * CHUNK, rng)


if __name__ == "__main__":
    main()
