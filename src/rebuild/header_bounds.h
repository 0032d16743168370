// header_bounds.h: the header values that players take, and what becomes
// of a surviving header's values outside them.
//
//     if (!playable_size(w, h)) { /* the next source of the size */ }
//     audio_header_check c = check_audio_header(strh, wave);
//     if (!c.usable) { /* the frame headers, --audio-format, or left out */ }
//
// A damaged header can say anything: 4294967295 Hz, 65535 channels, a
// picture of 65535 x 65535, a format block of a megabyte. Copied as they
// are, such values make players refuse the whole file, pictures included
// (ffmpeg checks that (width + 128) * (height + 128) stays below 2^28, and
// no decoder opens sound of 65535 channels). The bounds below are those of
// the options too, so that what the command line may say, a file may say.
// Pure functions of the records: no reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "avi/avi_records.h"

// Pictures from 1 x 1 to 16384 pixels a side, of 16384 x 8192 pixels at most.
constexpr std::int64_t max_picture_side = 16384;
constexpr std::int64_t max_picture_pixels = 16384 * 8192;
bool playable_size(std::int64_t width, std::int64_t height);

// Rates from one frame in 10 seconds to 1000 frames a second, as a
// fraction of num / den, neither 0.
bool playable_rate(std::uint64_t num, std::uint64_t den);

// The largest strf the writer writes, and players read: its chunk size is
// held to 16 bits by some of them.
constexpr std::size_t max_format_block = 0xFFFF;

// Sound of 1 to 32 channels, at 1000 to 768000 samples a second.
constexpr std::uint32_t max_channels = 32;
constexpr std::uint32_t min_sample_rate = 1000;
constexpr std::uint32_t max_sample_rate = 768000;

// What a surviving audio stream header (strh and WAVEFORMATEX) still
// gives.
struct audio_header_check {
    // The stream can be described from them, with the changes below.
    bool usable = false;
    // PCM whose block align, byte rate or stream header timing lie: they
    // are made again from its channels, bits and rate.
    bool remake_pcm_timing = false;
    // The bits a sample that PCM's block align (else its stream header's
    // sample size) gives where its own field lies; 0 where the field is
    // kept.
    std::uint16_t pcm_bits = 0;
    // A compressed format's bits a sample or byte rate out of all range:
    // written as 0, which players read as "not said".
    bool clear_bits = false;
    bool clear_byte_rate = false;
    // What was out of range, as the summary says it ("4294967295 Hz and
    // 65535 channels"); empty where nothing was.
    std::string set_aside;
};

// `h` and `w` as parsed; both must be whole (describes_audio_whole says so).
audio_header_check check_audio_header(const stream_header_record& h, const wave_format_record& w);
