#include "rebuild/copy_pass.h"

#include <algorithm>

#include "avi/avi_records.h"
#include "base/platform.h"
#include "base/progress.h"
#include "rebuild/frame_check.h"
#include "rebuild/silent_frame.h"
#include "rebuild/sound_clock.h"

namespace {

// Why a chunk's payload could not be had.
enum class payload_lost { no, unreadable, input_shrank };

// The bytes of a chunk's payload: straight from the source's window where
// it holds them, else copied into `buffer`. Null where the medium could
// not give some of them (they were read as NUL bytes) or the input now ends
// before them (it shrank since the first pass), and `lost` says which.
// `held` is how many bytes lie at the pointer returned: the payload's, and
// in the window what follows it.
const unsigned char* payload(byte_source& source, const stream_chunk& c, std::vector<unsigned char>& buffer,
                             payload_lost& lost, std::size_t& held) {
    lost = payload_lost::no;
    held = 0;
    if (c.size == 0) return buffer.data();
    const unsigned char* data = nullptr;
    byte_span span = bytes_at(source, c.offset + 8, c.size);
    if (span.length >= c.size) {
        data = span.data;
        held = span.length;
    } else {
        held = c.size;
        buffer.resize(c.size);
        if (copy_bytes(source, c.offset + 8, buffer.data(), c.size) == c.size) data = buffer.data();
    }
    if (data == nullptr) {
        // A short read that no failure explains: the file ends sooner now.
        lost = source.error == 0 && !reads_lost(source, c.offset + 8, c.size) ? payload_lost::input_shrank
                                                                                : payload_lost::unreadable;
        return nullptr;
    }
    if (reads_lost(source, c.offset + 8, c.size)) {
        lost = payload_lost::unreadable;
        return nullptr;
    }
    return data;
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

// The silence an audio stream's chunks get where damage took sound: made
// from the stream's format and its first chunks that show their frames.
struct stream_silence {
    wave_format_record format;
    bool pcm = false;
    std::vector<unsigned char> frame;  // one silent frame once found; for PCM the last chunk made
    int tries = 0;                     // chunks looked at for it
};

// At most this many chunks of a stream are looked at for its frames.
constexpr int silence_tries = 64;

// The unit of silence of a stream: a PCM block, or its silent frame made
// from the first of its chunks that shows one (`data`, `size` bytes); 0
// while none is found.
std::uint32_t silent_unit(stream_silence& s, const unsigned char* data, std::uint32_t size) {
    if (s.pcm) return s.format.block_align;
    if (s.frame.empty() && s.tries < silence_tries) {
        s.tries += 1;
        s.frame = silent_frame(s.format, data, size);
    }
    return static_cast<std::uint32_t>(s.frame.size());
}

// Adds `units` of silence to `stream`: frames one a chunk; PCM blocks in
// chunks as long as the chunk behind the gap (`size` bytes) or a frame's
// time, whichever is longer.
vavi_add_result add_silence(vavi_writer* writer, std::int32_t stream, stream_silence& s, std::int64_t units,
                            std::uint32_t size, double frame_time, audio_copy& a) {
    std::int64_t per_chunk = 1;
    if (s.pcm) {
        const double frame_blocks = frame_time * s.format.samples_per_sec;
        const std::int64_t chunk_blocks = size / s.format.block_align;
        per_chunk = frame_blocks > static_cast<double>(chunk_blocks) && frame_blocks < (1 << 20)
                        ? static_cast<std::int64_t>(frame_blocks)
                        : chunk_blocks;
        if (per_chunk < 1) per_chunk = 1;
    }
    while (units > 0) {
        const std::int64_t take = units < per_chunk ? units : per_chunk;
        if (s.pcm && s.frame.size() != static_cast<std::size_t>(take) * s.format.block_align) {
            s.frame = silent_frame(s.format, nullptr, static_cast<std::size_t>(take) * s.format.block_align);
        }
        vavi_add_result added = add_chunk(writer, stream, s.frame.data(), static_cast<std::uint32_t>(s.frame.size()), true);
        if (added != vavi_add_result::added) return added;
        a.silent += 1;
        units -= take;
    }
    return vavi_add_result::added;
}

// How far behind a small frame the copy's quick path reaches before the
// general path looks for a signal again.
constexpr std::int64_t quick_reach = std::int64_t{1} << 20;
static_assert(small_frame_max == static_cast<std::size_t>(vavi_run_frame_max),
              "the quick path holds as many bytes as the writer's run reads");

// The bytes behind a small frame just put in the writer's run, while
// nothing else used the source or the writer since: a later chunk whose
// header lies at an offset in [from, from + length) has its payload and
// small_frame_max bytes from its start in the bytes the source holds (at
// data + its offset - from), none of them read as NUL bytes, and the
// progress line has nothing to draw for it.
struct quick_range {
    std::int64_t from = 0;
    std::uint64_t length = 0;
    const unsigned char* data = nullptr;
};

// What take_small_round counts.
struct small_counts {
    std::size_t taken = 0;  // of the chunks offered, frames or not
    std::int64_t frames = 0, keys = 0, from_index = 0, no_frame = 0;
    std::int64_t last = 0;  // the offset of the last taken
};

// take_quick_frames' steps for the `count` chunks of `sizes` from `offset`
// on (the first at index `first` of `list`), up to the first that needs
// more than the quick check: checked with check_small_video_frame and put
// with no test of the run's room, which the caller has made sure of. The
// run and the counts in locals, and the key flags looked up only with
// `with_keys`.
template <video_codec codec, bool with_keys>
small_counts take_small_round(const unsigned char* sizes, std::size_t count, std::int64_t offset, std::size_t first,
                              const chunk_list& list, const quick_range& q, vavi_frame_run& run) {
    small_counts n;
    if (offset < q.from) return n;
    vavi_frame_run w = run;
    const std::int32_t* const index_from = w.index;
    // The payload of the chunk whose header is at `offset` (the range maps
    // a header's offset to its payload); a chunk at or past the range's end
    // is not held.
    const unsigned char* data = q.data + (offset - q.from);
    const unsigned char* const end = q.data + q.length;
    const unsigned char* last = data;
    std::size_t i = 0;
    for (; i < count; ++i) {
        const std::uint32_t size = sizes[i];
        if (data >= end || size - 1 >= small_frame_max) break;
        const key_flag indexed = with_keys ? list.key_of(first + i) : key_flag::unknown;
        frame_check f;
        if (!check_small_video_frame(codec, data, size, indexed, f)) break;
        if (f.verdict == frame_verdict::frame) {
            vavi_run_put(w, data, static_cast<std::int32_t>(size), f.key);
            n.keys += f.key ? 1 : 0;
            n.from_index += f.key_from_bitstream ? 0 : 1;
        } else if (f.verdict != frame_verdict::no_frame) {
            break;
        }
        last = data;
        data += 8 + size + (size & 1);
    }
    n.taken = i;
    n.frames = w.index - index_from;
    n.no_frame = static_cast<std::int64_t>(i) - n.frames;
    n.last = q.from + (last - q.data);
    run = w;
    return n;
}

// The same for the chunks behind `at` that the list stores in one byte,
// up to `most`, in rounds of as many as the run has room for whatever their
// sizes (vavi_run_room); `at` then stands on the last one taken. Their
// stream, kind and flags are those take_quick_frames has checked on `at`.
// Returns how many it took.
template <video_codec codec>
std::size_t take_small_behind(chunk_list::const_iterator& at, std::size_t most, const quick_range& q, bool index_keys,
                              vavi_frame_run& w, std::int64_t& frames, std::int64_t& keys,
                              std::int64_t& from_index, std::int64_t& no_frame) {
    std::size_t taken = 0;
    for (;;) {
        const std::int64_t room = vavi_run_room(w);
        if (room <= 0 || taken == most) break;
        const chunk_list::const_iterator::small_run small =
            at.small_behind(std::min(most - taken, static_cast<std::size_t>(room)));
        if (small.count == 0) break;
        const chunk_list& list = *small.list;
        const small_counts n =
            index_keys && list.any_key()
                ? take_small_round<codec, true>(small.sizes, small.count, small.offset, small.index, list, q, w)
                : take_small_round<codec, false>(small.sizes, small.count, small.offset, small.index, list, q, w);
        at.pass_small(small, n.taken, n.last);
        taken += n.taken;
        frames += n.frames;
        keys += n.keys;
        from_index += n.from_index;
        no_frame += n.no_frame;
        if (n.taken < small.count) break;
    }
    return taken;
}
// The quick path of the copy: from `at` on, at most `most` chunks that are
// plain small frames of the video stream in `q`, each checked and put in
// the writer's `run` with exactly the steps of the general path that such
// a frame takes: no sound clock is moved (the first frame is written, and
// clock_passes changes nothing for a chunk that is no resync once it has
// seen one), no read is made, and no signal is looked for (the range
// reaches at most quick_reach bytes, about a hundred thousand chunks of at
// least 10 bytes each). Counts what it takes into `r` and returns the
// first chunk it did not take: one that is not such a frame, or that the
// run has no room for. One for each codec, so that the check's choice of
// codec is made once, and a call of its own, so that the run and the
// counts are the loop's own and need not live in copy_into's memory.
template <video_codec codec, class Iterator>
[[gnu::noinline]] Iterator take_quick_frames(Iterator at, Iterator end, std::size_t most, const quick_range& q,
                                             const video_choice& video, vavi_frame_run& run, copy_result& r) {
    vavi_frame_run w = run;
    std::int64_t frames = 0, keys = 0, from_index = 0, damaged = 0, no_frame = 0;
    const int stream = video.input_stream;
    const bool index_keys = video.index_flags_keys;
    for (; most > 0 && at != end; --most, ++at) {
        const stream_chunk& c = *at;
        const auto offset = static_cast<std::uint64_t>(c.offset - q.from);
        if (offset >= q.length || c.kind != chunk_class::video_frame || c.stream != stream || c.resynced ||
            c.header_lost || c.noise_behind || c.size - 1 >= small_frame_max) {
            break;
        }
        const unsigned char* data = q.data + offset;
        const key_flag indexed = index_keys ? c.key : key_flag::unknown;
        frame_check f;
        if (!check_small_video_frame(codec, data, c.size, indexed, f)) {
            f = check_video_frame(codec, data, c.size, indexed, c.loose_end);
        }
        if (f.verdict == frame_verdict::damaged || f.verdict == frame_verdict::no_frame) {
            (f.verdict == frame_verdict::damaged ? damaged : no_frame) += 1;
            continue;
        }
        if (!vavi_run_chunk(w, data, static_cast<std::int32_t>(c.size), f.key)) break;
        frames += 1;
        keys += f.key ? 1 : 0;
        from_index += f.key_from_bitstream ? 0 : 1;
        // The chunks behind it that the list stores in one byte are of its
        // stream and kind with no flag: the same steps from their offset,
        // size and key alone, up to the first that needs more.
        most -= take_small_behind<codec>(at, most - 1, q, index_keys, w, frames, keys, from_index, no_frame);
    }
    run = w;
    r.at_chunk += frames + damaged + no_frame;
    r.frames += frames;
    r.keys += keys;
    r.keys_from_index += from_index;
    r.damaged += damaged;
    r.no_frame += no_frame;
    return at;
}

template <class Iterator>
Iterator take_quick_frames(Iterator at, Iterator end, std::size_t most, const quick_range& q, const video_choice& video,
                           vavi_frame_run& run, copy_result& r) {
    switch (video.codec) {
        case video_codec::mpeg4_part2:
            return take_quick_frames<video_codec::mpeg4_part2>(at, end, most, q, video, run, r);
        case video_codec::h264: return take_quick_frames<video_codec::h264>(at, end, most, q, video, run, r);
        case video_codec::mjpeg: return take_quick_frames<video_codec::mjpeg>(at, end, most, q, video, run, r);
        case video_codec::dv: return take_quick_frames<video_codec::dv>(at, end, most, q, video, run, r);
        case video_codec::raw: return take_quick_frames<video_codec::raw>(at, end, most, q, video, run, r);
        case video_codec::unknown: break;
    }
    return take_quick_frames<video_codec::unknown>(at, end, most, q, video, run, r);
}

// The copy into `writer`, or with none only counted.
copy_result copy_into(byte_source& source, const rebuild_input& input, vavi_writer* writer, progress_meter& meter,
                      chunk_list* spent = nullptr);

}  // namespace

copy_result copy_chunks(byte_source& source, const rebuild_input& input, vavi_writer& writer, progress_meter& meter) {
    return copy_into(source, input, &writer, meter);
}

copy_result copy_chunks(byte_source& source, const rebuild_input& input, vavi_writer& writer) {
    progress_meter silent;
    return copy_into(source, input, &writer, silent);
}

copy_result copy_chunks_once(byte_source& source, rebuild_input& input, vavi_writer& writer, progress_meter& meter) {
    return copy_into(source, input, &writer, meter, &input.knowledge.chunks);
}

copy_result count_chunks(byte_source& source, const rebuild_input& input, progress_meter& meter) {
    return copy_into(source, input, nullptr, meter);
}

namespace {

copy_result copy_into(byte_source& source, const rebuild_input& input, vavi_writer* writer, progress_meter& meter,
                      chunk_list* spent) {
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
    std::vector<sound_clock> clocks = clocks_for(plan, input.knowledge.input_size);
    std::vector<stream_silence> silence(plan.audio.size());
    sound_clock* picture_clock = nullptr;
    for (std::size_t i = 0; i < plan.audio.size(); ++i) {
        if (clocks[i].keeps_pictures) picture_clock = &clocks[i];
        const int out = plan.audio[i].output_stream;
        if (out < 0) continue;
        const std::vector<unsigned char>& format = plan.layout.streams[static_cast<std::size_t>(out)].format;
        silence[i].format = parse_wave_format(format.data(), format.size());
        silence[i].pcm = silence_is_pcm(silence[i].format);
    }
    const double frame_time = static_cast<double>(video.rate.den) / video.rate.num;
    // Undated sound that the idx1 dates against the pictures: how far its
    // first chunk found comes after the first picture found, and the empty
    // frames before the first picture where it came before.
    std::vector<bool> dated_by_index(plan.audio.size(), false);
    std::vector<double> index_gap(plan.audio.size(), 0);
    std::int64_t first_empty = 0;
    const std::vector<lost_start>& lost = input.knowledge.lost_before;
    for (std::size_t i = 0; i < plan.audio.size(); ++i) {
        const int out = plan.audio[i].output_stream;
        if (out < 0 || !plan.audio[i].start_from_video || video.input_stream < 0) continue;
        dated_by_index[i] = gap_from_index(headers[static_cast<std::size_t>(out)], frame_time,
                                           lost[static_cast<std::size_t>(video.input_stream)],
                                           lost[static_cast<std::size_t>(plan.audio[i].input_stream)], index_gap[i]);
        if (dated_by_index[i] && clocks[i].keeps_pictures) {
            clocks[i].undated = false;
            if (index_gap[i] < 0) first_empty = std::min(static_cast<std::int64_t>(-index_gap[i] / frame_time + 0.5), clocks[i].budget);
            clocks[i].budget -= first_empty;
        }
    }
    // Video chunks left out before the first picture written: the
    // pictures start that much later in the source.
    std::int64_t left_out_first = -1;
    std::size_t listed = 0;
    // Small frames go into the writer's run of chunks, with no call each;
    // everything else that uses the writer ends the run first and starts
    // another after it.
    vavi_frame_run run;
    bool running = false;
    auto end_run = [&]() {
        if (running) vavi_end_frame_run(*writer, run);
        running = false;
    };
    // The video alone, with no empty frame to put between the pictures:
    // the output's first movi list ends where every video chunk of the
    // list puts it, unless some are left out. The writer, told so, writes
    // the idx1 entries ahead, while the copy goes on.
    const chunk_census& census = input.knowledge.census;
    if (writer != nullptr && plan.layout.streams.size() == 1 && picture_clock == nullptr && first_empty == 0 &&
        video.input_stream >= 0 && census.of_chunks == input.knowledge.chunks.size()) {
        const stream_census& s = census.streams[static_cast<std::size_t>(video.input_stream)];
        vavi_foresee_chunks(*writer, s.frames, s.frame_bytes, s.odd_frames);
    }
    // Set behind each small frame that the general path puts in the run.
    quick_range quick;
    const auto chunks_end = input.knowledge.chunks.end();
    for (auto at = input.knowledge.chunks.begin(); at != chunks_end; ++at) {
        if (quick.length != 0) {
            // As many as come before the list is next freed behind the copy.
            const std::size_t most = spent != nullptr ? 0xFFFF - (listed & 0xFFFF) : static_cast<std::size_t>(-1);
            const std::int64_t before = r.at_chunk;  // every chunk taken is counted there
            at = take_quick_frames(at, chunks_end, most, quick, video, run, r);
            listed += static_cast<std::size_t>(r.at_chunk - before);
            quick.length = 0;
            if (at == chunks_end) break;
        }
        const stream_chunk& c = *at;
        // The blocks of the list behind this chunk, now and then.
        if (spent != nullptr && (++listed & 0xFFFF) == 0) spent->release_before(listed - 1);
        for (sound_clock& clock : clocks) clock_passes(clock, c.resynced, c.opens_movi);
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
            if (c.header_lost) continue;  // counted with the chunks whose header is lost
            if (audio) {
                r.audio[static_cast<std::size_t>(audio_of[c.stream])].too_large += 1;
            } else {
                r.too_large += 1;
            }
            continue;
        }
        payload_lost lost = payload_lost::no;
        std::size_t held = 0;
        const unsigned char* data = payload(source, c, buffer, lost, held);
        if (audio) {
            end_run();
            const std::size_t a = static_cast<std::size_t>(audio_of[c.stream]);
            if (data == nullptr) {
                (lost == payload_lost::input_shrank ? r.audio[a].input_shrank : r.audio[a].unreadable) += 1;
                continue;
            }
            const int out = plan.audio[a].output_stream;
            const bool first = r.audio[a].chunks == 0;
            std::int32_t start = 0;
            avi_stream_header& header = headers[static_cast<std::size_t>(out)];
            const std::uint32_t unit = silent_unit(silence[a], data, c.size);
            // The start the index gives is silence where the stream has
            // one (players and probes that pass over a stream's start then
            // see it too), else the stream's start.
            avi_stream_header timed = header;
            if (first && dated_by_index[a]) {
                const std::int64_t left_out =
                    left_out_first >= 0 ? left_out_first : r.damaged + r.no_frame + r.unreadable + r.too_large;
                const double after = index_gap[a] + static_cast<double>(first_empty - left_out) * frame_time;
                const std::int32_t index_start = static_cast<std::int32_t>(
                    std::min(std::max(after, 0.0) * header.rate / header.scale + 0.5, 2147483647.0));
                timed.start = index_start;
                const double unit_seconds =
                    unit == 0 ? 0
                    : header.sample_size > 0
                        ? static_cast<double>(unit / static_cast<std::uint32_t>(header.sample_size)) * header.scale / header.rate
                        : static_cast<double>(header.scale) / header.rate;
                const double seconds = static_cast<double>(index_start) * header.scale / header.rate;
                if (unit_seconds > 0 && seconds / unit_seconds < static_cast<double>(clocks[a].silence_budget / unit)) {
                    const auto units = static_cast<std::int64_t>(seconds / unit_seconds + 0.5);
                    clocks[a].silence_budget -= units * unit;
                    const vavi_add_result added = add_silence(writer, out, silence[a], units, c.size, frame_time, r.audio[a]);
                    if (added != vavi_add_result::added) {
                        r.outcome = outcome_of(added);
                        break;
                    }
                    // The clock counts the silence as the stream's start.
                    timed.start = static_cast<std::int32_t>(static_cast<double>(units) * unit_seconds * header.rate / header.scale + 0.5);
                } else {
                    header.start = index_start;
                    if (writer != nullptr) vavi_set_stream_start(*writer, out, header.start);
                }
            } else if (first && plan.audio[a].start_from_video && start_from_video(header, video.rate, r.frames, start)) {
                header.start = start;
                if (writer != nullptr) vavi_set_stream_start(*writer, out, start);
            }
            if (first && !dated_by_index[a]) timed = header;
            const sound_due due = sound_chunk_due(clocks[a], timed, c.size, first, r.frames, frame_time, unit);
            vavi_add_result added = add_empty_frames(writer, due.empty, r);
            if (added == vavi_add_result::added && due.silent > 0) {
                added = add_silence(writer, out, silence[a], due.silent, c.size, frame_time, r.audio[a]);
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
            if (!c.header_lost) (lost == payload_lost::input_shrank ? r.input_shrank : r.unreadable) += 1;
            continue;
        }
        const key_flag indexed = video.index_flags_keys ? c.key : key_flag::unknown;
        frame_check f = check_video_frame(video.codec, data, c.size, indexed, c.loose_end);
        if (c.header_lost && (f.verdict != frame_verdict::frame || !whole_without_header(video.codec, data, c.size))) {
            continue;  // counted with the chunks whose header is lost
        }
        r.from_index += c.header_lost ? 1 : 0;
        if (f.verdict == frame_verdict::damaged ||
            (c.noise_behind && f.verdict == frame_verdict::frame && !whole_before_noise(video.codec, data, c.size))) {
            r.damaged += 1;
            continue;
        }
        if (f.verdict == frame_verdict::no_frame) {
            r.no_frame += 1;
            continue;
        }
        std::int64_t due = picture_clock != nullptr ? picture_due(*picture_clock, r.frames, frame_time) : 0;
        if (r.frames == 0) {
            due += first_empty;
            left_out_first = r.damaged + r.no_frame + r.unreadable + r.too_large;
        }
        // (The run may read vavi_run_frame_max bytes from the frame's start.)
        const bool small = writer != nullptr && due == 0 && c.size >= 1 &&
                           c.size <= static_cast<std::uint32_t>(vavi_run_frame_max) &&
                           held >= static_cast<std::size_t>(vavi_run_frame_max);
        if (small && !running) {
            run = vavi_begin_frame_run(*writer);
            running = true;
        }
        vavi_add_result added = vavi_add_result::added;
        if (!small || !vavi_run_chunk(run, data, static_cast<std::int32_t>(c.size), f.key)) {
            end_run();
            added = add_empty_frames(writer, due, r);
            if (added == vavi_add_result::added) added = add_chunk(writer, 0, data, c.size, f.key);
        } else if (!reads_lost(source, c.offset + 8, held)) {
            // The frames behind this one in the bytes held, up to the
            // progress line's next block, may take the quick path.
            const std::int64_t held_end = c.offset + static_cast<std::int64_t>(held) - static_cast<std::int64_t>(small_frame_max) + 1;
            const std::int64_t end = std::min({held_end, progress_block_limit(meter, 20), c.offset + quick_reach});
            quick.from = c.offset + 1;
            quick.data = data + 1;
            quick.length = end > quick.from ? static_cast<std::uint64_t>(end - quick.from) : 0;
        }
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
    end_run();
    progress_clear(meter);
    return r;
}

}  // namespace
