// The file framing: the data checksum against published values, the
// trailer's round trip and its refusals, the one-shot framed encoder, and
// the fixed program restoring a framed file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec_harness.h"
#include "vozidu/vozidu.hpp"
#include "test_data.h"

namespace {

using vozidu::test::Bytes;

// Bytes i * 7 mod 251: the input behind the longer reference values below.
Bytes pattern(size_t size) {
    Bytes out(size);
    for (size_t i = 0; i < size; i++) out[i] = static_cast<uint8_t>(i * 7 % 251);
    return out;
}

uint64_t checksum_of(const Bytes& data) {
    uint64_t value = 0;
    EXPECT_EQ(vozidu_checksum(data.data(), data.size(), &value), VOZIDU_OK);
    return value;
}

// The empty input and "abc" are the algorithm's published values; the
// others came from an independent implementation and cover the tail alone
// (37 bytes: one stripe, 8-, 4- and 1-byte steps) and many stripes.
TEST(Checksum, KnownAnswers) {
    EXPECT_EQ(checksum_of(Bytes{}), 0xEF46DB3751D8E999u);
    EXPECT_EQ(checksum_of(Bytes{'a', 'b', 'c'}), 0x44BC2CF5AD770999u);
    EXPECT_EQ(checksum_of(pattern(37)), 0x478890C607390313u);
    EXPECT_EQ(checksum_of(pattern(100)), 0xB7FE1D84B2F23A05u);
    EXPECT_EQ(checksum_of(pattern(1000)), 0x023FD2ED1FF957D5u);
}

// A running checksum gives the one-shot value however the data is cut,
// across every stripe boundary and the tail.
TEST(Checksum, PiecesGiveTheOneShotValue) {
    const Bytes data = vozidu::test::random_bytes(300, 5);
    const uint64_t whole = checksum_of(data);
    for (size_t piece : {1, 3, 31, 32, 33, 64, 299}) {
        vozidu_check check;
        vozidu_check_init(&check);
        for (size_t at = 0; at < data.size(); at += piece) {
            ASSERT_EQ(vozidu_check_update(&check, data.data() + at, std::min(piece, data.size() - at)),
                      VOZIDU_OK);
            // The value mid-way is that of the prefix, and asking changes nothing.
            const size_t fed = std::min(at + piece, data.size());
            ASSERT_EQ(vozidu_check_value(&check), checksum_of(Bytes(data.begin(), data.begin() + fed)));
        }
        EXPECT_EQ(vozidu_check_value(&check), whole) << "pieces of " << piece;
        EXPECT_EQ(check.length, data.size());
    }
}

TEST(Checksum, RefusesNullPointers) {
    vozidu_check check;
    vozidu_check_init(&check);
    uint64_t value;
    EXPECT_EQ(vozidu_check_update(nullptr, "a", 1), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_check_update(&check, nullptr, 1), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_check_update(&check, nullptr, 0), VOZIDU_OK);
    EXPECT_EQ(vozidu_checksum(nullptr, 1, &value), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_checksum("a", 1, nullptr), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_check_value(nullptr), 0u);
    vozidu_check_init(nullptr);
}

Bytes trailer_bytes(const vozidu_trailer& t) {
    Bytes out(VOZIDU_TRAILER_SIZE);
    EXPECT_EQ(vozidu_trailer_write(&t, out.data()), VOZIDU_OK);
    return out;
}

// The layout as docs/format.md gives it, byte for byte.
TEST(Trailer, LayoutAndRoundTrip) {
    const vozidu_trailer t{0x0102030405060708u, 0x1112131415161718u, 0xA1A2A3A4A5A6A7A8u};
    const Bytes bytes = trailer_bytes(t);
    const Bytes fields = {'V',  'Z',  'T',  '1',  0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17,
                          0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1};
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 28), fields);
    const uint32_t own = static_cast<uint32_t>(checksum_of(fields));
    EXPECT_EQ(Bytes(bytes.begin() + 28, bytes.end()),
              (Bytes{uint8_t(own), uint8_t(own >> 8), uint8_t(own >> 16), uint8_t(own >> 24)}));

    vozidu_trailer back{};
    ASSERT_EQ(vozidu_trailer_read(bytes.data(), bytes.size(), &back), VOZIDU_OK);
    EXPECT_EQ(back.data_size, t.data_size);
    EXPECT_EQ(back.stream_size, t.stream_size);
    EXPECT_EQ(back.check, t.check);
    // Bytes after the trailer (the next member) are not its business.
    Bytes longer = bytes;
    longer.push_back(0xE9);
    EXPECT_EQ(vozidu_trailer_read(longer.data(), longer.size(), &back), VOZIDU_OK);
}

