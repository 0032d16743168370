// fileio.h: buffered byte streams and the little-endian serialisers.
//
// out_stream and in_stream are thin buffered wrappers around an open file
// with 64-bit positions. They never throw and never stop on an error:
// the first failure is kept in `error` (an errno value) and the caller
// decides what to tell the user. A stream owns its file and closes it.
//
// The serialisers write integers least significant byte first, built from
// shifts, so the bytes in the file never depend on the host's byte order.
// Each returns 0; errors show up in the stream's `error`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/platform.h"

// A fixed-size block of bytes whose first byte sits on a page boundary.
// The kernel copies file data into and out of such a block several times
// faster than into one at the 16-byte offset that malloc gives large
// blocks (bench/README.md has the figures), and the stream buffers are
// exactly such copies.
//
// Its bytes are not cleared: pages of a large block that are never written
// (a stream's buffer in a run whose threads read elsewhere) then cost no
// memory at all.
struct byte_block {
    static constexpr std::size_t alignment = 4096;
    struct release {
        void operator()(unsigned char* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<unsigned char, release> storage;  // the block plus room to align it
    std::size_t offset = 0;                           // of the aligned start in `storage`
    std::size_t length = 0;

    // Allocates the block (its bytes undefined until written); throws
    // std::bad_alloc.
    void resize(std::size_t size);
    unsigned char* data() { return storage.get() + offset; }
    const unsigned char* data() const { return storage.get() + offset; }
    std::size_t size() const { return length; }
    unsigned char& operator[](std::size_t i) { return data()[i]; }
};

// Unreadable stretches of an input, as read_block_at found them.
struct read_damage {
    std::int64_t skipped_bytes = 0;  // read as NUL bytes in all
    std::int64_t first_offset = -1;  // of the first such byte, -1 while there is none
    int first_errno = 0;             // why that one could not be read
};

// Adds `more` to `into`: the bytes in all, and the first of them by offset
// with its errno (stretches may be merged in any order).
void merge_damage(read_damage& into, const read_damage& more);

// Bytes of a read that were put as NUL bytes because the medium could not
// give them.
struct read_hole {
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// The unit of the retries: a failing read is split down to pieces of this
// size and no further; a piece that still fails is given up whole.
constexpr std::size_t read_retry_unit = 4096;

// Reads the `length` bytes at `offset` of `f` into `buffer` with positional
// reads (the stream's own position is neither used nor moved). A read that
// fails with an error of the medium (EIO) somewhere before the end of the
// file is retried in halves, down to the 4 KiB units of the file; a unit
// that still fails is filled with NUL bytes and recorded in `damage`, and
// the read goes on behind it. Returns the bytes now in `buffer`: short only
// at the end of the file, or where a read failed in a way no retry mends
// (a directory, a stream not open for reading): errno then holds that
// error, and is 0 after a read that stopped at the end of the file or ran
// the whole length. On the fast path this is one read_at call per block.
// With `holes`, each stretch put as NUL bytes is also added there, in the
// order read.
std::size_t read_block_at(std::FILE* f, std::int64_t offset, unsigned char* buffer, std::size_t length,
                          read_damage& damage, std::vector<read_hole>* holes = nullptr);

// read_block_at's work on any source of positional reads: `read` as
// platform::read_at, `size` as platform::readable_size. For tests, which
// make a medium fail where they choose.
struct block_reader {
    std::int64_t (*read)(void* context, std::int64_t offset, void* buffer, std::size_t length);
    std::int64_t (*size)(void* context);
    void* context;
};
std::size_t read_block_with(const block_reader& reader, std::int64_t offset, unsigned char* buffer,
                            std::size_t length, read_damage& damage, std::vector<read_hole>* holes = nullptr);

// Where an out_stream may send its full buffers instead of writing them
// itself: a writer thread. The sink writes them in the order given, at the
// file's position, and, like the stream, writes nothing more after the
// first failure.
struct block_sink {
    virtual ~block_sink() = default;
    // Takes the first `used` bytes of `buffer`, due at file offset
    // `offset`, to be written and puts an empty buffer of the same size in
    // its place (waiting for one when all are still being written).
    virtual void take(byte_block& buffer, std::size_t used, std::int64_t offset) = 0;
    // The errno of the first write that failed so far, 0 if none.
    virtual int error() const = 0;
    // Waits until everything taken has been written (or failed); returns
    // error().
    virtual int drain() = 0;
    // Just past the furthest byte it wrote to the file.
    virtual std::int64_t written_end() const = 0;
    // Whether it takes bytes to write ahead of the stream (take_at).
    virtual bool takes_at() const { return false; }
    // Takes the first `used` bytes of `buffer` to be written at file offset
    // `offset`, where the stream has not written yet, out of the order of
    // the others, and puts an empty buffer in its place as take does. They
    // count neither in written_end nor as the stream's failure: a write of
    // them that fails is told by failed_at alone. False, with the buffer
    // as it was, where the sink does not take such bytes.
    virtual bool take_at(byte_block& /*buffer*/, std::size_t /*used*/, std::int64_t /*offset*/) { return false; }
    // Whether a write that take_at took has failed so far.
    virtual bool failed_at() const { return false; }
};

// A write-only view of a file opened for update, with its own buffer so
// that single-byte puts cost no library call.
struct out_stream {
    platform::file_handle file;
    byte_block buffer;                  // fixed size, allocated once
    std::size_t used = 0;               // bytes pending in `buffer`
    std::int64_t base = 0;              // file offset of buffer[0]
    int error = 0;                      // first errno seen, 0 if none
    // Just past the furthest byte that reached the file. Written in order,
    // every byte before it is there, also after a failed write; nothing is
    // written after the first failure.
    std::int64_t written_end = 0;
    // When set, full buffers go to the sink (which must outlive this
    // stream's writes); seeks and closing wait for it to finish first.
    block_sink* sink = nullptr;

