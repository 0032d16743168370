#include "rebuild/avi_knowledge.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/little_endian.h"
#include "base/platform.h"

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
    std::int64_t base = 0;        // for idx1: what its offsets count from, once found
    bool read = false;            // its entries were read: for idx1, a base was found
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

// Of a run of stream chunks the walker took: the largest and whether they
// adjoin.
struct stepped_span {
    std::uint32_t largest = 0;
    bool adjoining = false;
};

struct pass {
    byte_source& source;
    avi_knowledge& k;
    header_state h;
    std::vector<index_place> indexes;
    std::int64_t movi_base = -1;
    std::vector<unsigned char> payload;
    // The walk found a chunk by scanning that is no stream chunk (a LIST
    // rec, JUNK, an index): the next stream chunk is the first behind the
    // damage, and is marked as found by scanning too.
    bool resync_pending = false;
    // Stream chunks an index lists in the input where no header is left
    // (zeroed, overwritten): by offset, with their stream.
    struct lost_chunk {
        std::int64_t offset;
        std::uint32_t size;
        int stream;
        chunk_class kind;
        bool key;
    };
    std::vector<lost_chunk> lost;
    // How many stream chunks of each stream the idx1 and the OpenDML
    // indexes list: no more of a stream can be lost than its index lists
    // beyond the chunks the walk found.
    std::vector<std::int64_t> listed_by_idx1 = std::vector<std::int64_t>(avi_max_streams);
    std::vector<std::int64_t> listed_by_ix = std::vector<std::int64_t>(avi_max_streams);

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
            if (copy->has_odml) copy->odml_total_frames = le_fields(p.data(), p.size()).u32(0);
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
        le_fields f(p.data(), p.size());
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
        if (c.resynced && !is_stream_data(c.kind)) resync_pending = true;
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
                if (c.stream >= 0 && c.stream < avi_max_streams) ++k.truncated_of_stream[static_cast<std::size_t>(c.stream)];
            } else {
                add_stream_chunk(c.offset, c.size, static_cast<std::uint8_t>(c.stream), c.kind, c.resynced, c.loose_end,
                                 c.noise_behind);
            }
            break;
        default:
            break;
        }
    }

    // A whole stream chunk, into the list and its census.
    void add_stream_chunk(std::int64_t offset, std::uint32_t size, std::uint8_t stream, chunk_class kind, bool resynced,
                          bool loose_end, bool noise_behind) {
        count_in_census(k.census, list_stream_chunk(offset, size, stream, kind, resynced, loose_end, noise_behind));
    }

    // A whole stream chunk, into the list alone (inline: on runs of tiny
    // chunks it is the knowledge pass's step).
    [[gnu::always_inline]] stream_chunk list_stream_chunk(std::int64_t offset, std::uint32_t size, std::uint8_t stream,
                                                          chunk_class kind, bool resynced, bool loose_end,
                                                          bool noise_behind) {
        stream_chunk s;
        s.offset = offset;
        s.size = size;
        s.stream = stream;
        s.kind = kind;
        s.resynced = resynced || resync_pending;
        s.loose_end = loose_end;
        s.noise_behind = noise_behind;
        s.opens_movi = movi_base >= 0 && offset == movi_base + 4;
        k.chunks.push_back(s);
        resync_pending = false;
        return s;
    }

    // The `n` stream chunks the walker took in step on their headers
    // alone: as on_chunk takes each. The lists they lie past are left
    // once, at the last, for nothing in between looks at them. Returns the
    // largest of them and whether they follow each other with no byte
    // between (each where the one before ends, pad byte included).
    stepped_span on_stepped(const stepped_chunk* run, std::size_t n) {
        leave_lists_before(run[n - 1].offset);
        // None of them opens the movi list nor follows a resync (the usual
        // case): into the list in a run.
        const std::int64_t movi_chunk = movi_base >= 0 ? movi_base + 4 : -1;
        if (!resync_pending && (movi_chunk < run[0].offset || movi_chunk > run[n - 1].offset)) {
            k.chunks.push_stepped(run, n);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                list_stream_chunk(run[i].offset, run[i].size, run[i].stream, run[i].kind, false, false, false);
            }
        }
        // Counted by stretches of one stream and kind (no key flag is known
        // yet), in registers rather than a step a chunk through memory.
        stepped_span span;
        std::int64_t spans = 0;  // of the chunks, headers and pad bytes included
        for (std::size_t i = 0; i < n;) {
            const std::uint8_t nn = run[i].stream;
            const chunk_class kind = run[i].kind;
            census_run counted;
            for (; i < n && run[i].stream == nn && run[i].kind == kind; ++i) {
                counted.chunks += 1;
                counted.bytes += run[i].size;
                counted.with_bytes += run[i].size != 0 ? 1 : 0;
                counted.largest = std::max(counted.largest, run[i].size);
                counted.odd += run[i].size & 1;
            }
            count_in_census(k.census, nn, kind, counted);
            span.largest = std::max(span.largest, counted.largest);
            spans += 8 * counted.chunks + counted.bytes + counted.odd;
        }
        const stepped_chunk& last = run[n - 1];
        span.adjoining = last.offset + 8 + last.size + (last.size & 1) - run[0].offset == spans;
        return span;
    }

    // Marks the chunk at `offset` when it is of the stream and id the index
    // entry names; true when it did. An entry that finds its chunk with
    // another size, or finds none where the input holds its chunk's id,
    // is one the walk disagrees with.
    bool flag(std::int64_t offset, const unsigned char id[4], std::uint32_t size, bool key) {
        const stream_chunk* before = flagged.seek(offset);
        const stream_chunk* c = before != nullptr && before->offset == offset ? before : nullptr;
        chunk_class kind;
        int stream;
        if (!classify_chunk_id(id, false, kind, stream) || !is_stream_data(kind)) return false;
        if (c == nullptr || c->kind != kind || c->stream != stream) {
            if (offset >= 0 && bytes_equal(source, offset, id, 4)) {
                ++disagreements;
            } else if (c == nullptr && offset >= 0 && offset + 8 + static_cast<std::int64_t>(size) <= source.size &&
                       !(before != nullptr && before->offset + 8 + static_cast<std::int64_t>(before->size) > offset)) {
                // No listed chunk's bytes (header and payload) hold `offset`.
                lost.push_back({offset, size, stream, kind, key});
            }
            return false;
        }
        if (c->size != size) ++disagreements;
        const bool was_key = c->key == key_flag::key;
        k.chunks.set_key(flagged.index(), key ? key_flag::key : key_flag::delta);
        if (c->kind == chunk_class::video_frame && c->stream < avi_max_streams) {
            k.census.streams[c->stream].key_frames += static_cast<int>(key) - static_cast<int>(was_key);
        }
        return true;
    }
    // The chunks the index entries flag, found in the order the entries
    // come: mostly in file order.
    chunk_list::finder flagged{k.chunks};

    // Index entries that the walk's chunks disagree with.
    std::int64_t disagreements = 0;

    // Visits the idx1 entries of `place` in blocks.
    template <typename Visit>
    void for_each_idx1_entry(const index_place& place, Visit visit) {
        std::vector<unsigned char> block(index_block_bytes);
        std::int64_t count = place.present / 16;
        for (std::int64_t first = 0; first < count && platform::interrupt_signal() == 0;) {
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

    // How many of the sampled entries find their chunk when offsets count
    // from `base`: among the listed chunks (id and size), or, with
    // `look_in_input`, also as a header of its id in the input that the
    // walk did not list.
    int base_score(const std::vector<std::array<unsigned char, 16>>& sample, std::int64_t base, bool look_in_input) {
        int score = 0;
        chunk_list::finder listed(k.chunks);
        for (const auto& e : sample) {
            le_fields f(e.data(), 16);
            std::int64_t at = base + f.u32(8);
            const stream_chunk* c = listed.at(at);
            chunk_class kind;
            int stream;
            classify_chunk_id(e.data(), false, kind, stream);
            if (c != nullptr && c->size == f.u32(12) && c->kind == kind && c->stream == stream) {
                ++score;
                continue;
            }
            // In the input, the chunk's id is enough: its size field may
            // be the one that lies. (Not inside an index, whose entries
            // each start with a chunk's id, sixteen bytes apart: under a
            // wrong base, entries of evenly placed chunks land on them.)
            if (look_in_input && !in_an_index(at) && bytes_equal(source, at, e.data(), 4)) ++score;
        }
        return score;
    }

    // `at` lies in one of the index chunks the walk met, header or entries.
    bool in_an_index(std::int64_t at) const {
        return std::any_of(indexes.begin(), indexes.end(), [&](const index_place& i) {
            return at >= i.offset && at < i.offset + 8 + static_cast<std::int64_t>(i.present);
        });
    }

    // Where a few chunks are left among many listed, the sample may miss
    // all but one of them: every entry is then tried under the usual
    // bases against the listed chunks (id and size), and the one that at
    // least two fit, the most, wins.
    bool usual_base_by_every_entry(const index_place& place, const std::vector<std::int64_t>& bases,
                                   std::size_t usual, std::int64_t& best) {
        std::vector<std::int64_t> score(usual);
        std::vector<chunk_list::finder> listed(usual, chunk_list::finder(k.chunks));  // one for each base
        for_each_idx1_entry(place, [&](std::int64_t, const unsigned char* e) {
            le_fields f(e, 16);
            chunk_class kind;
            int stream;
            if (!classify_chunk_id(e, false, kind, stream) || !is_stream_data(kind)) return true;
            for (std::size_t i = 0; i < usual; ++i) {
                const stream_chunk* c = listed[i].at(bases[i] + f.u32(8));
                if (c != nullptr && c->size == f.u32(12) && c->kind == kind && c->stream == stream) ++score[i];
            }
            return true;
        });
        std::int64_t best_score = 1;
        bool found = false;
        for (std::size_t i = 0; i < usual; ++i) {
            if (score[i] > best_score) {
                best = bases[i];
                best_score = score[i];
                found = true;
            }
        }
        return found;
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
            stream_chunk ref = k.chunks.front();
            std::size_t looked = 0;
            for (auto c = k.chunks.begin(); c != k.chunks.end() && looked < 256; ++c, ++looked) {
                if (c->size > ref.size) ref = *c;
            }
            for_each_idx1_entry(place, [&](std::int64_t, const unsigned char* e) {
                le_fields f(e, 16);
                chunk_class kind;
                int stream;
                if (f.u32(12) == ref.size && classify_chunk_id(e, false, kind, stream) && kind == ref.kind &&
                    stream == ref.stream) {
                    bases.push_back(ref.offset - f.u32(8));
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
            // ones found from the list are checked against it alone, and
            // only where neither usual one holds: where chunks of one size
            // follow each other evenly (raw video and PCM), a base shifted
            // by a few of them fits as many chunks as the true one.
            if (i == fixed_bases && (found || usual_base_by_every_entry(place, bases, fixed_bases, best))) {
                found = true;
                break;
            }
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

    void read_idx1(index_place& place) {
        if (!idx1_base(place, place.base)) return;
        place.read = true;
        k.idx1_entries += place.present / 16;
        // The first listed chunk of each stream, and what the index lists
        // of the stream before it.
        std::vector<std::int64_t> first(avi_max_streams, -1);  // its offset
        for (const stream_chunk& c : k.chunks) {
            if (c.stream < first.size() && first[c.stream] < 0) first[c.stream] = c.offset;
        }
        std::vector<lost_start> before(avi_max_streams);
        std::vector<bool> done(avi_max_streams, false);
        visit_idx1(place, [&](std::int64_t offset, const unsigned char* id, std::uint32_t size, bool key) {
            const bool found = flag(offset, id, size, key);
            if (found) ++k.keys_from_idx1;
            chunk_class kind;
            int stream;
            if (!classify_chunk_id(id, false, kind, stream) || !is_stream_data(kind)) return;
            const std::size_t nn = static_cast<std::size_t>(stream);
            ++listed_by_idx1[nn];
            if (done[nn]) return;
            if (found) {
                done[nn] = true;
                before[nn].known = offset == first[nn];  // the chunk flagged is the stream's first
            } else {
                before[nn].chunks += 1;
                before[nn].bytes += size;
            }
        });
        for (std::size_t nn = 0; nn < before.size(); ++nn) {
            if (before[nn].known && !k.lost_before[nn].known) k.lost_before[nn] = before[nn];
        }
    }

    // Visits the entries of an idx1 whose base was found: the offset of
    // each one's chunk header, its id, size and key flag.
    template <typename Visit>
    void visit_idx1(const index_place& place, Visit visit) {
        for_each_idx1_entry(place, [&](std::int64_t, const unsigned char* e) {
            le_fields f(e, 16);
            visit(place.base + f.u32(8), e, f.u32(12), (f.u32(4) & keyframe_flag) != 0);
            return true;
        });
    }

    // An OpenDML standard index: a 24-byte header (entry size in 32-bit
    // words, sub-type, type 1 = index of chunks, entries in use, chunk id,
    // 64-bit base offset) and then per chunk the offset of its data from
    // the base and its size, whose top bit marks a chunk that is no key
    // frame.
    void read_ix(index_place& place) {
        place.read = true;
        visit_ix(place, [&](std::int64_t offset, const unsigned char* id, std::uint32_t size, bool key) {
            if (flag(offset, id, size, key)) ++k.keys_from_ix;
            chunk_class kind;
            int stream;
            if (classify_chunk_id(id, false, kind, stream) && is_stream_data(kind)) {
                ++listed_by_ix[static_cast<std::size_t>(stream)];
            }
        });
    }

    template <typename Visit>
    void visit_ix(const index_place& place, Visit visit) {
        unsigned char head[24];
        if (place.present < 24 || copy_bytes(source, place.offset + 8, head, 24) != 24) return;
        le_fields f(head, 24);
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
        for (std::int64_t first = 0; first < count && platform::interrupt_signal() == 0;) {
            std::int64_t n = std::min<std::int64_t>(count - first, static_cast<std::int64_t>(block.size() / entry));
            std::size_t got = copy_bytes(source, place.offset + 32 + first * static_cast<std::int64_t>(entry),
                                         block.data(), static_cast<std::size_t>(n) * entry);
            n = static_cast<std::int64_t>(got / entry);
            if (n == 0) return;
            for (std::int64_t i = 0; i < n; ++i) {
                le_fields e(block.data() + static_cast<std::size_t>(i) * entry, entry);
                std::uint32_t size = e.u32(4);
                visit(base + e.u32(0) - 8, id, size & ~delta_size_bit, (size & delta_size_bit) == 0);
            }
            first += n;
        }
    }
};

}  // namespace

avi_knowledge gather_avi_knowledge(byte_source& source) {
    progress_meter silent;
    return gather_avi_knowledge(source, silent);
}

namespace {

// Takes the bytes of `held` (sorted by offset, not overlapping) out of the
// walk's skipped bytes and its stretches: they were a chunk's. Past the
// stretches listed, the bytes that lie in the input are taken from the
// count alone.
void take_out_of_stretches(avi_knowledge& k, const std::vector<skipped_stretch>& held) {
    if (held.empty()) return;
    const bool all_listed = static_cast<std::size_t>(k.stretch_count) == k.stretches.size();
    const std::int64_t listed_end =
        all_listed || k.stretches.empty() ? -1 : k.stretches.back().offset + k.stretches.back().length;
    std::vector<skipped_stretch> left;
    std::int64_t taken = 0;
    std::size_t h = 0;
    for (const skipped_stretch& place : k.stretches) {
        std::int64_t from = place.offset;
        const std::int64_t end = place.offset + place.length;
        while (h < held.size() && held[h].offset + held[h].length <= from) ++h;
        for (std::size_t i = h; i < held.size() && held[i].offset < end; ++i) {
            const std::int64_t cut_from = std::max(from, held[i].offset);
            const std::int64_t cut_end = std::min(end, held[i].offset + held[i].length);
            if (cut_from > from) left.push_back({from, cut_from - from});
            taken += cut_end - cut_from;
            from = std::max(from, cut_end);
        }
        if (end > from) left.push_back({from, end - from});
    }
    if (listed_end >= 0) {
        for (const skipped_stretch& c : held) {
            const std::int64_t from = std::max(c.offset, listed_end);
            const std::int64_t end = std::min(c.offset + c.length, k.input_size);
            if (end > from) taken += end - from;
        }
    }
    k.stretch_count += static_cast<std::int64_t>(left.size()) - static_cast<std::int64_t>(k.stretches.size());
    k.stretches = std::move(left);
    k.skipped_bytes -= std::min(k.skipped_bytes, taken);
}

// True when no chunk `listed` finds starts in [from, to).
bool no_chunk_starts_in(chunk_list::finder& listed, std::int64_t from, std::int64_t to) {
    const stream_chunk* last = listed.seek(to - 1);
    return last == nullptr || last->offset < from;
}

// Puts `more` (sorted by offset, none at a listed chunk's offset) into
// k.chunks in file order, and counts them in its census.
void insert_in_order(avi_knowledge& k, const std::vector<stream_chunk>& more) {
    chunk_list merged;
    std::size_t m = 0;
    for (const stream_chunk& c : k.chunks) {
        while (m < more.size() && more[m].offset < c.offset) {
            merged.push_back(more[m]);
            count_in_census(k.census, more[m++]);
        }
        merged.push_back(c);
    }
    for (; m < more.size(); ++m) {
        merged.push_back(more[m]);
        count_in_census(k.census, more[m]);
    }
    k.chunks = std::move(merged);
}

// One walk of the input with the sizes of `vouched` (or none); with
// `disagreed`, the stream chunk sizes its indexes list, sorted by offset,
// where the walk's chunks disagree with any of them.
avi_knowledge walk_input(byte_source& source, progress_meter& meter, const std::vector<vouched_size>* vouched,
                         std::vector<vouched_size>* disagreed) {
    avi_knowledge k;
    k.input_size = source.size;
    pass p{source, k, {}, {}, -1, {}, false, {}};
    chunk_walker w = start_walk(source, 0, vouched);
    walked_chunk c;
    // Runs of small stream chunks in step come from the walker in batches.
    std::vector<stepped_chunk> run(256);
    // A signal ends the walk (and the pass) at the next chunk or batch; the
    // walker itself stops scanning within a block of its own.
    while (platform::interrupt_signal() == 0) {
        if (const std::size_t n = next_stream_chunks(w, run.data(), run.size()); n > 0) {
            // The steps count for the window to follow the walk (below).
            const stepped_span span = p.on_stepped(run.data(), n);
            follow_each(source, n, [&](std::size_t i) { return run[i].offset; },
                        span.adjoining ? std::int64_t{span.largest} + 9 : follow_page);
            follow(source, w.pos);
            if (progress_new_block(meter, run[n - 1].offset >> 20))
                progress_update(meter, run[n - 1].offset, progress_clock());
            continue;
        }
        if (!next_chunk(w, c)) break;
        p.on_chunk(c);
        // No span is held between chunks: where a reader reads ahead, the
        // window goes on with the walk, and the next headers come from it.
        follow(source, w.pos);
        if (progress_new_block(meter, c.offset >> 20)) progress_update(meter, c.offset, progress_clock());
    }
    progress_clear(meter);
    k.skipped_bytes = w.skipped_bytes;
    k.resyncs = w.resyncs;
    k.stretches = std::move(w.stretches);
    k.stretch_count = w.stretch_count;
    k.sizes_from_index = w.sizes_from_index;
    k.sizes_from_neighbours = w.sizes_from_neighbours;
    // The older index first: where both speak, the OpenDML one has the last word.
    for (index_place& place : p.indexes) {
        if (place.kind == chunk_class::idx1) {
            ++k.idx1_chunks;
            p.read_idx1(place);
        }
    }
    for (index_place& place : p.indexes) {
        if (place.kind == chunk_class::ix) {
            ++k.ix_chunks;
            p.read_ix(place);
        }
    }
    // A signal ends the pass here too: what follows goes over every entry
    // of the indexes once more, without a look at signals.
    if (platform::interrupt_signal() != 0) return k;
    // Each lost chunk once, where both kinds of index list it; its bytes,
    // which the walk passed over, are told as the chunk's, not as skipped.
    std::stable_sort(p.lost.begin(), p.lost.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    p.lost.erase(std::unique(p.lost.begin(), p.lost.end(),
                             [](const auto& a, const auto& b) { return a.offset == b.offset; }),
                 p.lost.end());
    // An index whose offsets no longer fit the file behind a stretch of
    // inserted bytes points into that stretch: its entries there name
    // chunks the walk found further on, not lost ones. A stream has lost
    // at most what its index lists beyond the chunks found of it.
    std::vector<std::int64_t> may_lose(avi_max_streams);
    if (!p.lost.empty()) {
        for (const stream_chunk& c : k.chunks) {
            if (c.stream < avi_max_streams) --may_lose[c.stream];
        }
    }
    for (std::size_t nn = 0; nn < may_lose.size(); ++nn) {
        may_lose[nn] += std::max(p.listed_by_idx1[nn], p.listed_by_ix[nn]);
    }
    std::vector<skipped_stretch> held;  // the lost chunks' bytes, in file order
    std::vector<stream_chunk> from_entries;  // the lost video chunks whose header is zeros
    static const unsigned char zero_header[8] = {};
    chunk_list::finder listed(k.chunks);
    for (const auto& lost : p.lost) {
        if (lost.stream >= 0 && lost.stream < avi_max_streams) {
            const auto nn = static_cast<std::size_t>(lost.stream);
            if (k.lost_of_stream[nn] >= may_lose[nn]) continue;
            ++k.lost_of_stream[nn];
        }
        held.push_back({lost.offset, 8 + static_cast<std::int64_t>(lost.size) + (lost.size & 1)});
        unsigned char start[4];
        if (lost.kind == chunk_class::video_frame && lost.size >= sizeof start &&
            bytes_equal(source, lost.offset, zero_header, sizeof zero_header) &&
            copy_bytes(source, lost.offset + 8, start, sizeof start) == sizeof start && starts_as_checkable_frame(start) &&
            no_chunk_starts_in(listed, lost.offset, lost.offset + 8 + static_cast<std::int64_t>(lost.size))) {
            stream_chunk s;
            s.offset = lost.offset;
            s.size = lost.size;
            s.stream = static_cast<std::uint8_t>(lost.stream);
            s.kind = lost.kind;
            s.key = lost.key ? key_flag::key : key_flag::delta;
            s.resynced = true;
            s.header_lost = true;
            from_entries.push_back(s);
        }
    }
    take_out_of_stretches(k, held);
    if (!from_entries.empty()) insert_in_order(k, from_entries);
    // Counted as the chunks were listed and flagged.
    k.census.of_chunks = k.chunks.size();
    k.read_error = source.error;
    if (disagreed != nullptr && p.disagreements > 0 && platform::interrupt_signal() == 0) {
        auto keep = [&](std::int64_t offset, const unsigned char* id, std::uint32_t size, bool) {
            chunk_class kind;
            int stream;
            if (offset < 0 || offset >= source.size || !classify_chunk_id(id, false, kind, stream) ||
                !is_stream_data(kind))
                return;
            vouched_size v;
            v.offset = offset;
            v.size = size;
            std::memcpy(v.id, id, 4);
            disagreed->push_back(v);
        };
        for (const index_place& place : p.indexes) {
            if (!place.read) continue;
            if (place.kind == chunk_class::idx1) p.visit_idx1(place, keep);
            if (place.kind == chunk_class::ix) p.visit_ix(place, keep);
        }
        // By offset; where two indexes list one chunk, the later one read
        // (the OpenDML one) counts.
        std::stable_sort(disagreed->begin(), disagreed->end(),
                         [](const vouched_size& a, const vouched_size& b) { return a.offset < b.offset; });
        auto last_of_offset = [](const vouched_size& a, const vouched_size& b) { return a.offset == b.offset; };
        std::reverse(disagreed->begin(), disagreed->end());
        disagreed->erase(std::unique(disagreed->begin(), disagreed->end(), last_of_offset), disagreed->end());
        std::reverse(disagreed->begin(), disagreed->end());
    }
    return k;
}

}  // namespace

chunk_census take_census(const chunk_list& chunks) {
    chunk_census census;
    census.of_chunks = chunks.size();
    for (const stream_chunk& c : chunks) count_in_census(census, c);
    return census;
}

chunk_census census_of(const avi_knowledge& k) {
    if (k.census.of_chunks == k.chunks.size()) return k.census;
    return take_census(k.chunks);
}

avi_knowledge gather_avi_knowledge(byte_source& source, progress_meter& meter) {
    // Where the input's indexes list chunks that the walk found with other
    // sizes, or did not find, the input is walked once more with the
    // sizes the indexes give.
    std::vector<vouched_size> vouched;
    avi_knowledge k = walk_input(source, meter, nullptr, &vouched);
    if (vouched.empty()) return k;
    return walk_input(source, meter, &vouched, nullptr);
}
