#include "avi/vesk_avi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/little_endian.h"

// The writer's inside.

// Fixed-size entries for every chunk added, in order, kept in blocks of
// vavi_index_step entries: growing it never moves what is stored, so it
// costs its entry size a chunk, also at the moment it grows.
template <typename T>
struct vavi_block_index {
    std::vector<std::unique_ptr<T[]>> blocks;
    T& operator[](std::int64_t i) { return blocks[static_cast<std::size_t>(i / vavi_index_step)][i % vavi_index_step]; }
    T operator[](std::int64_t i) const {
        return blocks[static_cast<std::size_t>(i / vavi_index_step)][i % vavi_index_step];
    }
};
// The size field of each chunk, with the top bit set for a chunk that is
// no key frame (as the OpenDML indexes have it).
using vavi_size_index = vavi_block_index<std::int32_t>;
// The stream number of each chunk; kept only for files of several streams.
using vavi_stream_index = vavi_block_index<std::uint8_t>;

// One RIFF chunk of the file and the chunks in its movi list.
struct vavi_part {
    std::int64_t riff_size_pos = 0;  // of its RIFF chunk's size field
    std::int64_t movi_size_pos = 0;  // of its movi list's size field
    std::int64_t chunks_pos = 0;     // of its first stream chunk; the rest follow
    std::int64_t first_chunk = 0;    // number of the part's first chunk
    std::int64_t chunk_count = 0;
};

// What the super index of a stream says of one RIFF chunk: its ixNN
// standard index and the stream's chunks there.
struct vavi_part_stream {
    std::int64_t ix_pos = 0;   // of the ixNN chunk, once written
    std::int32_t ix_size = 0;  // that chunk's size field
    std::int64_t chunks = 0;
    std::int64_t bytes = 0;    // the data of those chunks
};

struct vavi_writer {
    out_stream out;
    avi_main_header main_header{};
    std::vector<vavi_stream> streams;  // lengths counted so far
    vavi_padding padding = vavi_padding::riff;
    std::int64_t header_area_end = 0;
    std::int32_t room_parts = 0;  // RIFF chunks whose super indexes fit the header area
    std::int64_t index_count = 0;
    std::int64_t index_capacity = 0;
    vavi_size_index index_sizes;      // of each chunk, in order
    vavi_stream_index index_streams;  // of each chunk, with several streams
    vavi_limits limits;
    // Each stream's chunk identifier, as get_le32 reads it.
    std::vector<std::uint32_t> chunk_ids;
    std::vector<vavi_part> parts;  // the RIFF chunks so far; the last one is open
    // parts x streams, row by row; room for room_parts rows from the start.
    std::vector<vavi_part_stream> part_streams;
    // What vavi_add_chunk's path for small chunks works with, worked out
    // anew (refresh_quick) after every chunk that takes the general path.
    // It takes a chunk while quick_index, the index entry of the next
    // chunk, is below quick_index_end (the index has room for it and one
    // more in that block, the frame limit is not reached) and while the
    // chunk's span is within quick_room (what the open RIFF chunk, the
    // chunk's own index entry included, has left); each chunk it takes
    // uses its span plus quick_entry_bytes of that room. It counts the
    // data bytes of each at once but the chunks themselves only in the
    // index: the entries from quick_counted on are not yet in index_count,
    // the open RIFF chunk's chunk_count and its streams' chunks until
    // count_quick_chunks adds them, which everything else that reads those
    // counts does first.
    std::int32_t* quick_index = nullptr;
    std::int32_t* quick_index_end = nullptr;
    std::int32_t* quick_counted = nullptr;
    std::uint8_t* quick_stream = nullptr;  // the stream number of the next chunk, with several streams
    std::int64_t quick_room = 0;
    std::int64_t quick_entry_bytes = 0;
    vavi_part* open_part = nullptr;                 // the last of `parts`
    vavi_part_stream* open_part_streams = nullptr;  // its row of part_streams
    std::uint32_t stream_count = 0;
    std::int32_t quick_pad = 0;  // 3 when sizes are padded to four, else 0
    // The idx1 entries written ahead (vavi_foresee_chunks): those of the
    // first `written` chunks, at their place behind the foreseen end of the
    // first movi list, through the sink's take_at.
    struct {
        bool on = false;           // entries are being written ahead
        std::int64_t idx1_pos = 0;  // where the idx1 chunk is foreseen
        std::int64_t written = 0;
        std::uint32_t offset = 4;  // the movi offset of chunk `written`, as idx1_entries counts it
        std::int64_t furthest = 0; // just past the furthest byte written ahead
        byte_block buffer;
    } ahead;
};


namespace {

// The header area runs from hdrl, behind the RIFF header, to its end:
// offset 4096 in avisalvage's layout.
constexpr std::int64_t header_area_start = 12;
constexpr std::int64_t salvage_header_area_end = 4096;
constexpr std::int64_t header_area_step = 4096;
constexpr char junk_text[] = "JUNK IN THE CHUNK! ";
constexpr int junk_text_length = sizeof junk_text - 1;
constexpr std::int32_t keyframe_flag = 0x10;
constexpr std::int32_t has_index_flag = 0x10;
// The top bit of an index entry's size marks a chunk that is no key frame.
constexpr std::uint32_t not_key_bit = 0x80000000u;

// The size field in an index entry.
std::int32_t entry_size(std::int32_t entry) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(entry) & ~not_key_bit);
}
// The largest count the 32-bit count fields of avih, strh, dmlh and the
// indexes hold.
constexpr std::int64_t max_frame_count = 0x7FFFFFFF;

void write_fourcc(out_stream& out, const char* code) { write_chars_bin(out, code, 4); }

// Starts a chunk: its identifier and a size of 0 to be patched by
// end_chunk. Returns the position of the size field.
std::int64_t begin_chunk(out_stream& out, const char* id) {
    write_fourcc(out, id);
    std::int64_t size_pos = out.tell();
    write_int(out, 0);
    return size_pos;
}

// Starts a LIST (or RIFF) chunk with its list type; the type counts
// towards the size.
std::int64_t begin_list(out_stream& out, const char* id, const char* type) {
    std::int64_t size_pos = begin_chunk(out, id);
    write_fourcc(out, type);
    return size_pos;
}

// Starts a RIFF chunk of the form "AVI " or "AVIX". Returns the position
// of its size field.
std::int64_t begin_riff(out_stream& out, const char* form) { return begin_list(out, "RIFF", form); }

// Where the chunk whose size field is at `size_pos` starts.
std::int64_t chunk_pos(std::int64_t size_pos) { return size_pos - 4; }

// Where the type of the list whose size field is at `size_pos` lies.
std::int64_t list_type_pos(std::int64_t size_pos) { return size_pos + 4; }

// Patches the size field at `size_pos` to cover everything written since,
// and returns to the end. Returns that size.
std::int32_t end_chunk(out_stream& out, std::int64_t size_pos) {
    std::int64_t end = out.tell();
    auto size = static_cast<std::int32_t>(end - size_pos - 4);
    out.seek(size_pos);
    write_int(out, size);
    out.seek(end);
    return size;
}

// Bytes from one chunk's header to the next one's.
std::int64_t chunk_span(std::int32_t size) { return 8 + static_cast<std::int64_t>(size) + (size & 1); }


