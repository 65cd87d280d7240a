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

namespace vcli {

// The page layer's reader and methods, named as the tool's own.
using namespace vpages;

namespace {

// The report shows the bit map this far below and above the threshold used.
constexpr int kReportStep = 16;

std::string WhiteRange(int threshold) {
    if (threshold <= 0) {
        return "every pixel black";
    }
    if (threshold >= 256) {
        return "every pixel white";
    }
    return "grey values " + std::to_string(256 - threshold) + " to 255 white";
}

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

// White pixels of a bit map of `pixels` pixels (1 white; the spare bits of its last byte 0).
uint64_t WhiteBits(const std::vector<unsigned char> &bits) {
    uint64_t white = 0;
    std::size_t at = 0;
    for (; at + 8 <= bits.size(); at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, bits.data() + at, 8);
        white += static_cast<uint64_t>(std::popcount(word));
    }
    for (; at < bits.size(); ++at) {
        white += static_cast<uint64_t>(std::popcount(bits[at]));
    }
    return white;
}

}  // namespace

// A page read.
struct ImageJob::Page {
    int index = 0;  // from 0
    std::string where;
    GreyPage grey;
    bool hasWidth = true;
    uint64_t pixelCount = 0;
    std::optional<int> otsu;
    std::ostringstream say;
};

// What the sweep and the policy made of a page.
struct ImageJob::Thresholded {
    CurveTable curves = {};
    int found = 0;
    int used = 0;
    Valley valley;
    PageFacts facts;
    Choice choice;
    // The map of a local method; empty when a threshold makes the map.
    std::vector<unsigned char> localBits;
};

// A page's outputs on their way, and what the maps hold.
struct ImageJob::Written {
    std::optional<PendingFile> raw, map, curve, plot;
    // The bit map at the threshold used (a local method's is Thresholded::localBits).
    std::vector<unsigned char> thresholdBits;
    BitMapPage bits;
    uint64_t white = 0;
    std::string plotSvg;
    std::vector<std::string> wrote;
    // The page of the run's PDF, added once the page is committed.
    std::string pdfPage;
};

JobEngine::~JobEngine() {
    Release();
}

velloris_engine *JobEngine::Get() {
    if (engine_ == nullptr) {
        engine_ = velloris_engine_new(threads_);
        if (engine_ == nullptr) {
            throw Failure("the engine could not be made (out of memory)");
        }
    }
    return engine_;
}

void JobEngine::Release() {
    velloris_engine_free(engine_);
    engine_ = nullptr;
}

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
    Page p = Read(page);
    Thresholded t = Threshold(p);
    Written w;
    WriteMaps(p, t, names, shared, w);
    WriteCurveFiles(p, t, names, w);
    const PageRecord record = PageResult(p, t, w);
    PagePictures pictures = Pictures(p, t, w);
    Commit(p, w, record, pictures);
}

// Reads the page's grey pixels, with Otsu's threshold on them.
ImageJob::Page ImageJob::Read(int page) const {
    Page p;
    p.index = page;
    p.where = pageCount_ > 1 ? plan_.input + " page " + std::to_string(page + 1) : plan_.input;
    if (plan_.isRaw) {
        p.grey.pixels = ReadInputFile(plan_.input, run_.budget.Total());
        if (p.grey.pixels.size() != rawLength_) {
            throw FileFailure(plan_.input, "the file changed while it was read");
        }
        if (o_.width) {
            p.grey.width = *o_.width;
            p.grey.height = static_cast<uint32_t>(rawLength_ / *o_.width);
        }
        p.hasWidth = o_.width.has_value();
        p.say << plan_.input << ": raw, ";
        if (o_.width) {
            p.say << p.grey.width << " x " << p.grey.height << ", ";
        }
        p.say << rawLength_ << " pixels" << (o_.width ? "" : " (width unknown)") << "\n";
    } else {
        try {
            p.grey = image_->Decode(page);
        } catch (const ImageError &e) {
            throw FileFailure(p.where, e.what());
        }
        if (!o_.quiet) {
            for (const std::string &warning : p.grey.warnings) {
                Error("warning: " + p.where + ": " + warning);
            }
        }
        p.say << p.where << ": " << image_->FormatName() << ", " << image_->Describe(page) << ", "
              << p.grey.width << " x " << p.grey.height << ", " << p.grey.pixels.size()
              << " pixels";
        if (p.grey.xDpi > 0) {
            p.say << ", " << p.grey.xDpi;
            if (p.grey.yDpi != p.grey.xDpi) {
                p.say << " x " << p.grey.yDpi;
            }
            p.say << " dpi";
        }
        p.say << "\n";
    }
    p.pixelCount = p.grey.pixels.size();
    try {
        p.otsu = OtsuThreshold(p.grey);
    } catch (const ImageError &) {
        // An image without pixels has no Otsu threshold.
    }
    return p;
}