    void put(unsigned char byte) {
        if (used == buffer.size()) flush();
        buffer[used++] = byte;
    }
    void write(const void* data, std::size_t length) {
        // Inline for the many small pieces of chunk headers and index
        // entries; the rest goes through write_through.
        if (length == 0) return;
        if (length < buffer.size() - used) {
            std::memcpy(buffer.data() + used, data, length);
            used += length;
            return;
        }
        write_through(data, length);
    }
    // Room for exactly `length` more bytes in the buffer, for a caller
    // that assembles a piece in place: the caller fills all of it before
    // the stream's next call. Null when the buffer has not that much room
    // short of filling up (where write would flush): write it then.
    unsigned char* claim(std::size_t length) {
        if (length >= buffer.size() - used) return nullptr;
        unsigned char* at = buffer.data() + used;
        used += length;
        return at;
    }
    // Flushes the buffer, then buffers `data` or, when it is at least a
    // buffer long, writes it straight to the file.
    void write_through(const void* data, std::size_t length);
    std::int64_t tell() const { return base + static_cast<std::int64_t>(used); }
    void seek(std::int64_t offset);
    void flush();
    // Flushes and closes the file; returns the first error of the stream's
    // life (0 when every byte reached the file).
    int close();
    // After a failed write: forgets the failure (the caller keeps it) so
    // that in-place repairs can be written. Drops the bytes still pending;
    // waits for the sink, if any, and writes for itself from then on.
    void resume_after_error();
    // Waits until the sink has written everything, and takes over its
    // first error and how far it wrote.
    void wait_for_sink();
};

// Creates (or truncates) `path` for binary update. On failure the stream
// has no file and errno tells why.
out_stream open_out_stream(const std::string& path, std::size_t buffer_size = 1 << 20);

// Opens `path` for binary update without truncating it, creating it when
// it does not exist (`created` then says so), unbuffered like the streams:
// a file can be looked at, checked and locked before anything of it is
// lost. On failure the handle is empty and errno tells why.
platform::file_handle open_for_update(const std::string& path, bool& created);

// Empties a regular file opened for update and puts its position at the
// start, ready for new contents. Anything else (a device) is left as it is.
// Returns 0, or the errno value of the failure.
int empty_for_writing(std::FILE* f);

// A stream that writes from the start of `file`, an open (and emptied)
// file, which it then owns; without a file the stream has none either.
out_stream out_stream_on(platform::file_handle file, std::size_t buffer_size = 1 << 20);

// Where an in_stream may take its blocks from instead of reading them
// itself: a reader thread that reads ahead. The feed hands out the blocks
// of the file in order, one at a time.
struct block_feed {
    struct block {
        const unsigned char* data = nullptr;
        std::size_t size = 0;  // 0 at the end of the input
        int error = 0;         // errno of a read that stopped the input there, as in_stream's
        read_damage damage;    // what of it was read as NUL bytes
        // Where it was read as NUL bytes, in the order read; null where
        // the feed keeps no such list.
        const std::vector<read_hole>* holes = nullptr;
        // Of `size`, the bytes in front that repeat the end of the block
        // before (read_ahead::next_carrying); they are not new input.
        std::size_t carried = 0;
    };
    virtual ~block_feed() = default;
    // Takes back the block handed out last, if any, and hands out the next.
    virtual block next() = 0;
};

// A read-only view of a file, read in large blocks with read_block_at:
// unreadable 4 KiB units come as NUL bytes and are recorded in `damage`,
// and only a failure that no retry mends stops the stream (`error`). The
// stream owns its cursor: a pass looks at the unread bytes of the block in
// hand (its window), consumes what it has used, and asks for the next
// block when the window is empty.
//
//     while (in.next_block()) {
//         const unsigned char* p = in.window();   // in.window_size() bytes
//         ...
//         in.consume(n);                          // n <= in.window_size()
//     }
struct in_stream {
    platform::file_handle file;
    int error = 0;       // errno of the read that stopped the stream, 0 if none
    read_damage damage;  // what was read as NUL bytes so far

