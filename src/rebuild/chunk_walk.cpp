#include "rebuild/chunk_walk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "base/little_endian.h"
#include "base/platform.h"

namespace {

// Passes over the `length` bytes at `from`: counted, and listed as a
// stretch. The scan that follows a chunk reported cut off passes over its
// payload first: those bytes, up to the first header found, are that
// chunk's, not skipped.
void note_skipped(chunk_walker& w, std::int64_t from, std::int64_t length) {
    if (from >= w.cut_from && from < w.cut_end) {
        const std::int64_t held = std::min(length, w.cut_end - from);
        from += held;
        length -= held;
    }
    w.cut_from = w.cut_end = -1;
    if (length <= 0) return;
    w.skipped_bytes += length;
    const bool joins = w.stretch_count > 0 && w.last_stretch_end == from;
    w.last_stretch_end = from + length;
    if (joins) {
        if (static_cast<std::size_t>(w.stretch_count) <= w.stretches.size()) w.stretches.back().length += length;
        return;
    }
    ++w.stretch_count;
    if (w.stretches.size() < max_listed_stretches) w.stretches.push_back({from, length});
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool same4(const unsigned char* p, const char* text) { return std::memcmp(p, text, 4) == 0; }

bool printable4(const unsigned char* p) {
    for (int i = 0; i < 4; ++i) {
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
    }
    return p[0] != ' ';
}

// The first two bytes of every identifier the scanner looks for, as two
// tables of family bits: a position can start a header only when the bits
// of its first byte and of its second byte meet. On random bytes about one
// position in five hundred passes, so the full check is rarely reached.
struct pair_tables {
    std::array<std::uint16_t, 256> first{};
    std::array<std::uint16_t, 256> second{};
};

constexpr pair_tables make_pair_tables() {
    pair_tables t{};
    for (int c = '0'; c <= '9'; ++c) {
        t.first[c] |= 1u << 0;  // NNxx
        t.second[c] |= 1u << 0;
    }
    struct pair {
        char a, b;
        int family;
    };
    constexpr pair pairs[] = {{'i', 'd', 1}, {'i', 'x', 1}, {'i', 'n', 1}, {'J', 'U', 2}, {'L', 'I', 3},
                              {'R', 'I', 4}, {'a', 'v', 5}, {'s', 't', 6}, {'d', 'm', 7}, {'v', 'p', 8}};
    for (const pair& p : pairs) {
        t.first[static_cast<unsigned char>(p.a)] |= static_cast<std::uint16_t>(1u << p.family);
        t.second[static_cast<unsigned char>(p.b)] |= static_cast<std::uint16_t>(1u << p.family);
    }
    return t;
}

constexpr pair_tables pairs = make_pair_tables();

bool header_list_type(const char* type) {
    return std::memcmp(type, "hdrl", 4) == 0 || std::memcmp(type, "strl", 4) == 0 ||
           std::memcmp(type, "odml", 4) == 0;
}

std::int64_t input_size(const chunk_walker& w) { return w.source->size; }

// The innermost tracked list that `at` lies inside (-1 for none).
int list_around(const chunk_walker& w, std::int64_t at) {
    for (int i = w.depth - 1; i >= 0; --i) {
        if (w.lists[i].end > at) return i;
    }
    return -1;
}

bool in_header_list_at(const chunk_walker& w, std::int64_t at) {
    int i = list_around(w, at);
    return i >= 0 && header_list_type(w.lists[i].type);
}

// Whether any list open now is a header list: only inside one do header
// parts count.
bool header_list_open(const chunk_walker& w) {
    for (int l = 0; l < w.depth; ++l) {
        if (header_list_type(w.lists[l].type)) return true;
    }
    return false;
}

// The end of the list that holds `at`, or the end of the input outside
// any list or when that list itself runs past the input.
std::int64_t limit_at(const chunk_walker& w, std::int64_t at) {
    int i = list_around(w, at);
    if (i < 0 || w.lists[i].end > input_size(w)) return input_size(w);
    return w.lists[i].end;
}

// True when the list holding `at` ends inside the input: a chunk that
// runs past it is wrong about its size, not cut off.
bool bounded_at(const chunk_walker& w, std::int64_t at) {
    int i = list_around(w, at);
    return i >= 0 && w.lists[i].end <= input_size(w);
}

void pop_ended_lists(chunk_walker& w) {
    while (w.depth > 0 && w.lists[w.depth - 1].end <= w.pos) {
        const open_list& l = w.lists[w.depth - 1];
        if (w.pos == l.end && l.pad) ++w.pos;
        --w.depth;
    }
}

// Drops the lists that a trusted chunk ending at `end` runs past: their
// sizes were wrong.
void pop_overrun_lists(chunk_walker& w, std::int64_t end) {
    while (w.depth > 0 && w.lists[w.depth - 1].end < end && w.lists[w.depth - 1].end <= input_size(w)) --w.depth;
}

struct header {
    unsigned char bytes[12] = {};
    std::size_t length = 0;  // valid bytes
};

header header_at(chunk_walker& w, std::int64_t at) {
    header h;
    h.length = copy_bytes(*w.source, at, h.bytes, sizeof h.bytes);
    return h;
}

bool list_kind(chunk_class k) { return k == chunk_class::riff || k == chunk_class::list; }

// The class of a list header, checking its type: a RIFF must be of an AVI
// form, and a LIST type must be text.
bool classify_header(const header& h, bool in_header_list, bool allow_other, chunk_class& kind, int& stream) {
    if (h.length < 8) return false;
    if (!classify_chunk_id(h.bytes, in_header_list, kind, stream)) {
        if (!allow_other || !printable4(h.bytes)) return false;
        kind = chunk_class::other;
        stream = -1;
    }
    if (list_kind(kind)) {
        if (h.length < 12) return false;
        if (kind == chunk_class::riff && !same4(h.bytes + 8, "AVI ") && !same4(h.bytes + 8, "AVIX")) {
            if (!allow_other) return false;
            kind = chunk_class::other;  // another RIFF form, stepped over
        } else if (!printable4(h.bytes + 8)) {
            return false;
        }
    }
    return true;
}

// The largest stream chunk the scanner believes: a RIFF chunk of an AVI
// file holds at most 1 GiB (the OpenDML limit that writers keep to), so a
// larger size is no chunk's. The text of an identifier read as a size ("00dc" is 1.67 GB)
// always is larger: a stretch of false markers is passed over on their
// sizes alone.
constexpr std::uint32_t max_scanned_stream_chunk = std::uint32_t{1} << 30;

// Whether the eight bytes at `p`, a candidate of the scanner, are a stream
// chunk's identifier with a size above max_scanned_stream_chunk: stream
// identifiers are the only ones that start with a digit.
bool oversized_stream_chunk(const unsigned char* p) {
    return is_digit(p[0]) && get_le32(p + 4) > max_scanned_stream_chunk;
}

bool identifier_byte(unsigned char c) { return c >= '0' && c <= 'z'; }

// Whether the size field at `p` reads as four characters of an identifier
// (from 771 MiB up): where a stream chunk cut off by the end of the input
// has such a size, it is most likely a false marker in front of more of
// them, as in a run of "00dc", and no link of a chain of headers.
bool text_size(const unsigned char* p) {
    return identifier_byte(p[0]) && identifier_byte(p[1]) && identifier_byte(p[2]) && identifier_byte(p[3]);
}

// Every identifier the scanner believes is four bytes from '0' to 'z'.
// The scanner first marks the bytes of that range, sixteen at a time, and
// looks further only where four marked bytes follow each other: on random
// bytes about one position in 140, on zeros none (and zeros are passed
// over sixty-four bytes at a time).
#if defined(__SSE2__) || defined(_M_X64)
std::uint32_t identifier_bytes16(const unsigned char* p) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compares: bytes from 0x80 up count as negative, so below '0'.
    __m128i from_0 = _mm_cmpgt_epi8(x, _mm_set1_epi8(0x2F));
    __m128i to_z = _mm_cmplt_epi8(x, _mm_set1_epi8(0x7B));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_and_si128(from_0, to_z)));
}
// A byte from lo to hi, in each of the sixteen.
[[gnu::always_inline]] inline __m128i bytes_in(__m128i x, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
}
[[gnu::always_inline]] inline __m128i is(__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); }
// The places of sixteen (p + j for bit j) where a header may start, by its
// first two bytes: those of a stream identifier (two digits) and those of
// the other identifiers the pair tables pass, the header parts (avih,
// strh, strf, strd, strn, dmlh, vprp) only with `header_parts`.
struct first_two16 {
    std::uint32_t digits = 0;
    std::uint32_t letters = 0;
};
template <bool header_parts>
[[gnu::always_inline]] inline first_two16 candidates16(const unsigned char* p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i digits = _mm_and_si128(bytes_in(a, '0', '9'), bytes_in(b, '0', '9'));
    // id ix in JU LI RI, and the header parts' av st dm vp
    __m128i first = _mm_or_si128(_mm_or_si128(is(a, 'i'), is(a, 'J')), _mm_or_si128(is(a, 'L'), is(a, 'R')));
    __m128i second = _mm_or_si128(_mm_or_si128(is(b, 'd'), is(b, 'x')), _mm_or_si128(is(b, 'n'), is(b, 'U')));
    second = _mm_or_si128(second, is(b, 'I'));
    if (header_parts) {
        first = _mm_or_si128(first, _mm_or_si128(_mm_or_si128(is(a, 'a'), is(a, 's')), _mm_or_si128(is(a, 'd'), is(a, 'v'))));
        second = _mm_or_si128(second, _mm_or_si128(_mm_or_si128(is(b, 'v'), is(b, 't')), _mm_or_si128(is(b, 'm'), is(b, 'p'))));
    }
    first_two16 f;
    f.digits = static_cast<std::uint32_t>(_mm_movemask_epi8(digits));
    f.letters = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_and_si128(first, second)));
    return f;
}
// Bit j set where the size field of a header at p + j is above
// max_scanned_stream_chunk by its top byte alone (0x41 and up). Reads the
// 23 bytes from p.
[[gnu::always_inline]] inline std::uint32_t oversized16(const unsigned char* p) {
    const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 7));
    return static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(top, _mm_set1_epi8(0x41)), top)));
}
bool zero64(const unsigned char* p) {
    const auto* v = reinterpret_cast<const __m128i*>(p);
    __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                               _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
}
#else
struct first_two16 {
    std::uint32_t digits = 0xFFFFu;
    std::uint32_t letters = 0xFFFFu;
};
template <bool header_parts>
first_two16 candidates16(const unsigned char*) {
    return {};
}
std::uint32_t oversized16(const unsigned char*) { return 0; }
bool zero64(const unsigned char* p) {
    unsigned char any = 0;
    for (int i = 0; i < 64; ++i) any |= p[i];
    return any == 0;
}

