// rebuild_tool.h: the driver of avirebuild, which rebuilds a playable AVI
// file from a damaged one and keeps what the damaged file still knows.
//
//     avirebuild [OPTION]... INFILE OUTFILE
//
// The driver owns the command line, the two passes over the input (first
// it learns what the input holds, then it copies the chunks worth keeping
// into the writer) and every text the program prints. Exit statuses: 0
// when an output file was written, 1 on a failure or when the input holds
// no frame at all (nothing is then written), 2 for a usage error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "rebuild/avi_knowledge.h"
#include "rebuild/first_pass.h"
#include "rebuild/byte_source.h"
#include "rebuild/frame_check.h"
#include "base/output_guard.h"
#include "rebuild/rebuild_plan.h"
#include "avi/vesk_avi.h"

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

// A rate as people write it: "25", "29.97", "23.976" (three decimals at
// most, trailing zeros dropped).
std::string rate_text(frame_rate rate);

// Everything the program prints, in one place. The summary's own lines
// are built in rebuild_tool.cpp from the pieces below.
namespace rebuild_msg {
constexpr char program[] = "avirebuild";
constexpr char usage_hint[] = "Try 'avirebuild --help' for more information.\n";
constexpr char help[] =
    "Usage: avirebuild [OPTION]... INFILE OUTFILE\n"
    "Rebuild a playable AVI file from the damaged or incomplete AVI file INFILE\n"
    "and write it to OUTFILE, keeping the video frames with their codec, picture\n"
    "size, frame rate and key frames as the damaged file still tells them.\n"
    "\n"
    "  --fps N[/D]     frame rate in frames a second, such as 25 or 24000/1001\n"
    "  --size WxH      picture size in pixels, such as 640x272\n"
    "  --fourcc XXXX   codec four-character code, such as XVID, H264 or MJPG\n"
    "  --audio-format CHANNELS:BITS:RATE\n"
    "                  PCM sound, such as 2:16:48000, for audio that nothing in\n"
    "                  the file describes\n"
    "  --no-audio      leave all audio out\n"
    "  -q, --quiet     print only the summary\n"
    "      --help      show this help and exit\n"
    "      --version   show the version and exit\n"
    "\n"
    "The first three replace what the file says about itself. Each audio stream\n"
    "keeps its format from a surviving stream header, else from its own frame\n"
    "headers (MP3, MPEG audio, AC-3, E-AC-3, AAC in ADTS), else --audio-format;\n"
    "a stream of none of these is left out. Exit status: 0 when\n"
    "OUTFILE was written, 1 on a failure or when INFILE holds no frame at all\n"
    "(nothing is written then), 2 for a usage error.\n";
constexpr char version[] =
    "avirebuild (avisalvage) %s\n"
    "Copyright (c) the avisalvage authors.\n"
    "License MIT: <https://opensource.org/licenses/MIT>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// Usage errors, printed as "avirebuild: " + text + "\n" + usage_hint.
constexpr char unknown_option[] = "unknown option '%s'";
constexpr char needs_value[] = "option '%s' needs a value";
constexpr char takes_no_value[] = "option '%s' takes no value";
constexpr char bad_fps[] = "bad frame rate '%s': expected N or N/D, whole numbers above 0";
constexpr char bad_size[] = "bad picture size '%s': expected WIDTHxHEIGHT, each 1 to 65535";
constexpr char bad_audio_format[] =
    "bad audio format '%s': expected CHANNELS:BITS:RATE, such as 2:16:48000";
constexpr char bad_fourcc[] = "bad four-character code '%s': expected four letters, digits or signs";
constexpr char missing_operands[] = "missing INFILE and OUTFILE";
constexpr char missing_output[] = "missing OUTFILE after '%s'";
constexpr char extra_operand[] = "extra operand '%s'";

// Failures, printed as "avirebuild: " + text + "\n".
constexpr char cannot_open_input[] = "cannot open %s: %s";
constexpr char cannot_read_input[] = "cannot read %s: %s";
constexpr char no_frames[] = "%s holds no video frame; nothing was written";
constexpr char cannot_create_output[] = "cannot create %s: %s";
constexpr char cannot_write_output[] = "cannot write %s: %s";
constexpr char size_limit[] = "the output reached the largest file the writer can describe; later chunks were not written";
constexpr char out_of_memory[] = "ran out of memory; later chunks were not written";
constexpr char out_of_memory_nothing[] = "ran out of memory; nothing was written";
constexpr char chunk_refused[] = "the writer refused a chunk; later chunks were not written";
constexpr char frame_limit[] =
    "the output reached the most frames an AVI file can count; later chunks were not written";
constexpr char interrupted_reading[] = "interrupted while reading %s; nothing was written";
constexpr char interrupted_copying[] = "interrupted; the output holds the frames before, later ones were not written";
constexpr char unreadable[] = "skipped %s unreadable bytes of %s, the first at offset %s: %s";

// Notes, left out by -q.
constexpr char damage_note[] = "Skipped %s bytes that held no chunk, in %s place%s.\n";

// The refusals of the checks before anything is touched, whole lines.
constexpr char input_not_rereadable[] = "avirebuild: %s is a %s, which cannot be read twice; nothing was written\n";
constexpr char input_in_use[] = "avirebuild: %s is being written by another program; nothing was written\n";
constexpr char output_is_input[] = "avirebuild: %s is the input file; nothing was written\n";
constexpr char output_is_stdout[] = "avirebuild: %s is standard output; nothing was written\n";
constexpr char output_is_stderr[] = "avirebuild: %s is standard error; nothing was written\n";
constexpr char output_is_device[] = "avirebuild: %s names a Windows device, not a file; nothing was written\n";
constexpr char output_in_use[] = "avirebuild: %s is in use by another program; nothing was written\n";
constexpr char output_cannot_create[] = "avirebuild: cannot create %s: %s\n";
}  // namespace rebuild_msg

