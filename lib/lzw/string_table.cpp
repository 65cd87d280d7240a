// The string table: codes handed out in order from 258, found through a hash index of
// (prefix code, symbol) or, for children by 0x00 and 0xFF, straight by the prefix code, with the
// run strings of 0x00 and 0xFF listed by length.
#include <string.h>

#include "lzw/lzw_coder.h"

namespace velloris {

// No string has a child any more, and the only run strings are the two roots.
void EmptyStringTable(StringTable *table) {
    memset(table->childSlots, 0, sizeof table->childSlots);
    memset(table->runChild, 0, sizeof table->runChild);
    table->runTop[0] = 1;
    table->runTop[1] = 1;
}

void StartStringTable(LzwCoder &coder, StringTable *table) {
    coder.nextCode = kFirstFreeCode;
    coder.codeBits = static_cast<uint8_t>(kInitialCodeBits);
    coder.stringTable = table;
    coder.current = 0;
    coder.started = false;

    EmptyStringTable(table);
    table->runCodes[0][1] = 0x00;
    table->runCodes[1][1] = 0xFF;
    // Codes from 258 up get their entry when they are handed out; the roots keep theirs.
    memset(table->runLength, 0, 256 * sizeof table->runLength[0]);
    table->runLength[0x00] = 2 * 1 + 0;
    table->runLength[0xFF] = 2 * 1 + 1;
}

}  // namespace velloris
