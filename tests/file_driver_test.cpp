// The programs' shared file driver on its own: the stream it writes from a
// file read twice and from a copy (in memory, and past its memory part in a
// scratch file), what its hooks see, where restoring stops, whole files of
// members, and a failing sink.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "codec_harness.h"
#include "test_data.h"
#include "tools/file_driver.h"

namespace vozidu {
namespace {

using test::Bytes;

// A sink and a plain-bytes hook that keep what they get.
int keep_bytes(void* context, const uint8_t* data, size_t size) {
    Bytes* kept = static_cast<Bytes*>(context);
    kept->insert(kept->end(), data, data + size);
    return 0;
}

void keep_plain(void* context, const uint8_t* data, size_t size) { keep_bytes(context, data, size); }

int refuse_bytes(void*, const uint8_t*, size_t) { return ENOSPC; }

// `data` in a file opened for reading, from its start.
std::FILE* open_with(const test::TempDir& dir, const Bytes& data) {
    test::write_file(dir.file("in"), data);
    return std::fopen(dir.file("in").c_str(), "rb");
}

// Every way in: a file read twice, and the same bytes taken as a pipe's,
// which are copied (the largest past the copy's memory part, into a scratch
// file). The stream is the library's, the plain hook sees the input, and
// restoring gives it back and shows it to the hook too.
TEST(FileDriver, StreamsOfFilesAndCopiesRestoreAndShowTheirBytes) {
    test::TempDir dir;
    const Bytes sizes[] = {{}, test::text_like(3000, 1),
                           test::concat({test::text_like(1200000, 2), test::binary_like(300000, 3)})};
    for (const Bytes& data : sizes) {
        for (const int passes : {1, 2}) {
            for (const bool regular : {true, false}) {
                SCOPED_TRACE(std::to_string(data.size()) + " bytes, passes " + std::to_string(passes) +
                             (regular ? ", regular" : ", copied"));
                std::FILE* file = open_with(dir, data);
                ASSERT_NE(file, nullptr);
                Bytes stream, plain;
                tools::Hooks hooks;
                hooks.plain = keep_plain;
                hooks.context = &plain;
                const tools::Input input{file, regular ? data.size() : 0, regular};
                const vozidu_settings settings{4, 0, passes};
                tools::Result result =
                    tools::compress(input, settings, 1, 0, tools::Sink{keep_bytes, &stream}, hooks);
                std::fclose(file);
                ASSERT_EQ(result.outcome, tools::Outcome::ok);
                EXPECT_EQ(result.bytes_in, data.size());
                EXPECT_EQ(result.bytes_out, stream.size());
                EXPECT_TRUE(plain == data);
                EXPECT_TRUE(stream == test::encode_memory(test::shared_codec(),
                                                          CodecSettings{4, 0, static_cast<uint8_t>(passes)}, data));

                file = open_with(dir, stream);
                Bytes restored;
                plain.clear();
                result = tools::decompress(tools::Input{file, stream.size(), true}, 1, false,
                                           tools::Sink{keep_bytes, &restored}, hooks);
                std::fclose(file);
                ASSERT_EQ(result.outcome, tools::Outcome::ok);
                EXPECT_TRUE(restored == data);
                EXPECT_TRUE(plain == data);
                EXPECT_EQ(result.bytes_in, stream.size());
                ASSERT_TRUE(result.settings_known);
                EXPECT_EQ(result.settings.passes, passes);
            }
        }
    }
}

// `data` as a framed file: its stream and the trailer.
Bytes framed(const Bytes& data, const vozidu_settings& settings) {
    Bytes file(vozidu_encode_framed_bound(data.size(), &settings));
    size_t size = 0;
    EXPECT_EQ(vozidu_encode_framed(&settings, 1, data.data(), data.size(), file.data(), file.size(), &size),
              VOZIDU_OK);
    file.resize(size);
    return file;
}

// One stream ends a single-stream run at its final block, whatever follows
// (a trailer included). A whole file is read member by member, framed or
// bare, with zero padding after them; bytes that begin no member end the
// run as trailing garbage, and a damaged trailer fails it once its
// member's data have been handed on.
TEST(FileDriver, RestoringStopsAtTheFinalBlockOrReadsTheWholeFile) {
    test::TempDir dir;
    const Bytes a = test::text_like(5000, 4), b = test::random_bytes(700, 5);
    const Bytes stream_a = test::encode_memory(test::shared_codec(), CodecSettings{}, a);
    const Bytes stream_b = test::encode_memory(test::shared_codec(), CodecSettings{3, 1, 2}, b);
    const Bytes framed_a = framed(a, vozidu_settings{4, 0, 1});
    Bytes damaged_a = framed_a;
    damaged_a[damaged_a.size() - 1] ^= 0x10;  // in the trailer's checksum
    const Bytes framed_b = framed(b, vozidu_settings{3, 1, 2});
    const Bytes trailer_b(framed_b.end() - VOZIDU_TRAILER_SIZE, framed_b.end());
    struct Case {
        const char* what;
        Bytes input;
        bool whole_file;
        tools::Outcome outcome;
        Bytes restored;
        uint64_t members, checked;
    };
    const Case cases[] = {
        {"one stream, another after it", test::concat({stream_a, stream_b}), false, tools::Outcome::ok, a, 0, 0},
        {"one framed stream", framed_a, false, tools::Outcome::ok, a, 0, 0},
        {"two streams", test::concat({stream_a, stream_b}), true, tools::Outcome::ok, test::concat({a, b}), 2, 0},
        {"one stream, its damaged trailer", damaged_a, false, tools::Outcome::ok, a, 0, 0},
        {"one stream, a sound trailer of other data", test::concat({stream_a, trailer_b}), false,
         tools::Outcome::codec_failed, a, 0, 0},
        {"bare, framed, padding", test::concat({stream_b, framed_a, Bytes(600, 0)}), true, tools::Outcome::ok,
         test::concat({b, a}), 2, 1},
        // Zeros after a bare member in a file with trailers: its zeroed end.
        {"framed, bare, zeros", test::concat({framed_a, stream_b, Bytes(600, 0)}), true,
         tools::Outcome::codec_failed, test::concat({a, b}), 2, 1},
        {"a stream and garbage", test::concat({stream_a, Bytes{'x', 'y'}}), true,
         tools::Outcome::trailing_garbage, a, 1, 0},
        {"a damaged trailer", test::concat({damaged_a, stream_b}), true, tools::Outcome::codec_failed, a, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::FILE* file = open_with(dir, c.input);
        ASSERT_NE(file, nullptr);
        Bytes restored;
        const tools::Result result = tools::decompress(tools::Input{file, c.input.size(), true}, 1, c.whole_file,
                                                       tools::Sink{keep_bytes, &restored});
        std::fclose(file);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_TRUE(restored == c.restored);
        EXPECT_EQ(result.file.members, c.members);
        EXPECT_EQ(result.file.checked, c.checked);
        if (c.outcome == tools::Outcome::codec_failed) {
            EXPECT_EQ(result.codec_error, VOZIDU_CHECK_FAILED);
        }
        if (!c.whole_file) {
            EXPECT_EQ(result.bytes_in, stream_a.size());
        }
    }
}

// A sink that fails ends either run with its errno.
TEST(FileDriver, AFailingSinkEndsTheRun) {
    test::TempDir dir;
    const Bytes data = test::text_like(4000, 6);
    std::FILE* file = open_with(dir, data);
    ASSERT_NE(file, nullptr);
    tools::Result result = tools::compress(tools::Input{file, data.size(), true}, vozidu_settings{4, 0, 1}, 1, 0,
                                           tools::Sink{refuse_bytes, nullptr});
    std::fclose(file);
    EXPECT_EQ(result.outcome, tools::Outcome::write_failed);
    EXPECT_EQ(result.system_error, ENOSPC);

    const Bytes stream = test::encode_memory(test::shared_codec(), CodecSettings{}, data);
    file = open_with(dir, stream);
    result = tools::decompress(tools::Input{file, stream.size(), true}, 1, true, tools::Sink{refuse_bytes, nullptr});
    std::fclose(file);
    EXPECT_EQ(result.outcome, tools::Outcome::write_failed);
    EXPECT_EQ(result.system_error, ENOSPC);
}

// The bound without a thread count: a quarter of the usable memory less
// the program's own (4 MiB), at least 1 byte; unknown memory falls back to
// twice the stated figure less the program's. On a machine of 24 GiB it
// admits a match model for each of 15 threads even at -9.
TEST(FileDriver, DefaultMemoryBound) {
    const uint64_t MiB = uint64_t{1} << 20;
    EXPECT_EQ(tools::default_memory_limit_for(5, uint64_t{24} << 30), (uint64_t{6} << 30) - 4 * MiB);
    EXPECT_EQ(tools::default_memory_limit_for(0, 512 * MiB), 124 * MiB);
    EXPECT_EQ(tools::default_memory_limit_for(3, 16 * MiB), 1u);
    EXPECT_EQ(tools::default_memory_limit_for(3, 0), 2 * tools::stated_memory(3) - 4 * MiB);
    const vozidu_settings best{3, 5, 2};
    const uint64_t bound = tools::default_memory_limit_for(5, uint64_t{24} << 30);
    EXPECT_EQ(vozidu_encoder_memory_within(&best, 15, bound), vozidu_encoder_memory(&best, 15));
}

}  // namespace
}  // namespace vozidu
