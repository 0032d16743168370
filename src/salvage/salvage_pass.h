// salvage_pass.h: avisalvage's second pass, which copies every frame behind
// a marker with a valid length into a new AVI file of one fixed layout.
//
// A frame is any "00dc" or "00db" marker followed by a 32-bit little-endian
// length of 1 to 131072 bytes; the input is never parsed as AVI. Each pass
// reports its progress to a progress_meter (one without a stream shows
// nothing); the overloads without one show nothing either.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "avi/run_outcome.h"
#include "avi/vesk_avi.h"
#include "base/fileio.h"
#include "base/pass_threads.h"
#include "base/progress.h"

constexpr std::int64_t min_markers_to_fix = 201;
constexpr std::int32_t max_frame_length = 131072;

// The rebuilt file's fixed stream properties.
constexpr std::int32_t salvage_width = 720;
constexpr std::int32_t salvage_height = 480;
constexpr char salvage_codec[] = "xvid";
constexpr std::int32_t salvage_rate = 30;

struct salvage_result {
    std::int64_t markers = 0;  // markers handled, valid and rejected
    run_outcome outcome = run_outcome::completed;
    int error = 0;   // errno value for create, read and write failures
    int signal = 0;  // the signal's number when interrupted
};

// Copies every frame behind a marker with a valid length into a new AVI
// file at `output_path`, printing one line on `console` for each rejected
// length. `limits` tell the writer where to split the output into RIFF
// chunks and how many frames it takes (lowered by tests). The pass stops
// once platform::interrupt_signal() is set, at the end of the frames it
// has in hand (at most the rest of an input block), and at the first
// failed write; the file is completed either way. Unreadable
// stretches of the input read as NUL bytes (in.damage says where). On
// threads (tuning) a reader ahead and a writer behind overlap the work;
// the output and the lines are the same.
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
