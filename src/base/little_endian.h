// little_endian.h: reading and writing integers least significant byte
// first in memory, built from shifts, so the bytes never depend on the
// host's byte order. The one set for every record and chunk header; the
// stream serialisers of fileio.h write through out_stream instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline std::uint16_t get_le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline std::uint32_t get_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A four-character code as the 32-bit value a little-endian field holds.
inline std::uint32_t get_le32(const char code[4]) { return get_le32(reinterpret_cast<const unsigned char*>(code)); }

inline void put_le16(unsigned char* p, std::uint16_t value) {
    p[0] = static_cast<unsigned char>(value & 0xFF);
    p[1] = static_cast<unsigned char>(value >> 8);
}

inline void put_le32(unsigned char* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

// Eight bytes least significant first: on a little-endian host one load.
inline std::uint64_t get_le64(const unsigned char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
#else
    return static_cast<std::uint64_t>(get_le32(p)) | static_cast<std::uint64_t>(get_le32(p + 4)) << 32;
#endif
}

// Eight bytes least significant first: on a little-endian host the word's
// own bytes (one store), elsewhere built from shifts.
inline void put_le64(unsigned char* p, std::uint64_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(p, &value, 8);
#else
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
#endif
}

// Little-endian fields of a record that may be cut short: a field not
// wholly inside the `length` bytes at `data` reads as zero.
struct le_fields {
    const unsigned char* data;
    std::size_t length;

    le_fields(const unsigned char* bytes, std::size_t size) : data(bytes), length(bytes != nullptr ? size : 0) {}

    std::uint32_t u32(std::size_t at) const { return at + 4 <= length ? get_le32(data + at) : 0; }
    std::uint16_t u16(std::size_t at) const { return at + 2 <= length ? get_le16(data + at) : 0; }
    std::uint64_t u64(std::size_t at) const { return at + 8 <= length ? get_le64(data + at) : u32(at); }
    std::int32_t s32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
    std::int16_t s16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
    // Four characters, left as they were where they are not all there.
    void chars(std::size_t at, char (&out)[4]) const {
        if (at + 4 <= length) std::memcpy(out, data + at, 4);
    }
};
