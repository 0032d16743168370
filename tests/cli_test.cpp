// Runs the built program as a user would and checks what it prints, its
// exit status and what it leaves on disk.
#include <gtest/gtest.h>

#include "test_support.h"
#include "tool_runner.h"

namespace {

using test::bytes;
using test::run_result;
using test::run_tool;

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

std::string found_and_not_enough(int n) {
    return "Found " + std::to_string(n) + " avi frame markers.\n" +
           "Not enough avi frames to even justify fixing.  Counted " + std::to_string(n) +
           ".\nCome back when you downloaded more.\n";
}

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
        std::string expected = r.out;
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
    EXPECT_EQ(got.out, "Found 202 avi frame markers.\nMaking a new avi...\nBad frame size of 0 on 0.\n");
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
        run_result got = run_tool(dir, {"in.avi", r.outfile});
        EXPECT_EQ(got.out, std::string("Outfile ") + r.outfile + " is the infile; nothing was written.\n") << r.name;
        EXPECT_EQ(got.status, 1) << r.name;
        EXPECT_EQ(test::read_bytes(dir.path / "in.avi"), input) << r.name;
    }
}

TEST(CommandLine, FailuresOfTheFilesAreReported) {
    auto [input, output] = input_and_output(250);
    {
        test::temp_dir dir;
        test::fs::create_directory(dir.path / "a dir");
        run_result got = run_tool(dir, {"a dir", "out.avi"});
        EXPECT_EQ(got.out, "Could not read infile a dir: Is a directory\n");
        EXPECT_EQ(got.status, 1);
        EXPECT_FALSE(test::fs::exists(dir.path / "out.avi"));
    }
    {
        test::temp_dir dir;
        test::write_bytes(dir.path / "in.avi", input);
        run_result got = run_tool(dir, {"in.avi", "no such dir/out.avi"});
        EXPECT_EQ(got.out, "Found 250 avi frame markers.\nMaking a new avi...\n"
                           "Could not create outfile no such dir/out.avi\n");
        EXPECT_EQ(got.status, 1);
    }
    if (test::fs::exists("/dev/full")) {
        test::temp_dir dir;
        test::write_bytes(dir.path / "in.avi", input);
        run_result got = run_tool(dir, {"in.avi", "/dev/full"});
        EXPECT_EQ(got.out, "Found 250 avi frame markers.\nMaking a new avi...\n"
                           "Could not write outfile /dev/full: No space left on device\n");
        EXPECT_EQ(got.status, 1);
    }
}

TEST(CommandLine, NamesWithSpacesAndNonAsciiCharacters) {
    test::temp_dir dir;
    auto [input, output] = input_and_output(220);
    test::write_bytes(dir.path / test::fs::u8path("café ✓.avi"), input);
    run_result got = run_tool(dir, {"café ✓.avi", "rescued ✓ é.avi"});
    EXPECT_EQ(got.out, "Found 220 avi frame markers.\nMaking a new avi...\n");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(test::read_bytes(dir.path / test::fs::u8path("rescued ✓ é.avi")), output);
}

}  // namespace
