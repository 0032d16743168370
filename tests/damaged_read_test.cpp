// read_block_at on a medium with bad spots: a simulated one through the
// function's seam, where every read that touches a bad byte fails as a
// disk's does, and the kind of failure that no retry mends.
#include "base/fileio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "test_support.h"

namespace {

using test::bytes;

constexpr std::int64_t unit = static_cast<std::int64_t>(read_retry_unit);

struct bad_range {
    std::int64_t begin;
    std::int64_t end;
};

// A medium of `data` whose reads fail with `failure` wherever they touch a
// bad range. A medium that `stops_short` gives the bytes before the first
// bad one instead, as some devices do, and fails only a read that starts on
// a bad byte.
struct medium {
    bytes data;
    std::vector<bad_range> bad;
    int failure = EIO;
    bool stops_short = false;
    std::int64_t size = -2;  // what readable_size says; -2: the data's size
    std::size_t most_per_read = static_cast<std::size_t>(-1);
    int reads = 0;

    std::int64_t first_bad(std::int64_t begin, std::int64_t end) const {
        std::int64_t first = -1;
        for (const auto& b : bad) {
            if (b.begin < end && begin < b.end) {
                std::int64_t at = std::max(b.begin, begin);
                if (first < 0 || at < first) first = at;
            }
        }
        return first;
    }

    static std::int64_t read(void* context, std::int64_t offset, void* buffer, std::size_t length) {
        auto& m = *static_cast<medium*>(context);
        ++m.reads;
        auto total = static_cast<std::int64_t>(m.data.size());
        if (offset >= total) return 0;
        std::int64_t end = std::min(total, offset + static_cast<std::int64_t>(std::min(length, m.most_per_read)));
        std::int64_t bad_at = m.first_bad(offset, end);
        if (bad_at >= 0) {
            if (!m.stops_short || bad_at == offset) {
                errno = m.failure;
                return -1;
            }
            end = bad_at;
        }
        std::memcpy(buffer, m.data.data() + offset, static_cast<std::size_t>(end - offset));
        return end - offset;
    }
    static std::int64_t size_of(void* context) {
        auto& m = *static_cast<medium*>(context);
        return m.size == -2 ? static_cast<std::int64_t>(m.data.size()) : m.size;
    }
    std::size_t read_block(std::int64_t offset, unsigned char* buffer, std::size_t length, read_damage& damage) {
        return read_block_with(block_reader{read, size_of, this}, offset, buffer, length, damage);
    }
};

// What a read of [offset, offset + length) must give when every 4 KiB unit
// of the file that holds a bad byte is lost whole: the data with those
// units as zeros, and how many of their bytes the range holds.
struct expectation {
    bytes data;
    std::int64_t skipped = 0;
    std::int64_t first = -1;
};

expectation units_lost(const medium& m, std::int64_t offset, std::size_t length) {
    expectation e;
    auto end = std::min<std::int64_t>(offset + static_cast<std::int64_t>(length), static_cast<std::int64_t>(m.data.size()));
    for (std::int64_t i = offset; i < end; ++i) {
        std::int64_t u = i / unit * unit;
        bool lost = m.first_bad(u, u + unit) >= 0;
        e.data.push_back(lost ? 0 : m.data[static_cast<std::size_t>(i)]);
        if (lost) {
            ++e.skipped;
            if (e.first < 0) e.first = i;
        }
    }
    return e;
}

TEST(DamagedRead, LosesExactlyTheUnitsThatHoldABadByte) {
    const bytes data = test::random_bytes(1 << 20, 3);
    struct row {
        const char* name;
        std::vector<bad_range> bad;
        std::int64_t offset;
        std::size_t length;
    };
    const std::vector<row> rows = {
        {"nothing bad", {}, 0, 1 << 20},
        {"one byte", {{300000, 300001}}, 0, 1 << 20},
        {"one unit exactly", {{8192, 12288}}, 0, 1 << 20},
        {"a range across units", {{4095, 12289}}, 0, 1 << 20},
        {"the first byte", {{0, 1}}, 0, 1 << 20},
        {"the last byte", {{(1 << 20) - 1, 1 << 20}}, 0, 1 << 20},
        {"scattered spots", {{5000, 5001}, {70000, 90000}, {500000, 500100}, {1000000, 1000001}}, 0, 1 << 20},
        {"all of it", {{0, 1 << 20}}, 0, 1 << 20},
        {"a block that starts inside a bad unit", {{4100, 4200}}, 4150, 65536},
        {"a block of odd bounds", {{20000, 20001}}, 1234, 54321},
        {"past the end of the file", {{1040000, 1048576}}, 1000000, 100000},
    };
    for (const auto& r : rows) {
        medium m{data, r.bad};
        expectation want = units_lost(m, r.offset, r.length);
        bytes got(r.length, 0xEE);
        read_damage damage;
        errno = 12345;
        std::size_t n = m.read_block(r.offset, got.data(), got.size(), damage);
        EXPECT_EQ(errno, 0) << r.name;
        ASSERT_EQ(n, want.data.size()) << r.name;
        got.resize(n);
        EXPECT_EQ(got, want.data) << r.name;
        EXPECT_EQ(damage.skipped_bytes, want.skipped) << r.name;
        EXPECT_EQ(damage.first_offset, want.first) << r.name;
        EXPECT_EQ(damage.first_errno, want.skipped > 0 ? EIO : 0) << r.name;
        // Halving finds each bad unit in a few dozen reads, not one read
        // per unit; a sound block takes one.
        if (r.bad.empty()) {
            EXPECT_EQ(m.reads, 1) << r.name;
        } else if (r.bad.size() == 1 && r.bad[0].end - r.bad[0].begin <= 2 * unit) {
            EXPECT_LE(m.reads, 48) << r.name;
        }
    }
}

TEST(DamagedRead, AddsUpOverManyBlocksAndKeepsTheFirstSpot) {
    medium m{test::random_bytes(300000, 4), {{70000, 70001}, {200000, 210000}}};
    read_damage damage;
    bytes block(65536);
    for (std::int64_t at = 0; at < 300000; at += 65536) m.read_block(at, block.data(), block.size(), damage);
    EXPECT_EQ(damage.skipped_bytes, units_lost(m, 0, 300000).skipped);
    EXPECT_EQ(damage.first_offset, 69632);
    EXPECT_EQ(damage.first_errno, EIO);
}

TEST(DamagedRead, ReadsUpToTheBadSpotWhereTheMediumStopsShort) {
    // Short reads before a bad byte, and reads of at most 10000 bytes: in
    // each unit with a bad byte, the bytes before the first bad one are
    // read, and the rest of the unit from there is lost.
    const bytes data = test::random_bytes(200000, 5);
    medium m{data, {{50000, 50010}, {123456, 130000}}};
    m.stops_short = true;
    m.most_per_read = 10000;
    bytes got(data.size());
    read_damage damage;
    ASSERT_EQ(m.read_block(0, got.data(), got.size(), damage), data.size());
    bytes want = data;
    std::int64_t lost = 0;
    for (std::int64_t u = 0; u < static_cast<std::int64_t>(data.size()); u += unit) {
        std::int64_t from = m.first_bad(u, u + unit);
        if (from < 0) continue;
        std::fill(want.begin() + from, want.begin() + u + unit, 0);
        lost += u + unit - from;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(damage.skipped_bytes, lost);
    EXPECT_EQ(lost, (53248 - 50000) + (131072 - 123456));
    EXPECT_EQ(damage.first_offset, 50000);
}

TEST(DamagedRead, FailuresThatNoRetryMendsStopTheRead) {
    const bytes data = test::random_bytes(100000, 6);
    struct row {
        const char* name;
        int failure;
        std::int64_t size;  // readable_size's answer; -2 for the data's size
        int want_errno;
    };
    const std::vector<row> rows = {
        // Not a bad spot: the stream cannot read at all.
        {"not open for reading", EBADF, -2, EBADF},
        {"a directory", EISDIR, -2, EISDIR},
        // An I/O error where the file has no bytes by its size (a file of
        // /proc, a pipe or a socket) is no bad spot either.
        {"past the size", EIO, 0, EIO},
        {"of no known size", EIO, -1, EIO},
    };
    for (const auto& r : rows) {
        medium m{data, {{40000, 40001}}, r.failure};
        m.size = r.size;
        bytes got(data.size());
        read_damage damage;
        std::size_t n = m.read_block(0, got.data(), got.size(), damage);
        EXPECT_EQ(errno, r.want_errno) << r.name;
        EXPECT_LT(n, 40001u) << r.name;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), data.begin())) << r.name;
        EXPECT_EQ(damage.skipped_bytes, 0) << r.name;
        EXPECT_EQ(damage.first_offset, -1) << r.name;
    }
}

