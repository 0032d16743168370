#include "salvage/salvage_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "base/console_message.h"
#include "salvage/parallel_count.h"
#include "base/read_ahead.h"
#include "base/write_behind.h"

namespace {

// Called once per marker or block; cheap unless the stream has moved on to
// a new block.
void show_progress(progress_meter& meter, const in_stream& in) {
    if (progress_new_block(meter, in.block_end_offset())) progress_update(meter, in.tell(), progress_clock());
}

}  // namespace

std::int64_t count_00dc(in_stream& in, progress_meter& meter) {
    std::int64_t start = in.tell();
    std::int64_t count = 0;
    marker_matcher m;
    progress_start(meter, "Counting markers", progress_clock());
    while (platform::interrupt_signal() == 0 && in.next_block()) {
        show_progress(meter, in);
        const unsigned char* p = in.window();
        const unsigned char* end = p + in.window_size();
        while ((p = find_marker(m, p, end)) != nullptr) ++count;
        in.consume(in.window_size());
    }
    progress_clear(meter);
    in.seek(start);
    return count;
}

std::int64_t count_00dc(in_stream& in) {
    progress_meter silent;
    return count_00dc(in, silent);
}

std::int64_t count_00dc(in_stream& in, progress_meter& meter, const pass_tuning& tuning) {
    std::int64_t size = tuning.threads > 1 && in.file ? platform::file_size(in.file.get()) : -1;
    if (size < 0 || in.error != 0) return count_00dc(in, meter);
    // The ranges are read at their offsets; the stream itself is left as
    // it is, with its block in hand, and nothing of the pass stays in it.
    std::int64_t start = in.tell();
    progress_start(meter, "Counting markers", progress_clock());
    parallel_count_result counted = count_markers_parallel(in.file.get(), start, size - start, tuning.threads,
                                                           tuning.block_size, meter);
    progress_clear(meter);
    if (!counted.counted) return count_00dc(in, meter);
    in.damage.skipped_bytes += counted.damage.skipped_bytes;
    if (in.damage.first_offset < 0) {
        in.damage.first_offset = counted.damage.first_offset;
        in.damage.first_errno = counted.damage.first_errno;
    }
    if (in.error == 0) in.error = counted.error;
    return counted.markers;
}

pass_tuning tuning_for(unsigned cores, std::int64_t input_size) {
    pass_tuning tuning;
    // Below this many bytes a range each is not worth a thread, and ranges
    // much smaller make a cold disk seek between them.
    constexpr std::int64_t least_range = std::int64_t{32} << 20;
    if (input_size < 2 * least_range || cores < 2) return tuning;
    tuning.threads = static_cast<unsigned>(std::min<std::int64_t>(cores, input_size / least_range));
    tuning.block_size = 256 << 10;
    return tuning;
}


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

// Whether the four bytes at p are a whole marker.
bool is_marker(const unsigned char* p) {
    return p[0] == static_cast<unsigned char>(dc[0]) && p[1] == static_cast<unsigned char>(dc[1]) &&
           p[2] == static_cast<unsigned char>(dc[2]) && (p[3] == static_cast<unsigned char>(dc[3]) || p[3] == 'b');
}

// The 32-bit little-endian length behind a marker. Bytes missing at the
// end of the input count as 0xFF, so a cut-off length is negative.
std::int32_t read_frame_size(in_stream& in) {
    if (in.window_size() >= 4) {
        const unsigned char* b = in.window();
        in.consume(4);
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) |
                                         static_cast<std::uint32_t>(b[1]) << 8 |
                                         static_cast<std::uint32_t>(b[2]) << 16 |
                                         static_cast<std::uint32_t>(b[3]) << 24);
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

// What stops the pass when the writer does not take a frame.
salvage_outcome outcome_of(vavi_add_result refused) {
    switch (refused) {
        case vavi_add_result::added:  // not a refusal; never passed here
        case vavi_add_result::invalid:
            return salvage_outcome::frame_refused;
        case vavi_add_result::size_limit:
            return salvage_outcome::size_limit;
        case vavi_add_result::frame_limit:
            return salvage_outcome::frame_limit;
        case vavi_add_result::out_of_memory:
            return salvage_outcome::out_of_memory;
        case vavi_add_result::write_failed:  // closing reports the write
            return salvage_outcome::completed;
    }
    return salvage_outcome::frame_refused;
}

