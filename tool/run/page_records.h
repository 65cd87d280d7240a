// What a committed page leaves for later runs: a small record beside its outputs, in the hidden
// folder .velloris/ of the out folder, so that a run resumed with --skip-existing (or the last
// run over a batch that other processes worked in shards) lists each page it skips with the
// numbers and pictures of the run that made it.
//
// A page's record is named by its key: a hash of the input's absolute, lexically normal path and
// the page number, so that it depends neither on the process nor on the input's place in the
// command line. It is a text of key=value lines (backslash escapes for '\', CR and LF) holding the
// summary's numbers, the report's extra lines, the names of the report's pictures and what the
// numbers depend on: the package version, the options that change them and the input's size and
// modification time.
//
// A page is committed in this order: a new marker <key>.commit is put in place and any earlier
// record removed; the outputs and pictures are renamed into place; the record is written to a
// temporary file and renamed into place, and the marker removed. So a record names only
// outputs and pictures that are complete, and a page whose outputs exist without a record is either
// of a run that kept no records (no marker) or was cut off while it was committed (marker).
#ifndef VELLORIS_CLI_PAGE_RECORDS_H
#define VELLORIS_CLI_PAGE_RECORDS_H

#include <memory>
#include <string>
#include <vector>

#include "outputs/output_files.h"
#include "outputs/run_report.h"
#include "run/options.h"

namespace vcli {

// The record folder of an out folder is RecordFolder (output_files.h).

// 16 hexadecimal digits (TextHash) of the input's absolute, lexically normal path and the
// page number from 1.
std::string PageKey(const std::string &input, int page);

// What a page's numbers depend on, besides the input: a record made with other ones is not used.
std::string RecordedOptions(const Options &o, Mode mode);

// What an earlier run left for one page.
struct EarlierPage {
    enum class State {
        kNone,   // no record and no commit cut off: the outputs are of a run that kept none
        kReuse,  // a record that holds for this run: `record` and `pictures` are its
        kRedo,   // a record of other options, another input or without the pictures needed, or a
                 // commit that was cut off: the page is made again
    };
    State state = State::kNone;
    PageRecord record;
    ReportPictures pictures;
};

// One page's record on its way (its text, kept in memory); the steps in the order above.
// Destroying it before Finish() writes no record (a marker already made stays, so the page is
// made again).
class PendingRecord {
  public:
    PendingRecord(const std::string &folder, const std::string &key, const std::string &text);
    // Before the first output is renamed: the marker made, an earlier record removed.
    void Start();
    // After every output and picture is in place. Throws Failure.
    void Finish();

  private:
    std::string record_;
    std::string marker_;
    std::string text_;
};

// The records of one out folder. Safe to use from several threads at once: each call touches
// only its own page's files.
class PageRecords {
  public:
    // The folder is made with the first record.
    PageRecords(const std::string &outDir, std::string options);

    const std::string &Folder() const { return folder_; }

    // The names a page's commit writes and removes besides its outputs: its record and its
    // marker, for the page's claims.
    std::vector<std::string> Names(const std::string &input, int page) const;

    // What an earlier run left for `input`'s page (from 1). `needPictures`: the run makes a
    // report, so a record is used only when the report's pictures it names all exist.
    EarlierPage Look(const std::string &input, int page, bool needPictures) const;

    // The record of a page this run made, in a temporary file; the folder made when it is
    // missing. `report`: the run makes a report, whose pictures of the page are `pictures`.
    // Throws Failure.
    std::unique_ptr<PendingRecord> Prepare(const std::string &input, int page,
                                           const PageRecord &record, const ReportPictures &pictures,
                                           bool report) const;

  private:
    std::string folder_;
    std::string options_;
};

}  // namespace vcli

#endif
