#include "rebuild/rebuild_plan.h"

#include <string>
#include <vector>

#include "rebuild/audio_plan.h"
#include "rebuild/sound_rate.h"
#include "rebuild/video_plan.h"

rebuild_plan plan_rebuild(const avi_knowledge& k, const frame_evidence& e, const plan_overrides& o) {
    rebuild_plan plan;
    plan.output_of.assign(avi_max_streams, -1);
    plan.reference = o.like.name;
    video_choice& v = plan.video;
    v.input_stream = kept_video_stream(k, v.chunks);
    if (v.input_stream < 0) return plan;
    plan.output_of[static_cast<std::size_t>(v.input_stream)] = 0;

    plan_video(k, e, o, plan);
    const std::vector<std::string> set_aside_before_sound = plan.set_aside;
    plan_audio(k, e, o, plan);
    // Where nothing says the frame rate, the sound beside the frames does,
    // or else the length of the whole sound.
    const bool beside = v.rate_from.empty() && rate_from_sound(k, plan, v.rate);
    if (beside || (v.rate_from.empty() && rate_from_sound_length(k, plan, v.rate))) {
        v.rate_from = beside ? "the sound beside the frames" : "the length of the sound";
        avi_stream_header& s = plan.layout.streams.front().header;
        s.scale = v.rate.den;
        s.rate = v.rate.num;
        plan.layout.main_header = main_header(k, v, plan.layout.streams.front());
        // PCM left out for want of a video rate to weigh its bytes against
        // has one now: the sound is planned again, in its order.
        if (pcm_left_out(e, plan)) {
            plan.set_aside = set_aside_before_sound;
            plan.audio.clear();
            plan.layout.streams.resize(1);
            plan.output_of.assign(avi_max_streams, -1);
            plan.output_of[static_cast<std::size_t>(v.input_stream)] = 0;
            plan_audio(k, e, o, plan);
        }
    }
    if (const audio_choice* clock = clock_stream(plan)) {
        std::int64_t before = 0;
        std::int64_t after = 0;
        bool pictures = false;
        for (const stream_chunk& c : k.chunks) {
            pictures = pictures || (c.kind == chunk_class::video_frame && c.stream == v.input_stream);
            if (c.kind == chunk_class::audio && c.stream == clock->input_stream) ++(pictures ? after : before);
        }
        plan.sound_interleaved = after > 0 && after * 4 >= before;
    }
    return plan;
}