// Chunks of up to this many bytes of data are assembled in place whole.
constexpr std::int32_t small_chunk = 16;
// Such a chunk with its header and padding, at most.
constexpr std::size_t small_chunk_span = 8 + small_chunk;

// The data of a small chunk with its padding: two little-endian words.
struct small_data {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
};

// The `length` bytes (0 to small_chunk) at `data`, zeros behind them;
// reads no byte outside them.
[[gnu::always_inline]] inline small_data small_chunk_data(const unsigned char* data, std::int32_t length) {
    small_data d;
    if (length >= 4) {
        if (length >= 8) {
            // Two loads that overlap: the first eight bytes and the last eight.
            d.first = get_le64(data);
            const std::uint64_t last = get_le64(data + length - 8);
            d.second = length == 8 ? 0 : last >> (8 * (16 - length));
        } else {
            const std::uint64_t last = get_le32(data + length - 4);
            d.first = get_le32(data) | (last >> (8 * (8 - length))) << 32;
        }
    } else if (length > 0) {
        const std::uint64_t bytes = data[0] | static_cast<std::uint64_t>(data[length / 2]) << 8 |
                                    static_cast<std::uint64_t>(data[length - 1]) << 16;
        d.first = bytes & ((std::uint64_t{1} << (8 * length)) - 1);
    }
    return d;
}

// Writes `count` entries of `entry_bytes` each, which `fill(at, n)`
// assembles n at a time at `at`, in order, straight into the stream's
// buffer, as many at a time as it has room for. The bytes, and the points
// at which the buffer is handed on, are those of one write per entry: an
// entry goes into the buffer while it leaves room there, and the entry
// that would fill it flushes it and starts the next one. An index can hold
// tens of millions of entries.
template <std::size_t entry_bytes, typename Fill>
void write_entries(out_stream& out, std::int64_t count, Fill fill) {
    while (count > 0) {
        const std::size_t room = out.buffer.size() - out.used;
        const auto fit = static_cast<std::int64_t>(room > entry_bytes ? (room - 1) / entry_bytes : 0);
        if (fit == 0) {
            unsigned char entry[entry_bytes];
            fill(entry, 1);
            out.write(entry, entry_bytes);
            --count;
            continue;
        }
        const std::int64_t run = std::min(fit, count);
        fill(out.claim(static_cast<std::size_t>(run) * entry_bytes), run);
        count -= run;
    }
}

// The entries of an idx1 chunk, assembled from the chunks' index entries
// (sizes with the not-key bit) and identifiers, a run at a time. Offsets
// count from the "movi" list type, and only their low 32 bits are
// written; the first chunk sits right behind the type.
struct idx1_entries {
    std::uint32_t offset = 4;
    // Puts the entries of the `n` chunks whose index entries are at `index`
    // and whose identifiers `id_of(k)` gives, for k from 0, at `at`.
    template <typename IdOf>
    void put(unsigned char* at, const std::int32_t* index, std::int64_t n, IdOf id_of) {
        // A copy in a register: the stores could alias the member.
        std::uint32_t next = offset;
        for (std::int64_t k = 0; k < n; ++k, at += 16) {
            const std::int32_t e = index[k];
            const std::int32_t size = entry_size(e);
            const std::uint64_t flags = e >= 0 ? keyframe_flag : 0;
            put_le64(at, id_of(k) | flags << 32);
            put_le64(at + 8, next | static_cast<std::uint64_t>(static_cast<std::uint32_t>(size)) << 32);
            next += static_cast<std::uint32_t>(chunk_span(size));
        }
        offset = next;
    }
};

// The idx1 chunk for `count` chunks whose entries `fill(at, n)` puts at
// `at`, n at a time, in order.
template <typename Fill>
void write_idx1(out_stream& out, std::int64_t count, Fill fill) {
    std::int64_t size_pos = begin_chunk(out, "idx1");
    write_entries<16>(out, count, fill);
    end_chunk(out, size_pos);
}

std::int64_t padded(std::int32_t length) { return static_cast<std::int64_t>(length) + (4 - length % 4) % 4; }

// Bytes an idx1 of `count` entries adds to the file, header included.
std::int64_t index_bytes(std::int64_t count) { return 8 + 16 * count; }

// Bytes the ixNN chunks of a RIFF chunk with `count` entries in all add
// to the file, their headers included.
std::int64_t std_index_bytes(const vavi_writer& w, std::int64_t count) {
    return 32 * static_cast<std::int64_t>(w.streams.size()) + 8 * count;
}

void write_int64(out_stream& out, std::int64_t value) {
    auto bits = static_cast<std::uint64_t>(value);
    write_int(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(bits & 0xFFFFFFFFu)));
    write_int(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 32)));
}

// A four-character code of two decimal digits for the stream number and
// two letters: "01wb", "ix00".
void stream_code(char code[4], std::int32_t stream, const char* letters, bool letters_first) {
    char digits[2] = {static_cast<char>('0' + stream / 10), static_cast<char>('0' + stream % 10)};
    std::memcpy(code + (letters_first ? 0 : 2), letters, 2);
    std::memcpy(code + (letters_first ? 2 : 0), digits, 2);
}

bool is_video(const vavi_stream& s) { return std::memcmp(s.header.type, "vids", 4) == 0; }
bool is_audio(const vavi_stream& s) { return std::memcmp(s.header.type, "auds", 4) == 0; }

// The chunk identifier of stream `stream`: "nndc" for video, "nnwb" for audio.
void chunk_id(const vavi_writer& w, std::int32_t stream, char id[4]) {
    stream_code(id, stream, is_video(w.streams[static_cast<std::size_t>(stream)]) ? "dc" : "wb", false);
}

std::int32_t stream_of(const vavi_writer& w, std::int64_t chunk) {
    return w.index_streams.blocks.empty() ? 0 : w.index_streams[chunk];
}

// Walks the index entries (and, with several streams, the stream
// numbers) from one chunk on, a block at a time.
class index_spans {
  public:
    index_spans(const vavi_writer& w, std::int64_t first) : w_(w), next_(first) {}
    // Calls f(entries, streams, k) for the next `n` chunks, k of them at a
    // time: their index entries and their stream numbers (null with one
    // stream).
    template <typename F>
    void take(std::int64_t n, F f) {
        while (n > 0) {
            const auto block = static_cast<std::size_t>(next_ / vavi_index_step);
            const std::int64_t at = next_ % vavi_index_step;
            const std::int64_t k = std::min(n, vavi_index_step - at);
            const std::uint8_t* streams =
                w_.index_streams.blocks.empty() ? nullptr : w_.index_streams.blocks[block].get() + at;
            f(w_.index_sizes.blocks[block].get() + at, streams, k);
            next_ += k;
            n -= k;
        }
    }

  private:
    const vavi_writer& w_;
    std::int64_t next_;
};

vavi_part_stream& part_stream(vavi_writer& w, std::size_t part, std::int32_t stream) {
    return w.part_streams[part * w.streams.size() + static_cast<std::size_t>(stream)];
}
const vavi_part_stream& part_stream(const vavi_writer& w, std::size_t part, std::int32_t stream) {
    return w.part_streams[part * w.streams.size() + static_cast<std::size_t>(stream)];
}

