#include "rebuild/rebuild_tool.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "avi/run_outcome.h"
#include "base/console_message.h"
#include "base/output_guard.h"
#include "base/platform.h"
#include "base/unreadable_report.h"
#include "rebuild/copy_pass.h"
#include "rebuild/first_pass.h"
#include "rebuild/rebuild_messages.h"
#include "rebuild/rebuild_options.h"
#include "rebuild/rebuild_summary.h"

#ifndef AVISALVAGE_VERSION
#define AVISALVAGE_VERSION "unknown"
#endif

namespace {

std::string printed(const char* format, const std::string& value) {
    char line[512];
    std::snprintf(line, sizeof line, format, value.c_str());
    return line;
}

}  // namespace

namespace {

// Where the messages go: notes and the summary to `out` (notes only when
// not quiet), failures to `err`. Each line leaves the process at once, so
// that what was said is out before the next step that can fail.
struct console {
    std::FILE* out;
    std::FILE* err;
    bool quiet;

    console_streams streams() const { return {out, err}; }
    void note(const std::string& text) const {
        if (!quiet) say(out, "%s", text.c_str());
    }
    void summary(const std::string& text) const { say(out, "%s", text.c_str()); }
    void fail(const std::string& text) const { say(err, "%s: %s\n", rebuild_msg::program, text.c_str()); }
};

std::string printed2(const char* format, const std::string& a, const std::string& b) {
    char line[1024];
    std::snprintf(line, sizeof line, format, a.c_str(), b.c_str());
    return line;
}

// The input, opened and checked before anything else is touched, and read
// by position in both passes through `source`.
struct opened_input {
    platform::file_handle file;
    byte_source source;
};

bool open_input(opened_input& in, const rebuild_options& o, const console& con) {
    // With an early answer about the output, before the long first pass.
    bool opened = false;
    guard_result g = open_checked_input(o.input, o.output, con.streams(), opened, [&] {
        errno = 0;
        in.file = platform::open_file(o.input, "rb");
        return in.file.get();
    });
    if (!g.refused() && !opened) {
        con.fail(printed2(rebuild_msg::cannot_open_input, o.input, std::strerror(errno != 0 ? errno : ENOENT)));
        return false;
    }
    print_refusal(con.err, rebuild_refusals, g, o.input, o.output);
    if (g.refused()) return false;
    in.source = file_byte_source(in.file.get());
    if (in.source.error != 0) {
        // A folder opens on some systems and has no size to read by.
        int error = platform::kind_of_file(in.file.get()) == platform::file_kind::directory ? EISDIR : in.source.error;
        con.fail(printed2(rebuild_msg::cannot_read_input, o.input, std::strerror(error)));
        return false;
    }
    return true;
}

void note_damage(const avi_knowledge& k, const console& con) {
    if (k.resyncs == 0) return;
    char line[200];
    std::snprintf(line, sizeof line, rebuild_msg::damage_note, std::to_string(k.skipped_bytes).c_str(),
                  std::to_string(k.resyncs).c_str(), k.resyncs == 1 ? "" : "s");
    con.note(line);
}

// The unreadable stretches of the input, read as NUL bytes: said at the
// end, for a status of 1.
bool report_damage(const rebuild_options& o, const byte_source& source, const console& con) {
    return report_unreadable(con.err, rebuild_msg::unreadable, source.damage, o.input);
}

// The exit status of a copy that gave `copy`, with its message.
int report_copy(const copy_result& copy, const rebuild_options& o, const byte_source& source, const console& con) {
    int status = report_damage(o, source, con) ? 1 : 0;
    if (source.error != 0) {
        con.fail(printed2(rebuild_msg::cannot_read_input, o.input, std::strerror(source.error)));
        status = 1;
    }
    switch (copy.outcome) {
        case run_outcome::completed:
        // Not outcomes of the copy: the output was created before it, and
        // a read that fails is said above from the source.
        case run_outcome::create_failed:
        case run_outcome::read_failed:
            return status;
        case run_outcome::write_failed:
            con.fail(printed2(rebuild_msg::cannot_write_output, o.output, std::strerror(copy.error)));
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

int rebuild(const rebuild_options& o, const console& con) {
    opened_input in;
    if (!open_input(in, o, con)) return 1;

    rebuild_input input = learn_input(in.source, o.video);
    if (int signal = platform::interrupt_signal(); signal != 0) {
        con.fail(printed(rebuild_msg::interrupted_reading, o.input));
        return interrupted_status(signal);
    }
    note_damage(input.knowledge, con);
    if (input.plan.video.input_stream < 0) {
        if (in.source.error != 0) {
            con.fail(printed2(rebuild_msg::cannot_read_input, o.input, std::strerror(in.source.error)));
        }
        report_damage(o, in.source, con);
        con.fail(printed(rebuild_msg::no_frames, o.input));
        return 1;
    }

    // The output, opened without truncating, checked and locked, and only
    // then emptied.
    guarded_output out = open_guarded_output(in.file.get(), o.output, con.streams());
    if (out.result.refused()) {
        print_refusal(con.err, rebuild_refusals, out.result, o.input, o.output);
        return 1;
    }
    errno = 0;
    vavi_writer_ptr writer = vavi_open_streams(out_stream_on(std::move(out.file)), input.plan.layout);
    if (!writer) {
        con.fail(errno == ENOMEM ? std::string(rebuild_msg::out_of_memory_nothing)
                                 : printed2(rebuild_msg::cannot_create_output, o.output, std::strerror(errno)));
        return 1;
    }

    copy_result copy = copy_chunks(in.source, input, *writer);
    close_writer(std::move(writer), copy.outcome, copy.error);
    // A file that could not be written whole holds no frames to speak of.
    if (copy.outcome != run_outcome::write_failed) con.summary(rebuild_summary(input, copy, o.output));
    return report_copy(copy, o, in.source, con);
}

}  // namespace

int run_rebuild_tool(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    parsed_command command = parse_rebuild_args(args);
    switch (command.command) {
        case rebuild_command::help:
            say(out, "%s", rebuild_msg::help);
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
    console con{out, err, command.options.quiet};
    try {
        return rebuild(command.options, con);
    } catch (const std::bad_alloc&) {
        con.fail(rebuild_msg::out_of_memory_nothing);
        return 1;
    }
}
