// A small builder of RIFF files for the walker's tests: lists opened and
// closed around chunks, every chunk's place recorded, three ways of
// padding, and a synthetic AVI of two streams with its header list and
// index, laid out by the format's rules independently of the code under
// test.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace riff {

using test::bytes;

enum class padding {
    even,          // the standard: odd payloads get one zero byte, the size says the payload
    four_counted,  // padded to four with zeros, and the size counts the padding
    four_silent,   // padded to four with zeros, the size says the payload
    none,          // odd payloads left unpadded
};

struct placed {
    std::size_t offset = 0;  // of the header
    std::string id;
    std::uint32_t size = 0;   // as stored
    std::string list_type;    // for RIFF and LIST
};

struct builder {
    bytes b;
    std::vector<placed> chunks;          // every chunk and list, in file order
    std::vector<std::size_t> open_lists; // indexes into `chunks`

    void put_le32(std::uint32_t v) { test::append_le32(b, v); }
    void patch_le32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
    }

    void begin(const std::string& id, const std::string& type) {
        chunks.push_back({b.size(), id, 0, type});
        open_lists.push_back(chunks.size() - 1);
        test::append(b, test::text(id));
        put_le32(0);
        test::append(b, test::text(type));
    }
    void end() {
        placed& l = chunks[open_lists.back()];
        open_lists.pop_back();
        l.size = static_cast<std::uint32_t>(b.size() - l.offset - 8);
        patch_le32(l.offset + 4, l.size);
        if (l.size & 1) b.push_back(0);
    }
    // A chunk; returns its index in `chunks`.
    std::size_t add(const std::string& id, const bytes& payload, padding pad = padding::even) {
        std::size_t n = payload.size();
        std::size_t padded = n;
        if (pad == padding::even) padded = n + (n & 1);
        if (pad == padding::four_counted || pad == padding::four_silent) padded = (n + 3) / 4 * 4;
        auto stored = static_cast<std::uint32_t>(pad == padding::four_counted ? padded : n);
        chunks.push_back({b.size(), id, stored, ""});
        test::append(b, test::text(id));
        put_le32(stored);
        test::append(b, payload);
        b.resize(b.size() + (padded - n), 0);
        return chunks.size() - 1;
    }
};

inline bytes le_fields(std::initializer_list<std::uint32_t> words) {
    bytes out;
    for (std::uint32_t w : words) test::append_le32(out, w);
    return out;
}

// Random payload bytes of the upper half, which never take part in a
// chunk identifier, so that a test decides where headers lie.
inline bytes payload(std::size_t n, std::mt19937_64& rng) {
    bytes out(n);
    for (auto& c : out) c = static_cast<unsigned char>(0x80 | rng());
    return out;
}

// An MPEG-4 VOP of `size` bytes: its start code, the coding type (I or P)
// and bytes that are never zero.
inline bytes vop(std::size_t size, bool key, std::mt19937_64& rng) {
    bytes f = {0, 0, 1, 0xB6, static_cast<unsigned char>(key ? 0x10 : 0x50)};
    while (f.size() < size) f.push_back(static_cast<unsigned char>(0x80 | rng()));
    return f;
}

inline bytes strh(const char* type, const char* handler, std::uint32_t scale, std::uint32_t rate,
                  std::uint32_t length, std::uint32_t sample_size) {
    bytes out = test::text(std::string(type, 4) + std::string(handler, 4));
    test::append(out, le_fields({0, 0, 0, scale, rate, 0, length, 65536, 0xFFFFFFFFu, sample_size}));
    test::append_le16(out, 0);
    test::append_le16(out, 0);
    test::append_le16(out, 320);
    test::append_le16(out, 240);
    return out;
}

