/*
 * Turns a damage record into one console message; `format` must take its four values in the order
 * passed here.
 */
#include "base/unreadable_report.h"

#include <cstring>

#include "base/console_message.h"

bool report_unreadable(std::FILE* console, const char* format, const read_damage& damage, const std::string& path) {
    if (damage.skipped_bytes == 0) return false;
    say(console, format, damage.skipped_bytes, path.c_str(), damage.first_offset, std::strerror(damage.first_errno));
    return true;
}