// The position of a part's "movi" list type, from which its offsets count.
std::int64_t movi_type_pos(const vavi_part& part) { return list_type_pos(part.movi_size_pos); }

void begin_movi(out_stream& out, vavi_part& part) {
    part.movi_size_pos = begin_list(out, "LIST", "movi");
    part.chunks_pos = out.tell();
}

// The ixNN standard index of stream `stream` in part number `p`; its
// offsets count from the part's "movi" list type. Notes where the chunk
// went and its size, for the super index.
void write_std_index(vavi_writer& w, std::size_t p, std::int32_t stream) {
    out_stream& out = w.out;
    const vavi_part& part = w.parts[p];
    vavi_part_stream& ps = part_stream(w, p, stream);
    char code[4];
    stream_code(code, stream, "ix", true);
    char ix[5] = {code[0], code[1], code[2], code[3], 0};
    std::int64_t size_pos = begin_chunk(out, ix);
    std::int64_t base = movi_type_pos(part);
    write_short(out, 2);  // longs per entry
    out.put(0);           // sub type
    out.put(1);           // an index of chunks
    write_int(out, static_cast<std::int32_t>(ps.chunks));
    chunk_id(w, stream, code);
    write_chars_bin(out, code, 4);
    write_int64(out, base);
    write_int(out, 0);
    // Each entry points at a chunk's data, behind its header; the entry
    // keeps the size field with the key flag in its top bit. Only the
    // offsets' low 32 bits are written.
    auto offset = static_cast<std::uint32_t>(part.chunks_pos - base) + 8;
    index_spans chunks(w, part.first_chunk);
    auto put = [&offset](unsigned char* at, std::int32_t e) {
        put_le64(at, offset | static_cast<std::uint64_t>(static_cast<std::uint32_t>(e)) << 32);
    };
    if (w.streams.size() == 1) {
        write_entries<8>(out, ps.chunks, [&](unsigned char* at, std::int64_t n) {
            chunks.take(n, [&](const std::int32_t* entries, const std::uint8_t*, std::int64_t k) {
                std::uint32_t next = offset;  // in a register: the stores could alias it
                for (std::int64_t j = 0; j < k; ++j, at += 8) {
                    put_le64(at, next | static_cast<std::uint64_t>(static_cast<std::uint32_t>(entries[j])) << 32);
                    next += static_cast<std::uint32_t>(chunk_span(entry_size(entries[j])));
                }
                offset = next;
            });
        });
    } else {
        // The stream's own chunks among all of the part's: an entry needs
        // the chunks up to the stream's next one.
        write_entries<8>(out, ps.chunks, [&](unsigned char* at, std::int64_t n) {
            for (std::int64_t j = 0; j < n; ++j, at += 8) {
                for (bool found = false; !found;) {
                    chunks.take(1, [&](const std::int32_t* entries, const std::uint8_t* streams, std::int64_t) {
                        found = streams[0] == stream;
                        if (found) put(at, entries[0]);
                        offset += static_cast<std::uint32_t>(chunk_span(entry_size(entries[0])));
                    });
                }
            }
        });
    }
    ps.ix_pos = chunk_pos(size_pos);
    ps.ix_size = end_chunk(out, size_pos);
}

void write_std_indexes(vavi_writer& w, std::size_t p) {
    for (std::int32_t s = 0; s < static_cast<std::int32_t>(w.streams.size()); ++s) write_std_index(w, p, s);
}

// The idx1 of the first RIFF chunk: every chunk in it, in order.
// Puts at `at` the idx1 entries of the next `n` chunks that `chunks` gives,
// each with the identifier `ids` holds for its stream.
void put_idx1_entries(unsigned char* at, std::int64_t n, index_spans& chunks, idx1_entries& entries,
                      const std::uint32_t* ids) {
    chunks.take(n, [&](const std::int32_t* index, const std::uint8_t* streams, std::int64_t k) {
        if (streams == nullptr) {
            entries.put(at, index, k, [id = ids[0]](std::int64_t) { return id; });
        } else {
            entries.put(at, index, k, [ids, streams](std::int64_t j) { return ids[streams[j]]; });
        }
        at += 16 * k;
    });
}

void write_first_idx1(vavi_writer& w) {
    idx1_entries entries;
    const std::int64_t count = w.parts.front().chunk_count;
    std::int64_t first = 0;
    if (w.ahead.written > 0) {
        // Where the movi list ends where it was foreseen and every entry
        // written ahead reached the file, only the rest is written now.
        w.out.flush();
        w.out.wait_for_sink();
        const bool held = w.ahead.on && w.out.tell() == w.ahead.idx1_pos && w.ahead.written <= count &&
                          w.out.error == 0 && w.out.sink != nullptr && !w.out.sink->failed_at();
        if (held) {
            first = w.ahead.written;
            entries.offset = w.ahead.offset;
        }
    }
    w.ahead.on = false;
    const std::int64_t size_pos = begin_chunk(w.out, "idx1");
    if (first > 0) w.out.seek(w.ahead.idx1_pos + index_bytes(first));
    index_spans chunks(w, first);
    write_entries<16>(w.out, count - first, [&](unsigned char* at, std::int64_t n) {
        put_idx1_entries(at, n, chunks, entries, w.chunk_ids.data());
    });
    end_chunk(w.out, size_pos);
}

void count_quick_chunks(vavi_writer& w);

// Writes ahead the idx1 entries of the chunks added since the last time, a
// buffer of them at a time, while their place lies past everything the
// stream has written or holds: the movi list has not reached it. Stops
// writing ahead for good where it has, or where the sink takes no more.
void write_ahead(vavi_writer& w) {
    if (!w.ahead.on) return;
    count_quick_chunks(w);
    const auto per_buffer = static_cast<std::int64_t>(w.ahead.buffer.size() / 16);
    while (w.index_count - w.ahead.written >= per_buffer) {
        const std::int64_t at = w.ahead.idx1_pos + index_bytes(w.ahead.written);
        if (at < w.out.tell() || w.out.error != 0 || w.parts.size() != 1 || w.out.sink == nullptr) {
            w.ahead.on = false;
            return;
        }
        idx1_entries entries;
        entries.offset = w.ahead.offset;
        index_spans chunks(w, w.ahead.written);
        put_idx1_entries(w.ahead.buffer.data(), per_buffer, chunks, entries, w.chunk_ids.data());
        const auto bytes = static_cast<std::size_t>(16 * per_buffer);
        if (!w.out.sink->take_at(w.ahead.buffer, bytes, at)) {
            w.ahead.on = false;
            return;
        }
        w.ahead.written += per_buffer;
        w.ahead.offset = entries.offset;
        w.ahead.furthest = std::max(w.ahead.furthest, at + static_cast<std::int64_t>(bytes));
    }
}

// Completes the open RIFF chunk. The first one gets its idx1 behind the
// movi list; every other one its ixNN at the end of its movi list.
void end_part(vavi_writer& w) {
    vavi_part& part = w.parts.back();
    if (w.parts.size() > 1) write_std_indexes(w, w.parts.size() - 1);
    end_chunk(w.out, part.movi_size_pos);
    if (w.parts.size() == 1) write_first_idx1(w);
    end_chunk(w.out, part.riff_size_pos);
}

