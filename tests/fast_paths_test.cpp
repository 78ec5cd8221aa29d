// The vector and word-at-a-time helpers of the per-byte path, each against a
// plain statement of its rule, and the encoder's guarantee that it never
// writes past the output room it is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "codec_harness.h"
#include "model/literal_lists.h"
#include "model/model_step.h"
#include "model/rank_table.h"
#include "stream/encoder.h"
#include "test_data.h"

namespace vozidu {
namespace {

using test::Bytes;
using test::Codec;
using test::encode_memory;
using test::shared_codec;

// A 256-entry list aligned as the lists of the table are.
struct alignas(64) List {
    uint8_t entries[256];
};

List shuffled_list(uint64_t seed) {
    List list;
    std::iota(list.entries, list.entries + 256, 0);
    test::Rng rng{seed};
    for (int i = 255; i > 0; i--) std::swap(list.entries[i], list.entries[test::rng_below(rng, i + 1)]);
    return list;
}

// Every rank, so that both sides of the vector path's limit (rank 30) and
// the 16-byte boundaries are crossed; the entries past `rank` stay put.
TEST(MoveToHalfRank, EveryRankMatchesTheRule) {
    for (uint32_t rank = 0; rank < 256; rank++) {
        List list = shuffled_list(rank);
        std::vector<uint8_t> expected(list.entries, list.entries + 256);
        const uint8_t x = expected[rank];
        expected.erase(expected.begin() + rank);
        expected.insert(expected.begin() + rank / 2, x);
        move_to_half_rank(list.entries, rank);
        ASSERT_EQ(std::vector<uint8_t>(list.entries, list.entries + 256), expected) << "rank " << rank;
    }
}

// The one-pass lookup and update against the two steps it replaces, for
// every rank (rank 0, the first 16 entries, and beyond) and for a byte
// missing from a list that is not a permutation.
TEST(LiteralRankAndUpdate, SameAsSearchThenMove) {
    LiteralLists fused;
    LiteralLists plain;
    for (uint32_t rank = 0; rank < 256; rank++) {
        List list = shuffled_list(rank + 1000);
        List expected = list;
        const uint8_t byte = list.entries[rank];
        plain.remembered_rank = 99;
        fused.remembered_rank = 99;
        const uint32_t want = literal_rank_in(plain, expected.entries, byte);
        move_to_half_rank(expected.entries, want);
        ASSERT_EQ(literal_rank_and_update(fused, list.entries, byte), rank);
        ASSERT_EQ(fused.remembered_rank, rank);
        ASSERT_EQ(0, std::memcmp(list.entries, expected.entries, 256)) << "rank " << rank;
    }
    // Missing byte: the remembered rank is used, and the entry there moves.
    List list = shuffled_list(5);
    const uint8_t missing = list.entries[9];
    list.entries[9] = list.entries[0];
    List expected = list;
    fused.remembered_rank = 12;
    move_to_half_rank(expected.entries, 12);
    EXPECT_EQ(literal_rank_and_update(fused, list.entries, missing), 12u);
    EXPECT_EQ(0, std::memcmp(list.entries, expected.entries, 256));
}

TEST(FindInList, FirstEqualEntryOrNone) {
    const List list = shuffled_list(7);
    for (uint32_t r = 0; r < 256; r++) ASSERT_EQ(find_in_list(list.entries, list.entries[r]), r);
    // A list that is not a permutation: the first of two equal entries
    // counts, and a value that is missing gives LITERAL_LIST_SIZE.
    List repeated = list;
    const uint8_t missing = repeated.entries[200];
    repeated.entries[200] = repeated.entries[3];
    EXPECT_EQ(find_in_list(repeated.entries, repeated.entries[3]), 3u);
    EXPECT_EQ(find_in_list(repeated.entries, missing), LITERAL_LIST_SIZE);
}

// equal_slots and promote_packed on every triple and byte drawn from four
// values, repeats included, against the plain reading of the rules.
TEST(PackedTriple, EqualSlotsAndPromotionFollowTheRules) {
    const uint8_t values[] = {0, 1, 0x80, 0xFF};
    for (uint8_t s0 : values) {
        for (uint8_t s1 : values) {
            for (uint8_t s2 : values) {
                for (uint8_t x : values) {
                    const uint32_t w = pack_triple(SlotTriple{s0, s1, s2});
                    const uint32_t flags = equal_slots(w, x);
                    const int lowest = x == s0 ? 0 : x == s1 ? 1 : x == s2 ? 2 : -1;
                    const int found = flags == 0 ? -1 : __builtin_ctz(flags) / 8;
                    ASSERT_EQ(found, lowest) << int(s0) << " " << int(s1) << " " << int(s2) << " " << int(x);

                    SlotTriple plain{s0, s1, s2};
                    if (x == s1) {
                        plain = SlotTriple{x, s0, s2};
                    } else if (x == s2 || x != s0) {
                        plain = SlotTriple{x, s0, s1};
                    }
                    const SlotTriple got = unpack_triple(promote_packed(w, x));
                    ASSERT_EQ(pack_triple(got), pack_triple(plain))
                        << int(s0) << " " << int(s1) << " " << int(s2) << " " << int(x);
                }
            }
        }
    }
}

// The encoder codes into whatever room it is given: it stops short only when
// less than ENCODE_BLOCK_SPACE is free, never writes past the room, and the
// stream comes out the same however tight the room is. Random bytes make
// the shortest blocks (stored, 72 bytes each), text the longest.
TEST(EncodeBytes, StaysWithinTheRoomAndGivesTheSameStream) {
    Codec& codec = shared_codec();
    const CodecSettings settings{4, 0, 1};
    for (test::DataKind kind : {test::DataKind::random, test::DataKind::text}) {
        const Bytes data = test::make_data(kind, 40000, 5);
        const Bytes expected = encode_memory(codec, settings, data);
        for (size_t room : {size_t{128}, size_t{129}, size_t{300}, size_t{1000}, size_t{5000}}) {
            SCOPED_TRACE(std::string(test::data_kind_name(kind)) + ", room " + std::to_string(room));
            Encoder& e = *codec.encoder;
            Bytes stream(MAX_HEADER_SIZE);
            size_t header = 0;
            ASSERT_EQ(encoder_start(e, settings, nullptr, stream.data(), &header), STATUS_OK);
            stream.resize(header);
            constexpr uint8_t GUARD = 0xA5;
            std::vector<uint8_t> out(room + 64, GUARD);
            size_t used = 0;
            while (used < data.size()) {
                size_t length = 0;
                const size_t n = encode_bytes(e, data.data() + used, data.size() - used, out.data(), room, &length);
                ASSERT_LE(length, room);
                ASSERT_TRUE(std::all_of(out.begin() + room, out.end(), [](uint8_t b) { return b == GUARD; }));
                if (used + n < data.size()) {
                    ASSERT_LT(room - length, ENCODE_BLOCK_SPACE);
                }
                stream.insert(stream.end(), out.begin(), out.begin() + length);
                used += n;
            }
            Bytes tail(ENCODE_FINISH_SPACE);
            tail.resize(encode_finish(e, tail.data()));
            stream.insert(stream.end(), tail.begin(), tail.end());
            EXPECT_EQ(stream, expected);
        }
    }
}

}  // namespace
}  // namespace vozidu
