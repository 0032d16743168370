// The block scanner and the salvage pass against a plain model that takes
// the input one byte at a time, on inputs built to break a scanner that
// skips ahead: random bytes, long runs of '0', dense marker fragments,
// markers across buffer boundaries and realistic streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "salvage/marker_scan.h"
#include "salvage/parallel_count.h"
#include "salvage/salvage_tool.h"
#include "rule_model.h"
#include "test_support.h"

namespace {

using test::bytes;

// Counts and salvages `input` through buffers of each size and checks both
// against the model.
void expect_same_as_model(const bytes& input, const std::vector<std::size_t>& buffer_sizes,
                          const std::string& name) {
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.bin", input);
    const rule_model::run expected = rule_model::model(input);
    std::vector<bytes> frames;
    for (const auto& f : expected.frames) frames.push_back(rule_model::frame_data(input, f));
    const bytes expected_file = test::expected_avi(frames);
    for (std::size_t buffer : buffer_sizes) {
        in_stream in = open_in_stream(dir / "in.bin", buffer);
        ASSERT_TRUE(in.file);
        ASSERT_EQ(count_00dc(in), expected.counted) << name << ", buffer " << buffer;
        ASSERT_EQ(in.tell(), 0);

        test::temp_console console;
        ASSERT_NE(console.file, nullptr);
        salvage_result r = fix_avi(in, dir / "out.avi", console.file);
        std::string printed = console.text();
        ASSERT_EQ(r.outcome, run_outcome::completed) << name << ", buffer " << buffer;
        ASSERT_EQ(r.markers, expected.markers) << name << ", buffer " << buffer;
        ASSERT_EQ(printed, expected.rejections) << name << ", buffer " << buffer;
        ASSERT_EQ(test::read_bytes(dir.path / "out.avi"), expected_file) << name << ", buffer " << buffer;
    }
    // Both passes on threads, for blocks of several sizes.
    for (unsigned threads : {2u, 3u, 15u}) {
        for (std::size_t block : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, std::size_t{1} << 20}) {
            if (block < 4096 && input.size() > 10000) continue;  // a system call a byte
            const std::string how = name + ", " + std::to_string(threads) + " threads, blocks of " + std::to_string(block);
            const pass_tuning tuning{threads, block};
            in_stream in = open_in_stream(dir / "in.bin", 4096);
            ASSERT_TRUE(in.file);
            progress_meter silent;
            ASSERT_EQ(count_00dc(in, silent, tuning), expected.counted) << how;
            ASSERT_EQ(in.tell(), 0);

            test::temp_console console;
            ASSERT_NE(console.file, nullptr);
            salvage_result r = fix_avi(in, dir / "out.avi", console.file, vavi_limits{}, silent, tuning);
            ASSERT_EQ(r.outcome, run_outcome::completed) << how;
            ASSERT_EQ(r.markers, expected.markers) << how;
            ASSERT_EQ(console.text(), expected.rejections) << how;
            ASSERT_EQ(test::read_bytes(dir.path / "out.avi"), expected_file) << how;
        }
    }
}

bytes from_alphabet(const std::vector<unsigned char>& alphabet, std::size_t n, std::mt19937_64& rng) {
    bytes out(n);
    for (auto& b : out) b = alphabet[rng() % alphabet.size()];
    return out;
}

// Runs of '0' of every length around the multiples of three, each followed
// by one of the bytes that can continue or break a marker.
bytes zero_runs(std::mt19937_64& rng) {
    bytes out;
    const bytes tails[] = {test::text("dc"), test::text("db"), test::text("d"), test::text("x"),
                           test::text("dd"), test::text("d0dc")};
    for (std::size_t run = 0; run < 80; ++run) {
        out.resize(out.size() + run, '0');
        test::append(out, tails[rng() % 6]);
    }
    // Long runs span many 8- and 32-byte steps and whole buffers.
    for (std::size_t run : {997u, 998u, 999u, 4096u, 4097u, 4098u}) {
        out.resize(out.size() + run, '0');
        test::append(out, test::text("dc"));
        test::append_le32(out, 3);
        test::append(out, test::text("abc"));
    }
    return out;
}

