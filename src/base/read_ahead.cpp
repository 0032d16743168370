#include "base/read_ahead.h"

#include <algorithm>
#include <cerrno>

read_ahead::read_ahead(std::FILE* file, std::int64_t start, std::size_t block_size, std::size_t blocks)
    : file_(file), start_(start), ring_(std::max<std::size_t>(blocks, 2)) {
    for (slot& s : ring_) s.bytes.resize(std::max<std::size_t>(block_size, 1));
    thread_ = std::thread([this] { read_all(); });
}

read_ahead::~read_ahead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void read_ahead::read_all() {
    const std::uint64_t count = ring_.size();
    std::int64_t at = start_;
    for (std::uint64_t n = 0;; ++n) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || n - released_ < count; });
            if (stopping_) break;
        }
        // Interrupted: no more blocks, as if the file ended here (the pass
        // stops at its next frame anyway).
        if (platform::interrupt_signal() != 0) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                finished_ = true;
            }
            changed_.notify_all();
            break;
        }
        // The slot is the reader's alone until `filled_` passes it.
        slot& s = ring_[n % count];
        s.damage = {};
        s.size = read_block_at(file_, at, s.bytes.data(), s.bytes.size(), s.damage);
        // Short only at the end of the file or at a read no retry mends.
        bool last = s.size < s.bytes.size();
        s.error = last ? errno : 0;
        at += static_cast<std::int64_t>(s.size);
        merge_damage(damage_, s.damage);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            filled_ = n + 1;
            finished_ = last;
        }
        changed_.notify_all();
        if (last) break;
    }
}

block_feed::block read_ahead::next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (in_hand_) {
        in_hand_ = false;
        ++released_;
        changed_.notify_all();
    }
    changed_.wait(lock, [&] { return filled_ > released_ || finished_; });
    if (filled_ == released_) return {};
    in_hand_ = true;
    const slot& s = ring_[released_ % ring_.size()];
    return {s.bytes.data(), s.size, s.error, s.damage};
}

read_damage read_ahead::damage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_ ? damage_ : read_damage{};
}
