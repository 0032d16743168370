#include "salvage/marker_scan.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace {

constexpr unsigned char zero_char = '0';
constexpr unsigned char d_char = 'd';

// Scalar search for the pair "0d" in [p, end): the first position q with
// q[0] == '0' and q[1] == 'd' (both inside the range), or null.
const unsigned char* find_pair_bytewise(const unsigned char* p, const unsigned char* end) {
    for (; end - p >= 2; ++p) {
        if (p[0] == zero_char && p[1] == d_char) return p;
    }
    return nullptr;
}

#if defined(__SSE2__) || defined(_M_X64)
int lowest_set_bit(std::uint32_t mask) {
#if defined(__GNUC__)
    return __builtin_ctz(mask);
#else
    int bit = 0;
    for (; (mask & 1u) == 0; mask >>= 1) ++bit;
    return bit;
#endif
}

// Compares 32 bytes and the 32 bytes one further at a time: bit i of the
// mask is set where byte i is '0' and byte i + 1 is 'd'.
const unsigned char* find_pair(const unsigned char* p, const unsigned char* end) {
    const __m128i zeros = _mm_set1_epi8(static_cast<char>(zero_char));
    const __m128i ds = _mm_set1_epi8(static_cast<char>(d_char));
    for (; end - p >= 33; p += 32) {
        auto at = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)); };
        __m128i lo = _mm_and_si128(_mm_cmpeq_epi8(at(0), zeros), _mm_cmpeq_epi8(at(1), ds));
        __m128i hi = _mm_and_si128(_mm_cmpeq_epi8(at(16), zeros), _mm_cmpeq_epi8(at(17), ds));
        auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(lo)) |
                    static_cast<std::uint32_t>(_mm_movemask_epi8(hi)) << 16;
        if (mask != 0) return p + lowest_set_bit(mask);
    }
    return find_pair_bytewise(p, end);
}
#else
// Eight bytes at a time: a byte of x ^ pattern is zero where x holds the
// pattern's byte. The classic "has a zero byte" test may flag a byte
// above a true zero byte, but never misses one, so each hit is checked.
const unsigned char* find_pair(const unsigned char* p, const unsigned char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    auto zero_bytes = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    auto load = [](const unsigned char* at) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
        return v;
    };
    for (; end - p >= 9; p += 8) {
        std::uint64_t hits = zero_bytes(load(p) ^ (ones * zero_char)) &
                             zero_bytes(load(p + 1) ^ (ones * d_char));
        if (hits != 0) {
            const unsigned char* q = find_pair_bytewise(p, p + 9);
            if (q != nullptr) return q;
        }
    }
    return find_pair_bytewise(p, end);
}
#endif

// The start of the run of '0' characters that ends just before `at`, not
// before `floor`.
const unsigned char* zero_run_start(const unsigned char* floor, const unsigned char* at) {
    // Most runs in real data are the two of a marker.
    for (int i = 0; i < 8; ++i) {
        if (at == floor || at[-1] != zero_char) return at;
        --at;
    }
    // Eight at a time: a block of nothing but '0' may end in a run as long
    // as the block.
    static const unsigned char eight_zeros[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    while (at - floor >= 8 && std::memcmp(at - 8, eight_zeros, 8) == 0) at -= 8;
    while (at > floor && at[-1] == zero_char) --at;
    return at;
}

}  // namespace

// The matcher only advances on "0", "00", "00d" and "00dc"/"00db", so a
// marker always ends two bytes behind a '0' directly followed by 'd'. With
// the state 0 at p, every byte before the next such pair leaves the state
// 0, except a run of '0' characters right before the pair (or at the end
// of the range), which the matcher takes in threes: after n of them the
// state is n mod 3. So the scan jumps from pair to pair and works out the
// state at each from the length of the run. The byte before such a run is
// never a 'd' that the matcher took: that 'd' would follow a '0' and form
// an earlier pair.
const unsigned char* find_marker(marker_matcher& matcher, const unsigned char* p,
                                 const unsigned char* end) {
    // A local copy stays in a register; the caller's record could alias
    // the bytes.
    marker_matcher m = matcher;
    while (p < end) {
        if (m.state != 0) {
            if (match_step(m, *p++)) {
                matcher = m;
                return p;
            }
            continue;
        }
        const unsigned char* pair = find_pair(p, end);
        if (pair == nullptr) {
            const unsigned char* run = end[-1] == zero_char ? zero_run_start(p, end) : end;
            m.state = static_cast<int>((end - run) % 3);
            break;
        }
        const unsigned char* run = zero_run_start(p, pair);
        if ((pair + 1 - run) % 3 != 2) {
            // The 'd' meets the state 0 or 1 and is dropped.
            p = pair + 2;
            continue;
        }
        // "00d" matched; the next byte ends the marker or is dropped.
        if (pair + 2 == end) {
            m.state = 3;
            break;
        }
        p = pair + 3;
        if (pair[2] == static_cast<unsigned char>(dc[3]) || pair[2] == 'b') {
            matcher = m;
            return p;
        }
    }
    matcher = m;
    return nullptr;
}
