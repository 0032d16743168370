// Runs the built program as a user would and checks what it prints, its
// exit status and what it leaves on disk. AVISALVAGE_TARGET=windows says
// the build under test is a Windows program, whose console and file system
// differ in the ways the expectations below spell out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"
#include "tool_runner.h"

namespace {

using test::bytes;
using test::console_text;
using test::program;
using test::run_result;
using test::run_tool;
using test::tested_program;
using test::windows_build;

// An input of `n` frames of sizes 1, 2, 3, ... and their rebuilt file.
std::pair<bytes, bytes> input_and_output(int n) {
    std::vector<std::size_t> sizes;
    for (int i = 0; i < n; ++i) sizes.push_back(static_cast<std::size_t>(1 + i % 50));
    bytes input = test::input_with_frames(sizes, 9);
    std::vector<bytes> frames;
    std::size_t pos = 18;  // behind the fake header
    for (std::size_t s : sizes) {
        frames.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                            input.begin() + static_cast<std::ptrdiff_t>(pos + 8 + s));
        pos += 8 + s;
    }
    return {input, test::expected_avi(frames)};
}

// FNV-1a over the whole file: taken before and after a run, it tells
// whether the run touched the file's bytes.
std::uint64_t checksum(const test::fs::path& path) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char b : test::read_bytes(path)) {
        h ^= b;
        h *= 0x100000001b3u;
    }
    return h;
}

std::string found_and_not_enough(int n) { return test::found_text(n) + test::not_enough_text(n); }

TEST(CommandLine, UsageAndVerdicts) {
    struct row {
        const char* name;
        int frames;  // input frames; -1 for no input file
        std::vector<std::string> args;
        std::string out;  // $0 stands for the program name
        int status;
        bool output_exists;
    };
    const std::vector<row> rows = {
        {"no arguments", 0, {}, "Usage: $0 <infile> <outfile>\n", 0, false},
        {"one argument", 0, {"in.avi"}, "Usage: $0 <infile> <outfile>\n", 0, false},
        {"three arguments", 0, {"in.avi", "out.avi", "x"}, "Usage: $0 <infile> <outfile>\n", 0, false},
        {"missing input", -1, {"in.avi", "out.avi"}, "Could not open infile in.avi\n", 1, false},
        {"empty input", 0, {"in.avi", "out.avi"}, found_and_not_enough(0), 0, false},
        {"200 markers", 200, {"in.avi", "out.avi"}, found_and_not_enough(200), 0, false},
        {"201 markers", 201, {"in.avi", "out.avi"},
         "Found 201 avi frame markers.\nMaking a new avi...\n", 0, true},
    };
    for (const auto& r : rows) {
        test::temp_dir dir;
        auto [input, output] = input_and_output(r.frames < 0 ? 0 : r.frames);
        if (r.frames >= 0) test::write_bytes(dir.path / "in.avi", input);
        run_result got = run_tool(dir, r.args);
        std::string expected = console_text(r.out);
        if (auto at = expected.find("$0"); at != std::string::npos) {
            // The program name is whatever the system passed as argv[0].
            auto end = got.out.find(" <infile>");
            ASSERT_NE(end, std::string::npos) << r.name << ": " << got.out;
            expected.replace(at, 2, got.out.substr(7, end - 7));
        }
        EXPECT_EQ(got.out, expected) << r.name;
        EXPECT_EQ(got.err, "") << r.name;
        EXPECT_EQ(got.status, r.status) << r.name;
        EXPECT_EQ(test::fs::exists(dir.path / "out.avi"), r.output_exists) << r.name;
        if (r.output_exists) {
            EXPECT_EQ(test::read_bytes(dir.path / "out.avi"), output) << r.name;
        }
    }
}

TEST(CommandLine, BadFrameSizesAreReportedAndTheRunSucceeds) {
    test::temp_dir dir;
    auto [input, output] = input_and_output(201);
    // A zero-length frame first: rejected as marker 0.
    bytes bad = test::text("00dc");
    test::append_le32(bad, 0);
    bad.insert(bad.end(), input.begin(), input.end());
    test::write_bytes(dir.path / "in.avi", bad);
    run_result got = run_tool(dir, {"in.avi", "out.avi"});
    EXPECT_EQ(got.out,
              console_text("Found 202 avi frame markers.\nMaking a new avi...\nBad frame size of 0 on 0.\n"));
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(test::read_bytes(dir.path / "out.avi"), output);
}

