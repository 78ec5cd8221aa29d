// The model step: the one place that says what every model does around each
// byte, so that the encoder and the decoder keep them in lockstep.
//
// Per byte, in both directions: model_prepare() gives the slot triple the
// byte is coded against (with the match prediction promoted into it), then
// model_advance() updates the match model, that triple, the context hash,
// the literal list and the literal context, in that order.
//
// model_prepare and model_advance are the plain statement of that order,
// the plain step. The coders' byte loops do not call them: each runs a
// kernel of its own, built from the step_* pieces below, specialised per
// setting (setting_dispatch.h) and holding the step's values in registers
// (StepRegisters) for a run of bytes. There are four kernels, and each
// leaves the models as the plain step would:
// - The plain step, model_prepare then model_advance (here): the reference
//   the others are held to, and the model tests' driver.
// - The encoder's, model_pass and model_byte (stream/encoder.cpp): takes
//   the match predictions of the whole stretch from sorted keys
//   (sorted_match.h) instead of running the match model byte by byte, and
//   fetches and moves the byte's literal list before it prepares the
//   triple, with the literal lists and triples of bytes a few places ahead
//   asked for early. The same result: the match model's prediction depends
//   on the bytes before it alone, whoever computes it, and no update but
//   the list's own reads or writes a literal list.
// - The parallel encoder's, run_part (stream/parallel_encoder.cpp): splits
//   a batch's positions by the part of their context hash and of their
//   literal context, and runs each part's positions, in stream order, on
//   its own thread: first their triples, then their lists, each context
//   worked out anew from the bytes before the position. The same result:
//   a triple changes only at the positions of its hash and a list only at
//   those of its context, so updates of different parts do not meet, and
//   part j of a batch runs after part j of the batch before; a context of
//   length L follows from the last L bytes alone (rank_table.h).
// - The decoder's, BlockRun (stream/decoder.cpp): learns each byte from
//   its event only after the triple is prepared, and moves the literal list
//   before the other updates (in lists that are permutations, a literal's
//   rank is the field it was coded with, so no search finds it); the match
//   model runs online, as in the plain step. The same result: the order is
//   the plain step's but for the list, which no other update touches.
// The kernels may order the work differently only where no result depends
// on it, and after their bytes they must hold exactly the tables that the
// plain step gives: tests/model_step_test.cpp runs each of them beside the
// plain step on every setting.
#pragma once

#include <cstdint>

#include "model/event_model.h"
#include "common/hot_path.h"
#include "model/literal_lists.h"
#include "model/match_model.h"
#include "model/rank_table.h"
#include "common/format.h"
#include "common/status.h"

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
    bool large_input = false;    // back the tables with large pages (model_expect_large_input)
    uint32_t context_hash = 0;   // below 2^24
    uint32_t literal_context = 0;  // below 2^16
    uint32_t current_hash = 0;   // context of the triple that model_prepare fetched
    uint32_t current = 0;        // that triple as prepared, packed (see rank_table.h)
};

// Allocates the rank table and the literal lists (64 MiB, handed out zeroed
// and touched only as contexts are used). Returns STATUS_NO_MEMORY on failure.
Status model_allocate(ModelState& s);
// Says that the run will use much of the tables: they are then backed by
// large pages where the system offers them, now if they are allocated,
// else as model_allocate allocates them. A random access to 64 MiB of small
// pages misses the address cache nearly every time; with large pages it
// hardly ever does. Not for small inputs: each large page is zeroed whole
// on first use. Changes no result.
void model_expect_large_input(ModelState& s);
// Releases everything model_allocate and model_init allocated.
void model_free(ModelState& s);

// Resets every model for a run with `settings` (assumed valid); `order` is the
// symbol order for two passes, null for one. Allocates the match model for
// modes 1..5; returns STATUS_NO_MEMORY when that fails.
Status model_init(ModelState& s, const CodecSettings& settings, const SymbolOrder* order);