// Opens the next RIFF "AVIX" chunk. The first of them also takes the ixNN
// of the first RIFF chunk, which has to stay exactly as a plain file has it.
void begin_avix(vavi_writer& w) {
    vavi_part part;
    part.first_chunk = w.index_count;
    part.riff_size_pos = begin_riff(w.out, "AVIX");
    begin_movi(w.out, part);
    w.parts.push_back(part);
    if (w.parts.size() == 2) {
        write_std_indexes(w, 0);
        w.parts.back().chunks_pos = w.out.tell();
    }
}

// Whether a chunk with a size field of `size` still fits into the open
// RIFF chunk together with the index that chunk will carry.
bool fits_open_part(const vavi_writer& w, std::int32_t size) {
    const vavi_part& part = w.parts.back();
    if (part.chunk_count == 0 && w.parts.size() > 1) return true;  // every part takes one chunk
    std::int64_t end = w.out.tell() + chunk_span(size);
    if (w.parts.size() == 1) {
        return end + index_bytes(part.chunk_count + 1) <= w.limits.first_riff;
    }
    return end + std_index_bytes(w, part.chunk_count + 1) - chunk_pos(part.riff_size_pos) <= w.limits.avix;
}

// Makes room for at least one more entry after the next one, a block of
// vavi_index_step entries at a time. False when memory runs out.
bool grow_index(vavi_writer& writer) {
    if (writer.index_count + 1 < writer.index_capacity) return true;
    try {
        writer.index_sizes.blocks.push_back(std::make_unique<std::int32_t[]>(vavi_index_step));
        if (writer.streams.size() > 1) {
            writer.index_streams.blocks.push_back(std::make_unique<std::uint8_t[]>(vavi_index_step));
        }
    } catch (const std::bad_alloc&) {
        // Both lists grow together, or neither.
        if (writer.index_sizes.blocks.size() > writer.index_streams.blocks.size() && writer.streams.size() > 1) {
            writer.index_sizes.blocks.pop_back();
        }
        return false;
    }
    writer.index_capacity += vavi_index_step;
    return true;
}

