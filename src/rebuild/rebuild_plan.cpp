#include "rebuild/rebuild_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "avi/avi_records.h"
#include "base/little_endian.h"
#include "rebuild/header_bounds.h"

namespace {


// A value of a header that is there but out of the bounds players take,
// for the plan's set_aside list.
void set_aside(std::vector<std::string>& notes, const std::string& what) { notes.push_back(what); }

std::string size_text(std::int64_t w, std::int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

frame_rate reduced(std::int64_t num, std::int64_t den) {
    std::int64_t g = std::gcd(num, den);
    while (num / g > 0x7FFFFFFF || den / g > 0x7FFFFFFF) {
        // Too fine for the 32-bit fields: keep the rate to a microsecond.
        num = (num * 1000000 + den / 2) / den;
        den = 1000000;
        g = std::gcd(num, den);
    }
    return {static_cast<std::int32_t>(num / g), static_cast<std::int32_t>(den / g)};
}

// A frame time in microseconds as a rate, taken as the NTSC rate it rounds
// from where it is one (41708 us is 24000/1001 frames a second).
frame_rate rate_of_frame_time(std::uint32_t micro_sec) {
    for (std::int32_t base : {24, 30, 60, 120}) {
        std::int64_t ntsc = (1001000000LL + base * 500) / (base * 1000);  // microseconds, rounded
        if (micro_sec == ntsc || micro_sec == ntsc - 1 || micro_sec == ntsc + 1) return {base * 1000, 1001};
    }
    return reduced(1000000, micro_sec);
}

// Whether the first frames of the stream read as frames of `codec`: a
// header may name the wrong codec, and frames would then all look broken.
bool frames_follow(const frame_sample& sample, video_codec codec) {
    const int fitting = fitting_frames(sample, codec);
    return sample.frames == 0 || fitting < 0 || fitting * 2 >= sample.frames;
}

// Whether the sample's frames show `codec` for sure, where no header names
// it: several frames agree and most of the sample does, each read strictly
// (frame_syntax_fit). H.264 is shown only by slices that read as a whole
// sequence and picture parameter set say; MPEG-4 Part 2 by the start codes
// of its VOPs and, where a layer header was found, by VOP headers that
// read as it says; MJPEG and DV by frames that are theirs by their syntax.
// `vouched`: a --like reference names the codec; frames built as its
// frames are then enough (their setup may live only in its header).
bool frames_show(const frame_sample& s, const bitstream_evidence& bits, video_codec codec, bool vouched) {
    int structure = -1, pictures = -1;
    for (std::size_t i = 0; i < sampled_codec_count; ++i) {
        if (sampled_codecs[i] == codec) structure = s.structure[i], pictures = s.pictures[i];
    }
    const int several = std::min(s.frames, 3);
    auto agree = [&s, several](int n) { return s.frames > 0 && n >= several && n * 2 >= s.frames; };
    if (vouched && codec != video_codec::raw && codec != video_codec::unknown) return agree(structure);
    switch (codec) {
        case video_codec::h264:
        case video_codec::mjpeg:
        case video_codec::dv: return agree(pictures);
        case video_codec::mpeg4_part2:
            return agree(structure) && (bits.props.codec != codec || bits.props.time_resolution == 0 || agree(pictures));
        case video_codec::raw:
        case video_codec::unknown: break;
    }
    return false;
}

// The header a property came from, as the summary names it; "the
// bitstream" where the frames showed the codec without a header stating it.
std::string the(const char* source) {
    return source != nullptr && *source != '\0' ? std::string("the ") + source : std::string("the bitstream");
}

// The BITMAPINFOHEADER of a stream description where it is whole (not
// cut, its own size inside its bytes); empty where not.
std::vector<unsigned char> whole_bitmap(const stream_description* header) {
    if (header != nullptr && header->has_format && !header->format_cut && header->format.size() >= 40) {
        bitmap_info_record b = parse_bitmap_info(header->format.data(), header->format.size());
        if (b.header_size >= 40 && b.header_size <= header->format.size()) return header->format;
    }
    return {};
}

// Whether the reference's video is of the codec chosen: its setup data and
// format fields are then those of the same encoder.
bool same_codec(const header_evidence& reference, const video_choice& v) {
    if (reference.stream == nullptr || reference.code[0] == '\0') return false;
    if (std::memcmp(reference.code, v.fourcc, 4) == 0) return true;
    const video_codec c = codec_from_fourcc(v.fourcc);
    return c != video_codec::unknown && c != video_codec::raw && codec_from_fourcc(reference.code) == c;
}

// The strf of the output: the surviving BITMAPINFOHEADER with its extra
// bytes where it is whole, else the reference's of the same codec, else
// one made from the choices; either way its size and codec say what was
// chosen. Sets v.setup_from.
// The bits a pixel of uncompressed frames of `size` bytes at the chosen
// picture size (rows padded to four bytes); 0 where no usual depth fits.
std::uint16_t raw_bits_of(const video_choice& v, std::uint32_t size) {
    for (std::uint16_t bits : {24, 32, 16, 8}) {
        const std::uint64_t row = (static_cast<std::uint64_t>(v.width) * bits + 31) / 32 * 4;
        if (row * static_cast<std::uint64_t>(v.height) == size) return bits;
    }
    return 0;
}

// biPlanes and biBitCount held to what players take: one plane; a
// compressed picture's depth of at most 64 bits (else 24), an uncompressed
// one's of 1, 4, 8, 16, 24 or 32 bits (else what its largest frame's size
// says, where a usual depth fits it).
void mend_bit_count(std::vector<unsigned char>& format, const video_choice& v, std::uint32_t largest,
                    std::vector<std::string>& notes) {
    const std::uint16_t planes = get_le16(format.data() + 12);
    if (planes != 1) {
        set_aside(notes, "the video format's " + std::to_string(planes) + " planes");
        put_le16(format.data() + 12, 1);
    }
    const std::uint16_t bits = get_le16(format.data() + 14);
    const bool raw = get_le32(v.fourcc) == 0;
    const bool fits = raw ? bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32 : bits <= 64;
    if (fits) return;
    const std::uint16_t mended = raw ? raw_bits_of(v, largest) : 24;
    if (mended == 0) return;
    set_aside(notes, "the video format's " + std::to_string(bits) + " bits a pixel");
    put_le16(format.data() + 14, mended);
}

std::vector<unsigned char> video_format(const stream_description* header, const header_evidence& reference,
                                        const bitstream_evidence& bits, const plan_reference& like,
                                        video_choice& v, std::uint32_t largest, std::vector<std::string>& notes) {
    std::vector<unsigned char> format = whole_bitmap(header);
    // A block players cannot read: its header and codec data alone
    // where they fit, else the 40 bytes of the header.
    if (format.size() > max_format_block) {
        const bitmap_info_record b = parse_bitmap_info(format.data(), format.size());
        format.resize(b.header_size <= max_format_block ? b.header_size : 40);
        put_le32(format.data(), static_cast<std::uint32_t>(format.size()));
        set_aside(notes, "the video format block of " + std::to_string(header->format.size()) +
                              " bytes, cut to its first " + std::to_string(format.size()));
    }
    if (format.size() > 40) v.setup_from = "the stream header";
    std::vector<unsigned char> theirs = same_codec(reference, v) ? whole_bitmap(reference.stream)
                                                                 : std::vector<unsigned char>{};
    if (theirs.size() > max_format_block) theirs.resize(40);
    // Its 40 bytes of fields without what follows them (whose length
    // writers count in biSize): the frames' own setup headers come first.
    if (format.empty() && !theirs.empty()) format.assign(theirs.begin(), theirs.begin() + 40);
    if (format.empty()) {
        avi_video_format f{};
        f.header_size = 40;
        f.planes = 1;
        f.bit_count = 24;
        format = video_format_bytes(f);
    }
    // Setup headers the frames carry, where the format has none: a player
    // that seeks past the frame that had them still decodes. Else those of
    // the reference, where they are of the same codec: behind its strf, or
    // in its own first frames.
    const std::vector<unsigned char>& setup = bits.setup;
    const std::vector<unsigned char> none;
    const std::vector<unsigned char>& their_setup =
        theirs.size() > 40 ? theirs
        : like.frame_setup_codec != video_codec::unknown && like.frame_setup_codec == codec_from_fourcc(v.fourcc)
            ? like.frame_setup
            : none;
    const std::size_t their_start = theirs.size() > 40 ? 40 : 0;
    if (format.size() == 40 && !setup.empty() && 40 + setup.size() <= max_format_block && v.fourcc_from != "--fourcc") {
        format.insert(format.end(), setup.begin(), setup.end());
        put_le32(format.data(), static_cast<std::uint32_t>(format.size()));
        v.setup_from = the(bits.props.source);
    } else if (format.size() == 40 && their_setup.size() > their_start &&
               40 + their_setup.size() - their_start <= max_format_block) {
        format.insert(format.end(), their_setup.begin() + static_cast<std::ptrdiff_t>(their_start), their_setup.end());
        put_le32(format.data(), static_cast<std::uint32_t>(format.size()));
        v.setup_from = like.name;
    }
    bitmap_info_record b = parse_bitmap_info(format.data(), format.size());
    put_le32(format.data() + 4, static_cast<std::uint32_t>(v.width));
    // A top-down picture keeps its negative height.
    put_le32(format.data() + 8, static_cast<std::uint32_t>(b.height < 0 ? -v.height : v.height));
    put_le32(format.data() + 16, get_le32(v.fourcc));
    if (b.image_size == 0) {
        put_le32(format.data() + 20, static_cast<std::uint32_t>(v.width) * static_cast<std::uint32_t>(v.height) * 3u);
    }
    mend_bit_count(format, v, largest, notes);
    return format;
}

// One source of a property, in the order they are believed.
struct size_source {
    bool there;  // the record has the fields
    std::int64_t width, height;
    std::string from;
};

// Where a header list names the properties: "the stream header" and "the
// main header" of the input, the reference's name for both of its own.
struct header_names {
    std::string stream;
    std::string main;
};
const header_names own_headers = {"the stream header", "the main header"};

// The picture sizes a header list holds, in the order they are believed:
// strf, strh's rcFrame, avih.
std::vector<size_source> header_sizes(const header_evidence& h, const header_names& names) {
    const stream_header_record* strh = h.stream != nullptr ? &h.stream->header : nullptr;
    return {
        {h.bitmap.has_dimensions(), h.bitmap.width, std::abs(static_cast<std::int64_t>(h.bitmap.height)),
         names.stream},
        {strh != nullptr && strh->present >= stream_header_record::full_size,
         strh != nullptr ? strh->frame_right - strh->frame_left : 0,
         strh != nullptr ? strh->frame_bottom - strh->frame_top : 0, names.stream},
        {h.main != nullptr && h.main->has_dimensions(), h.main != nullptr ? h.main->width : 0,
         h.main != nullptr ? h.main->height : 0, names.main},
    };
}

void choose_size(const plan_overrides& o, const header_evidence& h, const video_props& p, const header_evidence& ref,
                 video_choice& v, std::vector<std::string>& notes) {
    if (o.size_given) {
        v.width = o.width;
        v.height = o.height;
        v.size_from = "--size";
        return;
    }
    std::vector<size_source> sources = header_sizes(h, own_headers);
    sources.push_back({true, p.width, p.height, the(p.source)});
    for (const size_source& c : header_sizes(ref, {o.like.name, o.like.name})) sources.push_back(c);
    for (const size_source& c : sources) {
        if (!c.there) continue;
        if (playable_size(c.width, c.height)) {
            v.width = static_cast<std::int32_t>(c.width);
            v.height = static_cast<std::int32_t>(c.height);
            v.size_from = c.from;
            return;
        }
        // Nothing said (0 x 0) is no value to set aside.
        if (c.width != 0 || c.height != 0) set_aside(notes, c.from + "'s picture size " + size_text(c.width, c.height));
    }
    v.width = fallback_width;
    v.height = fallback_height;
}

// The frame rate of a header list: strh, else avih's frame time; false
// where neither holds a playable one, those out of bounds set aside.
bool rate_from_headers(const header_evidence& h, const header_names& names, video_choice& v,
                       std::vector<std::string>& notes) {
    const stream_header_record* strh = h.stream != nullptr ? &h.stream->header : nullptr;
    if (strh != nullptr && strh->has_rate()) {
        if (playable_rate(strh->rate, strh->scale)) {
            v.rate = reduced(strh->rate, strh->scale);
            v.rate_from = names.stream;
            return true;
        }
        if (strh->rate != 0) {
            set_aside(notes, names.stream + "'s frame rate " + std::to_string(strh->rate) + "/" +
                                  std::to_string(strh->scale));
        }
    }
    if (h.main != nullptr && h.main->has_frame_time()) {
        const std::uint32_t t = h.main->micro_sec_per_frame;
        if (t >= 1000 && t <= 10000000) {
            v.rate = rate_of_frame_time(t);
            v.rate_from = names.main;
            return true;
        }
        if (t != 0) set_aside(notes, names.main + "'s frame time of " + std::to_string(t) + " us");
    }
    return false;
}

void choose_rate(const plan_overrides& o, const header_evidence& h, const bitstream_evidence& bits,
                 const header_evidence& ref, video_choice& v, std::vector<std::string>& notes) {
    const video_props& p = bits.props;
    if (o.fps_given) {
        v.rate = o.fps;
        v.rate_from = "--fps";
        return;
    }
    if (rate_from_headers(h, own_headers, v, notes)) return;
    if (playable_rate(p.rate_num, p.rate_den)) {
        v.rate = reduced(p.rate_num, p.rate_den);
        v.rate_from = the(p.source);
        return;
    }
    if (playable_rate(bits.clock_num, bits.clock_den)) {
        v.rate = reduced(bits.clock_num, bits.clock_den);
        v.rate_from = "the MPEG-4 time stamps";
        return;
    }
    if (p.rate_num != 0) {
        set_aside(notes, the(p.source) + "'s frame rate " + std::to_string(p.rate_num) + "/" +
                              std::to_string(p.rate_den));
    }
    if (rate_from_headers(ref, {o.like.name, o.like.name}, v, notes)) return;
    v.rate = fallback_rate;
}

// The codec's code of a header list: strf's compression or strh's handler,
// or none for BI_RGB.
bool code_from_headers(const header_evidence& h, const std::string& name, video_choice& v) {
    if (h.code[0] != '\0') {
        std::memcpy(v.fourcc, h.code, 4);
    } else if (h.codec == video_codec::raw) {
        std::memset(v.fourcc, 0, 4);
    } else {
        return false;
    }
    v.fourcc_from = name;
    return true;
}

void choose_codec(const plan_overrides& o, const header_evidence& h, const bitstream_evidence& bits,
                  const header_evidence& ref, video_choice& v) {
    const video_props& p = bits.props;
    if (!o.fourcc.empty()) {
        std::memcpy(v.fourcc, o.fourcc.data(), 4);
        v.fourcc_from = "--fourcc";
        v.codec = codec_from_fourcc(v.fourcc);
        return;
    }
    if (code_from_headers(h, own_headers.stream, v)) {
    } else if (bits.found && p.fourcc[0] != '\0') {
        // The bitstream tells the codec, not the code its writer put in
        // the header ("XVID" or "FMP4" for MPEG-4 Part 2): the reference
        // tells that where it names the same codec by another code.
        const video_codec named = codec_from_fourcc(ref.code);
        if (ref.code[0] != '\0' && named != video_codec::unknown && named == codec_from_fourcc(p.fourcc) &&
            std::memcmp(ref.code, p.fourcc, 4) != 0) {
            code_from_headers(ref, o.like.name, v);
        } else {
            std::memcpy(v.fourcc, p.fourcc, 4);
            v.fourcc_from = the(p.source);
        }
    } else if (!code_from_headers(ref, o.like.name, v)) {
        std::memcpy(v.fourcc, unknown_fourcc, 4);
    }
    v.codec = h.codec != video_codec::unknown ? h.codec : p.codec != video_codec::unknown ? p.codec : ref.codec;
}

// The output's video stream: strh with the choices, strf as video_format
// makes it.
vavi_stream video_stream(const avi_knowledge& k, const header_evidence& h, const bitstream_evidence& bits,
                         const header_evidence& ref, const plan_reference& like, video_choice& v,
                         std::vector<std::string>& notes) {
    std::uint32_t largest = 0;
    for (const stream_chunk& c : k.chunks) {
        if (c.stream == v.input_stream && c.kind == chunk_class::video_frame) largest = std::max(largest, c.size);
    }
    vavi_stream video;
    avi_stream_header& s = video.header;
    std::memcpy(s.type, "vids", 4);
    // The header's own handler where its codec was kept: writers differ in
    // the case and the code they put there.
    const header_evidence* named = v.fourcc_from == own_headers.stream ? &h
                                   : !like.name.empty() && v.fourcc_from == like.name ? &ref
                                                                                               : nullptr;
    const stream_header_record* strh = named != nullptr && named->stream != nullptr ? &named->stream->header : nullptr;
    if (strh != nullptr && strh->has_handler() &&
        printable_code(strh->handler) && get_le32(strh->handler) != 0) {
        std::memcpy(s.handler, strh->handler, 4);
    } else {
        std::memcpy(s.handler, v.fourcc, 4);
    }
    s.scale = v.rate.den;
    s.rate = v.rate.num;
    s.suggested_buffer_size = static_cast<std::int32_t>(std::min<std::uint32_t>(largest, 0x7FFFFFFF));
    s.quality = -1;
    s.frame[2] = static_cast<std::int16_t>(std::min(v.width, 32767));
    s.frame[3] = static_cast<std::int16_t>(std::min(v.height, 32767));
    video.format = video_format(h.stream, ref, bits, like, v, largest, notes);
    return video;
}

avi_main_header main_header(const avi_knowledge& k, const video_choice& v, const vavi_stream& video) {
    std::int64_t bytes = 0;
    for (const stream_chunk& c : k.chunks) {
        if (c.stream == v.input_stream && c.kind == chunk_class::video_frame) bytes += c.size;
    }
    avi_main_header m{};
    m.micro_sec_per_frame = static_cast<std::int32_t>((1000000LL * v.rate.den + v.rate.num / 2) / v.rate.num);
    double seconds = static_cast<double>(v.chunks) * v.rate.den / v.rate.num;
    m.max_bytes_per_sec = seconds > 0 ? static_cast<std::int32_t>(std::min(2e9, static_cast<double>(bytes) / seconds)) : 0;
    m.flags = 0x10;  // AVIF_HASINDEX
    m.suggested_buffer_size = video.header.suggested_buffer_size;
    m.width = v.width;
    m.height = v.height;
    return m;
}


// ---- Audio.

std::string format_name(std::uint16_t tag, const char* probed_name) {
    if (probed_name != nullptr && *probed_name != '\0') return probed_name;
    switch (tag) {
        case 0x0001: return "PCM";
        case 0x0003: return "PCM float";
        case 0x0050: return "MPEG audio";
        case 0x0055: return "MP3";
        case 0x00FF: return "AAC";
        case 0x706D: return "AAC";
        case 0x1610: return "AAC";
        case 0x2000: return "AC-3";
        case 0x2001: return "DTS";
        case 0x0161: case 0x0162: case 0x0163: return "WMA";
        default: break;
    }
    char text[32];
    std::snprintf(text, sizeof text, "format 0x%04X", static_cast<unsigned>(tag));
    return text;
}

std::string describe_audio(const std::string& name, std::uint32_t rate, std::uint32_t channels, std::uint32_t bits,
                           std::uint32_t bit_rate) {
    std::string text = name;
    if (rate != 0) text += ", " + std::to_string(rate) + " Hz";
    if (channels != 0) text += ", " + std::to_string(channels) + (channels == 1 ? " channel" : " channels");
    if (bits != 0 && name.compare(0, 3, "PCM") == 0) text += ", " + std::to_string(bits) + " bits";
    if (bit_rate != 0) text += ", " + std::to_string(bit_rate / 1000) + " kbit/s";
    return text;
}

// The stream's chunks as the surviving header describes them: its strh
// and its whole strf, extra bytes and all, with the values players would
// refuse remade from the others where they can be (PCM's block align,
// byte rate and timing) or written as "not said" (check_audio_header). A
// start later than the pictures' end is no start: the copy then sets it
// from the video before the first chunk. False where either record is
// missing, cut or no usable description; `set_aside` then says why where
// values were out of range.
// The sub-format GUID of Dolby Digital Plus (E-AC-3) in a
// WAVEFORMATEXTENSIBLE, as DirectShow and ffmpeg write it.
const unsigned char dolby_digital_plus[16] = {0xAF, 0x87, 0xFB, 0xA7, 0x02, 0x2D, 0xFB, 0x42,
                                              0xA4, 0xD4, 0x05, 0xCD, 0x93, 0x84, 0x3B, 0xDD};

bool is_eac3_format(const wave_format_record& w) {
    return w.extensible && std::memcmp(w.sub_format, dolby_digital_plus, sizeof dolby_digital_plus) == 0;
}

bool audio_from_header(const stream_description* d, double video_seconds, vavi_stream& out, audio_choice& a,
                       std::string& set_aside) {
    if (d == nullptr || !d->has_format || d->format_cut) return false;
    wave_format_record w = parse_wave_format(d->format.data(), d->format.size());
    const stream_header_record& h = d->header;
    const audio_header_check check = check_audio_header(h, w);
    set_aside = check.set_aside;
    if (!describes_audio_whole(d)) return false;
    avi_stream_header& s = out.header;
    std::memcpy(s.handler, h.handler, 4);
    s.flags = static_cast<std::int32_t>(h.flags);
    s.priority = static_cast<std::int32_t>(h.priority);
    s.initial_frames = static_cast<std::int32_t>(std::min<std::uint32_t>(h.initial_frames, 0x7FFFFFFF));
    s.scale = static_cast<std::int32_t>(h.scale);
    s.rate = static_cast<std::int32_t>(h.rate);
    s.quality = static_cast<std::int32_t>(h.quality);
    s.sample_size = static_cast<std::int32_t>(std::min<std::uint32_t>(h.sample_size, 0x7FFFFFFF));
    out.format = d->format;
    if (out.format.size() > wave_format_record::full_size + w.extra_size) {
        out.format.resize(wave_format_record::full_size + w.extra_size);
    }
    if (out.format.size() > max_format_block) {
        out.format.resize(max_format_block);
        set_aside += std::string(set_aside.empty() ? "" : " and ") + "a format block of " +
                     std::to_string(d->format.size()) + " bytes";
    }
    // A damaged header may claim more extra bytes than its strf holds: the
    // output says how many it really carries.
    if (out.format.size() >= wave_format_record::full_size) {
        std::size_t extra = out.format.size() - wave_format_record::full_size;
        if (extra < w.extra_size) put_le16(out.format.data() + 16, static_cast<std::uint16_t>(extra));
    }
    std::uint16_t bits = check.pcm_bits != 0 ? check.pcm_bits : check.clear_bits ? 0 : w.bits_per_sample;
    std::uint32_t byte_rate = check.clear_byte_rate ? 0 : w.avg_bytes_per_sec;
    if (out.format.size() >= 16) {
        if (check.remake_pcm_timing || check.pcm_bits != 0) {
            const std::uint16_t align = static_cast<std::uint16_t>(w.channels * bits / 8);
            byte_rate = w.samples_per_sec * align;
            put_le16(out.format.data() + 12, align);
            s.scale = align;
            s.rate = static_cast<std::int32_t>(byte_rate);
            s.sample_size = align;
        }
        put_le32(out.format.data() + 8, byte_rate);
        put_le16(out.format.data() + 14, bits);
    }
    // Where the sound starts, in seconds of its own units.
    const double start = static_cast<double>(h.start) * s.scale / s.rate;
    if (start <= std::max(video_seconds, 1.0)) {
        s.start = static_cast<std::int32_t>(std::min<std::uint32_t>(h.start, 0x7FFFFFFF));
    } else {
        set_aside += std::string(set_aside.empty() ? "" : " and ") + "a start at " +
                     std::to_string(static_cast<std::int64_t>(start)) + " s";
        a.start_from_video = true;
    }
    a.format = describe_audio(format_name(w.real_format_tag(), is_eac3_format(w) ? "E-AC-3" : nullptr),
                              w.samples_per_sec, w.channels, bits,
                              byte_rate * 8);
    a.format_from = "the stream header";
    return true;
}

// nBlockAlign of a stream timed by frames. Players count a chunk as
// ceil(bytes / nBlockAlign) frames, so it must be no smaller than any
// frame of the stream: the first frame's size is not (at 44.1 kHz MP3
// frames differ by their padding byte, and AAC frames vary), and a
// stream so described plays about twice too long. What players expect:
// MPEG audio the samples a frame (1152, or 576 for MPEG-2 and 2.5 layer
// III), AC-3 and E-AC-3 the largest frame there can be (3840 and 4096
// bytes), AAC the largest frame of its channels (768 bytes each).
bool is_eac3(const audio_props& p) { return p.name != nullptr && std::strcmp(p.name, "E-AC-3") == 0; }

std::uint16_t frame_timed_block_align(const audio_props& first, std::uint32_t channels) {
    std::uint32_t align = first.frame_bytes;
    switch (first.format_tag) {
        case 0x0050:
        case 0x0055:
            align = first.samples_per_frame;
            break;
        case 0x2000:
            align = std::max<std::uint32_t>(first.frame_bytes, is_eac3(first) ? 4096 : 3840);
            break;
        case 0x00FF:
            align = std::max<std::uint32_t>(first.frame_bytes, 768 * std::max<std::uint32_t>(channels, 1));
            break;
        default:
            break;
    }
    return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(align, 1, 0xFFFF));
}

// An AC-3 or E-AC-3 stream timed by chunks (sample_size 0) whose
// nBlockAlign is smaller than any of its frames can be (128 bytes, 32
// kbit/s at 48 kHz), as ffmpeg writes E-AC-3 (the block of 16-bit PCM of
// its channels): players count each chunk as ceil(bytes / nBlockAlign)
// frames, and the sound runs hundreds of times too long. It gets the
// block of frame_timed_block_align. A block of a frame's size, which
// counts the frames of a chunk of several, is left alone.
void fit_frame_timed_block_align(vavi_stream& out, std::uint32_t largest_chunk) {
    if (out.header.sample_size != 0 || out.format.size() < 16) return;
    const wave_format_record w = parse_wave_format(out.format.data(), out.format.size());
    const bool eac3 = is_eac3_format(w);
    if (w.real_format_tag() != 0x2000 && !eac3) return;
    if (w.block_align >= std::min<std::uint32_t>(largest_chunk, 128)) return;
    const std::uint32_t align = std::max<std::uint32_t>(largest_chunk, eac3 ? 4096 : 3840);
    put_le16(out.format.data() + 12, static_cast<std::uint16_t>(std::min<std::uint32_t>(align, 0xFFFF)));
}

// The stream's chunks as their own frame headers describe them.
bool audio_from_frames(const audio_frames_evidence* probes, vavi_stream& out, audio_choice& a) {
    if (probes == nullptr) return false;
    audio_props first;
    bool found = false;
    bool one_frame_a_chunk = true;
    bool bit_rate_changes = false;
    int read = 0;
    int hits = 0;
    for (const audio_chunk_probe& c : probes->chunks) {
        if (read == audio_probe_chunks) break;
        ++read;
        if (!c.found) {
            one_frame_a_chunk = false;
            continue;
        }
        const audio_props& p = c.props;
        ++hits;
        if (!found) {
            first = p;
            found = true;
        } else if (!same_audio_format(p, first)) {
            return false;  // frames of two formats: chance look-alikes, no stream of one
        }
        bit_rate_changes = bit_rate_changes || p.bit_rate != first.bit_rate;
        one_frame_a_chunk = one_frame_a_chunk && c.offset == 0 && p.frame_bytes == c.size;
    }
    // Frame headers in most chunks, and more than one: a look-alike in
    // audio of another format is rare once, never in chunk after chunk.
    if (!found || hits < 2 || hits * 4 < read * 3 || first.sample_rate == 0 || first.samples_per_frame == 0) {
        return false;
    }
    const bool vbr = first.vbr || bit_rate_changes || first.bit_rate == 0;
    // A chunk of one frame each is timed by frames; else, at a constant
    // bit rate, by bytes.
    const bool by_frames = one_frame_a_chunk || vbr;
    avi_audio_format f{};
    f.format_tag = first.format_tag;
    f.channels = first.channels != 0 ? first.channels : 2;
    f.samples_per_sec = static_cast<std::int32_t>(first.sample_rate);
    f.avg_bytes_per_sec = static_cast<std::int32_t>(first.bit_rate / 8);
    f.block_align = by_frames ? frame_timed_block_align(first, f.channels) : 1;
    f.bits_per_sample = 0;
    if (first.format_tag == 0x0055) {
        // MPEGLAYER3WAVEFORMAT: the id of MPEG audio, ISO padding, the
        // bytes and frames of a block, and the decoder's usual delay.
        f.cb_size = 12;
        out.format = audio_format_bytes(f);
        std::size_t at = out.format.size();
        out.format.resize(at + 12);
        unsigned char* extra = out.format.data() + at;
        put_le16(extra, 1);
        put_le32(extra + 2, 0);
        put_le16(extra + 6, static_cast<std::uint16_t>(std::min<std::uint32_t>(first.frame_bytes, 0xFFFF)));
        put_le16(extra + 8, 1);
        put_le16(extra + 10, 1393);
    } else {
        out.format = audio_format_bytes(f);
    }
    avi_stream_header& s = out.header;
    if (by_frames) {
        s.scale = static_cast<std::int32_t>(first.samples_per_frame);
        s.rate = static_cast<std::int32_t>(first.sample_rate);
        s.sample_size = 0;
    } else {
        s.scale = f.block_align;
        s.rate = f.avg_bytes_per_sec;
        s.sample_size = f.block_align;
    }
    a.format = describe_audio(format_name(first.format_tag, first.name), first.sample_rate, f.channels, 0,
                              vbr ? 0 : first.bit_rate);
    if (vbr) a.format += ", variable bit rate";
    a.format_from = first.format_tag == 0x2000 ? "the AC-3 frame headers"
                    : first.format_tag == 0x00FF ? "the ADTS headers"
                                                 : "the MPEG audio frame headers";
    a.start_from_video = true;
    return true;
}

// The stream as the reference's audio stream of the same place describes
// it: its strh and whole strf, as for a surviving header, but for its
// start, which is the reference's own.
bool audio_from_reference(const plan_reference& r, std::size_t place, double video_seconds, vavi_stream& out,
                          audio_choice& a) {
    std::string unplayable;
    if (place >= r.audio.size() || !audio_from_header(&r.audio[place], video_seconds, out, a, unplayable)) return false;
    out.header.start = 0;
    a.format_from = r.name;
    a.start_from_video = true;
    return true;
}

// The stream as PCM of format `p`, from `from`.
void audio_as_pcm(const pcm_format& p, const char* from, vavi_stream& out, audio_choice& a) {
    avi_audio_format f{};
    f.format_tag = 1;
    f.channels = static_cast<std::uint16_t>(p.channels);
    f.samples_per_sec = p.rate;
    f.bits_per_sample = static_cast<std::uint16_t>(p.bits);
    f.block_align = static_cast<std::uint16_t>(p.channels * ((p.bits + 7) / 8));
    f.avg_bytes_per_sec = p.rate * f.block_align;
    out.format = audio_format_bytes(f);
    out.header.scale = f.block_align;
    out.header.rate = f.avg_bytes_per_sec;
    out.header.sample_size = f.block_align;
    a.format = describe_audio("PCM", static_cast<std::uint32_t>(p.rate), static_cast<std::uint32_t>(p.channels),
                              static_cast<std::uint32_t>(p.bits), 0);
    a.format_from = from;
    a.start_from_video = true;
}

// PCM as --audio-format describes it.
void audio_from_options(const plan_overrides& o, vavi_stream& out, audio_choice& a) {
    audio_as_pcm({o.audio_rate, o.audio_channels, o.audio_bits}, "--audio-format", out, a);
}

bool pcm_from_dv_frames(const avi_knowledge& k, const frame_evidence& e, const rebuild_plan& plan, int stream,
                        pcm_format& f);
bool pcm_from_bytes(const avi_knowledge& k, const frame_evidence& e, const rebuild_plan& plan, int stream,
                    pcm_format& f);

// An audio stream left out whose samples read as PCM.
bool pcm_left_out(const frame_evidence& e, const rebuild_plan& plan) {
    return std::any_of(plan.audio.begin(), plan.audio.end(), [&e](const audio_choice& a) {
        const audio_frames_evidence* probes = audio_evidence_of(e, a.input_stream);
        return a.output_stream < 0 && probes != nullptr && pcm_layout_of(probes->pcm).bits != 0;
    });
}

void plan_audio(const avi_knowledge& k, const frame_evidence& e, const plan_overrides& o, rebuild_plan& plan) {
    std::vector<std::int64_t> count(avi_max_streams, 0);
    std::vector<std::uint32_t> largest(avi_max_streams, 0);
    for (const stream_chunk& c : k.chunks) {
        if (c.kind != chunk_class::audio || c.stream >= count.size()) continue;
        ++count[c.stream];
        largest[c.stream] = std::max(largest[c.stream], c.size);
    }
    std::size_t place = 0;  // among the input's audio streams
    for (int n = 0; n < avi_max_streams; ++n) {
        const std::size_t i = static_cast<std::size_t>(n);
        if (count[i] == 0 || n == plan.video.input_stream) continue;
        const std::size_t this_place = place++;
        audio_choice a;
        a.input_stream = n;
        a.chunks = count[i];
        if (!o.no_audio) {
            vavi_stream out;
            std::memcpy(out.header.type, "auds", 4);
            out.header.quality = -1;
            std::string unplayable;
            const double video_seconds =
                static_cast<double>(plan.video.chunks) * plan.video.rate.den / plan.video.rate.num;
            bool known = audio_from_header(surviving_stream(k, n, "auds"), video_seconds, out, a, unplayable);
            if (!unplayable.empty()) {
                char name[16];
                std::snprintf(name, sizeof name, "audio %02d", n);
                set_aside(plan.set_aside, std::string(name) + "'s " + unplayable);
            }
            // Samples that read as smooth PCM are no compressed sound: frame
            // headers found in them are chance look-alikes.
            const audio_frames_evidence* probes = audio_evidence_of(e, n);
            const bool pcm_samples = probes != nullptr && pcm_layout_of(probes->pcm).bits != 0;
            known = known || (!pcm_samples && audio_from_frames(probes, out, a));
            if (!known && o.audio_format_given) {
                audio_from_options(o, out, a);
                known = true;
            }
            pcm_format stated;
            if (!known && pcm_from_dv_frames(k, e, plan, n, stated)) {
                audio_as_pcm(stated, "the DV audio auxiliary data", out, a);
                known = true;
            }
            // What the file says of itself comes first; what its bytes
            // only suggest comes after the reference.
            known = known || audio_from_reference(o.like, this_place, video_seconds, out, a);
            pcm_format inferred;
            if (!known && pcm_samples && pcm_from_bytes(k, e, plan, n, inferred)) {
                audio_as_pcm(inferred, "its bytes against the video's rate", out, a);
                a.inferred = true;
                known = true;
            }
            a.header_unplayable = !known && !unplayable.empty();
            if (!known && pcm_samples) {
                const pcm_layout layout = pcm_layout_of(probes->pcm);
                a.pcm_bits = layout.bits;
                a.pcm_channels = layout.channels;
            }
            if (known) {
                fit_frame_timed_block_align(out, largest[i]);
                out.header.suggested_buffer_size = static_cast<std::int32_t>(std::min<std::uint32_t>(largest[i], 0x7FFFFFFF));
                a.output_stream = static_cast<int>(plan.layout.streams.size());
                plan.output_of[i] = a.output_stream;
                plan.layout.streams.push_back(std::move(out));
            }
        }
        plan.audio.push_back(std::move(a));
    }
}
// The rate of the video as the sound beside it measures it: in the
// longest stretch of the input that the walk followed without a break,
// the seconds of the first audio stream kept (by its output stream
// header: one scale / rate a chunk, or its bytes by sample_size) that
// have come at each video frame, fitted to a line: its slope is the time
// of a frame, whatever the lead of the sound in the interleave. A stretch
// of at least 4 seconds and 50 frames counts: a rate within 1 % of a
// usual one is taken as the nearest usual one; any other one, from a
// stretch of 10 seconds or more, to a thousandth of a frame a second.
// The sums of a least-squares line through (frame, seconds of sound so
// far), over one stretch of the input.
struct line_fit {
    double n = 0, x = 0, y = 0, xy = 0, xx = 0;
    double seconds = 0;  // of sound in the stretch
    void add(double frame, double at) {
        n += 1;
        x += frame;
        y += at;
        xy += frame * at;
        xx += frame * frame;
    }
    double slope() const { return (n * xy - x * y) / (n * xx - x * x); }
};

// The first audio stream kept, which keeps time; null for none.
const audio_choice* clock_stream(const rebuild_plan& plan) {
    for (const audio_choice& a : plan.audio) {
        if (a.output_stream >= 0) return &a;
    }
    return nullptr;
}

// The seconds of one chunk of the clock stream, by its output stream header.
double sound_seconds(const avi_stream_header& h, std::uint32_t chunk_size) {
    const double unit = static_cast<double>(h.scale) / h.rate;
    return h.sample_size > 0 ? static_cast<double>(chunk_size / static_cast<std::uint32_t>(h.sample_size)) * unit : unit;
}

// The fit of the longest stretch (by its sound) that the walk followed
// without a break: at each frame of the video, the seconds of the clock
// stream's chunks before it, by its output stream header (one scale /
// rate a chunk, or its bytes by sample_size). No fit (n 0) without sound.
line_fit sound_against_frames(const avi_knowledge& k, const rebuild_plan& plan) {
    line_fit best;
    const audio_choice* clock = clock_stream(plan);
    if (clock == nullptr) return best;
    const avi_stream_header& h = plan.layout.streams[static_cast<std::size_t>(clock->output_stream)].header;
    if (h.scale <= 0 || h.rate <= 0) return best;
    line_fit now;
    for (const stream_chunk& c : k.chunks) {
        if (c.resynced) now = {};
        if (c.kind == chunk_class::video_frame && c.stream == plan.video.input_stream) {
            now.add(now.n, now.seconds);
        } else if (c.kind == chunk_class::audio && c.stream == clock->input_stream) {
            now.seconds += sound_seconds(h, c.size);
        }
        if (now.seconds > best.seconds) best = now;
    }
    return best;
}

// The usual rate nearest to `fps`, where one lies within `tolerance` of
// it (of two within reach, 30 and 29.97, the nearer).
bool usual_rate_near(double fps, double tolerance, frame_rate& rate) {
    static const frame_rate usual[] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1},
                                       {50, 1},       {60000, 1001}, {60, 1}};
    const frame_rate* nearest = nullptr;
    double off = tolerance;
    for (const frame_rate& r : usual) {
        const double value = static_cast<double>(r.num) / r.den;
        const double this_off = std::abs(fps - value) / value;
        if (this_off < off) {
            off = this_off;
            nearest = &r;
        }
    }
    if (nearest == nullptr) return false;
    rate = *nearest;
    return true;
}

