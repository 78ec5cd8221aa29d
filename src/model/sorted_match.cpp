#include "model/sorted_match.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "model/match_model.h"
#include "model/sorted_keys.h"

namespace vozidu {

namespace {

using namespace sorted_keys;

// Readable bytes before window[0]: a key load reads the 8 bytes that end at
// a key byte, and the oldest key byte read is window[1] (the first context,
// 65, as far back as mode 5 looks), so loads reach back to window[-6].
constexpr size_t MARGIN = 8;

// After the sort the entry of a key of the second set keeps its index in
// bits 0..23 and takes the pass's results above it: the better of its two
// nearest older neighbours in the second set (0 for none) and the agreement
// with it, and the agreement with the nearest held key of the window before
// the stretch on the smaller side (the lower bound of the key's gap).
constexpr uint32_t BEST_SHIFT = 24;
constexpr uint32_t BEST_LENGTH_SHIFT = 48;
constexpr uint32_t LOW_LENGTH_SHIFT = 56;

// The predictions of the new positions left out of the sort, from the
// list the sort left after the order: left[0..count), in index order from
// the top down, each a position x and an earlier y with the same key
// (sort_keys). So x is in y's run of equal keys and predicts its holder's
// next byte: for an old y (before `first`) it is in holder_next[y -
// WINDOW_BASE], for a new one it is y's next byte when y holds the run
// (bit y - first of `holds`), else what y predicts. An old position left
// out takes its own into holder_next the same way; the kept ones have it
// there already. The positions left out from `bound` on whose y lies
// before it end in left[0..), in index order; returns how many.
uint32_t resolve_repeats(const uint8_t* w, uint32_t first, uint64_t* left, uint32_t count, const uint64_t* holds,
                         uint8_t* holder_next, uint8_t* predictions, uint32_t bound) {
    // The listed ones go down from the top too, each where an entry already
    // read stood, and are turned round at the end.
    uint64_t* const top = left + count;
    uint32_t listed = 0;
    for (uint32_t i = count; i-- > 0;) {
        const uint32_t x = static_cast<uint32_t>(left[i] >> 32), y = static_cast<uint32_t>(left[i]);
        uint8_t next;
        if (y < first) {
            next = holder_next[y - WINDOW_BASE];
        } else {
            const uint32_t k = y - first;
            next = (holds[k / 64] >> (k % 64) & 1) != 0 ? w[y + 1] : predictions[k];
        }
        if (x < first) {
            holder_next[x - WINDOW_BASE] = next;
        } else {
            predictions[x - first] = next;
        }
        if (x >= bound && y < bound) *(top - 1 - listed++) = x;
    }
    std::reverse(top - listed, top);
    std::memmove(left, top - listed, size_t{listed} * sizeof(uint64_t));
    return listed;
}

// A range of the sorted keys between two neighbouring held keys of the
// window before the stretch (exclusive ranks; -1 and n for open ends), and
// the indices of those two keys (0 for an open end).
struct Gap {
    int64_t low_rank = 0, high_rank = 0;
    uint32_t low = 0, high = 0;
    bool used = false;
};

inline bool in_gap(const Gap& g, int64_t rank) { return g.used && rank > g.low_rank && rank < g.high_rank; }

// The stretch: keys 65..end - 1 are sorted; those from `first` on are its
// new positions, the others the window it starts from. After a slide that
// opens the second set, `replaced` is its first index r (else 0), `stale`
// the byte that stood after r before the slide, and gaps[] lead into it.
struct Plan {
    uint32_t first = 0, end = 0;
    uint32_t replaced = 0, replaced_rank = 0;  // r and its new key's rank
    uint8_t stale = 0;
    Gap gaps[2];
};

enum class Set : uint8_t { none, main, second };

// An earlier key that may predict: its index and agreement, length -1 for
// none.
struct Pick {
    uint32_t index = 0;
    int length = -1;
};

// The longer agreement wins, on a tie the newer index.
inline Pick better(Pick a, Pick b) {
    return b.length > a.length || (b.length == a.length && b.index > a.index) ? b : a;
}

inline uint8_t predict(const uint8_t* w, Pick p) { return p.length >= 1 ? w[p.index + 1] : 0; }

// Two stacks in one array of n entries: the main set's grows from the
// bottom, the second set's from the top, and together they never hold more
// than the n keys. An entry is a key's index in bits 0..23, below the top
// the least agreement between it and the entry above it in bits 24..31, and
// the key's rank in key order in bits 32..63.
struct Stack {
    uint64_t* base;
    ptrdiff_t step;  // +1 or -1
    size_t size = 0;
    uint64_t& at(size_t k) const { return base[step * static_cast<ptrdiff_t>(k)]; }
};

constexpr uint32_t STACK_GAP_SHIFT = 24;
constexpr uint32_t STACK_RANK_SHIFT = 32;

inline uint32_t stack_index(uint64_t v) { return static_cast<uint32_t>(v & INDEX_MASK); }
inline uint32_t stack_gap(uint64_t v) { return static_cast<uint32_t>(v >> STACK_GAP_SHIFT) & 0xFF; }
inline uint32_t stack_rank(uint64_t v) { return static_cast<uint32_t>(v >> STACK_RANK_SHIFT); }

// Takes the top entry off the stack; its nearest older key on the smaller
// side is the one below it, with the agreement stored there when the top
// was pushed.
inline uint64_t pop_key(Stack& st, Pick& left) {
    const uint64_t top = st.at(--st.size);
    left = Pick{};
    if (st.size > 0) {
        const uint64_t below = st.at(st.size - 1);
        left = Pick{stack_index(below), static_cast<int>(stack_gap(below))};
    }
    return top;
}

// Pushes the key at x (rank `rank`), whose agreement with the stack's top is
// `gap`. The stack's indices rise from the bottom, so the keys it pops are
// the newer ones above x, and x is the first key after each of them in key
// order with a smaller index: their nearest older key on the greater side.
// Each popped key is done then, `done(entry, left, right)`; a key that no
// later one pops has none on that side (pop_all).
template <typename Done>
inline void push_key(Stack& st, uint32_t x, uint32_t rank, uint32_t gap, Done&& done) {
    while (st.size > 0 && stack_index(st.at(st.size - 1)) > x) {
        Pick left;
        const uint64_t top = pop_key(st, left);
        done(top, left, Pick{x, static_cast<int>(gap)});
        if (left.length >= 0) gap = std::min(gap, static_cast<uint32_t>(left.length));
    }
    if (st.size > 0) {
        uint64_t& top = st.at(st.size - 1);
        top = (top & ~(uint64_t{0xFF} << STACK_GAP_SHIFT)) | uint64_t{gap} << STACK_GAP_SHIFT;
    }
    st.at(st.size++) = x | uint64_t{rank} << STACK_RANK_SHIFT;
}

template <typename Done>
inline void pop_all(Stack& st, Done&& done) {
    while (st.size > 0) {
        Pick left;
        const uint64_t top = pop_key(st, left);
        done(top, left, Pick{});
    }
}

inline bool is_repeat(const uint8_t* agree, uint32_t limit, uint32_t i) { return i > 0 && agree[i] == limit; }

inline Set set_of(const Plan& plan, uint32_t x, int64_t rank, bool repeat) {
    if (x == plan.replaced && x != 0) return Set::second;
    if (repeat) return Set::none;
    if (x >= plan.first && (in_gap(plan.gaps[0], rank) || in_gap(plan.gaps[1], rank))) return Set::second;
    return Set::main;
}

// Whether the key at x is smaller (-1), equal (0) or greater (1) than the
// replaced index's old key: `old_byte`, then the bytes before r.
int compare_old(const uint8_t* w, uint32_t limit, uint32_t r, uint8_t old_byte, uint32_t x) {
    if (w[x] != old_byte) return w[x] < old_byte ? -1 : 1;
    for (uint32_t k = 1; k < limit; k++) {
        if (w[x - k] != w[r - k]) return w[x - k] < w[r - k] ? -1 : 1;
    }
    return 0;
}

// The gap between the held keys of the window before the stretch (indices
// below `first`) nearest to a point of the key order: the lower bound is the
// first such key at rank `below` or under, the upper one the first at rank
// `above` or over.
Gap gap_between(const uint64_t* e, const uint8_t* agree, uint32_t limit, uint32_t n, uint32_t first,
                int64_t below, int64_t above) {
    auto held = [&](int64_t i) {
        return index_of(e[i]) < first && !is_repeat(agree, limit, static_cast<uint32_t>(i));
    };
    Gap g;
    g.used = true;
    g.low_rank = below;
    while (g.low_rank >= 0 && !held(g.low_rank)) g.low_rank--;
    g.high_rank = above;
    while (g.high_rank < n && !held(g.high_rank)) g.high_rank++;
    g.low = g.low_rank >= 0 ? index_of(e[g.low_rank]) : 0;
    g.high = g.high_rank < n ? index_of(e[g.high_rank]) : 0;
    return g;
}

// After a slide: unless r's old key is held already, the gaps that lead
// into the second set (see match_model.h), r being its first key. Returns
// true when r's own prediction is the stale byte: its new key lies inside
// the first gap.
bool plan_slide(Plan& plan, const uint8_t* w, const uint64_t* e, const uint8_t* agree, uint32_t limit,
                uint32_t n, uint8_t old_byte) {
    const uint32_t r = plan.first;
    // The first rank whose key is not smaller than r's old key.
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (compare_old(w, limit, r, old_byte, index_of(e[mid])) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // Equal keys go by age, so the first of them is their holder; held
    // before the stretch, it holds r's old key too.
    if (lo < n && index_of(e[lo]) < r && compare_old(w, limit, r, old_byte, index_of(e[lo])) == 0) return false;
    plan.replaced = r;
    plan.gaps[0] = gap_between(e, agree, limit, n, r, int64_t{lo} - 1, lo);
    uint32_t rank_r = 0;
    while (index_of(e[rank_r]) != r) rank_r++;
    plan.replaced_rank = rank_r;
    // A new key equal to a held one, or inside the first gap, opens no
    // second gap.
    if (is_repeat(agree, limit, rank_r)) return false;
    if (in_gap(plan.gaps[0], rank_r)) return true;
    plan.gaps[1] = gap_between(e, agree, limit, n, r, int64_t{rank_r} - 1, int64_t{rank_r} + 1);
    return false;
}

// The second set's part of the pass, after run_main_pass: over the ranks of
// the gaps, each with its bounds, and r's rank, the keys of the second set
// go on a stack of their own, and the new keys inside the gaps equal to
// earlier ones predict their holder's next byte. A key of the second set
// leaves its better neighbour in the second set in its entry, beside its
// agreement with the lower bound of its gap, and finish_second_set weighs
// it against the gap's bounds.
void run_second_set(const Plan& plan, const uint8_t* w, uint64_t* e, const uint8_t* agree, uint32_t limit,
                    uint32_t n, uint64_t* stack_room, uint8_t* predictions) {
    const uint32_t first = plan.first;
    // The ranges of ranks taken key by key, in rank order, joined where
    // they meet. A gap's range starts at its lower bound, a held key (or at
    // rank 0), so what came before counts for no agreement with a bound.
    struct Range {
        uint32_t from, to;
    };
    Range ranges[3];
    uint32_t count = 0;
    bool r_inside = false;
    for (const Gap& g : plan.gaps) {
        if (!g.used) continue;
        ranges[count++] = Range{static_cast<uint32_t>(std::max<int64_t>(g.low_rank, 0)),
                                static_cast<uint32_t>(std::min<int64_t>(g.high_rank + 1, n))};
        r_inside = r_inside || in_gap(g, plan.replaced_rank);
    }
    if (!r_inside) ranges[count++] = Range{plan.replaced_rank, plan.replaced_rank + 1};
    for (uint32_t k = 1; k < count; k++) {
        for (uint32_t j = k; j > 0 && ranges[j].from < ranges[j - 1].from; j--) std::swap(ranges[j], ranges[j - 1]);
    }
    Stack second_stack{stack_room, 1};
    auto second_done = [&](uint64_t entry, Pick left, Pick right) {
        const Pick b = better(left, right);
        if (b.length >= 0) {
            e[stack_rank(entry)] |= uint64_t{b.index} << BEST_SHIFT | uint64_t(b.length) << BEST_LENGTH_SHIFT;
        }
    };
    // The least agreement from the newest key of the stack, and from the
    // nearest held key before the stretch, to the key at hand.
    uint32_t second_gap = limit, bound_gap = limit;
    uint32_t holder = 0;
    uint32_t done = 0;  // ranks below it are taken in
    for (uint32_t k = 0; k < count; k++) {
        // Between the ranges only the least agreement counts.
        for (; done < ranges[k].from; done++) {
            const uint32_t a = done == 0 ? 0 : agree[done];
            second_gap = std::min(second_gap, a);
            bound_gap = std::min(bound_gap, a);
        }
        for (uint32_t i = done; i < ranges[k].to; i++) {
            const uint32_t a = i == 0 ? 0 : agree[i];
            second_gap = std::min(second_gap, a);
            bound_gap = std::min(bound_gap, a);
            const uint32_t x = index_of(e[i]);
            const bool repeat = is_repeat(agree, limit, i);
            if (!repeat) holder = x;
            const bool inside = in_gap(plan.gaps[0], i) || in_gap(plan.gaps[1], i);
            // A key equal to an earlier one predicts its holder's next byte
            // (run_main_pass did so outside the gaps).
            if (repeat && inside && x >= first) predictions[x - first] = w[holder + 1];
            if (set_of(plan, x, i, repeat) == Set::second) {
                e[i] = x | uint64_t{bound_gap} << LOW_LENGTH_SHIFT;
                push_key(second_stack, x, i, second_gap, second_done);
                second_gap = limit;
            }
            if (x < first && !repeat) bound_gap = limit;
        }
        done = std::max(done, ranges[k].to);
    }
    pop_all(second_stack, second_done);
}

// c ? a : b without a branch, for choices that follow no pattern.
inline uint64_t pick(bool c, uint64_t a, uint64_t b) {
    const uint64_t all = uint64_t{0} - static_cast<uint64_t>(c);
    return b ^ ((a ^ b) & all);
}

// The pass over the main set's keys: every key when there is no second
// set (every first stretch, and a stretch after a slide whose replaced key
// was held), else all but the gaps' insides, which run_second_set takes. A
// key predicts once its neighbours on both sides are known, when it leaves
// the stack, whose entries carry what the prediction needs, so that it
// predicts without a read of the window. An entry is a key's index in bits 0..23, the byte after
// it in bits 24..31 and its least agreement with the entry below in bits
// 32..39. The two bottom entries are index 0, below every key, so that the
// entry below the top can always be read: the key right above them has no
// older neighbour on the smaller side, which its agreement of 0 and the
// index 0 make lose to any other.
//
// The byte after a key, w[x + 1], is read when the key comes up (a key
// equal to an earlier one reads none), and by no other key: so the
// prediction of a new position x replaces it there, in the cache line just
// read, instead of going to a line of its own elsewhere. w[first + 1..end]
// hold the predictions afterwards (w[end] is room past the window) and
// must be copied out and the window's bytes put back. A step that predicts
// nothing writes w[-1], the margin's last byte, which loads read only past
// the compared length; it is cleared at the end.
void run_main_pass(const Plan& plan, uint8_t* w, const uint64_t* e, const uint8_t* agree, uint32_t limit, uint32_t n,
                   uint64_t* stack_room) {
    constexpr uint32_t BYTE_SHIFT = 24;
    constexpr uint32_t BELOW_SHIFT = 32;
    const uint32_t first = plan.first;
    // The gaps' insides, in rank order, which the pass leaves to
    // run_second_set: [skip_begin[k], skip_end[k]), then an end past n.
    uint32_t skip_begin[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX}, skip_end[3] = {0, 0, 0};
    uint32_t skips = 0;
    for (const Gap& g : plan.gaps) {
        if (!g.used || g.high_rank - g.low_rank < 2) continue;
        skip_begin[skips] = static_cast<uint32_t>(g.low_rank + 1);
        skip_end[skips++] = static_cast<uint32_t>(g.high_rank);
    }
    if (skips == 2 && skip_begin[1] < skip_begin[0]) {
        std::swap(skip_begin[0], skip_begin[1]);
        std::swap(skip_end[0], skip_end[1]);
    }
    const uint32_t* next_skip = skip_begin;
    uint64_t* const st = stack_room;
    st[0] = st[1] = 0;
    size_t size = 2;
    uint64_t top = 0;  // st[size - 1]
    // The key at hand, rank i: its index, the byte after it, and the least
    // agreement from the stack's top to it.
    uint32_t i = 0;
    uint64_t x = 0, x_byte = 0, gap = limit;
    // Moves i on from a key just pushed (or from the start) to the next key
    // of the main set, taking in the least agreement on the way, and writes
    // the predictions of the keys equal to earlier ones it passes. Returns
    // false at the end.
    auto next_key = [&](uint32_t a) {
        for (;;) {
            if (i == *next_skip) {
                for (uint32_t k = i; k < skip_end[next_skip - skip_begin]; k++) a = std::min<uint32_t>(a, agree[k]);
                i = skip_end[next_skip - skip_begin];
                next_skip++;
                if (i >= n) return false;
                continue;
            }
            const uint32_t here = i == 0 ? 0 : agree[i];
            if (i > 0 && here == limit) {
                // A key equal to an earlier one predicts its holder's next
                // byte; the holder is the key pushed last.
                const uint32_t z = index_of(e[i]);
                if (z >= first) w[z + 1] = static_cast<uint8_t>(x_byte);
                if (++i == n) return false;
                continue;
            }
            gap = std::min(a, here);
            x = index_of(e[i]);
            x_byte = w[x + 1];
            return true;
        }
    };
    // Each step either takes the top off the stack, when x pops it, or
    // pushes x and moves on to the next key, and does the work of both,
    // keeping one: how many keys a key pops follows no pattern, and a
    // branch on it would be guessed wrong about once a key.
    for (bool more = n > 0 && next_key(limit); more;) {
        if (i + PREFETCH_AHEAD < n) __builtin_prefetch(w + index_of(e[i + PREFETCH_AHEAD]) + 1, 1);
        const uint64_t below = st[size - 2];
        const uint64_t y = top & INDEX_MASK;
        // The stack's indices rise from the bottom: x pops the newer keys
        // above it, being the first key after each in key order with a
        // smaller index. A held key of the window before the stretch is
        // older than every key that predicts: it empties the stack.
        const bool pop = y > pick(x < first, 0, x);
        // The popped key's prediction: the better of the entry below and
        // x, by the longer agreement and then the newer index.
        const uint64_t left_length = top >> BELOW_SHIFT;
        const bool right_wins = (gap << BYTE_SHIFT | x) > (left_length << BYTE_SHIFT | (below & INDEX_MASK));
        const uint64_t length = pick(right_wins, gap, left_length);
        const uint64_t byte = pick(right_wins, x_byte, (below >> BYTE_SHIFT) & 0xFF);
        const uint64_t at = pick(pop && y >= first, y + 1, 0);
        w[static_cast<ptrdiff_t>(at) - (at == 0)] = static_cast<uint8_t>(pick(length != 0, byte, 0));
        // x's entry, written above the top whichever step it is.
        const uint64_t entry = x | x_byte << BYTE_SHIFT | pick(size == 2, 0, gap) << BELOW_SHIFT;
        st[size] = entry;
        size = size + 1 - 2 * static_cast<size_t>(pop);
        top = pick(pop, below, entry);
        // After a push the next key comes up; after a pop x stays, and its
        // agreement with the new top is the lesser of the two.
        i += 1 - static_cast<uint32_t>(pop);
        if (i == n) break;
        const uint32_t a = agree[i];
        // (& rather than &&, so that no branch hangs on the step taken.)
        if ((static_cast<uint32_t>(a == limit || i == *next_skip) & (static_cast<uint32_t>(pop) ^ 1)) != 0) {
            more = next_key(limit);
            continue;
        }
        gap = pick(pop, std::min<uint64_t>(gap, left_length), a);
        x = index_of(e[i]);
        x_byte = w[x + 1];
    }
    // The keys left have no newer neighbour on the greater side.
    while (size > 2) {
        const uint64_t entry = st[--size];
        const uint64_t below = st[size - 1];
        const uint32_t y = static_cast<uint32_t>(entry & INDEX_MASK);
        const uint32_t left_length = static_cast<uint32_t>(entry >> BELOW_SHIFT);
        if (y >= first) w[y + 1] = left_length >= 1 ? static_cast<uint8_t>(below >> BYTE_SHIFT) : 0;
    }
    w[-1] = 0;
}

// The predictions of the second set's keys, gap by gap (the gaps hold no
// held key of the window before the stretch, so each is a range of ranks
// of the second set and of repeats): the better neighbour in the second set
// against the gap's bounds, whose agreement with the upper one is the least
// agreement from the key up to it.
void finish_second_set(const Plan& plan, const uint8_t* w, const uint64_t* e, const uint8_t* agree, uint32_t limit,
                       uint32_t n, bool r_is_stale, uint8_t* predictions) {
    const uint32_t first = plan.first;
    const uint32_t r = plan.replaced;
    for (const Gap& g : plan.gaps) {
        if (!g.used) continue;
        uint32_t high_gap = limit;
        for (int64_t rank = g.high_rank - 1; rank > g.low_rank; rank--) {
            const uint32_t i = static_cast<uint32_t>(rank);
            high_gap = std::min(high_gap, i + 1 < n ? uint32_t{agree[i + 1]} : 0u);
            const uint64_t entry = e[i];
            const uint32_t x = index_of(entry);
            const bool repeat = is_repeat(agree, limit, i);
            if (set_of(plan, x, i, repeat) != Set::second) continue;
            const int low_length = static_cast<int>(entry >> LOW_LENGTH_SHIFT);
            const Pick high = g.high == 0 ? Pick{} : Pick{g.high, static_cast<int>(high_gap)};
            const Pick low = g.low == 0 ? Pick{} : Pick{g.low, low_length};
            if (x != r) {
                const uint32_t b_index = static_cast<uint32_t>((entry >> BEST_SHIFT) & INDEX_MASK);
                const Pick b_pick =
                    b_index == 0 ? Pick{} : Pick{b_index, static_cast<int>((entry >> BEST_LENGTH_SHIFT) & 0xFF)};
                const Pick a_pick = better(low, high);
                // The second set wins a tie against the gap's bounds.
                predictions[x - first] = b_pick.length >= 1 && b_pick.length >= a_pick.length ? w[b_pick.index + 1]
                                                                                               : predict(w, a_pick);
            } else if (!repeat) {
                // Inside the first gap r predicts the stale byte; outside
                // it, the bounds of its own gap compete.
                predictions[0] = r_is_stale ? plan.stale : predict(w, better(low, high));
            }
        }
    }
}

bool reserve(SortedMatch& s, size_t window_bytes, size_t keys) {
    if (window_bytes > s.window_room || keys > s.key_room) s.order_end = 0;  // the order is of the old memory
    if (window_bytes > s.window_room) {
        std::free(s.window);
        // A byte past the window takes the newest key's prediction.
        s.window = static_cast<uint8_t*>(std::malloc(MARGIN + window_bytes + 1));
        s.window_room = s.window != nullptr ? window_bytes : 0;
        if (s.window == nullptr) return false;
    }
    if (s.buckets == nullptr) {
        s.buckets = static_cast<uint32_t*>(std::malloc((PAIR_BUCKETS + 1) * sizeof(uint32_t)));
        if (s.buckets == nullptr) return false;
    }
    if (s.repeat_table == nullptr) {
        s.repeat_table = static_cast<uint32_t*>(std::malloc((size_t{1} << REPEAT_TABLE_BITS) * sizeof(uint32_t)));
        if (s.repeat_table == nullptr) return false;
    }
    if (keys > s.key_room) {
        std::free(s.entries);
        std::free(s.agreements);
        std::free(s.stack);
        s.entries = static_cast<uint64_t*>(std::malloc(keys * sizeof(uint64_t)));
        s.agreements = static_cast<uint8_t*>(std::malloc(keys));
        // Untouched pages of the stack cost nothing: on real data only its
        // first few are ever used.
        s.stack = static_cast<uint64_t*>(std::malloc(keys * sizeof(uint64_t)));
        s.key_room = s.entries && s.agreements && s.stack ? keys : 0;
        if (s.key_room == 0) return false;
    }
    return true;
}

uint32_t window_of(uint8_t match_mode, uint32_t window_size) {
    return window_size != 0 ? window_size : MATCH_WINDOW_SIZE[match_mode];
}

// The first index whose key a stretch after a slide takes from the window
// before it (keep_copied): the copy moves the window's keys half - 1
// places down, and the first M + 1 there read back into the fixed prefix.
uint32_t next_from(uint8_t match_mode, uint32_t window_size) {
    return WINDOW_BASE + MATCH_MAX_LENGTH[match_mode] + 1 + window_of(match_mode, window_size) / 2 - 1;
}

// Which keys order_keys left out as repeats: none; those that a look at
// every position from 65 in turn finds (old ones too); or those of new
// positions, each found equal to a new key or to an old one kept.
enum class LeftOut : uint8_t { none, every_position, new_positions };

struct Ordered {
    uint32_t n;  // keys in the order; the `left` left out follow (sort_keys)
    LeftOut left_out;
    uint32_t left = 0;
};

// Marks bit x - WINDOW_BASE of `bits` for each of xs[0..count).
template <typename Index>
void mark_positions(uint64_t* bits, const Index* xs, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t k = static_cast<uint32_t>(xs[i]) - WINDOW_BASE;
        bits[k / 64] |= uint64_t{1} << (k % 64);
    }
}

// Orders keys of 65..plan.end - 1 of s.window into s.entries and
// s.agreements: every key that holds its run, and others. After a slide
// whose copied keys the last stretch ordered (`reuse`), their order is
// taken from it, keys equal to an earlier one dropped, and only the others
// are sorted and merged in: the fixed prefix's key and the first M copied
// ones, whose keys now reach into the prefix, the copied ones that the
// last stretch left out (listed after its order) as equal to a key that
// is gone now, and the stretch's new positions. Where most of those repeat
// earlier keys, they are left out of that sort. Without such an order,
// where most keys repeat earlier ones, they are left out of one sort of
// them all. Where the suffix-sorting library is there, a sort that leaves
// nothing out is a suffix sort: on text and executables it takes a third
// less time than the radix sort (on random bytes a tenth more).
Ordered order_keys(SortedMatch& s, uint32_t limit, const Plan& plan, bool reuse) {
    const uint8_t* const w = s.window + MARGIN;
    uint64_t* const e = s.entries;
    uint8_t* const agree = s.agreements;
    bool leave_out = false;
    const bool left_out_before = s.mostly_left_out;
    s.mostly_left_out = false;
    // Whole keys of mode 1 sort faster by counting; the sort's helper
    // threads make its own sort faster than the library's on one.
    const bool suffix_sort = HAVE_SUFFIX_SORT && limit > CHUNK && s.sort_helpers == 0;
    if (reuse) {
        // After a slide the copied keys stand half - 1 below their indices
        // in the last stretch's window.
        const uint32_t shift = plan.first - WINDOW_BASE;
        const uint32_t from = WINDOW_BASE + limit + shift, to = plan.first + shift;
        uint32_t repeats = 0;
        const uint32_t na = keep_copied(e, agree, s.order_keys, from, to, shift, limit, repeats);
        leave_out = left_out_before || repeats > na;
        // The copied keys' order moves to the stack's room as indices and
        // agreements, and after it the listed keys; the others are sorted
        // into the entries' room above where the order stood, to be merged
        // down in place.
        uint32_t* const a_index = reinterpret_cast<uint32_t*>(s.stack);
        uint8_t* const a_agree = reinterpret_cast<uint8_t*>(a_index + na);
        for (uint32_t i = 0; i < na; i++) {
            a_index[i] = index_of(e[i]);
            a_agree[i] = agree[i];
        }
        uint32_t* const listed = a_index + (5 * size_t{na} + 3) / 4;
        uint32_t nl = 0;
        for (uint32_t k = 0; k < s.order_listed; k++) {
            const uint32_t x = index_of(e[s.order_keys + k]);
            if (x - from < to - from) listed[nl++] = x - shift;
        }
        Positions fresh;
        fresh.begin[0] = WINDOW_BASE;
        fresh.end[0] = WINDOW_BASE + limit;
        fresh.list = listed;
        fresh.listed = nl;
        fresh.begin[1] = plan.first;
        fresh.end[1] = plan.end;
        uint64_t* const b = e + na;
        uint8_t* const agree_b = agree + na;
        const KeySort sort{w, limit, b, agree_b};
        uint32_t nb = fresh.count();
        if (!leave_out) {
            // The suffix sort takes the new positions, which are one range,
            // and the prefix's keys are merged in.
            // The suffix sort's bitmap follows the copied keys' order.
            uint64_t* const bitmap = s.stack + (5 * size_t{na} + 7) / 8;
            if (nl == 0 && suffix_sort &&
                suffix_sort_keys(w, limit, plan.first, plan.end, b + limit, agree_b + limit, bitmap)) {
                uint64_t prefix[PREFIX_KEYS_MAX];
                uint8_t prefix_agree[PREFIX_KEYS_MAX];
                sort_prefix_keys(w, limit, prefix, prefix_agree);
                merge_orders(w, limit, b, agree_b, plan.end - plan.first, prefix, prefix_agree, limit);
            } else {
                // The sort's byte a key is the agreements' room, which it
                // writes only after it has read those bytes.
                sort_keys(sort, fresh, nullptr, s.buckets, agree_b, nullptr, s.sort_helpers);
            }
        } else {
            // Which old keys are kept, for the repeat finder: a new key may
            // stand for one of those only.
            uint64_t* const old_kept = reinterpret_cast<uint64_t*>(s.stack) + (4 * (listed + nl - a_index) + 7) / 8;
            std::memset(old_kept, 0, (plan.first - WINDOW_BASE + 63) / 64 * sizeof(uint64_t));
            for (uint32_t k = 0; k < limit; k++) old_kept[k / 64] |= uint64_t{1} << (k % 64);
            mark_positions(old_kept, a_index, na);
            mark_positions(old_kept, listed, nl);
            Repeats found(limit, plan.first, s.repeat_table);
            found.old_kept = old_kept;
            found.note_kept_old(w);
            const uint32_t all = nb;
            nb = sort_keys(sort, fresh, &found, s.buckets, agree_b, nullptr, s.sort_helpers);
            s.mostly_left_out = uint64_t{nb} * 2 < all;
        }
        // The list of the keys left out stays above the merge.
        merge_orders(w, limit, e, agree, nb, a_index, a_agree, na);
        return Ordered{na + nb, leave_out ? LeftOut::new_positions : LeftOut::none, fresh.count() - nb};
    }
    // After a stretch that left most of its keys out, the next one is taken
    // to be alike (runs and periods go on), without a look.
    leave_out = left_out_before || mostly_repeats(w, limit, plan.end, s.repeat_table);
    Positions all;
    all.begin[0] = WINDOW_BASE;
    all.end[0] = plan.end;
    const KeySort sort{w, limit, e, agree};
    if (!leave_out) {
        const uint32_t positions = plan.end - WINDOW_BASE;
        if (suffix_sort && suffix_sort_keys(w, limit, WINDOW_BASE, plan.end, e, agree, s.stack)) {
            return Ordered{positions, LeftOut::none};
        }
        return Ordered{sort_keys(sort, all, nullptr, s.buckets, agree, s.stack, s.sort_helpers), LeftOut::none};
    }
    Repeats repeats(limit, plan.first, s.repeat_table);
    const uint32_t n = sort_keys(sort, all, &repeats, s.buckets, agree, s.stack, s.sort_helpers);
    // The share mostly_repeats asks for, of the keys left out.
    s.mostly_left_out = limit <= CHUNK ? uint64_t{n} * 8 < all.count() : uint64_t{n} * 2 < all.count();
    return Ordered{n, LeftOut::every_position, all.count() - n};
}

// Orders the keys 65..plan.end - 1 of s.window and runs the pass; the
// window's bytes from plan.first on are new_bytes. The next stretch after a
// slide takes the keys from `next_from` on, `next_from` - WINDOW_BASE - M
// lower.
void predict_stretch(SortedMatch& s, uint8_t match_mode, Plan& plan, bool after_slide, bool reuse, uint8_t old_byte,
                     const uint8_t* new_bytes, uint32_t next_from, uint8_t* predictions) {
    const uint32_t limit = MATCH_MAX_LENGTH[match_mode] + 1;
    uint8_t* const w = s.window + MARGIN;
    uint64_t* const e = s.entries;
    const Ordered ordered = order_keys(s, limit, plan, reuse);
    const uint32_t n = ordered.n;
    // The next stretch may take its copied keys' order from this one.
    s.order_end = plan.end;
    s.order_keys = n;
    s.order_listed = 0;
    s.order_limit = limit;
    const bool stale = after_slide && plan_slide(plan, w, e, s.agreements, limit, n, old_byte);
    run_main_pass(plan, w, e, s.agreements, limit, n, s.stack);
    const uint32_t count = plan.end - plan.first;
    std::memcpy(predictions, w + plan.first + 1, count);
    std::memcpy(w + plan.first + 1, new_bytes + 1, count - 1);
    if (plan.replaced != 0) {
        run_second_set(plan, w, e, s.agreements, limit, n, s.stack, predictions);
        finish_second_set(plan, w, e, s.agreements, limit, n, stale, predictions);
    }
    // Keys left out of the sort are resolved from the ones before them.
    if (ordered.left_out == LeftOut::none) return;
    // The stack's room is free now: which new positions hold their run, and
    // each kept old position's holder's next byte.
    const uint32_t first = plan.first;
    const size_t hold_words = (plan.end - first + 63) / 64;
    uint64_t* const holds = reinterpret_cast<uint64_t*>(s.stack);
    uint8_t* const holder_next = reinterpret_cast<uint8_t*>(holds + hold_words);
    std::memset(holds, 0, hold_words * sizeof(uint64_t));
    uint32_t holder = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (i + PREFETCH_AHEAD < n) {
            const uint32_t ahead = index_of(e[i + PREFETCH_AHEAD]);
            if (ahead < first) __builtin_prefetch(holder_next + (ahead - WINDOW_BASE), 1);
        }
        const uint32_t x = index_of(e[i]);
        if (!is_repeat(s.agreements, limit, i)) {
            holder = x;
            if (x >= first) holds[(x - first) / 64] |= uint64_t{1} << ((x - first) % 64);
        }
        if (x < first) holder_next[x - WINDOW_BASE] = w[holder + 1];
    }
    // The positions left out whose earlier key the next window drops are
    // listed after the order: the next stretch sorts them again.
    s.order_listed = resolve_repeats(w, first, e + n, ordered.left, holds, holder_next, predictions, next_from);
}

void fill_prefix(uint8_t* w) {
    std::memset(w - MARGIN, 0, MARGIN);
    for (uint32_t i = 0; i <= WINDOW_BASE; i++) w[i] = static_cast<uint8_t>(i);
}

}  // namespace

