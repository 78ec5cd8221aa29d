// The decoder that reads events ahead on a thread must give exactly what the
// single-threaded one gives: the same bytes, the same status, the same input
// taken, for every setting, every split of the input, damaged and truncated
// streams included; and destroying it in the middle of a stream must neither
// hang nor leak (the sanitizer builds check the latter). The same holds for
// a decoder whose match model sorts at its slides on a second thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec_harness.h"
#include "model/match_model.h"
#include "stream/read_ahead.h"
#include "test_data.h"
#include "vozidu/vozidu.h"

namespace vozidu::test {
namespace {

namespace fs = std::filesystem;

constexpr size_t PIECES[] = {1, 7, 4096, 0};  // 0: the whole stream at once

// decode_memory through read_ahead_decode, the thread taking every call with
// at least `min_input` bytes of input (1: every call).
DecodeResult decode_ahead(Codec& codec, const Bytes& stream, size_t piece, size_t min_input = 1) {
    Decoder& d = *codec.decoder;
    decoder_reset(d);
    ReadAhead* ahead = read_ahead_create(&d);
    if (ahead == nullptr) throw std::runtime_error("no memory");
    ahead->min_input = min_input;
    ahead->with_match_model = true;
    DecodeResult result;
    Bytes chunk(DECODE_BLOCK_SPACE);
    size_t pos = 0;
    for (;;) {
        const size_t left = stream.size() - pos;
        const size_t size = piece == 0 ? left : std::min(piece, left);
        size_t used = 0;
        size_t length = 0;
        result.status = read_ahead_decode(*ahead, stream.data() + pos, size, &used, chunk.data(), chunk.size(), &length);
        pos += used;
        result.output.insert(result.output.end(), chunk.begin(), chunk.begin() + length);
        const bool pending = read_ahead_pending(*ahead);
        if (result.status != STATUS_OK || (decoder_done(d) && !pending)) break;
        if (pos == stream.size() && !pending) {
            result.status = decoder_finish(d);
            break;
        }
        if (used == 0 && length == 0) throw std::runtime_error("the decoder made no progress");
    }
    read_ahead_destroy(ahead);
    result.consumed = pos;
    return result;
}

void expect_same(const DecodeResult& got, const DecodeResult& expected, const std::string& what) {
    EXPECT_EQ(got.status, expected.status) << what;
    EXPECT_EQ(got.consumed, expected.consumed) << what;
    EXPECT_TRUE(got.output == expected.output) << what << ": " << got.output.size() << " bytes against "
                                               << expected.output.size();
}

// Every setting, on input that meets every kind of block, in pieces that cut
// blocks everywhere; one byte at a time on a few settings.
TEST(ReadAheadDecoder, EverySettingEveryPiece) {
    Codec& codec = shared_codec();
    const Bytes input = mixed_kinds(3000, 31);
    for (const CodecSettings& s : all_settings()) {
        const Bytes stream = encode_memory(codec, s, input);
        for (size_t piece : {size_t{7}, size_t{4096}, size_t{0}}) {
            const DecodeResult got = decode_ahead(codec, stream, piece);
            EXPECT_EQ(got.status, STATUS_OK) << settings_args(s) << " piece " << piece;
            EXPECT_TRUE(got.output == input) << settings_args(s) << " piece " << piece;
        }
    }
}

// The quick check that the ThreadSanitizer build runs: a few settings, every
// piece size, the one-byte pieces included.
TEST(ReadAheadDecoder, FewSettingsEveryPiece) {
    Codec& codec = shared_codec();
    const Bytes input = mixed_kinds(4000, 5);
    for (const CodecSettings& s : {CodecSettings{4, 0, 1}, CodecSettings{0, 1, 2}, CodecSettings{6, 3, 1}}) {
        const Bytes stream = encode_memory(codec, s, input);
        for (size_t piece : PIECES) {
            const DecodeResult got = decode_ahead(codec, stream, piece);
            EXPECT_EQ(got.status, STATUS_OK) << settings_args(s) << " piece " << piece;
            EXPECT_TRUE(got.output == input) << settings_args(s) << " piece " << piece;
        }
    }
}

// Every committed stream, good and bad, gives what the single-threaded
// decoder gives, in every piece size.
TEST(ReadAheadDecoder, CommittedStreamFiles) {
    Codec& codec = shared_codec();
    int files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(VOZIDU_TEST_FILES_DIR)) {
        if (entry.path().extension() != ".vz") continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const Bytes stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        for (size_t piece : PIECES) {
            const DecodeResult expected = decode_memory(codec, stream, piece);
            expect_same(decode_ahead(codec, stream, piece), expected,
                        entry.path().filename().string() + " piece " + std::to_string(piece));
        }
        files++;
    }
    EXPECT_GT(files, 20);
}

// A stream cut at many offsets, and damaged inside many coded payloads (the
// last payload byte, which holds the end-of-block marker, set to ones): the
// bytes before the fault, the status and the input taken all match.
TEST(ReadAheadDecoder, CutAndDamagedStreams) {
    Codec& codec = shared_codec();
    const Bytes input = mixed_kinds(12000, 77);
    for (const CodecSettings& s : {CodecSettings{4, 0, 1}, CodecSettings{3, 2, 2}}) {
        const Bytes stream = encode_memory(codec, s, input);
        std::vector<BlockInfo> blocks;
        ASSERT_TRUE(split_blocks(stream, &blocks));
        std::vector<Bytes> broken;
        for (size_t cut = 0; cut < stream.size(); cut += 1 + stream.size() / 60) {
            broken.emplace_back(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        }
        for (size_t k = 0; k < blocks.size(); k += 1 + blocks.size() / 20) {
            if (blocks[k].kind != BlockKind::coded || blocks[k].carried == 0) continue;
            Bytes damaged = stream;
            damaged[blocks[k].offset + blocks[k].length - 1] = 0xFF;
            broken.push_back(damaged);
        }
        for (const Bytes& b : broken) {
            for (size_t piece : {size_t{4096}, size_t{0}}) {
                expect_same(decode_ahead(codec, b, piece), decode_memory(codec, b, piece),
                            settings_args(s) + " length " + std::to_string(b.size()) + " piece " +
                                std::to_string(piece));
            }
        }
    }
}

// Decodes `stream` through the library on `threads` threads, feeding
// `piece` bytes and taking `out_piece` bytes at a time. Returns the last
// status, the bytes in *output.
vozidu_error decode_api(const Bytes& stream, int threads, size_t piece, size_t out_piece, Bytes* output) {
    vozidu_decoder* d = nullptr;
    if (vozidu_decoder_create(&d) != VOZIDU_OK) throw std::runtime_error("no decoder");
    vozidu_decoder_size_hint(d, stream.size());
    EXPECT_EQ(vozidu_decoder_set_threads(d, threads), VOZIDU_OK);
    output->clear();
    Bytes chunk(out_piece);
    size_t pos = 0;
    vozidu_error error = VOZIDU_OK;
    while (error == VOZIDU_OK || error == VOZIDU_OUTPUT_FULL) {
        const size_t size = std::min(piece, stream.size() - pos);
        size_t used = 0, written = 0;
        error = vozidu_decoder_decompress(d, stream.data() + pos, size, &used, chunk.data(), chunk.size(), &written);
        pos += used;
        output->insert(output->end(), chunk.begin(), chunk.begin() + written);
        if (error == VOZIDU_OK && (vozidu_decoder_done(d) || pos == stream.size())) break;
    }
    while (error == VOZIDU_OK || error == VOZIDU_OUTPUT_FULL) {
        size_t written = 0;
        error = vozidu_decoder_finish(d, chunk.data(), chunk.size(), &written);
        output->insert(output->end(), chunk.begin(), chunk.begin() + written);
        if (error == VOZIDU_OK) break;
    }
    vozidu_decoder_destroy(d);
    return error;
}

// Streams of the match model that cross its slides (mode 1 slides at
// 1 MiB), read ahead in large and small pieces.
TEST(ReadAheadDecoder, AcrossSlides) {
    Codec& codec = shared_codec();
    const Bytes input = mixed_kinds(700000, 8);
    for (const CodecSettings& s : {CodecSettings{4, 1, 1}, CodecSettings{2, 1, 2}}) {
        const Bytes stream = encode_memory(codec, s, input);
        for (size_t piece : {size_t{100000}, size_t{0}}) {
            const DecodeResult got = decode_ahead(codec, stream, piece);
            EXPECT_EQ(got.status, STATUS_OK) << settings_args(s) << " piece " << piece;
            EXPECT_TRUE(got.output == input) << settings_args(s) << " piece " << piece;
        }
    }
}

// Through the library with 1, 2 and 8 threads and the default (0, which
// does not read ahead), in large and small pieces of input and output (the
// thread reads ahead only without the match model); a cut copy gives the
// same bytes and status on every count.
TEST(ReadAheadDecoder, ThroughTheLibrary) {
    const Bytes input = mixed_kinds(700000, 8);
    for (const vozidu_settings& s : {vozidu_settings{4, 0, 1}, vozidu_settings{6, 0, 2}}) {
        const Bytes stream = encode_api(s, input);
        const size_t size = stream.size();
        const Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(size * 2 / 3));
        Bytes cut_expected;
        const vozidu_error cut_error = decode_api(cut, 1, cut.size(), 1 << 16, &cut_expected);
        EXPECT_EQ(cut_error, VOZIDU_TRUNCATED);
        for (int threads : {1, 2, 8, 0}) {
            for (const auto& [piece, out_piece] : {std::pair<size_t, size_t>{size, 1 << 16}, {100000, 7}}) {
                Bytes output;
                EXPECT_EQ(decode_api(stream, threads, piece, out_piece, &output), VOZIDU_OK);
                EXPECT_TRUE(output == input) << "-c" << s.context_length << " threads " << threads << " pieces "
                                             << piece << "/" << out_piece;
            }
            Bytes output;
            EXPECT_EQ(decode_api(cut, threads, 1 << 17, 5000, &output), cut_error);
            EXPECT_TRUE(output == cut_expected) << "cut, threads " << threads;
        }
    }
}

// Only a count of 2 or more reads ahead: with the default (0) and with 1 a
// call whose output has room for a few bytes takes the header and the
// blocks that fill one block's room of output (stored blocks take a byte of
// input per byte and one more each, so less than twice that room in all),
// where a thread reading ahead takes the input it got to (about 30 KiB
// here).
TEST(ReadAheadDecoder, TheDefaultCountDecodesInTheCallersThread) {
    const Bytes stream = encode_api(vozidu_settings{4, 0, 1}, mixed_kinds(700000, 8));
    for (int threads : {0, 1}) {
        vozidu_decoder* d = nullptr;
        ASSERT_EQ(vozidu_decoder_create(&d), VOZIDU_OK);
        vozidu_decoder_size_hint(d, stream.size());
        ASSERT_EQ(vozidu_decoder_set_threads(d, threads), VOZIDU_OK);
        uint8_t out[10];
        size_t used = 0, written = 0;
        EXPECT_EQ(vozidu_decoder_decompress(d, stream.data(), stream.size(), &used, out, sizeof out, &written),
                  VOZIDU_OUTPUT_FULL);
        EXPECT_EQ(written, sizeof out);
        EXPECT_LT(used, MAX_HEADER_SIZE + 2 * DECODE_BLOCK_SPACE) << "threads " << threads;
        vozidu_decoder_destroy(d);
    }
}

// A decoder destroyed with events read ahead and waiting, or in the middle
// of its input, ends its thread and returns.
TEST(ReadAheadDecoder, DestroyedMidStream) {
    const Bytes input = mixed_kinds(300000, 3);
    const vozidu_settings s{4, 0, 1};
    const Bytes stream = encode_api(s, input);
    const size_t size = stream.size();
    for (size_t out_piece : {size_t{10}, size_t{50000}}) {
        vozidu_decoder* d = nullptr;
        ASSERT_EQ(vozidu_decoder_create(&d), VOZIDU_OK);
        ASSERT_EQ(vozidu_decoder_set_threads(d, 2), VOZIDU_OK);
        Bytes out(out_piece);
        size_t used = 0, written = 0;
        EXPECT_EQ(vozidu_decoder_decompress(d, stream.data(), size, &used, out.data(), out.size(), &written),
                  VOZIDU_OUTPUT_FULL);
        EXPECT_EQ(written, out_piece);
        vozidu_decoder_destroy(d);
    }
}

// A slide that sorts on a second thread builds exactly the trees of one
// that sorts alone: two models over the same bytes, through two slides of
// mode 1, predict the same byte after every byte.
TEST(SlideSortHelper, SamePredictionsAcrossSlides) {
    const Bytes input = mixed_kinds(400000, 5);
    ASSERT_GT(input.size(), match_slide_at(1, 1));
    MatchModel alone, helped;
    ASSERT_TRUE(match_configure(alone, 1));
    ASSERT_TRUE(match_configure(helped, 1));
    helped.sort_helper = true;
    size_t differing = 0;
    for (uint8_t b : input) {
        match_update(alone, b);
        match_update(helped, b);
        differing += alone.predicted_byte != helped.predicted_byte;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(alone.main_tree.size, helped.main_tree.size);
    match_free(alone);
    match_free(helped);
}

// The helper sorts the next slide's keys piece by piece as the stretch is
// written, and merges them; the slide sorts the last piece and places the
// keys that reach into the fixed prefix. Over small windows in every mode,
// many slides of every kind of data (long runs give equal keys in many
// pieces), the helped model must match the one that sorts alone after every
// byte; so must it when the helper is refused for a while in the middle of
// the input, so that some stretch hands it only its first pieces and the
// slide sorts everything itself after all.
TEST(SlideSortHelper, SortedAheadMatchesTheSlideAlone) {
    const Bytes kinds[] = {mixed_kinds(30000, 3), long_runs(120000, 4),
                           text_like(120000, 5)};
    for (uint32_t window : {1024u, 4096u, 65536u}) {
        for (uint8_t mode = 1; mode <= 5; mode++) {
            for (const Bytes& input : kinds) {
                SCOPED_TRACE(testing::Message() << "window " << window << " mode " << int(mode));
                MatchModel alone, helped;
                ASSERT_TRUE(match_configure(alone, mode, window));
                ASSERT_TRUE(match_configure(helped, mode, window));
                helped.sort_helper = true;
                size_t differing = 0;
                for (size_t i = 0; i < input.size(); i++) {
                    if (i == input.size() / 2 + 777) helped.sort_helper = false;
                    if (i == input.size() / 2 + 777 + window) helped.sort_helper = true;
                    match_update(alone, input[i]);
                    match_update(helped, input[i]);
                    differing += alone.predicted_byte != helped.predicted_byte ||
                                 alone.best_length != helped.best_length || alone.position != helped.position;
                }
                EXPECT_EQ(differing, 0u);
                EXPECT_EQ(alone.main_tree.size, helped.main_tree.size);
                match_free(alone);
                match_free(helped);
            }
        }
    }
}

// Through the library, a decoder on two threads sorts its slides on both:
// a mode 1 stream that crosses a slide, whole, cut and damaged after it,
// gives the bytes and the status of one thread; a decoder destroyed after
// a slide, in the middle of its input, returns.
TEST(SlideSortHelper, ThroughTheLibrary) {
    // Text again after the random part: coded blocks past the slide.
    Bytes input = mixed_kinds(300000, 9);
    input.insert(input.end(), input.begin(), input.begin() + 200000);
    const Bytes stream = encode_api(vozidu_settings{4, 1, 1}, input);
    std::vector<BlockInfo> blocks;
    ASSERT_TRUE(split_blocks(stream, &blocks));
    std::vector<Bytes> broken = {Bytes(stream.begin(), stream.end() - 1)};
    for (size_t k = blocks.size(); k-- > 0;) {  // the last coded block, after the slides
        if (blocks[k].kind != BlockKind::coded || blocks[k].carried == 0) continue;
        Bytes damaged = stream;
        damaged[blocks[k].offset + blocks[k].length - 1] = 0xFF;
        broken.push_back(damaged);
        break;
    }
    ASSERT_EQ(broken.size(), 2u);
    Bytes output;
    EXPECT_EQ(decode_api(stream, 2, stream.size(), 1 << 16, &output), VOZIDU_OK);
    EXPECT_TRUE(output == input);
    for (const Bytes& b : broken) {
        Bytes expected;
        const vozidu_error error = decode_api(b, 1, b.size(), 1 << 16, &expected);
        EXPECT_NE(error, VOZIDU_OK);
        EXPECT_GT(expected.size(), match_slide_at(1, 0));
        EXPECT_EQ(decode_api(b, 2, 100000, 5000, &output), error) << "length " << b.size();
        EXPECT_TRUE(output == expected) << "length " << b.size();
    }
    vozidu_decoder* d = nullptr;
    ASSERT_EQ(vozidu_decoder_create(&d), VOZIDU_OK);
    ASSERT_EQ(vozidu_decoder_set_threads(d, 2), VOZIDU_OK);
    Bytes out(match_slide_at(1, 0) + 1000);
    size_t used = 0, written = 0;
    EXPECT_EQ(vozidu_decoder_decompress(d, stream.data(), stream.size(), &used, out.data(), out.size(), &written),
              VOZIDU_OUTPUT_FULL);
    EXPECT_GT(written, match_slide_at(1, 0));
    vozidu_decoder_destroy(d);
}

TEST(ReadAheadDecoder, SetThreadsArguments) {
    EXPECT_EQ(vozidu_decoder_set_threads(nullptr, 2), VOZIDU_BAD_ARGUMENT);
    vozidu_decoder* d = nullptr;
    ASSERT_EQ(vozidu_decoder_create(&d), VOZIDU_OK);
    EXPECT_EQ(vozidu_decoder_set_threads(d, -1), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_decoder_set_threads(d, 0), VOZIDU_OK);
    const uint8_t empty[] = {0xE9, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00};
    size_t used = 0, written = 0;
    uint8_t out[1];
    EXPECT_EQ(vozidu_decoder_decompress(d, empty, sizeof empty, &used, out, sizeof out, &written), VOZIDU_OK);
    EXPECT_EQ(used, sizeof empty);
    EXPECT_EQ(vozidu_decoder_set_threads(d, 2), VOZIDU_BAD_ARGUMENT);
    vozidu_decoder_destroy(d);
}

}  // namespace
}  // namespace vozidu::test
