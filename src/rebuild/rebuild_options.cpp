/*
 * Turns the command line into options, and its operands into rebuild jobs. parse_rebuild_args
 * walks the arguments once and stops at the first error; the parsers it calls write their results
 * only when the whole value is good. plan_jobs then decides whether two operands are an input and
 * its outfile or two inputs, asking about files only through the functions it is given.
 * beside_name makes the numbered names for jobs without an outfile.
 */
#include "rebuild/rebuild_options.h"

#include <cstdio>
#include <numeric>

#include "base/platform.h"
#include "rebuild/header_bounds.h"
#include "rebuild/rebuild_messages.h"

namespace {

// A whole number of decimal digits only (no sign, no spaces) from 1 to
// `max`.
bool parse_count(const std::string& text, std::int64_t max, std::int64_t& value) {
    // Catches a part left out, such as the height in "640x" or the numerator in "/25".
    if (text.empty()) return false;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        // Tested after each digit, so v stays near ten times max at most and cannot overflow,
        // however long the text. Leading zeros pass: 0025 is 25.
        if (v > max) return false;
    }
    // Refusing zero here keeps a zero denominator from parse_frame_rate.
    if (v < 1) return false;
    value = v;
    return true;
}

parsed_command usage_error(std::string text) {
    parsed_command c;
    c.command = rebuild_command::usage_error;
    c.error = std::move(text);
    return c;
}

// The options that take no value besides --help, --version and
// --no-audio, long and short.
bool is_flag(const std::string& name) {
    // A long flag added here needs its line in set_flag too, or it is accepted and does nothing.
    return name == "--quiet" || name == "--force" || name == "--dry-run" || name == "--json" || name == "--verbose";
}

void set_flag(rebuild_options& o, const std::string& name) {
    if (name == "-q" || name == "--quiet") o.quiet = true;
    if (name == "-f" || name == "--force") o.force = true;
    if (name == "-n" || name == "--dry-run") o.dry_run = true;
    if (name == "-v" || name == "--verbose") o.verbose = true;
    if (name == "--json") o.json = true;
}

// The long options that take a value.
bool takes_value(const std::string& name) {
    // A name added here needs its own branch in parse_rebuild_args, where the last else takes what
    // is left as --fourcc.
    return name == "--fps" || name == "--size" || name == "--fourcc" || name == "--audio-format" || name == "--like";
}

}  // namespace

bool parse_frame_rate(const std::string& text, frame_rate& rate) {
    constexpr std::int64_t max = 0x7FFFFFFF;
    std::size_t slash = text.find('/');
    std::int64_t num = 0;
    std::int64_t den = 1;
    // Without a slash, substr up to npos is the whole text and den stays 1.
    if (!parse_count(text.substr(0, slash), max, num)) return false;
    if (slash != std::string::npos && !parse_count(text.substr(slash + 1), max, den)) return false;
    // Reduced before the check, so 50/2 is judged and stored as 25/1.
    std::int64_t g = std::gcd(num, den);
    if (!playable_rate(static_cast<std::uint64_t>(num / g), static_cast<std::uint64_t>(den / g))) return false;
    rate.num = static_cast<std::int32_t>(num / g);
    rate.den = static_cast<std::int32_t>(den / g);
    return true;
}

bool parse_picture_size(const std::string& text, std::int32_t& width, std::int32_t& height) {
    // Only the first x splits: in 640x480x2 the height text is "480x2", which parse_count refuses.
    std::size_t x = text.find_first_of("xX");
    if (x == std::string::npos) return false;
    std::int64_t w = 0;
    std::int64_t h = 0;
    if (!parse_count(text.substr(0, x), max_picture_side, w) || !parse_count(text.substr(x + 1), max_picture_side, h) ||
        !playable_size(w, h)) {
        return false;
    }
    width = static_cast<std::int32_t>(w);
    height = static_cast<std::int32_t>(h);
    return true;
}

