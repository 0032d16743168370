#include "base/fileio.h"

#include <algorithm>
#include <cerrno>
#include <new>

namespace {

int errno_or(int fallback) { return errno != 0 ? errno : fallback; }

// Both streams buffer for themselves; the C library's buffer would only
// add a copy.
platform::file_handle open_unbuffered(const std::string& path, const char* mode) {
    platform::file_handle file = platform::open_file(path, mode);
    if (file) std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

// Errors that belong to a spot of the medium, which a read of less may
// avoid: a bad sector, a checksum that does not match.
bool is_medium_error(int e) {
#ifdef EBADMSG
    if (e == EBADMSG) return true;
#endif
    return e == EIO;
}

// One call of read_block_with.
struct block_read {
    const block_reader& reader;
    read_damage& damage;
    bool stopped = false;         // at the end of the file or at `failure`
    int failure = 0;              // a failure that no retry mends
    std::int64_t known_size = -2;  // asked on the first unit that fails; -2 before
    std::vector<read_hole>* holes = nullptr;  // where NUL bytes were put, for a caller that keeps them
};

// Reads [offset, offset + length) into `buffer`, splitting a failing read
// in two on a unit boundary until the failing unit stands alone. Returns
// the bytes done; sets `stopped` when the reads cannot go on.
std::size_t read_range(block_read& r, std::int64_t offset, unsigned char* buffer, std::size_t length) {
    constexpr auto unit = static_cast<std::int64_t>(read_retry_unit);
    std::size_t done = 0;
    while (done < length) {
        const std::int64_t at = offset + static_cast<std::int64_t>(done);
        const std::size_t left = length - done;
        errno = 0;
        std::int64_t got = r.reader.read(r.reader.context, at, buffer + done, left);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) {
            r.stopped = true;
            return done;
        }
        const int e = errno_or(EIO);
        if (!is_medium_error(e)) {
            r.stopped = true;
            r.failure = e;
            return done;
        }
        const std::int64_t unit_end = (at / unit + 1) * unit;
        if (at + static_cast<std::int64_t>(left) > unit_end) {
            // The first half alone, ended on a unit boundary; the loop then
            // tries the rest in one read again.
            std::int64_t middle = (at + static_cast<std::int64_t>(left / 2)) / unit * unit;
            if (middle <= at) middle = unit_end;
            done += read_range(r, at, buffer + done, static_cast<std::size_t>(middle - at));
            if (r.stopped) return done;
            continue;
        }
        // A unit (or the part of one that was asked for) that does not
        // read. Past the end of what the file holds an error is no bad
        // spot but a failure of the read itself.
        if (r.known_size == -2) r.known_size = r.reader.size(r.reader.context);
        if (r.known_size <= at) {
            r.stopped = true;
            r.failure = e;
            return done;
        }
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(left),
                                                                           r.known_size - at));
        std::memset(buffer + done, 0, piece);
        if (r.holes != nullptr) r.holes->push_back({at, static_cast<std::int64_t>(piece)});
        r.damage.skipped_bytes += static_cast<std::int64_t>(piece);
        if (r.damage.first_offset < 0) {
            r.damage.first_offset = at;
            r.damage.first_errno = e;
        }
        done += piece;
        if (piece < left) {
            r.stopped = true;  // the file ends inside the unit
            return done;
        }
    }
    return done;
}

}  // namespace

void merge_damage(read_damage& into, const read_damage& more) {
    into.skipped_bytes += more.skipped_bytes;
    if (more.first_offset >= 0 && (into.first_offset < 0 || more.first_offset < into.first_offset)) {
        into.first_offset = more.first_offset;
        into.first_errno = more.first_errno;
    }
}

std::size_t read_block_with(const block_reader& reader, std::int64_t offset, unsigned char* buffer,
                            std::size_t length, read_damage& damage, std::vector<read_hole>* holes) {
    block_read r{reader, damage};
    r.holes = holes;
    std::size_t done = read_range(r, offset, buffer, length);
    errno = r.failure;
    return done;
}

std::size_t read_block_at(std::FILE* f, std::int64_t offset, unsigned char* buffer, std::size_t length,
                          read_damage& damage, std::vector<read_hole>* holes) {
    const block_reader reader{
        [](void* file, std::int64_t at, void* into, std::size_t n) {
            return platform::read_at(static_cast<std::FILE*>(file), at, into, n);
        },
        [](void* file) { return platform::readable_size(static_cast<std::FILE*>(file)); }, f};
    return read_block_with(reader, offset, buffer, length, damage, holes);
}

void byte_block::resize(std::size_t size) {
    storage.reset();
    length = 0;
    offset = 0;
    storage.reset(static_cast<unsigned char*>(std::malloc(size + alignment)));
    if (!storage) throw std::bad_alloc();
    auto address = reinterpret_cast<std::uintptr_t>(storage.get());
    offset = static_cast<std::size_t>((alignment - address % alignment) % alignment);
    length = size;
}

void out_stream::write_through(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    flush();
    if (length >= buffer.size()) {
        wait_for_sink();
        // Large blocks go straight to the file.
        if (file && error == 0) {
            errno = 0;
            std::size_t put = std::fwrite(bytes, 1, length, file.get());
            written_end = std::max(written_end, base + static_cast<std::int64_t>(put));
            if (put != length) error = errno_or(EIO);
        }
        base += static_cast<std::int64_t>(length);
        return;
    }
    std::memcpy(buffer.data(), bytes, length);
    used = length;
}

