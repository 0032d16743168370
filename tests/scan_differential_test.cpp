// The block scanner and the salvage pass against a plain model that takes
// the input one byte at a time, on inputs built to break a scanner that
// skips ahead: random bytes, long runs of '0', dense marker fragments,
// markers across buffer boundaries and realistic streams.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "salvage_tool.h"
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
        ASSERT_EQ(r.outcome, salvage_outcome::completed) << name << ", buffer " << buffer;
        ASSERT_EQ(r.markers, expected.markers) << name << ", buffer " << buffer;
        ASSERT_EQ(printed, expected.rejections) << name << ", buffer " << buffer;
        ASSERT_EQ(test::read_bytes(dir.path / "out.avi"), expected_file) << name << ", buffer " << buffer;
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

TEST(ScanDifferential, AgreesWithTheByteModel) {
    std::mt19937_64 rng(20240601);
    const std::vector<std::size_t> tiny = {1, 2, 3, 4, 5, 7, 8, 9, 16, 31, 33, 64};
    const std::vector<unsigned char> pattern_bytes = {'0', '0', '0', 'd', 'c', 'b', 'x', 0xFF};
    const std::vector<unsigned char> with_sizes = {'0', '0', 'd', 'c', 'b', 0x00, 0x00, 0x01, 0x02, 'x'};
    struct row {
        std::string name;
        bytes input;
        std::vector<std::size_t> buffers;
    };
    std::vector<row> rows;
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
    for (const auto& r : rows) expect_same_as_model(r.input, r.buffers, r.name);
}

}  // namespace