// The rate of the video as the whole length of the sound measures it, for
// sound not interleaved with the frames (GStreamer's muxer writes it all
// before them): the frames over the sound's seconds, where the walk saw
// both streams whole (every chunk of them met in step after the first,
// which opens its movi list, none cut, none whose header was lost, none
// that an index lists before it) and the sound's clock is its own (not
// inferred from the video's rate). Sound and pictures of one recording
// last about as long, give or take an audio frame of encoder delay, so
// only a usual rate within 0.5 % is taken, from 8 seconds of sound or
// more.
bool rate_from_sound_length(const avi_knowledge& k, const rebuild_plan& plan, frame_rate& rate) {
    const audio_choice* clock = clock_stream(plan);
    if (clock == nullptr || clock->inferred) return false;
    const avi_stream_header& h = plan.layout.streams[static_cast<std::size_t>(clock->output_stream)].header;
    if (h.scale <= 0 || h.rate <= 0) return false;
    const int streams[] = {plan.video.input_stream, clock->input_stream};
    for (int n : streams) {
        const std::size_t i = static_cast<std::size_t>(n);
        if (k.truncated_of_stream[i] != 0 || k.lost_of_stream[i] != 0 ||
            (k.lost_before[i].known && k.lost_before[i].chunks > 0)) {
            return false;
        }
    }
    double seconds = 0;
    std::int64_t frames = 0;
    bool first = true;
    for (const stream_chunk& c : k.chunks) {
        const bool video = c.kind == chunk_class::video_frame && c.stream == plan.video.input_stream;
        const bool sound = c.kind == chunk_class::audio && c.stream == clock->input_stream;
        if (first && !c.opens_movi) return false;
        if (c.loose_end || (c.resynced && !first)) return false;
        first = false;
        if (video) ++frames;
        if (sound) seconds += sound_seconds(h, c.size);
    }
    // Nothing skipped behind the first chunk: no hole in either stream.
    if (k.chunks.empty() || k.stretch_count > static_cast<std::int64_t>(k.stretches.size())) return false;
    for (const skipped_stretch& s : k.stretches) {
        if (s.offset > k.chunks[0].offset) return false;
    }
    if (seconds < 8 || frames < 50) return false;
    return usual_rate_near(static_cast<double>(frames) / seconds, 0.005, rate);
}

