#include "salvage_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "console_message.h"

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
// leaves no header behind.
std::unique_ptr<unsigned char[]> frame_scratch() { return std::make_unique<unsigned char[]>(max_frame_length); }

// The pass itself, into the writer just opened; null when it could not be.
salvage_result salvage_into(in_stream& in, std::unique_ptr<vavi_writer> writer,
                            std::unique_ptr<unsigned char[]> scratch, std::FILE* console,
                            progress_meter& meter) {
    salvage_result result;
    if (!writer) {
        result.outcome = salvage_outcome::create_failed;
        result.error = errno;
        return result;
    }

    marker_matcher m;
    progress_start(meter, "Rebuilding", progress_clock());
    while (next_marker(in, m, meter)) {
        std::int32_t size = read_frame_size(in);
        if (in.error != 0) break;
        if (size < 1 || size > max_frame_length) {
            progress_clear(meter);
            say(console, msg::bad_frame_size, size, result.markers);
        } else {
            const unsigned char* frame = take_frame(in, size, scratch.get());
            if (frame == nullptr) break;
            vavi_add_result added = vavi_add_frame(*writer, frame, size);
            if (added != vavi_add_result::added) {
                result.outcome = outcome_of(added);
                break;
            }
        }
        result.markers += 1;
        // A full disk will not empty itself: stop reading.
        if (writer->out.error != 0) break;
        if (platform::interrupt_signal() != 0) break;
    }
    // Stopped by an interruption, not by the end of the input.
    if (int signal = platform::interrupt_signal(); signal != 0 && result.outcome == salvage_outcome::completed &&
                                                   in.error == 0 && in.next_block()) {
        result.outcome = salvage_outcome::interrupted;
        result.signal = signal;
    }
    progress_clear(meter);
    finish(result, std::move(writer), in);
    return result;
}

}  // namespace

salvage_result fix_avi(in_stream& in, const std::string& output_path, std::FILE* console,
                       const vavi_limits& limits, progress_meter& meter) {
    auto scratch = frame_scratch();
    auto writer = vavi_open(output_path, salvage_width, salvage_height, salvage_codec, salvage_rate, nullptr, limits);
    return salvage_into(in, std::move(writer), std::move(scratch), console, meter);
}

salvage_result fix_avi(in_stream& in, out_stream out, std::FILE* console, const vavi_limits& limits,
                       progress_meter& meter) {
    auto scratch = frame_scratch();
    auto writer =
        vavi_open(std::move(out), salvage_width, salvage_height, salvage_codec, salvage_rate, nullptr, limits);
    return salvage_into(in, std::move(writer), std::move(scratch), console, meter);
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

    std::int64_t count = count_00dc(in, meter);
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
    salvage_result r = fix_avi(in, out_stream_on(std::move(out.file)), console, vavi_limits{}, meter);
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
