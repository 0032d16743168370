/*
 * Reads audio properties out of raw bytes by three independent routes. For compressed sound,
 * parse_header picks a parser by the first byte, the parser fills a header, and
 * probe_audio_payload compares it with the header found one frame length further on; kind and
 * stream_key decide whether the two belong together. For PCM, add_pcm_chunk adds to sums that the
 * caller keeps from chunk to chunk. For DV, parse_dv_audio walks the blocks of one frame and
 * merges what its two halves state. Nothing is remembered here between calls.
 */
#include "rebuild/audio_probe.h"

#include "rebuild/bit_reader.h"

namespace {

// Kept apart from format_tag, which cannot tell AC-3 from E-AC-3: both are 0x2000.
enum class family { mpeg, ac3, eac3, adts };

// A frame header's fields, with what must stay the same from frame to
// frame of one stream.
struct header {
    family kind = family::mpeg;
    audio_props props;
    std::uint32_t stream_key = 0;  // fields that do not change within a stream
    bool dependent = false;        // an E-AC-3 dependent substream (extra channels of the one before)
};

// The bytes a header of each family needs to be read.
std::size_t header_bytes(family kind) {
    // These sizes must match the minimum each parser checks for, since probe_audio_payload uses
    // them to tell a header that was cut off from one that is wrong.
    switch (kind) {
        case family::mpeg: return 4;
        case family::adts: return 7;
        case family::ac3:
        case family::eac3: break;
    }
    return 8;
}

// ---- MPEG audio ---------------------------------------------------------

bool parse_mpeg(const unsigned char* d, std::size_t size, header& out) {
    if (size < 4 || d[0] != 0xFF || (d[1] & 0xE0) != 0xE0) return false;
    unsigned version = (d[1] >> 3) & 3;  // 0: MPEG-2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
    // The field counts downwards: code 1 is layer 3, code 3 is layer 1.
    unsigned layer = 4 - ((d[1] >> 1) & 3);  // 4 is the reserved code 0
    unsigned rate_index = d[2] >> 4;
    unsigned rate_code = (d[2] >> 2) & 3;
    unsigned padding = (d[2] >> 1) & 1;
    unsigned mode = d[3] >> 6;
    unsigned emphasis = d[3] & 3;
    // Besides refusing reserved values, this keeps the table lookups below in range: rate_index 0
    // (free format) would index at -1, and rate_code 3 would pass the end of rates.
    if (version == 1 || layer == 4 || rate_index == 0 || rate_index == 15 || rate_code == 3 || emphasis == 2)
        return false;
    static const std::uint16_t kbps[5][14] = {
        {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer 1
        {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer 2
        {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer 3
        {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 layer 1
        {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 layers 2, 3
    };
    static const std::uint32_t rates[3] = {44100, 48000, 32000};
    bool mpeg1 = version == 3;
    unsigned table = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
    std::uint32_t bit_rate = kbps[table][rate_index - 1] * 1000u;
    // The lower versions halve or quarter the MPEG-1 rate: 44100 becomes 22050 for MPEG-2 and
    // 11025 for MPEG-2.5.
    std::uint32_t sample_rate = rates[rate_code] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    std::uint32_t samples, length;
    if (layer == 1) {
        samples = 384;
        // Layer 1 frames are counted in 4-byte slots, so the division must round down before the
        // multiplication, and padding adds 4 bytes instead of 1.
        length = (12 * bit_rate / sample_rate + padding) * 4;
    } else {
        samples = layer == 3 && !mpeg1 ? 576 : 1152;
        // For the bytes FF FB 90 00 (MPEG-1 layer 3, 128 kbit/s, 44100 Hz) this is 144 * 128000 /
        // 44100 = 417 bytes, or 418 with padding.
        length = samples / 8 * bit_rate / sample_rate + padding;
    }
    audio_props& p = out.props;
    p.format_tag = layer == 3 ? 0x0055 : 0x0050;
    p.channels = mode == 3 ? 1 : 2;
    p.sample_rate = sample_rate;
    p.bit_rate = bit_rate;
    p.samples_per_frame = samples;
    p.frame_bytes = length;
    p.name = layer == 3 ? "MP3" : layer == 2 ? "MPEG audio layer 2" : "MPEG audio layer 1";
    out.kind = family::mpeg;
    // The bit rate is left out because it may change from frame to frame in a variable-rate
    // stream. Of the mode only mono or not is kept, so a switch between stereo and joint stereo
    // still matches.
    out.stream_key = version << 8 | layer << 4 | rate_code << 2 | (mode == 3 ? 1 : 0);
    return true;
}

// ---- AC-3 and E-AC-3 ----------------------------------------------------

const std::uint16_t ac3_channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};  // by acmod, without LFE

// Both formats share the sync word and keep bsid in the same five bits, so bsid is read first and
// chooses the layout: up to 8 is AC-3, 11 to 16 is E-AC-3, and 9 and 10 are refused.
bool parse_ac3(const unsigned char* d, std::size_t size, header& out) {
    if (size < 8 || d[0] != 0x0B || d[1] != 0x77) return false;
    unsigned bsid = d[5] >> 3;
    audio_props& p = out.props;
    if (bsid <= 8) {
        unsigned fscod = d[4] >> 6, frmsizecod = d[4] & 0x3F;
        // The limit of 37 keeps frmsizecod / 2 within the 19 rates; two neighbouring codes share
        // each rate.
        if (fscod == 3 || frmsizecod > 37) return false;
        static const std::uint16_t kbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                               192, 224, 256, 320, 384, 448, 512, 576, 640};
        static const std::uint32_t rates[3] = {48000, 44100, 32000};
        std::uint32_t rate_kbps = kbps[frmsizecod / 2];
        std::uint32_t words;  // 16-bit words in the frame
        // A frame lasts 1536 samples, which is 32 ms at 48 kHz, so 128 kbit/s gives 256 words or
        // 512 bytes. At 44.1 kHz the same rate gives 278 words, and the low bit of the code
        // selects the 279-word frame.
        if (fscod == 0) words = 2 * rate_kbps;
        else if (fscod == 2) words = 3 * rate_kbps;
        else words = rate_kbps * 1536000u / 705600u + (frmsizecod & 1);  // 44.1 kHz does not divide evenly
        bit_reader in{d + 6, size - 6};
        unsigned acmod = in.bits(3);
        // The place of the LFE bit depends on acmod, as these fields are present only for some
        // layouts. With acmod 7 two fields are skipped and the LFE flag is the eighth bit read; a
        // missed skip would give a wrong channel count.
        if ((acmod & 1) != 0 && acmod != 1) in.skip(2);  // cmixlev
        if ((acmod & 4) != 0) in.skip(2);                // surmixlev
        if (acmod == 2) in.skip(2);                      // dsurmod
        unsigned lfe = in.bit();
        if (in.overrun) return false;
        p.format_tag = 0x2000;
        p.channels = static_cast<std::uint16_t>(ac3_channels[acmod] + lfe);
        p.sample_rate = rates[fscod];
        p.bit_rate = rate_kbps * 1000;
        p.samples_per_frame = 1536;
        p.frame_bytes = words * 2;
        p.name = "AC-3";
        out.kind = family::ac3;
        out.stream_key = fscod << 8 | bsid;
        return true;
    }
    if (bsid < 11 || bsid > 16) return false;
    bit_reader in{d + 2, size - 2};
    unsigned strmtyp = in.bits(2);
    in.skip(3);  // substreamid
    // The field holds the length in 16-bit words less one: 767 means 1536 bytes.
    std::uint32_t frame_bytes = (in.bits(11) + 1) * 2;
    unsigned fscod = in.bits(2);
    unsigned code = in.bits(2);  // fscod2 or numblkscod
    unsigned acmod = in.bits(3);
    unsigned lfe = in.bit();
    if (in.overrun || strmtyp == 3 || frame_bytes < 8) return false;
    std::uint32_t sample_rate, blocks;
    // With fscod 3 the next two bits select a reduced sample rate and the frame has six blocks;
    // otherwise the same bits give the number of blocks.
    if (fscod == 3) {
        static const std::uint32_t reduced[3] = {24000, 22050, 16000};
        if (code == 3) return false;
        sample_rate = reduced[code];
        blocks = 6;
    } else {
        static const std::uint32_t rates[3] = {48000, 44100, 32000};
        static const std::uint32_t block_counts[4] = {1, 2, 3, 6};
        sample_rate = rates[fscod];
        blocks = block_counts[code];
    }
    std::uint32_t samples = blocks * 256;
    p.format_tag = 0x2000;
    p.channels = static_cast<std::uint16_t>(ac3_channels[acmod] + lfe);
    p.sample_rate = sample_rate;
    // E-AC-3 states no bit rate, so it is derived from the frame length: 768 bytes at 48000 Hz
    // over 1536 samples give 192000.
    p.bit_rate = static_cast<std::uint32_t>(std::uint64_t{frame_bytes} * 8 * sample_rate / samples);
    p.samples_per_frame = samples;
    p.frame_bytes = frame_bytes;
    p.name = "E-AC-3";
    out.kind = family::eac3;
    // Frame length, block count and channels may differ between matching frames, so a dependent
    // substream can confirm the independent one before it.
    out.stream_key = sample_rate;
    out.dependent = strmtyp == 1;
    return true;
}

// ---- AAC in ADTS --------------------------------------------------------

bool parse_adts(const unsigned char* d, std::size_t size, header& out) {
    if (size < 7 || d[0] != 0xFF || (d[1] & 0xF6) != 0xF0) return false;  // sync, layer 0
    bool crc = (d[1] & 1) == 0;
    unsigned profile = d[2] >> 6;
    unsigned rate_index = (d[2] >> 2) & 0x0F;
    unsigned config = (d[2] & 1) << 2 | d[3] >> 6;
    std::uint32_t length = static_cast<std::uint32_t>(d[3] & 3) << 11 | static_cast<std::uint32_t>(d[4]) << 3 |
                           d[5] >> 5;
    unsigned blocks = (d[6] & 3) + 1;
    static const std::uint32_t rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                            22050, 16000, 12000, 11025, 8000,  7350};
    // A header with a CRC is two bytes longer, and a frame cannot be shorter than its own header.
    if (rate_index >= 13 || length < (crc ? 9u : 7u)) return false;
    audio_props& p = out.props;
    p.format_tag = 0x00FF;
    p.channels = static_cast<std::uint16_t>(config == 7 ? 8 : config);  // 0: set by the stream's own config
    p.sample_rate = rates[rate_index];
    p.bit_rate = 0;
    p.samples_per_frame = 1024 * blocks;
    p.frame_bytes = length;
    p.name = "AAC";
    out.kind = family::adts;
    out.stream_key = profile << 8 | rate_index << 4 | config;
    return true;
}

bool parse_header(const unsigned char* d, std::size_t size, header& out) {
    if (size < 2) return false;
    if (d[0] == 0x0B) return parse_ac3(d, size, out);
    if (d[0] != 0xFF) return false;
    // The order does not matter: ADTS needs layer bits of 0, which parse_mpeg rejects as reserved.
    return parse_adts(d, size, out) || parse_mpeg(d, size, out);
}

}  // namespace

bool parse_audio_frame_header(const unsigned char* data, std::size_t size, audio_props& props) {
    if (data == nullptr) return false;
    header h;
    h.props.vbr = props.vbr;
    if (!parse_header(data, size, h)) return false;
    props = h.props;
    return true;
}

bool probe_audio_payload(const unsigned char* data, std::size_t size, audio_props& props, std::size_t* offset) {
    if (data == nullptr || size < 4) return false;
    bool have_unconfirmed = false;
    header unconfirmed;
    std::size_t unconfirmed_at = 0;
    for (std::size_t at = 0; at + 4 <= size; ++at) {
        if (data[at] != 0xFF && data[at] != 0x0B) continue;
        header h;
        // A dependent substream describes just the extra channels, so the search goes on to a
        // header that can stand for the stream.
        if (!parse_header(data + at, size - at, h) || h.dependent) continue;
        std::size_t next = at + h.props.frame_bytes;
        header second;
        // The test of next against size comes first, so that the pointer and the remaining length
        // passed on are valid.
        if (next < size && parse_header(data + next, size - next, second) && second.kind == h.kind &&
            second.stream_key == h.stream_key) {
            h.props.vbr = props.vbr;
            props = h.props;
            if (offset != nullptr) *offset = at;
            return true;
        }
        // The frame runs to the end of the chunk, or so close to it that
        // the next header cannot be read whole.
        if (!have_unconfirmed && next + header_bytes(h.kind) > size) {
            have_unconfirmed = true;
            unconfirmed = h;
            unconfirmed_at = at;
        }
    }
    if (!have_unconfirmed) return false;
    unconfirmed.props.vbr = props.vbr;
    props = unconfirmed.props;
    if (offset != nullptr) *offset = unconfirmed_at;
    return true;
}

namespace {

// Here i is the place of x in its chunk, previous is x[i-1] and before is x[i-2]. The samples 10,
// 20, 12 add 100 to within, then 64 to across and 4 to lag2.
void add_pcm_sample(pcm_sums& s, double x, std::size_t i, double previous, double before) {
    s.n += 1;
    s.sum += x;
    s.squares += x * x;
    if (i >= 1) {
        const double d = x - previous;
        if (i % 2 == 1) {
            s.within += d * d;
            s.within_n += 1;
        } else {
            s.across += d * d;
            s.across_n += 1;
        }
    }
    if (i >= 2) {
        const double d = x - before;
        s.lag2 += d * d;
        s.lag2_n += 1;
    }
}

}  // namespace

void add_pcm_chunk(pcm_statistics& s, const unsigned char* data, std::size_t size) {
    if (data == nullptr) return;
    double previous = 0;
    double before = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const double x = static_cast<double>(data[i]) - 128;
        add_pcm_sample(s.bytes, x, i, previous, before);
        before = previous;
        previous = x;
    }
    // The second reading starts afresh, and both start afresh with each chunk, so no difference
    // spans two chunks.
    previous = before = 0;
    // An odd last byte is left out of the 16-bit reading. The index passed is i / 2, so that even
    // and odd count samples and not bytes.
    for (std::size_t i = 0; i + 2 <= size; i += 2) {
        const double x = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[i] | data[i + 1] << 8));
        add_pcm_sample(s.words, x, i / 2, previous, before);
        before = previous;
        previous = x;
    }
}

