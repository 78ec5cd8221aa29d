// The model step: what model_prepare hands out and what model_advance
// updates, on the cases where the order of the updates shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/model_step.h"

namespace vozidu {
namespace {

struct Models {
    ModelState s;
    Models(CodecSettings settings, const SymbolOrder* order = nullptr) {
        if (model_allocate(s) != STATUS_OK || model_init(s, settings, order) != STATUS_OK) std::abort();
    }
    ~Models() { model_free(s); }

    // One byte through the step, as the coders drive it.
    SlotTriple step(uint8_t byte) {
        const uint32_t rank = literal_rank(s.literals, s.literal_context, byte);
        const SlotTriple t = model_prepare(s);
        model_advance(s, byte, rank);
        return t;
    }
};

std::string str(SlotTriple t) {
    return "(" + std::to_string(t.s0) + "," + std::to_string(t.s1) + "," + std::to_string(t.s2) + ")";
}

SymbolOrder order_starting(std::vector<uint8_t> first) {
    SymbolOrder order;
    std::vector<bool> used(256);
    size_t n = 0;
    for (uint8_t b : first) order.bytes[n++] = b, used[b] = true;
    for (int b = 0; b < 256; b++) {
        if (!used[b]) order.bytes[n++] = static_cast<uint8_t>(b);
    }
    return order;
}

// With the match model on, the first byte is prepared with the prediction
// 0 promoted into triple 0.
TEST(ModelStep, FirstByteWithTheMatchModelOn) {
    {
        Models one_pass(CodecSettings{4, 1, 1});
        EXPECT_EQ(str(model_prepare(one_pass.s)), "(0,0,0)");
        EXPECT_EQ(str(rank_table_load(one_pass.s.rank_table, 0)), "(0,0,0)");
    }
    {
        const SymbolOrder order = order_starting({0x65, 0x20, 0x74});
        Models two_pass(CodecSettings{4, 1, 2}, &order);
        EXPECT_EQ(str(rank_table_load(two_pass.s.rank_table, 0x12345)), "(101,32,116)");
        EXPECT_EQ(str(model_prepare(two_pass.s)), "(0,101,32)");
        EXPECT_EQ(str(rank_table_load(two_pass.s.rank_table, 0)), "(0,101,32)") << "written back";
        EXPECT_EQ(literal_symbol(two_pass.s.literals, 0x4242, 1), 0x20);
    }
}

// One pass, match model on, context length 0 (every byte in triple 0):
// after the byte a, triple 0 is (a, 0, 0) and the prediction is 0, so the
// next byte is prepared as (0, a, 0); a there is a slot-1 byte, and the
// advance with it restores (a, 0, 0).
TEST(ModelStep, PredictionZeroIsPromotedIntoATripleOfZeros) {
    const uint8_t a = 0x61;
    Models m(CodecSettings{0, 1, 1});
    m.step(a);
    ASSERT_EQ(m.s.match.predicted_byte, 0);
    ASSERT_EQ(str(rank_table_load(m.s.rank_table, 0)), "(97,0,0)");
    const SlotTriple t = model_prepare(m.s);
    EXPECT_EQ(str(t), "(0,97,0)");
    EXPECT_EQ(t.s1, a);
    model_advance(m.s, a, literal_rank(m.s.literals, m.s.literal_context, a));
    EXPECT_EQ(str(rank_table_load(m.s.rank_table, 0)), "(97,0,0)");
}

TEST(ModelStep, WithoutTheMatchModelPrepareOnlyReads) {
    Models m(CodecSettings{2, 0, 1});
    EXPECT_EQ(m.s.match.window, nullptr) << "nothing allocated for match mode 0";
    rank_table_store(m.s.rank_table, 0, SlotTriple{1, 2, 3});
    m.s.match.predicted_byte = 9;  // must not be read
    EXPECT_EQ(str(model_prepare(m.s)), "(1,2,3)");
    EXPECT_EQ(str(rank_table_load(m.s.rank_table, 0)), "(1,2,3)");
}

// Context length 0: each byte is prepared in triple 0 as the previous
// advance left it.
TEST(ModelStep, ContextLengthZeroUsesOneTriple) {
    Models m(CodecSettings{0, 0, 1});
    const std::string input = "abacab";
    const char* const prepared[] = {"(0,0,0)", "(97,0,0)", "(98,97,0)", "(97,98,0)", "(99,97,98)",
                                    "(97,99,98)"};
    for (size_t i = 0; i < input.size(); i++) {
        EXPECT_EQ(str(m.step(static_cast<uint8_t>(input[i]))), prepared[i]) << "byte " << i;
        EXPECT_EQ(m.s.context_hash, 0u);
    }
    EXPECT_EQ(str(rank_table_load(m.s.rank_table, 0)), "(98,97,99)");
}

// The advance promotes the byte into the triple that was prepared for it,
// not into the triple of the context that follows it.
TEST(ModelStep, AdvanceUpdatesThePreparedTriple) {
    Models m(CodecSettings{2, 0, 1});
    m.step(0x41);
    EXPECT_EQ(str(rank_table_load(m.s.rank_table, 0)), "(65,0,0)");
    EXPECT_EQ(str(rank_table_load(m.s.rank_table, 0x41)), "(0,0,0)");
    m.step(0x42);
    EXPECT_EQ(str(rank_table_load(m.s.rank_table, 0x41)), "(66,0,0)");
    EXPECT_EQ(m.s.context_hash, 0x4142u);
    EXPECT_EQ(m.s.literal_context, 0x4142u);
    EXPECT_EQ(str(rank_table_load(m.s.rank_table, 0x4142)), "(0,0,0)");
}

// A byte that slot 0 predicts every time still climbs the literal list of
// the context it occurs in.
TEST(ModelStep, LiteralListsLearnFromEveryByte) {
    Models m(CodecSettings{0, 0, 1});
    std::vector<uint32_t> ranks;
    uint32_t hits = 0;
    for (int i = 0; i < 12; i++) {
        ranks.push_back(literal_rank(m.s.literals, m.s.literal_context, 200));
        if (m.step(200).s0 == 200) hits++;
    }
    // Contexts 0x0000 and 0x00C8 see the byte once; 0xC8C8 from the third on.
    EXPECT_EQ(ranks, (std::vector<uint32_t>{200, 200, 200, 100, 50, 25, 12, 6, 3, 1, 0, 0}));
    EXPECT_EQ(hits, 11u);
}

// A second model_init starts every model afresh, whatever the run before
// it left in the tables.
TEST(ModelStep, InitStartsEveryModelAfresh) {
    Models m(CodecSettings{3, 2, 1});
    for (int i = 0; i < 5000; i++) m.step(static_cast<uint8_t>(i * 7));
    event_update(m.s.events, EVENT_SLOT2);
    const SymbolOrder order = order_starting({9, 8, 7});
    ASSERT_EQ(model_init(m.s, CodecSettings{3, 0, 2}, &order), STATUS_OK);
    EXPECT_EQ(m.s.context_hash, 0u);
    EXPECT_EQ(m.s.literal_context, 0u);
    EXPECT_EQ(m.s.events.event_state, 0);
    EXPECT_EQ(m.s.match.window, nullptr) << "match mode 0 now";
    EXPECT_EQ(event_rank(m.s.events, EVENT_SLOT2), 2);
    for (uint32_t h : {0u, 7u, 0x070E15u}) EXPECT_EQ(str(rank_table_load(m.s.rank_table, h)), "(9,8,7)");
    EXPECT_EQ(literal_rank(m.s.literals, 7 * 256 + 14, 8), 1u);
    EXPECT_EQ(str(model_prepare(m.s)), "(9,8,7)");
}

}  // namespace
}  // namespace vozidu