std::uint32_t identifier_bytes16(const unsigned char* p) {
    std::uint32_t m = 0;
    for (int i = 0; i < 16; ++i) m |= static_cast<std::uint32_t>(p[i] >= 0x30 && p[i] <= 0x7A) << i;
    return m;
}
#endif

// The places of sixteen (bit j for p + j) that start four identifier
// bytes, from the marks of the 32 bytes from p (bit j for p + j).
[[gnu::always_inline]] inline std::uint32_t identifier_runs16(std::uint32_t marks) {
    return marks & (marks >> 1) & (marks >> 2) & (marks >> 3) & 0xFFFFu;
}

// Which of the places `runs` of the sixteen from p the scan checks in
// full: those whose first two bytes `f` passes, a stream identifier's only
// with a size it may take, unless an index lists sizes (`vouched`): the
// size fields it lists may be the ones that lie. The scan and the search
// for a chain of headers, which notes where the scan has nothing to check,
// both test with this.
[[gnu::always_inline]] inline std::uint32_t scan_starts16(const unsigned char* p, std::uint32_t runs,
                                                          const first_two16& f, bool vouched) {
    return runs & ((f.digits & (vouched ? 0xFFFFu : ~oversized16(p))) | f.letters);
}

// The number of the lowest set bit of `m`, which is not 0.
int lowest_bit(std::uint32_t m) {
#if defined(__GNUC__)
    return __builtin_ctz(m);
#else
    int bit = 0;
    for (; (m & 1u) == 0; m >>= 1) ++bit;
    return bit;
#endif
}

