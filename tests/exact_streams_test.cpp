// Streams whose every byte is known: the program's streams of three small
// inputs, and hand-made streams that exercise corners of the decoder which
// the encoder never produces.
#include <gtest/gtest.h>

#include "codec_harness.h"
#include "test_data.h"

namespace vozidu::test {
namespace {

Bytes repeat(uint8_t byte, size_t count) { return Bytes(count, byte); }

// Bits packed most significant first, for writing payloads by hand.
struct BitString {
    Bytes bytes;
    int used = 0;  // bits used in the last byte, 0..7 (0: the last byte is full or none exists)
    void put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; i--) {
            if (used == 0) bytes.push_back(0);
            bytes.back() |= static_cast<uint8_t>(((value >> i) & 1) << (7 - used));
            used = (used + 1) % 8;
        }
    }
};

// A coded block: header byte 0x80 + length, then the payload.
Bytes coded_block(const Bytes& payload) {
    return concat({{static_cast<uint8_t>(0x80 + payload.size())}, payload});
}

// Rank codes as written in the payload.
constexpr uint32_t RANK0 = 0b0, RANK1 = 0b10, RANK3 = 0b1110, RANK4 = 0b11110;

// ---------------------------------------------------------------------------
// Streams of the program

struct ExactCase {
    const char* name;
    Bytes input;
    const char* options;
    Bytes stream;
};

Bytes identity_order_header() {
    Bytes h = {0xE9, 0x00, 0x02, 0x04, 0x00, 0x02};
    for (int i = 0; i < 256; i++) h.push_back(static_cast<uint8_t>(i));
    return h;
}

// 20,000 zero bytes: two coded blocks of 119-byte payloads (three 5-bit run
// codes then one-bit run codes; the first marker is rank 5, the second,
// read with the event counts carried over, rank 1), then the 3,332 bytes
// left over as the final block.
Bytes zero_file_stream() {
    return concat({HEADER_C4_P1,
                   {0xF7, 0xFF, 0xFE}, repeat(0, 115), {0xF8, 0x00},
                   {0xF7, 0xFF, 0xC0}, repeat(0, 115), {0x80, 0x00},
                   {0x00, 0x0D, 0x04}, repeat(0, 3332)});
}

TEST(ExactStreams, ProgramWritesTheDocumentedStreamsAndRestoresThem) {
    const ExactCase cases[] = {
        {"empty", {}, "", concat({HEADER_C4_P1, EMPTY_FINAL})},
        {"empty, two passes", {}, "-p2", concat({identity_order_header(), EMPTY_FINAL})},
        {"single 0x41", {0x41}, "", concat({HEADER_C4_P1, {0x00, 0x00, 0x01, 0x41}})},
        {"20000 zeros", repeat(0, 20000), "", zero_file_stream()},
    };
    TempDir dir;
    for (const ExactCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("in"), c.input);
        const ProgramRun enc = run_program(std::string(c.options) + " " + dir.file("in") + " " + dir.file("vz"));
        ASSERT_EQ(enc.exit_code, 0);
        EXPECT_TRUE(read_file(dir.file("vz")) == c.stream) << "stream differs";
        ASSERT_EQ(enc.lines.size(), 4u);
        EXPECT_EQ(enc.lines[0], std::to_string(c.input.size()) + " Bytes encoded to " +
                                    std::to_string(c.stream.size()) + " Bytes");

        const ProgramRun dec = run_program("-d " + dir.file("vz") + " " + dir.file("out"));
        ASSERT_EQ(dec.exit_code, 0);
        EXPECT_TRUE(read_file(dir.file("out")) == c.input);
        ASSERT_EQ(dec.lines.size(), 4u);
        EXPECT_EQ(dec.lines[0], std::to_string(c.stream.size()) + " Bytes decoded to " +
                                    std::to_string(c.input.size()) + " Bytes");
    }
}

TEST(ExactStreams, EmptyFileReportsInfiniteRatio) {
    TempDir dir;
    write_file(dir.file("in"), {});
    const ProgramRun run = run_program(dir.file("in") + " " + dir.file("vz"));
    ASSERT_EQ(run.lines.size(), 4u);
    EXPECT_EQ(run.lines[1], "Ratio: inf = inf bpb");
}

// ---------------------------------------------------------------------------
// Hand-made streams for the decoder. All use one pass, context length 4 and
// no match model unless said otherwise, so at the start every slot triple is
// (0, 0, 0), every literal list holds byte r at rank r, and every row of the
// event model ranks event k at rank k.

