// The structure checker must accept what the layout says and catch each
// kind of damage, or the checks built on it prove nothing.
#include "avi_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "test_support.h"

namespace {

using test::bytes;

void put32(bytes& f, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

TEST(StructureChecker, AcceptsTheLayoutAndFindsItsFrames) {
    std::vector<bytes> frames = {test::text("abcde"), bytes{}, bytes(12, 'x')};
    bytes f = test::expected_avi(frames);
    avi_check::report r = avi_check::check_avi(f);
    EXPECT_TRUE(r.ok()) << r.describe();
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.riff_count, 1u);
    EXPECT_EQ(avi_check::frame_bytes(f, r.frames[0]), (bytes{'a', 'b', 'c', 'd', 'e', 0, 0, 0}));
    EXPECT_EQ(r.frames[1].size, 0u);
    EXPECT_EQ(avi_check::frame_bytes(f, r.frames[2]), bytes(12, 'x'));
}

TEST(StructureChecker, CatchesEachKindOfDamage) {
    const bytes good = test::expected_avi({test::text("abcde"), test::text("12345678"), test::text("z")});
    // Frames at 4108, 4124, 4140; idx1 at 4152, entries from 4160.
    const std::vector<std::pair<const char*, std::function<void(bytes&)>>> damage = {
        {"RIFF size too large", [](bytes& f) { put32(f, 4, 5000); }},
        {"file cut short", [](bytes& f) { f.resize(f.size() - 1); }},
        {"trailing bytes", [](bytes& f) { f.push_back(0); }},
        {"movi size wrong", [](bytes& f) { put32(f, 4100, 40); }},
        {"frame size not padded", [](bytes& f) { put32(f, 4112, 5); }},
        {"idx1 offset wrong", [](bytes& f) { put32(f, 4160 + 16 + 8, 24); }},
        {"idx1 size wrong", [](bytes& f) { put32(f, 4160 + 12, 12); }},
        {"idx1 not a key frame", [](bytes& f) { put32(f, 4160 + 4, 0); }},
        {"total_frames wrong", [](bytes& f) { put32(f, 48, 2); }},
        {"stream length wrong", [](bytes& f) { put32(f, 140, 4); }},
        {"two streams", [](bytes& f) { put32(f, 56, 2); }},
        {"strh size wrong", [](bytes& f) { put32(f, 104, 52); }},
        {"no idx1", [](bytes& f) {
             f.resize(4152);
             put32(f, 4, 4144);
         }},
        {"not AVI", [](bytes& f) { f[8] = 'W'; }},
        {"unknown chunk in movi", [](bytes& f) { f[4124] = '0'; f[4125] = '1'; f[4126] = 'w'; f[4127] = 'b'; }},
        // An empty file agrees with any header counts, so only the lists
        // themselves can give these away.
        {"no hdrl", [](bytes& f) {
             f = test::expected_avi({});
             std::copy_n("JUNK", 4, f.begin() + 12);
         }},
        {"two hdrl lists", [](bytes& f) {
             f = test::expected_avi({});
             // A copy of the hdrl list (200 bytes) where the filler was, then
             // a shorter filler up to 4096.
             std::copy_n(f.begin() + 12, 200, f.begin() + 212);
             std::copy_n("JUNK", 4, f.begin() + 412);
             put32(f, 416, 4096 - 420);
         }},
    };
    for (const auto& [name, mutate] : damage) {
        bytes f = good;
        mutate(f);
        EXPECT_FALSE(avi_check::check_avi(f).ok()) << name;
    }
}

TEST(StructureChecker, SurvivesArbitraryBytes) {
    const bytes good = test::expected_avi({test::text("abcde"), test::text("12345678")});
    std::mt19937_64 rng(11);
    for (int i = 0; i < 2000; ++i) {
        bytes f = good;
        for (int k = 0; k < 4; ++k) f[rng() % f.size()] = static_cast<unsigned char>(rng());
        if (i % 3 == 0) f.resize(rng() % f.size());
        avi_check::check_avi(f);  // must not crash or read out of bounds
    }
    EXPECT_FALSE(avi_check::check_avi(bytes{}).ok());
}

}  // namespace
