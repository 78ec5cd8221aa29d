// Suffix match model: predictions on short sequences, the slide of a full
// window, and a comparison with a plainly written model over inputs long
// enough to slide: text-like, binary-like, runs, periodic data, inputs that
// make the tree deep, and inputs built around the node whose byte a slide
// replaced. The prediction decides every byte of the stream, so the model
// must agree with the plain one after every byte, and build the same tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "model/match_model.h"

namespace vozidu {
namespace {

using Bytes = std::vector<uint8_t>;

struct Match {
    MatchModel m;
    explicit Match(uint8_t mode, uint32_t entry_hash_bits = ENTRY_HASH_BITS) {
        if (!match_configure(m, mode, entry_hash_bits)) std::abort();
    }
    ~Match() { match_free(m); }
};

// Tree links, read through the layout the model documents: the smaller
// child of x at 2x, the greater one at 2x + 1.
uint32_t smaller_child(const MatchModel& m, uint32_t x) { return m.children[2 * size_t{x}]; }
uint32_t greater_child(const MatchModel& m, uint32_t x) { return m.children[2 * size_t{x} + 1]; }

bool is_linked(const MatchModel& m, uint32_t x) {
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
    // 0x41 agrees with the root (0x41) and its next byte, 0x41 at index 65,
    // exceeds the root's 0x40: it is the root's greater child.
    Match match(1);
    match_update(match.m, 0x41);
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

// Mode 1 on exactly 1,048,576 bytes: the last byte slides the window. The
// slide copies the 524,287 bytes from index 524,353 on to 66..524,352 and
// the new byte overwrites the last copy. Here the new byte equals the byte
// that copy held, so the new context is the one index 524,352 was linked
// under: the search reaches that node itself, which agrees in all five
// bytes, and predicts the byte after it, the first byte copied from.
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
}

// The model written out plainly: separate child arrays, the candidate and
// the agreement kept per node, and the link made by comparing again.
struct PlainMatch {
    uint32_t S, M;
    Bytes window;
    std::vector<uint32_t> greater, smaller;
    uint32_t position = 65;
    uint8_t predicted = 0;
    uint32_t best = 0;

    PlainMatch(uint32_t size, uint32_t max_match)
        : S(size), M(max_match), window(size + 65), greater(size + 65), smaller(size + 65) {
        for (size_t i = 0; i < window.size(); i++) window[i] = static_cast<uint8_t>(i);
    }

    // 0 when equal in all M + 1 bytes, else -1 or +1 for p's context
    // smaller or greater than x's.
    int compare(uint32_t p, uint32_t x) const {
        for (uint32_t k = 0; k <= M; k++) {
            if (window[p - k] != window[x - k]) return window[p - k] < window[x - k] ? -1 : 1;
        }
        return 0;
    }

    void insert(uint32_t p, bool with_prediction) {
        if (with_prediction) best = 0, predicted = 0;
        uint32_t candidate = 0, node = 65, parent = 0;
        while (node != 0) {
            if (with_prediction) candidate = window[node + 1];
            uint32_t k = 0;
            while (k <= M && window[p - k] == window[node - k]) {
                if (with_prediction && k + 1 >= best) best = k + 1, predicted = static_cast<uint8_t>(candidate);
                k++;
            }
            parent = node;
            if (k > M) break;
            node = window[p - k] < window[node - k] ? smaller[node] : greater[node];
        }
        const int order = compare(p, parent);
        if (order < 0) smaller[parent] = p;
        if (order > 0) greater[parent] = p;
    }

