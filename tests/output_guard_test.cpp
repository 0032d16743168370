// The checks before a run touches anything: the pure rules (device names,
// kinds of input), the content rule on real files, locks taken by other
// opens of the same file, and the output opened without truncation.
#include "base/output_guard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/console_message.h"
#include "salvage/salvage_tool.h"
#include "test_support.h"

namespace {

using test::bytes;

// The rule behind the rows: take the last part of the path, cut it at its first dot or colon, drop
// trailing spaces and compare without regard to case. So "C:\videos\nul.avi" becomes "nul" and
// matches, while "out.nul" becomes "out" and "nul/out.avi" is judged by "out" alone. COM and LPT
// need exactly one digit from 1 to 9 after them. The UTF-8 superscripts C2 B9 and C2 B3 count as
// digits too; C2 B4 is an accent and doesn't.
TEST(OutputGuard, WindowsDeviceNames) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {"NUL", true},          {"nul", true},           {"nul.avi", true},      {"Nul.Avi", true},
        {"NUL.tar.gz", true},   {"nul.", true},          {"nul:", true},         {"nul .avi", true},
        {"CON", true},          {"con.txt", true},       {"PRN", true},          {"aux.avi", true},
        {"COM1", true},         {"COM1.avi", true},      {"com9.avi", true},     {"LPT1", true},
        {"lpt9.x", true},       {"CONIN$", true},        {"conout$.avi", true},  {"COM\xC2\xB9", true},
        {"lpt\xC2\xB3.avi", true},
        // In a path, with either separator, or behind a drive letter.
        {"dir/aux.avi", true},  {"C:\\videos\\nul.avi", true}, {"c:nul", true}, {"./sub/../Com3.avi", true},
        // Names that only look alike.
        {"", false},            {".avi", false},         {"null.avi", false},    {"nul1.avi", false},
        {"anul.avi", false},    {"my nul.avi", false},   {"console.avi", false}, {"auxiliary", false},
        {"COM", false},         {"COM0", false},         {"COM10", false},       {"LPT0.avi", false},
        {"com1x.avi", false},   {"xcom1", false},        {"COM\xC2\xB4", false}, {"nul/out.avi", false},
        {"out.nul", false},     {"dir.nul/x.avi", false},
    };
    for (const auto& [name, device] : rows) EXPECT_EQ(is_windows_device_name(name), device) << name;
}

TEST(OutputGuard, KindsThatCannotBeReadTwice) {
    using platform::file_kind;
    // A directory and a missing path aren't refused by this rule, which asks only whether the data
    // could be read a second time. The four kinds that pass share the name "file"; a refused kind
    // has a name of its own for the message.
    const std::vector<std::tuple<file_kind, bool, std::string>> rows = {
        {file_kind::regular, false, "file"},
        {file_kind::block_device, false, "file"},
        {file_kind::directory, false, "file"},
        {file_kind::missing, false, "file"},
        {file_kind::pipe, true, "pipe"},
        {file_kind::character_device, true, "character device"},
        {file_kind::socket, true, "socket"},
    };
    for (const auto& [kind, refused, name] : rows) {
        EXPECT_EQ(cannot_be_read_twice(kind), refused) << name;
        EXPECT_EQ(kind_name(kind), name);
    }
}

// A unix socket bound at `path`, closed with its scope (the name stays).
struct bound_socket {
    // Made before the constructor body runs. If the call fails, the descriptor is -1 and the bind
    // below fails its expectation.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    explicit bound_socket(const std::string& path) {
        // Zeroing the whole address matters because string::copy adds no terminator. Copying at
        // most one byte less than the array leaves the last zero in place, so a longer path is cut
        // short but still ends.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        // bind creates the name in the file system and fails if it already exists, so the path
        // must be free before a bound_socket is made.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    }
    ~bound_socket() { close(fd); }
};

