/*
 * Formats a pass's progress as text and redraws it in place with carriage returns. The meter
 * carries the start time, the last drawing time and the visible width from call to call, so
 * progress_start must come before the first progress_update of a pass. Callers supply the time, on
 * one clock throughout.
 */
#include "base/progress.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>

bool progress_wanted(bool stderr_is_terminal, std::int64_t input_size) {
    return stderr_is_terminal && input_size > progress_min_input;
}

std::string progress_text(const char* pass, std::int64_t done, std::int64_t total, double seconds,
                          bool time_left) {
    // An empty input counts as 100%, which also avoids dividing by zero.
    std::int64_t percent = total > 0 ? std::min<std::int64_t>(100, done * 100 / total) : 100;
    double rate = seconds > 0 ? static_cast<double>(done) / 1e6 / seconds : 0;
    char line[120];
    std::snprintf(line, sizeof line, " %3" PRId64 "%%  %.0f MB/s", percent, rate);
    std::string text = std::string(pass) + line;
    if (time_left && done > 0 && total > done && seconds > 0) {
        // With 250 of 1000 bytes done in 10 s, 10 * 750 / 250 gives 30, shown as "0:30"; adding
        // 0.5 rounds to the nearest second.
        const auto left = static_cast<std::int64_t>(seconds * static_cast<double>(total - done) / static_cast<double>(done) + 0.5);
        if (left >= 3600) {
            std::snprintf(line, sizeof line, "  %" PRId64 ":%02d:%02d left", left / 3600, static_cast<int>(left / 60 % 60),
                          static_cast<int>(left % 60));
        } else {
            std::snprintf(line, sizeof line, "  %d:%02d left", static_cast<int>(left / 60), static_cast<int>(left % 60));
        }
        text += line;
    }
    return text;
}

double progress_clock() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void progress_start(progress_meter& meter, const char* pass, double now) {
    meter.pass = pass;
    meter.started = now;
    // Counts as a drawing, so a pass shorter than progress_interval shows nothing.
    meter.shown = now;
    meter.seen_end = -1;
}

void progress_update(progress_meter& meter, std::int64_t done, double now) {
    if (meter.stream == nullptr || now - meter.shown < progress_interval) return;
    std::string line = progress_text(meter.pass, done, meter.total, now - meter.started, meter.time_left);
    // Spaces cover what is left of a longer earlier line.
    std::size_t width = line.size();
    // The width was taken before padding: after 40 characters, a 35-character line is written as
    // 40 but remembered as 35.
    if (line.size() < meter.width) line.append(meter.width - line.size(), ' ');
    std::fprintf(meter.stream, "\r%s", line.c_str());
    std::fflush(meter.stream);
    meter.width = width;
    meter.shown = now;
}

void progress_clear(progress_meter& meter) {
    if (meter.stream == nullptr || meter.width == 0) return;
    std::fprintf(meter.stream, "\r%s\r", std::string(meter.width, ' ').c_str());
    std::fflush(meter.stream);
    meter.width = 0;
}