void sorted_match_free(SortedMatch& s) {
    std::free(s.window);
    std::free(s.entries);
    std::free(s.agreements);
    std::free(s.stack);
    std::free(s.buckets);
    std::free(s.repeat_table);
    s = SortedMatch{};
}

size_t sorted_match_memory(uint8_t match_mode) {
    constexpr size_t TYPICAL_STACK = 1u << 14;
    const size_t keys = MATCH_WINDOW_SIZE[match_mode];
    const size_t limit = MATCH_MAX_LENGTH[match_mode] + 1;
    // The stack's room is the sorts' too: mode 1's counting passes take an
    // entry a key; after a slide the copied keys' order and the keys listed
    // after it (fewer than half the keys) take 5 bytes a key, and after it
    // the suffix sort's bitmap, which puts long runs of equal keys in order,
    // a bit an index, or a bit for each copied key. Beside that it holds
    // the pass's stack, and then a bit a key for the new positions that
    // hold their run and a byte for each old one.
    const size_t sorts = limit <= CHUNK ? keys * sizeof(uint64_t) : 5 * (keys / 2) + keys / 8 + 16;
    const size_t stack = std::max({sorts, TYPICAL_STACK * sizeof(uint64_t), keys / 8 + keys / 2});
    // The suffix-sorting library's counts, which it takes for each sort.
    const size_t library = HAVE_SUFFIX_SORT && limit > CHUNK ? (256 + 256 * 256) * sizeof(int32_t) : 0;
    // The window copy and the byte past it, the entries and the agreements
    // (with room for the suffix sort), the stack's room as far as it is
    // touched, the buckets and the repeat finder's table.
    return MARGIN + WINDOW_BASE + keys + 1 + (keys + PREFIX_KEYS_MAX + 1) * (sizeof(uint64_t) + 1) + stack + library +
           (PAIR_BUCKETS + 1 + (size_t{1} << REPEAT_TABLE_BITS)) * sizeof(uint32_t);
}

