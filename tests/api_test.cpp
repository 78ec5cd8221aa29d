// The public C interface: one-shot and streaming round trips, the streams
// compared with the core encoder and the program, the size bound, every
// error code, and two codecs running in two threads.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "codec_harness.h"
#include "test_data.h"
#include "vozidu/vozidu.hpp"

namespace {

using vozidu::test::Bytes;
using vozidu::test::random_bytes;
using vozidu::test::read_file;
using vozidu::test::encode_api;
using vozidu::test::write_file;

// Words with punctuation, then a long zero run, then random bytes: so a
// stream has coded blocks, stored blocks and a final block, in that order.
Bytes mixed_bytes(size_t text_size, uint64_t seed) {
    // Zeros in the middle make byte 0 the most frequent for the text sizes used here, which the
    // symbol order test relies on. The noise takes seed + 1, so the two generators do not start
    // from the same seed.
    Bytes out = vozidu::test::text_like(text_size, seed);
    out.insert(out.end(), 20000, 0);
    const Bytes noise = random_bytes(3000, seed + 1);
    out.insert(out.end(), noise.begin(), noise.end());
    return out;
}

// Takes plain ints and checks nothing, so the tests can also build settings that are out of range,
// such as a context length of -1.
vozidu_settings make_settings(int c, int m, int p) { return vozidu_settings{c, m, p}; }

// Gives for example "-c4 -m0 -p1". The text serves as a trace label, as options on the program's
// command line and, since it holds all three fields, as a way to compare two settings.
std::string name_of(const vozidu_settings& s) {
    return "-c" + std::to_string(s.context_length) + " -m" + std::to_string(s.match_mode) + " -p" +
           std::to_string(s.passes);
}

// A failure is recorded without ending the test, and whatever was decoded is still returned. The
// caller must know the data's size, because the buffer does not grow.
Bytes decode(const Bytes& stream, size_t capacity) {
    Bytes out(capacity);
    size_t size = 0;
    EXPECT_EQ(vozidu_decode(stream.data(), stream.size(), out.data(), out.size(), &size), VOZIDU_OK);
    out.resize(size);
    return out;
}

// The stream straight from the encoder core, to check that the wrapper's
// staging changes no byte. Called from the main thread only.
Bytes core_stream(const vozidu_settings& s, const Bytes& data) {
    // One codec is kept for all calls and reused with changing settings. This shared state is why
    // the function must not run in two threads at once.
    static vozidu::test::Codec codec;
    vozidu::CodecSettings settings;
    // The casts keep the low eight bits, so 260 would silently become 4. Callers must pass
    // settings that are already in range.
    settings.context_length = static_cast<uint8_t>(s.context_length);
    settings.match_mode = static_cast<uint8_t>(s.match_mode);
    settings.passes = static_cast<uint8_t>(s.passes);
    return vozidu::test::encode_memory(codec, settings, data);
}

// Piece sizes taken in turn; a single entry is a fixed size.
struct Split {
    std::vector<size_t> sizes;
    // The index wraps round: with the five sizes 1, 130, 9145, 2, 8427, call 5 gets 1 again. The
    // list must have at least one entry, or the remainder has no divisor.
    size_t at(size_t i) const { return sizes[i % sizes.size()]; }
};

// `size_hint`, when not 0, goes to vozidu_encoder_size_hint first.
Bytes stream_encode(const vozidu_settings& s, const Bytes& data, const Split& in, const Split& out,
                    uint64_t size_hint = 0) {
    // The order is counted over the whole input before the encoder exists, because with two passes
    // it goes into the header, ahead of any coded data. One-pass settings are handed it as well,
    // and their streams are still expected to equal the core's.
    uint8_t order[256];
    vozidu_count_order(data.data(), data.size(), order);
    vozidu_encoder* e = nullptr;
    EXPECT_EQ(vozidu_encoder_create(&s, order, &e), VOZIDU_OK);
    if (size_hint != 0) {
        EXPECT_EQ(vozidu_encoder_size_hint(e, size_hint), VOZIDU_OK);
    }
    Bytes stream;
    Bytes piece;
    size_t pos = 0, in_calls = 0, out_calls = 0;
    while (pos < data.size()) {
        const size_t n = std::min(in.at(in_calls++), data.size() - pos);
        size_t taken = 0;
        vozidu_error error;
        // A full output piece does not mean the input was used up, so the same call is repeated
        // with a fresh piece and the input not yet taken. That rest may be zero bytes while output
        // is still waiting.
        do {
            piece.resize(out.at(out_calls++));
            size_t used = 0, written = 0;
            error = vozidu_encoder_compress(e, data.data() + pos + taken, n - taken, &used, piece.data(),
                                            piece.size(), &written);
            EXPECT_LE(written, piece.size());
            taken += used;
            // Only the first `written` bytes are new; the rest of `piece` is left over from
            // resizing or an earlier call.
            stream.insert(stream.end(), piece.begin(), piece.begin() + written);
        } while (error == VOZIDU_OUTPUT_FULL);
        EXPECT_EQ(error, VOZIDU_OK);
        EXPECT_EQ(taken, n);
        // Moves on by n rather than by what was taken, so the loop also ends when a call fails;
        // the failure is recorded just above.
        pos += n;
    }
    vozidu_error error;
    // The tail may need many calls: with one-byte pieces it comes out one byte at a time.
    // `out_calls` runs on from the loop above, so a mixed split continues where it was.
    do {
        piece.resize(out.at(out_calls++));
        size_t written = 0;
        error = vozidu_encoder_finish(e, piece.data(), piece.size(), &written);
        stream.insert(stream.end(), piece.begin(), piece.begin() + written);
    } while (error == VOZIDU_OUTPUT_FULL);
    EXPECT_EQ(error, VOZIDU_OK);
    vozidu_encoder_destroy(e);
    return stream;
}

// Decodes `stream` in pieces; returns the bytes handed out and, in
// *result, the first status that was neither OK nor OUTPUT_FULL (or OK).
Bytes stream_decode(const Bytes& stream, const Split& in, const Split& out, vozidu_error* result,
                    uint64_t size_hint = 0) {
    vozidu_decoder* d = nullptr;
    EXPECT_EQ(vozidu_decoder_create(&d), VOZIDU_OK);
    if (size_hint != 0) {
        EXPECT_EQ(vozidu_decoder_size_hint(d, size_hint), VOZIDU_OK);
    }
    Bytes data, piece;
    size_t pos = 0, in_calls = 0, out_calls = 0;
    vozidu_error error = VOZIDU_OK;
    // Stops at the final block too, since a finished decoder leaves the bytes after it. For an
    // empty stream the body never runs, and the verdict comes from vozidu_decoder_finish below.
    while (pos < stream.size() && error == VOZIDU_OK && !vozidu_decoder_done(d)) {
        const size_t n = std::min(in.at(in_calls++), stream.size() - pos);
        size_t taken = 0;
        do {
            piece.resize(out.at(out_calls++));
            size_t used = 0, written = 0;
            error = vozidu_decoder_decompress(d, stream.data() + pos + taken, n - taken, &used, piece.data(),
                                              piece.size(), &written);
            taken += used;
            data.insert(data.end(), piece.begin(), piece.begin() + written);
        } while (error == VOZIDU_OUTPUT_FULL);
        // Advances by what was really taken, unlike stream_encode, so input the decoder left is
        // offered again as long as it is neither done nor failed.
        pos += taken;
    }
    // Finish is what turns a stream that merely stops into an error, as the pieces before the cut
    // all return OK. It is skipped after a failure so that the first status reaches the caller.
    if (error == VOZIDU_OK) {
        do {
            piece.resize(out.at(out_calls++));
            size_t written = 0;
            error = vozidu_decoder_finish(d, piece.data(), piece.size(), &written);
            data.insert(data.end(), piece.begin(), piece.begin() + written);
        } while (error == VOZIDU_OUTPUT_FULL);
    }
    vozidu_decoder_destroy(d);
    *result = error;
    return data;
}

// Covers both ends of each range: context length 0 and 6, match mode 0 and 5, one and two passes.
// Context length 5 and match mode 3 are left to other tests.
const vozidu_settings SETTINGS[] = {
    make_settings(4, 0, 1), make_settings(0, 0, 1), make_settings(1, 1, 2),
    make_settings(3, 2, 1), make_settings(6, 5, 2), make_settings(2, 4, 1),
};

// Runs six settings on four inputs: nothing, a single byte, the mixed data and pure noise. The
// output buffer for decoding is exactly as large as the data, so the empty input must also decode
// into a buffer of no bytes.
TEST(ApiRoundTrip, OneShotMatchesCoreAndRestoresData) {
    const Bytes inputs[] = {Bytes{}, Bytes{0x41}, mixed_bytes(30000, 7), random_bytes(5000, 3)};
    for (const auto& s : SETTINGS) {
        for (const auto& data : inputs) {
            SCOPED_TRACE(name_of(s) + ", " + std::to_string(data.size()) + " bytes");
            const Bytes stream = encode_api(s, data);
            EXPECT_EQ(stream, core_stream(s, data));
            EXPECT_EQ(decode(stream, data.size()), data);
        }
    }
}

// Crosses five input splits with five output splits for two settings, fifty runs in all. Pieces of
// one byte break every header, block and length field at each position, while 65536 offers the
// whole input at once.
TEST(ApiRoundTrip, StreamingInEveryPieceSize) {
    const Bytes data = mixed_bytes(12000, 11);
    const Split splits[] = {{{1}}, {{7}}, {{333}}, {{65536}}, {{1, 130, 9145, 2, 8427}}};
    for (const auto& s : {make_settings(4, 0, 1), make_settings(3, 3, 2)}) {
        const Bytes expected = core_stream(s, data);
        for (const auto& in : splits) {
            for (const auto& out : splits) {
                SCOPED_TRACE(name_of(s) + ", pieces in " + std::to_string(in.sizes[0]) + ", out " +
                             std::to_string(out.sizes[0]) + (out.sizes.size() > 1 ? " mixed" : ""));
                // Comparing with the core's stream, rather than only decoding the result, shows
                // that piece sizes do not influence where blocks end.
                EXPECT_EQ(stream_encode(s, data, in, out), expected);
                vozidu_error error;
                EXPECT_EQ(stream_decode(expected, in, out, &error), data);
                EXPECT_EQ(error, VOZIDU_OK);
            }
        }
    }
}

// A size hint changes how the tables are backed, never a byte: here a hint
// far above the real size, which takes the large-page path on a small input,
// and one below the real size.
TEST(ApiRoundTrip, SizeHintsChangeNoByte) {
    // The hints are 1 TiB and 100 bytes. Both go to the encoder and the decoder, and the expected
    // stream comes from the core without any hint.
    const Bytes data = mixed_bytes(40000, 5);
    const Split pieces{{4096}};
    for (const auto& s : {make_settings(4, 0, 1), make_settings(3, 3, 2)}) {
        const Bytes expected = core_stream(s, data);
        for (const uint64_t hint : {uint64_t{1} << 40, uint64_t{100}}) {
            SCOPED_TRACE(name_of(s) + ", hint " + std::to_string(hint));
            EXPECT_EQ(stream_encode(s, data, pieces, pieces, hint), expected);
            vozidu_error error;
            EXPECT_EQ(stream_decode(expected, pieces, pieces, &error, hint), data);
            EXPECT_EQ(error, VOZIDU_OK);
        }
    }
}

// The C++ layer: vectors that grow to the data, whose size the stream does
// not tell.
TEST(ApiCxx, VectorsGrowToTheData) {
    const vozidu_settings s = make_settings(3, 1, 2);
    // The sizes are those of the text alone: 0 still leaves the zero run and the noise, so no
    // input here is empty. The size doubles as the seed, which gives each round different data.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{300000}}) {
        SCOPED_TRACE(size);
        const Bytes data = mixed_bytes(size, size);
        Bytes stream, back;
        ASSERT_EQ(vozidu::encode_to_vector(&s, data.data(), data.size(), &stream), VOZIDU_OK);
        EXPECT_EQ(stream, core_stream(s, data));
        ASSERT_EQ(vozidu::decode_to_vector(stream.data(), stream.size(), &back), VOZIDU_OK);
        EXPECT_EQ(back, data);
    }
    const Bytes data = mixed_bytes(100000, 8);
    Bytes stream, back;
    ASSERT_EQ(vozidu::encode_to_vector(nullptr, data.data(), data.size(), &stream), VOZIDU_OK);
    // The last byte is missing, so the decoder reports the cut, yet the vector keeps what was
    // decoded before it. The next two checks hold that part to be longer than 100000 bytes and a
    // true prefix of the data.
    EXPECT_EQ(vozidu::decode_to_vector(stream.data(), stream.size() - 1, &back), VOZIDU_TRUNCATED);
    EXPECT_GT(back.size(), 100000u);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
    // `stream` still holds the good stream from above, so finding it empty afterwards shows that a
    // refused call clears the caller's vector.
    const vozidu_settings bad = make_settings(9, 0, 1);
    EXPECT_EQ(vozidu::encode_to_vector(&bad, data.data(), data.size(), &stream), VOZIDU_BAD_ARGUMENT);
    EXPECT_TRUE(stream.empty());
}

