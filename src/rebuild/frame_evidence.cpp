#include "rebuild/frame_evidence.h"

#include <algorithm>
#include <cstring>

#include "avi/avi_records.h"
#include "base/little_endian.h"
#include "rebuild/header_bounds.h"

namespace {

bool same4(const char* a, const char* b) { return std::memcmp(a, b, 4) == 0; }

}  // namespace

bool printable_code(const char code[4]) {
    for (int i = 0; i < 4; ++i) {
        if (code[i] < 0x20 || code[i] > 0x7E) return false;
    }
    return true;
}

const stream_description* surviving_stream(const avi_knowledge& k, int stream, const char* type) {
    const stream_description* found = nullptr;
    for (const header_copy& copy : k.headers) {
        if (stream < 0 || static_cast<std::size_t>(stream) >= copy.streams.size()) continue;
        const stream_description& s = copy.streams[static_cast<std::size_t>(stream)];
        if (!s.has_header || !s.header.has_type() || !same4(s.header.type, type)) continue;
        if (found == nullptr || (found->damaged && !s.damaged)) found = &s;
    }
    return found;
}

int kept_video_stream(const avi_knowledge& k, std::int64_t& chunks) {
    const chunk_census census = census_of(k);
    int best = -1;
    chunks = 0;
    for (int s = 0; s < avi_max_streams; ++s) {
        if (census.streams[static_cast<std::size_t>(s)].frames > chunks) {
            chunks = census.streams[static_cast<std::size_t>(s)].frames;
            best = s;
        }
    }
    return best;
}

header_evidence video_header_evidence(const avi_knowledge& k, int stream) {
    const main_header_record* main = nullptr;
    for (const header_copy& copy : k.headers) {
        if (copy.has_main_header && (main == nullptr || copy.main.present > main->present)) main = &copy.main;
    }
    return header_evidence_of(surviving_stream(k, stream, "vids"), main);
}

header_evidence header_evidence_of(const stream_description* stream, const main_header_record* main) {
    header_evidence h;
    h.stream = stream;
    h.main = main;
    if (h.stream != nullptr && h.stream->has_format) {
        h.bitmap = parse_bitmap_info(h.stream->format.data(), h.stream->format.size());
    }
    // strf's compression is what decoders go by; strh's handler where
    // strf is lost but the handler names a known codec.
    if (h.bitmap.has_compression() && get_le32(h.bitmap.compression) != 0 && printable_code(h.bitmap.compression)) {
        std::memcpy(h.code, h.bitmap.compression, 4);
    } else if (h.stream != nullptr && h.stream->header.has_handler() && printable_code(h.stream->header.handler) &&
               codec_from_fourcc(h.stream->header.handler) != video_codec::unknown) {
        std::memcpy(h.code, h.stream->header.handler, 4);
    }
    if (h.code[0] != '\0') h.codec = codec_from_fourcc(h.code);
    if (h.bitmap.has_compression() && get_le32(h.bitmap.compression) == 0) h.codec = video_codec::raw;  // BI_RGB
    return h;
}

video_codec most_followed_codec(const frame_sample& s) {
    video_codec best = video_codec::unknown;
    int most = 0;
    for (std::size_t i = 0; i < sampled_codec_count; ++i) {
        if (s.structure[i] > most) {
            most = s.structure[i];
            best = sampled_codecs[i];
        }
    }
    return best;
}

int fitting_frames(const frame_sample& s, video_codec codec) {
    for (std::size_t i = 0; i < sampled_codec_count; ++i) {
        if (sampled_codecs[i] == codec) return s.fitting[i];
    }
    return -1;
}

bool same_audio_format(const audio_props& a, const audio_props& b) {
    return a.format_tag == b.format_tag && a.sample_rate == b.sample_rate && a.channels == b.channels;
}

const audio_frames_evidence* audio_evidence_of(const frame_evidence& e, int stream) {
    for (const audio_frames_evidence& a : e.audio) {
        if (a.stream == stream) return &a;
    }
    return nullptr;
}