// The sweep (auto), the policy's choice of method, and the local method's map when it makes
// the map (a threshold's maps are made as they are written).
ImageJob::Thresholded ImageJob::Threshold(Page &p) const {
    Thresholded t;
    t.used = o_.threshold;
    std::ostringstream &say = p.say;
    if (mode_ == Mode::kAuto) {
        // The engine's curves and threshold are the driver's AutoThreshold's on the same pixels.
        int32_t curves[4][256];
        const velloris_status status = velloris_auto_threshold(
            engine_.Get(), p.grey.pixels.data(), p.grey.pixels.size(), curves, &t.found);
        if (status == VELLORIS_NO_MEMORY) {
            throw Failure(p.where + ": the driver ran out of memory measuring the size curve");
        }
        Expect(status, p.where);
        for (int r = 0; r < 4; ++r) {
            for (int i = 0; i < 256; ++i) {
                t.curves[r][i] = curves[r][i];
            }
        }
        t.used = t.found != 0 ? t.found : VELLORIS_FALLBACK_THRESHOLD;
        t.valley = FindValley(t.curves);
        if (t.found != 0) {
            say << "  threshold found: " << t.found << " (the first long fall of the size curve "
                << "ends at " << t.valley.fallEnd << ", the rise ";
            if (t.valley.riseAtEnd) {
                say << "reaches its end from " << t.valley.riseStart << ", counted as 245)\n";
            } else {
                say << "starts at " << t.valley.riseStart << ")\n";
            }
        } else {
            say << "  threshold found: 0 (no valley: " << t.valley.missing << ")";
            if (o_.method == Method::kDriver) {
                say << "; using " << VELLORIS_FALLBACK_THRESHOLD << " instead";
            }
            say << "\n";
        }
        if (t.valley.threshold != t.found && !o_.quiet) {
            Error("warning: " + p.where + ": the size curve's valley gives " +
                  std::to_string(t.valley.threshold) + " but the driver found " +
                  std::to_string(t.found) + "; the plot's marks may not match");
        }
    }
    // Which method makes the map: the threshold given, or the policy's choice after the sweep.
    // A local method's map is made here and saved by the tool, not the driver.
    t.facts = MeasurePage(p.grey, p.hasWidth);
    t.choice.method = MapMethod::kGiven;
    t.choice.threshold = t.used;
    if (mode_ == Mode::kAuto) {
        t.choice = ChooseMethod(o_.method, t.facts, t.found, p.otsu,
                                p.hasWidth && SauvolaFits(p.grey.width, p.grey.height, o_.sauvola));
        for (const Tried &tried : t.choice.tried) {
            if (!tried.setAside.empty()) {
                say << "  set aside: " << TriedName(tried) << ": " << tried.setAside << "\n";
            }
        }
        if (!t.choice.note.empty()) {
            say << "  " << t.choice.note << "\n";
        }
    }
    if (t.choice.threshold) {
        t.used = *t.choice.threshold;
        say << "  threshold used: " << t.used << " (" << WhiteRange(t.used) << ")";
    } else {
        try {
            t.localBits = SauvolaBitMap(p.grey, t.facts, o_.sauvola);
        } catch (const ImageError &e) {
            throw Failure(e.what());
        }
        say << "  map made by Sauvola's local threshold (window " << o_.sauvola.window << ", k "
            << o_.sauvola.k << ")";
    }
    if (mode_ == Mode::kAuto) {
        say << ", method " << MapMethodName(t.choice.method);
    }
    if (p.otsu) {
        say << "; Otsu's method gives " << *p.otsu;
    }
    say << "\n";
    return t;
}