// Room for every RIFF chunk the header can describe, taken up front so
// that going on past 2 GiB never needs memory.
bool reserve_parts(vavi_writer& writer) {
    try {
        writer.parts.reserve(static_cast<std::size_t>(writer.room_parts));
        writer.part_streams.resize(static_cast<std::size_t>(writer.room_parts) * writer.streams.size());
        // Room to point at the blocks of a million chunks before the list
        // of blocks itself has to grow.
        writer.index_sizes.blocks.reserve(1024);
        if (writer.streams.size() > 1) writer.index_streams.blocks.reserve(1024);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The duration a stream's chunks give, in its own units: one a chunk, or
// one per sample_size bytes.
std::int64_t duration(const vavi_stream& s, std::int64_t chunks, std::int64_t bytes) {
    return s.header.sample_size > 0 ? bytes / s.header.sample_size : chunks;
}

// The super index of stream `stream`: one entry per RIFF chunk, pointing
// at its ixNN.
void write_super_index(out_stream& out, const vavi_writer& w, std::int32_t stream) {
    std::int64_t indx = begin_chunk(out, "indx");
    write_short(out, 4);  // longs per entry
    out.put(0);           // sub type
    out.put(0);           // an index of indexes
    write_int(out, static_cast<std::int32_t>(w.parts.size()));
    char id[4];
    chunk_id(w, stream, id);
    write_chars_bin(out, id, 4);
    for (int i = 0; i < 3; ++i) write_int(out, 0);
    const vavi_stream& s = w.streams[static_cast<std::size_t>(stream)];
    for (std::size_t p = 0; p < w.parts.size(); ++p) {
        const vavi_part_stream& ps = part_stream(w, p, stream);
        write_int64(out, ps.ix_pos);
        write_int(out, ps.ix_size + 8);  // the whole ixNN chunk
        write_int(out, static_cast<std::int32_t>(duration(s, ps.chunks, ps.bytes)));
    }
    end_chunk(out, indx);
}

void write_junk_to(out_stream& out, std::int64_t end) {
    std::int64_t size_pos = begin_chunk(out, "JUNK");
    for (std::int64_t pos = out.tell(), i = 0; pos < end; ++pos, ++i) {
        out.put(static_cast<unsigned char>(junk_text[i % junk_text_length]));
    }
    end_chunk(out, size_pos);
}

// The strf chunk: the format bytes as given, with the RIFF pad byte behind
// an odd count.
void write_stream_format(out_stream& out, const std::vector<unsigned char>& format) {
    std::int64_t size_pos = begin_chunk(out, "strf");
    out.write(format.data(), format.size());
    end_chunk(out, size_pos);
    if (format.size() % 2 != 0) out.put(0);
}

// What the header area shows: the records and, for a file of several RIFF
// chunks, the writer whose parts the super indexes point at.
struct header_view {
    const avi_main_header& main_header;
    const std::vector<vavi_stream>& streams;
    const vavi_writer* odml;  // null for a plain file
    std::int64_t all_frames;  // for dmlh
    std::int64_t end;
};

// The header area: hdrl with avih and a stream list per stream, then JUNK
// up to its end. A file of several RIFF chunks also gets the super index
// `indx` behind each strf and LIST odml with the total frame count; a file
// of one RIFF chunk needs neither index and stays a plain AVI file.
void write_header_area(out_stream& out, const header_view& h) {
    std::int64_t hdrl = begin_list(out, "LIST", "hdrl");
    write_avi_header(out, h.main_header);
    for (std::size_t i = 0; i < h.streams.size(); ++i) {
        std::int64_t strl = begin_list(out, "LIST", "strl");
        write_stream_header(out, h.streams[i].header);
        write_stream_format(out, h.streams[i].format);
        if (h.odml != nullptr) write_super_index(out, *h.odml, static_cast<std::int32_t>(i));
        end_chunk(out, strl);
    }
    if (h.odml != nullptr) {
        std::int64_t list = begin_list(out, "LIST", "odml");
        std::int64_t dmlh = begin_chunk(out, "dmlh");
        write_int(out, static_cast<std::int32_t>(h.all_frames));
        for (int i = 0; i < 61; ++i) write_int(out, 0);
        end_chunk(out, dmlh);
        end_chunk(out, list);
    }
    end_chunk(out, hdrl);
    write_junk_to(out, h.end);
}

// The header area's bytes up to the JUNK filler for a file of several
// RIFF chunks, without the super indexes' entries (16 bytes a stream and
// part).
std::int64_t odml_header_bytes(const std::vector<vavi_stream>& streams) {
    std::int64_t n = header_area_start + 12 + 64 + 12 + 256 + 8;  // hdrl, avih, odml, dmlh, JUNK
    for (const vavi_stream& s : streams) {
        n += 12 + 64 + 8 + static_cast<std::int64_t>(s.format.size() + s.format.size() % 2) + 32;
    }
    return n;
}

bool usable_layout(const vavi_layout& layout) {
    const auto n = static_cast<std::int64_t>(layout.streams.size());
    if (n < 1 || n > avi_max_streams || layout.limits.max_parts < 1) return false;
    for (const vavi_stream& s : layout.streams) {
        if (!is_video(s) && !is_audio(s)) return false;
        if (s.header.scale < 1 || s.header.rate < 1 || s.header.sample_size < 0) return false;
        if (s.format.size() > 0xFFFF) return false;
    }
    // The header area is written whole at the start and again at the end;
    // keep it to a size that costs nothing.
    constexpr std::int64_t largest_area = std::int64_t{1} << 24;
    std::int64_t fixed = odml_header_bytes(layout.streams);
    if (layout.header_area_end == 0) return fixed + 16 * n * layout.limits.max_parts <= largest_area;
    return layout.header_area_end >= fixed + 16 * n && layout.header_area_end <= largest_area;
}

// The first video stream, whose frames avih and dmlh count; -1 when there
// is none.
std::int32_t first_video(const vavi_writer& w) {
    for (std::size_t i = 0; i < w.streams.size(); ++i)
        if (is_video(w.streams[i])) return static_cast<std::int32_t>(i);
    return -1;
}

// The stream headers with their lengths as counted so far.
void count_lengths(vavi_writer& w) {
    for (std::size_t i = 0; i < w.streams.size(); ++i) {
        vavi_stream& s = w.streams[i];
        std::int64_t chunks = 0;
        std::int64_t bytes = 0;
        for (std::size_t p = 0; p < w.parts.size(); ++p) {
            chunks += part_stream(w, p, static_cast<std::int32_t>(i)).chunks;
            bytes += part_stream(w, p, static_cast<std::int32_t>(i)).bytes;
        }
        s.header.length = static_cast<std::int32_t>(duration(s, chunks, bytes));
    }
}

header_view writer_header(const vavi_writer& w) {
    std::int32_t video = first_video(w);
    std::int64_t all_frames = video < 0 ? 0 : w.streams[static_cast<std::size_t>(video)].header.length;
    return {w.main_header, w.streams, w.parts.size() > 1 ? &w : nullptr, all_frames, w.header_area_end};
}

// Takes the layout's records and works out the header area and how many
// RIFF chunks it can describe.
void take_layout(vavi_writer& w, const vavi_layout& layout) {
    w.main_header = layout.main_header;
    w.streams = layout.streams;
    w.padding = layout.padding;
    w.limits = layout.limits;
    w.limits.max_frames = std::min(layout.limits.max_frames, max_frame_count);
    const auto n = static_cast<std::int64_t>(layout.streams.size());
    const std::int64_t fixed = odml_header_bytes(layout.streams);
    w.header_area_end = layout.header_area_end;
    if (w.header_area_end == 0) {
        std::int64_t least = fixed + 16 * n * layout.limits.max_parts;
        w.header_area_end = (least + header_area_step - 1) / header_area_step * header_area_step;
    }
    w.room_parts = static_cast<std::int32_t>(std::min<std::int64_t>(0x7FFFFFFF, (w.header_area_end - fixed) / (16 * n)));
    w.main_header.streams = static_cast<std::int32_t>(n);
    w.main_header.total_frames = 0;
    for (vavi_stream& s : w.streams) s.header.length = 0;
    for (std::int32_t s = 0; s < static_cast<std::int32_t>(n); ++s) {
        char id[4];
        chunk_id(w, s, id);
        w.chunk_ids.push_back(get_le32(id));
    }
    w.stream_count = static_cast<std::uint32_t>(n);
    w.quick_pad = w.padding == vavi_padding::inside_to_four ? 3 : 0;
}

// The first RIFF chunk up to its first chunk: the provisional header area
// and the start of the movi list.
void begin_first_part(vavi_writer& w) {
    vavi_part first;
    first.riff_size_pos = begin_riff(w.out, "AVI ");
    write_header_area(w.out, writer_header(w));
    begin_movi(w.out, first);
    w.parts.push_back(first);
}

// Works out what the small-chunk path of vavi_add_chunk checks against,
// for the writer as it stands: the same sums as fits_open_part and
// grow_index.
void refresh_quick(vavi_writer& w) {
    w.quick_index = nullptr;
    w.quick_index_end = nullptr;
    w.quick_counted = nullptr;
    w.quick_stream = nullptr;
    if (w.parts.empty()) return;
    vavi_part& part = w.parts.back();
    w.open_part = &part;
    w.open_part_streams = &part_stream(w, w.parts.size() - 1, 0);
    std::int64_t end = 0;
    if (w.parts.size() == 1) {
        w.quick_entry_bytes = 16;
        end = w.limits.first_riff - 8;
    } else {
        w.quick_entry_bytes = 8;
        end = w.limits.avix + chunk_pos(part.riff_size_pos) - 32 * static_cast<std::int64_t>(w.streams.size());
    }
    w.quick_room = end - w.out.tell() - w.quick_entry_bytes * (part.chunk_count + 1);
    const std::int64_t n = w.index_count;
    const std::int64_t block_end = (n / vavi_index_step + 1) * vavi_index_step;
    const std::int64_t limit = std::min({w.index_capacity - 1, w.limits.max_frames, block_end});
    if (n >= limit) return;
    const auto block = static_cast<std::size_t>(n / vavi_index_step);
    w.quick_index = w.index_sizes.blocks[block].get() + n % vavi_index_step;
    w.quick_index_end = w.quick_index + (limit - n);
    w.quick_counted = w.quick_index;
    if (!w.index_streams.blocks.empty()) w.quick_stream = w.index_streams.blocks[block].get() + n % vavi_index_step;
}

// Counts the chunks that the small-chunk path added since it last did.
void count_quick_chunks(vavi_writer& w) {
    const std::int64_t n = w.quick_index - w.quick_counted;
    if (n == 0) return;
    w.index_count += n;
    w.open_part->chunk_count += n;
    if (w.quick_stream == nullptr) {
        w.open_part_streams[0].chunks += n;
    } else {
        for (const std::uint8_t* s = w.quick_stream - n; s != w.quick_stream; ++s) w.open_part_streams[*s].chunks += 1;
    }
    w.quick_counted = w.quick_index;
}

// The writer on `out`, an open empty file, which it then owns. A layout
// that take_layout cannot work from was refused before.
vavi_writer_ptr open_layout(out_stream out, const vavi_layout& layout) {
    vavi_writer_ptr writer(std::make_unique<vavi_writer>().release());
    take_layout(*writer, layout);
    writer->out = std::move(out);
    // Before anything is written: a writer that runs out of memory here
    // leaves an empty file, not a header that no close will complete.
    if (!reserve_parts(*writer) || !grow_index(*writer)) {
        writer.reset();  // closing the file must not overwrite errno
        errno = ENOMEM;
        return nullptr;
    }
    begin_first_part(*writer);
    refresh_quick(*writer);
    return writer;
}

bool usable_arguments(std::int32_t width, std::int32_t height, const char* codec, std::int32_t rate,
                      const vavi_audio* audio) {
    return rate >= 1 && codec != nullptr && std::strlen(codec) >= 4 && audio == nullptr && width >= 0 &&
           height >= 0;
}

// avisalvage's layout: one stream of `width` x `height` 24-bit frames of
// `codec` at `rate` frames a second in a header area that ends at 4096.
vavi_layout salvage_layout(std::int32_t width, std::int32_t height, const char* codec, std::int32_t rate,
                           const vavi_limits& limits) {
    auto image_bytes = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 3u);
    vavi_layout layout;
    avi_main_header& m = layout.main_header;
    m.micro_sec_per_frame = 1000000 / rate;
    m.max_bytes_per_sec = image_bytes;
    m.flags = has_index_flag;
    m.suggested_buffer_size = image_bytes;
    m.width = width;
    m.height = height;

    vavi_stream video;
    avi_stream_header& s = video.header;
    std::memcpy(s.type, "vids", 4);
    std::memcpy(s.handler, codec, 4);
    s.scale = 1;
    s.rate = rate;
    s.suggested_buffer_size = image_bytes;

    avi_video_format f{};
    f.header_size = 40;
    f.width = width;
    f.height = height;
    f.planes = 1;
    f.bit_count = 24;
    f.compression = static_cast<std::int32_t>(get_le32(codec));
    f.image_size = image_bytes;
    video.format = video_format_bytes(f);

    layout.streams.push_back(std::move(video));
    layout.padding = vavi_padding::inside_to_four;
    layout.header_area_end = salvage_header_area_end;
    layout.limits = limits;
    return layout;
}

}  // namespace

