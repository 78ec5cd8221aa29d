#include "model/literal_lists.h"

#include <cstdint>
#include <cstdlib>

namespace vozidu {

namespace {
constexpr size_t LIST_ALIGNMENT = 64;
}

bool literal_lists_allocate(LiteralLists& lists) {
    // The entries need no initial value (a list is filled on first use), so
    // the block stays untouched, and costs nothing, until lists are used.
    // The block holds the reset list, then the lists from the next 64-byte
    // boundary on.
    lists.block = static_cast<uint8_t*>(
        std::malloc(LITERAL_LIST_SIZE + LITERAL_CONTEXTS * LITERAL_LIST_SIZE + LIST_ALIGNMENT));
    lists.ready = static_cast<uint8_t*>(std::calloc(LITERAL_CONTEXTS, 1));
    if (lists.block == nullptr || lists.ready == nullptr) {
        literal_lists_free(lists);
        return false;
    }
    const uintptr_t at = reinterpret_cast<uintptr_t>(lists.block);
    lists.initial = lists.block + (LIST_ALIGNMENT - at % LIST_ALIGNMENT) % LIST_ALIGNMENT;
    lists.entries = lists.initial + LITERAL_LIST_SIZE;
    return true;
}

void literal_lists_free(LiteralLists& lists) {
    std::free(lists.block);
    std::free(lists.ready);
    lists.block = nullptr;
    lists.initial = nullptr;
    lists.entries = nullptr;
    lists.ready = nullptr;
}

void literal_lists_reset(LiteralLists& lists, const uint8_t* order, bool fresh) {
    for (size_t r = 0; r < LITERAL_LIST_SIZE; r++) {
        lists.initial[r] = order ? order[r] : static_cast<uint8_t>(r);
    }
    if (!fresh) std::memset(lists.ready, 0, LITERAL_CONTEXTS);
    lists.remembered_rank = 0;
}

}  // namespace vozidu
