#include "salvage/salvage_tool.h"

#include <cstring>
#include <new>

#include "base/console_message.h"
#include "base/platform.h"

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
    bool opened = false;
    guard_result g = open_checked_input(input_path, output_path, streams, opened, [&] {
        in = open_in_stream(input_path);
        return in.file.get();
    });
    if (!g.refused() && !opened) {
        say(console, msg::cannot_open_input, input_path.c_str());
        return false;
    }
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
        return interrupted_status(signal);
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
