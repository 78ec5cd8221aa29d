/*
 * Derives each shortcut table's size exponent from the window size by clamped logarithm.
 */
#include "model/match_shortcuts.h"

namespace vozidu {
namespace match_detail {

uint32_t entry_bits_for(uint32_t window_size, uint32_t level) {
    uint32_t bits = 0;
    while ((2u << bits) <= window_size) bits++;  // floor(log2(window_size))
    // The test keeps the unsigned subtraction from wrapping below 16 bytes; 64 KiB gives 16 - 4 =
    // 12.
    bits = bits > 4 ? bits - 4 : 0;
    bits = bits < 6 ? 6 : bits > ENTRY_HASH_BITS ? ENTRY_HASH_BITS : bits;
    return level == 0 ? bits + 1 : bits;
}

}  // namespace match_detail
}  // namespace vozidu
