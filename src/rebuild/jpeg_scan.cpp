#include "rebuild/jpeg_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/zero_bytes.h"

namespace {

// A Huffman table as DHT defines it: code counts per length 1..16 and the
// symbols in code order, decoded the canonical way (the least code, the
// greatest code and the first symbol of each length).
// Codes of up to this many bits are looked up at once.
constexpr int lookup_bits = 9;

struct huffman_table {
    bool defined = false;
    int mincode[17] = {};
    int maxcode[17] = {};  // -1 where no code has this length
    int first[17] = {};
    unsigned char symbols[256] = {};
    // By the next lookup_bits bits: the length of the code they start
    // with (in the high byte) and its symbol, or 0 where that code is
    // longer.
    std::uint16_t lookup[1 << lookup_bits] = {};
};

// Whether the counts and symbols make a code (no more codes of a length
// than its bits can tell apart).
bool make_table(huffman_table& t, const unsigned char* counts, const unsigned char* symbols) {
    int code = 0;
    int k = 0;
    for (int length = 1; length <= 16; ++length) {
        const int n = counts[length - 1];
        if (n > 0) {
            t.first[length] = k;
            t.mincode[length] = code;
            code += n;
            k += n;
            if (code > (1 << length) || k > 256) return false;
            t.maxcode[length] = code - 1;
        } else {
            t.maxcode[length] = -1;
        }
        code <<= 1;
    }
    for (int i = 0; i < k; ++i) t.symbols[i] = symbols[i];
    // Codes are told apart by their prefixes, so each short code owns the
    // lookup entries that start with it.
    for (std::uint16_t& e : t.lookup) e = 0;
    for (int length = 1; length <= lookup_bits; ++length) {
        for (int c = t.mincode[length]; c <= t.maxcode[length]; ++c) {
            const int symbol = t.symbols[t.first[length] + c - t.mincode[length]];
            const int shift = lookup_bits - length;
            for (int e = c << shift; e < (c + 1) << shift; ++e)
                t.lookup[e] = static_cast<std::uint16_t>(length << 8 | symbol);
        }
    }
    t.defined = true;
    return true;
}

// The typical tables of annex K.3 (K.3.3.1 and K.3.3.2), which MJPEG in
// AVI implies where a picture defines none.
constexpr unsigned char dc_luminance_counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr unsigned char dc_chrominance_counts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr unsigned char dc_symbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr unsigned char ac_luminance_counts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr unsigned char ac_luminance_symbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr unsigned char ac_chrominance_counts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr unsigned char ac_chrominance_symbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Table 0 is the luminance one, table 1 the chrominance one.
void make_typical_table(huffman_table& t, bool ac, int id) {
    if (ac) {
        make_table(t, id == 0 ? ac_luminance_counts : ac_chrominance_counts,
                   id == 0 ? ac_luminance_symbols : ac_chrominance_symbols);
    } else {
        make_table(t, id == 0 ? dc_luminance_counts : dc_chrominance_counts, dc_symbols);
    }
}

// The bits of entropy-coded data, most significant first, a 0xFF byte
// followed by its stuffed zero. A marker met inside a code (any 0xFF not
// followed by zero) or the end of the data fails the reading.
struct entropy_reader {
    const unsigned char* at;
    const unsigned char* end;
    unsigned byte = 0;
    int left = 0;  // bits of `byte` not read yet
    bool failed = false;

    int bit() {
        if (left == 0) {
            if (at >= end) {
                failed = true;
                return 0;
            }
            byte = *at++;
            if (byte == 0xFF) {
                if (at >= end || *at != 0x00) {
                    failed = true;
                    return 0;
                }
                ++at;
            }
            left = 8;
        }
        --left;
        return static_cast<int>(byte >> left) & 1;
    }

    int bits(int n) {
        if (plain_ahead()) {
            const int v = static_cast<int>(peek() >> (peek_bits - n));
            take(n);
            return v;
        }
        int v = 0;
        for (int i = 0; i < n; ++i) v = v << 1 | bit();
        return v;
    }

