// Runs the built avirebuild as a user would and checks what it prints on
// each stream, its exit status and whether it leaves an output file.
// AVIREBUILD_BIN names another build of it, AVISALVAGE_LAUNCHER a command
// to start that build with (an emulator), AVISALVAGE_TARGET=windows that
// the build is a Windows program.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <random>
#include <string>
#include <vector>

#include "avi_check.h"
#include "riff_builder.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using riff::vop;

using test::console_text;
using test::run_result;

// The environment variable wins over the path compiled in as the macro of the same name, so one
// test binary can check another build. Both variables are read anew for each run, and an empty
// launcher means that the program is started directly.
test::program rebuild_program() {
    return {test::env_or("AVIREBUILD_BIN", AVIREBUILD_BIN), test::env_or("AVISALVAGE_LAUNCHER", "")};
}

// Runs the program inside `dir`; `redirect` is added to its command line
// as the shell takes it ("> out.avi").
run_result run_rebuild(const test::temp_dir& dir, const std::vector<std::string>& args,
                       const std::string& redirect = "") {
    test::program prog = rebuild_program();
    // The launcher goes in unquoted, so the shell can split it into a command and its own
    // arguments. The program path and the operands are quoted, so a name with a space or a tab
    // reaches the program as one argument. With no launcher the line starts with a blank, which
    // the shell ignores.
    std::string cmd = prog.launcher + " " + test::shell_quote(prog.bin);
    for (const auto& a : args) cmd += " " + test::shell_quote(a);
    // The braces make the program and its redirection one command for whatever is put around it.
    // `redirect` may also be a pipe into another command; the exit status is then that of the
    // pipe's last command and no longer avirebuild's, which the tests that read JSON through
    // python3 have to allow for.
    if (!redirect.empty()) cmd = "{ " + cmd + " " + redirect + "; }";
    return test::run_command(dir, cmd);
}

const std::string hint = "Try 'avirebuild --help' for more information.\n";

// The whole standard error of a refused command line: the reason, then the hint. The rows compare
// the full text, so a second message or a missing hint fails as well.
std::string usage_error(const std::string& what) { return "avirebuild: " + what + "\n" + hint; }

// Each row runs in an empty directory, so in.avi does not exist in any of them. That tells the two
// kinds of failure apart: a bad option must end with status 2 and its own message, and if the
// program opened its operands first the row would get "cannot open in.avi" and status 1 instead.
TEST(RebuildCommandLine, OptionsAndUsageErrors) {
    struct row {
        const char* name;
        std::vector<std::string> args;
        std::string out;  // "HELP" and "VERSION" stand for those texts
        std::string err;
        // In these tables 0 is a run that did its work, 1 a run in which a file failed, and 2 a
        // command line that was refused.
        int status;
    };
    // The numbers sit at the edges of what is accepted. 2147483648 is one more than a signed
    // 32-bit number holds, 1/11 is just slower than the limit of 1/10, and 1001 just faster than
    // 1000. 16384x16384 keeps to the limit of each side but has 268435456 pixels, twice the
    // 134217728 of 16384x8192. The two rows with --help and --bogus fix that arguments are taken
    // from left to right: whichever comes first decides.
    const std::vector<row> rows = {
        {"no arguments", {}, "", usage_error("missing INFILE"), 2},
        {"one operand that is no file", {"in.avi"}, "", "avirebuild: cannot open in.avi: No such file or directory\n", 1},
        {"three operands that are no files", {"in.avi", "out.avi", "x"}, "",
         "avirebuild: cannot open in.avi: No such file or directory\n"
         "avirebuild: cannot open out.avi: No such file or directory\n"
         "avirebuild: cannot open x: No such file or directory\n",
         1},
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
        {"unknown short option", {"-x", "in.avi", "out.avi"}, "", usage_error("unknown option '-x'"), 2},
        {"force takes no value", {"--force=yes", "in.avi"}, "", usage_error("option '--force' takes no value"), 2},
        {"json takes no value", {"--json=1", "in.avi"}, "", usage_error("option '--json' takes no value"), 2},
        {"short options do not combine", {"-qq", "in.avi", "out.avi"}, "", usage_error("unknown option '-qq'"), 2},
        {"abbreviations are not taken", {"--ver"}, "", usage_error("unknown option '--ver'"), 2},
        {"fps without a value", {"in.avi", "out.avi", "--fps"}, "", usage_error("option '--fps' needs a value"), 2},
        {"fps of zero", {"--fps", "0", "in.avi", "out.avi"}, "",
         usage_error("bad frame rate '0': expected N or N/D, whole numbers above 0, from 1/10 to 1000 frames a second"), 2},
        {"fps with a zero denominator", {"--fps=30/0", "in.avi", "out.avi"}, "",
         usage_error("bad frame rate '30/0': expected N or N/D, whole numbers above 0, from 1/10 to 1000 frames a second"), 2},
        {"fps in decimals", {"--fps=29.97", "in.avi", "out.avi"}, "",
         usage_error("bad frame rate '29.97': expected N or N/D, whole numbers above 0, from 1/10 to 1000 frames a second"), 2},
        {"fps negative", {"--fps=-25", "in.avi", "out.avi"}, "",
         usage_error("bad frame rate '-25': expected N or N/D, whole numbers above 0, from 1/10 to 1000 frames a second"), 2},
        {"fps past 32 bits", {"--fps=2147483648", "in.avi", "out.avi"}, "",
         usage_error("bad frame rate '2147483648': expected N or N/D, whole numbers above 0, from 1/10 to 1000 frames a second"), 2},
        {"fps too slow: a negative frame time in avih", {"--fps=1/2147483647", "in.avi", "out.avi"}, "",
         usage_error("bad frame rate '1/2147483647': expected N or N/D, whole numbers above 0, from 1/10 to 1000 frames "
                     "a second"),
         2},
        {"fps slower than a frame in 10 seconds", {"--fps=1/11", "in.avi", "out.avi"}, "",
         usage_error("bad frame rate '1/11': expected N or N/D, whole numbers above 0, from 1/10 to 1000 frames a second"),
         2},
        {"fps over 1000", {"--fps=1001", "in.avi", "out.avi"}, "",
         usage_error("bad frame rate '1001': expected N or N/D, whole numbers above 0, from 1/10 to 1000 frames a second"),
         2},
        {"fps empty", {"--fps=", "in.avi", "out.avi"}, "",
         usage_error("bad frame rate '': expected N or N/D, whole numbers above 0, from 1/10 to 1000 frames a second"), 2},
        {"size without x", {"--size", "640", "in.avi", "out.avi"}, "",
         usage_error("bad picture size '640': expected WIDTHxHEIGHT, each 1 to 16384, and 16384x8192 pixels at most"), 2},
        {"size of zero", {"--size=0x480", "in.avi", "out.avi"}, "",
         usage_error("bad picture size '0x480': expected WIDTHxHEIGHT, each 1 to 16384, and 16384x8192 pixels at most"), 2},
        {"size too large", {"--size=65536x16", "in.avi", "out.avi"}, "",
         usage_error("bad picture size '65536x16': expected WIDTHxHEIGHT, each 1 to 16384, and 16384x8192 pixels at most"), 2},
        {"size players reject", {"--size=65535x65535", "in.avi", "out.avi"}, "",
         usage_error("bad picture size '65535x65535': expected WIDTHxHEIGHT, each 1 to 16384, and 16384x8192 pixels at "
                     "most"),
         2},
        {"size of more pixels than players take", {"--size=16384x16384", "in.avi", "out.avi"}, "",
         usage_error("bad picture size '16384x16384': expected WIDTHxHEIGHT, each 1 to 16384, and 16384x8192 pixels at "
                     "most"),
         2},
        {"size with a trailing x", {"--size=640x", "in.avi", "out.avi"}, "",
         usage_error("bad picture size '640x': expected WIDTHxHEIGHT, each 1 to 16384, and 16384x8192 pixels at most"), 2},
        {"fourcc too short", {"--fourcc", "XVI", "in.avi", "out.avi"}, "",
         usage_error("bad four-character code 'XVI': expected four letters, digits or signs"), 2},
        {"fourcc too long", {"--fourcc=XVIDX", "in.avi", "out.avi"}, "",
         usage_error("bad four-character code 'XVIDX': expected four letters, digits or signs"), 2},
        {"fourcc with a tab", {"--fourcc=XV\tD", "in.avi", "out.avi"}, "",
         usage_error("bad four-character code 'XV\tD': expected four letters, digits or signs"), 2},
        {"audio format without a value", {"in.avi", "out.avi", "--audio-format"}, "",
         usage_error("option '--audio-format' needs a value"), 2},
        {"audio format of two fields", {"--audio-format=2:16", "in.avi", "out.avi"}, "",
         usage_error("bad audio format '2:16': expected CHANNELS:BITS:RATE, such as 2:16:48000"), 2},
        {"no-audio takes no value", {"--no-audio=yes", "in.avi", "out.avi"}, "",
         usage_error("option '--no-audio' takes no value"), 2},
        {"a good option, then no operand", {"--fps=25"}, "", usage_error("missing INFILE"), 2},
        {"double dash makes an option an operand", {"--", "--help"}, "",
         "avirebuild: cannot open --help: No such file or directory\n", 1},
    };
    for (const auto& r : rows) {
        // A new directory for each row, so a file left by one run cannot change how the next one
        // reads its operands.
        test::temp_dir dir;
        run_result got = run_rebuild(dir, r.args);
        std::string out = r.out;
        if (out == "HELP") {
            // rfind with position 0 can match at the very start only, so this asks whether the
            // text begins with the usage line. The rest of the help is checked by samples, so that
            // its wording can change without breaking the row.
            EXPECT_EQ(got.out.rfind(console_text("Usage: avirebuild [OPTION]... INFILE [OUTFILE]\n"), 0), 0u)
                << r.name << ": " << got.out;
            EXPECT_NE(got.out.find("--force"), std::string::npos) << r.name;
            EXPECT_NE(got.out.find("--dry-run"), std::string::npos) << r.name;
            EXPECT_NE(got.out.find("--json"), std::string::npos) << r.name;
            EXPECT_NE(got.out.find("Report bugs to: <"), std::string::npos) << r.name;
            EXPECT_NE(got.out.find("--fps N[/D]"), std::string::npos) << r.name;
            EXPECT_NE(got.out.find("--audio-format CHANNELS:BITS:RATE"), std::string::npos) << r.name;
            EXPECT_NE(got.out.find("--no-audio"), std::string::npos) << r.name;
            EXPECT_NE(got.out.find("--version"), std::string::npos) << r.name;
        } else if (out == "VERSION") {
            // GNU's form: the version proper after the last space of the
            // first line.
            std::string first = got.out.substr(0, got.out.find('\n'));
            // A program that ends its lines with CR LF leaves the CR behind when the text is cut
            // at the newline; it would otherwise become part of the version compared below.
            if (!first.empty() && first.back() == '\r') first.pop_back();
            EXPECT_EQ(first.rfind("avirebuild (avisalvage) ", 0), 0u) << r.name << ": " << got.out;
            // AVISALVAGE_VERSION comes from the build, so the row needs no change when the version
            // does, but a binary of another version named in AVIREBUILD_BIN fails here.
            EXPECT_EQ(first.substr(first.rfind(' ') + 1), AVISALVAGE_VERSION) << r.name;
        } else {
            EXPECT_EQ(got.out, console_text(out)) << r.name;
        }
        EXPECT_EQ(got.err, console_text(r.err)) << r.name;
        EXPECT_EQ(got.status, r.status) << r.name;
        // The directory was empty before the run, so an out.avi here could only have been made by
        // the program. This holds for help and version too, even with out.avi among the operands.
        EXPECT_FALSE(test::fs::exists(dir.path / "out.avi")) << r.name;
    }
}

