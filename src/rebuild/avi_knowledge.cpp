#include "rebuild/avi_knowledge.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Little-endian fields of a record that may be cut short: a field not
// wholly inside the bytes reads as zero.
struct field_reader {
    const unsigned char* data;
    std::size_t length;

    std::uint32_t u32(std::size_t at) const {
        if (at + 4 > length) return 0;
        return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
               static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
    }
    std::uint16_t u16(std::size_t at) const {
        if (at + 2 > length) return 0;
        return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
    }
    std::uint64_t u64(std::size_t at) const {
        return static_cast<std::uint64_t>(u32(at)) | static_cast<std::uint64_t>(u32(at + 4)) << 32;
    }
    std::int32_t s32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
    std::int16_t s16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
    void chars(std::size_t at, char (&out)[4]) const {
        if (at + 4 <= length) std::memcpy(out, data + at, 4);
    }
};

field_reader reader(const unsigned char* data, std::size_t length) {
    return {data, data != nullptr ? length : 0};
}

}  // namespace

std::uint16_t wave_format_record::real_format_tag() const {
    if (extensible) return static_cast<std::uint16_t>(sub_format[0] | sub_format[1] << 8);
    return format_tag;
}

main_header_record parse_main_header(const unsigned char* data, std::size_t length) {
    field_reader f = reader(data, length);
    main_header_record m;
    m.micro_sec_per_frame = f.u32(0);
    m.max_bytes_per_sec = f.u32(4);
    m.padding_granularity = f.u32(8);
    m.flags = f.u32(12);
    m.total_frames = f.u32(16);
    m.initial_frames = f.u32(20);
    m.streams = f.u32(24);
    m.suggested_buffer_size = f.u32(28);
    m.width = f.u32(32);
    m.height = f.u32(36);
    m.present = std::min(f.length, main_header_record::full_size);
    return m;
}

stream_header_record parse_stream_header(const unsigned char* data, std::size_t length) {
    field_reader f = reader(data, length);
    stream_header_record h;
    f.chars(0, h.type);
    f.chars(4, h.handler);
    h.flags = f.u32(8);
    h.priority = f.u16(12);
    h.language = f.u16(14);
    h.initial_frames = f.u32(16);
    h.scale = f.u32(20);
    h.rate = f.u32(24);
    h.start = f.u32(28);
    h.length = f.u32(32);
    h.suggested_buffer_size = f.u32(36);
    h.quality = f.u32(40);
    h.sample_size = f.u32(44);
    h.frame_left = f.s16(48);
    h.frame_top = f.s16(50);
    h.frame_right = f.s16(52);
    h.frame_bottom = f.s16(54);
    h.present = std::min(f.length, stream_header_record::full_size);
    return h;
}

bitmap_info_record parse_bitmap_info(const unsigned char* data, std::size_t length) {
    field_reader f = reader(data, length);
    bitmap_info_record b;
    b.header_size = f.u32(0);
    b.width = f.s32(4);
    b.height = f.s32(8);
    b.planes = f.u16(12);
    b.bit_count = f.u16(14);
    f.chars(16, b.compression);
    b.image_size = f.u32(20);
    b.x_pels_per_meter = f.s32(24);
    b.y_pels_per_meter = f.s32(28);
    b.colors_used = f.u32(32);
    b.colors_important = f.u32(36);
    b.present = std::min(f.length, bitmap_info_record::full_size);
    if (f.length > bitmap_info_record::full_size) {
        b.extra.assign(data + bitmap_info_record::full_size, data + f.length);
    }
    return b;
}

wave_format_record parse_wave_format(const unsigned char* data, std::size_t length) {
    field_reader f = reader(data, length);
    wave_format_record w;
    w.format_tag = f.u16(0);
    w.channels = f.u16(2);
    w.samples_per_sec = f.u32(4);
    w.avg_bytes_per_sec = f.u32(8);
    w.block_align = f.u16(12);
    w.bits_per_sample = f.u16(14);
    w.extra_size = f.u16(16);
    w.present = std::min(f.length, wave_format_record::full_size);
    if (f.length > wave_format_record::full_size) {
        std::size_t n = std::min<std::size_t>(f.length - wave_format_record::full_size, w.extra_size);
        w.extra.assign(data + wave_format_record::full_size, data + wave_format_record::full_size + n);
    }
    if (w.format_tag == 0xFFFE && w.extra.size() >= 22) {
        field_reader x = reader(w.extra.data(), w.extra.size());
        w.extensible = true;
        w.valid_bits_per_sample = x.u16(0);
        w.channel_mask = x.u32(2);
        std::memcpy(w.sub_format, w.extra.data() + 6, 16);
    }
    return w;
}

