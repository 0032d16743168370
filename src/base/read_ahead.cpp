#include "base/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

read_ahead::read_ahead(std::FILE* file, std::int64_t start, std::size_t block_size, std::size_t blocks,
                       std::size_t headroom, std::int64_t end)
    : file_(file), start_(start), end_(end), headroom_(headroom), ring_(std::max<std::size_t>(blocks, 2)) {
    for (slot& s : ring_) s.bytes.resize(headroom_ + std::max<std::size_t>(block_size, 1));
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
        // Interrupted, or at the end asked for: no more blocks, as if the
        // file ended here (an interrupted pass stops at its next frame
        // anyway).
        if (platform::interrupt_signal() != 0 || (end_ >= 0 && at >= end_)) {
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
        s.holes.clear();
        s.carried = 0;
        std::size_t length = s.bytes.size() - headroom_;
        if (end_ >= 0) length = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), end_ - at));
        s.size = read_block_at(file_, at, s.bytes.data() + headroom_, length, s.damage, &s.holes);
        // Short only at the end of the file or at a read no retry mends.
        bool last = s.size < length || (end_ >= 0 && at + static_cast<std::int64_t>(s.size) >= end_);
        s.error = s.size < length ? errno : 0;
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

block_feed::block read_ahead::next_carrying(std::size_t carry) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The block to hand out next.
    const std::uint64_t next = released_ + (in_hand_ ? 1 : 0);
    changed_.wait(lock, [&] { return filled_ > next || finished_; });
    const bool have = filled_ > next;
    std::size_t carried = 0;
    // (The empty block at the end of the file gets nothing: the end has
    // no bytes.)
    if (in_hand_ && have && carry > 0 && ring_[next % ring_.size()].size > 0) {
        // Neither slot is the reader's: the one in hand is not given back,
        // the next one is filled.
        lock.unlock();
        const slot& from = ring_[released_ % ring_.size()];
        slot& to = ring_[next % ring_.size()];
        carried = std::min({carry, headroom_, from.carried + from.size});
        std::memcpy(to.bytes.data() + headroom_ - carried, from.bytes.data() + headroom_ + from.size - carried, carried);
        to.carried = carried;
        lock.lock();
    }
    if (in_hand_) {
        in_hand_ = false;
        ++released_;
        changed_.notify_all();
    }
    if (!have) return {};
    in_hand_ = true;
    slot& s = ring_[released_ % ring_.size()];
    if (carried == 0) s.carried = 0;
    return {s.bytes.data() + headroom_ - s.carried, s.carried + s.size, s.error, s.damage, &s.holes, s.carried};
}

read_damage read_ahead::damage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_ ? damage_ : read_damage{};
}