void out_stream::flush() {
    if (used == 0) return;
    if (sink != nullptr) {
        if (error == 0) error = sink->error();
        if (file && error == 0) sink->take(buffer, used, base);
        base += static_cast<std::int64_t>(used);
        used = 0;
        return;
    }
    if (file && error == 0) {
        errno = 0;
        std::size_t put = std::fwrite(buffer.data(), 1, used, file.get());
        written_end = std::max(written_end, base + static_cast<std::int64_t>(put));
        if (put != used) error = errno_or(EIO);
    }
    base += static_cast<std::int64_t>(used);
    used = 0;
}

void out_stream::wait_for_sink() {
    if (sink == nullptr) return;
    int failed = sink->drain();
    if (error == 0) error = failed;
    written_end = std::max(written_end, sink->written_end());
}

void out_stream::resume_after_error() {
    // The repairs are few and small: they are written here, not behind.
    wait_for_sink();
    sink = nullptr;
    base += static_cast<std::int64_t>(used);
    used = 0;
    error = 0;
    if (file) std::clearerr(file.get());
}

void out_stream::seek(std::int64_t offset) {
    flush();
    wait_for_sink();
    if (file && error == 0) {
        errno = 0;
        if (!platform::seek_to(file.get(), offset)) error = errno_or(EIO);
    }
    base = offset;
}

int out_stream::close() {
    flush();
    wait_for_sink();
    if (file) {
        errno = 0;
        if (std::fflush(file.get()) != 0 && error == 0) error = errno_or(EIO);
        errno = 0;
        if (std::fclose(file.release()) != 0 && error == 0) error = errno_or(EIO);
    }
    return error;
}

out_stream open_out_stream(const std::string& path, std::size_t buffer_size) {
    out_stream out;
    out.file = open_unbuffered(path, "wb+");
    if (out.file) out.buffer.resize(buffer_size);
    return out;
}

platform::file_handle open_for_update(const std::string& path, bool& created) {
    platform::file_handle file = platform::open_for_update(path, created);
    if (file) std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

int empty_for_writing(std::FILE* f) {
    std::int64_t size = platform::file_size(f);
    if (size < 0) return 0;
    if (size > 0) {
        if (!platform::truncate_file(f, 0)) return errno != 0 ? errno : EIO;
    }
    errno = 0;
    return platform::seek_to(f, 0) ? 0 : errno_or(EIO);
}

out_stream out_stream_on(platform::file_handle file, std::size_t buffer_size) {
    out_stream out;
    out.file = std::move(file);
    if (out.file) out.buffer.resize(buffer_size);
    return out;
}

bool in_stream::refill() {
    if (!file || at_end || error != 0) return false;
    if (feed != nullptr) {
        block_feed::block b = feed->next();
        next = b.data;
        limit = b.data + b.size;
        end_offset += static_cast<std::int64_t>(b.size);
        merge_damage(damage, b.damage);
        if (b.error != 0) {
            error = b.error;
        } else if (b.size == 0) {
            at_end = true;
        }
        return b.size > 0;
    }
    next = buffer.data();
    limit = next;
    std::size_t got = read_block_at(file.get(), end_offset, buffer.data(), buffer.size(), damage);
    limit = next + got;
    end_offset += static_cast<std::int64_t>(got);
    if (got < buffer.size()) {
        if (errno != 0) {
            error = errno;
        } else {
            at_end = true;
        }
    }
    return got > 0;
}

std::size_t in_stream::read(unsigned char* dest, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        if (next == limit && !refill()) break;
        std::size_t n = std::min(length - done, window_size());
        std::memcpy(dest + done, next, n);
        next += n;
        done += n;
    }
    return done;
}

void in_stream::seek(std::int64_t offset) {
    // A seek inside the block in hand needs no file access.
    // Before the first read the block in hand is empty (both pointers null).
    const unsigned char* begin = limit == nullptr ? limit : buffer.data();
    std::int64_t begin_offset = end_offset - (limit - begin);
    if (offset >= begin_offset && offset <= end_offset) {
        next = begin + (offset - begin_offset);
        at_end = false;
        return;
    }
    // The reads are positional: the next one simply starts there.
    next = buffer.data();
    limit = next;
    end_offset = offset;
    at_end = false;
}

void in_stream::attach_feed(block_feed& source) {
    end_offset = tell();
    next = nullptr;
    limit = nullptr;
    feed = &source;
}

void in_stream::detach_feed() {
    if (feed == nullptr) return;
    std::int64_t at = tell();
    feed = nullptr;
    next = buffer.data();
    limit = next;
    end_offset = at;
    at_end = false;
}

in_stream open_in_stream(const std::string& path, std::size_t buffer_size) {
    in_stream in;
    in.file = open_unbuffered(path, "rb");
    if (in.file) in.buffer.resize(buffer_size);
    return in;
}

int write_int(out_stream& out, std::int32_t value) {
    auto bits = static_cast<std::uint32_t>(value);
    unsigned char bytes[4] = {
        static_cast<unsigned char>(bits & 0xFF), static_cast<unsigned char>((bits >> 8) & 0xFF),
        static_cast<unsigned char>((bits >> 16) & 0xFF), static_cast<unsigned char>((bits >> 24) & 0xFF)};
    out.write(bytes, sizeof bytes);
    return 0;
}

int write_short(out_stream& out, int value) {
    auto bits = static_cast<unsigned>(value);
    out.put(static_cast<unsigned char>(bits & 0xFF));
    out.put(static_cast<unsigned char>((bits >> 8) & 0xFF));
    return 0;
}

int write_chars(out_stream& out, const char* text) {
    for (int i = 0; i < 255 && text[i] != '\0'; ++i) out.put(static_cast<unsigned char>(text[i]));
    return 0;
}

int write_chars_bin(out_stream& out, const void* data, std::int32_t count) {
    if (count > 0) out.write(data, static_cast<std::size_t>(count));
    return 0;
}
