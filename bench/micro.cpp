// Micro-benchmarks of the reader and the rasteriser on the workload files
// that bench/workloads.py writes (under $VEKANIM_BENCH_DATA, by default
// build/bench-data of the source tree):
//   Load:   VekF::load as Python calls it: reading and rendering.
//   Parse:  VekF::load with a palette path that does not exist, so nothing
//           is rendered: reading the file into records.
//   CopyRecords: a copy of the records of one load: their allocations alone.
//   Render: VekFrameBuffer over the records of one load: the rasteriser alone.
// Messages of the parse-only loads go to a discarded stream. Freed memory is
// kept by the allocator (mallopt), so that repetitions measure the work of
// the code and not the kernel handing out fresh pages; bench.py measures
// first loads into fresh memory separately.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "animation/vekf.h"
#include "render/frame_buffer.h"

namespace {

namespace fs = std::filesystem;

const char* const kNames[] = {"W1", "W2", "W3", "W4"};

fs::path vekPath(int workload) {
    const char* env = std::getenv("VEKANIM_BENCH_DATA");
    const fs::path dir = env ? fs::path(env) : fs::path(VEKANIM_SOURCE_DIR) / "build" / "bench-data";
    std::string name = kNames[workload - 1];
    std::string lower = name;
    lower[0] = 'w';
    return dir / name / (lower + ".vek");
}

// Whether the workload file exists; skips the benchmark when not.
bool haveWorkload(benchmark::State& state, const fs::path& path) {
    if (fs::exists(path)) return true;
    state.SkipWithError("workload file missing: run bench/workloads.py");
    return false;
}

std::uint64_t outputBytes(const vekanim::VekData& data) {
    std::uint64_t n = 0;
    for (const auto& f : data.frames) n += std::uint64_t{f.width} * f.height * 4;
    return n;
}

void Parse(benchmark::State& state) {
    const fs::path path = vekPath(static_cast<int>(state.range(0)));
    if (!haveWorkload(state, path)) return;
    std::ostringstream sink;
    std::streambuf* saved = std::cerr.rdbuf(sink.rdbuf());
    for (auto _ : state) {
        auto vek = std::make_unique<vekanim::VekF>();
        vek->load(path.string(), 0, "/nonexistent/none.pal");
        benchmark::DoNotOptimize(vek->data()->frames.data());
        state.PauseTiming();
        vek.reset();
        sink.str({});
        state.ResumeTiming();
    }
    std::cerr.rdbuf(saved);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}

void Render(benchmark::State& state) {
    const fs::path path = vekPath(static_cast<int>(state.range(0)));
    if (!haveWorkload(state, path)) return;
    vekanim::VekF vek;
    if (!vek.load(path.string(), 0, "")) {
        state.SkipWithError("workload did not load");
        return;
    }
    const vekanim::VekData& data = *vek.data();
    for (auto _ : state) {
        auto fb = std::make_unique<vekanim::VekFrameBuffer>(data);
        benchmark::DoNotOptimize(fb->getBuffer().data());
        state.PauseTiming();
        fb.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * outputBytes(data)));
}

// VekF::load as Python calls it: reading, finding the palette, rendering.
void Load(benchmark::State& state) {
    const fs::path path = vekPath(static_cast<int>(state.range(0)));
    if (!haveWorkload(state, path)) return;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        auto vek = std::make_unique<vekanim::VekF>();
        auto data = vek->load(path.string(), 0, "");
        benchmark::DoNotOptimize(data.get());
        state.PauseTiming();
        if (data) bytes = outputBytes(*data);
        data.reset();
        vek.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The same records built by copying those of a load: every row and run
// vector allocated and filled as the reader must, with no decoding. The
// allocation cost that the record layout fixes, against which Parse compares.
void CopyRecords(benchmark::State& state) {
    const fs::path path = vekPath(static_cast<int>(state.range(0)));
    if (!haveWorkload(state, path)) return;
    vekanim::VekF vek;
    vek.load(path.string(), 0, "/nonexistent/none.pal");
    const std::vector<vekanim::VekFrame>& frames = vek.data()->frames;
    // Heap bytes the records occupy, allocator overhead included.
    const std::size_t before = mallinfo2().uordblks;
    {
        const std::vector<vekanim::VekFrame> probe(frames);
        state.counters["record_MB"] = static_cast<double>(mallinfo2().uordblks - before) / 1e6;
    }
    for (auto _ : state) {
        auto copy = std::make_unique<std::vector<vekanim::VekFrame>>(frames);
        benchmark::DoNotOptimize(copy->data());
        state.PauseTiming();
        copy.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}

void workloads(benchmark::internal::Benchmark* b) {
    b->ArgName("W")->DenseRange(1, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(Load)->Apply(workloads);
BENCHMARK(Parse)->Apply(workloads);
BENCHMARK(CopyRecords)->Apply(workloads);
BENCHMARK(Render)->Apply(workloads);

int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
