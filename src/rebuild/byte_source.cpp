#include "rebuild/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::int64_t page = 4096;

// Reads [offset, offset + length) of the file into `dest`, unreadable
// units as NUL bytes; returns the bytes read before the end of the file or
// a failure that no retry mends.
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

std::size_t fill(byte_source& s, std::int64_t offset, unsigned char* dest, std::size_t length) {
    std::vector<read_hole> lost;
    std::size_t done = read_block_at(s.file, offset, dest, length, s.damage, &lost);
    for (const read_hole& h : lost) keep_hole(s.holes, h);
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
    s.window.resize(std::max<std::size_t>(window_size, 4 * page));
    s.peek.resize(peek_block_size);
    return s;
}

}  // namespace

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
    std::size_t need = std::min({want, s.window.size() / 2, left});
    if (!holds(s.window_offset, s.window_length, offset, need)) {
        // Start the window on the page boundary before the offset: reads
        // into an aligned block from an aligned file position are the
        // fastest the kernel does.
        std::int64_t start = offset - offset % page;
        s.window_offset = start;
        s.window_length = 0;
        s.window_length = fill(s, start, s.window.data(), clamp_to_input(s, start, s.window.size()));
    }
    std::int64_t skip = offset - s.window_offset;
    if (skip >= static_cast<std::int64_t>(s.window_length)) return {};
    return {s.window.data() + skip, s.window_length - static_cast<std::size_t>(skip)};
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
        std::memcpy(out, s.window.data() + (offset - s.window_offset), length);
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
    if (length >= s.window.size()) return fill(s, offset, out, length);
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
