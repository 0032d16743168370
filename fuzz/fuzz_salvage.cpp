// A libFuzzer target: the whole rescue on arbitrary bytes.
//
// The first byte of an input picks the size of the input stream's buffer
// (1 to 255 bytes, or the tool's own 1 MiB for 0xFF), so that markers, size
// fields and frame data fall across block boundaries; the other bytes are
// the damaged file. Every run is checked against a plain model of the
// matcher and the salvage rules written here, one byte at a time, without
// any of the tool's code:
//   - count_00dc gives the model's count and leaves the stream at 0;
//   - fix_avi handles the model's markers, prints the model's bad-size
//     lines, and writes a file that the structure checker accepts, whose
//     frames are the model's frames and whose bytes are the layout's;
//   - the command line prints the count and its verdict and rebuilds (the
//     same file) only for more than 200 markers.
// Any difference aborts, which the fuzzer reports as a crash. The same
// function replays the corpus files in the ordinary test build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "avi_check.h"
#include "salvage_tool.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test::bytes;

constexpr unsigned char model_pattern[] = {'0', '0', 'd', 'c'};
constexpr std::int64_t model_max_frame = 131072;
constexpr std::int64_t model_threshold = 200;  // rebuilt only with more markers

// One byte through the matcher: state 0..3 over "00dc", 'b' also accepted
// in the last position, a mismatching byte dropped (not compared again
// with the first character). True when a marker completes.
bool model_step(int& state, unsigned char x) {
    if (x == model_pattern[state] || (state == 3 && x == 'b')) {
        state += 1;
        if (state < 4) return false;
        state = 0;
        return true;
    }
    state = 0;
    return false;
}

std::int64_t model_count(const bytes& in) {
    int state = 0;
    std::int64_t n = 0;
    for (unsigned char x : in) n += model_step(state, x) ? 1 : 0;
    return n;
}

struct model_salvage {
    std::int64_t markers = 0;
    std::vector<bytes> frames;  // data at its declared length, cut-off tail zero
    std::string console;        // the bad-size lines
};

model_salvage run_model(const bytes& in) {
    model_salvage m;
    int state = 0;
    std::size_t pos = 0;
    while (pos < in.size()) {
        if (!model_step(state, in[pos++])) continue;
        std::uint32_t bits = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned byte = pos < in.size() ? in[pos++] : 0xFFu;
            bits |= static_cast<std::uint32_t>(byte) << (8 * k);
        }
        // Two's complement by arithmetic, not by a cast.
        std::int64_t size = bits < 0x80000000u ? static_cast<std::int64_t>(bits)
                                               : static_cast<std::int64_t>(bits) - 0x100000000;
        if (size >= 1 && size <= model_max_frame) {
            std::size_t n = static_cast<std::size_t>(size);
            std::size_t have = std::min(n, in.size() - pos);
            bytes frame(in.begin() + static_cast<std::ptrdiff_t>(pos),
                        in.begin() + static_cast<std::ptrdiff_t>(pos + have));
            frame.resize(n, 0);
            m.frames.push_back(std::move(frame));
            pos += have;
        } else {
            m.console += "Bad frame size of " + std::to_string(size) + " on " +
                         std::to_string(m.markers) + ".\n";
        }
        m.markers += 1;
    }
    return m;
}

bytes padded(bytes frame) {
    frame.resize((frame.size() + 3) / 4 * 4, 0);
    return frame;
}

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_salvage: %s\n", what);
    std::abort();
}

// The scratch files of this process, in the temporary directory. They are
// removed after every input, so that nothing is left behind however the
// fuzzer ends, except the files of an input that failed a check.
struct scratch_files {
    fs::path in, out, cli_out, console;
    void remove() const {
        std::error_code ignored;
        for (const fs::path* p : {&in, &out, &cli_out, &console}) fs::remove(*p, ignored);
    }
};

const scratch_files& scratch() {
    static const scratch_files files = [] {
        std::random_device rd;
        std::string prefix = "avisalvage-fuzz-" + std::to_string(std::mt19937_64(rd())()) + "-";
        fs::path dir = fs::temp_directory_path();
        return scratch_files{dir / (prefix + "in.bin"), dir / (prefix + "out.avi"), dir / (prefix + "cli.avi"),
                             dir / (prefix + "console.txt")};
    }();
    return files;
}

std::string read_text(std::FILE* f) {
    std::string s;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
}

// A console that is a scratch file, closed by its owner.
platform::file_handle open_console(const fs::path& path) {
    platform::file_handle f = platform::open_file(path.string(), "wb+");
    require(f != nullptr, "cannot create the console file");
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t buffer_size = 1 << 20;
    bytes input;
    if (size > 0) {
        if (data[0] != 0xFF) buffer_size = 1 + static_cast<std::size_t>(data[0]);
        input.assign(data + 1, data + size);
    }
    const scratch_files& files = scratch();
    const fs::path& in_path = files.in;
    const fs::path& out_path = files.out;
    const fs::path& cli_out_path = files.cli_out;
    test::write_bytes(in_path, input);

    const std::int64_t count = model_count(input);
    const model_salvage model = run_model(input);

    in_stream in = open_in_stream(in_path.string(), buffer_size);
    require(in.file != nullptr, "cannot open the input");
    require(count_00dc(in) == count, "count_00dc differs from the model's count");
    require(in.tell() == 0 && in.error == 0, "count_00dc did not return to the start");

    platform::file_handle console = open_console(files.console);
    salvage_result r = fix_avi(in, out_path.string(), console.get());
    require(r.outcome == salvage_outcome::completed && r.error == 0, "fix_avi did not complete");
    require(r.markers == model.markers, "fix_avi handled another number of markers than the model");
    require(read_text(console.get()) == model.console, "the bad-size lines differ from the model's");

    const bytes output = test::read_bytes(out_path);
    const avi_check::report check = avi_check::check_avi(output);
    if (!check.ok()) std::fprintf(stderr, "%s", check.describe().c_str());
    require(check.ok(), "the rebuilt file fails the structure check");
    require(check.frames.size() == model.frames.size(), "the rebuilt file holds another number of frames");
    require(check.total_frames == model.frames.size(), "avih counts another number of frames");
    for (std::size_t i = 0; i < model.frames.size(); ++i) {
        require(avi_check::frame_bytes(output, check.frames[i]) == padded(model.frames[i]),
                "a rebuilt frame differs from the model's");
    }
    require(output == test::expected_avi(model.frames), "the rebuilt file differs from the layout");

    // The whole command line, with the tool's own buffer size.
    console = open_console(files.console);
    int status = run_salvage_tool({"avisalvage", in_path.string(), cli_out_path.string()}, console.get());
    std::string expected = "Found " + std::to_string(count) + " avi frame markers.\n";
    if (count > model_threshold) {
        expected += "Making a new avi...\n" + model.console;
    } else {
        expected += "Not enough avi frames to even justify fixing.  Counted " + std::to_string(count) +
                    ".\nCome back when you downloaded more.\n";
    }
    require(status == 0, "the command line failed");
    require(read_text(console.get()) == expected, "the command line printed another text");
    if (count > model_threshold) {
        require(test::read_bytes(cli_out_path) == output, "the command line rebuilt another file");
    } else {
        require(!fs::exists(cli_out_path), "the command line rebuilt with too few markers");
    }
    console.reset();
    in = in_stream{};
    files.remove();
    return 0;
}