// Checks the input twice over: first by path, then by open stream. Nobody ever writes to the FIFO,
// and a plain open for reading would wait for a writer, so the path check has to settle its kind
// without such an open or this test hangs.
TEST(OutputGuard, InputsOfEveryKind) {
    test::temp_dir dir;
    test::write_bytes(dir.path / "file.avi", test::text("frames"));
    test::fs::create_directory(dir.path / "folder");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A short name: a socket's path has room for about 100 characters.
    const std::string socket_path = "/tmp/avisalvage-guard-" + std::to_string(getpid());
    // Clears a name left by an earlier process that had the same id; otherwise bind would fail.
    unlink(socket_path.c_str());
    bound_socket sock(socket_path);
    struct row {
        std::string path;
        guard_verdict verdict;
        platform::file_kind kind;
    };
    // The folder and the missing path are let through here with kind regular, so a result's kind
    // describes the path only when the verdict is a refusal.
    const std::vector<row> rows = {
        {dir / "file.avi", guard_verdict::go, platform::file_kind::regular},
        {dir / "folder", guard_verdict::go, platform::file_kind::regular},
        {dir / "missing.avi", guard_verdict::go, platform::file_kind::regular},
        {dir / "fifo", guard_verdict::input_not_rereadable, platform::file_kind::pipe},
        {"/dev/zero", guard_verdict::input_not_rereadable, platform::file_kind::character_device},
        {socket_path, guard_verdict::input_not_rereadable, platform::file_kind::socket},
    };
    for (const auto& r : rows) {
        guard_result g = check_input_path(r.path);
        EXPECT_EQ(g.verdict, r.verdict) << r.path;
        EXPECT_EQ(g.kind, r.kind) << r.path;
    }
    // Closing a unix socket doesn't remove its name, and this one lies outside the temp_dir, so it
    // has to be removed by hand.
    unlink(socket_path.c_str());

    // The open input is looked at again: a pipe reached as a descriptor.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The stream takes over fds[0] and closes it with the handle. Only fds[1] is left to close by
    // hand; closing fds[0] as well would close it twice.
    platform::file_handle read_end(fdopen(fds[0], "rb"));
    close(fds[1]);
    guard_result g = guard_input(read_end.get());
    EXPECT_EQ(g.verdict, guard_verdict::input_not_rereadable);
    EXPECT_EQ(g.kind, platform::file_kind::pipe);
    platform::file_handle zero = platform::open_file("/dev/zero", "rb");
    EXPECT_EQ(guard_input(zero.get()).kind, platform::file_kind::character_device);
    platform::file_handle file = platform::open_file(dir / "file.avi", "rb");
    EXPECT_EQ(guard_input(file.get()).verdict, guard_verdict::go);
}

// Needs a real device node, and stat needs no right to read the device itself. The first candidate
// that is a block device settles the test; a machine with none, as in many containers, skips it.
TEST(OutputGuard, BlockDevicesCanBeReadTwice) {
    for (const char* candidate : {"/dev/loop0", "/dev/sda", "/dev/vda", "/dev/nvme0n1", "/dev/ram0"}) {
        struct stat st {};
        if (stat(candidate, &st) == 0 && S_ISBLK(st.st_mode)) {
            EXPECT_EQ(platform::kind_of_path(candidate), platform::file_kind::block_device);
            EXPECT_EQ(check_input_path(candidate).verdict, guard_verdict::go);
            return;
        }
    }
    GTEST_SKIP() << "no block device found to look at";
}

