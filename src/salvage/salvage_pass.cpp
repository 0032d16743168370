#include "salvage/salvage_pass.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "base/little_endian.h"
#include "base/platform.h"
#include "salvage/bad_size_lines.h"
#include "salvage/marker_scan.h"
#include "salvage/pass_progress.h"

namespace {

// Moves the stream just past the next marker. False when the input ends
// (or fails) first, or when an interruption arrives (checked per block).
bool next_marker(in_stream& in, marker_matcher& m, progress_meter& meter) {
    while (in.window_size() != 0 || (platform::interrupt_signal() == 0 && in.next_block())) {
        show_progress(meter, in);
        const unsigned char* window = in.window();
        const unsigned char* hit = find_marker(m, window, window + in.window_size());
        if (hit != nullptr) {
            in.consume(static_cast<std::size_t>(hit - window));
            return true;
        }
        in.consume(in.window_size());
    }
    return false;
}

// Whether the four bytes at p are a whole marker: "00dc" or "00db", which
// differ in the lowest bit of their last byte alone.
bool is_marker(const unsigned char* p) {
    static_assert((dc[3] | 1) == dc[3] && (dc[3] & ~1) == 'b', "the two markers differ in one bit");
    return (get_le32(p) | std::uint32_t{1} << 24) == get_le32(dc);
}

// The 32-bit little-endian length behind a marker. Bytes missing at the
// end of the input count as 0xFF, so a cut-off length is negative.
std::int32_t read_frame_size(in_stream& in) {
    if (in.window_size() >= 4) {
        const unsigned char* b = in.window();
        in.consume(4);
        return static_cast<std::int32_t>(get_le32(b));
    }
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        int byte = in.get();
        if (byte < 0) byte = 0xFF;
        bits |= static_cast<std::uint32_t>(byte) << (8 * i);
    }
    return static_cast<std::int32_t>(bits);
}

// The `size` bytes of the frame at the stream's position: in place when
// they lie wholly in the block in hand, else copied into `scratch`. A
// frame cut off by the end of the input keeps its declared length; its
// missing tail is zeros. Null on a read error.
const unsigned char* take_frame(in_stream& in, std::int32_t size, unsigned char* scratch) {
    auto wanted = static_cast<std::size_t>(size);
    if (in.window_size() >= wanted) {
        const unsigned char* frame = in.window();
        in.consume(wanted);
        return frame;
    }
    std::size_t got = in.read(scratch, wanted);
    if (in.error != 0) return nullptr;
    std::memset(scratch + got, 0, wanted - got);
    return scratch;
}

// Closes the output and settles the outcome: a read error is reported when
// nothing stopped the pass before, and a failed write outweighs anything
// else, since the file is then not whole.
void finish(salvage_result& result, vavi_writer_ptr writer, const in_stream& in) {
    if (in.error != 0 && result.outcome == run_outcome::completed) {
        result.outcome = run_outcome::read_failed;
        result.error = in.error;
    }
    close_writer(std::move(writer), result.outcome, result.error);
}

// A frame's bytes when they are not all in the block in hand. Taken
// before the writer starts the file, so that running out of memory here
// leaves no header behind; the pages of it that no such frame reaches
// cost nothing.
byte_block frame_scratch() {
    byte_block scratch;
    scratch.resize(max_frame_length);
    return scratch;
}

// How a run of frames_in_window ended.
enum class run_end {
    general,  // at a marker that the general path takes
    scan,     // behind a frame with no marker right after it
    stop,     // the pass stops
};

