// salvage_tool.h: finds video frames in the raw bytes of a damaged AVI file
// and rebuilds a clean file around them.
//
// The input is never parsed as AVI. A frame is any "00dc" or "00db" marker
// followed by a 32-bit little-endian length of 1 to 131072 bytes; the tool
// counts the markers first and rebuilds only when there are more than 200.
// Each pass can report its progress to a progress_meter.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fileio.h"
#include "vesk_avi.h"

// The marker the matcher looks for; the last position also accepts 'b'.
constexpr char dc[] = "00dc";
constexpr std::int64_t min_markers_to_fix = 201;
constexpr std::int32_t max_frame_length = 131072;

// The rebuilt file's fixed stream properties.
constexpr std::int32_t salvage_width = 720;
constexpr std::int32_t salvage_height = 480;
constexpr char salvage_codec[] = "xvid";
constexpr std::int32_t salvage_rate = 30;

// Everything the tool prints, in one place.
namespace msg {
constexpr char usage[] = "Usage: %s <infile> <outfile>\n";
constexpr char cannot_open_input[] = "Could not open infile %s\n";
constexpr char same_file[] = "Outfile %s is the infile; nothing was written.\n";
constexpr char cannot_read_input[] = "Could not read infile %s: %s\n";
constexpr char found[] = "Found %" PRId64 " avi frame markers.\n";
constexpr char making[] = "Making a new avi...\n";
constexpr char not_enough[] =
    "Not enough avi frames to even justify fixing.  Counted %" PRId64
    ".\nCome back when you downloaded more.\n";
constexpr char bad_frame_size[] = "Bad frame size of %" PRId32 " on %" PRId64 ".\n";
constexpr char cannot_create_output[] = "Could not create outfile %s\n";
constexpr char cannot_write_output[] = "Could not write outfile %s: %s\n";
constexpr char size_limit[] =
    "Output reached the %" PRId64 " GiB limit at marker %" PRId64 "; later frames were not written.\n";
constexpr char out_of_memory_at[] =
    "Ran out of memory at marker %" PRId64 "; later frames were not written.\n";
constexpr char out_of_memory[] = "Ran out of memory; nothing was written.\n";
}  // namespace msg

// A one-line progress display on standard error for long runs: the pass,
// how far it is and how fast it reads, redrawn in place at most every
// progress_interval seconds and cleared when the pass ends. A meter
// without a stream shows nothing.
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
};

// A line is worth showing on a terminal, for an input over 64 MiB.
bool progress_wanted(bool stderr_is_terminal, std::int64_t input_size);
// "Counting markers  42%  812 MB/s" (MB of 10^6 bytes).
std::string progress_text(const char* pass, std::int64_t done, std::int64_t total, double seconds);
// Seconds on a steady clock.
double progress_clock();
void progress_start(progress_meter& meter, const char* pass, double now);
// Redraws the line when progress_interval has passed since the last time.
void progress_update(progress_meter& meter, std::int64_t done, double now);
// Clears the line (before other output, and at the end of a pass).
void progress_clear(progress_meter& meter);

// The matcher's progress through the pattern: 0 to 3 characters matched.
struct marker_matcher {
    int state = 0;
};

// One step of the matcher. A byte that breaks a partial match is dropped,
// not tried again as the start of a new one: "000dc" holds no marker.
// Returns true when the byte completes a marker (the state is then 0).
inline bool match_step(marker_matcher& m, unsigned char x) {
    if (x == static_cast<unsigned char>(dc[m.state]) || (m.state == 3 && x == 'b')) {
        if (++m.state == 4) {
            m.state = 0;
            return true;
        }
        return false;
    }
    m.state = 0;
    return false;
}

// Runs the matcher over [p, end). Returns the position just past the first
// completed marker, or null when the range holds none (all of it consumed).
// Exactly equivalent to match_step applied byte by byte.
const unsigned char* find_marker(marker_matcher& m, const unsigned char* p,
                                 const unsigned char* end);

// Counts the markers from the stream's position to its end and returns to
// that position. A read error ends the count early; it stays in in.error.
std::int64_t count_00dc(in_stream& in, progress_meter* progress = nullptr);

enum class salvage_outcome {
    completed,
    create_failed,  // the output file could not be created
    read_failed,    // the input failed before its end; the output holds the frames before
    write_failed,   // the output could not be written completely
    size_limit,     // the output reached the largest file the writer can describe
    out_of_memory,  // the index could not grow
};

struct salvage_result {
    std::int64_t markers = 0;  // markers handled, valid and rejected
    salvage_outcome outcome = salvage_outcome::completed;
    int error = 0;  // errno value for create, read and write failures
};

// Copies every frame behind a marker with a valid length into a new AVI
// file at `output_path`, printing one line on `console` for each rejected
// length. `limits` tell the writer where to split the output into RIFF
// chunks (lowered by tests).
salvage_result fix_avi(in_stream& in, const std::string& output_path, std::FILE* console,
                       const vavi_limits& limits = {}, progress_meter* progress = nullptr);

// The size in GiB (rounded down) of the largest file the writer makes
// within `limits`.
std::int64_t output_limit_gib(const vavi_limits& limits);

// The whole command line: arguments (program name first) in, messages on
// `console`, exit status out.
int run_salvage_tool(const std::vector<std::string>& args, std::FILE* console);