// The content rule on pairs of real files: `b` is `a` with the bytes at
// `changes` altered, or of another size.
TEST(OutputGuard, TheContentRule) {
    const std::size_t probe = content_probe_length;
    // Three probe lengths leave a middle exactly one probe long between head and tail. If probe
    // were 100, the head would be bytes 0 to 99, the middle 100 to 199 and the tail 200 to 299;
    // the changes at probe, big / 2 and big - probe - 1 would then fall at 100, 150 and 199, all
    // of them in the middle.
    const std::size_t big = 3 * probe;
    struct row {
        const char* name;
        std::size_t size;
        std::vector<std::size_t> changes;
        std::ptrdiff_t size_change;
        bool same;
    };
    // The rows step over each edge of the compared ranges, one byte to either side. At 2 * probe
    // head and tail meet with no gap, so the whole file is compared. Two empty files don't count
    // as the same, since there is no content to match; an empty file already standing at the
    // output path is therefore not mistaken for an empty input.
    const std::vector<row> rows = {
        {"a copy", big, {}, 0, true},
        // A copy and another mount of the same file cannot be told apart;
        // bytes between the two ends are never compared.
        {"differs only between the ends", big, {probe, big / 2, big - probe - 1}, 0, true},
        {"differs in the first byte", big, {0}, 0, false},
        {"differs in the last byte of the head", big, {probe - 1}, 0, false},
        {"differs in the first byte of the tail", big, {big - probe}, 0, false},
        {"differs in the last byte", big, {big - 1}, 0, false},
        {"one byte longer", big, {}, 1, false},
        {"one byte shorter", big, {}, -1, false},
        {"a small copy", 100, {}, 0, true},
        {"small, differs in the middle", 100, {50}, 0, false},
        {"a copy of head and tail exactly", 2 * probe, {}, 0, true},
        {"both empty", 0, {}, 0, false},
    };
    for (const auto& r : rows) {
        test::temp_dir dir;
        bytes a = test::random_bytes(r.size, 7);
        bytes b = a;
        // XOR with a nonzero value changes the byte whatever it was. Storing a fixed value could
        // by chance leave the random byte as it is.
        for (std::size_t at : r.changes) b[at] ^= 0x5A;
        if (r.size_change > 0) b.push_back('x');
        if (r.size_change < 0) b.pop_back();
        test::write_bytes(dir.path / "a", a);
        test::write_bytes(dir.path / "b", b);
        platform::file_handle fa = platform::open_file(dir / "a", "rb");
        // Opened for update, which keeps the existing content; a "wb" open would empty the file
        // before it could be compared.
        platform::file_handle fb = platform::open_file(dir / "b", "rb+");
        // Each stream's position is left where it was.
        if (r.size > 10) {
            // The two streams get different positions, so restoring one with the other's value
            // would show. The empty files can't be placed at 10 and stay at 0.
            ASSERT_TRUE(platform::seek_to(fa.get(), 10));
            ASSERT_TRUE(platform::seek_to(fb.get(), 3));
        }
        EXPECT_EQ(looks_like_same_file(fa.get(), fb.get()), r.same) << r.name;
        EXPECT_EQ(platform::tell(fa.get()), r.size > 10 ? 10 : 0) << r.name;
        EXPECT_EQ(platform::tell(fb.get()), r.size > 10 ? 3 : 0) << r.name;
    }
}

// Members are destroyed in reverse order, so the input stream is closed before dir goes. Keep `in`
// declared after `dir`.
struct guard_files {
    test::temp_dir dir;
    bytes input = test::random_bytes(200000, 3);
    platform::file_handle in;
    guard_files() {
        test::write_bytes(dir.path / "in.avi", input);
        in = platform::open_file(dir / "in.avi", "rb");
    }
};

// Covers the check by path, which comes before any open for writing. It must recognise the input
// under another name and by equal content, follow links to the console's files, and leave no new
// file behind even when the verdict is go.
TEST(OutputGuard, OutputsThatAreRefusedBeforeAnythingIsCreated) {
    guard_files f;
    test::write_bytes(f.dir.path / "copy.avi", f.input);
    // A second name for the same file, where copy.avi is another file with equal bytes. Both must
    // be refused, since emptying hard.avi would empty the input itself.
    test::fs::create_hard_link(f.dir.path / "in.avi", f.dir.path / "hard.avi");
    test::temp_console out;
    test::temp_console err;
    // On Linux, /proc/self/fd/N leads to whatever file descriptor N has open, so the console's
    // file can be reached by a path without knowing its name.
    test::fs::create_symlink(test::fs::path("/proc/self/fd") / std::to_string(fileno(out.file)),
                             f.dir.path / "stdout.avi");
    test::fs::create_symlink(test::fs::path("/proc/self/fd") / std::to_string(fileno(err.file)),
                             f.dir.path / "stderr.avi");
    const console_streams console{out.file, err.file};
    struct row {
        const char* outfile;
        guard_verdict verdict;
    };
    const std::vector<row> rows = {
        {"new.avi", guard_verdict::go},
        {"in.avi", guard_verdict::output_is_input},
        {"hard.avi", guard_verdict::output_is_input},
        {"copy.avi", guard_verdict::output_is_input},
        {"stdout.avi", guard_verdict::output_is_stdout},
        {"stderr.avi", guard_verdict::output_is_stderr},
        // Only Windows has device names.
        {"nul.avi", guard_verdict::go},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(check_output_path(f.in.get(), f.dir / r.outfile, console).verdict, r.verdict) << r.outfile;
        // Checked after every row, so a check that creates a file in order to look at it fails at
        // once.
        EXPECT_FALSE(test::fs::exists(f.dir.path / "new.avi"));
        EXPECT_FALSE(test::fs::exists(f.dir.path / "nul.avi"));
    }
    EXPECT_EQ(test::read_bytes(f.dir.path / "copy.avi"), f.input);
}