// From just past a marker: the frames that lie wholly in the window and
// follow one another directly, each behind its marker (chunks back to
// back), handed to the writer one after another, with the per-marker work
// of the general path reduced to what a frame in hand needs. Stops at the
// first marker whose length is not valid or whose frame is not all in the
// window, and behind the first frame that no marker follows. Leaves the
// stream where the run ended; markers counts the frames added.
// `behind_thread`: whether a writer thread is behind the output
// (out.behind), which the hand-overs of each frame are noted for.
//
// A small frame with vavi_run_frame_max bytes of the window from its start
// goes into the writer's run of frames, which hands nothing over and
// cannot fail; the others take vavi_add_frame.
template <bool behind_thread>
run_end frames_in_window(in_stream& in, vavi_writer& writer, bad_size_lines& out, salvage_result& result) {
    const unsigned char* const start = in.window();
    const unsigned char* const end = start + in.window_size();
    const unsigned char* p = start;
    write_behind* const behind = out.behind;
    std::int64_t markers = result.markers;
    run_end how = run_end::general;
    vavi_frame_run run = vavi_begin_frame_run(writer);
    while (end - p >= 4) {
        // A valid length is 1 to max_frame_length: as an unsigned number,
        // one less is below max_frame_length.
        const std::uint32_t field = get_le32(p);
        if (field - 1 >= static_cast<std::uint32_t>(max_frame_length) ||
            static_cast<std::size_t>(end - p) - 4 < field) {
            break;
        }
        const auto size = static_cast<std::int32_t>(field);
        if (end - p - 4 >= vavi_run_frame_max && vavi_run_frame(run, p + 4, size)) {
            p += 4 + field;
            markers += 1;
        } else {
            vavi_end_frame_run(writer, run);
            const std::uint64_t before = behind_thread ? behind->taken() : 0;
            const vavi_add_result added = vavi_add_frame(writer, p + 4, size);
            if (behind_thread && behind->taken() != before) out.handed_over(before, markers);
            run = vavi_begin_frame_run(writer);
            p += 4 + field;
            if (added != vavi_add_result::added) {
                if (added == vavi_add_result::write_failed) {
                    // A pass writing for itself would have stopped before.
                    std::int64_t stopped = markers;
                    out.write_failed(stopped);
                    markers = stopped;
                } else {
                    result.outcome = outcome_of(added);
                }
                how = run_end::stop;
                break;
            }
            markers += 1;
            // A full disk will not empty itself: stop reading.
            if (vavi_error(writer) != 0) {
                how = run_end::stop;
                break;
            }
        }
        // The matcher stands at 0 behind a frame, so a marker right there
        // takes four bytes to see.
        if (end - p < 4 || !is_marker(p)) {
            how = run_end::scan;
            break;
        }
        p += 4;
    }
    vavi_end_frame_run(writer, run);
    in.consume(static_cast<std::size_t>(p - start));
    result.markers = markers;
    return how;
}

// Moves the stream past each marker and hands the frames to the writer
// until the input ends or something stops the pass. Failed writes behind
// the stream and interruptions are looked for after each run of frames in
// the window and after each marker of the general path: a run lasts
// about a millisecond.
void rebuild(in_stream& in, vavi_writer& writer, bad_size_lines& out, progress_meter& meter,
             unsigned char* scratch, salvage_result& result) {
    marker_matcher m;
    progress_start(meter, "Rebuilding", progress_clock());
    for (bool found = next_marker(in, m, meter); found;) {
        const run_end run = out.behind != nullptr ? frames_in_window<true>(in, writer, out, result)
                                                  : frames_in_window<false>(in, writer, out, result);
        if (run == run_end::stop || out.write_failed(result.markers) || platform::interrupt_signal() != 0) break;
        if (run == run_end::scan) {
            found = next_marker(in, m, meter);
            continue;
        }
        // A marker whose length or frame reaches past the window, or whose
        // length is not valid.
        std::int32_t size = read_frame_size(in);
        if (in.error != 0) break;
        if (size < 1 || size > max_frame_length) {
            out.bad_size(size, result.markers);
        } else {
            const unsigned char* frame = take_frame(in, size, scratch);
            if (frame == nullptr) break;
            std::uint64_t before = out.behind != nullptr ? out.behind->taken() : 0;
            vavi_add_result added = vavi_add_frame(writer, frame, size);
            out.handed_over(before, result.markers);
            if (added == vavi_add_result::write_failed) {
                // A pass writing for itself would have stopped before.
                out.write_failed(result.markers);
                break;
            }
            if (added != vavi_add_result::added) {
                result.outcome = outcome_of(added);
                break;
            }
        }
        result.markers += 1;
        // A full disk will not empty itself: stop reading.
        if (out.write_failed(result.markers) || vavi_error(writer) != 0) break;
        if (platform::interrupt_signal() != 0) break;
        if (in.window_size() >= 4 && is_marker(in.window())) {
            in.consume(4);
            show_progress(meter, in);
            continue;
        }
        found = next_marker(in, m, meter);
    }
    // Stopped by an interruption, not by the end of the input.
    if (int signal = platform::interrupt_signal(); signal != 0 && result.outcome == run_outcome::completed &&
                                                   in.error == 0 && in.next_block()) {
        result.outcome = run_outcome::interrupted;
        result.signal = signal;
    }
    progress_clear(meter);
}

