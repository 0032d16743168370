#include "rebuild/audio_plan.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "avi/avi_records.h"
#include "base/little_endian.h"
#include "rebuild/header_bounds.h"
#include "rebuild/pcm_inference.h"
#include "rebuild/sound_rate.h"

namespace {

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

// 4, 2 or 1: the largest that divides the size of every chunk of the stream.
std::uint32_t chunk_multiple(const avi_knowledge& k, int stream) {
    std::uint32_t m = 4;
    for (const stream_chunk& c : k.chunks) {
        if (c.kind != chunk_class::audio || c.stream != stream) continue;
        while (c.size % m != 0) m /= 2;
    }
    return m;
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

}  // namespace

bool pcm_left_out(const frame_evidence& e, const rebuild_plan& plan) {
    return std::any_of(plan.audio.begin(), plan.audio.end(), [&e](const audio_choice& a) {
        const audio_frames_evidence* probes = audio_evidence_of(e, a.input_stream);
        return a.output_stream < 0 && probes != nullptr && pcm_layout_of(probes->pcm).bits != 0;
    });
}

void plan_audio(const avi_knowledge& k, const frame_evidence& e, const plan_overrides& o, rebuild_plan& plan) {
    const chunk_census census = census_of(k);
    std::vector<std::int64_t> count(avi_max_streams, 0);
    std::vector<std::uint32_t> largest(avi_max_streams, 0);
    for (std::size_t n = 0; n < count.size(); ++n) {
        count[n] = census.streams[n].audio_chunks;
        largest[n] = census.streams[n].largest_audio;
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