    // Whether the reading has not failed and the next three bytes are data
    // with no 0xFF among them: then the next peek_bits bits (at least) are
    // had without a failure, and a code or field is read from peek() and
    // take() exactly as bit by bit.
    static constexpr int peek_bits = 17;
    bool plain_ahead() const {
        return !failed && end - at >= 3 && at[0] != 0xFF && at[1] != 0xFF && at[2] != 0xFF;
    }
    // The next peek_bits bits, the first one highest.
    std::uint32_t peek() const {
        const std::uint32_t window = (byte & ((1u << left) - 1)) << 24 | static_cast<std::uint32_t>(at[0]) << 16 |
                                     static_cast<std::uint32_t>(at[1]) << 8 | at[2];
        return window >> (left + 24 - peek_bits);
    }
    // Takes `n` of the bits peek() showed, leaving the reader where bit()
    // would have left it.
    void take(int n) {
        if (n <= left) {
            left -= n;
            return;
        }
        const int need = n - left;
        const int bytes = (need + 7) / 8;
        byte = at[bytes - 1];
        at += bytes;
        left = 8 * bytes - need;
    }

    // Drops the bits padding the byte in hand.
    void align() { left = 0; }

    // How many zero bits lie ahead (the rest of the byte in hand, then
    // whole zero bytes), counting bytes no further than `*zeros_end` where
    // that lies ahead: the end of the run of zero bytes found before.
    std::uint64_t zero_bits_ahead(const unsigned char** zeros_end) const {
        if (failed || (byte & ((1u << left) - 1)) != 0) return 0;
        if (*zeros_end <= at) {
            *zeros_end = at + leading_zero_bytes(at, static_cast<std::size_t>(end - at));
        }
        return static_cast<std::uint64_t>(left) + 8 * static_cast<std::uint64_t>(*zeros_end - at);
    }
    // Takes `n` bits that zero_bits_ahead() counted.
    void skip_zeros(std::uint64_t n) {
        if (n <= static_cast<std::uint64_t>(left)) {
            left -= static_cast<int>(n);
            return;
        }
        const std::uint64_t need = n - static_cast<std::uint64_t>(left);
        at += (need + 7) / 8;
        byte = 0;
        left = static_cast<int>(7 - (need + 7) % 8);
    }
};

// The symbol of the next code, or -1 where the code is in no table.
int decode(entropy_reader& r, const huffman_table& t) {
    if (r.plain_ahead()) {
        const std::uint32_t next = r.peek();
        const int found = t.lookup[next >> (entropy_reader::peek_bits - lookup_bits)];
        if (found != 0) {
            r.take(found >> 8);
            return found & 0xFF;
        }
        for (int length = lookup_bits + 1; length <= 16; ++length) {
            const int code = static_cast<int>(next >> (entropy_reader::peek_bits - length));
            if (t.maxcode[length] >= 0 && code >= t.mincode[length] && code <= t.maxcode[length]) {
                r.take(length);
                return t.symbols[t.first[length] + code - t.mincode[length]];
            }
        }
        r.take(entropy_reader::peek_bits);  // as many as the reading bit by bit takes of a code in no table
        return -1;
    }
    int code = r.bit();
    for (int length = 1; length <= 16; ++length) {
        if (r.failed) return -1;
        if (t.maxcode[length] >= 0 && code >= t.mincode[length] && code <= t.maxcode[length])
            return t.symbols[t.first[length] + code - t.mincode[length]];
        code = code << 1 | r.bit();
    }
    return -1;
}

// One 8x8 block: the DC difference (category, then its extra bits) and the
// AC coefficients (run/size codes and their bits) up to EOB or the 63rd.
// `dc` is the component's DC value so far, held to `dc_limit`.
bool read_block(entropy_reader& r, const huffman_table& dc_table, const huffman_table& ac_table, int& dc,
                int dc_limit) {
    const int category = decode(r, dc_table);
    if (category < 0 || category > 11) return false;
    if (category > 0) {
        int v = r.bits(category);
        if (v < (1 << (category - 1))) v -= (1 << category) - 1;
        dc += v;
        if (std::abs(dc) > dc_limit) return false;
    }
    for (int k = 1; k < 64;) {
        const int rs = decode(r, ac_table);
        if (rs < 0) return false;
        const int run = rs >> 4;
        const int size = rs & 15;
        if (size == 0) {
            if (run == 0) break;            // EOB
            if (run != 15) return false;    // EOBn: progressive only
            k += 16;                        // ZRL
            if (k > 64) return false;
            continue;
        }
        if (size > 10) return false;
        k += run;
        if (k > 63) return false;
        r.bits(size);
        ++k;
    }
    return !r.failed;
}

// What a block reads as from zero bits alone, whatever comes before: the
// bits it takes where it reads whole and leaves the DC value as it was
// (the all-zero DC code is category 0), else 0. A run of zeros in a dark
// picture's scan is mostly such blocks, and is passed over by this count.
int zero_block_bits(const huffman_table& dc_table, const huffman_table& ac_table) {
    // The all-zero code is the first code of the shortest length.
    auto zero_code = [](const huffman_table& t, int& symbol) {
        for (int length = 1; length <= 16; ++length) {
            if (t.maxcode[length] >= 0) {
                if (t.mincode[length] != 0) return 0;
                symbol = t.symbols[t.first[length]];
                return length;
            }
        }
        return 0;
    };
    int dc_symbol = 0;
    const int dc_length = zero_code(dc_table, dc_symbol);
    if (dc_length == 0 || dc_symbol != 0) return 0;
    int rs = 0;
    const int ac_length = zero_code(ac_table, rs);
    if (ac_length == 0) return 0;
    int bits = dc_length;
    // The AC loop of read_block with the same code each time.
    const int run = rs >> 4;
    const int size = rs & 15;
    for (int k = 1; k < 64;) {
        bits += ac_length;
        if (size == 0) {
            if (run == 0) break;
            if (run != 15) return 0;
            k += 16;
            if (k > 64) return 0;
            continue;
        }
        if (size > 10) return 0;
        k += run;
        if (k > 63) return 0;
        bits += size;
        ++k;
    }
    return bits;
}

struct component {
    int id = 0;
    int h = 1;
    int v = 1;
    int quant = 0;  // its quantisation table
};

// What the segments so far set up for the image's scans.
struct image {
    huffman_table dc[4];
    huffman_table ac[4];
    int dc_quant[4] = {};  // each table's DC step, 0 where none was read
    unsigned restart_interval = 0;
    bool framed = false;
    unsigned width = 0;
    unsigned height = 0;
    int count = 0;
    component comps[4];
};

unsigned be16(const unsigned char* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

bool read_dht(image& img, const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        if (i + 17 > n) return false;
        const int table_class = p[i] >> 4;
        const int id = p[i] & 15;
        if (table_class > 1 || id > 3) return false;
        std::size_t count = 0;
        for (int l = 0; l < 16; ++l) count += p[i + 1 + l];
        if (count > 256 || i + 17 + count > n) return false;
        huffman_table& t = table_class == 0 ? img.dc[id] : img.ac[id];
        if (!make_table(t, p + i + 1, p + i + 17)) return false;
        i += 17 + count;
    }
    return true;
}

bool read_dqt(image& img, const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const int precision = p[i] >> 4;
        const int id = p[i] & 15;
        const std::size_t entries = precision == 0 ? 64 : 128;
        if (precision > 1 || id > 3 || i + 1 + entries > n) return false;
        img.dc_quant[id] = precision == 0 ? p[i + 1] : static_cast<int>(be16(p + i + 1));
        i += 1 + entries;
    }
    return true;
}

