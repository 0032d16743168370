#include "rebuild/video_plan.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "avi/avi_records.h"
#include "base/little_endian.h"
#include "rebuild/header_bounds.h"

namespace {

std::string size_text(std::int64_t w, std::int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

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
    const std::uint32_t largest = v.input_stream >= 0 && v.input_stream < avi_max_streams
                                      ? census_of(k).streams[static_cast<std::size_t>(v.input_stream)].largest_frame
                                      : 0;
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

}  // namespace

avi_main_header main_header(const avi_knowledge& k, const video_choice& v, const vavi_stream& video) {
    const std::int64_t bytes = v.input_stream >= 0 && v.input_stream < avi_max_streams
                                   ? census_of(k).streams[static_cast<std::size_t>(v.input_stream)].frame_bytes
                                   : 0;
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

void plan_video(const avi_knowledge& k, const frame_evidence& e, const plan_overrides& o, rebuild_plan& plan) {
    video_choice& v = plan.video;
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

    v.index_flags_keys = v.input_stream >= 0 && v.input_stream < avi_max_streams &&
                         census_of(k).streams[static_cast<std::size_t>(v.input_stream)].key_frames > 0;
    plan.layout.streams.push_back(video_stream(k, h, bits, ref, o.like, v, plan.set_aside));
    plan.layout.main_header = main_header(k, v, plan.layout.streams.front());
    plan.layout.padding = vavi_padding::riff;
}
