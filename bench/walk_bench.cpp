// Benchmarks of the chunk walker: scanning damaged stretches (random
// bytes, zeros) and walking an intact stream of chunks, all in memory, and
// the knowledge pass over a file in the page cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "rebuild/avi_knowledge.h"
#include "rebuild/chunk_walk.h"

namespace {

using bytes = std::vector<unsigned char>;
// Small enough to stay in the cache, so that the walker's own cost shows.
constexpr std::size_t input_size = 8 << 20;

void append_chunk(bytes& out, const char* id, std::size_t size, std::mt19937_64& rng) {
    out.insert(out.end(), id, id + 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(size >> (8 * i)));
    for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(rng()));
    if (size & 1) out.push_back(0);
}

// 0: random bytes, 1: zeros, 2: video and audio chunks with random payloads,
// 3: random bytes of the upper half (which no identifier holds).
bytes make_input(int kind) {
    std::mt19937_64 rng(11);
    bytes out;
    if (kind == 0) {
        out.resize(input_size);
        for (auto& b : out) b = static_cast<unsigned char>(rng());
    } else if (kind == 3) {
        out.resize(input_size);
        for (auto& b : out) b = static_cast<unsigned char>(0x80 | rng());
    } else if (kind == 1) {
        out.assign(input_size, 0);
    } else {
        while (out.size() < input_size) {
            append_chunk(out, "00dc", 2048 + rng() % 38000, rng);
            append_chunk(out, "01wb", 417 + rng() % 2, rng);
        }
    }
    return out;
}

void BM_Walk(benchmark::State& state) {
    bytes input = make_input(static_cast<int>(state.range(0)));
    std::int64_t chunks = 0;
    for (auto _ : state) {
        byte_source s = memory_byte_source(input.data(), input.size());
        chunk_walker w = start_walk(s);
        walked_chunk c;
        while (next_chunk(w, c)) ++chunks;
        benchmark::DoNotOptimize(w.skipped_bytes);
    }
    benchmark::DoNotOptimize(chunks);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_Walk)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// Back-to-back video chunks of 1 to 8 bytes, padded to even, as the tiny
// chunks of bench/gen_input.py: walked in runs (next_stream_chunks) of 256
// at a time, one chunk at a time where none is taken.
void BM_WalkTinyChunkRuns(benchmark::State& state) {
    std::mt19937_64 rng(12);
    bytes input;
    while (input.size() < input_size) {
        const std::size_t size = 1 + rng() % 8;
        input.insert(input.end(), {'0', '0', 'd', 'c', static_cast<unsigned char>(size), 0, 0, 0});
        for (std::size_t i = 0; i < size + (size & 1); ++i) input.push_back('e');
    }
    std::vector<stepped_chunk> run(256);
    std::int64_t chunks = 0;
    for (auto _ : state) {
        byte_source s = memory_byte_source(input.data(), input.size());
        chunk_walker w = start_walk(s);
        walked_chunk c;
        for (;;) {
            if (const std::size_t n = next_stream_chunks(w, run.data(), run.size()); n > 0) {
                chunks += static_cast<std::int64_t>(n);
                benchmark::DoNotOptimize(run[n - 1].size);
                continue;
            }
            if (!next_chunk(w, c)) break;
            ++chunks;
        }
        benchmark::DoNotOptimize(w.pos);
    }
    state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_WalkTinyChunkRuns)->Unit(benchmark::kMillisecond);

void BM_KnowledgeFromFile(benchmark::State& state) {
    bytes input = make_input(2);
    auto path = std::filesystem::temp_directory_path() / "walk_bench_input.avi";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    for (auto _ : state) {
        byte_source s = open_byte_source(path.string());
        avi_knowledge k = gather_avi_knowledge(s);
        benchmark::DoNotOptimize(k.chunks.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
    std::filesystem::remove(path);
}
BENCHMARK(BM_KnowledgeFromFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
