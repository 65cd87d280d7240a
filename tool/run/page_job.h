// The work on one input file: its pages opened, each page read, thresholded, its maps and curve
// files written, its report pictures made and its outputs committed, and what became of it
// recorded in the run's summary and report.
#ifndef VELLORIS_CLI_PAGE_JOB_H
#define VELLORIS_CLI_PAGE_JOB_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "outputs/map_formats.h"
#include "outputs/output_files.h"
#include "outputs/report_files.h"
#include "outputs/run_report.h"
#include "outputs/summary_journal.h"
#include "pages/image_reader.h"
#include "run/job_order.h"
#include "run/memory_probe.h"
#include "run/options.h"
#include "run/output_plan.h"
#include "run/page_compute.h"
#include "run/page_records.h"
#include "run/page_words.h"
#include "run/progress.h"
#include "run/progress_stream.h"
#include "velloris_engine.h"

namespace vcli {

// The page layer's reader and methods, named as the tool's own.
using namespace vpages;

// What the whole run keeps: the summary and report on their way, the counts, and what the jobs
// that work inputs at once share.
struct RunState {
    RunState(std::size_t inputs, uint64_t memory) : order(inputs), budget(memory) {}

    std::optional<PendingFile> summary;
    std::optional<PendingFile> report;
    // The summary's lines as pages finish, and the pages' records (always kept).
    std::optional<SummaryJournal> journal;
    std::optional<PageRecords> records;
    // With --progress-fd: each page's record as it is recorded.
    std::optional<ProgressStream> stream;
    // With a report: its absolute folder, and the folder of its pictures.
    std::string reportFolder;
    std::string pictureFolder;
    int ok = 0;
    int warnings = 0;
    int failed = 0;
    int skipped = 0;
    int section = 0;
    // For the report's overview: the inputs that are images (the index of each), their pages,
    // and a list item for each page that failed or got a warning.
    std::set<std::size_t> images;
    int pages = 0;
    std::string flagged;
    // Every page's map in one PDF (--pdf), committed at the end of the run.
    std::optional<RunPdf> pdf;
    // Pages' names are known only once an image is open: each image claims them then, in
    // input order (`turns`).
    NameClaims names;
    Turns turns;
    // What each input prints and records, in input order. The counts, the summary and the
    // report are changed only by its events.
    InOrder order;
    MemoryBudget budget;
};

// One input file, its pages taken in turn, worked on the calling thread. Every step throws
// Failure (any status but VELLORIS_OK from the engine among its causes); a page that fails is
// recorded as failed and the next page is taken. What it prints and records goes through the
// run's InOrder as input `index`.
class ImageJob {
  public:
    // `releaseEngine`: give the engine's blocks back after each page.
    ImageJob(const Plan &plan, Mode mode, const Options &o, RunState &run, Progress &progress,
             std::size_t index, JobEngine &engine, bool releaseEngine);
    ~ImageJob();

    // What became of the file as a whole: kFailed when any page failed, else kWarning when any
    // page got a warning, kSkipped when every page was skipped, else kOk.
    PageStatus Run();

  private:
    struct PageNames {
        std::string raw, map, curve, plot;
    };
    struct Written;

    void Say(const std::string &text) const;
    void Error(const std::string &text) const;
    PageRecord Base(std::optional<int> page) const;
    void Fail(std::optional<int> page, const std::string &message);
    void Open();
    PageNames Names(int page, bool shared) const;
    bool AllExist(int page, bool shared) const;
    // Whether a skipped page gives the run's PDF its page: none is needed, or its map file reads
    // back into `pdfPage`.
    bool KeepForPdf(int page, bool shared, std::string &pdfPage) const;
    std::string ClaimOutputs(bool shared);
    uint64_t PageMemory(int page) const;
    void FinishSharedMap(int &pagesFailed);

    // The steps of one page: its result computed (with the reader's and the sweep's warnings
    // given), its words, its files written, its record, its pictures, and all of it committed.
    void ProcessPage(int page, bool shared);
    PageSource Source(int page) const;
    PageResult Compute(int page, const PageSource &source) const;
    vpages::GreyPage ReadGrey(int page, const PageSource &source) const;
    void WriteMaps(const PageResult &r, const PageNames &names, bool shared, Written &w);
    void WriteCurveFiles(int page, const PageResult &r, const PageNames &names, Written &w) const;
    PageRecord RecordOf(int page, const PageSource &source, const PageResult &r);
    PagePictures Pictures(int page, const PageSource &source, const PageResult &r,
                          const Written &w) const;
    void OtherMaps(const PageSource &source, const PageResult &r, PagePictures &pictures) const;
    void Commit(int page, const PageResult &r, Written &w, const PageRecord &record,
                PagePictures &pictures, const std::string &said);
    EarlierPage Earlier(int page) const;

    const Plan &plan_;
    Mode mode_;
    const Options &o_;
    RunState &run_;
    Progress &progress_;
    std::size_t index_;
    JobEngine &engine_;
    bool releaseEngine_;
    // The input file's bytes, held from the budget from before it is read until the image is
    // gone (declared first, so given back last).
    std::optional<MemoryHold> fileHold_;
    std::optional<EncodedImage> image_;
    uint64_t rawLength_ = 0;
    int pageCount_ = 1;
    std::optional<PendingFile> sharedMap_;
    int sharedPages_ = 0;
    // The records of the pages in the shared map, put in place once it is.
    std::vector<std::unique_ptr<PendingRecord>> sharedRecords_;
    bool warned_ = false;
};

}  // namespace vcli

#endif
