#include "avi_check.h"

#include <fstream>

namespace avi_check {

namespace {

using bytes = std::vector<unsigned char>;

struct chunk {
    std::uint64_t pos = 0;  // of the identifier
    std::string id;
    std::uint32_t size = 0;
    std::uint64_t body() const { return pos + 8; }
    std::uint64_t end() const { return pos + 8 + size + (size & 1); }
};

struct walker {
    const bytes& f;
    report& r;

    void fail(const std::string& what) { r.problems.push_back(what); }
    bool has(std::uint64_t pos, std::uint64_t n) const { return pos <= f.size() && n <= f.size() - pos; }
    std::uint32_t u32(std::uint64_t p) const {
        return has(p, 4) ? static_cast<std::uint32_t>(f[p]) | static_cast<std::uint32_t>(f[p + 1]) << 8 |
                               static_cast<std::uint32_t>(f[p + 2]) << 16 |
                               static_cast<std::uint32_t>(f[p + 3]) << 24
                         : 0;
    }
    unsigned u8(std::uint64_t p) const { return has(p, 1) ? f[p] : 0xFFu; }
    std::uint16_t u16(std::uint64_t p) const {
        return has(p, 2) ? static_cast<std::uint16_t>(f[p] | f[p + 1] << 8) : 0;
    }
    std::uint64_t u64(std::uint64_t p) const {
        return static_cast<std::uint64_t>(u32(p)) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
    }
    std::string cc(std::uint64_t p) const {
        return has(p, 4) ? std::string(f.begin() + static_cast<std::ptrdiff_t>(p),
                                       f.begin() + static_cast<std::ptrdiff_t>(p + 4))
                         : std::string("????");
    }