namespace {

constexpr std::uint32_t keyframe_flag = 0x10;      // AVIIF_KEYFRAME of an idx1 entry
constexpr std::uint32_t delta_size_bit = 0x80000000u;  // of an ixNN entry's size: not a key frame
constexpr std::size_t index_block_bytes = 1 << 16;

// An index chunk met on the walk, read once the chunk list is complete
// (an index may come before or after the chunks it describes).
struct index_place {
    std::int64_t offset = 0;
    std::uint32_t present = 0;
    chunk_class kind = chunk_class::idx1;
    std::int64_t movi_base = -1;  // for idx1: the "movi" type field of the list before it
};

// Where the pass is inside a header list.
struct header_state {
    int copy = -1;  // index into headers, -1 outside any
    std::int64_t hdrl_end = -1;
    int stream = -1;  // index into the copy's streams, -1 outside a strl
    std::int64_t strl_end = -1;
    std::int64_t odml_end = -1;
};

std::int64_t list_end(const walked_chunk& c) { return c.offset + 8 + static_cast<std::int64_t>(c.size); }

bool same4(const char* a, const char* b) { return std::memcmp(a, b, 4) == 0; }

struct pass {
    byte_source& source;
    avi_knowledge& k;
    header_state h;
    std::vector<index_place> indexes;
    std::int64_t movi_base = -1;
    std::vector<unsigned char> payload;

    // The payload bytes of `c` that are there, at most `cap`.
    const std::vector<unsigned char>& read_payload(const walked_chunk& c, std::size_t cap) {
        std::size_t n = std::min<std::size_t>(c.present, cap);
        payload.resize(n);
        payload.resize(copy_bytes(source, c.offset + 8, payload.data(), n));
        return payload;
    }

    header_copy* current_copy() { return h.copy >= 0 ? &k.headers[static_cast<std::size_t>(h.copy)] : nullptr; }

    stream_description* current_stream() {
        header_copy* copy = current_copy();
        return copy != nullptr && h.stream >= 0 ? &copy->streams[static_cast<std::size_t>(h.stream)] : nullptr;
    }

    void leave_lists_before(std::int64_t at) {
        if (h.strl_end >= 0 && at >= h.strl_end) {
            h.stream = -1;
            h.strl_end = -1;
        }
        if (h.odml_end >= 0 && at >= h.odml_end) h.odml_end = -1;
        if (h.hdrl_end >= 0 && at >= h.hdrl_end) {
            h.copy = -1;
            h.hdrl_end = -1;
        }
    }

    bool new_copy(std::int64_t offset, bool found_hdrl) {
        if (k.headers.size() >= max_header_copies) return false;
        header_copy copy;
        copy.offset = offset;
        copy.found_hdrl = found_hdrl;
        copy.damaged = !found_hdrl;
        k.headers.push_back(std::move(copy));
        h.copy = static_cast<int>(k.headers.size() - 1);
        return true;
    }

    void on_list(const walked_chunk& c) {
        if (same4(c.list_type, "hdrl")) {
            h = header_state{};
            if (new_copy(c.offset, true)) h.hdrl_end = list_end(c);
            if (c.truncated && current_copy() != nullptr) current_copy()->damaged = true;
        } else if (same4(c.list_type, "strl")) {
            // A stream list without its header list around it still tells
            // about its stream: it starts a copy of its own.
            if (current_copy() == nullptr) {
                if (!new_copy(c.offset, false)) return;
                h.hdrl_end = -1;
            }
            header_copy& copy = *current_copy();
            if (copy.streams.size() >= max_streams_per_header) return;
            copy.streams.emplace_back();
            h.stream = static_cast<int>(copy.streams.size() - 1);
            h.strl_end = list_end(c);
            if (c.truncated) copy.streams.back().damaged = copy.damaged = true;
        } else if (same4(c.list_type, "odml")) {
            if (current_copy() != nullptr) h.odml_end = list_end(c);
        } else if (same4(c.list_type, "movi")) {
            movi_base = c.offset + 8;
            h = header_state{};
        }
    }