bool parse_dv_audio(const unsigned char* frame, std::size_t size, dv_audio_props& props) {
    constexpr std::size_t block = 80;
    constexpr std::size_t sequence = 150 * block;
    // The header block: section type 0 in the first DIF block, its DSF bit
    // for 12 sequences (625 lines, 50 fields) or 10.
    if (frame == nullptr || size < sequence || (frame[0] >> 5) != 0) return false;
    const unsigned sequences = (frame[3] & 0x80) != 0 ? 12 : 10;
    bool seen[2] = {false, false};
    dv_audio_props half[2];
    for (std::size_t at = 0; at + block <= size; at += block) {
        const unsigned char* b = frame + at;
        // An audio DIF block of the first channel, with a source pack.
        if ((b[0] >> 5) != 3 || (b[1] & 0x08) != 0 || b[3] != 0x50) continue;
        const unsigned seq = b[1] >> 4;
        if (seq >= sequences) return false;
        // With 10 sequences, 0 to 4 form the first half and 5 to 9 the second; with 12 the split
        // falls after 5.
        const int h = seq < sequences / 2 ? 0 : 1;
        if (seen[h]) continue;
        const unsigned chn = (b[5] >> 5) & 3;
        const unsigned mode = b[5] & 0x0F;
        const unsigned smp = (b[7] >> 3) & 7;
        const unsigned qu = b[7] & 7;
        static const std::uint32_t rates[3] = {48000, 44100, 32000};
        if (smp > 2 || qu > 1 || chn > 1) return false;
        // The 50/60 flag says the same system as the header block.
        if (((b[6] >> 5) & 1) != (sequences == 12 ? 1u : 0u)) return false;
        half[h].sample_rate = rates[smp];
        half[h].quantization = qu == 0 ? 16 : 12;
        // A half without sound counts 0 channels, yet its rate and bits must still agree with the
        // other half's.
        half[h].channels = mode == 0x0F ? 0 : static_cast<std::uint16_t>(chn + 1);
        seen[h] = true;
    }
    // The first half is required; the second may be missing, as in a frame cut short, and then the
    // first speaks alone.
    if (!seen[0]) return false;
    dv_audio_props out = half[0];
    if (seen[1]) {
        if (half[1].sample_rate != out.sample_rate || half[1].quantization != out.quantization) return false;
        // The halves add up: two channels in each make 4, one in each makes 2.
        out.channels = static_cast<std::uint16_t>(out.channels + half[1].channels);
    }
    if (out.channels == 0) return false;
    props = out;
    return true;
}
