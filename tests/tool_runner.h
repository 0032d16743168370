// Runs programs the way a user's shell would, for the tests that drive the
// built tool and the media tools around it. AVISALVAGE_BIN names another
// build of the tool and AVISALVAGE_LAUNCHER a command to run it with (an
// emulator for a cross-built one); AVISALVAGE_TARGET=windows says that
// build is a Windows program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "avi_check.h"
#include "test_support.h"

namespace test {

inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

inline bool windows_build() { return env_or("AVISALVAGE_TARGET", "") == "windows"; }

// What the console shows for `text`: the Windows C runtime writes standard
// output in text mode, so every line ends in CR LF there.
inline std::string console_text(const std::string& text) {
    if (!windows_build()) return text;
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

// A build of the program and the command that starts it.
struct program {
    std::string bin;
    std::string launcher;
};

#ifdef AVISALVAGE_BIN
// The build under test.
inline program tested_program() {
    return {env_or("AVISALVAGE_BIN", AVISALVAGE_BIN), env_or("AVISALVAGE_LAUNCHER", "")};
}
#endif

struct run_result {
    int status = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs the shell command `cmd` inside `dir`, with no standard input, and
// collects what it prints.
inline run_result run_command(const temp_dir& dir, const std::string& cmd) {
    fs::path out = dir.path / ".stdout";
    fs::path err = dir.path / ".stderr";
    std::string full = "cd " + shell_quote(dir.path.string()) + " && " + cmd + " > " +
                       shell_quote(out.string()) + " 2> " + shell_quote(err.string()) + " < /dev/null";
    int raw = std::system(full.c_str());
    run_result r;
    r.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    bytes o = read_bytes(out);
    bytes e = read_bytes(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    fs::remove(out);
    fs::remove(err);
    return r;
}

#ifdef AVISALVAGE_BIN
// Runs the tool inside `dir` (paths in `args` are relative to it). Whenever
// the tool says it made an output file and no write failed, that file must
// pass the structure checker, whatever the exit status (the size limit and
// a read error also leave a completed file).
inline run_result run_tool(const temp_dir& dir, const std::vector<std::string>& args,
                           const program& prog = tested_program()) {
    std::string cmd = prog.launcher + " " + shell_quote(prog.bin);
    for (const auto& a : args) cmd += " " + shell_quote(a);
    run_result r = run_command(dir, cmd);
    bool made = r.out.find("Making a new avi...") != std::string::npos &&
                r.out.find("Could not create outfile") == std::string::npos &&
                r.out.find("Could not write outfile") == std::string::npos;
    if (args.size() == 2 && made) {
        fs::path output = dir.path / fs::u8path(args[1]);
        EXPECT_TRUE(fs::is_regular_file(output)) << output;
        avi_check::report check = avi_check::check_avi(read_bytes(output));
        EXPECT_TRUE(check.ok()) << args[1] << ":\n" << check.describe();
    }
    return r;
}
#endif

#ifdef AVISALVAGE_BIN
// A run of the tool in `dir` (through the launcher, if any, which takes
// the process's place), started as a process of its own so that signals
// can be sent to it; standard output goes to a file, standard input and
// error to /dev/null.
struct started_tool {
    pid_t pid = -1;
    fs::path out_path;

    // `errors_too`: standard error goes with standard output into `out`,
    // else to /dev/null.
    started_tool(const temp_dir& dir, const std::vector<std::string>& args, const program& prog = tested_program(),
                 bool errors_too = false) {
        out_path = dir.path / ".stdout";
        std::string cmd = "exec " + prog.launcher + " " + shell_quote(prog.bin);
        for (const auto& a : args) cmd += " " + shell_quote(a);
        std::fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            if (chdir(dir.path.c_str()) != 0) _exit(120);
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int none = open("/dev/null", O_RDWR);
            dup2(none, 0);
            dup2(out, 1);
            dup2(errors_too ? out : none, 2);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(121);
        }
    }
    // Bytes the process has read so far, from /proc/PID/io; -1 once it is gone.
    std::int64_t bytes_read() const {
        std::ifstream io("/proc/" + std::to_string(pid) + "/io");
        std::string key;
        std::int64_t value = -1;
        while (io >> key >> value) {
            if (key == "rchar:") return value;
        }
        return -1;
    }
    // Waits until it has read at least `bytes`; false if it ended first.
    bool wait_for_reads(std::int64_t bytes) const {
        for (int i = 0; i < 60000; ++i) {
            std::int64_t got = bytes_read();
            if (got < 0) return false;
            if (got >= bytes) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    run_result finish() {
        run_result r;
        int raw = 0;
        waitpid(pid, &raw, 0);
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        bytes text = read_bytes(out_path);
        r.out.assign(text.begin(), text.end());
        fs::remove(out_path);
        return r;
    }
};

// Stops the run once it has read `from` bytes, sends it `signal_number`
// and lets it go on. False unless it was stopped before it had read `to`
// (its reads, the input's counted twice, tell which pass it is in).
inline bool interrupt_between(started_tool& run, std::int64_t from, std::int64_t to, int signal_number) {
    if (!run.wait_for_reads(from)) return false;
    kill(run.pid, SIGSTOP);
    // Once stopped, its count no longer moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::int64_t at = run.bytes_read();
    kill(run.pid, signal_number);
    kill(run.pid, SIGCONT);
    return at >= from && at < to;
}
#endif

}  // namespace test
