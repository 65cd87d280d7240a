// The tool's files around the reader: an input read whole, and the driver's bit map written as a
// picture (PNG, PBM or Group 4 TIFF) or encoded for the report.
#ifndef VELLORIS_CLI_IMAGE_FILES_H
#define VELLORIS_CLI_IMAGE_FILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "outputs/output_files.h"

namespace vcli {

// True when the input is taken as the driver's raw format: --raw-input, or a name ending in .raw
// (any case). Every other input is recognised by its content.
bool IsRawInput(const std::string &path, bool rawInput);

// The whole of a regular file; `memoryBytes` is the most it may take. Throws Failure.
std::vector<unsigned char> ReadInputFile(const std::string &path, uint64_t memoryBytes);

// The length of a regular file, checked to be one. Throws Failure.
uint64_t InputFileLength(const std::string &path);

enum class MapFormat { kPng, kPbm, kTiff, kPdf };

// The driver's bit map (pixel j in bit 7 - j % 8 of byte j / 8, 1 = white, rows not aligned) as a
// picture of `width` x `height`, each row starting on a byte as the formats need.
struct BitMapPage {
    const unsigned char *bitMap = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    int xDpi = 0;  // 0: none known
    int yDpi = 0;
};

// A 1-bit grey PNG (1 = white, pHYs from the dpi) or a PBM (P4, 1 = black, no dpi) into `file`,
// closed when done.
// The byte map (one byte per pixel, 0x00 black, 0xFF white) of `pixels` pixels of a bit map
// packed as the driver packs it, written to `file` in pieces; gives the number of white pixels.
// Throws what PendingFile::Write throws.
uint64_t WriteByteMap(PendingFile &file, const std::vector<unsigned char> &bits, uint64_t pixels);

void WriteBitMap(PendingFile &file, MapFormat format, const BitMapPage &page);

// A TIFF page, 1 bit per sample, CCITT Group 4, min-is-white (0 = white, 1 = black), with
// the resolution tags when the dpi is known. `first` starts the file; later pages are added to it.
// libtiff's handle stays open in `file` (PendingFile::KeptWriter) from one page to the next, so
// that each page takes the same time; every page is in the file when this returns, and
// FinishTiffMap() (or the file's Commit) closes the handle. Throws Failure.
void WriteTiffPage(PendingFile &file, const BitMapPage &page, bool first);
// Closes the handle WriteTiffPage() keeps in `file`, checking that the file holds something.
// Throws Failure.
void FinishTiffMap(PendingFile &file);

// A PDF page holding the bit map as a CCITT Group 4 image, sized from the horizontal dpi (300
// when none is known), made by Leptonica. `first` starts the file; later pages are added to it.
// The temporary file is a valid PDF only once FinishPdf() has joined the pages.
void WritePdfPage(PendingFile &file, const BitMapPage &page, bool first);
// Joins the pages added to `file` into one PDF: in the order they were added, or, when `order`
// is given, page i of the PDF is the order[i]-th page added (pages it does not list are left
// out). Throws Failure.
void FinishPdf(PendingFile &file, const std::vector<std::size_t> &order = {});

// The same steps apart, for a PDF whose pages are made in one place and added in another: the
// page WritePdfPage would add, as a one-page PDF (`where` names the file in a message; throws
// Failure), and the adding of such a page.
std::string PdfPage(const BitMapPage &page, const std::string &where);
void AppendPdfPage(PendingFile &file, const std::string &onePagePdf, bool first);

// The one-page PDF of a map written earlier: a 1-bit PNG or, with `tiffPage` 0 or more, that
// page of a TIFF, sized from the dpi the file carries (300 when none). Empty when the file cannot
// be read back as a 1-bit map of `width` x `height`. Throws Failure when the page cannot be made.
std::string PdfPageOfMapFile(const std::string &path, int tiffPage, uint32_t width,
                             uint32_t height);

// A PNG file in memory of 8-bit grey pixels, for the report.
std::string GreyPng(const unsigned char *pixels, uint32_t width, uint32_t height);

}  // namespace vcli

#endif
