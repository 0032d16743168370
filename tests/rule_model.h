// The tool's rules restated plainly, one byte at a time over a whole input
// in memory, for the tests to hold the real scanner and salvage pass
// against. Deliberately naive: nothing here comes from src/.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace rule_model {

using test::bytes;

// A byte that breaks a partial match of "00dc" is dropped, not tried
// again as the start of a new one; the last position also accepts 'b'.
struct matcher {
    int matched = 0;
    bool step(unsigned char x) {
        static constexpr char pattern[] = "00dc";
        if (x == static_cast<unsigned char>(pattern[matched]) || (matched == 3 && x == 'b')) {
            if (++matched < 4) return false;
            matched = 0;
            return true;
        }
        matched = 0;
        return false;
    }
};

struct frame {
    std::size_t offset = 0;   // of the data in the input
    std::int32_t length = 0;  // as the size field declares it
};

struct run {
    std::int64_t counted = 0;  // by the counting pass, which skips nothing
    std::int64_t markers = 0;  // handled by the salvage pass
    std::vector<frame> frames;
    std::string rejections;  // the lines printed for rejected sizes
};

inline run model(const bytes& in) {
    run r;
    matcher counter;
    for (unsigned char x : in) r.counted += counter.step(x) ? 1 : 0;

    matcher scan;
    for (std::size_t i = 0; i < in.size();) {
        if (!scan.step(in[i++])) continue;
        // Size bytes beyond the end of the input count as 0xFF.
        std::uint32_t bits = 0;
        for (int k = 0; k < 4; ++k, ++i) bits |= (i < in.size() ? in[i] : 0xFFu) << (8 * k);
        auto size = static_cast<std::int32_t>(bits);
        if (size >= 1 && size <= 131072) {
            r.frames.push_back({i, size});
            i += static_cast<std::size_t>(size);  // frame data is not scanned
        } else {
            r.rejections += "Bad frame size of " + std::to_string(size) + " on " + std::to_string(r.markers) + ".\n";
        }
        ++r.markers;
    }
    return r;
}

// The bytes of a frame: the input's, and zeros where the input ended early.
inline bytes frame_data(const bytes& in, const frame& f) {
    auto length = static_cast<std::size_t>(f.length);
    bytes out(length, 0);
    std::size_t present = std::min(length, in.size() - std::min(f.offset, in.size()));
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(f.offset), present, out.begin());
    return out;
}

// What the rebuilt chunk of a frame holds: its bytes, then zeros up to a
// multiple of four.
inline bytes chunk_data(const bytes& in, const frame& f) { return test::padded(frame_data(in, f)); }

}  // namespace rule_model
