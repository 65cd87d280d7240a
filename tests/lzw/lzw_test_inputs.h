// Inputs shared by the coder's tests.
#ifndef VELLORIS_TESTS_LZW_LZW_TEST_INPUTS_H
#define VELLORIS_TESTS_LZW_LZW_TEST_INPUTS_H

#include <cstddef>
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

}  // namespace lzwtest

#endif
