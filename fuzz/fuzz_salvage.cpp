// A libFuzzer target: the whole rescue on arbitrary bytes.
//
// The first byte of an input picks the size of the input stream's buffer
// (1 to 255 bytes, or the tool's own 1 MiB for 0xFF), so that markers, size
// fields and frame data fall across block boundaries; the other bytes are
// the damaged file. Both passes also run on threads, 2, 3 or 15 of them as
// the input's length picks, reading blocks of that same size, so that the
// counting ranges and the reader's blocks fall anywhere too. Every run is
// checked against the tests' plain model of
// the matcher and the salvage rules (tests/rule_model.h), which takes the
// input one byte at a time and shares none of the tool's code:
//   - count_00dc gives the model's count and leaves the stream at 0;
//   - fix_avi handles the model's markers, prints the model's bad-size
//     lines, and writes a file that the structure checker accepts, whose
//     frames are the model's frames and whose bytes are the layout's;
//   - on threads, both passes give exactly the same;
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
#include "rule_model.h"
#include "salvage/salvage_tool.h"
#include "fuzz_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test::bytes;

constexpr std::int64_t model_threshold = 200;  // rebuilt only with more markers

void require(bool ok, const char* what) { fuzz::require(ok, "fuzz_salvage", what); }

using fuzz::scratch_files;

const scratch_files& scratch() {
    static const scratch_files files = fuzz::make_scratch("avisalvage-fuzz-", "in.bin");
    return files;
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

    const rule_model::run model = rule_model::model(input);
    const std::int64_t count = model.counted;
    std::vector<bytes> model_frames;
    for (const rule_model::frame& f : model.frames) model_frames.push_back(rule_model::frame_data(input, f));

    in_stream in = open_in_stream(in_path.string(), buffer_size);
    require(in.file != nullptr, "cannot open the input");
    require(count_00dc(in) == count, "count_00dc differs from the model's count");
    require(in.tell() == 0 && in.error == 0, "count_00dc did not return to the start");

    platform::file_handle console = open_console(files.console);
    salvage_result r = fix_avi(in, out_path.string(), console.get());
    require(r.outcome == run_outcome::completed && r.error == 0, "fix_avi did not complete");
    require(r.markers == model.markers, "fix_avi handled another number of markers than the model");
    require(test::read_back(console.get()) == model.rejections, "the bad-size lines differ from the model's");

    const bytes output = test::read_bytes(out_path);
    const avi_check::report check = avi_check::check_avi(output);
    if (!check.ok()) std::fprintf(stderr, "%s", check.describe().c_str());
    require(check.ok(), "the rebuilt file fails the structure check");
    require(check.frames.size() == model_frames.size(), "the rebuilt file holds another number of frames");
    require(check.total_frames == model_frames.size(), "avih counts another number of frames");
    for (std::size_t i = 0; i < model_frames.size(); ++i) {
        require(avi_check::frame_bytes(output, check.frames[i]) == test::padded(model_frames[i]),
                "a rebuilt frame differs from the model's");
    }
    require(output == test::expected_avi(model_frames), "the rebuilt file differs from the layout");

    // Both passes on threads.
    const unsigned thread_choices[] = {2, 3, 15};
    const pass_tuning tuning{thread_choices[size % 3], buffer_size};
    progress_meter silent;
    in = open_in_stream(in_path.string(), buffer_size);
    require(in.file != nullptr, "cannot open the input");
    require(count_00dc(in, silent, tuning) == count, "the count on threads differs from the model's count");
    require(in.tell() == 0 && in.error == 0, "the count on threads did not return to the start");
    console = open_console(files.console);
    r = fix_avi(in, out_path.string(), console.get(), vavi_limits{}, silent, tuning);
    require(r.outcome == run_outcome::completed && r.error == 0, "fix_avi on threads did not complete");
    require(r.markers == model.markers, "fix_avi on threads handled another number of markers than the model");
    require(test::read_back(console.get()) == model.rejections, "the bad-size lines on threads differ from the model's");
    require(test::read_bytes(out_path) == output, "the file rebuilt on threads differs");

    // The whole command line, with the tool's own buffer size.
    console = open_console(files.console);
    int status = run_salvage_tool({"avisalvage", in_path.string(), cli_out_path.string()}, console.get());
    std::string expected = test::found_text(count);
    if (count > model_threshold) {
        expected += "Making a new avi...\n" + model.rejections;
    } else {
        expected += test::not_enough_text(count);
    }
    require(status == 0, "the command line failed");
    require(test::read_back(console.get()) == expected, "the command line printed another text");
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
