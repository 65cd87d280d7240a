// The literal coder's string table: its start, child lookup and linking, widening, reuse and
// release.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/reference/literal/lzw_coder.h"
#include "tests/support/fault_heap.h"

namespace {

using literal::AddString;
using literal::FindChild;
using literal::FreeStringTable;
using literal::InitStringTable;
using literal::lzwCoder;
using literal::ResetStringTable;
using literal::StringNode;

class StringTableTest : public ::testing::Test {
  protected:
    void SetUp() override { faultheap::Reset(); }
    void TearDown() override { FreeStringTable(); }

    static StringNode *Slot(uint32_t i) { return lzwCoder.stringTable[i]; }

    // Adds `parent` + `symbol`, which must be new; gives the new entry.
    static StringNode *Add(StringNode *parent, int32_t symbol) {
        StringNode *found = FindChild(parent, symbol);
        EXPECT_FALSE(found != parent && found->symbol == symbol) << "already present";
        AddString(parent, found, symbol);
        return Slot(lzwCoder.nextCode - 1);
    }

    // The `k`th of a run of distinct two-symbol strings, k from 0 to 3837.
    static StringNode *AddDistinct(uint32_t k) {
        return Add(Slot(k / 256), static_cast<int32_t>(k % 256));
    }
};

TEST_F(StringTableTest, StartsWithRootsAndTheTwoControlCodes) {
    // Something stale in a slot above the roots must not survive the start.
    static StringNode stale{};
    lzwCoder.stringTable[300] = &stale;
    InitStringTable();
    EXPECT_EQ(lzwCoder.rootBits, 8u);
    EXPECT_EQ(lzwCoder.initialCodeBits, 9u);
    EXPECT_EQ(lzwCoder.codeBits, 9u);
    EXPECT_EQ(lzwCoder.clearCode, 256);
    EXPECT_EQ(lzwCoder.endCode, 257);
    EXPECT_EQ(lzwCoder.nextCode, 258u);
    EXPECT_EQ(lzwCoder.tableSize, 4096u);
    for (uint32_t i = 0; i < 4096; ++i) {
        StringNode *node = Slot(i);
        if (i < 258) {
            ASSERT_NE(node, nullptr) << i;
            EXPECT_EQ(node->symbol, static_cast<int32_t>(i));
            EXPECT_EQ(node->code, static_cast<int32_t>(i));
            EXPECT_EQ(node->firstChild, nullptr);
            EXPECT_EQ(node->nextSibling, nullptr);
        } else {
            ASSERT_EQ(node, nullptr) << i;
        }
    }
    EXPECT_EQ(faultheap::LiveBlocks(), 258);
}

TEST_F(StringTableTest, ChildrenHangInOrderOfAdditionAndAreFound) {
    InitStringTable();
    StringNode *root = Slot('A');
    EXPECT_EQ(FindChild(root, 5), root);

    StringNode *first = Add(root, 5);
    StringNode *second = Add(root, 3);
    StringNode *third = Add(root, 9);
    EXPECT_EQ(first->code, 258);
    EXPECT_EQ(second->code, 259);
    EXPECT_EQ(third->code, 260);
    EXPECT_EQ(root->firstChild, first);
    EXPECT_EQ(first->nextSibling, second);
    EXPECT_EQ(second->nextSibling, third);
    EXPECT_EQ(third->nextSibling, nullptr);
    EXPECT_EQ(first->firstChild, nullptr);

    EXPECT_EQ(FindChild(root, 5), first);
    EXPECT_EQ(FindChild(root, 3), second);
    EXPECT_EQ(FindChild(root, 9), third);
    EXPECT_EQ(FindChild(root, 42), third);  // a miss: the newest child
    // A longer string hangs below its prefix, not beside it.
    StringNode *deeper = Add(second, 5);
    EXPECT_EQ(second->firstChild, deeper);
    EXPECT_EQ(FindChild(root, 5), first);
    EXPECT_EQ(third->nextSibling, nullptr);
}

TEST_F(StringTableTest, CodesWidenAfterEntries511_1023_2047_4095) {
    struct Step {
        uint32_t entry;
        uint8_t widthAfter;
    };
    const std::vector<Step> steps = {{258, 9},   {510, 9},   {511, 10},  {1022, 10}, {1023, 11},
                                     {2046, 11}, {2047, 12}, {4094, 12}, {4095, 13}};
    InitStringTable();
    size_t nextStep = 0;
    for (uint32_t k = 0; k < 3838; ++k) {
        const StringNode *entry = AddDistinct(k);
        ASSERT_EQ(entry->code, static_cast<int32_t>(258 + k));
        if (lzwCoder.nextCode < 4096) {
            // Every code handed out fits the width it will be written at.
            ASSERT_LT(lzwCoder.nextCode, 1u << lzwCoder.codeBits);
        }
        if (nextStep < steps.size() && steps[nextStep].entry == 258 + k) {
            EXPECT_EQ(lzwCoder.codeBits, steps[nextStep].widthAfter)
                << "after entry " << steps[nextStep].entry;
            ++nextStep;
        }
    }
    EXPECT_EQ(nextStep, steps.size());
    EXPECT_EQ(lzwCoder.nextCode, 4096u);
}

TEST_F(StringTableTest, ResetKeepsTheNodesAndReusesThem) {
    InitStringTable();
    for (uint32_t k = 0; k < 3838; ++k) {
        AddDistinct(k);
    }
    ASSERT_EQ(lzwCoder.nextCode, 4096u);
    std::vector<StringNode *> held(lzwCoder.stringTable, lzwCoder.stringTable + 4096);
    const long allocations = faultheap::Allocations();

    ResetStringTable();
    EXPECT_EQ(lzwCoder.nextCode, 258u);
    EXPECT_EQ(lzwCoder.codeBits, 9u);
    for (uint32_t i = 0; i < 4096; ++i) {
        ASSERT_EQ(Slot(i), held[i]) << i;
        EXPECT_EQ(Slot(i)->code, static_cast<int32_t>(i));
        EXPECT_EQ(Slot(i)->firstChild, nullptr) << i;
        EXPECT_EQ(Slot(i)->nextSibling, nullptr) << i;
    }

    // Slot 258 held the string 0 0; the next entry reuses its node for a different string.
    StringNode *root = Slot(7);
    EXPECT_EQ(FindChild(root, 9), root);
    StringNode *entry = Add(root, 9);
    EXPECT_EQ(entry, held[258]);
    EXPECT_EQ(entry->code, 258);
    EXPECT_EQ(entry->symbol, 9);
    EXPECT_EQ(entry->firstChild, nullptr);
    EXPECT_EQ(entry->nextSibling, nullptr);
    EXPECT_EQ(root->firstChild, entry);
    EXPECT_EQ(FindChild(Slot(0), 0), Slot(0));  // the old string 0 0 is gone
    EXPECT_EQ(faultheap::Allocations(), allocations);
}

TEST_F(StringTableTest, FreeReleasesEveryNodeOfATableThatNeverFilled) {
    InitStringTable();
    for (uint32_t k = 0; k < 100; ++k) {
        AddDistinct(k);
    }
    ASSERT_EQ(lzwCoder.nextCode, 358u);
    EXPECT_EQ(faultheap::LiveBlocks(), 358);
    FreeStringTable();
    EXPECT_EQ(faultheap::LiveBlocks(), 0);
}

TEST_F(StringTableTest, FreeReleasesAll4096NodesOfATableThatFilled) {
    InitStringTable();
    for (uint32_t k = 0; k < 3838; ++k) {
        AddDistinct(k);
    }
    ResetStringTable();
    for (uint32_t k = 0; k < 10; ++k) {
        AddDistinct(k);
    }
    EXPECT_EQ(faultheap::LiveBlocks(), 4096);
    FreeStringTable();
    EXPECT_EQ(faultheap::LiveBlocks(), 0);
}

}  // namespace
