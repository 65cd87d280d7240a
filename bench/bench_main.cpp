// velloris_bench: every figure of the speed work in one run, printed as Google Benchmark's table
// and then as a summary of medians and ratios.
//   AutoThreshold   the library's call, on the image loaded through LoadImage
//   ReferenceSweep  the plain reading: per-pixel binarization and the node-per-string coder
//   CompressBuffer  the library's coder on five bit maps of the image (thresholds 64..192)
//   TiffLzw/GifLzw  libtiff's and giflib's LZW encoders on the same bytes, into memory
//   BinarizeImage   both maps at threshold 128, against memcpy of as many bytes as pixels
//   BinarizeSse2    the same cut with the SSE2 kernel, the one processors without AVX2 run
// and the heap that AutoThreshold takes beyond the image and its maps, through the test heap.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/foreign_lzw.h"
#include "bench/images.h"
#include "driver/driver_state.h"
#include "driver/maps.h"
#include "driver/velloris.h"
#include "image/binarize.h"
#include "lzw/lzw_stream.h"
#include "tests/reference/reference.h"
#include "tests/support/fault_heap.h"

namespace {

using bench::Image;

std::vector<Image> images;
std::map<std::string, long long> peakHeap;
std::map<std::string, std::vector<std::vector<unsigned char>>> bitMaps;

constexpr int kMapThresholds[] = {64, 96, 128, 160, 192};

void Load(const Image &image) {
    char path[] = "/tmp/velloris-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, image.pixels.data(), image.pixels.size()) !=
                      static_cast<ssize_t>(image.pixels.size())) {
        std::fprintf(stderr, "cannot write %s\n", path);
        std::exit(2);
    }
    close(fd);
    InitDriver();
    VellorisULong count = 0;
    if (LoadImage(&count, path) != 1 || count != image.pixels.size()) {
        std::fprintf(stderr, "cannot load %s\n", image.name.c_str());
        std::exit(2);
    }
    unlink(path);
}

void RunAutoThreshold(benchmark::State &state, const Image *image) {
    Load(*image);
    VellorisLong curves[4][256];
    int found = 0;
    for (auto _ : state) {
        AutoThreshold(curves, &found);
        benchmark::DoNotOptimize(curves);
    }
    state.counters["threshold"] = found;
}

void RunReferenceSweep(benchmark::State &state, const Image *image) {
    int32_t curves[4][256];
    int32_t found = 0;
    for (auto _ : state) {
        found = reference::Sweep(image->pixels.data(), static_cast<uint32_t>(image->pixels.size()),
                                 curves);
        benchmark::DoNotOptimize(curves);
    }
    state.counters["threshold"] = found;
}

template <size_t (*Encode)(const unsigned char *, size_t)>
void RunEncoder(benchmark::State &state, const Image *image) {
    const auto &maps = bitMaps[image->name];
    size_t bytes = 0;
    size_t out = 0;
    for (auto _ : state) {
        out = 0;
        for (const auto &map : maps) {
            out += Encode(map.data(), map.size());
        }
        benchmark::DoNotOptimize(out);
    }
    for (const auto &map : maps) {
        bytes += map.size();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.counters["out_bytes"] = static_cast<double>(out);
}

size_t LibraryLzw(const unsigned char *data, size_t length) {
    uint32_t out = 0;
    velloris::CompressBuffer(data, static_cast<uint32_t>(length), &out);
    return out;
}

void RunBinarize(benchmark::State &state, const Image *image) {
    Load(*image);
    for (auto _ : state) {
        velloris::BinarizeImage(128);
        benchmark::DoNotOptimize(velloris::driverState.bitMap);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image->pixels.size()));
}

