/*
 * Turns the end of a run into console messages and an exit status. After a rebuild the driver
 * calls report_salvage, then report_damage, and returns the first status that is not 0. A
 * completed rebuild therefore still ends in 1 when parts of the input were unreadable.
 */
#include "salvage/salvage_report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/console_message.h"
#include "base/unreadable_report.h"
#include "salvage/salvage_messages.h"

std::int64_t output_limit_gib(const vavi_limits& limits) {
    // The writer opens its first RIFF chunk whatever max_parts says, so 0 counts as 1. With 1 GiB
    // for first_riff and for avix, 3 parts give 1 + 2 * 1 = 3.
    std::int64_t parts = std::max<std::int64_t>(limits.max_parts, 1);
    return (limits.first_riff + (parts - 1) * limits.avix) >> 30;
}

int report_salvage(const salvage_result& r, const std::string& input_path,
                   const std::string& output_path, std::FILE* console) {
    switch (r.outcome) {
        case run_outcome::completed:
            return 0;
        case run_outcome::create_failed:
            // The writer also fails to open when its first index cannot be
            // allocated; the file is then empty.
            if (r.error == ENOMEM) {
                say(console, msg::out_of_memory);
            } else {
                say(console, msg::cannot_create_output, output_path.c_str(), std::strerror(r.error));
            }
            return 1;
        case run_outcome::read_failed:
            say(console, msg::cannot_read_input, input_path.c_str(), std::strerror(r.error));
            return 1;
        case run_outcome::write_failed:
            say(console, msg::cannot_write_output, output_path.c_str(), std::strerror(r.error));
            return 1;
        case run_outcome::size_limit:
            // The result does not carry its limits, so this figure holds only while the driver
            // passes default vavi_limits to fix_avi.
            say(console, msg::size_limit, output_limit_gib(vavi_limits{}), r.markers);
            return 1;
        case run_outcome::frame_limit:
            say(console, msg::frame_limit, vavi_limits{}.max_frames, r.markers);
            return 1;
        case run_outcome::interrupted:
            say(console, msg::interrupted_at, r.markers);
            return interrupted_status(r.signal);
        case run_outcome::out_of_memory:
            say(console, msg::out_of_memory_at, r.markers);
            return 1;
        case run_outcome::refused:
            say(console, msg::frame_refused, r.markers);
            return 1;
    }
    // Reached only by a value without a case; leaving out a default label lets compilers warn
    // about a new outcome.
    return 1;
}

int report_damage(const read_damage& damage, const std::string& input_path, std::FILE* console) {
    return report_unreadable(console, msg::unreadable, damage, input_path) ? 1 : 0;
}
