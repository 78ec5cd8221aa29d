// Bit packing of coded payloads: the writer's byte taking, the reader's
// loading, and a reader that runs out of payload.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "stream/bit_io.h"

namespace vozidu {
namespace {

// A payload at the very end of a heap block of exactly its size, so that
// reading one byte beyond it is a heap overflow that the address sanitizer
// reports.
struct ExactPayload {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size;
    explicit ExactPayload(std::vector<uint8_t> content)
        : bytes(new uint8_t[content.size()]), size(static_cast<uint32_t>(content.size())) {
        if (!content.empty()) std::memcpy(bytes.get(), content.data(), content.size());
    }
};

TEST(BitWriter, WorkedExample) {
    BitWriter w;
    put_bits(w, 6, 3);
    put_bits(w, 0, 1);
    put_bits(w, 2, 2);
    put_bits(w, 3, 4);
    EXPECT_EQ(w.pending_bits, 10);
    EXPECT_EQ(take_byte(w), 0xC8);
    EXPECT_EQ(w.pending_bits, 2);
    EXPECT_EQ(w.acc, 3u);
    EXPECT_EQ(take_byte(w), 0x03);  // the last two bits, right-aligned
    EXPECT_EQ(w.pending_bits, 0);
    EXPECT_EQ(w.acc, 0u);
}

TEST(BitWriter, TakeByteEdgeCases) {
    struct Case {
        const char* what;
        uint32_t value;
        int bits;
        uint8_t byte;
        int left;
        uint64_t acc_after;
    };
    const Case cases[] = {
        {"exactly 8 bits", 0xA5, 8, 0xA5, 0, 0},
        {"3 bits 1 0 1", 5, 3, 0x05, 0, 0},
        {"3 zero bits", 0, 3, 0x00, 0, 0},
        {"one bit", 1, 1, 0x01, 0, 0},
    };
    for (const Case& c : cases) {
        BitWriter w;
        put_bits(w, c.value, c.bits);
        EXPECT_EQ(take_byte(w), c.byte) << c.what;
        EXPECT_EQ(w.pending_bits, c.left) << c.what;
        EXPECT_EQ(w.acc, c.acc_after) << c.what;
    }
}

// The accumulator holds a full 64 bits: eight bytes put as fields of
// assorted widths come back out whole and in order.
TEST(BitWriter, FullAccumulatorComesOutInOrder) {
    const uint8_t expected[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    uint64_t all = 0;
    for (uint8_t b : expected) all = (all << 8) | b;
    BitWriter w;
    const int widths[] = {5, 8, 3, 7, 1, 8, 4, 6, 2, 8, 4, 8};  // 64 bits in all
    int done = 0;
    for (int n : widths) {
        done += n;
        put_bits(w, static_cast<uint32_t>((all >> (64 - done)) & ((1u << n) - 1)), n);
    }
    ASSERT_EQ(w.pending_bits, 64);
    for (uint8_t b : expected) EXPECT_EQ(take_byte(w), b);
    EXPECT_EQ(w.pending_bits, 0);
    EXPECT_EQ(w.acc, 0u);
}

TEST(BitWriter, DropPendingForgetsEverything) {
    BitWriter w;
    put_bits(w, 0x7F, 7);
    drop_pending(w);
    EXPECT_EQ(w.pending_bits, 0);
    put_bits(w, 1, 1);
    EXPECT_EQ(take_byte(w), 0x01);
}

TEST(BitReader, WorkedExample) {
    ExactPayload p({0xC8, 0xC0});
    BitReader r;
    begin_block(r, p.bytes.get(), p.size);
    EXPECT_EQ(get_rank(r), 2);
    EXPECT_EQ(get_rank(r), 0);
    EXPECT_EQ(get_rank(r), 1);
    EXPECT_EQ(get_bits(r, 4), 3u);
    EXPECT_FALSE(bits_overrun(r));
}

TEST(BitReader, FieldsCrossByteBoundaries) {
    ExactPayload p({0xFE, 0x80, 0xDA, 0x3C});
    BitReader r;
    begin_block(r, p.bytes.get(), p.size);
    EXPECT_EQ(get_bit(r), 1u);
    EXPECT_EQ(get_bits(r, 8), 0xFDu);  // 1111110 then 1
    EXPECT_EQ(get_bits(r, 4), 0u);
    EXPECT_EQ(get_bits(r, 4), 0x1u);  // 000 then 1
    EXPECT_EQ(get_bits(r, 4), 0xBu);  // the rest of 0xDA: 1011, then 010
    EXPECT_EQ(get_bits(r, 3), 0x2u);
    EXPECT_EQ(get_bits(r, 4), 0x3u);  // exactly at a byte boundary
    EXPECT_EQ(get_bits(r, 4), 0xCu);
    EXPECT_FALSE(bits_overrun(r)) << "the whole payload, and not a bit more";
}

TEST(BitReader, RankFiveStopsAfterFiveOneBits) {
    // 11111 0 10...: rank 5, then the sixth bit is the first bit read next.
    ExactPayload p({0xFA, 0x00});
    BitReader r;
    begin_block(r, p.bytes.get(), p.size);
    EXPECT_EQ(get_rank(r), 5);
    EXPECT_EQ(get_bit(r), 0u);
    EXPECT_EQ(get_rank(r), 1);
}

TEST(BitReader, BeginBlockDiscardsTheUnreadBitsOfThePreviousBlock) {
    ExactPayload first({0xFF});
    ExactPayload second({0x00});
    BitReader r;
    begin_block(r, first.bytes.get(), first.size);
    EXPECT_EQ(get_bit(r), 1u);  // seven one bits stay unread
    begin_block(r, second.bytes.get(), second.size);
    EXPECT_EQ(get_rank(r), 0);
    EXPECT_EQ(get_bits(r, 4), 0u);
    EXPECT_FALSE(bits_overrun(r));
}

// A damaged payload runs out before the reader is done with it: the reader
// supplies zero bits, flags the overrun and never touches the byte after the
// payload.
TEST(BitReader, RunningOutOfPayloadIsFlaggedNotRead) {
    {
        ExactPayload p({0xFF});
        BitReader r;
        begin_block(r, p.bytes.get(), p.size);
        EXPECT_EQ(get_rank(r), 5);
        EXPECT_EQ(get_bits(r, 4), 0x7u << 1);  // three ones of the payload, then a zero
        EXPECT_TRUE(bits_overrun(r));
        EXPECT_EQ(get_bits(r, 8), 0u);
        EXPECT_EQ(get_rank(r), 0);
    }
    {
        ExactPayload p({0x80});
        BitReader r;
        begin_block(r, p.bytes.get(), p.size);
        EXPECT_EQ(get_bits(r, 8), 0x80u);
        EXPECT_FALSE(bits_overrun(r)) << "the last payload byte is not an overrun";
        EXPECT_EQ(get_bit(r), 0u);
        EXPECT_TRUE(bits_overrun(r));
    }
    {
        ExactPayload p({});
        BitReader r;
        begin_block(r, p.bytes.get(), p.size);
        EXPECT_EQ(get_rank(r), 0);
        EXPECT_TRUE(bits_overrun(r));
        // Reading on, far past any payload's end, gives zeros and stays flagged.
        for (int i = 0; i < 300; i++) ASSERT_EQ(get_bits(r, 8), 0u);
        EXPECT_TRUE(bits_overrun(r));
    }
    {
        // The flag does not survive into the next block.
        ExactPayload p({0x40});
        BitReader r;
        begin_block(r, nullptr, 0);
        get_bit(r);
        ASSERT_TRUE(bits_overrun(r));
        begin_block(r, p.bytes.get(), p.size);
        EXPECT_EQ(get_rank(r), 0);
        EXPECT_EQ(get_rank(r), 1);
        EXPECT_FALSE(bits_overrun(r));
    }
}

// Rank codes and literal fields written the way the encoder writes them
// (bytes taken whenever more than 7 bits are pending) read back the same.
TEST(BitPacking, RandomFieldsRoundTrip) {
    std::mt19937 rng(12345);
    struct Field {
        int kind;  // 0: rank code, 4 or 8: literal field of that width
        uint32_t value;
    };
    for (int round = 0; round < 50; round++) {
        std::vector<Field> fields;
        std::vector<uint8_t> bytes;
        BitWriter w;
        // At most 16 input bytes of up to 53 bits: within a payload's 127 bytes.
        const int count = 1 + static_cast<int>(rng() % 16);
        for (int i = 0; i < count; i++) {
            // Up to nine rank codes and one literal field per input byte.
            const int codes = 1 + static_cast<int>(rng() % 9);
            for (int c = 0; c < codes; c++) {
                const uint32_t rank = rng() % 6;
                fields.push_back({0, rank});
                put_rank(w, static_cast<int>(rank));
            }
            const int kind = static_cast<int>(rng() % 3);
            if (kind != 0) {
                const int n = kind == 1 ? 4 : 8;
                const uint32_t value = rng() % (1u << n);
                fields.push_back({n, value});
                put_bits(w, value, n);
            }
            ASSERT_LE(w.pending_bits, 64);
            while (w.pending_bits > 7) bytes.push_back(take_byte(w));
        }
        // A block ends with an 8-bit zero field, so the 1 to 7 bits of the
        // last byte, which take_byte right-aligns, are zeros.
        fields.push_back({8, 0});
        put_bits(w, 0, 8);
        while (w.pending_bits > 0) bytes.push_back(take_byte(w));

        ExactPayload p(bytes);
        BitReader r;
        begin_block(r, p.bytes.get(), p.size);
        for (size_t i = 0; i < fields.size(); i++) {
            const uint32_t got = fields[i].kind == 0 ? static_cast<uint32_t>(get_rank(r))
                                                     : get_bits(r, fields[i].kind);
            ASSERT_EQ(got, fields[i].value) << "round " << round << " field " << i;
        }
        EXPECT_FALSE(bits_overrun(r));
    }
}

}  // namespace
}  // namespace vozidu
