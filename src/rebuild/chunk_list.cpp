/*
 * Stores chunks as records of varying length that lean on the record before them, and reads them
 * back the same way. push_other encodes a chunk, opens blocks and takes checkpoints; it also sets
 * one_byte_left_, the allowance within which push_back and push_stepped may append bare size bytes
 * without it. On the way back, a reader starts at a checkpoint and carries offset, stream and kind
 * from record to record, so the layouts in push_other and step_record must match byte for byte.
 * Key flags lie outside the records and are joined in by index.
 */
#include "rebuild/chunk_list.h"

#include <algorithm>
#include <new>

namespace {

constexpr std::uint8_t resynced_bit = 1, loose_end_bit = 2, opens_movi_bit = 4, noise_behind_bit = 8,
                       header_lost_bit = 16;

// The key flag stays out of this byte, since it can still change after the record is written.
std::uint8_t flags_of(const stream_chunk& c) {
    return static_cast<std::uint8_t>((c.resynced ? resynced_bit : 0) | (c.loose_end ? loose_end_bit : 0) |
                                     (c.opens_movi ? opens_movi_bit : 0) | (c.noise_behind ? noise_behind_bit : 0) |
                                     (c.header_lost ? header_lost_bit : 0));
}

void set_flags(stream_chunk& c, std::uint8_t flags) {
    c.resynced = (flags & resynced_bit) != 0;
    c.loose_end = (flags & loose_end_bit) != 0;
    c.opens_movi = (flags & opens_movi_bit) != 0;
    c.noise_behind = (flags & noise_behind_bit) != 0;
    c.header_lost = (flags & header_lost_bit) != 0;
}

// An odd payload has one pad byte: a chunk at 100 ends at 114 with size 5 and with size 6.
// push_back, push_stepped and reader::step work out the same sum inline and have to agree with it.
std::int64_t end_of(const stream_chunk& c) { return c.offset + 8 + c.size + (c.size & 1); }

}  // namespace

// Leaves the reader in front of the group's first record: `chunk` is no listed chunk until the
// first step. The checkpoint supplies what a short record leaves out, the offset through `ends`
// and the stream and kind of the chunk before.
chunk_list::reader::reader(const chunk_list& l, std::size_t group) : list(&l) {
    const checkpoint& p = l.checkpoints_[group];
    block = p.block;
    at = l.blocks_[block].bytes.get() + p.at;
    end = l.block_end(block);
    next = group * group_records;
    ends = p.offset;
    chunk.stream = p.stream;
    chunk.kind = p.kind;
}

void chunk_list::reader::step_record() {
    // A record is never split across blocks, so a block's used bytes end with a whole record and
    // the next one opens the following block. The caller makes sure that there is a next one.
    if (at == end) {
        at = list->blocks_[++block].bytes.get();
        end = list->block_end(block);
    }
    const unsigned tag = *at;
    if (tag <= small_size_max) {
        chunk.offset = ends;
        chunk.size = tag;
        set_flags(chunk, 0);
        at += 1;
    } else if (tag == tag_size) {
        // Stream and kind are left alone: `chunk` still has them from the record before.
        chunk.offset = ends;
        std::memcpy(&chunk.size, at + 1, 4);
        set_flags(chunk, 0);
        at += 5;
    } else if (tag == tag_stream) {
        chunk.offset = ends;
        chunk.stream = at[1];
        chunk.kind = static_cast<chunk_class>(at[2]);
        std::memcpy(&chunk.size, at + 3, 4);
        set_flags(chunk, 0);
        at += 7;
    } else {
        std::memcpy(&chunk.offset, at + 1, 8);
        std::memcpy(&chunk.size, at + 9, 4);
        chunk.stream = at[13];
        chunk.kind = static_cast<chunk_class>(at[14]);
        set_flags(chunk, at[15]);
        at += 16;
    }
    // `next` is still this record's index here, so the look comes before the increment.
    chunk.key = list->key_at(next);
    ++next;
    ends = end_of(chunk);
}

// Only a whole record carries its own offset; any other starts where the last one read ends. Needs
// a record behind the current one, as seek ensures with its bound on `next`.
std::int64_t chunk_list::reader::next_offset() const {
    const unsigned char* p = at != end ? at : list->blocks_[block + 1].bytes.get();
    if (*p != tag_whole) return ends;
    std::int64_t offset;
    std::memcpy(&offset, p + 1, 8);
    return offset;
}

