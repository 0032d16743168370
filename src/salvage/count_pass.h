// count_pass.h: avisalvage's first pass, which counts the frame markers
// of the input.
#pragma once

#include <cstdint>

#include "base/fileio.h"
#include "base/pass_threads.h"
#include "base/progress.h"

// Counts the markers from the stream's position to its end and returns to
// that position. A read error ends the count early; it stays in in.error.
// Unreadable stretches count as NUL bytes (in.damage says where). An
// interruption (platform::interrupt_signal) ends the count early too. On
// threads (tuning) the ranges read the same way.
std::int64_t count_00dc(in_stream& in, progress_meter& meter, const pass_tuning& tuning);
std::int64_t count_00dc(in_stream& in, progress_meter& meter);
std::int64_t count_00dc(in_stream& in);
