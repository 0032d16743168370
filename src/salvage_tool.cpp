#include "salvage_tool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace {

constexpr unsigned char zero_char = '0';
constexpr unsigned char d_char = 'd';

// Scalar search for the pair "0d" in [p, end): the first position q with
// q[0] == '0' and q[1] == 'd' (both inside the range), or null.
const unsigned char* find_pair_bytewise(const unsigned char* p, const unsigned char* end) {
    for (; end - p >= 2; ++p) {
        if (p[0] == zero_char && p[1] == d_char) return p;
    }
    return nullptr;
}

#if defined(__SSE2__) || defined(_M_X64)
int lowest_set_bit(std::uint32_t mask) {
#if defined(__GNUC__)
    return __builtin_ctz(mask);
#else
    int bit = 0;
    for (; (mask & 1u) == 0; mask >>= 1) ++bit;
    return bit;
#endif
}

// Compares 32 bytes and the 32 bytes one further at a time: bit i of the
// mask is set where byte i is '0' and byte i + 1 is 'd'.
const unsigned char* find_pair(const unsigned char* p, const unsigned char* end) {
    const __m128i zeros = _mm_set1_epi8(static_cast<char>(zero_char));
    const __m128i ds = _mm_set1_epi8(static_cast<char>(d_char));
    for (; end - p >= 33; p += 32) {
        auto at = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)); };
        __m128i lo = _mm_and_si128(_mm_cmpeq_epi8(at(0), zeros), _mm_cmpeq_epi8(at(1), ds));
        __m128i hi = _mm_and_si128(_mm_cmpeq_epi8(at(16), zeros), _mm_cmpeq_epi8(at(17), ds));
        auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(lo)) |
                    static_cast<std::uint32_t>(_mm_movemask_epi8(hi)) << 16;
        if (mask != 0) return p + lowest_set_bit(mask);
    }
    return find_pair_bytewise(p, end);
}
#else
// Eight bytes at a time: a byte of x ^ pattern is zero where x holds the
// pattern's byte. The classic "has a zero byte" test may flag a byte
// above a true zero byte, but never misses one, so each hit is checked.
const unsigned char* find_pair(const unsigned char* p, const unsigned char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    auto zero_bytes = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    auto load = [](const unsigned char* at) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
        return v;
    };
    for (; end - p >= 9; p += 8) {
        std::uint64_t hits = zero_bytes(load(p) ^ (ones * zero_char)) &
                             zero_bytes(load(p + 1) ^ (ones * d_char));
        if (hits != 0) {
            const unsigned char* q = find_pair_bytewise(p, p + 9);
            if (q != nullptr) return q;
        }
    }
    return find_pair_bytewise(p, end);
}
#endif

// The start of the run of '0' characters that ends just before `at`, not
// before `floor`.
const unsigned char* zero_run_start(const unsigned char* floor, const unsigned char* at) {
    // Most runs in real data are the two of a marker.
    for (int i = 0; i < 8; ++i) {
        if (at == floor || at[-1] != zero_char) return at;
        --at;
    }
    // Eight at a time: a block of nothing but '0' may end in a run as long
    // as the block.
    static const unsigned char eight_zeros[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    while (at - floor >= 8 && std::memcmp(at - 8, eight_zeros, 8) == 0) at -= 8;
    while (at > floor && at[-1] == zero_char) --at;
    return at;
}

}  // namespace

// The matcher only advances on "0", "00", "00d" and "00dc"/"00db", so a
// marker always ends two bytes behind a '0' directly followed by 'd'. With
// the state 0 at p, every byte before the next such pair leaves the state
// 0, except a run of '0' characters right before the pair (or at the end
// of the range), which the matcher takes in threes: after n of them the
// state is n mod 3. So the scan jumps from pair to pair and works out the
// state at each from the length of the run. The byte before such a run is
// never a 'd' that the matcher took: that 'd' would follow a '0' and form
// an earlier pair.
const unsigned char* find_marker(marker_matcher& matcher, const unsigned char* p,
                                 const unsigned char* end) {
    // A local copy stays in a register; the caller's record could alias
    // the bytes.
    marker_matcher m = matcher;
    while (p < end) {
        if (m.state != 0) {
            if (match_step(m, *p++)) {
                matcher = m;
                return p;
            }
            continue;
        }
        const unsigned char* pair = find_pair(p, end);
        if (pair == nullptr) {
            const unsigned char* run = end[-1] == zero_char ? zero_run_start(p, end) : end;
            m.state = static_cast<int>((end - run) % 3);
            break;
        }
        const unsigned char* run = zero_run_start(p, pair);
        if ((pair + 1 - run) % 3 != 2) {
            // The 'd' meets the state 0 or 1 and is dropped.
            p = pair + 2;
            continue;
        }
        // "00d" matched; the next byte ends the marker or is dropped.
        if (pair + 2 == end) {
            m.state = 3;
            break;
        }
        p = pair + 3;
        if (pair[2] == static_cast<unsigned char>(dc[3]) || pair[2] == 'b') {
            matcher = m;
            return p;
        }
    }
    matcher = m;
    return nullptr;
}