TEST(CommandLine, RefusesAnOutputThatIsTheInput) {
    auto [input, output] = input_and_output(300);
    struct row {
        const char* name;
        void (*make)(const test::temp_dir&);
        const char* outfile;
    };
    const std::vector<row> rows = {
        {"same path", [](const test::temp_dir&) {}, "in.avi"},
        {"other spelling", [](const test::temp_dir&) {}, "./sub/../in.avi"},
        {"symbolic link", [](const test::temp_dir& d) { test::fs::create_symlink("in.avi", d.path / "link.avi"); },
         "link.avi"},
        {"hard link", [](const test::temp_dir& d) { test::fs::create_hard_link(d.path / "in.avi", d.path / "hard.avi"); },
         "hard.avi"},
    };
    for (const auto& r : rows) {
        test::temp_dir dir;
        test::fs::create_directory(dir.path / "sub");
        test::write_bytes(dir.path / "in.avi", input);
        r.make(dir);
        std::uint64_t before = checksum(dir.path / "in.avi");
        auto size_before = test::fs::file_size(dir.path / "in.avi");
        run_result got = run_tool(dir, {"in.avi", r.outfile});
        EXPECT_EQ(got.out, console_text(std::string("Outfile ") + r.outfile + " is the infile; nothing was written.\n"))
            << r.name;
        EXPECT_EQ(got.status, 1) << r.name;
        EXPECT_EQ(test::read_bytes(dir.path / "in.avi"), input) << r.name;
        EXPECT_EQ(checksum(dir.path / "in.avi"), before) << r.name;
        EXPECT_EQ(test::fs::file_size(dir.path / "in.avi"), size_before) << r.name;
        // The link itself is left as it was: still a link to the input.
        EXPECT_TRUE(test::fs::equivalent(dir.path / "in.avi", dir.path / r.outfile)) << r.name;
    }
}

TEST(CommandLine, OutfilesThatCannotBeCreated) {
    auto [input, output] = input_and_output(230);
    struct row {
        const char* name;
        // Prepares the place and returns the outfile, or "" to skip the row.
        std::string (*make)(const test::temp_dir&);
        const char* reason;          // the system's, as the message gives it
        const char* windows_reason;  // the same through the Windows C runtime
    };
    const std::vector<row> rows = {
        // Nobody can create a file below a regular file, not even root.
        {"parent is a file", [](const test::temp_dir& d) {
             test::write_bytes(d.path / "plain", test::text("x"));
             return std::string("plain/out.avi");
         }, "Not a directory", "No such file or directory"},
        // sysfs refuses new files to root as well, whatever the mode bits
        // say, so this is a directory that is really not writable in CI.
        {"directory of sysfs", [](const test::temp_dir&) {
             return test::fs::is_directory("/sys/kernel") ? std::string("/sys/kernel/out.avi") : std::string();
         }, "Permission denied", "Permission denied"},
        // Root ignores the mode bits, so this only means something for
        // other users.
        {"directory without write permission", [](const test::temp_dir& d) {
             if (geteuid() == 0) return std::string();
             test::fs::create_directory(d.path / "locked");
             chmod((d.path / "locked").c_str(), 0555);
             return std::string("locked/out.avi");
         }, "Permission denied", "Permission denied"},
    };
    for (const auto& r : rows) {
        test::temp_dir dir;
        test::write_bytes(dir.path / "in.avi", input);
        std::string outfile = r.make(dir);
        if (outfile.empty()) continue;
        run_result got = run_tool(dir, {"in.avi", outfile});
        const std::string reason = windows_build() ? r.windows_reason : r.reason;
        EXPECT_EQ(got.out, console_text("Found 230 avi frame markers.\nMaking a new avi...\n"
                                        "Could not create outfile " + outfile + ": " + reason + "\n")) << r.name;
        EXPECT_EQ(got.status, 1) << r.name;
        std::error_code ec;
        EXPECT_FALSE(test::fs::exists(dir.path / outfile, ec)) << r.name;
    }
}

