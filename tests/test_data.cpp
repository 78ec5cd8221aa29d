/*
 * Builds byte vectors for tests by drawing from a seeded `Rng`. For text, binary and runs,
 * `generate` calls a piece function until the vector is long enough, then trims it; state that
 * must outlive one piece, such as the text column or the next table address, sits in the caller
 * and is captured by reference. Random bytes are filled in directly. Output depends on the exact
 * sequence of draws, so adding, removing or reordering a draw changes the bytes for existing
 * seeds.
 */
#include "test_data.h"

#include <string>

namespace vozidu::test {

namespace {

// Entries are non-empty and lower case, which `append_sentence` relies on when it capitalises.
// Adding or reordering words changes the output for existing seeds.
constexpr const char* WORDS[] = {
    "the",     "of",      "and",    "to",      "a",       "in",     "is",      "that",
    "for",     "it",      "as",     "was",     "with",    "be",     "by",      "on",
    "not",     "he",      "this",   "are",     "or",      "his",    "from",    "at",
    "which",   "but",     "have",   "an",      "had",     "they",   "you",     "were",
    "their",   "one",     "all",    "we",      "can",     "her",    "has",     "there",
    "been",    "if",      "more",   "when",    "will",    "would",  "who",     "so",
    "file",    "stream",  "block",  "byte",    "context", "model",  "window",  "table",
    "rank",    "symbol",  "match",  "order",   "compress", "restore", "memory", "buffer",
    "length",  "output",  "input",  "program", "river",   "mountain", "village", "evening",
};
constexpr uint32_t WORD_COUNT = sizeof WORDS / sizeof WORDS[0];

// Stops at the first zero byte, so zeros in the data have to come from `push_back` or `append_le`.
void append(std::vector<uint8_t>& out, const char* s) {
    while (*s) out.push_back(static_cast<uint8_t>(*s++));
}

// Shifting instead of copying memory keeps the result independent of the host's byte order: 0x3E
// in 2 bytes gives 3E 00. `bytes` may be at most 8, as a shift by 64 is undefined.
void append_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A sentence of 4..15 words with a capital first letter, inner commas and a
// closing mark; numbers now and then.
void append_sentence(std::vector<uint8_t>& out, Rng& r, size_t& column) {
    const uint32_t words = 4 + rng_below(r, 12);
    for (uint32_t w = 0; w < words; w++) {
        if (w > 0) {
            // Tested before a word is added, so a line can run past 64 by the length of a word.
            // `column` carries over from the sentence before.
            if (column > 64) {
                out.push_back('\n');
                column = 0;
            } else {
                out.push_back(' ');
                column++;
            }
        }
        const size_t start = out.size();
        if (rng_below(r, 40) == 0) {
            const uint32_t n = rng_below(r, 100000);
            for (char c : std::to_string(n)) out.push_back(static_cast<uint8_t>(c));
        } else {
            append(out, WORDS[rng_below(r, WORD_COUNT)]);
        }
        // `start` is the first byte of this word; a number there fails the range test and stays as
        // it is.
        if (w == 0 && out[start] >= 'a' && out[start] <= 'z') out[start] -= 'a' - 'A';
        // The last word gets no comma, since the closing mark follows it.
        if (w + 1 < words && rng_below(r, 8) == 0) out.push_back(',');
        column += out.size() - start;
    }
    // Repeating the full stop makes it half of the draws.
    static constexpr char ENDS[] = {'.', '.', '.', '.', '?', '!', ';', ':'};
    out.push_back(static_cast<uint8_t>(ENDS[rng_below(r, sizeof ENDS)]));
    column++;
    if (rng_below(r, 6) == 0) {
        append(out, "\n\n");
        column = 0;
    } else {
        out.push_back(' ');
        column++;
    }
}

// One section of an executable-like image, chosen at random.
void append_binary_section(std::vector<uint8_t>& out, Rng& r, uint32_t& address) {
    switch (rng_below(r, 5)) {
        case 0: {  // header: magic, version, counts and offsets as little-endian integers
            // The hex escape ends at V, which is no hex digit; a letter from A to F there would be
            // absorbed into it.
            append(out, "\x7FVZX");
            append_le(out, 1, 2);
            append_le(out, 0x3E, 2);
            for (int i = 0; i < 6; i++) append_le(out, rng_below(r, 1u << 20), 4);
            append_le(out, address, 8);
            break;
        }
        case 1: {  // code: a few instruction templates with varying operands
            const uint32_t count = 20 + rng_below(r, 200);
            for (uint32_t i = 0; i < count; i++) {
                switch (rng_below(r, 6)) {
                    case 0: append(out, "\x55\x48\x89\xE5"); break;           // frame setup
                    // The subtraction wraps in unsigned arithmetic, and the low four bytes are the
                    // two's complement offset: a draw of 0 gives -2048, written 00 F8 FF FF.
                    case 1: out.push_back(0xE8); append_le(out, rng_below(r, 4096) - 2048, 4); break;  // call rel32
                    case 2: append(out, "\x48\x8B\x45"); out.push_back(static_cast<uint8_t>(0xF0 + 8 * rng_below(r, 2))); break;
                    case 3: out.push_back(0x48); out.push_back(0x83); out.push_back(0xC4); out.push_back(static_cast<uint8_t>(8 * rng_below(r, 8))); break;
                    case 4: out.push_back(0xC3); break;                       // return
                    default: out.push_back(0x0F); out.push_back(0x84); append_le(out, rng_below(r, 256), 4); break;  // jump
                }
            }
            break;
        }
        case 2: {  // zero padding up to a 512-byte boundary, plus a page now and then
            // With 1000 bytes present, 1000 % 512 is 488 and the pad is 24. The outer modulo turns
            // 512 into 0 when the size is already aligned, so this section may add nothing.
            size_t pad = (512 - out.size() % 512) % 512;
            if (rng_below(r, 4) == 0) pad += 4096;
            out.insert(out.end(), pad, 0);
            break;
        }
        case 3: {  // pointer table: increasing 32-bit addresses with a fixed stride
            const uint32_t count = 8 + rng_below(r, 120);
            const uint32_t stride = 4u << rng_below(r, 4);
            for (uint32_t i = 0; i < count; i++) append_le(out, address + i * stride, 4);
            // The next table continues where this one ended, and later headers record the new
            // address.
            address += count * stride;
            break;
        }
        default: {  // string table: null-terminated identifiers
            const uint32_t count = 4 + rng_below(r, 30);
            for (uint32_t i = 0; i < count; i++) {
                append(out, rng_below(r, 2) ? "_vz_" : "lib");
                append(out, WORDS[rng_below(r, WORD_COUNT)]);
                if (rng_below(r, 3) == 0) append(out, "_init");
                out.push_back(0);
            }
            break;
        }
    }
}

// A run of one of a few values (zero most often), long or short, or now and
// then a short stretch of noise between runs.
void append_run(std::vector<uint8_t>& out, Rng& r) {
    static constexpr uint8_t VALUES[] = {0, 0, 0, 0, 0xFF, ' ', 'A', 0x90};
    if (rng_below(r, 5) == 0) {
        for (uint32_t n = 1 + rng_below(r, 12); n > 0; n--) out.push_back(static_cast<uint8_t>(rng_next(r)));
    } else {
        // The inner draw picks the limit first: half of the runs have 1 to 40 bytes, the others 1
        // to 6000.
        const uint32_t length = 1 + rng_below(r, rng_below(r, 2) ? 40 : 6000);
        out.insert(out.end(), length, VALUES[rng_below(r, sizeof VALUES)]);
    }
}

// Appends pieces made by `append_piece(out, rng)` until `size` bytes are
// there, then cuts the data to exactly `size`.
template <typename AppendPiece>
std::vector<uint8_t> generate(size_t size, uint64_t seed, AppendPiece append_piece) {
    Rng r{seed};
    std::vector<uint8_t> out;
    // The last piece starts below `size` and the longest is a run of 6000 bytes, so the margin
    // avoids a reallocation.
    out.reserve(size + 8192);
    while (out.size() < size) append_piece(out, r);
    // Only ever shortens. Pieces don't depend on `size`, so a shorter request with the same seed
    // is a prefix of a longer one.
    out.resize(size);
    return out;
}

}  // namespace

const char* data_kind_name(DataKind kind) {
    switch (kind) {
        case DataKind::text: return "text";
        case DataKind::binary: return "binary";
        case DataKind::runs: return "runs";
        case DataKind::random: return "random";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

std::vector<uint8_t> text_like(size_t size, uint64_t seed) {
    size_t column = 0;
    return generate(size, seed, [&](std::vector<uint8_t>& out, Rng& r) { append_sentence(out, r, column); });
}

std::vector<uint8_t> binary_like(size_t size, uint64_t seed) {
    uint32_t address = 0x401000;
    return generate(size, seed,
                    [&](std::vector<uint8_t>& out, Rng& r) { append_binary_section(out, r, address); });
}

std::vector<uint8_t> long_runs(size_t size, uint64_t seed) {
    return generate(size, seed, append_run);
}

std::vector<uint8_t> random_bytes(size_t size, uint64_t seed) {
    Rng r{seed};
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t v = rng_next(r);
        // Low byte first, with a bound check for the tail: for size 10 the second number supplies
        // bytes 8 and 9 and its other six are dropped.
        for (size_t k = 0; k < 8 && i + k < size; k++) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return out;
}

std::vector<uint8_t> make_data(DataKind kind, size_t size, uint64_t seed) {
    switch (kind) {
        case DataKind::text: return text_like(size, seed);
        case DataKind::binary: return binary_like(size, seed);
        case DataKind::runs: return long_runs(size, seed);
        case DataKind::random: return random_bytes(size, seed);
    }
    return {};
}

std::vector<uint8_t> mixed_kinds(size_t part_size, uint64_t seed) {
    std::vector<uint8_t> out;
    for (DataKind kind : ALL_DATA_KINDS) {
        // Each part has its own seed: with seed 21, text uses 21, binary 22, runs 23 and random
        // 24. The order of `ALL_DATA_KINDS` therefore affects the contents as well as the layout.
        const std::vector<uint8_t> part = make_data(kind, part_size, seed++);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

}  // namespace vozidu::test
