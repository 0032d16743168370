#include "salvage/parallel_count.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr unsigned char zero_char = '0';
constexpr unsigned char d_char = 'd';

// The end of the run of '0' that starts at p, not past `end`.
const unsigned char* zero_run_end(const unsigned char* p, const unsigned char* end) {
    static const unsigned char eight_zeros[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    while (end - p >= 8 && std::memcmp(p, eight_zeros, 8) == 0) p += 8;
    while (p < end && *p == zero_char) ++p;
    return p;
}

bool lanes_agree(const range_tally& t) {
    return t.lane_state[0] == t.lane_state[1] && t.lane_state[1] == t.lane_state[2] &&
           t.lane_state[2] == t.lane_state[3];
}

}  // namespace

// The four lanes see only '0' and 'd' until the first other byte, which
// sends every lane to 0 (completing a marker in a lane that stood at 3 when
// it is 'c' or 'b'). A run of n '0' takes a lane from s to (s + n) mod 3,
// and from 3 to (n - 1) mod 3, since that first '0' is dropped; a 'd' takes
// 2 to 3 and every other state to 0. No marker completes on those bytes.
void tally_bytes(range_tally& t, const unsigned char* p, const unsigned char* end) {
    while (!t.met && p < end) {
        unsigned char x = *p;
        if (x == zero_char) {
            const unsigned char* run_end = zero_run_end(p, end);
            auto n = static_cast<std::int64_t>(run_end - p);
            for (int& s : t.lane_state) s = static_cast<int>(s == 3 ? (n - 1) % 3 : (s + n) % 3);
            p = run_end;
        } else if (x == d_char) {
            for (int& s : t.lane_state) s = s == 2 ? 3 : 0;
            ++p;
        } else {
            bool completes = x == static_cast<unsigned char>(dc[3]) || x == 'b';
            for (int lane = 0; lane < 4; ++lane) {
                if (completes && t.lane_state[lane] == 3) t.lane_markers[lane] += 1;
                t.lane_state[lane] = 0;
            }
            ++p;
        }
        if (lanes_agree(t)) {
            t.met = true;
            t.shared.state = t.lane_state[0];
        }
    }
    if (!t.met) return;
    marker_matcher m = t.shared;
    t.shared_markers += count_markers(m, p, end);
    t.shared = m;
}

void join_tally(marker_total& total, const range_tally& t) {
    total.markers += t.markers(total.state);
    total.state = t.exit_state(total.state);
}

namespace {

struct count_range {
    std::int64_t begin = 0;
    std::int64_t end = -1;  // -1: on to the end of the file
    range_tally tally;
    read_damage damage;
    std::int64_t failed_at = -1;  // where a read failed for good, -1 if none
    int error = 0;                // and why
};

// What the counting threads share. Each range is touched by the one
// thread that took it; the rest is atomic or behind the mutex.
struct count_job {
    std::FILE* file = nullptr;
    std::size_t block_size = 0;
    std::vector<count_range> ranges;
    std::atomic<std::size_t> next_range{0};
    std::atomic<std::int64_t> bytes_done{0};
    std::mutex mutex;
    std::condition_variable finished_one;
    unsigned running = 0;  // helper threads still counting, behind `mutex`
};

// Counts range `r` into its tally; `after_block` is called with nothing
// after every block.
template <typename AfterBlock>
void count_one_range(count_job& job, count_range& r, byte_block& buffer, AfterBlock after_block) {
    std::int64_t at = r.begin;
    while (platform::interrupt_signal() == 0) {
        std::size_t want = buffer.size();
        if (r.end >= 0) {
            if (at >= r.end) break;
            want = static_cast<std::size_t>(std::min<std::int64_t>(r.end - at, static_cast<std::int64_t>(want)));
        }
        std::size_t got = read_block_at(job.file, at, buffer.data(), want, r.damage);
        int failure = errno;
        tally_bytes(r.tally, buffer.data(), buffer.data() + got);
        at += static_cast<std::int64_t>(got);
        job.bytes_done.fetch_add(static_cast<std::int64_t>(got), std::memory_order_relaxed);
        after_block();
        if (got < want) {
            // The end of the file, or a read that no retry mends.
            if (failure != 0) {
                r.failed_at = at;
                r.error = failure;
            }
            break;
        }
    }
}

template <typename AfterBlock>
void count_ranges(count_job& job, byte_block& buffer, AfterBlock after_block) {
    for (std::size_t i; (i = job.next_range.fetch_add(1)) < job.ranges.size();) {
        count_one_range(job, job.ranges[i], buffer, after_block);
    }
}

// The ranges of [start, start + size) for `parts` threads. Large ranges
// start on a page boundary of the file.
std::vector<count_range> split(std::int64_t start, std::int64_t size, unsigned parts) {
    std::int64_t length = (size + parts - 1) / parts;
    if (length >= (std::int64_t{1} << 20)) length = (length + 4095) / 4096 * 4096;
    length = std::max<std::int64_t>(length, 1);
    std::vector<count_range> ranges;
    for (std::int64_t at = start; at < start + size || ranges.empty(); at += length) {
        count_range r;
        r.begin = at;
        r.end = at + length;
        ranges.push_back(r);
    }
    ranges.back().end = -1;
    return ranges;
}

}  // namespace

parallel_count_result count_markers_parallel(std::FILE* f, std::int64_t start, std::int64_t size,
                                             unsigned threads, std::size_t block_size,
                                             progress_meter& meter) {
    parallel_count_result result;
    threads = std::max(threads, 1u);
    count_job job;
    job.file = f;
    job.block_size = std::max<std::size_t>(block_size, 1);
    job.ranges = split(start, std::max<std::int64_t>(size, 0), threads);

    // Every buffer is had before any thread starts.
    std::vector<byte_block> buffers;
    try {
        buffers.reserve(std::min<std::size_t>(threads, job.ranges.size()));
        while (buffers.size() < buffers.capacity()) {
            byte_block b;
            b.resize(job.block_size);
            buffers.push_back(std::move(b));
        }
    } catch (const std::bad_alloc&) {
        if (buffers.empty()) return result;
    }

    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < buffers.size(); ++i) {
        try {
            {
                std::lock_guard<std::mutex> lock(job.mutex);
                ++job.running;
            }
            helpers.emplace_back([&job, &buffer = buffers[i]] {
                count_ranges(job, buffer, [] {});
                std::lock_guard<std::mutex> lock(job.mutex);
                --job.running;
                job.finished_one.notify_one();
            });
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> lock(job.mutex);
            --job.running;
            break;
        }
    }

    auto show = [&] {
        if (meter.stream != nullptr) {
            progress_update(meter, start + job.bytes_done.load(std::memory_order_relaxed), progress_clock());
        }
    };
    count_ranges(job, buffers[0], show);
    if (meter.stream != nullptr) {
        std::unique_lock<std::mutex> lock(job.mutex);
        while (job.running > 0) {
            job.finished_one.wait_for(lock, std::chrono::duration<double>(progress_interval));
            lock.unlock();
            show();
            lock.lock();
        }
    }
    for (std::thread& t : helpers) t.join();

    marker_total total;
    std::int64_t failed_at = -1;
    for (const count_range& r : job.ranges) {
        join_tally(total, r.tally);
        merge_damage(result.damage, r.damage);
        if (r.failed_at >= 0 && (failed_at < 0 || r.failed_at < failed_at)) {
            failed_at = r.failed_at;
            result.error = r.error;
        }
    }
    result.counted = true;
    result.markers = total.markers;
    return result;
}
