// pass_threads.h: how a pass over a large input uses the machine, and the
// threads that overlap its reading and writing.
//
//     const pass_tuning tuning = tuning_for(platform::usable_cores(), input_size);
//     pass_threads threads;
//     if (tuning.threads > 1 && start_pass_threads(threads, in, out_file, out_buffer_size, tuning)) {
//         attach_pass_threads(threads, in);     // the input reads from the reader thread
//         ... hand threads.behind to the output as its sink, run the pass ...
//         threads.behind->drain();
//         stop_reading_ahead(threads, in);      // the input reads for itself again
//     }
//
// With three processors or more a pass gets a reader ahead of it and a
// writer behind it; with two only the writer: three busy threads on two
// processors spend more on taking turns than the reader saves, and the
// buffers stay within the memory of the sequential pass plus one. The
// results of a pass never depend on its tuning. The figures behind these
// choices are in bench/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/fileio.h"
#include "base/read_ahead.h"
#include "base/write_behind.h"

// How the passes may use the machine: how many threads, and the size of
// the blocks they read. One thread is the plain sequential pass through
// the stream, which also serves inputs that are not regular files.
struct pass_tuning {
    unsigned threads = 1;
    std::size_t block_size = 1 << 20;  // of counting ranges; the reader ahead reads 4 times as much
};

// What a program uses for an input of `input_size` bytes (-1 when it is
// not a regular file) with `cores` processors to run on.
pass_tuning tuning_for(unsigned cores, std::int64_t input_size);

// The reader ahead reads blocks this many times the tuning's, into a ring
// of this many: it hands over a block at a time, and larger blocks mean
// fewer waits, while the counting ranges' smaller blocks stay in each
// processor's cache.
constexpr std::size_t read_ahead_blocks = 4;
constexpr std::size_t read_ahead_block_factor = 4;

// Whether a pass of this tuning has a reader ahead of it, and the blocks
// that reader reads.
inline bool reads_ahead(const pass_tuning& tuning) { return tuning.threads >= 3; }
inline std::size_t read_ahead_block_size(const pass_tuning& tuning) {
    return read_ahead_block_factor * tuning.block_size;
}

// The buffers of the writer behind, the one the stream fills included.
std::size_t write_behind_buffers(const pass_tuning& tuning);

// The threads of one pass. Destroying them stops both; the output file
// must still be open then.
struct pass_threads {
    std::unique_ptr<write_behind> behind;
    std::unique_ptr<read_ahead> ahead;  // null with fewer than three threads
};

// Starts the writer behind the output (`out_file`, whose stream hands over
// buffers of `out_buffer_size`) and, with three threads or more, the
// reader ahead of `in` from its position. Throws std::bad_alloc or
// std::system_error when the memory or the threads cannot be had; the
// caller then resets what was started.
void start_pass_threads(pass_threads& threads, const in_stream& in, std::FILE* out_file,
                        std::size_t out_buffer_size, const pass_tuning& tuning);

// Starts the writer behind the output only, for a pass that reads its
// input by position; throws as start_pass_threads.
void start_write_behind(pass_threads& threads, std::FILE* out_file, std::size_t out_buffer_size,
                        const pass_tuning& tuning);

// The input takes its blocks from the reader ahead, where there is one.
void attach_pass_threads(pass_threads& threads, in_stream& in);

// The input reads for itself again, from where the pass reached, and the
// reader ahead stops.
void stop_reading_ahead(pass_threads& threads, in_stream& in);
