// rebuild_options.h: avirebuild's command line.
//
//     avirebuild [OPTION]... INFILE OUTFILE
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rebuild/rebuild_plan.h"

// What the command line asks for.
struct rebuild_options {
    std::string input;
    std::string output;
    bool quiet = false;      // only the summary (and errors)
    plan_overrides video;    // --fps, --size, --fourcc, --audio-format, --no-audio
};

enum class rebuild_command {
    run,          // rebuild options.input into options.output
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
// may come before, between or after the two operands, a long option takes
// its value as "--fps=25" or as the next argument "--fps 25", "--" ends the
// options, and the last of a repeated option counts. The arguments are
// taken in order: the first --help, --version or bad option decides.
parsed_command parse_rebuild_args(const std::vector<std::string>& args);

// "N" or "N/D", whole numbers from 1 to 2^31 - 1, kept in lowest terms.
bool parse_frame_rate(const std::string& text, frame_rate& rate);
// "WxH" (also "WXH"), each from 1 to 65535.
bool parse_picture_size(const std::string& text, std::int32_t& width, std::int32_t& height);
// Exactly four printable ASCII characters.
bool parse_fourcc(const std::string& text);
// "CHANNELS:BITS:RATE": 1 to 16 channels, 8, 16, 24 or 32 bits, a rate
// from 1000 to 768000 Hz.
bool parse_audio_format(const std::string& text, std::int32_t& channels, std::int32_t& bits, std::int32_t& rate);
