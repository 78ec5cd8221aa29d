// The threaded encoder must write exactly the stream of the single-threaded
// one: for every setting, every thread count, across batch boundaries and
// across the match window's slides, whatever the pieces the caller feeds
// and takes. Destroying an encoder in the middle of a run must neither hang
// nor leak (the sanitizer builds check the latter).
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "codec_harness.h"
#include "common/machine.h"
#include "model/match_model.h"
#include "stream/thread_plan.h"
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

// Without the match model the first batch decides: a first batch of long
// runs keeps every batch in the caller's thread, any other hands the rest
// to the workers after coding the first itself. Either way, and whatever
// follows the first batch, the stream is the single-threaded one: batches
// that end inside blocks, runs of hits and stored blocks, every context
// length, two passes.
TEST(ThreadedEncoder, FirstBatchDecidesKeepsTheStream) {
    Codec& codec = shared_codec();
    // Runs code to far less than a sixth of their size, random bytes to
    // more than their size: the first batch keeps the rest here, or hands
    // it on.
    const Bytes text = mixed_kinds(20000, 31), random = make_data(DataKind::random, 5000, 33);
    Bytes runs;
    for (size_t i = 0; runs.size() < 20000; i++) runs.resize(runs.size() + 300 + i % 700, static_cast<uint8_t>(i));
    const Bytes inputs[] = {runs, concat({random, text}), concat({runs, text}), concat({random, runs, text})};
    for (const Bytes& input : inputs) {
        for (const CodecSettings& s : {CodecSettings{0, 0, 1}, CodecSettings{3, 0, 2}, CodecSettings{6, 0, 1}}) {
            const Bytes expected = encode_memory(codec, s, input);
            for (unsigned threads : THREAD_COUNTS) {
                ParallelOptions options;
                options.threads = threads;
                options.batch_bytes = 4099;
                options.first_batch_decides = true;
                EXPECT_EQ(encode_parallel(codec, s, input, options, 1000), expected)
                    << settings_args(s) << " with " << threads << " threads, " << input.size() << " bytes";
            }
        }
    }
    // Through the public interface, whose threads take the rule: 3 MiB of
    // zeros, then text.
    const vozidu_settings level6{5, 0, 1};
    const Bytes zeros_then_text = concat({Bytes(3u << 20, 0), mixed_kinds(2u << 20, 32)});
    Bytes threaded(vozidu_encode_bound(zeros_then_text.size(), &level6));
    size_t size = 0;
    ASSERT_EQ(vozidu_encode_threads(&level6, 4, zeros_then_text.data(), zeros_then_text.size(), threaded.data(),
                                    threaded.size(), &size),
              VOZIDU_OK);
    threaded.resize(size);
    EXPECT_EQ(threaded, encode_api(level6, zeros_then_text));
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

// Kept short for the ThreadSanitizer build, which runs the tests without
// the long ones: the first two slides of mode 1 on four threads (the first
// stretch in two pieces, beside two stretches primed from the half window
// before them), and eight pieces of the first stretch at once on eight
// threads, the input ending inside it; and mode 2's first stretch in two
// batches on eight threads, whose two sorts share the six threads left
// over.
TEST(ThreadedEncoder, PiecesAndSlidesShort) {
    struct Case {
        size_t part_size;
        CodecSettings settings;
        unsigned threads;
    };
    Codec& codec = shared_codec();
    for (const Case& c : {Case{410000, {4, 1, 1}, 4}, Case{200000, {2, 1, 2}, 8}, Case{375000, {4, 2, 1}, 8}}) {
        const Bytes input = mixed_kinds(c.part_size, 12);
        ParallelOptions options;
        options.threads = c.threads;
        options.size_hint = input.size();
        EXPECT_EQ(encode_parallel(codec, c.settings, input, options), encode_memory(codec, c.settings, input))
            << c.threads << " threads";
    }
}

// The first stretch of mode 1 (1,048,575 bytes) in pieces, each on a model
// primed from the bytes before it, then the first slide: pieces planned for
// the input's length (as many as the later stretches leave models idle),
// for a hint far shorter than the input (the last piece runs on past the
// hint), and none for an input of unknown length, on every thread count.
TEST(ThreadedEncoder, FirstStretchInPiecesEveryThreadCount) {
    Codec& codec = shared_codec();
    const Bytes input = mixed_kinds(300000, 17);
    const CodecSettings s{4, 1, 1};
    const Bytes expected = encode_memory(codec, s, input);
    for (uint64_t hint : {uint64_t{input.size()}, uint64_t{200000}, UINT64_MAX}) {
        for (unsigned threads : THREAD_COUNTS) {
            ParallelOptions options;
            options.threads = threads;
            options.size_hint = hint;
            EXPECT_EQ(encode_parallel(codec, s, input, options), expected)
                << threads << " threads, hint " << hint;
        }
    }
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

// Through the streaming interface on `threads` threads with their memory
// bounded by `limit`, in one call each for the input and the end.
Bytes encode_bounded(const vozidu_settings& s, int threads, uint64_t limit, const Bytes& input) {
    vozidu_encoder* e = nullptr;
    if (vozidu_encoder_create(&s, nullptr, &e) != VOZIDU_OK) return {};
    Bytes stream(vozidu_encode_bound(input.size(), &s));
    size_t used = 0, written = 0, last = 0;
    const bool ok = vozidu_encoder_set_threads(e, threads) == VOZIDU_OK &&
                    vozidu_encoder_set_memory_limit(e, limit) == VOZIDU_OK &&
                    vozidu_encoder_size_hint(e, input.size()) == VOZIDU_OK &&
                    vozidu_encoder_compress(e, input.data(), input.size(), &used, stream.data(), stream.size(),
                                            &written) == VOZIDU_OK &&
                    vozidu_encoder_finish(e, stream.data() + written, stream.size() - written, &last) == VOZIDU_OK;
    vozidu_encoder_destroy(e);
    if (!ok || used != input.size()) return {};
    stream.resize(written + last);
    return stream;
}

// A memory bound changes how many match models the threads hold, never the
// stream: eight threads with room for two match models (the first stretch
// in pieces beside a later stretch, the other threads on the other stages),
// with room for one, and with room for none (coded in the caller's thread).
TEST(ThreadedEncoder, MemoryBoundKeepsTheStream) {
    const Bytes input = mixed_kinds(300000, 41);
    const vozidu_settings s{4, 1, 1};
    const Bytes expected = encode_api(s, input);
    const size_t one = vozidu_encoder_memory(&s, 1);
    const size_t two = vozidu_encoder_memory(&s, 2);
    for (uint64_t limit : {uint64_t{two} + (1u << 20), uint64_t{two} - (1u << 20), uint64_t{one}}) {
        const size_t bounded = vozidu_encoder_memory_within(&s, 8, limit);
        EXPECT_TRUE(bounded <= limit || bounded == one) << limit;
        EXPECT_EQ(encode_bounded(s, 8, limit, input), expected) << "within " << limit;
    }
    // With no bound every thread holds a match model.
    EXPECT_EQ(vozidu_encoder_memory_within(&s, 8, 0), vozidu_encoder_memory(&s, 8));
    EXPECT_LT(vozidu_encoder_memory_within(&s, 8, uint64_t{two} + (1u << 20)), vozidu_encoder_memory(&s, 3));
    EXPECT_EQ(vozidu_encoder_memory_within(&s, 8, one), one);
}

// The default count (0) is the processors the calling thread may run on:
// under a mask of one processor the encoder plans one thread and the
// decoder no helper, under a mask of two, two; without the match model one
// on either, and 3 to 8 on more. Each mask is set in a thread of its own,
// which ends with it.
TEST(ThreadedEncoder, DefaultCountFollowsTheAffinityMask) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
    }
    // A machine whose control groups set a CPU quota counts within it.
    const unsigned quota = vozidu::cgroup_limits(vozidu::read_file_text, nullptr).processors;
    const auto within_quota = [quota](size_t n) { return quota == 0 ? n : std::min<size_t>(n, quota); };
    const vozidu_settings m5{4, 5, 2}, m0{5, 0, 1};
    for (size_t mask_size : {size_t{1}, size_t{2}}) {
        if (processors.size() < mask_size) continue;
        SCOPED_TRACE(mask_size);
        const size_t count = within_quota(mask_size);
        std::thread masked([&] {
            cpu_set_t mask;
            CPU_ZERO(&mask);
            for (size_t i = 0; i < mask_size; i++) CPU_SET(processors[i], &mask);
            ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
            EXPECT_EQ(vozidu::thread_count(0), count);
            EXPECT_EQ(vozidu_encoder_memory(&m5, 0), vozidu_encoder_memory(&m5, static_cast<int>(count)));
            EXPECT_EQ(vozidu::plan_decoder(0).sort_helper, count > 1);
            // Without the match model two threads do not pay.
            EXPECT_EQ(vozidu_encoder_memory(&m0, 0), vozidu_encoder_memory(&m0, 1));
            // A count asked for is taken as it is.
            EXPECT_EQ(vozidu::thread_count(7), 7u);
        });
        masked.join();
    }
    const unsigned usable = vozidu::thread_count(0);
    EXPECT_EQ(usable, std::min<size_t>(within_quota(processors.size()), vozidu::MAX_ENCODER_THREADS));
    // Without the match model the default takes 3 to 8; a count asked for
    // is taken as it is.
    const vozidu::CodecSettings level6{5, 0, 1}, m3{4, 3, 1};
    EXPECT_EQ(vozidu::encoder_thread_count(level6, 0), usable < 3 ? 1 : std::min(usable, 8u));
    EXPECT_EQ(vozidu::encoder_thread_count(level6, 2), 2u);
    EXPECT_EQ(vozidu::encoder_thread_count(level6, 12), 12u);
    EXPECT_EQ(vozidu::encoder_thread_count(m3, 0), usable);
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
    // The count and the bound are fixed once input has been given.
    EXPECT_EQ(vozidu_encoder_set_threads(e, 2), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_encoder_set_memory_limit(e, 1u << 30), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_encoder_set_memory_limit(nullptr, 0), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_encoder_memory_within(nullptr, -1, 0), 0u);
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
