// outfile.h: the outfile of one rebuild, chosen and opened so that no
// file is replaced without --force.
//
//     std::string early = outfile_path(job);     // for check_output_path before the first pass
//     ...
//     chosen_outfile out = open_outfile(input_file, job, streams);
//     if (out.opened.result.refused()) { print_refusal(..., out.path); }
//
// A job without an output is written beside its input under the first
// name of beside_name(input, 1), (…, 2), … that nothing has taken, created
// as a new file; a job with one writes a new file there, unless it may
// replace (--force) or the path names something other than a file (a
// device), which the output guard then judges as before.
#pragma once

#include <cstdio>
#include <string>

#include "base/output_guard.h"
#include "rebuild/rebuild_options.h"

struct chosen_outfile {
    std::string path;
    guarded_output opened;
};

// The outfile the job would write now: its output, or the first name
// beside its input that is free.
std::string outfile_path(const rebuild_job& job);

// Opens, checks, locks and empties the job's outfile (open_guarded_output);
// a name beside the input that another program takes in the meantime is
// passed over for the next.
chosen_outfile open_outfile(std::FILE* input, const rebuild_job& job, const console_streams& console);
