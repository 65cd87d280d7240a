#include "bench/foreign_lzw.h"

#include <gif_lib.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace bench {

namespace {

struct MemoryFile {
    std::vector<unsigned char> bytes;
    toff_t position = 0;
};

tsize_t TiffRead(thandle_t, tdata_t, tsize_t) {
    return 0;
}

tsize_t TiffWrite(thandle_t handle, tdata_t data, tsize_t size) {
    auto *file = static_cast<MemoryFile *>(handle);
    const size_t end = static_cast<size_t>(file->position) + static_cast<size_t>(size);
    if (file->bytes.size() < end) {
        file->bytes.resize(end);
    }
    std::memcpy(file->bytes.data() + file->position, data, static_cast<size_t>(size));
    file->position = end;
    return size;
}

toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto *file = static_cast<MemoryFile *>(handle);
    if (whence == SEEK_SET) {
        file->position = offset;
    } else if (whence == SEEK_CUR) {
        file->position += offset;
    } else {
        file->position = file->bytes.size() + offset;
    }
    return file->position;
}

int TiffClose(thandle_t) {
    return 0;
}

toff_t TiffSize(thandle_t handle) {
    return static_cast<MemoryFile *>(handle)->bytes.size();
}

int TiffMap(thandle_t, tdata_t *, toff_t *) {
    return 0;
}

void TiffUnmap(thandle_t, tdata_t, toff_t) {}

void Quiet(const char *, const char *, va_list) {}

}  // namespace

size_t TiffLzw(const unsigned char *data, size_t length) {
    static bool silenced = false;
    if (!silenced) {
        TIFFSetWarningHandler(Quiet);
        silenced = true;
    }
    MemoryFile file;
    file.bytes.reserve(length + 65536);
    TIFF *tiff = TIFFClientOpen("memory", "w", &file, TiffRead, TiffWrite, TiffSeek, TiffClose,
                                TiffSize, TiffMap, TiffUnmap);
    // One row of `length` 8-bit samples: the whole input is one LZW stream.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(length));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1u);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1u);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFWriteEncodedStrip(tiff, 0, const_cast<unsigned char *>(data),
                          static_cast<tmsize_t>(length));
    TIFFClose(tiff);
    return file.bytes.size();
}

namespace {

int GifWrite(GifFileType *gif, const GifByteType *data, int size) {
    auto *out = static_cast<std::vector<unsigned char> *>(gif->UserData);
    out->insert(out->end(), data, data + size);
    return size;
}

}  // namespace

size_t GifLzw(const unsigned char *data, size_t length) {
    constexpr int kWidth = 4096;
    const int height = static_cast<int>((length + kWidth - 1) / kWidth);
    std::vector<unsigned char> out;
    out.reserve(length + 65536);
    int error = 0;
    GifFileType *gif = EGifOpen(&out, GifWrite, &error);
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i) {
        colours[i].Red = colours[i].Green = colours[i].Blue = static_cast<GifByteType>(i);
    }
    ColorMapObject *map = GifMakeMapObject(256, colours);
    EGifPutScreenDesc(gif, kWidth, height, 8, 0, map);
    EGifPutImageDesc(gif, 0, 0, kWidth, height, false, nullptr);
    std::vector<unsigned char> line(kWidth);
    for (int row = 0; row < height; ++row) {
        const size_t first = static_cast<size_t>(row) * kWidth;
        const size_t count = std::min<size_t>(kWidth, length - first);
        std::fill(line.begin(), line.end(), 0);
        std::memcpy(line.data(), data + first, count);
        EGifPutLine(gif, line.data(), kWidth);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out.size();
}

}  // namespace bench