    void update(uint8_t b) {
        if (position + 1 == S + 65) {
            position = 65;
            std::fill(greater.begin(), greater.end(), 0);
            std::fill(smaller.begin(), smaller.end(), 0);
            for (uint32_t i = S / 2 + 65; i <= S + 63; i++) {
                position++;
                window[position] = window[i];
                insert(position, false);
            }
        } else {
            position++;
        }
        window[position] = b;
        insert(position, true);
    }
};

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

TEST(MatchModel, MatchesThePlainModel) {
    struct Case {
        uint8_t mode;
        size_t size;  // mode 1 slides twice: on bytes 1,048,576 and 1,572,865
    };
    const Case cases[] = {{1, 1600000}, {2, 100000}, {3, 100000}, {4, 100000}, {5, 100000}};
    for (const Case& c : cases) {
        const Bytes data = generated_input(c.size, c.mode);
        Match match(c.mode);
        PlainMatch plain(match.m.window_size, match.m.max_match);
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

// Runs the model and the plain one side by side over `data` and reports the
// first byte after which they disagree; at the end the two trees must have
// the same links. `entry_hash_bits` sizes the model's shortcuts into the tree.
void expect_same_as_plain(uint8_t mode, const Bytes& data, uint32_t entry_hash_bits = ENTRY_HASH_BITS) {
    Match match(mode, entry_hash_bits);
    PlainMatch plain(match.m.window_size, match.m.max_match);
    for (size_t i = 0; i < data.size(); i++) {
        match_update(match.m, data[i]);
        plain.update(data[i]);
        if (match.m.predicted_byte != plain.predicted || match.m.best_length != plain.best) {
            ADD_FAILURE() << "mode " << int(mode) << ", after byte " << i << " of " << data.size()
                          << ": predicted " << int(match.m.predicted_byte) << " length "
                          << match.m.best_length << ", expected " << int(plain.predicted) << " length "
                          << plain.best;
            return;
        }
    }
    for (uint32_t x = 0; x < match.m.window_size + WINDOW_BASE; x++) {
        if (smaller_child(match.m, x) != plain.smaller[x] || greater_child(match.m, x) != plain.greater[x]) {
            ADD_FAILURE() << "mode " << int(mode) << ": links of node " << x << " differ";
            return;
        }
    }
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

// Crosses the first slide of `mode` and then keeps returning to the
// contexts of the node whose byte the slide replaced, under its old byte and
// under its new one, with small changes a few bytes further back, so that
// many descents pass through that node and into its subtree. Random bytes
// before the slide keep the tree shallow.
Bytes around_replaced(uint8_t mode, uint64_t seed, size_t after) {
    const size_t size = MATCH_WINDOW_SIZE[mode];
    const uint8_t old_byte = 0x60;
    const uint8_t new_byte = 0x5f;
    Lcg g{seed};
    Bytes out(size - 3);
    for (uint8_t& b : out) b = static_cast<uint8_t>(g.next());
    out.push_back(old_byte);  // the slide copies it to the replaced index
    out.push_back(0x33);      // the slide drops it
    out.push_back(new_byte);  // the slide's byte, stored at the replaced index
    const size_t tail_length = MATCH_MAX_LENGTH[mode] + 4;
    while (out.size() < size + after) {
        Bytes tail(out.begin() + (size - 3 - tail_length), out.begin() + (size - 3));
        for (uint32_t c = g.below(3); c > 0; c--)
            tail[g.below(tail_length)] ^= static_cast<uint8_t>(1 + g.below(4));
        out.insert(out.end(), tail.begin(), tail.end());
        const uint32_t pick = g.below(4);
        out.push_back(pick == 0   ? old_byte
                      : pick == 1 ? new_byte
                                  : static_cast<uint8_t>(old_byte - 2 + g.below(5)));
        for (uint32_t r = g.below(4); r > 0; r--) out.push_back(static_cast<uint8_t>(g.next()));
    }
    return out;
}

TEST(MatchModel, MatchesThePlainModelOnEveryKindOfData) {
    struct Kind {
        const char* name;
        Bytes data;
    };
    const Kind kinds[] = {
        {"binary-like", binary_like(300000, 7)}, {"long runs", long_runs(300000, 7)},
        {"periodic", periodic(300000, 7)},       {"deep tree", deep(150000, 7)},
        {"mixed", mixed(300000, 7)},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        for (uint8_t mode = 1; mode <= 5; mode++) expect_same_as_plain(mode, kind.data);
    }
}

// Mode 1 slides on byte 1,048,576 and then every 524,289 bytes: the mixed
// input slides three times, its last byte triggering the third slide.
TEST(MatchModel, MatchesThePlainModelAcrossSlides) {
    expect_same_as_plain(1, mixed(1048576 + 2 * 524289, 11));
    expect_same_as_plain(1, deep(1048576 + 300000, 3));
    expect_same_as_plain(1, periodic(1048576 + 300000, 5));
    expect_same_as_plain(1, around_replaced(1, 1, 10000));
}

// A model primed with the half window before a slide predicts, from the
// slide on, exactly what the model that ran over everything before does:
// the stretches between slides can be run apart.
TEST(MatchModel, PrimedForASlideAgreesWithTheWholeRun) {
    const uint8_t mode = 1;
    const size_t half = MATCH_WINDOW_SIZE[mode] / 2;
    ASSERT_EQ(match_slide_at(mode, 0), MATCH_WINDOW_SIZE[mode] - 1);
    ASSERT_EQ(match_slide_at(mode, 1), match_slide_at(mode, 0) + half + 1);
    const Bytes data = mixed(match_slide_at(mode, 2) + 5000, 29);
    Bytes whole(data.size());
    {
        Match run(mode);
        match_update_run(run.m, data.data(), data.size(), whole.data());
    }
    for (uint64_t k = 0; k <= 2; k++) {
        SCOPED_TRACE(k);
        const size_t at = match_slide_at(mode, k);
        Match primed(mode);
        Bytes warm(100);
        match_update_run(primed.m, data.data(), warm.size(), warm.data());  // any earlier state
        match_prime_for_slide(primed.m, data.data() + at - half);
        Bytes part(data.size() - at);
        match_update_run(primed.m, data.data() + at, part.size(), part.data());
        ASSERT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + at));
    }
}

// The shortcuts into the tree are looked up by a hash of context prefixes.
// With four slots per level nearly every lookup meets another prefix's
// entry, which must be recognised and never used; here also with two slots,
// around the node whose byte a slide replaced.
TEST(MatchModel, MatchesThePlainModelWithCrowdedShortcuts) {
    const Bytes data = mixed(200000, 23);
    for (uint8_t mode = 1; mode <= 5; mode++) expect_same_as_plain(mode, data, 2);
    for (uint64_t seed = 1; seed <= 2; seed++) expect_same_as_plain(1, around_replaced(1, seed, 2000), 1);
}

// Slides in every larger mode; minutes long, so only on the label "long".
TEST(LongMatchModel, MatchesThePlainModelAcrossSlidesInEveryMode) {
    for (uint8_t mode = 2; mode <= 5; mode++) {
        const size_t size = MATCH_WINDOW_SIZE[mode];
        expect_same_as_plain(mode, mixed(size + size / 2 + 200000, 13 + mode));
        expect_same_as_plain(mode, deep(size + 400000, 17 + mode));
        for (uint64_t seed = 1; seed <= 3; seed++) expect_same_as_plain(mode, around_replaced(mode, seed, 10000));
    }
}

}  // namespace
}  // namespace vozidu
