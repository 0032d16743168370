// The built program against faults of its surroundings, each made for
// real: inputs that cannot be read twice, outfiles that are the input, the
// console or a device, closed and broken standard streams, and two runs at
// once. Each row says what is left on disk (no file, the file as it was,
// or a rebuilt file that the structure checker walks), the message, the
// exit status and the infile's checksum before and after.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"
#include "tool_runner.h"

namespace {

using test::bytes;
using test::console_text;
using test::run_result;
using test::windows_build;

// FNV-1a over a whole file.
std::uint64_t checksum(const test::fs::path& path) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char b : test::read_bytes(path)) {
        h ^= b;
        h *= 0x100000001b3u;
    }
    return h;
}

// An input of `frames` frames and `bad` markers with a length of 0 behind
// them, and the file it rebuilds to.
struct fixture {
    bytes input;
    bytes output;
    int markers;
};

fixture make_fixture(int frames, int bad) {
    std::vector<std::size_t> sizes;
    std::vector<bytes> kept;
    for (int i = 0; i < frames; ++i) sizes.push_back(static_cast<std::size_t>(1 + i % 40));
    fixture f;
    f.input = test::input_with_frames(sizes, 5);
    std::size_t pos = 18;  // behind the fake header
    for (std::size_t s : sizes) {
        kept.emplace_back(f.input.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                          f.input.begin() + static_cast<std::ptrdiff_t>(pos + 8 + s));
        pos += 8 + s;
    }
    for (int i = 0; i < bad; ++i) test::append(f.input, test::frame_chunk("00dc", {}));
    f.output = test::expected_avi(kept);
    f.markers = frames + bad;
    return f;
}

// The lines of a rebuild of `f` that ran to its end.
std::string rescued_text(const fixture& f, int frames) {
    std::string s = test::found_text(f.markers) + "Making a new avi...\n";
    for (int m = frames; m < f.markers; ++m) s += "Bad frame size of 0 on " + std::to_string(m) + ".\n";
    return s;
}

// The command that runs the tested program with `args` (relative to the
// run's directory), for a shell.
std::string tool_command(const std::vector<std::string>& args) {
    test::program prog = test::tested_program();
    std::string cmd = prog.launcher + " " + test::shell_quote(prog.bin);
    for (const auto& a : args) cmd += " " + test::shell_quote(a);
    return cmd;
}

enum class stdout_to {
    file,         // collected into run_result::out
    closed_pipe,  // a pipe whose read end is closed before the program starts
    pipe,         // a pipe that the caller reads (spawned::out)
};

struct spawned {
    pid_t pid = -1;
    int out = -1;  // the read end, for stdout_to::pipe
};

// Starts `sh -c script` inside `dir` with no standard input and standard
// error into a file there. The shell's SIGPIPE is the default one whatever
// this test program does with its own, so that a program that does not
// ignore it dies of it as it would under a user's shell.
spawned spawn(const test::temp_dir& dir, const std::string& script, stdout_to where) {
    int fds[2] = {-1, -1};
    if (where != stdout_to::file) {
        EXPECT_EQ(pipe(fds), 0);
    }
    if (where == stdout_to::closed_pipe) {
        close(fds[0]);
        fds[0] = -1;
    }
    spawned s;
    s.pid = fork();
    if (s.pid == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        if (chdir(dir.path.c_str()) != 0) _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int err = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int out = where == stdout_to::file ? open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644) : fds[1];
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (fds[0] >= 0) close(fds[0]);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (fds[1] >= 0) close(fds[1]);
    s.out = fds[0];
    return s;
}

// Waits for a spawned run and collects what it printed.
run_result wait_for(const test::temp_dir& dir, spawned& s) {
    run_result r;
    if (s.out >= 0) {
        char buffer[4096];
        for (ssize_t n; (n = read(s.out, buffer, sizeof buffer)) > 0;) r.out.append(buffer, static_cast<std::size_t>(n));
        close(s.out);
        s.out = -1;
    }
    int raw = 0;
    waitpid(s.pid, &raw, 0);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (WIFSIGNALED(raw)) r.err = "killed by signal " + std::to_string(WTERMSIG(raw)) + "\n";
    for (auto [name, text] : {std::pair{".stdout", &r.out}, std::pair{".stderr", &r.err}}) {
        bytes b = test::read_bytes(dir.path / name);
        text->append(b.begin(), b.end());
        std::error_code ignored;
        test::fs::remove(dir.path / name, ignored);
    }
    return r;
}

run_result run_script(const test::temp_dir& dir, const std::string& script, stdout_to where = stdout_to::file) {
    spawned s = spawn(dir, script, where);
    return wait_for(dir, s);
}