bool parse_fourcc(const std::string& text) {
    if (text.size() != 4) return false;
    for (char c : text) {
        // Bytes from 0x80 fail either way: where char is signed they are negative, below 0x20, and
        // elsewhere they are above 0x7E.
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
    // In 2:16:48000 the colons are at 1 and 4, so the bits are the 2 characters from position 2. A
    // third colon would fall into the rate and fail there.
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


parsed_command parse_rebuild_args(const std::vector<std::string>& args) {
    parsed_command c;
    c.command = rebuild_command::run;
    std::vector<std::string> operands;
    bool options_ended = false;
    // Starts at 1, as args[0] is the program's own name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty argument and a lone "-" are too short for an option and count as operands.
        if (options_ended || a.size() < 2 || a[0] != '-') {
            operands.push_back(a);
            continue;
        }
        if (a == "--") {
            options_ended = true;
            continue;
        }
        if (a == "-q" || a == "-f" || a == "-n" || a == "-v") {
            set_flag(c.options, a);
            continue;
        }
        // Short flags cannot be joined: -fq matches none of them and ends here.
        if (a.compare(0, 2, "--") != 0) return usage_error(printed(rebuild_msg::unknown_option, a));

        std::size_t eq = a.find('=');
        std::string name = a.substr(0, eq);
        bool inline_value = eq != std::string::npos;
        if (name == "--help" || name == "--version" || name == "--no-audio" || is_flag(name)) {
            if (inline_value) return usage_error(printed(rebuild_msg::takes_no_value, name));
            // Returns at once with empty options: an error before --help is reported, one after it
            // is not seen.
            if (name == "--help") return parsed_command{rebuild_command::help, {}, {}};
            if (name == "--version") return parsed_command{rebuild_command::version, {}, {}};
            if (name == "--no-audio") {
                c.options.video.no_audio = true;
                continue;
            }
            set_flag(c.options, name);
            continue;
        }
        if (!takes_value(name)) return usage_error(printed(rebuild_msg::unknown_option, name));
        std::string value;
        if (inline_value) {
            value = a.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is the value whatever it looks like, so "--like --json" names a
            // file "--json". Moving i on keeps it from being read again as an option.
            value = args[++i];
        } else {
            return usage_error(printed(rebuild_msg::needs_value, name));
        }
        // Values go straight into the options, so of an option given twice the last one counts.
        plan_overrides& o = c.options.video;
        if (name == "--fps") {
            if (!parse_frame_rate(value, o.fps)) return usage_error(printed(rebuild_msg::bad_fps, value));
            o.fps_given = true;
        } else if (name == "--size") {
            if (!parse_picture_size(value, o.width, o.height)) {
                return usage_error(printed(rebuild_msg::bad_size, value));
            }
            o.size_given = true;
        } else if (name == "--like") {
            if (value.empty()) return usage_error(printed(rebuild_msg::needs_value, name));
            c.options.like = value;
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
    c.options.operands = std::move(operands);
    return c;
}

job_list plan_jobs(const std::vector<std::string>& operands, bool force,
                   const std::function<bool(const std::string&)>& is_file,
                   const std::function<bool(const std::string&, const std::string&)>& same_file) {
    job_list list;
    // With a.avi and b.avi, a missing b.avi makes one job from a to b, and an existing one makes
    // two jobs unless force is set. The tests run left to right, so same_file is asked only about
    // a second operand that is a file.
    if (operands.size() == 2 && (force || !is_file(operands[1]) || same_file(operands[0], operands[1]))) {
        list.jobs.push_back({operands[0], operands[1], force});
        return list;
    }
    if (operands.size() == 2) list.second_input = operands[1];
    // These jobs carry false even under --force: names beside an input are passed over when taken,
    // not replaced.
    for (const std::string& input : operands) list.jobs.push_back({input, "", false});
    return list;
}

std::string beside_name(const std::string& input, int n) {
    std::size_t name = input.find_last_of(platform::path_separators);
    name = name == std::string::npos ? 0 : name + 1;
    // The last dot may belong to a directory: in clips.old/tape it is at 5 and the name starts at
    // 10, so the whole path is the stem.
    std::size_t dot = input.rfind('.');
    // A name that starts with its only dot has no extension.
    std::string stem = dot != std::string::npos && dot > name ? input.substr(0, dot) : input;
    std::string text = stem + ".rebuilt";
    // The first name has no number: tape.avi gives tape.rebuilt.avi, then tape.rebuilt-2.avi.
    if (n >= 2) text += "-" + std::to_string(n);
    return text + ".avi";
}