TEST(ApiRoundTrip, BytesAfterTheFinalBlockAreLeft) {
    const Bytes data = mixed_bytes(2000, 5);
    Bytes stream = encode_api(make_settings(4, 0, 1), data);
    const size_t length = stream.size();
    // The added bytes are the ones a stream begins with, so a decoder that read on past the final
    // block would meet what looks like another header.
    stream.insert(stream.end(), {0xE9, 0x00, 0x02});
    EXPECT_EQ(decode(stream, data.size()), data);

    vozidu_decoder* d = nullptr;
    ASSERT_EQ(vozidu_decoder_create(&d), VOZIDU_OK);
    // The 100 spare bytes make sure the decoder stops because the stream ended and not because the
    // output was full. `used` then equals the length before the extra bytes were added.
    Bytes out(data.size() + 100);
    size_t used = 0, written = 0;
    EXPECT_EQ(vozidu_decoder_decompress(d, stream.data(), stream.size(), &used, out.data(), out.size(), &written),
              VOZIDU_OK);
    EXPECT_EQ(used, length);
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(vozidu_decoder_done(d));
    vozidu_decoder_destroy(d);
}

TEST(ApiRoundTrip, StreamsEqualWhatTheProgramWrites) {
    const vozidu::test::TempDir dir;
    const std::string in = dir.file("in"), out = dir.file("out");
    const Bytes data = mixed_bytes(40000, 21);
    write_file(in, data);
    for (const auto& s : {make_settings(4, 0, 1), make_settings(6, 5, 2), make_settings(0, 1, 2)}) {
        SCOPED_TRACE(name_of(s));
        // name_of supplies the options, so its format must stay one the program accepts. The
        // output name is the same in each round, so from the second round on the program has to
        // replace a file that exists.
        const std::string command = std::string(VOZIDU_PROGRAM) + " " + name_of(s) + " " + in + " " + out + " >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(read_file(out), encode_api(s, data));
    }
}

