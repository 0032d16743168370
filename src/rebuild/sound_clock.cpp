#include "rebuild/sound_clock.h"

#include <algorithm>

namespace {

// `count` of something, rounded down, as far as `budget` goes.
std::int64_t take_from(std::int64_t& budget, double count) {
    if (!(count >= 1)) return 0;  // also for NaN
    std::int64_t taken = count < static_cast<double>(budget) ? static_cast<std::int64_t>(count) : budget;
    budget -= taken;
    return taken;
}

// The seconds of a chunk of `size` bytes of a stream of `header`: its
// bytes in sample_size units where it has them, else one unit a chunk.
double chunk_seconds(const avi_stream_header& header, std::uint32_t size) {
    const double units =
        header.sample_size > 0 ? static_cast<double>(size / static_cast<std::uint32_t>(header.sample_size)) : 1.0;
    return units * header.scale / header.rate;
}

}  // namespace

std::vector<sound_clock> clocks_for(const rebuild_plan& plan, std::int64_t input_bytes) {
    std::vector<sound_clock> clocks(plan.audio.size());
    bool pictures_kept = false;
    for (std::size_t i = 0; i < plan.audio.size(); ++i) {
        if (plan.audio[i].output_stream < 0) continue;
        sound_clock& clock = clocks[i];
        clock.audio = static_cast<int>(i);
        clock.keeps_pictures = !pictures_kept;
        pictures_kept = true;
        clock.undated = plan.audio[i].start_from_video;
        clock.budget = plan.video.chunks;
        clock.silence_budget = input_bytes;
        clock.interleaved = plan.sound_interleaved;
    }
    return clocks;
}

sound_clock clock_for(const rebuild_plan& plan) {
    for (const sound_clock& clock : clocks_for(plan)) {
        if (clock.keeps_pictures) return clock;
    }
    sound_clock none;
    none.interleaved = plan.sound_interleaved;
    return none;
}

void clock_passes(sound_clock& clock, bool resynced, bool opens_movi) {
    if (!clock.passed_any) clock.whole_start = opens_movi;
    clock.passed_any = true;
    clock.hole = clock.hole || (resynced && clock.started);
}

sound_due sound_chunk_due(sound_clock& clock, const avi_stream_header& header, std::uint32_t size, bool first,
                          std::int64_t frames, double frame_time, std::uint32_t silent_size) {
    if (first) clock.time = static_cast<double>(header.start) * header.scale / header.rate;
    const double ahead = clock.time - static_cast<double>(frames) * frame_time;
    clock.started = true;
    sound_due due;
    if (!clock.hole) {
        // The lead of the interleave, from the sound that comes with the
        // pictures: what came before the first one says nothing of it.
        if (frames > 0) {
            clock.low = clock.leads > 0 ? std::min(clock.low, ahead) : ahead;
            clock.high = clock.leads > 0 ? std::max(clock.high, ahead) : ahead;
            clock.lead_sum += ahead;
            clock.leads += 1;
        }
    } else {
        // Beyond what the interleave did, each brings the sound back to
        // its mean lead. A chunk that sat at one edge of the swing is then
        // brought past the mean, and those at the other edge beyond it:
        // after one kind of fill, the other asks for a whole swing more.
        const double lead = clock.leads > 0 ? clock.lead_sum / static_cast<double>(clock.leads) : 0;
        const double low = clock.leads > 0 ? clock.low : 0;
        const double high = clock.leads > 0 ? clock.high : 0;
        const double swing = high - low;
        if (ahead > high + (clock.last_fill < 0 ? swing : 0)) {
            if (clock.keeps_pictures) due.empty = take_from(clock.budget, (ahead - lead) / frame_time + 0.5);
            if (due.empty > 0) clock.last_fill = 1;
        } else if (ahead < low - (clock.last_fill > 0 ? swing : 0) && silent_size > 0) {
            const double silent = chunk_seconds(header, silent_size);
            std::int64_t units = clock.silence_budget / silent_size;
            due.silent = take_from(units, (lead - ahead) / silent + 0.5);
            clock.silence_budget -= due.silent * silent_size;
            clock.time += static_cast<double>(due.silent) * silent;
            if (due.silent > 0) clock.last_fill = -1;
        }
    }
    clock.last = chunk_seconds(header, size);
    clock.time += clock.last;
    return due;
}

std::int64_t picture_due(sound_clock& clock, std::int64_t frames, double frame_time) {
    if (!clock.undated || !clock.started || frames > 0 || !clock.interleaved || clock.whole_start) return 0;
    return take_from(clock.budget, (clock.time - clock.last / 2) / frame_time + 0.5);
}

bool gap_from_index(const avi_stream_header& audio, double frame_time, const lost_start& video_lost,
                    const lost_start& sound_lost, double& seconds) {
    if (!video_lost.known || !sound_lost.known || audio.scale <= 0 || audio.rate <= 0 || !(frame_time > 0)) return false;
    const double units = audio.sample_size > 0 ? static_cast<double>(sound_lost.bytes / audio.sample_size)
                                               : static_cast<double>(sound_lost.chunks);
    seconds = units * audio.scale / audio.rate - static_cast<double>(video_lost.chunks) * frame_time;
    return true;
}

bool start_from_video(const avi_stream_header& audio, frame_rate video, std::int64_t frames, std::int32_t& start) {
    if (frames <= 1 || audio.scale <= 0 || video.num <= 0) return false;
    const double seconds = (static_cast<double>(frames) - 1.5) * video.den / video.num;
    const double units = seconds * audio.rate / audio.scale;
    start = static_cast<std::int32_t>(std::min(units + 0.5, 2147483647.0));
    return true;
}