namespace {

// The first probe_bytes bytes of a chunk's payload into `buffer`; returns
// how many there were.
std::size_t read_payload(byte_source& source, const stream_chunk& c, std::vector<unsigned char>& buffer) {
    buffer.resize(std::min<std::size_t>(c.size, probe_bytes));
    return copy_bytes(source, c.offset + 8, buffer.data(), buffer.size());
}

// The position of the next start code 00 00 01 at or after `from`, or
// `size` where there is none.
std::size_t start_code(const unsigned char* d, std::size_t size, std::size_t from) {
    for (std::size_t i = from; i + 3 <= size; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
    }
    return size;
}

// The setup headers a frame carries: for MPEG-4 Part 2 the visual object
// sequence, object and layer headers in front of the first VOP (with a
// layer header among them); for H.264 in start code form its sequence and
// picture parameter sets. Empty where the frame carries none.
std::vector<unsigned char> setup_headers(video_codec codec, const unsigned char* d, std::size_t size) {
    std::vector<unsigned char> out;
    if (codec == video_codec::mpeg4_part2) {
        std::size_t first = size;
        bool layer = false;
        for (std::size_t at = start_code(d, size, 0); at < size; at = start_code(d, size, at + 3)) {
            if (at + 3 >= size) break;
            unsigned char code = d[at + 3];
            if (code == 0xB6 || code == 0xB3) {  // a VOP or a group of VOPs: the picture begins
                if (layer && first < at) out.assign(d + first, d + at);
                break;
            }
            if (code == 0xB0 || code == 0xB5 || code <= 0x2F) {
                first = std::min(first, at);
                layer = layer || (code >= 0x20 && code <= 0x2F);
            }
        }
    } else if (codec == video_codec::h264) {
        bool sps = false;
        bool pps = false;
        for (std::size_t at = start_code(d, size, 0); at + 3 < size;) {
            std::size_t next = start_code(d, size, at + 3);
            unsigned type = d[at + 3] & 0x1F;
            if (type >= 1 && type <= 5) break;  // the first slice
            // A four-byte start code's leading zero belongs to the NAL
            // before; trailing zeros of a NAL are no part of it.
            std::size_t end = next;
            while (end > at + 3 && d[end - 1] == 0) --end;
            if (type == 7 || type == 8) {
                static const unsigned char prefix[] = {0, 0, 0, 1};
                out.insert(out.end(), prefix, prefix + 4);
                out.insert(out.end(), d + at + 3, d + end);
                (type == 7 ? sps : pps) = true;
            }
            at = next;
        }
        if (!sps || !pps) out.clear();
    }
    return out;
}

bool is_frame_of(const stream_chunk& c, int stream) {
    return c.stream == stream && c.kind == chunk_class::video_frame && c.size != 0;
}

// Whether the head of a frame holds an MPEG-4 video object layer header
// (start codes 00 00 01 20 to 2F) or an H.264 sequence parameter set (a
// NAL of type 7), the headers that tell a picture's size.
bool holds_setup_headers(const unsigned char* d, std::size_t size) {
    for (std::size_t at = start_code(d, size, 0); at + 3 < size; at = start_code(d, size, at + 3)) {
        const unsigned char code = d[at + 3];
        if ((code >= 0x20 && code <= 0x2F) || (code & 0x9F) == 0x07) return true;
    }
    return false;
}

bitstream_evidence read_bitstream(const avi_knowledge& k, byte_source& source, int stream, video_codec told) {
    bitstream_evidence e;
    e.props.codec = told;
    mpeg4_clock clock;
    std::vector<unsigned char> frame;
    std::vector<unsigned char> setup;
    video_codec setup_codec = video_codec::unknown;
    int probed = 0;
    int clocked = 0;
    int searched = 0;
    for (const stream_chunk& c : k.chunks) {
        if (!is_frame_of(c, stream)) continue;
        // Past the first frames, while no frame has told the picture size
        // (the header that says it was lost with the start of the file),
        // the search goes on at the key frames that carry setup headers:
        // only the head of each frame is read, and the whole frame where
        // that head holds them.
        const bool searching = probed >= probe_frames && (e.props.width == 0 || e.props.height == 0) &&
                               searched < search_frames;
        std::size_t got = 0;
        if (searching) {
            ++searched;
            frame.resize(std::min<std::size_t>(c.size, search_head_bytes));
            got = copy_bytes(source, c.offset + 8, frame.data(), frame.size());
            if (holds_setup_headers(frame.data(), got)) {
                got = read_payload(source, c, frame);
                if (probe_video_frame(frame.data(), got, e.props)) e.found = true;
                if (setup.empty() && (e.props.codec == video_codec::mpeg4_part2 || e.props.codec == video_codec::h264)) {
                    setup = setup_headers(e.props.codec, frame.data(), got);
                    setup_codec = e.props.codec;
                }
            }
        } else {
            got = read_payload(source, c, frame);
        }
        if (probed < probe_frames) {
            ++probed;
            if (probe_video_frame(frame.data(), got, e.props)) e.found = true;
            // The first frame may carry the setup headers before the codec
            // is known: look for both kinds until it is.
            for (video_codec codec : {video_codec::mpeg4_part2, video_codec::h264}) {
                if (!setup.empty() || (e.props.codec != video_codec::unknown && e.props.codec != codec)) continue;
                setup = setup_headers(codec, frame.data(), got);
                setup_codec = codec;
            }
        }
        // Encoders that leave the rate out of the VOL header still stamp
        // every VOP with its time.
        bool clock_wanted = e.props.codec == video_codec::mpeg4_part2 && e.props.rate_num == 0;
        if (clock_wanted && clocked < clock_frames) {
            if (clock.resolution == 0) clock.resolution = e.props.time_resolution;
            if (clock.resolution != 0) {
                mpeg4_clock_add(clock, frame.data(), got);
                ++clocked;
            }
        }
        bool complete = e.props.width != 0 && e.props.height != 0 && e.props.rate_num != 0;
        bool may_search = (e.props.width == 0 || e.props.height == 0) && searched < search_frames;
        // Past the probed and searched frames the properties hold as they
        // are: a clock that no layer header gave its resolution by then
        // never starts, and the frames behind would be read for nothing.
        const bool settled = probed >= probe_frames && !may_search;
        if (settled && clock_wanted && clock.resolution == 0) break;
        if ((settled || complete) && (!clock_wanted || clocked >= clock_frames)) break;
    }
    if (e.props.rate_num == 0 && clocked > 0) mpeg4_clock_rate(clock, e.clock_num, e.clock_den);
    if (setup_codec == e.props.codec) e.setup = std::move(setup);
    return e;
}

// The head of a sampled frame, kept to be read again against the setup
// headers.
struct sampled_head {
    std::vector<unsigned char> bytes;
    std::size_t size = 0;  // of the whole frame
};

bool read_whole_by_structure(video_codec codec) { return codec == video_codec::mjpeg || codec == video_codec::dv; }

frame_sample read_sample(const avi_knowledge& k, byte_source& source, int stream, std::vector<sampled_head>& heads) {
    frame_sample s;
    std::vector<unsigned char> frame;
    for (const stream_chunk& c : k.chunks) {
        if (!is_frame_of(c, stream)) continue;
        std::size_t got = read_payload(source, c, frame);
        for (std::size_t i = 0; i < sampled_codec_count; ++i) {
            s.fitting[i] += video_frame_kind(sampled_codecs[i], frame.data(), got) != frame_kind::unknown ? 1 : 0;
            const syntax_fit fit = frame_syntax_fit(sampled_codecs[i], frame.data(), got, c.size, nullptr, 0);
            s.structure[i] += fit != syntax_fit::none ? 1 : 0;
            // MJPEG and DV frames are read whole by their structure.
            if (read_whole_by_structure(sampled_codecs[i])) s.pictures[i] += fit == syntax_fit::pictures ? 1 : 0;
        }
        const std::size_t head = std::min(got, sample_head_bytes);
        heads.push_back({std::vector<unsigned char>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(head)), c.size});
        if (++s.frames == sample_frames) break;
    }
    return s;
}

