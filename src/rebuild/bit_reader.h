// bit_reader.h: reads a bitstream most significant bit first, as the video
// and audio formats store their headers.
//
//     bit_reader in{data, size};
//     std::uint32_t profile = in.bits(8);
//     std::uint32_t id = in.ue();          // Exp-Golomb, as H.264 codes it
//     if (in.overrun) { /* the header ran past the data: not a header */ }
//
// Reading never goes past `size`: a read that would gives zeros for the
// missing bits and sets `overrun`, which stays set. Callers read a whole
// header and check `overrun` once at the end.
//
// unescape_nal copies an H.264 NAL unit's payload without its
// emulation-prevention bytes (the 0x03 in 00 00 03) into a caller's buffer,
// so that the bits above read the syntax as the encoder wrote it.
#pragma once

#include <cstddef>
#include <cstdint>

struct bit_reader {
    const unsigned char* data = nullptr;
    std::size_t size = 0;   // in bytes
    std::size_t pos = 0;    // in bits from the start of data
    bool overrun = false;   // a read asked for bits past the end

    std::size_t bits_left() const { return pos < size * 8 ? size * 8 - pos : 0; }

    std::uint32_t bit() {
        if (pos >= size * 8) {
            overrun = true;
            return 0;
        }
        std::uint32_t b = (data[pos >> 3] >> (7 - (pos & 7))) & 1u;
        ++pos;
        return b;
    }

    // Up to 32 bits as an unsigned number, first bit most significant.
    std::uint32_t bits(int n) {
        std::uint32_t v = 0;
        if (n <= 0) return 0;
        if (static_cast<std::size_t>(n) > bits_left()) {
            overrun = true;
            pos = size * 8;
            return 0;
        }
        while (n > 0 && (pos & 7) != 0) {
            v = v << 1 | bit();
            --n;
        }
        while (n >= 8) {
            v = v << 8 | data[pos >> 3];
            pos += 8;
            n -= 8;
        }
        while (n > 0) {
            v = v << 1 | bit();
            --n;
        }
        return v;
    }

    void skip(std::size_t n) {
        if (n > bits_left()) {
            overrun = true;
            pos = size * 8;
        } else {
            pos += n;
        }
    }

    // Unsigned Exp-Golomb: leading zeros z, a one, then z bits. More than
    // 31 leading zeros cannot be a 32-bit value and counts as an overrun.
    std::uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) {
            if (overrun || ++zeros > 31) {
                overrun = true;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        std::uint64_t v = (std::uint64_t{1} << zeros) - 1 + bits(zeros);
        return static_cast<std::uint32_t>(v);
    }

    // Signed Exp-Golomb: 1, 2, 3, 4 ... map to 1, -1, 2, -2 ...
    std::int32_t se() {
        std::uint32_t k = ue();
        std::int64_t magnitude = (static_cast<std::int64_t>(k) + 1) / 2;
        return static_cast<std::int32_t>((k & 1) ? magnitude : -magnitude);
    }
};

// Copies at most `capacity` bytes of the NAL unit payload in[0, size) into
// out, dropping each 0x03 that follows two zero bytes. Returns the number of
// bytes written. A payload longer than `capacity` is cut; a reader of the
// cut copy then overruns instead of reading wrong bits.
inline std::size_t unescape_nal(const unsigned char* in, std::size_t size, unsigned char* out,
                                std::size_t capacity) {
    std::size_t n = 0;
    int zeros = 0;
    for (std::size_t i = 0; i < size && n < capacity; ++i) {
        unsigned char c = in[i];
        if (zeros >= 2 && c == 0x03) {
            zeros = 0;
            continue;
        }
        zeros = c == 0 ? zeros + 1 : 0;
        out[n++] = c;
    }
    return n;
}