// The binarized raw file (when asked for), the map picture and the page of the run's PDF.
void ImageJob::WriteMaps(Page &p, const Thresholded &t, const PageNames &names, bool shared,
                         Written &w) {
    if (!names.raw.empty()) {
        w.raw.emplace(names.raw);
    }
    const unsigned char *bitMap = t.localBits.data();
    const uint64_t mapCount = p.pixelCount;
    if (t.choice.threshold) {
        // The byte map is the raw file as the driver's SaveRawThresholdedImage writes it: one
        // byte a pixel, 0x00 black, 0xFF white. Made (and written, when --raw asks for it) a
        // piece at a time (a whole number of bit map bytes each), beside the bit map.
        constexpr std::size_t kPiece = std::size_t{1} << 16;
        w.thresholdBits.assign((p.pixelCount + 7) / 8, 0);
        std::vector<unsigned char> bytes(w.raw ? std::min<std::size_t>(kPiece, p.pixelCount) : 0);
        for (std::size_t at = 0; at < p.pixelCount; at += kPiece) {
            const std::size_t count = std::min<std::size_t>(kPiece, p.pixelCount - at);
            Expect(
                velloris_binarize(p.grey.pixels.data() + at, count, t.used,
                                  w.raw ? bytes.data() : nullptr, w.thresholdBits.data() + at / 8),
                p.where);
            if (w.raw) {
                w.raw->Write(bytes.data(), count);
            }
        }
        if (w.raw) {
            w.raw->Close();
        }
        w.white = WhiteBits(w.thresholdBits);
        bitMap = w.thresholdBits.data();
    } else if (w.raw) {
        w.white = WriteByteMap(*w.raw, t.localBits, p.pixelCount);
        w.raw->Close();
    } else {
        w.white = WhiteBits(t.localBits);
    }
    if (w.raw) {
        w.wrote.push_back(names.raw + " (binarized raw, " + std::to_string(mapCount) +
                          " bytes, 0x00 black, 0xFF white)");
    }

    w.bits = {bitMap, p.grey.width, p.grey.height, p.grey.xDpi, p.grey.yDpi};
    if (run_.pdf && p.hasWidth && p.grey.height != 0) {
        w.pdfPage = PdfPage(w.bits, run_.pdf->Name());
    }
    if (names.map.empty()) {
        return;
    }
    const MapFormatRow &format = MapFormatOf(o_.mapFormat);
    if (!p.hasWidth) {
        p.say << "  no bit map picture: a raw image's width is unknown (give --width)\n";
    } else if (p.grey.height == 0) {
        p.say << "  no bit map picture: the image is empty\n";
    } else if (shared) {
        if (!sharedMap_) {
            sharedMap_.emplace(names.map);
        }
        // The file starts with the first page that gets this far.
        format.write(*sharedMap_, w.bits, sharedPages_ == 0);
        ++sharedPages_;
    } else {
        w.map.emplace(names.map);
        format.write(*w.map, w.bits, true);
        if (format.finish != nullptr) {
            format.finish(*w.map);
        }
        w.wrote.push_back(names.map + " (bit map, " + std::to_string(p.grey.width) + " x " +
                          std::to_string(p.grey.height) + ", " + format.label + ")");
    }
}

// The curve table and the plot (auto only).
void ImageJob::WriteCurveFiles(const Page &p, const Thresholded &t, const PageNames &names,
                               Written &w) const {
    if (!names.curve.empty()) {
        w.curve.emplace(names.curve);
        w.curve->Write(CurveCsv(t.curves));
        w.curve->Close();
        w.wrote.push_back(names.curve + " (curve table: size and the three difference rows)");
    }
    PlotLabels labels;
    labels.imageName = std::filesystem::path(plan_.input).filename().string();
    if (pageCount_ > 1) {
        labels.imageName += " page " + std::to_string(p.index + 1);
    }
    labels.pixelCount = p.pixelCount;
    labels.foundThreshold = t.found;
    labels.usedThreshold = t.used;
    labels.localMethod = !t.choice.threshold.has_value();
    labels.otsuThreshold = p.otsu.value_or(-1);
    if (mode_ == Mode::kAuto && (!names.plot.empty() || run_.report)) {
        w.plotSvg = CurvePlotSvg(t.curves, t.valley, labels);
    }
    if (!names.plot.empty()) {
        w.plot.emplace(names.plot);
        w.plot->Write(w.plotSvg);
        w.plot->Close();
        w.wrote.push_back(names.plot + " (plot of the size curve)");
    }
}

