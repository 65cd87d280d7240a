// The string table: codes handed out in order from 258, found through a hash index of
// (prefix code, symbol) or, for children by 0x00 and 0xFF, straight by the prefix code, with the
// run strings of 0x00 and 0xFF listed by length.
#include <stdlib.h>
#include <string.h>

#include "common/heap.h"
#include "lzw/lzw_coder.h"

namespace velloris {

// No string has a child any more, and the only run strings are the two roots.
void EmptyStringTable(StringTable *table) {
    memset(table->childSlots, 0, sizeof table->childSlots);
    memset(table->runChild, 0, sizeof table->runChild);
    table->runTop[0] = 1;
    table->runTop[1] = 1;
}

void EndForLackOfTable() {
    exit(3);
}

void StartStringTable(LzwCoder &coder, StringTable *table) {
    coder.tableSize = kTableSize;
    coder.rootBits = 8;
    coder.initialCodeBits = static_cast<uint8_t>(coder.rootBits + 1);
    coder.clearCode = 1 << (coder.initialCodeBits - 1);
    coder.endCode = coder.clearCode + 1;
    coder.nextCode = static_cast<uint32_t>(coder.endCode) + 1;
    coder.codeBits = coder.initialCodeBits;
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

void ResetStringTable(LzwCoder &coder) {
    EmptyStringTable(coder.stringTable);
    coder.nextCode = static_cast<uint32_t>(coder.endCode) + 1;
    coder.codeBits = coder.initialCodeBits;
}

void InitStringTable() {
    auto *table = static_cast<StringTable *>(HeapAllocate(sizeof(StringTable)));
    if (table == nullptr) {
        EndForLackOfTable();
    }
    StartStringTable(lzwCoder, table);
}

void FreeStringTable() {
    HeapRelease(lzwCoder.stringTable);
    lzwCoder.stringTable = nullptr;
}

}  // namespace velloris
