#include "rebuild/sound_clock.h"

#include <algorithm>

namespace {

// `frames` empty frames, rounded down, as far as the budget goes.
std::int64_t take_from_budget(sound_clock& clock, double frames) {
    if (!(frames >= 1)) return 0;  // also for NaN
    std::int64_t count = frames < static_cast<double>(clock.budget) ? static_cast<std::int64_t>(frames) : clock.budget;
    clock.budget -= count;
    return count;
}

}  // namespace

sound_clock clock_for(const rebuild_plan& plan) {
    sound_clock clock;
    for (std::size_t i = 0; i < plan.audio.size() && clock.audio < 0; ++i) {
        if (plan.audio[i].output_stream >= 0) {
            clock.audio = static_cast<int>(i);
            clock.undated = plan.audio[i].start_from_video;
            clock.budget = plan.video.chunks;
        }
    }
    clock.interleaved = plan.sound_interleaved;
    return clock;
}

void clock_passes(sound_clock& clock, bool resynced) { clock.hole = clock.hole || (resynced && clock.started); }

std::int64_t sound_chunk_due(sound_clock& clock, const avi_stream_header& header, std::uint32_t size, bool first,
                             std::int64_t frames, double frame_time) {
    if (first) clock.time = static_cast<double>(header.start) * header.scale / header.rate;
    const double ahead = clock.time - static_cast<double>(frames) * frame_time;
    clock.started = true;
    std::int64_t due = 0;
    if (!clock.hole) {
        // The lead of the interleave, from the sound that comes with the
        // pictures: what came before the first one says nothing of it.
        if (frames > 0) {
            clock.lead_sum += ahead;
            clock.leads += 1;
        }
    } else {
        const double lead = clock.leads > 0 ? clock.lead_sum / static_cast<double>(clock.leads) : 0;
        due = take_from_budget(clock, (ahead - lead) / frame_time + 0.5);
    }
    clock.last = header.sample_size > 0 ? static_cast<double>(size / static_cast<std::uint32_t>(header.sample_size)) *
                                              header.scale / header.rate
                                        : static_cast<double>(header.scale) / header.rate;
    clock.time += clock.last;
    return due;
}

std::int64_t picture_due(sound_clock& clock, std::int64_t frames, double frame_time) {
    if (!clock.undated || !clock.started || frames > 0 || !clock.interleaved) return 0;
    return take_from_budget(clock, (clock.time - clock.last / 2) / frame_time + 0.5);
}

bool start_from_video(const avi_stream_header& audio, frame_rate video, std::int64_t frames, std::int32_t& start) {
    if (frames <= 1 || audio.scale <= 0 || video.num <= 0) return false;
    const double seconds = (static_cast<double>(frames) - 1.5) * video.den / video.num;
    const double units = seconds * audio.rate / audio.scale;
    start = static_cast<std::int32_t>(std::min(units + 0.5, 2147483647.0));
    return true;
}
