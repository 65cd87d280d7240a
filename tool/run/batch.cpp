#include "run/batch.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "outputs/leftovers.h"
#include "run/memory_probe.h"
#include "run/output_plan.h"
#include "run/page_job.h"
#include "run/progress.h"
#include "outputs/run_report.h"
#include "outputs/text.h"

namespace vcli {

namespace {

// The sweep takes at most this many threads, a run at most this many jobs.
constexpr unsigned kMostThreads = 64;
// One job over several pages keeps freed blocks up to this size for the next page (see
// KeepFreedBlocks).
constexpr int kKeptBlockBytes = 32 << 20;
// The jobs a run chooses for itself take at most this share of its memory for their own threads
// (stacks, heaps): the rest is the pages'.
constexpr uint64_t kJobsShare = 16;
// The stack of each of the sweep's threads, which the engine starts at its first sweep (the
// driver's kWorkerStackBytes), kept out of the memory the pages are checked against.
constexpr uint64_t kSweepStackBytes = 256 << 10;

// What the jobs share: the next input to take, and the first error that escaped a job.
struct JobQueue {
    JobQueue(const std::vector<Plan> &givenPlans, Mode givenMode, const Options &options,
             RunState &state, Progress &shared, Sharing split)
        : plans(givenPlans),
          mode(givenMode),
          o(options),
          run(state),
          progress(shared),
          sharing(split) {}

    const std::vector<Plan> &plans;
    Mode mode;
    const Options &o;
    RunState &run;
    Progress &progress;
    Sharing sharing;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> imagesFailed{0};
    std::mutex errorLock;
    std::exception_ptr error;
};

// One job: inputs taken one after another until none is left, on the calling thread.
void WorkInputs(JobQueue &queue, JobEngine &engine) {
    // With jobs side by side, an engine kept between pages would hold memory the budget does
    // not count.
    const bool release = queue.sharing.jobs > 1;
    for (;;) {
        const std::size_t i = queue.next.fetch_add(1);
        if (i >= queue.plans.size()) {
            return;
        }
        const Plan &plan = queue.plans[i];
        try {
            queue.progress.Working(i, plan.input, 0, 1);
            ImageJob job(plan, queue.mode, queue.o, queue.run, queue.progress, i, engine, release);
            const PageStatus outcome = job.Run();
            queue.imagesFailed += outcome == PageStatus::kFailed ? 1u : 0u;
            if (queue.run.stream) {
                queue.run.stream->Input(i, plan.input, outcome);
            }
            queue.run.order.Post(i, [&queue, &plan, i, outcome] {
                queue.progress.Clear();
                queue.progress.Done(i, plan.input, StatusName(outcome));
            });
            queue.run.order.Finish(i);
        } catch (...) {
            // Not a page's failure (those are recorded): the run stops taking inputs.
            {
                const std::lock_guard<std::mutex> hold(queue.errorLock);
                if (!queue.error) {
                    queue.error = std::current_exception();
                }
            }
            queue.next.store(queue.plans.size());
            queue.run.order.Finish(i);
            return;
        }
    }
}

// One job works its pages one after another, each freeing what the next one takes again: the
// decoded page, its maps, the picture files' buffers. malloc hands a freed top of the heap back
// to the system once it passes twice the largest block it has mapped; that is less than one A4
// page's blocks together, so every page faults them in anew (a tenth of the page's time when
// the sweep runs on one thread). Keeping them costs no more memory than the largest page takes.
// Jobs side by side keep malloc's own thresholds: there each job's arena would keep what its
// last page freed, memory that the budget no longer counts.
void KeepFreedBlocks() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, kKeptBlockBytes);
    mallopt(M_TRIM_THRESHOLD, 2 * kKeptBlockBytes);
#endif
}

// Jobs side by side: malloc's thresholds fixed at its defaults. Left to itself malloc raises them
// to the largest block freed, after which a page's blocks come from the heap of whichever job
// freed one last and stay there once freed, memory that the budget no longer counts: the pages
// that fit would then depend on which job ran first.
void ReturnFreedBlocks() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    mallopt(M_TRIM_THRESHOLD, 256 << 10);
#endif
}

// A gate the jobs' threads wait at until the run's memory has been measured with them
// started, so that what each thread takes for itself (its stack, its heap arena) is no part
// of the budget.
class Gate {
  public:
    void Open() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> hold(lock_);
        opened_.wait(hold, [&] { return open_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_ = false;
};

// The address space a new thread reserves for its stack.
uint64_t ThreadStackBytes() {
    std::size_t bytes = 8u << 20;
#if defined(__GLIBC__)
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &bytes);
        pthread_attr_destroy(&attributes);
    }
#endif
    return bytes;
}

