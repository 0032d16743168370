// progress.h: a one-line progress display on standard error for long runs.
//
// The line names the pass, how far it is and how fast it reads, is redrawn
// in place at most every progress_interval seconds and is cleared when the
// pass ends or before other output. A meter without a stream shows
// nothing, so a pass always takes one and never asks whether to draw.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr std::int64_t progress_min_input = std::int64_t{64} << 20;
constexpr double progress_interval = 0.25;

struct progress_meter {
    std::FILE* stream = nullptr;
    const char* pass = "";
    std::int64_t total = 0;      // bytes the pass reads
    double started = 0;          // progress_clock() when the pass began
    double shown = 0;            // when the line was last drawn
    std::size_t width = 0;       // characters of the line now on screen
    std::int64_t seen_end = -1;  // the input block last looked at
    bool time_left = false;      // the line also says how long the pass has to go
};

// A line is worth showing on a terminal, for an input over 64 MiB.
bool progress_wanted(bool stderr_is_terminal, std::int64_t input_size);
// "Counting markers  42%  812 MB/s" (MB of 10^6 bytes); with `time_left`
// also the time the rest takes at the speed so far, "  0:12 left" (and
// hours where it takes one, "  1:02:03 left"), once some of it is done.
std::string progress_text(const char* pass, std::int64_t done, std::int64_t total, double seconds,
                          bool time_left = false);
// Seconds on a steady clock.
double progress_clock();
void progress_start(progress_meter& meter, const char* pass, double now);
// Redraws the line when progress_interval has passed since the last time.
void progress_update(progress_meter& meter, std::int64_t done, double now);
// Clears the line (before other output, and at the end of a pass).
void progress_clear(progress_meter& meter);

// For a pass to ask once per block or marker, so that it looks at the
// clock only when the input has moved on to a new block (identified by
// the offset of its end): true, once for each new block, when the line
// may want redrawing with progress_update.
inline bool progress_new_block(progress_meter& meter, std::int64_t block_end) {
    if (meter.stream == nullptr || block_end == meter.seen_end) return false;
    meter.seen_end = block_end;
    return true;
}

// Where the block after the one progress_new_block last saw begins, for a
// pass that asks with `offset >> shift`: from the start of the block seen
// up to there the ask is false, so a pass may skip it. With no stream it
// is false everywhere.
inline std::int64_t progress_block_limit(const progress_meter& meter, int shift) {
    if (meter.stream == nullptr) return INT64_MAX;
    return (meter.seen_end + 1) << shift;
}
