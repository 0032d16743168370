#include "rebuild/pcm_inference.h"

#include <cmath>
#include <initializer_list>

namespace {

bool near_rate(double measured, double expected) {
    return measured > 0 && std::abs(measured - expected) <= expected * pcm_rate_tolerance;
}

// One reading of the samples (as bytes or as words) as pcm_layout_of
// weighs it: its roughness as mono (neighbours' squared differences over
// twice the spread: 1 for noise, near 0 for smooth sound), as stereo (the
// same two samples apart), and how the differences within the pairs of a
// stereo frame compare to those across them.
struct pcm_reading {
    bool usable = false;
    double mono = 0;
    double stereo = 0;
    double within_across = 0;
};

// The fewest samples weighed, and the least spread (in the reading's own
// units) that is no silence.
constexpr double pcm_least_samples = 4096;

pcm_reading read_as(const pcm_sums& s, int bits) {
    pcm_reading r;
    if (s.n < pcm_least_samples || s.within_n < 1 || s.across_n < 1 || s.lag2_n < 1) return r;
    const double mean = s.sum / s.n;
    const double spread = s.squares / s.n - mean * mean;
    // 8-bit PCM is unsigned around 128; a spread of a few steps is silence,
    // one of half the full scale (a square wave at -6 dB) no sound but
    // samples of the other width: the high byte of 16-bit sound near 0 or
    // 255, or 8-bit sound about 128 read in pairs, near -32768 or 32767.
    const double full = bits == 16 ? 32768.0 : 128.0;
    if (spread < (bits == 16 ? 64.0 : 2.0) || spread > full * full / 4 || (bits == 8 && std::abs(mean) > 32)) return r;
    const double within = s.within / s.within_n;
    const double across = s.across / s.across_n;
    r.mono = (s.within + s.across) / (s.within_n + s.across_n) / (2 * spread);
    r.stereo = s.lag2 / s.lag2_n / (2 * spread);
    r.within_across = across > 0 ? within / across : (within > 0 ? 1e9 : 1);
    r.usable = true;
    return r;
}

// The channels a reading shows (0 where it does not say), and in `rough`
// the roughness of the reading at those channels.
int channels_of(const pcm_reading& r, double& rough) {
    if (!r.usable) return 0;
    int channels = 0;
    if (r.within_across < 0.5) {
        channels = 2;  // the two samples of each frame alike: channels alike
    } else if (r.within_across > 2) {
        return 0;      // frames that start mid-way: no reading of this width
    } else if (r.stereo * 1.25 < r.mono) {
        channels = 2;  // each second sample follows on: channels that differ
    } else if (r.stereo >= r.mono * 1.5) {
        channels = 1;
    } else {
        return 0;
    }
    rough = channels == 2 ? r.stereo : r.mono;
    return channels;
}

}  // namespace


pcm_layout pcm_layout_of(const pcm_statistics& s) {
    // Sound is smooth at its own reading: a roughness below this (noise's
    // is 1), and a quarter of the other reading's at most.
    constexpr double smooth = 0.35;
    double rough8 = 0;
    double rough16 = 0;
    const int ch8 = channels_of(read_as(s.bytes, 8), rough8);
    const int ch16 = channels_of(read_as(s.words, 16), rough16);
    const bool as8 = ch8 != 0 && rough8 < smooth && (ch16 == 0 || rough8 * 4 <= rough16);
    const bool as16 = ch16 != 0 && rough16 < smooth && (ch8 == 0 || rough16 * 4 <= rough8);
    if (as8 == as16) return {};
    return as16 ? pcm_layout{16, ch16} : pcm_layout{8, ch8};
}

bool infer_pcm(const pcm_statistics& s, double bytes_per_second, std::uint32_t chunk_multiple, pcm_format& out) {
    const pcm_layout layout = pcm_layout_of(s);
    if (layout.bits == 0 || !(bytes_per_second > 0)) return false;
    const std::int32_t block = layout.bits / 8 * layout.channels;
    if (chunk_multiple % static_cast<std::uint32_t>(block) != 0) return false;
    for (std::int32_t rate : pcm_rates) {
        if (near_rate(bytes_per_second, static_cast<double>(rate) * block)) {
            out = {rate, layout.channels, layout.bits};
            return true;
        }
    }
    return false;
}

bool pcm_from_dv(const dv_audio_props& dv, double bytes_per_second, pcm_format& out) {
    if (dv.sample_rate == 0) return false;
    for (int channels : {static_cast<int>(dv.channels), 2, 1, 4}) {
        if (channels == 0 || !near_rate(bytes_per_second, static_cast<double>(dv.sample_rate) * channels * 2)) continue;
        out = {static_cast<std::int32_t>(dv.sample_rate), channels, 16};
        return true;
    }
    return false;
}