// Under an address-space limit (ulimit -v) each thread's own heap arena costs its whole
// reservation (64 MiB on 64-bit systems) though almost none of it is ever used: there the jobs
// share the process's heap, and a job costs little more than its stack.
void ShareHeapUnderAddressLimit() {
#if defined(__GLIBC__)
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        mallopt(M_ARENA_MAX, 1);
    }
#endif
}

// The memory left to the pages once every job's sweep has started its threads.
uint64_t PagesMemory(const Sharing &sharing) {
    const uint64_t stacks = uint64_t{sharing.jobs} * sharing.threads * kSweepStackBytes;
    const uint64_t available = AvailableMemory();
    return available > stacks ? available - stacks : 0;
}

}  // namespace

unsigned ProcessorsToRunOn() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return std::max(1u, std::thread::hardware_concurrency());
    }
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

Sharing ShareProcessors(unsigned jobs, unsigned threads, std::size_t inputs, unsigned processors) {
    processors = std::max(1u, processors);
    Sharing sharing;
    const std::size_t wanted = jobs != 0 ? jobs : processors;
    sharing.jobs = static_cast<unsigned>(std::max<std::size_t>(1, std::min(wanted, inputs)));
    sharing.threads =
        threads != 0 ? threads : std::clamp(processors / sharing.jobs, 1u, kMostThreads);
    return sharing;
}

