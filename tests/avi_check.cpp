/*
 * Reads a whole AVI file as a tree of nested RIFF chunks and collects every disagreement it meets
 * as text in one report, going on after most of them. The walk comes first: each top-level chunk
 * yields the header's streams, then its movi list, then idx1, and the results gather in one shared
 * structure. Order matters there, because the stream types decide which movi chunks are accepted.
 * The passes over the finished walk also depend on order: the OpenDML indexes settle the key
 * flags, the chunks and frames are then copied into the report, and only after that can the header
 * counts be compared with them.
 */
#include "avi_check.h"

#include <fstream>

namespace avi_check {

namespace {

using bytes = std::vector<unsigned char>;

// Positions are 64-bit file offsets while the size field is 32-bit, so adding a header and a
// full-range size cannot wrap.
struct chunk {
    std::uint64_t pos = 0;  // of the identifier
    std::string id;
    std::uint32_t size = 0;
    std::uint64_t body() const { return pos + 8; }
    // Where the next sibling starts: an odd body has a pad byte that its size field leaves out. A
    // chunk at 100 of size 5 ends at 100 + 8 + 5 + 1 = 114.
    std::uint64_t end() const { return pos + 8 + size + (size & 1); }
};

// Holds references to the file bytes and the report, so both must outlive it. The read helpers
// check against the end of the file, not of the enclosing chunk, and give a fixed fallback value
// instead of reading outside.
struct walker {
    const bytes& f;
    report& r;
    bool salvage = true;  // the salvage layout, else any well-formed AVI

    void fail(const std::string& what) { r.problems.push_back(what); }
    // Compares by subtraction, after making sure that `pos` is inside the file, because pos + n
    // could wrap for a huge offset taken from an index.
    bool has(std::uint64_t pos, std::uint64_t n) const { return pos <= f.size() && n <= f.size() - pos; }
    // Little-endian, put together byte by byte so that neither alignment nor the host's byte order
    // matters. A read that does not fit yields 0, which a caller may have to tell apart from a
    // stored 0.
    std::uint32_t u32(std::uint64_t p) const {
        return has(p, 4) ? static_cast<std::uint32_t>(f[p]) | static_cast<std::uint32_t>(f[p + 1]) << 8 |
                               static_cast<std::uint32_t>(f[p + 2]) << 16 |
                               static_cast<std::uint32_t>(f[p + 3]) << 24
                         : 0;
    }
    // The fallback is 0xFF and not 0, since the callers compare these bytes with 0 or 1 and a
    // missing byte must not pass as either.
    unsigned u8(std::uint64_t p) const { return has(p, 1) ? f[p] : 0xFFu; }
    std::uint16_t u16(std::uint64_t p) const {
        return has(p, 2) ? static_cast<std::uint16_t>(f[p] | f[p + 1] << 8) : 0;
    }
    std::uint64_t u64(std::uint64_t p) const {
        return static_cast<std::uint64_t>(u32(p)) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
    }
    // The fallback is four characters long like any real identifier, so callers may index the
    // result without checking its length.
    std::string cc(std::uint64_t p) const {
        return has(p, 4) ? std::string(f.begin() + static_cast<std::ptrdiff_t>(p),
                                       f.begin() + static_cast<std::ptrdiff_t>(p + 4))
                         : std::string("????");
    }

    // Reads the chunk header at `pos`, which must end by `limit`.
    bool read_chunk(std::uint64_t pos, std::uint64_t limit, chunk& c) {
        // The file bound is tested first, so pos + 8 cannot wrap in the second test.
        if (!has(pos, 8) || pos + 8 > limit) {
            fail("chunk header at " + std::to_string(pos) + " runs past its parent");
            return false;
        }
        c.pos = pos;
        c.id = cc(pos);
        c.size = u32(pos + 4);
        // The pad byte counts here, so an odd last child needs its pad byte inside the parent as
        // well. After a failure `c` is already filled in but must not be used.
        if (c.end() > limit) {
            fail("chunk '" + c.id + "' at " + std::to_string(pos) + " of size " + std::to_string(c.size) +
                 " runs past its parent (ends at " + std::to_string(limit) + ")");
            return false;
        }
        return true;
    }

    // The children of a list whose body (behind its type) is [begin, end).
    std::vector<chunk> children(std::uint64_t begin, std::uint64_t end) {
        std::vector<chunk> out;
        for (std::uint64_t pos = begin; pos < end;) {
            chunk c;
            if (!read_chunk(pos, end, c)) break;
            out.push_back(c);
            pos = c.end();
        }
        return out;
    }

