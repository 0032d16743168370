// block_vector.h: a sequence of fixed-size records kept in blocks.
//
//     block_vector<stream_chunk> chunks;
//     chunks.push_back(c);                  // never moves what is stored
//     for (const stream_chunk& c : chunks) { ... }
//     auto it = std::lower_bound(chunks.begin(), chunks.end(), ...);
//
// A vector that doubles copies all it holds each time it grows and, while
// it does, holds both copies: for tens of millions of small records that
// is the larger part of the time and memory they cost. Here each block of
// block_size records is allocated once and stays where it is, so a record
// costs its size and growing costs one allocation a block. Access by index
// and the iterators are random access, as a vector's. A block's memory is
// left as the allocator gives it until a record is stored there, so that
// its pages are written once, by the records (for records that hold no
// resources of their own: trivially copyable ones).
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

template <typename T, std::size_t block_size = 4096>
class block_vector {
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "records that a block's memory holds as plain bytes");

  public:
    template <typename Owner, typename Value>
    class basic_iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        basic_iterator() = default;
        basic_iterator(Owner* owner, std::size_t at) : owner_(owner), at_(at) {}
        // An iterator converts to a const_iterator.
        operator basic_iterator<const block_vector, const T>() const { return {owner_, at_}; }

        reference operator*() const { return (*owner_)[at_]; }
        pointer operator->() const { return &(*owner_)[at_]; }
        reference operator[](difference_type n) const { return (*owner_)[at_ + static_cast<std::size_t>(n)]; }
        basic_iterator& operator++() {
            ++at_;
            return *this;
        }
        basic_iterator operator++(int) {
            basic_iterator was = *this;
            ++at_;
            return was;
        }
        basic_iterator& operator--() {
            --at_;
            return *this;
        }
        basic_iterator operator--(int) {
            basic_iterator was = *this;
            --at_;
            return was;
        }
        basic_iterator& operator+=(difference_type n) {
            at_ = static_cast<std::size_t>(static_cast<difference_type>(at_) + n);
            return *this;
        }
        basic_iterator& operator-=(difference_type n) { return *this += -n; }
        friend basic_iterator operator+(basic_iterator i, difference_type n) { return i += n; }
        friend basic_iterator operator+(difference_type n, basic_iterator i) { return i += n; }
        friend basic_iterator operator-(basic_iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const basic_iterator& a, const basic_iterator& b) {
            return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
        }
        friend bool operator==(const basic_iterator& a, const basic_iterator& b) { return a.at_ == b.at_; }
        friend bool operator!=(const basic_iterator& a, const basic_iterator& b) { return a.at_ != b.at_; }
        friend bool operator<(const basic_iterator& a, const basic_iterator& b) { return a.at_ < b.at_; }
        friend bool operator>(const basic_iterator& a, const basic_iterator& b) { return a.at_ > b.at_; }
        friend bool operator<=(const basic_iterator& a, const basic_iterator& b) { return a.at_ <= b.at_; }
        friend bool operator>=(const basic_iterator& a, const basic_iterator& b) { return a.at_ >= b.at_; }

      private:
        Owner* owner_ = nullptr;
        std::size_t at_ = 0;
    };
    using value_type = T;
    using size_type = std::size_t;
    static constexpr std::size_t records_per_block = block_size;
    using iterator = basic_iterator<block_vector, T>;
    using const_iterator = basic_iterator<const block_vector, const T>;

    block_vector() = default;
    block_vector(block_vector&&) noexcept = default;
    block_vector& operator=(block_vector&&) noexcept = default;
    block_vector(const block_vector& other) { *this = other; }
    block_vector& operator=(const block_vector& other) {
        if (this == &other) return *this;
        clear();
        for (const T& v : other) push_back(v);
        return *this;
    }

    // Throws std::bad_alloc when a new block cannot be had; what was
    // stored stays.
    void push_back(const T& value) {
        if (size_ % block_size == 0) blocks_.push_back(block_ptr(std::allocator<T>().allocate(block_size)));
        ::new (static_cast<void*>(blocks_.back().get() + size_ % block_size)) T(value);
        ++size_;
    }
    void clear() {
        blocks_.clear();
        size_ = 0;
        released_ = 0;
    }
    // Frees every block that lies wholly before record `index` (and before
    // the end): for a reader that goes through the records once and needs
    // none of them again. Those records may not be read afterwards (nor
    // the whole copied); the size and the records of the blocks kept stay
    // as they are.
    void release_before(std::size_t index) {
        // Never the block that the next record goes into.
        const std::size_t end = std::min(index, size_) / block_size;
        for (std::size_t b = end; b > released_;) blocks_[--b].reset();
        released_ = std::max(released_, end);
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The blocks allocated and not released, of block_size records each.
    std::size_t blocks_held() const { return blocks_.size() - released_; }
    T& operator[](std::size_t i) { return *std::launder(blocks_[i / block_size].get() + i % block_size); }
    const T& operator[](std::size_t i) const { return *std::launder(blocks_[i / block_size].get() + i % block_size); }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[size_ - 1]; }
    const T& back() const { return (*this)[size_ - 1]; }

    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

  private:
    // A block of block_size records' memory, given back to the allocator.
    struct block_free {
        void operator()(T* p) const { std::allocator<T>().deallocate(p, block_size); }
    };
    using block_ptr = std::unique_ptr<T, block_free>;

    std::vector<block_ptr> blocks_;
    std::size_t size_ = 0;
    std::size_t released_ = 0;  // blocks freed from the front
};