// What a row expects of its outfile afterwards.
enum class left {
    no_file,    // it does not exist
    unchanged,  // it is byte for byte what it was before the run
    rescued,    // the rebuilt file, which the structure checker accepts
    text,       // out.avi holds exactly `row::file_text` (the messages redirected into it)
};

enum class where_built { any, linux_only, windows_only };

TEST(CommandLine, FaultsAroundTheRun) {
    const fixture f = make_fixture(300, 40);
    const std::string socket_dir = "/tmp/avisalvage-sock-" + std::to_string(getpid());
    struct row {
        const char* fault;
        where_built build;
        // Prepares `dir` (in.avi is there already).
        void (*make)(const test::temp_dir&, const fixture&);
        std::vector<std::string> args;  // the infile and the outfile
        std::string redirect;           // added to the program's command line in the shell
        std::string out;                // what it prints on standard output
        int status;
        left outfile;
        std::string file_text;
    };
    auto none = [](const test::temp_dir&, const fixture&) {};
    const std::string rescued = rescued_text(f, 300);
    const std::vector<row> rows = {
        // Inputs that cannot be read twice: refused at once.
        {"FIFO as infile", where_built::linux_only,
         [](const test::temp_dir& d, const fixture&) { ASSERT_EQ(mkfifo((d / "fifo.avi").c_str(), 0600), 0); },
         {"fifo.avi", "out.avi"}, "",
         "Infile fifo.avi is a pipe, which cannot be read twice; nothing was written.\n", 1, left::no_file, ""},
        {"pipe as standard input", where_built::linux_only, none, {"/dev/stdin", "out.avi"}, "< in.avi.pipe",
         "Infile /dev/stdin is a pipe, which cannot be read twice; nothing was written.\n", 1, left::no_file, ""},
        {"character device", where_built::linux_only, none, {"/dev/zero", "out.avi"}, "",
         "Infile /dev/zero is a character device, which cannot be read twice; nothing was written.\n", 1,
         left::no_file, ""},
        {"socket", where_built::linux_only, none, {socket_dir + "/s", "out.avi"}, "",
         "Infile " + socket_dir + "/s is a socket, which cannot be read twice; nothing was written.\n", 1,
         left::no_file, ""},
        {"NUL as infile", where_built::windows_only, none, {"NUL", "out.avi"}, "",
         console_text("Infile NUL is a character device, which cannot be read twice; nothing was written.\n"), 1,
         left::no_file,
         ""},
        // Outfiles that are the console.
        {"/dev/stdout redirected to the outfile", where_built::linux_only, none, {"in.avi", "/dev/stdout"},
         "> out.avi", "", 1, left::text, "Outfile /dev/stdout is standard output; nothing was written.\n"},
        {"standard output is the outfile", where_built::any, none, {"in.avi", "out.avi"}, "> out.avi", "", 1,
         left::text, console_text("Outfile out.avi is standard output; nothing was written.\n")},
        {"/dev/stderr redirected to the outfile", where_built::linux_only, none, {"in.avi", "/dev/stderr"},
         "2> out.avi", "Outfile /dev/stderr is standard error; nothing was written.\n", 1, left::text, ""},
        // A device takes the frames and the messages alike and spoils neither.
        {"/dev/null as outfile and as standard output", where_built::linux_only, none, {"in.avi", "/dev/null"},
         "> /dev/null", "", 0, left::unchanged, ""},
        // The content rule: a copy is taken for the input seen another way.
        {"a copy of the infile", where_built::any,
         [](const test::temp_dir& d, const fixture& x) { test::write_bytes(d.path / "out.avi", x.input); },
         {"in.avi", "out.avi"}, "", console_text("Outfile out.avi is the infile; nothing was written.\n"), 1,
         left::unchanged, ""},
        {"a copy whose last byte differs", where_built::any,
         [](const test::temp_dir& d, const fixture& x) {
             bytes near = x.input;
             near.back() ^= 1;
             test::write_bytes(d.path / "out.avi", near);
         },
         {"in.avi", "out.avi"}, "", console_text(rescued), 0, left::rescued, ""},
        // Closed and broken standard streams never stop the rescue.
        {"standard output closed", where_built::linux_only, none, {"in.avi", "out.avi"}, ">&-", "", 0,
         left::rescued, ""},
        {"all three standard streams closed", where_built::linux_only, none, {"in.avi", "out.avi"},
         "<&- >&- 2>&-", "", 0, left::rescued, ""},
        // Device names are files like any other on Linux...
        {"nul.avi on Linux", where_built::linux_only, none, {"in.avi", "nul.avi"}, "", rescued, 0, left::rescued,
         ""},
        // ...and devices on Windows, which would take every byte and keep none.
        {"NUL", where_built::windows_only, none, {"in.avi", "NUL"}, "",
         console_text("Outfile NUL names a Windows device, not a file; nothing was written.\n"), 1, left::no_file,
         ""},
        {"nul.avi", where_built::windows_only, none, {"in.avi", "nul.avi"}, "",
         console_text("Outfile nul.avi names a Windows device, not a file; nothing was written.\n"), 1,
         left::no_file, ""},
        {"COM1.avi", where_built::windows_only, none, {"in.avi", "COM1.avi"}, "",
         console_text("Outfile COM1.avi names a Windows device, not a file; nothing was written.\n"), 1,
         left::no_file, ""},
        {"aux.avi in a folder", where_built::windows_only,
         [](const test::temp_dir& d, const fixture&) { test::fs::create_directory(d.path / "sub"); },
         {"in.avi", "sub/Aux.avi"}, "",
         console_text("Outfile sub/Aux.avi names a Windows device, not a file; nothing was written.\n"), 1,
         left::no_file, ""},
        {"lpt9 with an extension", where_built::windows_only, none, {"in.avi", "lpt9.Avi"}, "",
         console_text("Outfile lpt9.Avi names a Windows device, not a file; nothing was written.\n"), 1,
         left::no_file, ""},
    };
    for (const auto& r : rows) {
        if ((r.build == where_built::linux_only && windows_build()) ||
            (r.build == where_built::windows_only && !windows_build())) {
            continue;
        }
        SCOPED_TRACE(r.fault);
        test::temp_dir dir;
        test::write_bytes(dir.path / "in.avi", f.input);
        test::write_bytes(dir.path / "in.avi.pipe", f.input);
        r.make(dir, f);
        test::fs::create_directories(socket_dir);
        struct socket_file {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            explicit socket_file(const std::string& path) {
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                path.copy(address.sun_path, sizeof address.sun_path - 1);
                unlink(path.c_str());
                EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            }
            ~socket_file() { close(fd); }
        } sock(socket_dir + "/s");

        const test::fs::path infile = dir.path / r.args[0];
        const test::fs::path outfile = dir.path / test::fs::u8path(r.args[1]);
        const bool regular_input = test::fs::is_regular_file(infile);
        const std::uint64_t input_before = regular_input ? checksum(infile) : 0;
        const bool existed = test::fs::exists(outfile);
        const bytes outfile_before = test::read_bytes(outfile);

        // The pipe row reads the input through cat, so that standard input
        // is a real pipe.
        std::string script = "exec " + tool_command(r.args) + " " + r.redirect;
        if (r.redirect == "< in.avi.pipe") script = "cat in.avi.pipe | " + tool_command(r.args);
        run_result got = run_script(dir, script);

        EXPECT_EQ(got.out, r.out);
        EXPECT_EQ(got.status, r.status) << got.err;
        if (regular_input) {
            EXPECT_EQ(checksum(infile), input_before);
        }
        switch (r.outfile) {
            case left::no_file:
                EXPECT_FALSE(test::fs::exists(outfile));
                // Nothing else was made either.
                for (const auto& entry : test::fs::directory_iterator(dir.path)) {
                    std::string name = entry.path().filename().string();
                    EXPECT_TRUE(name == "in.avi" || name == "in.avi.pipe" || name == "sub" || name == "fifo.avi")
                        << name;
                }
                break;
            case left::unchanged:
                ASSERT_TRUE(existed);
                EXPECT_EQ(test::read_bytes(outfile), outfile_before);
                break;
            case left::rescued: {
                bytes written = test::read_bytes(outfile);
                avi_check::report check = avi_check::check_avi(written);
                EXPECT_TRUE(check.ok()) << check.describe();
                EXPECT_EQ(check.frames.size(), 300u);
                EXPECT_EQ(written, f.output);
                break;
            }
            case left::text: {
                // The file that the shell opened for the redirected stream.
                bytes written = test::read_bytes(dir.path / "out.avi");
                EXPECT_EQ(std::string(written.begin(), written.end()), r.file_text);
                break;
            }
        }
    }
    std::error_code ignored;
    test::fs::remove_all(socket_dir, ignored);
}

