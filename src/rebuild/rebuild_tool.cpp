#include "rebuild/rebuild_tool.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "avi/run_outcome.h"
#include "base/console_message.h"
#include "base/output_guard.h"
#include "base/pass_threads.h"
#include "base/platform.h"
#include "base/progress.h"
#include "base/unreadable_report.h"
#include "rebuild/copy_pass.h"
#include "rebuild/first_pass.h"
#include "rebuild/json_report.h"
#include "rebuild/outfile.h"
#include "rebuild/rebuild_messages.h"
#include "rebuild/rebuild_options.h"
#include "rebuild/rebuild_summary.h"
#include "rebuild/reference_file.h"

#ifndef AVISALVAGE_VERSION
#define AVISALVAGE_VERSION "unknown"
#endif
#ifndef AVISALVAGE_HOMEPAGE
#define AVISALVAGE_HOMEPAGE "unknown"
#endif
#ifndef AVISALVAGE_BUG_ADDRESS
#define AVISALVAGE_BUG_ADDRESS "unknown"
#endif

namespace {

// Where the messages go: notes and the summary to `out` (notes only when
// not quiet; neither under --json, where `out` holds the document alone),
// failures to `err`. Each line leaves the process at once, so that what
// was said is out before the next step that can fail. The first failure
// of each input is kept for its report.
struct console {
    std::FILE* out;
    std::FILE* err;
    const rebuild_options& options;
    std::string first_failure;

