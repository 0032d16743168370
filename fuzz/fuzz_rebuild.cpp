// A libFuzzer target: avirebuild's two passes and its command line on
// arbitrary bytes.
//
// The first byte of an input picks how it is read, the rest is the damaged
// file:
//   bit 0: through a file with a byte source of a small window (16 KiB),
//          so that chunks and looks fall across window boundaries, else
//          from memory; from the file, both passes then run once more
//          with a thread reading ahead, in blocks the input's length
//          picks, and must learn and write the same;
//   bit 1: with the writer's limits lowered, so that the output goes past
//          its first RIFF chunk within a few kilobytes;
//   bit 2: with --size, --fps and --fourcc given;
//   bit 3: with the input as its own --like reference, read as the
//          command line reads it: where it cannot be one, the command
//          line must stop with status 2 and write nothing;
//   bit 4: the rest is no file but a recipe for one (see `plant`): an
//          intact AVI of planted chunks with an idx1, whose damage is
//          limited to size fields that lie and zeroed holes inside the
//          movi list. The index then tells every chunk's place and size,
//          so every planted chunk whose bytes the damage left (its size
//          field aside) must come out byte for byte, in order, whether
//          size fields lie or not.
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
#include "riff_builder.h"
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

// A file made from a recipe, with the payloads of the chunks that must
// come out, in file order.
struct planted {
    bytes file;
    std::vector<bytes> survivors;
};

