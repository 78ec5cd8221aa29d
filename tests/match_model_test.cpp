// Suffix match model: predictions on short sequences, the slide of a full
// window, and a comparison with the literal model (literal_match_model.h)
// over inputs long enough to slide: text-like, binary-like, runs, periodic
// data, the crafted inputs that make the literal tree one long chain, and
// inputs built around the index whose byte a slide replaced. The prediction
// decides every byte of the stream, so the model must agree with the
// literal one after every byte, and hold the same positions in its trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "literal_match_model.h"
#include "model/match_model.h"
#include "model/sorted_match.h"
#include "test_data.h"

namespace vozidu {
namespace {

using Bytes = std::vector<uint8_t>;
using test::LiteralMatch;

struct Match {
    MatchModel m;
    explicit Match(uint8_t mode, uint32_t window_size = 0) {
        if (!match_configure(m, mode, window_size)) std::abort();
    }
    ~Match() { match_free(m); }
};

// Tree links, read through the layout the model documents: x's smaller side
// at 2x, its greater side at 2x + 1; the low 23 bits an index, a child unless
// the top bit marks a thread to x's neighbour in key order; x's depth in bits
// 23..30 of the smaller side.
constexpr uint32_t INDEX = (1u << 23) - 1;
constexpr uint32_t THREAD = 1u << 31;
uint32_t side(const MatchModel& m, uint32_t x, bool greater) { return m.children[2 * size_t{x} + greater]; }
uint32_t child(const MatchModel& m, uint32_t x, bool greater) {
    return (side(m, x, greater) & THREAD) != 0 ? 0 : side(m, x, greater) & INDEX;
}
uint32_t smaller_child(const MatchModel& m, uint32_t x) { return child(m, x, false); }
uint32_t greater_child(const MatchModel& m, uint32_t x) { return child(m, x, true); }
uint32_t depth(const MatchModel& m, uint32_t x) { return (side(m, x, false) >> 23) & 0xFF; }

bool is_linked(const MatchModel& m, uint32_t x) {
    if (x == m.main_tree.root || x == m.replaced_tree.root) return true;
    for (uint32_t node = 0; node < m.window_size + WINDOW_BASE; node++) {
        if (smaller_child(m, node) == x || greater_child(m, node) == x) return true;
    }
    return false;
}

TEST(MatchModel, FirstByte) {
    struct Case {
        uint8_t byte;
        uint8_t predicted;
        uint32_t best_length;
    };
    const Case cases[] = {{0x41, 0x41, 1}, {0x42, 0, 0}, {0x00, 0, 0}};
    for (const Case& c : cases) {
        Match match(1);
        EXPECT_EQ(match.m.predicted_byte, 0);
        match_update(match.m, c.byte);
        EXPECT_EQ(match.m.position, 66u);
        EXPECT_EQ(match.m.window[66], c.byte);
        EXPECT_EQ(match.m.predicted_byte, c.predicted) << int(c.byte);
        EXPECT_EQ(match.m.best_length, c.best_length) << int(c.byte);
    }
    // 0x41 agrees with the first context (0x41) and its next byte, 0x41 at
    // index 65, exceeds that context's 0x40: it is the greater one.
    Match match(1);
    match_update(match.m, 0x41);
    EXPECT_EQ(match.m.main_tree.root, WINDOW_BASE);
    EXPECT_EQ(greater_child(match.m, WINDOW_BASE), 66u);
    EXPECT_EQ(smaller_child(match.m, WINDOW_BASE), 0u);
}

TEST(MatchModel, PredictionsOnShortSequences) {
    struct Case {
        std::string input;
        std::string predicted;  // after each byte; '0' stands for byte 0
        std::vector<uint32_t> best_length;
    };
    const Case cases[] = {
        {"abracadabra", "000b0c0drac", {}},
        {"abcabcabcabc", "000bcabcabca", {0, 0, 0, 1, 2, 3, 4, 5, 5, 5, 5, 5}},
        {"aaaaaaaaaa", "0aaaaaaaaa", {0, 1, 2, 3, 4, 5, 5, 5, 5, 5}},
    };
    for (const Case& c : cases) {
        Match match(1);
        std::string predicted;
        std::vector<uint32_t> lengths;
        for (char ch : c.input) {
            match_update(match.m, static_cast<uint8_t>(ch));
            predicted += match.m.predicted_byte ? static_cast<char>(match.m.predicted_byte) : '0';
            lengths.push_back(match.m.best_length);
        }
        EXPECT_EQ(predicted, c.predicted) << c.input;
        if (!c.best_length.empty()) {
            EXPECT_EQ(lengths, c.best_length) << c.input;
        }
    }
}

TEST(MatchModel, AContextThatRecursInFullIsNotLinked) {
    Match match(1);
    for (char ch : std::string("abcabcabcabc")) match_update(match.m, static_cast<uint8_t>(ch));
    // Bytes 1 to 7 stand at indices 66 to 72; from the eighth byte on every
    // context repeats an earlier one in all five bytes.
    for (uint32_t x = 66; x <= 72; x++) EXPECT_TRUE(is_linked(match.m, x)) << x;
    for (uint32_t x = 73; x <= 77; x++) EXPECT_FALSE(is_linked(match.m, x)) << x;
}

TEST(MatchModel, ModeTableAndModeZero) {
    const uint32_t sizes[] = {0, 1048576, 2097152, 3145728, 4194304, 5242880};
    const uint32_t lengths[] = {0, 4, 8, 16, 32, 64};
    for (uint8_t mode = 0; mode <= 5; mode++) {
        Match match(mode);
        EXPECT_EQ(match.m.window_size, sizes[mode]);
        EXPECT_EQ(match.m.max_match, lengths[mode]);
        EXPECT_EQ(match.m.position, WINDOW_BASE);
        EXPECT_EQ(match.m.predicted_byte, 0);
        EXPECT_EQ(match.m.window == nullptr, mode == 0);
        if (mode == 0) continue;
        for (uint32_t i = 0; i <= WINDOW_BASE; i++) ASSERT_EQ(match.m.window[i], i);
    }
}

TEST(MatchModel, WindowSizeForTests) {
    Match small(5, 4096);
    EXPECT_EQ(small.m.window_size, 4096u);
    EXPECT_EQ(small.m.max_match, 64u);
    const uint32_t refused[] = {MATCH_MIN_WINDOW - 2, 4097, MATCH_WINDOW_SIZE[5] + 2};
    for (uint32_t size : refused) {
        MatchModel m;
        EXPECT_FALSE(match_configure(m, 3, size)) << size;
        EXPECT_EQ(m.window, nullptr);
        EXPECT_EQ(m.window_size, 0u);
    }
}

// Mode 1 on exactly 1,048,576 bytes: the last byte slides the window. The
// slide copies the 524,287 bytes from index 524,353 on to 66..524,352 and
// the new byte overwrites the last copy. Here the new byte equals the byte
// that copy held, so the new context is the one index 524,352 stood for: it
// agrees in all five bytes and predicts the byte after it, the first byte
// copied from.
TEST(MatchModel, SlideOnTheLastByteOfAFullWindow) {
    const uint32_t S = 1048576;
    Bytes data(S);
    std::mt19937 rng(5);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    data[S - 1] = data[S - 3];
    data[S / 2 - 1] = static_cast<uint8_t>(data[S - 1] ^ 0x5A);  // stands at index S/2 + 65

    Match match(1);
    for (uint32_t i = 0; i + 1 < S; i++) match_update(match.m, data[i]);
    ASSERT_EQ(match.m.position, S + 64);
    ASSERT_EQ(match.m.window[S + 64], data[S - 2]);
    ASSERT_EQ(match.m.window[S / 2 + 65], data[S / 2 - 1]);

    match_update(match.m, data[S - 1]);
    EXPECT_EQ(match.m.position, 524352u);
    EXPECT_EQ(match.m.window[524352], data[S - 1]);
    // The two bytes before the new one are no longer in front of it.
    EXPECT_EQ(match.m.window[524351], data[S - 4]);
    EXPECT_EQ(match.m.window[66], data[S / 2 - 1]);  // the first copy
    EXPECT_EQ(match.m.best_length, 5u);
    EXPECT_EQ(match.m.predicted_byte, data[S / 2 - 1]);
    EXPECT_EQ(match.m.replaced_node, 524352u);
}

// Text-like input: words from a small vocabulary, now and then a run of
// random bytes, so that contexts recur at every length.
Bytes generated_input(size_t size, uint32_t seed) {
    static const char* const words[] = {"the ", "of ", "and ", "match ", "model ", "window ",
                                        "tree ", "a ", "to ", "in ", "byte ", "\n"};
    std::mt19937 rng(seed);
    Bytes data;
    while (data.size() < size) {
        if (rng() % 50 == 0) {
            for (uint32_t n = rng() % 20; n > 0; n--) data.push_back(static_cast<uint8_t>(rng()));
        } else {
            for (const char* w = words[rng() % 12]; *w; w++) data.push_back(static_cast<uint8_t>(*w));
        }
    }
    data.resize(size);
    return data;
}


TEST(MatchModel, MatchesTheLiteralModel) {
    struct Case {
        uint8_t mode;
        size_t size;  // mode 1 slides twice: on bytes 1,048,576 and 1,572,865
    };
    const Case cases[] = {{1, 1600000}, {2, 100000}, {3, 100000}, {4, 100000}, {5, 100000}};
    for (const Case& c : cases) {
        const Bytes data = generated_input(c.size, c.mode);
        Match match(c.mode);
        LiteralMatch plain(match.m.window_size, match.m.max_match);
        size_t foreseen = 0;
        for (size_t i = 0; i < data.size(); i++) {
            if (i > 0 && data[i] == match.m.predicted_byte) foreseen++;
            match_update(match.m, data[i]);
            plain.update(data[i]);
            ASSERT_EQ(match.m.position, plain.position) << "mode " << int(c.mode) << " byte " << i;
            ASSERT_EQ(match.m.predicted_byte, plain.predicted) << "mode " << int(c.mode) << " byte " << i;
            ASSERT_EQ(match.m.best_length, plain.best) << "mode " << int(c.mode) << " byte " << i;
        }
        // The input exercises the prediction: most bytes are foreseen.
        EXPECT_GT(foreseen, data.size() / 2) << "mode " << int(c.mode);
    }
}

// Checks one of the model's trees in order: keys strictly ascending, each
// thread pointing at the node's neighbour in key order, each depth right and
// within the tree's bound, and every node marked in `seen` (a node in two
// trees fails). Returns false after a failure.
struct TreeCheck {
    const MatchModel& m;
    const LiteralMatch& plain;
    const MatchTree& tree;
    std::vector<bool>& seen;
    std::vector<uint32_t> order;  // nodes in key order
    std::vector<uint32_t> threads[2];  // per node of `order`: its thread on each side, or ~0u

