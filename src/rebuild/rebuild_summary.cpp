/*
 * Turns the finished plan and the copy's counts into the text printed after a rebuild. Everything
 * is built as strings from records that are only read, so nothing is printed or changed here and
 * the caller decides where the text goes. The main function appends its lines in a fixed order,
 * from frames and repaired sizes through video and key frames to audio and what was set aside,
 * with small helpers for plurals, lists and grouping by source. The skipped total and the reasons
 * listed after it come from the same counters, so the two must be kept in step. Damaged places are
 * a separate text, made from the walk's knowledge alone.
 */
#include "rebuild/rebuild_summary.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "rebuild/rebuild_messages.h"

std::string rate_text(frame_rate rate) {
    // Guards the division below: a denominator of zero or less shows as "0".
    if (rate.den <= 0) return "0";
    // Thousandths, rounded half up, in integers so that 30000/1001 shows
    // as 29.97 on every host.
    std::int64_t milli = (static_cast<std::int64_t>(rate.num) * 2000 / rate.den + 1) / 2;
    // For 30000/1001 the doubled value is 59940, plus one and halved gives 29970: whole part 29,
    // rest 970.
    std::string text = std::to_string(milli / 1000);
    std::int64_t rest = milli % 1000;
    // Only a non-zero rest gets a fraction, so the loop that drops zeros stops at a fractional
    // digit and can't shorten a whole rate such as 30 to "3".
    if (rest != 0) {
        char digits[8];
        // Padding to three digits keeps the place value: a rest of 50 must become ".050", then
        // ".05", and not ".5".
        std::snprintf(digits, sizeof digits, ".%03" PRId64, rest);
        text += digits;
        while (text.back() == '0') text.pop_back();
    }
    return text;
}

namespace {

std::string count_text(std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}


// "640x272 and 23.976 fps from the stream header, XVID from the H.264 SPS;
// 30 fps: nothing in the file says otherwise": the properties grouped by
// where they came from, in the order of first mention.
// One property as the summary shows it: its text, where it came from and
// the option that gives it.
struct shown_property {
    std::string text;
    // Empty means that no source gave the property and it is a default.
    evidence from;
    // Printed only for a default, so a property that has a source may leave it empty.
    const char* option;
};

// Joins with commas and a final "and": three items give "a, b and c", two give "a and b", one
// stands alone and none gives an empty string.
std::string list_text(const std::vector<std::string>& items) {
    std::string list;
    for (std::size_t i = 0; i < items.size(); ++i) {
        list += i == 0 ? "" : i + 1 == items.size() ? " and " : ", ";
        list += items[i];
    }
    return list;
}

// `reference`: the --like file, empty for none; the fallback then says
// that it does not tell what the fallback stands for either.
std::string properties_text(const std::vector<shown_property>& props, const std::string& reference) {
    // A vector searched in order, not a map, so that the groups keep the order of first mention.
    // The pointers refer into `props`, which outlives them.
    std::vector<std::pair<evidence, std::vector<const shown_property*>>> groups;
    for (const shown_property& prop : props) {
        auto g = std::find_if(groups.begin(), groups.end(), [&prop](const auto& x) { return x.first == prop.from; });
        if (g == groups.end()) {
            groups.push_back({prop.from, {}});
            // The push may have moved the vector's storage, which makes the old iterator invalid,
            // so it is taken afresh.
            g = groups.end() - 1;
        }
        g->second.push_back(&prop);
    }
    // The fallback last, with the options that give what it stands for.
    std::stable_partition(groups.begin(), groups.end(), [](const auto& g) { return !g.first.empty(); });
    std::string out;
    for (const auto& [from, members] : groups) {
        std::vector<std::string> texts;
        std::vector<std::string> options;
        for (const shown_property* p : members) {
            texts.push_back(p->text);
            options.push_back(p->option);
        }
        // The default group comes last and is set off by a semicolon, because its own text holds a
        // colon and a parenthesis.
        if (!out.empty()) out += from.empty() ? "; " : ", ";
        // A lone default rate with no reference reads "30 fps by default: nothing in the file says
        // otherwise (--fps gives it, or --like FILE from a file made the same way)". With a
        // reference the hint at --like would be pointless, so its name is given as not telling
        // either.
        out += from.empty() ? list_text(texts) + " by default: nothing in the file says otherwise (" +
                                  list_text(options) + (options.size() == 1 ? " gives it" : " give them") +
                                  (reference.empty() ? ", or --like FILE from a file made the same way)"
                                                     : "; " + reference + " does not tell " +
                                                           (options.size() == 1 ? "it" : "them") + " either)")
                            : list_text(texts) + " from " + from;
    }
    return out;
}

}  // namespace

