// What the parts of the match model share: the window's load margin and the
// comparison of two keys. Internal to the model; see match_model.h for the
// model itself. The comparison runs on every node a search visits, so it is
// defined here, inline, for each part to compile into its own loops.
#pragma once

#include "common/byte_order.h"
#include "model/match_model.h"

#include <cstddef>
#include <cstdint>

namespace vozidu {
namespace match_detail {

// Large pages for the window and the tree (see MATCH_LARGE_PAGES_AFTER),
// asked for once a run is long enough to pay for them.
void advise_model_pages(MatchModel& m);

// The helpers in these headers have internal linkage, as file-local code
// has: each part of the model gets its own copy, which the compiler inlines
// into that part's loops as it sees fit.
namespace {

// Bytes allocated before window[0]: a context load reads the 8 bytes that end
// at an index, and the lowest such index is 65 - 64 (the first context, as
// far back as mode 5 looks), so loads reach back to window[-6].
constexpr size_t LOAD_MARGIN = 8;

inline size_t node_count(const MatchModel& m) { return size_t{m.window_size} + WINDOW_BASE; }

// The 8 context bytes window[x - 7..x] as one little-endian word: window[x] is
// the most significant byte, window[x - 1] the next, and so on. Two such words
// therefore order as their contexts do from the byte at x backwards, and the
// first differing byte is the highest nonzero byte of their XOR.
inline uint64_t context_word(const uint8_t* w, uint32_t x) {
    return load_le64(w + x - 7);
}

// Compares the keys of `p` and `node`, known to agree in their first `known`
// bytes, and returns how many leading bytes agree, at least `limit`
// (= max_match + 1) when all of them do; bytes past `limit` that a word load
// brings in do not count. `greater` tells whether p's key is the greater one
// when they differ within `limit`.
//
// The first word is always the newest eight bytes: its address depends on the
// node alone, so the processor can load it as soon as it follows the
// (predicted) way down, without waiting for the comparison before. Only when
// those eight bytes agree does the known agreement say where to go on.
inline uint32_t agreement(const uint8_t* w, uint32_t p, uint32_t node, uint32_t known,
                          uint32_t limit, bool& greater) {
    uint64_t a = context_word(w, p);
    uint64_t b = context_word(w, node);
    uint32_t k = 0;
    if (a == b && limit > 8) {
        k = known > 8 ? known : 8;
        for (;;) {
            a = context_word(w, p - k);
            b = context_word(w, node - k);
            if (a != b || k + 8 >= limit) break;
            k += 8;
        }
    }
    greater = a > b;
    const uint64_t diff = a ^ b;
    const uint32_t length = diff == 0 ? k + 8 : k + static_cast<uint32_t>(__builtin_clzll(diff)) / 8;
    return length < limit ? length : limit;
}

}  // namespace
}  // namespace match_detail
}  // namespace vozidu
