// byte_source.h: random access to the input, through a window of big reads.
//
// A byte_source reads either an open file (with positional reads, so it
// never depends on the stream's own position) or a span of memory (for
// tests and the fuzzer). Two buffers serve it: the window, a large aligned
// block that follows the caller forward and is refilled with one read the
// size of the whole block, and a small peek block for looks ahead of or
// behind the window (a chunk's successor, an index entry's target), so that
// such looks cost one small read and leave the window where it is.
//
// Where a pass goes through the input from start to end, a reader thread
// can read ahead of it (reading_ahead, with a tuning of three threads or
// more): the window is then the reader's block in hand, the blocks that
// follow it are read while the pass works on this one, and a span across
// two blocks is made whole by carrying the end of the one into the room in
// front of the next. Spans and copies move along the reader's blocks; a
// span behind them or far ahead starts the reader again there; looks of
// up to a page elsewhere go through the peek block as always. What a read
// gives never depends on whether a reader thread read it: the same bytes,
// at least as many, the same failures.
//
// Nothing here throws or stops on a read error. The file is read with
// read_block_at: a unit that the medium cannot give (EIO) reads as NUL
// bytes and is recorded in `damage`, the same way as in the rescue's own
// passes, each such byte once however often it is read (past
// max_source_holes stretches, a stretch that falls inside a widened one
// is not counted again). The errno of a failure that no retry mends is kept in `error`,
// and a read then returns the bytes that were readable before it (fewer
// than asked, as at the end of the input). The size is the file's size
// when the source was made; bytes past it are never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/pass_threads.h"
#include "base/platform.h"
#include "base/read_ahead.h"

// Contiguous bytes inside one of the source's buffers (or the memory span),
// valid until the next call on the source.
struct byte_span {
    const unsigned char* data = nullptr;
    std::size_t length = 0;
};

struct byte_source {
    platform::file_handle owned;            // the file, when the source opened it
    std::FILE* file = nullptr;              // read with platform::read_at; null for memory
    const unsigned char* memory = nullptr;  // the span, when reading memory
    std::int64_t size = 0;                  // bytes of input
    int error = 0;                          // first read errno, 0 if none
    read_damage damage;                     // what was read as NUL bytes, each byte once

    byte_block own_window;             // fixed size, allocated once: the window of the source's own reads
    const unsigned char* window = nullptr;  // the window: own_window, or the reader's block in hand
    std::int64_t window_offset = 0;    // input offset of window[0]
    std::size_t window_length = 0;     // valid bytes in the window
    std::size_t window_cap = 0;        // the most bytes a span is sure to hold: half of own_window
    byte_block peek;                   // the small block for looks elsewhere
    std::int64_t peek_offset = 0;
    std::size_t peek_length = 0;

    // Bytes read from the file (both buffers), for measurements.
    std::int64_t bytes_read = 0;

    // The reader thread while a pass reads ahead (reading_ahead): null
    // until a read starts it and where it could not be started.
    std::unique_ptr<read_ahead> ahead;
    std::size_t ahead_block = 0;   // its block size; 0 while the pass does not read ahead
    std::size_t ahead_blocks = 0;  // the blocks of its ring
    std::int64_t ahead_end = 0;    // input offset just past the reader's block in hand
    bool ahead_done = false;       // it has handed out its last block
    std::int64_t follow_from = 0;  // follow: where the steps counted started
    std::size_t follow_steps = 0;  // follow: the steps since then into another page
    std::int64_t follow_last = 0;  // follow: the offset of the step before

    // Where bytes were read as NUL bytes, by offset, merged; past
    // max_source_holes stretches a new one widens its neighbour, so that
    // what reads_lost says of a byte the medium could not give stays true.
    std::vector<read_hole> holes;
};

constexpr std::size_t max_source_holes = std::size_t{1} << 16;

constexpr std::size_t default_window_size = std::size_t{1} << 20;
// The peek block: two pages, read from the page boundary at or before the
// offset asked for, so that any look of up to a page fits in one read.
constexpr std::size_t peek_block_size = 8192;

// Opens `path` for reading. On failure (or when it is no regular file,
// whose size would be unknown) `error` holds the errno and the source has
// no bytes.
byte_source open_byte_source(const std::string& path, std::size_t window_size = default_window_size);

// Reads an already open file, which the caller keeps open for as long as
// the source is used.
byte_source file_byte_source(std::FILE* file, std::size_t window_size = default_window_size);

// Reads `size` bytes of memory, which the caller keeps alive.
byte_source memory_byte_source(const unsigned char* data, std::size_t size);

// The bytes from `offset` on, as many as the window holds past it: at
// least min(want, bytes left in the input) unless a read fails. `want`
// is at most half the window size (larger asks are cut to that). Moves
// the window when it does not hold [offset, offset + want).
byte_span bytes_at_read(byte_source& s, std::int64_t offset, std::size_t want);
// The same, without a call when the window holds the bytes.
inline byte_span bytes_at(byte_source& s, std::int64_t offset, std::size_t want) {
    if (s.memory == nullptr && offset >= s.window_offset) {
        const auto skip = static_cast<std::uint64_t>(offset - s.window_offset);
        const std::size_t half = s.window_cap;
        if (skip < s.window_length && (want < half ? want : half) <= s.window_length - skip) {
            return {s.window + skip, s.window_length - static_cast<std::size_t>(skip)};
        }
    }
    return bytes_at_read(s, offset, want);
}

