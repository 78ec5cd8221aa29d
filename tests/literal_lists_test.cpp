// Literal rank lists: lookup, the move to half rank, the literal context and
// the two resets of the lazily filled lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "model/literal_lists.h"

namespace vozidu {
namespace {

struct Lists {
    LiteralLists lists;
    Lists() {
        if (!literal_lists_allocate(lists)) std::abort();
    }
    ~Lists() { literal_lists_free(lists); }
};

std::vector<uint8_t> list_of(LiteralLists& lists, uint32_t ctx) {
    std::vector<uint8_t> list;
    for (uint32_t r = 0; r < 256; r++) list.push_back(literal_symbol(lists, ctx, r));
    return list;
}

// An order that begins 10 20 30 40 50, then the remaining byte values.
std::vector<uint8_t> order_10_to_50() {
    std::vector<uint8_t> order = {10, 20, 30, 40, 50};
    for (int b = 0; b < 256; b++) {
        if (b != 10 && b != 20 && b != 30 && b != 40 && b != 50) order.push_back(static_cast<uint8_t>(b));
    }
    return order;
}

TEST(LiteralUpdate, MovesTheEntryToHalfItsRank) {
    const std::vector<uint8_t> start = order_10_to_50();
    struct Case {
        const char* what;
        uint32_t rank;
        std::vector<uint8_t> expected;
    };
    std::vector<Case> cases;
    cases.push_back({"rank 0 changes nothing", 0, start});
    {
        std::vector<uint8_t> e = start;
        e[2] = 50, e[3] = 30, e[4] = 40;
        cases.push_back({"rank 4 goes to rank 2", 4, e});
    }
    {
        std::vector<uint8_t> e = start;
        std::swap(e[0], e[1]);
        cases.push_back({"rank 1 swaps the first two", 1, e});
    }
    {
        // The last entry goes to rank 127; ranks 127..254 move to 128..255.
        std::vector<uint8_t> e(start.begin(), start.begin() + 127);
        e.push_back(start[255]);
        e.insert(e.end(), start.begin() + 127, start.begin() + 255);
        cases.push_back({"rank 255 goes to rank 127", 255, e});
    }
    for (const Case& c : cases) {
        Lists l;
        literal_lists_reset(l.lists, start.data());
        literal_update(l.lists, 0x1234, c.rank);
        EXPECT_EQ(list_of(l.lists, 0x1234), c.expected) << c.what;
        EXPECT_EQ(list_of(l.lists, 0x1235), start) << c.what << ": another list changed";
    }
}

// Every rank, against a rotation of the entries from rank / 2 to the rank:
// the short moves and the long ones, whatever the length's remainder in
// 16-byte pieces, with the bytes past the list (the next list) untouched.
TEST(LiteralUpdate, EveryRankMovesAsARotation) {
    const std::vector<uint8_t> start = order_10_to_50();
    for (uint32_t rank = 0; rank < 256; rank++) {
        alignas(64) uint8_t memory[256 + 64];
        std::copy(start.begin(), start.end(), memory);
        std::fill(memory + 256, memory + sizeof memory, uint8_t{0xEE});
        move_to_half_rank(memory, rank);
        std::vector<uint8_t> expected = start;
        std::rotate(expected.begin() + rank / 2, expected.begin() + rank, expected.begin() + rank + 1);
        EXPECT_EQ(std::vector<uint8_t>(memory, memory + 256), expected) << "rank " << rank;
        EXPECT_EQ(std::count(memory + 256, memory + sizeof memory, uint8_t{0xEE}), 64) << "rank " << rank;
    }
}

TEST(LiteralUpdate, ARecurringByteClimbsByHalves) {
    Lists l;
    literal_lists_reset(l.lists, nullptr);
    std::vector<uint32_t> ranks;
    for (int i = 0; i < 10; i++) {
        const uint32_t r = literal_rank(l.lists, 0x0707, 200);
        ranks.push_back(r);
        literal_update(l.lists, 0x0707, r);
    }
    EXPECT_EQ(ranks, (std::vector<uint32_t>{200, 100, 50, 25, 12, 6, 3, 1, 0, 0}));
}

TEST(LiteralRank, FindsTheFirstEqualEntryOrFallsBackToTheLastRank) {
    Lists l;
    literal_lists_reset(l.lists, nullptr);
    EXPECT_EQ(literal_rank(l.lists, 0, 0x41), 0x41u);
    EXPECT_EQ(literal_symbol(l.lists, 0, 0x41), 0x41);

    // A stored order that is not a permutation: 0x05 is missing and 0x06
    // appears twice.
    std::vector<uint8_t> order(256);
    for (int r = 0; r < 256; r++) order[r] = static_cast<uint8_t>(r);
    order[5] = 6;
    literal_lists_reset(l.lists, order.data());
    EXPECT_EQ(literal_rank(l.lists, 9, 0x05), 0u) << "nothing looked up since the reset";
    EXPECT_EQ(literal_rank(l.lists, 9, 0x06), 5u) << "the first of the two entries";
    EXPECT_EQ(literal_rank(l.lists, 9, 0x30), 0x30u);
    EXPECT_EQ(literal_rank(l.lists, 9, 0x05), 0x30u) << "the rank of the previous lookup";
    EXPECT_EQ(literal_rank(l.lists, 3, 0x05), 0x30u);
}

TEST(LiteralContext, IsTheLastTwoBytesNewestLow) {
    uint32_t ctx = 0;
    ctx = next_literal_context(ctx, 0x41);
    EXPECT_EQ(ctx, 0x41u);
    ctx = next_literal_context(ctx, 0x42);
    EXPECT_EQ(ctx, 0x4142u);
    ctx = next_literal_context(ctx, 0xFF);
    EXPECT_EQ(ctx, 0x42FFu);
    EXPECT_EQ(next_literal_context(0xFFFF, 0x00), 0xFF00u);
}

// Lists are filled on first use, so every reset must make each list, used
// or not, read as the new reset value.
TEST(LiteralLists, EveryListReadsAsTheResetValue) {
    Lists l;
    const std::vector<uint8_t> order = order_10_to_50();
    std::vector<uint8_t> identity(256);
    for (int r = 0; r < 256; r++) identity[r] = static_cast<uint8_t>(r);
    auto expect_all = [&](const std::vector<uint8_t>& value) {
        size_t wrong = 0;
        for (uint32_t ctx = 0; ctx < LITERAL_CONTEXTS; ctx++) {
            if (list_of(l.lists, ctx) != value) wrong++;
        }
        EXPECT_EQ(wrong, 0u);
    };
    auto scribble = [&] {
        for (uint32_t ctx : {0u, 0x4142u, 0xFFFFu}) {
            literal_update(l.lists, ctx, 255);
            literal_update(l.lists, ctx, 9);
        }
        literal_rank(l.lists, 0, 0x77);
    };

    literal_lists_reset(l.lists, nullptr);
    expect_all(identity);
    scribble();
    literal_lists_reset(l.lists, order.data());
    expect_all(order);
    scribble();
    literal_lists_reset(l.lists, nullptr);
    EXPECT_EQ(literal_rank(l.lists, 0x4142, 0x77), 0x77u);
    expect_all(identity);
}

}  // namespace
}  // namespace vozidu
