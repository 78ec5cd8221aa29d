// Round trips through the memory codec and through the program, with every
// setting, in pieces, across a sliding match window, and determinism.
#include <gtest/gtest.h>

#include "codec_harness.h"
#include "test_data.h"

namespace vozidu::test {
namespace {

// A little of every kind: text, an executable-like part, a long zero run,
// random bytes (stored blocks) and runs, so one file meets coded, stored and
// final blocks.
Bytes mixed_input() {
    return concat({text_like(2500, 1), binary_like(2500, 2), Bytes(4000, 0), random_bytes(600, 3),
                       long_runs(3000, 4)});
}

// Zero bytes with a stray byte now and then: with the match model on, many
// contexts hold a triple (a, 0, 0) while the prediction is 0, which is then
// promoted in front of a.
Bytes zeros_with_strays(size_t size, uint64_t seed) {
    Bytes out(size, 0);
    Rng r{seed};
    for (size_t i = rng_below(r, 300); i < size; i += 1 + rng_below(r, 300)) {
        out[i] = static_cast<uint8_t>(1 + rng_below(r, 4));
    }
    return out;
}

TEST(RoundTrip, EverySettingThroughTheProgram) {
    TempDir dir;
    const Bytes input = mixed_input();
    write_file(dir.file("in"), input);
    for (const CodecSettings& s : all_settings()) {
        SCOPED_TRACE(settings_args(s));
        const ProgramRun enc = run_program(settings_args(s) + " " + dir.file("in") + " " + dir.file("vz"));
        ASSERT_EQ(enc.exit_code, 0);
        const ProgramRun dec = run_program("-d " + dir.file("vz") + " " + dir.file("out"));
        ASSERT_EQ(dec.exit_code, 0);
        ASSERT_TRUE(read_file(dir.file("out")) == input);
    }
}

TEST(RoundTrip, EverySettingOnZeroRunsWithStrayBytes) {
    Codec& codec = shared_codec();
    const Bytes inputs[] = {Bytes(20000, 0), zeros_with_strays(20000, 9)};
    for (const Bytes& input : inputs) {
        for (const CodecSettings& s : all_settings()) {
            const DecodeResult back = decode_memory(codec, encode_memory(codec, s, input));
            EXPECT_EQ(back.status, STATUS_OK) << settings_args(s);
            EXPECT_TRUE(back.output == input) << settings_args(s);
        }
    }
}

TEST(RoundTrip, StoredBlocksBetweenCodedBlocks) {
    // Random data gives stored blocks; the zeros and text after it must be
    // coded again, starting from a reset event model.
    const Bytes input = concat({random_bytes(3000, 5), Bytes(20000, 0), text_like(20000, 6)});
    Codec& codec = shared_codec();
    for (const CodecSettings& s : {CodecSettings{4, 0, 1}, CodecSettings{2, 3, 2}}) {
        SCOPED_TRACE(settings_args(s));
        const Bytes stream = encode_memory(codec, s, input);
        std::vector<BlockInfo> blocks;
        ASSERT_TRUE(split_blocks(stream, &blocks));
        bool stored_then_coded = false;
        for (size_t i = 1; i < blocks.size(); i++) {
            stored_then_coded |= blocks[i - 1].kind == BlockKind::stored && blocks[i].kind == BlockKind::coded;
        }
        EXPECT_TRUE(stored_then_coded);
        const DecodeResult back = decode_memory(codec, stream);
        EXPECT_EQ(back.status, STATUS_OK);
        EXPECT_TRUE(back.output == input);
    }
}

TEST(RoundTrip, DecoderFedInPiecesGivesTheSameBytes) {
    // Pieces that split headers, the symbol order, blocks and the final
    // block's length at every place.
    Codec& codec = shared_codec();
    const Bytes input = mixed_input();
    for (const CodecSettings& s : {CodecSettings{4, 0, 1}, CodecSettings{3, 2, 2}}) {
        const Bytes stream = encode_memory(codec, s, input);
        for (size_t piece : {1, 2, 7, 127, 128, 129, 4096}) {
            const DecodeResult back = decode_memory(codec, stream, piece);
            EXPECT_EQ(back.status, STATUS_OK) << settings_args(s) << " piece " << piece;
            EXPECT_TRUE(back.output == input) << settings_args(s) << " piece " << piece;
        }
    }
}

TEST(RoundTrip, LargeFileSlidesTheMatchWindow) {
    // 2.5 MiB in match mode 1 (a 1 MiB window, rebuilt over its newer half
    // when full): the window slides three times. The file is also larger
    // than the program's 256 KiB input buffer.
    Bytes input;
    for (uint64_t seed = 0; input.size() < (5u << 19); seed++) {
        const Bytes part = seed % 2 ? binary_like(100000, seed) : text_like(150000, seed);
        input.insert(input.end(), part.begin(), part.end());
    }
    input.resize(5u << 19);
    const CodecSettings s{4, 1, 1};
    Codec& codec = shared_codec();
    const Bytes stream = encode_memory(codec, s, input);
    // Without a slide the newest byte would sit at index 65 + 2.5 MiB.
    EXPECT_LT(codec.encoder->models.match.position, WINDOW_BASE + input.size());

    TempDir dir;
    write_file(dir.file("in"), input);
    ASSERT_EQ(run_program(settings_args(s) + " " + dir.file("in") + " " + dir.file("vz")).exit_code, 0);
    EXPECT_TRUE(read_file(dir.file("vz")) == stream) << "the program's stream differs from the memory codec's";
    ASSERT_EQ(run_program("-d " + dir.file("vz") + " " + dir.file("out")).exit_code, 0);
    EXPECT_TRUE(read_file(dir.file("out")) == input);
}

TEST(RoundTrip, StreamLargerThanTheProgramsBuffers) {
    // Random bytes are stored, so this stream is larger than the 256 KiB
    // pieces in which the program reads a stream and writes its output.
    const Bytes input = concat({random_bytes(1100000, 8), text_like(300000, 9)});
    TempDir dir;
    write_file(dir.file("in"), input);
    ASSERT_EQ(run_program(dir.file("in") + " " + dir.file("vz")).exit_code, 0);
    ASSERT_GT(read_file(dir.file("vz")).size(), size_t{1} << 20);
    ASSERT_EQ(run_program("-d " + dir.file("vz") + " " + dir.file("out")).exit_code, 0);
    EXPECT_TRUE(read_file(dir.file("out")) == input);
}

TEST(Determinism, SameInputAndSettingsGiveTheSameStream) {
    const Bytes input = mixed_input();
    const Bytes other = text_like(20000, 77);
    TempDir dir;
    write_file(dir.file("in"), input);
    for (const CodecSettings& s : {CodecSettings{4, 0, 1}, CodecSettings{6, 5, 2}, CodecSettings{0, 3, 1}}) {
        SCOPED_TRACE(settings_args(s));
        // In one process: twice with reused tables, with other runs between
        // them, and once with a codec of its own.
        Codec& shared = shared_codec();
        const Bytes first = encode_memory(shared, s, input);
        encode_memory(shared, CodecSettings{5, 4, 2}, other);
        decode_memory(shared, encode_memory(shared, CodecSettings{1, 2, 1}, other));
        EXPECT_TRUE(encode_memory(shared, s, input) == first);
        Codec fresh;
        EXPECT_TRUE(encode_memory(fresh, s, input) == first);
        // In two processes.
        for (const char* out : {"a.vz", "b.vz"}) {
            ASSERT_EQ(run_program(settings_args(s) + " " + dir.file("in") + " " + dir.file(out)).exit_code, 0);
        }
        EXPECT_TRUE(read_file(dir.file("a.vz")) == first);
        EXPECT_TRUE(read_file(dir.file("b.vz")) == first);
    }
}

}  // namespace
}  // namespace vozidu::test
