#include "model/match_slide.h"

#include "model/match_internal.h"
#include "model/match_shortcuts.h"
#include "model/match_trees.h"
#include "model/setting_dispatch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace vozidu {
namespace match_detail {

namespace {

// The slide sorts its positions by key in 64-bit entries that carry five key
// bytes beside the position: bits 24..63 hold the key's bytes depth ..
// depth + 4 (the one at depth highest, bytes at or past the compared length
// as 0), bit 23 marks a repeat, bits 0..22 hold the position (indices stay
// below 2^23). A pass over the bytes of an entry then reads the entries in
// order instead of the window at random, which is what a sort by key spends
// most of its time on; the window is read once per five bytes of depth.
constexpr uint32_t SORT_KEY_SHIFT = 24;
constexpr uint32_t SORT_CHUNK_BYTES = (64 - SORT_KEY_SHIFT) / 8;
constexpr uint64_t SORT_REPEATED = uint64_t{1} << 23;
constexpr uint64_t SORT_POSITION = SORT_REPEATED - 1;
// Ranges this small are sorted by comparison instead of by another pass.
constexpr uint32_t SMALL_BUCKET = 32;
// How many nodes ahead the slide's tree build fetches the entries it writes.
constexpr uint32_t BUILD_PREFETCH = 16;
// Parts a counting pass over a range of SORT_WAYS_FROM entries or more
// splits it into (smaller ranges take one, the tables costing more there).
constexpr uint32_t SORT_WAYS = 4;
constexpr uint32_t SORT_WAYS_FROM = 4096;

// The entry of position x for the key bytes from `depth` on (depth < limit).
inline uint64_t sort_entry(const uint8_t* w, uint32_t x, uint32_t depth, uint32_t limit) {
    uint64_t key = context_word(w, x - depth) >> SORT_KEY_SHIFT << SORT_KEY_SHIFT;
    const uint32_t left = limit - depth;
    if (left < SORT_CHUNK_BYTES) key &= ~uint64_t{0} << (64 - 8 * left);
    return key | x;
}

inline uint64_t entry_key(uint64_t e) { return e >> SORT_KEY_SHIFT; }

// The slide's sort: the window, the compared length and a scratch range as
// large as the one sorted.
struct ContextSort {
    const uint8_t* w;
    uint32_t limit;
    uint64_t* aux;
};

void sort_entries(const ContextSort& s, uint64_t* e, uint32_t lo, uint32_t hi, uint32_t shift,
                  uint32_t depth);

// e[lo..hi) (at least 2) agree in all the key bytes their entries hold,
// from `depth` on: either their keys are equal, and every entry after the
// first, the oldest position, is marked a repeat, or the next five bytes are
// loaded and sorted.
void sort_group(const ContextSort& s, uint64_t* e, uint32_t lo, uint32_t hi, uint32_t depth) {
    const uint32_t next = depth + SORT_CHUNK_BYTES;
    if (next >= s.limit) {
        for (uint32_t i = lo + 1; i < hi; i++) e[i] |= SORT_REPEATED;
        return;
    }
    for (uint32_t i = lo; i < hi; i++) e[i] = sort_entry(s.w, static_cast<uint32_t>(e[i] & SORT_POSITION), next, s.limit);
    sort_entries(s, e, lo, hi, 64 - 8, next);
}

// Sorts e[lo..hi) by the entry byte at `shift`, keeping the order of equal
// bytes, through aux, and leaves where each byte's entries start in
// start[0..255] (start[256] = hi); or returns true, moving nothing, when all
// entries have the same byte there. The range is counted and scattered as
// `ways` parts side by side, each with its own table: consecutive entries
// often fall in one bucket, and a single table would make every increment
// wait for the one before. Part k's entries of a bucket follow part k - 1's,
// which keeps the order. The last part takes what the division leaves.
template <uint32_t ways>
bool scatter_by_byte(uint64_t* e, uint64_t* aux, uint32_t lo, uint32_t hi, uint32_t shift, uint32_t* start) {
    const uint32_t n = hi - lo;
    uint32_t next[ways][256] = {};  // first the counts, then where each part's entries go
    const uint32_t part = n / ways;
    for (uint32_t i = 0; i < part; i++) {
        for (uint32_t k = 0; k < ways; k++) next[k][(e[lo + k * part + i] >> shift) & 0xFF]++;
    }
    for (uint32_t i = lo + ways * part; i < hi; i++) next[ways - 1][(e[i] >> shift) & 0xFF]++;
    const uint32_t first = (e[lo] >> shift) & 0xFF;
    uint32_t first_count = 0;
    for (uint32_t k = 0; k < ways; k++) first_count += next[k][first];
    if (first_count == n) return true;
    for (uint32_t b = 0, sum = lo; b < 256; b++) {
        start[b] = sum;
        for (uint32_t k = 0; k < ways; k++) {
            const uint32_t size = next[k][b];
            next[k][b] = sum;
            sum += size;
        }
    }
    start[256] = hi;
    for (uint32_t i = 0; i < part; i++) {
        for (uint32_t k = 0; k < ways; k++) {
            const uint64_t v = e[lo + k * part + i];
            aux[next[k][(v >> shift) & 0xFF]++] = v;
        }
    }
    for (uint32_t i = lo + ways * part; i < hi; i++) aux[next[ways - 1][(e[i] >> shift) & 0xFF]++] = e[i];
    std::memcpy(e + lo, aux + lo, n * sizeof(uint64_t));
    return false;
}

// Sorts e[lo..hi), entries whose keys agree before `depth` and whose key
// bits above shift + 8 agree too, by key over the compared length; equal
// keys stay in position order and all but the oldest are marked repeats.
// Counting sort on the entry byte at `shift` (56 for the top byte, down to
// 24), keeping the order of equal bytes.
void sort_entries(const ContextSort& s, uint64_t* e, uint32_t lo, uint32_t hi, uint32_t shift,
                  uint32_t depth) {
    for (;;) {
        const uint32_t n = hi - lo;
        if (n < 2) return;
        if (shift < SORT_KEY_SHIFT) {
            sort_group(s, e, lo, hi, depth);
            return;
        }
        if (n <= SMALL_BUCKET) {
            // The positions in the low bits order equal keys by age.
            std::sort(e + lo, e + hi);
            for (uint32_t begin = lo; begin < hi;) {
                uint32_t end = begin + 1;
                while (end < hi && entry_key(e[end]) == entry_key(e[begin])) end++;
                if (end - begin > 1) sort_group(s, e, begin, end, depth);
                begin = end;
            }
            return;
        }
        if (shift == 64 - 8) {
            // Freshly loaded: long shared contexts are common, and a range
            // whose five bytes all agree needs no pass over them.
            uint32_t i = lo + 1;
            while (i < hi && entry_key(e[i]) == entry_key(e[lo])) i++;
            if (i == hi) {
                sort_group(s, e, lo, hi, depth);
                return;
            }
        }
        uint32_t start[257];
        const bool one_byte = n >= SORT_WAYS_FROM ? scatter_by_byte<SORT_WAYS>(e, s.aux, lo, hi, shift, start)
                                                  : scatter_by_byte<1>(e, s.aux, lo, hi, shift, start);
        if (one_byte) {
            shift -= 8;  // one byte for all: no pass needed
            continue;
        }
        for (uint32_t b = 0; b < 256; b++) {
            if (start[b + 1] - start[b] > 1) sort_entries(s, e, start[b], start[b + 1], shift - 8, depth);
        }
        return;
    }
}

// Ranges this large are worth a second thread.
constexpr uint32_t SORT_SPLIT_FROM = 1u << 16;

// Sorts e[0..count) as sort_entries does from the first byte on. With
// `helper` a large range is split by its first byte, and this thread and a
// second one take the buckets in turn, the largest first, so that one large
// bucket goes on beside the others: the buckets share no entries (nor their
// scratch range), and the window is only read. When no thread can be
// started, this one sorts all.
void sort_slide_entries(const ContextSort& s, uint64_t* e, uint32_t count, bool helper) {
    uint32_t start[257];
    if (!helper || count < SORT_SPLIT_FROM || scatter_by_byte<SORT_WAYS>(e, s.aux, 0, count, 64 - 8, start)) {
        sort_entries(s, e, 0, count, 64 - 8, 0);
        return;
    }
    uint8_t by_size[256];
    for (uint32_t b = 0; b < 256; b++) by_size[b] = static_cast<uint8_t>(b);
    std::sort(by_size, by_size + 256, [&start](uint8_t a, uint8_t b) {
        return start[a + 1] - start[a] > start[b + 1] - start[b];
    });
    std::atomic<uint32_t> taken{0};  // buckets of by_size handed out
    auto sort_buckets = [&] {
        for (uint32_t i; (i = taken.fetch_add(1)) < 256;) {
            const uint32_t b = by_size[i];
            if (start[b + 1] - start[b] > 1) sort_entries(s, e, start[b], start[b + 1], 64 - 16, 0);
        }
    };
    std::thread other;
    try {
        other = std::thread(sort_buckets);
    } catch (const std::system_error&) {
    }
    sort_buckets();
    if (other.joinable()) other.join();
}

// Shortest periods whose repeats the slide recognises before sorting.
constexpr uint32_t SHORT_PERIODS = 8;

// Writes to e, in index order, the entries (at depth 0) of the positions
// from .. to - 1 that a sort must order, and returns how many there are. A
// position whose context equals that of the position q bytes before it
// (q = 1..8, that position being `floor` or later, and so one of the
// positions sorted with it) is left out: it would not be linked, the older
// one standing for both. Long runs and short periods are mostly such
// positions, and in a sort they would split off a few at a time over every
// byte of their contexts. Reads the window from `from` - limit - 8 on.
uint32_t gather_positions(const uint8_t* w, uint32_t limit, uint32_t from, uint32_t to, uint32_t floor,
                          uint64_t* e) {
    // streak[q - 1]: how many bytes up to x equal the byte q places before
    // them, without a break; x's context equals x - q's when it is `limit`.
    // Counted from a little before `from` (never before the floor), so they
    // can only understate.
    uint32_t streak[SHORT_PERIODS] = {};
    const uint32_t scan = from - floor > limit ? from - limit : floor;
    uint32_t count = 0;
    for (uint32_t x = scan; x < to; x++) {
        bool repeat = false;
        for (uint32_t q = 1; q <= SHORT_PERIODS; q++) {
            streak[q - 1] = w[x] == w[x - q] ? streak[q - 1] + 1 : 0;
            if (streak[q - 1] >= limit && x - q >= floor) repeat = true;
        }
        if (!repeat && x >= from) e[count++] = sort_entry(w, x, 0, limit);
    }
    return count;
}

// Sorts the positions from .. to - 1 as gather_positions and
// sort_slide_entries do, and writes the positions of their distinct keys,
// each by its oldest position, in key order to keys (which may be `e`
// itself, whose i-th entry it overwrites no sooner than it is read).
// e and aux have room for to - from entries. Returns the count.
uint32_t sort_positions(const ContextSort& s, uint32_t from, uint32_t to, uint32_t floor, uint64_t* e,
                        bool helper, uint32_t* keys) {
    const uint32_t gathered = gather_positions(s.w, s.limit, from, to, floor, e);
    sort_slide_entries(s, e, gathered, helper);
    uint32_t distinct = 0;
    for (uint32_t i = 0; i < gathered; i++) {
        const uint64_t v = e[i];
        if ((v & SORT_REPEATED) == 0) keys[distinct++] = static_cast<uint32_t>(v & SORT_POSITION);
    }
    return distinct;
}

// Whether x's key orders before y's; equal keys order by index, so that of
// two equal keys the older comes first.
template <uint32_t limit>
inline bool key_before(const uint8_t* w, uint32_t x, uint32_t y) {
    bool greater;
    if (agreement(w, x, y, 0, limit, greater) >= limit) return x < y;
    return !greater;
}

// How many positions ahead a merge fetches the key bytes it compares.
constexpr uint32_t MERGE_PREFETCH = 16;

// Merges a[0..na) and b[0..nb), each the distinct keys of its positions in
// key order, into out in key order, keeping of two equal keys the older
// position only. Entries of a and b stand for the positions x - a_shift and
// x - b_shift, which are what out receives and what is compared. out may
// not overlap a or b. Returns the count written.
template <uint32_t limit>
uint32_t merge_keys(const uint8_t* w, const uint32_t* a, uint32_t na, uint32_t a_shift, const uint32_t* b,
                    uint32_t nb, uint32_t b_shift, uint32_t* out) {
    uint32_t i = 0, j = 0, n = 0;
    while (i < na && j < nb) {
        if (i + MERGE_PREFETCH < na) __builtin_prefetch(w + a[i + MERGE_PREFETCH] - a_shift - 7);
        if (j + MERGE_PREFETCH < nb) __builtin_prefetch(w + b[j + MERGE_PREFETCH] - b_shift - 7);
        const uint32_t x = a[i] - a_shift, y = b[j] - b_shift;
        bool greater;
        if (agreement(w, x, y, 0, limit, greater) >= limit) {
            out[n++] = x < y ? x : y;
            i++, j++;
        } else if (greater) {
            out[n++] = y, j++;
        } else {
            out[n++] = x, i++;
        }
    }
    for (; i < na; i++) out[n++] = a[i] - a_shift;
    for (; j < nb; j++) out[n++] = b[j] - b_shift;
    return n;
}

// Makes P the balanced tree over keys[0..distinct), positions of distinct
// keys in key order, and fills level 0 of the shortcut tables. The child
// entries of the positions must be clear, and keys must lie apart from them.
void build_from_keys(MatchModel& m, const uint32_t* keys, uint32_t distinct) {
    uint32_t* const children = m.children;
    // The build writes each node's entries in key order, all over the
    // arrays: fetch them, and the key bytes read below, a few nodes ahead.
    //
    // It also fills level 0 of the shortcut tables. The keys of one two-byte
    // prefix are taken one after another, and the shallowest of them is the
    // top of a subtree that holds them all: the first node of that prefix a
    // search from the root meets, which is what the prefix's first search
    // would store. Without it, each prefix's first key after a slide is
    // searched from the root; on data whose prefixes spread (random,
    // compressed) that is 65,536 searches of some 20 nodes a slide, more
    // than the other searches of a small window's stretch cost together.
    const uint8_t* const w = m.window;
    uint32_t next = 0;
    uint32_t group_pair = UINT32_MAX;  // the prefix of the keys taken last
    uint32_t group_top = 0, group_depth = 0;  // its shallowest node so far
    auto store_group = [&] {
        const uint64_t hash = pair_hash(w, group_top);
        *entry_slot(m, 0, hash) = group_top | entry_tag(hash);
    };
    auto take = [&](uint32_t depth) {
        if (next + BUILD_PREFETCH < distinct) {
            const uint32_t ahead = keys[next + BUILD_PREFETCH];
            __builtin_prefetch(&children[2 * size_t{ahead}], 1);
            __builtin_prefetch(w + ahead - 1);
        }
        const uint32_t x = keys[next++];
        const uint32_t pair = uint32_t{w[x]} << 8 | w[x - 1];
        if (pair != group_pair) {
            if (group_top != 0) store_group();
            group_pair = pair;
            group_top = x;
            group_depth = depth;
        } else if (depth < group_depth) {
            group_top = x;
            group_depth = depth;
        }
        return x;
    };
    BuildState s;
    m.main_tree = MatchTree{0, distinct, 0, false};
    m.main_tree.root = build_balanced(children, take, distinct, 0, s);
    set_link(children, s.pending, true, 0, true);
    if (group_top != 0) store_group();
    raise_depth_limit(m.main_tree);
}

// Sorting ahead of the slides (see match_slide.h). The positions whose keys
// the next slide sorts are those its copy moves to 66 + M and later, the old
// indices first = S/2 + 65 + M up to end = S + 63: their keys do not change
// in the copy, since their bytes move together, so they can be sorted as
// soon as their bytes are in. (The copies below 66 + M read back into the
// fixed prefix, and the root's key is the prefix's: those M + 1 keys the
// slide places itself.) The range is cut into AHEAD_PIECES pieces, which the
// helper sorts as they fill and merges one by one into one sorted list, and
// a last piece, a small part at the end, which the slide sorts. Its sort
// and two merges are then all a slide spends on ordering keys.
constexpr uint32_t AHEAD_PIECES = 8;
// The last piece is about 1 / AHEAD_LAST_SHARE of the range.
constexpr uint32_t AHEAD_LAST_SHARE = 32;
// Ranges shorter than this are not sorted ahead.
constexpr uint32_t AHEAD_MIN_RANGE = 256;

// The range sorted ahead in a model's window, [first, end) in the indices
// before the copy; empty (first == end) when too small to be worth it.
struct AheadRange {
    uint32_t first = 0, end = 0;
};
AheadRange ahead_range(const MatchModel& m) {
    const uint32_t first = m.window_size / 2 + WINDOW_BASE + m.max_match;
    const uint32_t end = m.window_size + WINDOW_BASE - 2;
    if (end < first || end - first < AHEAD_MIN_RANGE) return AheadRange{};
    return AheadRange{first, end};
}

// The end of piece k (0..AHEAD_PIECES; the last is the slide's).
uint32_t ahead_piece_end(const AheadRange& r, uint32_t k) {
    if (k == AHEAD_PIECES) return r.end;
    const uint64_t helped = (r.end - r.first) - (r.end - r.first) / AHEAD_LAST_SHARE;
    return r.first + static_cast<uint32_t>(helped * (k + 1) / AHEAD_PIECES);
}
uint32_t ahead_piece_start(const AheadRange& r, uint32_t k) { return k == 0 ? r.first : ahead_piece_end(r, k - 1); }

}  // namespace

// The helper and what it shares with the model's thread. The helper reads
// the window only at indices below the end of the pieces handed to it (and
// down to first - M - 8, below which nothing is written between slides),
// and the model's thread writes only above them until the slide, which
// waits for the helper before it copies. The counts are under `lock`;
// `merged` and its count are the helper's until finished == handed, and
// the slide's then.
struct SlideAhead {
    AheadRange range;
    const uint8_t* window = nullptr;
    void (*sort_piece)(SlideAhead&, uint32_t) = nullptr;  // for the mode's compared length
    uint32_t* merged = nullptr;  // the distinct keys of the pieces done, in key order
    uint32_t merged_count = 0;
    uint64_t* entries = nullptr;  // a piece's sort: entries, then its keys
    uint64_t* aux = nullptr;      // and its scratch range
    std::mutex lock;
    std::condition_variable wake;  // a piece handed, or stop
    std::condition_variable idle;  // a piece finished
    uint32_t handed = 0;    // pieces handed to the helper this stretch
    uint32_t taken = 0;     // pieces the helper has begun
    uint32_t finished = 0;  // pieces merged into `merged`
    bool stop = false;
    std::thread thread;
};

namespace {

// Sorts piece k and merges its keys into a.merged, from the top down so
// that it needs no second list: every position of the piece is newer than
// those already merged, so of equal keys the merged one stays.
template <uint32_t limit>
void sort_ahead_piece(SlideAhead& a, uint32_t k) {
    const uint8_t* w = a.window;
    const ContextSort s{w, limit, a.aux};
    uint32_t* const keys = reinterpret_cast<uint32_t*>(a.entries);
    const uint32_t np = sort_positions(s, ahead_piece_start(a.range, k), ahead_piece_end(a.range, k),
                                       a.range.first, a.entries, false, keys);
    uint32_t* const merged = a.merged;
    const uint32_t na = a.merged_count;
    // Unmerged: merged[0..i) and keys[0..j); written: merged[out..na + np).
    uint32_t i = na, j = np, out = na + np;
    while (j > 0 && i > 0) {
        if (i > MERGE_PREFETCH) __builtin_prefetch(w + merged[i - MERGE_PREFETCH] - 7);
        if (j > MERGE_PREFETCH) __builtin_prefetch(w + keys[j - MERGE_PREFETCH] - 7);
        bool greater;
        if (agreement(w, keys[j - 1], merged[i - 1], 0, limit, greater) >= limit) {
            j--;  // held by the older position
        } else if (greater) {
            merged[--out] = keys[--j];
        } else {
            merged[--out] = merged[--i];
        }
    }
    while (j > 0) merged[--out] = keys[--j];
    // merged[0..i) is in place; the rest moves down over the gap the
    // dropped keys left.
    std::memmove(merged + i, merged + out, (na + np - out) * sizeof(uint32_t));
    a.merged_count = i + na + np - out;
}

void ahead_thread(SlideAhead* a) {
    std::unique_lock<std::mutex> hold(a->lock);
    for (;;) {
        a->wake.wait(hold, [a] { return a->stop || a->taken < a->handed; });
        if (a->stop) return;
        const uint32_t k = a->taken++;
        hold.unlock();
        a->sort_piece(*a, k);
        hold.lock();
        a->finished = k + 1;
        a->idle.notify_all();
    }
}

// Waits until the helper has finished every piece handed to it.
void wait_ahead(SlideAhead& a) {
    std::unique_lock<std::mutex> hold(a.lock);
    a.idle.wait(hold, [&a] { return a.finished == a.handed; });
}

template <uint8_t mode>
void set_sort_piece(SlideAhead& a) {
    a.sort_piece = sort_ahead_piece<MATCH_MAX_LENGTH[mode] + 1>;
}

// Allocates the helper's lists and starts it; false, leaving nothing, when
// memory or a thread is short.
bool start_ahead(MatchModel& m) {
    const AheadRange r = ahead_range(m);
    uint32_t piece = 0;
    for (uint32_t k = 0; k < AHEAD_PIECES; k++) {
        piece = std::max(piece, ahead_piece_end(r, k) - ahead_piece_start(r, k));
    }
    SlideAhead* a = new (std::nothrow) SlideAhead;
    if (a == nullptr) return false;
    a->range = r;
    a->window = m.window;
    with_match_mode(m.mode, [a](auto mode) { set_sort_piece<mode()>(*a); });
    a->merged = static_cast<uint32_t*>(std::malloc(size_t{r.end - r.first} * sizeof(uint32_t)));
    a->entries = static_cast<uint64_t*>(std::malloc(size_t{piece} * sizeof(uint64_t)));
    a->aux = static_cast<uint64_t*>(std::malloc(size_t{piece} * sizeof(uint64_t)));
    if (a->merged != nullptr && a->entries != nullptr && a->aux != nullptr) {
        try {
            a->thread = std::thread(ahead_thread, a);
        } catch (const std::system_error&) {
        }
    }
    if (!a->thread.joinable()) {
        std::free(a->merged);
        std::free(a->entries);
        std::free(a->aux);
        delete a;
        return false;
    }
    m.ahead = a;
    return true;
}

// The slide when the helper has been handed every piece of the stretch:
// the last piece is sorted here while the helper finishes, and then the
// window is copied and the three ordered lists (the helper's, the last
// piece's and the M + 1 keys that reach the fixed prefix) are merged
// into the keys of P. Everything but the helper's list lives in the child
// arrays, whose old trees are dead: from `upper` on (see slide) the keys of
// P (`nodes` entries), then the last piece's sort and its merge with the
// prefix keys; the sort's scratch range from the start, which is cleared
// for the build.
template <uint8_t mode>
void slide_with_ahead(MatchModel& m, SlideAhead& a, uint32_t nodes, size_t upper) {
    constexpr uint32_t limit = MATCH_MAX_LENGTH[mode] + 1;
    const uint32_t size = m.window_size;
    const uint32_t shift = size / 2 - 1;  // how far the copy moves a byte
    uint32_t* const children = m.children;
    uint32_t* const keys = children + upper;
    uint64_t* const last_entries = reinterpret_cast<uint64_t*>(children + ((upper + nodes + 1) & ~size_t{1}));
    const uint32_t last_from = ahead_piece_start(a.range, AHEAD_PIECES);
    const uint32_t last_size = a.range.end - last_from;
    uint32_t* const last_keys = reinterpret_cast<uint32_t*>(last_entries);
    uint32_t* const near_keys = reinterpret_cast<uint32_t*>(last_entries + last_size);
    const ContextSort s{m.window, limit, reinterpret_cast<uint64_t*>(children)};
    const uint32_t nl = sort_positions(s, last_from, a.range.end, a.range.first, last_entries, false, last_keys);
    wait_ahead(a);
    std::memcpy(m.window + WINDOW_BASE + 1, m.window + size / 2 + WINDOW_BASE, size / 2 - 1);

    // The root and the copies 66 .. 65 + M, whose keys reach into the
    // fixed prefix: sorted by comparison, the older of equal keys first.
    const uint8_t* w = m.window;
    uint32_t prefix_keys[MATCH_MAX_LENGTH[5] + 1];
    for (uint32_t i = 0; i < limit; i++) prefix_keys[i] = WINDOW_BASE + i;
    std::sort(prefix_keys, prefix_keys + limit, [w](uint32_t x, uint32_t y) { return key_before<limit>(w, x, y); });
    uint32_t np = 0;
    for (uint32_t i = 0; i < limit; i++) {
        bool greater;
        if (np == 0 || agreement(w, prefix_keys[i], prefix_keys[np - 1], 0, limit, greater) < limit) {
            prefix_keys[np++] = prefix_keys[i];
        }
    }
    const uint32_t nn = merge_keys<limit>(w, last_keys, nl, shift, prefix_keys, np, 0, near_keys);
    const uint32_t distinct = merge_keys<limit>(w, a.merged, a.merged_count, shift, near_keys, nn, 0, keys);
    std::memset(children, 0, upper * sizeof(uint32_t));
    build_from_keys(m, keys, distinct);
}

// Sets up the next stretch's pieces: none handed, and the first one due
// when its last byte comes. The helper must be idle.
void restart_ahead(MatchModel& m) {
    const AheadRange r = ahead_range(m);
    m.piece_due = r.first != r.end ? ahead_piece_end(r, 0) - 1 : UINT32_MAX;
    if (m.ahead == nullptr) return;
    std::lock_guard<std::mutex> hold(m.ahead->lock);
    m.ahead->handed = m.ahead->taken = m.ahead->finished = 0;
    m.ahead->merged_count = 0;
}

}  // namespace

void hand_ahead_piece(MatchModel& m) {
    m.piece_due = UINT32_MAX;
    if (!m.sort_helper || (m.ahead == nullptr && !start_ahead(m))) return;
    SlideAhead& a = *m.ahead;
    uint32_t k;
    {
        std::lock_guard<std::mutex> hold(a.lock);
        k = a.handed++;
    }
    a.wake.notify_one();
    if (k + 1 < AHEAD_PIECES) m.piece_due = ahead_piece_end(a.range, k + 1) - 1;
}

void ahead_reset(MatchModel& m) {
    if (m.ahead != nullptr) wait_ahead(*m.ahead);
    restart_ahead(m);
}

void ahead_free(MatchModel& m) {
    SlideAhead* a = m.ahead;
    m.ahead = nullptr;
    m.piece_due = UINT32_MAX;
    if (a == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(a->lock);
        a->stop = true;
    }
    a->wake.notify_one();
    a->thread.join();
    std::free(a->merged);
    std::free(a->entries);
    std::free(a->aux);
    delete a;
}

template <uint8_t mode>
void build_main_tree(MatchModel& m, uint32_t nodes, uint64_t* sorted) {
    constexpr uint32_t limit = MATCH_MAX_LENGTH[mode] + 1;
    uint32_t* const children = m.children;
    const size_t upper = 2 * size_t{WINDOW_BASE + nodes + 1};
    const ContextSort sort{m.window, limit, reinterpret_cast<uint64_t*>(children)};
    // The positions of the distinct keys, in key order, packed into the
    // front of the same range: the i-th lands in the first half of entry i
    // or earlier, never in an entry still to be read.
    uint32_t* const keys = reinterpret_cast<uint32_t*>(sorted);
    const uint32_t distinct =
        sort_positions(sort, WINDOW_BASE, WINDOW_BASE + nodes, WINDOW_BASE, sorted, m.sort_helper, keys);
    std::memset(children, 0, upper * sizeof(uint32_t));
    build_from_keys(m, keys, distinct);
}

template <uint8_t mode>
void slide(MatchModel& m) {
    constexpr uint32_t limit = MATCH_MAX_LENGTH[mode] + 1;
    const uint32_t size = m.window_size;
    const uint32_t count = size / 2 - 1;  // bytes copied
    const uint32_t nodes = count;         // the root and the copies before r
    uint32_t* const children = m.children;
    std::memset(m.entries, 0, sizeof(uint32_t) * m.entry_slots);

    // The old trees are dead from here on, so the sort runs in the child
    // arrays: its entries past the last node of the rebuilt tree (nodes end
    // below r), its scratch range from the start. Both hold up to `nodes`
    // entries of 8 bytes and end before the arrays do; `upper` is even, so
    // the entries are 8-byte aligned. Everything from `upper` on is cleared
    // after the build.
    const size_t upper = 2 * size_t{WINDOW_BASE + nodes + 1};
    SlideAhead* const a = m.ahead;
    bool all_handed = false;
    if (a != nullptr) {
        std::lock_guard<std::mutex> hold(a->lock);
        all_handed = a->handed == AHEAD_PIECES;
    }
    if (all_handed) {
        slide_with_ahead<mode>(m, *a, nodes, upper);
    } else {
        // The helper may still read the window the copy overwrites.
        if (a != nullptr) wait_ahead(*a);
        std::memcpy(m.window + WINDOW_BASE + 1, m.window + size / 2 + WINDOW_BASE, count);
        build_main_tree<mode>(m, nodes, reinterpret_cast<uint64_t*>(children + upper));
    }
    std::memset(children + upper, 0, (2 * node_count(m) - upper) * sizeof(uint32_t));
    restart_ahead(m);

    const uint32_t r = WINDOW_BASE + count;
    m.position = r;
    const Neighbours d = descend<limit>(m.window, children, m.main_tree.root, r);
    m.gaps[0] = MatchGap{d.low, d.high, d.equal == 0};
    m.gaps[1] = MatchGap{};
    m.replaced_node = d.equal == 0 ? r : 0;
    m.replaced_tree = MatchTree{};
    m.guesses[0] = m.guesses[1] = 0;
}

// One of each for the modes, which match_model.cpp calls.
template void build_main_tree<1>(MatchModel&, uint32_t, uint64_t*);
template void build_main_tree<2>(MatchModel&, uint32_t, uint64_t*);
template void build_main_tree<3>(MatchModel&, uint32_t, uint64_t*);
template void build_main_tree<4>(MatchModel&, uint32_t, uint64_t*);
template void build_main_tree<5>(MatchModel&, uint32_t, uint64_t*);
template void slide<1>(MatchModel&);
template void slide<2>(MatchModel&);
template void slide<3>(MatchModel&);
template void slide<4>(MatchModel&);
template void slide<5>(MatchModel&);

}  // namespace match_detail
}  // namespace vozidu