// The sample's picture headers against the setup headers found: the
// bitstream's for its codec, a frame's own for every codec.
void read_pictures(frame_sample& s, const std::vector<sampled_head>& heads, const bitstream_evidence& bits) {
    for (std::size_t i = 0; i < sampled_codec_count; ++i) {
        if (read_whole_by_structure(sampled_codecs[i])) continue;
        const bool setup = bits.props.codec == sampled_codecs[i] && !bits.setup.empty();
        for (const sampled_head& h : heads) {
            const syntax_fit fit = frame_syntax_fit(sampled_codecs[i], h.bytes.data(), h.bytes.size(), h.size,
                                                    setup ? bits.setup.data() : nullptr, setup ? bits.setup.size() : 0);
            s.pictures[i] += fit == syntax_fit::pictures ? 1 : 0;
        }
    }
}

audio_frames_evidence read_audio_frames(const avi_knowledge& k, byte_source& source, int stream) {
    audio_frames_evidence a;
    a.stream = stream;
    std::vector<unsigned char> payload;
    bool found = false;
    audio_props first;
    for (const stream_chunk& c : k.chunks) {
        if (c.stream != stream || c.kind != chunk_class::audio || c.size == 0) continue;
        if (a.chunks.size() == static_cast<std::size_t>(audio_probe_chunks)) break;
        std::size_t got = read_payload(source, c, payload);
        audio_chunk_probe p;
        p.size = c.size;
        p.found = probe_audio_payload(payload.data(), got, p.props, &p.offset);
        a.chunks.push_back(p);
        if (!p.found) continue;
        if (!found) {
            first = p.props;
            found = true;
        } else if (!same_audio_format(p.props, first)) {
            break;
        }
    }
    return a;
}