    // The unread bytes of the block in hand.
    const unsigned char* window() const { return next; }
    std::size_t window_size() const { return static_cast<std::size_t>(limit - next); }
    // Marks the first `n` bytes of the window as read.
    void consume(std::size_t n) { next += n; }
    // True while the window holds a byte: when it is empty, reads the next
    // block into it. False at the end of the input or on a read error.
    bool next_block() { return next != limit || refill(); }
    // The file offset just past the block in hand; it changes exactly when
    // a new block is read.
    std::int64_t block_end_offset() const { return end_offset; }

    // The next byte, or -1 at the end of the input (or on an error).
    int get() {
        if (next == limit && !refill()) return -1;
        return *next++;
    }
    // Copies up to `length` bytes; returns how many were available.
    std::size_t read(unsigned char* dest, std::size_t length);
    std::int64_t tell() const { return end_offset - (limit - next); }
    // Absolute seek; clears the end-of-input state. Not while a feed is
    // attached.
    void seek(std::int64_t offset);

    // From the stream's position on, takes the blocks from `feed`, which
    // must deliver the file from there; the block in hand is dropped.
    void attach_feed(block_feed& feed);
    // Reads for itself again from the position reached; the feed's last
    // block is no longer looked at.
    void detach_feed();

  private:
    friend in_stream open_in_stream(const std::string& path, std::size_t buffer_size);
    // Reads the next block; false at the end of the input or on an error.
    bool refill();

    // The window as two pointers into `buffer`, so that the passes' many
    // small steps cost one load each; the block stays put when the stream
    // is moved.
    byte_block buffer;
    const unsigned char* next = nullptr;   // the first unread byte
    const unsigned char* limit = nullptr;  // just past the bytes read into `buffer`
    std::int64_t end_offset = 0;           // file offset of `limit`
    bool at_end = false;          // the last refill hit the end of the file
    block_feed* feed = nullptr;   // where the blocks come from, when not read here
};

in_stream open_in_stream(const std::string& path, std::size_t buffer_size = 1 << 20);

int write_int(out_stream& out, std::int32_t value);
int write_short(out_stream& out, int value);
// The characters of `text` up to its NUL, at most 255 of them.
int write_chars(out_stream& out, const char* text);
// Exactly `count` bytes from `data`, NULs included; nothing when count <= 0.
int write_chars_bin(out_stream& out, const void* data, std::int32_t count);