std::string fourcc_text(const char code[4]) {
    // Four zero bytes are BI_RGB, which has no letters to show.
    if (code[0] == 0 && code[1] == 0 && code[2] == 0 && code[3] == 0) return "uncompressed";
    // The code has no terminating NUL, so the length must be given.
    std::string text(code, 4);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::int64_t of_stream(const std::vector<std::int64_t>& counts, int stream) {
    // The sign is tested before the cast: -1, the mark for no stream, would otherwise become a
    // huge index.
    return stream >= 0 && static_cast<std::size_t>(stream) < counts.size() ? counts[static_cast<std::size_t>(stream)]
                                                                            : 0;
}

std::int64_t frames_header_lost(const rebuild_input& input, const copy_result& copy) {
    // With 5 chunks listed whose header is lost and 2 of them taken from their index entries, 3
    // remain lost.
    return of_stream(input.knowledge.lost_of_stream, input.plan.video.input_stream) - copy.from_index;
}

std::int64_t frames_skipped(const rebuild_input& input, const copy_result& copy) {
    const int stream = input.plan.video.input_stream;
    // Each term has its own phrase in the reasons of rebuild_summary; a cause added here needs one
    // there too, or the parts no longer add up to the total.
    return copy.damaged + copy.no_frame + copy.unreadable + copy.too_large + copy.input_shrank +
           of_stream(input.knowledge.truncated_of_stream, stream) + frames_header_lost(input, copy);
}

std::string rebuild_summary(const rebuild_input& input, const copy_result& copy, const std::string& output,
                            bool dry_run) {
    const video_choice& v = input.plan.video;
    std::string s = (dry_run ? "Would write " : "Wrote ") + output + ": " +
                    count_text(copy.frames, "video frame", "video frames");
    // Remarks on the frames written. Only the first says "of them": 3 empty and 2 filled give "(3
    // of them empty, as in the input; 2 empty where damage took pictures and left their sound)".
    std::vector<std::string> of_them;
    if (copy.empty > 0) of_them.push_back(std::to_string(copy.empty) + " of them empty, as in the input");
    if (copy.filled > 0) {
        of_them.push_back(std::to_string(copy.filled) + (copy.empty > 0 ? "" : " of them") +
                          " empty where damage took pictures and left their sound");
    }
    if (copy.from_index > 0) {
        of_them.push_back(std::to_string(copy.from_index) + (of_them.empty() ? " of them" : "") +
                          (copy.from_index == 1 ? " whose chunk header was lost" : " whose chunk headers were lost") +
                          ", taken from the index and whole by the codec");
    }
    for (std::size_t i = 0; i < of_them.size(); ++i) s += (i == 0 ? " (" : "; ") + of_them[i];
    if (!of_them.empty()) s += ")";
    const std::int64_t cut = of_stream(input.knowledge.truncated_of_stream, v.input_stream);
    const std::int64_t lost = frames_header_lost(input, copy);
    s += ", " + std::to_string(frames_skipped(input, copy)) + " skipped";
    // Causes with a count of zero are not named, so a full copy ends in "0 skipped." and a partial
    // one in, say, "4 skipped: 1 cut off, 3 damaged."
    std::vector<std::string> why;
    if (cut > 0) why.push_back(std::to_string(cut) + " cut off");
    if (lost > 0) why.push_back(std::to_string(lost) + " whose chunk header is lost (the index lists it)");
    if (copy.damaged > 0) why.push_back(std::to_string(copy.damaged) + " damaged");
    if (copy.no_frame > 0) why.push_back(std::to_string(copy.no_frame) + " not a frame of the codec");
    if (copy.unreadable > 0) why.push_back(std::to_string(copy.unreadable) + " unreadable");
    if (copy.too_large > 0) why.push_back(std::to_string(copy.too_large) + " too large for an AVI chunk");
    if (copy.input_shrank > 0) why.push_back(std::to_string(copy.input_shrank) + " lost as the input shrank");
    for (std::size_t i = 0; i < why.size(); ++i) s += (i == 0 ? ": " : ", ") + why[i];
    s += ".\n";

    const avi_knowledge& k = input.knowledge;
    if (k.sizes_from_index > 0 || k.sizes_from_neighbours > 0) {
        const std::int64_t n = k.sizes_from_index + k.sizes_from_neighbours;
        // Separate counts appear only where both sources helped: 3 and 2 give "the input's index
        // (3) and the chunk headers behind them (2)". With one source the total already says it.
        const bool both = k.sizes_from_index > 0 && k.sizes_from_neighbours > 0;
        std::vector<std::string> from;
        if (k.sizes_from_index > 0) {
            from.push_back("the input's index" + (both ? " (" + std::to_string(k.sizes_from_index) + ")" : ""));
        }
        if (k.sizes_from_neighbours > 0) {
            from.push_back(std::string("the chunk headers behind ") + (n == 1 ? "it" : "them") +
                           (both ? " (" + std::to_string(k.sizes_from_neighbours) + ")" : ""));
        }
        s += "Sizes: " + (n == 1 ? std::string("1 chunk's size field lied; its true size came from ")
                                 : std::to_string(n) + " chunks' size fields lied; their true sizes came from ") +
             list_text(from) + ".\n";
    }

    // A codec that nothing named is no default but unknown: the output
    // needs the option.
    const bool codec_unknown = v.fourcc_from.empty() && std::memcmp(v.fourcc, unknown_fourcc, 4) == 0;
    std::vector<shown_property> video = {{std::to_string(v.width) + "x" + std::to_string(v.height), v.size_from, "--size"},
                                         {rate_text(v.rate) + " fps", v.rate_from, "--fps"}};
    if (!codec_unknown) video.push_back({fourcc_text(v.fourcc), v.fourcc_from, "--fourcc"});
    // The codec setup data is named where the reference gave it: what the
    // input itself lost.
    const evidence& reference = input.plan.reference;
    // The option can be empty here because the source is known not to be, which keeps this entry
    // out of the default group.
    if (!reference.empty() && v.setup_from == reference) video.push_back({"its codec setup data", reference, ""});
    s += "Video: " + properties_text(video, reference);
    if (codec_unknown) {
        // Where size or rate is a default and there is no reference, properties_text has already
        // suggested --like, so the codec's hint doesn't repeat it.
        const bool like_named = v.size_from.empty() || v.rate_from.empty();  // by the default's words
        s += std::string("; the codec is unknown: no header names it and its frames show none for sure (--fourcc gives it") +
             (!reference.empty() ? "; " + reference + " does not tell it either)"
              : like_named       ? std::string(")")
                                 : std::string(", or --like FILE from a file made the same way)"));
    }
    s += ".\n";

    // What remains after the empty and filled frames and those flagged by the index was judged by
    // the frame's own bits: 100 frames less 3, 2 and 60 leave 35. The three groups are taken not
    // to overlap.
    std::int64_t from_bits = copy.frames - copy.empty - copy.filled - copy.keys_from_index;
    s += "Key frames: " + std::to_string(copy.keys) + " of " + std::to_string(copy.frames);
    // Tested first, since an unknown codec has no bitstream to read key frames from. Where the
    // index covers the frames (`from_bits` is 0), the codec doesn't matter and a later branch
    // speaks. Where neither source was used, the line gives the counts alone.
    if (v.codec == video_codec::unknown && from_bits > 0) {
        s += ", every frame the input's index does not flag counted as one: the codec's bitstream is unknown";
    } else if (copy.keys_from_index > 0 && from_bits > 0) {
        s += ", flagged by the input's index (" + std::to_string(copy.keys_from_index) + " frames) and read from the bitstream (" +
             std::to_string(from_bits) + ")";
    } else if (copy.keys_from_index > 0) {
        s += ", as the input's index flags them";
    } else if (from_bits > 0) {
        s += ", read from the bitstream";
    }
    s += ".\n";

    for (std::size_t i = 0; i < input.plan.audio.size(); ++i) {
        const audio_choice& a = input.plan.audio[i];
        // At least two digits, as in AVI chunk names: stream 1 shows as "01".
        char stream[8];
        std::snprintf(stream, sizeof stream, "%02d", a.input_stream);
        s += std::string("Audio ") + stream + ": ";
        if (a.output_stream >= 0) {
            // The copy's audio results are matched by position in the plan, not by stream number.
            // The list may be shorter than the plan, so each use of it checks the index first.
            const std::int64_t written = i < copy.audio.size() ? copy.audio[i].chunks : 0;
            s += a.format + (a.inferred ? " inferred from " : " from ") + a.format_from + ", " +
                 count_text(written, "chunk", "chunks");
            std::vector<std::string> lost;
            const std::int64_t cut_audio = of_stream(input.knowledge.truncated_of_stream, a.input_stream);
            const std::int64_t lost_audio = of_stream(input.knowledge.lost_of_stream, a.input_stream);
            if (cut_audio > 0) lost.push_back(std::to_string(cut_audio) + " cut off");
            if (lost_audio > 0) lost.push_back(std::to_string(lost_audio) + " whose chunk header is lost");
            if (i < copy.audio.size() && copy.audio[i].unreadable > 0) {
                lost.push_back(std::to_string(copy.audio[i].unreadable) + " unreadable");
            }
            if (i < copy.audio.size() && copy.audio[i].too_large > 0) {
                lost.push_back(std::to_string(copy.audio[i].too_large) + " too large for an AVI chunk");
            }
            if (i < copy.audio.size() && copy.audio[i].input_shrank > 0) {
                lost.push_back(std::to_string(copy.audio[i].input_shrank) + " lost as the input shrank");
            }
            if (!lost.empty()) s += " (" + list_text(lost) + " left out)";
            // Kept out of the parentheses above, as silent chunks are not among those left out.
            if (i < copy.audio.size() && copy.audio[i].silent > 0) {
                s += ", " + count_text(copy.audio[i].silent, "silent chunk", "silent chunks") +
                     " where damage took the sound and left the pictures";
            }
            if (a.start_from_video) s += ", its start set from the video before it";
            if (a.inferred) s += "; --audio-format CHANNELS:BITS:RATE gives another where it is wrong";
            s += ".\n";
        } else if (input.options_no_audio) {
            s += "left out as --no-audio asks (" + count_text(a.chunks, "chunk", "chunks") + ").\n";
        } else if (a.header_unplayable) {
            s += "left out: its stream header gives a format no player takes, and nothing else tells it (" +
                 count_text(a.chunks, "chunk", "chunks") + "); for PCM give --audio-format.\n";
        } else if (a.pcm_bits != 0) {
            // A channel count other than 1 is worded as stereo.
            s += "left out: its bytes read as " + std::to_string(a.pcm_bits) + "-bit " +
                 (a.pcm_channels == 1 ? "mono" : "stereo") + " PCM, but nothing tells its sample rate";
            // Without a known frame rate, --fps helps as well, because plan_rebuild can weigh the
            // bytes against it to find the sample rate. With the rate known and the sound still
            // left out, only --audio-format is offered.
            s += input.plan.video.rate_from.empty()
                     ? ", nor the video's frame rate that would (" + count_text(a.chunks, "chunk", "chunks") +
                           "); --fps or --audio-format gives it.\n"
                     : " (" + count_text(a.chunks, "chunk", "chunks") + "); for PCM give --audio-format.\n";
        } else {
            s += "left out: nothing tells its format (" + count_text(a.chunks, "chunk", "chunks") +
                 "); for PCM give --audio-format.\n";
        }
    }
    if (!input.plan.set_aside.empty()) {
        s += "Set aside as no player takes them: ";
        for (std::size_t i = 0; i < input.plan.set_aside.size(); ++i) {
            s += (i == 0 ? "" : "; ") + input.plan.set_aside[i];
        }
        s += ".\n";
    }
    return s;
}

std::string damaged_places_text(const avi_knowledge& k) {
    std::string s;
    char line[200];
    for (const skipped_stretch& place : k.stretches) {
        // The numbers are passed as text, so the message's format needs no width for 64-bit
        // integers; the length comes before the offset. A line longer than the buffer would be
        // cut, not overrun.
        std::snprintf(line, sizeof line, rebuild_msg::damaged_place, std::to_string(place.length).c_str(),
                      std::to_string(place.offset).c_str());
        s += line;
    }
    // The count may exceed the places kept in the list: 1005 counted with 1000 kept leaves 5 for
    // the closing line. The size is cast so that the subtraction stays signed.
    const std::int64_t unlisted = k.stretch_count - static_cast<std::int64_t>(k.stretches.size());
    if (unlisted > 0) {
        std::snprintf(line, sizeof line, rebuild_msg::more_damaged_places, std::to_string(unlisted).c_str());
        s += line;
    }
    return s;
}