void expect_decodes_to(const Bytes& stream, const Bytes& expected, size_t consumed) {
    Codec& codec = shared_codec();
    for (size_t piece : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(piece ? "fed byte by byte" : "fed whole");
        const DecodeResult r = decode_memory(codec, stream, piece);
        EXPECT_EQ(r.status, STATUS_OK);
        EXPECT_TRUE(r.output == expected) << "got " << r.output.size() << " bytes";
        EXPECT_EQ(r.consumed, consumed);
    }
}

// One coded block holding a single EVENT_LITERAL8 with `field`, in state 0
// (rank 4), then the marker in state 4 (row 4 unused: rank 4 again).
Bytes literal8_block(uint8_t field) {
    BitString b;
    b.put(RANK4, 5);
    b.put(field, 8);
    b.put(RANK4, 5);
    b.put(0, 8);
    return coded_block(b.bytes);
}

TEST(HandMadeStreams, FinalBlockLongerThanTheEncoderWrites) {
    const Bytes data = text_like(10000, 5);
    const Bytes stream = concat({HEADER_C4_P1, {0x00, 0x27, 0x10}, data});
    expect_decodes_to(stream, data, stream.size());
}

TEST(HandMadeStreams, Literal8FieldsBelowSixteenDecodeByRank) {
    // The encoder writes fields 1..15 as EVENT_LITERAL4, but a reader takes
    // them as ranks like any other. With a two-pass header whose order is
    // reversed, rank f stands for byte 255 - f, so rank and value differ.
    Bytes reversed = {0xE9, 0x00, 0x02, 0x04, 0x00, 0x02};
    for (int i = 255; i >= 0; i--) reversed.push_back(static_cast<uint8_t>(i));
    for (uint8_t f = 1; f <= 15; f++) {
        SCOPED_TRACE(int{f});
        expect_decodes_to(concat({HEADER_C4_P1, literal8_block(f), EMPTY_FINAL}), {f},
                          HEADER_C4_P1.size() + 5 + 3);
        expect_decodes_to(concat({reversed, literal8_block(f), EMPTY_FINAL}),
                          {static_cast<uint8_t>(255 - f)}, reversed.size() + 5 + 3);
    }
}

TEST(HandMadeStreams, PayloadBytesAfterTheMarkerAreSkipped) {
    // Block 1: literal rank 7 (byte 0x07), the marker, then three 0xFF bytes
    // which, if read, would be run codes. Block 2 continues in state 0x44
    // (literal8 after literal8): EVENT_LITERAL4 at rank 3 with field 5 (byte
    // 5 of the fresh list of literal context 0x0007), then the marker in
    // state 0x43, where EVENT_LITERAL8 still stands at rank 4.
    Bytes block1 = literal8_block(7);
    block1[0] += 3;
    block1.insert(block1.end(), {0xFF, 0xFF, 0xFF});
    BitString b;
    b.put(RANK3, 4);
    b.put(5, 4);
    b.put(RANK4, 5);
    b.put(0, 8);
    const Bytes stream = concat({HEADER_C4_P1, block1, coded_block(b.bytes), EMPTY_FINAL});
    expect_decodes_to(stream, {0x07, 0x05}, stream.size());
}

TEST(HandMadeStreams, StoredBlockResetsTheEventModel) {
    // Block 1 leaves row 0 with EVENT_LITERAL8 at rank 0, row 4 with it at
    // rank 0, and the state at 0x44. After the stored block "xy" the model
    // is reset: the next block's rank-4 codes are EVENT_LITERAL8 in state 0
    // (field 9) and the marker in a fresh row 4. Without the reset, the
    // second code would read EVENT_LITERAL4 in row 0x44 and the block would
    // decode differently.
    const Bytes stream = concat({HEADER_C4_P1, literal8_block(7), {0x02, 'x', 'y'}, literal8_block(9), EMPTY_FINAL});
    expect_decodes_to(stream, {0x07, 'x', 'y', 0x09}, stream.size());
}

TEST(HandMadeStreams, MarkerOfTheSecondZeroBlockIsReadWithRankOne) {
    // The second block of the zero file ends with the marker coded at rank
    // 1 (bits 1 0), which stands for EVENT_LITERAL8 only because the first
    // block's marker was counted in the same row and not reset.
    const Bytes stream = zero_file_stream();
    expect_decodes_to(stream, repeat(0, 20000), stream.size());
    // In a fresh row rank 1 is EVENT_SLOT1: the same second block placed
    // first decodes to something else than its 8,352 zeros.
    const Bytes alone = concat({HEADER_C4_P1, Bytes(stream.begin() + 126, stream.begin() + 246), EMPTY_FINAL});
    const DecodeResult r = decode_memory(shared_codec(), alone);
    EXPECT_FALSE(r.status == STATUS_OK && r.output == repeat(0, 8352));
}