// Closes the output and settles the outcome: a read error is reported when
// nothing stopped the pass before, and a failed write outweighs anything
// else, since the file is then not whole.
void finish(salvage_result& result, std::unique_ptr<vavi_writer> writer, const in_stream& in) {
    if (in.error != 0 && result.outcome == salvage_outcome::completed) {
        result.outcome = salvage_outcome::read_failed;
        result.error = in.error;
    }
    int write_error = vavi_close(std::move(writer));
    if (write_error != 0) {
        result.outcome = salvage_outcome::write_failed;
        result.error = write_error;
    }
}

}  // namespace

namespace {

// A frame's bytes when they are not all in the block in hand. Taken
// before the writer starts the file, so that running out of memory here
// leaves no header behind; the pages of it that no such frame reaches
// cost nothing.
byte_block frame_scratch() {
    byte_block scratch;
    scratch.resize(max_frame_length);
    return scratch;
}

// The bad-size lines of the rebuild. A pass that writes its output itself
// stops right after the marker during which a write failed, so it prints
// no line for a later marker. With a writer thread behind the output the
// pass learns of a failed write later, when it may have gone past more
// markers; so there each line waits until every buffer handed over before
// its marker has reached the file, and a pass that learns of a failure
// goes back to the marker during which the failed buffer was handed over.
struct rebuild_console {
    std::FILE* console;
    progress_meter& meter;
    write_behind* behind = nullptr;  // null: nothing waits

    struct line {
        std::uint64_t after_buffers;  // handed over before its marker
        std::int32_t size;
        std::int64_t marker;
    };
    std::vector<line> waiting;  // a ring of lines that wait
    std::size_t first_waiting = 0;
    std::size_t waiting_count = 0;
    // The marker during which each buffer not yet written was handed
    // over, by buffer number modulo the ring's size; more buffers than the
    // writer holds are never outstanding.
    std::vector<std::int64_t> handed_over_at;

    rebuild_console(std::FILE* c, progress_meter& m, write_behind* b, std::size_t buffers)
        : console(c), meter(m), behind(b) {
        if (behind != nullptr) {
            waiting.resize(1024);
            handed_over_at.resize(2 * buffers + 4);
        }
    }

    void print(std::int32_t size, std::int64_t marker) {
        progress_clear(meter);
        say(console, msg::bad_frame_size, size, marker);
    }

    // Prints the lines whose buffers have all been written.
    void print_settled(std::uint64_t written) {
        while (waiting_count > 0 && waiting[first_waiting].after_buffers <= written) {
            const line& l = waiting[first_waiting];
            print(l.size, l.marker);
            first_waiting = (first_waiting + 1) % waiting.size();
            --waiting_count;
        }
    }

    void bad_size(std::int32_t size, std::int64_t marker) {
        if (behind == nullptr) {
            print(size, marker);
            return;
        }
        std::uint64_t taken = behind->taken();
        print_settled(behind->written());
        if (waiting_count == 0 && behind->written() >= taken) {
            print(size, marker);
            return;
        }
        if (waiting_count == waiting.size()) {
            behind->wait_for(waiting[first_waiting].after_buffers);
            print_settled(behind->written());
            if (waiting_count == waiting.size()) return;  // a write failed: no more lines
        }
        waiting[(first_waiting + waiting_count) % waiting.size()] = {taken, size, marker};
        ++waiting_count;
    }

    // Notes the buffers handed over during `marker`, from `before` on.
    void handed_over(std::uint64_t before, std::int64_t marker) {
        if (behind == nullptr) return;
        for (std::uint64_t n = before + 1; n <= behind->taken(); ++n) {
            handed_over_at[n % handed_over_at.size()] = marker;
        }
    }

