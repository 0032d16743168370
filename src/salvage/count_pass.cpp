/*
 * Counts markers block by block through the stream or, given several threads and a known file
 * size, over ranges of the file in parallel, and turns to the serial count whenever the parallel
 * one cannot start or gives no result.
 */
#include "salvage/count_pass.h"

#include "base/platform.h"
#include "salvage/marker_scan.h"
#include "salvage/parallel_count.h"
#include "salvage/pass_progress.h"

std::int64_t count_00dc(in_stream& in, progress_meter& meter) {
    std::int64_t start = in.tell();
    std::int64_t count = 0;
    marker_matcher m;
    progress_start(meter, "Counting markers", progress_clock());
    while (platform::interrupt_signal() == 0 && in.next_block()) {
        show_progress(meter, in);
        // The matcher keeps its state from block to block, so a marker split across two of them is
        // still counted, once.
        count += count_markers(m, in.window(), in.window() + in.window_size());
        in.consume(in.window_size());
    }
    progress_clear(meter);
    in.seek(start);
    return count;
}

std::int64_t count_00dc(in_stream& in) {
    progress_meter silent;
    return count_00dc(in, silent);
}

std::int64_t count_00dc(in_stream& in, progress_meter& meter, const pass_tuning& tuning) {
    std::int64_t size = tuning.threads > 1 && in.file ? platform::file_size(in.file.get()) : -1;
    if (size < 0 || in.error != 0) return count_00dc(in, meter);
    // The ranges are read at their offsets; the stream itself is left as
    // it is, with its block in hand, and nothing of the pass stays in it.
    std::int64_t start = in.tell();
    progress_start(meter, "Counting markers", progress_clock());
    parallel_count_result counted = count_markers_parallel(in.file.get(), start, size - start, tuning.threads,
                                                           tuning.block_size, meter);
    progress_clear(meter);
    // The stream has not moved, so the serial count starts afresh from the same position and
    // nothing is counted twice.
    if (!counted.counted) return count_00dc(in, meter);
    merge_damage(in.damage, counted.damage);
    if (in.error == 0) in.error = counted.error;
    return counted.markers;
}