TEST(CommandLine, FailuresOfTheFilesAreReported) {
    auto [input, output] = input_and_output(250);
    {
        test::temp_dir dir;
        test::fs::create_directory(dir.path / "a dir");
        run_result got = run_tool(dir, {"a dir", "out.avi"});
        // Linux opens a directory and fails on the first read; Windows
        // refuses to open it at all.
        EXPECT_EQ(got.out, windows_build() ? console_text("Could not open infile a dir\n")
                                           : "Could not read infile a dir: Is a directory\n");
        EXPECT_EQ(got.status, 1);
        EXPECT_FALSE(test::fs::exists(dir.path / "out.avi"));
    }
    {
        test::temp_dir dir;
        test::write_bytes(dir.path / "in.avi", input);
        run_result got = run_tool(dir, {"in.avi", "no such dir/out.avi"});
        EXPECT_EQ(got.out, console_text("Found 250 avi frame markers.\nMaking a new avi...\n"
                                        "Could not create outfile no such dir/out.avi: No such file or directory\n"));
        EXPECT_EQ(got.status, 1);
    }
    // Windows itself has no such device, but under Wine the Linux one is
    // reached through drive Z:, so the Windows build's handling of a full
    // disk is checked there too.
    if (test::fs::exists("/dev/full")) {
        test::temp_dir dir;
        test::write_bytes(dir.path / "in.avi", input);
        run_result got = run_tool(dir, {"in.avi", "/dev/full"});
        EXPECT_EQ(got.out, console_text("Found 250 avi frame markers.\nMaking a new avi...\n"
                                        "Could not write outfile /dev/full: No space left on device\n"));
        EXPECT_EQ(got.status, 1);
    }
}