int write_avi_header(out_stream& out, const avi_main_header& h) {
    std::int64_t size_pos = begin_chunk(out, "avih");
    for (std::int32_t v : {h.micro_sec_per_frame, h.max_bytes_per_sec, h.padding_granularity,
                           h.flags, h.total_frames, h.initial_frames, h.streams,
                           h.suggested_buffer_size, h.width, h.height, h.reserved[0],
                           h.reserved[1], h.reserved[2], h.reserved[3]}) {
        write_int(out, v);
    }
    end_chunk(out, size_pos);
    return 0;
}

int write_stream_header(out_stream& out, const avi_stream_header& h) {
    std::int64_t size_pos = begin_chunk(out, "strh");
    write_fourcc(out, h.type);
    write_fourcc(out, h.handler);
    for (std::int32_t v : {h.flags, h.priority, h.initial_frames, h.scale, h.rate, h.start,
                           h.length, h.suggested_buffer_size, h.quality, h.sample_size}) {
        write_int(out, v);
    }
    for (std::int16_t v : h.frame) write_short(out, static_cast<std::uint16_t>(v));
    end_chunk(out, size_pos);
    return 0;
}

int write_stream_format_v(out_stream& out, const avi_video_format& f) {
    write_stream_format(out, video_format_bytes(f));
    return 0;
}

int write_junk_chunk(out_stream& out) {
    write_junk_to(out, salvage_header_area_end);
    return 0;
}

int write_avi_header_chunk(out_stream& out, const avi_main_header& main_header,
                           const avi_stream_header& stream_header,
                           const avi_video_format& video_format) {
    std::vector<vavi_stream> streams(1);
    streams[0].header = stream_header;
    streams[0].format = video_format_bytes(video_format);
    write_header_area(out, {main_header, streams, nullptr, 0, salvage_header_area_end});
    return 0;
}

int write_index(out_stream& out, std::int32_t count, const std::int32_t* sizes) {
    if (sizes == nullptr) return -1;
    // Every chunk a key frame, of the size given.
    const std::uint64_t id_and_flags = get_le32("00dc") | static_cast<std::uint64_t>(keyframe_flag) << 32;
    const std::int32_t* next = sizes;
    std::uint32_t offset = 4;
    write_idx1(out, count, [&](unsigned char* at, std::int64_t n) {
        for (std::int64_t k = 0; k < n; ++k, at += 16) {
            const std::int32_t size = *next++;
            put_le64(at, id_and_flags);
            put_le64(at + 8, offset | static_cast<std::uint64_t>(static_cast<std::uint32_t>(size)) << 32);
            offset += static_cast<std::uint32_t>(chunk_span(size));
        }
    });
    return 0;
}

vavi_writer_ptr vavi_open(const std::string& path, std::int32_t width,
                                       std::int32_t height, const char* codec, std::int32_t rate,
                                       const vavi_audio* audio, const vavi_limits& limits) {
    if (!usable_arguments(width, height, codec, rate, audio)) {
        errno = EINVAL;
        return nullptr;
    }
    out_stream out = open_out_stream(path);
    if (!out.file) return nullptr;
    return vavi_open(std::move(out), width, height, codec, rate, audio, limits);
}

vavi_writer_ptr vavi_open(out_stream out, std::int32_t width, std::int32_t height,
                                       const char* codec, std::int32_t rate, const vavi_audio* audio,
                                       const vavi_limits& limits) {
    if (!usable_arguments(width, height, codec, rate, audio) || !out.file) {
        out.file.reset();  // closing the file must not overwrite errno
        errno = EINVAL;
        return nullptr;
    }
    return open_layout(std::move(out), salvage_layout(width, height, codec, rate, limits));
}

bool vavi_layout_usable(const vavi_layout& layout) { return usable_layout(layout); }

vavi_writer_ptr vavi_open_streams(const std::string& path, const vavi_layout& layout) {
    if (!usable_layout(layout)) {
        errno = EINVAL;
        return nullptr;
    }
    out_stream out = open_out_stream(path);
    if (!out.file) return nullptr;
    return open_layout(std::move(out), layout);
}

vavi_writer_ptr vavi_open_streams(out_stream out, const vavi_layout& layout) {
    if (!usable_layout(layout) || !out.file) {
        out.file.reset();  // closing the file must not overwrite errno
        errno = EINVAL;
        return nullptr;
    }
    return open_layout(std::move(out), layout);
}

namespace {

// Counts a chunk of `length` bytes with the size field `size` into the
// open RIFF chunk and the index, which has room for it.
void count_chunk(vavi_writer& writer, std::int32_t stream, std::int32_t size, std::int32_t length, bool key) {
    vavi_part_stream& ps = part_stream(writer, writer.parts.size() - 1, stream);
    ps.chunks += 1;
    ps.bytes += length;
    writer.parts.back().chunk_count += 1;
    const auto n = static_cast<std::uint64_t>(writer.index_count);
    const auto block = static_cast<std::size_t>(n / vavi_index_step);
    const auto slot = static_cast<std::size_t>(n % vavi_index_step);
    writer.index_sizes.blocks[block][slot] =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(size) | (key ? 0u : not_key_bit));
    if (!writer.index_streams.blocks.empty()) {
        writer.index_streams.blocks[block][slot] = static_cast<std::uint8_t>(stream);
    }
    writer.index_count += 1;
}

