// chunk_list.h: the list of a file's stream chunks, in file order, in
// about one byte a chunk where the chunks follow each other.
//
//     chunk_list chunks;
//     chunks.push_back(c);                       // in file order
//     for (const stream_chunk& c : chunks) ...   // the same values back
//     chunk_list::finder f(chunks);
//     const stream_chunk* at = f.seek(offset);   // the last one at or before
//     chunks.set_key(f.index(), key_flag::key);
//
// Most chunks of a file start exactly where the one before ends (its
// header, payload and pad byte), of the same stream and kind, with none of
// the walk's flags: such a chunk is stored as its size alone, in one byte
// for sizes up to small_size_max, in five bytes for larger ones, in seven
// where the stream or kind changes. Every other chunk is stored whole, in
// sixteen bytes. The records lie in blocks of block_bytes that never move,
// allocated one at a time and written once; the key flags an index gives
// (set after the walk, on chunks stored in one byte too) lie beside them,
// two bits a chunk, in blocks made only where a flag is set.
//
// A record is read from the one before it, so the list is read in order:
// iterators are input iterators, and finding a chunk by its offset starts
// at the nearest of the checkpoints taken every group_records chunks (16
// bytes each) and reads forward from there; a finder that is asked for
// offsets in rising order reads each record about once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "base/block_vector.h"
#include "rebuild/chunk_walk.h"

enum class key_flag : std::int8_t { unknown = -1, delta = 0, key = 1 };

// A whole stream chunk of the input, as the list gives it back.
struct stream_chunk {
    std::int64_t offset = 0;  // of the 8-byte header
    std::uint32_t size = 0;   // the payload's length, as stored
    std::uint8_t stream = 0;  // NN of NNdc, NNwb, ...
    chunk_class kind = chunk_class::video_frame;
    key_flag key : 2;
    bool resynced : 1;        // found by scanning, or the first stream chunk behind a chunk that was
    // Neither a plausible chunk header nor the end of the input or of its
    // list follows it: its tail may lie in damaged bytes.
    bool loose_end : 1;
    bool opens_movi : 1;      // the first chunk of a movi list
    // A video chunk found by scanning with bytes behind it that are neither
    // a header nor zeros: kept only where its codec shows it whole.
    bool noise_behind : 1;
    // A video chunk an index lists where the input holds eight zero bytes
    // for its header and a payload that starts as a frame the copy can
    // check (starts_as_checkable_frame), taken from the entry (offset,
    // size, id): kept only where its codec shows its payload whole, else
    // counted as lost.
    bool header_lost : 1;

    stream_chunk()
        : key(key_flag::unknown), resynced(false), loose_end(false), opens_movi(false), noise_behind(false),
          header_lost(false) {}
};

class chunk_list {
  public:
    static constexpr std::size_t block_bytes = std::size_t{1} << 16;
    static constexpr std::size_t group_records = 64;
    static constexpr std::uint32_t small_size_max = 252;

  private:
    // The first byte of a record: a size up to small_size_max, or one of these.
    static constexpr unsigned char tag_size = 253;    // in step, the size in 4 bytes
    static constexpr unsigned char tag_stream = 254;  // in step but of another stream or kind: stream, kind, size
    static constexpr unsigned char tag_whole = 255;   // offset, size, stream, kind, flags
    static constexpr std::size_t record_max = 16;
    static constexpr std::size_t key_block_chunks = std::size_t{1} << 14;  // 4 KiB of key flags

    struct block_free {
        void operator()(unsigned char* p) const { std::allocator<unsigned char>().deallocate(p, block_bytes); }
    };
    using block_ptr = std::unique_ptr<unsigned char, block_free>;
    struct block {
        block_ptr bytes;
        std::size_t used = 0;   // set when the next block is made (block_end)
        std::size_t first = 0;  // the index of its first record
    };
    // Where a group of records starts, with what reading its first record
    // needs of the one before.
    struct checkpoint {
        std::int64_t offset = 0;  // of the group's first chunk
        std::uint32_t block = 0;
        std::uint16_t at = 0;     // in the block
        std::uint8_t stream = 0;  // of the chunk before it
        chunk_class kind = chunk_class::video_frame;
    };
    static_assert(sizeof(checkpoint) == 16, "a checkpoint costs 16 bytes");

