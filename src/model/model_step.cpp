/*
 * Allocates, resets and releases the models that the step works on; model_allocate must succeed
 * before model_init, which can then be called again for each later run on the same tables.
 */
#include "model/model_step.h"

#include "model/large_pages.h"

#include <cstdint>

namespace vozidu {

namespace {

void advise_tables(ModelState& s) {
    advise_large_pages(s.rank_table.slots, 3 * RANK_TABLE_TRIPLES);
    advise_large_pages(s.literals.entries, LITERAL_CONTEXTS * LITERAL_LIST_SIZE);
}

}  // namespace

void model_expect_large_input(ModelState& s) {
    s.large_input = true;
    if (s.rank_table.slots != nullptr) advise_tables(s);
}

Status model_allocate(ModelState& s) {
    if (s.rank_table.slots != nullptr) return STATUS_OK;
    if (!rank_table_allocate(s.rank_table)) return STATUS_NO_MEMORY;
    if (!literal_lists_allocate(s.literals)) {
        // Freeing also nulls slots, which the test at the top takes to mean that both tables
        // exist, so a later call tries both allocations again.
        rank_table_free(s.rank_table);
        return STATUS_NO_MEMORY;
    }
    s.tables_fresh = true;
    if (s.large_input) advise_tables(s);
    return STATUS_OK;
}

void model_free(ModelState& s) {
    rank_table_free(s.rank_table);
    literal_lists_free(s.literals);
    match_free(s.match);
}

Status model_init(ModelState& s, const CodecSettings& settings, const SymbolOrder* order) {
    const uint8_t* order_bytes = order ? order->bytes : nullptr;
    rank_table_reset(s.rank_table, order_bytes, s.tables_fresh);
    literal_lists_reset(s.literals, order_bytes, s.tables_fresh);
    // Cleared only after both resets have read it: the coming run writes to the tables, so the
    // next model_init must not take them for zero.
    s.tables_fresh = false;
    event_reset(s.events);
    if (!match_configure(s.match, settings.match_mode)) return STATUS_NO_MEMORY;
    s.context_length = settings.context_length;
    s.match_mode = settings.match_mode;
    s.context_hash = 0;
    s.literal_context = 0;
    s.current_hash = 0;
    s.current = 0;
    return STATUS_OK;
}

}  // namespace vozidu
