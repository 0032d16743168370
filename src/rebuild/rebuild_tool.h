// rebuild_tool.h: the driver of avirebuild, which rebuilds a playable AVI
// file from a damaged one and keeps what the damaged file still knows.
//
//     avirebuild [OPTION]... INFILE OUTFILE
//
// The run: the command line (rebuild_options.h), the checks before any
// file is touched, the first pass (first_pass.h: what the input knows and
// the plan), the checked outfile, the copy (copy_pass.h) and the summary
// (rebuild_summary.h). Every other text it prints is in
// rebuild_messages.h. Exit statuses: 0 when an output file was written, 1
// on a failure or when the input holds no frame at all (nothing is then
// written), 2 for a usage error, 128 + the signal when a signal stopped it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "rebuild/copy_pass.h"
#include "rebuild/first_pass.h"
#include "rebuild/rebuild_messages.h"
#include "rebuild/rebuild_options.h"
#include "rebuild/rebuild_summary.h"

// The whole command line: arguments (program name first) in, the summary
// and notes on `out`, errors on `err`, exit status out.
int run_rebuild_tool(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
