#include "rebuild/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace {

constexpr std::int64_t page = 4096;

// Adds a stretch read as NUL bytes to the source's list, kept sorted and
// merged; a full list widens a neighbour instead.
void keep_hole(std::vector<read_hole>& holes, read_hole h) {
    auto end_of = [](const read_hole& x) { return x.offset + x.length; };
    auto at = std::lower_bound(holes.begin(), holes.end(), h.offset,
                               [](const read_hole& x, std::int64_t offset) { return x.offset < offset; });
    if (holes.size() >= max_source_holes) {
        if (at != holes.begin()) --at;
        const std::int64_t begin = std::min(at->offset, h.offset);
        at->length = std::max(end_of(*at), end_of(h)) - begin;
        at->offset = begin;
    } else {
        at = holes.insert(at, h);
    }
    if (at != holes.begin() && end_of(*(at - 1)) >= at->offset) {
        auto before = at - 1;
        before->length = std::max(end_of(*before), end_of(*at)) - before->offset;
        holes.erase(at);
        at = before;
    }
    while (at + 1 != holes.end() && end_of(*at) >= (at + 1)->offset) {
        at->length = std::max(end_of(*at), end_of(*(at + 1))) - at->offset;
        holes.erase(at + 1);
    }
}

// The bytes of `h` that no stretch of `holes` (sorted, apart) holds.
std::int64_t not_yet_lost(const std::vector<read_hole>& holes, const read_hole& h) {
    std::int64_t left = h.length;
    const std::int64_t end = h.offset + h.length;
    auto at = std::lower_bound(holes.begin(), holes.end(), h.offset,
                               [](const read_hole& x, std::int64_t from) { return x.offset + x.length <= from; });
    for (; at != holes.end() && at->offset < end; ++at) {
        left -= std::min(end, at->offset + at->length) - std::max(h.offset, at->offset);
    }
    return left;
}

// Takes the stretches a read put as NUL bytes (`lost`, failing with
// `error`) into the source's list and its damage: each byte counts once,
// however often it was read (a pass that reads ahead reads other pieces
// than one that reads for itself, and the count must not tell them apart).
void note_lost(byte_source& s, const std::vector<read_hole>& lost, int error) {
    for (const read_hole& h : lost) {
        const std::int64_t fresh = not_yet_lost(s.holes, h);
        if (fresh > 0) {
            s.damage.skipped_bytes += fresh;
            if (s.damage.first_offset < 0 || h.offset < s.damage.first_offset) {
                s.damage.first_offset = h.offset;
                s.damage.first_errno = error;
            }
        }
        keep_hole(s.holes, h);
    }
}

// Reads [offset, offset + length) of the file into `dest`, unreadable
// units as NUL bytes; returns the bytes read before the end of the file or
// a failure that no retry mends.
std::size_t fill(byte_source& s, std::int64_t offset, unsigned char* dest, std::size_t length) {
    std::vector<read_hole> lost;
    read_damage damage;
    std::size_t done = read_block_at(s.file, offset, dest, length, damage, &lost);
    const int failure = errno;
    note_lost(s, lost, damage.first_errno);
    errno = failure;
    if (done < length && errno != 0 && s.error == 0) s.error = errno;
    s.bytes_read += static_cast<std::int64_t>(done);
    return done;
}

// The bytes of the input left from `offset`, at most `length`.
std::size_t clamp_to_input(const byte_source& s, std::int64_t offset, std::size_t length) {
    if (offset < 0 || offset >= s.size) return 0;
    auto left = static_cast<std::uint64_t>(s.size - offset);
    return static_cast<std::size_t>(std::min<std::uint64_t>(left, length));
}

bool holds(std::int64_t begin, std::size_t valid, std::int64_t offset, std::size_t length) {
    return offset >= begin && offset - begin <= static_cast<std::int64_t>(valid) &&
           length <= valid - static_cast<std::size_t>(offset - begin);
}

byte_source with_file(std::FILE* file, std::size_t window_size) {
    byte_source s;
    if (file == nullptr) {
        s.error = EBADF;
        return s;
    }
    s.file = file;
    s.size = platform::file_size(file);
    if (s.size < 0) {
        // A pipe or a device: random access needs a file of known size.
        s.size = 0;
        s.error = ESPIPE;
        return s;
    }
    s.own_window.resize(std::max<std::size_t>(window_size, 4 * page));
    s.window = s.own_window.data();
    s.window_cap = s.own_window.size() / 2;
    s.peek.resize(peek_block_size);
    return s;
}

// Reading ahead: the window is the reader's block in hand, with the bytes
// carried in front of it.

// Ends reading ahead for the rest of the pass: the source reads for itself.
void stop_reader(byte_source& s) {
    s.ahead.reset();
    s.ahead_block = 0;
    s.window = s.own_window.data();
    s.window_offset = 0;
    s.window_length = 0;
}

