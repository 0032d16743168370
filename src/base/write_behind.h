// write_behind.h: a writer thread behind an out_stream.
//
// The stream hands over each full buffer and goes on filling an empty one
// while the thread writes the full ones to the file, in order, at the
// file's position. Like the stream itself, the thread writes nothing more
// after the first failed write, and it remembers which buffer that was and
// how many bytes reached the file before it:
//
//     write_behind behind(out.file.get(), out.buffer.size(), 3);  // throws std::bad_alloc or std::system_error
//     out.sink = &behind;
//     ... write to `out` as usual; seeking and closing wait for the thread ...
//     out.close();
//     out.sink = nullptr;   // before `behind` goes
//
// Buffers are counted from 1 in the order taken. Every buffer is allocated
// before the thread starts; destroying the writer writes what it still
// holds, then stops the thread and waits for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fileio.h"

class write_behind final : public block_sink {
  public:
    // `buffers` in all, the one the stream holds included.
    write_behind(std::FILE* file, std::size_t buffer_size, std::size_t buffers);
    ~write_behind() override;
    write_behind(const write_behind&) = delete;
    write_behind& operator=(const write_behind&) = delete;

    void take(byte_block& buffer, std::size_t used, std::int64_t offset) override;
    bool takes_at() const override { return true; }
    bool take_at(byte_block& buffer, std::size_t used, std::int64_t offset) override;
    bool failed_at() const override { return failed_at_.load(std::memory_order_acquire); }
    int error() const override { return error_.load(std::memory_order_acquire); }
    int drain() override;
    std::int64_t written_end() const override { return written_end_.load(std::memory_order_acquire); }

    // Buffers taken so far (for the thread that hands them over).
    std::uint64_t taken() const { return taken_; }
    // Buffers whose every byte has reached the file, and the number of the
    // one whose write failed (0 while none has).
    std::uint64_t written() const { return written_.load(std::memory_order_acquire); }
    std::uint64_t failed_buffer() const { return failed_.load(std::memory_order_acquire); }
    // Bytes that reached the file through this writer.
    std::int64_t bytes_written() const { return bytes_written_.load(std::memory_order_acquire); }
    // Waits until `n` buffers are written or one has failed.
    void wait_for(std::uint64_t n);

  private:
    struct full_buffer {
        byte_block bytes;
        std::size_t used = 0;
        std::int64_t offset = 0;
        bool ahead = false;  // taken by take_at: written at `offset`, out of order
    };
    void write_all();
    // Puts `buffer` in the queue and takes an empty one in its place.
    void queue(byte_block& buffer, std::size_t used, std::int64_t offset, bool ahead);
    // Writes a buffer take_at took; false where it failed.
    bool write_ahead(const full_buffer& job);

    std::FILE* file_;
    std::size_t empty_size_;  // of every buffer
    std::uint64_t taken_ = 0;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> failed_{0};
    std::atomic<std::int64_t> bytes_written_{0};
    std::atomic<std::int64_t> written_end_{0};
    std::atomic<int> error_{0};
    std::atomic<bool> failed_at_{false};

    std::mutex mutex_;
    std::condition_variable changed_;
    // Taken, not yet written: a ring with room for every buffer, so that
    // handing one over never allocates.
    std::vector<full_buffer> queue_;
    std::size_t queue_head_ = 0;
    std::size_t queued_ = 0;
    std::vector<byte_block> empty_;   // ready to be handed back; room reserved for all
    std::uint64_t queued_in_all_ = 0; // buffers taken by take and take_at
    std::uint64_t done_ = 0;          // of those, written or dropped
    bool stopping_ = false;
    std::thread thread_;
};
