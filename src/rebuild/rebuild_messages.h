// rebuild_messages.h: everything avirebuild prints but its summary, in one
// place.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/output_guard.h"

// Everything the program prints, in one place. The summary's own lines
// are built in rebuild_summary.cpp.
namespace rebuild_msg {
// The bare name, without the colon. The usage hint, the help, the notes and the refusals below
// spell the name out themselves, so a new name has to be put there too.
constexpr char program[] = "avirebuild";
constexpr char usage_hint[] = "Try 'avirebuild --help' for more information.\n";
// The help ends with the home page and the bug address, its two %s.
constexpr char help[] =
    "Usage: avirebuild [OPTION]... INFILE [OUTFILE]\n"
    "  or:  avirebuild [OPTION]... INFILE...\n"
    "Rebuild a playable AVI file from the damaged or incomplete AVI file INFILE,\n"
    "keeping the video frames with their codec, picture size, frame rate and key\n"
    "frames, and every audio stream, as the damaged file still tells them.\n"
    "\n"
    "With one INFILE the rebuilt file is written beside it as NAME.rebuilt.avi\n"
    "(NAME.rebuilt-2.avi, -3, ... where that name is taken). With INFILE and an\n"
    "OUTFILE that does not exist yet, it is written to OUTFILE. Several INFILEs\n"
    "are each rebuilt beside themselves, and so are the two of INFILE OUTFILE\n"
    "when OUTFILE exists: no file is ever replaced without --force. Files\n"
    "dropped on the program are rebuilt beside themselves the same way.\n"
    "\n"
    "  -f, --force     replace OUTFILE when it exists\n"
    "  -n, --dry-run   read and plan, print what would be written, write nothing\n"
    "      --json      print the report as one JSON document on standard output\n"
    "  -v, --verbose   also list the damaged places, one a line\n"
    "  -q, --quiet     print only the summary: no notes, no progress line\n"
    "      --fps N[/D] frame rate in frames a second, such as 25 or 24000/1001\n"
    "                  (1/10 to 1000)\n"
    "      --size WxH  picture size in pixels, such as 640x272 (each side 1 to\n"
    "                  16384, 16384x8192 pixels at most)\n"
    "      --fourcc XXXX\n"
    "                  codec four-character code, such as XVID, H264 or MJPG\n"
    "      --audio-format CHANNELS:BITS:RATE\n"
    "                  PCM sound, such as 2:16:48000, for audio that nothing in\n"
    "                  the file describes\n"
    "      --like FILE take what the damage destroyed (stream headers, codec setup\n"
    "                  data, audio formats) from FILE, an intact AVI file made the\n"
    "                  same way (same camera, same encoder settings)\n"
    "      --no-audio  leave all audio out\n"
    "      --help      show this help and exit\n"
    "      --version   show the version and exit\n"
    "\n"
    "--fps, --size and --fourcc replace what the file says about itself. Each\n"
    "audio stream keeps its format from a surviving stream header, else from its\n"
    "own frame headers (MP3, MPEG audio, AC-3, E-AC-3, AAC in ADTS), else\n"
    "--audio-format, else the stream of the same place in the --like FILE, else\n"
    "as PCM from DV frames' audio data or inferred from its bytes (the summary\n"
    "says so); a stream of none of these is left out. What the damaged file\n"
    "still says wins over the --like FILE. On a terminal a progress line on\n"
    "standard error shows each pass.\n"
    "\n"
    "Exit status: 0 when every INFILE was rebuilt (with --dry-run: could be), 1\n"
    "when any failed or held no video frame at all (nothing is written for it),\n"
    "2 for a usage error or a --like FILE that cannot be used (nothing is\n"
    "written), 128 + N when signal N stopped it (the file being written is\n"
    "completed with the frames before).\n"
    "\n"
    "Home page: <%s>\n"
    "Report bugs to: <%s>\n";
// The one %s takes the version. The text is a printf format, so a percent sign added to it has to
// be written twice.
constexpr char version[] =
    "avirebuild (avisalvage) %s\n"
    "Copyright (c) the avisalvage authors.\n"
    "License MIT: <https://opensource.org/licenses/MIT>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// Usage errors, printed as "avirebuild: " + text + "\n" + usage_hint.
constexpr char unknown_option[] = "unknown option '%s'";
// Filled with the option's name. parse_rebuild_args uses it when a value option is the last
// argument, and for --like with an empty value; an empty value elsewhere, as in --fps=, is
// reported by that option's own text.
constexpr char needs_value[] = "option '%s' needs a value";
// Filled with the part before the '=', so --json=1 is reported as '--json'. A short flag does not
// get here: -q=1 matches no option and is reported as unknown.
constexpr char takes_no_value[] = "option '%s' takes no value";
// The range is only worded here; parse_frame_rate tests it through playable_rate, so the two have
// to change together. 25.0 and 30/0 also end here, the first for its point, the second for its
// zero.
constexpr char bad_fps[] =
    "bad frame rate '%s': expected N or N/D, whole numbers above 0, from 1/10 to 1000 frames a second";
// Two limits in one text: 16384x16384 keeps each side in range but has twice the pixels allowed.
constexpr char bad_size[] =
    "bad picture size '%s': expected WIDTHxHEIGHT, each 1 to 16384, and 16384x8192 pixels at most";
// Also printed for a value of the right shape but out of range, such as 2:12:48000, as 12 is none
// of the sample widths taken.
constexpr char bad_audio_format[] =
    "bad audio format '%s': expected CHANNELS:BITS:RATE, such as 2:16:48000";
// A space counts as a sign: parse_fourcc takes the bytes 0x20 to 0x7E, so a code padded with a
// blank passes.
constexpr char bad_fourcc[] = "bad four-character code '%s': expected four letters, digits or signs";
// Has no %s, so it becomes the error text without going through printed.
constexpr char missing_operands[] = "missing INFILE";
// A --like FILE that cannot be used, printed as "avirebuild: " + text +
// "\n", for a status of 2; the %s is the file.
constexpr char like_unreadable[] = "cannot read the reference %s: %s; nothing was written";
constexpr char like_not_avi[] = "the reference %s is not an AVI file; nothing was written";
constexpr char like_no_header[] =
    "the reference %s holds no stream header to take a property from; nothing was written";
// Opening an outfile empties it, so a reference named as the outfile would lose the intact file
// that was only meant to be read.
constexpr char like_is_outfile[] = "the reference %s is the outfile, which it must not be; nothing was written";

// Failures, printed as "avirebuild: " + text + "\n".
constexpr char cannot_open_input[] = "cannot open %s: %s";
// The path comes first, then the reason, as in the other "cannot" texts. Both are strings, so a
// swapped pair still compiles and only reads wrong.
constexpr char cannot_read_input[] = "cannot read %s: %s";
constexpr char no_frames[] = "%s holds no video frame; nothing was written";
constexpr char unusable_layout[] = "the streams of %s cannot be described in an AVI file; nothing was written";
constexpr char cannot_create_output[] = "cannot create %s: %s";
constexpr char cannot_write_output[] = "cannot write %s: %s";
// The ending tells the user what is on the disk: "later chunks were not written" where an outfile
// holds what came before, "nothing was written" where there is none. A new text needs the ending
// that fits the moment it is printed.
constexpr char size_limit[] = "the output reached the largest file the writer can describe; later chunks were not written";
constexpr char out_of_memory[] = "ran out of memory; later chunks were not written";
constexpr char out_of_memory_nothing[] = "ran out of memory; nothing was written";
constexpr char chunk_refused[] = "the writer refused a chunk; later chunks were not written";
constexpr char frame_limit[] =
    "the output reached the most frames an AVI file can count; later chunks were not written";
// Takes three strings, one more than printed2 fills: the name, the size at the start and the size
// found later, both sizes already turned into text.
constexpr char input_shrank[] =
    "%s shrank from %s to %s bytes while it was read: another program changed it, and the chunks past its new end "
    "are not in the output";
// Takes the same three values in the same order as input_shrank.
constexpr char input_grew[] =
    "%s grew from %s to %s bytes while it was read: another program is still writing it, and the output holds "
    "only what was there at the start";
// A stop while reading comes before any outfile, a stop while copying leaves a shorter one that is
// completed; the two texts keep these cases apart.
constexpr char interrupted_reading[] = "interrupted while reading %s; nothing was written";
constexpr char interrupted_copying[] = "interrupted; the output holds the frames before, later ones were not written";
// A whole line, for report_unreadable: the bytes, the path, the offset, the reason.
constexpr char unreadable[] =
    "avirebuild: skipped %" PRId64 " unreadable bytes of %s, the first at offset %" PRId64 ": %s\n";

// Notes, left out by -q.
constexpr char damage_note[] = "Skipped %s bytes that held no chunk, in %s place%s.\n";
// With -v, after the summary: each stretch that held no chunk.
constexpr char damaged_place[] = "Damaged: %s bytes at offset %s.\n";
// Ends a listing that was cut short; the %s is the number of places left out, not the total.
constexpr char more_damaged_places[] = "Damaged: %s more places, not listed.\n";
// On standard error, also under -q.
constexpr char second_input_note[] =
    "avirebuild: note: %s exists, so it is rebuilt as a second input; --force makes it the outfile\n";

// The refusals of the checks before anything is touched, whole lines.
constexpr char input_not_rereadable[] = "avirebuild: %s is a %s, which cannot be read twice; nothing was written\n";
constexpr char input_in_use[] = "avirebuild: %s is being written by another program; nothing was written\n";
// plan_jobs passes INFILE named twice on as an input and its outfile, so that this refusal answers
// it and the file is not rebuilt twice beside itself.
constexpr char output_is_input[] = "avirebuild: %s is the input file; nothing was written\n";
constexpr char output_is_stdout[] = "avirebuild: %s is standard output; nothing was written\n";
constexpr char output_is_stderr[] = "avirebuild: %s is standard error; nothing was written\n";
// Windows keeps names such as NUL and CON for devices, so a path that looks like an ordinary file
// name can still mean one.
constexpr char output_is_device[] = "avirebuild: %s names a Windows device, not a file; nothing was written\n";
constexpr char output_in_use[] = "avirebuild: %s is in use by another program; nothing was written\n";
// The words of cannot_create_output as a whole line, with the program's name and the line end.
// Used in the other's place, either text would double these or lose them.
constexpr char output_cannot_create[] = "avirebuild: cannot create %s: %s\n";
// Names the option that lifts it. For names beside the input open_outfile takes this verdict as
// the cue to try the next number, so there it is left standing only when the last name is taken
// too.
constexpr char output_exists[] = "avirebuild: %s exists; nothing was written (--force replaces it)\n";
}  // namespace rebuild_msg