bool rate_from_sound(const avi_knowledge& k, const rebuild_plan& plan, frame_rate& rate) {
    const line_fit best = sound_against_frames(k, plan);
    if (best.seconds < 4 || best.n < 50) return false;
    const double frame_time = best.slope();
    if (!(frame_time > 0)) return false;
    const double fps = 1 / frame_time;
    if (usual_rate_near(fps, 0.01, rate)) return true;
    if (best.seconds < 10 || !playable_rate(static_cast<std::uint64_t>(fps * 1000 + 0.5), 1000)) return false;
    rate = reduced(static_cast<std::int64_t>(fps * 1000 + 0.5), 1000);
    return true;
}

// ---- PCM that nothing describes.

// The stream's bytes per frame of the video, where both run: in the
// stretch that the walk followed without a break with the most frames
// between its first and its last chunk of the stream (at least 50), the
// slope of a line through the stream's bytes so far at each of those
// frames. Frames before the sound starts or after it ends (a sound shorter
// than the pictures), or sound that comes all before them, would tell a
// byte rate it does not have. 0 where it cannot be told.
double audio_bytes_per_frame(const avi_knowledge& k, int video, int audio) {
    std::size_t first = 0, last = 0;  // of the best stretch: its first and last chunk of the stream
    std::int64_t best = 0;            // its frames between them
    bool in_sound = false;            // the stretch in hand has a chunk of the stream
    std::size_t now_first = 0;
    std::int64_t frames = 0;          // of the stretch in hand
    std::int64_t frames_at_first = 0;
    for (std::size_t i = 0; i < k.chunks.size(); ++i) {
        const stream_chunk& c = k.chunks[i];
        if (c.resynced) {
            in_sound = false;
            frames = 0;
        }
        if (c.kind == chunk_class::video_frame && c.stream == video) {
            ++frames;
        } else if (c.kind == chunk_class::audio && c.stream == audio) {
            if (!in_sound) {
                in_sound = true;
                now_first = i;
                frames_at_first = frames;
            }
            if (frames - frames_at_first > best) {
                best = frames - frames_at_first;
                first = now_first;
                last = i;
            }
        }
    }
    if (best < 50) return 0;
    line_fit fit;
    double bytes = 0;
    for (std::size_t i = first; i <= last; ++i) {
        const stream_chunk& c = k.chunks[i];
        if (c.kind == chunk_class::video_frame && c.stream == video) {
            fit.add(fit.n, bytes);
        } else if (c.kind == chunk_class::audio && c.stream == audio) {
            bytes += c.size;
        }
    }
    const double slope = fit.slope();
    return slope > 0 ? slope : 0;
}