    void expect(bool cond, const std::string& what) {
        if (!cond) fail(what);
    }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The stream number of a chunk identifier "NNxx", or -1.
int stream_number(const std::string& id) {
    // "01wb" gives 1, while "ix00" and "LIST" give -1. The length is tested before the characters
    // are looked at.
    return id.size() == 4 && is_digit(id[0]) && is_digit(id[1]) ? (id[0] - '0') * 10 + (id[1] - '0') : -1;
}

// Keeps where the super index lies instead of its contents, because its entries can be checked
// only once all movi lists have been walked.
struct stream_info {
    stream_ref ref;
    std::uint64_t indx_body = 0;
    std::uint32_t indx_size = 0;
    bool has_indx = false;
};

// The chunk types a stream of `type` may hold in a movi list; frames are
// the picture chunks of a video stream.
bool chunk_fits(const std::string& type, const std::string& kind) {
    if (type == "vids") return kind == "dc" || kind == "db" || kind == "pc";
    if (type == "auds") return kind == "wb";
    if (type == "txts") return kind == "tx";
    // Stream types other than the three above put no limit on the two-letter kind.
    return true;
}

std::string two_digits(std::size_t n) { return std::string(1, static_cast<char>('0' + n / 10 % 10)) + static_cast<char>('0' + n % 10); }

// The salvage layout allows nothing but a bare 40-byte header. Otherwise the format may be longer
// than the structure it holds, and a stream that is neither video nor audio is not examined.
void check_stream_format(walker& w, const std::string& type, const chunk& strf) {
    if (w.salvage) {
        w.expect(strf.size == 40, "strf size " + std::to_string(strf.size) + ", expected 40");
        w.expect(w.u32(strf.body()) == 40, "BITMAPINFOHEADER size is not 40");
    } else if (type == "vids") {
        std::uint32_t bi = w.u32(strf.body());
        // The header states its own length, which may be more than 40 but must stay inside the
        // chunk: a strf of 48 bytes may hold a header of 40, but not one of 56.
        w.expect(strf.size >= 40 && bi >= 40 && bi <= strf.size,
                 "strf of " + std::to_string(strf.size) + " bytes holds a BITMAPINFOHEADER of " + std::to_string(bi));
    } else if (type == "auds") {
        w.expect(strf.size >= 16, "strf of " + std::to_string(strf.size) + " bytes is too short for WAVEFORMATEX");
        // Formats of 16 or 17 bytes end before the cbSize field at offset 16 and are accepted
        // without it. With the field, 18 bytes plus the extra ones must fit, so a cbSize of 12
        // needs a strf of at least 30 bytes.
        if (strf.size >= 18) {
            std::uint32_t extra = w.u16(strf.body() + 16);
            w.expect(18 + extra <= strf.size, "WAVEFORMATEX cbSize " + std::to_string(extra) + " runs past its strf of " +
                                                  std::to_string(strf.size) + " bytes");
        }
    }
}

// Fills `streams` in header order, so a stream's place in the vector is the number its movi chunks
// are matched against. When avih is missing it returns with no streams, and outside the salvage
// layout the numbered chunks of the movi list are then reported too.
void check_header_list(walker& w, const chunk& hdrl, std::vector<stream_info>& streams) {
    // The children start behind the 4-byte list type and end at the unpadded size, since the
    // list's own pad byte belongs to none of them.
    auto kids = w.children(hdrl.body() + 4, hdrl.pos + 8 + hdrl.size);
    if (kids.empty() || kids[0].id != "avih") {
        w.fail("hdrl does not start with avih");
        return;
    }
    const chunk& avih = kids[0];
    w.expect(avih.size == 56, "avih size " + std::to_string(avih.size) + ", expected 56");
    std::uint64_t m = avih.body();
    w.r.total_frames = w.u32(m + 16);
    const std::uint32_t declared = w.u32(m + 24);
    if (w.salvage) w.expect(declared == 1, "avih declares " + std::to_string(declared) + " streams");
    // A file without idx1 must say so: a cleared has-index flag.
    w.r.announces_index = (w.u32(m + 12) & 0x10) != 0;
    // Starts at 1 because avih has been dealt with. A bad child is reported and skipped, so the
    // lists behind it are still checked.
    for (std::size_t i = 1; i < kids.size(); ++i) {
        const chunk& k = kids[i];
        if (k.id != "LIST") {
            if (w.salvage || k.id != "JUNK") w.fail("unexpected chunk '" + k.id + "' in hdrl");
            continue;
        }
        std::string type = w.cc(k.body());
        if (type == "odml") {
            auto odml = w.children(k.body() + 4, k.pos + 8 + k.size);
            if (odml.empty() || odml[0].id != "dmlh" || odml[0].size < 4) {
                w.fail("LIST odml without a dmlh chunk");
            } else {
                // dmlh's total is checked once the frames are known.
                w.r.has_odml_index = true;
            }
            continue;
        }
        if (type != "strl") {
            w.fail("unexpected list '" + type + "' in hdrl");
            continue;
        }
        auto s = w.children(k.body() + 4, k.pos + 8 + k.size);
        if (s.size() < 2 || s[0].id != "strh" || s[1].id != "strf") {
            w.fail("strl does not hold strh then strf");
            continue;
        }
        stream_info si;
        const std::uint64_t h = s[0].body();
        // The two members not listed, `chunks` and `bytes`, stay 0 here and are counted up in
        // collect_chunks.
        si.ref = {w.cc(h), w.cc(h + 4), w.u32(h + 20), w.u32(h + 24), w.u32(h + 28), w.u32(h + 32), w.u32(h + 44)};
        // streams.size() is the number this stream is about to get, as it is appended only at the
        // end of the loop body.
        const std::string at = streams.empty() || w.salvage ? "" : " of stream " + std::to_string(streams.size());
        w.expect(s[0].size == 56, "strh size " + std::to_string(s[0].size) + at + ", expected 56");
        if (w.salvage) w.expect(si.ref.type == "vids", "stream type is not vids");
        w.expect(si.ref.rate >= 1, "strh rate is 0" + at);
        w.expect(si.ref.scale >= 1, "strh scale is 0" + at);
        check_stream_format(w, si.ref.type, s[1]);
        for (std::size_t j = 2; j < s.size(); ++j) {
            if (s[j].id == "indx") {
                si.has_indx = true;
                si.indx_body = s[j].body();
                si.indx_size = s[j].size;
            } else if (s[j].id != "JUNK" &&
                       (w.salvage || (s[j].id != "strd" && s[j].id != "strn" && s[j].id != "vprp"))) {
                w.fail("unexpected chunk '" + s[j].id + "' in strl");
            }
        }
        // A stream with wrong field values is still appended, so that its chunks can be matched
        // and later streams keep their numbers.
        streams.push_back(si);
    }
    if (w.salvage) {
        w.expect(streams.size() == 1, "hdrl holds " + std::to_string(streams.size()) + " stream lists, expected 1");
    } else {
        w.expect(!streams.empty() && streams.size() == declared,
                 "hdrl holds " + std::to_string(streams.size()) + " stream lists, avih declares " +
                     std::to_string(declared));
    }
}

// The stream chunks and index chunks of one movi list.
struct movi_contents {
    std::uint64_t type_pos = 0;  // where "movi" lies; idx1 offsets count from here
    std::vector<chunk_ref> chunks;
    std::vector<bool> indexed;  // by idx1, for each chunk
    std::vector<chunk> ix_chunks;
};

// Sorts the children into stream chunks and standard indexes. "rec " lists are entered recursively
// with the same `mc`, so their chunks land between their neighbours and file order is kept.
void walk_list(walker& w, std::uint64_t begin, std::uint64_t end, const std::vector<stream_info>& streams,
               movi_contents& mc) {
    for (const chunk& c : w.children(begin, end)) {
        const int n = stream_number(c.id);
        if (w.salvage) {
            if (c.id == "00dc") {
                w.expect(c.size % 4 == 0, "frame chunk at " + std::to_string(c.pos) + " has size " +
                                              std::to_string(c.size) + ", not a multiple of 4");
                // Recorded even when its size was just reported, so that the n-th index entry
                // still meets the n-th frame. The key flag stays false until an index entry that
                // matches this chunk sets it.
                mc.chunks.push_back({0, c.id, c.body(), c.size, false});
            } else if (c.id == "ix00") {
                mc.ix_chunks.push_back(c);
            } else {
                w.fail("unexpected chunk '" + c.id + "' in movi at " + std::to_string(c.pos));
            }
        } else if (c.id.compare(0, 2, "ix") == 0 && is_digit(c.id[2]) && is_digit(c.id[3])) {
            // Set aside without a look inside. check_odml later picks those of one stream by their
            // identifier.
            mc.ix_chunks.push_back(c);
        } else if (n >= 0 && static_cast<std::size_t>(n) < streams.size() &&
                   chunk_fits(streams[static_cast<std::size_t>(n)].ref.type, c.id.substr(2))) {
            mc.chunks.push_back({static_cast<std::uint32_t>(n), c.id, c.body(), c.size, false});
        } else if (c.id == "LIST" && w.cc(c.body()) == "rec ") {
            walk_list(w, c.body() + 4, c.pos + 8 + c.size, streams, mc);
        } else if (c.id != "JUNK") {
            // The ending names the cause: no stream number gives no addition, a known stream shows
            // its type, and a number beyond the header's list shows how many streams there are.
            w.fail("unexpected chunk '" + c.id + "' in movi at " + std::to_string(c.pos) +
                   (n < 0 ? std::string()
                    : static_cast<std::size_t>(n) < streams.size()
                        ? " (stream " + std::to_string(n) + " is '" + streams[static_cast<std::size_t>(n)].ref.type + "')"
                        : " (the header lists " + std::to_string(streams.size()) + " streams)"));
        }
    }
}

movi_contents walk_movi(walker& w, const chunk& movi, const std::vector<stream_info>& streams) {
    movi_contents mc;
    mc.type_pos = movi.body();
    walk_list(w, movi.body() + 4, movi.pos + 8 + movi.size, streams, mc);
    // One flag for each chunk, so it can be sized only after the walk, and before check_idx1
    // writes to it.
    mc.indexed.assign(mc.chunks.size(), false);
    return mc;
}

// idx1 lists every stream chunk of the first movi list in file order, with
// offsets from the list's type.
void check_idx1(walker& w, const chunk& idx1, movi_contents& mc) {
    // A remainder is reported, but the whole 16-byte entries before it are still checked.
    w.expect(idx1.size % 16 == 0, "idx1 size " + std::to_string(idx1.size) + " is not a multiple of 16");
    std::uint64_t n = idx1.size / 16;
    w.expect(n == mc.chunks.size(), "idx1 has " + std::to_string(n) + " entries for " +
                                        std::to_string(mc.chunks.size()) +
                                        (w.salvage ? " frames" : " stream chunks") + " in the first movi");
    // The limit of 50 problems keeps a thoroughly wrong index from flooding the report. It counts
    // problems from earlier checks too.
    for (std::uint64_t i = 0; i < n && w.r.problems.size() < 50; ++i) {
        std::uint64_t e = idx1.body() + 16 * i;
        // The offset leads to the chunk header, not to the data. With the movi list at 4096 its
        // type lies at 4104, so the first chunk, at 4108, has offset 4.
        std::uint64_t target = mc.type_pos + w.u32(e + 8);
        std::uint32_t size = w.u32(e + 12);
        std::string at = "idx1 entry " + std::to_string(i);
        const std::string id = w.salvage ? "00dc" : w.cc(e);
        const bool key = (w.u32(e + 4) & 0x10) != 0;
        if (w.salvage) {
            w.expect(w.cc(e) == "00dc", at + " is not for 00dc");
            w.expect(w.u32(e + 4) == 0x10, at + " is not a key frame");
        }
        // The range test comes first so that a target outside the file cannot match through the
        // fallback values of the read helpers.
        if (!w.has(target, 8) || w.cc(target) != id || w.u32(target + 4) != size) {
            w.fail(at + " points at " + std::to_string(target) + ", which holds no " + id + " chunk of size " +
                   std::to_string(size));
        } else if (i < mc.chunks.size() && target + 8 != mc.chunks[i].offset) {
            // The entry describes a real chunk but breaks the order. target + 8 is compared
            // because the stored offset is that of the data. Entries beyond the last chunk are
            // covered by the count check above.
            w.fail(at + " points at another " + (w.salvage ? "frame" : "chunk") + " than the " + std::to_string(i) +
                   "th");
        } else if (i < mc.chunks.size()) {
            // Only an entry that matched its chunk sets the flags, so check_odml compares its own
            // key flag with proven ones alone.
            mc.chunks[i].key = key;
            mc.indexed[i] = true;
        }
    }
}

// Checks the super index of stream `s` and its standard indexes against
// that stream's chunks, and takes the key flags from them; where idx1 gave
// one too, the two must agree. The standard indexes, in the order the super
// index lists them, cover the stream's chunks in file order; in the salvage
// layout the i-th covers exactly the frames of the i-th RIFF chunk.
void check_odml(walker& w, std::size_t s, const stream_info& si, std::vector<movi_contents>& parts,
                std::uint64_t all_chunks) {
    const std::string ix_id = "ix" + two_digits(s);
    const std::string of = w.salvage ? "" : " of stream " + std::to_string(s);
    // The super index has a 24-byte head and then entries of 16 bytes: a 64-bit file offset, the
    // size of the standard index and a duration.
    std::uint64_t b = si.indx_body;
    w.expect(w.u16(b) == 4, "indx" + of + " longs per entry is not 4");
    w.expect(w.u8(b + 2) == 0 && w.u8(b + 3) == 0, "indx" + of + " is not an index of indexes");
    std::uint32_t entries = w.u32(b + 4);
    const std::string chunk_id = w.cc(b + 8);
    if (w.salvage) {
        w.expect(chunk_id == "00dc", "indx is not for 00dc");
    } else {
        w.expect(stream_number(chunk_id) == static_cast<int>(s), "indx" + of + " is for '" + chunk_id + "'");
    }
    // The 64-bit product keeps a huge entry count from wrapping to a small one. An indx of 56
    // bytes holds at most two entries, as 24 + 2 * 16 = 56.
    if (24 + 16ull * entries > si.indx_size) {
        w.fail("indx" + of + " holds more entries than fit in it");
        return;
    }
    if (w.salvage) {
        w.expect(entries == parts.size(), "indx has " + std::to_string(entries) + " entries for " +
                                              std::to_string(parts.size()) + " RIFF chunks");
    }
    // The positions of this stream's standard indexes as the walk found them. A super index entry
    // is followed only if it hits one of these.
    std::vector<std::uint64_t> ix_positions;
    for (const auto& p : parts)
        for (const auto& c : p.ix_chunks)
            if (c.id == ix_id) ix_positions.push_back(c.pos);
    w.expect(ix_positions.size() == entries, "the movi lists hold " + std::to_string(ix_positions.size()) + " " +
                                                 ix_id + " chunks for " + std::to_string(entries) + " indx entries" +
                                                 of);
    // This stream's chunks in file order, as (RIFF chunk, place in it).
    std::vector<std::pair<std::size_t, std::size_t>> mine;
    for (std::size_t p = 0; p < parts.size(); ++p)
        for (std::size_t k = 0; k < parts[p].chunks.size(); ++k)
            if (parts[p].chunks[k].stream == s || w.salvage) mine.emplace_back(p, k);
    // Outside the salvage layout this runs on from one standard index to the next, so they need
    // not line up with RIFF chunks: after one of 3 entries, the next starts at mine[3].
    std::size_t next = 0;  // the first chunk not yet indexed
    std::uint64_t indexed = 0;
    // The extra bound in the salvage layout protects parts[i] below when the index lists more
    // entries than there are RIFF chunks.
    for (std::uint32_t i = 0; i < entries && (!w.salvage || i < parts.size()); ++i) {
        std::uint64_t e = b + 24 + 16ull * i;
        std::uint64_t ix = w.u64(e);
        std::uint32_t ix_size = w.u32(e + 8);
        std::uint32_t duration = w.u32(e + 12);
        std::string at = "indx entry " + std::to_string(i) + of;
        bool listed = false;
        for (auto p : ix_positions) listed = listed || p == ix;
        // Being listed means the walk has already seen that the chunk fits in its parent, so its
        // size can be relied on from here.
        if (!listed || w.cc(ix) != ix_id) {
            w.fail(at + " points at " + std::to_string(ix) + ", which is no " + ix_id + " chunk in a movi list");
            continue;
        }
        // The super index counts the 8 header bytes, the chunk's own size field does not: a chunk
        // of size 1000 must be listed as 1008.
        w.expect(ix_size == w.u32(ix + 4) + 8, at + " gives size " + std::to_string(ix_size) + " for an " + ix_id +
                                                   " chunk of " + std::to_string(w.u32(ix + 4) + 8));
        std::uint64_t sb = ix + 8;
        std::uint32_t n = w.u32(sb + 4);
        const std::string here = ix_id + " at " + std::to_string(ix);
        w.expect(w.u16(sb) == 2 && w.u8(sb + 2) == 0 && w.u8(sb + 3) == 1,
                 here + " is not a standard index of chunks");
        if (w.salvage) {
            w.expect(w.cc(sb + 8) == "00dc", here + " is not for 00dc");
        } else {
            w.expect(w.cc(sb + 8) == chunk_id, here + " is for '" + w.cc(sb + 8) + "', its indx for '" + chunk_id + "'");
        }
        // Each video chunk is one unit of duration, so the two numbers must agree. For other
        // streams a chunk can last for many units, so nothing is compared.
        if (w.salvage || si.ref.type == "vids") {
            w.expect(duration == n, at + " gives duration " + std::to_string(duration) + " for " + std::to_string(n) +
                                        " entries");
        }
        // Here the entries are 8 bytes behind a 24-byte head, so 3 of them need 24 + 3 * 8 = 48
        // bytes.
        if (24 + 8ull * n > w.u32(ix + 4)) {
            w.fail(here + " holds more entries than fit in it");
            continue;
        }
        if (w.salvage) {
            // The i-th standard index belongs to the i-th RIFF chunk.
            next = 0;
            while (next < mine.size() && mine[next].first < i) ++next;
            const std::size_t frames = parts[i].chunks.size();
            w.expect(n == frames, "ix00 of RIFF " + std::to_string(i) + " has " + std::to_string(n) +
                                      " entries for " + std::to_string(frames) + " frames");
        } else {
            w.expect(next + n <= mine.size(), here + " has " + std::to_string(n) + " entries for the " +
                                                  std::to_string(mine.size() - next) +
                                                  " chunks of its stream not yet indexed");
        }
        std::uint64_t base = w.u64(sb + 12);
        // `next` moves on after a mismatch too, so each entry is judged against its own chunk and
        // one bad entry does not spoil the rest.
        for (std::uint32_t k = 0; k < n && next < mine.size() && w.r.problems.size() < 50; ++k, ++next) {
            const std::size_t part = mine[next].first;
            // An index with too many entries must not run on into the next RIFF chunk's frames.
            // The count check above has reported it already.
            if (w.salvage && part != i) break;
            chunk_ref& c = parts[part].chunks[mine[next].second];
            // Unlike idx1, the sum is the position of the data behind the chunk header, which is
            // why it is compared with c.offset directly.
            std::uint64_t target = base + w.u32(sb + 24 + 8ull * k);
            std::uint32_t size = w.u32(sb + 28 + 8ull * k);
            // A set top bit marks a chunk that is not a key frame, and the other 31 bits are the
            // length: 0x80000064 is 100 bytes, not key.
            const bool key = (size & 0x80000000u) == 0;
            // The salvage layout keeps the bit in the length, so an entry that is not a key frame
            // fails the comparison with the chunk's size below.
            const std::uint32_t length = w.salvage ? size : size & 0x7FFFFFFFu;
            if (target != c.offset || length != c.size) {
                w.fail(ix_id + " entry " + std::to_string(k) + " of RIFF " + std::to_string(part) +
                       " does not point at that RIFF's " + (w.salvage ? "frame " : "chunk ") +
                       std::to_string(w.salvage ? k : mine[next].second) +
                       (w.salvage && !key ? " (or is not a key frame)" : ""));
            } else if (parts[part].indexed[mine[next].second] && c.key != key) {
                // Reached only where idx1 gave a flag for this chunk. The flag from idx1 then
                // stays in place.
                w.fail(here + " entry " + std::to_string(k) + " says " + (key ? "" : "not ") +
                       "key frame, idx1 the opposite");
            } else {
                c.key = key;
            }
        }
        // Adds the count the index declares, not the entries compared, so the total below also
        // shows chunks that were left out or listed in excess.
        indexed += n;
    }
    w.expect(indexed == all_chunks, "the " + ix_id + " chunks index " + std::to_string(indexed) + " of " +
                                        std::to_string(all_chunks) + (w.salvage ? " frames" : " chunks" + of));
}

}  // namespace

namespace {

// The total frame count of LIST odml/dmlh in the header list, if any.
struct dmlh_total {
    // Kept apart from the count because a total of 0 is a valid value and differs from having no
    // dmlh.
    bool present = false;
    std::uint64_t frames = 0;
};

// Goes through the header list again after check_header_list. A missing or short dmlh simply
// leaves `present` false here, as it has been reported there.
dmlh_total read_dmlh(walker& w, const chunk& hdrl) {
    dmlh_total d;
    for (const chunk& h : w.children(hdrl.body() + 4, hdrl.pos + 8 + hdrl.size)) {
        if (h.id == "LIST" && w.cc(h.body()) == "odml") {
            auto odml = w.children(h.body() + 4, h.pos + 8 + h.size);
            if (!odml.empty() && odml[0].id == "dmlh" && odml[0].size >= 4) {
                d.present = true;
                d.frames = w.u32(odml[0].body());
            }
        }
    }
    return d;
}

// What the whole walk has gathered so far.
struct file_walk {
    // One element for each RIFF chunk in file order, so element 0 is the "AVI " chunk and the
    // later ones are "AVIX".
    std::vector<movi_contents> parts;
    std::vector<stream_info> streams;
    dmlh_total dmlh;
};

// Checks one RIFF chunk: the first an "AVI " with hdrl, movi and idx1,
// every further one an "AVIX" with a movi list. False when the walk cannot
// go on past it.
bool walk_riff(walker& w, const chunk& riff, file_walk& fw) {
    std::string type = w.cc(riff.body());
    // A part is appended only when a RIFF chunk passes, and the walk ends when one does not, so an
    // empty vector means this is the first.
    bool first = fw.parts.empty();
    if (riff.id != "RIFF" || type != (first ? "AVI " : "AVIX")) {
        w.fail("chunk at " + std::to_string(riff.pos) + " is '" + riff.id + "/" + type + "', expected RIFF " +
               (first ? "AVI " : "AVIX"));
        return false;
    }
    // Reported without ending the walk, since the chunk has been found to fit in the file and can
    // still be read.
    w.expect(riff.size <= 0x7FFFFFFFu, "RIFF chunk at " + std::to_string(riff.pos) + " passes 2 GiB");
    auto kids = w.children(riff.body() + 4, riff.pos + 8 + riff.size);
    // Both point into `kids`, which is not changed afterwards, so they stay valid to the end of
    // the function.
    const chunk* movi = nullptr;
    const chunk* idx1 = nullptr;
    bool has_hdrl = false;
    for (const chunk& k : kids) {
        std::string lt = k.id == "LIST" ? w.cc(k.body()) : "";
        // The conditions on `movi` and `has_hdrl` enforce the order: a second hdrl, or one behind
        // the movi list, drops through to the unexpected chunks.
        if (first && k.id == "LIST" && lt == "hdrl" && movi == nullptr && !has_hdrl) {
            has_hdrl = true;
            // The RIFF header takes 8 bytes and the form type 4, so 12 is the first place a child
            // can have.
            w.expect(k.pos == 12, "hdrl is not at offset 12");
            check_header_list(w, k, fw.streams);
            fw.dmlh = read_dmlh(w, k);
        } else if (k.id == "LIST" && lt == "movi" && movi == nullptr) {
            movi = &k;
        } else if (first && k.id == "idx1" && movi != nullptr && idx1 == nullptr) {
            idx1 = &k;
        } else if (k.id != "JUNK" && (w.salvage || !first || lt != "INFO" || movi != nullptr)) {
            // JUNK passes anywhere. An INFO list passes only outside the salvage layout, in the
            // first RIFF chunk and before the movi list. A second movi list or idx1 and an idx1
            // before the movi list also end here.
            w.fail("unexpected chunk '" + k.id + (lt.empty() ? "" : "/" + lt) + "' at " + std::to_string(k.pos));
        }
    }
    if (movi == nullptr) {
        w.fail("RIFF chunk at " + std::to_string(riff.pos) + " holds no movi list");
        return false;
    }
    if (first) {
        // Without frames the header counts agree with anything, so a
        // missing header list shows only here.
        w.expect(has_hdrl, "the first RIFF chunk has no hdrl list");
        if (w.salvage) {
            w.expect(movi->pos == 4096, "the first movi list is at " + std::to_string(movi->pos) + ", not 4096");
        }
        // Outside the salvage layout an idx1 that the flags do not announce is accepted, and its
        // entries are still checked below.
        if (w.r.announces_index) {
            w.expect(idx1 != nullptr, "the first RIFF chunk has no idx1 index");
        } else if (w.salvage) {
            w.expect(idx1 == nullptr, "avih flags do not announce the idx1 index the file has");
        }
    }
    fw.parts.push_back(walk_movi(w, *movi, fw.streams));
    // Runs on the element already stored in `parts`, because the key flags it sets must reach the
    // later passes.
    if (idx1 != nullptr) check_idx1(w, *idx1, fw.parts.back());
    return true;
}

// Lists every chunk and the frames of the first video stream in the
// report, and returns how many of those frames the first RIFF chunk holds.
std::uint64_t collect_chunks(walker& w, file_walk& fw, std::size_t video) {
    // Copies the chunks with their key flags as they are now, so all index checks must have run
    // before. The totals for each stream are counted here as well, and check_counts depends on
    // them.
    report& r = w.r;
    std::uint64_t first_frames = 0;
    for (std::size_t p = 0; p < fw.parts.size(); ++p) {
        for (const auto& c : fw.parts[p].chunks) {
            r.chunks.push_back(c);
            // The salvage layout's frames count even where its one stream
            // list is broken.
            if (c.stream < fw.streams.size()) {
                ++fw.streams[c.stream].ref.chunks;
                fw.streams[c.stream].ref.bytes += c.size;
            }
            // Without a video stream, `video` equals the number of streams and matches no chunk,
            // which leaves the frame list empty.
            if (!w.salvage && c.stream != video) continue;
            r.frames.push_back({c.offset, c.size, c.key});
            first_frames += p == 0 ? 1 : 0;
        }
    }
    // Copied only after the loop, so that the report gets the finished chunk and byte counts.
    for (const auto& si : fw.streams) r.streams.push_back(si.ref);
    if (video < fw.streams.size()) r.stream_length = fw.streams[video].ref.length;
    return first_frames;
}

// The header counts against the chunks found.
void check_counts(walker& w, const file_walk& fw, std::uint64_t first_frames) {
    report& r = w.r;
    // avih counts only the first RIFF chunk, while strh and dmlh cover the whole file. With 100
    // frames there and 50 in an "AVIX" chunk, avih must say 100 and the other two 150.
    w.expect(r.total_frames == first_frames,
             "avih total_frames " + std::to_string(r.total_frames) + ", but the first RIFF chunk holds " +
                 std::to_string(first_frames) + " frames");
    if (w.salvage) {
        w.expect(r.stream_length == r.frames.size(), "strh length " + std::to_string(r.stream_length) + " for " +
                                                         std::to_string(r.frames.size()) + " frames");
        return;
    }
    for (std::size_t s = 0; s < fw.streams.size(); ++s) {
        // A stream of fixed-size samples counts samples, any other one its
        // chunks.
        const stream_ref& sr = fw.streams[s].ref;
        // The test for 0 also guards the division below. With samples of 4 bytes, 40000 bytes of
        // audio must give a length of 10000, however many chunks they are split into.
        const bool samples = sr.type == "auds" && sr.sample_size != 0;
        const std::uint64_t expected = samples ? sr.bytes / sr.sample_size : sr.chunks;
        w.expect(sr.length == expected, "strh length " + std::to_string(sr.length) + " of stream " +
                                            std::to_string(s) + " for " + std::to_string(expected) +
                                            (samples ? " samples" : " chunks"));
    }
}

// Checks every stream's OpenDML indexes against its chunks (their key
// flags then stand for the chunks); true when any stream has one.
bool check_stream_indexes(walker& w, file_walk& fw) {
    // Counts each stream's chunks over all RIFF chunks, since a super index has to account for the
    // whole file.
    std::vector<std::uint64_t> totals(fw.streams.size());
    for (const auto& p : fw.parts)
        for (const auto& c : p.chunks)
            if (c.stream < totals.size()) ++totals[c.stream];
    bool any_indx = false;
    for (std::size_t s = 0; s < fw.streams.size(); ++s) {
        // A stream without a super index is no problem at this point. Whether it needs one is
        // decided in check_odml_presence.
        if (!fw.streams[s].has_indx) continue;
        any_indx = true;
        check_odml(w, s, fw.streams[s], fw.parts, totals[s]);
    }
    return any_indx;
}

// A file of several RIFF chunks needs the OpenDML indexes and dmlh; a
// plain file has none of them.
void check_odml_presence(walker& w, const file_walk& fw, bool any_indx) {
    const report& r = w.r;
    // Any one sign of OpenDML, even in a file of a single RIFF chunk, makes the full set of
    // structures necessary.
    if (fw.parts.size() > 1 || any_indx || fw.dmlh.present) {
        bool all_indexed = true;
        for (const auto& si : fw.streams) all_indexed = all_indexed && si.has_indx;
        // With no streams the loop leaves `all_indexed` true, so that case has to be refused
        // separately.
        w.expect(all_indexed && !fw.streams.empty(), "a file of several RIFF chunks without an indx super index" +
                                                         std::string(w.salvage ? "" : " for every stream"));
        w.expect(fw.dmlh.present, "a file of several RIFF chunks without LIST odml/dmlh");
        // Compared only when dmlh is there, so that a missing one yields a single problem and not
        // two.
        w.expect(!fw.dmlh.present || fw.dmlh.frames == r.frames.size(),
                 "dmlh total " + std::to_string(fw.dmlh.frames) + " for " + std::to_string(r.frames.size()) +
                     " frames");
    } else {
        for (const auto& p : fw.parts)
            w.expect(p.ix_chunks.empty(), "ix00 chunks in a file without an indx super index");
    }
}

}  // namespace

// The report is always returned, however early the walk ends, and whatever was found up to that
// point is still compared with the header.
report check_avi(const bytes& f, layout kind) {
    report r;
    walker w{f, r, kind == layout::salvage};
    file_walk fw;
    for (std::uint64_t pos = 0; pos < f.size();) {
        chunk riff;
        // Trailing bytes are not ignored: they are read as a further chunk, and fewer than 8 of
        // them already fail as a header.
        if (!w.read_chunk(pos, f.size(), riff) || !walk_riff(w, riff, fw)) break;
        pos = riff.end();
    }
    r.riff_count = static_cast<std::uint32_t>(fw.parts.size());
    // With no movi list found there is nothing to hold the counts against, so the later passes
    // would only add misleading problems.
    if (fw.parts.empty()) {
        w.fail("no RIFF AVI chunk with a movi list");
        return r;
    }
    // The first video stream's chunks are the frames the counts speak of.
    std::size_t video = 0;
    while (video < fw.streams.size() && fw.streams[video].ref.type != "vids") ++video;
    // Must come before collect_chunks, which copies the key flags into the report.
    bool any_indx = check_stream_indexes(w, fw);
    std::uint64_t first_frames = collect_chunks(w, fw, video);
    check_counts(w, fw, first_frames);
    check_odml_presence(w, fw, any_indx);
    return r;
}

report check_avi_file(const std::string& path, layout kind) {
    std::ifstream in(path, std::ios::binary);
    bytes f;
    std::vector<char> block(1 << 16);
    // The last block is usually short, which makes read() fail although bytes arrived, and
    // gcount() lets those through. The next round then gets 0 and ends the loop.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        f.insert(f.end(), block.begin(), block.begin() + in.gcount());
    }
    // Reaching the end of the file does not set the bad bit, so only a real read error or a file
    // that did not open counts here. An empty file goes on to check_avi, which reports it as
    // having no RIFF chunk.
    if (in.bad() || !in.is_open()) {
        report r;
        r.problems.push_back("cannot read " + path);
        return r;
    }
    return check_avi(f, kind);
}

std::vector<unsigned char> frame_bytes(const bytes& file, const frame_ref& f) {
    // A frame that does not lie wholly in `file` gives an empty result, not a shortened one. The
    // subtraction avoids a sum that could wrap.
    if (f.offset > file.size() || f.size > file.size() - f.offset) return {};
    auto begin = file.begin() + static_cast<std::ptrdiff_t>(f.offset);
    return bytes(begin, begin + f.size);
}

// Each problem ends in a newline, the last one included, and a report without problems gives an
// empty string.
std::string report::describe() const {
    std::string out;
    for (const auto& p : problems) out += p + "\n";
    return out;
}

}  // namespace avi_check
