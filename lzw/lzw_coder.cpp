// The length-only form of the coder, for callers that bring their own table.
#include "lzw/lzw_coder.h"

#include "lzw/lzw_encoder.h"

namespace velloris {

uint32_t MeasureBuffer(const unsigned char *data, uint32_t length, StringTable *table) {
    if (length == 0) {
        return 0;
    }
    Encoder<CountingSink> encoder(table, CountingSink());
    encoder.Begin();
    encoder.Bytes(data, data + length);
    encoder.Finish();
    return encoder.sink().Length();
}

}  // namespace velloris
