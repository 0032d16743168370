// Interruptions and limits of the passes, in a child process each where a
// signal is involved: the handlers and their flag last as long as the
// process does.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "avi_check.h"
#include "salvage/salvage_tool.h"
#include "test_support.h"

namespace {

using test::bytes;

// Runs `body` in a child process and returns its wait status.
template <typename Body>
int in_child(Body body) {
    // Empties every output buffer before the fork; otherwise the child would inherit pending text
    // and could write it a second time.
    std::fflush(nullptr);
    pid_t pid = fork();
    // _exit skips exit handlers and stdio flushing, so the child never returns into the test
    // runner, and a body must close the files it writes. Only the low 8 bits of its result reach
    // the parent, enough for 128 + SIGTERM = 143.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// An input of `n` frames of 1 to 40 bytes; the frame of marker `bad`
// (if any) gets a size of 0, which the pass reports and rejects.
bytes input_of(int n, int bad = -1) {
    bytes in = test::text("broken header");
    for (int i = 0; i < n; ++i) {
        // Frame 39 has 40 bytes, frame 40 has 1 again; the fill letter runs from 'e' to 'x' and
        // repeats every 20 frames.
        bytes data(static_cast<std::size_t>(1 + i % 40), static_cast<unsigned char>('e' + i % 20));
        if (i == bad) data.clear();
        test::append(in, test::frame_chunk("00dc", data));
    }
    return in;
}

#ifdef __GLIBC__
// A console that sends this process `signal_number` whenever it is written
// to, so that the signal arrives while the pass is at a chosen marker.
std::FILE* signalling_console(int* signal_number) {
    cookie_io_functions_t io{};
    // The lambda captures nothing, since it must convert to a plain function pointer; the cookie
    // carries the signal number instead. Returning the full size tells stdio that the write
    // succeeded.
    io.write = [](void* cookie, const char*, std::size_t size) -> ssize_t {
        std::raise(*static_cast<int*>(cookie));
        return static_cast<ssize_t>(size);
    };
    std::FILE* f = fopencookie(signal_number, "w", io);
    // Without buffering each write reaches the callback at once; a buffered line would raise the
    // signal only at a later flush.
    if (f != nullptr) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

TEST(Interruption, TheRebuildStopsAtTheNextFrameWithACompleteFile) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        test::temp_dir dir;
        test::write_bytes(dir.path / "in.bin", input_of(300, 120));
        std::string out = dir / "out.avi";
        std::string console_path = dir / "console.txt";
        int status = in_child([&] {
            // Must come before the first console write: under the default action the signal would
            // kill the child, and WIFEXITED would fail.
            platform::install_interrupt_handlers();
            int number = signal_number;
            std::FILE* console = signalling_console(&number);
            in_stream in = open_in_stream(dir / "in.bin", 256);
            salvage_result r = fix_avi(in, out, console);
            // The report goes to a file of its own, because writing it to the signalling console
            // would raise a second signal, which ends the process.
            std::FILE* report = std::fopen(console_path.c_str(), "w");
            int code = report_salvage(r, "in.bin", out, report);
            std::fclose(report);
            return code;
        });
        ASSERT_TRUE(WIFEXITED(status)) << signal_number;
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
        // The signal came with the line of marker 120; the pass stopped
        // right after it, with the 120 frames before.
        EXPECT_EQ(test::read_bytes(console_path),
                  test::text("Interrupted at marker 121; later frames were not written.\n"));
        avi_check::report check = avi_check::check_avi_file(out);
        EXPECT_TRUE(check.ok()) << check.describe();
        EXPECT_EQ(check.frames.size(), 120u);
        // The length in the stream header must match the frames written, so the interrupted file
        // has to be finished off like a full one.
        EXPECT_EQ(check.stream_length, 120u);
    }
}
#endif

TEST(Interruption, DuringTheCountNothingIsCreated) {
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.bin", input_of(300));
    std::string console_path = dir / "console.txt";
    int status = in_child([&] {
        platform::install_interrupt_handlers();
        // Raised before the tool starts, so the flag is already set when counting begins and the
        // result doesn't depend on timing.
        std::raise(SIGHUP);
        std::FILE* console = std::fopen(console_path.c_str(), "w");
        int code = run_salvage_tool({"avisalvage", dir / "in.bin", dir / "out.avi"}, console);
        std::fclose(console);
        return code;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGHUP);
    EXPECT_EQ(test::read_bytes(console_path),
              test::text("Interrupted while counting the markers; nothing was written.\n"));
    EXPECT_FALSE(test::fs::exists(dir.path / "out.avi"));
}

TEST(Interruption, ASecondSignalEndsTheProgramAtOnce) {
    for (int second : {SIGINT, SIGTERM}) {
        // The first SIGTERM only sets the flag. The second signal must kill the child even when it
        // is a different one, SIGINT after SIGTERM. A return of 3 or 0 is a normal exit and fails
        // WIFSIGNALED.
        int status = in_child([second] {
            platform::install_interrupt_handlers();
            std::raise(SIGTERM);
            if (platform::interrupt_signal() != SIGTERM) return 3;
            std::raise(second);
            return 0;  // not reached
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << second;
        EXPECT_EQ(WTERMSIG(status), second);
    }
}

TEST(Interruption, ASignalThatWasIgnoredStaysIgnored) {
    int status = in_child([] {
        std::signal(SIGHUP, SIG_IGN);
        platform::install_interrupt_handlers();
        std::raise(SIGHUP);
        // Exit status 0 shows that the child survived and that no signal was recorded; a handler
        // in place of SIG_IGN would give 1 for SIGHUP.
        return platform::interrupt_signal();
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FrameLimit, TheRebuildStopsAtTheLimitWithACompleteFile) {
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.bin", input_of(300));
    in_stream in = open_in_stream(dir / "in.bin", 1000);
    vavi_limits limits;
    limits.max_frames = 250;
    // Runs in the test process itself: the tests above raise their signals only in children, so no
    // interrupt is pending here.
    salvage_result r = fix_avi(in, dir / "out.avi", stdout, limits);
    EXPECT_EQ(r.outcome, run_outcome::frame_limit);
    // Markers 0 to 249 are used up, and the remaining 50 of the 300 frames stay unwritten.
    EXPECT_EQ(r.markers, 250);
    avi_check::report check = avi_check::check_avi_file(dir / "out.avi");
    EXPECT_TRUE(check.ok()) << check.describe();
    EXPECT_EQ(check.frames.size(), 250u);
}

TEST(RunFaults, NewOutcomesHaveTheirMessagesAndStatuses) {
    struct row {
        salvage_result result;
        std::string message;
        int status;
    };
    // The last field of a result is the signal, 0 where there was none; an interruption exits with
    // 128 plus it, so SIGINT (2) gives 130.
    const std::vector<row> rows = {
        {{7, run_outcome::frame_limit, 0, 0},
         "Output reached the limit of 2147483647 frames at marker 7; later frames were not written.\n", 1},
        {{7, run_outcome::interrupted, 0, SIGINT}, "Interrupted at marker 7; later frames were not written.\n", 130},
        {{9, run_outcome::interrupted, 0, SIGTERM}, "Interrupted at marker 9; later frames were not written.\n", 143},
    };
    for (const auto& r : rows) {
        test::temp_console console;
        EXPECT_EQ(report_salvage(r.result, "in.avi", "out.avi", console.file), r.status) << r.message;
        EXPECT_EQ(console.text(), r.message);
    }
    test::temp_console console;
    // A default read_damage means nothing was skipped: status 0 and no text, which lets the next
    // call use the same console.
    EXPECT_EQ(report_damage(read_damage{}, "in.avi", console.file), 0);
    EXPECT_EQ(console.text(), "");
    EXPECT_EQ(report_damage(read_damage{12288, 1052672, EIO}, "in.avi", console.file), 1);
    EXPECT_EQ(console.text(), std::string("Skipped 12288 unreadable bytes of infile in.avi, the first at offset 1052672: ") +
                                  std::strerror(EIO) + "\n");
}

}  // namespace