// A frame that reads as MPEG-4 Part 2: a VOP start code, its coding type
// (I for a key frame, else P) and payload bytes that hold no start code
// and no chunk identifier.
std::size_t text_at_or_fail(const test::bytes& b, const std::string& text, std::size_t from = 0) {
    // `from` must not lie past the end of `b`. The match may start at `from` itself, so a caller
    // that looks for the next occurrence passes the last position plus one.
    auto at = std::search(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(), text.begin(), text.end());
    // A missing text is recorded as a failure but does not stop the caller: the function then
    // returns the size of `b`, not an offset of the text.
    EXPECT_NE(at, b.end()) << text;
    return static_cast<std::size_t>(at - b.begin());
}

// An AVI of `frames` MPEG-4 frames of 320x240 at 25 fps, a key frame every
// tenth, with its header list and idx1.
test::bytes mpeg4_avi(std::size_t frames) {
    // The seed is fixed, so each call with the same count gives the same bytes. The tests depend
    // on this when they compare files and frame counts between runs.
    std::mt19937_64 rng(5);
    riff::builder f;
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "hdrl");
    // The first field is the time of a frame in microseconds: 1000000 / 25 = 40000, which must
    // agree with the scale of 1 and rate of 25 in the stream header below. 0x10 is the flag for a
    // file that has an index, and the 1 counts the streams.
    f.add("avih", riff::le_fields({40000, 0, 0, 0x10, static_cast<std::uint32_t>(frames), 0, 1, 0, 320, 240, 0, 0, 0, 0}));
    f.begin("LIST", "strl");
    f.add("strh", riff::strh("vids", "FMP4", 1, 25, static_cast<std::uint32_t>(frames), 0));
    f.add("strf", riff::bitmap_info(320, 240, "FMP4"));
    f.end();
    f.end();
    f.begin("LIST", "movi");
    // Taken right after the list is begun, while it is still the last entry of f.chunks. Once
    // frames are added its place can no longer be had from the size.
    std::size_t movi = f.chunks.size() - 1;
    std::vector<std::size_t> placed;
    // The size asked for runs from 300 to 1199. Frames 0, 10, 20 and so on are key frames, so 40
    // frames hold 4 of them; the summaries expected by the tests count on that. f.add gives back
    // the place of the chunk in f.chunks, which the index below looks up.
    for (std::size_t i = 0; i < frames; ++i) placed.push_back(f.add("00dc", vop(300 + rng() % 900, i % 10 == 0, rng)));
    f.end();
    test::bytes entries;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const riff::placed& c = f.chunks[placed[i]];
        test::append(entries, test::text("00dc"));
        // 0x10 marks a key frame in an idx1 entry. It has to follow the same rule as the call to
        // vop above, because the program reports the key frames as the index flags them.
        test::append_le32(entries, i % 10 == 0 ? 0x10 : 0);
        // Index offsets count from the list type "movi", which stands 8 bytes into the list,
        // behind "LIST" and the size. The first frame follows that word directly, so its entry
        // says 4.
        test::append_le32(entries, static_cast<std::uint32_t>(c.offset - (f.chunks[movi].offset + 8)));
        test::append_le32(entries, c.size);
    }
    f.add("idx1", entries);
    f.end();
    return f.b;
}