// The step's working copy. The byte loops of the encoder and the decoder
// copy the step's values and the small handles of the two context tables
// into a local for the length of a run of bytes and store them back at its
// end: held in a local, they stay in registers, where every store through a
// byte pointer (a table write) would otherwise force the compiler to reload
// them from the state.
struct StepRegisters {
    SymbolRankTable rank_table;  // handle of s.rank_table
    LiteralLists literals;       // handle of s.literals, remembered rank included
    uint32_t context_hash;
    uint32_t literal_context;
    uint32_t current_hash;
    uint32_t current;  // packed
};

inline StepRegisters step_registers(const ModelState& s) {
    return StepRegisters{s.rank_table, s.literals, s.context_hash,
                         s.literal_context, s.current_hash, s.current};
}

inline void store_step_registers(ModelState& s, const StepRegisters& r) {
    s.literals.remembered_rank = r.literals.remembered_rank;
    s.context_hash = r.context_hash;
    s.literal_context = r.literal_context;
    s.current_hash = r.current_hash;
    s.current = r.current;
}

// The list of the current literal context.
VOZIDU_HOT uint8_t* step_list(StepRegisters& r) { return literal_list(r.literals, r.literal_context); }

// model_prepare on the registers `r`, with `predicted` the match model's
// prediction. `match_on` is match_mode != 0; the byte loops pass it as a
// constant, so the test disappears from them. Returns the triple packed.
VOZIDU_HOT uint32_t step_prepare(StepRegisters& r, uint8_t predicted, bool match_on) {
    r.current_hash = r.context_hash;
    r.current = rank_table_load_packed(r.rank_table, r.context_hash);
    if (match_on) {
        r.current = promote_packed(r.current, predicted);
        rank_table_store_packed(r.rank_table, r.current_hash, r.current);
    }
    return r.current;
}

// model_advance on the registers `r` apart from the match model and the
// literal list: for callers that step those themselves. The encoder has
// the match predictions ahead (sorted_match.h); they depend on the bytes
// alone. `context_length` is a constant in the byte loops.
VOZIDU_HOT void step_advance_tables(StepRegisters& r, uint8_t byte, uint8_t context_length) {
    const uint32_t promoted = promote_packed(r.current, byte);
    // The table still holds the triple as prepared, so an unchanged triple
    // (the common slot-0 hit) needs no write.
    if (promoted != r.current) {
        rank_table_store_packed(r.rank_table, r.current_hash, promoted);
    }
    r.current = promoted;
    r.context_hash = next_context_hash(r.context_hash, byte, context_length);
    r.literal_context = next_literal_context(r.literal_context, byte);
}

// model_advance on the registers `r` apart from the literal list update:
// for callers that have moved the byte in its list already
// (literal_rank_and_update). `context_length` and `match_on` are constants
// in the byte loops.
VOZIDU_HOT void step_advance_moved(StepRegisters& r, MatchModel& match, uint8_t byte,
                                   uint8_t context_length, bool match_on) {
    if (match_on) match_update(match, byte);
    step_advance_tables(r, byte, context_length);
}

// model_advance on the registers `r`; `list` is step_list(r), which the
// caller has fetched for the byte's literal rank. The list is the only
// table the other updates leave alone, so its update may come last.
VOZIDU_HOT void step_advance(StepRegisters& r, MatchModel& match, uint8_t* list, uint8_t byte,
                             uint32_t literal_rank, uint8_t context_length, bool match_on) {
    step_advance_moved(r, match, byte, context_length, match_on);
    move_to_half_rank(list, literal_rank);
}

// Fetches the triple of the current context; with the match model on, the
// predicted byte is promoted into it first and written back.
inline SlotTriple model_prepare(ModelState& s) {
    StepRegisters r = step_registers(s);
    const uint32_t t = step_prepare(r, s.match.predicted_byte, s.match_mode != 0);
    store_step_registers(s, r);
    return unpack_triple(t);
}

// All updates after `byte`, whose rank in the current literal context is
// `literal_rank`.
inline void model_advance(ModelState& s, uint8_t byte, uint32_t literal_rank) {
    StepRegisters r = step_registers(s);
    step_advance(r, s.match, step_list(r), byte, literal_rank, s.context_length, s.match_mode != 0);
    store_step_registers(s, r);
}

}  // namespace vozidu