// Every single flipped bit of a trailer is caught as damage, in the magic
// too.
TEST(Trailer, EveryFlippedBitIsRefused) {
    const Bytes good = trailer_bytes({123456, 7890, 0x5555AAAA5555AAAAu});
    for (size_t bit = 0; bit < good.size() * 8; bit++) {
        Bytes bad = good;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        vozidu_trailer t{};
        EXPECT_EQ(vozidu_trailer_read(bad.data(), bad.size(), &t), VOZIDU_CHECK_FAILED) << "bit " << bit;
    }
}

TEST(Trailer, CutTrailersAndOtherBytes) {
    const Bytes good = trailer_bytes({1, 2, 3});
    vozidu_trailer t{};
    for (size_t size = 1; size < good.size(); size++) {
        EXPECT_EQ(vozidu_trailer_read(good.data(), size, &t), VOZIDU_TRUNCATED) << size << " bytes";
    }
    const struct {
        Bytes bytes;
        const char* what;
    } others[] = {
        {Bytes{}, "nothing"},
        {Bytes(VOZIDU_TRAILER_SIZE, 0), "zero padding"},
        {vozidu::test::HEADER_C4_P1, "a stream header"},
        {Bytes{'V', 'Z', 'X'}, "a magic that goes wrong early"},
    };
    for (const auto& other : others) {
        EXPECT_EQ(vozidu_trailer_read(other.bytes.data(), other.bytes.size(), &t), VOZIDU_UNKNOWN_FORMAT)
            << other.what;
    }
    EXPECT_EQ(vozidu_trailer_read(nullptr, 0, &t), VOZIDU_UNKNOWN_FORMAT);
    EXPECT_EQ(vozidu_trailer_read(nullptr, 1, &t), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_trailer_read(good.data(), good.size(), nullptr), VOZIDU_BAD_ARGUMENT);
    uint8_t out[VOZIDU_TRAILER_SIZE];
    EXPECT_EQ(vozidu_trailer_write(nullptr, out), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_trailer_write(&t, nullptr), VOZIDU_BAD_ARGUMENT);
}

TEST(Trailer, VerifyComparesEveryField) {
    const vozidu_trailer t{10, 20, 30};
    EXPECT_EQ(vozidu_trailer_verify(&t, 10, 20, 30), VOZIDU_OK);
    EXPECT_EQ(vozidu_trailer_verify(&t, 11, 20, 30), VOZIDU_CHECK_FAILED);
    EXPECT_EQ(vozidu_trailer_verify(&t, 10, 21, 30), VOZIDU_CHECK_FAILED);
    EXPECT_EQ(vozidu_trailer_verify(&t, 10, 20, 31), VOZIDU_CHECK_FAILED);
    EXPECT_EQ(vozidu_trailer_verify(nullptr, 10, 20, 30), VOZIDU_BAD_ARGUMENT);
}