bool end_confirmed(chunk_walker& w, std::int64_t at, std::int64_t raw_end, int levels = 1);

// True when a header the walker would believe, or the end of the input,
// is at `at`; with more than one level, that header's own successor must
// be as well (a stream chunk cut by the end of the input passes, unless
// its size reads as text).
bool plausible_at(chunk_walker& w, std::int64_t at, bool in_header_list, int levels = 1) {
    if (at == input_size(w)) return true;
    header h = header_at(w, at);
    chunk_class kind;
    int stream;
    if (!classify_header(h, in_header_list, false, kind, stream)) return false;
    if (levels <= 1) return true;
    if (list_kind(kind)) return plausible_at(w, at + 12, header_list_type(reinterpret_cast<const char*>(h.bytes + 8)), levels - 1);
    std::int64_t raw_end = at + 8 + static_cast<std::int64_t>(get_le32(h.bytes + 4));
    if (raw_end > input_size(w)) return is_stream_data(kind) && !text_size(h.bytes + 4);
    return end_confirmed(w, at, raw_end, levels - 1);
}

// True when what follows a chunk ending (unpadded) at `raw_end` confirms
// it: the end of the input or of its list, or a plausible header where
// the even rule puts it or where a writer that pads to four bytes or not
// at all would have put it.
bool end_confirmed(chunk_walker& w, std::int64_t at, std::int64_t raw_end, int levels) {
    std::int64_t end = raw_end + (raw_end - at) % 2;
    std::int64_t size = input_size(w);
    if (raw_end == size || end == size) return true;
    if (bounded_at(w, at) && (limit_at(w, at) == raw_end || limit_at(w, at) == end)) return true;
    bool ctx = in_header_list_at(w, end);
    if (plausible_at(w, end, ctx, levels)) return true;
    if (end != raw_end && plausible_at(w, raw_end, ctx, levels)) return true;
    for (std::int64_t slack = 1; slack <= 3; ++slack) {
        if (end + slack <= size && plausible_at(w, end + slack, ctx, levels)) return true;
    }
    return false;
}

void fill_record(walked_chunk& out, std::int64_t at, const header& h, chunk_class kind, int stream) {
    out = walked_chunk{};
    out.offset = at;
    std::memcpy(out.id, h.bytes, 4);
    out.size = get_le32(h.bytes + 4);
    out.kind = kind;
    out.stream = stream;
    if (list_kind(kind)) std::memcpy(out.list_type, h.bytes + 8, 4);
}

std::uint32_t present_bytes(std::int64_t payload, std::uint32_t size, std::int64_t limit) {
    std::int64_t left = limit - payload;
    if (left <= 0) return 0;
    return left < static_cast<std::int64_t>(size) ? static_cast<std::uint32_t>(left) : size;
}

void push_list(chunk_walker& w, std::int64_t end, bool pad, const char* type) {
    if (w.depth == chunk_walker::max_depth) return;
    open_list& l = w.lists[w.depth++];
    l.end = end;
    l.pad = pad;
    std::memcpy(l.type, type, 4);
}

// Enters the list of `out`, whose end is `end` (the end of its size field,
// or of the list around it where that size is wrong).
void enter_list(chunk_walker& w, walked_chunk& out, std::int64_t end, bool pad) {
    if (out.kind == chunk_class::riff) w.depth = 0;  // RIFF chunks sit at the top
    out.present = present_bytes(out.offset + 8, out.size, input_size(w));
    out.truncated = out.offset + 8 + static_cast<std::int64_t>(out.size) > input_size(w);
    push_list(w, end, pad, out.list_type);
    w.pos = out.offset + 12;
    w.odd_end = -1;
    w.in_step = true;
}

// Steps over the whole chunk of `out`, ending unpadded at `raw_end`.
void step_over(chunk_walker& w, walked_chunk& out, std::int64_t raw_end) {
    out.present = out.size;
    std::int64_t end = raw_end + (out.size & 1);
    // The walk goes on there. Its header is looked at through the peek
    // block where the window does not hold it: in step, the walk reads
    // only the pages that hold headers, not the payloads between them.
    out.loose_end = !out.vouched && !end_confirmed(w, out.offset, raw_end);
    w.pos = end > input_size(w) ? input_size(w) : end;
    w.odd_end = (out.size & 1) != 0 ? raw_end : -1;
    w.in_step = true;
}

// Reports `out` as cut off at `limit` and goes on scanning from its
// payload; `lost_step` when the walk was in step until here.
void cut_off(chunk_walker& w, walked_chunk& out, std::int64_t limit, bool lost_step) {
    out.truncated = true;
    out.present = present_bytes(out.offset + 8, out.size, limit);
    w.pos = out.offset + 8;
    w.cut_from = w.pos;
    w.cut_end = w.pos + static_cast<std::int64_t>(out.present);
    w.odd_end = -1;
    w.in_step = false;
    if (lost_step) ++w.resyncs;
}

// The index's entry for a chunk with the header `id` at `at`, or null.
// With a null `id`, the entry of any chunk there.
const vouched_size* vouched_at(const chunk_walker& w, std::int64_t at, const unsigned char* id) {
    if (w.vouched == nullptr) return nullptr;
    auto it = std::lower_bound(w.vouched->begin(), w.vouched->end(), at,
                               [](const vouched_size& v, std::int64_t o) { return v.offset < o; });
    if (it == w.vouched->end() || it->offset != at || (id != nullptr && std::memcmp(it->id, id, 4) != 0))
        return nullptr;
    return &*it;
}

bool hole_at(chunk_walker& w, std::int64_t at);

// Whether the four bytes `at` are the chunk id `id` with some of its bytes
// zeroed: the header of a listed chunk that damage took a part of. An id
// holds no zero byte; bytes of a chunk's data that an index lists as a
// header (an index whose offsets no longer fit the file behind bytes
// that were inserted) are almost never that.
bool zeroed_part_of(const unsigned char* at, const char* id) {
    bool zeroed = false;
    for (int i = 0; i < 4; ++i) {
        if (at[i] == 0) {
            zeroed = true;
        } else if (at[i] != static_cast<unsigned char>(id[i])) {
            return false;
        }
    }
    return zeroed;
}