    // After each marker: prints what has settled; true, with `markers`
    // set to where a pass writing for itself would have stopped, when a
    // buffer failed.
    bool write_failed(std::int64_t& markers) {
        if (behind == nullptr) return false;
        std::uint64_t failed = behind->failed_buffer();
        print_settled(failed != 0 ? failed - 1 : behind->written());
        if (failed == 0) return false;
        waiting_count = 0;
        markers = handed_over_at[failed % handed_over_at.size()] + 1;
        return true;
    }
};

// Moves the stream past each marker and hands the frames to the writer
// until the input ends or something stops the pass.
void rebuild(in_stream& in, vavi_writer& writer, rebuild_console& out, progress_meter& meter,
             unsigned char* scratch, salvage_result& result) {
    marker_matcher m;
    progress_start(meter, "Rebuilding", progress_clock());
    for (bool found = next_marker(in, m, meter); found;) {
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
        if (out.write_failed(result.markers) || writer.out.error != 0) break;
        if (platform::interrupt_signal() != 0) break;
        // The matcher stands at 0 behind a marker's size field or frame, so
        // a marker right there (chunks back to back) takes four bytes to see.
        if (in.window_size() >= 4 && is_marker(in.window())) {
            in.consume(4);
            show_progress(meter, in);
            continue;
        }
        found = next_marker(in, m, meter);
    }
    // Stopped by an interruption, not by the end of the input.
    if (int signal = platform::interrupt_signal(); signal != 0 && result.outcome == salvage_outcome::completed &&
                                                   in.error == 0 && in.next_block()) {
        result.outcome = salvage_outcome::interrupted;
        result.signal = signal;
    }
    progress_clear(meter);
}

// The threads of a rebuild that overlaps reading, scanning and writing.
// With three processors or more: a reader ahead of the pass and a writer
// behind it. With two the pass reads for itself: three busy threads on two
// processors spend more on taking turns than the reader saves, and the
// buffers stay within the memory of the sequential pass plus one.
// The reader's blocks are four times the counting ranges' (1 MiB against
// 256 KiB): it hands over a block at a time, and larger blocks mean fewer
// waits (with 256 KiB blocks the rebuild took 1.2 to 1.4 times the copy,
// with 1 MiB blocks about 1.0), while the ranges' smaller blocks stay in
// each processor's cache for the scan.
constexpr std::size_t read_ahead_blocks = 4;
constexpr std::size_t read_ahead_block_factor = 4;
std::size_t write_behind_buffers(const pass_tuning& tuning) { return tuning.threads >= 3 ? 3 : 2; }

// A reader thread ahead of the rebuild and a writer thread behind it.
// Destroying them stops both; the writer's file must still be open then.
struct rebuild_threads {
    std::unique_ptr<write_behind> behind;
    std::unique_ptr<read_ahead> ahead;
    std::unique_ptr<rebuild_console> console;
};

// Starts the threads and attaches them to the streams; false, with none
// left running, when the memory or the threads cannot be had.
bool start_threads(rebuild_threads& t, in_stream& in, vavi_writer& writer, std::FILE* console,
                   progress_meter& meter, const pass_tuning& tuning) {
    try {
        t.behind = std::make_unique<write_behind>(writer.out.file.get(), writer.out.buffer.size(),
                                                  write_behind_buffers(tuning));
        if (tuning.threads >= 3) {
            t.ahead = std::make_unique<read_ahead>(in.file.get(), in.tell(), read_ahead_block_factor * tuning.block_size,
                                                   read_ahead_blocks);
        }
        t.console = std::make_unique<rebuild_console>(console, meter, t.behind.get(), write_behind_buffers(tuning));
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    if (!t.console) {
        t.ahead.reset();
        t.behind.reset();
        return false;
    }
    if (t.ahead) in.attach_feed(*t.ahead);
    writer.out.sink = t.behind.get();
    return true;
}

// After the pass: every line and failure settles before the file is
// completed (by the writer thread still), and the input is read here again.
void settle_threads(rebuild_threads& t, in_stream& in, salvage_result& result) {
    t.behind->drain();
    std::int64_t markers = result.markers;
    if (t.console->write_failed(markers)) result.markers = markers;
    in.detach_feed();
    t.ahead.reset();
}

// The pass itself, into the writer just opened; null when it could not be.
salvage_result salvage_into(in_stream& in, std::unique_ptr<vavi_writer> writer, byte_block scratch,
                            std::FILE* console, progress_meter& meter, const pass_tuning& tuning) {
    salvage_result result;
    if (!writer) {
        result.outcome = salvage_outcome::create_failed;
        result.error = errno;
        return result;
    }
    // Declared after the writer, so that on the way out the threads stop
    // before the writer's file is closed.
    rebuild_threads threads;
    if (tuning.threads > 1 && platform::file_size(in.file.get()) >= 0 &&
        start_threads(threads, in, *writer, console, meter, tuning)) {
        rebuild(in, *writer, *threads.console, meter, scratch.data(), result);
        settle_threads(threads, in, result);
    } else {
        rebuild_console alone(console, meter, nullptr, 0);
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

std::int64_t output_limit_gib(const vavi_limits& limits) {
    std::int64_t parts = std::max<std::int64_t>(limits.max_parts, 1);
    return (limits.first_riff + (parts - 1) * limits.avix) >> 30;
}

int report_salvage(const salvage_result& r, const std::string& input_path,
                   const std::string& output_path, std::FILE* console) {
    switch (r.outcome) {
        case salvage_outcome::completed:
            return 0;
        case salvage_outcome::create_failed:
            // The writer also fails to open when its first index cannot be
            // allocated; the file is then empty.
            if (r.error == ENOMEM) {
                say(console, msg::out_of_memory);
            } else {
                say(console, msg::cannot_create_output, output_path.c_str(), std::strerror(r.error));
            }
            return 1;
        case salvage_outcome::read_failed:
            say(console, msg::cannot_read_input, input_path.c_str(), std::strerror(r.error));
            return 1;
        case salvage_outcome::write_failed:
            say(console, msg::cannot_write_output, output_path.c_str(), std::strerror(r.error));
            return 1;
        case salvage_outcome::size_limit:
            say(console, msg::size_limit, output_limit_gib(vavi_limits{}), r.markers);
            return 1;
        case salvage_outcome::frame_limit:
            say(console, msg::frame_limit, vavi_limits{}.max_frames, r.markers);
            return 1;
        case salvage_outcome::interrupted:
            say(console, msg::interrupted_at, r.markers);
            return 128 + r.signal;
        case salvage_outcome::out_of_memory:
            say(console, msg::out_of_memory_at, r.markers);
            return 1;
        case salvage_outcome::frame_refused:
            say(console, msg::frame_refused, r.markers);
            return 1;
    }
    return 1;
}

int report_damage(const read_damage& damage, const std::string& input_path, std::FILE* console) {
    if (damage.skipped_bytes == 0) return 0;
    say(console, msg::unreadable, damage.skipped_bytes, input_path.c_str(), damage.first_offset,
        std::strerror(damage.first_errno));
    return 1;
}

namespace {

// The meter of a run: a line on standard error when that is a terminal and
// the input is large, otherwise one that shows nothing.
progress_meter meter_for(const in_stream& in) {
    progress_meter meter;
    std::int64_t input_size = platform::file_size(in.file.get());
    if (progress_wanted(platform::stderr_is_terminal(), input_size)) {
        meter.stream = stderr;
        meter.total = input_size;
    }
    return meter;
}

// Opens the input and makes the checks that need nothing but the paths
// and the open input. False, with the reason printed, when the run cannot
// go on.
bool open_input(in_stream& in, const std::string& input_path, const std::string& output_path,
                const console_streams& streams, std::FILE* console) {
    guard_result g = check_input_path(input_path);
    if (!g.refused()) {
        in = open_in_stream(input_path);
        if (!in.file) {
            say(console, msg::cannot_open_input, input_path.c_str());
            return false;
        }
        g = guard_input(in.file.get());
    }
    if (!g.refused()) g = check_output_path(in.file.get(), output_path, streams);
    print_refusal(console, salvage_refusals, g, input_path, output_path);
    return !g.refused();
}

int run(const std::string& input_path, const std::string& output_path, std::FILE* console) {
    // The progress line goes to standard error.
    const console_streams streams{console, stderr};
    in_stream in;
    if (!open_input(in, input_path, output_path, streams, console)) return 1;
    progress_meter meter = meter_for(in);
    const pass_tuning tuning = tuning_for(platform::usable_cores(), platform::file_size(in.file.get()));

    std::int64_t count = count_00dc(in, meter, tuning);
    if (int signal = platform::interrupt_signal(); signal != 0) {
        say(console, msg::interrupted_counting);
        return 128 + signal;
    }
    if (in.error != 0) {
        say(console, msg::cannot_read_input, input_path.c_str(), std::strerror(in.error));
        report_damage(in.damage, input_path, console);
        return 1;
    }
    say(console, msg::found, count);
    // Each pass meets the bad spots anew; the last pass's are reported.
    read_damage counted = in.damage;
    in.damage = {};
    if (count < min_markers_to_fix) {
        say(console, msg::not_enough, count);
        return report_damage(counted, input_path, console);
    }

    say(console, msg::making);
    guarded_output out = open_guarded_output(in.file.get(), output_path, streams);
    if (out.result.refused()) {
        print_refusal(console, salvage_refusals, out.result, input_path, output_path);
        return 1;
    }
    salvage_result r = fix_avi(in, out_stream_on(std::move(out.file)), console, vavi_limits{}, meter, tuning);
    int status = report_salvage(r, input_path, output_path, console);
    int damaged = report_damage(in.damage, input_path, console);
    return status != 0 ? status : damaged;
}

}  // namespace

int run_salvage_tool(const std::vector<std::string>& args, std::FILE* console) {
    if (args.size() != 3) {
        say(console, msg::usage, args.empty() ? "avisalvage" : args[0].c_str());
        return 0;
    }
    try {
        return run(args[1], args[2], console);
    } catch (const std::bad_alloc&) {
        say(console, msg::out_of_memory);
        return 1;
    }
}
