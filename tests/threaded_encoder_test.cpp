// The threaded encoder must write exactly the stream of the single-threaded
// one: for every setting, every thread count, across batch boundaries and
// across the match window's slides, whatever the pieces the caller feeds
// and takes. Destroying an encoder in the middle of a run must neither hang
// nor leak (the sanitizer builds check the latter).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec_harness.h"
#include "model/match_model.h"
#include "test_data.h"
#include "vozidu/vozidu.h"

namespace vozidu::test {
namespace {

constexpr unsigned THREAD_COUNTS[] = {2, 3, 8, 16};

// Every setting, every thread count, on small batches whose boundaries fall
// inside blocks, inside runs of hits and between stored blocks; with the
// match model the input stays within the first stretch.
TEST(ThreadedEncoder, EverySettingEveryThreadCount) {
    Codec& codec = shared_codec();
    const Bytes input = mixed_kinds(12000, 21);
    for (const CodecSettings& s : all_settings()) {
        const Bytes expected = encode_memory(codec, s, input);
        for (unsigned threads : THREAD_COUNTS) {
            ParallelOptions options;
            options.threads = threads;
            options.batch_bytes = 4099;
            options.thread_single_batch = true;
            EXPECT_EQ(encode_parallel(codec, s, input, options, 1000), expected)
                << settings_args(s) << " with " << threads << " threads";
        }
    }
}

// Inputs shorter than a batch, down to nothing, coded by the workers.
TEST(ThreadedEncoder, TinyInputs) {
    Codec& codec = shared_codec();
    for (size_t size : {0, 1, 2, 7, 300}) {
        const Bytes input = make_data(DataKind::text, size, 5);
        for (const CodecSettings& s : {CodecSettings{4, 0, 1}, CodecSettings{6, 2, 2}}) {
            ParallelOptions options;
            options.threads = 3;
            options.thread_single_batch = true;
            EXPECT_EQ(encode_parallel(codec, s, input, options), encode_memory(codec, s, input))
                << settings_args(s) << ", " << size << " bytes";
        }
    }
}

// The caller's pieces, in and out, down to single bytes, change nothing.
TEST(ThreadedEncoder, AnyPiecesInAndOut) {
    Codec& codec = shared_codec();
    const Bytes input = mixed_kinds(5000, 3);
    const CodecSettings s{3, 1, 1};
    const Bytes expected = encode_memory(codec, s, input);
    ParallelOptions options;
    options.threads = 3;
    options.batch_bytes = 1777;
    options.thread_single_batch = true;
    for (size_t piece : {1, 333}) {
        for (size_t out_piece : {1, 97}) {
            EXPECT_EQ(encode_parallel(codec, s, input, options, piece, out_piece), expected)
                << piece << " in, " << out_piece << " out";
        }
    }
}

// Batches that hold nothing but slot-0 hits, after a few misses that leave
// each batch a different number of hits pending: the runs of nine go on
// across the batches, and blocks close on runs as well as on misses.
TEST(ThreadedEncoder, BatchesOfHitsOnly) {
    Codec& codec = shared_codec();
    Bytes input = make_data(DataKind::text, 3000, 4);
    input.resize(input.size() + 40000, 0);
    const Bytes tail = make_data(DataKind::random, 500, 6);
    input.insert(input.end(), tail.begin(), tail.end());
    input.resize(input.size() + 20000, 0);
    const CodecSettings s{2, 0, 1};
    const Bytes expected = encode_memory(codec, s, input);
    for (size_t batch : {1000, 1001, 4096}) {
        ParallelOptions options;
        options.threads = 3;
        options.batch_bytes = batch;
        options.thread_single_batch = true;
        EXPECT_EQ(encode_parallel(codec, s, input, options), expected) << batch << "-byte batches";
    }
}

// Through the public interface with its default batches: mode 1 slides on
// byte 1,048,576 and every 524,289 bytes after, so 2.7 MB cross four
// slides, and the first stretch is cut in two batches; mode 2 crosses its
// first slide. One pass and two.
TEST(ThreadedEncoder, AcrossSlides) {
    const Bytes input = mixed_kinds(700000, 8);
    for (const vozidu_settings& s : {vozidu_settings{4, 1, 1}, vozidu_settings{2, 1, 2}, vozidu_settings{5, 2, 1}}) {
        const size_t bound = vozidu_encode_bound(input.size(), &s);
        const Bytes expected = encode_api(s, input);
        for (unsigned threads : THREAD_COUNTS) {
            Bytes stream(bound);
            size_t size = 0;
            ASSERT_EQ(vozidu_encode_threads(&s, static_cast<int>(threads), input.data(), input.size(), stream.data(),
                                            bound, &size),
                      VOZIDU_OK);
            stream.resize(size);
            EXPECT_EQ(stream, expected) << "-c" << s.context_length << " -m" << s.match_mode << " -p" << s.passes
                                        << " with " << threads << " threads";
        }
    }
}

// The first two slides of mode 1 on three threads: the stretch cut in two,
// and two stretches primed from the half window before them. Kept short for
// the ThreadSanitizer build, which runs the tests without the long ones.
TEST(ThreadedEncoder, FirstSlidesOnThreeThreads) {
    Codec& codec = shared_codec();
    const Bytes input = mixed_kinds(410000, 12);
    const CodecSettings s{4, 1, 1};
    ParallelOptions options;
    options.threads = 3;
    EXPECT_EQ(encode_parallel(codec, s, input, options), encode_memory(codec, s, input));
}

// Without the match model, default batches of 1 MiB; the streaming
// interface with pieces that do not divide them, and the one-shot call.
TEST(ThreadedEncoder, StreamingInterfaceAcrossBatches) {
    const Bytes input = mixed_kinds(800000, 30);
    const vozidu_settings s{4, 0, 1};
    const Bytes expected = encode_api(s, input);

    vozidu_encoder* e = nullptr;
    ASSERT_EQ(vozidu_encoder_create(&s, nullptr, &e), VOZIDU_OK);
    ASSERT_EQ(vozidu_encoder_set_threads(e, 3), VOZIDU_OK);
    Bytes stream;
    Bytes chunk(65000);
    size_t done = 0;
    while (done < input.size()) {
        size_t used = 0, written = 0;
        const vozidu_error error = vozidu_encoder_compress(e, input.data() + done,
                                                           std::min<size_t>(300007, input.size() - done), &used,
                                                           chunk.data(), chunk.size(), &written);
        ASSERT_TRUE(error == VOZIDU_OK || error == VOZIDU_OUTPUT_FULL) << vozidu_error_name(error);
        done += used;
        stream.insert(stream.end(), chunk.begin(), chunk.begin() + written);
    }
    vozidu_error error;
    do {
        size_t written = 0;
        error = vozidu_encoder_finish(e, chunk.data(), chunk.size(), &written);
        stream.insert(stream.end(), chunk.begin(), chunk.begin() + written);
    } while (error == VOZIDU_OUTPUT_FULL);
    EXPECT_EQ(error, VOZIDU_OK);
    vozidu_encoder_destroy(e);
    EXPECT_EQ(stream, expected);
}

// Destroyed with batches in every stage: the workers stop and are joined,
// and everything is released.
TEST(ThreadedEncoder, DestroyedInTheMiddle) {
    const Bytes input = mixed_kinds(700000, 40);
    for (const vozidu_settings& s : {vozidu_settings{4, 0, 1}, vozidu_settings{4, 1, 1}}) {
        for (size_t fed : {size_t{100000}, input.size()}) {
            vozidu_encoder* e = nullptr;
            ASSERT_EQ(vozidu_encoder_create(&s, nullptr, &e), VOZIDU_OK);
            ASSERT_EQ(vozidu_encoder_set_threads(e, 4), VOZIDU_OK);
            // One call: the input is taken until every batch is in flight,
            // and the small output piece leaves them there.
            Bytes chunk(1000);
            size_t used = 0, written = 0;
            vozidu_encoder_compress(e, input.data(), fed, &used, chunk.data(), chunk.size(), &written);
            EXPECT_GT(used, 0u);
            vozidu_encoder_destroy(e);
        }
    }
}

TEST(ThreadedEncoder, ThreadCountArguments) {
    vozidu_encoder* e = nullptr;
    ASSERT_EQ(vozidu_encoder_create(nullptr, nullptr, &e), VOZIDU_OK);
    EXPECT_EQ(vozidu_encoder_set_threads(nullptr, 2), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_encoder_set_threads(e, -1), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_encoder_set_threads(e, 0), VOZIDU_OK);
    const uint8_t byte = 'a';
    uint8_t out[64];
    size_t used = 0, written = 0;
    EXPECT_EQ(vozidu_encoder_compress(e, &byte, 1, &used, out, sizeof out, &written), VOZIDU_OK);
    // The count is fixed once input has been given.
    EXPECT_EQ(vozidu_encoder_set_threads(e, 2), VOZIDU_BAD_ARGUMENT);
    vozidu_encoder_destroy(e);

    size_t size = 0;
    EXPECT_EQ(vozidu_encode_threads(nullptr, -2, &byte, 1, out, sizeof out, &size), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_encoder_memory(nullptr, -1), 0u);
    const vozidu_settings m5{4, 5, 2};
    // Every thread beyond the first holds a match model of 45 MiB of its own.
    EXPECT_GT(vozidu_encoder_memory(&m5, 3), vozidu_encoder_memory(&m5, 2) + (size_t{45} << 20));
}

}  // namespace
}  // namespace vozidu::test
