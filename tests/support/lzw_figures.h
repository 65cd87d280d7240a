// The coder's inputs and known figures, shared by the tests of the plain reference, of the
// library's coder and of the fast paths against the reference.
#ifndef VELLORIS_TESTS_SUPPORT_LZW_FIGURES_H
#define VELLORIS_TESTS_SUPPORT_LZW_FIGURES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lzwtest {

using Bytes = std::vector<unsigned char>;

// The first `count` bytes (at most 65537) of the linear de Bruijn sequence of order 2 over the
// 256 byte values, built with the Fredricksen-Kessler-Maiorana construction: the Lyndon words
// of length 1 and 2 in lexical order, concatenated, plus the wrap-around symbol. No ordered
// pair of adjacent byte values occurs twice in it.
inline Bytes DeBruijnPrefix(size_t count) {
    constexpr int k = 256;
    constexpr int n = 2;
    Bytes sequence;
    int a[n + 1] = {};
    // The classic recursion db(t, p), with a[0] = 0 as the start.
    struct Generator {
        Bytes &out;
        int *a;
        void Run(int t, int p) {
            if (t > n) {
                if (n % p == 0) {
                    for (int i = 1; i <= p; ++i) {
                        out.push_back(static_cast<unsigned char>(a[i]));
                    }
                }
                return;
            }
            a[t] = a[t - p];
            Run(t + 1, p);
            for (int j = a[t - p] + 1; j < k; ++j) {
                a[t] = j;
                Run(t + 1, t);
            }
        }
    };
    Generator{sequence, a}.Run(1, 1);
    sequence.push_back(sequence.front());
    sequence.resize(count);
    return sequence;
}

// Whether some ordered pair of adjacent values occurs twice in `bytes`.
inline bool RepeatsAdjacentPair(const Bytes &bytes) {
    std::vector<bool> seen(65536);
    for (size_t i = 1; i < bytes.size(); ++i) {
        const size_t pair = size_t{bytes[i - 1]} << 8 | bytes[i];
        if (seen[pair]) {
            return true;
        }
        seen[pair] = true;
    }
    return false;
}

// `times` rounds of the byte values 0 to 255 in order.
inline Bytes Ascending(int times) {
    Bytes bytes;
    for (int t = 0; t < times; ++t) {
        for (int v = 0; v < 256; ++v) {
            bytes.push_back(static_cast<unsigned char>(v));
        }
    }
    return bytes;
}

// An input with the length in bytes of its complete code stream.
struct LengthCase {
    std::string name;
    Bytes input;
    uint32_t length;
};

// The coder's known lengths, worked out from its definition: clear code, codes from 9 bits
// widening at 512, 1024 and 2048 entries, clear code at 13 bits when the table is full, end
// code, last byte padded with zero bits.
inline std::vector<LengthCase> KnownLengths() {
    return {
        {"empty", {}, 0},
        {"one_byte", {0x41}, 4},
        {"two_equal_bytes", {0x41, 0x41}, 5},
        {"two_different_bytes", {0x41, 0x42}, 5},
        {"three_equal_bytes", {0x00, 0x00, 0x00}, 5},
        {"ABABABA", {0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41}, 7},
        {"run_of_512", Bytes(512, 0xFF), 39},
        {"run_of_32768", Bytes(32768, 0x00), 291},
        {"run_of_38400", Bytes(38400, 0x55), 317},
        {"run_of_65536", Bytes(65536, 0xFF), 424},
        {"ascending_once", Ascending(1), 291},
        {"ascending_twice", Ascending(2), 451},
        // Table one entry short of full: last code and end code at 12 bits.
        {"no_repeated_pair_3838", DeBruijnPrefix(3838), 5409},
        // The 3838th addition fills the table: clear code at 13 bits, then 9 bits again.
        {"no_repeated_pair_3839", DeBruijnPrefix(3839), 5411},
        // Many table cycles, and an output that makes the buffer grow twice.
        {"no_repeated_pair_65536", DeBruijnPrefix(65536), 92259},
    };
}

}  // namespace lzwtest

#endif