// 4, 2 or 1: the largest that divides the size of every chunk of the stream.
std::uint32_t chunk_multiple(const avi_knowledge& k, int stream) {
    std::uint32_t m = 4;
    for (const stream_chunk& c : k.chunks) {
        if (c.kind != chunk_class::audio || c.stream != stream) continue;
        while (c.size % m != 0) m /= 2;
    }
    return m;
}

bool near_rate(double measured, double expected) {
    return measured > 0 && std::abs(measured - expected) <= expected * pcm_rate_tolerance;
}

// The stream's bytes a second: its bytes a frame times the video's rate,
// where something states that rate; 0 where nothing does.
double pcm_bytes_per_second(const avi_knowledge& k, const rebuild_plan& plan, int stream) {
    const video_choice& v = plan.video;
    if (v.rate_from.empty() || v.rate.num <= 0 || v.rate.den <= 0) return 0;
    return audio_bytes_per_frame(k, v.input_stream, stream) * v.rate.num / v.rate.den;
}

bool pcm_from_dv_frames(const avi_knowledge& k, const frame_evidence& e, const rebuild_plan& plan, int stream,
                        pcm_format& f) {
    return e.video_stream == plan.video.input_stream && e.dv_audio_found &&
           pcm_from_dv(e.dv_audio, pcm_bytes_per_second(k, plan, stream), f);
}