// Limits the address space of a build without the sanitizers (ulimit -v)
// and raises the limit step by step, from the least the program needs to
// start to what the whole run needs. Wherever its memory runs out, the
// program must say so and exit with 1, and a file it completed must hold
// exactly the frames before the marker it names.
TEST(CommandLine, RunsOutOfMemoryWithAClearMessage) {
    if (std::getenv("AVISALVAGE_BIN") != nullptr || std::getenv("AVISALVAGE_LAUNCHER") != nullptr) {
        GTEST_SKIP() << "only the program of this build has a copy without the sanitizers";
    }
    // Enough frames for an index of about 200 KiB, so that its growth is
    // where memory runs out for many limits.
    const std::size_t frame_count = 50000;
    std::vector<test::bytes> frames;
    bytes input = test::text("broken header");
    for (std::size_t i = 0; i < frame_count; ++i) {
        frames.push_back(bytes(1 + i % 3, static_cast<unsigned char>('e' + i % 20)));
        test::append(input, test::frame_chunk("00dc", frames.back()));
    }
    const bytes full = test::expected_avi(frames);
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.avi", input);
    // The plain build under an address-space limit of `kib` KiB.
    auto limited = [&dir](long kib, const std::vector<std::string>& args) {
        std::string cmd = "ulimit -v " + std::to_string(kib) + " && " + test::shell_quote(AVISALVAGE_PLAIN_BIN);
        for (const auto& a : args) cmd += " " + test::shell_quote(a);
        return test::run_command(dir, cmd);
    };

    // The least limit (to 64 KiB) under which the program starts at all.
    long fails = 0;
    long starts = 256 * 1024;
    ASSERT_EQ(limited(starts, {}).status, 0);
    while (starts - fails > 64) {
        long mid = (fails + starts) / 2;
        run_result r = limited(mid, {});
        if (r.status == 0 && r.out.rfind("Usage: ", 0) == 0) {
            starts = mid;
        } else {
            fails = mid;
        }
    }

    const std::string start = "Found 50000 avi frame markers.\nMaking a new avi...\n";
    const std::string nothing = "Ran out of memory; nothing was written.\n";
    const std::string at_marker = start + "Ran out of memory at marker ";
    int nothing_runs = 0;
    int stopped_runs = 0;
    bool completed = false;
    for (long kib = starts; !completed && kib < starts + 64 * 1024; kib += 64) {
        test::fs::remove(dir.path / "out.avi");
        run_result r = limited(kib, {"in.avi", "out.avi"});
        SCOPED_TRACE("limit " + std::to_string(kib) + " KiB, printed:\n" + r.out + r.err);
        EXPECT_EQ(r.err, "");
        if (r.status == 0) {
            completed = true;
            EXPECT_EQ(r.out, start);
            EXPECT_EQ(test::read_bytes(dir.path / "out.avi"), full);
            continue;
        }
        ASSERT_EQ(r.status, 1);
        if (r.out == nothing || r.out == start + nothing) {
            ++nothing_runs;
            std::error_code ec;
            EXPECT_TRUE(!test::fs::exists(dir.path / "out.avi") || test::fs::file_size(dir.path / "out.avi", ec) == 0);
            continue;
        }
        ASSERT_EQ(r.out.rfind(at_marker, 0), 0u);
        std::size_t marker = std::stoul(r.out.substr(at_marker.size()));
        EXPECT_EQ(r.out, at_marker + std::to_string(marker) + "; later frames were not written.\n");
        ++stopped_runs;
        bytes output = test::read_bytes(dir.path / "out.avi");
        avi_check::report check = avi_check::check_avi(output);
        ASSERT_TRUE(check.ok()) << check.describe();
        ASSERT_EQ(check.frames.size(), marker);
        // The frame chunks are the first `marker` ones of the whole run.
        std::size_t movi_end = marker == 0 ? 4108 : check.frames.back().offset + check.frames.back().size;
        ASSERT_LE(movi_end, full.size());
        EXPECT_TRUE(std::equal(output.begin() + 4108, output.begin() + static_cast<std::ptrdiff_t>(movi_end),
                               full.begin() + 4108));
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(nothing_runs, 0);
    EXPECT_GT(stopped_runs, 0);
}

TEST(CommandLine, NamesWithSpacesAndNonAsciiCharacters) {
    auto [input, output] = input_and_output(220);
    struct row {
        const char* name;
        std::vector<std::string> args;  // the file on disk is "café ✓.avi"
        std::string out;
        int status;
        const char* written;  // the file that gets the rebuilt output, or null
    };
    const std::vector<row> rows = {
        {"rescued", {"café ✓.avi", "rescued ✓ é.avi"},
         "Found 220 avi frame markers.\nMaking a new avi...\n", 0, "rescued ✓ é.avi"},
        {"into a folder", {"café ✓.avi", "dossier é/sortie ✓.avi"},
         "Found 220 avi frame markers.\nMaking a new avi...\n", 0, "dossier é/sortie ✓.avi"},
        {"missing input", {"déjà vu ✓.avi", "out.avi"}, "Could not open infile déjà vu ✓.avi\n", 1, nullptr},
        {"the input again", {"café ✓.avi", "./dossier é/../café ✓.avi"},
         "Outfile ./dossier é/../café ✓.avi is the infile; nothing was written.\n", 1, nullptr},
    };
    for (const auto& r : rows) {
        test::temp_dir dir;
        test::fs::create_directory(dir.path / test::fs::u8path("dossier é"));
        test::write_bytes(dir.path / test::fs::u8path("café ✓.avi"), input);
        run_result got = run_tool(dir, r.args);
        EXPECT_EQ(got.out, console_text(r.out)) << r.name;
        EXPECT_EQ(got.status, r.status) << r.name;
        EXPECT_EQ(test::read_bytes(dir.path / test::fs::u8path("café ✓.avi")), input) << r.name;
        if (r.written != nullptr) {
            EXPECT_EQ(test::read_bytes(dir.path / test::fs::u8path(r.written)), output) << r.name;
        }
        EXPECT_FALSE(test::fs::exists(dir.path / "out.avi")) << r.name;
    }
}

// An input with frames of up to `max_size` bytes (random payloads) and
// some of every kind of marker the salvage pass meets: "00db" markers,
// frames of the largest valid length (enough of them to cross the
// reader's blocks), lengths of 0, just past the limit and negative. When
// `cut` is not 0 the input ends that many bytes into the chunk of the last
// marker.
bytes varied_input(std::uint64_t seed, int markers, std::size_t max_size, std::size_t cut = 0) {
    std::mt19937_64 rng(seed);
    bytes in = test::text("RIFF-broken-header");
    std::size_t last_chunk = 0;
    for (int i = 0; i < markers; ++i) {
        last_chunk = in.size();
        const char* marker = i % 7 == 3 ? "00db" : "00dc";
        bool last = i == markers - 1;
        if (i % 13 == 5 && !last) {
            const std::uint32_t bad[] = {0u, 131073u, 0xFFFFFFF0u};
            test::append(in, test::text(marker));
            test::append_le32(in, bad[i % 3]);
            continue;
        }
        std::size_t size = i % 40 == 9 || last ? 131072 : 1 + rng() % max_size;
        test::append(in, test::frame_chunk(marker, test::random_bytes(size, rng())));
    }
    if (cut != 0) in.resize(last_chunk + cut);
    return in;
}

TEST(CommandLine, RebuildsTheSameBytesAsTheNativeBuild) {
    const program native{AVISALVAGE_BIN, ""};
    const program other = tested_program();
    if (other.bin == native.bin) GTEST_SKIP() << "AVISALVAGE_BIN names no other build to compare with";
    struct row {
        const char* name;
        bytes input;
    };
    const std::vector<row> rows = {
        {"small frames", input_and_output(300).first},
        {"all kinds of markers", varied_input(1, 400, 3000)},
        {"cut off inside a frame", varied_input(3, 260, 5000, 8 + 100)},
        {"cut off inside a length", varied_input(4, 260, 5000, 4 + 2)},
    };
    for (const auto& r : rows) {
        test::temp_dir dir;
        test::write_bytes(dir.path / "in.avi", r.input);
        run_result want = run_tool(dir, {"in.avi", "native.avi"}, native);
        run_result got = run_tool(dir, {"in.avi", "other.avi"}, other);
        ASSERT_EQ(want.status, 0) << r.name << ": " << want.out;
        EXPECT_EQ(got.status, want.status) << r.name;
        EXPECT_EQ(got.out, console_text(want.out)) << r.name;
        EXPECT_EQ(got.err, want.err) << r.name;
        bytes a = test::read_bytes(dir.path / "native.avi");
        bytes b = test::read_bytes(dir.path / "other.avi");
        ASSERT_GT(a.size(), 4108u) << r.name;
        if (a != b) {
            // The first difference, rather than megabytes of both files.
            auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
            ADD_FAILURE() << r.name << ": the files differ from offset " << at << " (sizes " << a.size()
                          << " and " << b.size() << ")";
        }
    }
}

// Paths past the 260 characters of MAX_PATH, which a Windows program may
// use only when its manifest declares it long-path aware (and the system
// allows long paths): the input, the output and the same-file check all
// work with them.
TEST(CommandLine, PathsLongerThan260Characters) {
    auto [input, output] = input_and_output(240);
    test::temp_dir dir;
    std::string folder;
    for (char c : std::string("abcde")) folder += std::string(60, c) + "/";
    test::fs::create_directories(dir.path / folder);
    const std::string in = folder + "damaged input.avi";
    const std::string out = folder + "rescued output.avi";
    ASSERT_GT(in.size(), 300u);
    ASSERT_GT(out.size(), 300u);
    test::write_bytes(dir.path / in, input);

    run_result got = run_tool(dir, {in, out});
    EXPECT_EQ(got.out, console_text("Found 240 avi frame markers.\nMaking a new avi...\n"));
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(test::read_bytes(dir.path / out), output);

    run_result same = run_tool(dir, {in, folder + "../" + folder.substr(folder.size() - 61) + "damaged input.avi"});
    EXPECT_EQ(same.status, 1) << same.out;
    EXPECT_NE(same.out.find("is the infile; nothing was written."), std::string::npos) << same.out;
    EXPECT_EQ(test::read_bytes(dir.path / in), input);
}

// A real SIGINT while the program rebuilds (under Wine it arrives as
// Ctrl-C): the run stops at the next frame, completes the file with the
// frames before the marker it names, and exits with 130.
TEST(CommandLine, AnInterruptedRebuildCompletesItsFile) {
    // 960 frames of 100000 letters (96 MB), so that the rebuild is still
    // at work when the signal comes.
    const std::size_t frames = 960;
    bytes data(100000);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<unsigned char>('e' + k * 7 % 22);
    bytes input = test::text("broken header");
    input.reserve(frames * (data.size() + 8) + 16);
    for (std::size_t i = 0; i < frames; ++i) {
        data[0] = static_cast<unsigned char>('e' + i % 20);
        test::append(input, test::frame_chunk("00dc", data));
    }
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.avi", input);
    const auto size = static_cast<std::int64_t>(input.size());
    test::started_tool run(dir, {"in.avi", "out.avi"});
    bool caught = test::interrupt_between(run, size + (16 << 20), 2 * size - (16 << 20), SIGINT);
    run_result got = run.finish();
    ASSERT_TRUE(caught) << "the run was not caught while rebuilding";
    std::size_t at = got.out.find("Interrupted at marker ");
    ASSERT_NE(at, std::string::npos) << got.out;
    long long marker = std::stoll(got.out.substr(at + 22));
    EXPECT_GT(marker, 0);
    EXPECT_LT(marker, static_cast<long long>(frames));
    EXPECT_EQ(got.out, console_text(test::found_text(frames) + "Making a new avi...\nInterrupted at marker " +
                                    std::to_string(marker) + "; later frames were not written.\n"));
    EXPECT_EQ(got.status, 130);
    bytes out = test::read_bytes(dir.path / "out.avi");
    avi_check::report check = avi_check::check_avi(out);
    ASSERT_TRUE(check.ok()) << check.describe();
    ASSERT_EQ(check.frames.size(), static_cast<std::size_t>(marker));
    EXPECT_EQ(check.stream_length, static_cast<std::uint32_t>(marker));
    data[0] = static_cast<unsigned char>('e' + (marker - 1) % 20);
    EXPECT_EQ(avi_check::frame_bytes(out, check.frames.back()), data);
    EXPECT_EQ(test::read_bytes(dir.path / "in.avi"), input);
}

}  // namespace