TEST(DamagedRead, AFileThatEndsInsideABadUnitEndsThere) {
    // The file says it holds 10000 bytes, but the medium fails from 9000.
    medium m{test::random_bytes(10000, 7), {{9000, 10000}}};
    bytes got(65536);
    read_damage damage;
    EXPECT_EQ(m.read_block(0, got.data(), got.size(), damage), 10000u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(damage.skipped_bytes, 10000 - 8192);
    EXPECT_EQ(damage.first_offset, 8192);
}

#ifdef __linux__
// The real reads: a sound file reads whole, a directory fails as before.
TEST(DamagedRead, RealFilesReadThroughTheSameFunction) {
    test::temp_dir dir;
    const bytes data = test::random_bytes(100000, 8);
    test::write_bytes(dir.path / "in", data);
    platform::file_handle f = platform::open_file(dir / "in", "rb");
    ASSERT_TRUE(f);
    bytes got(200000);
    read_damage damage;
    ASSERT_EQ(read_block_at(f.get(), 5, got.data(), got.size(), damage), data.size() - 5);
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(std::equal(data.begin() + 5, data.end(), got.begin()));
    EXPECT_EQ(damage.first_offset, -1);

    platform::file_handle d = platform::open_file(dir.path.string(), "rb");
    ASSERT_TRUE(d);
    EXPECT_EQ(read_block_at(d.get(), 0, got.data(), got.size(), damage), 0u);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(damage.skipped_bytes, 0);
}
#endif

}  // namespace
