#include <gtest/gtest.h>

#include <cstdio>

#include "base/progress.h"
#include "test_support.h"

namespace {

TEST(Progress, ShownOnlyOnATerminalForLargeInputs) {
    struct row {
        bool terminal;
        std::int64_t size;
        bool wanted;
    };
    const std::vector<row> rows = {
        {true, (64 << 20) + 1, true},
        {true, std::int64_t{5} << 30, true},
        {true, 64 << 20, false},
        {true, 1000, false},
        {true, -1, false},  // a pipe: no size to measure against
        {false, std::int64_t{5} << 30, false},
        {false, 1000, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(progress_wanted(r.terminal, r.size), r.wanted) << r.terminal << " " << r.size;
    }
}

TEST(Progress, LineShowsPassPercentAndRate) {
    struct row {
        std::int64_t done, total;
        double seconds;
        const char* text;
    };
    const std::vector<row> rows = {
        {0, 1000, 0.0, "Counting markers   0%  0 MB/s"},
        {420, 1000, 0.5, "Counting markers  42%  0 MB/s"},
        {500000000, 1000000000, 0.25, "Counting markers  50%  2000 MB/s"},
        {1000000000, 1000000000, 1.0, "Counting markers 100%  1000 MB/s"},
        {1200, 1000, 1.0, "Counting markers 100%  0 MB/s"},  // the file grew while read
        {5, 0, 1.0, "Counting markers 100%  0 MB/s"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(progress_text("Counting markers", r.done, r.total, r.seconds), r.text);
    }
}

TEST(Progress, LineWithTheTimeLeft) {
    struct row {
        std::int64_t done, total;
        double seconds;
        const char* text;
    };
    const std::vector<row> rows = {
        {0, 1000000000, 1.0, "Reading a.avi   0%  0 MB/s"},  // nothing done: no guess
        {250000000, 1000000000, 1.0, "Reading a.avi  25%  250 MB/s  0:03 left"},
        {100000000, 1000000000, 20.0, "Reading a.avi  10%  5 MB/s  3:00 left"},
        {1000000, 1000000000, 10.0, "Reading a.avi   0%  0 MB/s  2:46:30 left"},
        {1000000000, 1000000000, 4.0, "Reading a.avi 100%  250 MB/s"},  // done
    };
    for (const auto& r : rows) {
        EXPECT_EQ(progress_text("Reading a.avi", r.done, r.total, r.seconds, true), r.text) << r.text;
    }
}

TEST(Progress, RedrawsAtMostFourTimesASecondAndClearsTheLine) {
    test::temp_console console;
    ASSERT_NE(console.file, nullptr);
    progress_meter meter;
    meter.stream = console.file;
    meter.total = 100000000;
    progress_start(meter, "Rebuilding", 10.0);
    progress_update(meter, 1000000, 10.1);   // too soon: nothing
    progress_update(meter, 50000000, 10.5);  // drawn
    progress_update(meter, 60000000, 10.6);  // too soon again
    progress_update(meter, 9000000, 11.0);   // drawn, shorter, padded over the old one
    progress_clear(meter);
    progress_clear(meter);  // nothing left to clear
    EXPECT_EQ(console.text(), "\rRebuilding  50%  100 MB/s"
                              "\rRebuilding   9%  9 MB/s  "
                              "\r                       \r");  // the text, not the padding
}

TEST(Progress, AMeterWithoutAStreamWritesNothing) {
    // The passes run with such a meter when standard error is no terminal;
    // they must not touch the console either.
    progress_meter meter;
    progress_start(meter, "Counting markers", 0.0);
    progress_update(meter, 10, 5.0);
    progress_clear(meter);
    EXPECT_EQ(meter.width, 0u);
    EXPECT_EQ(meter.shown, 0.0);
}

}  // namespace