bool progress_wanted(bool stderr_is_terminal, std::int64_t input_size) {
    return stderr_is_terminal && input_size > progress_min_input;
}

std::string progress_text(const char* pass, std::int64_t done, std::int64_t total, double seconds) {
    std::int64_t percent = total > 0 ? std::min<std::int64_t>(100, done * 100 / total) : 100;
    double rate = seconds > 0 ? static_cast<double>(done) / 1e6 / seconds : 0;
    char line[120];
    std::snprintf(line, sizeof line, "%s %3" PRId64 "%%  %.0f MB/s", pass, percent, rate);
    return line;
}

double progress_clock() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void progress_start(progress_meter& meter, const char* pass, double now) {
    meter.pass = pass;
    meter.started = now;
    meter.shown = now;
    meter.seen_end = -1;
}

void progress_update(progress_meter& meter, std::int64_t done, double now) {
    if (meter.stream == nullptr || now - meter.shown < progress_interval) return;
    std::string line = progress_text(meter.pass, done, meter.total, now - meter.started);
    // Spaces cover what is left of a longer earlier line.
    std::size_t width = line.size();
    if (line.size() < meter.width) line.append(meter.width - line.size(), ' ');
    std::fprintf(meter.stream, "\r%s", line.c_str());
    std::fflush(meter.stream);
    meter.width = width;
    meter.shown = now;
}

void progress_clear(progress_meter& meter) {
    if (meter.stream == nullptr || meter.width == 0) return;
    std::fprintf(meter.stream, "\r%s\r", std::string(meter.width, ' ').c_str());
    std::fflush(meter.stream);
    meter.width = 0;
}

namespace {

// Called once per marker or block; looks at the clock only when the stream
// has moved on to a new block.
void progress_block(progress_meter* progress, const in_stream& in) {
    if (progress == nullptr || progress->stream == nullptr || in.end_offset == progress->seen_end) return;
    progress->seen_end = in.end_offset;
    progress_update(*progress, in.tell(), progress_clock());
}

}  // namespace

std::int64_t count_00dc(in_stream& in, progress_meter* progress) {
    std::int64_t start = in.tell();
    std::int64_t count = 0;
    marker_matcher m;
    if (progress != nullptr) progress_start(*progress, "Counting markers", progress_clock());
    while (in.pos < in.end || in.refill()) {
        progress_block(progress, in);
        const unsigned char* block = in.buffer.data();
        const unsigned char* p = block + in.pos;
        const unsigned char* end = block + in.end;
        while ((p = find_marker(m, p, end)) != nullptr) ++count;
        in.pos = in.end;
    }
    if (progress != nullptr) progress_clear(*progress);
    in.seek(start);
    return count;
}

namespace {

// The 32-bit little-endian length behind a marker. Bytes missing at the
// end of the input count as 0xFF, so a cut-off length is negative.
std::int32_t read_frame_size(in_stream& in) {
    if (in.end - in.pos >= 4) {
        const unsigned char* b = in.buffer.data() + in.pos;
        in.pos += 4;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) |
                                         static_cast<std::uint32_t>(b[1]) << 8 |
                                         static_cast<std::uint32_t>(b[2]) << 16 |
                                         static_cast<std::uint32_t>(b[3]) << 24);
    }
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        int byte = in.get();
        if (byte < 0) byte = 0xFF;
        bits |= static_cast<std::uint32_t>(byte) << (8 * i);
    }
    return static_cast<std::int32_t>(bits);
}

}  // namespace