// A framed file is the plain stream followed by the trailer of its data,
// whatever the thread count.
TEST(FramedEncode, StreamThenTrailer) {
    const Bytes data = vozidu::test::text_like(200000, 9);
    const vozidu_settings s{3, 1, 2};
    const Bytes stream = vozidu::test::encode_api(s, data);
    for (int threads : {1, 4}) {
        Bytes framed(vozidu_encode_framed_bound(data.size(), &s));
        size_t size = 0;
        ASSERT_EQ(vozidu_encode_framed(&s, threads, data.data(), data.size(), framed.data(), framed.size(), &size),
                  VOZIDU_OK);
        ASSERT_EQ(size, stream.size() + VOZIDU_TRAILER_SIZE);
        EXPECT_TRUE(std::equal(stream.begin(), stream.end(), framed.begin()));
        vozidu_trailer t{};
        ASSERT_EQ(vozidu_trailer_read(framed.data() + stream.size(), VOZIDU_TRAILER_SIZE, &t), VOZIDU_OK);
        EXPECT_EQ(vozidu_trailer_verify(&t, data.size(), stream.size(), checksum_of(data)), VOZIDU_OK);

        // One byte short of room for the trailer.
        size_t short_size = 0;
        EXPECT_EQ(vozidu_encode_framed(&s, threads, data.data(), data.size(), framed.data(), size - 1,
                                       &short_size),
                  VOZIDU_OUTPUT_FULL);
    }
    size_t size = 0;
    Bytes empty(vozidu_encode_framed_bound(0, nullptr));
    ASSERT_EQ(vozidu_encode_framed(nullptr, 1, nullptr, 0, empty.data(), empty.size(), &size), VOZIDU_OK);
    EXPECT_EQ(size, vozidu::test::encode_api(vozidu_settings{4, 0, 1}, Bytes{}).size() + VOZIDU_TRAILER_SIZE);
    EXPECT_EQ(vozidu_encode_framed_bound(SIZE_MAX, nullptr), 0u);
    EXPECT_EQ(vozidu_encode_framed(nullptr, 1, nullptr, 0, empty.data(), empty.size(), nullptr),
              VOZIDU_BAD_ARGUMENT);
}

// A framed file of `data`, made by the one-shot encoder.
Bytes framed_of(const Bytes& data, const vozidu_settings& s = vozidu_settings{4, 0, 1}) {
    Bytes out(vozidu_encode_framed_bound(data.size(), &s));
    size_t size = 0;
    EXPECT_EQ(vozidu_encode_framed(&s, 1, data.data(), data.size(), out.data(), out.size(), &size), VOZIDU_OK);
    out.resize(size);
    return out;
}

struct ReadResult {
    vozidu_error error = VOZIDU_OK;  // the first fault, or finish's verdict
    Bytes data;
    vozidu_reader_info info{};
    size_t unused = 0;  // file bytes never taken
};

// Reads `file` through a reader on `threads` threads, `piece` file bytes
// and `out_piece` data bytes at a time.
ReadResult read_framed(const Bytes& file, size_t piece, size_t out_piece, int threads = 1) {
    ReadResult result;
    vozidu_reader* r = nullptr;
    EXPECT_EQ(vozidu_reader_create(&r), VOZIDU_OK);
    EXPECT_EQ(vozidu_reader_set_threads(r, threads), VOZIDU_OK);
    EXPECT_EQ(vozidu_reader_size_hint(r, file.size()), VOZIDU_OK);
    Bytes out(out_piece);
    size_t at = 0;
    vozidu_error error = VOZIDU_OK;
    while (at < file.size() && error == VOZIDU_OK) {
        const size_t n = std::min(piece, file.size() - at);
        size_t taken = 0;
        do {
            size_t used, written;
            error = vozidu_reader_decompress(r, file.data() + at + taken, n - taken, &used, out.data(), out.size(),
                                             &written);
            result.data.insert(result.data.end(), out.begin(), out.begin() + written);
            taken += used;
        } while (error == VOZIDU_OUTPUT_FULL);
        at += taken;
        if (error == VOZIDU_OK && taken < n) break;  // stopped at trailing data
    }
    result.unused = file.size() - at;
    while (error == VOZIDU_OK || error == VOZIDU_OUTPUT_FULL) {
        size_t written;
        error = vozidu_reader_finish(r, out.data(), out.size(), &written);
        result.data.insert(result.data.end(), out.begin(), out.begin() + written);
        if (error == VOZIDU_OK) break;
    }
    result.error = error;
    vozidu_reader_info_get(r, &result.info);
    vozidu_reader_destroy(r);
    return result;
}

