#include "tests/reference/reference.h"

#include <cstdlib>

namespace reference {

void Binarize(const unsigned char *pixels, uint32_t size, int32_t threshold,
              std::vector<unsigned char> *byteMap, std::vector<unsigned char> *bitMap) {
    byteMap->assign(size, 0);
    bitMap->assign(size / 8 + (size % 8 != 0 ? 1 : 0), 0);
    for (uint32_t i = 0; i < size; ++i) {
        const int64_t p = pixels[i];
        (*byteMap)[i] = p > 255 - static_cast<int64_t>(threshold) ? 0xFF : 0x00;
    }
    for (uint32_t k = 0; k < bitMap->size(); ++k) {
        unsigned value = 0;
        for (uint32_t j = 8 * k; j <= 8 * k + 7 && j < size; ++j) {
            if ((*byteMap)[j] != 0) {
                value += 1u << (7 - j % 8);
            }
        }
        (*bitMap)[k] = static_cast<unsigned char>(value);
    }
}

namespace {

struct Node {
    int32_t symbol;
    int32_t code;
    Node *firstChild;
    Node *nextSibling;
};

constexpr uint32_t kTableSize = 4096;
constexpr int32_t kClear = 256;
constexpr int32_t kEnd = 257;

struct Coder {
    Node *table[kTableSize] = {};
    uint32_t nextCode = 0;
    unsigned codeBits = 0;
    uint32_t pending = 0;
    unsigned pendingBits = 0;
    std::vector<unsigned char> out;

    void Put(int32_t code) {
        pending = (pending << codeBits) | static_cast<uint32_t>(code);
        pendingBits += codeBits;
        while (pendingBits >= 8) {
            pendingBits -= 8;
            out.push_back(static_cast<unsigned char>(pending >> pendingBits));
            pending &= (1u << pendingBits) - 1;
        }
    }

    void Flush() {
        if (pendingBits != 0) {
            out.push_back(static_cast<unsigned char>(pending << (8 - pendingBits)));
        }
        pending = 0;
        pendingBits = 0;
    }

    Node *NewNode(int32_t symbol, int32_t code) {
        auto *node = static_cast<Node *>(std::malloc(sizeof(Node)));
        if (node == nullptr) {
            std::abort();
        }
        *node = Node{symbol, code, nullptr, nullptr};
        return node;
    }

    void Init() {
        for (int32_t i = 0; i <= kEnd; ++i) {
            table[i] = NewNode(i, i);
        }
        for (uint32_t i = kEnd + 1; i < kTableSize; ++i) {
            table[i] = nullptr;
        }
        nextCode = kEnd + 1;
        codeBits = 9;
    }

    Node *Find(Node *parent, int32_t symbol) {
        if (parent->firstChild == nullptr) {
            return parent;
        }
        Node *node = parent->firstChild;
        while (true) {
            if (node->symbol == symbol) {
                return node;
            }
            if (node->nextSibling == nullptr) {
                return node;
            }
            node = node->nextSibling;
        }
    }

    void Add(Node *parent, Node *found, int32_t symbol) {
        Node *node = table[nextCode];
        if (node == nullptr) {
            node = NewNode(0, static_cast<int32_t>(nextCode));
            table[nextCode] = node;
        }
        node->symbol = symbol;
        if (found == parent) {
            parent->firstChild = node;
        } else {
            found->nextSibling = node;
        }
        ++nextCode;
        if (nextCode == (1u << codeBits)) {
            ++codeBits;
        }
    }

    void Reset() {
        for (uint32_t i = 0; i < kTableSize; ++i) {
            table[i]->firstChild = nullptr;
            table[i]->nextSibling = nullptr;
        }
        nextCode = kEnd + 1;
        codeBits = 9;
    }

    void Free() {
        for (uint32_t i = 0; i < kTableSize && table[i] != nullptr; ++i) {
            std::free(table[i]);
        }
    }
};

}  // namespace

std::vector<unsigned char> CompressedStream(const unsigned char *data, uint32_t length) {
    if (length == 0) {
        return {};
    }
    Coder coder;
    coder.Init();
    coder.Put(kClear);
    Node *current = coder.table[data[0]];
    for (uint32_t i = 1; i < length; ++i) {
        const int32_t s = data[i];
        Node *f = coder.Find(current, s);
        if (f != current && f->symbol == s) {
            current = f;
            continue;
        }
        coder.Put(current->code);
        coder.Add(current, f, s);
        if (coder.nextCode == kTableSize) {
            coder.Put(kClear);
            coder.Reset();
        }
        current = coder.table[s];
    }
    coder.Put(current->code);
    coder.Put(kEnd);
    coder.Flush();
    coder.Free();
    return coder.out;
}

uint32_t CompressedLength(const unsigned char *data, uint32_t length) {
    return static_cast<uint32_t>(CompressedStream(data, length).size());
}

namespace {

int32_t Difference10(int32_t later, int32_t earlier) {
    return static_cast<int32_t>(10u *
                                (static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier)));
}

}  // namespace

int32_t Search(int32_t (*curves)[256]) {
    for (int t = 0; t <= 254; ++t) {
        curves[1][t] = Difference10(curves[0][t + 1], curves[0][t]);
        if (t <= 253) {
            curves[2][t] = Difference10(curves[0][t + 2], curves[0][t]);
        }
        if (t <= 252) {
            curves[3][t] = Difference10(curves[0][t + 3], curves[0][t]);
        }
    }
    curves[3][254] = 0;
    curves[3][253] = 0;
    curves[2][254] = 0;

    auto falling = [&](int t) { return curves[1][t] < 0 || curves[2][t] < 0 || curves[3][t] < 0; };
    auto rising = [&](int t) { return curves[1][t] > 0 || curves[2][t] > 0 || curves[3][t] > 0; };

    int32_t position = 0;
    int32_t fallCount = 0;
    while (true) {
        if (falling(position)) {
            fallCount = fallCount + 1;
        } else {
            fallCount = 0;
        }
        position = position + 1;
        if (fallCount == 17 || position == 255) {
            break;
        }
    }
    while (position != 255 && fallCount != 0 && falling(position)) {
        position = position + 1;
    }
    int32_t fallEnd = 0;
    if (fallCount != 0) {
        fallEnd = position;
    }
    int32_t riseCount = 0;
    while (position != 255) {
        if (rising(position)) {
            riseCount = riseCount + 1;
        } else {
            riseCount = 0;
        }
        position = position + 1;
        if (riseCount == 10) {
            break;
        }
    }
    if (fallEnd != 0 && riseCount != 0) {
        return (fallEnd + position - 10) / 2;
    }
    return 0;
}

int32_t Sweep(const unsigned char *pixels, uint32_t size, int32_t (*curves)[256]) {
    std::vector<unsigned char> byteMap;
    std::vector<unsigned char> bitMap;
    for (int32_t t = 0; t <= 255; ++t) {
        Binarize(pixels, size, t, &byteMap, &bitMap);
        const uint32_t n = size / 8 + (size % 8 != 0 ? 1u : 0u);
        curves[0][t] = static_cast<int32_t>(CompressedLength(bitMap.data(), n));
    }
    return Search(curves);
}

}  // namespace reference