// Takes the stream chunk of `out`, which an index lists with `indexed`
// bytes: with that size where the two disagree, unless the chunk's own
// end is the one that two believable headers confirm and the index's is
// not. Cut off where that size runs past the input.
void take_vouched(chunk_walker& w, walked_chunk& out, std::uint32_t indexed, bool lost_step) {
    const std::int64_t payload = out.offset + 8;
    auto ends_well = [&](std::uint32_t size) {
        std::int64_t raw_end = payload + static_cast<std::int64_t>(size);
        return raw_end <= input_size(w) && end_confirmed(w, out.offset, raw_end, 2);
    };
    // The index's size also holds where the index lists the chunk behind
    // it, whose header is there: the index agrees with the bytes. Where
    // the listed size is the smaller one, it holds too where the index
    // lists a chunk at its end whose header lost some bytes to zeros (the
    // chunk's own size would have that listed chunk inside it), or where a
    // hole starts there: a size field that lies and lands on a header
    // behind the damage would take the damage into the chunk. A listed
    // chunk with no trace of its header there is no evidence: behind
    // inserted bytes every entry of an index lands where its neighbour's
    // ends, in the middle of other chunks.
    auto index_holds = [&]() {
        const std::int64_t end = payload + static_cast<std::int64_t>(indexed) + (indexed & 1);
        header h = header_at(w, end);
        if (h.length >= 4 && vouched_at(w, end, h.bytes) != nullptr) return true;
        if (ends_well(indexed)) return true;
        if (indexed >= out.size) return false;
        const vouched_size* listed = vouched_at(w, end, nullptr);
        return (listed != nullptr && h.length >= 4 && zeroed_part_of(h.bytes, listed->id)) || hole_at(w, end);
    };
    if (out.size != indexed && (!ends_well(out.size) || index_holds())) {
        out.size = indexed;
        out.size_from = size_source::index;
        ++w.sizes_from_index;
    }
    out.vouched = out.size == indexed;
    const std::int64_t raw_end = payload + static_cast<std::int64_t>(out.size);
    if (raw_end > input_size(w)) {
        cut_off(w, out, input_size(w), lost_step);
        return;
    }
    pop_overrun_lists(w, raw_end);
    step_over(w, out, raw_end);
}

// True when an idx1 whose first entry names a stream chunk is at `at`,
// or, with `links` left, a stream chunk header whose end leads to one.
bool index_follows(chunk_walker& w, std::int64_t at, int links) {
    unsigned char h[12];
    if (copy_bytes(*w.source, at, h, sizeof h) != sizeof h) return false;
    chunk_class kind;
    int stream;
    if (same4(h, "idx1")) {
        return get_le32(h + 4) % 16 == 0 && classify_chunk_id(h + 8, false, kind, stream) && is_stream_data(kind);
    }
    if (links == 0 || !classify_chunk_id(h, false, kind, stream) || !is_stream_data(kind)) return false;
    const std::uint32_t size = get_le32(h + 4);
    return index_follows(w, at + 8 + static_cast<std::int64_t>(size) + (size & 1), links - 1);
}

// True when a chain of three believable headers (or fewer, up to the end
// of the input) starts at `at`, or one that ends in an idx1 (what follows
// the index at the end of a file may be lost).
bool chain_at(chunk_walker& w, std::int64_t at) { return plausible_at(w, at, false, 3) || index_follows(w, at, 2); }

// Where the first chain of headers starts in [from, to), or -1. Going
// over the bytes, it also notes in `w` how far from `from` the scan would
// find no place to check (quiet_from, quiet_end), so that a scan from
// there, where the chunk is then reported cut off, does not read them
// again.
std::int64_t first_chain(chunk_walker& w, std::int64_t from, std::int64_t to) {
    const bool header_lists = header_list_open(w);
    const bool vouched = w.vouched != nullptr;
    // The places looked at for the scan: up to `quiet_end`, none to check.
    bool noting = true;
    std::int64_t quiet_end = from;
    std::int64_t found = -1;
    for (std::int64_t at = from; at + 8 <= to && platform::interrupt_signal() == 0 && found < 0;) {
        byte_span span = bytes_at(*w.source, at, std::size_t{1} << 18);
        if (span.length < 8) break;
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(span.length), to - at));
        // A failed check reads only through the peek block, so the window
        // still holds the span.
        auto starts_chain = [&](std::size_t i) {
            const unsigned char* d = span.data + i;
            return (pairs.first[d[0]] & pairs.second[d[1]]) != 0 && chain_at(w, at + static_cast<std::int64_t>(i));
        };
        std::size_t i = 0;
        // Sixteen places at a time where the span holds the bytes read for
        // them. chain_at takes no header part, nor a stream chunk whose size
        // reads as text and runs past the input, as every one does from
        // 771 MiB before its end.
        std::uint32_t current = n >= 32 ? identifier_bytes16(span.data) : 0;
        for (; i + 32 <= n && found < 0; i += 16) {
            const unsigned char* d = span.data + i;
            const std::uint32_t next = identifier_bytes16(d + 16);
            const std::uint32_t id = current | next << 16;
            current = next;
            const first_two16 f = candidates16<false>(d);
            if (noting) {
                // What the scan would check of these sixteen, as it tests them.
                std::uint32_t starts = identifier_runs16(id);
                if (starts != 0) starts = scan_starts16(d, starts, header_lists ? candidates16<true>(d) : f, vouched);
                noting = starts == 0;
                quiet_end = at + static_cast<std::int64_t>(i) + (noting ? 16 : lowest_bit(starts));
            }
            std::uint32_t digits = f.digits;
            if (digits != 0 && at + static_cast<std::int64_t>(i) + 8 + 0x30303030 > input_size(w))
                digits &= ~((id >> 4) & (id >> 5) & (id >> 6) & (id >> 7));
            for (std::uint32_t m = (digits | f.letters) & 0xFFFFu; m != 0; m &= m - 1) {
                const std::size_t k = i + static_cast<std::size_t>(lowest_bit(m));
                if (starts_chain(k)) {
                    found = at + static_cast<std::int64_t>(k);
                    break;
                }
            }
        }
        if (found >= 0) break;
        if (n == static_cast<std::size_t>(to - at) || n < 32) {
            // The last places (or those of a read that ended short), one at
            // a time; the scan looks at them itself.
            noting = false;
            for (; i + 8 <= n; ++i) {
                if (starts_chain(i)) {
                    found = at + static_cast<std::int64_t>(i);
                    break;
                }
            }
            if (n < 8) break;
            at += static_cast<std::int64_t>(n - 7);
        } else {
            at += static_cast<std::int64_t>(i);
        }
    }
    w.quiet_from = from;
    w.quiet_end = quiet_end;
    w.quiet_with_header_parts = header_lists;
    return found;
}

