// silent_frame.h: a stretch of silence in an audio stream's own format,
// for the copy to put where damage took sound and left the pictures.
//
//     std::vector<unsigned char> quiet = silent_frame(format, chunk, size);
//     if (!quiet.empty()) { /* a chunk of the stream that plays as silence */ }
//
// What is made, from the stream's WAVEFORMATEX and a chunk of its sound:
// - PCM (integer or float, plain or extensible): `size` bytes of zero
//   samples (128 for 8-bit), rounded down to whole blocks, at least one.
// - MPEG audio, layers 1 to 3: one frame with the header of the first
//   frame in the chunk (no CRC, no padding) and nothing set behind it: no
//   bit allocated in layers 1 and 2, no main data in layer 3.
// - AC-3: one frame of the same rate, bit rate (so the same length) and
//   channels as the chunk's first, whose six blocks code exponents once
//   and no mantissa (every SNR offset zero allocates no bits), without
//   dither, with both CRCs right.
// - AAC: one frame of an empty channel element per channel (no scale
//   factor band coded) and an END element; in ADTS where the chunk's
//   sound is, else raw with the channels of the format's
//   AudioSpecificConfig.
// Anything else (E-AC-3, free-format MPEG, ADPCM, ...) gets nothing: the
// result is empty.
//
// Pure: reads only the bytes passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "avi/avi_records.h"

std::vector<unsigned char> silent_frame(const wave_format_record& format, const unsigned char* sample,
                                        std::size_t size);

// PCM, whose silence is as long as asked; every other format's is one
// frame.
bool silence_is_pcm(const wave_format_record& format);

// The 16-bit CRC of AC-3 frames (x^16 + x^15 + x^2 + 1, first bit the
// highest, starting from `crc`) over `size` bytes.
std::uint16_t ac3_crc(const unsigned char* data, std::size_t size, std::uint16_t crc = 0);
