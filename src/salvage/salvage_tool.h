// salvage_tool.h: finds video frames in the raw bytes of a damaged AVI file
// and rebuilds a clean file around them.
//
// The input is never parsed as AVI. A frame is any "00dc" or "00db" marker
// followed by a 32-bit little-endian length of 1 to 131072 bytes; the tool
// counts the markers first and rebuilds only when there are more than 200.
// Each pass reports its progress to a progress_meter (one without a
// stream shows nothing); the overloads without one show nothing either.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "salvage/marker_scan.h"
#include "base/output_guard.h"
#include "base/progress.h"
#include "avi/vesk_avi.h"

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
constexpr char input_not_rereadable[] =
    "Infile %s is a %s, which cannot be read twice; nothing was written.\n";
constexpr char input_in_use[] = "Infile %s is being written by another program; nothing was written.\n";
constexpr char output_is_stdout[] = "Outfile %s is standard output; nothing was written.\n";
constexpr char output_is_stderr[] = "Outfile %s is standard error; nothing was written.\n";
constexpr char output_is_device[] = "Outfile %s names a Windows device, not a file; nothing was written.\n";
constexpr char output_in_use[] = "Outfile %s is in use by another program; nothing was written.\n";
constexpr char cannot_read_input[] = "Could not read infile %s: %s\n";
constexpr char found[] = "Found %" PRId64 " avi frame markers.\n";
constexpr char making[] = "Making a new avi...\n";
constexpr char not_enough[] =
    "Not enough avi frames to even justify fixing.  Counted %" PRId64
    ".\nCome back when you downloaded more.\n";
constexpr char bad_frame_size[] = "Bad frame size of %" PRId32 " on %" PRId64 ".\n";
constexpr char cannot_create_output[] = "Could not create outfile %s: %s\n";
constexpr char cannot_write_output[] = "Could not write outfile %s: %s\n";
constexpr char size_limit[] =
    "Output reached the %" PRId64 " GiB limit at marker %" PRId64 "; later frames were not written.\n";
constexpr char out_of_memory_at[] =
    "Ran out of memory at marker %" PRId64 "; later frames were not written.\n";
constexpr char out_of_memory[] = "Ran out of memory; nothing was written.\n";
constexpr char frame_refused[] =
    "The AVI writer refused the frame at marker %" PRId64 "; later frames were not written.\n";
constexpr char frame_limit[] = "Output reached the limit of %" PRId64 " frames at marker %" PRId64
                               "; later frames were not written.\n";
constexpr char interrupted_at[] = "Interrupted at marker %" PRId64 "; later frames were not written.\n";
constexpr char interrupted_counting[] = "Interrupted while counting the markers; nothing was written.\n";
constexpr char unreadable[] =
    "Skipped %" PRId64 " unreadable bytes of infile %s, the first at offset %" PRId64 ": %s\n";
}  // namespace msg

// The refusals of the checks before anything is touched, in these words.
constexpr refusal_texts salvage_refusals = {
    msg::input_not_rereadable, msg::input_in_use,     msg::same_file,     msg::output_is_stdout,
    msg::output_is_stderr,     msg::output_is_device, msg::output_in_use, msg::cannot_create_output,
};

// How the passes may use the machine: how many threads, and the size of
// the blocks they read. One thread is the plain sequential pass through
// the stream, which also serves inputs that are not regular files. The
// results never depend on either.
struct pass_tuning {
    unsigned threads = 1;
    std::size_t block_size = 1 << 20;  // of the counting ranges; the reader ahead of the rebuild reads 4 times as much
};

// What the program uses for an input of `input_size` bytes (-1 when it is
// not a regular file) with `cores` processors to run on.
pass_tuning tuning_for(unsigned cores, std::int64_t input_size);

// Counts the markers from the stream's position to its end and returns to
// that position. A read error ends the count early; it stays in in.error.
// Unreadable stretches count as NUL bytes (in.damage says where). An
// interruption (platform::interrupt_signal) ends the count early too. On
// threads (tuning) the ranges read the same way.
std::int64_t count_00dc(in_stream& in, progress_meter& meter, const pass_tuning& tuning);
std::int64_t count_00dc(in_stream& in, progress_meter& meter);
std::int64_t count_00dc(in_stream& in);

enum class salvage_outcome {
    completed,
    create_failed,  // the output file could not be created
    read_failed,    // the input failed before its end; the output holds the frames before
    write_failed,   // the output could not be written completely
    size_limit,     // the output reached the largest file the writer can describe
    frame_limit,    // the output holds as many frames as its counts can
    interrupted,    // a signal asked the run to stop; the output holds the frames before
    out_of_memory,  // the index could not grow
    frame_refused,  // the writer refused a frame the pass took as valid
};

struct salvage_result {
    std::int64_t markers = 0;  // markers handled, valid and rejected
    salvage_outcome outcome = salvage_outcome::completed;
    int error = 0;  // errno value for create, read and write failures
    int signal = 0;  // the signal's number when interrupted
};

// Copies every frame behind a marker with a valid length into a new AVI
// file at `output_path`, printing one line on `console` for each rejected
// length. `limits` tell the writer where to split the output into RIFF
// chunks and how many frames it takes (lowered by tests). The pass stops
// at the next frame once platform::interrupt_signal() is set, and at the
// first failed write; the file is completed either way. Unreadable
// stretches of the input read as NUL bytes (in.damage says where).
salvage_result fix_avi(in_stream& in, const std::string& output_path, std::FILE* console,
                       const vavi_limits& limits, progress_meter& meter, const pass_tuning& tuning);
salvage_result fix_avi(in_stream& in, const std::string& output_path, std::FILE* console,
                       const vavi_limits& limits, progress_meter& meter);
salvage_result fix_avi(in_stream& in, const std::string& output_path, std::FILE* console,
                       const vavi_limits& limits = {});
// The same into `out`, a stream on a file already opened, checked and
// emptied (see open_guarded_output and out_stream_on).
salvage_result fix_avi(in_stream& in, out_stream out, std::FILE* console, const vavi_limits& limits,
                       progress_meter& meter, const pass_tuning& tuning);
salvage_result fix_avi(in_stream& in, out_stream out, std::FILE* console, const vavi_limits& limits,
                       progress_meter& meter);

// The size in GiB (rounded down) of the largest file the writer makes
// within `limits`.
std::int64_t output_limit_gib(const vavi_limits& limits);

// Prints what `result` of a rebuild from `input_path` into `output_path`
// means, if anything, and returns the exit status it calls for: 0, 1, or
// 128 + the signal when interrupted.
int report_salvage(const salvage_result& result, const std::string& input_path,
                   const std::string& output_path, std::FILE* console);

// Prints how much of `input_path` could not be read, if any, and returns
// the exit status that calls for (1, or 0 when all was read).
int report_damage(const read_damage& damage, const std::string& input_path, std::FILE* console);

// The whole command line: arguments (program name first) in, messages on
// `console`, exit status out.
int run_salvage_tool(const std::vector<std::string>& args, std::FILE* console);
