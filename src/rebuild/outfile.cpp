/*
 * Settles which path a rebuild writes to and opens it through the output guard. A job's own output
 * is opened directly, while a job without one walks the numbered names beside its input until an
 * open ends in anything but "exists". The early look and the real open choose separately, so their
 * paths can differ.
 */
#include "rebuild/outfile.h"

#include "base/platform.h"

namespace {

// Names beside an input tried before giving up.
constexpr int most_beside_names = 9999;

bool is_free(const std::string& path) { return platform::kind_of_path(path) == platform::file_kind::missing; }

}  // namespace

std::string outfile_path(const rebuild_job& job) {
    if (!job.output.empty()) return job.output;
    for (int n = 1; n < most_beside_names; ++n) {
        std::string name = beside_name(job.input, n);
        if (is_free(name)) return name;
    }
    // Returned without a look, the last name left to try.
    return beside_name(job.input, most_beside_names);
}

chosen_outfile open_outfile(std::FILE* input, const rebuild_job& job, const console_streams& console) {
    chosen_outfile chosen;
    if (!job.output.empty()) {
        const platform::file_kind kind = platform::kind_of_path(job.output);
        const bool new_only =
            !job.replace && (kind == platform::file_kind::missing || kind == platform::file_kind::regular);
        chosen.path = job.output;
        chosen.opened = open_guarded_output(input, job.output, console, new_only);
        // Something there that is no file, which the look above could not
        // see (a device, on some systems): the output guard judges it.
        if (new_only && chosen.opened.result.verdict == guard_verdict::output_exists &&
            platform::kind_of_path(job.output) != platform::file_kind::regular) {
            chosen.opened = open_guarded_output(input, job.output, console, false);
        }
        return chosen;
    }
    for (int n = 1; n <= most_beside_names; ++n) {
        chosen.path = beside_name(job.input, n);
        // The look only saves needless opens; creating as new settles races. The last name skips
        // it, so chosen.opened is set even when all are taken.
        if (n < most_beside_names && !is_free(chosen.path)) continue;
        chosen.opened = open_guarded_output(input, chosen.path, console, true);
        if (chosen.opened.result.verdict != guard_verdict::output_exists) break;
    }
    return chosen;
}
