// Runs the built avirebuild as a user would and checks what it prints on
// each stream, its exit status and whether it leaves an output file.
// AVIREBUILD_BIN names another build of it, AVISALVAGE_LAUNCHER a command
// to start that build with (an emulator), AVISALVAGE_TARGET=windows that
// the build is a Windows program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "tool_runner.h"

namespace {

using test::console_text;
using test::run_result;

test::program rebuild_program() {
    return {test::env_or("AVIREBUILD_BIN", AVIREBUILD_BIN), test::env_or("AVISALVAGE_LAUNCHER", "")};
}

run_result run_rebuild(const test::temp_dir& dir, const std::vector<std::string>& args) {
    test::program prog = rebuild_program();
    std::string cmd = prog.launcher + " " + test::shell_quote(prog.bin);
    for (const auto& a : args) cmd += " " + test::shell_quote(a);
    return test::run_command(dir, cmd);
}

const std::string hint = "Try 'avirebuild --help' for more information.\n";

std::string usage_error(const std::string& what) { return "avirebuild: " + what + "\n" + hint; }

TEST(RebuildCommandLine, OptionsAndUsageErrors) {
    struct row {
        const char* name;
        std::vector<std::string> args;
        std::string out;  // "HELP" and "VERSION" stand for those texts
        std::string err;
        int status;
    };
    const std::vector<row> rows = {
        {"no arguments", {}, "", usage_error("missing INFILE and OUTFILE"), 2},
        {"one operand", {"in.avi"}, "", usage_error("missing OUTFILE after 'in.avi'"), 2},
        {"three operands", {"in.avi", "out.avi", "x"}, "", usage_error("extra operand 'x'"), 2},
        {"help", {"--help"}, "HELP", "", 0},
        {"help with operands", {"in.avi", "out.avi", "--help"}, "HELP", "", 0},
        {"help before a bad option", {"--help", "--bogus"}, "HELP", "", 0},
        {"bad option before help", {"--bogus", "--help"}, "", usage_error("unknown option '--bogus'"), 2},
        {"version", {"--version"}, "VERSION", "", 0},
        {"help takes no value", {"--help=yes"}, "", usage_error("option '--help' takes no value"), 2},
        {"quiet takes no value", {"--quiet=1", "in.avi", "out.avi"}, "",
         usage_error("option '--quiet' takes no value"), 2},
        {"unknown long option", {"--frames", "in.avi", "out.avi"}, "", usage_error("unknown option '--frames'"), 2},
        {"unknown long option with a value", {"--speed=2", "in.avi", "out.avi"}, "",
         usage_error("unknown option '--speed'"), 2},
        {"unknown short option", {"-v", "in.avi", "out.avi"}, "", usage_error("unknown option '-v'"), 2},
        {"short options do not combine", {"-qq", "in.avi", "out.avi"}, "", usage_error("unknown option '-qq'"), 2},
        {"abbreviations are not taken", {"--ver"}, "", usage_error("unknown option '--ver'"), 2},
        {"fps without a value", {"in.avi", "out.avi", "--fps"}, "", usage_error("option '--fps' needs a value"), 2},
        {"fps of zero", {"--fps", "0", "in.avi", "out.avi"}, "",
         usage_error("bad frame rate '0': expected N or N/D, whole numbers above 0"), 2},
        {"fps with a zero denominator", {"--fps=30/0", "in.avi", "out.avi"}, "",
         usage_error("bad frame rate '30/0': expected N or N/D, whole numbers above 0"), 2},
        {"fps in decimals", {"--fps=29.97", "in.avi", "out.avi"}, "",
         usage_error("bad frame rate '29.97': expected N or N/D, whole numbers above 0"), 2},
        {"fps negative", {"--fps=-25", "in.avi", "out.avi"}, "",
         usage_error("bad frame rate '-25': expected N or N/D, whole numbers above 0"), 2},
        {"fps past 32 bits", {"--fps=2147483648", "in.avi", "out.avi"}, "",
         usage_error("bad frame rate '2147483648': expected N or N/D, whole numbers above 0"), 2},
        {"fps empty", {"--fps=", "in.avi", "out.avi"}, "",
         usage_error("bad frame rate '': expected N or N/D, whole numbers above 0"), 2},
        {"size without x", {"--size", "640", "in.avi", "out.avi"}, "",
         usage_error("bad picture size '640': expected WIDTHxHEIGHT, each 1 to 65535"), 2},
        {"size of zero", {"--size=0x480", "in.avi", "out.avi"}, "",
         usage_error("bad picture size '0x480': expected WIDTHxHEIGHT, each 1 to 65535"), 2},
        {"size too large", {"--size=65536x16", "in.avi", "out.avi"}, "",
         usage_error("bad picture size '65536x16': expected WIDTHxHEIGHT, each 1 to 65535"), 2},
        {"size with a trailing x", {"--size=640x", "in.avi", "out.avi"}, "",
         usage_error("bad picture size '640x': expected WIDTHxHEIGHT, each 1 to 65535"), 2},
        {"fourcc too short", {"--fourcc", "XVI", "in.avi", "out.avi"}, "",
         usage_error("bad four-character code 'XVI': expected four letters, digits or signs"), 2},
        {"fourcc too long", {"--fourcc=XVIDX", "in.avi", "out.avi"}, "",
         usage_error("bad four-character code 'XVIDX': expected four letters, digits or signs"), 2},
        {"fourcc with a tab", {"--fourcc=XV\tD", "in.avi", "out.avi"}, "",
         usage_error("bad four-character code 'XV\tD': expected four letters, digits or signs"), 2},
        {"a good option, then a missing operand", {"--fps=25", "in.avi"}, "",
         usage_error("missing OUTFILE after 'in.avi'"), 2},
        {"double dash makes an option an operand", {"--", "--help", "out.avi", "x"}, "",
         usage_error("extra operand 'x'"), 2},
    };
    for (const auto& r : rows) {
        test::temp_dir dir;
        run_result got = run_rebuild(dir, r.args);
        std::string out = r.out;
        if (out == "HELP") {
            EXPECT_EQ(got.out.rfind(console_text("Usage: avirebuild [OPTION]... INFILE OUTFILE\n"), 0), 0u)
                << r.name << ": " << got.out;
            EXPECT_NE(got.out.find("--fps N[/D]"), std::string::npos) << r.name;
            EXPECT_NE(got.out.find("--version"), std::string::npos) << r.name;
        } else if (out == "VERSION") {
            // GNU's form: the version proper after the last space of the
            // first line.
            std::string first = got.out.substr(0, got.out.find('\n'));
            if (!first.empty() && first.back() == '\r') first.pop_back();
            EXPECT_EQ(first.rfind("avirebuild (avisalvage) ", 0), 0u) << r.name << ": " << got.out;
            EXPECT_EQ(first.substr(first.rfind(' ') + 1), AVISALVAGE_VERSION) << r.name;
        } else {
            EXPECT_EQ(got.out, console_text(out)) << r.name;
        }
        EXPECT_EQ(got.err, console_text(r.err)) << r.name;
        EXPECT_EQ(got.status, r.status) << r.name;
        EXPECT_FALSE(test::fs::exists(dir.path / "out.avi")) << r.name;
    }
}

}  // namespace
