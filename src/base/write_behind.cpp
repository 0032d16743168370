/*
 * Passes full buffers from a producer to one writer thread and hands emptied ones back, so a
 * handover waits for a write just when no empty buffer is left. A job goes through the ring
 * `queue_`, is written or dropped, and its memory returns through `empty_`. The mutex guards the
 * queue, the empties and `done_`; results such as `written_` and `error_` are atomics, readable
 * without it.
 */
#include "base/write_behind.h"

#include <algorithm>
#include <cerrno>

#include "base/platform.h"

write_behind::write_behind(std::FILE* file, std::size_t buffer_size, std::size_t buffers)
    // Room in the queue for one buffer more than its own: the one a caller
    // of take_at holds.
    : file_(file), empty_size_(buffer_size), queue_(std::max<std::size_t>(buffers, 2) + 1) {
    empty_.reserve(queue_.size());
    // Starts at 2 because one slot is spare and one buffer is already with the stream: `buffers` 3
    // gives 4 slots and 2 empties.
    for (std::size_t i = 2; i < queue_.size(); ++i) {
        byte_block b;
        b.resize(buffer_size);
        empty_.push_back(std::move(b));
    }
    thread_ = std::thread([this] { write_all(); });
}

write_behind::~write_behind() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void write_behind::take(byte_block& buffer, std::size_t used, std::int64_t offset) {
    ++taken_;
    queue(buffer, used, offset, false);
}

bool write_behind::take_at(byte_block& buffer, std::size_t used, std::int64_t offset) {
    if (buffer.size() != empty_size_) return false;
    queue(buffer, used, offset, true);
    return true;
}

void write_behind::queue(byte_block& buffer, std::size_t used, std::int64_t offset, bool ahead) {
    std::unique_lock<std::mutex> lock(mutex_);
    full_buffer& slot = queue_[(queue_head_ + queued_) % queue_.size()];
    slot.bytes = std::move(buffer);
    slot.used = used;
    slot.offset = offset;
    slot.ahead = ahead;
    ++queued_;
    ++queued_in_all_;
    changed_.notify_all();
    // Waiting lets go of the mutex, so the writer can take the job just queued and bring a buffer
    // back.
    changed_.wait(lock, [&] { return !empty_.empty(); });
    buffer = std::move(empty_.back());
    empty_.pop_back();
}

int write_behind::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_ == queued_in_all_; });
    return error();
}

void write_behind::wait_for(std::uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The last condition ends the wait once nothing is outstanding, even if `n` is more than was
    // taken.
    changed_.wait(lock, [&] { return written() >= n || failed_buffer() != 0 || done_ == queued_in_all_; });
}

bool write_behind::write_ahead(const full_buffer& job) {
    // At its offset, the stream's place kept and taken again after it.
    const std::int64_t at = platform::tell(file_);
    if (at < 0 || !platform::seek_to(file_, job.offset)) return false;
    const std::size_t put = std::fwrite(job.bytes.data(), 1, job.used, file_);
    const bool back = platform::seek_to(file_, at);
    // Without its old place the stream would put later in-order buffers at the wrong offset, so
    // this stops them too; a short write here does not.
    if (!back) error_.store(errno != 0 ? errno : EIO, std::memory_order_release);
    return put == job.used && back;
}

void write_behind::write_all() {
    for (std::uint64_t number = 1;;) {
        full_buffer job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return queued_ > 0 || stopping_; });
            // Tests the queue, not `stopping_`: buffers still queued are handled before the thread
            // ends.
            if (queued_ == 0) break;
            job = std::move(queue_[queue_head_]);
            queue_head_ = (queue_head_ + 1) % queue_.size();
            --queued_;
        }
        if (job.ahead) {
            if (error() == 0 && !failed_at() && !write_ahead(job)) failed_at_.store(true, std::memory_order_release);
        } else if (error() == 0) {
            errno = 0;
            std::size_t put = std::fwrite(job.bytes.data(), 1, job.used, file_);
            bytes_written_.fetch_add(static_cast<std::int64_t>(put), std::memory_order_release);
            std::int64_t end = job.offset + static_cast<std::int64_t>(put);
            if (end > written_end_.load(std::memory_order_relaxed)) written_end_.store(end, std::memory_order_release);
            if (put == job.used) {
                written_.store(number, std::memory_order_release);
            } else {
                failed_.store(number, std::memory_order_release);
                // Stored after `failed_`, so a thread that sees this error also sees which buffer
                // it was.
                error_.store(errno != 0 ? errno : EIO, std::memory_order_release);
            }
        }
        if (!job.ahead) ++number;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Dropped jobs come through here as well; otherwise `queue` and `drain` could wait
            // forever after a failure.
            empty_.push_back(std::move(job.bytes));
            ++done_;
        }
        changed_.notify_all();
    }
}