int RunBatch(Options &o, Mode mode, const std::vector<std::string> &givenNames) {
    const std::vector<Plan> plans = PlanOutputs(o, mode, givenNames);
    std::vector<std::string> outputs = {o.summaryName, o.reportName, o.pdfName};
    RunState run(plans.size(), UINT64_MAX);
    if (o.progressFd >= 0) {
        run.stream.emplace(o.progressFd);
    }
    for (const Plan &plan : plans) {
        run.names.AddInput(plan.input);
        outputs.insert(outputs.end(), {plan.rawName, plan.map, plan.curve, plan.plot});
    }
    run.records.emplace(o.outDir, RecordedOptions(o, mode));
    RecordOutputsIn(o.outDir);
    if (!o.reportName.empty()) {
        run.reportFolder = std::filesystem::path(AbsolutePath(o.reportName)).parent_path().string();
        run.pictureFolder = PictureFolder(o.reportName);
        RecordOutputFolder(run.pictureFolder);
    }
    // The folders of the records and of the report's pictures hold temporary files too.
    outputs.insert(outputs.end(), {run.records->Folder() + "/x",
                                   run.pictureFolder.empty() ? "" : run.pictureFolder + "/x"});
    RemoveLeftovers(outputs);
    run.names.Claim({o.summaryName, o.reportName, o.pdfName,
                     o.summaryName.empty() ? "" : JournalName(o.summaryName)});
    if (!o.pdfName.empty()) {
        run.pdf.emplace(o.pdfName);
    }
    if (!o.summaryName.empty()) {
        run.summary.emplace(o.summaryName);
        run.summary->Write(SummaryHeader());
        run.journal.emplace(JournalName(o.summaryName), SummaryHeader());
    }
    if (!o.reportName.empty()) {
        // The pages' sections; the head is put before them at the end (CommitReport).
        run.report.emplace(o.reportName);
    }
    if (run.stream) {
        run.stream->Start(mode == Mode::kAuto ? "auto" : "binarize", plans.size());
    }
    Progress progress(plans.size(), o.quiet);
    JobQueue queue(plans, mode, o, run, progress,
                   ShareProcessors(o.jobs, o.threads, plans.size(), ProcessorsToRunOn()));
    // Jobs the run chooses are started only while their own memory stays within their share:
    // a page that fits in the memory alone then fits beside them too, but for that share.
    const bool chosenJobs = o.jobs == 0 && queue.sharing.jobs > 1;
    uint64_t memoryBefore = 0;
    if (chosenJobs) {
        ShareHeapUnderAddressLimit();
        memoryBefore = AvailableMemory();
        const uint64_t fit = memoryBefore / kJobsShare / ThreadStackBytes();
        if (fit < queue.sharing.jobs) {
            // Fewer jobs, each with more of the processors for its sweep.
            queue.sharing = ShareProcessors(static_cast<unsigned>(std::max<uint64_t>(fit, 1)),
                                            o.threads, plans.size(), ProcessorsToRunOn());
        }
    }
    if (queue.sharing.jobs == 1) {
        // One job works on this thread, as a run of one input always does. Its engine (and the
        // sweep's threads, their stacks and heaps) is made before the memory is measured, so
        // that the pages' estimates need not count it.
        JobEngine engine(queue.sharing.threads);
        try {
            engine.Get();
        } catch (const Failure &) {
            // Made again for the first page, which fails if it still cannot be.
        }
        run.budget.SetTotal(PagesMemory(queue.sharing));
        if (plans.size() > 1) {
            KeepFreedBlocks();
        }
        WorkInputs(queue, engine);
    } else {
        ReturnFreedBlocks();
        ShareHeapUnderAddressLimit();
        Gate gate;
        std::atomic<unsigned> ready{0};
        std::vector<std::thread> threads;
        threads.reserve(queue.sharing.jobs);
        // What the jobs started so far took, and the most one of them took.
        uint64_t memoryLeft = memoryBefore, jobsTook = 0, mostOneTook = ThreadStackBytes();
        for (unsigned k = 0; k < queue.sharing.jobs; ++k) {
            if (chosenJobs && jobsTook + mostOneTook > memoryBefore / kJobsShare) {
                break;
            }
            try {
                threads.emplace_back([&] {
                    const FileThread listed;
                    JobEngine engine(queue.sharing.threads);
                    try {
                        engine.Get();  // the thread's first block: its heap arena is made now
                    } catch (const Failure &) {
                        // Made again for the first page, which fails if it still cannot be.
                    }
                    ++ready;
                    gate.Wait();
                    WorkInputs(queue, engine);
                });
            } catch (const std::system_error &) {
                break;  // fewer jobs: those started take every input
            }
            if (chosenJobs) {
                // Measured once the job has made its engine and its heap.
                while (ready.load() < threads.size()) {
                    std::this_thread::yield();
                }
                const uint64_t now = AvailableMemory();
                const uint64_t took = memoryLeft > now ? memoryLeft - now : 0;
                mostOneTook = std::max(mostOneTook, took);
                jobsTook = memoryBefore > now ? memoryBefore - now : 0;
                memoryLeft = now;
            }
        }
        while (ready.load() < threads.size()) {
            std::this_thread::yield();
        }
        queue.sharing.jobs = static_cast<unsigned>(std::max<std::size_t>(1, threads.size()));
        run.budget.SetTotal(PagesMemory(queue.sharing));
        gate.Open();
        if (threads.empty()) {
            JobEngine engine(queue.sharing.threads);
            WorkInputs(queue, engine);
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
    }
    if (queue.error) {
        std::rethrow_exception(queue.error);
    }
    run.order.RethrowFirstError();
    bool pdfFailed = false;
    if (run.pdf) {
        // The pages that were worked or kept, in input order; a failed page is left out.
        try {
            const std::size_t pages = run.pdf->Pages();
            run.pdf->Commit();
            if (!o.quiet) {
                std::cout << "wrote " << Printable(o.pdfName, true) << " (bit maps of " << pages
                          << (pages == 1 ? " page" : " pages") << ", Group 4 PDF"
                          << (run.failed != 0 ? "; the pages that failed are left out" : "")
                          << ")\n";
            }
        } catch (const std::exception &e) {
            progress.Clear();
            std::cerr << "velloris: " << Printable(e.what()) << "\n";
            pdfFailed = true;
        }
    }
    if (run.report) {
        const ReportOverview overview{mode == Mode::kAuto ? "auto" : "binarize",
                                      static_cast<int>(run.images.size()),
                                      run.pages,
                                      run.ok,
                                      run.warnings,
                                      run.failed,
                                      run.skipped,
                                      run.flagged};
        CommitReport(*run.report, ReportStart(overview),
                     ReportEnd(run.ok, run.warnings, run.failed, run.skipped));
    }
    if (run.summary) {
        run.summary->Commit();
        run.journal->Remove();
    }
    const std::size_t imagesFailed = queue.imagesFailed.load();
    if (imagesFailed != 0 && plans.size() > 1) {
        std::cerr << "velloris: " << imagesFailed << " of " << plans.size() << " images failed\n";
    }
    // Only folders' files that are no image: the folder named was not the one meant.
    const bool noImage = o.folderGiven && run.images.empty();
    if (noImage) {
        std::cerr << "velloris: no image among the " << plans.size()
                  << (plans.size() == 1 ? " file" : " files") << " found in the folders given\n";
    }
    // A page that lost its content is no failure unless the run asked for that.
    const int status = imagesFailed != 0 || pdfFailed || noImage || (o.strict && run.warnings != 0)
                           ? kExitFailure
                           : 0;
    if (run.stream) {
        run.stream->End(
            status, {run.images.size(), run.pages, run.ok, run.warnings, run.failed, run.skipped});
    }
    return status;
}

}  // namespace vcli