TEST(HandMadeStreams, LargestCodedBlocks) {
    // After the two coded blocks of the zero file, EVENT_RUN9 stands at rank
    // 0 in the rows of states 0x54 and 0x45, where the next block starts,
    // and in row 0x55, where it goes on; the marker is at rank 1 in 0x55.
    // So a block of 127 payload bytes can hold 1,006 one-bit run codes and
    // the marker 1 0 0000 0000, ending on the byte boundary: 9,054 bytes.
    // With 127 zero bytes it holds 1,016 run codes, 9,144 bytes, the most a
    // block can yield, and no marker: damaged.
    const Bytes zero_file = zero_file_stream();
    const Bytes zero_blocks(zero_file.begin() + 6, zero_file.begin() + 246);
    BitString b;
    for (int i = 0; i < 1006; i++) b.put(RANK0, 1);
    b.put(RANK1, 2);
    b.put(0, 8);
    ASSERT_EQ(b.bytes.size(), 127u);
    const Bytes valid = concat({HEADER_C4_P1, zero_blocks, coded_block(b.bytes), EMPTY_FINAL});
    expect_decodes_to(valid, repeat(0, 8316 + 8352 + 9054), valid.size());

    const Bytes damaged = concat({HEADER_C4_P1, zero_blocks, coded_block(repeat(0, 127)), EMPTY_FINAL});
    const DecodeResult r = decode_memory(shared_codec(), damaged);
    EXPECT_EQ(r.status, STATUS_DAMAGED);
    EXPECT_TRUE(r.output == repeat(0, 8316 + 8352 + 9144));

    // The same through the program's buffers.
    TempDir dir;
    write_file(dir.file("valid"), valid);
    write_file(dir.file("damaged"), damaged);
    EXPECT_EQ(run_program("-d " + dir.file("valid") + " " + dir.file("out")).exit_code, 0);
    EXPECT_TRUE(read_file(dir.file("out")) == repeat(0, 8316 + 8352 + 9054));
    EXPECT_EQ(run_program("-d " + dir.file("damaged") + " " + dir.file("out")).lines,
              std::vector<std::string>{"damaged input file"});
    EXPECT_TRUE(read_file(dir.file("out")) == repeat(0, 8316 + 8352 + 9144));
}

TEST(HandMadeStreams, BytesAfterTheFinalBlockAreNeitherReadNorCounted) {
    // Header, final block "abc", then a second stream and some noise.
    const Bytes stream = concat({HEADER_C4_P1, {0x00, 0x00, 0x03, 'a', 'b', 'c'}});
    const Bytes tail = concat({HEADER_C4_P1, {0x81, 0xFF}, random_bytes(50, 3)});
    expect_decodes_to(concat({stream, tail}), {'a', 'b', 'c'}, stream.size());

    TempDir dir;
    write_file(dir.file("vz"), concat({stream, tail}));
    const ProgramRun run = run_program("-d " + dir.file("vz") + " " + dir.file("out"));
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_TRUE(read_file(dir.file("out")) == Bytes({'a', 'b', 'c'}));
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines[0], "12 Bytes decoded to 3 Bytes");
}

TEST(HandMadeStreams, StoredBytesTeachTheSlotTable) {
    // Stored bytes update the slot table like coded ones. Context length 0:
    // every byte shares triple 0, which holds (b, a, 0) after the stored
    // block "ab". In the reset event model the next block's code 0 is
    // EVENT_HIT (slot 0: b), and the code 1 0, still in state 0, is
    // EVENT_SLOT1 (slot 1: a).
    const Bytes header = {0xE9, 0x00, 0x02, 0x00, 0x00, 0x01};
    BitString b;
    b.put(RANK0, 1);
    b.put(RANK1, 2);
    b.put(RANK4, 5);  // the marker, in the unused row of state 0x01
    b.put(0, 8);
    const Bytes stream = concat({header, {0x02, 'a', 'b'}, coded_block(b.bytes), EMPTY_FINAL});
    expect_decodes_to(stream, {'a', 'b', 'b', 'a'}, stream.size());
}

}  // namespace
}  // namespace vozidu::test