const stream_chunk* chunk_list::finder::seek(std::int64_t offset) {
    const chunk_list& l = *list_;
    if (l.size_ == 0) return nullptr;
    const std::size_t groups = l.checkpoints_.size();
    // Group g holds the chunks from its checkpoint's offset to the next one's.
    auto holds = [&](std::size_t g) {
        return l.checkpoints_[g].offset <= offset && (g + 1 == groups || offset < l.checkpoints_[g + 1].offset);
    };
    if (r_.list != nullptr && holds(group_)) {
        // Behind the chunk read: again from the group's start.
        if (r_.chunk.offset > offset) {
            r_ = reader(l, group_);
            r_.step();
        }
    } else {
        std::size_t g = 0;
        // Rising offsets mostly leave a group for the one after it, which this finds without the
        // binary search.
        if (r_.list != nullptr && group_ + 1 < groups && holds(group_ + 1)) {
            g = group_ + 1;
        } else {
            auto it = std::upper_bound(l.checkpoints_.begin(), l.checkpoints_.end(), offset,
                                       [](std::int64_t o, const checkpoint& p) { return o < p.offset; });
            // `offset` lies before the first chunk. The reader and group_ stay as they were, so
            // index() does not answer for this seek.
            if (it == l.checkpoints_.begin()) return nullptr;
            g = static_cast<std::size_t>(it - l.checkpoints_.begin()) - 1;
        }
        group_ = g;
        r_ = reader(l, g);
        r_.step();
    }
    // The last group may be short, hence the min with size_.
    const std::size_t group_end = std::min(l.size_, (group_ + 1) * group_records);
    while (r_.next < group_end && r_.next_offset() <= offset) r_.step();
    // As set since it was read.
    r_.chunk.key = l.key_at(r_.next - 1);
    return &r_.chunk;
}

// Block memory does not move with the vector, so write_ and block_limit_ stay valid here. In
// `other`, ends_ goes back to -1 and the allowance to 0, so that its next chunk goes through
// push_other and a new block.
chunk_list& chunk_list::operator=(chunk_list&& other) noexcept {
    if (this == &other) return *this;
    blocks_ = std::move(other.blocks_);
    checkpoints_ = std::move(other.checkpoints_);
    keys_ = std::move(other.keys_);
    size_ = std::exchange(other.size_, 0);
    released_ = std::exchange(other.released_, 0);
    write_ = std::exchange(other.write_, nullptr);
    block_limit_ = std::exchange(other.block_limit_, nullptr);
    one_byte_left_ = std::exchange(other.one_byte_left_, 0);
    last_ = std::exchange(other.last_, stream_chunk());
    ends_ = std::exchange(other.ends_, -1);
    other.blocks_.clear();
    other.checkpoints_.clear();
    other.keys_.clear();
    return *this;
}

// Builds the copy aside, so a failed allocation leaves this list unchanged. A chunk whose key flag
// was set later is no longer plain when pushed again: it takes a whole record in the copy, with
// the same values.
chunk_list& chunk_list::operator=(const chunk_list& other) {
    if (this == &other) return *this;
    chunk_list copy;
    for (const stream_chunk& c : other) copy.push_back(c);
    return *this = std::move(copy);
}

chunk_list::const_iterator chunk_list::begin() const {
    const_iterator it;
    it.size_ = size_;
    if (size_ == 0) return it;
    it.r_ = reader(*this, 0);
    it.r_.step();
    return it;
}

void chunk_list::push_other(stream_chunk c) {
    unsigned char record[record_max];
    std::size_t length = 0;
    // A chunk with any flag set is stored whole even where it starts exactly at ends_, as the
    // short records have no room for flags.
    const bool in_step = plain(c) && c.offset == ends_;
    if (in_step && c.stream == last_.stream && c.kind == last_.kind) {
        if (c.size <= small_size_max) {
            record[0] = static_cast<unsigned char>(c.size);
            length = 1;
        } else {
            record[0] = tag_size;
            std::memcpy(record + 1, &c.size, 4);
            length = 5;
        }
    } else if (in_step) {
        record[0] = tag_stream;
        record[1] = c.stream;
        record[2] = static_cast<unsigned char>(c.kind);
        std::memcpy(record + 3, &c.size, 4);
        length = 7;
    } else {
        record[0] = tag_whole;
        std::memcpy(record + 1, &c.offset, 8);
        std::memcpy(record + 9, &c.size, 4);
        record[13] = c.stream;
        record[14] = static_cast<unsigned char>(c.kind);
        record[15] = flags_of(c);
        length = 16;
    }
    // What may fail comes first, and leaves the list as it was: a block
    // made and not yet written, key flags all unknown.
    std::uint8_t* key = c.key != key_flag::unknown ? &key_bits(size_) : nullptr;
    // Before the first block both pointers are null, so the room is 0 and a block is made.
    if (static_cast<std::size_t>(block_limit_ - write_) < length) {
        block b;
        b.bytes = block_ptr(std::allocator<unsigned char>().allocate(block_bytes));
        b.first = size_;
        if (!blocks_.empty()) blocks_.back().used = static_cast<std::size_t>(write_ - blocks_.back().bytes.get());
        blocks_.push_back(std::move(b));
        write_ = blocks_.back().bytes.get();
        block_limit_ = write_ + block_bytes;
    }
    // Must run before last_ is replaced: the checkpoint keeps the stream and kind of the chunk
    // before `c`, which a short record at the group's start relies on.
    if (size_ % group_records == 0) {
        checkpoint p;
        p.offset = c.offset;
        p.block = static_cast<std::uint32_t>(blocks_.size() - 1);
        p.at = static_cast<std::uint16_t>(write_ - blocks_.back().bytes.get());
        p.stream = last_.stream;
        p.kind = last_.kind;
        checkpoints_.push_back(p);
    }
    std::memcpy(write_, record, length);
    write_ += length;
    last_ = c;
    ends_ = end_of(c);
    if (key != nullptr) put_key(*key, size_, c.key);
    ++size_;
    // Stops the short path at the next checkpoint: with size_ 65 it leaves 63 chunks, with size_
    // 128 none, so that record 128 comes through push_other.
    one_byte_left_ = plain(c) ? std::min(static_cast<std::size_t>(block_limit_ - write_),
                                         (group_records - size_ % group_records) % group_records)
                              : 0;
}

