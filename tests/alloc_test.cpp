// Runs the whole command line while memory runs out: the global allocation
// functions are replaced so that every allocation from the n-th on fails,
// and the run is repeated for n = 0, 1, 2, ... until one needs no more
// allocations than allowed. Every run must end with an out-of-memory
// message and status 1, or complete; a run that stopped at a marker must
// leave a sound file with exactly the frames before it.
//
// This is a program of its own because the replacement applies to the
// whole program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "avi_check.h"
#include "salvage/salvage_tool.h"
#include "test_support.h"

namespace {

// How many more allocations may succeed (negative for no limit) and how
// many were refused. The allocation functions are global, so their budget
// has to be too.
struct allocation_budget {
    long long left = -1;
    long long refused = 0;
};

allocation_budget& budget() {
    static allocation_budget b;
    return b;
}

void* allocate(std::size_t n) {
    allocation_budget& b = budget();
    if (b.left == 0) {
        ++b.refused;
        throw std::bad_alloc();
    }
    if (b.left > 0) --b.left;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using test::bytes;

struct limited_run {
    int status = -1;
    std::string console;
    long long refused = 0;  // allocations that failed
};

limited_run run_with(const std::vector<std::string>& args, long long allowed) {
    test::temp_console console;
    limited_run r;
    budget() = {allowed, 0};
    r.status = run_salvage_tool(args, console.file);
    r.refused = budget().refused;
    budget() = {};
    r.console = console.text();
    return r;
}

TEST(OutOfMemory, EveryAllocationThatFailsGivesAClearMessage) {
    // Enough frames for the index to grow twice (at frames 1024 and 2048).
    const int frame_count = 2500;
    std::vector<bytes> frames;
    bytes input = test::text("broken header");
    for (int i = 0; i < frame_count; ++i) {
        frames.push_back(bytes(static_cast<std::size_t>(1 + i % 7), static_cast<unsigned char>('e' + i % 20)));
        test::append(input, test::frame_chunk("00dc", frames.back()));
    }
    const std::string start = "Found 2500 avi frame markers.\nMaking a new avi...\n";

    std::vector<std::size_t> stopped_at;
    bool completed = false;
    for (long long allowed = 0; !completed && allowed < 100; ++allowed) {
        test::temp_dir dir;
        test::write_bytes(dir.path / "in.avi", input);
        limited_run r = run_with({"avisalvage", dir / "in.avi", dir / "out.avi"}, allowed);
        SCOPED_TRACE("allocations allowed: " + std::to_string(allowed) + ", printed:\n" + r.console);
        if (r.refused == 0) {
            // The run needed no more than it was allowed.
            completed = true;
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.console, start);
            EXPECT_EQ(test::read_bytes(dir.path / "out.avi"), test::expected_avi(frames));
            continue;
        }
        EXPECT_EQ(r.status, 1);
        const std::string nothing = "Ran out of memory; nothing was written.\n";
        if (r.console == nothing || r.console == start + nothing) {
            // Nothing of the input reached the outfile.
            std::error_code ec;
            EXPECT_TRUE(!test::fs::exists(dir.path / "out.avi") || test::fs::file_size(dir.path / "out.avi", ec) == 0);
            continue;
        }
        const std::string prefix = start + "Ran out of memory at marker ";
        ASSERT_EQ(r.console.compare(0, prefix.size(), prefix), 0);
        std::size_t marker = std::stoul(r.console.substr(prefix.size()));
        ASSERT_LE(marker, frames.size());
        EXPECT_EQ(r.console, prefix + std::to_string(marker) + "; later frames were not written.\n");
        bytes output = test::read_bytes(dir.path / "out.avi");
        avi_check::report check = avi_check::check_avi(output);
        EXPECT_TRUE(check.ok()) << check.describe();
        EXPECT_EQ(output, test::expected_avi(std::vector<bytes>(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(marker))));
        stopped_at.push_back(marker);
    }
    EXPECT_TRUE(completed);
    // The index grows for the 1024th and the 2048th frame; each growth can
    // fail, leaving the frames before.
    EXPECT_EQ(stopped_at, (std::vector<std::size_t>{1023, 2047}));
}

}  // namespace
