// rebuild_messages.h: everything avirebuild prints but its summary, in one
// place.
#pragma once

#include <cinttypes>

#include "base/output_guard.h"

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
// A whole line, for report_unreadable: the bytes, the path, the offset, the reason.
constexpr char unreadable[] =
    "avirebuild: skipped %" PRId64 " unreadable bytes of %s, the first at offset %" PRId64 ": %s\n";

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
