// The stream header: which headers a reader accepts, and what a writer puts
// out for each setting.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/format.h"

namespace vozidu {
namespace {

using Bytes = std::vector<uint8_t>;

// Checks the stream header from both sides, and the rank code tables beside it. Hand-made byte
// arrays go through this wrapper to the parser, which must refuse them or accept them by field
// value. Headers from the writer are parsed straight from its output buffer and must give back the
// same settings. The tests share no state, and each builds its own settings and bytes.
Status parse(const Bytes& header, CodecSettings* settings) {
    return parse_stream_header(header.data(), header.size(), settings);
}

TEST(StreamHeader, RefusesEveryHeaderThisProgramWouldNotWrite) {
    struct Case {
        const char* what;
        Bytes header;
    };
    // Most six-byte rows change one byte of the valid header E9 00 02 04 00 01, so a refusal
    // points at that field. The five-byte row is a correct prefix and fails on length alone.
    // Values such as 0x80 and 0xFF would pass an upper limit compared as signed bytes.
    const Case cases[] = {
        {"empty input", {}},
        {"one byte", {0xE9}},
        {"five bytes", {0xE9, 0x00, 0x02, 0x04, 0x00}},
        {"magic 0xE8", {0xE8, 0x00, 0x02, 0x04, 0x00, 0x01}},
        {"magic 0x00", {0x00, 0x00, 0x02, 0x04, 0x00, 0x01}},
        {"major version 1", {0xE9, 0x01, 0x02, 0x04, 0x00, 0x01}},
        {"minor version 1", {0xE9, 0x00, 0x01, 0x04, 0x00, 0x01}},
        {"minor version 3", {0xE9, 0x00, 0x03, 0x04, 0x00, 0x01}},
        {"versions swapped", {0xE9, 0x02, 0x00, 0x04, 0x00, 0x01}},
        {"context length 7", {0xE9, 0x00, 0x02, 0x07, 0x00, 0x01}},
        {"context length 0xFF", {0xE9, 0x00, 0x02, 0xFF, 0x00, 0x01}},
        {"match mode 6", {0xE9, 0x00, 0x02, 0x04, 0x06, 0x01}},
        {"match mode 0x80", {0xE9, 0x00, 0x02, 0x04, 0x80, 0x01}},
        {"passes 0", {0xE9, 0x00, 0x02, 0x04, 0x00, 0x00}},
        {"passes 3", {0xE9, 0x00, 0x02, 0x04, 0x00, 0x03}},
        {"passes 0x81", {0xE9, 0x00, 0x02, 0x04, 0x00, 0x81}},
    };
    for (const Case& c : cases) {
        CodecSettings settings;
        EXPECT_EQ(parse(c.header, &settings), STATUS_UNKNOWN_FORMAT) << c.what;
    }
}

TEST(StreamHeader, EveryValidSettingIsWrittenAndReadBack) {
    SymbolOrder order;
    // A descending order differs from the identity, so a writer that ignored the order it was
    // given would be noticed.
    for (int i = 0; i < 256; i++) order.bytes[i] = static_cast<uint8_t>(255 - i);
    int accepted = 0;
    for (uint8_t length = 0; length <= 6; length++) {
        for (uint8_t mode = 0; mode <= 5; mode++) {
            for (uint8_t passes = 1; passes <= 2; passes++) {
                const CodecSettings settings{length, mode, passes};
                // The extra byte keeps out[written] inside the buffer for the longest header. With
                // one pass the guard is out[6], which would become 255 if the order were written
                // anyway.
                Bytes out(MAX_HEADER_SIZE + 1, 0xAA);
                const size_t written = write_stream_header(settings, &order, out.data());
                // Two passes add the 256 order bytes to the six settings bytes, giving 262. These
                // checks are fatal because the size is used as an index below.
                ASSERT_EQ(written, passes == 2 ? 262u : 6u);
                ASSERT_EQ(written, header_size(settings));
                EXPECT_EQ(out[written], 0xAA) << "wrote past the header";
                const Bytes expected_start = {0xE9, 0x00, 0x02, length, mode, passes};
                ASSERT_EQ(Bytes(out.begin(), out.begin() + 6), expected_start);
                if (passes == 2) {
                    EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 262),
                              Bytes(order.bytes, order.bytes + 256));
                }

                // 9 is outside the range of each field, so a field the parser left unset cannot
                // match by chance.
                CodecSettings read{9, 9, 9};
                ASSERT_EQ(parse_stream_header(out.data(), written, &read), STATUS_OK);
                EXPECT_EQ(read.context_length, length);
                EXPECT_EQ(read.match_mode, mode);
                EXPECT_EQ(read.passes, passes);
                // Only the six settings bytes are needed to accept a header.
                EXPECT_EQ(parse_stream_header(out.data(), 6, &read), STATUS_OK);
                accepted++;
            }
        }
    }
    // 7 context lengths times 6 match modes times 2 pass counts.
    EXPECT_EQ(accepted, 84);
}

// Every single-byte change of a valid header is accepted exactly when the
// changed field still holds an allowed value.
TEST(StreamHeader, AcceptsExactlyTheAllowedValuesOfEachByte) {
    const Bytes valid = {0xE9, 0x00, 0x02, 0x04, 0x00, 0x01};
    for (size_t offset = 0; offset < 6; offset++) {
        for (int value = 0; value < 256; value++) {
            Bytes header = valid;
            header[offset] = static_cast<uint8_t>(value);
            bool allowed = false;
            switch (offset) {
                case 0: allowed = value == 0xE9; break;
                case 1: allowed = value == 0; break;
                case 2: allowed = value == 2; break;
                case 3: allowed = value <= 6; break;
                case 4: allowed = value <= 5; break;
                case 5: allowed = value == 1 || value == 2; break;
            }
            CodecSettings settings;
            EXPECT_EQ(parse(header, &settings) == STATUS_OK, allowed)
                << "offset " << offset << " value " << value;
            // The other five bytes stay valid, so the per-byte check and the whole parser must
            // agree: at offset 3, both take 6 and refuse 7.
            EXPECT_EQ(header_byte_ok(offset, header[offset]), allowed)
                << "offset " << offset << " value " << value;
        }
    }
}

// A rank r below 5 is r one bits and a zero bit; rank 5 is five one bits.
TEST(RankCode, IsOnesThenAZeroAndFiveOnesForTheLastRank) {
    for (int rank = 0; rank <= MAX_RANK; rank++) {
        std::string bits;
        // Bits are read from the highest used one down: rank 2 has length 3 and value 6, giving
        // "110".
        for (int i = RANK_CODE_LENGTH[rank] - 1; i >= 0; i--) {
            bits += ((RANK_CODE_VALUE[rank] >> i) & 1) ? '1' : '0';
        }
        // The last rank needs no closing zero, since no longer run of ones exists to confuse it
        // with.
        const std::string expected = rank < 5 ? std::string(rank, '1') + "0" : "11111";
        EXPECT_EQ(bits, expected) << "rank " << rank;
    }
}

}  // namespace
}  // namespace vozidu