// Pins the order inside open_guarded_output: the file is opened without truncation, compared and
// locked, and emptied only once nothing stands against it. A refusal at any step must leave the
// old bytes intact; on go the caller gets an empty file, positioned at its start and still locked.
TEST(OutputGuard, TheOutputIsCheckedOpenAndLockedBeforeItIsEmptied) {
    guard_files f;
    test::temp_console out;
    test::temp_console err;
    const console_streams console{out.file, err.file};
    const bytes old = test::text("the user's older file");
    struct row {
        const char* name;
        // Prepares the outfile in `dir`; may return an open file that
        // stays open (holding a lock, or being a console) during the run.
        platform::file_handle (*make)(const guard_files&, const test::temp_console&, const bytes&);
        guard_verdict verdict;
        bool exists_after;
        bool emptied;  // else unchanged, when it existed
    };
    // The lambdas capture nothing because `make` is a plain function pointer; what they need comes
    // in as arguments. An empty handle means nothing has to be held during the run.
    const std::vector<row> rows = {
        {"new file", [](const guard_files&, const test::temp_console&, const bytes&) { return platform::file_handle(); },
         guard_verdict::go, true, true},
        {"existing file", [](const guard_files& g, const test::temp_console&, const bytes& b) {
             test::write_bytes(g.dir.path / "out.avi", b);
             return platform::file_handle();
         }, guard_verdict::go, true, true},
        {"a copy of the input", [](const guard_files& g, const test::temp_console&, const bytes&) {
             test::write_bytes(g.dir.path / "out.avi", g.input);
             return platform::file_handle();
         }, guard_verdict::output_is_input, true, false},
        {"read by another program", [](const guard_files& g, const test::temp_console&, const bytes& b) {
             test::write_bytes(g.dir.path / "out.avi", b);
             platform::file_handle other = platform::open_file(g.dir / "out.avi", "rb");
             // flock locks belong to the open file, not to the process, so a second open in this
             // same process conflicts just as another program would. Even a shared lock is enough
             // to refuse the output, which needs an exclusive one. Returning the handle keeps the
             // lock alive.
             EXPECT_EQ(flock(fileno(other.get()), LOCK_SH | LOCK_NB), 0);
             return other;
         }, guard_verdict::output_in_use, true, false},
        {"written by another program", [](const guard_files& g, const test::temp_console&, const bytes& b) {
             test::write_bytes(g.dir.path / "out.avi", b);
             platform::file_handle other = platform::open_file(g.dir / "out.avi", "rb+");
             EXPECT_EQ(flock(fileno(other.get()), LOCK_EX | LOCK_NB), 0);
             return other;
         }, guard_verdict::output_in_use, true, false},
    };
    for (const auto& r : rows) {
        // Gives each row a fresh start; remove simply returns false when the file isn't there, as
        // in the first round. The previous round's handles are already closed, and their locks
        // gone with them.
        test::fs::remove(f.dir.path / "out.avi");
        platform::file_handle held = r.make(f, out, old);
        // Has to be read after `make` and before the guarded open, since either may create the
        // file.
        bool existed = test::fs::exists(f.dir.path / "out.avi");
        bytes before = test::read_bytes(f.dir.path / "out.avi");
        guarded_output g = open_guarded_output(f.in.get(), f.dir / "out.avi", console);
        EXPECT_EQ(g.result.verdict, r.verdict) << r.name;
        EXPECT_EQ(static_cast<bool>(g.file), r.verdict == guard_verdict::go) << r.name;
        // `created` tells a file made by this call from one that was there before. "existing file"
        // is emptied and yet not created, so a caller can tell the two apart.
        EXPECT_EQ(g.created, r.verdict == guard_verdict::go && !existed) << r.name;
        EXPECT_EQ(test::fs::exists(f.dir.path / "out.avi"), r.exists_after) << r.name;
        if (r.emptied) {
            EXPECT_EQ(test::fs::file_size(f.dir.path / "out.avi"), 0u) << r.name;
            EXPECT_EQ(platform::tell(g.file.get()), 0) << r.name;
        } else {
            EXPECT_EQ(test::read_bytes(f.dir.path / "out.avi"), before) << r.name;
        }
        if (g.file) {
            // The lock is held: another exclusive one fails.
            platform::file_handle other = platform::open_file(f.dir / "out.avi", "rb");
            // LOCK_NB makes the attempt fail at once instead of waiting for a lock that this very
            // test holds. errno is read straight after, before another call can change it.
            EXPECT_NE(flock(fileno(other.get()), LOCK_EX | LOCK_NB), 0) << r.name;
            EXPECT_EQ(errno, EWOULDBLOCK) << r.name;
        }
    }
    EXPECT_EQ(test::read_bytes(f.dir.path / "in.avi"), f.input);
}