// Starts the reader again at the page boundary at or before `offset`.
// False (reading ahead ended) where no memory or thread is to be had.
bool restart_reader(byte_source& s, std::int64_t offset) {
    s.ahead.reset();
    const std::int64_t start = offset - offset % page;
    s.window = s.own_window.data();
    s.window_offset = start;
    s.window_length = 0;
    s.ahead_end = start;
    s.ahead_done = false;
    try {
        // Room in front of each block for the most a span must hold, and
        // a page behind it for the looks just behind a span.
        s.ahead = std::make_unique<read_ahead>(s.file, start, s.ahead_block, s.ahead_blocks,
                                               s.window_cap + static_cast<std::size_t>(page), s.size);
    } catch (const std::bad_alloc&) {
        stop_reader(s);
        return false;
    } catch (const std::system_error&) {
        stop_reader(s);
        return false;
    }
    return true;
}

// Moves the window to the reader's next block, keeping in front of it the
// bytes of the block in hand from `keep_from` on. False when the reader has
// handed out its last block.
bool take_block(byte_source& s, std::int64_t keep_from) {
    if (s.ahead_done) return false;
    std::size_t carry = 0;
    if (s.window_length > 0 && keep_from < s.ahead_end) {
        carry = static_cast<std::size_t>(s.ahead_end - std::max(keep_from, s.window_offset));
    }
    const block_feed::block b = s.ahead->next_carrying(carry);
    const std::size_t fresh = b.size - b.carried;
    if (b.data == nullptr || fresh == 0) {
        // The block in hand went back too: nothing of it is held now.
        s.ahead_done = true;
        s.window = s.own_window.data();
        s.window_offset = s.ahead_end;
        s.window_length = 0;
        if (b.error != 0 && s.error == 0) s.error = b.error;
        return false;
    }
    if (b.holes != nullptr) note_lost(s, *b.holes, b.damage.first_errno);
    if (b.error != 0 && s.error == 0) s.error = b.error;
    s.bytes_read += static_cast<std::int64_t>(fresh);
    s.window = b.data;
    s.window_offset = s.ahead_end - static_cast<std::int64_t>(b.carried);
    s.window_length = b.size;
    s.ahead_end += static_cast<std::int64_t>(fresh);
    // Short at the end of the input or at a read no retry mends.
    if (fresh < s.ahead_block) s.ahead_done = true;
    return true;
}

// Makes the window hold [offset, offset + need) from the reader, `need` at
// most window_cap and inside the input: true when it does. A span behind
// the blocks, or further ahead than the reader's ring reaches, starts the
// reader again there. False where the reader ends short of it (the input
// shrank, a read failed, a signal came) or cannot start: the source then
// reads for itself for the rest of the pass.
bool window_from_reader(byte_source& s, std::int64_t offset, std::size_t need) {
    const std::int64_t from = s.window_length > 0 ? s.window_offset : s.ahead_end;
    const auto reach = static_cast<std::int64_t>(s.ahead_block * s.ahead_blocks);
    if (!s.ahead || offset < from || offset > s.ahead_end + reach) {
        if (!restart_reader(s, offset)) return false;
    }
    // The page behind the span stays with it, for looks just behind it.
    const std::int64_t keep_from = std::max<std::int64_t>(offset - page, 0);
    while (!holds(s.window_offset, s.window_length, offset, need)) {
        if (!take_block(s, keep_from)) {
            stop_reader(s);
            return false;
        }
    }
    return true;
}

}  // namespace

void follow_read(byte_source& s, std::int64_t offset) {
    if (s.ahead_block == 0 || offset < 0 || offset >= s.size) return;
    if (offset < s.follow_from) {
        // The pass went back (a second walk): its steps are counted anew.
        s.follow_from = offset;
        s.follow_steps = 0;
        return;
    }
    // Dense: a step for every follow_stride bytes or more since the last
    // decision. Each decision weighs a block's worth of steps at least (a
    // few steps close together tell nothing).
    const std::int64_t distance = offset - s.follow_from;
    if (distance < static_cast<std::int64_t>(s.ahead_block)) return;
    const bool dense = static_cast<std::int64_t>(s.follow_steps * follow_stride) >= distance;
    s.follow_from = offset;
    s.follow_steps = 0;
    if (!dense) return;
    const std::int64_t from = s.window_length > 0 ? s.window_offset : s.ahead_end;
    if (s.ahead && offset >= from && offset > s.ahead_end + static_cast<std::int64_t>(s.ahead_block * s.ahead_blocks)) return;
    window_from_reader(s, offset, std::min<std::size_t>(follow_bytes, static_cast<std::size_t>(s.size - offset)));
}

reading_ahead::reading_ahead(byte_source& s, const pass_tuning& tuning) : source(s) {
    if (s.file == nullptr || s.memory != nullptr || !reads_ahead(tuning) || s.own_window.size() == 0) return;
    stop_reader(s);
    // Each block holds at least the most a span must hold.
    s.ahead_block = std::max(read_ahead_block_size(tuning), s.window_cap);
    s.ahead_blocks = read_ahead_blocks;
    s.follow_from = 0;
    s.follow_steps = 0;
    s.follow_last = 0;
}

