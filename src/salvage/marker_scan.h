// marker_scan.h: finds the frame markers "00dc" and "00db" in raw bytes.
//
// The rule is a four-state matcher over the pattern (match_step, one byte
// at a time). find_marker gives exactly its results over a whole block,
// but jumps from one "0d" pair to the next (SSE2 where the compiler has
// it, eight bytes at a time otherwise) instead of stepping every byte. The
// matcher state carries a partial match from one block into the next.
#pragma once

#include <cstdint>

// The marker the matcher looks for; the last position also accepts 'b'.
constexpr char dc[] = "00dc";

// The matcher's progress through the pattern: 0 to 3 characters matched.
struct marker_matcher {
    int state = 0;
};

// One step of the matcher. A byte that breaks a partial match is dropped,
// not tried again as the start of a new one: "000dc" holds no marker.
// Returns true when the byte completes a marker (the state is then 0).
inline bool match_step(marker_matcher& m, unsigned char x) {
    if (x == static_cast<unsigned char>(dc[m.state]) || (m.state == 3 && x == 'b')) {
        if (++m.state == 4) {
            m.state = 0;
            return true;
        }
        return false;
    }
    m.state = 0;
    return false;
}

// Runs the matcher over [p, end). Returns the position just past the first
// completed marker, or null when the range holds none (all of it consumed).
// Exactly equivalent to match_step applied byte by byte.
const unsigned char* find_marker(marker_matcher& m, const unsigned char* p,
                                 const unsigned char* end);

// The number of markers that complete in [p, end), the matcher state
// carried in and out: the count of find_marker's hits over the range, in
// one pass.
std::int64_t count_markers(marker_matcher& m, const unsigned char* p, const unsigned char* end);
