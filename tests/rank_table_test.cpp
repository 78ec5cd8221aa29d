// Symbol rank table: context hashes, promotion and the two resets.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "model/rank_table.h"

namespace vozidu {
namespace {

// Checks the functions that turn recent bytes into a context hash, reorder a triple of symbols,
// and store, load and reset the table of triples. The hash and promotion tests run tables of
// worked cases on plain values, while the reset test owns one real table from allocation to free.
// Triples are compared slot by slot, so order counts as well as content.
bool same(SlotTriple a, SlotTriple b) { return a.s0 == b.s0 && a.s1 == b.s1 && a.s2 == b.s2; }

TEST(ContextHash, ExamplesForEveryContextLength) {
    struct Case {
        uint8_t length;
        uint32_t start;
        std::vector<uint8_t> bytes;
        uint32_t hash;
    };
    // Lengths 4, 5 and 6 shift by 6, 5 and 4 bits per byte. For length 4, 0x41 to 0x44 keep 1, 2,
    // 3, 4, giving 1<<18 | 2<<12 | 3<<6 | 4 = 0x420C4. A start of 0xFFFFFF shows that enough new
    // bytes push the old hash out entirely.
    const Case cases[] = {
        {0, 0x123456, {0x41, 0x42}, 0},
        {1, 0x123456, {0x41, 0x42}, 0x42},
        {1, 0, {0xFF}, 0xFF},
        {2, 0, {0x41, 0x42}, 0x4142},
        {2, 0xABCDEF, {0x41, 0x42}, 0x4142},  // older bytes leave the 16 bits
        {3, 0, {0x41, 0x42, 0x43}, 0x414243},
        {3, 0xFFFFFF, {0x41, 0x42, 0x43}, 0x414243},
        {4, 0, {0x41, 0x42, 0x43, 0x44}, 0x420C4},
        {4, 0, {0x01, 0x82, 0xC3, 0x44}, 0x420C4},  // only the low 6 bits count
        {4, 0xFFFFFF, {0x00, 0x00, 0x00, 0x00}, 0},
        {4, 0, {0xFF}, 0x3F},
        {5, 0, {0x1F, 0x00, 0x00, 0x00, 0x00}, 0xF00000},  // bit 4 of the fifth-last is lost
        {5, 0, {0xFF, 0xFF}, 0x3FF},
        {6, 0, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, 0x2468AC},
        {6, 0xFFFFFF, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},
    };
    for (const Case& c : cases) {
        uint32_t h = c.start;
        for (uint8_t b : c.bytes) h = next_context_hash(h, b, c.length);
        EXPECT_EQ(h, c.hash) << "length " << int(c.length) << " from " << c.start;
    }
}

TEST(ContextHash, StaysInRangeForEachLength) {
    const uint32_t limit[7] = {1, 256, 1u << 16, 1u << 24, 1u << 24, 1u << 24, 1u << 24};
    for (uint8_t length = 0; length <= 6; length++) {
        uint32_t h = 0;
        for (int i = 0; i < 40; i++) {
            h = next_context_hash(h, 0xFF, length);
            ASSERT_LT(h, limit[length]) << "length " << int(length);
        }
        // Forty 0xFF bytes are far more than a context holds, so every hash bit is set and the
        // bound is reached exactly; length 0 stays at 0.
        EXPECT_EQ(h, limit[length] - 1) << "length " << int(length);
    }
}

TEST(Promote, TestsSlotOneThenSlotTwoThenSlotZero) {
    const uint8_t a = 0x61, b = 0x62, c = 0x63, d = 0x64;
    struct Case {
        SlotTriple before;
        uint8_t x;
        SlotTriple after;
    };
    // A match in slot one swaps it with slot zero; a match in slot two or no match puts x first
    // and shifts the others down. Duplicates reveal the test order: (a, b, a) with a becomes (a,
    // a, b), but would stay unchanged if slot zero were tested before slot two.
    const Case cases[] = {
        {{0, 0, 0}, 0, {0, 0, 0}},
        {{0, 0, 0}, 7, {7, 0, 0}},
        {{7, 0, 0}, 0, {0, 7, 0}},
        {{0, 7, 0}, 0, {0, 0, 7}},
        {{0, 0, 7}, 0, {0, 0, 7}},
        {{7, 0, 0}, 7, {7, 0, 0}},
        {{a, b, a}, a, {a, a, b}},
        {{a, a, b}, a, {a, a, b}},
        {{a, b, c}, a, {a, b, c}},
        {{a, b, c}, b, {b, a, c}},
        {{a, b, c}, c, {c, a, b}},
        {{a, b, c}, d, {d, a, b}},
        {{a, b, b}, b, {b, a, b}},
        {{b, a, b}, b, {b, b, a}},
    };
    for (const Case& c : cases) {
        SlotTriple t = c.before;
        promote(t, c.x);
        EXPECT_TRUE(same(t, c.after))
            << "(" << int(c.before.s0) << "," << int(c.before.s1) << "," << int(c.before.s2)
            << ") with " << int(c.x) << " gave (" << int(t.s0) << "," << int(t.s1) << ","
            << int(t.s2) << ")";
    }
}

// Both resets leave every one of the 2^24 triples at the reset value, also
// after a run has written to the table.
TEST(RankTable, ResetsSetEveryTriple) {
    SymbolRankTable table;
    ASSERT_TRUE(rank_table_allocate(table));
    const uint8_t order[256] = {0x65, 0x20, 0x74, 0x61};
    auto expect_all = [&](SlotTriple value) {
        // Counting mismatches gives one failure instead of up to 2^24.
        size_t wrong = 0;
        for (uint32_t h = 0; h < RANK_TABLE_TRIPLES; h++) {
            if (!same(rank_table_load(table, h), value)) wrong++;
        }
        EXPECT_EQ(wrong, 0u);
    };
    auto scribble = [&] {
        // The indices include both ends of the table, and (9, 8, 7) differs from both reset
        // values, so a triple the reset missed is counted.
        for (uint32_t h : {0u, 1u, 0x4142u, 0xFFFFFFu}) rank_table_store(table, h, SlotTriple{9, 8, 7});
    };

    rank_table_reset(table, nullptr, true);
    expect_all({0, 0, 0});
    scribble();
    rank_table_reset(table, order, false);
    expect_all({0x65, 0x20, 0x74});
    scribble();
    rank_table_reset(table, nullptr, false);
    expect_all({0, 0, 0});
    scribble();
    // The second call resets a table already holding this order's triple.
    rank_table_reset(table, order, false);
    rank_table_reset(table, order, false);
    expect_all({0x65, 0x20, 0x74});

    // A stored triple reads back as stored under either reset value.
    rank_table_store(table, 77, SlotTriple{0x65, 0, 0xFF});
    EXPECT_TRUE(same(rank_table_load(table, 77), SlotTriple{0x65, 0, 0xFF}));
    rank_table_free(table);
}

}  // namespace
}  // namespace vozidu