// A stream like a real capture: video frames of assorted sizes (some over
// the limit) with payloads of random bytes, audio chunks between them and
// a broken header in front.
bytes realistic_stream(std::mt19937_64& rng, int frames) {
    bytes out = test::text("RIFF\xF0\xFF\xFF\xFF" "AVI LIST");
    test::append(out, test::random_bytes(200, rng()));
    for (int i = 0; i < frames; ++i) {
        std::size_t size = 1 + rng() % 3000;
        if (i % 25 == 0) size = 131000 + rng() % 150;
        test::append(out, test::frame_chunk(i % 7 == 0 ? "00db" : "00dc", test::random_bytes(size, rng())));
        if (i % 2 == 0) test::append(out, test::frame_chunk("01wb", test::random_bytes(rng() % 800, rng())));
    }
    // Cut off inside the last frame, as a stopped download is.
    out.resize(out.size() - 100);
    return out;
}

// The inputs that break a scanner that skips ahead, by name; each row also
// names the buffer sizes to read it through.
struct input_row {
    std::string name;
    bytes input;
    std::vector<std::size_t> buffers;
};

std::vector<input_row> differential_inputs() {
    std::mt19937_64 rng(20240601);
    const std::vector<std::size_t> tiny = {1, 2, 3, 4, 5, 7, 8, 9, 16, 31, 33, 64};
    const std::vector<unsigned char> pattern_bytes = {'0', '0', '0', 'd', 'c', 'b', 'x', 0xFF};
    const std::vector<unsigned char> with_sizes = {'0', '0', 'd', 'c', 'b', 0x00, 0x00, 0x01, 0x02, 'x'};
    std::vector<input_row> rows;
    rows.push_back({"empty", {}, {1, 64}});
    rows.push_back({"all zeros", bytes(5000, '0'), {1, 3, 32, 4096, 1 << 20}});
    rows.push_back({"zero runs", zero_runs(rng), {1, 2, 3, 13, 32, 100, 4096, 1 << 20}});
    for (int i = 0; i < 6; ++i) {
        std::size_t n = 64 + rng() % 4000;
        rows.push_back({"pattern bytes " + std::to_string(i), from_alphabet(pattern_bytes, n, rng), tiny});
        rows.push_back({"with sizes " + std::to_string(i), from_alphabet(with_sizes, n, rng), tiny});
    }
    rows.push_back({"random bytes", test::random_bytes(200000, 3), {7, 4096, 1 << 20}});
    bytes dense;
    for (int i = 0; i < 500; ++i) {
        test::append(dense, test::frame_chunk(i % 3 ? "00dc" : "00db", bytes(1 + rng() % 8, 'e')));
        if (i % 50 == 0) dense.push_back('0');  // shifts the zero runs that follow
    }
    rows.push_back({"back-to-back tiny frames", dense, {1, 5, 12, 32, 4096}});
    rows.push_back({"realistic", realistic_stream(rng, 60), {4093, 65536, 131072, 1 << 20}});
    return rows;
}

// The tallies of input[cuts[i], cuts[i + 1]) joined in order, each range fed
// to its tally in pieces of `piece` bytes.
std::int64_t tallied(const bytes& input, const std::vector<std::size_t>& cuts, std::size_t piece) {
    marker_total total;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        range_tally t;
        for (std::size_t at = cuts[i]; at < cuts[i + 1]; at += piece) {
            std::size_t n = std::min(piece, cuts[i + 1] - at);
            tally_bytes(t, input.data() + at, input.data() + at + n);
        }
        join_tally(total, t);
    }
    return total.markers;
}

TEST(ScanDifferential, RangesJoinToTheWholeCount) {
    // Two ranges cut at every offset of the small inputs: markers, sizes
    // and runs of '0' split by the cut at every position.
    for (const input_row& r : differential_inputs()) {
        if (r.input.size() > 6000) continue;
        const std::int64_t expected = rule_model::model(r.input).counted;
        for (std::size_t cut = 0; cut <= r.input.size(); ++cut) {
            ASSERT_EQ(tallied(r.input, {0, cut, r.input.size()}, r.input.size() + 1), expected)
                << r.name << ", cut at " << cut;
        }
        for (std::size_t piece : {1, 2, 3, 7}) {
            ASSERT_EQ(tallied(r.input, {0, r.input.size() / 3, r.input.size()}, piece), expected)
                << r.name << ", pieces of " << piece;
        }
    }
}

