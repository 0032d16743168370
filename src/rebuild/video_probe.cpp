#include "rebuild/video_probe.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "rebuild/bit_reader.h"

namespace {

// How far into a frame video_frame_kind looks for the picture header. The
// headers that may precede it (sequence headers, encoder signatures, SEI)
// take a few hundred bytes.
constexpr std::size_t kind_scan_limit = 16384;

// A frame's first start code may follow a few zero bytes of stuffing.
constexpr std::size_t max_leading_zeros = 8;

void set_ratio(std::uint32_t num, std::uint32_t den, std::uint32_t& out_num, std::uint32_t& out_den) {
    std::uint64_t g = std::gcd(std::uint64_t{num}, std::uint64_t{den});
    if (g == 0) return;
    out_num = static_cast<std::uint32_t>(num / g);
    out_den = static_cast<std::uint32_t>(den / g);
}

bool same_code(const char a[4], const char* b) {
    for (int i = 0; i < 4; ++i) {
        char x = a[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (x != b[i]) return false;
    }
    return true;
}

void set_fourcc(video_props& props, video_codec found, const char* code) {
    if (props.fourcc[0] != '\0' && codec_from_fourcc(props.fourcc) == found) return;
    std::memcpy(props.fourcc, code, 4);
    props.fourcc[4] = '\0';
}

// The index just past the next 00 00 01 that starts at or after `from`
// and before `limit`, or 0 where there is none. The start code's value is
// the byte at the returned index (when that is below size).
std::size_t next_start_code(const unsigned char* d, std::size_t limit, std::size_t from) {
    std::size_t i = from + 2;
    while (i < limit) {
        const void* hit = std::memchr(d + i, 0x01, limit - i);
        if (hit == nullptr) return 0;
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - d);
        if (d[i - 1] == 0 && d[i - 2] == 0) return i + 1;
        ++i;
    }
    return 0;
}

// The first start code when the frame opens with one (after at most a few
// zero bytes); 0 otherwise.
std::size_t opening_start_code(const unsigned char* d, std::size_t size) {
    std::size_t zeros = 0;
    while (zeros < size && zeros < max_leading_zeros + 2 && d[zeros] == 0) ++zeros;
    if (zeros < 2 || zeros >= size || d[zeros] != 0x01) return 0;
    return zeros + 1;
}

// ---- MPEG-4 Part 2 ------------------------------------------------------

constexpr unsigned char vos_code = 0xB0, user_data_code = 0xB2, gov_code = 0xB3, vo_code = 0xB5,
                        vop_code = 0xB6;

int time_increment_bits(std::uint32_t resolution) {
    int n = 1;
    while (n < 16 && (std::uint32_t{1} << n) < resolution) ++n;
    return n;
}

struct vol_fields {
    std::uint32_t resolution = 0, fixed_increment = 0;
    std::int32_t width = 0, height = 0;
    std::uint32_t par_num = 0, par_den = 0;
};

// The video_object_layer() syntax up to the picture size; p points just
// past the start code value.
bool parse_vol(const unsigned char* p, std::size_t n, vol_fields& out) {
    bit_reader in{p, n};
    in.skip(1);   // random_accessible_vol
    in.skip(8);   // video_object_type_indication
    std::uint32_t verid = 1;
    if (in.bit()) {
        verid = in.bits(4);
        in.skip(3);  // video_object_layer_priority
    }
    static const std::uint8_t aspect[6][2] = {{0, 0}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};
    std::uint32_t aspect_info = in.bits(4);
    if (aspect_info >= 1 && aspect_info <= 5) {
        out.par_num = aspect[aspect_info][0];
        out.par_den = aspect[aspect_info][1];
    } else if (aspect_info == 15) {
        out.par_num = in.bits(8);
        out.par_den = in.bits(8);
        if (out.par_num == 0 || out.par_den == 0) out.par_num = out.par_den = 0;
    }
    if (in.bit()) {      // vol_control_parameters
        in.skip(2 + 1);  // chroma_format, low_delay
        if (in.bit()) in.skip(79);  // vbv_parameters: bit rate, buffer size, occupancy and markers
    }
    std::uint32_t shape = in.bits(2);
    if (shape == 3 && verid != 1) in.skip(4);  // video_object_layer_shape_extension
    if (in.bit() != 1) return false;
    out.resolution = in.bits(16);
    if (in.bit() != 1 || out.resolution == 0) return false;
    if (in.bit()) {  // fixed_vop_rate
        out.fixed_increment = in.bits(time_increment_bits(out.resolution));
        if (out.fixed_increment == 0) return false;
    }
    if (shape == 0) {  // rectangular: the picture size follows
        if (in.bit() != 1) return false;
        out.width = static_cast<std::int32_t>(in.bits(13));
        if (in.bit() != 1) return false;
        out.height = static_cast<std::int32_t>(in.bits(13));
        if (in.bit() != 1 || out.width == 0 || out.height == 0) return false;
    }
    return !in.overrun;
}

bool starts_with(const unsigned char* p, std::size_t n, const char* text) {
    std::size_t len = std::strlen(text);
    return n >= len && std::memcmp(p, text, len) == 0;
}

const char* encoder_fourcc(const unsigned char* p, std::size_t n) {
    if (starts_with(p, n, "XviD")) return "XVID";
    if (starts_with(p, n, "DivX")) return n > 4 && p[4] == '4' ? "DIVX" : "DX50";
    if (starts_with(p, n, "Lavc") || starts_with(p, n, "FFmpeg")) return "FMP4";
    return nullptr;
}

bool probe_mpeg4(const unsigned char* d, std::size_t size, bool told, video_props& props) {
    std::size_t at = opening_start_code(d, size);
    if (at == 0) return false;
    bool system_code = false;  // a code H.264 cannot have (its forbidden bit set)
    bool have_vol = false;
    vol_fields vol;
    const char* signature = nullptr;
    while (at != 0 && at < size) {
        unsigned char code = d[at];
        std::size_t next = next_start_code(d, size, at + 1);
        std::size_t end = next != 0 ? next - 3 : size;
        if (code >= 0x20 && code <= 0x2F && !have_vol) {
            if (!parse_vol(d + at + 1, end - at - 1, vol)) return false;
            have_vol = true;
        } else if (code == user_data_code) {
            system_code = true;
            if (signature == nullptr) signature = encoder_fourcc(d + at + 1, end - at - 1);
        } else if (code == vos_code || code == vo_code || code == gov_code) {
            system_code = true;
        } else if (code == vop_code) {
            system_code = true;
            break;  // sequence headers come before the first VOP
        } else if (code > 0x2F) {
            return false;  // a start code of some other format
        }
        at = next;
    }
    if (!system_code && !(told && have_vol)) return false;
    props.codec = video_codec::mpeg4_part2;
    set_fourcc(props, video_codec::mpeg4_part2, signature != nullptr ? signature : "XVID");
    if (have_vol) {
        props.time_resolution = vol.resolution;
        if (vol.width != 0) {
            props.width = vol.width;
            props.height = vol.height;
        }
        if (vol.fixed_increment != 0) set_ratio(vol.resolution, vol.fixed_increment, props.rate_num, props.rate_den);
        if (vol.par_num != 0) set_ratio(vol.par_num, vol.par_den, props.par_num, props.par_den);
        props.source = "MPEG-4 VOL header";
    }
    return true;
}

frame_kind mpeg4_kind(const unsigned char* d, std::size_t size) {
    std::size_t limit = std::min(size, kind_scan_limit);
    for (std::size_t at = next_start_code(d, limit, 0); at != 0; at = next_start_code(d, limit, at + 1)) {
        if (at >= size || d[at] != vop_code) continue;
        if (at + 1 >= size) return frame_kind::unknown;
        // A VOP that codes nothing ends after its time stamp, vop_coded = 0
        // and stuffing: a few bytes. A coded VOP carries at least its
        // quantiser and one bit per macroblock. Zero bytes after it are
        // padding.
        std::size_t window = std::min(size, at + 1 + 16);
        std::size_t next = next_start_code(d, window, at + 1);
        std::size_t end = next != 0 ? next - 3 : window;
        bool whole = next != 0 || window == size;
        while (end > at + 1 && d[end - 1] == 0) --end;
        if (whole && end - (at + 1) <= 4) return frame_kind::empty;
        return (d[at + 1] >> 6) == 0 ? frame_kind::key : frame_kind::delta;  // I; P, B or S
    }
    return size <= 8 ? frame_kind::empty : frame_kind::unknown;
}

// ---- H.264 --------------------------------------------------------------

// Walks a frame's NAL units, either after Annex B start codes or after
// 4-byte big-endian lengths (as in files converted from MP4).
struct nal_walker {
    const unsigned char* d;
    std::size_t size;
    std::size_t limit;  // Annex B: start codes are looked for below this
    bool lengths = false;
    std::size_t pos = 0;  // of the next NAL unit's header byte; 0 when done
};

bool begin_nals(nal_walker& w) {
    std::size_t at = opening_start_code(w.d, w.size);
    if (at != 0) {
        w.pos = at;
        return at < w.size;
    }
    if (w.size < 5) return false;
    std::uint32_t len = static_cast<std::uint32_t>(w.d[0]) << 24 | static_cast<std::uint32_t>(w.d[1]) << 16 |
                        static_cast<std::uint32_t>(w.d[2]) << 8 | w.d[3];
    if (len == 0 || len > w.size - 4 || (w.d[4] & 0x80) != 0) return false;
    w.lengths = true;
    w.pos = 4;
    return true;
}

bool next_nal(nal_walker& w, const unsigned char*& nal, std::size_t& n) {
    if (w.pos == 0 || w.pos >= w.size) return false;
    std::size_t start = w.pos;
    std::size_t end;
    if (w.lengths) {
        std::size_t len_at = start - 4;
        std::uint32_t len = static_cast<std::uint32_t>(w.d[len_at]) << 24 |
                            static_cast<std::uint32_t>(w.d[len_at + 1]) << 16 |
                            static_cast<std::uint32_t>(w.d[len_at + 2]) << 8 | w.d[len_at + 3];
        if (len == 0 || len > w.size - start) return false;
        end = start + len;
        w.pos = end + 4 <= w.size - 1 ? end + 4 : 0;
        if (w.pos != 0) {
            std::uint32_t next_len = static_cast<std::uint32_t>(w.d[end]) << 24 |
                                     static_cast<std::uint32_t>(w.d[end + 1]) << 16 |
                                     static_cast<std::uint32_t>(w.d[end + 2]) << 8 | w.d[end + 3];
            if (next_len == 0 || next_len > w.size - w.pos) w.pos = 0;
        }
    } else {
        std::size_t next = next_start_code(w.d, w.limit, start);
        end = next != 0 ? next - 3 : w.size;
        while (end > start && w.d[end - 1] == 0) --end;  // a zero_byte before the next start code
        w.pos = next;
    }
    nal = w.d + start;
    n = end - start;
    return n > 0;
}

bool plausible_nal_type(unsigned type) { return type >= 1 && type <= 21 && !(type >= 16 && type <= 18); }

struct sps_fields {
    std::int32_t width = 0, height = 0;
    std::uint32_t rate_num = 0, rate_den = 0;
    std::uint32_t par_num = 0, par_den = 0;
};

void skip_scaling_list(bit_reader& in, int entries) {
    std::int32_t last = 8, next = 8;
    for (int j = 0; j < entries && !in.overrun; ++j) {
        if (next != 0) {
            std::int32_t delta = in.se();
            next = ((last + delta) % 256 + 256) % 256;
        }
        if (next != 0) last = next;
    }
}

// seq_parameter_set_rbsp() up to the VUI timing; p points just past the
// NAL header byte, with emulation prevention removed.
bool parse_sps(const unsigned char* p, std::size_t n, sps_fields& out) {
    bit_reader in{p, n};
    std::uint32_t profile = in.bits(8);
    in.skip(8);  // constraint flags
    in.skip(8);  // level_idc
    if (in.ue() > 31) return false;  // seq_parameter_set_id
    std::uint32_t chroma_format = 1;
    bool separate_planes = false;
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
        case 138: case 139: case 134: case 135: {
            chroma_format = in.ue();
            if (chroma_format > 3) return false;
            if (chroma_format == 3) separate_planes = in.bit() != 0;
            if (in.ue() > 6 || in.ue() > 6) return false;  // bit depths minus 8
            in.skip(1);  // qpprime_y_zero_transform_bypass_flag
            if (in.bit()) {  // seq_scaling_matrix_present_flag
                int lists = chroma_format != 3 ? 8 : 12;
                for (int i = 0; i < lists; ++i)
                    if (in.bit()) skip_scaling_list(in, i < 6 ? 16 : 64);
            }
            break;
        }
        default: break;
    }
    if (in.ue() > 12) return false;  // log2_max_frame_num_minus4
    std::uint32_t poc_type = in.ue();
    if (poc_type == 0) {
        if (in.ue() > 12) return false;  // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        in.skip(1);  // delta_pic_order_always_zero_flag
        in.se();
        in.se();
        std::uint32_t cycle = in.ue();
        if (cycle > 255) return false;
        for (std::uint32_t i = 0; i < cycle && !in.overrun; ++i) in.se();
    } else if (poc_type != 2) {
        return false;
    }
    if (in.ue() > 16) return false;  // max_num_ref_frames
    in.skip(1);                      // gaps_in_frame_num_value_allowed_flag
    std::uint32_t width_mbs = in.ue() + 1;
    std::uint32_t height_units = in.ue() + 1;
    bool frame_mbs_only = in.bit() != 0;
    if (!frame_mbs_only) in.skip(1);  // mb_adaptive_frame_field_flag
    in.skip(1);                       // direct_8x8_inference_flag
    if (width_mbs > 1024 || height_units > 1024) return false;  // beyond 16384 pixels
    std::uint32_t frame_height_mbs = height_units * (frame_mbs_only ? 1 : 2);
    std::int64_t width = width_mbs * 16, height = frame_height_mbs * 16;
    if (in.bit()) {  // frame_cropping_flag
        std::uint32_t array_type = separate_planes ? 0 : chroma_format;
        std::int64_t unit_x = 1, unit_y = frame_mbs_only ? 1 : 2;
        if (array_type == 1) unit_x = 2, unit_y *= 2;
        if (array_type == 2) unit_x = 2;
        std::int64_t left = in.ue(), right = in.ue(), top = in.ue(), bottom = in.ue();
        width -= (left + right) * unit_x;
        height -= (top + bottom) * unit_y;
        if (width <= 0 || height <= 0) return false;
    }
    out.width = static_cast<std::int32_t>(width);
    out.height = static_cast<std::int32_t>(height);
    if (in.overrun) return false;
    if (!in.bit()) return true;  // vui_parameters_present_flag
    // The VUI is optional: what it holds is used when it reads whole.
    sps_fields vui = out;
    if (in.bit()) {  // aspect_ratio_info_present_flag
        static const std::uint8_t sar[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                                {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                                {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
        std::uint32_t idc = in.bits(8);
        if (idc >= 1 && idc <= 16) {
            vui.par_num = sar[idc][0];
            vui.par_den = sar[idc][1];
        } else if (idc == 255) {
            vui.par_num = in.bits(16);
            vui.par_den = in.bits(16);
        }
        if (vui.par_num == 0 || vui.par_den == 0) vui.par_num = vui.par_den = 0;
    }
    if (in.bit()) in.skip(1);  // overscan_info_present_flag, overscan_appropriate_flag
    if (in.bit()) {            // video_signal_type_present_flag
        in.skip(3 + 1);        // video_format, video_full_range_flag
        if (in.bit()) in.skip(24);  // colour primaries, transfer, matrix
    }
    if (in.bit()) {  // chroma_loc_info_present_flag
        in.ue();
        in.ue();
    }
    if (in.bit()) {  // timing_info_present_flag
        std::uint32_t units = in.bits(32);
        std::uint32_t scale = in.bits(32);
        // A frame lasts two ticks (one per field).
        if (units != 0 && scale != 0 && units <= 0x7FFFFFFFu) {
            set_ratio(scale, units * 2, vui.rate_num, vui.rate_den);
        }
    }
    if (!in.overrun) out = vui;
    return true;
}

bool probe_h264(const unsigned char* d, std::size_t size, video_props& props) {
    nal_walker w{d, size, size};
    if (!begin_nals(w)) return false;
    const unsigned char* nal;
    std::size_t n;
    bool first = true, have_sps = false;
    sps_fields sps;
    while (next_nal(w, nal, n)) {
        if ((nal[0] & 0x80) != 0) return false;  // forbidden_zero_bit
        unsigned type = nal[0] & 0x1F;
        if (first && !plausible_nal_type(type)) return false;
        first = false;
        if (type == 7 && !have_sps) {
            unsigned char rbsp[512];
            std::size_t len = unescape_nal(nal + 1, n - 1, rbsp, sizeof rbsp);
            if (!parse_sps(rbsp, len, sps)) return false;
            have_sps = true;
        } else if (type == 1 || type == 5) {
            break;  // the picture's data; the parameter sets come before it
        }
    }
    if (first) return false;
    props.codec = video_codec::h264;
    set_fourcc(props, video_codec::h264, "H264");
    if (have_sps) {
        props.width = sps.width;
        props.height = sps.height;
        if (sps.rate_num != 0) {
            props.rate_num = sps.rate_num;
            props.rate_den = sps.rate_den;
        }
        if (sps.par_num != 0) set_ratio(sps.par_num, sps.par_den, props.par_num, props.par_den);
        props.source = "H.264 SPS";
    }
    return true;
}

// Whether an SEI NAL unit holds a recovery point message.
bool has_recovery_point(const unsigned char* nal, std::size_t n) {
    unsigned char rbsp[1024];
    std::size_t len = unescape_nal(nal + 1, n - 1, rbsp, sizeof rbsp);
    std::size_t i = 0;
    while (i < len && rbsp[i] != 0x80) {  // 0x80: the trailing bits
        std::uint32_t type = 0, payload = 0;
        while (i < len && rbsp[i] == 0xFF) type += 255, ++i;
        if (i >= len) return false;
        type += rbsp[i++];
        while (i < len && rbsp[i] == 0xFF) payload += 255, ++i;
        if (i >= len) return false;
        payload += rbsp[i++];
        if (type == 6) return true;
        i += payload;
    }
    return false;
}

frame_kind h264_kind(const unsigned char* d, std::size_t size) {
    nal_walker w{d, size, std::min(size, kind_scan_limit)};
    if (!begin_nals(w)) return frame_kind::unknown;
    const unsigned char* nal;
    std::size_t n;
    bool recovery = false;
    for (int count = 0; count < 64 && w.pos != 0 && w.pos < size; ++count) {
        // The header byte decides a slice without looking for its end.
        unsigned char header = d[w.pos];
        if ((header & 0x80) != 0) return frame_kind::unknown;
        unsigned type = header & 0x1F;
        if (type == 5) return frame_kind::key;
        if (type >= 1 && type <= 4) return recovery ? frame_kind::key : frame_kind::delta;
        if (!next_nal(w, nal, n)) break;
        if (type == 6 && !recovery) recovery = has_recovery_point(nal, n);
    }
    return frame_kind::unknown;
}

// ---- Motion JPEG --------------------------------------------------------

bool probe_mjpeg(const unsigned char* d, std::size_t size, video_props& props) {
    if (size < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
    std::size_t pos = 2;
    bool field_pair = false;
    while (pos + 4 <= size) {
        if (d[pos] != 0xFF) return false;
        while (pos < size && d[pos] == 0xFF) ++pos;  // fill bytes
        if (pos >= size) return false;
        unsigned char marker = d[pos++];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (marker == 0xD9 || marker == 0xDA || marker == 0x00) return false;  // EOI, SOS: no frame header
        if (pos + 2 > size) return false;
        std::size_t len = static_cast<std::size_t>(d[pos]) << 8 | d[pos + 1];
        if (len < 2 || len > size - pos) return false;
        const unsigned char* seg = d + pos + 2;
        std::size_t seg_len = len - 2;
        if (marker >= 0xC0 && marker <= 0xC3) {  // baseline, extended, progressive, lossless
            if (seg_len < 6) return false;
            std::int32_t height = seg[1] << 8 | seg[2];
            std::int32_t width = seg[3] << 8 | seg[4];
            if (width == 0 || seg[5] == 0) return false;
            props.codec = video_codec::mjpeg;
            set_fourcc(props, video_codec::mjpeg, "MJPG");
            props.width = width;
            // A frame of two fields holds two JPEG images of half height.
            if (height != 0) props.height = field_pair ? 2 * height : height;
            props.source = "JPEG SOF";
            return true;
        }
        // The AVI1 segment of capture cards: its first byte after the name
        // is the field polarity, non-zero for a frame of two fields.
        if (marker == 0xE0 && seg_len >= 5 && std::memcmp(seg, "AVI1", 4) == 0) field_pair = seg[4] != 0;
        pos += len;
    }
    return false;
}

// ---- DV -----------------------------------------------------------------

constexpr std::size_t dif_block = 80;
constexpr std::size_t dv525_frame = 10 * 150 * dif_block;  // 120000
constexpr std::size_t dv625_frame = 12 * 150 * dif_block;  // 144000

unsigned dif_section(const unsigned char* d, std::size_t block) { return d[block * dif_block] >> 5; }

// The first DIF sequence's opening blocks: header, two subcode, three VAUX.
bool is_dif_frame_start(const unsigned char* d, std::size_t size) {
    if (size < 6 * dif_block) return false;
    if (dif_section(d, 0) != 0 || (d[1] >> 4) != 0 || d[2] != 0) return false;
    return dif_section(d, 1) == 1 && dif_section(d, 2) == 1 && dif_section(d, 3) == 2 &&
           dif_section(d, 4) == 2 && dif_section(d, 5) == 2;
}

bool probe_dv(const unsigned char* d, std::size_t size, video_props& props) {
    if (!is_dif_frame_start(d, size)) return false;
    bool system625 = (d[3] & 0x80) != 0;  // DSF
    std::size_t frame = system625 ? dv625_frame : dv525_frame;
    props.codec = video_codec::dv;
    if (size > 2 * frame) return true;  // the high-definition variants: sizes not described here
    set_fourcc(props, video_codec::dv, size > frame ? "dv50" : "dvsd");
    props.width = 720;
    props.height = system625 ? 576 : 480;
    if (system625) {
        props.rate_num = 25;
        props.rate_den = 1;
    } else {
        props.rate_num = 30000;
        props.rate_den = 1001;
    }
    // The VAUX source control pack (0x61) says whether the picture is 4:3
    // or 16:9; the pixel aspect follows from the picture size.
    for (std::size_t block = 3; block <= 5; ++block) {
        const unsigned char* b = d + block * dif_block;
        for (std::size_t pack = 0; pack < 15; ++pack) {
            const unsigned char* pk = b + 3 + pack * 5;
            if (pk[0] != 0x61) continue;
            unsigned display = pk[2] & 0x07;
            std::uint32_t dar_w = display == 0 ? 4 : display == 2 ? 16 : 0;
            std::uint32_t dar_h = display == 0 ? 3 : 9;
            if (dar_w != 0)
                set_ratio(dar_w * static_cast<std::uint32_t>(props.height), dar_h * 720u, props.par_num,
                          props.par_den);
            block = 6;
            break;
        }
    }
    props.source = "DV header";
    return true;
}

}  // namespace

bool probe_video_frame(const unsigned char* data, std::size_t size, video_props& props) {
    if (data == nullptr || size == 0) return false;
    switch (props.codec) {
        case video_codec::mpeg4_part2: return probe_mpeg4(data, size, true, props);
        case video_codec::h264: return probe_h264(data, size, props);
        case video_codec::mjpeg: return probe_mjpeg(data, size, props);
        case video_codec::dv: return probe_dv(data, size, props);
        case video_codec::raw: return false;
        case video_codec::unknown: break;
    }
    return probe_mjpeg(data, size, props) || probe_dv(data, size, props) ||
           probe_mpeg4(data, size, false, props) || probe_h264(data, size, props);
}

frame_kind video_frame_kind(video_codec codec, const unsigned char* data, std::size_t size) {
    if (size == 0) return frame_kind::empty;
    if (data == nullptr) return frame_kind::unknown;
    switch (codec) {
        case video_codec::mpeg4_part2: return mpeg4_kind(data, size);
        case video_codec::h264: return h264_kind(data, size);
        case video_codec::mjpeg:
            return size >= 2 && data[0] == 0xFF && data[1] == 0xD8 ? frame_kind::key : frame_kind::unknown;
        case video_codec::dv:
            return size >= dif_block && dif_section(data, 0) == 0 ? frame_kind::key : frame_kind::unknown;
        case video_codec::raw: return frame_kind::key;
        case video_codec::unknown: break;
    }
    return frame_kind::unknown;
}

video_codec codec_from_fourcc(const char fourcc[4]) {
    static const char* const mpeg4[] = {"XVID", "DIVX", "DX50", "FMP4", "MP4V", "MP4S", "M4S2", "3IV2",
                                        "DM4V", "UMP4", "RMP4", "SEDG", "BLZ0", "XVIX", "DXGM"};
    static const char* const h264[] = {"H264", "X264", "AVC1", "DAVC", "VSSH", "Q264", "V264"};
    static const char* const mjpeg[] = {"MJPG", "AVRN", "DMB1", "JPGL", "AVDJ", "IJPG"};
    static const char* const dv[] = {"DVSD", "DV25", "DV50", "DVSL", "DVHD", "DVH1", "CDVC", "CDVH"};
    static const char* const raw[] = {"RGB ", "DIB ", "RAW ", "YUY2", "UYVY", "YVYU", "YV12", "I420",
                                      "IYUV", "Y800", "Y8  ", "NV12", "YV16", "Y41P"};
    for (const char* code : mpeg4)
        if (same_code(fourcc, code)) return video_codec::mpeg4_part2;
    for (const char* code : h264)
        if (same_code(fourcc, code)) return video_codec::h264;
    for (const char* code : mjpeg)
        if (same_code(fourcc, code)) return video_codec::mjpeg;
    for (const char* code : dv)
        if (same_code(fourcc, code)) return video_codec::dv;
    for (const char* code : raw)
        if (same_code(fourcc, code)) return video_codec::raw;
    // BI_RGB and BI_BITFIELDS: small numbers rather than characters.
    if (fourcc[1] == 0 && fourcc[2] == 0 && fourcc[3] == 0 && (fourcc[0] == 0 || fourcc[0] == 3))
        return video_codec::raw;
    return video_codec::unknown;
}

// ---- MPEG-4 VOP time stamps ---------------------------------------------

namespace {

void add_stamp(mpeg4_clock& clock, std::uint64_t t) {
    if (!clock.have_origin) {
        clock.origin = t;
        clock.have_origin = true;
    } else {
        std::uint64_t distance = t > clock.origin ? t - clock.origin : clock.origin - t;
        if (distance != 0) clock.step = std::gcd(clock.step, distance);
    }
    ++clock.stamps;
}

}  // namespace

void mpeg4_clock_add(mpeg4_clock& clock, const unsigned char* data, std::size_t size) {
    if (data == nullptr || clock.resolution == 0) return;
    int increment_bits = time_increment_bits(clock.resolution);
    for (std::size_t at = next_start_code(data, size, 0); at != 0 && at < size;
         at = next_start_code(data, size, at + 1)) {
        if (data[at] == gov_code) {
            bit_reader in{data + at + 1, size - at - 1};
            std::uint64_t hours = in.bits(5), minutes = in.bits(6);
            bool marker = in.bit() != 0;
            std::uint64_t seconds = in.bits(6);
            if (in.overrun || !marker) continue;
            // Time stamps after a group header count from its time code.
            clock.base = clock.base_before = hours * 3600 + minutes * 60 + seconds;
            clock.anchors = 1;
            clock.have_origin = false;
        } else if (data[at] == vop_code) {
            bit_reader in{data + at + 1, size - at - 1};
            std::uint32_t type = in.bits(2);
            std::uint64_t whole_seconds = 0;
            while (in.bit() == 1 && !in.overrun && whole_seconds < 64) ++whole_seconds;
            if (whole_seconds >= 64) continue;
            if (in.bit() != 1) continue;  // marker
            std::uint32_t increment = in.bits(increment_bits);
            if (in.bit() != 1 || in.overrun || increment >= clock.resolution) continue;
            std::uint64_t t;
            if (type != 2) {  // I, P and S VOPs advance the time base
                clock.base_before = clock.base;
                clock.base += whole_seconds;
                if (clock.anchors < 2) ++clock.anchors;
                t = clock.base * clock.resolution + increment;
            } else {
                // A B-VOP counts from the reference VOP before the latest
                // one, which must have been seen.
                if (clock.anchors < 2) continue;
                t = (clock.base_before + whole_seconds) * clock.resolution + increment;
            }
            add_stamp(clock, t);
        }
    }
}

bool mpeg4_clock_rate(const mpeg4_clock& clock, std::uint32_t& num, std::uint32_t& den) {
    if (clock.resolution == 0 || clock.step == 0 || clock.step > 0xFFFFFFFFu) return false;
    if (clock.resolution > 240 * clock.step) return false;
    set_ratio(clock.resolution, static_cast<std::uint32_t>(clock.step), num, den);
    return true;
}
