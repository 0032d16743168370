// salvage_report.h: what avisalvage says about the end of a run, and the
// exit status that calls for.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "avi/vesk_avi.h"
#include "base/fileio.h"
#include "salvage/salvage_pass.h"

// The size in GiB (rounded down) of the largest file the writer makes
// within `limits`.
std::int64_t output_limit_gib(const vavi_limits& limits);

// Prints what `result` of a rebuild from `input_path` into `output_path`
// means, if anything, and returns the exit status it calls for: 0, 1, or
// 128 + the signal when interrupted.
int report_salvage(const salvage_result& result, const std::string& input_path,
                   const std::string& output_path, std::FILE* console);

// Prints how much of `input_path` could not be read, if any, and returns
// the exit status that calls for (1, or 0 when all was read).
int report_damage(const read_damage& damage, const std::string& input_path, std::FILE* console);
