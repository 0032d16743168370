#include "rebuild/silent_frame.h"

#include "rebuild/audio_probe.h"
#include "rebuild/bit_reader.h"

namespace {

// Writes a bitstream most significant bit first; bytes not yet written are
// zero.
struct bit_writer {
    std::vector<unsigned char>& out;
    std::size_t pos = 0;  // in bits from the start of out

    void bits(std::uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i, ++pos) {
            if (pos / 8 >= out.size()) out.push_back(0);
            if ((value >> i) & 1u) out[pos / 8] = static_cast<unsigned char>(out[pos / 8] | (0x80u >> (pos % 8)));
        }
    }
};

// ---- PCM ----------------------------------------------------------------

std::vector<unsigned char> pcm_silence(const wave_format_record& f, std::size_t size) {
    const std::size_t block = f.block_align;
    const std::size_t bytes = size >= block ? size - size % block : block;
    // 8-bit PCM is unsigned: its silence is the middle, 128.
    const bool unsigned_samples = f.real_format_tag() == 1 && f.bits_per_sample == 8;
    return std::vector<unsigned char>(bytes, unsigned_samples ? 0x80 : 0);
}

// ---- MPEG audio -----------------------------------------------------------

// Behind the header of a frame with no CRC, zeros are silence in every
// layer: layers 1 and 2 allocate no bits to any subband, and layer 3's
// side information says no main data, no big values and no count1 values
// in any granule, so every spectral line is zero.
std::vector<unsigned char> mpeg_silence(const unsigned char* h) {
    unsigned char header[4] = {h[0], static_cast<unsigned char>(h[1] | 0x01), static_cast<unsigned char>(h[2] & ~0x02u),
                               h[3]};
    audio_props p;
    if (!parse_audio_frame_header(header, sizeof header, p) || p.frame_bytes < 4) return {};
    std::vector<unsigned char> frame(p.frame_bytes, 0);
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = header[i];
    return frame;
}

// ---- AC-3 -----------------------------------------------------------------

// The full-bandwidth channels of each audio coding mode.
constexpr int ac3_channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

// Sets the 16 bits at data[2..3] so that the CRC over data[2..end) is zero.
// The CRC is linear in those bits: the CRC of the whole is that of the
// frame with them zero, plus (over GF(2)) the CRC of each bit set alone
// followed by zeros; the 16 columns are solved for by elimination.
void set_leading_crc(unsigned char* data, std::size_t end) {
    data[2] = data[3] = 0;
    const std::uint16_t base = ac3_crc(data + 2, end - 2);
    std::vector<unsigned char> alone(end - 2, 0);
    std::uint32_t rows[16];  // per column: its CRC in the low 16 bits, the bit of the field above them
    for (int i = 0; i < 16; ++i) {
        alone[0] = static_cast<unsigned char>(i >= 8 ? 1u << (i - 8) : 0);
        alone[1] = static_cast<unsigned char>(i < 8 ? 1u << i : 0);
        rows[i] = ac3_crc(alone.data(), alone.size()) | (1u << (16 + i));
    }
    // Gaussian elimination: for each CRC bit from the top, a row with it
    // set clears it from the others.
    int rank = 0;
    for (int bit = 15; bit >= 0 && rank < 16; --bit) {
        int pivot = -1;
        for (int r = rank; r < 16 && pivot < 0; ++r) {
            if ((rows[r] >> bit) & 1u) pivot = r;
        }
        if (pivot < 0) continue;
        std::swap(rows[rank], rows[pivot]);
        for (int r = 0; r < 16; ++r) {
            if (r != rank && ((rows[r] >> bit) & 1u)) rows[r] ^= rows[rank];
        }
        ++rank;
    }
    // Each row now holds one CRC bit (its pivot) and the field bits that
    // make it: the field is the sum of the rows whose pivot bit is set in
    // the base.
    std::uint32_t field = 0;
    for (int r = 0; r < rank; ++r) {
        const std::uint32_t crc_bits = rows[r] & 0xFFFFu;
        if ((crc_bits & base) != 0) field ^= rows[r] >> 16;
    }
    data[2] = static_cast<unsigned char>(field >> 8);
    data[3] = static_cast<unsigned char>(field);
}

