#include "model/model_step.h"

namespace vozidu {

Status model_allocate(ModelState& s) {
    if (s.rank_table.slots != nullptr) return STATUS_OK;
    if (!rank_table_allocate(s.rank_table)) return STATUS_NO_MEMORY;
    if (!literal_lists_allocate(s.literals)) {
        rank_table_free(s.rank_table);
        return STATUS_NO_MEMORY;
    }
    s.tables_fresh = true;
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
