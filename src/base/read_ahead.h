// read_ahead.h: a reader thread that reads a file ahead of the pass that
// consumes it.
//
// The thread reads the file from a starting offset to its end in blocks
// of a fixed size (positional reads through read_block_at), into a ring of
// page-aligned blocks, while the consumer scans the blocks already read:
// the kernel's copy of the next blocks overlaps the work on this one. The
// consumer is an in_stream with this as its feed:
//
//     read_ahead ahead(file, in.tell(), 256 << 10, 4);  // throws std::bad_alloc or std::system_error
//     in.attach_feed(ahead);
//     ... the pass reads `in` as usual ...
//     in.detach_feed();
//
// or a reader by position that wants a span across two blocks in one
// piece: with `headroom`, each block has that much room in front of it,
// and next_carrying copies the end of the block in hand there before it
// gives that block back.
//
// Each block carries what of it read_block_at had to fill with NUL bytes;
// a block that ends in a read no retry mends is the last one and carries
// its errno. Once platform::interrupt_signal() is set the thread reads no
// further block. Every block is allocated before the thread starts;
// destroying the reader stops the thread and waits for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fileio.h"

class read_ahead final : public block_feed {
  public:
    // Reads from `start` to the end of the file, or to `end` where that is
    // not -1 (no byte at or past it is read).
    read_ahead(std::FILE* file, std::int64_t start, std::size_t block_size, std::size_t blocks,
               std::size_t headroom = 0, std::int64_t end = -1);
    ~read_ahead() override;
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    // Gives back the block handed out last and waits for the next.
    block next() override { return next_carrying(0); }
    // The same, with the last `carry` bytes of the block handed out last
    // (at most the headroom and what that block held) copied in front of
    // the next one: the block handed out starts with them (`carried`).
    // Without a next block, none is handed out and nothing is carried.
    block next_carrying(std::size_t carry);
    // The reads that failed (once the thread has ended: after the last block).
    read_damage damage() const;

  private:
    struct slot {
        byte_block bytes;        // the headroom, then the block
        std::size_t size = 0;    // bytes read into the block
        std::size_t carried = 0; // bytes of the block before, in the headroom
        int error = 0;
        read_damage damage;
        std::vector<read_hole> holes;
    };
    void read_all();

    std::FILE* file_;
    std::int64_t start_;
    std::int64_t end_;
    std::size_t headroom_;
    std::vector<slot> ring_;
    read_damage damage_;  // the reader thread's own until it has ended

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t filled_ = 0;    // blocks read so far
    std::uint64_t released_ = 0;  // blocks given back by the consumer
    bool in_hand_ = false;        // the consumer holds block `released_`
    bool finished_ = false;       // the reader read its last block
    bool stopping_ = false;       // the consumer wants no more
    std::thread thread_;
};