// A message of the texts above with its one or two %s filled in.
inline std::string printed(const char* format, const std::string& value) {
    // The format must hold one %s and no other conversion, since one C string is all that is
    // passed. A longer result is cut at 511 characters: a very long path loses its end and the
    // words after it.
    char line[512];
    std::snprintf(line, sizeof line, format, value.c_str());
    return line;
}
// Fills the two %s in the order a, b, such as a path and then its reason. A text with three, such
// as input_shrank, would read an argument that was not passed.
inline std::string printed2(const char* format, const std::string& a, const std::string& b) {
    // Twice the room of printed, as two values share the line; the result is cut at 1023
    // characters.
    char line[1024];
    std::snprintf(line, sizeof line, format, a.c_str(), b.c_str());
    return line;
}

// Filled by position, so the order here must be that of the members of refusal_texts. A swapped
// pair would still compile and print the wrong reason.
constexpr refusal_texts rebuild_refusals = {
    rebuild_msg::input_not_rereadable, rebuild_msg::input_in_use,     rebuild_msg::output_is_input,
    rebuild_msg::output_is_stdout,     rebuild_msg::output_is_stderr, rebuild_msg::output_is_device,
    rebuild_msg::output_in_use,        rebuild_msg::output_cannot_create, rebuild_msg::output_exists,
};