// True when sixteen zero bytes are at `at`: a hole of the damage.
bool hole_at(chunk_walker& w, std::int64_t at) {
    static const unsigned char zeros[16] = {};
    return bytes_equal(*w.source, at, zeros, sizeof zeros);
}

bool starts_as_checked_frame(chunk_walker& w, std::int64_t at) {
    unsigned char d[4];
    return copy_bytes(*w.source, at, d, sizeof d) == sizeof d && starts_as_checkable_frame(d);
}

// Gives the stream chunk of `out`, whose own size points at no believable
// header, the size that the headers behind it give, if any. The first
// chain of headers in its bytes (from just behind its header) ends it:
// with the size one bit away from its own that ends there, else up to the
// zeros of a hole in front of the chain, or the distance. Where its bytes
// hold none, its size may be too small: the smallest size one bit larger
// whose end starts a chain, unless a hole is where the size ends. The
// chunk must end by `limit`. False, leaving it as it is, where none is
// found.
bool mend_size(chunk_walker& w, walked_chunk& out, std::int64_t limit) {
    const std::int64_t payload = out.offset + 8;
    const std::uint32_t stored = out.size;
    auto take = [&](std::int64_t size) {
        out.size = static_cast<std::uint32_t>(size);
        out.size_from = size_source::neighbours;
        ++w.sizes_from_neighbours;
        return true;
    };
    const std::int64_t chain = first_chain(w, payload, std::min(payload + static_cast<std::int64_t>(stored), limit));
    if (chain >= 0) {
        const std::int64_t length = chain - payload;
        for (int bit = 0; bit < 32; ++bit) {
            const std::uint32_t size = stored ^ (std::uint32_t{1} << bit);
            if (size < stored && static_cast<std::int64_t>(size) + (size & 1) == length) return take(size);
        }
        // Sixteen zeros or more in front of the chain are a hole behind
        // the chunk; one, at an even distance, most likely its pad byte.
        std::int64_t zeros = 0;
        unsigned char last = 0;
        while (zeros < length && copy_bytes(*w.source, chain - 1 - zeros, &last, 1) == 1 && last == 0) ++zeros;
        if (zeros >= 16) return take(length - zeros);
        return take(zeros > 0 && length % 2 == 0 ? length - 1 : length);
    }
    // Zeros where the chunk says it ends are the damage behind a chunk
    // whose size is right: it is not made longer over them.
    if (hole_at(w, payload + stored)) return false;
    for (int bit = 0; bit < 32; ++bit) {
        const std::uint32_t size = stored | (std::uint32_t{1} << bit);
        if (size == stored) continue;
        const std::int64_t end = payload + static_cast<std::int64_t>(size) + (size & 1);
        if (end > limit || end >= input_size(w)) break;
        if (chain_at(w, end)) return take(size);
    }
    return false;
}

// Enters the list of `out` if it holds as a list: with `check_child`, or
// when its size is no use, its first child (or, when it is empty, its
// successor) must be plausible.
bool take_list(chunk_walker& w, walked_chunk& out, bool check_child) {
    std::int64_t at = out.offset;
    std::int64_t limit = out.kind == chunk_class::riff ? input_size(w) : limit_at(w, at);
    bool bounded = out.kind != chunk_class::riff && bounded_at(w, at);
    std::int64_t end = at + 8 + static_cast<std::int64_t>(out.size);
    bool pad = (out.size & 1) != 0;
    if (out.size < 4) {
        // A size of nothing, as a recorder leaves it that never came back
        // to write it: the list runs to the end of the one around it, or
        // (open-ended, so that nothing inside counts as overrunning it)
        // to the end of the input.
        end = bounded ? limit : input_size(w) + 1;
        pad = false;
        check_child = true;
    } else if (bounded && end > limit) {
        // Larger than the list around it: that one bounds it.
        end = limit;
        pad = false;
        check_child = true;
    }
    if (check_child && !plausible_at(w, at + 12, header_list_type(out.list_type))) return false;
    enter_list(w, out, end, pad);
    return true;
}

// How much a header in step is believed.
enum class step_look {
    exact,  // where the structure says: a known identifier, taken on its header
    other,  // there too, an unknown identifier inside a list, if it fits the list
    slack,  // a few bytes off: a known identifier of a chunk that fits
};