std::vector<unsigned char> ac3_silence(const unsigned char* h, std::size_t size) {
    audio_props p;
    if (!parse_audio_frame_header(h, size, p) || p.format_tag != 0x2000 || size < 8) return {};
    if ((h[5] >> 3) > 8) return {};  // E-AC-3 and the alternative syntaxes
    const std::size_t frame_bytes = p.frame_bytes;
    if (frame_bytes < 128) return {};
    bit_reader in{h + 5, size - 5};
    in.skip(5 + 3);  // bsid, bsmod
    const std::uint32_t bsmod = h[5] & 7u;
    const int acmod = static_cast<int>(in.bits(3));
    if ((acmod & 1) && acmod != 1) in.skip(2);
    if (acmod & 4) in.skip(2);
    if (acmod == 2) in.skip(2);
    const bool lfe = in.bit() != 0;
    if (in.overrun) return {};
    const int channels = ac3_channels[acmod];

    std::vector<unsigned char> frame;
    frame.reserve(frame_bytes);
    bit_writer w{frame};
    w.bits(0x0B77, 16);
    w.bits(0, 16);       // crc1, set below
    w.bits(h[4], 8);     // fscod and frmsizecod, as the stream's
    w.bits(8, 5);        // bsid
    w.bits(bsmod, 3);
    w.bits(static_cast<std::uint32_t>(acmod), 3);
    if ((acmod & 1) && acmod != 1) w.bits(0, 2);  // cmixlev
    if (acmod & 4) w.bits(0, 2);                   // surmixlev
    if (acmod == 2) w.bits(0, 2);                  // dsurmod
    w.bits(lfe ? 1 : 0, 1);
    for (int program = 0; program < (acmod == 0 ? 2 : 1); ++program) {
        w.bits(31, 5);  // dialnorm
        w.bits(0, 3);   // compre, langcode, audprodie
    }
    w.bits(0, 2);  // copyrightb, origbs
    w.bits(0, 3);  // timecod1e, timecod2e, addbsie
    for (int block = 0; block < 6; ++block) {
        const bool first = block == 0;
        w.bits(0, channels);      // blksw: long blocks
        w.bits(0, channels);      // dithflag: no noise where no bits are allocated
        w.bits(0, acmod == 0 ? 2 : 1);  // dynrnge (and dynrng2e)
        w.bits(first ? 2 : 0, first ? 2 : 1);  // cplstre, then cplinu 0
        if (acmod == 2) w.bits(first ? 0x10 : 0, first ? 5 : 1);  // rematstr, then four rematflg 0
        for (int ch = 0; ch < channels; ++ch) w.bits(first ? 3 : 0, 2);  // chexpstr: D45 once, then reuse
        if (lfe) w.bits(first ? 1 : 0, 1);                             // lfeexpstr
        if (first) {
            // chbwcod 0: 73 coefficients, coded D45 in 6 groups.
            for (int ch = 0; ch < channels; ++ch) w.bits(0, 6);
            for (int ch = 0; ch < channels; ++ch) {
                w.bits(15, 4);  // the first exponent
                for (int g = 0; g < 6; ++g) w.bits(62, 7);  // three deltas of 0
                w.bits(0, 2);  // gainrng
            }
            if (lfe) {
                w.bits(15, 4);
                w.bits(62, 7);
                w.bits(62, 7);
            }
            w.bits(1, 1);  // baie
            w.bits(2, 2);  // sdcycod
            w.bits(1, 2);  // fdcycod
            w.bits(1, 2);  // sgaincod
            w.bits(2, 2);  // dbpbcod
            w.bits(7, 3);  // floorcod
            w.bits(1, 1);  // snroffste
            w.bits(0, 6);  // csnroffst: with every fsnroffst 0, no bits anywhere
            for (int ch = 0; ch < channels + (lfe ? 1 : 0); ++ch) w.bits(4, 4 + 3);  // fsnroffst 0, fgaincod 4
        } else {
            w.bits(0, 2);  // baie, snroffste
        }
        w.bits(0, 2);  // deltbaie, skiple
    }
    if (frame.size() + 2 > frame_bytes) return {};
    frame.resize(frame_bytes, 0);  // auxiliary bits of zero, auxdatae and crcrsv 0, then crc2
    set_leading_crc(frame.data(), ((frame_bytes >> 2) + (frame_bytes >> 4)) << 1);
    const std::size_t second = ((frame_bytes >> 2) + (frame_bytes >> 4)) << 1;
    std::uint16_t crc2 = ac3_crc(frame.data() + second, frame_bytes - second - 2);
    if (crc2 == 0x0B77) {
        // A crc2 that reads as a sync word is avoided by setting crcrsv.
        frame[frame_bytes - 3] |= 1;
        crc2 = ac3_crc(frame.data() + second, frame_bytes - second - 2);
    }
    frame[frame_bytes - 2] = static_cast<unsigned char>(crc2 >> 8);
    frame[frame_bytes - 1] = static_cast<unsigned char>(crc2);
    return frame;
}

// ---- AAC ------------------------------------------------------------------