    void on_header_part(const walked_chunk& c) {
        header_copy* copy = current_copy();
        if (copy == nullptr) return;
        stream_description* s = current_stream();
        bool cut = c.truncated;
        if (same4(c.id, "avih") && s == nullptr) {
            const auto& p = read_payload(c, main_header_record::full_size);
            copy->main = parse_main_header(p.data(), p.size());
            copy->has_main_header = true;
            cut = cut || copy->main.present < main_header_record::full_size;
        } else if (same4(c.id, "dmlh") && h.odml_end >= 0) {
            const auto& p = read_payload(c, 4);
            copy->has_odml = p.size() >= 4;
            if (copy->has_odml) copy->odml_total_frames = reader(p.data(), p.size()).u32(0);
            cut = cut || !copy->has_odml;
        } else if (s != nullptr && same4(c.id, "strh")) {
            const auto& p = read_payload(c, stream_header_record::full_size);
            s->header = parse_stream_header(p.data(), p.size());
            s->has_header = true;
            // Some writers leave the frame rectangle out (48 bytes).
            cut = cut || !s->header.has_sample_size();
        } else if (s != nullptr && same4(c.id, "strf")) {
            s->format = read_payload(c, max_format_bytes);
            s->has_format = true;
            s->format_cut = c.truncated || s->format.size() < c.size;
            cut = cut || s->format_cut;
        } else if (s != nullptr && same4(c.id, "strn")) {
            const auto& p = read_payload(c, 256);
            auto nul = std::find(p.begin(), p.end(), 0);
            s->name.assign(p.begin(), nul);
        } else {
            return;
        }
        if (cut) {
            copy->damaged = true;
            if (s != nullptr) s->damaged = true;
        }
    }

    void on_super_index(const walked_chunk& c) {
        stream_description* s = current_stream();
        if (s == nullptr) return;
        const auto& p = read_payload(c, 24 + 16 * max_super_index_entries);
        field_reader f = reader(p.data(), p.size());
        // wLongsPerEntry 4, bIndexType 0 (an index of indexes).
        if (p.size() < 24 || f.u16(0) != 4 || p[3] != 0) {
            s->damaged = current_copy()->damaged = true;
            return;
        }
        std::uint32_t in_use = f.u32(4);
        f.chars(8, s->super_index_chunk);
        s->super_index.clear();
        for (std::size_t i = 0; i < in_use && 24 + 16 * (i + 1) <= p.size(); ++i) {
            std::size_t at = 24 + 16 * i;
            s->super_index.push_back({f.u64(at), f.u32(at + 8), f.u32(at + 12)});
        }
        if (s->super_index.size() < in_use || c.truncated) s->damaged = current_copy()->damaged = true;
    }

    void on_chunk(const walked_chunk& c) {
        leave_lists_before(c.offset);
        switch (c.kind) {
        case chunk_class::riff:
            h = header_state{};
            break;
        case chunk_class::list:
            on_list(c);
            break;
        case chunk_class::header_part:
            on_header_part(c);
            break;
        case chunk_class::indx:
            on_super_index(c);
            break;
        case chunk_class::idx1:
        case chunk_class::ix:
            if (c.present >= 8) indexes.push_back({c.offset, c.present, c.kind, movi_base});
            break;
        case chunk_class::video_frame:
        case chunk_class::audio:
        case chunk_class::palette:
        case chunk_class::text:
            if (c.truncated) {
                ++k.truncated_chunks;
                if (c.stream >= 0 && c.stream < 100) ++k.truncated_of_stream[static_cast<std::size_t>(c.stream)];
            } else {
                stream_chunk s;
                s.offset = c.offset;
                s.size = c.size;
                s.stream = static_cast<std::uint8_t>(c.stream);
                s.kind = c.kind;
                s.resynced = c.resynced;
                s.loose_end = c.loose_end;
                k.chunks.push_back(s);
            }
            break;
        default:
            break;
        }
    }