bool pcm_from_bytes(const avi_knowledge& k, const frame_evidence& e, const rebuild_plan& plan, int stream,
                    pcm_format& f) {
    const audio_frames_evidence* probes = audio_evidence_of(e, stream);
    return probes != nullptr &&
           infer_pcm(probes->pcm, pcm_bytes_per_second(k, plan, stream), chunk_multiple(k, stream), f);
}

// One reading of the samples (as bytes or as words) as pcm_layout_of
// weighs it: its roughness as mono (neighbours' squared differences over
// twice the spread: 1 for noise, near 0 for smooth sound), as stereo (the
// same two samples apart), and how the differences within the pairs of a
// stereo frame compare to those across them.
struct pcm_reading {
    bool usable = false;
    double mono = 0;
    double stereo = 0;
    double within_across = 0;
};

// The fewest samples weighed, and the least spread (in the reading's own
// units) that is no silence.
constexpr double pcm_least_samples = 4096;

pcm_reading read_as(const pcm_sums& s, int bits) {
    pcm_reading r;
    if (s.n < pcm_least_samples || s.within_n < 1 || s.across_n < 1 || s.lag2_n < 1) return r;
    const double mean = s.sum / s.n;
    const double spread = s.squares / s.n - mean * mean;
    // 8-bit PCM is unsigned around 128; a spread of a few steps is silence,
    // one of half the full scale (a square wave at -6 dB) no sound but
    // samples of the other width: the high byte of 16-bit sound near 0 or
    // 255, or 8-bit sound about 128 read in pairs, near -32768 or 32767.
    const double full = bits == 16 ? 32768.0 : 128.0;
    if (spread < (bits == 16 ? 64.0 : 2.0) || spread > full * full / 4 || (bits == 8 && std::abs(mean) > 32)) return r;
    const double within = s.within / s.within_n;
    const double across = s.across / s.across_n;
    r.mono = (s.within + s.across) / (s.within_n + s.across_n) / (2 * spread);
    r.stereo = s.lag2 / s.lag2_n / (2 * spread);
    r.within_across = across > 0 ? within / across : (within > 0 ? 1e9 : 1);
    r.usable = true;
    return r;
}