// vavi_add_chunk for any chunk: the checks one by one, a new RIFF chunk
// when the open one is full, a new block of the index.
vavi_add_result add_any_chunk(vavi_writer& writer, std::int32_t stream, const unsigned char* data,
                              std::int32_t length, bool key) {
    if (stream < 0 || stream >= static_cast<std::int32_t>(writer.streams.size())) return vavi_add_result::invalid;
    if (length < 0 || (data == nullptr && length > 0)) return vavi_add_result::invalid;
    std::int64_t field = writer.padding == vavi_padding::inside_to_four ? padded(length) : length;
    // The chunk's size field is 32-bit, and so is every index entry's; its
    // RIFF chunk needs room for the headers around it.
    if (field > vavi_max_chunk_bytes) return vavi_add_result::invalid;
    if (writer.index_count >= writer.limits.max_frames) return vavi_add_result::frame_limit;
    auto size = static_cast<std::int32_t>(field);
    if (!fits_open_part(writer, size)) {
        if (static_cast<std::int32_t>(writer.parts.size()) >= std::min(writer.limits.max_parts, writer.room_parts)) {
            return vavi_add_result::size_limit;
        }
        // Completing a RIFF chunk seeks back into the file: the writes
        // behind the stream are all done first, and after a failure among
        // them the file is left as it is for closing to cut back.
        writer.out.wait_for_sink();
        if (writer.out.error != 0) return vavi_add_result::write_failed;
        end_part(writer);
        begin_avix(writer);
    }
    if (!grow_index(writer)) return vavi_add_result::out_of_memory;
    count_chunk(writer, stream, size, length, key);

    out_stream& out = writer.out;
    const std::uint32_t id = writer.chunk_ids[static_cast<std::size_t>(stream)];
    // The chunk with its padding; what the stream's own writes would put
    // there.
    const auto chunk = static_cast<std::size_t>(chunk_span(size));
    // The chunk in one piece when the buffer has room for it, where the
    // writes below would not flush either (each flushes only when what it
    // adds would fill the buffer).
    if (unsigned char* at = out.claim(chunk)) {
        put_le32(at, id);
        put_le32(at + 4, static_cast<std::uint32_t>(size));
        if (length > 0) std::memcpy(at + 8, data, static_cast<std::size_t>(length));
        // At most three pad bytes: no call of the library for them.
        for (std::size_t i = 8 + static_cast<std::size_t>(length); i < chunk; ++i) at[i] = 0;
        return vavi_add_result::added;
    }
    // Piece by piece, each flushing the buffer where it would fill it.
    unsigned char code[4];
    put_le32(code, id);
    out.write(code, 4);
    write_int(out, size);
    out.write(data, static_cast<std::size_t>(length));
    static const unsigned char pad[4] = {0, 0, 0, 0};
    out.write(pad, chunk - 8 - static_cast<std::size_t>(length));
    return vavi_add_result::added;
}

}  // namespace

vavi_add_result vavi_add_chunk(vavi_writer& writer, std::int32_t stream, const unsigned char* data,
                               std::int32_t length, bool key) {
    // A small chunk of a valid stream where the open RIFF chunk, the block
    // of the index and the stream's buffer have room for it as they are:
    // what add_any_chunk does then, with the chunk's header, data and
    // padding assembled in three stores of eight bytes. The stores reach
    // up to small_chunk_span bytes into the buffer's free room; those past
    // the chunk are written over by what comes next.
    out_stream& out = writer.out;
    if (static_cast<std::uint32_t>(length) <= static_cast<std::uint32_t>(small_chunk) &&
        static_cast<std::uint32_t>(stream) < writer.stream_count && (data != nullptr || length == 0)) {
        const std::int32_t size = (length + writer.quick_pad) & ~writer.quick_pad;
        const std::int64_t span = (size + 9) & ~1;  // chunk_span(size) of a size of at most 16
        if (writer.quick_index < writer.quick_index_end && span <= writer.quick_room &&
            out.buffer.size() - out.used > small_chunk_span) {
            const small_data d = small_chunk_data(data, length);
            writer.quick_room -= span + writer.quick_entry_bytes;
            *writer.quick_index++ = static_cast<std::int32_t>(static_cast<std::uint32_t>(size) | (key ? 0u : not_key_bit));
            if (writer.quick_stream != nullptr) *writer.quick_stream++ = static_cast<std::uint8_t>(stream);
            writer.open_part_streams[stream].bytes += length;
            const std::uint32_t id = writer.chunk_ids[static_cast<std::size_t>(stream)];
            unsigned char* at = out.claim(static_cast<std::size_t>(span));
            put_le64(at, id | static_cast<std::uint64_t>(static_cast<std::uint32_t>(size)) << 32);
            put_le64(at + 8, d.first);
            put_le64(at + 16, d.second);
            return vavi_add_result::added;
        }
    }
    count_quick_chunks(writer);
    const vavi_add_result added = add_any_chunk(writer, stream, data, length, key);
    refresh_quick(writer);
    write_ahead(writer);
    return added;
}

void vavi_foresee_chunks(vavi_writer& writer, std::int64_t chunks, std::int64_t bytes, std::int64_t odd) {
    vavi_writer& w = writer;
    count_quick_chunks(w);
    w.ahead.on = false;
    if (chunks <= 0 || bytes < 0 || odd < 0 || w.streams.size() != 1 || w.padding != vavi_padding::riff ||
        w.parts.size() != 1 || w.out.error != 0 || w.out.sink == nullptr || !w.out.sink->takes_at() ||
        w.ahead.written > 0) {
        return;
    }
    // Every chunk of the first movi list in its place: its header, data and
    // RIFF pad byte.
    const std::int64_t end = w.out.tell() + 8 * chunks + bytes + odd;
    const std::int64_t entries = w.index_count + chunks;
    if (entries > w.limits.max_frames || end + index_bytes(entries) > w.limits.first_riff) return;
    // Worth it only where the idx1 is a large part of the file (chunks of a
    // few hundred bytes or less), and only where the bytes skipped until
    // the movi list reaches them cost nothing.
    if (256 * entries < end - w.out.tell() || !platform::holes_cost_nothing(w.out.file.get())) return;
    try {
        if (w.ahead.buffer.size() != w.out.buffer.size()) w.ahead.buffer.resize(w.out.buffer.size());
    } catch (const std::bad_alloc&) {
        return;
    }
    if (w.ahead.buffer.size() < 16) return;
    w.ahead.on = true;
    w.ahead.idx1_pos = end;
    w.ahead.offset = 4;
}

vavi_add_result vavi_add_frame(vavi_writer& writer, const unsigned char* data,
                               std::int32_t length) {
    return vavi_add_chunk(writer, 0, data, length, true);
}

vavi_frame_run vavi_begin_frame_run(vavi_writer& writer) {
    vavi_frame_run run;
    out_stream& out = writer.out;
    run.at = out.buffer.data() + out.used;
    // vavi_add_chunk's test: more than small_chunk_span bytes free.
    run.limit = out.buffer.size() > small_chunk_span ? out.buffer.data() + out.buffer.size() - small_chunk_span
                                                       : out.buffer.data();
    // Several streams keep a stream number for each chunk as well: those
    // take vavi_add_chunk's path.
    if (writer.stream_count == 0 || writer.quick_stream != nullptr) return run;
    run.index = writer.quick_index;
    run.index_end = writer.quick_index_end;
    run.room = writer.quick_room;
    run.entry_bytes = writer.quick_entry_bytes;
    run.id = writer.chunk_ids[0];
    run.pad = writer.quick_pad;
    static_assert(vavi_run_frame_max == small_chunk, "a run takes the chunks of the path for small chunks");
    return run;
}

void vavi_end_frame_run(vavi_writer& writer, const vavi_frame_run& run) {
    if (run.index == nullptr) return;
    writer.out.used = static_cast<std::size_t>(run.at - writer.out.buffer.data());
    writer.quick_index = run.index;
    writer.quick_room = run.room;
    writer.open_part_streams[0].bytes += run.bytes;
    write_ahead(writer);
}

