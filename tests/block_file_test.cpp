// Block files through the library: written on any number of threads to the
// same bytes, restored in full by the file reader from any pieces, only the
// notice by a reader of one stream, and every kind of damage refused with
// the block where it was found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec_harness.h"
#include "common/byte_order.h"
#include "test_data.h"

namespace {

using vozidu::test::Bytes;

constexpr uint64_t SMALL_BLOCK = VOZIDU_MIN_BLOCK_SIZE;

vozidu_settings level(int n) {
    vozidu_settings s;
    vozidu_settings_level(&s, n);
    return s;
}

Bytes write_blocks(const Bytes& data, const vozidu_settings& s, uint64_t block_size, int threads = 1) {
    Bytes out(vozidu_encode_blocks_bound(data.size(), &s, block_size));
    size_t size = 0;
    EXPECT_EQ(vozidu_encode_blocks(&s, block_size, threads, data.data(), data.size(), out.data(), out.size(), &size),
              VOZIDU_OK);
    out.resize(size);
    return out;
}

// The streaming encoder in pieces of `in_piece` in and `out_piece` out,
// with a memory bound.
Bytes write_blocks_streaming(const Bytes& data, const vozidu_settings& s, uint64_t block_size, int threads,
                             uint64_t memory_limit, size_t in_piece, size_t out_piece) {
    vozidu_encoder* e = nullptr;
    EXPECT_EQ(vozidu_encoder_create_blocks(&s, block_size, &e), VOZIDU_OK);
    EXPECT_EQ(vozidu_encoder_set_threads(e, threads), VOZIDU_OK);
    EXPECT_EQ(vozidu_encoder_set_memory_limit(e, memory_limit), VOZIDU_OK);
    Bytes out, piece(out_piece);
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t n = std::min(in_piece, data.size() - pos);
        size_t taken = 0;
        vozidu_error error;
        do {
            size_t used = 0, written = 0;
            error = vozidu_encoder_compress(e, data.data() + pos + taken, n - taken, &used, piece.data(), piece.size(),
                                            &written);
            out.insert(out.end(), piece.begin(), piece.begin() + written);
            taken += used;
        } while (error == VOZIDU_OUTPUT_FULL);
        EXPECT_EQ(error, VOZIDU_OK);
        pos += taken;
    }
    vozidu_error error;
    do {
        size_t written = 0;
        error = vozidu_encoder_finish(e, piece.data(), piece.size(), &written);
        out.insert(out.end(), piece.begin(), piece.begin() + written);
    } while (error == VOZIDU_OUTPUT_FULL);
    EXPECT_EQ(error, VOZIDU_OK);
    vozidu_encoder_destroy(e);
    return out;
}

struct Restored {
    vozidu_error error = VOZIDU_OK;
    Bytes data;
    vozidu_reader_info info{};
};

// The file reader over `file` in pieces (0: whole), as a pipe feeds it.
Restored read_blocks(const Bytes& file, int threads = 1, size_t in_piece = 0, size_t out_piece = 1 << 16,
                     uint64_t first_block = 0, uint64_t offset = 0) {
    vozidu_reader* r = nullptr;
    EXPECT_EQ(vozidu_reader_create(&r), VOZIDU_OK);
    EXPECT_EQ(vozidu_reader_set_threads(r, threads), VOZIDU_OK);
    if (offset != 0) {
        EXPECT_EQ(vozidu_reader_start_at_block(r, first_block, offset), VOZIDU_OK);
    }
    Restored result;
    Bytes piece(out_piece);
    size_t pos = 0;
    vozidu_error error = VOZIDU_OK;
    while (error == VOZIDU_OK && pos < file.size()) {
        const size_t n = in_piece == 0 ? file.size() - pos : std::min(in_piece, file.size() - pos);
        size_t taken = 0;
        do {
            size_t used = 0, written = 0;
            error = vozidu_reader_decompress(r, file.data() + pos + taken, n - taken, &used, piece.data(),
                                             piece.size(), &written);
            result.data.insert(result.data.end(), piece.begin(), piece.begin() + written);
            taken += used;
        } while (error == VOZIDU_OUTPUT_FULL);
        pos += taken;
        if (taken < n) break;  // stopped at trailing data
    }
    while (error == VOZIDU_OK || error == VOZIDU_OUTPUT_FULL) {
        size_t written = 0;
        error = vozidu_reader_finish(r, piece.data(), piece.size(), &written);
        result.data.insert(result.data.end(), piece.begin(), piece.begin() + written);
        if (error == VOZIDU_OK) break;
    }
    result.error = error;
    vozidu_reader_info_get(r, &result.info);
    vozidu_reader_destroy(r);
    return result;
}