// The channels a reading shows (0 where it does not say), and in `rough`
// the roughness of the reading at those channels.
int channels_of(const pcm_reading& r, double& rough) {
    if (!r.usable) return 0;
    int channels = 0;
    if (r.within_across < 0.5) {
        channels = 2;  // the two samples of each frame alike: channels alike
    } else if (r.within_across > 2) {
        return 0;      // frames that start mid-way: no reading of this width
    } else if (r.stereo * 1.25 < r.mono) {
        channels = 2;  // each second sample follows on: channels that differ
    } else if (r.stereo >= r.mono * 1.5) {
        channels = 1;
    } else {
        return 0;
    }
    rough = channels == 2 ? r.stereo : r.mono;
    return channels;
}

}  // namespace

pcm_layout pcm_layout_of(const pcm_statistics& s) {
    // Sound is smooth at its own reading: a roughness below this (noise's
    // is 1), and a quarter of the other reading's at most.
    constexpr double smooth = 0.35;
    double rough8 = 0;
    double rough16 = 0;
    const int ch8 = channels_of(read_as(s.bytes, 8), rough8);
    const int ch16 = channels_of(read_as(s.words, 16), rough16);
    const bool as8 = ch8 != 0 && rough8 < smooth && (ch16 == 0 || rough8 * 4 <= rough16);
    const bool as16 = ch16 != 0 && rough16 < smooth && (ch8 == 0 || rough16 * 4 <= rough8);
    if (as8 == as16) return {};
    return as16 ? pcm_layout{16, ch16} : pcm_layout{8, ch8};
}

