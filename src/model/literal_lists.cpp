#include "model/literal_lists.h"

#include <cstdlib>

namespace vozidu {

bool literal_lists_allocate(LiteralLists& lists) {
    lists.entries = static_cast<uint8_t*>(std::malloc(LITERAL_CONTEXTS * LITERAL_LIST_SIZE));
    lists.ready = static_cast<uint8_t*>(std::calloc(LITERAL_CONTEXTS, 1));
    if (lists.entries == nullptr || lists.ready == nullptr) {
        literal_lists_free(lists);
        return false;
    }
    return true;
}

void literal_lists_free(LiteralLists& lists) {
    std::free(lists.entries);
    std::free(lists.ready);
    lists.entries = nullptr;
    lists.ready = nullptr;
}

void literal_lists_reset(LiteralLists& lists, const uint8_t* order) {
    for (size_t r = 0; r < LITERAL_LIST_SIZE; r++) {
        lists.initial[r] = order ? order[r] : static_cast<uint8_t>(r);
    }
    std::memset(lists.ready, 0, LITERAL_CONTEXTS);
    lists.remembered_rank = 0;
}

}  // namespace vozidu