namespace {

// Where the movi list of `part` ends when it holds its first `chunks` chunks.
std::int64_t movi_end(const vavi_writer& w, const vavi_part& part, std::int64_t chunks) {
    std::int64_t end = part.chunks_pos;
    for (std::int64_t i = 0; i < chunks; ++i) end += chunk_span(entry_size(w.index_sizes[part.first_chunk + i]));
    return end;
}

// Patches the size field at `size_pos` for a chunk that ends at `end`.
void patch_size(out_stream& out, std::int64_t size_pos, std::int64_t end) {
    out.seek(size_pos);
    write_int(out, static_cast<std::int32_t>(end - size_pos - 4));
}

// Makes `part`, the last one, hold its first `chunks` chunks and nothing
// after them; the counts follow.
void keep_chunks(vavi_writer& w, vavi_part& part, std::int64_t chunks) {
    part.chunk_count = chunks;
    w.index_count = part.first_chunk + chunks;
    refresh_quick(w);  // the small-chunk path works from the counts as they are now
    const std::size_t p = w.parts.size() - 1;
    // The counts start again; where the part's ixNN went stays known.
    for (std::int32_t s = 0; s < static_cast<std::int32_t>(w.streams.size()); ++s) {
        part_stream(w, p, s).chunks = 0;
        part_stream(w, p, s).bytes = 0;
    }
    for (std::int64_t i = part.first_chunk; i < w.index_count; ++i) {
        vavi_part_stream& ps = part_stream(w, p, stream_of(w, i));
        ps.chunks += 1;
        ps.bytes += entry_size(w.index_sizes[i]);
    }
}

// Writes the index and sizes of the last part behind its first `chunks`
// chunks, from where they end, and flushes; false when a write failed.
bool complete_last_part(vavi_writer& w, std::int64_t chunks) {
    out_stream& out = w.out;
    vavi_part& part = w.parts.back();
    keep_chunks(w, part, chunks);
    std::int64_t end = movi_end(w, part, chunks);
    out.flush();
    platform::truncate_file(out.file.get(), end);
    out.seek(end);
    end_part(w);
    out.flush();
    return out.error == 0;
}

// After a failed write, with nothing written since: turns the bytes that
// reached the disk into a complete file (see vesk_avi.h). Leaves the stream
// at the end of the file.
void cut_back(vavi_writer& w) {
    out_stream& out = w.out;
    const std::int64_t on_disk = out.written_end;
    out.resume_after_error();
    if (on_disk < w.parts.front().chunks_pos) {
        // Not even the header area is whole.
        platform::truncate_file(out.file.get(), 0);
        w.parts.clear();
        return;
    }
    // A RIFF chunk that was completed before the failure and whose end
    // reached the disk needs nothing more.
    std::int64_t closed_end = -1;
    for (;;) {
        vavi_part& last = w.parts.back();
        std::int64_t kept = 0;
        for (std::int64_t end = last.chunks_pos; kept < last.chunk_count; ++kept) {
            end += chunk_span(entry_size(w.index_sizes[last.first_chunk + kept]));
            if (end > on_disk) break;
        }
        if (closed_end >= 0 && closed_end <= on_disk && kept == last.chunk_count) {
            keep_chunks(w, last, kept);
            out.flush();
            platform::truncate_file(out.file.get(), closed_end);
            out.seek(closed_end);
            return;
        }
        // An AVIX chunk keeps at least one chunk, or goes.
        bool empty_avix = w.parts.size() > 1 && (last.chunks_pos > on_disk || kept == 0);
        if (!empty_avix && complete_last_part(w, kept)) return;
        out.resume_after_error();
        if (!empty_avix && w.parts.size() == 1) {
            // No room for idx1: a file without one, which says so.
            std::int64_t end = movi_end(w, last, kept);
            platform::truncate_file(out.file.get(), end);
            w.main_header.flags &= ~has_index_flag;
            patch_size(out, last.movi_size_pos, end);
            patch_size(out, last.riff_size_pos, end);
            out.seek(end);
            return;
        }
        if (!empty_avix) {
            // No room for the ixNN behind all the chunks that reached the
            // disk: as many of the last ones give way as it takes for them
            // to fit into the bytes that are there.
            std::int64_t room_end = movi_end(w, last, kept);
            std::int64_t chunks = kept;
            while (chunks > 0 && movi_end(w, last, chunks) + std_index_bytes(w, chunks) > room_end) --chunks;
            if (chunks > 0) {
                keep_chunks(w, last, chunks);
                out.seek(movi_end(w, last, chunks));
                end_part(w);
                std::int64_t end = out.tell();
                out.flush();
                platform::truncate_file(out.file.get(), end);
                if (out.error == 0) return;
                out.resume_after_error();
            }
        }
        closed_end = chunk_pos(last.riff_size_pos);
        w.parts.pop_back();
    }
}

}  // namespace

int vavi_close(vavi_writer_ptr writer) {
    if (!writer) return EINVAL;
    vavi_writer& w = *writer;
    count_quick_chunks(w);
    out_stream& out = w.out;
    if (out.error == 0) {
        end_part(w);
        out.flush();
    }
    // Everything taken by a sink has reached the file or failed.
    out.wait_for_sink();
    int failure = out.error;
    if (failure != 0) {
        cut_back(w);
        if (w.parts.empty()) {
            out.close();
            return failure;
        }
    }
    std::int64_t file_end = out.tell();

    // The header area is rewritten in place with the final counts: avih
    // counts the frames of the first RIFF chunk, each stream all of its own.
    count_lengths(w);
    std::int32_t video = first_video(w);
    w.main_header.total_frames = video < 0 ? 0 : static_cast<std::int32_t>(part_stream(w, 0, video).chunks);
    out.seek(header_area_start);
    write_header_area(out, writer_header(w));
    out.seek(file_end);
    // Entries written ahead past the end the file has after all (the movi
    // list ended before the place foreseen) go.
    if (w.ahead.furthest > file_end && out.error == 0) {
        errno = 0;
        if (!platform::truncate_file(out.file.get(), file_end)) out.error = errno != 0 ? errno : EIO;
    }
    w.index_sizes = {};
    w.index_streams = {};
    int closed = out.close();
    return failure != 0 ? failure : closed;
}

void vavi_writer_deleter::operator()(vavi_writer* writer) const noexcept { std::default_delete<vavi_writer>()(writer); }

int vavi_error(const vavi_writer& writer) { return writer.out.error; }

const avi_stream_header& vavi_stream_header(const vavi_writer& writer, std::int32_t stream) {
    return writer.streams[static_cast<std::size_t>(stream)].header;
}

void vavi_set_stream_start(vavi_writer& writer, std::int32_t stream, std::int32_t start) {
    writer.streams[static_cast<std::size_t>(stream)].header.start = start;
}

std::int64_t vavi_chunk_count(const vavi_writer& writer) {
    return writer.index_count + (writer.quick_index - writer.quick_counted);
}

vavi_output vavi_output_of(const vavi_writer& writer) { return {writer.out.file.get(), writer.out.buffer.size()}; }

void vavi_attach_sink(vavi_writer& writer, block_sink& sink) { writer.out.sink = &sink; }

void vavi_flush(vavi_writer& writer) { writer.out.flush(); }