// The bytes that the source holds from `offset` on without reading: in its
// memory, its window or its peek block (the first that holds `offset`, as
// copy_bytes looks); none where neither buffer holds it.
inline byte_span held_bytes(const byte_source& s, std::int64_t offset) {
    if (offset < 0 || offset >= s.size) return {};
    if (s.memory != nullptr) return {s.memory + offset, static_cast<std::size_t>(s.size - offset)};
    if (offset >= s.window_offset && static_cast<std::uint64_t>(offset - s.window_offset) < s.window_length) {
        const auto skip = static_cast<std::size_t>(offset - s.window_offset);
        return {s.window + skip, s.window_length - skip};
    }
    if (offset >= s.peek_offset && static_cast<std::uint64_t>(offset - s.peek_offset) < s.peek_length) {
        const auto skip = static_cast<std::size_t>(offset - s.peek_offset);
        return {s.peek.data() + skip, s.peek_length - skip};
    }
    return {};
}

// Copies up to `length` bytes at `offset` into `dest`; returns how many
// were there. Small reads that the window does not hold go through the
// peek block and leave the window alone; larger ones move the window, and
// those of a window or more go straight into `dest`.
std::size_t copy_bytes_read(byte_source& s, std::int64_t offset, void* dest, std::size_t length);
// The same, without a call when the window or the peek block holds the
// bytes (a chunk header, most of the time).
inline std::size_t copy_bytes(byte_source& s, std::int64_t offset, void* dest, std::size_t length) {
    // Neither buffer holds a byte past the input: no need to clamp.
    auto in = [&](std::int64_t begin, std::size_t valid) {
        return offset >= begin && static_cast<std::uint64_t>(offset - begin) <= valid &&
               length <= valid - static_cast<std::size_t>(offset - begin);
    };
    if (s.memory == nullptr && length != 0) {
        if (in(s.window_offset, s.window_length)) {
            std::memcpy(dest, s.window + (offset - s.window_offset), length);
            return length;
        }
        if (in(s.peek_offset, s.peek_length)) {
            std::memcpy(dest, s.peek.data() + (offset - s.peek_offset), length);
            return length;
        }
    }
    return copy_bytes_read(s, offset, dest, length);
}

// Reads ahead on a thread while it lives, where `tuning` gives a pass a
// reader ahead (three threads or more) and `s` reads a file: for a pass
// that goes through the input from start to end. The reader starts with
// the first read that moves the window; with no memory or thread for it,
// the source reads for itself.
struct reading_ahead {
    byte_source& source;
    reading_ahead(byte_source& s, const pass_tuning& tuning);
    ~reading_ahead();
    reading_ahead(const reading_ahead&) = delete;
    reading_ahead& operator=(const reading_ahead&) = delete;
};

// For a pass that steps from chunk to chunk and holds no span between
// them (a span would no longer be valid): where the source reads ahead and
// the pass's steps are dense, moves the window along the reader's blocks
// to hold the bytes at `offset`, where the pass goes on, so that its looks
// there need no read of their own. Nothing where the source reads for
// itself, where the window holds them already, or where the steps since
// the last decision into another page than the step before were fewer
// than one for every follow_stride bytes: the looks then go through the
// peek block, a page for each header, which costs less than reading every
// byte between them (bench/README.md).
constexpr std::size_t follow_bytes = 16;
constexpr std::size_t follow_stride = 16384;
constexpr std::int64_t follow_page = 4096;
void follow_read(byte_source& s, std::int64_t offset);
inline void follow(byte_source& s, std::int64_t offset) {
    if (s.ahead_block == 0) return;
    // A step into another page than the one before costs a look of its
    // own through the peek block.
    if ((offset ^ s.follow_last) >= follow_page) ++s.follow_steps;
    s.follow_last = offset;
    if (offset < s.window_offset ||
        offset + static_cast<std::int64_t>(follow_bytes) > s.window_offset + static_cast<std::int64_t>(s.window_length))
        follow_read(s, offset);
}
// follow for each of `n` offsets, offset_of(0) to offset_of(n - 1), with
// the counts in locals between the reads it makes. Where the offsets rise
// by steps of at most `widest` bytes, under a page, and all lie in the
// window, the steps into another page are counted from the first and the
// last alone: from one page on, such steps reach each next page once.
template <class OffsetOf>
inline void follow_each(byte_source& s, std::size_t n, OffsetOf offset_of, std::int64_t widest = follow_page) {
    if (s.ahead_block == 0 || n == 0) return;
    if (widest < follow_page) {
        const std::int64_t first = offset_of(0), last = offset_of(n - 1);
        const std::int64_t to = s.window_offset + static_cast<std::int64_t>(s.window_length) -
                                static_cast<std::int64_t>(follow_bytes);
        if (first >= s.window_offset && last <= to && first <= last) {
            if ((first ^ s.follow_last) >= follow_page) ++s.follow_steps;
            s.follow_steps += static_cast<std::size_t>(last / follow_page - first / follow_page);
            s.follow_last = last;
            return;
        }
    }
    for (std::size_t i = 0; i < n;) {
        std::size_t steps = s.follow_steps;
        std::int64_t last = s.follow_last;
        const std::int64_t from = s.window_offset;
        const std::int64_t to = from + static_cast<std::int64_t>(s.window_length) - static_cast<std::int64_t>(follow_bytes);
        std::int64_t offset = 0;
        for (; i < n; ++i) {
            offset = offset_of(i);
            if ((offset ^ last) >= follow_page) ++steps;
            last = offset;
            if (offset < from || offset > to) break;
        }
        s.follow_steps = steps;
        s.follow_last = last;
        if (i == n) return;
        follow_read(s, offset);
        ++i;
    }
}

// Whether any of the `length` bytes at `offset` was read as NUL bytes in
// place of bytes the medium could not give, in any read so far.
bool reads_lost(const byte_source& s, std::int64_t offset, std::size_t length);

// True when the `length` bytes at `offset` are `expected` (a look, as above).
bool bytes_equal(byte_source& s, std::int64_t offset, const void* expected, std::size_t length);
