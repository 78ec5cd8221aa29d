// The match model's predictions for a whole stretch at once, for a caller
// that knows the bytes ahead (the encoder). They are exactly the bytes that
// match_update leaves in predicted_byte, but come from one sort of the
// stretch's keys instead of a search per byte.
//
// Between two slides every prediction follows from the key order of the
// keys held so far (match_model.h). Sorted by key, ties by index, equal
// keys sit side by side and the first of each run is its holder; a later
// member predicts the holder's next byte. The holders in key order form a
// sequence in which a new key's neighbours at the time it arrives are the
// nearest holders on either side with a smaller index, and its agreement
// with one of them is the least agreement between neighbours in key order
// in between. One stack pass in key order finds both: the smaller one lies
// below the key on the stack, and the greater one is the key that pops it.
// Each of its steps pops or pushes without a branch on which, and a key's
// prediction takes the place of the byte after it in the window copy, the
// byte the key read. After a slide the same pass runs over the second set
// apart, the keys strictly inside the gaps that lead into it.
//
// The work is a sort and a linear pass, whatever the bytes. Which sort a
// stretch takes changes its time only, never the order:
// - mode 1's five-byte keys fit their sort entries whole and are sorted by
//   three counting passes;
// - after a slide, the half window kept was sorted by the stretch before
//   (when the same SortedMatch ran it): that order, filtered to the copied
//   keys, is merged with a sort of the new keys, of the few whose keys now
//   reach into the fixed prefix, and of the copied ones the stretch before
//   left out as equal to a key that the slide drops; a copied key equal to
//   the one before it in that order holds no run and is dropped too;
// - other sorts are a suffix sort (with libdivsufsort, where the build
//   found it; its runs of keys equal in all compared bytes are then put in
//   index order, a long run through a bitmap of the window's indices) or a
//   radix sort on five key bytes at a time, at most 13
//   rounds for the longest key, each linear in the keys still unsettled, a
//   range left with a few keys finished by comparing them whole;
// - where most keys equal earlier ones (runs, short periods, strings
//   again), those are found beforehand, left out of a radix sort of the
//   rest and resolved from the earlier ones afterwards; after a slide that
//   keeps the order, only new keys are left out, each found equal to a new
//   key or to an old one in the order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vozidu {

// Memory the computation reuses from one stretch to the next. Grown on
// demand and released by sorted_match_free; a stretch of n keys (its bytes
// and the ones it starts from) takes about 15 bytes a key (18 in mode 1,
// whose sort takes an entry a key apart), with the stack's room that the
// sorts share with the pass's stack (8 bytes a key at the very worst).
struct SortedMatch {
    uint8_t* window = nullptr;   // window copy, with a margin before index 0
    uint64_t* entries = nullptr;  // one per key: sort entry, then pass results
    uint8_t* agreements = nullptr;  // agreements[i]: keys i - 1 and i in key order
    uint64_t* stack = nullptr;
    uint32_t* buckets = nullptr;  // the first pass's counts
    uint32_t* repeat_table = nullptr;  // finds keys equal to earlier ones
    size_t window_room = 0, key_room = 0, stack_room = 0;
    // What `entries` and `agreements` hold after a call, when order_end is
    // not 0: the order of order_keys keys of the window's indices
    // 65..order_end - 1 for the compared length order_limit, among them
    // every key that holds its run; after them in `entries`, order_listed
    // indices in order of those left out that the next window would find
    // no equal earlier key for. A stretch after a slide whose copied keys
    // this window held (its bytes are checked) takes their order from it.
    uint32_t order_end = 0, order_keys = 0, order_listed = 0, order_limit = 0;
    // Whether the last stretch left most of its keys out as repeats; the
    // next one then does so without first looking. Only the work depends
    // on it.
    bool mostly_left_out = false;
    // How many threads besides the caller's the sort may run on (started
    // and joined within each call; 0 to 7). A choice of the owner; no
    // result depends on it.
    unsigned sort_helpers = 0;
};

void sorted_match_free(SortedMatch& s);

// Takes the memory for every stretch of `match_mode` (1..5) and
// `window_size` (0 for the mode's own) at once, so that the calls below
// never fail afterwards: the suffix-sorting library, where the build links
// it, takes its counts (260 KB) for each sort, and where it cannot the
// calls sort by their own means. Returns false when memory is short.
bool sorted_match_reserve(SortedMatch& s, uint8_t match_mode, uint32_t window_size);

// Bytes that sorted_match_reserve takes for `match_mode` and the mode's own
// window and that the calls touch: the stack's room as far as the sorts use
// it, or the pass's stack at its size on real data (a few thousand
// entries) where that is more.
size_t sorted_match_memory(uint8_t match_mode);

// The predictions after in[from..to) in `match_mode` (1..5) for a stream
// that starts with in[0..to): predictions[i - from] is what match_update
// leaves after in[i]. `to` must come before the window's first slide
// (to < window_size, which is 0 for the mode's own size or as
// match_configure takes it). Costs a sort of `to` keys, so the first
// stretch may be cut into pieces at any point. Returns false, writing
// nothing, when memory is short.
bool sorted_match_first(SortedMatch& s, uint8_t match_mode, uint32_t window_size, const uint8_t* in,
                        uint32_t from, uint32_t to, uint8_t* predictions);

// The predictions after in[0..size) where in[0] is a byte that slides the
// window (match_slide_at) and recent[0..S/2) are the input bytes right
// before it: predictions[i] is what match_update leaves after in[i]. `size`
// is at most S/2 + 1, the stretch up to the next slide. Returns false,
// writing nothing, when memory is short.
bool sorted_match_after_slide(SortedMatch& s, uint8_t match_mode, uint32_t window_size, const uint8_t* recent,
                              const uint8_t* in, uint32_t size, uint8_t* predictions);

// The predictions after every byte of in[0..size) for a stream that starts
// there, stretch by stretch: what match_update leaves after each byte on a
// freshly configured model. Returns false when memory is short.
bool sorted_match_run(SortedMatch& s, uint8_t match_mode, uint32_t window_size, const uint8_t* in, size_t size,
                      uint8_t* predictions);

}  // namespace vozidu
