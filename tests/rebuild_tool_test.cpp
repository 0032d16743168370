// The pieces of avirebuild's driver that need no files: the values of its
// options and how rates are shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rebuild/rebuild_tool.h"

namespace {

// Each row goes through parse_frame_rate, which has to check the text, reduce the fraction and
// test its range. Common factors are divided out before the terms are handed back: 50/2 comes out
// as 25/1, and 60000/2002, halved, as 30000/1001.
TEST(RebuildOptions, FrameRates) {
    struct row {
        const char* text;
        bool ok;
        std::int32_t num, den;  // in lowest terms
    };
    // The range applies to the quotient, not to the terms: 2147483647/2147483646 passes because it
    // is just over 1, while 2147483647 alone is far above 1000. 2147483648 is one more than an
    // int32 holds, and the 20-digit row overflows 64 bits too. Signs, spaces, decimal points, a
    // second slash and an empty side are all refused.
    const std::vector<row> rows = {
        {"25", true, 25, 1},          {"24000/1001", true, 24000, 1001},
        {"50/2", true, 25, 1},        {"60000/2002", true, 30000, 1001},
        // From one frame in 10 seconds to 1000 a second: a frame time
        // outside them is none players take (1/2147483647 gives a
        // negative one in avih).
        {"1000", true, 1000, 1},      {"1/10", true, 1, 10},
        {"100/1000", true, 1, 10},    {"2147483647/2147483646", true, 2147483647, 2147483646},
        {"1001", false, 0, 0},        {"1/11", false, 0, 0},
        {"2147483647", false, 0, 0},  {"1/2147483647", false, 0, 0},
        {"0", false, 0, 0},           {"0/1", false, 0, 0},
        {"1/0", false, 0, 0},         {"2147483648", false, 0, 0},
        {"", false, 0, 0},            {"/", false, 0, 0},
        {"25/", false, 0, 0},         {"/25", false, 0, 0},
        {"+25", false, 0, 0},         {"25 ", false, 0, 0},
        {"2.5", false, 0, 0},         {"25/1/1", false, 0, 0},
        {"99999999999999999999", false, 0, 0},
    };
    for (const auto& r : rows) {
        // Declared inside the loop, so a row cannot pass on a rate left over from the row before.
        frame_rate rate;
        EXPECT_EQ(parse_frame_rate(r.text, rate), r.ok) << r.text;
        // The zeros in refused rows are fillers. What the parser leaves in its outputs after a
        // failure is not pinned down here.
        if (r.ok) {
            EXPECT_EQ(rate.num, r.num) << r.text;
            EXPECT_EQ(rate.den, r.den) << r.text;
        }
    }
}

TEST(RebuildOptions, PictureSizesAndCodes) {
    struct size_row {
        const char* text;
        bool ok;
        std::int32_t w, h;
    };
    // Two limits work together. 16384x8192 gives 16512 * 8320 = 137379840, below 2^28 = 268435456,
    // but 16384x16384 gives 16512 * 16512 = 272646144, above it. 16385x1 gives only 16513 * 129 =
    // 2130177, so it takes the separate limit of 16384 a side to refuse it. "0x10" is a width of
    // zero, not a hexadecimal number.
    const std::vector<size_row> sizes = {
        {"640x272", true, 640, 272}, {"1X1", true, 1, 1},  {"16384x8192", true, 16384, 8192},
        {"8192x16384", true, 8192, 16384}, {"16384x1", true, 16384, 1},
        // Sizes players refuse: ffmpeg wants (W + 128) * (H + 128) below 2^28.
        {"16384x16384", false, 0, 0}, {"16385x1", false, 0, 0}, {"1x16385", false, 0, 0},
        {"65535x65535", false, 0, 0}, {"65536x1", false, 0, 0},
        {"0x10", false, 0, 0}, {"x480", false, 0, 0},
        {"640", false, 0, 0},        {"640x480x2", false, 0, 0}, {"640*480", false, 0, 0},
    };
    for (const auto& r : sizes) {
        std::int32_t w = 0;
        std::int32_t h = 0;
        EXPECT_EQ(parse_picture_size(r.text, w, h), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(w, r.w) << r.text;
            EXPECT_EQ(h, r.h) << r.text;
        }
    }
    // Case is kept open and spaces count as characters, so "a b " is a full code of four.
    for (const char* good : {"XVID", "H264", "dvsd", "DIV3", "mp4v", "a b "}) EXPECT_TRUE(parse_fourcc(good)) << good;
    // The last two have the right length of four bytes and fail on a single one: a tab, and a byte
    // outside ASCII.
    for (const char* bad : {"", "XVI", "XVIDX", "X\tID", "caf\xC3"}) EXPECT_FALSE(parse_fourcc(bad)) << bad;
}

TEST(RebuildOptions, AudioFormats) {
    struct row {
        const char* text;
        bool ok;
        std::int32_t channels, bits, rate;
    };
    // The fields are channels, bits and rate. Most limits appear with the value just past them: 16
    // and 17 channels, 1 and 0 channels, rates 1000 and 999, 768000 and 768001. Bits are a choice
    // of sizes rather than a range, as 12 is refused although 8 and 16 pass.
    const std::vector<row> rows = {
        {"2:16:48000", true, 2, 16, 48000}, {"1:8:8000", true, 1, 8, 8000},
        {"6:24:96000", true, 6, 24, 96000}, {"16:32:768000", true, 16, 32, 768000},
        {"1:16:1000", true, 1, 16, 1000},   {"17:16:48000", false, 0, 0, 0},
        {"0:16:48000", false, 0, 0, 0},     {"2:12:48000", false, 0, 0, 0},
        {"2:16:999", false, 0, 0, 0},       {"2:16:768001", false, 0, 0, 0},
        {"2:16", false, 0, 0, 0},           {"2:16:48000:1", false, 0, 0, 0},
        {"", false, 0, 0, 0},               {"::", false, 0, 0, 0},
        {"2:16:48k", false, 0, 0, 0},       {"-2:16:48000", false, 0, 0, 0},
    };
    for (const auto& r : rows) {
        std::int32_t channels = 0, bits = 0, rate = 0;
        EXPECT_EQ(parse_audio_format(r.text, channels, bits, rate), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(channels, r.channels) << r.text;
            EXPECT_EQ(bits, r.bits) << r.text;
            EXPECT_EQ(rate, r.rate) << r.text;
        }
    }
}

TEST(RebuildOptions, RatesAsPeopleWriteThem) {
    struct row {
        frame_rate rate;
        const char* text;
    };
    // Rates are rounded to three decimals, then trailing zeros go: 30000/1001 is 29.97003, so
    // 29.970 and then 29.97. 1/2000 is 0.0005 and rounds up to 0.001, while 1/3000 falls to plain
    // 0. Some rows lie outside what parse_frame_rate accepts, so the text must not depend on that
    // range.
    const std::vector<row> rows = {
        {{25, 1}, "25"},          {{30000, 1001}, "29.97"}, {{24000, 1001}, "23.976"},
        {{60000, 1001}, "59.94"}, {{25, 2}, "12.5"},        {{1, 3}, "0.333"},
        {{2, 3}, "0.667"},        {{1, 2000}, "0.001"},     {{1, 3000}, "0"},
        {{2147483647, 1}, "2147483647"},
    };
    for (const auto& r : rows) EXPECT_EQ(rate_text(r.rate), r.text) << r.rate.num << "/" << r.rate.den;
}

TEST(RebuildOptions, OperandsAndOptionsInAnyOrder) {
    // The first element is the program's own name and never becomes an operand. A value may follow
    // its option as the next argument or after an equals sign, and --fps comes in both forms here.
    parsed_command c = parse_rebuild_args({"avirebuild", "-q", "in.avi", "--fps", "25", "out.avi", "--size=640x272",
                                           "--fourcc", "H264", "--fps=24000/1001"});
    // Stops the test on a failed parse, since the options checked below would then mean nothing,
    // and prints the parser's own message.
    ASSERT_EQ(c.command, rebuild_command::run) << c.error;
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(c.options.operands, (std::vector<std::string>{"in.avi", "out.avi"}));
    EXPECT_TRUE(c.options.quiet);
    EXPECT_FALSE(c.options.force);
    EXPECT_FALSE(c.options.dry_run);
    EXPECT_FALSE(c.options.json);
    EXPECT_FALSE(c.options.verbose);
    EXPECT_TRUE(c.options.video.fps_given);
    EXPECT_EQ(c.options.video.fps.num, 24000);  // the last one counts
    EXPECT_EQ(c.options.video.fps.den, 1001);
    EXPECT_TRUE(c.options.video.size_given);
    EXPECT_EQ(c.options.video.width, 640);
    EXPECT_EQ(c.options.video.height, 272);
    EXPECT_EQ(c.options.video.fourcc, "H264");
    EXPECT_FALSE(c.options.video.no_audio);
    EXPECT_FALSE(c.options.video.audio_format_given);

    // --no-audio and --audio-format are accepted together and both recorded; the parser does not
    // let one cancel the other.
    c = parse_rebuild_args({"avirebuild", "--audio-format", "1:8:22050", "in.avi", "--no-audio", "out.avi",
                            "--audio-format=2:16:44100"});
    ASSERT_EQ(c.command, rebuild_command::run) << c.error;
    EXPECT_TRUE(c.options.video.no_audio);
    EXPECT_TRUE(c.options.video.audio_format_given);
    EXPECT_EQ(c.options.video.audio_channels, 2);
    EXPECT_EQ(c.options.video.audio_bits, 16);
    EXPECT_EQ(c.options.video.audio_rate, 44100);

    // A lone "-" is a file name, and after "--" so is anything.
    c = parse_rebuild_args({"avirebuild", "-", "--", "-q"});
    ASSERT_EQ(c.command, rebuild_command::run) << c.error;
    // The "--" itself is consumed, and the "-q" after it lands among the operands, which is why
    // quiet must stay false below.
    EXPECT_EQ(c.options.operands, (std::vector<std::string>{"-", "-q"}));
    EXPECT_FALSE(c.options.quiet);
    EXPECT_FALSE(c.options.video.fps_given);
    EXPECT_FALSE(c.options.video.size_given);
    EXPECT_EQ(c.options.video.fourcc, "");
}

TEST(RebuildOptions, TheFlagsLongAndShort) {
    for (const auto& args : {std::vector<std::string>{"avirebuild", "-f", "-n", "-v", "-q", "--json", "a.avi"},
                             std::vector<std::string>{"avirebuild", "a.avi", "--force", "--dry-run", "--verbose",
                                                      "--quiet", "--json"}}) {
        parsed_command c = parse_rebuild_args(args);
        ASSERT_EQ(c.command, rebuild_command::run) << c.error;
        EXPECT_EQ(c.options.operands, std::vector<std::string>{"a.avi"});
        EXPECT_TRUE(c.options.force && c.options.dry_run && c.options.verbose && c.options.quiet && c.options.json);
    }
    // These flags take no value, so even one that agrees with the flag, such as --force=yes, is a
    // usage error rather than being ignored.
    for (const char* bad : {"--force=yes", "--json=1", "--dry-run=0", "--verbose=2"}) {
        EXPECT_EQ(parse_rebuild_args({"avirebuild", bad, "a.avi"}).command, rebuild_command::usage_error) << bad;
    }
    // The option is valid by itself; it is the lack of any operand that makes the command an
    // error.
    parsed_command none = parse_rebuild_args({"avirebuild", "-n"});
    EXPECT_EQ(none.command, rebuild_command::usage_error);
    EXPECT_EQ(none.error, "missing INFILE");
}

// Which operands are inputs and which the outfile: no file is replaced
// without --force.
TEST(RebuildOptions, OperandsBecomeJobs) {
    struct row {
        const char* name;
        std::vector<std::string> operands;
        bool force;
        std::vector<std::string> files;  // those that exist
        std::vector<rebuild_job> jobs;
        // Set only when a second operand of two was taken as an input because it already exists;
        // three operands leave it empty.
        std::string second_input;
        bool same = false;  // the two operands are one file
    };
    // Only with exactly two operands can the second be an outfile. With three, each is an input,
    // whether or not it exists, and force does not reach the replace flag. In the last row both
    // names exist without force, which would normally make two inputs, but being one file they
    // stay a single job with an output.
    const std::vector<row> rows = {
        {"one file: beside it", {"a.avi"}, false, {"a.avi"}, {{"a.avi", "", false}}, ""},
        {"a new outfile", {"a.avi", "b.avi"}, false, {"a.avi"}, {{"a.avi", "b.avi", false}}, ""},
        {"an existing outfile: two inputs", {"a.avi", "b.avi"}, false, {"a.avi", "b.avi"},
         {{"a.avi", "", false}, {"b.avi", "", false}}, "b.avi"},
        {"an existing outfile with --force: replaced", {"a.avi", "b.avi"}, true, {"a.avi", "b.avi"},
         {{"a.avi", "b.avi", true}}, ""},
        {"a new outfile with --force", {"a.avi", "b.avi"}, true, {"a.avi"}, {{"a.avi", "b.avi", true}}, ""},
        {"three files: three inputs", {"a.avi", "b.avi", "c.avi"}, false, {"a.avi", "b.avi", "c.avi"},
         {{"a.avi", "", false}, {"b.avi", "", false}, {"c.avi", "", false}}, ""},
        {"three, force changes nothing", {"a.avi", "b.avi", "c.avi"}, true, {"a.avi"},
         {{"a.avi", "", false}, {"b.avi", "", false}, {"c.avi", "", false}}, ""},
        {"a missing input alone", {"gone.avi"}, false, {}, {{"gone.avi", "", false}}, ""},
        {"the same file twice: for the checks to refuse", {"a.avi", "./a.avi"}, false, {"a.avi", "./a.avi"},
         {{"a.avi", "./a.avi", false}}, "", true},
    };
    for (const row& r : rows) {
        // The questions about files are put through two callbacks, answered here from the row, so
        // the planning is tested without touching the disk.
        job_list got = plan_jobs(
            r.operands, r.force,
            [&r](const std::string& path) { return std::find(r.files.begin(), r.files.end(), path) != r.files.end(); },
            [&r](const std::string&, const std::string&) { return r.same; });
        // Must stop the test on a mismatch, because the loop below indexes got.jobs by the
        // expected count.
        ASSERT_EQ(got.jobs.size(), r.jobs.size()) << r.name;
        for (std::size_t i = 0; i < r.jobs.size(); ++i) {
            EXPECT_EQ(got.jobs[i].input, r.jobs[i].input) << r.name;
            EXPECT_EQ(got.jobs[i].output, r.jobs[i].output) << r.name;
            EXPECT_EQ(got.jobs[i].replace, r.jobs[i].replace) << r.name;
        }
        EXPECT_EQ(got.second_input, r.second_input) << r.name;
    }
}

TEST(RebuildOptions, NamesBesideTheInput) {
    struct row {
        const char* input;
        int n;
        const char* name;
    };
    // The number shows from 2 on; 1 gives the plain name. Only the last extension of the last path
    // component is replaced, whatever it is: "my.holiday.avi" keeps its first dot, and the dot in
    // "dir.d/" is left alone. A leading dot starts a name, not an extension, so ".avi" is kept
    // whole.
    const std::vector<row> rows = {
        {"holiday.avi", 1, "holiday.rebuilt.avi"},
        {"holiday.avi", 2, "holiday.rebuilt-2.avi"},
        {"holiday.avi", 13, "holiday.rebuilt-13.avi"},
        {"dir/holiday.AVI", 1, "dir/holiday.rebuilt.avi"},
        {"holiday", 1, "holiday.rebuilt.avi"},
        {"my.holiday.avi", 1, "my.holiday.rebuilt.avi"},
        {"dir.d/holiday", 1, "dir.d/holiday.rebuilt.avi"},
        {".avi", 1, ".avi.rebuilt.avi"},
        {"/tmp/x.part", 1, "/tmp/x.rebuilt.avi"},
    };
    for (const row& r : rows) EXPECT_EQ(beside_name(r.input, r.n), r.name) << r.input << " " << r.n;
}

}  // namespace