// The page's line of the summary, with its warning when the map lost the page's content.
PageRecord ImageJob::PageResult(const Page &p, const Thresholded &t, const Written &w) {
    PageRecord record = Base(p.index);
    record.width = p.hasWidth ? std::optional<uint32_t>(p.grey.width) : std::nullopt;
    record.height = p.hasWidth ? std::optional<uint32_t>(p.grey.height) : std::nullopt;
    if (mode_ == Mode::kAuto) {
        record.found = t.found;
    }
    record.used = t.choice.threshold;
    record.method = MapMethodName(t.choice.method);
    record.otsu = p.otsu;
    const uint64_t byteCount = p.pixelCount;
    record.whiteFraction =
        byteCount == 0 ? 0.0 : static_cast<double>(w.white) / static_cast<double>(byteCount);
    record.status = PageStatus::kOk;
    for (const Tried &tried : t.choice.tried) {
        if (!tried.setAside.empty()) {
            record.setAside.push_back(TriedName(tried) + ": " + tried.setAside);
        }
    }
    record.note = t.choice.note;
    if (const std::string lost = LostPageMessage(t.facts, *record.whiteFraction); !lost.empty()) {
        record.status = PageStatus::kWarning;
        record.message = lost;
        warned_ = true;
        if (!o_.quiet) {
            Error("warning: " + p.where + ": " + lost);
        }
    }
    return record;
}

// The report's pictures of the page: the grey page, the map used and the maps at the other
// thresholds worth seeing, as thumbnails, and the plot.
PagePictures ImageJob::Pictures(const Page &p, const Thresholded &t, const Written &w) const {
    PagePictures pictures(run_.report ? run_.pictureFolder : std::string(),
                          PageKey(plan_.input, p.index + 1));
    if (!pictures.Wanted()) {
        return pictures;
    }
    const GreyPage &grey = p.grey;
    if (p.hasWidth && grey.height != 0) {
        pictures.AddGrey("grey", "grey input", grey.pixels.data(), grey.width, grey.height,
                         plan_.input);
        const std::string mapFile = w.map        ? w.map->FinalPath()
                                    : sharedMap_ ? sharedMap_->FinalPath()
                                                 : std::string();
        pictures.AddBitMap("used",
                           t.choice.threshold
                               ? "threshold used: " + std::to_string(*t.choice.threshold)
                               : "map used: " + std::string(MapMethodName(t.choice.method)),
                           w.bits, mapFile);
        std::vector<unsigned char> other((p.pixelCount + 7) / 8);
        auto at = [&](const std::string &name, const std::string &caption, int threshold) {
            Expect(velloris_binarize(grey.pixels.data(), p.pixelCount, threshold, nullptr,
                                     other.data()),
                   p.where);
            pictures.AddBitMap(name, caption, {other.data(), grey.width, grey.height, 0, 0}, "");
        };
        // The map of each method the policy set aside, then Otsu's if it is not one of them.
        bool otsuShown = t.choice.method == MapMethod::kOtsu;
        int asideCount = 0;
        for (const Tried &tried : t.choice.tried) {
            if (!tried.setAside.empty() && tried.threshold) {
                std::string name = "aside";  // appended for GCC 12's -Wrestrict, see ReportPage
                name += std::to_string(++asideCount);
                at(name, "set aside: " + TriedName(tried), *tried.threshold);
                otsuShown = otsuShown || tried.method == MapMethod::kOtsu;
            }
        }
        if (p.otsu && !otsuShown) {
            at("otsu", "Otsu's threshold: " + std::to_string(*p.otsu), *p.otsu);
        }
        if (t.choice.threshold) {
            at("lower", "16 below: " + std::to_string(t.used - kReportStep), t.used - kReportStep);
            at("upper", "16 above: " + std::to_string(t.used + kReportStep), t.used + kReportStep);
        }
    }
    if (!w.plotSvg.empty()) {
        pictures.AddSvg("plot", "size curve", w.plotSvg);
    }
    return pictures;
}

// What an earlier run left for the page.
EarlierPage ImageJob::Earlier(int page) const {
    return run_.records->Look(plan_.input, page + 1, run_.report.has_value());
}

// Every output of the page renamed into place, then its pictures and its record, then the page
// told and recorded. The record of a page in the shared map waits for that map.
void ImageJob::Commit(const Page &p, Written &w, const PageRecord &record, PagePictures &pictures) {
    std::unique_ptr<PendingRecord> pending = run_.records->Prepare(
        plan_.input, p.index + 1, record, pictures.Pictures(), run_.report.has_value());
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
    progress_.Pixels(p.grey.pixels.size());
    std::string text = p.say.str();
    for (const std::string &line : w.wrote) {
        text += "  wrote " + line + "\n";
    }
    Say(text);
    if (!w.pdfPage.empty()) {
        run_.pdf->Add(index_, p.index, w.pdfPage);
    }
    Record(run_, index_, record, pageCount_, pictures.Pictures());
}

}  // namespace vcli