    console_streams streams() const { return {out, err}; }
    void note(const std::string& text) const {
        if (!options.quiet && !options.json) say(out, "%s", text.c_str());
    }
    void summary(const std::string& text) const {
        if (!options.json) say(out, "%s", text.c_str());
    }
    void fail(const std::string& text) {
        if (first_failure.empty()) first_failure = text;
        say(err, "%s: %s\n", rebuild_msg::program, text.c_str());
    }
    // A refusal of the output guard, a whole line in the program's words.
    void refuse(const guard_result& g, const std::string& input, const std::string& output) {
        if (!g.refused()) return;
        print_refusal(err, rebuild_refusals, g, input, output);
        if (first_failure.empty()) first_failure = "refused: see the message above";
    }
};

// The progress line of one pass over `input`: on a terminal's standard
// error, for a large input, unless quiet or printing JSON.
struct pass_meter {
    std::string label;
    progress_meter meter;
};

std::unique_ptr<pass_meter> meter_for(const char* pass, const std::string& input, std::int64_t size,
                                      const rebuild_options& o) {
    auto m = std::make_unique<pass_meter>();
    if (!o.quiet && !o.json && progress_wanted(platform::stderr_is_terminal(), size)) {
        m->label = std::string(pass) + " " + input;
        m->meter.stream = stderr;
        m->meter.total = size;
        m->meter.time_left = true;
        m->meter.pass = m->label.c_str();
        progress_start(m->meter, m->meter.pass, progress_clock());
    }
    return m;
}

// The input, opened and checked before anything else is touched, and read
// by position in both passes through `source`.
struct opened_input {
    platform::file_handle file;
    byte_source source;
};

bool open_input(opened_input& in, const rebuild_job& job, const std::string& output, console& con) {
    // With an early answer about the output, before the long first pass.
    bool opened = false;
    guard_result g = open_checked_input(job.input, output, con.streams(), opened, [&] {
        errno = 0;
        in.file = platform::open_file(job.input, "rb");
        return in.file.get();
    });
    if (!g.refused() && !opened) {
        con.fail(printed2(rebuild_msg::cannot_open_input, job.input, std::strerror(errno != 0 ? errno : ENOENT)));
        return false;
    }
    con.refuse(g, job.input, output);
    if (g.refused()) return false;
    in.source = file_byte_source(in.file.get());
    if (in.source.error != 0) {
        // A folder opens on some systems and has no size to read by.
        int error = platform::kind_of_file(in.file.get()) == platform::file_kind::directory ? EISDIR : in.source.error;
        con.fail(printed2(rebuild_msg::cannot_read_input, job.input, std::strerror(error)));
        return false;
    }
    return true;
}

// The bytes the walk passed over, in the stretches -v lists and the JSON
// report counts; nothing where it found the structure again without
// passing over a byte.
void note_damage(const avi_knowledge& k, const console& con) {
    if (k.skipped_bytes == 0 || k.stretch_count == 0) return;
    char line[200];
    std::snprintf(line, sizeof line, rebuild_msg::damage_note, std::to_string(k.skipped_bytes).c_str(),
                  std::to_string(k.stretch_count).c_str(), k.stretch_count == 1 ? "" : "s");
    con.note(line);
}

// The unreadable stretches of the input, read as NUL bytes, and a read
// that failed for good: said at the end, for a status of 1.
bool report_reads(const rebuild_job& job, const byte_source& source, console& con) {
    bool failed = report_unreadable(con.err, rebuild_msg::unreadable, source.damage, job.input);
    if (failed && con.first_failure.empty()) con.first_failure = "unreadable bytes in the input";
    if (source.error != 0) {
        con.fail(printed2(rebuild_msg::cannot_read_input, job.input, std::strerror(source.error)));
        failed = true;
    }
    return failed;
}

// Whether the input's size now differs from its size when it was opened:
// another program shrank it (the chunks past its new end are lost) or is
// still writing it (what came after the start is not in the output). Said
// as a failure.
bool input_changed(const opened_input& in, const rebuild_job& job, console& con) {
    const std::int64_t now = platform::file_size(in.file.get());
    if (now < 0 || now == in.source.size) return false;
    char line[600];
    std::snprintf(line, sizeof line, now < in.source.size ? rebuild_msg::input_shrank : rebuild_msg::input_grew,
                  job.input.c_str(), std::to_string(in.source.size).c_str(), std::to_string(now).c_str());
    con.fail(line);
    return true;
}

// The exit status of a copy that gave `copy`, with its message.
int report_copy(const copy_result& copy, const rebuild_job& job, const std::string& output, const byte_source& source,
                console& con) {
    int status = report_reads(job, source, con) ? 1 : 0;
    switch (copy.outcome) {
        case run_outcome::completed:
        // Not outcomes of the copy: the output was created before it, and
        // a read that fails is said above from the source.
        case run_outcome::create_failed:
        case run_outcome::read_failed:
            return status;
        case run_outcome::write_failed:
            con.fail(printed2(rebuild_msg::cannot_write_output, output, std::strerror(copy.error)));
            return 1;
        case run_outcome::size_limit:
            con.fail(rebuild_msg::size_limit);
            return 1;
        case run_outcome::frame_limit:
            con.fail(rebuild_msg::frame_limit);
            return 1;
        case run_outcome::out_of_memory:
            con.fail(rebuild_msg::out_of_memory);
            return 1;
        case run_outcome::refused:
            con.fail(rebuild_msg::chunk_refused);
            return 1;
        case run_outcome::interrupted:
            con.fail(rebuild_msg::interrupted_copying);
            return interrupted_status(copy.signal);
    }
    return 1;
}

// Starts a writer thread behind `writer` where the machine and the input
// are large enough for one to pay; without memory or threads for it the
// copy writes for itself.
void start_writer_thread(pass_threads& threads, vavi_writer& writer, const pass_tuning& tuning) {
    if (tuning.threads < 2) return;
    try {
        const vavi_output out = vavi_output_of(writer);
        start_write_behind(threads, out.file, out.buffer_size, tuning);
    } catch (const std::bad_alloc&) {
        return;
    } catch (const std::system_error&) {
        return;
    }
    vavi_attach_sink(writer, *threads.behind);
}

// What one input's rebuild learnt and did, kept until its report is made.
struct input_records {
    std::unique_ptr<rebuild_input> learned;
    std::unique_ptr<copy_result> copy;
};

// One input, rebuilt as `job` says; its outcome goes into `report`, whose
// records `kept` holds.
int rebuild_one(const rebuild_job& job, console& con, input_outcome& report, input_records& kept) {
    const rebuild_options& o = con.options;
    report.input = job.input;
    report.output = outfile_path(job);
    opened_input in;
    if (!open_input(in, job, report.output, con)) return 1;

    // The threads the machine and the input's size give both passes: a
    // reader ahead of each, and a writer behind the copy.
    const pass_tuning tuning = tuning_for(platform::usable_cores(), in.source.size);
    auto reading = meter_for("Reading", job.input, in.source.size, o);
    kept.learned = std::make_unique<rebuild_input>(learn_input(in.source, o.video, reading->meter, tuning));
    const rebuild_input* input = kept.learned.get();
    report.learned = input;
    report.unreadable = in.source.damage;
    if (int signal = platform::interrupt_signal(); signal != 0) {
        con.fail(printed(rebuild_msg::interrupted_reading, job.input));
        return interrupted_status(signal);
    }
    note_damage(input->knowledge, con);
    if (input->plan.video.input_stream < 0) {
        report_reads(job, in.source, con);
        con.fail(printed(rebuild_msg::no_frames, job.input));
        report.output.clear();
        report.unreadable = in.source.damage;
        return 1;
    }

    // Every check that can refuse the run is made before the outfile is
    // touched: an existing one stays as it was.
    if (!vavi_layout_usable(input->plan.layout)) {
        con.fail(printed(rebuild_msg::unusable_layout, job.input));
        report.output.clear();
        return 1;
    }

    auto copying = meter_for("Copying", job.input, in.source.size, o);
    kept.copy = std::make_unique<copy_result>();
    copy_result* copy = kept.copy.get();
    if (o.dry_run) {
        reading_ahead ahead(in.source, tuning);
        *copy = count_chunks(in.source, *input, copying->meter);
    } else {
        // The output, opened without truncating, checked and locked, and
        // only then emptied.
        chosen_outfile out = open_outfile(in.file.get(), job, con.streams());
        report.output = out.path;
        if (out.opened.result.refused()) {
            con.refuse(out.opened.result, job.input, out.path);
            return 1;
        }
        errno = 0;
        vavi_writer_ptr writer = vavi_open_streams(out_stream_on(std::move(out.opened.file)), input->plan.layout);
        if (!writer) {
            con.fail(errno == ENOMEM ? std::string(rebuild_msg::out_of_memory_nothing)
                                     : printed2(rebuild_msg::cannot_create_output, out.path, std::strerror(errno)));
            return 1;
        }
        // A writer thread behind the output on a machine with processors to
        // spare: the writes overlap the reads and checks. Declared after
        // the writer's file, so that it stops before the file is closed.
        pass_threads threads;
        start_writer_thread(threads, *writer, tuning);
        {
            reading_ahead ahead(in.source, tuning);
            // Nothing reads the chunk list after the copy: its memory goes
            // to the writer's index as the copy leaves it behind.
            *copy = copy_chunks_once(in.source, *kept.learned, *writer, copying->meter);
        }
        close_writer(std::move(writer), copy->outcome, copy->error);
        report.written = true;
    }
    report.copy = copy;
    report.unreadable = in.source.damage;
    // A file that could not be written whole holds no frames to speak of.
    if (copy->outcome != run_outcome::write_failed) {
        con.summary(rebuild_summary(*input, *copy, report.output, o.dry_run));
        if (o.verbose) con.summary(damaged_places_text(input->knowledge));
    }
    int status = report_copy(*copy, job, report.output, in.source, con);
    if (input_changed(in, job, con)) {
        report.input_changed = true;
        if (status == 0) status = 1;
    }
    return status;
}

// The --like FILE, read into `o.video.like` before any job touches a file.
// False, with the message said, where it cannot be used: it cannot be
// read, is no AVI file, tells nothing, or is the outfile of a job (it is
// only ever read; being one of the inputs is harmless).
bool take_reference(rebuild_options& o, const job_list& list, std::FILE* err) {
    if (o.like.empty()) return true;
    // Only a file: a FIFO or a device would block the open or give its
    // bytes to this read alone.
    const platform::file_kind kind = platform::kind_of_path(o.like);
    if (kind != platform::file_kind::regular && kind != platform::file_kind::missing) {
        const char* why = kind == platform::file_kind::directory ? std::strerror(EISDIR) : "not a regular file";
        say(err, "%s: %s\n", rebuild_msg::program, printed2(rebuild_msg::like_unreadable, o.like, why).c_str());
        return false;
    }
    errno = 0;
    platform::file_handle file = platform::open_file(o.like, "rb");
    if (!file) {
        say(err, "%s: %s\n", rebuild_msg::program,
            printed2(rebuild_msg::like_unreadable, o.like, std::strerror(errno != 0 ? errno : ENOENT)).c_str());
        return false;
    }
    for (const rebuild_job& job : list.jobs) {
        if (!job.output.empty() && platform::is_same_file(file.get(), job.output)) {
            say(err, "%s: %s\n", rebuild_msg::program, printed(rebuild_msg::like_is_outfile, o.like).c_str());
            return false;
        }
    }
    byte_source source = file_byte_source(file.get());
    reference_file r = read_reference(source, o.like);
    switch (r.problem) {
        case reference_problem::none:
            o.video.like = std::move(r.reference);
            return true;
        case reference_problem::unreadable:
            say(err, "%s: %s\n", rebuild_msg::program,
                printed2(rebuild_msg::like_unreadable, o.like, std::strerror(r.error)).c_str());
            return false;
        case reference_problem::not_avi:
            say(err, "%s: %s\n", rebuild_msg::program, printed(rebuild_msg::like_not_avi, o.like).c_str());
            return false;
        case reference_problem::no_header:
            say(err, "%s: %s\n", rebuild_msg::program, printed(rebuild_msg::like_no_header, o.like).c_str());
            return false;
    }
    return false;
}

int rebuild_all(rebuild_options o, std::FILE* out, std::FILE* err) {
    const job_list list = plan_jobs(
        o.operands, o.force,
        [](const std::string& path) { return platform::kind_of_path(path) == platform::file_kind::regular; },
        [](const std::string& a, const std::string& b) {
            platform::file_handle first = platform::open_file(a, "rb");
            return first && platform::is_same_file(first.get(), b);
        });
    if (!take_reference(o, list, err)) return 2;
    if (!list.second_input.empty()) say(err, rebuild_msg::second_input_note, list.second_input.c_str());
    std::vector<std::string> reports;
    int status = 0;
    for (const rebuild_job& job : list.jobs) {
        console con{out, err, o, {}};
        input_outcome report;
        input_records kept;
        int s = 1;
        try {
            s = rebuild_one(job, con, report, kept);
        } catch (const std::bad_alloc&) {
            con.fail(rebuild_msg::out_of_memory_nothing);
        }
        report.status = s;
        report.error = con.first_failure;
        if (o.json) reports.push_back(json_input(report));
        if (s > 128) {
            status = s;
            break;
        }
        if (s != 0) status = 1;
    }
    if (o.json) say(out, "%s", json_document(reports, o.dry_run, status).c_str());
    return status;
}

}  // namespace

int run_rebuild_tool(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    parsed_command command = parse_rebuild_args(args);
    switch (command.command) {
        case rebuild_command::help:
            say(out, rebuild_msg::help, AVISALVAGE_HOMEPAGE, AVISALVAGE_BUG_ADDRESS);
            return 0;
        case rebuild_command::version:
            say(out, rebuild_msg::version, AVISALVAGE_VERSION);
            return 0;
        case rebuild_command::usage_error:
            say(err, "%s: %s\n%s", rebuild_msg::program, command.error.c_str(), rebuild_msg::usage_hint);
            return 2;
        case rebuild_command::run:
            break;
    }
    return rebuild_all(std::move(command.options), out, err);
}
