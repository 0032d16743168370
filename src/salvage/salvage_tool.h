// salvage_tool.h: the driver of avisalvage, which finds video frames in the
// raw bytes of a damaged AVI file and rebuilds a clean file around them.
//
//     avisalvage <infile> <outfile>
//
// The run: the checks before anything is touched, the counting pass
// (count_pass.h), and with more than 200 markers the salvage pass
// (salvage_pass.h) into the checked outfile; then what the run's end
// means (salvage_report.h). Every text it prints is in salvage_messages.h.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "salvage/count_pass.h"
#include "salvage/salvage_messages.h"
#include "salvage/salvage_pass.h"
#include "salvage/salvage_report.h"

// The whole command line: arguments (program name first) in, messages on
// `console`, exit status out.
int run_salvage_tool(const std::vector<std::string>& args, std::FILE* console);