void RunSse2Cut(benchmark::State &state, const Image *image) {
    const auto size = static_cast<uint32_t>(image->pixels.size());
    std::vector<unsigned char> byteMap(size);
    std::vector<unsigned char> bitMap(size / 8 + 1);
    for (auto _ : state) {
        velloris::CutMaps(velloris::CutKernel::kSse2, image->pixels.data(), size, 255 - 128,
                          byteMap.data(), bitMap.data());
        benchmark::DoNotOptimize(bitMap.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void RunMemcpy(benchmark::State &state, const Image *image) {
    std::vector<unsigned char> to(image->pixels.size());
    for (auto _ : state) {
        std::memcpy(to.data(), image->pixels.data(), to.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image->pixels.size()));
}

// Medians (or the single run of a benchmark run once), in seconds, by benchmark name.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (median || single) {
                seconds[run.run_name.function_name] =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

void MeasureHeap(const Image &image) {
    Load(image);
    const long long held = faultheap::LiveBytes();
    faultheap::ResetPeakBytes();
    VellorisLong curves[4][256];
    int found = 0;
    AutoThreshold(curves, &found);
    peakHeap[image.name] = faultheap::PeakBytes() - held;
}

void PrepareBitMaps(const Image &image) {
    for (int t : kMapThresholds) {
        std::vector<unsigned char> byteMap;
        std::vector<unsigned char> bitMap;
        reference::Binarize(image.pixels.data(), static_cast<uint32_t>(image.pixels.size()), t,
                            &byteMap, &bitMap);
        bitMaps[image.name].push_back(bitMap);
    }
}

}  // namespace

int main(int argc, char **argv) {
    images = bench::BenchmarkImages(VELLORIS_BENCH_FIXTURES);
    for (const Image &image : images) {
        MeasureHeap(image);
        PrepareBitMaps(image);
    }
    for (const Image &image : images) {
        const Image *p = &image;
        const bool large = image.pixels.size() > 4000000;
        benchmark::RegisterBenchmark(("AutoThreshold/" + image.name).c_str(), RunAutoThreshold, p)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(7)
            ->ReportAggregatesOnly(true);
        auto *sweep = benchmark::RegisterBenchmark(("ReferenceSweep/" + image.name).c_str(),
                                                   RunReferenceSweep, p)
                          ->Unit(benchmark::kMillisecond)
                          ->Iterations(1);
        if (large) {
            sweep->Repetitions(1);
        } else {
            sweep->Repetitions(3)->ReportAggregatesOnly(true);
        }
        benchmark::RegisterBenchmark(("CompressBuffer/" + image.name).c_str(),
                                     RunEncoder<LibraryLzw>, p)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(("TiffLzw/" + image.name).c_str(), RunEncoder<bench::TiffLzw>,
                                     p)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(("GifLzw/" + image.name).c_str(), RunEncoder<bench::GifLzw>, p)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(("BinarizeImage/" + image.name).c_str(), RunBinarize, p)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(7)
            ->ReportAggregatesOnly(true);
        if (velloris::CutKernelRuns(velloris::CutKernel::kSse2)) {
            benchmark::RegisterBenchmark(("BinarizeSse2/" + image.name).c_str(), RunSse2Cut, p)
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(7)
                ->ReportAggregatesOnly(true);
        }
        benchmark::RegisterBenchmark(("Memcpy/" + image.name).c_str(), RunMemcpy, p)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(7)
            ->ReportAggregatesOnly(true);
    }
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto get = [&](const std::string &what, const std::string &name) {
        auto it = reporter.seconds.find(what + "/" + name);
        return it == reporter.seconds.end() ? 0.0 : it->second;
    };
    std::printf("\n%-9s %9s | %10s %10s %7s | %8s %8s %8s %6s | %7s %7s %5s %5s | %9s\n", "image",
                "pixels", "auto ms", "ref ms", "ref/lib", "lib MB/s", "tiff", "gif", "/tiff",
                "bin ms", "mcpy ms", "/mcpy", "sse2", "heap KiB");
    for (const Image &image : images) {
        const double lib = get("AutoThreshold", image.name);
        const double ref = get("ReferenceSweep", image.name);
        size_t mapBytes = 0;
        for (const auto &map : bitMaps[image.name]) {
            mapBytes += map.size();
        }
        auto mbps = [&](double s) { return s > 0 ? static_cast<double>(mapBytes) / s / 1e6 : 0.0; };
        const double coder = get("CompressBuffer", image.name);
        const double tiff = get("TiffLzw", image.name);
        const double gif = get("GifLzw", image.name);
        const double bin = get("BinarizeImage", image.name);
        const double copy = get("Memcpy", image.name);
        const double sse2 = get("BinarizeSse2", image.name);
        std::printf(
            "%-9s %9zu | %10.3f %10.1f %7.1f | %8.0f %8.0f %8.0f %6.1f | %7.3f %7.3f %5.2f %5.2f | "
            "%9.1f\n",
            image.name.c_str(), image.pixels.size(), lib * 1e3, ref * 1e3,
            lib > 0 ? ref / lib : 0.0, mbps(coder), mbps(tiff), mbps(gif),
            coder > 0 ? tiff / coder : 0.0, bin * 1e3, copy * 1e3, copy > 0 ? bin / copy : 0.0,
            copy > 0 ? sse2 / copy : 0.0, static_cast<double>(peakHeap[image.name]) / 1024.0);
    }
    benchmark::Shutdown();
    return 0;
}