inline bytes bitmap_info(std::int32_t width, std::int32_t height, const char* fourcc) {
    bytes out = le_fields({40, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
    test::append_le16(out, 1);
    test::append_le16(out, 24);
    test::append(out, test::text(std::string(fourcc, 4)));
    test::append(out, le_fields({static_cast<std::uint32_t>(width * height * 3), 0, 0, 0, 0}));
    return out;
}

inline bytes wave_format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint32_t byte_rate,
                         std::uint16_t align, std::uint16_t bits, const bytes& extra = {}) {
    bytes out;
    test::append_le16(out, tag);
    test::append_le16(out, channels);
    test::append_le32(out, rate);
    test::append_le32(out, byte_rate);
    test::append_le16(out, align);
    test::append_le16(out, bits);
    test::append_le16(out, static_cast<std::uint32_t>(extra.size()));
    test::append(out, extra);
    return out;
}

enum class index_offsets { relative_to_movi, absolute, none };

struct avi_options {
    std::size_t frames = 60;
    std::size_t min_frame = 200;
    std::size_t max_frame = 6000;
    int video_stream = 0;  // NN of the video chunks
    int audio_stream = 1;  // NN of the audio chunks, -1 for none
    padding pad = padding::even;
    index_offsets index = index_offsets::relative_to_movi;
    int key_every = 10;
    std::uint64_t seed = 1;
};

inline std::string stream_id(int nn, const char* two) {
    std::string s = std::to_string(nn / 10) + std::to_string(nn % 10);
    return s + two;
}

// A whole AVI of video frames (and audio chunks between them) with its
// header list and an idx1 index, whose key flags follow `key_every`.
struct synthetic_avi {
    builder file;
    std::vector<std::size_t> stream_chunks;  // indexes into file.chunks
    std::vector<bool> key;                   // per stream chunk
    std::size_t movi = 0;                    // index of the movi list
};

inline synthetic_avi make_avi(const avi_options& o) {
    synthetic_avi a;
    builder& f = a.file;
    std::mt19937_64 rng(o.seed);
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "hdrl");
    f.add("avih", le_fields({40000, 0, 0, 0x10, static_cast<std::uint32_t>(o.frames), 0, o.audio_stream >= 0 ? 2u : 1u,
                             0, 320, 240, 0, 0, 0, 0}));
    f.begin("LIST", "strl");
    f.add("strh", strh("vids", "FMP4", 1, 25, static_cast<std::uint32_t>(o.frames), 0));
    f.add("strf", bitmap_info(320, 240, "FMP4"));
    f.add("strn", test::text(std::string("video\0", 6)));
    f.end();
    if (o.audio_stream >= 0) {
        f.begin("LIST", "strl");
        f.add("strh", strh("auds", "\0\0\0\0", 1152, 44100, 100, 0));
        f.add("strf", wave_format(0x55, 2, 44100, 16000, 1, 0, le_fields({0x00020001u, 0x00010000u, 0x04710000u})));
        f.end();
    }
    f.end();
    f.add("JUNK", bytes(100, 0));
    f.begin("LIST", "movi");
    a.movi = f.chunks.size() - 1;
    for (std::size_t i = 0; i < o.frames; ++i) {
        std::size_t n = o.min_frame + rng() % (o.max_frame - o.min_frame + 1);
        a.stream_chunks.push_back(f.add(stream_id(o.video_stream, "dc"), payload(n, rng), o.pad));
        a.key.push_back(i % static_cast<std::size_t>(o.key_every) == 0);
        if (o.audio_stream >= 0 && i % 2 == 1) {
            a.stream_chunks.push_back(f.add(stream_id(o.audio_stream, "wb"), payload(417 + rng() % 2, rng), o.pad));
            a.key.push_back(true);
        }
    }
    f.end();
    if (o.index != index_offsets::none) {
        std::size_t base = o.index == index_offsets::relative_to_movi ? f.chunks[a.movi].offset + 8 : 0;
        bytes entries;
        for (std::size_t i = 0; i < a.stream_chunks.size(); ++i) {
            const placed& c = f.chunks[a.stream_chunks[i]];
            test::append(entries, test::text(c.id));
            test::append_le32(entries, a.key[i] ? 0x10 : 0);
            test::append_le32(entries, static_cast<std::uint32_t>(c.offset - base));
            test::append_le32(entries, c.size);
        }
        f.add("idx1", entries);
    }
    f.end();
    return a;
}

}  // namespace riff