// The chunk whose header is looked for at `at` while the walk is in step.
bool take_in_step(chunk_walker& w, std::int64_t at, step_look look, walked_chunk& out) {
    header h = header_at(w, at);
    chunk_class kind;
    int stream;
    bool ctx = in_header_list_at(w, at);
    bool allow_other = look == step_look::other && list_around(w, at) >= 0;
    if (!classify_header(h, ctx, allow_other, kind, stream)) return false;
    bool known = kind != chunk_class::other || (h.length >= 4 && classify_chunk_id(h.bytes, ctx, kind, stream));
    if (look == step_look::other && known) return false;  // the exact look has judged it
    fill_record(out, at, h, kind, stream);
    if (list_kind(kind)) return take_list(w, out, look == step_look::slack);

    if (const vouched_size* v = vouched_at(w, at, h.bytes)) {
        take_vouched(w, out, v->size, true);
        return true;
    }
    std::int64_t raw_end = at + 8 + static_cast<std::int64_t>(out.size);
    std::int64_t limit = limit_at(w, at);
    // A stream chunk whose size points at nothing believable takes the
    // size that the headers behind it give, where they give one.
    const bool mendable = is_stream_data(kind) && look != step_look::other;
    if (raw_end <= limit) {
        if (mendable && !end_confirmed(w, at, raw_end)) mend_size(w, out, limit);
        step_over(w, out, at + 8 + static_cast<std::int64_t>(out.size));
        return true;
    }
    if (look != step_look::exact) return false;
    if (raw_end <= input_size(w) && end_confirmed(w, at, raw_end, 2)) {
        // A chunk that runs past its list but is followed by two headers
        // from where it ends (one could be an index entry's chunk id): the
        // list's size is the wrong one.
        pop_overrun_lists(w, raw_end);
        step_over(w, out, raw_end);
        return true;
    }
    if (mendable && mend_size(w, out, limit)) {
        step_over(w, out, at + 8 + static_cast<std::int64_t>(out.size));
        return true;
    }
    cut_off(w, out, limit, true);
    return true;
}

// Whether the four bytes at `p` name a stream chunk (NNdc, NNdb, NNwb,
// NNpc, NNtx), the one kind of header that a header list never changes.
// Read as one little-endian word: the digits in its low half, the
// two letters in its high half.
constexpr std::uint32_t two_letters(char a, char b) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8;
}
inline bool stream_id_word(std::uint32_t v) {
    if (((v & 0xFFu) - '0') > 9u || (((v >> 8) & 0xFFu) - '0') > 9u) return false;
    const std::uint32_t t = v >> 16;
    return t == two_letters('d', 'c') || t == two_letters('d', 'b') || t == two_letters('w', 'b') ||
           t == two_letters('p', 'c') || t == two_letters('t', 'x');
}
inline bool stream_id(const unsigned char* p) { return stream_id_word(get_le32(p)); }

// The exact look of take_in_step for its most common case, from the bytes
// the source already holds: a stream chunk that fits its list and whose
// end the stream chunk header behind it (or the end of the input)
// confirms, where no index lists sizes. It decides as take_in_step does,
// the header it reads confirming the chunk before it and then taken as the
// next one, and stops (leaving the walker as it is) at the first chunk of
// another case, or when `most` are taken or the held bytes run out.
// Returns how many it took into `out`.
// The longest span (header, payload and pad byte) of a chunk behind which
// a run reads on through the window.
constexpr std::int64_t small_run_chunk = 64;

// Fills `c` with the stream chunk whose header `d` is at `at`.
[[gnu::always_inline]] inline void put_stepped(stepped_chunk& c, std::int64_t at, std::uint32_t size,
                                               const unsigned char* d) {
    c.offset = at;
    c.size = size;
    c.stream = static_cast<std::uint8_t>((d[0] - '0') * 10 + (d[1] - '0'));
    c.kind = d[2] == 'd' ? chunk_class::video_frame
             : d[2] == 'w' ? chunk_class::audio
             : d[2] == 'p' ? chunk_class::palette
                           : chunk_class::text;
}

struct held_steps {
    std::size_t taken = 0;
    std::int64_t pos = 0;      // behind the last chunk taken
    std::int64_t odd_end = 0;  // its end, unpadded, where its size is odd; else -1
};

// Takes, up to `most`, the stream chunks from `p` (the input's bytes at
// `pos`, a header already confirmed as a stream chunk's, `room` of them
// on), as long as each chunk and the header behind it end within those
// bytes and that header is a stream chunk's. An identifier the same as
// the one before needs no test, and its chunk has the same stream and
// kind. Out of line, so that its few values stay in registers.
[[gnu::noinline]] held_steps steps_in_room(const unsigned char* p, std::int64_t pos, std::size_t room,
                                           stepped_chunk* out, std::size_t most) {
    std::uint32_t id = get_le32(p);
    stepped_chunk same;
    put_stepped(same, pos, 0, p);
    std::uint32_t last = 0;  // the size of the last chunk taken
    std::size_t n = 0;
    while (n < most) {
        const std::uint32_t size = get_le32(p + 4);
        const std::size_t step = std::size_t{8} + size + (size & 1);
        if (step + 8 > room) break;
        const unsigned char* next = p + step;
        const std::uint32_t next_id = get_le32(next);
        if (next_id != id && !stream_id_word(next_id)) break;
        same.offset = pos;
        same.size = size;
        out[n++] = same;
        last = size;
        p = next;
        pos += static_cast<std::int64_t>(step);
        room -= step;
        if (next_id != id) {
            id = next_id;
            put_stepped(same, pos, 0, next);
        }
    }
    held_steps r;
    r.taken = n;
    r.pos = pos;
    r.odd_end = (last & 1) != 0 ? pos - 1 : -1;
    return r;
}