// The samples of up to pcm_probe_chunks chunks of the stream, spread evenly
// over it, in file order.
void read_pcm_samples(const avi_knowledge& k, byte_source& source, audio_frames_evidence& a) {
    const std::size_t count = a.stream >= 0 && a.stream < avi_max_streams
                                  ? static_cast<std::size_t>(census_of(k).streams[static_cast<std::size_t>(a.stream)].audio_with_bytes)
                                  : 0;
    const std::size_t wanted = std::min<std::size_t>(count, pcm_probe_chunks);
    if (wanted == 0) return;
    unsigned char head[pcm_probe_head];
    std::size_t index = 0;
    std::size_t taken = 0;
    for (const stream_chunk& c : k.chunks) {
        if (c.stream != a.stream || c.kind != chunk_class::audio || c.size == 0) continue;
        // The taken-th of the wanted chunks is chunk taken * count / wanted.
        if (index++ != taken * count / wanted) continue;
        ++taken;
        const std::size_t got = copy_bytes(source, c.offset + 8, head, std::min<std::size_t>(c.size, sizeof head));
        add_pcm_chunk(a.pcm, head, got);
        if (taken == wanted) break;
    }
}

// The audio auxiliary data of the first of the stream's first frames that
// states it.
bool read_dv_audio(const avi_knowledge& k, byte_source& source, int stream, dv_audio_props& props) {
    std::vector<unsigned char> frame;
    int read = 0;
    for (const stream_chunk& c : k.chunks) {
        if (!is_frame_of(c, stream)) continue;
        frame.resize(std::min<std::size_t>(c.size, dv_probe_bytes));
        const std::size_t got = copy_bytes(source, c.offset + 8, frame.data(), frame.size());
        if (parse_dv_audio(frame.data(), got, props)) return true;
        if (++read == dv_probe_frames) break;
    }
    return false;
}

}  // namespace

bool describes_audio_whole(const stream_description* d) {
    if (d == nullptr || !d->has_format || d->format_cut) return false;
    wave_format_record w = parse_wave_format(d->format.data(), d->format.size());
    if (w.present < 16 || w.format_tag == 0 || w.channels == 0 || w.samples_per_sec == 0) return false;
    const stream_header_record& h = d->header;
    return h.has_rate() && h.present >= stream_header_record::full_size && check_audio_header(h, w).usable;
}

frame_evidence gather_frame_evidence(const avi_knowledge& k, byte_source& source, bool with_audio) {
    frame_evidence e;
    std::int64_t chunks = 0;
    e.video_stream = kept_video_stream(k, chunks);
    if (e.video_stream < 0) return e;
    std::vector<sampled_head> heads;
    e.sample = read_sample(k, source, e.video_stream, heads);
    // Where no header names the codec, the bitstream is read as the codec
    // most of the sample is built as, and not at all where it is built as
    // none: what it would state is no evidence.
    video_codec read_as = video_header_evidence(k, e.video_stream).codec;
    if (read_as == video_codec::unknown) read_as = most_followed_codec(e.sample);
    if (read_as != video_codec::unknown) e.bitstream = read_bitstream(k, source, e.video_stream, read_as);
    read_pictures(e.sample, heads, e.bitstream);

    const chunk_census census = census_of(k);
    for (int n = 0; n < avi_max_streams; ++n) {
        // A stream that its surviving header describes whole is planned
        // from that header: its frames are not looked at.
        if (!with_audio || census.streams[static_cast<std::size_t>(n)].audio_chunks == 0 || n == e.video_stream ||
            describes_audio_whole(surviving_stream(k, n, "auds"))) {
            continue;
        }
        e.audio.push_back(read_audio_frames(k, source, n));
    }
    for (audio_frames_evidence& a : e.audio) read_pcm_samples(k, source, a);
    if (!e.audio.empty() && e.bitstream.props.codec == video_codec::dv) {
        e.dv_audio_found = read_dv_audio(k, source, e.video_stream, e.dv_audio);
    }
    return e;
}