TEST(RebuildCommandLine, RunsAndTheirVerdicts) {
    const test::bytes good = mpeg4_avi(40);
    // Everything before the movi list zeroed.
    test::bytes no_header = good;
    // text_at_or_fail finds the list type; 8 bytes back, over the size and "LIST", is the start of
    // the list itself. Zeroing up to there takes the RIFF header and the whole header list but
    // leaves the movi list and idx1 in place, which is why the rows with the header lost still
    // report the key frames from the index.
    const std::size_t movi = text_at_or_fail(good, "movi") - 8;
    std::fill(no_header.begin(), no_header.begin() + static_cast<std::ptrdiff_t>(movi), 0);
    const std::string written = "Wrote out.avi: 40 video frames, 0 skipped.\n";
    const std::string from_header = "Video: 320x240, 25 fps and FMP4 from the stream header.\n";
    const std::string keys = "Key frames: 4 of 40, as the input's index flags them.\n";
    // The expected texts are put together from the strings above, so a row shows only what differs
    // from a plain run.
    struct row {
        const char* name;
        const test::bytes* input;  // null: no input file
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
        // One number does two jobs: it is the frame count the output must have, and 0 says that no
        // out.avi may exist after the run.
        std::size_t frames;  // in the output file; 0 when there must be none
    };
    // An input file of no bytes. It differs from a null input, for which no file is written: the
    // first ends in "holds no video frame", the second in "cannot open".
    const test::bytes nothing;
    const test::bytes noise = test::random_bytes(5000, 3);
    // Cut just behind the header of the 31st frame: nothing is passed over.
    test::bytes cut_behind_a_header = good;
    {
        std::size_t at = movi;
        // The search starts one byte behind the last hit, so each round moves on by one frame and
        // the 31st ends at the header of frame 30, counted from 0. It relies on payloads that hold
        // no chunk identifier.
        for (int i = 0; i < 31; ++i) at = text_at_or_fail(good, "00dc", at + 1);
        // Eight bytes keep the identifier and the size and none of the payload. The cut also takes
        // idx1 away, so the key frames must be read from the frames themselves: 0, 10 and 20,
        // which makes 3 of 30.
        cut_behind_a_header.resize(at + 8);
    }
    // Quiet takes away the line about skipped bytes and leaves the summary, so both rows on the
    // intact file expect the same text. Options may stand before, between or behind the operands.
    // In the row with every property given, 24000/1001 is 23.976 when rounded to three places.
    // /dev/full can be opened but refuses each write, so that row reaches the error of a write and
    // not the one of creating a file.
    const std::vector<row> rows = {
        {"cut behind a chunk header: no note of 0 bytes", &cut_behind_a_header, {"in.avi", "out.avi"},
         "Wrote out.avi: 30 video frames, 1 skipped: 1 cut off.\n" + from_header +
             "Key frames: 3 of 30, read from the bitstream.\n",
         "", 0, 30},
        {"an intact file", &good, {"in.avi", "out.avi"}, written + from_header + keys, "", 0, 40},
        {"quiet, the same", &good, {"-q", "in.avi", "out.avi"}, written + from_header + keys, "", 0, 40},
        {"the header lost", &no_header, {"in.avi", "out.avi"},
         "Skipped " + std::to_string(movi) + " bytes that held no chunk, in 1 place.\n" + written +
             "Video: XVID from the bitstream; 720x480 and 30 fps by default: nothing in the file says otherwise "
             "(--size and --fps give them, or --like FILE from a file made the same way).\n" + keys,
         "", 0, 40},
        {"the header lost, quiet", &no_header, {"in.avi", "-q", "out.avi"},
         written + "Video: XVID from the bitstream; 720x480 and 30 fps by default: nothing in the file says otherwise "
             "(--size and --fps give them, or --like FILE from a file made the same way).\n" +
             keys,
         "", 0, 40},
        {"every property given", &no_header, {"--size=640x272", "in.avi", "out.avi", "--fps", "24000/1001", "--fourcc", "XVID", "-q"},
         written + "Video: 640x272 from --size, 23.976 fps from --fps, XVID from --fourcc.\n" + keys, "", 0, 40},
        {"some properties given", &good, {"--fps=50", "in.avi", "out.avi"},
         written + "Video: 320x240 and FMP4 from the stream header, 50 fps from --fps.\n" + keys, "", 0, 40},
        {"no input", nullptr, {"in.avi", "out.avi"}, "", "avirebuild: cannot open in.avi: No such file or directory\n", 1, 0},
        {"an empty input", &nothing, {"in.avi", "out.avi"}, "", "avirebuild: in.avi holds no video frame; nothing was written\n",
         1, 0},
        {"no chunk in the input", &noise, {"in.avi", "out.avi"}, "Skipped 5000 bytes that held no chunk, in 1 place.\n",
         "avirebuild: in.avi holds no video frame; nothing was written\n", 1, 0},
        {"the output is the input", &good, {"--force", "in.avi", "in.avi"}, "",
         "avirebuild: in.avi is the input file; nothing was written\n", 1, 0},
        {"the output in no directory", &good, {"in.avi", "no/out.avi"}, "",
         "avirebuild: cannot create no/out.avi: No such file or directory\n", 1, 0},
        // Under Wine too: the Linux device is reached through drive Z:.
        {"a full disk", &good, {"in.avi", "/dev/full"}, "", "avirebuild: cannot write /dev/full: No space left on device\n",
         1, 0},
    };
    for (const row& r : rows) {
        test::temp_dir dir;
        if (r.input != nullptr) test::write_bytes(dir.path / "in.avi", *r.input);
        run_result got = run_rebuild(dir, r.args);
        EXPECT_EQ(got.out, console_text(r.out)) << r.name;
        EXPECT_EQ(got.err, console_text(r.err)) << r.name;
        EXPECT_EQ(got.status, r.status) << r.name;
        if (r.input != nullptr) {
            // Checked after refused runs too. It matters most in the row that names in.avi as its
            // own output under --force, where the program could have emptied the file it was to
            // read.
            EXPECT_EQ(test::read_bytes(dir.path / "in.avi"), *r.input) << r.name;
        }
        // Tests both ways: a run that failed must not leave a partial out.avi, and one that
        // reports success must have made it.
        EXPECT_EQ(test::fs::exists(dir.path / "out.avi"), r.frames > 0) << r.name;
        if (r.frames > 0) {
            // The output is parsed on its own here, so a summary that claims 40 frames is not
            // enough: the file must hold them and pass the structure check.
            avi_check::report check = avi_check::check_avi_file(dir / "out.avi", avi_check::layout::any);
            EXPECT_TRUE(check.ok()) << r.name << ":\n" << check.describe();
            EXPECT_EQ(check.frames.size(), r.frames) << r.name;
        }
    }
}