bool infer_pcm(const pcm_statistics& s, double bytes_per_second, std::uint32_t chunk_multiple, pcm_format& out) {
    const pcm_layout layout = pcm_layout_of(s);
    if (layout.bits == 0 || !(bytes_per_second > 0)) return false;
    const std::int32_t block = layout.bits / 8 * layout.channels;
    if (chunk_multiple % static_cast<std::uint32_t>(block) != 0) return false;
    for (std::int32_t rate : pcm_rates) {
        if (near_rate(bytes_per_second, static_cast<double>(rate) * block)) {
            out = {rate, layout.channels, layout.bits};
            return true;
        }
    }
    return false;
}

bool pcm_from_dv(const dv_audio_props& dv, double bytes_per_second, pcm_format& out) {
    if (dv.sample_rate == 0) return false;
    for (int channels : {static_cast<int>(dv.channels), 2, 1, 4}) {
        if (channels == 0 || !near_rate(bytes_per_second, static_cast<double>(dv.sample_rate) * channels * 2)) continue;
        out = {static_cast<std::int32_t>(dv.sample_rate), channels, 16};
        return true;
    }
    return false;
}

rebuild_plan plan_rebuild(const avi_knowledge& k, const frame_evidence& e, const plan_overrides& o) {
    rebuild_plan plan;
    plan.output_of.assign(avi_max_streams, -1);
    plan.reference = o.like.name;
    video_choice& v = plan.video;
    v.input_stream = kept_video_stream(k, v.chunks);
    if (v.input_stream < 0) return plan;
    plan.output_of[static_cast<std::size_t>(v.input_stream)] = 0;

    const header_evidence h = video_header_evidence(k, v.input_stream);
    // Evidence read from another stream says nothing of this one.
    const frame_evidence none;
    const frame_evidence& frames = e.video_stream == v.input_stream ? e : none;
    // The reference's first video stream, where one is given.
    const header_evidence ref = header_evidence_of(o.like.has_video ? &o.like.video : nullptr,
                                                   o.like.has_main_header ? &o.like.main : nullptr);
    // Where no header names the codec, what the bitstream states counts
    // only where the frames show their codec for sure; where the
    // reference names the codec they are built as, that is enough.
    const bitstream_evidence unshown;
    const video_codec read_as = frames.bitstream.props.codec;
    const bool header_names_codec = h.codec != video_codec::unknown;
    const bool vouched = ref.codec != video_codec::unknown && ref.codec == read_as;
    const bitstream_evidence& bits =
        header_names_codec || frames_show(frames.sample, frames.bitstream, read_as, vouched) ? frames.bitstream : unshown;
    choose_size(o, h, bits.props, ref, v, plan.set_aside);
    choose_rate(o, h, bits, ref, v, plan.set_aside);
    choose_codec(o, h, bits, ref, v);
    // Frames are checked against their codec's syntax only where they
    // follow it: a header can name the wrong codec.
    if (v.codec != video_codec::unknown && v.codec != video_codec::raw && !frames_follow(frames.sample, v.codec)) {
        v.codec = video_codec::unknown;
    }

    v.index_flags_keys = std::any_of(k.chunks.begin(), k.chunks.end(), [&v](const stream_chunk& c) {
        return c.key == key_flag::key && c.kind == chunk_class::video_frame && c.stream == v.input_stream;
    });
    plan.layout.streams.push_back(video_stream(k, h, bits, ref, o.like, v, plan.set_aside));
    plan.layout.main_header = main_header(k, v, plan.layout.streams.front());
    plan.layout.padding = vavi_padding::riff;
    const std::vector<std::string> set_aside_before_sound = plan.set_aside;
    plan_audio(k, e, o, plan);
    // Where nothing says the frame rate, the sound beside the frames does,
    // or else the length of the whole sound.
    const bool beside = v.rate_from.empty() && rate_from_sound(k, plan, v.rate);
    if (beside || (v.rate_from.empty() && rate_from_sound_length(k, plan, v.rate))) {
        v.rate_from = beside ? "the sound beside the frames" : "the length of the sound";
        avi_stream_header& s = plan.layout.streams.front().header;
        s.scale = v.rate.den;
        s.rate = v.rate.num;
        plan.layout.main_header = main_header(k, v, plan.layout.streams.front());
        // PCM left out for want of a video rate to weigh its bytes against
        // has one now: the sound is planned again, in its order.
        if (pcm_left_out(e, plan)) {
            plan.set_aside = set_aside_before_sound;
            plan.audio.clear();
            plan.layout.streams.resize(1);
            plan.output_of.assign(avi_max_streams, -1);
            plan.output_of[static_cast<std::size_t>(v.input_stream)] = 0;
            plan_audio(k, e, o, plan);
        }
    }
    if (const audio_choice* clock = clock_stream(plan)) {
        std::int64_t before = 0;
        std::int64_t after = 0;
        bool pictures = false;
        for (const stream_chunk& c : k.chunks) {
            pictures = pictures || (c.kind == chunk_class::video_frame && c.stream == v.input_stream);
            if (c.kind == chunk_class::audio && c.stream == clock->input_stream) ++(pictures ? after : before);
        }
        plan.sound_interleaved = after > 0 && after * 4 >= before;
    }
    return plan;
}
