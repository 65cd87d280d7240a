#include "run/page_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <utility>

#include "outputs/curve_report.h"
#include "outputs/image_files.h"
#include "outputs/map_formats.h"
#include "outputs/text.h"
#include "pages/page_methods.h"
#include "run/page_words.h"

namespace vcli {

// The page layer's reader and methods, named as the tool's own.
using namespace vpages;

namespace {

// The report shows the bit map this far below and above the threshold used.
constexpr int kReportStep = 16;

bool Exists(const std::string &path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// An input that is in no image format at all.
class NotAnImage : public Failure {
  public:
    using Failure::Failure;
};

// An engine call's result: anything but VELLORIS_OK fails the page.
void Expect(velloris_status status, const std::string &where) {
    if (status != VELLORIS_OK) {
        throw Failure(where + ": " + velloris_status_text(status));
    }
}

// The one door through which every page's record passes: its line in the journal as it
// finishes, then its count, its summary line and its report section, let out in input order as
// input `index` (RunState::order).
void Record(RunState &run, std::size_t index, PageRecord record, int pageCount,
            ReportPictures pictures) {
    // The journal is kept beside the summary: one line serves both.
    std::string line = run.summary ? SummaryLine(record) : std::string();
    if (run.journal) {
        run.journal->Append(line);
    }
    if (run.stream) {
        run.stream->Page(index, record);
    }
    run.order.Post(index, [&run, index, record = std::move(record), line = std::move(line),
                           pageCount, pictures = std::move(pictures)] {
        switch (record.status) {
            case PageStatus::kOk:
                ++run.ok;
                break;
            case PageStatus::kWarning:
                ++run.warnings;
                break;
            case PageStatus::kFailed:
                ++run.failed;
                break;
            case PageStatus::kSkipped:
                ++run.skipped;
                break;
        }
        if (run.summary) {
            run.summary->Write(line);
        }
        // A record without a page and skipped is a folder's file that is no image.
        if (record.page || record.status != PageStatus::kSkipped) {
            run.images.insert(index);
        }
        run.pages += record.page ? 1 : 0;
        if (run.report) {
            ++run.section;
            if (record.status == PageStatus::kFailed || record.status == PageStatus::kWarning) {
                run.flagged += ReportFlag(record, pageCount, run.section);
            }
            run.report->Write(
                ReportPage(record, pageCount, pictures, run.section, run.reportFolder));
        }
    });
}

}  // namespace

// A page's outputs on their way, and what the maps hold.
struct ImageJob::Written {
    std::optional<PendingFile> raw, map, curve, plot;
    BitMapPage bits;
    std::string plotSvg;
    std::vector<std::string> wrote;
    // The page of the run's PDF, added once the page is committed.
    std::string pdfPage;
};

ImageJob::ImageJob(const Plan &plan, Mode mode, const Options &o, RunState &run, Progress &progress,
                   std::size_t index, JobEngine &engine, bool releaseEngine)
    : plan_(plan),
      mode_(mode),
      o_(o),
      run_(run),
      progress_(progress),
      index_(index),
      engine_(engine),
      releaseEngine_(releaseEngine) {}

ImageJob::~ImageJob() = default;

PageStatus ImageJob::Run() {
    // Passed on at the latest when the job ends, once the inputs before it have claimed.
    Turn turn(run_.turns, index_);
    if (!plan_.refused.empty()) {
        Fail(std::nullopt, plan_.refused);
        return PageStatus::kFailed;
    }
    // Inputs are opened in turn too: a job then never waits for its file's memory while a
    // later input, holding its own file, waits for this one's claim.
    turn.Take();
    try {
        Open();
    } catch (const NotAnImage &e) {
        if (plan_.fromFolder) {
            // A folder holds other files beside its scans: listed, and left alone.
            PageRecord record = Base(std::nullopt);
            record.status = PageStatus::kSkipped;
            record.message = e.what();
            Record(run_, index_, record, pageCount_, {});
            return PageStatus::kSkipped;
        }
        Fail(std::nullopt, e.what());
        return PageStatus::kFailed;
    } catch (const std::exception &e) {
        Fail(std::nullopt, e.what());
        return PageStatus::kFailed;
    }
    const bool shared =
        pageCount_ > 1 && !plan_.map.empty() && SharedByPages(plan_.map, o_.mapFormat);
    const std::string clash = ClaimOutputs(shared);
    turn.Pass();
    if (!clash.empty()) {
        Fail(std::nullopt, plan_.input + ": not processed, nothing written for it: " + clash);
        return PageStatus::kFailed;
    }
    bool skipAll = false;
    if (o_.skipExisting && shared) {
        skipAll = true;
        for (int page = 0; page < pageCount_ && skipAll; ++page) {
            skipAll = AllExist(page, shared) && Earlier(page).state != EarlierPage::State::kRedo;
        }
    }
    // The run's PDF takes a skipped page from its map file; a page whose map cannot be read back
    // is worked again.
    std::vector<std::string> keptPdf(static_cast<std::size_t>(pageCount_));
    const auto keep = [&](int page) {
        return KeepForPdf(page, shared, keptPdf[static_cast<std::size_t>(page)]);
    };
    for (int page = 0; page < pageCount_ && skipAll; ++page) {
        skipAll = keep(page);
    }
    int pagesFailed = 0;
    int pagesSkipped = 0;
    for (int page = 0; page < pageCount_; ++page) {
        const bool exist =
            o_.skipExisting && (shared ? skipAll : AllExist(page, shared) && keep(page));
        // The earlier run's numbers and pictures, when its record holds for this run.
        EarlierPage earlier;
        if (exist) {
            earlier = Earlier(page);
        }
        if (exist && earlier.state != EarlierPage::State::kRedo &&
            !keptPdf[static_cast<std::size_t>(page)].empty()) {
            run_.pdf->Add(index_, page, keptPdf[static_cast<std::size_t>(page)]);
        }
        if (exist && earlier.state == EarlierPage::State::kReuse) {
            earlier.record.file = plan_.input;
            warned_ = warned_ || earlier.record.status == PageStatus::kWarning;
            Record(run_, index_, earlier.record, pageCount_, earlier.pictures);
            ++pagesSkipped;
            continue;
        }
        if (exist && earlier.state == EarlierPage::State::kNone) {
            PageRecord record = Base(page);
            record.status = PageStatus::kSkipped;
            record.message = "its outputs exist";
            Record(run_, index_, record, pageCount_, {});
            ++pagesSkipped;
            continue;
        }
        progress_.Working(index_, plan_.input, page, pageCount_);
        try {
            ProcessPage(page, shared);
        } catch (const std::exception &e) {
            Fail(page, e.what());
            ++pagesFailed;
        }
    }
    FinishSharedMap(pagesFailed);
    if (pagesFailed != 0) {
        return PageStatus::kFailed;
    }
    if (warned_) {
        return PageStatus::kWarning;
    }
    return pagesSkipped == pageCount_ ? PageStatus::kSkipped : PageStatus::kOk;
}

// Claims every page's output names and checks their folders: "" or why the file is not
// processed.
std::string ImageJob::ClaimOutputs(bool shared) {
    std::vector<std::string> outputs;
    for (int page = 0; page < pageCount_; ++page) {
        const PageNames names = Names(page, shared);
        // A map that holds all pages is one name.
        outputs.insert(outputs.end(), {names.raw, shared && page > 0 ? std::string() : names.map,
                                       names.curve, names.plot});
    }
    // The page's record and commit marker are written and removed too; they are claimed, not
    // checked as outputs (their folder is made with the first record).
    std::vector<std::string> claimed = outputs;
    for (int page = 0; page < pageCount_; ++page) {
        for (std::string &name : run_.records->Names(plan_.input, page + 1)) {
            claimed.push_back(std::move(name));
        }
    }
    if (std::string clash = run_.names.Claim(claimed); !clash.empty()) {
        return clash;
    }
    try {
        for (const std::string &name : outputs) {
            if (!name.empty()) {
                CheckOutputPath(name);
            }
        }
    } catch (const std::exception &e) {
        return e.what();
    }
    return {};
}

// The map of all pages is committed once all of them are in it, and not at all when a page
// failed.
void ImageJob::FinishSharedMap(int &pagesFailed) {
    if (!sharedMap_) {
        return;
    }
    if (pagesFailed == 0) {
        try {
            if (const auto finish = MapFormatOf(o_.mapFormat).finish) {
                finish(*sharedMap_);
            }
            sharedMap_->Commit();
            for (const std::unique_ptr<PendingRecord> &pending : sharedRecords_) {
                pending->Finish();
            }
            Say("  wrote " + sharedMap_->FinalPath() + " (bit maps of all " +
                std::to_string(pageCount_) + " pages, " + MapFormatOf(o_.mapFormat).label + ")\n");
        } catch (const std::exception &e) {
            Fail(std::nullopt, e.what());
            ++pagesFailed;
        }
    } else {
        Error(sharedMap_->FinalPath() + ": not written, as a page of " + plan_.input + " failed");
    }
    sharedMap_.reset();
    sharedRecords_.clear();
}

void ImageJob::Say(const std::string &text) const {
    if (!o_.quiet) {
        run_.order.Post(index_, [&progress = progress_, text = Printable(text, true)] {
            progress.Print(text);
        });
    }
}

void ImageJob::Error(const std::string &text) const {
    // Let out after this job may have ended: nothing of it is kept but the text.
    run_.order.Post(index_, [&progress = progress_, text = Printable(text)] {
        progress.Clear();
        std::cerr << "velloris: " << text << "\n";
    });
}

PageRecord ImageJob::Base(std::optional<int> page) const {
    PageRecord record;
    record.file = plan_.input;
    if (page) {
        record.page = *page + 1;
        if (image_) {
            record.width = image_->Header(*page).width;
            record.height = image_->Header(*page).height;
        } else if (o_.width) {
            record.width = *o_.width;
            record.height = static_cast<uint32_t>(rawLength_ / *o_.width);
        }
    }
    return record;
}

void ImageJob::Fail(std::optional<int> page, const std::string &message) {
    Error(message);
    PageRecord record = Base(page);
    record.status = PageStatus::kFailed;
    record.message = message;
    Record(run_, index_, record, pageCount_, {});
}

void ImageJob::Open() {
    if (plan_.isRaw) {
        rawLength_ = InputFileLength(plan_.input);
        if (rawLength_ > kDriverMaxPixels) {
            throw FileFailure(plan_.input, "too large for the driver (4 GiB or more)");
        }
        if (o_.width && rawLength_ % *o_.width != 0) {
            throw FileFailure(plan_.input, "length " + std::to_string(rawLength_) +
                                               " bytes does not match --width " +
                                               std::to_string(*o_.width) +
                                               " (not a whole number of rows)");
        }
        if (rawLength_ > o_.maxPixels) {
            throw FileFailure(plan_.input, std::to_string(rawLength_) +
                                               " pixels is more than the limit of " +
                                               std::to_string(o_.maxPixels) + " (--max-pixels)");
        }
        pageCount_ = 1;
        return;
    }
    ReadLimits limits;
    limits.maxPixels = o_.maxPixels;
    if (!o_.maxPixelsText.empty()) {
        limits.maxPixelsUnbounded = o_.maxPixels;
    }
    // The file's bytes are counted before they are read, so that jobs waiting for their pages'
    // share do not hold uncounted files beside the pages being worked.
    std::error_code sizeError;
    const uintmax_t fileSize = std::filesystem::file_size(plan_.input, sizeError);
    const uint64_t fileBytes = sizeError ? 0 : static_cast<uint64_t>(fileSize);
    // A page is checked against the whole run's memory beside its file's bytes, which are held
    // while it is worked; worked beside others, it waits for its share (ProcessPage).
    limits.memoryBytes = run_.budget.Total() - std::min(run_.budget.Total(), fileBytes);
    if (o_.method == Method::kAuto || o_.method == Method::kSauvola) {
        const SauvolaSettings sauvola = o_.sauvola;
        limits.mapMemory = [sauvola](uint32_t width, uint32_t height) {
            return SauvolaMemory(width, height, sauvola);
        };
    }
    fileHold_.emplace(run_.budget, fileBytes, MemoryBudget::Use::kFileBytes);
    try {
        image_.emplace(ReadInputFile(plan_.input, run_.budget.Total()), limits);
    } catch (const NotAnImageError &e) {
        throw NotAnImage(FileFailure(plan_.input, e.what()).what());
    } catch (const ImageError &e) {
        throw FileFailure(plan_.input, e.what());
    }
    pageCount_ = image_->PageCount();
    if (o_.width) {
        for (int page = 0; page < pageCount_; ++page) {
            if (image_->Header(page).width != *o_.width) {
                throw FileFailure(plan_.input, "--width " + std::to_string(*o_.width) +
                                                   " does not match the " + image_->FormatName() +
                                                   "'s width " +
                                                   std::to_string(image_->Header(page).width));
            }
        }
    }
}

ImageJob::PageNames ImageJob::Names(int page, bool shared) const {
    const int count = pageCount_;
    return {PageName(plan_.rawName, page + 1, count, false),
            PageName(plan_.map, page + 1, count, shared),
            PageName(plan_.curve, page + 1, count, false),
            PageName(plan_.plot, page + 1, count, false)};
}

bool ImageJob::AllExist(int page, bool shared) const {
    const PageNames names = Names(page, shared);
    bool any = false;
    for (const std::string *name : {&names.raw, &names.map, &names.curve, &names.plot}) {
        if (name->empty()) {
            continue;
        }
        // A raw image without --width has no map picture, so none is expected.
        if (name == &names.map && plan_.isRaw && !o_.width) {
            continue;
        }
        any = true;
        if (!Exists(*name)) {
            return false;
        }
    }
    return any;
}

// The memory a page holds while it is worked: its estimate (the file's bytes are held apart,
// from Open), or for raw input the grey copy, the byte and bit maps and the sweep's blocks (as
// many again as the other image kinds are counted for).
uint64_t ImageJob::PageMemory(int page) const {
    if (!image_) {
        return rawLength_ * 6;
    }
    return image_->MemoryNeed(page);
}

bool ImageJob::KeepForPdf(int page, bool shared, std::string &pdfPage) const {
    const PageRecord base = Base(page);
    if (!run_.pdf || !base.width || *base.width == 0 || !base.height || *base.height == 0) {
        // No PDF, or a page with no map picture, which the PDF leaves out.
        return true;
    }
    try {
        pdfPage = plan_.map.empty() ? std::string()
                                    : PdfPageOfMap(Names(page, shared).map, o_.mapFormat, page,
                                                   shared, *base.width, *base.height);
    } catch (const std::exception &) {
        pdfPage.clear();  // worked again, which makes the page anew
    }
    return !pdfPage.empty();
}

void ImageJob::ProcessPage(int page, bool shared) {
    const PageNames names = Names(page, shared);
    const MemoryHold memory(run_.budget, PageMemory(page), MemoryBudget::Use::kPageWork);
    struct ReleaseAtEnd {
        JobEngine &engine;
        bool release;
        ~ReleaseAtEnd() {
            if (release) {
                engine.Release();
            }
        }
    } const releaseAtEnd{engine_, releaseEngine_};
    const PageSource source = Source(page);
    const PageResult r = Compute(page, source);
    const std::string said =
        ReadWords(source, r) + ChoiceWords(r, mode_, o_) + MapWords(r, !names.map.empty());
    Written w;
    WriteMaps(r, names, shared, w);
    WriteCurveFiles(page, r, names, w);
    const PageRecord record = RecordOf(page, source, r);
    PagePictures pictures = Pictures(page, source, r, w);
    Commit(page, r, w, record, pictures, said);
}

PageSource ImageJob::Source(int page) const {
    PageSource source;
    source.where = pageCount_ > 1 ? plan_.input + " page " + std::to_string(page + 1) : plan_.input;
    source.raw = plan_.isRaw;
    if (image_) {
        source.format = image_->FormatName();
        source.description = image_->Describe(page);
    }
    return source;
}

// The page read, its reader's warnings given, and its result.
PageResult ImageJob::Compute(int page, const PageSource &source) const {
    GreyPage grey = ReadGrey(page, source);
    if (!o_.quiet) {
        for (const std::string &warning : ReaderWarnings(source, grey)) {
            Error(warning);
        }
    }
    PageResult r = ComputePage(std::move(grey), !plan_.isRaw || o_.width.has_value(), mode_, o_,
                               engine_, source.where);
    if (const std::string warning = ValleyWarning(source, r); !warning.empty() && !o_.quiet) {
        Error(warning);
    }
    return r;
}

// The page's grey pixels: the raw file's bytes, or the image's page decoded.
GreyPage ImageJob::ReadGrey(int page, const PageSource &source) const {
    GreyPage grey;
    if (!plan_.isRaw) {
        try {
            return image_->Decode(page);
        } catch (const ImageError &e) {
            throw FileFailure(source.where, e.what());
        }
    }
    grey.pixels = ReadInputFile(plan_.input, run_.budget.Total());
    if (grey.pixels.size() != rawLength_) {
        throw FileFailure(plan_.input, "the file changed while it was read");
    }
    if (o_.width) {
        grey.width = *o_.width;
        grey.height = static_cast<uint32_t>(rawLength_ / *o_.width);
    }
    return grey;
}

// The binarized raw file (when asked for), the map picture and the page of the run's PDF.
void ImageJob::WriteMaps(const PageResult &r, const PageNames &names, bool shared, Written &w) {
    if (!names.raw.empty()) {
        // The raw file as the driver's SaveRawThresholdedImage writes it: one byte a pixel, 0x00
        // black, 0xFF white.
        w.raw.emplace(names.raw);
        WriteByteMap(*w.raw, r.bits, r.pixelCount);
        w.raw->Close();
        w.wrote.push_back(names.raw + " (binarized raw, " + std::to_string(r.pixelCount) +
                          " bytes, 0x00 black, 0xFF white)");
    }
    const GreyPage &grey = r.grey;
    w.bits = {r.bits.data(), grey.width, grey.height, grey.xDpi, grey.yDpi};
    if (run_.pdf && r.hasWidth && grey.height != 0) {
        w.pdfPage = PdfPage(w.bits, run_.pdf->Name());
    }
    if (names.map.empty() || !r.hasWidth || grey.height == 0) {
        return;  // MapWords says why there is no picture
    }
    const MapFormatRow &format = MapFormatOf(o_.mapFormat);
    if (shared) {
        if (!sharedMap_) {
            sharedMap_.emplace(names.map);
        }
        // The file starts with the first page that gets this far.
        format.write(*sharedMap_, w.bits, sharedPages_ == 0);
        ++sharedPages_;
        return;
    }
    w.map.emplace(names.map);
    format.write(*w.map, w.bits, true);
    if (format.finish != nullptr) {
        format.finish(*w.map);
    }
    w.wrote.push_back(names.map + " (bit map, " + std::to_string(grey.width) + " x " +
                      std::to_string(grey.height) + ", " + format.label + ")");
}

// The curve table and the plot (auto only).
void ImageJob::WriteCurveFiles(int page, const PageResult &r, const PageNames &names,
                               Written &w) const {
    if (!names.curve.empty()) {
        w.curve.emplace(names.curve);
        w.curve->Write(CurveCsv(r.curves));
        w.curve->Close();
        w.wrote.push_back(names.curve + " (curve table: size and the three difference rows)");
    }
    PlotLabels labels;
    labels.imageName = std::filesystem::path(plan_.input).filename().string();
    if (pageCount_ > 1) {
        labels.imageName += " page " + std::to_string(page + 1);
    }
    labels.pixelCount = r.pixelCount;
    labels.foundThreshold = r.found;
    labels.usedThreshold = r.used;
    labels.localMethod = !r.choice.threshold.has_value();
    labels.otsuThreshold = r.otsu.value_or(-1);
    if (mode_ == Mode::kAuto && (!names.plot.empty() || run_.report)) {
        w.plotSvg = CurvePlotSvg(r.curves, r.valley, labels);
    }
    if (!names.plot.empty()) {
        w.plot.emplace(names.plot);
        w.plot->Write(w.plotSvg);
        w.plot->Close();
        w.wrote.push_back(names.plot + " (plot of the size curve)");
    }
}

// The page's line of the summary, with its warning when the map lost the page's content.
PageRecord ImageJob::RecordOf(int page, const PageSource &source, const PageResult &r) {
    PageRecord record = Base(page);
    record.width = r.hasWidth ? std::optional<uint32_t>(r.grey.width) : std::nullopt;
    record.height = r.hasWidth ? std::optional<uint32_t>(r.grey.height) : std::nullopt;
    if (mode_ == Mode::kAuto) {
        record.found = r.found;
    }
    record.used = r.choice.threshold;
    record.method = MapMethodName(r.choice.method);
    record.otsu = r.otsu;
    record.whiteFraction = r.whiteFraction;
    record.status = PageStatus::kOk;
    for (const Tried &tried : r.choice.tried) {
        if (!tried.setAside.empty()) {
            record.setAside.push_back(TriedName(tried) + ": " + tried.setAside);
        }
    }
    record.note = r.choice.note;
    if (!r.lost.empty()) {
        record.status = PageStatus::kWarning;
        record.message = r.lost;
        warned_ = true;
        if (!o_.quiet) {
            Error(LostWarning(source, r));
        }
    }
    return record;
}

// The report's pictures of the page: the grey page, the map used and the maps at the other
// thresholds worth seeing, as thumbnails, and the plot.
PagePictures ImageJob::Pictures(int page, const PageSource &source, const PageResult &r,
                                const Written &w) const {
    PagePictures pictures(run_.report ? run_.pictureFolder : std::string(),
                          PageKey(plan_.input, page + 1));
    if (!pictures.Wanted()) {
        return pictures;
    }
    const GreyPage &grey = r.grey;
    if (r.hasWidth && grey.height != 0) {
        pictures.AddGrey("grey", "grey input", grey.pixels.data(), grey.width, grey.height,
                         plan_.input);
        const std::string mapFile = w.map        ? w.map->FinalPath()
                                    : sharedMap_ ? sharedMap_->FinalPath()
                                                 : std::string();
        pictures.AddBitMap("used",
                           r.choice.threshold
                               ? "threshold used: " + std::to_string(*r.choice.threshold)
                               : "map used: " + std::string(MapMethodName(r.choice.method)),
                           w.bits, mapFile);
        OtherMaps(source, r, pictures);
    }
    if (!w.plotSvg.empty()) {
        pictures.AddSvg("plot", "size curve", w.plotSvg);
    }
    return pictures;
}

// The maps of the report beside the one used: each method the chain set aside, then Otsu's if
// it is not one of them, and the maps a step below and above the threshold used.
void ImageJob::OtherMaps(const PageSource &source, const PageResult &r,
                         PagePictures &pictures) const {
    const GreyPage &grey = r.grey;
    std::vector<unsigned char> other((r.pixelCount + 7) / 8);
    auto at = [&](const std::string &name, const std::string &caption, int threshold) {
        Expect(
            velloris_binarize(grey.pixels.data(), r.pixelCount, threshold, nullptr, other.data()),
            source.where);
        pictures.AddBitMap(name, caption, {other.data(), grey.width, grey.height, 0, 0}, "");
    };
    bool otsuShown = r.choice.method == MapMethod::kOtsu;
    int asideCount = 0;
    for (const Tried &tried : r.choice.tried) {
        if (!tried.setAside.empty() && tried.threshold) {
            std::string name = "aside";  // appended for GCC 12's -Wrestrict, see ReportPage
            name += std::to_string(++asideCount);
            at(name, "set aside: " + TriedName(tried), *tried.threshold);
            otsuShown = otsuShown || tried.method == MapMethod::kOtsu;
        }
    }
    if (r.otsu && !otsuShown) {
        at("otsu", "Otsu's threshold: " + std::to_string(*r.otsu), *r.otsu);
    }
    if (r.choice.threshold) {
        at("lower", "16 below: " + std::to_string(r.used - kReportStep), r.used - kReportStep);
        at("upper", "16 above: " + std::to_string(r.used + kReportStep), r.used + kReportStep);
    }
}

// What an earlier run left for the page.
EarlierPage ImageJob::Earlier(int page) const {
    return run_.records->Look(plan_.input, page + 1, run_.report.has_value());
}

// Every output of the page renamed into place, then its pictures and its record, then the page
// told and recorded. The record of a page in the shared map waits for that map.
void ImageJob::Commit(int page, const PageResult &r, Written &w, const PageRecord &record,
                      PagePictures &pictures, const std::string &said) {
    std::unique_ptr<PendingRecord> pending = run_.records->Prepare(
        plan_.input, page + 1, record, pictures.Pictures(), run_.report.has_value());
    pending->Start();
    for (std::optional<PendingFile> *file : {&w.raw, &w.map, &w.curve, &w.plot}) {
        if (file->has_value()) {
            (*file)->Commit();
        }
    }
    pictures.Commit();
    if (sharedMap_) {
        sharedRecords_.push_back(std::move(pending));
    } else {
        pending->Finish();
    }
    progress_.Pixels(r.pixelCount);
    Say(said + WroteWords(w.wrote));
    if (!w.pdfPage.empty()) {
        run_.pdf->Add(index_, page, w.pdfPage);
    }
    Record(run_, index_, record, pageCount_, pictures.Pictures());
}

}  // namespace vcli
