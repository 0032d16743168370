// salvage_messages.h: everything avisalvage prints, in one place.
#pragma once

#include <cinttypes>

#include "base/output_guard.h"

// Everything the tool prints, in one place.
namespace msg {
constexpr char usage[] = "Usage: %s <infile> <outfile>\n";
constexpr char cannot_open_input[] = "Could not open infile %s\n";
// salvage_refusals takes its texts by position, and in another order than here: this one stands
// third there, behind input_in_use.
constexpr char same_file[] = "Outfile %s is the infile; nothing was written.\n";
// Takes the path, then a noun for the kind of input that reads well after "a".
constexpr char input_not_rereadable[] =
    "Infile %s is a %s, which cannot be read twice; nothing was written.\n";
constexpr char input_in_use[] = "Infile %s is being written by another program; nothing was written.\n";
constexpr char output_is_stdout[] = "Outfile %s is standard output; nothing was written.\n";
constexpr char output_is_stderr[] = "Outfile %s is standard error; nothing was written.\n";
constexpr char output_is_device[] = "Outfile %s names a Windows device, not a file; nothing was written.\n";
constexpr char output_in_use[] = "Outfile %s is in use by another program; nothing was written.\n";
constexpr char cannot_read_input[] = "Could not read infile %s: %s\n";
// PRId64 supplies the conversion without its percent sign, so the literal before it ends in "%";
// the argument must be a 64-bit integer.
constexpr char found[] = "Found %" PRId64 " avi frame markers.\n";
constexpr char making[] = "Making a new avi...\n";
constexpr char not_enough[] =
    "Not enough avi frames to even justify fixing.  Counted %" PRId64
    ".\nCome back when you downloaded more.\n";
// Takes the 32-bit length, then the 64-bit marker number. The length can be negative: missing
// bytes count as 0xFF, so an input ending right behind a marker gives -1.
constexpr char bad_frame_size[] = "Bad frame size of %" PRId32 " on %" PRId64 ".\n";
constexpr char cannot_create_output[] = "Could not create outfile %s: %s\n";
constexpr char cannot_write_output[] = "Could not write outfile %s: %s\n";
// The limit in whole GiB goes first, then the marker; both are 64-bit, so swapped arguments would
// still fit the format.
constexpr char size_limit[] =
    "Output reached the %" PRId64 " GiB limit at marker %" PRId64 "; later frames were not written.\n";
constexpr char out_of_memory_at[] =
    "Ran out of memory at marker %" PRId64 "; later frames were not written.\n";
// For memory that runs out before the output is begun; out_of_memory_at is for a pass already
// under way.
constexpr char out_of_memory[] = "Ran out of memory; nothing was written.\n";
constexpr char frame_refused[] =
    "The AVI writer refused the frame at marker %" PRId64 "; later frames were not written.\n";
constexpr char frame_limit[] = "Output reached the limit of %" PRId64 " frames at marker %" PRId64
                               "; later frames were not written.\n";
// The rebuild reports an interruption only if input was left to read; a signal at the very end
// leaves the run completed.
constexpr char interrupted_at[] = "Interrupted at marker %" PRId64 "; later frames were not written.\n";
constexpr char interrupted_counting[] = "Interrupted while counting the markers; nothing was written.\n";
// Arguments in order: byte count, path, offset of the first such byte, reason. The pass reads
// these bytes as NUL and goes on.
constexpr char unreadable[] =
    "Skipped %" PRId64 " unreadable bytes of infile %s, the first at offset %" PRId64 ": %s\n";
}  // namespace msg

// The refusals of the checks before anything is touched, in these words.
constexpr refusal_texts salvage_refusals = {
    msg::input_not_rereadable, msg::input_in_use,     msg::same_file,     msg::output_is_stdout,
    msg::output_is_stderr,     msg::output_is_device, msg::output_in_use, msg::cannot_create_output,
};
