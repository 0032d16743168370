// zero_bytes.h: how many bytes of a buffer are zero from its start, looked
// at a word at a time (zeroed sectors, the padding of a frame, a dark
// picture's scan run to many kilobytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The number of zero bytes at the start of [p, p + n).
inline std::size_t leading_zero_bytes(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w != 0) break;
    }
    while (i < n && p[i] == 0) ++i;
    return i;
}

inline bool all_zero_bytes(const unsigned char* p, std::size_t n) { return leading_zero_bytes(p, n) == n; }