    // Reads the chunk header at `pos`, which must end by `limit`.
    bool read_chunk(std::uint64_t pos, std::uint64_t limit, chunk& c) {
        if (!has(pos, 8) || pos + 8 > limit) {
            fail("chunk header at " + std::to_string(pos) + " runs past its parent");
            return false;
        }
        c.pos = pos;
        c.id = cc(pos);
        c.size = u32(pos + 4);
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

struct stream_info {
    std::uint64_t indx_body = 0;
    std::uint32_t indx_size = 0;
    bool has_indx = false;
};

void check_header_list(walker& w, const chunk& hdrl, stream_info& si) {
    auto kids = w.children(hdrl.body() + 4, hdrl.pos + 8 + hdrl.size);
    if (kids.empty() || kids[0].id != "avih") {
        w.fail("hdrl does not start with avih");
        return;
    }
    const chunk& avih = kids[0];
    w.expect(avih.size == 56, "avih size " + std::to_string(avih.size) + ", expected 56");
    std::uint64_t m = avih.body();
    w.r.total_frames = w.u32(m + 16);
    w.expect(w.u32(m + 24) == 1, "avih declares " + std::to_string(w.u32(m + 24)) + " streams");
    w.expect((w.u32(m + 12) & 0x10) != 0, "avih flags do not announce an index");
    int strl_count = 0;
    for (std::size_t i = 1; i < kids.size(); ++i) {
        const chunk& k = kids[i];
        if (k.id != "LIST") {
            w.fail("unexpected chunk '" + k.id + "' in hdrl");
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
        ++strl_count;
        auto s = w.children(k.body() + 4, k.pos + 8 + k.size);
        if (s.size() < 2 || s[0].id != "strh" || s[1].id != "strf") {
            w.fail("strl does not hold strh then strf");
            continue;
        }
        w.expect(s[0].size == 56, "strh size " + std::to_string(s[0].size) + ", expected 56");
        w.expect(w.cc(s[0].body()) == "vids", "stream type is not vids");
        w.expect(w.u32(s[0].body() + 24) >= 1, "strh rate is 0");
        w.expect(w.u32(s[0].body() + 20) >= 1, "strh scale is 0");
        w.r.stream_length = w.u32(s[0].body() + 32);
        w.expect(s[1].size == 40, "strf size " + std::to_string(s[1].size) + ", expected 40");
        w.expect(w.u32(s[1].body()) == 40, "BITMAPINFOHEADER size is not 40");
        for (std::size_t j = 2; j < s.size(); ++j) {
            if (s[j].id == "indx") {
                si.has_indx = true;
                si.indx_body = s[j].body();
                si.indx_size = s[j].size;
            } else if (s[j].id != "JUNK") {
                w.fail("unexpected chunk '" + s[j].id + "' in strl");
            }
        }
    }
    w.expect(strl_count == 1, "hdrl holds " + std::to_string(strl_count) + " stream lists, expected 1");
}

// The frames and index chunks of one movi list.
struct movi_contents {
    std::uint64_t type_pos = 0;  // where "movi" lies; idx1 offsets count from here
    std::vector<frame_ref> frames;
    std::vector<chunk> ix_chunks;
};

movi_contents walk_movi(walker& w, const chunk& movi) {
    movi_contents mc;
    mc.type_pos = movi.body();
    for (const chunk& c : w.children(movi.body() + 4, movi.pos + 8 + movi.size)) {
        if (c.id == "00dc") {
            w.expect(c.size % 4 == 0, "frame chunk at " + std::to_string(c.pos) + " has size " +
                                          std::to_string(c.size) + ", not a multiple of 4");
            mc.frames.push_back({c.body(), c.size});
        } else if (c.id == "ix00") {
            mc.ix_chunks.push_back(c);
        } else {
            w.fail("unexpected chunk '" + c.id + "' in movi at " + std::to_string(c.pos));
        }
    }
    return mc;
}

void check_idx1(walker& w, const chunk& idx1, const movi_contents& mc) {
    w.expect(idx1.size % 16 == 0, "idx1 size " + std::to_string(idx1.size) + " is not a multiple of 16");
    std::uint64_t n = idx1.size / 16;
    w.expect(n == mc.frames.size(), "idx1 has " + std::to_string(n) + " entries for " +
                                        std::to_string(mc.frames.size()) + " frames in the first movi");
    for (std::uint64_t i = 0; i < n && w.r.problems.size() < 50; ++i) {
        std::uint64_t e = idx1.body() + 16 * i;
        std::uint64_t target = mc.type_pos + w.u32(e + 8);
        std::uint32_t size = w.u32(e + 12);
        std::string at = "idx1 entry " + std::to_string(i);
        w.expect(w.cc(e) == "00dc", at + " is not for 00dc");
        w.expect(w.u32(e + 4) == 0x10, at + " is not a key frame");
        if (!w.has(target, 8) || w.cc(target) != "00dc" || w.u32(target + 4) != size) {
            w.fail(at + " points at " + std::to_string(target) + ", which holds no 00dc chunk of size " +
                   std::to_string(size));
        } else if (i < mc.frames.size() && target + 8 != mc.frames[i].offset) {
            w.fail(at + " points at another frame than the " + std::to_string(i) + "th");
        }
    }
}

// Checks the super index and its standard indexes against the frames of
// each RIFF chunk.
void check_odml(walker& w, const stream_info& si, const std::vector<movi_contents>& parts,
                std::uint64_t all_frames) {
    std::uint64_t b = si.indx_body;
    w.expect(w.u16(b) == 4, "indx longs per entry is not 4");
    w.expect(w.u8(b + 2) == 0 && w.u8(b + 3) == 0, "indx is not an index of indexes");
    std::uint32_t entries = w.u32(b + 4);
    w.expect(w.cc(b + 8) == "00dc", "indx is not for 00dc");
    if (24 + 16ull * entries > si.indx_size) {
        w.fail("indx holds more entries than fit in it");
        return;
    }
    w.expect(entries == parts.size(), "indx has " + std::to_string(entries) + " entries for " +
                                          std::to_string(parts.size()) + " RIFF chunks");
    std::vector<std::uint64_t> ix_positions;
    for (const auto& p : parts)
        for (const auto& c : p.ix_chunks) ix_positions.push_back(c.pos);
    w.expect(ix_positions.size() == entries, "the movi lists hold " + std::to_string(ix_positions.size()) +
                                                 " ix00 chunks for " + std::to_string(entries) + " indx entries");
    std::uint64_t indexed = 0;
    for (std::uint32_t i = 0; i < entries && i < parts.size(); ++i) {
        std::uint64_t e = b + 24 + 16ull * i;
        std::uint64_t ix = w.u64(e);
        std::uint32_t ix_size = w.u32(e + 8);
        std::uint32_t duration = w.u32(e + 12);
        std::string at = "indx entry " + std::to_string(i);
        bool listed = false;
        for (auto p : ix_positions) listed = listed || p == ix;
        if (!listed || w.cc(ix) != "ix00") {
            w.fail(at + " points at " + std::to_string(ix) + ", which is no ix00 chunk in a movi list");
            continue;
        }
        w.expect(ix_size == w.u32(ix + 4) + 8, at + " gives size " + std::to_string(ix_size) +
                                                   " for an ix00 chunk of " + std::to_string(w.u32(ix + 4) + 8));
        const auto& frames = parts[i].frames;
        std::uint64_t sb = ix + 8;
        std::uint32_t n = w.u32(sb + 4);
        w.expect(w.u16(sb) == 2 && w.u8(sb + 2) == 0 && w.u8(sb + 3) == 1,
                 "ix00 at " + std::to_string(ix) + " is not a standard index of chunks");
        w.expect(w.cc(sb + 8) == "00dc", "ix00 at " + std::to_string(ix) + " is not for 00dc");
        w.expect(duration == n, at + " gives duration " + std::to_string(duration) + " for " +
                                    std::to_string(n) + " entries");
        if (24 + 8ull * n > w.u32(ix + 4)) {
            w.fail("ix00 at " + std::to_string(ix) + " holds more entries than fit in it");
            continue;
        }
        w.expect(n == frames.size(), "ix00 of RIFF " + std::to_string(i) + " has " + std::to_string(n) +
                                         " entries for " + std::to_string(frames.size()) + " frames");
        std::uint64_t base = w.u64(sb + 12);
        for (std::uint32_t k = 0; k < n && k < frames.size() && w.r.problems.size() < 50; ++k) {
            std::uint64_t target = base + w.u32(sb + 24 + 8ull * k);
            std::uint32_t size = w.u32(sb + 28 + 8ull * k);
            if (target != frames[k].offset || size != frames[k].size) {
                w.fail("ix00 entry " + std::to_string(k) + " of RIFF " + std::to_string(i) +
                       " does not point at that RIFF's frame " + std::to_string(k) +
                       ((size & 0x80000000u) != 0 ? " (or is not a key frame)" : ""));
            }
        }
        indexed += n;
    }
    w.expect(indexed == all_frames, "the ix00 chunks index " + std::to_string(indexed) + " of " +
                                        std::to_string(all_frames) + " frames");
}

}  // namespace

namespace {

// The total frame count of LIST odml/dmlh in the header list, if any.
struct dmlh_total {
    bool present = false;
    std::uint64_t frames = 0;
};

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
    std::vector<movi_contents> parts;
    stream_info si;
    dmlh_total dmlh;
};

// Checks one RIFF chunk: the first an "AVI " with hdrl, movi and idx1,
// every further one an "AVIX" with a movi list. False when the walk cannot
// go on past it.
bool walk_riff(walker& w, const chunk& riff, file_walk& fw) {
    std::string type = w.cc(riff.body());
    bool first = fw.parts.empty();
    if (riff.id != "RIFF" || type != (first ? "AVI " : "AVIX")) {
        w.fail("chunk at " + std::to_string(riff.pos) + " is '" + riff.id + "/" + type + "', expected RIFF " +
               (first ? "AVI " : "AVIX"));
        return false;
    }
    w.expect(riff.size <= 0x7FFFFFFFu, "RIFF chunk at " + std::to_string(riff.pos) + " passes 2 GiB");
    auto kids = w.children(riff.body() + 4, riff.pos + 8 + riff.size);
    const chunk* movi = nullptr;
    const chunk* idx1 = nullptr;
    bool has_hdrl = false;
    for (const chunk& k : kids) {
        std::string lt = k.id == "LIST" ? w.cc(k.body()) : "";
        if (first && k.id == "LIST" && lt == "hdrl" && movi == nullptr && !has_hdrl) {
            has_hdrl = true;
            w.expect(k.pos == 12, "hdrl is not at offset 12");
            check_header_list(w, k, fw.si);
            fw.dmlh = read_dmlh(w, k);
        } else if (k.id == "LIST" && lt == "movi" && movi == nullptr) {
            movi = &k;
        } else if (first && k.id == "idx1" && movi != nullptr && idx1 == nullptr) {
            idx1 = &k;
        } else if (k.id != "JUNK") {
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
        w.expect(movi->pos == 4096, "the first movi list is at " + std::to_string(movi->pos) + ", not 4096");
        w.expect(idx1 != nullptr, "the first RIFF chunk has no idx1 index");
    }
    fw.parts.push_back(walk_movi(w, *movi));
    if (idx1 != nullptr) check_idx1(w, *idx1, fw.parts.back());
    for (const auto& fr : fw.parts.back().frames) w.r.frames.push_back(fr);
    return true;
}

// The header counts against the frames found, and the OpenDML index of a
// file of several RIFF chunks (or its absence in a plain file).
void check_counts_and_indexes(walker& w, const file_walk& fw) {
    report& r = w.r;
    w.expect(r.total_frames == fw.parts[0].frames.size(),
             "avih total_frames " + std::to_string(r.total_frames) + ", but the first RIFF chunk holds " +
                 std::to_string(fw.parts[0].frames.size()) + " frames");
    w.expect(r.stream_length == r.frames.size(), "strh length " + std::to_string(r.stream_length) + " for " +
                                                     std::to_string(r.frames.size()) + " frames");
    if (fw.parts.size() > 1 || fw.si.has_indx || fw.dmlh.present) {
        w.expect(fw.si.has_indx, "a file of several RIFF chunks without an indx super index");
        w.expect(fw.dmlh.present, "a file of several RIFF chunks without LIST odml/dmlh");
        w.expect(!fw.dmlh.present || fw.dmlh.frames == r.frames.size(),
                 "dmlh total " + std::to_string(fw.dmlh.frames) + " for " + std::to_string(r.frames.size()) +
                     " frames");
        if (fw.si.has_indx) check_odml(w, fw.si, fw.parts, r.frames.size());
    } else {
        for (const auto& p : fw.parts)
            w.expect(p.ix_chunks.empty(), "ix00 chunks in a file without an indx super index");
    }
}

}  // namespace

report check_avi(const bytes& f) {
    report r;
    walker w{f, r};
    file_walk fw;
    for (std::uint64_t pos = 0; pos < f.size();) {
        chunk riff;
        if (!w.read_chunk(pos, f.size(), riff) || !walk_riff(w, riff, fw)) break;
        pos = riff.end();
    }
    r.riff_count = static_cast<std::uint32_t>(fw.parts.size());
    if (fw.parts.empty()) {
        w.fail("no RIFF AVI chunk with a movi list");
        return r;
    }
    check_counts_and_indexes(w, fw);
    return r;
}

report check_avi_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    bytes f;
    std::vector<char> block(1 << 16);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        f.insert(f.end(), block.begin(), block.begin() + in.gcount());
    }
    if (in.bad() || !in.is_open()) {
        report r;
        r.problems.push_back("cannot read " + path);
        return r;
    }
    return check_avi(f);
}

std::vector<unsigned char> frame_bytes(const bytes& file, const frame_ref& f) {
    if (f.offset > file.size() || f.size > file.size() - f.offset) return {};
    auto begin = file.begin() + static_cast<std::ptrdiff_t>(f.offset);
    return bytes(begin, begin + f.size);
}

std::string report::describe() const {
    std::string out;
    for (const auto& p : problems) out += p + "\n";
    return out;
}

}  // namespace avi_check
