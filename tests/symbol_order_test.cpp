// Symbol order pre-pass: the examples, a comparison with the counting table
// kept sorted by adjacent swaps, and the file pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codec_harness.h"
#include "model/symbol_order.h"
#include "tools/file_driver.h"

namespace vozidu {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes order_of(const Bytes& data) {
    SymbolCounter counter;
    symbol_count(counter, data.data(), data.size());
    const SymbolOrder order = symbol_order_of(counter);
    return Bytes(order.bytes, order.bytes + 256);
}

// `first`, then every other byte value in ascending order.
Bytes starting_with(const Bytes& first) {
    Bytes order = first;
    for (int b = 0; b < 256; b++) {
        bool listed = false;
        for (uint8_t f : first) listed = listed || f == b;
        if (!listed) order.push_back(static_cast<uint8_t>(b));
    }
    return order;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(SymbolOrder, Examples) {
    struct Case {
        Bytes input;
        Bytes order_start;
    };
    const Case cases[] = {
        {{}, {}},
        {text("abracadabra"), text("abrcd")},
        {text("ab"), text("ab")},
        {text("ba"), text("ba")},
        {text("abb"), text("ba")},
        {text("bba"), text("ba")},
        {{0xFF, 0xFF, 0x00}, {0xFF, 0x00, 0x01}},
        {{0x00, 0x07, 0x07, 0x00}, {0x07, 0x00}},  // 0x00 reaches 2 after 0x07
    };
    for (const Case& c : cases) {
        EXPECT_EQ(order_of(c.input), starting_with(c.order_start))
            << std::string(c.input.begin(), c.input.end());
    }
}

// The ranking written as a table of 256 (byte, count) entries kept sorted
// by moving an entry up past every entry whose count it now exceeds.
Bytes order_by_swaps(const Bytes& data) {
    std::pair<uint8_t, uint64_t> table[256];
    for (int i = 0; i < 256; i++) table[i] = {static_cast<uint8_t>(i), 0};
    for (uint8_t c : data) {
        int k = 0;
        while (table[k].first != c) k++;
        table[k].second++;
        while (k > 0 && table[k].second > table[k - 1].second) {
            std::swap(table[k], table[k - 1]);
            k--;
        }
    }
    Bytes order;
    for (const auto& entry : table) order.push_back(entry.first);
    return order;
}

TEST(SymbolOrder, MatchesTheSortedCountingTable) {
    std::mt19937 rng(99);
    for (int round = 0; round < 200; round++) {
        // Few distinct values and short inputs make ties common; some
        // rounds use skewed values over the whole byte range.
        const size_t size = rng() % (round < 100 ? 40 : 5000);
        const uint32_t values = round % 3 == 0 ? 256 : 2 + rng() % 8;
        Bytes data(size);
        for (uint8_t& b : data) {
            uint32_t v = rng() % values;
            if (round % 2) v = v * (rng() % (v + 1)) / (values);
            b = static_cast<uint8_t>(v * 37 + round);
        }
        // Counted in pieces, as a file is read in chunks.
        SymbolCounter counter;
        size_t done = 0;
        while (done < data.size()) {
            const size_t piece = std::min<size_t>(data.size() - done, 1 + rng() % 7);
            symbol_count(counter, data.data() + done, piece);
            done += piece;
        }
        const SymbolOrder order = symbol_order_of(counter);
        ASSERT_EQ(Bytes(order.bytes, order.bytes + 256), order_by_swaps(data)) << "round " << round;
    }
}

TEST(SymbolOrder, FilePassCountsTheWholeFileOrReportsWhyNot) {
    test::TempDir dir;
    Bytes data = text("abracadabra");
    // More than two read chunks of 256 KiB.
    for (int i = 0; i < 2300000; i++) data.push_back(static_cast<uint8_t>(i % 253));
    data.push_back(0xFE);
    test::write_file(dir.file("in"), data);
    uint8_t order[256];
    tools::Fingerprint seen;
    std::FILE* in = std::fopen(dir.file("in").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(tools::count_symbol_order(in, order, &seen).outcome, tools::Outcome::ok);
    std::fclose(in);
    EXPECT_EQ(Bytes(order, order + 256), order_of(data));
    EXPECT_EQ(order[0], 'a');
    EXPECT_EQ(order[255], 0xFF);
    EXPECT_EQ(seen.length, data.size());

    // A directory opens for reading but every read of it fails; that is an
    // error, not an empty file.
    std::FILE* folder = std::fopen(dir.path.c_str(), "rb");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(tools::count_symbol_order(folder, order, &seen).outcome, tools::Outcome::read_failed);
    std::fclose(folder);
}

// The fingerprint that compares a file's two passes depends on the bytes
// alone, not on the pieces they are read in, and tells a change anywhere.
TEST(FileFingerprint, SameBytesInAnyPiecesMatchAndAnyChangeShows) {
    Bytes data;
    for (int i = 0; i < 1000; i++) data.push_back(static_cast<uint8_t>(i * 7 % 251));
    auto fingerprint = [](const Bytes& bytes, size_t piece) {
        tools::Fingerprint f;
        for (size_t done = 0; done < bytes.size(); done += piece) {
            tools::fingerprint_add(f, bytes.data() + done, std::min(piece, bytes.size() - done));
        }
        return f;
    };
    const tools::Fingerprint whole = fingerprint(data, data.size());
    for (size_t piece : {1, 3, 8, 13, 999}) {
        EXPECT_TRUE(tools::fingerprints_equal(fingerprint(data, piece), whole)) << piece;
    }
    for (size_t at : {0, 5, 8, 500, 997, 999}) {
        Bytes changed = data;
        changed[at] ^= 1;
        EXPECT_FALSE(tools::fingerprints_equal(fingerprint(changed, 7), whole)) << at;
    }
    Bytes longer = data;
    longer.push_back(0);
    EXPECT_FALSE(tools::fingerprints_equal(fingerprint(longer, 7), whole));
    EXPECT_FALSE(tools::fingerprints_equal(fingerprint(Bytes(data.begin(), data.end() - 1), 7), whole));
}

}  // namespace
}  // namespace vozidu
