#include "rebuild/sound_rate.h"

#include <cmath>
#include <cstdint>

#include "rebuild/header_bounds.h"

namespace {

// The sums of a least-squares line through (frame, seconds of sound so
// far), over one stretch of the input.
struct line_fit {
    double n = 0, x = 0, y = 0, xy = 0, xx = 0;
    double seconds = 0;  // of sound in the stretch
    void add(double frame, double at) {
        n += 1;
        x += frame;
        y += at;
        xy += frame * at;
        xx += frame * frame;
    }
    double slope() const { return (n * xy - x * y) / (n * xx - x * x); }
};

// The seconds of one chunk of the clock stream, by its output stream header.
double sound_seconds(const avi_stream_header& h, std::uint32_t chunk_size) {
    const double unit = static_cast<double>(h.scale) / h.rate;
    return h.sample_size > 0 ? static_cast<double>(chunk_size / static_cast<std::uint32_t>(h.sample_size)) * unit : unit;
}

// The fit of the longest stretch (by its sound) that the walk followed
// without a break: at each frame of the video, the seconds of the clock
// stream's chunks before it, by its output stream header (one scale /
// rate a chunk, or its bytes by sample_size). No fit (n 0) without sound.
line_fit sound_against_frames(const avi_knowledge& k, const rebuild_plan& plan) {
    line_fit best;
    const audio_choice* clock = clock_stream(plan);
    if (clock == nullptr) return best;
    const avi_stream_header& h = plan.layout.streams[static_cast<std::size_t>(clock->output_stream)].header;
    if (h.scale <= 0 || h.rate <= 0) return best;
    line_fit now;
    for (const stream_chunk& c : k.chunks) {
        if (c.resynced) now = {};
        if (c.kind == chunk_class::video_frame && c.stream == plan.video.input_stream) {
            now.add(now.n, now.seconds);
        } else if (c.kind == chunk_class::audio && c.stream == clock->input_stream) {
            now.seconds += sound_seconds(h, c.size);
        }
        if (now.seconds > best.seconds) best = now;
    }
    return best;
}

// The usual rate nearest to `fps`, where one lies within `tolerance` of
// it (of two within reach, 30 and 29.97, the nearer).
bool usual_rate_near(double fps, double tolerance, frame_rate& rate) {
    static const frame_rate usual[] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1},
                                       {50, 1},       {60000, 1001}, {60, 1}};
    const frame_rate* nearest = nullptr;
    double off = tolerance;
    for (const frame_rate& r : usual) {
        const double value = static_cast<double>(r.num) / r.den;
        const double this_off = std::abs(fps - value) / value;
        if (this_off < off) {
            off = this_off;
            nearest = &r;
        }
    }
    if (nearest == nullptr) return false;
    rate = *nearest;
    return true;
}

}  // namespace

const audio_choice* clock_stream(const rebuild_plan& plan) {
    for (const audio_choice& a : plan.audio) {
        if (a.output_stream >= 0) return &a;
    }
    return nullptr;
}

bool rate_from_sound_length(const avi_knowledge& k, const rebuild_plan& plan, frame_rate& rate) {
    const audio_choice* clock = clock_stream(plan);
    if (clock == nullptr || clock->inferred) return false;
    const avi_stream_header& h = plan.layout.streams[static_cast<std::size_t>(clock->output_stream)].header;
    if (h.scale <= 0 || h.rate <= 0) return false;
    const int streams[] = {plan.video.input_stream, clock->input_stream};
    for (int n : streams) {
        const std::size_t i = static_cast<std::size_t>(n);
        if (k.truncated_of_stream[i] != 0 || k.lost_of_stream[i] != 0 ||
            (k.lost_before[i].known && k.lost_before[i].chunks > 0)) {
            return false;
        }
    }
    double seconds = 0;
    std::int64_t frames = 0;
    bool first = true;
    for (const stream_chunk& c : k.chunks) {
        const bool video = c.kind == chunk_class::video_frame && c.stream == plan.video.input_stream;
        const bool sound = c.kind == chunk_class::audio && c.stream == clock->input_stream;
        if (first && !c.opens_movi) return false;
        if (c.loose_end || (c.resynced && !first)) return false;
        first = false;
        if (video) ++frames;
        if (sound) seconds += sound_seconds(h, c.size);
    }
    // Nothing skipped behind the first chunk: no hole in either stream.
    if (k.chunks.empty() || k.stretch_count > static_cast<std::int64_t>(k.stretches.size())) return false;
    const std::int64_t first_offset = k.chunks.front().offset;
    for (const skipped_stretch& s : k.stretches) {
        if (s.offset > first_offset) return false;
    }
    if (seconds < 8 || frames < 50) return false;
    return usual_rate_near(static_cast<double>(frames) / seconds, 0.005, rate);
}

bool rate_from_sound(const avi_knowledge& k, const rebuild_plan& plan, frame_rate& rate) {
    const line_fit best = sound_against_frames(k, plan);
    if (best.seconds < 4 || best.n < 50) return false;
    const double frame_time = best.slope();
    if (!(frame_time > 0)) return false;
    const double fps = 1 / frame_time;
    if (usual_rate_near(fps, 0.01, rate)) return true;
    if (best.seconds < 10 || !playable_rate(static_cast<std::uint64_t>(fps * 1000 + 0.5), 1000)) return false;
    rate = reduced(static_cast<std::int64_t>(fps * 1000 + 0.5), 1000);
    return true;
}

double audio_bytes_per_frame(const avi_knowledge& k, int video, int audio) {
    std::size_t first = 0, last = 0;  // of the best stretch: its first and last chunk of the stream
    std::int64_t best = 0;            // its frames between them
    bool in_sound = false;            // the stretch in hand has a chunk of the stream
    std::size_t now_first = 0;
    std::int64_t frames = 0;          // of the stretch in hand
    std::int64_t frames_at_first = 0;
    std::size_t i = 0;
    for (auto it = k.chunks.begin(); it != k.chunks.end(); ++it, ++i) {
        const stream_chunk& c = *it;
        if (c.resynced) {
            in_sound = false;
            frames = 0;
        }
        if (c.kind == chunk_class::video_frame && c.stream == video) {
            ++frames;
        } else if (c.kind == chunk_class::audio && c.stream == audio) {
            if (!in_sound) {
                in_sound = true;
                now_first = i;
                frames_at_first = frames;
            }
            if (frames - frames_at_first > best) {
                best = frames - frames_at_first;
                first = now_first;
                last = i;
            }
        }
    }
    if (best < 50) return 0;
    line_fit fit;
    double bytes = 0;
    i = 0;
    for (auto it = k.chunks.begin(); i <= last; ++it, ++i) {
        if (i < first) continue;
        const stream_chunk& c = *it;
        if (c.kind == chunk_class::video_frame && c.stream == video) {
            fit.add(fit.n, bytes);
        } else if (c.kind == chunk_class::audio && c.stream == audio) {
            bytes += c.size;
        }
    }
    const double slope = fit.slope();
    return slope > 0 ? slope : 0;
}
