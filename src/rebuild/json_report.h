// json_report.h: avirebuild's report as one JSON document, for scripts and
// front ends (--json).
//
//     std::vector<std::string> inputs;
//     inputs.push_back(json_input(outcome));   // as each input is done
//     std::string doc = json_document(inputs, dry_run, status);
//
// The document:
//   program, version, dry_run, status (the run's exit status), and
//   inputs, one object per input in the order given:
//     input, output (null where none was chosen), written (an outfile was
//     written), status (this input's exit status), error (the failure as
//     printed, without the program's name; null for none);
//     video: stream, fourcc, width, height, fps ("24000/1001"), fps_text
//       ("23.976"), size_from, rate_from, fourcc_from (null where the
//       property fell back to the default);
//     frames: written, empty_in_input, filled (empty frames where damage
//       took pictures and left their sound), key, keys_from_index, and
//       skipped: total, cut_off, damaged, not_a_frame, unreadable (a byte
//       of it could not be read), too_large, input_shrank (past the end
//       of an input that shrank during the run);
//     audio, one object per audio stream of the input: stream, kept,
//       format, format_from (null where not known), inferred (the format
//       is PCM inferred from the stream's bytes, which nothing in the file
//       states; --audio-format gives another), chunks (in the input),
//       written, unreadable, too_large, input_shrank, cut_off, silent
//       (chunks of silence added where damage took sound and left the
//       pictures), start_from_video, left_out (null,
//       "--no-audio", "unplayable format" (its stream header's values are
//       none players take, and nothing else tells its format) or "unknown
//       format");
//     set_aside: the header values no player takes, passed over or
//       replaced, as the summary's "Set aside" line lists them;
//     damage: bytes (that held no chunk), places (stretches of them), list
//       (the first of them: offset, length);
//     unreadable: bytes (read as NUL bytes), first_offset (null for none);
//     input_changed: its size changed during the run (it shrank or grew:
//       the error says which), for a status of 1.
//   video, frames, audio and damage are null where the input could not be
//   read; frames also where no copy was made.
#pragma once

#include <string>
#include <vector>

#include "base/fileio.h"
#include "rebuild/copy_pass.h"
#include "rebuild/first_pass.h"

// What became of one input.
struct input_outcome {
    std::string input;
    std::string output;  // empty where none was chosen
    bool written = false;
    int status = 0;
    std::string error;                       // the first failure, as printed but for the program's name
    const rebuild_input* learned = nullptr;  // null where the input could not be read
    const copy_result* copy = nullptr;       // null where no copy was made
    read_damage unreadable;
    bool input_changed = false;  // its size changed during the run
};

// `text` as a JSON string, quotes included.
std::string json_string(const std::string& text);

// The object of one input.
std::string json_input(const input_outcome& outcome);

// The whole document around the inputs' objects.
std::string json_document(const std::vector<std::string>& inputs, bool dry_run, int status);
