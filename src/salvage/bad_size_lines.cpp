/*
 * Queues the line of each rejected length in a ring, oldest first, tagged with the number of
 * buffers the writer thread had taken by then, and prints it once that many are written. A pass
 * calls bad_size, then handed_over, then write_failed for a marker, as the last looks up a failed
 * buffer in what handed_over noted. Without a writer thread, lines print at once and the other two
 * do nothing.
 */
#include "salvage/bad_size_lines.h"

#include "base/console_message.h"
#include "salvage/salvage_messages.h"

bad_size_lines::bad_size_lines(std::FILE* c, progress_meter& m, write_behind* b, std::size_t buffers)
    : console(c), meter(m), behind(b) {
    if (behind != nullptr) {
        waiting.resize(1024);
        handed_over_at.resize(2 * buffers + 4);
    }
}

void bad_size_lines::print(std::int32_t size, std::int64_t marker) {
    progress_clear(meter);
    say(console, msg::bad_frame_size, size, marker);
}

void bad_size_lines::print_settled(std::uint64_t written) {
    while (waiting_count > 0 && waiting[first_waiting].after_buffers <= written) {
        const line& l = waiting[first_waiting];
        print(l.size, l.marker);
        first_waiting = (first_waiting + 1) % waiting.size();
        --waiting_count;
    }
}

void bad_size_lines::bad_size(std::int32_t size, std::int64_t marker) {
    if (behind == nullptr) {
        print(size, marker);
        return;
    }
    std::uint64_t taken = behind->taken();
    print_settled(behind->written());
    // Only with an empty ring may a line print directly, or it would overtake older ones.
    if (waiting_count == 0 && behind->written() >= taken) {
        print(size, marker);
        return;
    }
    if (waiting_count == waiting.size()) {
        behind->wait_for(waiting[first_waiting].after_buffers);
        print_settled(behind->written());
        if (waiting_count == waiting.size()) return;  // a write failed: no more lines
    }
    waiting[(first_waiting + waiting_count) % waiting.size()] = {taken, size, marker};
    ++waiting_count;
}

void bad_size_lines::handed_over(std::uint64_t before, std::int64_t marker) {
    if (behind == nullptr) return;
    // One marker can fill several buffers: going from 5 to 8 notes it for 6, 7 and 8.
    for (std::uint64_t n = before + 1; n <= behind->taken(); ++n) {
        handed_over_at[n % handed_over_at.size()] = marker;
    }
}

bool bad_size_lines::write_failed(std::int64_t& markers) {
    if (behind == nullptr) return false;
    std::uint64_t failed = behind->failed_buffer();
    // If buffer 7 failed, lines that needed at most 6 buffers still print; the rest are dropped.
    print_settled(failed != 0 ? failed - 1 : behind->written());
    if (failed == 0) return false;
    waiting_count = 0;
    markers = handed_over_at[failed % handed_over_at.size()] + 1;
    return true;
}
