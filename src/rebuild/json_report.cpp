/*
 * Turns what the passes learned about each input into JSON text by building strings from the
 * inside out, with no document tree in between. Small helpers render single values as finished
 * JSON, and the object and array joiners paste those texts together unchanged, so a value has to
 * be quoted or escaped before it reaches them. json_input renders one outcome, writing null for
 * the sections whose source pointer or video stream is absent, and json_document wraps the
 * collected texts last. No state is kept between calls.
 */
#include "rebuild/json_report.h"

#include <cstdio>

#include "rebuild/rebuild_summary.h"

#ifndef AVISALVAGE_VERSION
// Has to be a string literal where the build defines it, since json_document passes it to
// json_string.
#define AVISALVAGE_VERSION "unknown"
#endif

namespace {

std::string number(std::int64_t n) { return std::to_string(n); }

std::string boolean(bool b) { return b ? "true" : "false"; }

// A string, or null where it is empty.
std::string string_or_null(const std::string& text) { return text.empty() ? "null" : json_string(text); }

// The members `name: value` joined into an object.
std::string object(const std::vector<std::pair<const char*, std::string>>& members) {
    // Only the names are quoted here. Each value goes in as it stands, so it must already be JSON:
    // the pair "stream" and "0" gives {"stream": 0}, while plain text would make the document
    // invalid. Members keep the order given, and an empty list gives {}.
    std::string s = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) s += ", ";
        s += json_string(members[i].first) + ": " + members[i].second;
    }
    return s + "}";
}

// Items are pasted in raw, as in object, so plain text goes through strings first. An empty list
// gives [].
std::string array(const std::vector<std::string>& items) {
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); ++i) s += (i > 0 ? ", " : "") + items[i];
    return s + "]";
}

std::vector<std::string> strings(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& t : texts) out.push_back(json_string(t));
    return out;
}

// The exact rate is a fraction held in a string, as a JSON number could not keep a ratio such as
// 24000/1001 exactly; fps_text carries the readable form beside it.
std::string video_object(const video_choice& v) {
    return object({{"stream", number(v.input_stream)},
                   {"fourcc", json_string(fourcc_text(v.fourcc))},
                   {"width", number(v.width)},
                   {"height", number(v.height)},
                   {"fps", json_string(std::to_string(v.rate.num) + "/" + std::to_string(v.rate.den))},
                   {"fps_text", json_string(rate_text(v.rate))},
                   {"size_from", string_or_null(v.size_from)},
                   {"rate_from", string_or_null(v.rate_from)},
                   {"fourcc_from", string_or_null(v.fourcc_from)},
                   {"setup_from", string_or_null(v.setup_from)}});
}

// Chunks of input stream `stream` cut off, not listed.
std::int64_t cut_off_of(const avi_knowledge& k, int stream) { return of_stream(k.truncated_of_stream, stream); }

// Needs a chosen video stream and a finished copy; json_input checks both before calling. The
// cut-off count comes from what was learned of the input, the other counts from the copy or from
// helpers given both.
std::string frames_object(const rebuild_input& in, const copy_result& copy) {
    const std::int64_t cut = cut_off_of(in.knowledge, in.plan.video.input_stream);
    const std::string skipped =
        object({{"total", number(frames_skipped(in, copy))},
                {"cut_off", number(cut)},
                {"header_lost", number(frames_header_lost(in, copy))},
                {"damaged", number(copy.damaged)},
                {"not_a_frame", number(copy.no_frame)},
                {"unreadable", number(copy.unreadable)},
                {"too_large", number(copy.too_large)},
                {"input_shrank", number(copy.input_shrank)}});
    return object({{"written", number(copy.frames)},
                   {"empty_in_input", number(copy.empty)},
                   {"filled", number(copy.filled)},
                   {"key", number(copy.keys)},
                   {"keys_from_index", number(copy.keys_from_index)},
                   {"skipped", skipped}});
}