// A raw_data_block of silence for channel configuration 1 to 7: each
// element an individual channel stream of long windows with max_sfb 0 (no
// band coded, so no section, scale factor or spectral data), then END.
bool aac_silent_block(int configuration, bit_writer& w) {
    // SCE 0, CPE 1, LFE 3 in the order of each configuration.
    static const char* const elements[8] = {"", "S", "C", "SC", "SCS", "SCC", "SCCL", "SCCCL"};
    if (configuration < 1 || configuration > 7) return false;
    int tags[4] = {0, 0, 0, 0};
    for (const char* e = elements[configuration]; *e != '\0'; ++e) {
        const int id = *e == 'S' ? 0 : *e == 'C' ? 1 : 3;
        w.bits(static_cast<std::uint32_t>(id), 3);
        w.bits(static_cast<std::uint32_t>(tags[id]++), 4);
        if (id == 1) w.bits(0, 1);  // common_window 0: each channel its own ics_info
        for (int ch = 0; ch < (id == 1 ? 2 : 1); ++ch) {
            w.bits(100, 8);  // global_gain
            w.bits(0, 1 + 2 + 1);  // ics_reserved_bit, window_sequence ONLY_LONG, window_shape
            w.bits(0, 6);          // max_sfb
            w.bits(0, 1);          // predictor_data_present
            w.bits(0, 3);          // pulse, tns and gain control data present
        }
    }
    w.bits(7, 3);  // END
    return true;
}

std::vector<unsigned char> adts_silence(const unsigned char* h) {
    const std::uint32_t id = (h[1] >> 3) & 1u;
    const std::uint32_t profile = h[2] >> 6;
    const std::uint32_t rate_index = (h[2] >> 2) & 0x0Fu;
    const int configuration = ((h[2] & 1) << 2) | (h[3] >> 6);
    if (profile > 1) return {};  // Main and LC share the syntax written here
    std::vector<unsigned char> frame(7, 0);
    bit_writer w{frame, 7 * 8};
    if (!aac_silent_block(configuration, w)) return {};
    const std::uint32_t length = static_cast<std::uint32_t>(frame.size());
    frame.assign(7, 0);
    bit_writer head{frame};
    head.bits(0xFFF, 12);
    head.bits(id, 1);
    head.bits(0, 2);  // layer
    head.bits(1, 1);  // protection_absent
    head.bits(profile, 2);
    head.bits(rate_index, 4);
    head.bits(0, 1);  // private
    head.bits(static_cast<std::uint32_t>(configuration), 3);
    head.bits(0, 4);  // original, home, copyright bits
    head.bits(length, 13);
    head.bits(0x7FF, 11);  // buffer fullness: variable
    head.bits(0, 2);       // one raw data block
    bit_writer body{frame, 7 * 8};
    aac_silent_block(configuration, body);
    return frame;
}

// Raw AAC: the channels from the AudioSpecificConfig in the format's extra
// bytes, behind the extensible format's 22 where it is one (object type,
// rate index with an explicit rate behind 15, channel configuration).
std::vector<unsigned char> raw_aac_silence(const wave_format_record& f) {
    const std::size_t skip = f.extensible ? 22 : 0;
    if (f.extra.size() < skip + 2) return {};
    bit_reader in{f.extra.data() + skip, f.extra.size() - skip};
    std::uint32_t object = in.bits(5);
    if (object == 31) object = 32 + in.bits(6);
    if (object != 1 && object != 2 && object != 5 && object != 29) return {};
    if (in.bits(4) == 15) in.skip(24);
    const int configuration = static_cast<int>(in.bits(4));
    if (in.overrun) return {};
    std::vector<unsigned char> frame;
    bit_writer w{frame};
    if (!aac_silent_block(configuration, w)) return {};
    return frame;
}

bool is_aac_tag(std::uint16_t tag) { return tag == 0x00FF || tag == 0x1600 || tag == 0x1601 || tag == 0x706D; }

}  // namespace

bool silence_is_pcm(const wave_format_record& f) {
    const std::uint16_t tag = f.real_format_tag();
    return (tag == 1 || tag == 3) && f.block_align > 0;
}

std::uint16_t ac3_crc(const unsigned char* data, std::size_t size, std::uint16_t crc) {
    for (std::size_t i = 0; i < size; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int b = 0; b < 8; ++b) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

std::vector<unsigned char> silent_frame(const wave_format_record& format, const unsigned char* sample,
                                        std::size_t size) {
    if (silence_is_pcm(format)) return pcm_silence(format, size);
    audio_props p;
    std::size_t at = 0;
    if (sample != nullptr && probe_audio_payload(sample, size, p, &at)) {
        const unsigned char* h = sample + at;
        if (p.format_tag == 0x0055 || p.format_tag == 0x0050) return mpeg_silence(h);
        if (p.format_tag == 0x2000) return ac3_silence(h, size - at);
        if (p.format_tag == 0x00FF) return adts_silence(h);
        return {};
    }
    if (is_aac_tag(format.real_format_tag())) return raw_aac_silence(format);
    return {};
}
