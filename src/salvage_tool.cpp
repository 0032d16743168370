#include "salvage_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

const unsigned char* find_marker(marker_matcher& m, const unsigned char* p,
                                 const unsigned char* end) {
    while (p < end) {
        if (m.state == 0) {
            // Only a '0' can start a marker: skip to the next one.
            const void* zero = std::memchr(p, dc[0], static_cast<std::size_t>(end - p));
            if (zero == nullptr) return nullptr;
            p = static_cast<const unsigned char*>(zero);
        }
        if (match_step(m, *p++)) return p;
    }
    return nullptr;
}

std::int64_t count_00dc(in_stream& in) {
    std::int64_t start = in.tell();
    std::int64_t count = 0;
    marker_matcher m;
    while (in.pos < in.end || in.refill()) {
        const unsigned char* block = in.buffer.data();
        const unsigned char* p = block + in.pos;
        const unsigned char* end = block + in.end;
        while ((p = find_marker(m, p, end)) != nullptr) ++count;
        in.pos = in.end;
    }
    in.seek(start);
    return count;
}

namespace {

// The 32-bit little-endian length behind a marker. Bytes missing at the
// end of the input count as 0xFF, so a cut-off length is negative.
std::int32_t read_frame_size(in_stream& in) {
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
                       const vavi_limits& limits) {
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
    while (!stop && (in.pos < in.end || in.refill())) {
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
            std::fprintf(console, msg::bad_frame_size, size, result.markers);
        } else {
            auto wanted = static_cast<std::size_t>(size);
            std::size_t got = in.read(frame_buffer.get(), wanted);
            if (in.error != 0) break;
            // A frame cut off by the end of the input keeps its declared
            // length; its missing tail is zeros.
            std::memset(frame_buffer.get() + got, 0, wanted - got);
            switch (vavi_add_frame(*writer, frame_buffer.get(), size)) {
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
        std::int64_t count = count_00dc(in);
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
        salvage_result r = fix_avi(in, output_path, console);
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
