// The match model's slide: the sort of a window's keys and the balanced
// tree built from them, which is how a slide and a priming make P. Internal
// to the model.
#pragma once

#include "model/match_model.h"

#include <cstdint>

namespace vozidu {
namespace match_detail {

// Makes P the set of the distinct keys of the positions 65 .. 65 + nodes - 1,
// each held by its oldest position, as a balanced tree: what the model holds
// between slides follows from those keys alone. The window must hold the
// positions' bytes. The sort's scratch range is the child arrays' start, up
// to `upper` = 2 (66 + nodes) entries, which covers the positions' own child
// entries and is cleared for the tree once the sort is done; whatever the
// entries there held is lost. `sorted` has room for `nodes` 8-byte entries and
// lies past `upper` (or apart from the arrays): the build writes the nodes'
// entries while it reads the packed positions from there, and the caller
// clears or frees it afterwards. Specialised per mode: the gathering loop
// wants the compared length as a constant.
template <uint8_t mode>
void build_main_tree(MatchModel& m, uint32_t nodes, uint64_t* sorted);

// Rebuilds P over the newer half of the window when it is full: the bytes at
// S/2 + 65 .. S + 63 move to 66 .. S/2 + 64. The byte at the last index is not
// copied, and the new byte will overwrite the copy written last, at the
// replaced index r = S/2 + 64.
//
// P holds the distinct keys of the root and the copies before r, each by its
// oldest position, so the slide sorts those keys (or merges what was sorted
// ahead, below) and builds a balanced tree over them in one pass. Then r's old key opens the first gap into R, unless P
// holds it already.
template <uint8_t mode>
void slide(MatchModel& m);

// Sorting ahead: when the owner allows a second thread (sort_helper), a
// helper sorts the keys the next slide needs while the stretch before it
// is still being written, a piece at a time, so that the slide itself only
// sorts a small last piece and merges. The model's thread calls
// hand_ahead_piece when it has written the byte at `piece_due` (the last
// byte of the next piece); the first call starts the helper, which runs
// until ahead_free. Nothing here changes what a slide builds.
void hand_ahead_piece(MatchModel& m);
// Before the window is written other than byte after byte (a priming): waits
// for the helper and forgets the pieces of this stretch.
void ahead_reset(MatchModel& m);
// Stops the helper and frees its memory.
void ahead_free(MatchModel& m);

}  // namespace match_detail
}  // namespace vozidu
