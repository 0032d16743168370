#include "salvage/marker_scan.h"

#include <algorithm>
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

// How many of the top bits of `mask` are set, in a run from bit 31; mask
// is not all ones.
int countl_one(std::uint32_t mask) {
#if defined(__GNUC__)
    return __builtin_clz(~mask);
#else
    int n = 0;
    for (; (mask & 0x80000000u) != 0; mask <<= 1) ++n;
    return n;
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

// The markers that complete in [p, end), with the matcher carried through
// (find_marker's rule, as one pass). With SSE2, the pairs of a 32-byte
// step are taken from its mask one after another instead of a search from
// each marker. `from` is then the first byte not yet accounted for: the
// matcher stands at 0 there, and every byte from it to the next pair not
// yet taken is a '0' or ends no run, so the state at that pair is again
// the length of the run of '0' before it (not before `from`) mod 3.
std::int64_t count_markers(marker_matcher& matcher, const unsigned char* p, const unsigned char* end) {
    std::int64_t found = 0;
    while (matcher.state != 0 && p < end) {
        if (match_step(matcher, *p++)) ++found;
    }
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i zeros = _mm_set1_epi8(static_cast<char>(zero_char));
    const __m128i ds = _mm_set1_epi8(static_cast<char>(d_char));
    const unsigned char* from = p;
    const unsigned char* step = p;
    // 35: the pairs of the step and the byte behind each pair's 'd' lie
    // before the end.
    for (; end - step >= 35; step += 32) {
        auto at = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(step + k)); };
        const __m128i lo0 = _mm_cmpeq_epi8(at(0), zeros);
        const __m128i hi0 = _mm_cmpeq_epi8(at(16), zeros);
        const auto zero_mask = static_cast<std::uint32_t>(_mm_movemask_epi8(lo0)) |
                               static_cast<std::uint32_t>(_mm_movemask_epi8(hi0)) << 16;
        auto pairs = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_and_si128(lo0, _mm_cmpeq_epi8(at(1), ds)))) |
                     static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_and_si128(hi0, _mm_cmpeq_epi8(at(17), ds))))
                         << 16;
        for (; pairs != 0; pairs &= pairs - 1) {
            const unsigned char* pair = step + lowest_set_bit(pairs);
            if (pair < from) continue;  // its '0' was taken behind the pair before
            const unsigned char* run = zero_run_start(from, pair);
            if ((pair + 1 - run) % 3 != 2) {
                from = pair + 2;
                continue;
            }
            from = pair + 3;
            // 'c' and 'b' differ in the lowest bit alone.
            found += (pair[2] | 1) == static_cast<unsigned char>(dc[3]);
        }
        // Behind the last byte of the step that is no '0' the matcher stands
        // at 0 (a 'd' or the byte behind "00d" there belongs to a pair just
        // taken, which put `from` behind it): only a run of '0' at the end
        // of the step goes on into the next.
        if (zero_mask != 0xFFFFFFFFu) {
            const unsigned char* after = step + 32 - countl_one(zero_mask);
            if (after > from) from = after;
        }
    }
    // Every byte from `from` to the step is a '0'; a pair taken last may
    // have taken a byte or two past the step.
    if (from < step) matcher.state = static_cast<int>((step - from) % 3);
    p = std::max(step, from);
#endif
    while ((p = find_marker(matcher, p, end)) != nullptr) ++found;
    return found;
}
