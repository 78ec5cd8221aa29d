#include "model/rank_table.h"

#include <cstdlib>
#include <cstring>

namespace vozidu {

bool rank_table_allocate(SymbolRankTable& table) {
    // calloc of a block this large comes straight from the system as zero
    // pages, so nothing is touched until a context is used.
    table.slots = static_cast<uint8_t*>(std::calloc(3 * RANK_TABLE_TRIPLES, 1));
    return table.slots != nullptr;
}

void rank_table_free(SymbolRankTable& table) {
    std::free(table.slots);
    table.slots = nullptr;
}

void rank_table_reset(SymbolRankTable& table, const uint8_t* order, bool fresh) {
    if (!fresh) std::memset(table.slots, 0, 3 * RANK_TABLE_TRIPLES);
    for (int k = 0; k < 3; k++) table.base[k] = order ? order[k] : 0;
}

}  // namespace vozidu
