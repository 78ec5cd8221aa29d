// The model step: the one place that says what every model does around each
// byte, so that the encoder and the decoder keep them in lockstep.
//
// Per byte, in both directions: model_prepare() gives the slot triple the
// byte is coded against (with the match prediction promoted into it), then
// model_advance() updates the match model, that triple, the context hash,
// the literal list and the literal context, in that order.
#pragma once

#include <cstdint>

#include "model/event_model.h"
#include "model/literal_lists.h"
#include "model/match_model.h"
#include "model/rank_table.h"
#include "stream/format.h"
#include "stream/status.h"

namespace vozidu {

// Every model of one run. A run owns one; its large tables are allocated by
// model_allocate and may be reused for later runs through model_init.
struct ModelState {
    SymbolRankTable rank_table;
    LiteralLists literals;
    EventModel events;
    MatchModel match;
    uint8_t context_length = 4;
    uint8_t match_mode = 0;
    bool tables_fresh = false;   // rank table still zero as allocated
    uint32_t context_hash = 0;   // below 2^24
    uint32_t literal_context = 0;  // below 2^16
    uint32_t current_hash = 0;   // context of the triple that model_prepare fetched
    SlotTriple current{0, 0, 0};  // that triple, as prepared
};

// Allocates the rank table and the literal lists (64 MiB, handed out zeroed
// and touched only as contexts are used). Returns STATUS_NO_MEMORY on failure.
Status model_allocate(ModelState& s);
// Releases everything model_allocate and model_init allocated.
void model_free(ModelState& s);

// Resets every model for a run with `settings` (assumed valid); `order` is the
// symbol order for two passes, null for one. Allocates the match model for
// modes 1..5; returns STATUS_NO_MEMORY when that fails.
Status model_init(ModelState& s, const CodecSettings& settings, const SymbolOrder* order);

// Fetches the triple of the current context; with the match model on, the
// predicted byte is promoted into it first and written back.
inline SlotTriple model_prepare(ModelState& s) {
    s.current_hash = s.context_hash;
    s.current = rank_table_load(s.rank_table, s.context_hash);
    if (s.match_mode != 0) {
        promote(s.current, s.match.predicted_byte);
        rank_table_store(s.rank_table, s.current_hash, s.current);
    }
    return s.current;
}

// All updates after `byte`, whose rank in the current literal context is
// `literal_rank`.
inline void model_advance(ModelState& s, uint8_t byte, uint32_t literal_rank) {
    if (s.match_mode != 0) match_update(s.match, byte);
    promote(s.current, byte);
    rank_table_store(s.rank_table, s.current_hash, s.current);
    s.context_hash = next_context_hash(s.context_hash, byte, s.context_length);
    literal_update(s.literals, s.literal_context, literal_rank);
    s.literal_context = next_literal_context(s.literal_context, byte);
}

}  // namespace vozidu