TEST(ApiBound, HoldsOnIncompressibleData) {
    // Up to 71 bytes the whole input is the final block, so the bound is
    // exact there; beyond that random bytes make stored blocks of about 72
    // bytes, the worst case.
    std::vector<size_t> sizes;
    // Goes through small sizes one by one, to cross the change at 72 bytes, then grows by about a
    // quarter each time: 301 is followed by 301 * 5 / 4 + 17 = 393, then 508.
    for (size_t n = 0; n <= 300; n++) sizes.push_back(n);
    for (size_t n = 301; n < 200000; n = n * 5 / 4 + 17) sizes.push_back(n);
    for (const auto& s : {make_settings(4, 0, 1), make_settings(0, 3, 2)}) {
        for (size_t n : sizes) {
            SCOPED_TRACE(name_of(s) + ", " + std::to_string(n) + " bytes");
            const Bytes data = random_bytes(n, n);
            const size_t bound = vozidu_encode_bound(n, &s);
            Bytes out(bound);
            size_t size = 0;
            ASSERT_EQ(vozidu_encode(&s, data.data(), n, out.data(), bound, &size), VOZIDU_OK);
            // Five bytes in one pass, for example, take 6 header bytes, 3 for the final block's
            // start and the 5 bytes themselves, 14 in all. The bound must be met exactly, and a
            // buffer one byte smaller must be refused.
            if (n < 72) {
                EXPECT_EQ(size, bound);
                EXPECT_EQ(vozidu_encode(&s, data.data(), n, out.data(), bound - 1, &size), VOZIDU_OUTPUT_FULL);
            }
        }
    }
    // Null settings mean the defaults, which make one pass, so an empty input needs 6 + 3 = 9
    // bytes. Near SIZE_MAX the bound no longer fits in a size_t, and 0 is returned in its place.
    EXPECT_EQ(vozidu_encode_bound(0, nullptr), 9u);
    EXPECT_EQ(vozidu_encode_bound(SIZE_MAX - 10, nullptr), 0u);
}

