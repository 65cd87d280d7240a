// The library's coder against the plain reading of the stream: the same bytes of stream, and the
// same length from CompressBuffer and from the length-only pass that the threshold sweep uses, also
// when that pass takes the bytes one by one with the runs handed over apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/heap.h"
#include "lzw/lzw_coder.h"
#include "lzw/lzw_encoder.h"
#include "lzw/lzw_stream.h"
#include "tests/reference/reference.h"
#include "tests/support/fault_heap.h"
#include "tests/support/lzw_figures.h"

namespace {

using Bytes = std::vector<unsigned char>;
using lzwtest::DeBruijnPrefix;

// The library's whole stream of `input`, as CompressBuffer builds it in its buffer.
Bytes LibraryStream(const Bytes &input) {
    velloris::LzwStream coder{};
    coder.outputBuffer =
        static_cast<unsigned char *>(velloris::HeapAllocate(velloris::kOutputBufferStep));
    coder.outputCapacity = velloris::kOutputBufferStep;
    coder.outputLength = 0;
    coder.inputCursor = input.data();
    coder.inputLast = input.empty() ? nullptr : input.data() + input.size() - 1;
    velloris::EncodeInput(coder);
    Bytes stream(coder.outputBuffer, coder.outputBuffer + coder.outputLength);
    velloris::HeapRelease(coder.outputBuffer);
    coder.outputBuffer = nullptr;
    return stream;
}

// The length as the sweep takes the bytes: every stretch of 8 or more 0x00 or 0xFF bytes as a
// run, the others in pieces of uneven length.
uint32_t SweepStyleLength(const Bytes &input) {
    static velloris::StringTable table;
    if (input.empty()) {
        return 0;
    }
    velloris::Encoder<velloris::CountingSink> encoder(&table, velloris::CountingSink());
    encoder.Begin();
    const unsigned char *data = input.data();
    const size_t size = input.size();
    size_t piece = 1;
    for (size_t i = 0; i < size;) {
        size_t run = 0;
        if (data[i] == 0x00 || data[i] == 0xFF) {
            while (i + run < size && data[i + run] == data[i]) {
                ++run;
            }
        }
        if (run >= 8) {
            encoder.Run(data[i], run);
            i += run;
            continue;
        }
        const size_t stop = std::min(size, i + piece);
        encoder.Bytes(data + i, data + stop);
        i = stop;
        piece = piece % 97 + 13;
    }
    encoder.Finish();
    return encoder.sink().Length();
}

void ExpectSameAsReference(const Bytes &input, const std::string &name) {
    const auto size = static_cast<uint32_t>(input.size());
    const Bytes expected = reference::CompressedStream(input.data(), size);
    const Bytes stream = LibraryStream(input);
    ASSERT_EQ(stream.size(), expected.size()) << name;
    for (size_t i = 0; i < stream.size(); ++i) {
        ASSERT_EQ(stream[i], expected[i]) << name << ": byte " << i << " of the stream";
    }
    uint32_t length = 0xDEADBEEF;
    velloris::CompressBuffer(input.data(), size, &length);
    EXPECT_EQ(length, expected.size()) << name;
    static velloris::StringTable table;
    EXPECT_EQ(velloris::MeasureBuffer(input.data(), size, &table), expected.size()) << name;
    EXPECT_EQ(SweepStyleLength(input), expected.size()) << name << " (runs apart)";
}

// Bytes of a binarized noise picture: each bit white with probability `white`.
Bytes NoiseBitMap(size_t count, double white, uint32_t seed) {
    std::mt19937 random(seed);
    std::bernoulli_distribution bit(white);
    Bytes bytes(count);
    for (auto &byte : bytes) {
        unsigned value = 0;
        for (int b = 0; b < 8; ++b) {
            value = value << 1 | (bit(random) ? 1u : 0u);
        }
        byte = static_cast<unsigned char>(value);
    }
    return bytes;
}

// Runs of 0x00 and 0xFF of random lengths (mean `meanRun`), with a noisy byte now and then, as
// in the bit map of a page of text.
Bytes RunsAndEdges(size_t count, double meanRun, uint32_t seed) {
    std::mt19937 random(seed);
    std::geometric_distribution<size_t> runLength(1.0 / meanRun);
    Bytes bytes;
    unsigned char value = 0x00;
    while (bytes.size() < count) {
        bytes.insert(bytes.end(), std::min(runLength(random) + 1, count - bytes.size()), value);
        if (bytes.size() < count && random() % 3 == 0) {
            bytes.push_back(static_cast<unsigned char>(random()));
        }
        value = static_cast<unsigned char>(~value);
    }
    return bytes;
}

TEST(CoderDifferential, RunsOfEveryShortLength) {
    for (int value : {0x00, 0xFF, 0x41}) {
        for (size_t length = 1; length <= 700; ++length) {
            ExpectSameAsReference(
                Bytes(length, static_cast<unsigned char>(value)),
                "run of " + std::to_string(length) + " x " + std::to_string(value));
        }
    }
}

// A run alone fills the table after 3838 strings of 1 to 3838 bytes, 7367161 bytes in all; the
// lengths around that point and around the second filling cross a restart inside the run.
TEST(CoderDifferential, RunsAroundTheTableCycle) {
    const size_t cycle = 3838u * 3839u / 2;
    for (int value : {0x00, 0xFF}) {
        for (size_t length : {cycle - 2, cycle - 1, cycle, cycle + 1, cycle + 2, cycle + 3,
                              2 * cycle + 3837, 2 * cycle + 3838, 2 * cycle + 3839}) {
            ExpectSameAsReference(Bytes(length, static_cast<unsigned char>(value)),
                                  "run of " + std::to_string(length));
        }
    }
}

// A table filled nearly to the end by other strings, then a run: the restart falls at every
// place of the run's first strings.
TEST(CoderDifferential, RunsAfterANearlyFullTable) {
    for (size_t before = 3800; before <= 3839; ++before) {
        for (int value : {0x00, 0xFF}) {
            Bytes input = DeBruijnPrefix(before);
            input.insert(input.end(), 5000, static_cast<unsigned char>(value));
            input.push_back(0x5A);
            input.insert(input.end(), 300, static_cast<unsigned char>(value));
            ExpectSameAsReference(input, "run after " + std::to_string(before));
        }
    }
}

TEST(CoderDifferential, NoiseBitMaps) {
    uint32_t seed = 1;
    for (double white : {0.001, 0.01, 0.05, 0.2, 0.5, 0.8, 0.95, 0.99, 0.999}) {
        for (size_t count : {size_t{1}, size_t{17}, size_t{4000}, size_t{150000}}) {
            ExpectSameAsReference(NoiseBitMap(count, white, seed++),
                                  "noise " + std::to_string(white) + " " + std::to_string(count));
        }
    }
}

TEST(CoderDifferential, InputsThatFillTheTableManyTimes) {
    std::mt19937 random(99);
    Bytes bytes(400000);
    for (auto &byte : bytes) {
        byte = static_cast<unsigned char>(random());
    }
    ExpectSameAsReference(bytes, "random bytes");
    ExpectSameAsReference(DeBruijnPrefix(65537), "pair-free");
    Bytes small(300000);
    for (auto &byte : small) {
        byte = static_cast<unsigned char>(random() % 3);
    }
    ExpectSameAsReference(small, "three values");
}

TEST(CoderDifferential, RunsWithEdges) {
    uint32_t seed = 500;
    for (double meanRun : {2.0, 9.0, 40.0, 300.0, 5000.0}) {
        for (size_t count : {size_t{1000}, size_t{100000}, size_t{1200000}}) {
            ExpectSameAsReference(RunsAndEdges(count, meanRun, seed++),
                                  "runs " + std::to_string(meanRun) + " " + std::to_string(count));
        }
    }
}

// A stream that starts part way into a buffer of one step, up to full: the same bytes as the
// reference from there on, and the buffer grows only at the byte that finds it full, by one step
// each time.
TEST(CoderDifferential, StreamStartingPartWayIntoTheBuffer) {
    const Bytes input = DeBruijnPrefix(65537);
    const Bytes expected =
        reference::CompressedStream(input.data(), static_cast<uint32_t>(input.size()));
    const uint32_t step = velloris::kOutputBufferStep;
    velloris::LzwStream coder{};
    for (uint32_t start : {step - 5, step - 3, step - 2, step - 1, step}) {
        coder.outputBuffer = static_cast<unsigned char *>(velloris::HeapAllocate(step));
        ASSERT_NE(coder.outputBuffer, nullptr);
        coder.outputCapacity = step;
        coder.outputLength = start;
        coder.outputBits = 0;
        coder.outputBitCount = 0;
        coder.inputCursor = input.data();
        coder.inputLast = input.data() + input.size() - 1;
        velloris::EncodeInput(coder);
        const uint32_t end = start + static_cast<uint32_t>(expected.size());
        EXPECT_EQ(coder.outputLength, end) << start;
        EXPECT_EQ(coder.outputCapacity, (end + step - 1) / step * step) << start;
        const Bytes stream(coder.outputBuffer + start, coder.outputBuffer + coder.outputLength);
        EXPECT_EQ(stream, expected) << start;
        velloris::HeapRelease(coder.outputBuffer);
        coder.outputBuffer = nullptr;
    }
}

}  // namespace
