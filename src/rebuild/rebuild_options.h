// rebuild_options.h: avirebuild's command line.
//
//     avirebuild [OPTION]... INFILE [OUTFILE]
//     avirebuild [OPTION]... INFILE...
//
// parse_rebuild_args reads the options and keeps the operands in order;
// plan_jobs then turns the operands into the rebuilds to run (see there),
// so that no file is ever replaced without --force.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rebuild/rebuild_plan.h"

// What the command line asks for.
struct rebuild_options {
    std::vector<std::string> operands;  // in the order given
    bool quiet = false;    // -q: only the summary (and errors), no notes, no progress line
    bool force = false;    // -f: INFILE OUTFILE replaces an existing OUTFILE
    bool dry_run = false;  // -n: read and plan, write nothing
    bool json = false;     // --json: the report as one JSON document on standard output
    bool verbose = false;  // -v: the damaged places too, one a line
    plan_overrides video;  // --fps, --size, --fourcc, --audio-format, --no-audio
    std::string like;      // --like FILE: the reference, read by the driver into video.like
};

enum class rebuild_command {
    run,          // rebuild the operands as plan_jobs says
    help,         // --help
    version,      // --version
    usage_error,  // `error` says what is wrong
};

struct parsed_command {
    rebuild_command command = rebuild_command::usage_error;
    rebuild_options options;
    std::string error;  // one line, without the program name and newline
};

// Parses the arguments (program name first) as GNU programs do: options
// may come before, between or after the operands, a long option takes
// its value as "--fps=25" or as the next argument "--fps 25", "--" ends the
// options, and the last of a repeated option counts. The arguments are
// taken in order: the first --help, --version or bad option decides.
parsed_command parse_rebuild_args(const std::vector<std::string>& args);

// "N" or "N/D", whole numbers from 1 to 2^31 - 1, kept in lowest terms,
// from one frame in 10 seconds to 1000 frames a second (playable_rate).
bool parse_frame_rate(const std::string& text, frame_rate& rate);
// "WxH" (also "WXH"), each from 1 to 16384, of 16384 x 8192 pixels at most
// (playable_size).
bool parse_picture_size(const std::string& text, std::int32_t& width, std::int32_t& height);
// Exactly four printable ASCII characters.
bool parse_fourcc(const std::string& text);
// "CHANNELS:BITS:RATE": 1 to 16 channels, 8, 16, 24 or 32 bits, a rate
// from 1000 to 768000 Hz.
bool parse_audio_format(const std::string& text, std::int32_t& channels, std::int32_t& bits, std::int32_t& rate);

// One rebuild of a run: `input` into `output`, or beside the input where
// `output` is empty (see beside_name).
struct rebuild_job {
    std::string input;
    std::string output;
    bool replace = false;  // an existing output may be replaced (--force)
};

struct job_list {
    std::vector<rebuild_job> jobs;
    // The second of two operands exists and is taken as a second input:
    // the note says so and that --force makes it the outfile.
    std::string second_input;
};

// The rebuilds the operands ask for. One operand: rebuilt beside itself.
// Two, the second no existing file (`is_file` says which are): the first
// into the second, which must be new unless `force`. Two of which the
// second is an existing file: with `force` as before, the second replaced;
// without it both are inputs, each rebuilt beside itself. Three or more:
// each an input rebuilt beside itself. Two operands that are the same
// file (`same_file` says which are) stay INFILE OUTFILE, for the checks
// to refuse.
job_list plan_jobs(const std::vector<std::string>& operands, bool force,
                   const std::function<bool(const std::string&)>& is_file,
                   const std::function<bool(const std::string&, const std::string&)>& same_file);

// The name of the file rebuilt from `input`, in its folder: its name
// without the last extension and with ".rebuilt.avi" ("holiday.avi" gives
// "holiday.rebuilt.avi"); the `n`th choice, for n of 2 and more, with
// "-n" before ".avi" ("holiday.rebuilt-2.avi"), for a name that is taken.
std::string beside_name(const std::string& input, int n);
