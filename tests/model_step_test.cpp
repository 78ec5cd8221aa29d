// The model step: what model_prepare hands out and what model_advance
// updates, on the cases where the order of the updates shows; and the
// coders' own kernels of the step against the plain one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec_harness.h"
#include "model/model_step.h"
#include "stream/decoder.h"
#include "stream/encoder.h"
#include "stream/parallel_encoder.h"
#include "test_data.h"

namespace vozidu {
namespace {

using test::Bytes;
using test::Codec;
using test::encode_memory;
using test::shared_codec;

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

// What of the model state a kernel keeps up. The encoder's online match
// model stays unused (its predictions come from sorted keys); the parallel
// encoder keeps only the tables, each part working out its contexts from
// the bytes.
struct Kept {
    bool registers = true;     // the contexts and the remembered literal rank
    bool online_match = true;  // the match model's window and tree
};

// Compares every table of two model states that have seen the same bytes,
// and what else `kept` says. The match model's shortcut tables are left
// out: they only speed up its search, and a slot lost or kept changes no
// prediction.
void expect_same_models(const ModelState& a, const ModelState& b, Kept kept) {
    if (kept.registers) {
        ASSERT_EQ(a.context_hash, b.context_hash);
        ASSERT_EQ(a.literal_context, b.literal_context);
        ASSERT_EQ(a.literals.remembered_rank, b.literals.remembered_rank);
    }
    ASSERT_EQ(a.rank_table.base, b.rank_table.base);
    ASSERT_EQ(0, std::memcmp(a.rank_table.slots, b.rank_table.slots, 3 * RANK_TABLE_TRIPLES)) << "slot triples";
    for (uint32_t ctx = 0; ctx < LITERAL_CONTEXTS; ctx++) {
        // A list not yet used is its reset value.
        const uint8_t* la = a.literals.ready[ctx] ? literal_list_memory(a.literals, ctx) : a.literals.initial;
        const uint8_t* lb = b.literals.ready[ctx] ? literal_list_memory(b.literals, ctx) : b.literals.initial;
        ASSERT_EQ(0, std::memcmp(la, lb, LITERAL_LIST_SIZE)) << "literal list " << ctx;
    }
    if (!kept.online_match) return;
    const MatchModel& ma = a.match;
    const MatchModel& mb = b.match;
    ASSERT_EQ(ma.position, mb.position);
    ASSERT_EQ(ma.predicted_byte, mb.predicted_byte);
    ASSERT_EQ(ma.replaced_node, mb.replaced_node);
    if (ma.mode != 0) {
        ASSERT_EQ(0, std::memcmp(ma.window, mb.window, ma.position + 1)) << "match window";
        ASSERT_EQ(0, std::memcmp(ma.children, mb.children, sizeof(uint32_t) * 2 * (ma.position + 1)))
            << "match tree";
    }
}

// The rows of the states that occur (both nibbles 0..5); the others are
// never written.
void expect_same_events(const EventModel& a, const EventModel& b) {
    ASSERT_EQ(a.event_state, b.event_state);
    for (int row = 0; row < EVENT_ROWS; row++) {
        if (row / 16 >= EVENT_COUNT || row % 16 >= EVENT_COUNT) continue;
        for (int k = 0; k < EVENT_COUNT; k++) {
            ASSERT_EQ(a.rows[row][k].event, b.rows[row][k].event) << row << " " << k;
            ASSERT_EQ(a.rows[row][k].count, b.rows[row][k].count) << row << " " << k;
            ASSERT_EQ(a.rank_of[row][k], b.rank_of[row][k]) << row << " " << k;
        }
    }
}

// The encoder's and the decoder's kernels, block by block: at the end of
// every block both must hold the same tables as the plain model_prepare and
// model_advance run byte by byte, and the two coders the same event model.
// Text, random bytes (stored blocks) and runs, in every match mode family.
TEST(ModelStepLockstep, BothFastPathsMatchThePlainStepAfterEveryBlock) {
    Codec& codec = shared_codec();
    ModelState plain;
    ASSERT_EQ(model_allocate(plain), STATUS_OK);
    const Bytes data = test::concat({test::text_like(8000, 1), test::random_bytes(1000, 2),
                                     test::long_runs(12000, 3), test::binary_like(3000, 4)});
    for (const CodecSettings settings : {CodecSettings{4, 0, 1}, CodecSettings{2, 3, 2}, CodecSettings{6, 1, 1},
                                         CodecSettings{0, 5, 2}}) {
        SCOPED_TRACE(test::settings_args(settings));
        std::vector<test::BlockEnd> ends;
        const Bytes stream = encode_memory(codec, settings, data, &ends);
        ASSERT_GT(ends.size(), 10u);
        SymbolOrder order{};
        std::memcpy(order.bytes, stream.data() + SETTINGS_HEADER_SIZE, settings.passes == 2 ? 256 : 0);
        const SymbolOrder* seed = settings.passes == 2 ? &order : nullptr;
        ASSERT_EQ(model_init(plain, settings, seed), STATUS_OK);

        Encoder& e = *codec.encoder;
        Decoder& d = *codec.decoder;
        Bytes out(1 << 16);
        size_t length = 0;
        ASSERT_EQ(encoder_start(e, settings, seed, out.data(), &length), STATUS_OK);
        decoder_reset(d);
        size_t used = 0;
        ASSERT_EQ(decode_bytes(d, stream.data(), length, &used, out.data(), out.size(), &length), STATUS_OK);
        size_t bytes = 0, stream_pos = used;
        for (const test::BlockEnd& end : ends) {
            SCOPED_TRACE("block ending at input byte " + std::to_string(end.input_bytes));
            // The encoder gets the block's bytes in one piece, as it would
            // get a file's; the decoder the block.
            length = 0;
            ASSERT_EQ(encode_bytes(e, data.data() + bytes, end.input_bytes - bytes, out.data(), out.size(), &length),
                      end.input_bytes - bytes);
            ASSERT_TRUE(encode_held(e, out.data(), out.size(), &length));
            length = 0;
            ASSERT_EQ(decode_bytes(d, stream.data() + stream_pos, end.stream_offset - stream_pos, &used, out.data(),
                                   out.size(), &length),
                      STATUS_OK);
            ASSERT_EQ(used, end.stream_offset - stream_pos);
            for (; bytes < end.input_bytes; bytes++) {
                const uint8_t byte = data[bytes];
                const uint32_t rank = literal_rank(plain.literals, plain.literal_context, byte);
                model_prepare(plain);
                model_advance(plain, byte, rank);
            }
            stream_pos = end.stream_offset;
            expect_same_models(e.models, plain, Kept{true, false});
            expect_same_models(d.models, plain, Kept{});
            expect_same_events(e.models.events, d.models.events);
            if (HasFatalFailure()) break;
        }
    }
    model_free(plain);
}

// The plain step over data[0..count) from freshly initialised models.
void run_plain_step(ModelState& plain, const CodecSettings& s, const SymbolOrder* order, const Bytes& data,
                    size_t count) {
    ASSERT_EQ(model_init(plain, s, order), STATUS_OK);
    for (size_t i = 0; i < count; i++) {
        const uint8_t byte = data[i];
        const uint32_t rank = literal_rank(plain.literals, plain.literal_context, byte);
        model_prepare(plain);
        model_advance(plain, byte, rank);
    }
}

// The models a kernel leaves and how many bytes it has stepped: all of the
// input for the encoders, all but the final block's for the decoder (those
// are copied as they stand, and no model sees them).
struct KernelEnd {
    const ModelState& models;
    size_t stepped;
};

// A kernel of the model step, run over a whole input: it checks what its
// coder makes of it (the encoder's stream, the decoded bytes).
struct Kernel {
    const char* name;
    Kept kept;
    KernelEnd (*run)(Codec& codec, const CodecSettings& s, const Bytes& data, const Bytes& stream);
};

const Kernel KERNELS[] = {
    {"encoder", Kept{true, false},
     [](Codec& codec, const CodecSettings& s, const Bytes& data, const Bytes& stream) -> KernelEnd {
         EXPECT_EQ(encode_memory(codec, s, data), stream);
         return {codec.encoder->models, data.size()};
     }},
    // Batches far shorter than the input, on three threads: every batch is
    // modelled in three parts.
    {"parallel encoder", Kept{false, false},
     [](Codec& codec, const CodecSettings& s, const Bytes& data, const Bytes& stream) -> KernelEnd {
         ParallelOptions options;
         options.threads = 3;
         options.batch_bytes = 2039;
         options.thread_single_batch = true;
         EXPECT_EQ(test::encode_parallel(codec, s, data, options), stream);
         return {codec.encoder->models, data.size()};
     }},
    {"decoder", Kept{},
     [](Codec& codec, const CodecSettings&, const Bytes& data, const Bytes& stream) -> KernelEnd {
         const test::DecodeResult r = test::decode_memory(codec, stream);
         EXPECT_EQ(r.status, STATUS_OK);
         EXPECT_EQ(r.output, data);
         return {codec.decoder->models, codec.decoder->bytes_stepped};
     }},
};

// Each kernel, on every setting, ends a whole input with the models the
// plain step gives. The input holds every kind of data (coded and stored
// blocks, runs), each kind leading in turn.
TEST(ModelStepKernels, EachEndsWithThePlainStepsModels) {
    Codec& codec = shared_codec();
    ModelState plain;
    ASSERT_EQ(model_allocate(plain), STATUS_OK);
    const std::vector<CodecSettings> settings = test::all_settings();
    for (size_t i = 0; i < settings.size(); i++) {
        const CodecSettings& s = settings[i];
        SCOPED_TRACE(test::settings_args(s));
        Bytes data;
        for (size_t k = 0; k < 4; k++) {
            const test::DataKind kind = test::ALL_DATA_KINDS[(i + k) % 4];
            const Bytes part = test::make_data(kind, 2500, i * 4 + k);
            data.insert(data.end(), part.begin(), part.end());
        }
        const Bytes stream = encode_memory(codec, s, data);
        SymbolOrder order{};
        if (s.passes == 2) std::memcpy(order.bytes, stream.data() + SETTINGS_HEADER_SIZE, SYMBOL_ORDER_SIZE);
        for (const Kernel& kernel : KERNELS) {
            SCOPED_TRACE(kernel.name);
            const KernelEnd end = kernel.run(codec, s, data, stream);
            ASSERT_GT(end.stepped, data.size() / 2);  // the final block holds only the last open block
            run_plain_step(plain, s, s.passes == 2 ? &order : nullptr, data, end.stepped);
            expect_same_models(end.models, plain, kernel.kept);
            if (HasFatalFailure()) break;
        }
        if (HasFailure()) break;
    }
    model_free(plain);
}

}  // namespace
}  // namespace vozidu