    // Reads the records one after the other.
    class reader {
      public:
        reader() = default;
        // Before the first record of group `group`.
        reader(const chunk_list& list, std::size_t group);
        // Reads the next record into `chunk`: a chunk in step of up to
        // small_size_max bytes (most of them) here, in the loop that
        // reads, any other in step_record.
        [[gnu::always_inline]] void step() {
            if (at != end && *at <= small_size_max) {
                chunk.offset = ends;
                chunk.size = *at++;
                chunk.resynced = chunk.loose_end = chunk.opens_movi = chunk.noise_behind = chunk.header_lost = false;
                chunk.key = list->key_at(next);
                ++next;
                ends = chunk.offset + 8 + chunk.size + (chunk.size & 1);
                return;
            }
            step_record();
        }
        void step_record();
        // The offset of the next record.
        std::int64_t next_offset() const;

        const chunk_list* list = nullptr;
        std::size_t block = 0;
        const unsigned char* at = nullptr;
        const unsigned char* end = nullptr;
        std::size_t next = 0;     // the index of the record at `at`
        std::int64_t ends = 0;    // where the record read ends, pad byte included
        stream_chunk chunk;
    };

  public:
    class const_iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = stream_chunk;
        using difference_type = std::ptrdiff_t;
        using pointer = const stream_chunk*;
        using reference = const stream_chunk&;

        const_iterator() = default;
        // The record stays as it is until the iterator moves.
        reference operator*() const { return r_.chunk; }
        pointer operator->() const { return &r_.chunk; }
        const_iterator& operator++() {
            if (r_.next < size_) r_.step();
            ++at_;
            return *this;
        }
        // The chunks behind this one that the list stores in one byte: in
        // step, each where the one before ends, of this one's stream and
        // kind, with no flag. As many as follow each other in the block
        // that holds them, at most `most`: for a caller that goes through
        // runs of tiny chunks with no step of the iterator each.
        struct small_run {
            const unsigned char* sizes = nullptr;  // a byte each
            std::size_t count = 0;
            std::int64_t offset = 0;  // of the first one's header
            std::size_t index = 0;    // of the first one in the list
            const chunk_list* list = nullptr;
        };
        small_run small_behind(std::size_t most) const {
            small_run run;
            run.sizes = r_.at;
            run.offset = r_.ends;
            run.index = r_.next;
            run.list = r_.list;
            const std::size_t held = std::min({most, static_cast<std::size_t>(r_.end - r_.at), size_ - at_ - 1});
            run.count = small_records(r_.at, held);
            return run;
        }
        // Moves onto the last of the first `n` chunks of `run`, whose header
        // is at `last_offset`: the reader reads it from there.
        void pass_small(const small_run& run, std::size_t n, std::int64_t last_offset) {
            if (n == 0) return;
            r_.at = run.sizes + n - 1;
            r_.next = run.index + n - 1;
            r_.ends = last_offset;
            r_.step();
            at_ += n;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
        friend bool operator!=(const const_iterator& a, const const_iterator& b) { return a.at_ != b.at_; }

      private:
        friend class chunk_list;
        reader r_;
        std::size_t at_ = 0;    // the index of r_.chunk
        std::size_t size_ = 0;  // of the list
    };
    using iterator = const_iterator;
    using value_type = stream_chunk;

    // Finds chunks by the offsets of their headers.
    class finder {
      public:
        explicit finder(const chunk_list& list) : list_(&list) {}
        // The last chunk whose header starts at or before `offset`, or null
        // where none does. It stays as it is until the next seek.
        const stream_chunk* seek(std::int64_t offset);
        // The listed chunk at exactly `offset`, or null.
        const stream_chunk* at(std::int64_t offset) {
            const stream_chunk* c = seek(offset);
            return c != nullptr && c->offset == offset ? c : nullptr;
        }
        // The index of the chunk the last seek gave.
        std::size_t index() const { return r_.next - 1; }

      private:
        const chunk_list* list_;
        std::size_t group_ = 0;  // of r_'s record, where r_.list is set
        reader r_;
    };

    chunk_list() = default;
    // A list moved from is empty.
    chunk_list(chunk_list&& other) noexcept { *this = std::move(other); }
    chunk_list& operator=(chunk_list&& other) noexcept;
    chunk_list(const chunk_list& other) { *this = other; }
    chunk_list& operator=(const chunk_list& other);