constexpr refusal_texts rebuild_refusals = {
    rebuild_msg::input_not_rereadable, rebuild_msg::input_in_use,     rebuild_msg::output_is_input,
    rebuild_msg::output_is_stdout,     rebuild_msg::output_is_stderr, rebuild_msg::output_is_device,
    rebuild_msg::output_in_use,        rebuild_msg::output_cannot_create,
};

enum class copy_outcome {
    completed,
    write_failed,   // the output could not be written completely
    size_limit,     // the output reached the largest file the writer can describe
    out_of_memory,  // the index could not grow
    chunk_refused,  // the writer refused a chunk (none should be)
    frame_limit,    // the output holds as many chunks as its counts can
    interrupted,    // a signal asked the run to stop; the output holds the frames before
};

// What the copy did with one audio stream of the plan.
struct audio_copy {
    std::int64_t chunks = 0;      // written
    std::int64_t unreadable = 0;  // left out: the input failed under them
};

struct copy_result {
    copy_outcome outcome = copy_outcome::completed;
    int error = 0;                    // errno of a failed write
    int signal = 0;                   // the signal's number when interrupted
    std::int64_t frames = 0;          // video chunks written, empty ones included
    std::int64_t empty = 0;           // of them, chunks of no bytes (dropped frames) of the input
    std::int64_t filled = 0;          // of them, empty chunks in place of pictures lost to damage
    std::int64_t keys = 0;            // of them, flagged as key frames
    std::int64_t keys_from_index = 0; // frames whose flag the input's index gave
    std::int64_t damaged = 0;         // video chunks left out: zeros the codec cannot have
    std::int64_t no_frame = 0;        // video chunks left out: their bytes are no frame
    std::int64_t unreadable = 0;      // video chunks left out: the input failed under them
    std::int64_t at_chunk = 0;        // chunks handled when the copy stopped
    std::vector<audio_copy> audio;    // by the plan's audio streams
};

// The second pass: copies the chunks the plan keeps, in input order, into
// `writer` (opened with the plan's layout). Each video chunk is checked
// with check_video_frame first.
copy_result copy_chunks(byte_source& source, const rebuild_input& input, vavi_writer& writer);

// The summary lines for a rebuild of `input` whose copy gave `copy`.
std::string rebuild_summary(const rebuild_input& input, const copy_result& copy, const std::string& output);

// The whole command line: arguments (program name first) in, the summary
// and notes on `out`, errors on `err`, exit status out.
int run_rebuild_tool(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