std::string notice_text() {
    const uint8_t* bytes = nullptr;
    const size_t size = vozidu_block_notice(&bytes);
    Bytes text(size);
    size_t out = 0;
    EXPECT_EQ(vozidu_decode(bytes, size, text.data(), text.size(), &out), VOZIDU_OK);
    return std::string(text.begin(), text.begin() + out);
}

// The index at the end of `file`, and its entries.
std::vector<vozidu_block_entry> index_of(const Bytes& file, vozidu_block_index* index) {
    uint64_t size = 0;
    EXPECT_EQ(vozidu_block_index_size(file.data(), file.size(), &size), VOZIDU_OK);
    std::vector<vozidu_block_entry> entries(4096);
    EXPECT_EQ(vozidu_block_index_read(file.data() + file.size() - size, size, index, entries.data(), entries.size()),
              VOZIDU_OK);
    entries.resize(index->blocks);
    return entries;
}

// Writes a new check over the index at file[at..end), so that a changed
// field is taken as the index's own.
void reseal_index(Bytes& file, size_t at) {
    const size_t size = file.size() - at;
    uint8_t* index = file.data() + at;
    uint64_t check = 0;
    vozidu_checksum(index, size - 4, &check);
    vozidu::store_le32(index + size - 4, static_cast<uint32_t>(check));
}

TEST(BlockFile, RoundTripsAroundBlockBoundariesOnEveryThreadCount) {
    const uint64_t b = SMALL_BLOCK;
    for (const vozidu_settings& s : {level(1), level(7), vozidu_settings{3, 1, 1}}) {
        for (size_t size : {size_t{0}, size_t{1}, size_t{b - 1}, size_t{b}, size_t{b + 1}, size_t{7 * b + 5}}) {
            Bytes input = vozidu::test::mixed_kinds(size + 1, size);
            input.resize(size);
            const Bytes file = write_blocks(input, s, b);
            SCOPED_TRACE("size " + std::to_string(size) + " -c" + std::to_string(s.context_length) + " -m" +
                         std::to_string(s.match_mode) + " -p" + std::to_string(s.passes));
            for (int threads : {2, 3, 0}) EXPECT_EQ(write_blocks(input, s, b, threads), file) << threads;
            for (int threads : {1, 4}) {
                const Restored r = read_blocks(file, threads);
                ASSERT_EQ(r.error, VOZIDU_OK) << threads;
                EXPECT_EQ(r.data, input);
                EXPECT_TRUE(r.info.block_file);
                EXPECT_EQ(r.info.members, (size + b - 1) / b);
                EXPECT_EQ(r.info.checked, r.info.members);
                EXPECT_EQ(r.info.data_size, size);
                EXPECT_EQ(r.info.file_size, file.size());
            }
            vozidu_block_index index;
            index_of(file, &index);
            EXPECT_EQ(index.blocks, (size + b - 1) / b);
            EXPECT_EQ(index.data_size, size);
            EXPECT_EQ(index.index_offset + index.index_size, file.size());
        }
    }
}

// The streaming encoder and reader in small pieces, with and without a
// memory bound, write and read the same file as in one piece: what a pipe
// gives.
TEST(BlockFile, PiecesAndMemoryBoundsChangeNothing) {
    const vozidu_settings s = level(9);
    const Bytes input = vozidu::test::mixed_kinds(2000, 3);
    const Bytes file = write_blocks(input, s, 2 * SMALL_BLOCK);
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{400} << 20}) {
        EXPECT_EQ(write_blocks_streaming(input, s, 2 * SMALL_BLOCK, 3, limit, 777, 100), file) << limit;
    }
    for (size_t in_piece : {size_t{1}, size_t{29}, size_t{4096}}) {
        const Restored r = read_blocks(file, 3, in_piece, 61);
        ASSERT_EQ(r.error, VOZIDU_OK) << in_piece;
        EXPECT_EQ(r.data, input);
    }
}