TEST(ApiSymbolOrder, CounterInPiecesMatchesOneBufferAndTheHeader) {
    const Bytes data = mixed_bytes(5000, 9);
    uint8_t whole[256], pieces[256];
    ASSERT_EQ(vozidu_count_order(data.data(), data.size(), whole), VOZIDU_OK);
    vozidu_counter* c = nullptr;
    ASSERT_EQ(vozidu_counter_create(&c), VOZIDU_OK);
    // Counting must not depend on how the input is divided. The last piece is whatever remains,
    // which is why the length is limited each time.
    for (size_t pos = 0; pos < data.size(); pos += 777) {
        ASSERT_EQ(vozidu_counter_add(c, data.data() + pos, std::min<size_t>(777, data.size() - pos)), VOZIDU_OK);
    }
    ASSERT_EQ(vozidu_counter_order(c, pieces), VOZIDU_OK);
    vozidu_counter_destroy(c);
    EXPECT_TRUE(std::equal(whole, whole + 256, pieces));
    EXPECT_EQ(whole[0], 0);  // the zero run is the most frequent
    // The one-shot encoder counts the same order into the header.
    const Bytes stream = encode_api(make_settings(4, 0, 2), data);
    // Two passes put the 256-byte order right behind the six header bytes. With one pass there
    // would be coded data at this place, so the settings above ask for two.
    EXPECT_TRUE(std::equal(whole, whole + 256, stream.begin() + 6));
}

TEST(ApiErrors, RefusedAndBrokenStreams) {
    // A valid one-pass header: two magic bytes, the version, then context length 4, match mode 0
    // and one pass. Most cases below either spoil one of these bytes or append a damaged body to
    // it.
    const Bytes head = {0xE9, 0x00, 0x02, 0x04, 0x00, 0x01};
    auto with = [&](Bytes tail) {
        Bytes s = head;
        s.insert(s.end(), tail.begin(), tail.end());
        return s;
    };
    // `decoded` is how many bytes must come out before the fault. A final block that promises 5
    // bytes but holds "ab" gives 2, since its bytes are passed on as they arrive; a stored block
    // that is cut gives 0, as nothing of it is released until it is complete.
    struct Case {
        const char* what;
        Bytes stream;
        vozidu_error expected;
        size_t decoded;
    } cases[] = {
        {"empty", {}, VOZIDU_UNKNOWN_FORMAT, 0},
        {"five header bytes", {0xE9, 0x00, 0x02, 0x04, 0x00}, VOZIDU_UNKNOWN_FORMAT, 0},
        {"wrong magic", {0xE8, 0x00, 0x02, 0x04, 0x00, 0x01, 0, 0, 0}, VOZIDU_UNKNOWN_FORMAT, 0},
        {"wrong version", {0xE9, 0x00, 0x03, 0x04, 0x00, 0x01, 0, 0, 0}, VOZIDU_UNKNOWN_FORMAT, 0},
        {"context length 7", {0xE9, 0x00, 0x02, 0x07, 0x00, 0x01, 0, 0, 0}, VOZIDU_UNKNOWN_FORMAT, 0},
        {"match mode 6", {0xE9, 0x00, 0x02, 0x04, 0x06, 0x01, 0, 0, 0}, VOZIDU_UNKNOWN_FORMAT, 0},
        {"passes 3", {0xE9, 0x00, 0x02, 0x04, 0x00, 0x03, 0, 0, 0}, VOZIDU_UNKNOWN_FORMAT, 0},
        {"header only", head, VOZIDU_TRUNCATED, 0},
        {"half a symbol order", {0xE9, 0x00, 0x02, 0x04, 0x00, 0x02, 1, 2, 3}, VOZIDU_TRUNCATED, 0},
        {"final length cut", with({0x00, 0x00}), VOZIDU_TRUNCATED, 0},
        {"final bytes cut", with({0x00, 0x00, 0x05, 'a', 'b'}), VOZIDU_TRUNCATED, 2},
        {"stored block cut", with({0x05, 'a', 'b', 'c'}), VOZIDU_TRUNCATED, 0},
        // A one-byte payload of eight one bits: rank 5 (a nine-byte run in
        // the fresh event model), then three bits of a code that never ends.
        {"payload without marker", with({0x81, 0xFF}), VOZIDU_DAMAGED, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out(100);
        // The 99 is a marker: a call that fails without setting the size would leave it there and
        // miss the expected count.
        size_t size = 99;
        EXPECT_EQ(vozidu_decode(c.stream.data(), c.stream.size(), out.data(), out.size(), &size), c.expected);
        EXPECT_EQ(size, c.decoded);
        // Through one-byte output pieces every byte decoded before the
        // fault comes out before the fault is reported.
        vozidu_error error;
        EXPECT_EQ(stream_decode(c.stream, {{1}}, {{1}}, &error).size(), c.decoded);
        EXPECT_EQ(error, c.expected);
    }
}

TEST(ApiErrors, EveryCutOfAStreamIsReported) {
    const Bytes data = mixed_bytes(3000, 2);
    const Bytes stream = encode_api(make_settings(2, 1, 2), data);
    Bytes out(data.size());
    // The step grows with the position to keep the test short: each cut up to 64 is tried, then
    // every second one, and around 640 every eleventh. A whole stream is never tried, because
    // `cut` stays below its size.
    for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 64) {
        size_t size = 0;
        const vozidu_error error = vozidu_decode(stream.data(), cut, out.data(), out.size(), &size);
        // With fewer than six bytes the header is incomplete and the format counts as unknown.
        // From six on the header is accepted, and a missing rest is reported as truncation, with a
        // correct prefix already in `out`.
        ASSERT_EQ(error, cut < 6 ? VOZIDU_UNKNOWN_FORMAT : VOZIDU_TRUNCATED) << "cut at " << cut;
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + size, data.begin())) << "cut at " << cut;
    }
}