salvage_result fix_avi(in_stream& in, const std::string& output_path, std::FILE* console,
                       const vavi_limits& limits, progress_meter* progress) {
    salvage_result result;
    auto frame_buffer = std::make_unique<unsigned char[]>(max_frame_length);
    std::unique_ptr<vavi_writer> writer = vavi_open(
        output_path, salvage_width, salvage_height, salvage_codec, salvage_rate, nullptr);
    if (!writer) {
        result.outcome = salvage_outcome::create_failed;
        result.error = errno;
        return result;
    }
    writer->limits = limits;

    marker_matcher m;
    bool stop = false;
    if (progress != nullptr) progress_start(*progress, "Rebuilding", progress_clock());
    while (!stop && (in.pos < in.end || in.refill())) {
        progress_block(progress, in);
        const unsigned char* block = in.buffer.data();
        const unsigned char* hit = find_marker(m, block + in.pos, block + in.end);
        if (hit == nullptr) {
            in.pos = in.end;
            continue;
        }
        in.pos = static_cast<std::size_t>(hit - block);

        std::int32_t size = read_frame_size(in);
        if (in.error != 0) break;
        if (size < 1 || size > max_frame_length) {
            if (progress != nullptr) progress_clear(*progress);
            std::fprintf(console, msg::bad_frame_size, size, result.markers);
        } else {
            auto wanted = static_cast<std::size_t>(size);
            const unsigned char* frame = frame_buffer.get();
            if (in.end - in.pos >= wanted) {
                // Wholly inside the block in hand: no copy.
                frame = in.buffer.data() + in.pos;
                in.pos += wanted;
            } else {
                std::size_t got = in.read(frame_buffer.get(), wanted);
                if (in.error != 0) break;
                // A frame cut off by the end of the input keeps its declared
                // length; its missing tail is zeros.
                std::memset(frame_buffer.get() + got, 0, wanted - got);
            }
            switch (vavi_add_frame(*writer, frame, size)) {
                case vavi_add_result::added:
                    break;
                case vavi_add_result::size_limit:
                    result.outcome = salvage_outcome::size_limit;
                    stop = true;
                    break;
                case vavi_add_result::out_of_memory:
                case vavi_add_result::invalid:
                    result.outcome = salvage_outcome::out_of_memory;
                    stop = true;
                    break;
            }
            if (stop) break;
        }
        result.markers += 1;
        // A full disk will not empty itself: stop reading.
        if (writer->out.error != 0) break;
    }

    if (progress != nullptr) progress_clear(*progress);
    if (in.error != 0 && result.outcome == salvage_outcome::completed) {
        result.outcome = salvage_outcome::read_failed;
        result.error = in.error;
    }
    int write_error = vavi_close(std::move(writer));
    if (write_error != 0) {
        // A failed write outweighs any other outcome: the file is not whole.
        result.outcome = salvage_outcome::write_failed;
        result.error = write_error;
    }
    return result;
}

std::int64_t output_limit_gib(const vavi_limits& limits) {
    std::int64_t parts = std::max<std::int64_t>(limits.max_parts, 1);
    return (limits.first_riff + (parts - 1) * limits.avix) >> 30;
}

int run_salvage_tool(const std::vector<std::string>& args, std::FILE* console) {
    if (args.size() != 3) {
        std::fprintf(console, msg::usage, args.empty() ? "avisalvage" : args[0].c_str());
        return 0;
    }
    const std::string& input_path = args[1];
    const std::string& output_path = args[2];
    try {
        in_stream in = open_in_stream(input_path);
        if (!in.file) {
            std::fprintf(console, msg::cannot_open_input, input_path.c_str());
            return 1;
        }
        if (platform::is_same_file(in.file.get(), output_path)) {
            std::fprintf(console, msg::same_file, output_path.c_str());
            return 1;
        }
        progress_meter meter;
        std::int64_t input_size = platform::file_size(in.file.get());
        if (progress_wanted(platform::stderr_is_terminal(), input_size)) {
            meter.stream = stderr;
            meter.total = input_size;
        }
        std::int64_t count = count_00dc(in, &meter);
        if (in.error != 0) {
            std::fprintf(console, msg::cannot_read_input, input_path.c_str(),
                         std::strerror(in.error));
            return 1;
        }
        std::fprintf(console, msg::found, count);
        if (count < min_markers_to_fix) {
            std::fprintf(console, msg::not_enough, count);
            return 0;
        }
        std::fprintf(console, msg::making);
        salvage_result r = fix_avi(in, output_path, console, vavi_limits{}, &meter);
        switch (r.outcome) {
            case salvage_outcome::completed:
                return 0;
            case salvage_outcome::create_failed:
                // The writer also fails to open when its first index
                // cannot be allocated; the file is then empty.
                if (r.error == ENOMEM) {
                    std::fprintf(console, msg::out_of_memory);
                } else {
                    std::fprintf(console, msg::cannot_create_output, output_path.c_str());
                }
                return 1;
            case salvage_outcome::read_failed:
                std::fprintf(console, msg::cannot_read_input, input_path.c_str(),
                             std::strerror(r.error));
                return 1;
            case salvage_outcome::write_failed:
                std::fprintf(console, msg::cannot_write_output, output_path.c_str(),
                             std::strerror(r.error));
                return 1;
            case salvage_outcome::size_limit:
                std::fprintf(console, msg::size_limit, output_limit_gib(vavi_limits{}), r.markers);
                return 1;
            case salvage_outcome::out_of_memory:
                std::fprintf(console, msg::out_of_memory_at, r.markers);
                return 1;
        }
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(console, msg::out_of_memory);
        return 1;
    }
}