std::size_t take_stream_run(chunk_walker& w, stepped_chunk* out, std::size_t most) {
    if (!w.in_step || w.vouched != nullptr) return 0;
    const std::int64_t input = input_size(w);
    std::size_t n = 0;
    byte_span held;
    std::int64_t held_from = 0;
    // The walker's place in locals, and the open lists looked at again
    // only where the innermost one ends (no other step closes one).
    std::int64_t pos = w.pos;
    std::int64_t odd_end = w.odd_end;
    std::int64_t list_end = -1;
    std::int64_t limit = 0;
    while (n < most) {
        if (pos >= list_end) {
            w.pos = pos;
            pop_ended_lists(w);
            pos = w.pos;
            limit = limit_at(w, pos);
            list_end = w.depth > 0 ? w.lists[w.depth - 1].end : std::numeric_limits<std::int64_t>::max();
        }
        const std::int64_t at = pos;
        if (at + 8 > input) break;
        auto skip = static_cast<std::uint64_t>(at - held_from);
        if (held.length == 0 || skip + 8 > held.length) {
            held = held_bytes(*w.source, at);
            held_from = at;
            skip = 0;
            if (held.length < 8) break;
        }
        const unsigned char* d = held.data + skip;
        if (!stream_id(d)) break;
        const std::uint32_t size = get_le32(d + 4);
        const std::int64_t raw_end = at + 8 + static_cast<std::int64_t>(size);
        const std::int64_t end = raw_end + (size & 1);
        if (raw_end > limit) break;
        if (raw_end != input && end != input) {
            // The header behind it, where it is held and whole. Behind a
            // chunk of a few bytes, where the bytes held end, the window
            // is moved here: chunks that small leave no page without a
            // header to read, and one large read costs less than a look a
            // page.
            auto next = static_cast<std::uint64_t>(end - held_from);
            if (next + 8 > held.length && end - at <= small_run_chunk && w.source->memory == nullptr) {
                bytes_at(*w.source, at, static_cast<std::size_t>(end - at) + 8);
                held = held_bytes(*w.source, at);
                held_from = at;
                d = held.data;
                next = static_cast<std::uint64_t>(end - at);
            }
            if (next + 8 > held.length || !stream_id(held.data + next)) break;
        }
        put_stepped(out[n++], at, size, d);
        pos = end > input ? input : end;
        odd_end = (size & 1) != 0 ? raw_end : -1;
        // Behind it, while each chunk and the header behind it are held
        // and end short of the end of the innermost list (the limit, as
        // no list past the input is), no list closes and no end is the
        // input's: each chunk needs only its size and the identifier
        // behind it (the one just confirmed as its own, where it is held).
        const std::int64_t room = std::min(held_from + static_cast<std::int64_t>(held.length), limit);
        if (n < most && pos + 8 <= room) {
            const held_steps steps = steps_in_room(held.data + (pos - held_from), pos, static_cast<std::size_t>(room - pos),
                                                   out + n, most - n);
            if (steps.taken > 0) {
                n += steps.taken;
                pos = steps.pos;
                odd_end = steps.odd_end;
            }
        }
    }
    w.pos = pos;
    w.odd_end = odd_end;
    return n;
}

// The full check of a header the scanner found at `at`.
bool take_scanned(chunk_walker& w, std::int64_t at, walked_chunk& out) {
    std::int64_t size = input_size(w);
    if (at + 8 > size) return false;
    header h = header_at(w, at);
    // (Unless an index lists it: then its size is the index's to give.)
    if (oversized_stream_chunk(h.bytes) && vouched_at(w, at, h.bytes) == nullptr) return false;
    chunk_class kind;
    int stream;
    if (!classify_header(h, in_header_list_at(w, at), false, kind, stream)) return false;
    if (list_kind(kind) && !plausible_at(w, at + 12, header_list_type(reinterpret_cast<const char*>(h.bytes + 8))))
        return false;
    fill_record(out, at, h, kind, stream);
    out.resynced = true;
    if (list_kind(kind)) {
        // Found on its own evidence, so trusted over a list around it that
        // it runs past.
        if (kind == chunk_class::list && out.size >= 4)
            pop_overrun_lists(w, at + 8 + static_cast<std::int64_t>(out.size));
        return take_list(w, out, false);
    }
    if (const vouched_size* v = vouched_at(w, at, h.bytes)) {
        // Its size is the index's to confirm, not only the next header's.
        take_vouched(w, out, v->size, false);
        return true;
    }
    std::int64_t raw_end = at + 8 + static_cast<std::int64_t>(out.size);
    if (raw_end > size) {
        // A stream chunk cut off by the end of the input, unless the list
        // around it ends before: then its size is simply wrong. Nothing
        // else is worth reporting on a size that cannot be checked.
        if (bounded_at(w, at) || !is_stream_data(kind)) return false;
        cut_off(w, out, size, false);
        return true;
    }
    // A stream chunk that ends where a hole begins is kept, its end loose,
    // unless it holds a chain of headers (its size would then swallow
    // them): the copy checks such a frame against its codec.
    if (!end_confirmed(w, at, raw_end)) {
        if (!is_stream_data(kind)) return false;
        if (!hole_at(w, raw_end)) {
            // A video chunk that ends where other bytes begin, noise, and
            // that starts as a frame the copy can check: reported, marked
            // so, for the copy to keep only where its codec's syntax shows
            // it whole. Its size alone says where it ends, so the scan goes
            // on from its payload, and no header in its bytes is missed.
            if (kind != chunk_class::video_frame || out.size == 0 || !starts_as_checked_frame(w, at + 8)) return false;
            out.noise_behind = true;
            out.loose_end = true;
            out.present = out.size;
            w.pos = at + 8;
            w.cut_from = w.pos;
            w.cut_end = raw_end;
            w.odd_end = -1;
            w.in_step = false;
            return true;
        }
        if (first_chain(w, at + 8, raw_end) >= 0) return false;
    }
    pop_overrun_lists(w, raw_end);
    step_over(w, out, raw_end);
    return true;
}


