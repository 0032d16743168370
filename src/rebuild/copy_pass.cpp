#include "rebuild/copy_pass.h"

#include "avi/avi_records.h"
#include "base/platform.h"
#include "base/progress.h"
#include "rebuild/frame_check.h"
#include "rebuild/sound_clock.h"

namespace {

// The bytes of a chunk's payload: straight from the source's window where
// it holds them, else copied into `buffer`. Null when the input fails
// under them.
const unsigned char* payload(byte_source& source, const stream_chunk& c, std::vector<unsigned char>& buffer) {
    if (c.size == 0) return buffer.data();
    byte_span span = bytes_at(source, c.offset + 8, c.size);
    if (span.length >= c.size) return span.data;
    buffer.resize(c.size);
    if (copy_bytes(source, c.offset + 8, buffer.data(), c.size) != c.size) return nullptr;
    return buffer.data();
}

// Adds `count` empty video frames, as the sound clock asks.
// A chunk for the writer; with none, counted as added.
vavi_add_result add_chunk(vavi_writer* writer, std::int32_t stream, const unsigned char* data, std::uint32_t size,
                          bool key) {
    if (writer == nullptr) return vavi_add_result::added;
    return vavi_add_chunk(*writer, stream, data, static_cast<std::int32_t>(size), key);
}

vavi_add_result add_empty_frames(vavi_writer* writer, std::int64_t count, copy_result& r) {
    static const unsigned char none[1] = {0};
    for (; count > 0; --count) {
        vavi_add_result added = add_chunk(writer, 0, none, 0, false);
        if (added != vavi_add_result::added) return added;
        r.frames += 1;
        r.filled += 1;
    }
    return vavi_add_result::added;
}

// The copy into `writer`, or with none only counted.
copy_result copy_into(byte_source& source, const rebuild_input& input, vavi_writer* writer, progress_meter& meter);

}  // namespace

copy_result copy_chunks(byte_source& source, const rebuild_input& input, vavi_writer& writer, progress_meter& meter) {
    return copy_into(source, input, &writer, meter);
}

copy_result copy_chunks(byte_source& source, const rebuild_input& input, vavi_writer& writer) {
    progress_meter silent;
    return copy_into(source, input, &writer, silent);
}

copy_result count_chunks(byte_source& source, const rebuild_input& input, progress_meter& meter) {
    return copy_into(source, input, nullptr, meter);
}

namespace {

copy_result copy_into(byte_source& source, const rebuild_input& input, vavi_writer* writer, progress_meter& meter) {
    copy_result r;
    const rebuild_plan& plan = input.plan;
    const video_choice& video = plan.video;
    std::vector<unsigned char> buffer(1);
    r.audio.resize(plan.audio.size());
    // The audio stream of each input stream number, by its index in plan.audio.
    std::vector<int> audio_of(avi_max_streams, -1);
    for (std::size_t i = 0; i < plan.audio.size(); ++i) {
        if (plan.audio[i].output_stream >= 0) audio_of[static_cast<std::size_t>(plan.audio[i].input_stream)] = static_cast<int>(i);
    }
    // The output's stream headers as the copy changes them: the writer's
    // own copy gets each change too.
    std::vector<avi_stream_header> headers;
    for (const vavi_stream& stream : plan.layout.streams) headers.push_back(stream.header);
    sound_clock clock = clock_for(plan);
    const double frame_time = static_cast<double>(video.rate.den) / video.rate.num;
    for (const stream_chunk& c : input.knowledge.chunks) {
        clock_passes(clock, c.resynced);
        if (progress_new_block(meter, c.offset >> 20)) progress_update(meter, c.offset, progress_clock());
        const bool audio = c.kind == chunk_class::audio && c.stream < audio_of.size() && audio_of[c.stream] >= 0;
        if (!audio && (c.kind != chunk_class::video_frame || c.stream != video.input_stream)) continue;
        // A signal stops the copy between frames; the file is completed
        // with those before.
        if (int signal = platform::interrupt_signal(); signal != 0) {
            r.outcome = run_outcome::interrupted;
            r.signal = signal;
            break;
        }
        r.at_chunk += 1;
        // A size no writer gives a chunk (a header that lies, with nothing
        // behind it to say so) is neither read nor held in memory.
        if (c.size > vavi_max_chunk_bytes) {
            if (audio) {
                r.audio[static_cast<std::size_t>(audio_of[c.stream])].too_large += 1;
            } else {
                r.too_large += 1;
            }
            continue;
        }
        const unsigned char* data = payload(source, c, buffer);
        if (audio) {
            const std::size_t a = static_cast<std::size_t>(audio_of[c.stream]);
            if (data == nullptr) {
                r.audio[a].unreadable += 1;
                continue;
            }
            const int out = plan.audio[a].output_stream;
            const bool first = r.audio[a].chunks == 0;
            std::int32_t start = 0;
            avi_stream_header& header = headers[static_cast<std::size_t>(out)];
            if (first && plan.audio[a].start_from_video && start_from_video(header, video.rate, r.frames, start)) {
                header.start = start;
                if (writer != nullptr) vavi_set_stream_start(*writer, out, start);
            }
            vavi_add_result added = vavi_add_result::added;
            if (static_cast<int>(a) == clock.audio) {
                const std::int64_t due = sound_chunk_due(clock, header, c.size, first, r.frames, frame_time);
                added = add_empty_frames(writer, due, r);
            }
            if (added == vavi_add_result::added) added = add_chunk(writer, out, data, c.size, true);
            if (added != vavi_add_result::added) {
                r.outcome = outcome_of(added);
                break;
            }
            r.audio[a].chunks += 1;
            if (writer != nullptr && vavi_error(*writer) != 0) break;
            continue;
        }
        if (data == nullptr) {
            r.unreadable += 1;
            continue;
        }
        const key_flag indexed = video.index_flags_keys ? c.key : key_flag::unknown;
        frame_check f = check_video_frame(video.codec, data, c.size, indexed, c.loose_end);
        if (f.verdict == frame_verdict::damaged) {
            r.damaged += 1;
            continue;
        }
        if (f.verdict == frame_verdict::no_frame) {
            r.no_frame += 1;
            continue;
        }
        vavi_add_result added = add_empty_frames(writer, picture_due(clock, r.frames, frame_time), r);
        if (added == vavi_add_result::added) added = add_chunk(writer, 0, data, c.size, f.key);
        if (added != vavi_add_result::added) {
            r.outcome = outcome_of(added);
            break;
        }
        r.frames += 1;
        r.empty += f.verdict == frame_verdict::empty ? 1 : 0;
        r.keys += f.key ? 1 : 0;
        r.keys_from_index += f.key_from_bitstream || f.verdict == frame_verdict::empty ? 0 : 1;
        // A full disk will not empty itself.
        if (writer != nullptr && vavi_error(*writer) != 0) break;
    }
    progress_clear(meter);
    return r;
}

}  // namespace