// A reader of one stream restores the notice and nothing of the data.
TEST(BlockFile, OneStreamReaderRestoresTheNotice) {
    const Bytes input = vozidu::test::text_like(5000, 1);
    const Bytes file = write_blocks(input, level(6), SMALL_BLOCK);
    Bytes out(1 << 16);
    size_t size = 0;
    ASSERT_EQ(vozidu_decode(file.data(), file.size(), out.data(), out.size(), &size), VOZIDU_OK);
    const std::string restored(out.begin(), out.begin() + size);
    EXPECT_EQ(restored, notice_text());
    EXPECT_NE(restored.find("independently compressed blocks"), std::string::npos);
    EXPECT_EQ(restored.find('\n'), restored.size() - 1);  // one line
}

// A file that begins like the notice and then differs is read as the file
// it is, the bytes that matched included.
TEST(BlockFile, FilesThatBeginLikeTheNoticeAreReadAsThemselves) {
    const std::string text = notice_text();
    for (size_t keep : {size_t{10}, text.size() - 1}) {
        Bytes input(text.begin(), text.begin() + keep);
        input.push_back('!');
        Bytes framed(vozidu_encode_framed_bound(input.size(), nullptr));
        size_t size = 0;
        ASSERT_EQ(vozidu_encode_framed(nullptr, 1, input.data(), input.size(), framed.data(), framed.size(), &size),
                  VOZIDU_OK);
        framed.resize(size);
        for (size_t piece : {size_t{0}, size_t{1}}) {
            const Restored r = read_blocks(framed, 1, piece, 7);
            ASSERT_EQ(r.error, VOZIDU_OK);
            EXPECT_EQ(r.data, input);
            EXPECT_FALSE(r.info.block_file);
        }
    }
}

TEST(BlockFile, EveryFlippedBitIsCaught) {
    const Bytes input = vozidu::test::text_like(SMALL_BLOCK + 300, 2);
    const Bytes file = write_blocks(input, level(1), SMALL_BLOCK);
    for (size_t bit = 0; bit < 8 * file.size(); bit++) {
        Bytes damaged = file;
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        const Restored r = read_blocks(damaged);
        ASSERT_NE(r.error, VOZIDU_OK) << "bit " << bit << " of " << 8 * file.size();
    }
}

TEST(BlockFile, TruncationAtEveryBlockBoundaryIsCaught) {
    const Bytes input = vozidu::test::binary_like(3 * SMALL_BLOCK, 4);
    const Bytes file = write_blocks(input, level(3), SMALL_BLOCK);
    vozidu_block_index index;
    const std::vector<vozidu_block_entry> entries = index_of(file, &index);
    std::vector<uint64_t> cuts = {vozidu_block_notice(nullptr) - VOZIDU_TRAILER_SIZE, index.index_offset,
                                  index.index_offset + 20, file.size() - 1};
    for (const vozidu_block_entry& e : entries) {
        const uint64_t stream = e.offset + VOZIDU_BLOCK_HEADER_SIZE;
        for (uint64_t at : {e.offset, e.offset + 4, stream, stream + e.stream_size, stream + e.stream_size + 31}) {
            cuts.push_back(at);
        }
    }
    for (uint64_t cut : cuts) {
        for (uint64_t at : {cut - 1, cut, cut + 1}) {
            if (at >= file.size()) continue;
            const Restored r = read_blocks(Bytes(file.begin(), file.begin() + at));
            EXPECT_NE(r.error, VOZIDU_OK) << "cut at " << at << " of " << file.size();
        }
    }
    // A cut at a block's start is reported at that block.
    const Restored r = read_blocks(Bytes(file.begin(), file.begin() + entries[2].offset));
    EXPECT_EQ(r.error, VOZIDU_TRUNCATED);
    EXPECT_EQ(r.info.fault_block, 2u);
    EXPECT_EQ(r.info.fault_offset, entries[2].offset);
    EXPECT_EQ(r.data, Bytes(input.begin(), input.begin() + 2 * SMALL_BLOCK));
}