void chunk_list::push_stepped(const stepped_chunk* run, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        // Read afresh in each round, since push_other may have changed the block, the stream and
        // the allowance.
        unsigned char* write = write_;
        std::size_t left = one_byte_left_;
        std::int64_t ends = ends_;
        const std::uint8_t stream = last_.stream;
        const chunk_class kind = last_.kind;
        std::size_t j = i;
        for (; j < n && left > 0; ++j) {
            const stepped_chunk& c = run[j];
            if (c.offset != ends || c.size > small_size_max || c.stream != stream || c.kind != kind) break;
            *write++ = static_cast<unsigned char>(c.size);
            --left;
            ends = c.offset + 8 + c.size + (c.size & 1);
        }
        if (j > i) {
            write_ = write;
            one_byte_left_ = left;
            size_ += j - i;
            // Stream, kind and flags need no update: the run matched the first two, and an
            // allowance above 0 means last_ is plain.
            last_.offset = run[j - 1].offset;
            last_.size = run[j - 1].size;
            ends_ = ends;
        }
        if (j == n) break;
        stream_chunk c;
        c.offset = run[j].offset;
        c.size = run[j].size;
        c.stream = run[j].stream;
        c.kind = run[j].kind;
        push_other(c);
        i = j + 1;
    }
}

// Zeroed bytes read as unknown, because key_at subtracts 1 from the two bits. Index 20000 falls in
// flag block 1, byte 904.
std::uint8_t& chunk_list::key_bits(std::size_t index) {
    const std::size_t b = index / key_block_chunks;
    if (b >= keys_.size()) keys_.resize(b + 1);
    if (keys_[b] == nullptr) keys_[b] = std::make_unique<std::uint8_t[]>(key_block_chunks / 4);  // all unknown
    return keys_[b][index % key_block_chunks / 4];
}

// For index 6 and key_flag::key the shift is 4: bits 4 and 5 are cleared, then set to 2.
void chunk_list::put_key(std::uint8_t& bits, std::size_t index, key_flag key) {
    const int shift = static_cast<int>(2 * (index % 4));
    bits = static_cast<std::uint8_t>((bits & ~(3 << shift)) | ((static_cast<int>(key) + 1) << shift));
}

void chunk_list::set_key(std::size_t index, key_flag key) {
    // Avoids making a flag block just to store what its absence already says.
    if (key == key_flag::unknown && key_at(index) == key_flag::unknown) return;
    put_key(key_bits(index), index, key);
    if (index + 1 == size_) {
        last_.key = key;
        one_byte_left_ = 0;  // the one-byte path leaves last_'s flags as they are
    }
}

void chunk_list::release_before(std::size_t index) {
    const std::size_t upto = std::min(index, size_);
    // A block goes where the one after it starts at or before `upto`;
    // never the last one, which the next record goes into.
    while (released_ + 1 < blocks_.size() && blocks_[released_ + 1].first <= upto) {
        // Only the bytes go; the entry stays in blocks_, so the block numbers in checkpoints keep
        // their meaning.
        blocks_[released_++].bytes.reset();
    }
    // A flag block goes only when all its chunks lie before `upto`: 20000 frees the first 16384
    // flags and keeps the next block.
    for (std::size_t b = 0; b < keys_.size() && (b + 1) * key_block_chunks <= upto; ++b) keys_[b].reset();
    checkpoints_.release_before(upto / group_records);
}

// Counts blocks at full size however little is written in them; the vectors that hold the pointers
// are left out.
std::size_t chunk_list::bytes_held() const {
    std::size_t n = (blocks_.size() - released_) * block_bytes;
    n += checkpoints_.blocks_held() * decltype(checkpoints_)::records_per_block * sizeof(checkpoint);
    for (const auto& k : keys_) n += k != nullptr ? key_block_chunks / 4 : 0;
    return n;
}
