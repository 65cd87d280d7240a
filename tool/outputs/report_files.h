// The report's pictures of one page as files in a folder beside the report (NAME_files/ for
// NAME.html): thumbnails at most kThumbnailSide pixels on their long side and the size-curve
// plot, named by the page's key so that the shards of one batch never write the same name. They
// are written to temporary files and renamed into place by Commit(), before the page's record,
// so that a record names only pictures that are complete.
#ifndef VELLORIS_CLI_REPORT_FILES_H
#define VELLORIS_CLI_REPORT_FILES_H

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "outputs/image_files.h"
#include "outputs/output_files.h"
#include "outputs/run_report.h"

namespace vcli {

inline constexpr uint32_t kThumbnailSide = 480;
// The most maps of methods set aside a page shows ("aside1", ...).
inline constexpr int kMostSetAside = 4;

// The folder of the report's pictures, "run_files" beside "run.html", as an absolute path. It is
// made with the first picture.
std::string PictureFolder(const std::string &reportName);

// 8-bit grey pixels shrunk so that the long side is at most `side`, each pixel the rounded mean
// of the box of source pixels it covers; a picture that fits is copied unchanged.
struct Thumbnail {
    std::vector<unsigned char> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};
Thumbnail ShrinkGrey(const unsigned char *pixels, uint32_t width, uint32_t height, uint32_t side);
// The same for a bit map (1 = white as 255, 0 = black), so that the thumbnail shows the share of
// white in each box as a grey. The map is read a word at a time: it must have 8 bytes to spare
// after its last.
Thumbnail ShrinkBitMap(const BitMapPage &page, uint32_t side);

// One page's pictures on their way. Each thumbnail is shrunk and encoded on a thread of its own
// while the page's next picture is made; the files are written, in the order added, on the
// thread that asks for Pictures() or Commit(). With an empty folder nothing is made (no report).
class PagePictures {
  public:
    PagePictures(std::string folder, std::string key);
    PagePictures(PagePictures &&) = default;
    PagePictures &operator=(PagePictures &&) = default;
    // Waits for the pictures still being made.
    ~PagePictures();

    bool Wanted() const { return !folder_.empty(); }
    // Each adds a picture under `name` (unique within the page); `full` is the full-size file
    // it links to, or empty. AddGrey reads `pixels` until Pictures() or Commit() returns or
    // this is destroyed; AddBitMap copies the map.
    void AddGrey(const std::string &name, const std::string &caption, const unsigned char *pixels,
                 uint32_t width, uint32_t height, const std::string &full);
    void AddBitMap(const std::string &name, const std::string &caption, const BitMapPage &page,
                   const std::string &full);
    void AddSvg(const std::string &name, const std::string &caption, const std::string &svg);

    // What the report and the record name, absolute paths, once every picture is in its
    // temporary file. Throws Failure when one cannot be made or written.
    const ReportPictures &Pictures();

    // Renames every picture into place, and removes the pictures of the page that an earlier run
    // made in the same folder and this one did not ("aside2" when no method was set aside). Throws
    // Failure; pictures renamed before stay.
    void Commit();

  private:
    struct Making {
        std::string name, caption, extension, full;
        std::future<std::string> bytes;
    };
    void Write();
    std::string folder_;
    std::string key_;
    std::vector<Making> making_;
    std::vector<std::unique_ptr<PendingFile>> files_;
    ReportPictures pictures_;
};

// `path` made absolute and lexically normal, as records and the report name files.
std::string AbsolutePath(const std::string &path);

// The report put in place whole: `head` (its title and overview, which only the end of the run
// knows), the pages' sections `sections` holds, then `end`, under `sections`'s final name.
// Throws Failure when a file cannot be read or written; `sections` is closed either way and its
// temporary file removed with it.
void CommitReport(PendingFile &sections, const std::string &head, const std::string &end);

}  // namespace vcli

#endif