bool sorted_match_reserve(SortedMatch& s, uint8_t match_mode, uint32_t window_size) {
    // A stretch after a slide holds the most keys: 65 .. S + 63 for S - 1
    // of them, its window reaching index S + 64; the first stretch ends
    // below that.
    const uint32_t window = window_of(match_mode, window_size);
    return reserve(s, window + WINDOW_BASE, window + PREFIX_KEYS_MAX + 1);
}

bool sorted_match_first(SortedMatch& s, uint8_t match_mode, uint32_t window_size, const uint8_t* in,
                        uint32_t from, uint32_t to, uint8_t* predictions) {
    if (from >= to) return true;
    const uint32_t end = WINDOW_BASE + 1 + to;
    if (!reserve(s, end, end - WINDOW_BASE + PREFIX_KEYS_MAX + 1)) return false;
    uint8_t* const w = s.window + MARGIN;
    fill_prefix(w);
    std::memcpy(w + WINDOW_BASE + 1, in, to);
    Plan plan;
    plan.first = WINDOW_BASE + 1 + from;
    plan.end = end;
    predict_stretch(s, match_mode, plan, false, false, 0, in + from, next_from(match_mode, window_size), predictions);
    return true;
}

bool sorted_match_after_slide(SortedMatch& s, uint8_t match_mode, uint32_t window_size, const uint8_t* recent,
                              const uint8_t* in, uint32_t size, uint8_t* predictions) {
    if (size == 0) return true;
    const uint32_t half = window_of(match_mode, window_size) / 2;
    // The slide keeps recent[0..half - 1) at 66.., the last of them at r,
    // where the stretch's first byte goes.
    const uint32_t r = WINDOW_BASE + half - 1;
    const uint32_t end = r + size;
    if (!reserve(s, end, end - WINDOW_BASE + PREFIX_KEYS_MAX + 1)) return false;
    uint8_t* const w = s.window + MARGIN;
    // The last stretch's order serves when it ordered all keys of a whole
    // window whose newer half held the bytes copied now. The new keys take
    // room in the stack's beside their sort (see order_keys): enough while
    // they are a small part more than half the keys.
    const uint32_t limit = MATCH_MAX_LENGTH[match_mode] + 1;
    // Mode 1's whole keys sort in a few passes, faster than a merge.
    const bool reuse = limit > CHUNK && s.order_end == 2 * half + WINDOW_BASE && s.order_limit == limit &&
                       half >= 4 * limit && std::memcmp(w + half + WINDOW_BASE, recent, half - 2) == 0;
    fill_prefix(w);
    std::memcpy(w + WINDOW_BASE + 1, recent, half - 2);
    std::memcpy(w + r, in, size);
    Plan plan;
    plan.first = r;
    plan.end = end;
    plan.stale = recent[0];
    predict_stretch(s, match_mode, plan, true, reuse, recent[half - 2], in, next_from(match_mode, window_size),
                    predictions);
    return true;
}

bool sorted_match_run(SortedMatch& s, uint8_t match_mode, uint32_t window_size, const uint8_t* in, size_t size,
                      uint8_t* predictions) {
    const uint32_t window = window_of(match_mode, window_size);
    const uint32_t half = window / 2;
    const size_t first = std::min<size_t>(size, window - 1);
    if (!sorted_match_first(s, match_mode, window, in, 0, static_cast<uint32_t>(first), predictions)) return false;
    for (size_t at = window - 1; at < size; at += half + 1) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size - at, half + 1));
        if (!sorted_match_after_slide(s, match_mode, window, in + at - half, in + at, n, predictions + at)) {
            return false;
        }
    }
    return true;
}

}  // namespace vozidu
