// Golden streams: the size and FNV-1a 64 checksum of the stream of four
// generated inputs under every one of the 84 settings, kept in
// golden_streams.txt. Any change to any byte of any of these streams fails
// here, so speed work cannot alter the format unnoticed. Each stream is also
// decoded back and its block layout checked.
//
// To rewrite the table (only when a stream was wrong; say why in the commit):
//   VOZIDU_WRITE_GOLDEN=tests/golden_streams.txt build/tests/vozidu_golden_tests
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "codec_harness.h"
#include "test_data.h"

namespace vozidu::test {
namespace {

struct GoldenInput {
    DataKind kind;
    size_t size;
    uint64_t seed;
};

// Tens of KB each; the runs input is large enough to fill coded blocks of
// thousands of bytes, the random one gives stored blocks.
constexpr GoldenInput GOLDEN_INPUTS[] = {
    {DataKind::text, 30000, 11},
    {DataKind::binary, 30000, 12},
    {DataKind::runs, 40000, 13},
    {DataKind::random, 16000, 14},
};

// Key: input kind name, context length, match mode, passes.
using Key = std::tuple<std::string, int, int, int>;
struct Entry {
    size_t size;
    uint64_t hash;
};

std::string key_text(const Key& k) {
    return std::get<0>(k) + " c" + std::to_string(std::get<1>(k)) + " m" +
           std::to_string(std::get<2>(k)) + " p" + std::to_string(std::get<3>(k));
}

Key key_of(DataKind kind, const CodecSettings& s) {
    return Key{data_kind_name(kind), s.context_length, s.match_mode, s.passes};
}

// Lines: "<kind> c<n> m<n> p<n> <stream size> <checksum in hex>"; '#' starts a comment.
std::map<Key, Entry> read_table(const std::string& path) {
    std::ifstream f(path);
    std::map<Key, Entry> table;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        char kind[16];
        int c, m, p;
        size_t size;
        uint64_t hash;
        if (std::sscanf(line.c_str(), "%15s c%d m%d p%d %zu %" SCNx64, kind, &c, &m, &p, &size, &hash) != 6) {
            ADD_FAILURE() << "bad line in " << path << ": " << line;
            continue;
        }
        table[Key{kind, c, m, p}] = Entry{size, hash};
    }
    return table;
}

void write_table(const std::string& path, Codec& codec) {
    std::ofstream f(path);
    f << "# Stream size and FNV-1a 64 checksum of each generated input under each setting.\n"
         "# Inputs:";
    for (const GoldenInput& in : GOLDEN_INPUTS) {
        f << " " << data_kind_name(in.kind) << " " << in.size << " bytes seed " << in.seed << ";";
    }
    f << "\n";
    for (const GoldenInput& in : GOLDEN_INPUTS) {
        const Bytes input = make_data(in.kind, in.size, in.seed);
        for (const CodecSettings& s : all_settings()) {
            const Bytes stream = encode_memory(codec, s, input);
            char hash[17];
            std::snprintf(hash, sizeof hash, "%016" PRIx64, fnv1a64(stream));
            f << key_text(key_of(in.kind, s)) << " " << stream.size() << " " << hash << "\n";
        }
    }
}

// The block layout the encoder promises: coded payloads of 119 to 126 bytes
// ending in 0x00 (the marker's field), stored blocks of 72 to 127 bytes, a
// final block below 8,424 bytes, and coded blocks covering 128 to 8,424
// input bytes each. Counts the stored blocks into *stored.
void expect_encoder_layout(const Bytes& stream, size_t input_size, const std::string& what, size_t* stored) {
    std::vector<BlockInfo> blocks;
    ASSERT_TRUE(split_blocks(stream, &blocks)) << what;
    size_t coded = 0, raw = 0;
    for (const BlockInfo& b : blocks) {
        switch (b.kind) {
            case BlockKind::coded:
                coded++;
                EXPECT_TRUE(b.carried >= 119 && b.carried <= 126) << what << " payload " << b.carried;
                EXPECT_EQ(stream[b.offset + b.length - 1], 0) << what;
                break;
            case BlockKind::stored:
                (*stored)++;
                raw += b.carried;
                EXPECT_TRUE(b.carried >= 72 && b.carried <= 127) << what << " stored " << b.carried;
                break;
            case BlockKind::final:
                raw += b.carried;
                EXPECT_LE(b.carried, 8423u) << what;
                break;
        }
    }
    EXPECT_LE(raw + coded * 128, input_size) << what;
    EXPECT_GE(raw + coded * 8424, input_size) << what;
}

const std::string TABLE_PATH = std::string(VOZIDU_TEST_SOURCE_DIR) + "/golden_streams.txt";

// The table's streams as files, for another build to decode: with
// VOZIDU_GOLDEN_STREAMS_TO=<directory> the table test leaves each stream it
// makes there, and with VOZIDU_GOLDEN_STREAMS_FROM=<directory> this build
// decodes the files another one left (tests/cross/run.sh: a build for
// another processor and the native one, each way).
std::string stream_file_name(const Key& k) {
    return std::get<0>(k) + "-c" + std::to_string(std::get<1>(k)) + "-m" + std::to_string(std::get<2>(k)) +
           "-p" + std::to_string(std::get<3>(k)) + ".vz";
}

TEST(GoldenStreams, EverySettingOnEveryInputMatchesTheTableDecodesAndIsWellFormed) {
    Codec codec;
    if (const char* out = std::getenv("VOZIDU_WRITE_GOLDEN")) {
        write_table(out, codec);
        GTEST_SKIP() << "table written to " << out;
    }
    const std::map<Key, Entry> table = read_table(TABLE_PATH);
    ASSERT_FALSE(table.empty()) << "no table at " << TABLE_PATH;
    const char* streams_to = std::getenv("VOZIDU_GOLDEN_STREAMS_TO");
    size_t checked = 0;
    for (const GoldenInput& in : GOLDEN_INPUTS) {
        const Bytes input = make_data(in.kind, in.size, in.seed);
        size_t stored_blocks = 0;
        for (const CodecSettings& s : all_settings()) {
            const Key key = key_of(in.kind, s);
            const Bytes stream = encode_memory(codec, s, input);
            if (streams_to != nullptr) write_file(std::string(streams_to) + "/" + stream_file_name(key), stream);
            auto it = table.find(key);
            if (it == table.end()) {
                ADD_FAILURE() << "no table entry for " << key_text(key);
                continue;
            }
            EXPECT_EQ(stream.size(), it->second.size) << key_text(key);
            EXPECT_EQ(fnv1a64(stream), it->second.hash) << key_text(key);
            const DecodeResult back = decode_memory(codec, stream);
            EXPECT_EQ(back.status, STATUS_OK) << key_text(key);
            EXPECT_EQ(back.consumed, stream.size()) << key_text(key);
            EXPECT_TRUE(back.output == input) << key_text(key) << " does not decode to its input";
            expect_encoder_layout(stream, input.size(), key_text(key), &stored_blocks);
            checked++;
        }
        // Random data cannot be coded in less than its size: every setting stores.
        if (in.kind == DataKind::random) {
            EXPECT_GE(stored_blocks, all_settings().size());
        }
    }
    EXPECT_EQ(checked, table.size()) << "the table has entries for inputs or settings not checked";
}

// The parallel encoder writes the tabled streams too, on three threads with
// batches far shorter than the inputs, so that every stream crosses batch
// boundaries (with the match model, the batches follow the window and each
// input is one).
TEST(GoldenStreams, ThreadedEncoderWritesTheTabledStreams) {
    if (std::getenv("VOZIDU_WRITE_GOLDEN")) GTEST_SKIP();
    Codec codec;
    const std::map<Key, Entry> table = read_table(TABLE_PATH);
    ParallelOptions options;
    options.threads = 3;
    options.batch_bytes = 2999;
    options.thread_single_batch = true;
    for (const GoldenInput& in : GOLDEN_INPUTS) {
        const Bytes input = make_data(in.kind, in.size, in.seed);
        for (const CodecSettings& s : all_settings()) {
            const Key key = key_of(in.kind, s);
            const Bytes stream = encode_parallel(codec, s, input, options);
            ASSERT_EQ(table.count(key), 1u) << key_text(key);
            EXPECT_EQ(stream.size(), table.at(key).size) << key_text(key);
            EXPECT_EQ(fnv1a64(stream), table.at(key).hash) << key_text(key);
        }
    }
}

// The program's own streams (through the file driver and its buffers) are
// the ones in the table too.
TEST(GoldenStreams, ProgramWritesTheTabledStreams) {
    if (std::getenv("VOZIDU_WRITE_GOLDEN")) GTEST_SKIP();
    const std::map<Key, Entry> table = read_table(TABLE_PATH);
    struct Case {
        size_t input;  // index into GOLDEN_INPUTS
        CodecSettings settings;
    };
    const Case cases[] = {
        {0, {4, 0, 1}}, {0, {6, 5, 2}}, {1, {3, 2, 1}}, {2, {0, 1, 2}}, {2, {5, 3, 1}}, {3, {4, 4, 2}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const GoldenInput& in = GOLDEN_INPUTS[c.input];
        const Key key = key_of(in.kind, c.settings);
        write_file(dir.file("in"), make_data(in.kind, in.size, in.seed));
        const ProgramRun run = run_program(settings_args(c.settings) + " " + dir.file("in") + " " + dir.file("out"));
        ASSERT_EQ(run.exit_code, 0) << key_text(key);
        const Bytes stream = read_file(dir.file("out"));
        ASSERT_EQ(table.count(key), 1u) << key_text(key);
        EXPECT_EQ(stream.size(), table.at(key).size) << key_text(key);
        EXPECT_EQ(fnv1a64(stream), table.at(key).hash) << key_text(key);
    }
}

// Each file must be the tabled stream, byte for byte (so the other build
// wrote what this one writes), and decode here to its input.
TEST(GoldenStreams, StreamFilesOfAnotherBuildAreTheTabledStreamsAndDecode) {
    const char* from = std::getenv("VOZIDU_GOLDEN_STREAMS_FROM");
    if (from == nullptr) GTEST_SKIP() << "VOZIDU_GOLDEN_STREAMS_FROM is not set";
    Codec codec;
    const std::map<Key, Entry> table = read_table(TABLE_PATH);
    for (const GoldenInput& in : GOLDEN_INPUTS) {
        const Bytes input = make_data(in.kind, in.size, in.seed);
        for (const CodecSettings& s : all_settings()) {
            const Key key = key_of(in.kind, s);
            const std::string path = std::string(from) + "/" + stream_file_name(key);
            Bytes stream;
            ASSERT_NO_THROW(stream = read_file(path)) << path;
            ASSERT_EQ(table.count(key), 1u) << key_text(key);
            EXPECT_EQ(stream.size(), table.at(key).size) << path;
            EXPECT_EQ(fnv1a64(stream), table.at(key).hash) << path;
            const DecodeResult back = decode_memory(codec, stream);
            EXPECT_EQ(back.status, STATUS_OK) << path;
            EXPECT_TRUE(back.output == input) << path << " does not decode to its input";
        }
    }
}

}  // namespace
}  // namespace vozidu::test
