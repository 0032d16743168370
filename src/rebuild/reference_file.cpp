/*
 * Turns an already walked AVI file into a plan_reference and judges whether it is of any use.
 * read_reference gathers the knowledge, reference_of picks one header copy and takes its records,
 * and usable_reference decides the verdict. Failures come back in the result's problem field, with
 * the errno where reading failed.
 */
#include "rebuild/reference_file.h"

#include <algorithm>
#include <cstring>

#include "rebuild/frame_evidence.h"

namespace {

bool is_type(const stream_description& s, const char* type) {
    return s.has_header && s.header.has_type() && std::memcmp(s.header.type, type, 4) == 0;
}

// How much a header copy tells: a whole list first, then one with its
// "LIST hdrl", then the most streams.
bool better_copy(const header_copy& a, const header_copy& b) {
    // Each test decides only on a difference: a whole copy with one stream beats a damaged one
    // with three.
    if (a.damaged != b.damaged) return !a.damaged;
    if (a.found_hdrl != b.found_hdrl) return a.found_hdrl;
    return a.streams.size() > b.streams.size();
}

bool starts_as_avi(byte_source& source) {
    unsigned char head[12] = {};
    // Bytes 4 to 7, the RIFF size, are not compared; a source shorter than 12 bytes fails.
    return copy_bytes(source, 0, head, sizeof head) == sizeof head && std::memcmp(head, "RIFF", 4) == 0 &&
           std::memcmp(head + 8, "AVI ", 4) == 0;
}

}  // namespace

plan_reference reference_of(const avi_knowledge& k, const std::string& name) {
    plan_reference r;
    r.name = name;
    const header_copy* best = nullptr;
    for (const header_copy& copy : k.headers) {
        // Only a strictly better copy replaces the current one, so the earliest of equals stays.
        if (best == nullptr || better_copy(copy, *best)) best = &copy;
    }
    if (best == nullptr) return r;
    r.has_main_header = best->has_main_header;
    r.main = best->main;
    for (const stream_description& s : best->streams) {
        // Later video streams match neither branch and are dropped.
        if (is_type(s, "vids") && !r.has_video) {
            r.has_video = true;
            r.video = s;
        } else if (is_type(s, "auds")) {
            r.audio.push_back(s);
        }
    }
    return r;
}

bool usable_reference(const plan_reference& r) {
    const header_evidence h = header_evidence_of(r.has_video ? &r.video : nullptr, r.has_main_header ? &r.main : nullptr);
    // One known video property is enough, but a rate needs a nonzero scale too, and a main header
    // size needs both sides nonzero.
    const bool video = h.bitmap.has_dimensions() || h.code[0] != '\0' || h.codec == video_codec::raw ||
                       (h.stream != nullptr && h.stream->header.has_rate() && h.stream->header.rate != 0 &&
                        h.stream->header.scale != 0) ||
                       (h.main != nullptr && h.main->has_dimensions() && h.main->width != 0 && h.main->height != 0);
    return video || std::any_of(r.audio.begin(), r.audio.end(),
                                [](const stream_description& s) { return describes_audio_whole(&s); });
}

// The caller's source keeps the reduced size after this returns.
reference_file read_reference(byte_source& source, const std::string& name) {
    reference_file out;
    if (source.error != 0) {
        out.problem = reference_problem::unreadable;
        out.error = source.error;
        return out;
    }
    // Only its start: the header list comes before the frames.
    source.size = std::min(source.size, reference_read_bytes);
    const avi_knowledge k = gather_avi_knowledge(source);
    // The walk itself can hit a read error, so what it gathered is discarded here.
    if (source.error != 0) {
        out.problem = reference_problem::unreadable;
        out.error = source.error;
        return out;
    }
    out.reference = reference_of(k, name);
    // The setup headers its first frames carry, for a strf without them.
    const frame_evidence e = gather_frame_evidence(k, source, false);
    // usable_reference does not look at this setup, so it cannot make a reference usable alone.
    if (e.video_stream >= 0 && !e.bitstream.setup.empty()) {
        out.reference.frame_setup = e.bitstream.setup;
        out.reference.frame_setup_codec = e.bitstream.props.codec;
    }
    if (k.headers.empty() && !starts_as_avi(source)) {
        out.problem = reference_problem::not_avi;
    } else if (!usable_reference(out.reference)) {
        out.problem = reference_problem::no_header;
    }
    return out;
}

reference_file read_reference(const std::string& path) {
    byte_source source = open_byte_source(path);
    return read_reference(source, path);
}
