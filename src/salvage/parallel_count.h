// parallel_count.h: counts the frame markers of a file on several threads.
//
// The file is cut into one range per thread, each read with positional
// reads into a buffer of its own. A range cannot know the matcher's state
// at its start, but it does not need to: the state after any byte other
// than '0' or 'd' is 0 whatever came before, so only a range's first few
// bytes (its leading run of '0' and 'd' and the byte after it) depend on
// the entry state. A range_tally follows those bytes for all four entry
// states at once, then one matcher for the rest, and so knows for each
// entry state how many markers the range holds and the state it leaves.
// Joining the tallies in file order gives exactly the count of one matcher
// run over the whole file.
//
//     range_tally t;
//     tally_bytes(t, block, block + n);      // the range's bytes, in order, in any pieces
//     marker_total total;
//     join_tally(total, t);                  // ranges in file order
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/fileio.h"
#include "salvage/marker_scan.h"
#include "base/progress.h"

// What a stretch of the input does to the matcher, for each state it may
// be entered in.
struct range_tally {
    // Until the four entry states have led to one state: each one's
    // matcher state and the markers it completed.
    int lane_state[4] = {0, 1, 2, 3};
    std::int64_t lane_markers[4] = {0, 0, 0, 0};
    bool met = false;
    // From the byte where they met: the one matcher and its markers.
    marker_matcher shared;
    std::int64_t shared_markers = 0;

    std::int64_t markers(int entry_state) const { return lane_markers[entry_state] + shared_markers; }
    int exit_state(int entry_state) const { return met ? shared.state : lane_state[entry_state]; }
};

// Runs the tally over the next bytes of its stretch, [p, end).
void tally_bytes(range_tally& t, const unsigned char* p, const unsigned char* end);

// The count so far over consecutive stretches, and the matcher state
// behind them.
struct marker_total {
    std::int64_t markers = 0;
    int state = 0;
};

// Appends the stretch that `t` tallied to the ones already in `total`.
void join_tally(marker_total& total, const range_tally& t);

struct parallel_count_result {
    bool counted = false;  // false when not even one buffer could be had
    std::int64_t markers = 0;
    read_damage damage;    // the bytes read as NUL bytes, of all ranges together
    int error = 0;         // of the first read (by offset) that no retry mended, 0 if none
};

// Counts the markers from `start` to the end of `f`, whose size is `size`
// (the last range reads on to the end, should the file have grown), in
// `threads` ranges, each read in blocks of `block_size` bytes with
// read_block_at, as the sequential pass reads. Draws the progress on
// `meter` from the calling thread, which takes a range too. Every thread
// stops at its next block once platform::interrupt_signal() is set (the
// count is then of no use). Uses fewer threads when the system refuses
// more, or memory runs out.
parallel_count_result count_markers_parallel(std::FILE* f, std::int64_t start, std::int64_t size,
                                             unsigned threads, std::size_t block_size,
                                             progress_meter& meter);