TEST(ApiErrors, OutputTooSmall) {
    const Bytes data = mixed_bytes(10000, 4);
    const vozidu_settings s = make_settings(4, 0, 1);
    const Bytes stream = encode_api(s, data);
    Bytes out(data.size() - 1);
    size_t size = 0;
    EXPECT_EQ(vozidu_decode(stream.data(), stream.size(), out.data(), out.size(), &size), VOZIDU_OUTPUT_FULL);
    // On decoding, the buffer must be filled completely and correctly before the error. On
    // encoding, further down, it is only required that the reported size stays within the buffer.
    EXPECT_EQ(size, out.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
    Bytes small(stream.size() - 1);
    EXPECT_EQ(vozidu_encode(&s, data.data(), data.size(), small.data(), small.size(), &size), VOZIDU_OUTPUT_FULL);
    EXPECT_LE(size, small.size());
}

TEST(ApiErrors, BadArguments) {
    // Each value lies one step outside its range, except 260: cut to eight bits it would be 4, a
    // valid context length, so the check has to look at the whole int.
    const vozidu_settings bad[] = {make_settings(-1, 0, 1), make_settings(7, 0, 1), make_settings(4, -1, 1),
                                   make_settings(4, 6, 1),  make_settings(4, 0, 0), make_settings(4, 0, 3),
                                   make_settings(260, 0, 1)};
    uint8_t buffer[300];
    size_t size = 0;
    for (const auto& s : bad) {
        SCOPED_TRACE(name_of(s));
        EXPECT_EQ(vozidu_settings_check(&s), VOZIDU_BAD_ARGUMENT);
        EXPECT_EQ(vozidu_encode_bound(10, &s), 0u);
        EXPECT_EQ(vozidu_encode(&s, buffer, 10, buffer, sizeof buffer, &size), VOZIDU_BAD_ARGUMENT);
        // Starts as a non-null pointer, so the comparison with null shows that a failed create
        // really writes the result. The pointer is never followed.
        vozidu_encoder* e = reinterpret_cast<vozidu_encoder*>(buffer);
        EXPECT_EQ(vozidu_encoder_create(&s, nullptr, &e), VOZIDU_BAD_ARGUMENT);
        EXPECT_EQ(e, nullptr);
    }
    // The check refuses null settings, while encoding takes them as the defaults. The next two
    // calls are therefore refused for the null input and the null size pointer, not for the
    // settings.
    EXPECT_EQ(vozidu_settings_check(nullptr), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_encode(nullptr, nullptr, 1, buffer, sizeof buffer, &size), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_encode(nullptr, buffer, 1, buffer, sizeof buffer, nullptr), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_decode(nullptr, 1, buffer, sizeof buffer, &size), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_count_order(buffer, 1, nullptr), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_encoder_size_hint(nullptr, 1), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_decoder_size_hint(nullptr, 1), VOZIDU_BAD_ARGUMENT);

    // Two passes need an order, and it must be a permutation.
    const vozidu_settings two = make_settings(4, 0, 2);
    vozidu_encoder* e = nullptr;
    EXPECT_EQ(vozidu_encoder_create(&two, nullptr, &e), VOZIDU_BAD_ARGUMENT);
    uint8_t order[256];
    for (int i = 0; i < 256; i++) order[i] = static_cast<uint8_t>(255 - i);
    // The reversed order is a valid permutation until here. Entry 7 changes from 248 to 247, so
    // 247 occurs twice and 248 is missing.
    order[7] = order[8];
    EXPECT_EQ(vozidu_encoder_create(&two, order, &e), VOZIDU_BAD_ARGUMENT);

    // Input waits while output is pending (the header here), and none is
    // taken after the end of the stream.
    ASSERT_EQ(vozidu_encoder_create(nullptr, nullptr, &e), VOZIDU_OK);
    const uint8_t input[5] = {1, 2, 3, 4, 5};
    size_t used = 9;
    // No output space is allowed, as null with size 0, but the six header bytes are waiting and go
    // first. `used` must therefore drop from its marker 9 to 0.
    EXPECT_EQ(vozidu_encoder_compress(e, input, 5, &used, nullptr, 0, &size), VOZIDU_OUTPUT_FULL);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(vozidu_encoder_compress(e, input, 5, nullptr, buffer, sizeof buffer, &size), VOZIDU_BAD_ARGUMENT);
    // The call refused just before must have changed nothing: the header still comes out as 6
    // bytes, and all 5 input bytes are taken. They are held back until finish writes them as the
    // final block.
    EXPECT_EQ(vozidu_encoder_compress(e, input, 5, &used, buffer, sizeof buffer, &size), VOZIDU_OK);
    EXPECT_EQ(used, 5u);
    EXPECT_EQ(size, 6u);
    ASSERT_EQ(vozidu_encoder_finish(e, buffer, sizeof buffer, &size), VOZIDU_OK);
    EXPECT_EQ(Bytes(buffer, buffer + size), (Bytes{0, 0, 5, 1, 2, 3, 4, 5}));
    // Finishing again is harmless and yields no bytes, whereas offering more input after the end
    // is an error.
    EXPECT_EQ(vozidu_encoder_finish(e, buffer, sizeof buffer, &size), VOZIDU_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(vozidu_encoder_compress(e, input, 5, &used, buffer, sizeof buffer, &size), VOZIDU_BAD_ARGUMENT);
    vozidu_encoder_destroy(e);
    vozidu_encoder_destroy(nullptr);
    vozidu_decoder_destroy(nullptr);
    vozidu_counter_destroy(nullptr);
}

TEST(ApiLevels, EveryLevelIsValidAndOthersAreRefused) {
    for (int level = VOZIDU_MIN_LEVEL; level <= VOZIDU_MAX_LEVEL; level++) {
        SCOPED_TRACE(level);
        // Starting from -1 in each field means that a field the call failed to set would not pass
        // the check.
        vozidu_settings s = make_settings(-1, -1, -1);
        ASSERT_EQ(vozidu_settings_level(&s, level), VOZIDU_OK);
        EXPECT_EQ(vozidu_settings_check(&s), VOZIDU_OK);
    }
    // The default level must stream: one pass needs no count of the whole
    // input before the first output.
    vozidu_settings s;
    ASSERT_EQ(vozidu_settings_level(&s, VOZIDU_DEFAULT_LEVEL), VOZIDU_OK);
    EXPECT_EQ(s.passes, 1);

    for (int level : {VOZIDU_MIN_LEVEL - 1, VOZIDU_MAX_LEVEL + 1, -1, 1000}) {
        SCOPED_TRACE(level);
        // A refused level must leave the caller's settings as they were, so the struct starts with
        // a valid combination that can be recognised afterwards.
        vozidu_settings untouched = make_settings(5, 3, 2);
        EXPECT_EQ(vozidu_settings_level(&untouched, level), VOZIDU_BAD_ARGUMENT);
        EXPECT_EQ(name_of(untouched), name_of(make_settings(5, 3, 2)));
    }
    EXPECT_EQ(vozidu_settings_level(nullptr, VOZIDU_DEFAULT_LEVEL), VOZIDU_BAD_ARGUMENT);
}

// A level names settings by the input's size: one ladder per size class,
// the last (16 MiB and more) that of an unknown size too, which
// vozidu_settings_level and the defaults take.
TEST(ApiLevels, TheSizeChoosesTheLadder) {
    // Takes the sizes on both sides of each class border: 4 KiB, 64 KiB, 1 MiB and 16 MiB. Below
    // 16 MiB the settings are only checked for validity, so a ladder can be tuned without changing
    // this test.
    const uint64_t sizes[] = {0, 12, 4095, 4096, (64u << 10) - 1, 64u << 10, (1u << 20) - 1, 1u << 20, (16u << 20) - 1,
                              16u << 20, UINT64_MAX - 1};
    for (int level = VOZIDU_MIN_LEVEL; level <= VOZIDU_MAX_LEVEL; level++) {
        SCOPED_TRACE(level);
        vozidu_settings unknown = make_settings(-1, -1, -1), plain = make_settings(-1, -1, -1);
        ASSERT_EQ(vozidu_settings_level_sized(&unknown, level, VOZIDU_SIZE_UNKNOWN), VOZIDU_OK);
        ASSERT_EQ(vozidu_settings_level(&plain, level), VOZIDU_OK);
        EXPECT_EQ(name_of(plain), name_of(unknown));
        for (uint64_t size : sizes) {
            SCOPED_TRACE(size);
            vozidu_settings s = make_settings(-1, -1, -1);
            ASSERT_EQ(vozidu_settings_level_sized(&s, level, size), VOZIDU_OK);
            EXPECT_EQ(vozidu_settings_check(&s), VOZIDU_OK);
            if (size >= (16u << 20)) {
                EXPECT_EQ(name_of(s), name_of(unknown));
            }
        }
        vozidu_settings untouched = make_settings(5, 3, 2);
        // Adding the highest level puts every level of the loop out of range, given that the
        // lowest is at least 1.
        EXPECT_EQ(vozidu_settings_level_sized(&untouched, level + VOZIDU_MAX_LEVEL, 100), VOZIDU_BAD_ARGUMENT);
        EXPECT_EQ(name_of(untouched), name_of(make_settings(5, 3, 2)));
        EXPECT_EQ(vozidu_settings_level_sized(nullptr, level, 100), VOZIDU_BAD_ARGUMENT);
    }
    vozidu_settings defaults = make_settings(-1, -1, -1), level = make_settings(-1, -1, -1);
    vozidu_settings_default(&defaults);
    vozidu_settings_level(&level, VOZIDU_DEFAULT_LEVEL);
    EXPECT_EQ(name_of(defaults), name_of(level));
    vozidu_settings_default(nullptr);
    // No settings are the defaults.
    const Bytes data = vozidu::test::text_like(3000, 5);
    std::vector<uint8_t> stream;
    ASSERT_EQ(vozidu::encode_to_vector(nullptr, data.data(), data.size(), &stream), VOZIDU_OK);
    EXPECT_TRUE(stream == encode_api(defaults, data));
}

// A tiny input stays tiny at every level: no symbol order of two passes
// (256 bytes) for a few bytes of data.
TEST(ApiLevels, TinyInputsGetNoSymbolOrder) {
    const Bytes data = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'};
    for (int level = VOZIDU_MIN_LEVEL; level <= VOZIDU_MAX_LEVEL; level++) {
        SCOPED_TRACE(level);
        vozidu_settings s;
        ASSERT_EQ(vozidu_settings_level_sized(&s, level, data.size()), VOZIDU_OK);
        // For these 12 bytes the limit is 21. A symbol order would bring the stream to more than
        // 262 bytes, so any level that chose two passes here would fail.
        EXPECT_LE(encode_api(s, data).size(), data.size() + 9);  // a 6-byte header and the final block's 3
    }
}

TEST(ApiErrors, NamesAreDistinct) {
    std::vector<std::string> names;
    // Relies on the codes being consecutive, with VOZIDU_CHECK_FAILED the last; a code added after
    // it would need the loop's end moved.
    for (int e = VOZIDU_OK; e <= VOZIDU_CHECK_FAILED; e++) {
        names.push_back(vozidu_error_name(static_cast<vozidu_error>(e)));
        EXPECT_NE(names.back(), "unknown error");
    }
    // std::unique removes only neighbouring duplicates, so the names must be sorted first. It
    // returns the old end exactly when there was nothing to remove.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    EXPECT_STREQ(vozidu_error_name(static_cast<vozidu_error>(99)), "unknown error");
}

// Caps the address space at what the process maps already plus 16 MiB,
// less than one model table.
[[maybe_unused]] bool cap_address_space() {
    // The first number in statm is the size of the mapped address space in pages. With 25000 pages
    // the cap is 102400000 + 16777216 bytes.
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    const bool read = f != nullptr && std::fscanf(f, "%lu", &pages) == 1;
    if (f != nullptr) std::fclose(f);
    const rlim_t size = pages * 4096 + (16u << 20);
    // The hard limit is lowered as well, which an ordinary process cannot undo. This must run in a
    // child that ends afterwards, never in the test process itself.
    const rlimit limit{size, size};
    return read && setrlimit(RLIMIT_AS, &limit) == 0;
}

[[maybe_unused]] int create_encoder_capped() {
    // 100, and 101 in the function below, mean that the preparation failed. They become exit
    // statuses like the library's codes, and so cannot pass for VOZIDU_NO_MEMORY.
    if (!cap_address_space()) return 100;
    vozidu_encoder* e = nullptr;
    return vozidu_encoder_create(nullptr, nullptr, &e);
}

[[maybe_unused]] int accept_header_capped() {
    if (!cap_address_space()) return 100;
    vozidu_decoder* d = nullptr;
    // Creating the decoder has to succeed even under the cap, since its tables are allocated only
    // once a header has told which settings they serve.
    if (vozidu_decoder_create(&d) != VOZIDU_OK) return 101;
    const uint8_t header[] = {0xE9, 0x00, 0x02, 0x04, 0x00, 0x01};
    uint8_t out[16];
    size_t used, written;
    return vozidu_decoder_decompress(d, header, sizeof header, &used, out, sizeof out, &written);
}

// Creating an encoder and accepting a stream header both allocate the model
// tables; without room for them both report out of memory.
TEST(ApiErrors, OutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address space limit breaks the sanitizer";
#else
    // In this style the child starts the test program afresh instead of continuing a fork, so the
    // limit is set in a new process. std::_Exit then skips static destructors and exit handlers,
    // which would otherwise run under the cap.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(create_encoder_capped()), testing::ExitedWithCode(VOZIDU_NO_MEMORY), "");
    EXPECT_EXIT(std::_Exit(accept_header_capped()), testing::ExitedWithCode(VOZIDU_NO_MEMORY), "");
#endif
}

TEST(ApiDecoder, SettingsFromTheHeader) {
    vozidu_decoder* d = nullptr;
    ASSERT_EQ(vozidu_decoder_create(&d), VOZIDU_OK);
    vozidu_settings s{};
    // Before the sixth header byte the settings are not known, and asking for them reports
    // truncation. It is asked with no byte and again with five; the sixth byte alone makes them
    // available, before any symbol order has arrived.
    EXPECT_EQ(vozidu_decoder_settings(d, &s), VOZIDU_TRUNCATED);
    const uint8_t header[] = {0xE9, 0x00, 0x02, 0x05, 0x03, 0x02};
    uint8_t out[16];
    size_t used = 0, written = 0;
    ASSERT_EQ(vozidu_decoder_decompress(d, header, 5, &used, out, sizeof out, &written), VOZIDU_OK);
    EXPECT_EQ(vozidu_decoder_settings(d, &s), VOZIDU_TRUNCATED);
    ASSERT_EQ(vozidu_decoder_decompress(d, header + 5, 1, &used, out, sizeof out, &written), VOZIDU_OK);
    ASSERT_EQ(vozidu_decoder_settings(d, &s), VOZIDU_OK);
    EXPECT_EQ(s.context_length, 5);
    EXPECT_EQ(s.match_mode, 3);
    EXPECT_EQ(s.passes, 2);
    vozidu_decoder_destroy(d);

    ASSERT_EQ(vozidu_decoder_create(&d), VOZIDU_OK);
    const uint8_t foreign[] = {0xE9, 0x01};
    EXPECT_EQ(vozidu_decoder_decompress(d, foreign, 2, &used, out, sizeof out, &written), VOZIDU_UNKNOWN_FORMAT);
    EXPECT_EQ(vozidu_decoder_settings(d, &s), VOZIDU_UNKNOWN_FORMAT);
    // A failure sticks: the header offered now is valid, but the decoder repeats its first error
    // and takes nothing.
    EXPECT_EQ(vozidu_decoder_decompress(d, header, 6, &used, out, sizeof out, &written), VOZIDU_UNKNOWN_FORMAT);
    EXPECT_EQ(used, 0u);
    vozidu_decoder_destroy(d);
}

TEST(ApiThreads, TwoCodecsAtOnce) {
    // Each thread gets its own Job and touches no other, so no lock is needed.
    struct Job {
        vozidu_settings settings;
        Bytes data;
        Bytes expected;
        Bytes stream, restored;
    } jobs[] = {{make_settings(4, 3, 1), mixed_bytes(60000, 31), {}, {}, {}},
                {make_settings(2, 0, 2), mixed_bytes(50000, 32), {}, {}, {}}};
    // Computed before the threads start, because core_stream keeps its codec in a static variable.
    for (auto& j : jobs) j.expected = core_stream(j.settings, j.data);
    auto run = [](Job* j) {
        for (int round = 0; round < 3; round++) {
            j->stream = stream_encode(j->settings, j->data, {{4093}}, {{1000}});
            vozidu_error error;
            j->restored = stream_decode(j->stream, {{999}}, {{4096}}, &error);
            // Leaves the results of a failing round in the job instead of overwriting them, so the
            // comparisons after the joins see them.
            if (error != VOZIDU_OK || j->stream != j->expected || j->restored != j->data) return;
        }
    };
    std::thread a(run, &jobs[0]), b(run, &jobs[1]);
    // The jobs may be read only after both joins; until then the threads are still writing to
    // them.
    a.join();
    b.join();
    for (const auto& j : jobs) {
        EXPECT_EQ(j.stream, j.expected);
        EXPECT_EQ(j.restored, j.data);
    }
}

// The example program, piped through in both directions.
TEST(ApiExample, StreamCompressPipesBothWays) {
    const vozidu::test::TempDir dir;
    const std::string in = dir.file("in"), packed = dir.file("packed"), back = dir.file("back");
    const Bytes data = mixed_bytes(150000, 41);
    write_file(in, data);
    const std::string example = EXAMPLE_STREAM_COMPRESS;
    // The example gets plain redirections and no options, so it must work as a filter with the
    // default settings. Both runs have to succeed before their files are read.
    ASSERT_EQ(std::system((example + " < " + in + " > " + packed).c_str()), 0);
    ASSERT_EQ(std::system((example + " -d < " + packed + " > " + back).c_str()), 0);
    // No settings: the library's defaults, vzip's default level for a pipe.
    vozidu_settings defaults;
    vozidu_settings_default(&defaults);
    EXPECT_EQ(read_file(packed), encode_api(defaults, data));
    EXPECT_EQ(read_file(back), data);
    // A cut stream is refused with a failing exit status.
    Bytes cut = read_file(packed);
    // Half a stream keeps a valid header but has no final block. The error text is discarded,
    // since a failing exit status is the expected result.
    cut.resize(cut.size() / 2);
    write_file(packed, cut);
    EXPECT_NE(std::system((example + " -d < " + packed + " > " + back + " 2>/dev/null").c_str()), 0);
}

}  // namespace