    // The listed chunk with its header at `offset`, or null.
    stream_chunk* chunk_at(std::int64_t offset) {
        auto it = std::lower_bound(k.chunks.begin(), k.chunks.end(), offset,
                                   [](const stream_chunk& c, std::int64_t o) { return c.offset < o; });
        return it != k.chunks.end() && it->offset == offset ? &*it : nullptr;
    }

    // Marks the chunk at `offset` when it is of the stream and id the index
    // entry names; true when it did.
    bool flag(std::int64_t offset, const unsigned char id[4], bool key) {
        stream_chunk* c = chunk_at(offset);
        chunk_class kind;
        int stream;
        if (c == nullptr || !classify_chunk_id(id, false, kind, stream)) return false;
        if (c->kind != kind || c->stream != stream) return false;
        c->key = key ? key_flag::key : key_flag::delta;
        return true;
    }

    // Visits the idx1 entries of `place` in blocks.
    template <typename Visit>
    void for_each_idx1_entry(const index_place& place, Visit visit) {
        std::vector<unsigned char> block(index_block_bytes);
        std::int64_t count = place.present / 16;
        for (std::int64_t first = 0; first < count;) {
            std::int64_t n = std::min<std::int64_t>(count - first, index_block_bytes / 16);
            std::size_t got = copy_bytes(source, place.offset + 8 + first * 16, block.data(),
                                         static_cast<std::size_t>(n) * 16);
            n = static_cast<std::int64_t>(got / 16);
            if (n == 0) return;
            for (std::int64_t i = 0; i < n; ++i) {
                if (!visit(first + i, block.data() + i * 16)) return;
            }
            first += n;
        }
    }

    // How many of the sampled entries find their chunk (id and size) when
    // offsets count from `base`: among the listed chunks, or, with
    // `look_in_input`, also as a header in the input that the walk did
    // not list.
    int base_score(const std::vector<std::array<unsigned char, 16>>& sample, std::int64_t base, bool look_in_input) {
        int score = 0;
        for (const auto& e : sample) {
            field_reader f = reader(e.data(), 16);
            std::int64_t at = base + f.u32(8);
            const stream_chunk* c = chunk_at(at);
            chunk_class kind;
            int stream;
            classify_chunk_id(e.data(), false, kind, stream);
            if (c != nullptr && c->size == f.u32(12) && c->kind == kind && c->stream == stream) {
                ++score;
                continue;
            }
            if (!look_in_input) continue;
            unsigned char expected[8];
            std::memcpy(expected, e.data(), 4);
            std::memcpy(expected + 4, e.data() + 12, 4);
            if (bytes_equal(source, at, expected, 8)) ++score;
        }
        return score;
    }

    // The offset that idx1 entry offsets count from: the "movi" type field
    // (the usual), the start of the file (some writers), or, where the movi
    // list's header is lost, one found by matching entries to the chunks
    // the walk listed (below zero where the file lost its start). The one
    // under which most of the sampled entries find their chunk wins, if at
    // least two do; false when none does.
    bool idx1_base(const index_place& place, std::int64_t& best) {
        std::int64_t count = place.present / 16;
        constexpr int samples = 32;
        std::vector<std::array<unsigned char, 16>> sample;
        for (int i = 0; i < samples && count > 0; ++i) {
            std::array<unsigned char, 16> e{};
            std::int64_t at = place.offset + 8 + (count - 1) * i / (samples - 1) * 16;
            if (copy_bytes(source, at, e.data(), 16) != 16) continue;
            chunk_class kind;
            int stream;
            if (classify_chunk_id(e.data(), false, kind, stream) && is_stream_data(kind)) sample.push_back(e);
        }
        if (sample.empty()) return false;

        std::vector<std::int64_t> bases;
        if (place.movi_base >= 0) bases.push_back(place.movi_base);
        bases.push_back(0);
        const std::size_t fixed_bases = bases.size();
        // Entries of the id and size of one listed chunk give bases. The
        // largest of the first few chunks is the likeliest to have an
        // entry of its own size only (audio chunks often share one size).
        if (!k.chunks.empty()) {
            const stream_chunk* ref = &k.chunks.front();
            for (std::size_t i = 0; i < k.chunks.size() && i < 256; ++i) {
                if (k.chunks[i].size > ref->size) ref = &k.chunks[i];
            }
            for_each_idx1_entry(place, [&](std::int64_t, const unsigned char* e) {
                field_reader f = reader(e, 16);
                chunk_class kind;
                int stream;
                if (f.u32(12) == ref->size && classify_chunk_id(e, false, kind, stream) && kind == ref->kind &&
                    stream == ref->stream) {
                    bases.push_back(ref->offset - f.u32(8));
                }
                return bases.size() < 66;
            });
        }
        // One match can be chance (the first listed chunk's own entry gives
        // a base that it alone fits); two are not.
        bool found = false;
        int best_score = sample.size() >= 2 ? 1 : 0;
        for (std::size_t i = 0; i < bases.size(); ++i) {
            // The usual bases are also checked in the input itself; the
            // ones found from the list are checked against it alone.
            std::int64_t b = bases[i];
            int s = base_score(sample, b, i < fixed_bases);
            if (s > best_score) {
                best = b;
                best_score = s;
                found = true;
            }
        }
        return found;
    }