// SOF0 or SOF1 of 8-bit samples, at most four components.
bool read_sof(image& img, const unsigned char* p, std::size_t n) {
    if (n < 6 || p[0] != 8) return false;
    img.height = be16(p + 1);
    img.width = be16(p + 3);
    img.count = p[5];
    if (img.height == 0 || img.width == 0 || img.count < 1 || img.count > 4 ||
        n < 6 + 3 * static_cast<std::size_t>(img.count))
        return false;
    for (int c = 0; c < img.count; ++c) {
        const unsigned char* q = p + 6 + 3 * c;
        component& k = img.comps[c];
        k.id = q[0];
        k.h = q[1] >> 4;
        k.v = q[1] & 15;
        k.quant = q[2] & 3;
        if (k.h < 1 || k.h > 4 || k.v < 1 || k.v > 4 || q[2] > 3) return false;
    }
    img.framed = true;
    return true;
}

unsigned ceil_div(unsigned a, unsigned b) { return (a + b - 1) / b; }

// The scan whose header is [p, p + n) over the entropy-coded data
// [data, end), restart markers included.
// Where it breaks, `*broken_at` is the byte after the last one read.
jpeg_scan_verdict read_scan(image& img, const unsigned char* p, std::size_t n, const unsigned char* data,
                            const unsigned char* end, const unsigned char** broken_at) {
    if (!img.framed || n < 1) return jpeg_scan_verdict::unjudged;
    const int count = p[0];
    if (count < 1 || count > 4 || n < 1 + 2 * static_cast<std::size_t>(count) + 3) return jpeg_scan_verdict::unjudged;
    const unsigned char* tail = p + 1 + 2 * count;
    if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return jpeg_scan_verdict::unjudged;  // Ss, Se, Ah/Al

    int hmax = 1;
    int vmax = 1;
    for (int c = 0; c < img.count; ++c) {
        if (img.comps[c].h > hmax) hmax = img.comps[c].h;
        if (img.comps[c].v > vmax) vmax = img.comps[c].v;
    }
    struct scan_component {
        const huffman_table* dc;
        const huffman_table* ac;
        int blocks;
        int dc_limit;
    };
    scan_component sc[4];
    int blocks_per_mcu = 0;
    const component* first = nullptr;  // the scan's first component
    for (int s = 0; s < count; ++s) {
        const int selector = p[1 + 2 * s];
        const int td = p[2 + 2 * s] >> 4;
        const int ta = p[2 + 2 * s] & 15;
        const component* comp = nullptr;
        for (int c = 0; c < img.count; ++c) {
            if (img.comps[c].id == selector) comp = &img.comps[c];
        }
        if (comp == nullptr || td > 3 || ta > 3) return jpeg_scan_verdict::unjudged;
        if (s == 0) first = comp;
        // A table the picture leaves out is the typical one of its id.
        for (int ac = 0; ac < 2; ++ac) {
            const int id = ac ? ta : td;
            huffman_table& t = ac ? img.ac[id] : img.dc[id];
            if (!t.defined) {
                if (id > 1) return jpeg_scan_verdict::unjudged;
                make_typical_table(t, ac != 0, id);
            }
        }
        // The DC value times its step stays within twice the range an
        // 8-bit block's DC coefficient can take (-1024 to 1016).
        const int step = img.dc_quant[comp->quant];
        sc[s] = {&img.dc[td], &img.ac[ta], count == 1 ? 1 : comp->h * comp->v, step > 0 ? 2048 / step + 1 : 2048};
        blocks_per_mcu += sc[s].blocks;
    }
    if (blocks_per_mcu > 10) return jpeg_scan_verdict::unjudged;

    unsigned long long mcus = 0;
    if (count == 1) {
        // One component alone: its blocks in raster order over its own size.
        const unsigned w = ceil_div(img.width * static_cast<unsigned>(first->h), static_cast<unsigned>(hmax));
        const unsigned h = ceil_div(img.height * static_cast<unsigned>(first->v), static_cast<unsigned>(vmax));
        mcus = static_cast<unsigned long long>(ceil_div(w, 8)) * ceil_div(h, 8);
    } else {
        mcus = static_cast<unsigned long long>(ceil_div(img.width, 8 * static_cast<unsigned>(hmax))) *
               ceil_div(img.height, 8 * static_cast<unsigned>(vmax));
    }

    entropy_reader r{data, end};
    auto broken = [&r, broken_at] {
        *broken_at = r.at;
        return jpeg_scan_verdict::broken;
    };
    int dc[4] = {};
    unsigned next_restart = 0;
    const unsigned interval = img.restart_interval;
    auto restart_marker_next = [&r, &next_restart] {
        return r.end - r.at >= 2 && r.at[0] == 0xFF && r.at[1] == 0xD0 + next_restart;
    };
    // The bits an MCU takes from zeros alone, where each of its blocks
    // reads whole from them and leaves its DC value; else 0.
    std::uint64_t zero_mcu_bits = 0;
    for (int s = 0; s < count; ++s) {
        const int bits = zero_block_bits(*sc[s].dc, *sc[s].ac);
        if (bits == 0) {
            zero_mcu_bits = 0;
            break;
        }
        zero_mcu_bits += static_cast<std::uint64_t>(bits) * static_cast<std::uint64_t>(sc[s].blocks);
    }
    const unsigned char* zeros_end = data;
    for (unsigned long long m = 0; m < mcus; ++m) {
        if (interval > 0 && m > 0 && m % interval == 0) {
            r.align();
            if (!restart_marker_next()) return broken();
            r.at += 2;
            next_restart = (next_restart + 1) & 7;
            for (int& v : dc) v = 0;
        }
        // The MCUs that zeros ahead hold whole, up to the next restart
        // interval, are taken at once: each would read as the last.
        if (zero_mcu_bits > 0 && r.at < r.end && *r.at == 0) {
            unsigned long long whole = r.zero_bits_ahead(&zeros_end) / zero_mcu_bits;
            whole = std::min(whole, mcus - m);
            if (interval > 0) whole = std::min<unsigned long long>(whole, interval - m % interval);
            if (whole > 0) {
                r.skip_zeros(whole * zero_mcu_bits);
                m += whole - 1;
                continue;
            }
        }
        for (int s = 0; s < count; ++s) {
            for (int b = 0; b < sc[s].blocks; ++b) {
                if (!read_block(r, *sc[s].dc, *sc[s].ac, dc[s], sc[s].dc_limit)) return broken();
            }
        }
    }
    // Behind the last MCU: the bits padding its byte, and at most a
    // restart marker that closes the last interval.
    r.align();
    if (interval > 0 && restart_marker_next()) r.at += 2;
    if (r.at != end) return broken();
    return jpeg_scan_verdict::whole;
}

