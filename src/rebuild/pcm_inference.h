// pcm_inference.h: the format of PCM that nothing describes, decided from
// the sums of its samples and its bytes a second alone: a pure decision,
// with no reads, that the plan's audio choice (audio_plan.h) asks.
#pragma once

#include <cstdint>

#include "rebuild/audio_probe.h"

// PCM's bytes state nothing of their format, but two things tell it. The
// stream's bytes a second (its bytes per video frame in the longest
// stretch the walk followed without a break, fitted to a line, times the
// video's rate where something in the file or the command line states it)
// must be rate x channels x bytes a sample of one candidate: the rates of
// pcm_rates, mono or stereo, 8 or 16 bits, within pcm_rate_tolerance; the
// usual byte rates lie at least 8 % apart, so the byte rate names its
// candidates, and they differ in their layout. The samples choose the
// layout (pcm_layout_of): read at their own width and channels, sound is
// smooth (small differences between neighbouring samples against its
// spread), read at another it is not; 16-bit sound read as bytes has a
// random low byte, 8-bit sound read as words jumps across the sign; the
// channels of stereo that are alike make every other difference small,
// channels that differ make the differences two samples apart smaller than
// those of neighbours. Where the samples are silent, noise-like or
// between two readings, or no candidate has their layout, nothing is
// inferred.

constexpr std::int32_t pcm_rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
constexpr double pcm_rate_tolerance = 0.03;

struct pcm_format {
    std::int32_t rate = 0;
    std::int32_t channels = 0;
    std::int32_t bits = 0;
};

// The samples' verdict: bits (8 or 16) and channels (1 or 2), or 0 and 0
// where they do not decide.
struct pcm_layout {
    int bits = 0;
    int channels = 0;
};
pcm_layout pcm_layout_of(const pcm_statistics& s);

// The format of a PCM stream whose samples sum to `s` and that moves
// `bytes_per_second` (0 where not measured), where every one of its
// chunks holds whole sample frames of `chunk_multiple` bytes (1, 2 or 4:
// the largest of them that divides every chunk's size). False where
// nothing decides.
bool infer_pcm(const pcm_statistics& s, double bytes_per_second, std::uint32_t chunk_multiple, pcm_format& out);

// The format of the PCM beside DV video whose frames' audio auxiliary
// data is `dv`: its rate, 16 bits (12-bit sound is stored as 16), and the
// channels the data states, or else 2, 1 or 4, whichever the bytes a
// second agree with. False where none does or they were not measured.
bool pcm_from_dv(const dv_audio_props& dv, double bytes_per_second, pcm_format& out);
