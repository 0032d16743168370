/*
 * Chooses a pass's thread count from the cores and input size, and starts, attaches and stops the
 * threads that read ahead and write behind.
 */
#include "base/pass_threads.h"

#include <algorithm>

pass_tuning tuning_for(unsigned cores, std::int64_t input_size) {
    pass_tuning tuning;
    // Below this many bytes a range each is not worth a thread, and ranges
    // much smaller make a cold disk seek between them.
    constexpr std::int64_t least_range = std::int64_t{32} << 20;
    // Under 64 MiB, or with an unknown size of -1, the pass stays sequential. 200 MiB on 8 cores
    // gives min(8, 6) = 6 threads.
    if (input_size < 2 * least_range || cores < 2) return tuning;
    tuning.threads = static_cast<unsigned>(std::min<std::int64_t>(cores, input_size / least_range));
    tuning.block_size = 256 << 10;
    return tuning;
}

std::size_t write_behind_buffers(const pass_tuning& tuning) { return tuning.threads >= 3 ? 3 : 2; }

void start_pass_threads(pass_threads& t, const in_stream& in, std::FILE* out_file, std::size_t out_buffer_size,
                        const pass_tuning& tuning) {
    t.behind = std::make_unique<write_behind>(out_file, out_buffer_size, write_behind_buffers(tuning));
    if (reads_ahead(tuning)) {
        t.ahead = std::make_unique<read_ahead>(in.file.get(), in.tell(), read_ahead_block_size(tuning),
                                               read_ahead_blocks);
    }
}

void start_write_behind(pass_threads& t, std::FILE* out_file, std::size_t out_buffer_size, const pass_tuning& tuning) {
    t.behind = std::make_unique<write_behind>(out_file, out_buffer_size, write_behind_buffers(tuning));
}

void attach_pass_threads(pass_threads& t, in_stream& in) {
    if (t.ahead) in.attach_feed(*t.ahead);
}

void stop_reading_ahead(pass_threads& t, in_stream& in) {
    // Detached first, so that the input never refers to a reader that has been destroyed; with no
    // reader the reset does nothing.
    in.detach_feed();
    t.ahead.reset();
}
