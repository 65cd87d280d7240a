// The tool's image reader: every format Leptonica reads, recognised by its content, checked for
// size from its header before a pixel is decoded, and turned into the driver's 8-bit grey.
// PNG, GIF, TIFF, BMP, PNM and JPEG are decoded by the reader itself (image_decoders.h,
// tiff_pages.h), WebP and JPEG 2000 by Leptonica.
//
// Conversion to grey, page by page:
//   - 8-bit grey stays as it is; 16-bit grey takes the high byte of each sample;
//   - 1-bit maps black to 0 and white to 255; 2- and 4-bit grey scale to 0..255 (v x 255 / max);
//   - a PNM sample of another maxval m, and a BMP bit field of m + 1 levels, scales to
//   round(v x 255 / m), halves up, each colour sample before the luma;
//   - a palette goes through its colours, which are then treated as colour;
//   - colour becomes Rec. 601 luma 0.299 R + 0.587 G + 0.114 B;
//   - alpha is composited over white: v' = (v a + 255 (255 - a)) / 255 for each colour value,
//   rounded once at the end (halves upward), so grey = round((luma x a + 255 x (255 - a)) / 255);
//   a PNG's tRNS key and a GIF's transparent index are alpha 0 for their pixels, and colour
//   already multiplied by its alpha (a TIFF's associated alpha) gives round(luma + 255 - a).
#ifndef VELLORIS_PAGES_IMAGE_READER_H
#define VELLORIS_PAGES_IMAGE_READER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vpages {

class TiffPages;

// Why an image cannot be read, without the file's name (the caller adds it).
class ImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Bytes in no format that is read at all (text, a PDF, an archive, ...), as opposed to an image
// that cannot be read.
class NotAnImageError : public ImageError {
  public:
    using ImageError::ImageError;
};

// A page with more pixels than the limits or the file's size allow, or with none.
class TooLargeError : public ImageError {
  public:
    using ImageError::ImageError;
};

// A page whose decoding and binarization need more memory than the limits give.
class OverMemoryError : public ImageError {
  public:
    using ImageError::ImageError;
};

struct ReadLimits {
    // Pixels of one page at most; the driver takes at most 2^32 - 1.
    uint64_t maxPixels = 0xFFFFFFFFu;
    // Pixels of one page at most for the formats whose file size bounds nothing: a fax-coded
    // TIFF, an arithmetic-coded or lossless JPEG, a run-length coded BMP, WebP, JPEG 2000. A
    // few bytes of these can claim a page of any size, which only memory would then bound.
    // 2^29 is above an A0 page at 600 dpi; --max-pixels sets it with the other.
    uint64_t maxPixelsUnbounded = uint64_t{1} << 29;
    // Bytes the decoding of one page, and the driver's work on it, may take.
    uint64_t memoryBytes = UINT64_MAX;
    // Bytes that making a page's map takes beside the driver's work (a local threshold's
    // working pictures), by the page's size; counted in the estimate checked against
    // memoryBytes. None when empty.
    std::function<uint64_t(uint32_t width, uint32_t height)> mapMemory;
};

// What a page's header says, before anything is decoded.
struct PageHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    int bitsPerSample = 0;
    int samplesPerPixel = 0;
    bool palette = false;
};

struct GreyPage {
    uint32_t width = 0;
    uint32_t height = 0;
    // Pixels per inch from the file, 0 when it gives none.
    int xDpi = 0;
    int yDpi = 0;
    std::vector<unsigned char> pixels;  // row by row, width x height
    // What the decoder warned of while decoding the page (damage it made good, or what it read
    // other than as the file says, such as a JPEG without its end marker), for the caller to
    // show with the file's name.
    std::vector<std::string> warnings;
};

// A grey page's pixels, row by row, held by someone else: a GreyPage, or a caller's buffer, read
// in place without a copy.
struct GreyView {
    GreyView() = default;
    GreyView(const GreyPage &page) : pixels(page.pixels), width(page.width), height(page.height) {}
    GreyView(std::span<const unsigned char> rows, uint32_t w, uint32_t h)
        : pixels(rows), width(w), height(h) {}

    std::span<const unsigned char> pixels;  // width x height
    uint32_t width = 0;
    uint32_t height = 0;
};

// An image file's bytes, its format found from its first bytes and every page's header checked
// against the limits and against what the file's size can hold. Pages are decoded one at a time.
class EncodedImage {
  public:
    // Throws NotAnImageError when the bytes are not in a format that is read (saying what they
    // look like), ImageError when a header cannot be read or a page is too large.
    EncodedImage(std::vector<unsigned char> bytes, const ReadLimits &limits);
    ~EncodedImage();
    EncodedImage(EncodedImage &&) noexcept;
    EncodedImage &operator=(EncodedImage &&) = delete;

    // "PNG", "JPEG", "TIFF", "PNM", "BMP", "GIF", "WebP" or "JPEG 2000".
    const std::string &FormatName() const { return formatName_; }
    int PageCount() const { return static_cast<int>(headers_.size()); }
    const PageHeader &Header(int page) const { return headers_.at(static_cast<std::size_t>(page)); }
    // The memory that decoding and binarizing page `page` (0-based) takes by the estimate its
    // header was checked against, beside the file's bytes.
    uint64_t MemoryNeed(int page) const { return needs_.at(static_cast<std::size_t>(page)); }
    // The file's bytes, held as long as the image.
    std::size_t FileBytes() const { return bytes_.size(); }
    // A description of page `page` (0-based) as stored: "RGB, 8 bits per sample" and the like.
    std::string Describe(int page) const;

    // Page `page` (0-based) in 8-bit grey. Throws ImageError for damaged or truncated data.
    GreyPage Decode(int page) const;

  private:
    enum class Decoder { kLeptonica, kTiff, kPng, kGif, kBmp, kPnm, kJpeg };
    std::vector<unsigned char> bytes_;
    Decoder decoder_ = Decoder::kLeptonica;
    // A TIFF's directories, walked once; its handle decodes every page.
    std::unique_ptr<TiffPages> tiff_;
    int format_ = 0;
    std::string formatName_;
    std::string warning_;  // given with every page, see GreyPage::warning
    std::vector<PageHeader> headers_;
    std::vector<uint64_t> needs_;
};

// The global threshold Otsu's method gives on the page's grey values, by Leptonica, in the
// driver's convention: t makes the t highest grey values white (Leptonica's cut c puts values
// below c in black, so t = 256 - c).
int OtsuThreshold(const GreyView &page);

}  // namespace vpages

#endif