// Damage in one block is reported with that block and its offset, once the
// blocks before it are out, the same on every thread count.
TEST(BlockFile, DamageNamesItsBlock) {
    const Bytes input = vozidu::test::text_like(5 * SMALL_BLOCK, 6);
    Bytes file = write_blocks(input, level(5), SMALL_BLOCK);
    vozidu_block_index index;
    const std::vector<vozidu_block_entry> entries = index_of(file, &index);
    file[entries[3].offset + VOZIDU_BLOCK_HEADER_SIZE + 20] ^= 0x10;
    for (int threads : {1, 2, 5}) {
        const Restored r = read_blocks(file, threads, 100);
        EXPECT_TRUE(r.error == VOZIDU_DAMAGED || r.error == VOZIDU_CHECK_FAILED) << r.error;
        EXPECT_EQ(r.info.fault_block, 3u);
        EXPECT_EQ(r.info.fault_offset, entries[3].offset);
        EXPECT_EQ(r.data, Bytes(input.begin(), input.begin() + 3 * SMALL_BLOCK)) << threads;
    }
}

// Blocks whose streams differ widely (zeros, text, random bytes), more of
// them than the reader holds at once, so that the last ones start out of
// file order: the data still comes out in order, and damage in two blocks
// is reported at the first of them, though the later one, longer, fails
// first.
TEST(BlockFile, BlocksOfUnevenCostComeOutInOrder) {
    const uint64_t b = SMALL_BLOCK;
    Bytes input;
    for (uint64_t i = 0; i < 21; i++) {
        Bytes part;
        if (i % 3 == 0) part.assign(b, 0);
        if (i % 3 == 1) part = vozidu::test::text_like(b, i);
        if (i % 3 == 2) part = vozidu::test::random_bytes(b, i);
        input.insert(input.end(), part.begin(), part.end());
    }
    const Bytes file = write_blocks(input, level(9), b);
    for (int threads : {2, 3}) {
        for (size_t in_piece : {size_t{0}, size_t{333}}) {
            const Restored r = read_blocks(file, threads, in_piece);
            ASSERT_EQ(r.error, VOZIDU_OK) << threads << " " << in_piece;
            EXPECT_EQ(r.data, input) << threads << " " << in_piece;
            EXPECT_EQ(r.info.members, 21u);
        }
    }
    vozidu_block_index index;
    const std::vector<vozidu_block_entry> entries = index_of(file, &index);
    ASSERT_LT(entries[18].stream_size, entries[20].stream_size);
    Bytes damaged = file;
    // The last byte of block 18's trailer (its check), a byte amid block 20's stream.
    damaged[entries[18].offset + VOZIDU_BLOCK_HEADER_SIZE + entries[18].stream_size + VOZIDU_TRAILER_SIZE - 1] ^= 0x04;
    damaged[entries[20].offset + VOZIDU_BLOCK_HEADER_SIZE + entries[20].stream_size / 2] ^= 0x04;
    for (int threads : {1, 2, 3}) {
        const Restored r = read_blocks(damaged, threads);
        EXPECT_TRUE(r.error == VOZIDU_DAMAGED || r.error == VOZIDU_CHECK_FAILED) << r.error;
        EXPECT_EQ(r.info.fault_block, 18u) << threads;
        EXPECT_EQ(r.info.fault_offset, entries[18].offset) << threads;
        EXPECT_EQ(r.data, Bytes(input.begin(), input.begin() + 18 * b)) << threads;
    }
}

