// Reading the grey images the tool accepts and writing the bit map as a picture.
#ifndef VELLORIS_CLI_IMAGE_FILES_H
#define VELLORIS_CLI_IMAGE_FILES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output_files.h"

namespace vcli {

enum class InputKind { kRaw, kPgm, kPng };

// The kind of an input, from its name: *.png is PNG, *.pgm and *.pnm are PGM (any case), every
// other name is the driver's raw format.
InputKind KindOfInput(const std::string &path);
const char *KindName(InputKind kind);

struct GreyImage {
    InputKind kind = InputKind::kRaw;
    // Pixels of a PGM or PNG, row by row. Empty for raw input, which the driver reads itself.
    std::vector<unsigned char> pixels;
    uint32_t pixelCount = 0;
    // Known for PGM and PNG, and for raw input when --width was given.
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
};

// Checks that `path` is a readable file and, for PGM and PNG, decodes it: only 8-bit grey is
// accepted, and a short file is an error. `rawWidth` (from --width) splits raw input into rows
// and must then divide its length; for PGM and PNG it must match the file's width when given.
GreyImage ReadGreyImage(const std::string &path, std::optional<uint32_t> rawWidth);

// Writes the driver's bit map (pixel j in bit 7 - j % 8 of byte j / 8, 1 = white, rows not
// aligned) as a picture of `width` x `height`, each row starting on a byte as the formats need.
// PBM (P4) stores 1 for black, a 1-bit grey PNG 1 for white.
enum class MapFormat { kPng, kPbm };
void WriteBitMap(PendingFile &file, MapFormat format, const unsigned char *bitMap, uint32_t width,
                 uint32_t height);

}  // namespace vcli

#endif