// Which files a run writes and which it leaves alone: one operand is
// rebuilt beside itself, a taken name gets a number, an existing second
// operand is a second input, and only --force replaces a file.
TEST(RebuildCommandLine, NoFileIsReplacedWithoutForce) {
    const test::bytes good = mpeg4_avi(40);
    // The two inputs differ in length, so the frame count of a result tells which of them it was
    // made from.
    const test::bytes other = mpeg4_avi(20);
    const std::string video = "Video: 320x240, 25 fps and FMP4 from the stream header.\n";
    // frames / 10 is the number of key frames only for multiples of ten: 40 gives 4 and 20 gives
    // 2. An input of 25 frames would have 3, at 0, 10 and 20, where the division gives 2.
    auto summary = [&video](const std::string& out, int frames) {
        return "Wrote " + out + ": " + std::to_string(frames) + " video frames, 0 skipped.\n" + video +
               "Key frames: " + std::to_string(frames / 10) + " of " + std::to_string(frames) +
               ", as the input's index flags them.\n";
    };
    struct row {
        const char* name;
        std::vector<std::pair<std::string, const test::bytes*>> files;  // before the run
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
        // A name that stands both here and in `files` is one the run is expected to replace.
        std::vector<std::pair<std::string, int>> rebuilt;  // files the run made, with their frames
    };
    // The note about an existing outfile goes to standard error but leaves the status at 0, since
    // both files are rebuilt. With three operands all are inputs, and a missing one costs status 1
    // without keeping the others from being rebuilt. A dry run prints the summary of a real one
    // with "Would write" in front, so its list of rebuilt files is empty.
    const std::vector<row> rows = {
        {"one file, as dropped on the program", {{"in.avi", &good}}, {"in.avi"}, summary("in.rebuilt.avi", 40), "", 0,
         {{"in.rebuilt.avi", 40}}},
        {"a second run gets a number", {{"in.avi", &good}, {"in.rebuilt.avi", &other}}, {"in.avi"},
         summary("in.rebuilt-2.avi", 40), "", 0, {{"in.rebuilt-2.avi", 40}}},
        {"an existing outfile is a second input", {{"in.avi", &good}, {"out.avi", &other}}, {"in.avi", "out.avi"},
         summary("in.rebuilt.avi", 40) + summary("out.rebuilt.avi", 20),
         "avirebuild: note: out.avi exists, so it is rebuilt as a second input; --force makes it the outfile\n", 0,
         {{"in.rebuilt.avi", 40}, {"out.rebuilt.avi", 20}}},
        {"--force replaces it", {{"in.avi", &good}, {"out.avi", &other}}, {"--force", "in.avi", "out.avi"},
         summary("out.avi", 40), "", 0, {{"out.avi", 40}}},
        {"three inputs, one missing", {{"a.avi", &good}, {"c.avi", &other}}, {"a.avi", "b.avi", "c.avi"},
         summary("a.rebuilt.avi", 40) + summary("c.rebuilt.avi", 20),
         "avirebuild: cannot open b.avi: No such file or directory\n", 1,
         {{"a.rebuilt.avi", 40}, {"c.rebuilt.avi", 20}}},
        {"a dry run writes nothing", {{"in.avi", &good}}, {"-n", "in.avi"},
         "Would write in.rebuilt.avi: 40 video frames, 0 skipped.\n" + video +
             "Key frames: 4 of 40, as the input's index flags them.\n",
         "", 0, {}},
        {"a dry run into a named outfile", {{"in.avi", &good}}, {"--dry-run", "in.avi", "new.avi"},
         "Would write new.avi: 40 video frames, 0 skipped.\n" + video +
             "Key frames: 4 of 40, as the input's index flags them.\n",
         "", 0, {}},
    };
    for (const row& r : rows) {
        test::temp_dir dir;
        for (const auto& f : r.files) test::write_bytes(dir.path / f.first, *f.second);
        run_result got = run_rebuild(dir, r.args);
        EXPECT_EQ(got.out, console_text(r.out)) << r.name;
        EXPECT_EQ(got.err, console_text(r.err)) << r.name;
        EXPECT_EQ(got.status, r.status) << r.name;
        // Every file that was there is as it was, but one that --force replaced.
        for (const auto& f : r.files) {
            // A file is excused from the byte comparison only if the row lists it as rebuilt. In
            // the --force row that is out.avi, whose replacement shows below: it held 20 frames
            // and must now hold 40.
            const bool replaced = std::any_of(r.rebuilt.begin(), r.rebuilt.end(),
                                              [&f](const auto& made) { return made.first == f.first; });
            if (!replaced) {
                EXPECT_EQ(test::read_bytes(dir.path / f.first), *f.second) << r.name << ": " << f.first;
            }
        }
        for (const auto& made : r.rebuilt) {
            avi_check::report check = avi_check::check_avi_file(dir / made.first, avi_check::layout::any);
            EXPECT_TRUE(check.ok()) << r.name << ": " << made.first << "\n" << check.describe();
            EXPECT_EQ(check.frames.size(), static_cast<std::size_t>(made.second)) << r.name << ": " << made.first;
        }
        std::size_t files = 0;
        // Counting the files catches what the named checks cannot see, such as a temporary file
        // left behind or an output under an unexpected name. Nothing but inputs and results may
        // therefore lie in this directory.
        for (const auto& e : test::fs::directory_iterator(dir.path)) files += e.is_regular_file() ? 1 : 0;
        std::size_t expected = r.files.size() + r.rebuilt.size();
        for (const auto& made : r.rebuilt) {
            // A replaced file is in both lists but only once on disk. The --force row starts from
            // 2 files before the run and 1 rebuilt, takes off 1 for out.avi, and expects 2.
            for (const auto& f : r.files) expected -= made.first == f.first ? 1 : 0;
        }
        EXPECT_EQ(files, expected) << r.name;
    }
}