    void read_idx1(const index_place& place) {
        std::int64_t base = 0;
        if (!idx1_base(place, base)) return;
        for_each_idx1_entry(place, [&](std::int64_t, const unsigned char* e) {
            field_reader f = reader(e, 16);
            if (flag(base + f.u32(8), e, (f.u32(4) & keyframe_flag) != 0)) ++k.keys_from_idx1;
            return true;
        });
    }

    // An OpenDML standard index: a 24-byte header (entry size in 32-bit
    // words, sub-type, type 1 = index of chunks, entries in use, chunk id,
    // 64-bit base offset) and then per chunk the offset of its data from
    // the base and its size, whose top bit marks a chunk that is no key
    // frame.
    void read_ix(const index_place& place) {
        unsigned char head[24];
        if (place.present < 24 || copy_bytes(source, place.offset + 8, head, 24) != 24) return;
        field_reader f = reader(head, 24);
        std::uint16_t words = f.u16(0);
        if ((words != 2 && words != 3) || head[3] != 1) return;
        const std::size_t entry = 4u * words;
        std::int64_t count =
            std::min<std::int64_t>(f.u32(4), (static_cast<std::int64_t>(place.present) - 24) / static_cast<std::int64_t>(entry));
        if (f.u64(12) > static_cast<std::uint64_t>(k.input_size)) return;  // points at no byte of the input
        auto base = static_cast<std::int64_t>(f.u64(12));
        unsigned char id[4];
        std::memcpy(id, head + 8, 4);
        std::vector<unsigned char> block(index_block_bytes / entry * entry);
        for (std::int64_t first = 0; first < count;) {
            std::int64_t n = std::min<std::int64_t>(count - first, static_cast<std::int64_t>(block.size() / entry));
            std::size_t got = copy_bytes(source, place.offset + 32 + first * static_cast<std::int64_t>(entry),
                                         block.data(), static_cast<std::size_t>(n) * entry);
            n = static_cast<std::int64_t>(got / entry);
            if (n == 0) return;
            for (std::int64_t i = 0; i < n; ++i) {
                field_reader e = reader(block.data() + static_cast<std::size_t>(i) * entry, entry);
                std::uint32_t size = e.u32(4);
                if (flag(base + e.u32(0) - 8, id, (size & delta_size_bit) == 0)) ++k.keys_from_ix;
            }
            first += n;
        }
    }
};

}  // namespace

avi_knowledge gather_avi_knowledge(byte_source& source) {
    avi_knowledge k;
    k.input_size = source.size;
    pass p{source, k, {}, {}, -1, {}};
    chunk_walker w = start_walk(source);
    walked_chunk c;
    while (next_chunk(w, c)) p.on_chunk(c);
    k.skipped_bytes = w.skipped_bytes;
    k.resyncs = w.resyncs;
    // The older index first: where both speak, the OpenDML one has the last word.
    for (const index_place& place : p.indexes) {
        if (place.kind == chunk_class::idx1) {
            ++k.idx1_chunks;
            p.read_idx1(place);
        }
    }
    for (const index_place& place : p.indexes) {
        if (place.kind == chunk_class::ix) {
            ++k.ix_chunks;
            p.read_ix(place);
        }
    }
    k.read_error = source.error;
    return k;
}