// Every kind of file vzip may meet, each read whole and in small pieces:
// the data restored, members counted and checked, trailing data flagged.
TEST(Reader, MembersPaddingAndTrailingData) {
    const Bytes a = vozidu::test::text_like(30000, 1);
    const Bytes b = vozidu::test::random_bytes(5000, 2);
    const Bytes fa = framed_of(a), fb = framed_of(b, vozidu_settings{2, 1, 2});
    const Bytes ba = vozidu::test::encode_api(vozidu_settings{4, 0, 1}, a);
    const Bytes bb = vozidu::test::encode_api(vozidu_settings{2, 1, 2}, b);
    const Bytes ab = vozidu::test::concat({a, b});
    const Bytes zeros(1000, 0);
    const Bytes garbage = {'j', 'u', 'n', 'k'};
    const Bytes empty_framed = framed_of(Bytes{});
    const Bytes trailer_of_a(fa.end() - VOZIDU_TRAILER_SIZE, fa.end());
    Bytes damaged_trailer = trailer_of_a;
    damaged_trailer[VOZIDU_TRAILER_SIZE - 1] ^= 1;
    const struct Case {
        const char* name;
        Bytes file;
        Bytes data;
        uint64_t members, checked;
        int mixed, trailing;
        int zeros = 0;  // the trailing data are zero bytes after a bare member
    } cases[] = {
        {"bare", ba, a, 1, 0, 0, 0},
        {"framed", fa, a, 1, 1, 0, 0},
        {"framed, framed", vozidu::test::concat({fa, fb}), ab, 2, 2, 1, 0},
        {"bare, framed", vozidu::test::concat({ba, fb}), ab, 2, 1, 1, 0},
        {"framed, bare", vozidu::test::concat({fa, bb}), ab, 2, 1, 1, 0},
        {"bare, bare", vozidu::test::concat({ba, ba}), vozidu::test::concat({a, a}), 2, 0, 0, 0},
        {"empty framed", empty_framed, Bytes{}, 1, 1, 0, 0},
        {"framed, padding", vozidu::test::concat({fa, zeros}), a, 1, 1, 0, 0},
        // Zeros after a bare member may be its zeroed end: trailing data.
        {"bare, padding", vozidu::test::concat({ba, zeros}), a, 1, 0, 0, 1, 1},
        {"framed, bare, framed, padding", vozidu::test::concat({fa, bb, fb, zeros}), vozidu::test::concat({a, b, b}),
         3, 2, 1, 0},
        {"framed, garbage", vozidu::test::concat({fa, garbage}), a, 1, 1, 0, 1},
        {"bare, garbage", vozidu::test::concat({ba, garbage}), a, 1, 0, 0, 1},
        {"padding, garbage", vozidu::test::concat({fa, zeros, garbage}), a, 1, 1, 0, 1},
        {"framed, no stream", vozidu::test::concat({fa, Bytes{0xE9, 7, 7, 7, 7, 7, 7}}), a, 1, 1, 0, 1},
        {"framed, cut header", vozidu::test::concat({fa, Bytes{0xE9, 0}}), a, 1, 1, 0, 1},
        {"bare, the start of the trailer's magic", vozidu::test::concat({ba, Bytes{'V', 'Z', 'Q'}}), a, 1, 0, 0, 1},
        {"bare, long garbage", vozidu::test::concat({ba, Bytes(100, 'x')}), a, 1, 0, 0, 1},
        // Trailing data is searched for a trailer only after a member
        // without one.
        {"framed, garbage, trailer", vozidu::test::concat({fa, garbage, trailer_of_a}), a, 1, 1, 0, 1},
    };
    for (const Case& c : cases) {
        for (const auto& [piece, out_piece] : {std::pair<size_t, size_t>{1 << 20, 1 << 20}, {7, 1}, {1, 4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const ReadResult r = read_framed(c.file, piece, out_piece);
            EXPECT_EQ(r.error, VOZIDU_OK) << vozidu_error_name(r.error);
            EXPECT_TRUE(r.data == c.data);
            EXPECT_EQ(r.info.members, c.members);
            EXPECT_EQ(r.info.checked, c.checked);
            EXPECT_EQ(r.info.mixed_settings, c.mixed);
            EXPECT_EQ(r.info.trailing, c.trailing);
            EXPECT_EQ(r.info.unchecked_zeros, c.zeros);
            EXPECT_EQ(r.info.data_size, c.data.size());
            if (!c.trailing) {
                EXPECT_EQ(r.info.file_size, c.file.size());
            }
        }
    }
    const ReadResult two = read_framed(vozidu::test::concat({ba, fb}), 1 << 20, 1 << 20);
    EXPECT_EQ(two.info.settings.context_length, 4);
    EXPECT_EQ(two.info.settings.passes, 1);
}

// Damage that the stream alone would let through, and cut files. Each is a
// fault after the data of the member were handed out.
TEST(Reader, DamageAndCutsAreFaults) {
    const Bytes a = vozidu::test::random_bytes(3000, 4);  // stored blocks: a flipped bit decodes
    const Bytes fa = framed_of(a);
    const size_t stream_size = fa.size() - VOZIDU_TRAILER_SIZE;
    auto flipped = [&](size_t at) {
        Bytes f = fa;
        f[at] ^= 0x10;
        return f;
    };
    vozidu_trailer wrong_stream_size{a.size(), stream_size + 1, 0};
    vozidu_checksum(a.data(), a.size(), &wrong_stream_size.check);
    Bytes lying = Bytes(fa.begin(), fa.begin() + stream_size);
    lying.resize(fa.size());
    vozidu_trailer_write(&wrong_stream_size, lying.data() + stream_size);
    // What a damaged block header that reads as an empty final block leaves:
    // a stream that ends early, the rest of its bytes, then its trailer.
    const Bytes trailer(fa.end() - VOZIDU_TRAILER_SIZE, fa.end());
    const Bytes ended_early = vozidu::test::concat({vozidu::test::encode_api(vozidu_settings{4, 0, 1},
                                                                              Bytes(a.begin(), a.end() - 8)),
                                                     Bytes(a.end() - 8, a.end()), trailer});
    const Bytes bare = vozidu::test::encode_api(vozidu_settings{4, 0, 1}, a);
    Bytes damaged_trailer = trailer;
    damaged_trailer[VOZIDU_TRAILER_SIZE - 1] ^= 1;
    Bytes zeroed_in_magic = fa;
    std::fill(zeroed_in_magic.begin() + stream_size + 2, zeroed_in_magic.end(), 0);
    const struct Case {
        const char* name;
        Bytes file;
        vozidu_error error;
    } cases[] = {
        {"a stream that ends early", ended_early, VOZIDU_CHECK_FAILED},
        {"a stream that ends early, then padding", vozidu::test::concat({ended_early, Bytes(40, 0)}),
         VOZIDU_CHECK_FAILED},
        // A trailer's magic after a bare member: it was a framed file.
        {"bare, garbage, damaged trailer", vozidu::test::concat({bare, Bytes{'j', 'u', 'n', 'k'}, damaged_trailer}),
         VOZIDU_CHECK_FAILED},
        {"a trailer zeroed from inside its magic", zeroed_in_magic, VOZIDU_CHECK_FAILED},
        {"the same, cut", Bytes(zeroed_in_magic.begin(), zeroed_in_magic.end() - 20), VOZIDU_CHECK_FAILED},
        // Zeros after a bare member, in a file with trailers: its zeroed end.
        {"framed, bare, zeros", vozidu::test::concat({fa, bare, Bytes(40, 0)}), VOZIDU_CHECK_FAILED},
        {"a data byte of the final block", flipped(stream_size - 1), VOZIDU_CHECK_FAILED},
        {"the trailer's data size", flipped(stream_size + 4), VOZIDU_CHECK_FAILED},
        {"the trailer's checksum", flipped(stream_size + 20), VOZIDU_CHECK_FAILED},
        {"a sound trailer that lies", lying, VOZIDU_CHECK_FAILED},
        {"cut in the trailer", Bytes(fa.begin(), fa.end() - 1), VOZIDU_TRUNCATED},
        {"cut after the trailer's first byte", Bytes(fa.begin(), fa.begin() + stream_size + 1), VOZIDU_TRUNCATED},
        {"cut in the stream", Bytes(fa.begin(), fa.begin() + stream_size / 2), VOZIDU_TRUNCATED},
        {"a second member cut", vozidu::test::concat({fa, Bytes(fa.begin(), fa.begin() + 100)}), VOZIDU_TRUNCATED},
        {"no stream", Bytes{'h', 'e', 'l', 'l', 'o'}, VOZIDU_UNKNOWN_FORMAT},
        {"empty", Bytes{}, VOZIDU_UNKNOWN_FORMAT},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t{1} << 20, size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const ReadResult r = read_framed(c.file, piece, 100);
            EXPECT_EQ(r.error, c.error) << vozidu_error_name(r.error);
        }
    }
    // Any one flipped bit of the trailer, the magic's included: each bit of
    // the magic, one bit of every other byte.
    for (size_t bit = 0; bit < VOZIDU_TRAILER_SIZE * 8; bit += bit < 32 ? 1 : 9) {
        Bytes bad = fa;
        bad[stream_size + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        const ReadResult r = read_framed(bad, 1 << 20, 1 << 20);
        EXPECT_EQ(r.error, VOZIDU_CHECK_FAILED) << "bit " << bit << ": " << vozidu_error_name(r.error);
    }
}

// The decoder's second thread takes input ahead of the bytes it hands out;
// the reader must still find each stream's end, and so its trailer, where
// one thread finds it.
TEST(Reader, MembersOnTwoThreads) {
    const Bytes a = vozidu::test::text_like(700000, 31), b = vozidu::test::text_like(400000, 32);
    const Bytes file = vozidu::test::concat({framed_of(a), framed_of(b), Bytes(100, 0)});
    for (size_t piece : {size_t{1} << 16, size_t{100000}}) {
        SCOPED_TRACE(piece);
        const ReadResult r = read_framed(file, piece, 1 << 16, 2);
        EXPECT_EQ(r.error, VOZIDU_OK) << vozidu_error_name(r.error);
        EXPECT_TRUE(r.data == vozidu::test::concat({a, b}));
        EXPECT_EQ(r.info.members, 2u);
        EXPECT_EQ(r.info.checked, 2u);
    }
}

// The damage of everyday use: zeroed ends, final blocks grown into the
// trailer, deleted bytes and every flipped bit of a small file. None may
// restore as a whole file with wrong data. Only a zeroed end may restore
// with zeros after the stream, flagged, since a bare stream with padding
// looks the same; a strict reader (vozidu_decode_framed) refuses even that.
TEST(Reader, EverydayDamageIsNeverSuccess) {
    using vozidu::test::Damage;
    const struct Sample {
        const char* name;
        Bytes data;
        vozidu_settings settings;
        size_t zeroed, deleted;
        bool flips;
    } samples[] = {
        {"100 random bytes", vozidu::test::random_bytes(100, 41), {4, 0, 1}, 141, 141, true},
        {"text", vozidu::test::text_like(3000, 42), {4, 0, 1}, 200, 64, false},
        {"text, two passes, match model", vozidu::test::text_like(3000, 43), {5, 1, 2}, 200, 64, false},
    };
    for (const Sample& sample : samples) {
        const Bytes file = framed_of(sample.data, sample.settings);
        const auto copies =
            vozidu::test::damaged_copies(file, file.size() - VOZIDU_TRAILER_SIZE, sample.zeroed, sample.deleted,
                                         sample.flips);
        ASSERT_GT(copies.size(), sample.zeroed + 32);
        for (const vozidu::test::DamagedCopy& copy : copies) {
            SCOPED_TRACE(std::string(sample.name) + ": " + copy.what);
            const ReadResult r = read_framed(copy.file, 1 << 20, 1 << 20);
            if (r.error == VOZIDU_OK) {
                EXPECT_NE(copy.damage, Damage::grown_final_block);
                if (r.info.unchecked_zeros) {
                    EXPECT_EQ(copy.damage, Damage::zeroed_end);
                } else {
                    EXPECT_TRUE(r.data == sample.data);
                }
            }
            Bytes out(1 << 20);
            size_t size = 0;
            const vozidu_error error =
                vozidu_decode_framed(copy.file.data(), copy.file.size(), out.data(), out.size(), &size, nullptr);
            if (error == VOZIDU_OK) {
                EXPECT_TRUE(Bytes(out.begin(), out.begin() + size) == sample.data);
            }
        }
    }
}

// The one-shot framed decode and the C++ layer's decode_to_vector on top of
// the same reader: every trailer verified, trailing data ignored only after
// a member whose trailer held. The bare one-shot decode reads the first
// stream and stops, as its contract says.
TEST(FramedDecode, OneShotAndVector) {
    const Bytes a = vozidu::test::random_bytes(3000, 51);
    const Bytes fa = framed_of(a);
    const Bytes bare = vozidu::test::encode_api(vozidu_settings{4, 0, 1}, a);
    Bytes flipped = fa;
    flipped[fa.size() - VOZIDU_TRAILER_SIZE - 10] ^= 1;  // a data byte of the final block
    const Bytes junk = {'j', 'u', 'n', 'k'}, zeros(100, 0);
    const struct Case {
        const char* name;
        Bytes file;
        vozidu_error error;
        uint64_t members, checked;
    } cases[] = {
        {"bare", bare, VOZIDU_OK, 1, 0},
        {"framed", fa, VOZIDU_OK, 1, 1},
        {"framed, bare", vozidu::test::concat({fa, bare}), VOZIDU_OK, 2, 1},
        {"framed, junk", vozidu::test::concat({fa, junk}), VOZIDU_OK, 1, 1},
        {"framed, padding", vozidu::test::concat({fa, zeros}), VOZIDU_OK, 1, 1},
        {"bare, junk", vozidu::test::concat({bare, junk}), VOZIDU_DAMAGED, 1, 0},
        {"bare, zeros", vozidu::test::concat({bare, zeros}), VOZIDU_DAMAGED, 1, 0},
        {"a flipped data bit", flipped, VOZIDU_CHECK_FAILED, 0, 0},
        {"cut", Bytes(fa.begin(), fa.end() - 1), VOZIDU_TRUNCATED, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes expected = c.members == 2 ? vozidu::test::concat({a, a}) : a;
        if (c.error == VOZIDU_CHECK_FAILED) expected[a.size() - 10] ^= 1;  // restored, then refused
        Bytes out(expected.size() + 10);
        size_t size = 0;
        vozidu_reader_info info{};
        EXPECT_EQ(vozidu_decode_framed(c.file.data(), c.file.size(), out.data(), out.size(), &size, &info), c.error);
        EXPECT_TRUE(Bytes(out.begin(), out.begin() + size) == expected);
        EXPECT_EQ(info.members, c.members);
        EXPECT_EQ(info.checked, c.checked);
        Bytes vector;
        EXPECT_EQ(vozidu::decode_to_vector(c.file.data(), c.file.size(), &vector), c.error);
        EXPECT_TRUE(vector == expected);
    }
    Bytes out(a.size());
    size_t size = 0;
    EXPECT_EQ(vozidu_decode(flipped.data(), flipped.size(), out.data(), out.size(), &size), VOZIDU_OK);
    EXPECT_EQ(vozidu_decode_framed(fa.data(), fa.size(), out.data(), a.size() - 1, &size, nullptr),
              VOZIDU_OUTPUT_FULL);
    EXPECT_EQ(size, a.size() - 1);
    EXPECT_EQ(vozidu_decode_framed(fa.data(), fa.size(), out.data(), out.size(), nullptr, nullptr),
              VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_decode_framed(nullptr, 1, out.data(), out.size(), &size, nullptr), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_decode_framed(nullptr, 0, nullptr, 0, &size, nullptr), VOZIDU_UNKNOWN_FORMAT);
}

TEST(Reader, RefusesBadCalls) {
    vozidu_reader* r = nullptr;
    size_t used, written;
    uint8_t buffer[8];
    vozidu_reader_info info;
    EXPECT_EQ(vozidu_reader_create(nullptr), VOZIDU_BAD_ARGUMENT);
    ASSERT_EQ(vozidu_reader_create(&r), VOZIDU_OK);
    EXPECT_EQ(vozidu_reader_set_threads(r, -1), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_reader_decompress(r, nullptr, 1, &used, buffer, sizeof buffer, &written), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_reader_decompress(r, buffer, 0, nullptr, buffer, sizeof buffer, &written),
              VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_reader_decompress(r, buffer, 0, &used, buffer, sizeof buffer, &written), VOZIDU_OK);
    EXPECT_EQ(vozidu_reader_set_threads(r, 2), VOZIDU_BAD_ARGUMENT);  // after input
    EXPECT_EQ(vozidu_reader_set_strict(r, 1), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_reader_set_strict(nullptr, 1), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_reader_size_hint(r, 2), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_reader_finish(r, nullptr, 1, &written), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_reader_info_get(r, nullptr), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_reader_info_get(nullptr, &info), VOZIDU_BAD_ARGUMENT);
    vozidu_reader_destroy(r);
    vozidu_reader_destroy(nullptr);
}

// The fixed program reads the stream of a framed file. When a sound trailer
// follows it, the data must match it: a mismatch fails with one line and
// leaves an existing output as it was. Other bytes after the stream are not
// read, so a damaged trailer, or junk, changes nothing.
TEST(FramedEncode, FixedProgramChecksASoundTrailer) {
    const vozidu::test::TempDir dir;
    const Bytes data = vozidu::test::text_like(50000, 3);
    const Bytes framed = framed_of(data, vozidu_settings{4, 2, 2});
    const size_t stream_size = framed.size() - VOZIDU_TRAILER_SIZE;
    const Bytes stream(framed.begin(), framed.begin() + stream_size);
    Bytes flipped = framed, damaged_trailer = framed;
    flipped[stream_size - 1] ^= 1;  // the last data byte
    damaged_trailer[framed.size() - 1] ^= 1;
    vozidu_trailer lie{data.size(), stream_size + 1, 0};
    vozidu_checksum(data.data(), data.size(), &lie.check);
    Bytes lying = framed;
    vozidu_trailer_write(&lie, lying.data() + stream_size);
    const struct Case {
        const char* name;
        Bytes file;
        bool fails;
    } cases[] = {
        {"framed", framed, false},
        {"framed, then junk", vozidu::test::concat({framed, Bytes(5, 'x')}), false},
        {"a damaged trailer", damaged_trailer, false},
        {"junk after the stream", vozidu::test::concat({stream, Bytes(40, 'x')}), false},
        {"a flipped data bit", flipped, true},
        {"a sound trailer that lies", lying, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vozidu::test::write_file(dir.file("in.vz"), c.file);
        vozidu::test::write_file(dir.file("out"), Bytes{'o', 'l', 'd'});
        const vozidu::test::ProgramRun run =
            vozidu::test::run_program("-d '" + dir.file("in.vz") + "' '" + dir.file("out") + "'");
        if (c.fails) {
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(run.lines, std::vector<std::string>{"input file fails its check"});
            EXPECT_TRUE(vozidu::test::read_file(dir.file("out")) == (Bytes{'o', 'l', 'd'}));
        } else {
            EXPECT_EQ(run.exit_code, 0);
            ASSERT_EQ(run.lines.size(), 4u);
            EXPECT_EQ(run.lines[0], std::to_string(stream_size) + " Bytes decoded to " + std::to_string(data.size()) +
                                        " Bytes");
            EXPECT_TRUE(vozidu::test::read_file(dir.file("out")) == data);
        }
    }
}

}  // namespace