TEST(ScanDifferential, ManyRangesAtRandomCutsJoinToTheWholeCount) {
    std::mt19937_64 rng(77);
    std::vector<input_row> rows = differential_inputs();
    // Ranges that hold nothing but '0' or nothing but "0d", whole and in
    // part, between ranges that end and start inside markers.
    bytes runs;
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 3000u, 3001u, 3002u}) {
        runs.resize(runs.size() + n, '0');
        test::append(runs, test::text("dc"));
        for (int i = 0; i < 500; ++i) test::append(runs, test::text(i % 7 ? "0d" : "00d"));
        test::append(runs, test::text(n % 2 ? "c" : "b"));
    }
    rows.push_back({"runs of 0 and 0d", runs, {}});
    for (const input_row& r : rows) {
        const std::int64_t expected = rule_model::model(r.input).counted;
        for (int trial = 0; trial < 200; ++trial) {
            std::vector<std::size_t> cuts = {0, r.input.size()};
            std::size_t ranges = 1 + rng() % 20;
            for (std::size_t i = 1; i < ranges; ++i) cuts.push_back(r.input.empty() ? 0 : rng() % r.input.size());
            std::sort(cuts.begin(), cuts.end());
            std::size_t piece = 1 + rng() % 5000;
            ASSERT_EQ(tallied(r.input, cuts, piece), expected) << r.name << ", trial " << trial;
        }
    }
}

TEST(ScanDifferential, CountMarkersIsTheMatcherOverAnyRange) {
    // From every state, over ranges that start and end at random offsets
    // (in and around the 32-byte steps, runs of '0' and markers): the
    // markers and the state left behind, against match_step byte by byte.
    std::mt19937_64 rng(4242);
    for (const input_row& r : differential_inputs()) {
        if (r.input.empty()) continue;
        for (int trial = 0; trial < 400; ++trial) {
            std::size_t a = rng() % r.input.size();
            std::size_t b = a + rng() % std::min<std::size_t>(r.input.size() - a + 1, trial % 2 ? 100 : 5000);
            for (int state = 0; state < 4; ++state) {
                marker_matcher model{state};
                std::int64_t expected = 0;
                for (std::size_t i = a; i < b; ++i) expected += match_step(model, r.input[i]) ? 1 : 0;
                marker_matcher m{state};
                ASSERT_EQ(count_markers(m, r.input.data() + a, r.input.data() + b), expected)
                    << r.name << " [" << a << ", " << b << ") from state " << state;
                ASSERT_EQ(m.state, model.state) << r.name << " [" << a << ", " << b << ") from state " << state;
            }
        }
    }
}

TEST(ScanDifferential, ParallelCountAgreesWithTheByteModel) {
    for (const input_row& r : differential_inputs()) {
        test::temp_dir dir;
        test::write_bytes(dir.path / "in.bin", r.input);
        const std::int64_t expected = rule_model::model(r.input).counted;
        for (unsigned threads : {1u, 2u, 3u, 15u}) {
            for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
                if (block < 4096 && r.input.size() > 10000) continue;  // a system call a byte
                in_stream in = open_in_stream(dir / "in.bin", 4096);
                ASSERT_TRUE(in.file);
                progress_meter silent;
                ASSERT_EQ(count_00dc(in, silent, pass_tuning{threads, block}), expected)
                    << r.name << ", " << threads << " threads, blocks of " << block;
                ASSERT_EQ(in.tell(), 0);
                ASSERT_EQ(in.error, 0);
            }
        }
    }
}

#ifdef __linux__
TEST(ScanDifferential, ParallelCountKeepsAReadError) {
    // Every read of this file at offset 0 fails (the first page of this
    // process's memory is never mapped).
    for (unsigned threads : {2u, 3u}) {
        in_stream in = open_in_stream("/proc/self/mem", 4096);
        ASSERT_TRUE(in.file);
        progress_meter silent;
        count_00dc(in, silent, pass_tuning{threads, 4096});
        EXPECT_EQ(in.error, EIO) << threads << " threads";
    }
}
#endif

TEST(ScanDifferential, AgreesWithTheByteModel) {
    const std::vector<input_row> rows = differential_inputs();
    for (const auto& r : rows) expect_same_as_model(r.input, r.buffers, r.name);
}

}  // namespace