// The threads of a rebuild and its bad-size lines, which wait for them.
struct rebuild_threads {
    pass_threads threads;
    std::unique_ptr<bad_size_lines> lines;
};

// Starts the threads and attaches them to the streams; false, with none
// left running, when the memory or the threads cannot be had.
bool start_threads(rebuild_threads& t, in_stream& in, vavi_writer& writer, std::FILE* console,
                   progress_meter& meter, const pass_tuning& tuning) {
    try {
        const vavi_output out = vavi_output_of(writer);
        start_pass_threads(t.threads, in, out.file, out.buffer_size, tuning);
        t.lines = std::make_unique<bad_size_lines>(console, meter, t.threads.behind.get(), write_behind_buffers(tuning));
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    if (!t.lines) {
        t.threads.ahead.reset();
        t.threads.behind.reset();
        return false;
    }
    attach_pass_threads(t.threads, in);
    vavi_attach_sink(writer, *t.threads.behind);
    return true;
}

// After the pass: every line and failure settles before the file is
// completed (by the writer thread still), and the input is read here again.
void settle_threads(rebuild_threads& t, in_stream& in, salvage_result& result) {
    t.threads.behind->drain();
    std::int64_t markers = result.markers;
    if (t.lines->write_failed(markers)) result.markers = markers;
    stop_reading_ahead(t.threads, in);
}

// The pass itself, into the writer just opened; null when it could not be.
salvage_result salvage_into(in_stream& in, vavi_writer_ptr writer, byte_block scratch,
                            std::FILE* console, progress_meter& meter, const pass_tuning& tuning) {
    salvage_result result;
    if (!writer) {
        result.outcome = run_outcome::create_failed;
        result.error = errno;
        return result;
    }
    // Declared after the writer, so that on the way out the threads stop
    // before the writer's file is closed.
    rebuild_threads threads;
    if (tuning.threads > 1 && platform::file_size(in.file.get()) >= 0 &&
        start_threads(threads, in, *writer, console, meter, tuning)) {
        rebuild(in, *writer, *threads.lines, meter, scratch.data(), result);
        settle_threads(threads, in, result);
    } else {
        bad_size_lines alone(console, meter, nullptr, 0);
        rebuild(in, *writer, alone, meter, scratch.data(), result);
    }
    finish(result, std::move(writer), in);
    return result;
}

}  // namespace

salvage_result fix_avi(in_stream& in, const std::string& output_path, std::FILE* console,
                       const vavi_limits& limits, progress_meter& meter, const pass_tuning& tuning) {
    auto scratch = frame_scratch();
    auto writer = vavi_open(output_path, salvage_width, salvage_height, salvage_codec, salvage_rate, nullptr, limits);
    return salvage_into(in, std::move(writer), std::move(scratch), console, meter, tuning);
}

salvage_result fix_avi(in_stream& in, const std::string& output_path, std::FILE* console,
                       const vavi_limits& limits, progress_meter& meter) {
    return fix_avi(in, output_path, console, limits, meter, pass_tuning{});
}

salvage_result fix_avi(in_stream& in, out_stream out, std::FILE* console, const vavi_limits& limits,
                       progress_meter& meter, const pass_tuning& tuning) {
    auto scratch = frame_scratch();
    auto writer =
        vavi_open(std::move(out), salvage_width, salvage_height, salvage_codec, salvage_rate, nullptr, limits);
    return salvage_into(in, std::move(writer), std::move(scratch), console, meter, tuning);
}

salvage_result fix_avi(in_stream& in, out_stream out, std::FILE* console, const vavi_limits& limits,
                       progress_meter& meter) {
    return fix_avi(in, std::move(out), console, limits, meter, pass_tuning{});
}

salvage_result fix_avi(in_stream& in, const std::string& output_path, std::FILE* console,
                       const vavi_limits& limits) {
    progress_meter silent;
    return fix_avi(in, output_path, console, limits, silent);
}