    // Adds `c`, whose header lies past the last one's. Throws
    // std::bad_alloc when a new block cannot be had; what was stored stays.
    // A chunk stored in one byte is stored here, in the caller's loop.
    [[gnu::always_inline]] void push_back(const stream_chunk& c) {
        if (c.offset == ends_ && c.size <= small_size_max && c.stream == last_.stream && c.kind == last_.kind &&
            one_byte_left_ > 0 && plain(c)) {
            *write_++ = static_cast<unsigned char>(c.size);
            --one_byte_left_;
            ++size_;
            last_.offset = c.offset;
            last_.size = c.size;
            ends_ = c.offset + 8 + c.size + (c.size & 1);
            return;
        }
        push_other(c);
    }
    // Adds the `n` chunks of `run`, as push_back would each (they are plain:
    // no flag, the key unknown), the run of those stored in one byte in
    // locals rather than through the list's members.
    void push_stepped(const stepped_chunk* run, std::size_t n);
    void clear() { *this = chunk_list(); }
    // Sets the key flag of the chunk at `index`.
    void set_key(std::size_t index, key_flag key);
    // Frees every block that holds only records before `index` (and
    // before the end): for a reader that goes through the list once and
    // needs none of them again. Those records may not be read afterwards,
    // nor the list copied; the size and the later records stay.
    void release_before(std::size_t index);

    // The key flag an index gave the chunk at `index`, and whether any
    // chunk has one.
    key_flag key_of(std::size_t index) const { return key_at(index); }
    bool any_key() const { return !keys_.empty(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The memory its blocks hold (records, checkpoints and key flags), as
    // allocated: what the list costs.
    std::size_t bytes_held() const;
    stream_chunk front() const { return *begin(); }
    const stream_chunk& back() const { return last_; }
    const_iterator begin() const;
    const_iterator end() const {
        const_iterator e;
        e.at_ = size_;
        e.size_ = size_;
        return e;
    }

  private:
    // How many of the `n` records at `p` are one byte each, up to the
    // first that is not: a word of eight at a time.
    static std::size_t small_records(const unsigned char* p, std::size_t n) {
        static_assert(small_size_max == 252, "a tag is a byte of 253 or more");
        constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Fu, three = 0x0303030303030303u, high = 0x8080808080808080u;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            // The high bit of each byte of 253 to 255: set, and its low
            // seven bits 125 or more (no carry leaves a byte).
            const std::uint64_t tags = word & ((word & low7) + three) & high;
            if (tags != 0) break;
        }
        while (i < n && p[i] <= small_size_max) ++i;
        return i;
    }
    // No flag set, the key unknown.
    static bool plain(const stream_chunk& c) {
        return !(c.resynced || c.loose_end || c.opens_movi || c.noise_behind || c.header_lost) &&
               c.key == key_flag::unknown;
    }
    // By value: the chunk stays in registers in push_back's callers.
    void push_other(stream_chunk c);
    // Where the records of block `b` end.
    const unsigned char* block_end(std::size_t b) const {
        return b + 1 == blocks_.size() ? write_ : blocks_[b].bytes.get() + blocks_[b].used;
    }
    // The byte that holds the key flag of the chunk at `index`, its block
    // made where there is none.
    std::uint8_t& key_bits(std::size_t index);
    static void put_key(std::uint8_t& bits, std::size_t index, key_flag key);
    key_flag key_at(std::size_t index) const {
        const std::size_t b = index / key_block_chunks;
        if (b >= keys_.size() || keys_[b] == nullptr) return key_flag::unknown;
        const std::size_t i = index % key_block_chunks;
        return static_cast<key_flag>(((keys_[b][i / 4] >> (2 * (i % 4))) & 3) - 1);
    }

    std::vector<block> blocks_;
    block_vector<checkpoint> checkpoints_;  // of every group_records-th record
    std::vector<std::unique_ptr<std::uint8_t[]>> keys_;  // key_flag + 1 in two bits, by index
    std::size_t size_ = 0;
    std::size_t released_ = 0;  // blocks freed from the front
    unsigned char* write_ = nullptr;        // where the next record goes, in the last block
    unsigned char* block_limit_ = nullptr;  // the last block's end
    // How many chunks push_back may store in one byte with nothing else
    // to do: none where the last chunk is not plain or a checkpoint is
    // due, and no more than the block has room for.
    std::size_t one_byte_left_ = 0;
    stream_chunk last_;
    std::int64_t ends_ = -1;  // where the last chunk ends, pad byte included; -1 before the first
};