bool is_restart(unsigned char m) { return m >= 0xD0 && m <= 0xD7; }

}  // namespace

std::size_t jpeg_marker_from(const unsigned char* d, std::size_t at, std::size_t size) {
    while (at + 1 < size) {
        const void* ff = std::memchr(d + at, 0xFF, size - 1 - at);
        if (ff == nullptr) return size - 1;
        at = static_cast<std::size_t>(static_cast<const unsigned char*>(ff) - d);
        const unsigned char next = d[at + 1];
        if (next != 0x00 && !is_restart(next)) return at;
        ++at;
    }
    return at;
}

jpeg_scan_verdict read_jpeg_scans(const unsigned char* d, std::size_t size, std::size_t* broken_at) {
    if (size < 4 || d[0] != 0xFF || d[1] != 0xD8) return jpeg_scan_verdict::unjudged;
    image img;
    std::size_t at = 2;
    bool judged = false;
    while (at + 2 <= size) {
        if (d[at] != 0xFF) return jpeg_scan_verdict::unjudged;
        const unsigned char m = d[at + 1];
        if (m == 0xFF) {  // fill bytes before a marker
            ++at;
            continue;
        }
        if (m == 0xD9) {
            // EOI. The second field of an interlaced picture follows as an
            // image of its own; it may take the first one's tables.
            at += 2;
            if (at + 2 <= size && d[at] == 0xFF && d[at + 1] == 0xD8) {
                at += 2;
                img.framed = false;
                img.restart_interval = 0;
                continue;
            }
            return judged ? jpeg_scan_verdict::whole : jpeg_scan_verdict::unjudged;
        }
        if (m == 0x01 || is_restart(m)) {
            at += 2;
            continue;
        }
        if (at + 4 > size) return jpeg_scan_verdict::unjudged;
        const std::size_t length = be16(d + at + 2);
        if (length < 2 || at + 2 + length > size) return jpeg_scan_verdict::unjudged;
        const unsigned char* seg = d + at + 4;
        const std::size_t n = length - 2;
        at += 2 + length;
        bool ok = true;
        switch (m) {
            case 0xC4: ok = read_dht(img, seg, n); break;
            case 0xDB: ok = read_dqt(img, seg, n); break;
            case 0xDD:
                ok = n >= 2;
                if (ok) img.restart_interval = be16(seg);
                break;
            case 0xC0:
            case 0xC1: ok = read_sof(img, seg, n); break;
            case 0xC2: case 0xC3: case 0xC5: case 0xC6: case 0xC7:
            case 0xC9: case 0xCA: case 0xCB: case 0xCC: case 0xCD: case 0xCE: case 0xCF:
            case 0xD8: case 0xDC:
                ok = false;  // other processes, arithmetic coding, DNL
                break;
            case 0xDA: {
                // The entropy-coded data runs to the first marker that is
                // no restart marker.
                const std::size_t end = jpeg_marker_from(d, at, size);
                if (end + 1 >= size) return jpeg_scan_verdict::unjudged;
                const unsigned char* where = d + end;
                const jpeg_scan_verdict v = read_scan(img, seg, n, d + at, d + end, &where);
                if (v == jpeg_scan_verdict::broken && broken_at != nullptr)
                    *broken_at = static_cast<std::size_t>(where - d);
                if (v != jpeg_scan_verdict::whole) return v;
                judged = true;
                at = end;
                break;
            }
            default: break;  // APPn, COM and the like
        }
        if (!ok) return jpeg_scan_verdict::unjudged;
    }
    return jpeg_scan_verdict::unjudged;
}