    bool visit(uint32_t x, uint32_t expected_depth) {
        if (x >= seen.size() || seen[x]) {
            ADD_FAILURE() << "node " << x << " out of range or in the trees twice";
            return false;
        }
        seen[x] = true;
        if (depth(m, x) != expected_depth || expected_depth > tree.depth_limit) {
            ADD_FAILURE() << "node " << x << " has depth " << depth(m, x) << ", is at " << expected_depth
                          << ", bound " << tree.depth_limit;
            return false;
        }
        if (smaller_child(m, x) != 0 && !visit(smaller_child(m, x), expected_depth + 1)) return false;
        order.push_back(x);
        for (bool g : {false, true}) threads[g].push_back(child(m, x, g) == 0 ? side(m, x, g) & INDEX : ~0u);
        return greater_child(m, x) == 0 || visit(greater_child(m, x), expected_depth + 1);
    }

    bool check() {
        if (tree.root != 0 && !visit(tree.root, 0)) return false;
        if (order.size() != tree.size) {
            ADD_FAILURE() << "tree holds " << order.size() << " nodes, counts " << tree.size;
            return false;
        }
        for (size_t i = 0; i < order.size(); i++) {
            if (i > 0 && plain.compare(order[i - 1], order[i]) >= 0) {
                ADD_FAILURE() << "keys of " << order[i - 1] << " and " << order[i] << " out of order";
                return false;
            }
            const uint32_t before = i > 0 ? order[i - 1] : 0;
            const uint32_t after = i + 1 < order.size() ? order[i + 1] : 0;
            if ((threads[0][i] != ~0u && threads[0][i] != before) || (threads[1][i] != ~0u && threads[1][i] != after)) {
                ADD_FAILURE() << "a thread of node " << order[i] << " misses its neighbour";
                return false;
            }
        }
        return true;
    }
};

// Both trees (P, and R after a slide that started one) are valid search
// trees and together hold exactly the positions the literal tree links.
void expect_same_positions(const MatchModel& m, const LiteralMatch& plain) {
    std::vector<bool> seen(m.window_size + WINDOW_BASE);
    if (!TreeCheck{m, plain, m.main_tree, seen, {}, {}}.check()) return;
    if (!TreeCheck{m, plain, m.replaced_tree, seen, {}, {}}.check()) return;
    const std::vector<bool> linked = plain.linked_nodes();
    for (uint32_t x = 0; x < seen.size(); x++) {
        if (seen[x] != linked[x]) {
            ADD_FAILURE() << "position " << x << (linked[x] ? " missing" : " held but not linked literally");
            return;
        }
    }
}

// Runs the model and the literal one side by side over `data` (a window of
// `window_size` bytes, 0 for the mode's) and reports the first byte after
// which they disagree; at the end the trees must hold the same positions.
// Returns the literal model's counts.
LiteralMatch::Counts expect_same_as_literal(uint8_t mode, const Bytes& data, uint32_t window_size = 0) {
    Match match(mode, window_size);
    LiteralMatch plain(match.m.window_size, match.m.max_match);
    for (size_t i = 0; i < data.size(); i++) {
        match_update(match.m, data[i]);
        plain.update(data[i]);
        if (match.m.predicted_byte != plain.predicted || match.m.best_length != plain.best) {
            ADD_FAILURE() << "mode " << int(mode) << ", window " << match.m.window_size << ", after byte "
                          << i << " of " << data.size() << ": predicted " << int(match.m.predicted_byte)
                          << " length " << match.m.best_length << ", expected " << int(plain.predicted)
                          << " length " << plain.best;
            return plain.counts;
        }
    }
    expect_same_positions(match.m, plain);
    return plain.counts;
}

// Small deterministic generator (64-bit linear congruential, high bits used).
struct Lcg {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

// Records of little-endian counters, small numbers, zero padding and a few
// recurring opcode-like bytes, like an executable or a table file.
Bytes binary_like(size_t n, uint64_t seed) {
    Lcg g{seed};
    static const uint8_t opcodes[] = {0x48, 0x89, 0x8b, 0xe8, 0xc3, 0x0f, 0x85, 0xff, 0x00, 0x24};
    Bytes out;
    uint32_t counter = 0x1000;
    while (out.size() < n) {
        switch (g.below(4)) {
            case 0:
                counter += 4 + g.below(3) * 4;
                for (int b = 0; b < 4; b++) out.push_back(static_cast<uint8_t>(counter >> (8 * b)));
                break;
            case 1:
                for (uint32_t z = g.below(24); z > 0; z--) out.push_back(0);
                break;
            case 2:
                for (uint32_t k = 1 + g.below(12); k > 0; k--) out.push_back(opcodes[g.below(10)]);
                break;
            default:
                out.push_back(static_cast<uint8_t>(g.next()));
                break;
        }
    }
    out.resize(n);
    return out;
}

// Bytes of a uniform generator: every two-byte prefix occurs, longer ones
// seldom recur, and nearly every key needs a search of its own.
Bytes uniform(size_t n, uint64_t seed) {
    Lcg g{seed};
    Bytes out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(g.next());
    return out;
}

// One string of 80 bytes met again every 1,100 to 1,300 bytes among bytes
// of a uniform generator: its keys form runs of equal keys spread thinly
// over the whole window.
Bytes sparse_repeats(size_t n, uint64_t seed) {
    Lcg g{seed};
    Bytes planted(80);
    for (uint8_t& b : planted) b = static_cast<uint8_t>(g.next());
    Bytes out;
    while (out.size() < n) {
        for (uint32_t k = 1100 + g.below(200); k > 0; k--) out.push_back(static_cast<uint8_t>(g.next()));
        out.insert(out.end(), planted.begin(), planted.end());
    }
    out.resize(n);
    return out;
}

// Runs of one byte, from single bytes to runs far longer than any context.
Bytes long_runs(size_t n, uint64_t seed) {
    Lcg g{seed};
    static const uint8_t values[] = {0x00, 0x41, 0xff, 0x40, 0x20};
    Bytes out;
    while (out.size() < n) {
        uint8_t v = g.below(3) == 0 ? static_cast<uint8_t>(g.next()) : values[g.below(5)];
        uint32_t len = g.below(4) == 0 ? 1 + g.below(3000) : 1 + g.below(70);
        out.insert(out.end(), len, v);
    }
    out.resize(n);
    return out;
}

// Stretches of one repeated pattern each, with periods around the context
// lengths of every mode, and now and then a changed byte inside a stretch.
Bytes periodic(size_t n, uint64_t seed) {
    Lcg g{seed};
    static const uint32_t periods[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 31, 33, 64, 65, 66, 127};
    Bytes out;
    while (out.size() < n) {
        uint32_t period = periods[g.below(16)];
        Bytes pattern(period);
        for (uint8_t& b : pattern) b = static_cast<uint8_t>('a' + g.below(4));
        for (uint32_t len = period * (2 + g.below(40)); len > 0; len--) {
            uint8_t b = pattern[out.size() % period];
            out.push_back(g.below(500) == 0 ? static_cast<uint8_t>(b + 1) : b);
        }
    }
    out.resize(n);
    return out;
}

// Inputs that make the tree deep: random bytes over a two-letter alphabet, a
// binary counter written in '0' and '1' characters, and runs of 'a' of
// growing length each closed by one 'b', whose contexts share long prefixes
// and are linked in nearly sorted order.
Bytes deep(size_t n, uint64_t seed) {
    Lcg g{seed};
    Bytes out;
    uint32_t counter = 0;
    uint32_t run = 1;
    while (out.size() < n) {
        switch (g.below(3)) {
            case 0:
                for (int k = 0; k < 2000; k++) out.push_back(g.below(2) ? 'x' : 'y');
                break;
            case 1:
                for (int k = 0; k < 100; k++, counter++)
                    for (int bit = 19; bit >= 0; bit--) out.push_back((counter >> bit) & 1 ? '1' : '0');
                break;
            default:
                for (int k = 0; k < 20; k++, run = run % 90 + 1) {
                    out.insert(out.end(), run, 'a');
                    out.push_back('b');
                }
                break;
        }
    }
    out.resize(n);
    return out;
}

Bytes mixed(size_t n, uint64_t seed) {
    Bytes out;
    for (uint64_t part = 0; out.size() < n; part++) {
        Bytes piece;
        switch (part % 5) {
            case 0: piece = generated_input(70000, static_cast<uint32_t>(seed + part)); break;
            case 1: piece = binary_like(50000, seed + part); break;
            case 2: piece = deep(40000, seed + part); break;
            case 3: piece = periodic(30000, seed + part); break;
            default: piece = long_runs(20000, seed + part); break;
        }
        out.insert(out.end(), piece.begin(), piece.end());
    }
    out.resize(n);
    return out;
}


// The crafted inputs of the worst-case benchmark: blocks of M counter digits
// (base 255, least significant first) and an FF byte, the counter rising
// (sorted) or falling, so that the FF contexts arrive in key order and the
// literal tree grows one chain. `digits` is the M of the mode they target.
Bytes counting_blocks(uint32_t digits, size_t size, bool falling) {
    Bytes out;
    const uint32_t span = digits >= 3 ? 255u * 255u * 255u : digits == 2 ? 255u * 255u : 255u;
    for (uint32_t i = falling ? span - 1 : 0; out.size() < size; i = falling ? i - 1 : i + 1) {
        uint32_t v = i;
        for (uint32_t d = 0; d < digits; d++) {
            out.push_back(static_cast<uint8_t>(v % 255));
            v /= 255;
        }
        out.push_back(0xff);
    }
    out.resize(size);
    return out;
}

TEST(MatchModel, MatchesTheLiteralModelOnEveryKindOfData) {
    struct Kind {
        const char* name;
        Bytes data;
    };
    const Kind kinds[] = {
        {"binary-like", binary_like(300000, 7)}, {"long runs", long_runs(300000, 7)},
        {"periodic", periodic(300000, 7)},       {"deep tree", deep(150000, 7)},
        {"mixed", mixed(300000, 7)},             {"uniform", uniform(300000, 7)},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        for (uint8_t mode = 1; mode <= 5; mode++) expect_same_as_literal(mode, kind.data);
    }
}

// Every falling- and sorted- input of the benchmark, at every mode, with a
// window small enough for the literal chains and several slides.
TEST(MatchModel, MatchesTheLiteralModelOnTheCraftedChains) {
    for (uint32_t digits : {4u, 8u, 16u, 32u, 64u}) {
        for (bool falling : {true, false}) {
            const Bytes data = counting_blocks(digits, 40000, falling);
            SCOPED_TRACE(std::string(falling ? "falling-" : "sorted-") + std::to_string(digits));
            for (uint8_t mode = 1; mode <= 5; mode++) expect_same_as_literal(mode, data, 8192);
        }
    }
}

// Mode 1 slides on byte 1,048,576 and then every 524,289 bytes: the mixed
// input slides three times, its last byte triggering the third slide.
TEST(MatchModel, MatchesTheLiteralModelAcrossSlides) {
    expect_same_as_literal(1, mixed(1048576 + 2 * 524289, 11));
    expect_same_as_literal(1, deep(1048576 + 300000, 3));
    expect_same_as_literal(1, periodic(1048576 + 300000, 5));
    expect_same_as_literal(1, uniform(1048576 + 100000, 13));
}

// Text and executable-like data through many slides of small windows, at
// every mode.
TEST(MatchModel, MatchesTheLiteralModelAcrossManySlidesOfSmallWindows) {
    for (uint8_t mode = 1; mode <= 5; mode++) {
        for (uint32_t window : {1024u, 6000u}) {
            SCOPED_TRACE(window);
            const LiteralMatch::Counts counts =
                expect_same_as_literal(mode, test::text_like(200000, mode), window);
            EXPECT_GE(counts.slides, 30u);
            expect_same_as_literal(mode, test::binary_like(200000, mode), window);
        }
    }
}

// Input that leads every slide of a window of `window` bytes at mode `mode`
// into one case of the replaced index (its old key held already; the new key
// in its old key's gap; the new key held; the new key in another gap), in
// turn, and then keeps returning to the contexts of that index under its old
// and its new byte, with small changes further back, so that many later keys
// are linked below it.
Bytes through_every_replaced_case(uint8_t mode, uint32_t window, uint32_t slides, uint64_t seed) {
    const uint32_t M = MATCH_MAX_LENGTH[mode];
    Lcg g{seed};
    Bytes out;
    auto random_to = [&](size_t end) {
        while (out.size() < end) out.push_back(static_cast<uint8_t>(g.next()));
    };
    const size_t tail_length = M + 4;
    for (uint32_t k = 0; k < slides; k++) {
        const size_t t = window - 1 + size_t{k} * (window / 2 + 1);  // the byte that slides
        // The slide copies in[t - S/2 .. t - 2]; r holds in[t - 2] and then in[t].
        const size_t source = t - window / 4;  // a key among the copies
        const uint32_t which = k % 4;
        random_to(t - 2 - M);
        if (which == 0) {  // the old key: a copy of the key at `source`
            for (uint32_t j = 0; j <= M; j++) out.push_back(out[source - M + j]);
        } else if (which == 2) {  // the new key: a copy of that key, the old one another byte
            for (uint32_t j = 0; j < M; j++) out.push_back(out[source - M + j]);
            out.push_back(static_cast<uint8_t>(out[source] ^ 0x55));
        } else {
            random_to(t - 1);
        }
        const uint8_t old_byte = out[t - 2];
        out.push_back(static_cast<uint8_t>(g.next()));  // dropped by the slide
        const uint8_t new_byte = which == 1   ? old_byte
                                 : which == 2 ? out[source]
                                              : static_cast<uint8_t>(old_byte ^ 0x80);
        out.push_back(new_byte);
        // Until the next slide's set-up: the context before r, changed a
        // little, then r's old or new byte or one near them.
        const size_t next = t + window / 2 + 1 - window / 4 - 2 * tail_length - 8;
        while (out.size() + tail_length + 5 < next) {
            Bytes tail(out.begin() + (t - 2 - tail_length), out.begin() + (t - 2));
            for (uint32_t c = 1 + g.below(3); c > 0; c--) tail[g.below(tail_length)] ^= static_cast<uint8_t>(1 + g.below(16));
            out.insert(out.end(), tail.begin(), tail.end());
            const uint32_t pick = g.below(4);
            out.push_back(pick == 0   ? old_byte
                          : pick == 1 ? new_byte
                                      : static_cast<uint8_t>((pick == 2 ? old_byte : new_byte) - 1 + g.below(3)));
            for (uint32_t r = g.below(4); r > 0; r--) out.push_back(static_cast<uint8_t>(g.next()));
        }
    }
    random_to(out.size() + 100);
    return out;
}

// Each case of the replaced index, many times at every mode, and many keys
// below it: the counts come from the literal model.
TEST(MatchModel, MatchesTheLiteralModelInEveryCaseOfTheReplacedIndex) {
    for (uint8_t mode = 1; mode <= 5; mode++) {
        SCOPED_TRACE(int(mode));
        const uint32_t window = 8192;
        const Bytes data = through_every_replaced_case(mode, window, 60, 100 + mode);
        const LiteralMatch::Counts counts = expect_same_as_literal(mode, data, window);
        EXPECT_EQ(counts.slides, 60u);
        EXPECT_GE(counts.old_key_held, 10u);
        EXPECT_GE(counts.new_key_met_itself, 10u);
        EXPECT_GE(counts.new_key_held, 10u);
        EXPECT_GE(counts.linked_twice, 10u);
        EXPECT_GE(counts.keys_below_replaced, 500u);
    }
}

// The slides come on the bytes that match_slide_at names, the ones the
// encoder cuts its stretches at: the index of the newest byte falls back
// only there.
TEST(MatchModel, SlidesWhereMatchSlideAtSays) {
    const uint8_t mode = 1;
    const Bytes data = mixed(match_slide_at(mode, 2) + 5000, 29);
    Match run(mode);
    std::vector<uint64_t> slides;
    for (size_t i = 0; i < data.size(); i++) {
        const uint32_t before = run.m.position;
        match_update(run.m, data[i]);
        if (run.m.position < before) slides.push_back(i);
    }
    EXPECT_EQ(slides, (std::vector<uint64_t>{match_slide_at(mode, 0), match_slide_at(mode, 1), match_slide_at(mode, 2)}));
}

// Slides in every larger mode at its own window; minutes long, so only on
// the label "long".
TEST(LongMatchModel, MatchesTheLiteralModelAcrossSlidesInEveryMode) {
    for (uint8_t mode = 2; mode <= 5; mode++) {
        const size_t size = MATCH_WINDOW_SIZE[mode];
        expect_same_as_literal(mode, mixed(size + size / 2 + 200000, 13 + mode));
        expect_same_as_literal(mode, deep(size + 400000, 17 + mode));
        const Bytes cases = through_every_replaced_case(mode, static_cast<uint32_t>(size), 3, mode);
        expect_same_as_literal(mode, cases);
    }
}


// ---- Predictions from sorted keys against the online model ----

// What a fresh model predicts after each byte of `data`, and what the
// sorted keys give, compared after every byte.
void expect_sorted_same_as_online(uint8_t mode, const Bytes& data, uint32_t window = 0, bool helper = false) {
    Match online(mode, window);
    Bytes expected(data.size()), sorted(data.size());
    for (size_t i = 0; i < data.size(); i++) {
        match_update(online.m, data[i]);
        expected[i] = online.m.predicted_byte;
    }
    SortedMatch s;
    s.sort_helpers = helper ? 3 : 0;
    ASSERT_TRUE(sorted_match_run(s, mode, window, data.data(), data.size(), sorted.data()));
    sorted_match_free(s);
    const auto first = std::mismatch(sorted.begin(), sorted.end(), expected.begin());
    ASSERT_TRUE(first.first == sorted.end()) << "mode " << int(mode) << ", window " << online.m.window_size
                                             << ": differs after byte " << (first.first - sorted.begin());
}

// Every kind of data the literal model is checked on, the crafted chains,
// the cases of the replaced index, and random bytes, at every mode, through
// many slides of small windows and a few of the modes' own.
TEST(SortedMatch, PredictsWhatTheOnlineModelDoes) {
    struct Kind {
        const char* name;
        Bytes data;
    };
    const Kind kinds[] = {
        {"text", test::text_like(200000, 3)},     {"binary-like", test::binary_like(200000, 5)},
        {"long runs", long_runs(200000, 7)},      {"periodic", periodic(200000, 7)},
        {"deep tree", deep(150000, 7)},           {"mixed", mixed(200000, 7)},
        {"uniform", uniform(200000, 7)},          {"random", test::random_bytes(200000, 9)},
        {"zeros", Bytes(100000, 0)},
    };
    for (uint8_t mode = 1; mode <= 5; mode++) {
        SCOPED_TRACE(int(mode));
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(kind.name);
            for (uint32_t window : {16u, 1024u, 6000u, 65536u}) expect_sorted_same_as_online(mode, kind.data, window);
        }
        for (uint32_t digits : {4u, 8u, 16u, 32u, 64u}) {
            for (bool falling : {true, false}) {
                expect_sorted_same_as_online(mode, counting_blocks(digits, 60000, falling), 8192);
            }
        }
        expect_sorted_same_as_online(mode, through_every_replaced_case(mode, 8192, 60, 100 + mode), 8192);
        expect_sorted_same_as_online(mode, sparse_repeats(110000, 11), 1u << 17);
    }
}

// The sort on helper threads beside the caller's gives the same, on
// windows large enough for it to split.
TEST(SortedMatch, SortsOnMoreThreadsAlike) {
    Bytes data = test::text_like(300000, 4);
    for (const Bytes& more : {test::binary_like(300000, 6), long_runs(100000, 8)}) {
        data.insert(data.end(), more.begin(), more.end());
    }
    for (uint8_t mode : {1, 5}) expect_sorted_same_as_online(mode, data, 1u << 18, true);
}

}  // namespace
}  // namespace vozidu