// The recipe: a byte for the number of stream chunks (4 to 67), a byte
// whose low bit makes the idx1's offsets absolute, two bytes per chunk for
// its size (1 to 3000; every third chunk is sound, PCM), then damage in
// records of six bytes: a chunk (by number), what to do and four bytes:
// flip one bit of its size field (0), set its size field (1) or zero a
// stretch of up to 4 KiB from that chunk's header on, kept inside the movi
// list (2). At most a third of the chunks get a size that lies. Payloads
// are bytes from 0x80 up, which hold no chunk header.
planted plant(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    auto next = [&]() -> unsigned { return at < size ? data[at++] : 0; };
    const std::size_t count = 4 + next() % 64;
    const bool absolute = (next() & 1) != 0;
    riff::builder f;
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "hdrl");
    f.add("avih", riff::le_fields({40000, 0, 0, 0x10, 0, 0, 2, 0, 64, 48, 0, 0, 0, 0}));
    f.begin("LIST", "strl");
    f.add("strh", riff::strh("vids", "ZZZZ", 1, 25, 0, 0));
    f.add("strf", riff::bitmap_info(64, 48, "ZZZZ"));
    f.end();
    f.begin("LIST", "strl");
    f.add("strh", riff::strh("auds", "\0\0\0\0", 1, 8000, 0, 1));
    f.add("strf", riff::wave_format(1, 1, 8000, 8000, 1, 8));
    f.end();
    f.end();
    f.begin("LIST", "movi");
    const std::size_t movi = f.chunks.size() - 1;
    std::vector<std::size_t> chunks;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned low = next();
        const std::size_t n = 1 + (low | next() << 8) % 3000;
        bytes payload(n);
        for (std::size_t j = 0; j < n; ++j) payload[j] = static_cast<unsigned char>(0x80 | ((i * 131 + j * 7) & 0x7F));
        chunks.push_back(f.add(i % 3 == 2 ? "01wb" : "00dc", payload));
    }
    f.end();
    const std::size_t movi_end = f.b.size();
    const std::size_t base = absolute ? 0 : f.chunks[movi].offset + 8;
    bytes entries;
    for (std::size_t i = 0; i < count; ++i) {
        const riff::placed& c = f.chunks[chunks[i]];
        test::append(entries, test::text(c.id));
        test::append_le32(entries, i == 0 ? 0x10 : 0);
        test::append_le32(entries, static_cast<std::uint32_t>(c.offset - base));
        test::append_le32(entries, c.size);
    }
    f.add("idx1", entries);
    f.end();

    bytes b = f.b;
    std::vector<bool> lies(count);
    std::size_t lying = 0;
    while (at + 6 <= size) {
        const std::size_t i = next() % count;
        const unsigned what = next() % 3;
        std::uint32_t value = next();
        value |= next() << 8;
        value |= next() << 16;
        value |= static_cast<std::uint32_t>(next()) << 24;
        const riff::placed& c = f.chunks[chunks[i]];
        if (what == 2) {
            const std::size_t end = std::min(movi_end, c.offset + value % 4096);
            std::fill(b.begin() + static_cast<std::ptrdiff_t>(c.offset), b.begin() + static_cast<std::ptrdiff_t>(end), 0);
            continue;
        }
        if (!lies[i] && 3 * (lying + 1) > count) continue;
        if (!lies[i]) ++lying;
        lies[i] = true;
        std::uint32_t stored = test::le32(b, c.offset + 4);
        stored = what == 0 ? stored ^ (std::uint32_t{1} << (value % 32)) : value;
        for (int k = 0; k < 4; ++k) b[c.offset + 4 + static_cast<std::size_t>(k)] = static_cast<unsigned char>(stored >> (8 * k));
    }
    planted out;
    out.file = b;
    for (std::size_t i = 0; i < count; ++i) {
        const riff::placed& c = f.chunks[chunks[i]];
        auto same = [&](std::size_t from, std::size_t to) {
            return std::equal(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to),
                              f.b.begin() + static_cast<std::ptrdiff_t>(from));
        };
        // Its id and payload as planted; its size field may lie.
        if (!same(c.offset, c.offset + 4) || !same(c.offset + 8, c.offset + 8 + c.size)) continue;
        out.survivors.emplace_back(f.b.begin() + static_cast<std::ptrdiff_t>(c.offset + 8),
                                   f.b.begin() + static_cast<std::ptrdiff_t>(c.offset + 8 + c.size));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const unsigned mode = size > 0 ? data[0] : 0;
    const bool recipe = (mode & 16) != 0;
    const planted plan = recipe ? plant(data + 1, size - 1) : planted{};
    const bytes input = recipe ? plan.file : size > 0 ? bytes(data + 1, data + size) : bytes{};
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

        // Every planted chunk whose bytes survived, and nothing else.
        // (Where the damage left too few chunks to find the index's base,
        // the index says nothing.)
        if (recipe && (mode & 12) == 0 && copy.outcome == run_outcome::completed &&
            learned.knowledge.idx1_entries > 0) {
            // Silence the copy puts where sound was lost (8-bit PCM: every
            // byte 0x80, which no planted sound chunk is) is left out of
            // the match, and counted.
            std::vector<bytes> got;
            std::int64_t silent = 0;
            for (const avi_check::chunk_ref& c : check.chunks) {
                if (c.size == 0) continue;
                bytes chunk(output.begin() + static_cast<std::ptrdiff_t>(c.offset),
                            output.begin() + static_cast<std::ptrdiff_t>(c.offset + c.size));
                if (c.stream == 1 && std::all_of(chunk.begin(), chunk.end(), [](unsigned char b) { return b == 0x80; })) {
                    ++silent;
                    continue;
                }
                got.push_back(std::move(chunk));
            }
            // Size fields that lie too: where one lands on a header behind
            // a hole, the hole at the index's end decides for the index.
            require(got == plan.survivors,
                    "the output is not every planted chunk that survived, in order");
            require(silent == (copy.audio.empty() ? 0 : copy.audio[0].silent), "the copy miscounted its silence");
        }
    }

    // Read from the file by a thread ahead of both passes, in blocks the
    // input's length picks: the same chunks, the same file.
    if ((mode & 1) != 0) {
        pass_tuning tuning;
        tuning.threads = 3;
        tuning.block_size = 1 + input.size() % 4096;
        byte_source ahead = open_byte_source(files.in.string(), 16 * 1024);
        progress_meter silent;
        rebuild_input again = learn_input(ahead, overrides, silent, tuning);
        require(again.knowledge.chunks.size() == learned.knowledge.chunks.size() &&
                    again.knowledge.skipped_bytes == learned.knowledge.skipped_bytes &&
                    again.plan.video.input_stream == stream,
                "reading ahead, the first pass learnt something else");
        if (stream >= 0 && usable_reference) {
            vavi_layout layout = again.plan.layout;
            layout.limits = limits;
            auto writer = vavi_open_streams(files.out.string(), layout);
            require(writer != nullptr, "reading ahead, the plan's layout was refused");
            {
                reading_ahead reader(ahead, tuning);
                copy_chunks(ahead, again, *writer);
            }
            require(vavi_close(std::move(writer)) == 0, "reading ahead, the output could not be written");
            require(test::read_bytes(files.out) == output, "reading ahead, the copy wrote another file");
        }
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
