// The string table: a tree of every string the encoding pass has met, one heap record per
// entry, the children of an entry on a first-child / next-sibling chain in order of addition.
#include <stdlib.h>

#include "common/heap.h"
#include "tests/reference/literal/lzw_coder.h"

namespace literal {

namespace {

// A node with empty links, or null when the heap cannot supply one.
StringNode *TakeNode(int32_t symbol, int32_t code) {
    auto *node = static_cast<StringNode *>(velloris::HeapAllocate(sizeof(StringNode)));
    if (node != nullptr) {
        node->symbol = symbol;
        node->code = code;
        node->firstChild = nullptr;
        node->nextSibling = nullptr;
    }
    return node;
}

// Out of memory for a node, once the nodes of this compression have been handed back: the
// caller cannot be given control again, so the process ends without a word.
[[noreturn]] void EndForLackOfNodes() {
    exit(3);
}

}  // namespace

void InitStringTable() {
    LzwCoder &coder = lzwCoder;
    coder.tableSize = 4096;
    coder.rootBits = 8;
    coder.initialCodeBits = static_cast<uint8_t>(coder.rootBits + 1);
    coder.clearCode = 1 << (coder.initialCodeBits - 1);
    coder.endCode = coder.clearCode + 1;

    // The roots, plus one node each for the clear and end codes: no input symbol reaches
    // those two, so they never get children.
    for (int32_t i = 0; i <= coder.endCode; ++i) {
        StringNode *node = TakeNode(i, i);
        if (node == nullptr) {
            for (int32_t j = i - 1; j >= 0; --j) {
                velloris::HeapRelease(coder.stringTable[j]);
                coder.stringTable[j] = nullptr;
            }
            EndForLackOfNodes();
        }
        coder.stringTable[i] = node;
    }
    // Whatever an earlier compression left here is gone; a null slot means "not taken yet".
    for (uint32_t i = static_cast<uint32_t>(coder.endCode) + 1; i < coder.tableSize; ++i) {
        coder.stringTable[i] = nullptr;
    }
    coder.nextCode = static_cast<uint32_t>(coder.endCode) + 1;
    coder.codeBits = coder.initialCodeBits;
}

void ResetStringTable() {
    LzwCoder &coder = lzwCoder;
    // The table is full, so every slot holds a node; they are kept for the next cycle.
    for (uint32_t i = 0; i < coder.tableSize; ++i) {
        coder.stringTable[i]->firstChild = nullptr;
        coder.stringTable[i]->nextSibling = nullptr;
    }
    coder.nextCode = static_cast<uint32_t>(coder.endCode) + 1;
    coder.codeBits = coder.initialCodeBits;
}

void FreeStringTable() {
    LzwCoder &coder = lzwCoder;
    // Slots are filled in code order and never emptied within a compression, so the first
    // null slot ends the nodes.
    for (uint32_t i = 0; i < coder.tableSize && coder.stringTable[i] != nullptr; ++i) {
        velloris::HeapRelease(coder.stringTable[i]);
        coder.stringTable[i] = nullptr;
    }
}

StringNode *FindChild(StringNode *parent, int32_t symbol) {
    if (parent->firstChild == nullptr) {
        return parent;
    }
    StringNode *node = parent->firstChild;
    while (node->symbol != symbol && node->nextSibling != nullptr) {
        node = node->nextSibling;
    }
    return node;
}

void AddString(StringNode *parent, StringNode *found, int32_t symbol) {
    LzwCoder &coder = lzwCoder;
    StringNode *node = coder.stringTable[coder.nextCode];
    if (node == nullptr) {
        node = TakeNode(symbol, static_cast<int32_t>(coder.nextCode));
        if (node == nullptr) {
            FreeStringTable();
            EndForLackOfNodes();
        }
        coder.stringTable[coder.nextCode] = node;
    }
    // A node left from before the last reset already carries this code and empty links.
    node->symbol = symbol;
    if (found == parent) {
        parent->firstChild = node;
    } else {
        found->nextSibling = node;
    }
    ++coder.nextCode;
    if (coder.nextCode == 1u << coder.codeBits) {
        ++coder.codeBits;
    }
}

}  // namespace literal
