// Helpers shared by the tests: scratch directories, whole-file reads and
// writes, consoles that are files, the tool's verdict texts, little-endian
// field access, input builders and an independent model of the rebuilt
// file's bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace test {

using bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
struct temp_dir {
    fs::path path;
    temp_dir() {
        std::random_device rd;
        std::mt19937_64 rng(rd());
        for (;;) {
            path = fs::temp_directory_path() / ("avisalvage-test-" + std::to_string(rng()));
            if (fs::create_directory(path)) break;
        }
    }
    ~temp_dir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string operator/(const std::string& name) const { return (path / fs::u8path(name)).u8string(); }
};

// Read in blocks: a byte-wise iterator takes seconds for a few MB under
// the sanitizers.
inline bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::streamoff size = in.tellg();
    if (size < 0) return {};
    bytes data(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

inline void write_bytes(const fs::path& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Everything written so far to `f`, a console that is a file.
inline std::string read_back(std::FILE* f) {
    std::string s;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
}

// A console that is an anonymous temporary file, closed with its scope.
struct temp_console {
    std::FILE* file = std::tmpfile();
    temp_console() = default;
    ~temp_console() {
        if (file != nullptr) std::fclose(file);
    }
    temp_console(const temp_console&) = delete;
    temp_console& operator=(const temp_console&) = delete;
    std::string text() const { return read_back(file); }
};

// The tool's count line and its verdict on too few markers.
inline std::string found_text(std::int64_t markers) {
    return "Found " + std::to_string(markers) + " avi frame markers.\n";
}
inline std::string not_enough_text(std::int64_t markers) {
    return "Not enough avi frames to even justify fixing.  Counted " + std::to_string(markers) +
           ".\nCome back when you downloaded more.\n";
}

// A frame's length rounded up to a multiple of four, as its chunk holds it.
inline std::size_t round_up4(std::size_t length) { return (length + 3) / 4 * 4; }

// The bytes, then zeros up to a multiple of four.
inline bytes padded(bytes b) {
    b.resize(round_up4(b.size()), 0);
    return b;
}

inline bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

inline void append(bytes& to, const bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

inline void append_le32(bytes& to, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) to.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

inline void append_le16(bytes& to, std::uint32_t v) {
    to.push_back(static_cast<unsigned char>(v));
    to.push_back(static_cast<unsigned char>(v >> 8));
}

inline std::uint32_t le32(const bytes& b, std::size_t offset) {
    return static_cast<std::uint32_t>(b.at(offset)) | static_cast<std::uint32_t>(b.at(offset + 1)) << 8 |
           static_cast<std::uint32_t>(b.at(offset + 2)) << 16 |
           static_cast<std::uint32_t>(b.at(offset + 3)) << 24;
}

inline std::string fourcc(const bytes& b, std::size_t offset) {
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(offset),
                       b.begin() + static_cast<std::ptrdiff_t>(offset + 4));
}

// A marker, a little-endian size and the frame data, as in an AVI stream.
inline bytes frame_chunk(const std::string& marker, const bytes& data) {
    bytes out = text(marker);
    append_le32(out, static_cast<std::uint32_t>(data.size()));
    append(out, data);
    return out;
}

inline bytes random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    bytes out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

// An input of `frames` frames of the given sizes, with random payloads
// that hold no marker, behind a header of filler bytes.
inline bytes input_with_frames(const std::vector<std::size_t>& sizes, std::uint64_t seed = 1) {
    bytes out = text("RIFF-broken-header");
    std::mt19937_64 rng(seed);
    for (std::size_t size : sizes) {
        bytes data(size);
        // Letters from 'e' to 'z' never take part in a marker.
        for (auto& b : data) b = static_cast<unsigned char>('e' + rng() % 22);
        append(out, frame_chunk("00dc", data));
    }
    return out;
}

// The rebuilt file for the given frames, built field by field from the
// layout of the format as this tool writes it, independently of the writer.
inline bytes expected_avi(const std::vector<bytes>& frames) {
    const std::uint32_t image = 720 * 480 * 3;
    std::uint32_t movi_body = 4;
    for (const auto& f : frames) movi_body += 8 + static_cast<std::uint32_t>(round_up4(f.size()));
    const auto n = static_cast<std::uint32_t>(frames.size());
    const std::uint32_t file_size = 4104 + movi_body + 8 + 16 * n;

    bytes b = text("RIFF");
    append_le32(b, file_size - 8);
    append(b, text("AVI LIST"));
    append_le32(b, 192);
    append(b, text("hdrlavih"));
    append_le32(b, 56);
    for (std::uint32_t v : {33333u, image, 0u, 16u, n, 0u, 1u, image, 720u, 480u, 0u, 0u, 0u, 0u})
        append_le32(b, v);
    append(b, text("LIST"));
    append_le32(b, 116);
    append(b, text("strlstrh"));
    append_le32(b, 56);
    append(b, text("vidsxvid"));
    for (std::uint32_t v : {0u, 0u, 0u, 1u, 30u, 0u, n, image, 0u, 0u, 0u, 0u}) append_le32(b, v);
    append(b, text("strf"));
    append_le32(b, 40);
    append_le32(b, 40);
    append_le32(b, 720);
    append_le32(b, 480);
    append_le16(b, 1);
    append_le16(b, 24);
    append(b, text("xvid"));
    for (std::uint32_t v : {image, 0u, 0u, 0u, 0u}) append_le32(b, v);
    append(b, text("JUNK"));
    append_le32(b, 3876);
    const std::string filler = "JUNK IN THE CHUNK! ";
    for (int i = 0; i < 3876; ++i) b.push_back(static_cast<unsigned char>(filler[i % filler.size()]));
    append(b, text("LIST"));
    append_le32(b, movi_body);
    append(b, text("movi"));
    for (const auto& f : frames) {
        append(b, text("00dc"));
        append_le32(b, static_cast<std::uint32_t>(round_up4(f.size())));
        append(b, padded(f));
    }
    append(b, text("idx1"));
    append_le32(b, 16 * n);
    std::uint32_t offset = 4;
    for (const auto& f : frames) {
        auto size = static_cast<std::uint32_t>(round_up4(f.size()));
        append(b, text("00dc"));
        append_le32(b, 16);
        append_le32(b, offset);
        append_le32(b, size);
        offset += size + 8;
    }
    return b;
}

}  // namespace test
