// The pages of a TIFF in memory, read with libtiff: the chain of directories is walked once, when
// the file is opened, and each page is then decoded from its own directory through the same
// handle, so that a file of many pages costs time in proportion to its pages.
//
// Decoded here: grey (min-is-black or min-is-white, 1, 2, 4, 8 or 16 bits), palette (up to 8
// bits) and RGB (8 or 16 bits), in strips or tiles, contiguous or in separate planes, with an
// alpha extra sample associated (premultiplied) or not; JPEG-compressed YCbCr as RGB. Grey and
// RGB samples may be signed (two's complement): each is moved up by half its range, so that the
// most negative value is black and the most positive white. Any other kind that libtiff's RGBA
// interface reads (CMYK, subsampled YCbCr, old JPEG, ...) goes through that interface, which
// gives premultiplied 8-bit colour; such a page of signed samples is refused (except CIE L*a*b*,
// whose a* and b* are signed by definition). Every page is turned as its Orientation tag says,
// the way that interface turns it: rows and columns each reversed or not, the page keeping its
// width and height (the four orientations that exchange them are taken as the one of the same
// corner). A palette page whose colour map cannot be read is refused as damaged.
#ifndef VELLORIS_PAGES_TIFF_PAGES_H
#define VELLORIS_PAGES_TIFF_PAGES_H

#include <cstdint>
#include <memory>
#include <vector>

#include "pages/image_reader.h"

namespace vpages {

struct TiffPageInfo {
    PageHeader header;
    uint16_t compression = 1;
    uint16_t photometric = 0;
    uint16_t planar = 1;
    bool tiled = false;
    // Decoded sample by sample (the kinds named above), not through libtiff's RGBA interface.
    bool bySamples = false;
    // Bytes of the largest strip or tile, for each plane: what decoding holds at a time.
    uint64_t blockBytes = 0;
    uint64_t directoryOffset = 0;
    // A palette page whose colour map libtiff could not read (and so took for grey or RGB): it
    // is refused when decoded rather than read as its indices.
    bool colourMapLost = false;
};

class TiffPages {
  public:
    // Walks the chain of directories of `bytes`, which must outlive this object. Throws
    // ImageError when the first directory cannot be read, or when the chain points at one that
    // cannot (a copy cut short, most often: libtiff alone would count only the pages before).
    explicit TiffPages(const std::vector<unsigned char> &bytes);
    ~TiffPages();
    TiffPages(const TiffPages &) = delete;
    TiffPages &operator=(const TiffPages &) = delete;

    int Count() const { return static_cast<int>(pages_.size()); }
    const TiffPageInfo &Page(int page) const { return pages_.at(static_cast<std::size_t>(page)); }

    // Page `page` (0-based) in 8-bit grey. Throws ImageError for damaged data or a kind of TIFF
    // that is not read (naming it).
    GreyPage Decode(int page) const;

  private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::vector<TiffPageInfo> pages_;
};

}  // namespace vpages

#endif
