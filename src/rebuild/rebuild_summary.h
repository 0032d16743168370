// rebuild_summary.h: the lines avirebuild prints about what it wrote: the
// frames written and skipped and why, each video property with where it
// came from, the key frames, and each audio stream.
#pragma once

#include <string>

#include "rebuild/copy_pass.h"
#include "rebuild/first_pass.h"

// A rate as people write it: "25", "29.97", "23.976" (three decimals at
// most, trailing zeros dropped).
std::string rate_text(frame_rate rate);

// The summary lines for a rebuild of `input` whose copy gave `copy`.
std::string rebuild_summary(const rebuild_input& input, const copy_result& copy, const std::string& output);