// `copy` may be null, and the streams are then still listed from the plan. Entry i of the plan's
// audio is matched with entry i of the copy's, so both lists must keep the same order.
std::string audio_array(const rebuild_input& in, const copy_result* copy) {
    std::vector<std::string> streams;
    for (std::size_t i = 0; i < in.plan.audio.size(); ++i) {
        const audio_choice& a = in.plan.audio[i];
        const bool kept = a.output_stream >= 0;
        // The bounds test covers a copy result that lists fewer audio streams than the plan; the
        // counts taken from the copy are then 0.
        const bool copied = copy != nullptr && i < copy->audio.size();
        // Holds finished JSON, so this is the bare null literal, while a reason is quoted by
        // json_string.
        std::string left_out = "null";
        if (!kept) {
            // The --no-audio option is tested first, so it is the reason given even for a stream
            // whose format is also unplayable or unknown.
            left_out = json_string(in.options_no_audio ? "--no-audio"
                                   : a.header_unplayable ? "unplayable format"
                                                         : "unknown format");
        }
        streams.push_back(object({{"stream", number(a.input_stream)},
                                  {"kept", boolean(kept)},
                                  {"format", string_or_null(a.format)},
                                  {"format_from", string_or_null(a.format_from)},
                                  {"inferred", boolean(a.inferred)},
                                  {"chunks", number(a.chunks)},
                                  {"written", number(copied ? copy->audio[i].chunks : 0)},
                                  {"unreadable", number(copied ? copy->audio[i].unreadable : 0)},
                                  {"too_large", number(copied ? copy->audio[i].too_large : 0)},
                                  {"input_shrank", number(copied ? copy->audio[i].input_shrank : 0)},
                                  {"cut_off", number(cut_off_of(in.knowledge, a.input_stream))},
                                  {"header_lost", number(of_stream(in.knowledge.lost_of_stream, a.input_stream))},
                                  {"silent", number(copied ? copy->audio[i].silent : 0)},
                                  {"start_from_video", boolean(a.start_from_video)},
                                  {"left_out", left_out}}));
    }
    return array(streams);
}

// `places` is a separate count and not the length of `list`, which may hold fewer stretches.
std::string damage_object(const avi_knowledge& k) {
    std::vector<std::string> list;
    for (const skipped_stretch& place : k.stretches) {
        list.push_back(object({{"offset", number(place.offset)}, {"length", number(place.length)}}));
    }
    return object({{"bytes", number(k.skipped_bytes)},
                   {"places", number(k.stretch_count)},
                   {"list", array(list)},
                   {"sizes_from_index", number(k.sizes_from_index)},
                   {"sizes_from_neighbours", number(k.sizes_from_neighbours)}});
}

}  // namespace

std::string json_string(const std::string& text) {
    std::string s = "\"";
    // Read as unsigned char so that bytes from 0x80 up, as in UTF-8 text, are not negative and do
    // not fall into the control character branch below.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            s += escaped;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s + "\"";
}

std::string json_input(const input_outcome& o) {
    const rebuild_input* in = o.learned;
    // Also guards the later uses of `in`: it is true only where `in` is not null, so the video and
    // frames members can dereference it without a test of their own.
    const bool has_video = in != nullptr && in->plan.video.input_stream >= 0;
    const std::string unreadable =
        object({{"bytes", number(o.unreadable.skipped_bytes)},
                {"first_offset", o.unreadable.first_offset >= 0 ? number(o.unreadable.first_offset) : "null"}});
    // Audio needs only `in`, as audio_array accepts a null copy, whereas frames is null without
    // one. A run that copies nothing thus still reports its streams and damage.
    return object({{"input", json_string(o.input)},
                   {"output", string_or_null(o.output)},
                   {"written", boolean(o.written)},
                   {"status", number(o.status)},
                   {"error", string_or_null(o.error)},
                   {"video", has_video ? video_object(in->plan.video) : "null"},
                   {"frames", has_video && o.copy != nullptr ? frames_object(*in, *o.copy) : "null"},
                   {"audio", in != nullptr ? audio_array(*in, o.copy) : "null"},
                   {"set_aside", in != nullptr ? array(strings(in->plan.set_aside)) : "null"},
                   {"damage", in != nullptr ? damage_object(in->knowledge) : "null"},
                   {"unreadable", unreadable},
                   {"input_changed", boolean(o.input_changed)}});
}

// `inputs` holds objects already rendered by json_input, so they go to array directly; passing
// them through strings would turn each into a quoted string. The document ends with a newline.
std::string json_document(const std::vector<std::string>& inputs, bool dry_run, int status) {
    return object({{"program", json_string("avirebuild")},
                   {"version", json_string(AVISALVAGE_VERSION)},
                   {"dry_run", boolean(dry_run)},
                   {"status", number(status)},
                   {"inputs", array(inputs)}}) +
           "\n";
}