TEST(OutputGuard, OutputsThatAreTheConsoleOrCannotBeMade) {
    guard_files f;
    test::temp_dir console_dir;
    // Consoles that are named files, so that the outfile can name them.
    platform::file_handle out = platform::open_file(console_dir / "stdout.txt", "wb");
    platform::file_handle err = platform::open_file(console_dir / "stderr.txt", "wb");
    // Puts known bytes on disk before the guard runs. Without the flush they would still sit in
    // the stream's buffer, and the last check couldn't tell whether the file had been emptied.
    std::fputs("messages", out.get());
    std::fflush(out.get());
    const console_streams console{out.get(), err.get()};
    struct row {
        std::string outfile;
        guard_verdict verdict;
        int error;
    };
    // Only cannot_create carries an errno value; the other refusals leave it 0. The last two rows
    // fail in the system's open: one has no parent directory, the other uses a regular file as a
    // directory.
    const std::vector<row> rows = {
        {console_dir / "stdout.txt", guard_verdict::output_is_stdout, 0},
        {console_dir / "stderr.txt", guard_verdict::output_is_stderr, 0},
        {f.dir / "in.avi", guard_verdict::output_is_input, 0},
        {f.dir / "missing/out.avi", guard_verdict::cannot_create, ENOENT},
        {f.dir / "in.avi/out.avi", guard_verdict::cannot_create, ENOTDIR},
    };
    for (const auto& r : rows) {
        guarded_output g = open_guarded_output(f.in.get(), r.outfile, console);
        EXPECT_EQ(g.result.verdict, r.verdict) << r.outfile;
        EXPECT_EQ(g.result.error, r.error) << r.outfile;
        EXPECT_FALSE(g.file) << r.outfile;
    }
    EXPECT_EQ(test::read_bytes(console_dir.path / "stdout.txt"), test::text("messages"));
    EXPECT_EQ(test::read_bytes(f.dir.path / "in.avi"), f.input);
}

