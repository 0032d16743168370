#include "rebuild/rebuild_tool.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "base/console_message.h"
#include "base/output_guard.h"
#include "base/platform.h"

#ifndef AVISALVAGE_VERSION
#define AVISALVAGE_VERSION "unknown"
#endif

namespace {

// A whole number of decimal digits only (no sign, no spaces) from 1 to
// `max`.
bool parse_count(const std::string& text, std::int64_t max, std::int64_t& value) {
    if (text.empty()) return false;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > max) return false;
    }
    if (v < 1) return false;
    value = v;
    return true;
}

std::int64_t gcd(std::int64_t a, std::int64_t b) {
    while (b != 0) {
        std::int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

std::string printed(const char* format, const std::string& value) {
    char line[512];
    std::snprintf(line, sizeof line, format, value.c_str());
    return line;
}

parsed_command usage_error(std::string text) {
    parsed_command c;
    c.command = rebuild_command::usage_error;
    c.error = std::move(text);
    return c;
}

// The long options that take a value.
bool takes_value(const std::string& name) {
    return name == "--fps" || name == "--size" || name == "--fourcc" || name == "--audio-format";
}

}  // namespace

bool parse_frame_rate(const std::string& text, frame_rate& rate) {
    constexpr std::int64_t max = 0x7FFFFFFF;
    std::size_t slash = text.find('/');
    std::int64_t num = 0;
    std::int64_t den = 1;
    if (!parse_count(text.substr(0, slash), max, num)) return false;
    if (slash != std::string::npos && !parse_count(text.substr(slash + 1), max, den)) return false;
    std::int64_t g = gcd(num, den);
    rate.num = static_cast<std::int32_t>(num / g);
    rate.den = static_cast<std::int32_t>(den / g);
    return true;
}

bool parse_picture_size(const std::string& text, std::int32_t& width, std::int32_t& height) {
    std::size_t x = text.find_first_of("xX");
    if (x == std::string::npos) return false;
    std::int64_t w = 0;
    std::int64_t h = 0;
    if (!parse_count(text.substr(0, x), 65535, w) || !parse_count(text.substr(x + 1), 65535, h)) return false;
    width = static_cast<std::int32_t>(w);
    height = static_cast<std::int32_t>(h);
    return true;
}

bool parse_fourcc(const std::string& text) {
    if (text.size() != 4) return false;
    for (char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

bool parse_audio_format(const std::string& text, std::int32_t& channels, std::int32_t& bits, std::int32_t& rate) {
    std::size_t first = text.find(':');
    std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) return false;
    std::int64_t c = 0;
    std::int64_t b = 0;
    std::int64_t r = 0;
    if (!parse_count(text.substr(0, first), 16, c) || !parse_count(text.substr(first + 1, second - first - 1), 32, b) ||
        !parse_count(text.substr(second + 1), 768000, r)) {
        return false;
    }
    if ((b != 8 && b != 16 && b != 24 && b != 32) || r < 1000) return false;
    channels = static_cast<std::int32_t>(c);
    bits = static_cast<std::int32_t>(b);
    rate = static_cast<std::int32_t>(r);
    return true;
}

std::string rate_text(frame_rate rate) {
    if (rate.den <= 0) return "0";
    // Thousandths, rounded half up, in integers so that 30000/1001 shows
    // as 29.97 on every host.
    std::int64_t milli = (static_cast<std::int64_t>(rate.num) * 2000 / rate.den + 1) / 2;
    std::string text = std::to_string(milli / 1000);
    std::int64_t rest = milli % 1000;
    if (rest != 0) {
        char digits[8];
        std::snprintf(digits, sizeof digits, ".%03" PRId64, rest);
        text += digits;
        while (text.back() == '0') text.pop_back();
    }
    return text;
}

parsed_command parse_rebuild_args(const std::vector<std::string>& args) {
    parsed_command c;
    c.command = rebuild_command::run;
    std::vector<std::string> operands;
    bool options_ended = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (options_ended || a.size() < 2 || a[0] != '-') {
            operands.push_back(a);
            continue;
        }
        if (a == "--") {
            options_ended = true;
            continue;
        }
        if (a == "-q") {
            c.options.quiet = true;
            continue;
        }
        if (a.compare(0, 2, "--") != 0) return usage_error(printed(rebuild_msg::unknown_option, a));

        std::size_t eq = a.find('=');
        std::string name = a.substr(0, eq);
        bool inline_value = eq != std::string::npos;
        if (name == "--help" || name == "--version" || name == "--quiet" || name == "--no-audio") {
            if (inline_value) return usage_error(printed(rebuild_msg::takes_no_value, name));
            if (name == "--help") return parsed_command{rebuild_command::help, {}, {}};
            if (name == "--version") return parsed_command{rebuild_command::version, {}, {}};
            if (name == "--no-audio") {
                c.options.video.no_audio = true;
                continue;
            }
            c.options.quiet = true;
            continue;
        }
        if (!takes_value(name)) return usage_error(printed(rebuild_msg::unknown_option, name));
        std::string value;
        if (inline_value) {
            value = a.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return usage_error(printed(rebuild_msg::needs_value, name));
        }
        plan_overrides& o = c.options.video;
        if (name == "--fps") {
            if (!parse_frame_rate(value, o.fps)) return usage_error(printed(rebuild_msg::bad_fps, value));
            o.fps_given = true;
        } else if (name == "--size") {
            if (!parse_picture_size(value, o.width, o.height)) {
                return usage_error(printed(rebuild_msg::bad_size, value));
            }
            o.size_given = true;
        } else if (name == "--audio-format") {
            if (!parse_audio_format(value, o.audio_channels, o.audio_bits, o.audio_rate)) {
                return usage_error(printed(rebuild_msg::bad_audio_format, value));
            }
            o.audio_format_given = true;
        } else {
            if (!parse_fourcc(value)) return usage_error(printed(rebuild_msg::bad_fourcc, value));
            o.fourcc = value;
        }
    }
    if (operands.empty()) return usage_error(rebuild_msg::missing_operands);
    if (operands.size() == 1) return usage_error(printed(rebuild_msg::missing_output, operands[0]));
    if (operands.size() > 2) return usage_error(printed(rebuild_msg::extra_operand, operands[2]));
    c.options.input = operands[0];
    c.options.output = operands[1];
    return c;
}


namespace {

// The bytes of a chunk's payload: straight from the source's window where
// it holds them, else copied into `buffer`. Null when the input fails
// under them.
const unsigned char* payload(byte_source& source, const stream_chunk& c, std::vector<unsigned char>& buffer) {
    if (c.size == 0) return buffer.data();
    byte_span span = bytes_at(source, c.offset + 8, c.size);
    if (span.length >= c.size) return span.data;
    buffer.resize(c.size);
    if (copy_bytes(source, c.offset + 8, buffer.data(), c.size) != c.size) return nullptr;
    return buffer.data();
}

// The sound as the measure of the video: where damage took a stretch of
// video and left the sound of the same time, empty frames take the place
// of the pictures lost, so that the pictures after the hole play with
// their sound. How far the sound runs ahead of the pictures in the input's
// own interleave is learnt before the first hole.
struct sound_clock {
    int audio = -1;       // the plan's audio stream that keeps time, -1 for none
    double time = 0;      // seconds of that stream's chunks written, its start included
    double lead_sum = 0;  // how far the sound ran ahead of the pictures before any hole,
    std::int64_t leads = 0;  // summed over this many of its chunks
    double last = 0;      // the length of its last chunk, in seconds
    bool started = false; // a chunk of that stream was written
    bool undated = false; // nothing in the input dates that stream
    bool hole = false;    // the walk has resynchronised since
    // Empty frames that may still be added: no more than the input has
    // video chunks, so that a header of absurd rates cannot make a file of
    // nothing but them.
    std::int64_t budget = 0;
};

vavi_add_result add_empty_frames(vavi_writer& writer, sound_clock& clock, double frames, copy_result& r);

// Before a chunk of the clock's stream: before any hole, learns the lead;
// after one, fills the video with empty frames until the lead is back to
// within half a frame of what it was.
vavi_add_result fill_video(vavi_writer& writer, sound_clock& clock, copy_result& r, double frame_time) {
    const double ahead = clock.time - static_cast<double>(r.frames) * frame_time;
    clock.started = true;
    if (!clock.hole) {
        clock.lead_sum += ahead;
        clock.leads += 1;
        return vavi_add_result::added;
    }
    const double lead = clock.leads > 0 ? clock.lead_sum / static_cast<double>(clock.leads) : 0;
    return add_empty_frames(writer, clock, (ahead - lead) / frame_time + 0.5, r);
}

// Adds `frames` empty frames, rounded down, as far as the budget goes.
vavi_add_result add_empty_frames(vavi_writer& writer, sound_clock& clock, double frames, copy_result& r) {
    static const unsigned char none[1] = {0};
    if (!(frames >= 1)) return vavi_add_result::added;  // also for NaN
    std::int64_t count = frames < static_cast<double>(clock.budget) ? static_cast<std::int64_t>(frames) : clock.budget;
    clock.budget -= count;
    for (; count > 0; --count) {
        vavi_add_result added = vavi_add_chunk(writer, 0, none, 0, false);
        if (added != vavi_add_result::added) return added;
        r.frames += 1;
        r.filled += 1;
    }
    return vavi_add_result::added;
}

// Before the first picture, where undated sound came first: a muxer that
// orders chunks by time wrote the sound up to the picture's moment, so the
// pictures start that much later, less half the last sound chunk.
vavi_add_result delay_video(vavi_writer& writer, sound_clock& clock, copy_result& r, double frame_time) {
    if (!clock.undated || !clock.started || r.frames > 0) return vavi_add_result::added;
    return add_empty_frames(writer, clock, (clock.time - clock.last / 2) / frame_time + 0.5, r);
}

copy_outcome outcome_of(vavi_add_result added) {
    return added == vavi_add_result::size_limit      ? copy_outcome::size_limit
           : added == vavi_add_result::frame_limit   ? copy_outcome::frame_limit
           : added == vavi_add_result::out_of_memory ? copy_outcome::out_of_memory
                                                     : copy_outcome::chunk_refused;
}

// An audio stream that nothing dates starts where the video stood when its
// first chunk came: after `frames` frames. A muxer that orders chunks by
// time writes the pictures up to the sound's moment first, one more where
// pictures are reordered, so the sound began one to two frames before:
// the middle of that is taken. In the audio stream's own units.
void set_start_from_video(avi_stream_header& audio, frame_rate video, std::int64_t frames) {
    if (frames <= 1 || audio.scale <= 0 || video.num <= 0) return;
    const double seconds = (static_cast<double>(frames) - 1.5) * video.den / video.num;
    const double units = seconds * audio.rate / audio.scale;
    audio.start = static_cast<std::int32_t>(std::min(units + 0.5, 2147483647.0));
}

}  // namespace

copy_result copy_chunks(byte_source& source, const rebuild_input& input, vavi_writer& writer) {
    copy_result r;
    const rebuild_plan& plan = input.plan;
    const video_choice& video = plan.video;
    std::vector<unsigned char> buffer(1);
    r.audio.resize(plan.audio.size());
    // The audio stream of each input stream number, by its index in plan.audio.
    std::vector<int> audio_of(100, -1);
    for (std::size_t i = 0; i < plan.audio.size(); ++i) {
        if (plan.audio[i].output_stream >= 0) audio_of[static_cast<std::size_t>(plan.audio[i].input_stream)] = static_cast<int>(i);
    }
    // The first audio stream kept is the clock that holes in the video are
    // measured against: see fill_video.
    sound_clock clock;
    for (std::size_t i = 0; i < plan.audio.size() && clock.audio < 0; ++i) {
        if (plan.audio[i].output_stream >= 0) {
            clock.audio = static_cast<int>(i);
            clock.undated = plan.audio[i].start_from_video;
            clock.budget = video.chunks;
        }
    }
    const double frame_time = static_cast<double>(video.rate.den) / video.rate.num;
    for (const stream_chunk& c : input.knowledge.chunks) {
        clock.hole = clock.hole || (c.resynced && clock.started);
        const bool audio = c.kind == chunk_class::audio && c.stream < audio_of.size() && audio_of[c.stream] >= 0;
        if (!audio && (c.kind != chunk_class::video_frame || c.stream != video.input_stream)) continue;
        // A signal stops the copy between frames; the file is completed
        // with those before.
        if (int signal = platform::interrupt_signal(); signal != 0) {
            r.outcome = copy_outcome::interrupted;
            r.signal = signal;
            break;
        }
        r.at_chunk += 1;
        const unsigned char* data = payload(source, c, buffer);
        if (audio) {
            const std::size_t a = static_cast<std::size_t>(audio_of[c.stream]);
            if (data == nullptr) {
                r.audio[a].unreadable += 1;
                continue;
            }
            const int out = plan.audio[a].output_stream;
            const avi_stream_header& header = writer.streams[static_cast<std::size_t>(out)].header;
            if (r.audio[a].chunks == 0 && plan.audio[a].start_from_video) {
                set_start_from_video(writer.streams[static_cast<std::size_t>(out)].header, video.rate, r.frames);
            }
            vavi_add_result added = vavi_add_result::added;
            if (static_cast<int>(a) == clock.audio) {
                if (r.audio[a].chunks == 0) clock.time = static_cast<double>(header.start) * header.scale / header.rate;
                added = fill_video(writer, clock, r, frame_time);
                clock.last = header.sample_size > 0
                                 ? static_cast<double>(c.size / static_cast<std::uint32_t>(header.sample_size)) *
                                       header.scale / header.rate
                                 : static_cast<double>(header.scale) / header.rate;
                clock.time += clock.last;
            }
            if (added == vavi_add_result::added) {
                added = vavi_add_chunk(writer, out, data, static_cast<std::int32_t>(c.size), true);
            }
            if (added != vavi_add_result::added) {
                r.outcome = outcome_of(added);
                break;
            }
            r.audio[a].chunks += 1;
            if (writer.out.error != 0) break;
            continue;
        }
        if (data == nullptr) {
            r.unreadable += 1;
            continue;
        }
        frame_check f = check_video_frame(video.codec, data, c.size, c.key, c.loose_end);
        if (f.verdict == frame_verdict::damaged) {
            r.damaged += 1;
            continue;
        }
        if (f.verdict == frame_verdict::no_frame) {
            r.no_frame += 1;
            continue;
        }
        vavi_add_result added = delay_video(writer, clock, r, frame_time);
        if (added == vavi_add_result::added) {
            added = vavi_add_chunk(writer, 0, data, static_cast<std::int32_t>(c.size), f.key);
        }
        if (added != vavi_add_result::added) {
            r.outcome = outcome_of(added);
            break;
        }
        r.frames += 1;
        r.empty += f.verdict == frame_verdict::empty ? 1 : 0;
        r.keys += f.key ? 1 : 0;
        r.keys_from_index += f.key_from_bitstream || f.verdict == frame_verdict::empty ? 0 : 1;
        // A full disk will not empty itself.
        if (writer.out.error != 0) break;
    }
    return r;
}

namespace {

std::string count_text(std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string fourcc_text(const char code[4]) {
    if (code[0] == 0 && code[1] == 0 && code[2] == 0 && code[3] == 0) return "uncompressed";
    std::string text(code, 4);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// "640x272 and 23.976 fps from the stream header, XVID from the H.264 SPS;
// 30 fps: nothing in the file says otherwise": the properties grouped by
// where they came from, in the order of first mention.
std::string properties_text(const std::vector<std::pair<std::string, evidence>>& props) {
    std::vector<std::pair<evidence, std::vector<std::string>>> groups;
    for (const auto& prop : props) {
        const std::string& text = prop.first;
        const evidence& from = prop.second;
        auto g = std::find_if(groups.begin(), groups.end(), [&from](const auto& x) { return x.first == from; });
        if (g == groups.end()) {
            groups.push_back({from, {}});
            g = groups.end() - 1;
        }
        g->second.push_back(text);
    }
    // The fallback last.
    std::stable_partition(groups.begin(), groups.end(), [](const auto& g) { return !g.first.empty(); });
    std::string out;
    for (const auto& [from, texts] : groups) {
        std::string list;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            list += i == 0 ? "" : i + 1 == texts.size() ? " and " : ", ";
            list += texts[i];
        }
        if (!out.empty()) out += from.empty() ? "; " : ", ";
        out += from.empty() ? list + " by default: nothing in the file says otherwise" : list + " from " + from;
    }
    return out;
}

}  // namespace

std::string rebuild_summary(const rebuild_input& input, const copy_result& copy, const std::string& output) {
    const video_choice& v = input.plan.video;
    std::string s = "Wrote " + output + ": " + count_text(copy.frames, "video frame", "video frames");
    if (copy.empty > 0 || copy.filled > 0) {
        std::vector<std::string> empties;
        if (copy.empty > 0) empties.push_back(std::to_string(copy.empty) + " of them empty, as in the input");
        if (copy.filled > 0) {
            empties.push_back(std::to_string(copy.filled) + (copy.empty > 0 ? "" : " of them") +
                              " empty where damage took pictures and left their sound");
        }
        s += " (" + empties[0] + (empties.size() > 1 ? "; " + empties[1] : "") + ")";
    }
    const std::vector<std::int64_t>& cut_of = input.knowledge.truncated_of_stream;
    std::int64_t cut = v.input_stream >= 0 && static_cast<std::size_t>(v.input_stream) < cut_of.size()
                           ? cut_of[static_cast<std::size_t>(v.input_stream)]
                           : 0;
    std::int64_t skipped = copy.damaged + copy.no_frame + copy.unreadable + cut;
    s += ", " + std::to_string(skipped) + " skipped";
    std::vector<std::string> why;
    if (cut > 0) why.push_back(std::to_string(cut) + " cut off");
    if (copy.damaged > 0) why.push_back(std::to_string(copy.damaged) + " damaged");
    if (copy.no_frame > 0) why.push_back(std::to_string(copy.no_frame) + " not a frame of the codec");
    if (copy.unreadable > 0) why.push_back(std::to_string(copy.unreadable) + " unreadable");
    for (std::size_t i = 0; i < why.size(); ++i) s += (i == 0 ? ": " : ", ") + why[i];
    s += ".\n";

    s += "Video: " +
         properties_text({{std::to_string(v.width) + "x" + std::to_string(v.height), v.size_from},
                          {rate_text(v.rate) + " fps", v.rate_from},
                          {fourcc_text(v.fourcc), v.fourcc_from}}) +
         ".\n";

    std::int64_t from_bits = copy.frames - copy.empty - copy.filled - copy.keys_from_index;
    s += "Key frames: " + std::to_string(copy.keys) + " of " + std::to_string(copy.frames);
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
        char stream[8];
        std::snprintf(stream, sizeof stream, "%02d", a.input_stream);
        s += std::string("Audio ") + stream + ": ";
        if (a.output_stream >= 0) {
            const std::int64_t written = i < copy.audio.size() ? copy.audio[i].chunks : 0;
            s += a.format + " from " + a.format_from + ", " + count_text(written, "chunk", "chunks");
            if (i < copy.audio.size() && copy.audio[i].unreadable > 0) {
                s += " (" + std::to_string(copy.audio[i].unreadable) + " unreadable left out)";
            }
            if (a.start_from_video) s += ", its start set from the video before it";
            s += ".\n";
        } else if (input.options_no_audio) {
            s += "left out as --no-audio asks (" + count_text(a.chunks, "chunk", "chunks") + ").\n";
        } else {
            s += "left out: nothing tells its format (" + count_text(a.chunks, "chunk", "chunks") +
                 "); for PCM give --audio-format.\n";
        }
    }
    return s;
}

namespace {

// Where the messages go: notes and the summary to `out` (notes only when
// not quiet), failures to `err`. Each line leaves the process at once, so
// that what was said is out before the next step that can fail.
struct console {
    std::FILE* out;
    std::FILE* err;
    bool quiet;

    console_streams streams() const { return {out, err}; }
    void note(const std::string& text) const {
        if (!quiet) say(out, "%s", text.c_str());
    }
    void summary(const std::string& text) const { say(out, "%s", text.c_str()); }
    void fail(const std::string& text) const { say(err, "%s: %s\n", rebuild_msg::program, text.c_str()); }
};

std::string printed2(const char* format, const std::string& a, const std::string& b) {
    char line[1024];
    std::snprintf(line, sizeof line, format, a.c_str(), b.c_str());
    return line;
}

// The input, opened and checked before anything else is touched, and read
// by position in both passes through `source`.
struct opened_input {
    platform::file_handle file;
    byte_source source;
};

bool open_input(opened_input& in, const rebuild_options& o, const console& con) {
    guard_result g = check_input_path(o.input);
    if (!g.refused()) {
        errno = 0;
        in.file = platform::open_file(o.input, "rb");
        if (!in.file) {
            con.fail(printed2(rebuild_msg::cannot_open_input, o.input, std::strerror(errno != 0 ? errno : ENOENT)));
            return false;
        }
        g = guard_input(in.file.get());
    }
    // An early answer about the output, before the long first pass.
    if (!g.refused()) g = check_output_path(in.file.get(), o.output, con.streams());
    print_refusal(con.err, rebuild_refusals, g, o.input, o.output);
    if (g.refused()) return false;
    in.source = file_byte_source(in.file.get());
    if (in.source.error != 0) {
        // A folder opens on some systems and has no size to read by.
        int error = platform::kind_of_file(in.file.get()) == platform::file_kind::directory ? EISDIR : in.source.error;
        con.fail(printed2(rebuild_msg::cannot_read_input, o.input, std::strerror(error)));
        return false;
    }
    return true;
}

void note_damage(const avi_knowledge& k, const console& con) {
    if (k.resyncs == 0) return;
    char line[200];
    std::snprintf(line, sizeof line, rebuild_msg::damage_note, std::to_string(k.skipped_bytes).c_str(),
                  std::to_string(k.resyncs).c_str(), k.resyncs == 1 ? "" : "s");
    con.note(line);
}

// The unreadable stretches of the input, read as NUL bytes: said at the
// end, for a status of 1.
bool report_damage(const rebuild_options& o, const byte_source& source, const console& con) {
    const read_damage& d = source.damage;
    if (d.skipped_bytes == 0) return false;
    char line[1024];
    std::snprintf(line, sizeof line, rebuild_msg::unreadable, std::to_string(d.skipped_bytes).c_str(),
                  o.input.c_str(), std::to_string(d.first_offset).c_str(), std::strerror(d.first_errno));
    con.fail(line);
    return true;
}

// The exit status of a copy that gave `copy`, with its message.
int report_copy(const copy_result& copy, const rebuild_options& o, const byte_source& source, const console& con) {
    int status = report_damage(o, source, con) ? 1 : 0;
    if (source.error != 0) {
        con.fail(printed2(rebuild_msg::cannot_read_input, o.input, std::strerror(source.error)));
        status = 1;
    }
    switch (copy.outcome) {
        case copy_outcome::completed:
            return status;
        case copy_outcome::write_failed:
            con.fail(printed2(rebuild_msg::cannot_write_output, o.output, std::strerror(copy.error)));
            return 1;
        case copy_outcome::size_limit:
            con.fail(rebuild_msg::size_limit);
            return 1;
        case copy_outcome::frame_limit:
            con.fail(rebuild_msg::frame_limit);
            return 1;
        case copy_outcome::out_of_memory:
            con.fail(rebuild_msg::out_of_memory);
            return 1;
        case copy_outcome::chunk_refused:
            con.fail(rebuild_msg::chunk_refused);
            return 1;
        case copy_outcome::interrupted:
            con.fail(rebuild_msg::interrupted_copying);
            return 128 + copy.signal;
    }
    return 1;
}

int rebuild(const rebuild_options& o, const console& con) {
    opened_input in;
    if (!open_input(in, o, con)) return 1;

    rebuild_input input = learn_input(in.source, o.video);
    if (int signal = platform::interrupt_signal(); signal != 0) {
        con.fail(printed(rebuild_msg::interrupted_reading, o.input));
        return 128 + signal;
    }
    note_damage(input.knowledge, con);
    if (input.plan.video.input_stream < 0) {
        if (in.source.error != 0) {
            con.fail(printed2(rebuild_msg::cannot_read_input, o.input, std::strerror(in.source.error)));
        }
        report_damage(o, in.source, con);
        con.fail(printed(rebuild_msg::no_frames, o.input));
        return 1;
    }

    // The output, opened without truncating, checked and locked, and only
    // then emptied.
    guarded_output out = open_guarded_output(in.file.get(), o.output, con.streams());
    if (out.result.refused()) {
        print_refusal(con.err, rebuild_refusals, out.result, o.input, o.output);
        return 1;
    }
    errno = 0;
    std::unique_ptr<vavi_writer> writer = vavi_open_streams(out_stream_on(std::move(out.file)), input.plan.layout);
    if (!writer) {
        con.fail(errno == ENOMEM ? std::string(rebuild_msg::out_of_memory_nothing)
                                 : printed2(rebuild_msg::cannot_create_output, o.output, std::strerror(errno)));
        return 1;
    }

    copy_result copy = copy_chunks(in.source, input, *writer);
    int write_error = vavi_close(std::move(writer));
    if (write_error != 0) {
        copy.outcome = copy_outcome::write_failed;
        copy.error = write_error;
    }
    // A file that could not be written whole holds no frames to speak of.
    if (copy.outcome != copy_outcome::write_failed) con.summary(rebuild_summary(input, copy, o.output));
    return report_copy(copy, o, in.source, con);
}

}  // namespace

int run_rebuild_tool(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    parsed_command command = parse_rebuild_args(args);
    switch (command.command) {
        case rebuild_command::help:
            say(out, "%s", rebuild_msg::help);
            return 0;
        case rebuild_command::version:
            say(out, rebuild_msg::version, AVISALVAGE_VERSION);
            return 0;
        case rebuild_command::usage_error:
            say(err, "%s: %s\n%s", rebuild_msg::program, command.error.c_str(), rebuild_msg::usage_hint);
            return 2;
        case rebuild_command::run:
            break;
    }
    console con{out, err, command.options.quiet};
    try {
        return rebuild(command.options, con);
    } catch (const std::bad_alloc&) {
        con.fail(rebuild_msg::out_of_memory_nothing);
        return 1;
    }
}