// `avisalvage in out | head -1`: standard output is a pipe whose reader
// has gone before the program starts, and every message it prints fails.
TEST(CommandLine, ABrokenPipeOnStandardOutputDoesNotStopTheRescue) {
    const fixture f = make_fixture(400, 2000);
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.avi", f.input);
    const std::uint64_t before = checksum(dir.path / "in.avi");
    run_result got = run_script(dir, "exec " + tool_command({"in.avi", "out.avi"}), stdout_to::closed_pipe);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    bytes written = test::read_bytes(dir.path / "out.avi");
    avi_check::report check = avi_check::check_avi(written);
    EXPECT_TRUE(check.ok()) << check.describe();
    EXPECT_EQ(written, f.output);
    EXPECT_EQ(checksum(dir.path / "in.avi"), before);

    // A reader that takes the first line and leaves, as head -1 does.
    run_result head = run_script(dir, "(" + tool_command({"in.avi", "again.avi"}) +
                                          "; echo \"status $?\" > status.txt) | head -1");
    EXPECT_EQ(head.out, console_text(test::found_text(f.markers)));
    EXPECT_EQ(test::read_bytes(dir.path / "status.txt"), test::text("status 0\n"));
    EXPECT_EQ(test::read_bytes(dir.path / "again.avi"), f.output);
}