// --like FILE: an intact file made the same way gives what the damaged
// file lost, for each input of the run. A reference that cannot be used
// stops the run with status 2 before any file is touched; the reference
// is only read, and is never the outfile.
TEST(RebuildCommandLine, TheReference) {
    const test::bytes good = mpeg4_avi(40);
    const std::size_t movi = text_at_or_fail(good, "movi") - 8;
    // Everything before the movi list zeroed: no header list, no VOL.
    test::bytes no_header = good;
    // With this input and no reference the program falls back on 720x480, 30 fps and XVID. All
    // three differ from what ref.avi holds, so the expected line can come only from the reference.
    std::fill(no_header.begin(), no_header.begin() + static_cast<std::ptrdiff_t>(movi), 0);
    // The RIFF header kept, the header list zeroed behind it.
    test::bytes hdrl_zeroed = good;
    // The first 12 bytes are "RIFF", the size and "AVI ". Keeping them lets the file still pass as
    // an AVI, so the refusal has to come from the missing stream header and not from the check
    // that the noise fails.
    std::fill(hdrl_zeroed.begin() + 12, hdrl_zeroed.begin() + static_cast<std::ptrdiff_t>(movi), 0);
    const test::bytes noise = test::random_bytes(5000, 7);
    // Stands in for an outfile named under -f. It is no AVI at all, so the smallest write to it
    // shows when the bytes are compared.
    const test::bytes old = test::text("an older file the user keeps");
    // The summary names the source of each property. `liked` and `own` carry the same values and
    // differ only in that source, which is how the row with ref.avi among the inputs shows that a
    // file's own header comes before the reference.
    const std::string liked = "Video: 320x240, 25 fps and FMP4 from ref.avi.\n";
    const std::string own = "Video: 320x240, 25 fps and FMP4 from the stream header.\n";
    struct row {
        const char* name;
        bool linux_only;
        std::vector<std::pair<std::string, const test::bytes*>> files;  // before the run
        std::vector<std::string> args;
        std::vector<std::string> says;  // lines of the standard output, in order
        std::string err;
        int status;
        std::vector<std::string> made;  // files the run made
    };
    // The refusals pass -f or --force wherever an outfile exists, because without it that outfile
    // would be taken as a second input and the reference check would not be what protects it. The
    // last two rows use a folder and a device and run only where the program is a Linux one.
    const std::vector<row> rows = {
        {"the reference gives what the header held", false, {{"in.avi", &no_header}, {"ref.avi", &good}},
         {"--like", "ref.avi", "in.avi", "out.avi"}, {liked}, "", 0, {"out.avi"}},
        {"for each input of the run", false,
         {{"a.avi", &no_header}, {"b.avi", &no_header}, {"c.avi", &no_header}, {"ref.avi", &good}},
         {"a.avi", "b.avi", "--like=ref.avi", "c.avi"}, {liked, liked, liked}, "", 0,
         {"a.rebuilt.avi", "b.rebuilt.avi", "c.rebuilt.avi"}},
        {"the reference as one of the inputs: its own header wins", false, {{"ref.avi", &good}, {"in.avi", &no_header}},
         {"--like", "ref.avi", "ref.avi", "in.avi"}, {own, liked},
         "avirebuild: note: in.avi exists, so it is rebuilt as a second input; --force makes it the outfile\n", 0,
         {"ref.rebuilt.avi", "in.rebuilt.avi"}},
        {"a reference that is not there", false, {{"in.avi", &no_header}, {"out.avi", &old}},
         {"-f", "--like", "gone.avi", "in.avi", "out.avi"}, {},
         "avirebuild: cannot read the reference gone.avi: No such file or directory; nothing was written\n", 2, {}},
        {"a reference that is no AVI file", false, {{"in.avi", &no_header}, {"out.avi", &old}, {"ref.avi", &noise}},
         {"-f", "--like", "ref.avi", "in.avi", "out.avi"}, {},
         "avirebuild: the reference ref.avi is not an AVI file; nothing was written\n", 2, {}},
        {"a reference whose header list is lost", false,
         {{"in.avi", &no_header}, {"out.avi", &old}, {"ref.avi", &hdrl_zeroed}},
         {"-f", "--like", "ref.avi", "in.avi", "out.avi"}, {},
         "avirebuild: the reference ref.avi holds no stream header to take a property from; nothing was written\n", 2,
         {}},
        {"a reference that is the outfile", false, {{"in.avi", &no_header}, {"out.avi", &good}},
         {"--force", "--like", "out.avi", "in.avi", "out.avi"}, {},
         "avirebuild: the reference out.avi is the outfile, which it must not be; nothing was written\n", 2, {}},
        {"a dry run refuses it too", false, {{"in.avi", &no_header}, {"out.avi", &good}},
         {"-n", "--force", "--like", "out.avi", "in.avi", "out.avi"}, {},
         "avirebuild: the reference out.avi is the outfile, which it must not be; nothing was written\n", 2, {}},
        {"an empty name", false, {{"in.avi", &no_header}}, {"--like=", "in.avi"}, {},
         usage_error("option '--like' needs a value"), 2, {}},
        {"a folder as the reference", true, {{"in.avi", &no_header}}, {"--like", ".", "in.avi"}, {},
         "avirebuild: cannot read the reference .: Is a directory; nothing was written\n", 2, {}},
        {"a device as the reference", true, {{"in.avi", &no_header}}, {"--like", "/dev/zero", "in.avi"}, {},
         "avirebuild: cannot read the reference /dev/zero: not a regular file; nothing was written\n", 2, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.linux_only && test::windows_build()) continue;
        test::temp_dir dir;
        for (const auto& f : r.files) test::write_bytes(dir.path / f.first, *f.second);
        run_result got = run_rebuild(dir, r.args);
        EXPECT_EQ(got.err, console_text(r.err));
        EXPECT_EQ(got.status, r.status);
        std::size_t at = 0;
        for (const std::string& line : r.says) {
            at = got.out.find(console_text(line), at);
            EXPECT_NE(at, std::string::npos) << line << "\nin:\n" << got.out;
        }
        // A refused reference must stop the run before any summary is printed, for a dry run as
        // well.
        if (r.status == 2) {
            EXPECT_EQ(got.out, "");
        }
        // Every file that was there is as it was: the reference, the
        // inputs and the outfile a refused run must not touch.
        for (const auto& f : r.files) EXPECT_EQ(test::read_bytes(dir.path / f.first), *f.second) << f.first;
        for (const std::string& made : r.made) {
            avi_check::report check = avi_check::check_avi_file(dir / made, avi_check::layout::any);
            EXPECT_TRUE(check.ok()) << made << "\n" << check.describe();
            // Each input here is made from the same 40 frames with only the header damaged, so one
            // number serves all the rows.
            EXPECT_EQ(check.frames.size(), 40u) << made;
        }
        std::size_t files = 0;
        for (const auto& e : test::fs::directory_iterator(dir.path)) files += e.is_regular_file() ? 1 : 0;
        // No row replaces a file, so files before and files made can simply be added, without the
        // correction for names in both lists.
        EXPECT_EQ(files, r.files.size() + r.made.size());
    }

    // The properties the reference gave name it in the report for scripts.
    if (std::system("python3 -c 'import json' > /dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not found";
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.avi", no_header);
    test::write_bytes(dir.path / "ref.avi", good);
    // The report goes through a real JSON parser, so broken quoting or a missing key makes python3
    // fail. Its check stands behind the table, so a machine without python3 has still run the rows
    // above when the rest is skipped.
    const std::string read =
        "| python3 -c \"import json, sys; v = json.load(sys.stdin)['inputs'][0]['video']; "
        "print(v['width'], v['height'], v['fps'], v['fourcc'], v['size_from'], v['rate_from'], v['fourcc_from'])\"";
    run_result doc = run_rebuild(dir, {"--json", "--like", "ref.avi", "in.avi", "out.avi"}, read);
    // This status is python3's, being the last command of the pipe: 0 means that the report was
    // parsed and had each key asked for.
    EXPECT_EQ(doc.status, 0) << doc.err;
    // The frame rate is given as a fraction, 25/1, and not as a decimal. The line is printed by
    // python3 and not by the program, so it is compared without console_text.
    EXPECT_EQ(doc.out, "320 240 25/1 FMP4 ref.avi ref.avi ref.avi\n");
}

// The report for scripts, read by a JSON parser, and the damaged places
// that -v lists.
TEST(RebuildCommandLine, TheReportForScriptsAndTheDamagedPlaces) {
    const test::bytes good = mpeg4_avi(40);
    test::bytes no_header = good;
    const std::size_t movi = text_at_or_fail(good, "movi") - 8;
    // One damaged place results, from offset 0 to the start of the movi list, with a length of
    // `movi` bytes. Both halves of this test look for that length.
    std::fill(no_header.begin(), no_header.begin() + static_cast<std::ptrdiff_t>(movi), 0);
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.avi", no_header);

    // -q and -v together: the list of damaged places must still be printed when quiet is also
    // asked for.
    run_result listed = run_rebuild(dir, {"-v", "-q", "in.avi", "listed.avi"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find(console_text("Damaged: " + std::to_string(movi) + " bytes at offset 0.\n")),
              std::string::npos)
        << listed.out;

    if (std::system("python3 -c 'import json' > /dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not found";
    // One line of output holds everything compared below, in this order: the run's own status and
    // mode, the first input's result and damage, the number of inputs and the error of the second.
    const std::string read =
        "| python3 -c \"import json, sys; d = json.load(sys.stdin); i = d['inputs'][0]; "
        "print(d['status'], d['dry_run'], i['input'], i['output'], i['written'], i['frames']['written'], "
        "i['video']['fourcc'], i['video']['size_from'], i['damage']['places'], i['damage']['list'][0]['length'], "
        "len(d['inputs']), d['inputs'][1]['error'])\"";
    // Three operands, so out.avi is an input here and not the outfile. It does not exist, and
    // neither does gone.avi: the report must list 3 inputs, and its status must be 1.
    run_result doc = run_rebuild(dir, {"--json", "in.avi", "gone.avi", "out.avi"}, read);
    // Again the status of python3. The status of the program itself can be seen only inside the
    // report, as the 1 that starts the expected line.
    EXPECT_EQ(doc.status, 0) << doc.err;
    // "None" for size_from is JSON null: the header is lost and no option or reference gives a
    // size, so the default has no source to name. The codec is still known as XVID, from the
    // bitstream.
    EXPECT_EQ(doc.out, "1 False in.avi in.rebuilt.avi True 40 XVID None 1 " + std::to_string(movi) +
                           " 3 cannot open gone.avi: No such file or directory\n");
}

// The checks before anything is touched, as avisalvage makes them: each
// refusal leaves the input as it was and writes nothing.
TEST(RebuildCommandLine, RefusalsBeforeAnythingIsTouched) {
    const test::bytes good = mpeg4_avi(12);
    struct row {
        const char* name;
        bool linux_only;
        // A plain function pointer, so the lambdas in the table must not capture anything; the
        // input's bytes are handed in as a parameter for that reason.
        void (*make)(const test::temp_dir&, const test::bytes&);
        std::vector<std::string> args;
        std::string redirect;
        std::string err;
        // False only where the shell itself creates out.avi for the redirection before the program
        // starts.
        bool out_as_it_was;  // out.avi: as make left it (or missing where it made none)
    };
    auto input = [](const test::temp_dir& d, const test::bytes& b) { test::write_bytes(d.path / "in.avi", b); };
    // A copy of the input is refused as outfile although it is a separate file, with the same
    // message as a link to it. The FIFO row has no writer on the other end, so a program that
    // opened it in the ordinary way would wait without end. The ASSERT inside that lambda leaves
    // only the lambda, not the test.
    const std::vector<row> rows = {
        {"a copy of the input as the output", false,
         [](const test::temp_dir& d, const test::bytes& b) {
             test::write_bytes(d.path / "in.avi", b);
             test::write_bytes(d.path / "out.avi", b);
         },
         {"-f", "in.avi", "out.avi"}, "", "avirebuild: out.avi is the input file; nothing was written\n", true},
        {"a link to the input as the output", true,
         [](const test::temp_dir& d, const test::bytes& b) {
             test::write_bytes(d.path / "in.avi", b);
             test::fs::create_symlink("in.avi", d.path / "out.avi");
         },
         {"--force", "in.avi", "out.avi"}, "", "avirebuild: out.avi is the input file; nothing was written\n", true},
        {"a FIFO as the input", true,
         [](const test::temp_dir& d, const test::bytes&) { ASSERT_EQ(mkfifo((d / "in.avi").c_str(), 0600), 0); },
         {"in.avi", "out.avi"}, "", "avirebuild: in.avi is a pipe, which cannot be read twice; nothing was written\n",
         true},
        {"/dev/zero as the input", true, input, {"/dev/zero", "out.avi"}, "",
         "avirebuild: /dev/zero is a character device, which cannot be read twice; nothing was written\n", true},
        {"a folder as the input", true,
         [](const test::temp_dir& d, const test::bytes&) { test::fs::create_directory(d.path / "in.avi"); },
         {"in.avi", "out.avi"}, "", "avirebuild: cannot read in.avi: Is a directory\n", true},
        {"standard output as the output", true, input, {"-f", "in.avi", "/dev/stdout"}, "> out.avi",
         "avirebuild: /dev/stdout is standard output; nothing was written\n", false},
    };
    for (const row& r : rows) {
        if (r.linux_only && test::windows_build()) continue;
        test::temp_dir dir;
        r.make(dir, good);
        std::error_code ec;
        // symlink_status looks at the link and does not follow it, so a link counts as there
        // whatever it points to. Reading it afterwards does follow: for the link row `out_before`
        // holds the bytes of the input.
        const bool had_out = test::fs::exists(test::fs::symlink_status(dir.path / "out.avi", ec));
        const test::bytes out_before = had_out ? test::read_bytes(dir.path / "out.avi") : test::bytes{};
        run_result got = run_rebuild(dir, r.args, r.redirect);
        EXPECT_EQ(got.err, console_text(r.err)) << r.name;
        EXPECT_EQ(got.status, 1) << r.name;
        // In some rows in.avi is a FIFO or a folder. Neither has bytes to compare, and reading the
        // FIFO here would block the test.
        if (test::fs::is_regular_file(dir.path / "in.avi")) {
            EXPECT_EQ(test::read_bytes(dir.path / "in.avi"), good) << r.name;
        }
        if (r.out_as_it_was) {
            // Catches both a new out.avi where there was none and the removal of one that was
            // there.
            EXPECT_EQ(test::fs::exists(test::fs::symlink_status(dir.path / "out.avi", ec)), had_out) << r.name;
            if (had_out) {
                EXPECT_EQ(test::read_bytes(dir.path / "out.avi"), out_before) << r.name;
            }
        } else {
            // The shell made it for the program's standard output, which
            // got nothing.
            EXPECT_EQ(test::read_bytes(dir.path / "out.avi"), test::bytes{}) << r.name;
        }
    }
}

// A run that is refused, whatever refuses it, leaves an existing outfile
// byte for byte as it was, also under --force: every check that can refuse
// it comes before the outfile is opened.
TEST(RebuildCommandLine, ARefusedRunLeavesAnExistingOutfileAsItWas) {
    // A sound input for the rows with bad values, so that the value is the only reason left to
    // refuse the run.
    const test::bytes good = mpeg4_avi(12);
    const test::bytes noise = test::random_bytes(5000, 7);
    // Random bytes, so a change at any place, a cut or an added tail shows in the comparison.
    const test::bytes before = test::random_bytes(100000, 8);
    const std::string bad_fps = "bad frame rate '1/2147483647': expected N or N/D, whole numbers above 0, from 1/10 "
                                "to 1000 frames a second";
    const std::string bad_size =
        "bad picture size '65535x65535': expected WIDTHxHEIGHT, each 1 to 16384, and 16384x8192 pixels at most";
    struct row {
        const char* name;
        const test::bytes* input;  // null: none
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    // The rows stop the run at different points: while the options are read, when the input is
    // opened, and after it was searched for frames. The dry run is the one row that is not
    // refused; it ends with status 0 and must leave the file alone just the same.
    const std::vector<row> rows = {
        {"an input without a video frame", &noise, {"-f", "in.avi", "out.avi"},
         "avirebuild: in.avi holds no video frame; nothing was written\n", 1},
        {"a missing input", nullptr, {"-f", "in.avi", "out.avi"},
         "avirebuild: cannot open in.avi: No such file or directory\n", 1},
        {"a frame rate players refuse", &good, {"-f", "--fps=1/2147483647", "in.avi", "out.avi"}, usage_error(bad_fps),
         2},
        {"a picture size players refuse", &good, {"-f", "--size", "65535x65535", "in.avi", "out.avi"},
         usage_error(bad_size), 2},
        {"a dry run", &good, {"-f", "-n", "-q", "in.avi", "out.avi"}, "", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test::temp_dir dir;
        if (r.input != nullptr) test::write_bytes(dir.path / "in.avi", *r.input);
        test::write_bytes(dir.path / "out.avi", before);
        run_result got = run_rebuild(dir, r.args);
        // Only standard error, the status and the outfile are compared here. Standard output
        // differs by row, since the search of the input and the dry run print their own lines.
        EXPECT_EQ(got.err, console_text(r.err));
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(test::read_bytes(dir.path / "out.avi"), before);
    }
}

// A real SIGINT while the program copies (under Wine it arrives as
// Ctrl-C): the copy stops at the next frame, the file is completed with the
// frames before, and the exit status is 130.
TEST(RebuildCommandLine, AnInterruptedRebuildCompletesItsFile) {
    // 960 frames of 100000 letters (96 MB) behind a broken header, so that
    // the copy is still at work when the signal comes.
    const std::size_t frames = 960;
    test::bytes data(100000);
    // k * 7 % 22 runs from 0 to 21, so the bytes are the letters e to z: k = 1 gives l and k = 4
    // gives 28 % 22 = 6, which is k. No digit occurs, so a payload cannot contain "00dc" and be
    // taken for the start of a chunk.
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<unsigned char>('e' + k * 7 % 22);
    test::bytes input = test::text("broken header");
    // 8 bytes for each chunk's identifier and size, and room for the 13 bytes in front. The
    // payload has an even length, so no padding byte is needed.
    input.reserve(frames * (data.size() + 8) + 16);
    for (std::size_t i = 0; i < frames; ++i) {
        // The first letter numbers the frames in turns of 20: frame 0 has e, frame 19 has x, and
        // frame 20 has e again. The last frame of the output is recognised by it further down.
        data[0] = static_cast<unsigned char>('e' + i % 20);
        test::append(input, test::frame_chunk("00dc", data));
    }
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.avi", input);
    const auto size = static_cast<std::int64_t>(input.size());
    // The program runs beside the test, so that the signal can be sent while it works. The bounds
    // passed below are 41943040 and 79230477, the latter 16 MiB short of the input's 96007693
    // bytes: the lower lies beyond the first pass, the upper leaves frames that are not yet
    // copied.
    test::started_tool run(dir, {"-q", "in.avi", "out.avi"}, rebuild_program());
    // The first pass reads little more than the pages with chunk headers.
    bool caught = test::interrupt_between(run, 40 << 20, size - (16 << 20), SIGINT);
    // The run is finished before the ASSERT, which would otherwise leave the test without
    // collecting its result.
    run_result got = run.finish();
    ASSERT_TRUE(caught) << "the run was not caught while copying";
    EXPECT_EQ(got.status, 130);
    // Must be an ASSERT: the number is read from a fixed position next, and std::stoll throws if
    // there is none.
    ASSERT_EQ(got.out.rfind(console_text("Wrote out.avi: "), 0), 0u) << got.out;
    // "Wrote out.avi: " has 15 characters, and std::stoll stops at the blank behind the number.
    long long written = std::stoll(got.out.substr(15));
    EXPECT_GT(written, 0);
    // Strictly fewer than all frames, or the signal would have come too late to test anything.
    EXPECT_LT(written, static_cast<long long>(frames));
    test::bytes out = test::read_bytes(dir.path / "out.avi");
    avi_check::report check = avi_check::check_avi(out, avi_check::layout::any);
    ASSERT_TRUE(check.ok()) << check.describe();
    // The count in the summary must match the file, so a frame that was only partly written may be
    // neither counted nor left in the list.
    ASSERT_EQ(check.frames.size(), static_cast<std::size_t>(written));
    // Gives `data` the first letter of the last frame written. With 500 frames written that is
    // frame 499, and 499 % 20 = 19 gives x. The comparison then shows that the copy stopped after
    // a whole frame and in the right order.
    data[0] = static_cast<unsigned char>('e' + (written - 1) % 20);
    EXPECT_EQ(avi_check::frame_bytes(out, check.frames.back()), data);
    EXPECT_EQ(test::read_bytes(dir.path / "in.avi"), input);
}

// A real SIGINT while the first pass reads an index of a million and a
// half entries, each naming a chunk the walk did not find (the knowledge
// pass looks at the input for each): the run ends with status 130 and
// its message, and no outfile is made.
TEST(RebuildCommandLine, ASignalInTheKnowledgePassLeavesNoFile) {
    std::mt19937_64 rng(31);
    riff::builder f;
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "hdrl");
    // The header and the movi list agree on 100 frames; only the index is out of proportion.
    f.add("avih", riff::le_fields({40000, 0, 0, 0x10, 100, 0, 1, 0, 320, 240, 0, 0, 0, 0}));
    f.begin("LIST", "strl");
    f.add("strh", riff::strh("vids", "XVID", 1, 25, 100, 0));
    f.add("strf", riff::bitmap_info(320, 240, "XVID"));
    f.end();
    f.end();
    f.begin("LIST", "movi");
    for (int i = 0; i < 100; ++i) f.add("00dc", vop(300, i % 10 == 0, rng));
    f.end();
    const std::uint32_t entries = 1500000;
    test::bytes index;
    // An entry takes 16 bytes, the identifier and three 32-bit fields, which makes 24000000 bytes
    // of index.
    index.reserve(std::size_t{16} * entries);
    for (std::uint32_t i = 0; i < entries; ++i) {
        // Offsets anywhere in the file, each a look of its own.
        test::append(index, test::text("00dc"));
        // Flags, offset and size. The offsets are drawn below 24000000, the length of the index
        // itself, so they fall within the file and mostly into idx1, where no frame starts.
        test::append(index, riff::le_fields({0x10, static_cast<std::uint32_t>(rng() % (std::uint32_t{16} * entries)), 300}));
    }
    f.add("idx1", index);
    f.end();
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.avi", f.b);
    test::started_tool run(dir, {"in.avi", "out.avi"}, rebuild_program(), true);
    // The lower bound is 4194304 bytes. The upper one, 2 to the power of 40, is far above the size
    // of the file and so sets no limit; it needs a 64-bit 1, since an int cannot be shifted that
    // far.
    bool caught = test::interrupt_between(run, 4 << 20, std::int64_t{1} << 40, SIGINT);
    run_result got = run.finish();
    ASSERT_TRUE(caught) << "the run was not caught while it read";
    EXPECT_EQ(got.status, 130);
    // Compared as a whole, so a summary of a written file next to the message would fail too.
    EXPECT_EQ(got.out, console_text("avirebuild: interrupted while reading in.avi; nothing was written\n"));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "out.avi"));
}

}  // namespace

namespace {

// 40 MPEG-4 frames at 25 fps with a chunk of 882 bytes of sound after
// each, whose bytes say nothing of their format; the file's header list is
// kept (the audio stream header says PCM, 11025 Hz mono, 16 bits) or, with
// `header_lost`, everything before the movi list zeroed.
test::bytes mpeg4_with_sound(bool header_lost) {
    std::mt19937_64 rng(9);
    riff::builder f;
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "hdrl");
    // As in mpeg4_avi, but with 2 streams: video is stream 0 and sound is stream 1, which the
    // chunk names 00dc and 01wb repeat.
    f.add("avih", riff::le_fields({40000, 0, 0, 0x10, 40, 0, 2, 0, 320, 240, 0, 0, 0, 0}));
    f.begin("LIST", "strl");
    f.add("strh", riff::strh("vids", "FMP4", 1, 25, 40, 0));
    f.add("strf", riff::bitmap_info(320, 240, "FMP4"));
    f.end();
    f.begin("LIST", "strl");
    // The length is counted in samples: 40 chunks of 441. A sample takes 2 bytes, so a chunk has
    // 882, and 441 / 11025 is 0.04 seconds, just the time of one frame at 25 fps.
    f.add("strh", riff::strh("auds", "\0\0\0\0", 1, 11025, 40 * 441, 2));
    // PCM, one channel, 11025 samples and 22050 bytes a second, 2 bytes a sample, 16 bits. The
    // 22050 bytes are 176400 bits, which the summary shows as 176 kbit/s.
    f.add("strf", riff::wave_format(1, 1, 11025, 22050, 2, 16));
    f.end();
    f.end();
    f.begin("LIST", "movi");
    const std::size_t movi = f.chunks.size() - 1;
    for (std::size_t i = 0; i < 40; ++i) {
        f.add("00dc", vop(300 + rng() % 900, i % 10 == 0, rng));
        f.add("01wb", riff::payload(882, rng));
    }
    // The file ends without an idx1, so the chunks have to be found from the movi list itself.
    f.end();
    f.end();
    // Done after the file is complete, because the offset of the list is needed and the bytes must
    // keep their places. The random numbers are drawn in the same way in both cases, so the two
    // files differ only in front of the movi list.
    if (header_lost) std::fill(f.b.begin(), f.b.begin() + static_cast<std::ptrdiff_t>(f.chunks[movi].offset), 0);
    return f.b;
}

// The audio format of the output's first audio stream: its WAVEFORMATEX
// tag, channels, rate and bits, as "TAG:CHANNELS:BITS:RATE", or "" where
// there is no audio stream.
std::string audio_format_of(const test::bytes& file) {
    const std::string auds = "auds";
    auto at = std::search(file.begin(), file.end(), auds.begin(), auds.end());
    const std::string strf = "strf";
    // The search goes on from "auds", which passes over the strf of a video stream that comes
    // first. Without "auds" it starts at the end and finds nothing.
    at = std::search(at, file.end(), strf.begin(), strf.end());
    if (at + 24 > file.end()) return "";
    // Skips the identifier and the size, so `p` is the start of the format itself.
    const auto p = static_cast<std::size_t>(at - file.begin()) + 8;
    auto le16 = [&file](std::size_t i) { return static_cast<unsigned>(file[i] | file[i + 1] << 8); };
    // In a WAVEFORMATEX the tag is at 0, the channels at 2, the rate at 4 as a 32-bit field and
    // the bits at 14. The bits are put before the rate so that the text reads like the option's
    // own value.
    return std::to_string(le16(p)) + ":" + std::to_string(le16(p + 2)) + ":" + std::to_string(le16(p + 14)) + ":" +
           std::to_string(test::le32(file, p + 4));
}

}  // namespace

// --audio-format CHANNELS:BITS:RATE gives the format of sound that nothing
// in the file tells, where the header that told it is lost; it does not
// override a stream header that survives. The sound's chunks are kept byte
// for byte either way.
TEST(RebuildCommandLine, TheAudioFormatOption) {
    const test::bytes intact = mpeg4_with_sound(false);
    const test::bytes lost = mpeg4_with_sound(true);
    // Ends the line only where the header is lost: with no stream header to give the start of the
    // sound, it is set from the video in front of it.
    const std::string chunks = ", 40 chunks, its start set from the video before it.\n";
    struct row {
        const char* name;
        const test::bytes* input;
        std::vector<std::string> args;
        std::string audio_line;  // of the summary
        std::string format;      // of the output, as audio_format_of says it
    };
    // The formats given differ from the 16-bit mono at 11025 Hz that the sound was made as, so a
    // result can only be the option's or the header's. Sound of unknown format is left out, but
    // the run still succeeds and keeps its video.
    const std::vector<row> rows = {
        {"the header lost, no option", &lost, {"in.avi", "out.avi"},
         "Audio 01: left out: nothing tells its format (40 chunks); for PCM give --audio-format.\n", ""},
        {"the header lost, 8-bit mono", &lost, {"--audio-format", "1:8:22050", "in.avi", "out.avi"},
         "Audio 01: PCM, 22050 Hz, 1 channel, 8 bits from --audio-format" + chunks, "1:1:8:22050"},
        {"the header lost, 16-bit stereo", &lost, {"in.avi", "--audio-format=2:16:5512", "out.avi"},
         "Audio 01: PCM, 5512 Hz, 2 channels, 16 bits from --audio-format" + chunks, "1:2:16:5512"},
        {"the stream header kept", &intact, {"--audio-format=2:8:44100", "in.avi", "out.avi"},
         "Audio 01: PCM, 11025 Hz, 1 channel, 16 bits, 176 kbit/s from the stream header, 40 chunks.\n",
         "1:1:16:11025"},
    };
    for (const row& r : rows) {
        test::temp_dir dir;
        test::write_bytes(dir.path / "in.avi", *r.input);
        const run_result got = run_rebuild(dir, r.args);
        EXPECT_EQ(got.status, 0) << r.name << ": " << got.err;
        EXPECT_EQ(got.err, "") << r.name;
        // Searched for and not compared whole, since the video lines and the note on skipped bytes
        // are printed as well and other tests check those.
        EXPECT_NE(got.out.find(console_text(r.audio_line)), std::string::npos) << r.name << ":\n" << got.out;
        const test::bytes out = test::read_bytes(dir.path / "out.avi");
        EXPECT_EQ(audio_format_of(out), r.format) << r.name;
        const avi_check::report check = avi_check::check_avi(out, avi_check::layout::any);
        EXPECT_TRUE(check.ok()) << r.name << ":\n" << check.describe();
        // The video must be complete in each row, also where the sound is left out.
        EXPECT_EQ(check.frames.size(), 40u) << r.name;
        // The sound, chunk by chunk, as the input holds it.
        std::size_t sound = 0;
        for (const avi_check::chunk_ref& c : check.chunks) {
            if (c.id != "01wb") continue;
            EXPECT_EQ(c.size, 882u) << r.name;
            const test::bytes data(out.begin() + static_cast<std::ptrdiff_t>(c.offset),
                                   out.begin() + static_cast<std::ptrdiff_t>(c.offset + c.size));
            // The payload is random, so 882 equal bytes in the input cannot be a coincidence. A
            // conversion to the format given by the option, instead of a plain copy, would fail
            // here.
            const auto in = std::search(r.input->begin(), r.input->end(), data.begin(), data.end());
            EXPECT_NE(in, r.input->end()) << r.name << ": audio chunk " << sound;
            ++sound;
        }
        // An empty format stands for an output without an audio stream, which must then hold no
        // sound chunk either. In the other rows none of the 40 may be lost.
        EXPECT_EQ(sound, r.format.empty() ? 0u : 40u) << r.name;
        EXPECT_EQ(test::read_bytes(dir.path / "in.avi"), *r.input) << r.name;
    }
}
