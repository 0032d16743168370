// Microbenchmarks: the marker scanner against the byte-at-a-time rule on
// in-memory inputs of several kinds, the counting pass over a file in the
// page cache, and the writer with large and tiny frames.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "salvage/salvage_tool.h"
#include "avi/vesk_avi.h"

namespace {

using bytes = std::vector<unsigned char>;
constexpr std::size_t input_size = 16 << 20;

void append_chunk(bytes& out, const char* id, std::size_t size, std::mt19937_64& rng) {
    out.insert(out.end(), id, id + 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(size >> (8 * i)));
    for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(rng()));
}

// 0: a stream of video and audio chunks with random payloads,
// 1: only '0' characters, 2: back-to-back markers with 1 to 8 byte frames,
// 3: random bytes.
bytes make_input(int kind) {
    std::mt19937_64 rng(7);
    bytes out;
    out.reserve(input_size + 200000);
    switch (kind) {
        case 0:
            while (out.size() < input_size) {
                append_chunk(out, "00dc", 2048 + rng() % 38000, rng);
                append_chunk(out, "01wb", 3000 + rng() % 5000, rng);
            }
            break;
        case 1:
            out.assign(input_size, '0');
            break;
        case 2:
            while (out.size() < input_size) {
                append_chunk(out, "00dc", 1 + rng() % 8, rng);
            }
            break;
        default:
            for (std::size_t i = 0; i < input_size; ++i) out.push_back(static_cast<unsigned char>(rng()));
    }
    out.resize(input_size);
    return out;
}

const char* kind_name(int kind) {
    static const char* names[] = {"realistic", "zeros", "dense", "random"};
    return names[kind];
}

void BM_FindMarker(benchmark::State& state) {
    bytes data = make_input(static_cast<int>(state.range(0)));
    std::int64_t found = 0;
    for (auto _ : state) {
        marker_matcher m;
        const unsigned char* p = data.data();
        const unsigned char* end = p + data.size();
        while ((p = find_marker(m, p, end)) != nullptr) ++found;
        benchmark::DoNotOptimize(found);
    }
    state.SetLabel(kind_name(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FindMarker)->DenseRange(0, 3);

// The rule itself, one byte per step: what the scanner replaces.
void BM_MatchStepBytewise(benchmark::State& state) {
    bytes data = make_input(static_cast<int>(state.range(0)));
    std::int64_t found = 0;
    for (auto _ : state) {
        marker_matcher m;
        for (unsigned char x : data) found += match_step(m, x) ? 1 : 0;
        benchmark::DoNotOptimize(found);
    }
    state.SetLabel(kind_name(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_MatchStepBytewise)->DenseRange(0, 3);

std::string scratch(const char* name) {
    return (std::filesystem::temp_directory_path() / name).string();
}

// The counting pass over a file that stays in the page cache: reads plus
// the scan.
void BM_CountPass(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::string path = scratch("avisalvage-bench-count.bin");
    {
        bytes data = make_input(kind);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    for (auto _ : state) {
        in_stream in = open_in_stream(path);
        benchmark::DoNotOptimize(count_00dc(in));
    }
    std::filesystem::remove(path);
    state.SetLabel(kind_name(kind));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input_size));
}
BENCHMARK(BM_CountPass)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// A whole output file of frames of one size: open, add, close.
void BM_Writer(benchmark::State& state) {
    const auto frame_size = static_cast<std::int32_t>(state.range(0));
    const std::int64_t frames = (64 << 20) / (frame_size + 8);
    bytes frame(static_cast<std::size_t>(frame_size), 'x');
    const std::string path = scratch("avisalvage-bench-out.avi");
    for (auto _ : state) {
        auto writer = vavi_open(path, 720, 480, "xvid", 30, nullptr);
        if (!writer) {
            state.SkipWithError("cannot create the output file");
            break;
        }
        for (std::int64_t i = 0; i < frames; ++i) vavi_add_frame(*writer, frame.data(), frame_size);
        vavi_close(std::move(writer));
    }
    std::filesystem::remove(path);
    state.SetItemsProcessed(state.iterations() * frames);
    state.SetBytesProcessed(state.iterations() * frames * frame_size);
}
BENCHMARK(BM_Writer)->Arg(8)->Arg(16384)->Arg(131072)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