reading_ahead::~reading_ahead() {
    if (source.ahead_block != 0 || source.ahead) stop_reader(source);
}

byte_source open_byte_source(const std::string& path, std::size_t window_size) {
    errno = 0;
    platform::file_handle f = platform::open_file(path, "rb");
    if (!f) {
        byte_source s;
        s.error = errno != 0 ? errno : ENOENT;
        return s;
    }
    byte_source s = with_file(f.get(), window_size);
    s.owned = std::move(f);
    return s;
}

byte_source file_byte_source(std::FILE* file, std::size_t window_size) { return with_file(file, window_size); }

byte_source memory_byte_source(const unsigned char* data, std::size_t size) {
    byte_source s;
    s.memory = data;
    s.size = data != nullptr ? static_cast<std::int64_t>(size) : 0;
    return s;
}

byte_span bytes_at_read(byte_source& s, std::int64_t offset, std::size_t want) {
    std::size_t left = clamp_to_input(s, offset, static_cast<std::size_t>(-1));
    if (left == 0) return {};
    if (s.memory != nullptr) return {s.memory + offset, left};
    if (s.file == nullptr) return {};
    std::size_t need = std::min({want, s.window_cap, left});
    if (!holds(s.window_offset, s.window_length, offset, need) &&
        (s.ahead_block == 0 || !window_from_reader(s, offset, std::max<std::size_t>(need, 1)))) {
        // Start the window on the page boundary before the offset: reads
        // into an aligned block from an aligned file position are the
        // fastest the kernel does.
        std::int64_t start = offset - offset % page;
        s.window = s.own_window.data();
        s.window_offset = start;
        s.window_length = 0;
        s.window_length = fill(s, start, s.own_window.data(), clamp_to_input(s, start, s.own_window.size()));
    }
    std::int64_t skip = offset - s.window_offset;
    if (skip >= static_cast<std::int64_t>(s.window_length)) return {};
    return {s.window + skip, s.window_length - static_cast<std::size_t>(skip)};
}

std::size_t copy_bytes_read(byte_source& s, std::int64_t offset, void* dest, std::size_t length) {
    auto* out = static_cast<unsigned char*>(dest);
    length = clamp_to_input(s, offset, length);
    if (length == 0) return 0;
    if (s.memory != nullptr) {
        std::memcpy(out, s.memory + offset, length);
        return length;
    }
    if (s.file == nullptr) return 0;
    if (holds(s.window_offset, s.window_length, offset, length)) {
        std::memcpy(out, s.window + (offset - s.window_offset), length);
        return length;
    }
    if (length <= page) {
        if (!holds(s.peek_offset, s.peek_length, offset, length)) {
            // The page that holds the look, and the next one only when the
            // look runs into it.
            std::int64_t start = offset - offset % page;
            std::size_t span = offset + static_cast<std::int64_t>(length) - start > page ? s.peek.size() : page;
            s.peek_offset = start;
            s.peek_length = 0;
            s.peek_length = fill(s, start, s.peek.data(), clamp_to_input(s, start, span));
        }
        std::int64_t skip = offset - s.peek_offset;
        if (skip >= static_cast<std::int64_t>(s.peek_length)) return 0;
        std::size_t n = std::min(length, s.peek_length - static_cast<std::size_t>(skip));
        std::memcpy(out, s.peek.data() + skip, n);
        return n;
    }
    // Straight into `dest` where the source reads for itself; along the
    // reader's blocks where it reads ahead.
    if (length >= s.own_window.size() && s.ahead_block == 0) return fill(s, offset, out, length);
    std::size_t done = 0;
    while (done < length) {
        byte_span span = bytes_at(s, offset + static_cast<std::int64_t>(done), length - done);
        if (span.length == 0) break;
        std::size_t n = std::min(span.length, length - done);
        std::memcpy(out + done, span.data, n);
        done += n;
    }
    return done;
}

bool bytes_equal(byte_source& s, std::int64_t offset, const void* expected, std::size_t length) {
    unsigned char got[64];
    while (length > 0) {
        std::size_t n = std::min(length, sizeof got);
        if (copy_bytes(s, offset, got, n) != n || std::memcmp(got, expected, n) != 0) return false;
        expected = static_cast<const unsigned char*>(expected) + n;
        offset += static_cast<std::int64_t>(n);
        length -= n;
    }
    return true;
}

bool reads_lost(const byte_source& s, std::int64_t offset, std::size_t length) {
    if (s.holes.empty() || length == 0) return false;
    const std::int64_t end = offset + static_cast<std::int64_t>(length);
    // The first hole that ends past `offset`: holes are sorted and apart.
    auto at = std::lower_bound(s.holes.begin(), s.holes.end(), offset,
                               [](const read_hole& h, std::int64_t from) { return h.offset + h.length <= from; });
    return at != s.holes.end() && at->offset < end;
}
