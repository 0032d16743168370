// A libFuzzer target: avirebuild's two passes and its command line on
// arbitrary bytes.
//
// The first byte of an input picks how it is read, the rest is the damaged
// file:
//   bit 0: through a file with a byte source of a small window (16 KiB),
//          so that chunks and looks fall across window boundaries, else
//          from memory;
//   bit 1: with the writer's limits lowered, so that the output goes past
//          its first RIFF chunk within a few kilobytes;
//   bit 2: with --size, --fps and --fourcc given;
//   bit 3: with the input as its own --like reference, read as the
//          command line reads it: where it cannot be one, the command
//          line must stop with status 2 and write nothing.
// Every run must give a file that the structure checker accepts as a
// well-formed AVI, whose video frames are, in order, the bytes of some of
// the input's video chunks of one stream, as many as the copy says it
// wrote; and where no video chunk was found, nothing is written. The whole
// command line then rebuilds the same file. Any difference aborts, which
// the fuzzer reports as a crash. The same function replays the corpus
// files in the ordinary test build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "avi_check.h"
#include "rebuild/rebuild_tool.h"
#include "rebuild/reference_file.h"
#include "fuzz_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test::bytes;

void require(bool ok, const char* what) { fuzz::require(ok, "fuzz_rebuild", what); }

using fuzz::scratch_files;

const scratch_files& scratch() {
    static const scratch_files files = fuzz::make_scratch("avirebuild-fuzz-", "in.avi");
    return files;
}

vavi_limits small_limits() {
    vavi_limits l;
    l.first_riff = 16 * 1024;
    l.avix = 8 * 1024;
    return l;
}

// The payloads of the input's chunks of video stream `stream`, in order.
std::vector<bytes> video_payloads(const bytes& input, const avi_knowledge& k, int stream) {
    std::vector<bytes> out;
    for (const stream_chunk& c : k.chunks) {
        if (c.kind != chunk_class::video_frame || c.stream != stream) continue;
        auto begin = input.begin() + static_cast<std::ptrdiff_t>(c.offset + 8);
        out.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(c.size));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const unsigned mode = size > 0 ? data[0] : 0;
    const bytes input = size > 0 ? bytes(data + 1, data + size) : bytes{};
    const scratch_files& files = scratch();
    test::write_bytes(files.in, input);

    plan_overrides overrides;
    std::vector<std::string> args = {"avirebuild", "-q"};
    if ((mode & 4) != 0) {
        overrides.fps_given = true;
        overrides.fps = {30000, 1001};
        overrides.size_given = true;
        overrides.width = 64;
        overrides.height = 48;
        overrides.fourcc = "MJPG";
        args.insert(args.end(), {"--fps=30000/1001", "--size=64x48", "--fourcc=MJPG"});
    }
    const vavi_limits limits = (mode & 2) != 0 ? small_limits() : vavi_limits{};
    bool usable_reference = true;
    if ((mode & 8) != 0) {
        byte_source own = memory_byte_source(input.data(), input.size());
        reference_file r = read_reference(own, files.in.string());
        usable_reference = r.problem == reference_problem::none;
        overrides.like = std::move(r.reference);
        args.insert(args.end(), {"--like", files.in.string()});
    }

    byte_source source = (mode & 1) != 0 ? open_byte_source(files.in.string(), 16 * 1024)
                                         : memory_byte_source(input.data(), input.size());
    require(source.size == static_cast<std::int64_t>(input.size()), "the byte source has another size");
    rebuild_input learned = learn_input(source, overrides);
    const int stream = learned.plan.video.input_stream;
    const bool any_video = std::any_of(learned.knowledge.chunks.begin(), learned.knowledge.chunks.end(),
                                       [](const stream_chunk& c) { return c.kind == chunk_class::video_frame; });
    require(any_video == (stream >= 0), "a video stream was chosen without video chunks, or none with them");

    bytes output;
    if (stream >= 0 && usable_reference) {
        vavi_layout layout = learned.plan.layout;
        layout.limits = limits;
        auto writer = vavi_open_streams(files.out.string(), layout);
        require(writer != nullptr, "the plan's layout was refused");
        copy_result copy = copy_chunks(source, learned, *writer);
        require(vavi_close(std::move(writer)) == 0, "the output could not be written");
        require(copy.outcome == run_outcome::completed || copy.outcome == run_outcome::size_limit,
                "the copy stopped early");
        output = test::read_bytes(files.out);
        const avi_check::report check = avi_check::check_avi(output, avi_check::layout::any);
        if (!check.ok()) std::fprintf(stderr, "%s", check.describe().c_str());
        require(check.ok(), "the rebuilt file fails the structure check");
        require(check.frames.size() == static_cast<std::size_t>(copy.frames), "the copy miscounted its frames");
        std::int64_t keys = 0;
        for (const avi_check::frame_ref& f : check.frames) keys += f.key ? 1 : 0;
        require(keys == copy.keys, "the copy miscounted its key frames");

        // Each frame is the next of the input's video chunks that it equals.
        const std::vector<bytes> chunks = video_payloads(input, learned.knowledge, stream);
        // Empty frames (drop frames), which the copy also adds to keep the
        // sound in step, are left out of the match.
        std::size_t next = 0;
        std::int64_t empty = 0;
        for (const avi_check::frame_ref& f : check.frames) {
            bytes frame = avi_check::frame_bytes(output, f);
            if (frame.empty()) {
                ++empty;
                continue;
            }
            while (next < chunks.size() && chunks[next] != frame) ++next;
            require(next < chunks.size(), "a rebuilt frame is no video chunk of the input, or out of order");
            ++next;
        }
        require(empty >= copy.filled, "the copy counted more empty frames added than it wrote");
        require(copy.frames - empty + copy.damaged + copy.no_frame + copy.unreadable <=
                    static_cast<std::int64_t>(chunks.size()),
                "the copy handled more chunks than the input holds");
    }

    // The whole command line, with the default limits and the file.
    args.push_back(files.in.string());
    args.push_back(files.cli_out.string());
    platform::file_handle console = platform::open_file(files.console.string(), "wb+");
    require(console != nullptr, "cannot create the console file");
    int status = run_rebuild_tool(args, console.get(), console.get());
    require(status == (!usable_reference ? 2 : stream >= 0 ? 0 : 1), "the command line gave another status");
    require(fs::exists(files.cli_out) == (stream >= 0 && usable_reference), "the command line left another output");
    if (stream >= 0 && usable_reference && (mode & 2) == 0) {
        require(test::read_bytes(files.cli_out) == output, "the command line rebuilt another file");
    }
    console.reset();
    source = byte_source{};
    files.remove();
    return 0;
}