// Scans from w.pos for the next header it can believe: the range test
// above, then the first two bytes against the pair tables (one position
// in a few hundred more), and only then the header read and checked in
// full.
bool scan(chunk_walker& w, walked_chunk& out) {
    const std::int64_t size = input_size(w);
    std::int64_t from = w.pos;
    std::int64_t at = from;
    // The span at `at`, and its bytes.
    byte_span span;
    const unsigned char* d = nullptr;
    // Where the span moved under a failed check: the place after it, from
    // which the scan goes on with the span taken again; 0 while it holds.
    std::size_t resume = 0;
    // Checks the position `i` of the span; true when it is taken.
    auto check = [&](std::size_t i) {
        if ((pairs.first[d[i]] & pairs.second[d[i + 1]]) == 0) return false;
        std::int64_t candidate = at + static_cast<std::int64_t>(i);
        if (candidate + 8 > size) return false;
        // What take_scanned would refuse first, from the span in hand.
        if (i + 8 <= span.length && oversized_stream_chunk(d + i) && vouched_at(w, candidate, d + i) == nullptr)
            return false;
        while (w.depth > 0 && w.lists[w.depth - 1].end <= candidate) --w.depth;
        if (take_scanned(w, candidate, out)) {
            note_skipped(w, from, candidate - from);
            return true;
        }
        // A failed check can have looked through the window elsewhere (for
        // a chain of headers inside a chunk that a hole follows), which
        // moves it, or with a thread reading ahead frees the block that
        // held the span.
        const byte_span now = bytes_at(*w.source, at, std::size_t{1} << 18);
        if (now.data != span.data || now.length < span.length) resume = i + 1;
        return false;
    };
    // A signal ends the scan within a span: the walk then ends there.
    while (at + 8 <= size && platform::interrupt_signal() == 0) {
        // Header parts count only inside a header list: while none is
        // open, none is looked for. (Lists only close during a scan.)
        const bool header_lists = header_list_open(w);
        // Past a stretch already known to hold no place to check.
        if (w.reuse_chain_search && at >= w.quiet_from && at < w.quiet_end &&
            (w.quiet_with_header_parts || !header_lists))
            at = w.quiet_end;
        span = bytes_at(*w.source, at, std::size_t{1} << 18);
        if (span.length < 8) break;
        d = span.data;
        std::size_t i = 0;
        if (span.length >= 32) {
            std::uint32_t current = identifier_bytes16(d);
            for (; i + 32 <= span.length; i += 16) {
                // Zeroed stretches, the holes of a download, go by faster.
                while (current == 0 && i + 96 <= span.length && zero64(d + i + 16)) i += 64;
                std::uint32_t next = identifier_bytes16(d + i + 16);
                std::uint32_t starts = identifier_runs16(current | next << 16);
                if (starts != 0) {
                    const first_two16 f = header_lists ? candidates16<true>(d + i) : candidates16<false>(d + i);
                    starts = scan_starts16(d + i, starts, f, w.vouched != nullptr);
                }
                current = next;
                for (std::size_t k = 0; starts != 0; ++k, starts >>= 1) {
                    if ((starts & 1) != 0 && check(i + k)) return true;
                    if (resume != 0) break;
                }
                if (resume != 0) break;
            }
        }
        if (resume == 0 && (span.length < 32 || at + static_cast<std::int64_t>(span.length) >= size)) {
            // The last bytes of the input, one at a time.
            for (; i + 8 <= span.length && resume == 0; ++i) {
                if (check(i)) return true;
            }
        }
        at += static_cast<std::int64_t>(resume != 0 ? resume : i);
        resume = 0;
    }
    note_skipped(w, from, size - from);
    w.pos = size;
    return false;
}

}  // namespace

bool starts_as_checkable_frame(const unsigned char d[4]) {
    if (d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return true;
    if (d[0] == 0 && d[1] == 0 && (d[2] == 1 || (d[2] == 0 && d[3] == 1))) return true;
    // DV: section 0 (a header), sequence 0, block 0, then the system
    // byte, whose six low bits are reserved and set.
    return (d[0] >> 5) == 0 && (d[1] >> 4) == 0 && d[2] == 0 && (d[3] & 0x3F) == 0x3F;
}

bool classify_chunk_id(const unsigned char id[4], bool in_header_list, chunk_class& kind, int& stream) {
    stream = -1;
    if (is_digit(id[0]) && is_digit(id[1])) {
        const unsigned char c = id[2];
        const unsigned char d = id[3];
        if (c == 'd' && (d == 'c' || d == 'b')) {
            kind = chunk_class::video_frame;
        } else if (c == 'w' && d == 'b') {
            kind = chunk_class::audio;
        } else if (c == 'p' && d == 'c') {
            kind = chunk_class::palette;
        } else if (c == 't' && d == 'x') {
            kind = chunk_class::text;
        } else {
            return false;
        }
        stream = (id[0] - '0') * 10 + (id[1] - '0');
        return true;
    }
    if (id[0] == 'i' && id[1] == 'x' && is_digit(id[2]) && is_digit(id[3])) {
        kind = chunk_class::ix;
        stream = (id[2] - '0') * 10 + (id[3] - '0');
        return true;
    }
    struct named {
        const char* id;
        chunk_class kind;
    };
    static constexpr named everywhere[] = {{"LIST", chunk_class::list}, {"RIFF", chunk_class::riff},
                                           {"idx1", chunk_class::idx1}, {"indx", chunk_class::indx},
                                           {"JUNK", chunk_class::junk}};
    for (const named& n : everywhere) {
        if (same4(id, n.id)) {
            kind = n.kind;
            return true;
        }
    }
    if (!in_header_list) return false;
    static constexpr const char* header_parts[] = {"avih", "strh", "strf", "strd", "strn", "dmlh", "vprp"};
    for (const char* p : header_parts) {
        if (same4(id, p)) {
            kind = chunk_class::header_part;
            return true;
        }
    }
    return false;
}

chunk_walker start_walk(byte_source& source, std::int64_t from, const std::vector<vouched_size>* vouched) {
    chunk_walker w;
    w.source = &source;
    w.vouched = vouched;
    w.pos = from < 0 ? 0 : from;
    return w;
}

bool next_chunk(chunk_walker& w, walked_chunk& out) {
    if (w.source == nullptr) return false;
    const std::int64_t size = input_size(w);
    if (w.in_step) {
        pop_ended_lists(w);
        if (w.pos >= size) return false;
        if (size - w.pos < 8) {
            note_skipped(w, w.pos, size - w.pos);
            w.pos = size;
            return false;
        }
        // Where the structure says, then the slack of writers that pad
        // differently (one byte back, up to three on); an unknown
        // identifier only where no known one is near.
        std::int64_t expected = w.pos;
        if (take_in_step(w, expected, step_look::exact, out)) return true;
        if (w.odd_end >= 0 && w.odd_end + 1 == expected && take_in_step(w, w.odd_end, step_look::slack, out))
            return true;
        if (take_in_step(w, expected, step_look::other, out)) return true;
        for (std::int64_t slack = 1; slack <= 3 && expected + slack + 8 <= size; ++slack) {
            if (take_in_step(w, expected + slack, step_look::slack, out)) {
                note_skipped(w, expected, slack);
                return true;
            }
        }
        w.pos = expected;
        w.in_step = false;
        ++w.resyncs;
    }
    return scan(w, out);
}

std::size_t next_stream_chunks(chunk_walker& w, stepped_chunk* out, std::size_t most) {
    if (w.source == nullptr) return 0;
    return take_stream_run(w, out, most);
}
