// The velloris tool's image reader on arbitrary bytes, as the contents of an image file: the
// format is found from the content, every page's header is checked before decoding, and each
// page (up to four) is decoded to grey and given an Otsu threshold. A refusal is an ImageError;
// anything else (a crash, a leak, a page whose size differs from its header) is a fault.
#include <algorithm>
#include <vector>

#include "pages/image_reader.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vpages::ReadLimits limits;
    // Small pages only, so that a header the checks let through cannot exhaust the fuzzer.
    limits.maxPixels = 1u << 20;
    limits.memoryBytes = 64u << 20;
    try {
        const vpages::EncodedImage image(std::vector<unsigned char>(data, data + size), limits);
        FUZZ_CHECK(image.PageCount() >= 1);
        FUZZ_CHECK(!image.FormatName().empty());
        for (int page = 0; page < std::min(image.PageCount(), 4); ++page) {
            const vpages::PageHeader &header = image.Header(page);
            FUZZ_CHECK(static_cast<uint64_t>(header.width) * header.height <= limits.maxPixels);
            FUZZ_CHECK(!image.Describe(page).empty());
            try {
                const vpages::GreyPage grey = image.Decode(page);
                FUZZ_CHECK(grey.width == header.width && grey.height == header.height);
                FUZZ_CHECK(grey.pixels.size() == static_cast<size_t>(grey.width) * grey.height);
                const int otsu = vpages::OtsuThreshold(grey);
                FUZZ_CHECK(otsu >= 1 && otsu <= 255);
            } catch (const vpages::ImageError &) {
                // A damaged page; the others are still tried.
            }
        }
    } catch (const vpages::ImageError &) {
        // Not an image, or one the header checks refuse.
    }
    return 0;
}
