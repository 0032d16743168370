// Helpers for the bitstream probe tests: a bit writer to build headers
// field by field, the H.264 escaping of a payload, a walker that takes the
// chunk payloads out of an AVI file, and media made by ffmpeg.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"
#include "tool_runner.h"

namespace test {

// Writes fields most significant bit first, as the formats store them.
struct bit_writer {
    bytes out;
    int used = 8;  // bits used in the last byte

    void put(std::uint64_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (used == 8) {
                out.push_back(0);
                used = 0;
            }
            if ((value >> i) & 1) out.back() |= static_cast<unsigned char>(0x80 >> used);
            ++used;
        }
    }
    void ue(std::uint32_t v) {
        std::uint64_t x = std::uint64_t{v} + 1;
        int len = 0;
        for (std::uint64_t t = x; t > 1; t >>= 1) ++len;
        put(0, len);
        put(x, len + 1);
    }
    void se(std::int32_t v) { ue(v > 0 ? static_cast<std::uint32_t>(2 * v - 1) : static_cast<std::uint32_t>(-2 * v)); }
    // H.264 rbsp_trailing_bits: a one, then zeros to the byte boundary.
    void trailing() {
        put(1, 1);
        while (used != 8) put(0, 1);
    }
    // MPEG-4 next_start_code() stuffing: a zero, then ones to the boundary.
    void stuffing() {
        put(0, 1);
        while (used != 8) put(1, 1);
    }
};

inline bytes start_code(unsigned char value) { return {0x00, 0x00, 0x01, value}; }

// A NAL unit payload with emulation-prevention bytes inserted.
inline bytes escape_nal(const bytes& rbsp) {
    bytes out;
    int zeros = 0;
    for (unsigned char c : rbsp) {
        if (zeros >= 2 && c <= 3) {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(c);
        zeros = c == 0 ? zeros + 1 : 0;
    }
    return out;
}

// An Annex B NAL unit: start code, header byte, escaped payload.
inline bytes annexb_nal(unsigned char header, const bytes& rbsp) {
    bytes out = {0x00, 0x00, 0x00, 0x01, header};
    append(out, escape_nal(rbsp));
    return out;
}

// One chunk of an AVI file's movi list, in file order.
struct avi_chunk {
    std::string id;
    bytes payload;
    bool key = false;  // from idx1
};

// The chunks of a well-formed AVI file (as ffmpeg writes them), with the
// key flags of its idx1 index.
inline std::vector<avi_chunk> avi_chunks(const bytes& file) {
    std::vector<avi_chunk> chunks;
    std::vector<bool> index_keys;
    std::size_t movi = file.size(), movi_end = file.size();
    // Walk the top level of RIFF "AVI ", going into LIST movi.
    for (std::size_t at = 12; at + 8 <= file.size();) {
        std::string id = fourcc(file, at);
        std::size_t size = le32(file, at + 4);
        if (id == "LIST" && fourcc(file, at + 8) == "movi") {
            movi = at + 12;
            movi_end = at + 8 + size;
        } else if (id == "idx1") {
            for (std::size_t e = at + 8; e + 16 <= at + 8 + size && e + 16 <= file.size(); e += 16)
                index_keys.push_back((le32(file, e + 4) & 0x10) != 0);
        }
        at += 8 + size + (size & 1);
    }
    for (std::size_t at = movi; at + 8 <= movi_end && at + 8 <= file.size();) {
        std::string id = fourcc(file, at);
        std::size_t size = le32(file, at + 4);
        if (id == "LIST") {
            at += 12;
            continue;
        }
        if (at + 8 + size > file.size()) break;
        avi_chunk c;
        c.id = id;
        c.payload.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                         file.begin() + static_cast<std::ptrdiff_t>(at + 8 + size));
        chunks.push_back(std::move(c));
        at += 8 + size + (size & 1);
    }
    if (index_keys.size() == chunks.size())
        for (std::size_t i = 0; i < chunks.size(); ++i) chunks[i].key = index_keys[i];
    return chunks;
}

inline bool have_tool(const temp_dir& dir, const std::string& name) {
    return run_command(dir, name + " -version").status == 0;
}

inline bool ffmpeg_has_encoder(const temp_dir& dir, const std::string& name) {
    run_result r = run_command(dir, "ffmpeg -hide_banner -encoders");
    return r.status == 0 && r.out.find(" " + name + " ") != std::string::npos;
}

}  // namespace test
