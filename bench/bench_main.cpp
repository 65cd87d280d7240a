// velloris_bench: every figure of the speed work in one run, printed as Google Benchmark's table
// and then as a summary of medians and ratios.
//   AutoThreshold   the library's call, on the image loaded through LoadImage
//   ReferenceSweep  the plain reading: per-pixel binarization and the node-per-string coder
//   CompressBuffer  the library's coder on five bit maps of the image (thresholds 64..192)
//   TiffLzw/GifLzw  libtiff's and giflib's LZW encoders on the same bytes, into memory
//   BinarizeImage   both maps at threshold 128, against memcpy of as many bytes as pixels
//   BinarizeSse2    the same cut with the SSE2 kernel, the one processors without AVX2 run
//   AutoThreads/N   AutoThreshold with VELLORIS_THREADS=N (0: every usable processor) on the
//                   photo, the coins and the A4 scan; N = 1 runs the threaded path's caller alone
// and the heap that AutoThreshold takes beyond the image and its maps, through the test heap, on
// one thread and with VELLORIS_THREADS at 8 and 64. The program clears VELLORIS_THREADS first, so
// the AutoThreshold rows are always the one-thread call.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/foreign_lzw.h"
#include "bench/images.h"
#include "common/threads.h"
#include "driver/driver_state.h"
#include "driver/maps.h"
#include "velloris.h"
#include "image/binarize.h"
#include "lzw/lzw_stream.h"
#include "tests/reference/reference.h"
#include "tests/support/fault_heap.h"

namespace {

using bench::Image;

std::vector<Image> images;
std::map<std::string, long long> peakHeap;
// The A4 scan's extra heap with VELLORIS_THREADS at 8 and 64.
std::map<int, long long> threadedPeakHeap;
// The thread counts of the AutoThreads rows; 0 is every usable processor.
constexpr int kThreadCounts[] = {1, 2, 4, 8, 0};
const char *const kThreadImages[] = {"camera", "coins", "a4_scan"};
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

// AutoThreshold with VELLORIS_THREADS set to `threads` for the run.
void RunAutoThreads(benchmark::State &state, const Image *image, int threads) {
    Load(*image);
    setenv("VELLORIS_THREADS", std::to_string(threads).c_str(), 1);
    VellorisLong curves[4][256];
    int found = 0;
    for (auto _ : state) {
        AutoThreshold(curves, &found);
        benchmark::DoNotOptimize(curves);
    }
    unsetenv("VELLORIS_THREADS");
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

long long ExtraHeap(const Image &image) {
    Load(image);
    const long long held = faultheap::LiveBytes();
    faultheap::ResetPeakBytes();
    VellorisLong curves[4][256];
    int found = 0;
    AutoThreshold(curves, &found);
    return faultheap::PeakBytes() - held;
}

void MeasureHeap(const Image &image) {
    peakHeap[image.name] = ExtraHeap(image);
    if (image.name == "a4_scan") {
        for (int threads : {8, 64}) {
            setenv("VELLORIS_THREADS", std::to_string(threads).c_str(), 1);
            threadedPeakHeap[threads] = ExtraHeap(image);
            unsetenv("VELLORIS_THREADS");
        }
    }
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
    unsetenv("VELLORIS_THREADS");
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
    for (const Image &image : images) {
        for (const char *name : kThreadImages) {
            if (image.name != name) {
                continue;
            }
            for (int threads : kThreadCounts) {
                benchmark::RegisterBenchmark(
                    ("AutoThreads/" + std::to_string(threads) + "/" + image.name).c_str(),
                    [threads](benchmark::State &state, const Image *p) {
                        RunAutoThreads(state, p, threads);
                    },
                    &image)
                    ->Unit(benchmark::kMillisecond)
                    ->Repetitions(7)
                    ->ReportAggregatesOnly(true)
                    ->UseRealTime();
            }
        }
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

    // The threaded sweep: time, speed-up over the caller alone (N = 1) and per thread.
    const uint32_t usable = velloris::UsableProcessors();
    const uint32_t all = usable < 64 ? usable : 64;
    std::printf("\n%-9s %7s %10s %8s %10s   (usable processors: %u)\n", "image", "threads", "ms",
                "speed-up", "efficiency", usable);
    for (const char *name : kThreadImages) {
        const double one = get("AutoThreads/1", name);
        const double unset = get("AutoThreshold", name);
        for (int threads : kThreadCounts) {
            const double t = get("AutoThreads/" + std::to_string(threads), name);
            if (t <= 0 || one <= 0) {
                continue;
            }
            const uint32_t n = threads == 0 ? all : static_cast<uint32_t>(threads);
            std::printf("%-9s %4u%-3s %10.3f %8.2f %10.2f\n", name, n, threads == 0 ? "all" : "",
                        t * 1e3, one / t, one / t / n);
        }
        if (unset > 0 && one > 0) {
            std::printf("%-9s unset   %10.3f %8.2f   (one-thread call against N = 1)\n", name,
                        unset * 1e3, one / unset);
        }
    }
    const double reference = get("ReferenceSweep", "a4_scan");
    const double allA4 = get("AutoThreads/0", "a4_scan");
    if (reference > 0 && allA4 > 0) {
        std::printf(
            "a4_scan on all %u threads: %.1f times the plain reading (%.1f ms against "
            "%.1f ms)\n",
            all, reference / allA4, allA4 * 1e3, reference * 1e3);
    }
    for (const auto &[threads, bytes] : threadedPeakHeap) {
        std::printf("a4_scan extra heap with VELLORIS_THREADS=%d: %.1f KiB (bound %.1f KiB)\n",
                    threads, static_cast<double>(bytes) / 1024.0, 4096.0 + 512.0 * (threads - 1));
    }
    benchmark::Shutdown();
    return 0;
}