// An index that lies, with a check of its own that holds, is refused by
// the reader and by the index parser, never read past.
TEST(BlockFile, LyingIndexIsRefused) {
    const Bytes input = vozidu::test::text_like(3 * SMALL_BLOCK + 10, 8);
    const Bytes file = write_blocks(input, level(2), SMALL_BLOCK);
    vozidu_block_index index;
    index_of(file, &index);
    const size_t at = static_cast<size_t>(index.index_offset);
    struct Lie {
        const char* what;
        size_t field;  // offset in the index
        uint64_t value;
    };
    const Lie lies[] = {
        {"a stream size that overlaps the next block", 20, 3},
        {"a stream size past the end of the file", 20, uint64_t{1} << 40},
        {"a data size that disagrees with the block", 28, SMALL_BLOCK - 1},
        {"a block size that disagrees", 12, 2 * SMALL_BLOCK},
        {"one block more than the file holds", 4, 5},
        {"a count that overflows the index's size", 4, UINT64_MAX / 8},
        {"an index size that is not its own", 20 + 16 * 4, 16},
    };
    for (const Lie& lie : lies) {
        Bytes lying = file;
        vozidu::store_le64(lying.data() + at + lie.field, lie.value);
        reseal_index(lying, at);
        const Restored r = read_blocks(lying, 2);
        EXPECT_NE(r.error, VOZIDU_OK) << lie.what;
        EXPECT_EQ(r.data.size() <= input.size(), true);
        vozidu_block_index parsed;
        uint64_t size = 0;
        if (vozidu_block_index_size(lying.data(), lying.size(), &size) == VOZIDU_OK && size <= lying.size()) {
            const vozidu_error error =
                vozidu_block_index_read(lying.data() + lying.size() - size, size, &parsed, nullptr, 0);
            EXPECT_TRUE(error != VOZIDU_OK || parsed.index_offset != lying.size() - size ||
                        parsed.data_size != input.size())
                << lie.what;
        }
    }
}

// Bytes after the index: zero padding is taken, anything else is trailing
// data that ends the file.
TEST(BlockFile, PaddingAndTrailingDataAfterTheIndex) {
    const Bytes input = vozidu::test::text_like(SMALL_BLOCK + 3, 9);
    const Bytes file = write_blocks(input, level(6), SMALL_BLOCK);
    Restored r = read_blocks(vozidu::test::concat({file, Bytes(100, 0)}));
    EXPECT_EQ(r.error, VOZIDU_OK);
    EXPECT_EQ(r.data, input);
    EXPECT_FALSE(r.info.trailing);
    r = read_blocks(vozidu::test::concat({file, Bytes{'x', 'y'}}));
    EXPECT_EQ(r.error, VOZIDU_OK);
    EXPECT_EQ(r.data, input);
    EXPECT_TRUE(r.info.trailing);
}

// A reader started at a block through the index restores from there.
TEST(BlockFile, ReadingStartsAtAnyBlock) {
    const Bytes input = vozidu::test::binary_like(4 * SMALL_BLOCK + 77, 10);
    const Bytes file = write_blocks(input, level(4), SMALL_BLOCK);
    vozidu_block_index index;
    const std::vector<vozidu_block_entry> entries = index_of(file, &index);
    for (uint64_t k = 0; k < entries.size(); k++) {
        const Bytes rest(file.begin() + entries[k].offset, file.end());
        const Restored r = read_blocks(rest, 2, 0, 1 << 16, k, entries[k].offset);
        ASSERT_EQ(r.error, VOZIDU_OK) << k;
        EXPECT_EQ(r.data, Bytes(input.begin() + k * SMALL_BLOCK, input.end()));
    }
}

TEST(BlockFile, RefusesBadArguments) {
    vozidu_encoder* e = nullptr;
    EXPECT_EQ(vozidu_encoder_create_blocks(nullptr, VOZIDU_MIN_BLOCK_SIZE - 1, &e), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(vozidu_encoder_create_blocks(nullptr, uint64_t{VOZIDU_MAX_BLOCK_SIZE} + 1, &e), VOZIDU_BAD_ARGUMENT);
    const vozidu_settings bad{7, 0, 1};
    EXPECT_EQ(vozidu_encoder_create_blocks(&bad, SMALL_BLOCK, &e), VOZIDU_BAD_ARGUMENT);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(vozidu_encode_blocks_bound(10, nullptr, 10), 0u);
    vozidu_block_index index;
    EXPECT_EQ(vozidu_block_index_read(nullptr, 0, &index, nullptr, 0), VOZIDU_UNKNOWN_FORMAT);
    uint64_t size;
    EXPECT_EQ(vozidu_block_index_size("abc", 3, &size), VOZIDU_UNKNOWN_FORMAT);
}

}  // namespace