// Reads the run's standard output until `text` has come.
std::string read_until(int fd, const std::string& text) {
    std::string seen;
    char c;
    auto ends_with_text = [&] {
        return seen.size() >= text.size() && seen.compare(seen.size() - text.size(), text.size(), text) == 0;
    };
    while (!ends_with_text() && read(fd, &c, 1) == 1) seen += c;
    return seen;
}

// Two runs at once. The first is held in the middle of its rebuild, with
// both files locked: its standard output is a pipe that is read only up to
// its first rejected marker, so it cannot write the rest of its lines (far
// more than a pipe holds) until the test reads them; it is also stopped
// with SIGSTOP while the others run. Every other run that would write
// what it reads, or read what it writes, is refused and touches nothing.
TEST(CommandLine, TwoRunsAtOnce) {
    const fixture f = make_fixture(300, 20000);
    const fixture other = make_fixture(250, 0);
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.avi", f.input);
    test::write_bytes(dir.path / "other.avi", other.input);
    const std::uint64_t in_before = checksum(dir.path / "in.avi");
    const std::uint64_t other_before = checksum(dir.path / "other.avi");

    spawned first = spawn(dir, "exec " + tool_command({"in.avi", "out.avi"}), stdout_to::pipe);
    const std::string first_rejected = console_text("Bad frame size of 0 on 300.\n");
    std::string shown = read_until(first.out, first_rejected);
    ASSERT_NE(shown.find(first_rejected), std::string::npos) << shown;
    const bool stopped = !windows_build() && kill(first.pid, SIGSTOP) == 0;

    struct row {
        const char* run;
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const std::string making_other = test::found_text(250) + "Making a new avi...\n";
    const std::vector<row> rows = {
        {"onto the same outfile", {"other.avi", "out.avi"},
         making_other + "Outfile out.avi is in use by another program; nothing was written.\n", 1},
        {"reading the outfile", {"out.avi", "third.avi"},
         "Infile out.avi is being written by another program; nothing was written.\n", 1},
        {"writing the infile", {"other.avi", "in.avi"},
         making_other + "Outfile in.avi is in use by another program; nothing was written.\n", 1},
        // Reading the same input is no conflict.
        {"reading the same infile", {"in.avi", "second.avi"}, rescued_text(f, 300), 0},
    };
    for (const auto& r : rows) {
        run_result got = run_script(dir, "exec " + tool_command(r.args));
        EXPECT_EQ(got.out, console_text(r.out)) << r.run;
        EXPECT_EQ(got.status, r.status) << r.run;
    }
    EXPECT_FALSE(test::fs::exists(dir.path / "third.avi"));
    EXPECT_EQ(test::read_bytes(dir.path / "second.avi"), f.output);
    EXPECT_EQ(checksum(dir.path / "in.avi"), in_before);
    EXPECT_EQ(checksum(dir.path / "other.avi"), other_before);

    if (stopped) kill(first.pid, SIGCONT);
    run_result done = wait_for(dir, first);
    EXPECT_EQ(shown + done.out, console_text(rescued_text(f, 300)));
    EXPECT_EQ(done.status, 0);
    bytes written = test::read_bytes(dir.path / "out.avi");
    avi_check::report check = avi_check::check_avi(written);
    EXPECT_TRUE(check.ok()) << check.describe();
    EXPECT_EQ(written, f.output);
}

// The same files through a bind mount: another path whose device and inode
// are the input's. (A second mount with other device and inode numbers is
// met by the content rule, tested with a copy above.)
TEST(CommandLine, TheInfileThroughABindMount) {
    if (windows_build()) GTEST_SKIP() << "bind mounts are Linux's";
    if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
    const fixture f = make_fixture(300, 0);
    test::temp_dir dir;
    test::fs::create_directory(dir.path / "files");
    test::fs::create_directory(dir.path / "again");
    test::write_bytes(dir.path / "files/in.avi", f.input);
    if (mount((dir / "files").c_str(), (dir / "again").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "mount --bind refused: " << std::strerror(errno);
    }
    const std::uint64_t before = checksum(dir.path / "files/in.avi");
    run_result got = run_script(dir, "exec " + tool_command({"files/in.avi", "again/in.avi"}));
    umount((dir / "again").c_str());
    EXPECT_EQ(got.out, "Outfile again/in.avi is the infile; nothing was written.\n");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(checksum(dir.path / "files/in.avi"), before);
}

}  // namespace