TEST(OutputGuard, AnInputThatAnotherProgramWrites) {
    guard_files f;
    platform::file_handle writer = platform::open_file(f.dir / "in.avi", "rb+");
    // The lock is taken through a separate open of the input, so it conflicts with the one
    // guard_input tries on f.in.
    ASSERT_EQ(flock(fileno(writer.get()), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(guard_input(f.in.get()).verdict, guard_verdict::input_in_use);
    // Closing the only descriptor of that open releases its lock, so the same input is accepted on
    // the next line.
    writer.reset();
    EXPECT_EQ(guard_input(f.in.get()).verdict, guard_verdict::go);
    // A shared lock lets other readers in, and keeps writers out.
    platform::file_handle reader = platform::open_file(f.dir / "in.avi", "rb");
    // Shared locks can coexist, so this succeeds only if the accepted input isn't locked
    // exclusively.
    EXPECT_EQ(flock(fileno(reader.get()), LOCK_SH | LOCK_NB), 0);
    platform::file_handle other_writer = platform::open_file(f.dir / "in.avi", "rb+");
    EXPECT_NE(flock(fileno(other_writer.get()), LOCK_EX | LOCK_NB), 0);
}

TEST(OutputGuard, EveryRefusalHasItsMessage) {
    struct row {
        guard_result result;
        std::string message;
    };
    // Builds a result as the guard would return it. The error matters only for cannot_create, and
    // the kind only for input_not_rereadable, which is why the pipe case sets it separately below.
    auto verdict = [](guard_verdict v, int error = 0) {
        guard_result r;
        r.verdict = v;
        r.error = error;
        return r;
    };
    guard_result fifo = verdict(guard_verdict::input_not_rereadable);
    fifo.kind = platform::file_kind::pipe;
    // The input verdicts name the infile and the output verdicts the outfile, though both names
    // are passed every time. The last row takes its reason from strerror, because that text
    // differs between systems.
    const std::vector<row> rows = {
        {verdict(guard_verdict::go), ""},
        {fifo, "Infile in.avi is a pipe, which cannot be read twice; nothing was written.\n"},
        {verdict(guard_verdict::input_in_use), "Infile in.avi is being written by another program; nothing was written.\n"},
        {verdict(guard_verdict::output_is_input), "Outfile out.avi is the infile; nothing was written.\n"},
        {verdict(guard_verdict::output_is_stdout), "Outfile out.avi is standard output; nothing was written.\n"},
        {verdict(guard_verdict::output_is_stderr), "Outfile out.avi is standard error; nothing was written.\n"},
        {verdict(guard_verdict::output_is_device),
         "Outfile out.avi names a Windows device, not a file; nothing was written.\n"},
        {verdict(guard_verdict::output_in_use), "Outfile out.avi is in use by another program; nothing was written.\n"},
        {verdict(guard_verdict::cannot_create, EACCES),
         std::string("Could not create outfile out.avi: ") + std::strerror(EACCES) + "\n"},
    };
    for (const auto& r : rows) {
        // A new console for each row, so text() holds one message and the empty one for go can be
        // checked too.
        test::temp_console console;
        print_refusal(console.file, salvage_refusals, r.result, "in.avi", "out.avi");
        EXPECT_EQ(console.text(), r.message);
    }
}

// What reached the file under `console`, without flushing it first.
std::string on_disk(std::FILE* console) {
    std::string s;
    char buffer[4096];
    for (off_t at = 0;;) {
        // pread goes past the stdio buffer to the file itself and leaves the descriptor's offset
        // alone. An ordinary read would move the offset that the console's next write depends on.
        ssize_t got = pread(fileno(console), buffer, sizeof buffer, at);
        // Zero is the end of the file and -1 an error; either way the bytes gathered so far are
        // returned.
        if (got <= 0) return s;
        s.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

// A stream to a file is normally fully buffered, so messages this short would stay in memory until
// the stream is closed unless each one is flushed. Looking after each call catches a flush that
// comes late.
TEST(ConsoleMessage, EveryMessageReachesTheFileAtOnce) {
    test::temp_console console;
    say(console.file, "Found %d avi frame markers.\n", 300);
    EXPECT_EQ(on_disk(console.file), "Found 300 avi frame markers.\n");
    say(console.file, "%s", "Making a new avi...\n");
    EXPECT_EQ(on_disk(console.file), "Found 300 avi frame markers.\nMaking a new avi...\n");
}

TEST(ConsoleMessage, TheWholeToolLeavesNothingInTheBuffer) {
    // A run with rejected markers, whose lines come from the middle of
    // the pass, and a refusal.
    std::vector<std::size_t> sizes(250, 9);
    bytes input = test::input_with_frames(sizes);
    test::append(input, test::frame_chunk("00dc", {}));
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.avi", input);
    // The first run writes a new file; the second names the input as its own output and is
    // refused. Both ways out of the tool must leave the console flushed.
    for (const char* outfile : {"out.avi", "in.avi"}) {
        test::temp_console console;
        run_salvage_tool({"avisalvage", dir / "in.avi", dir / outfile}, console.file);
        // Read before text() is called: if text() flushed the stream, bytes left in the buffer
        // would reach the file and go unnoticed.
        std::string shown = on_disk(console.file);
        // Without this, a run that printed nothing would pass, since two empty strings are equal.
        EXPECT_FALSE(shown.empty()) << outfile;
        EXPECT_EQ(shown, console.text()) << outfile;
    }
}

}  // namespace
