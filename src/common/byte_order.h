// Multi-byte loads and stores in a fixed byte order, whatever the machine's.
//
// Streams and the models' packed words must come out the same on every
// processor, so every load or store of several bytes at once names its order
// here. Each helper is one memcpy (which the compiler turns into one
// unaligned load or store) and, only where the machine's order is the other
// one, a byte swap: on a little-endian machine load_le* and store_le* are
// plain loads and stores and the *_be* ones add one bswap, and the other way
// round on a big-endian machine.
//
// `p` must point at as many readable (or writable) bytes as the width; it
// needs no alignment.
#pragma once

#include "common/hot_path.h"

#include <cstdint>
#include <cstring>

#if !defined(__BYTE_ORDER__) || \
    (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__ && __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__)
#error "the byte order of the target is not known"
#endif

namespace vozidu {

constexpr bool LITTLE_ENDIAN_MACHINE = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Eight bytes, the first one lowest.
VOZIDU_HOT uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return LITTLE_ENDIAN_MACHINE ? v : __builtin_bswap64(v);
}

// Eight bytes, the first one highest.
VOZIDU_HOT uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return LITTLE_ENDIAN_MACHINE ? __builtin_bswap64(v) : v;
}

// Four bytes, the first one lowest.
VOZIDU_HOT uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return LITTLE_ENDIAN_MACHINE ? v : __builtin_bswap32(v);
}

// Two bytes, the first one lowest.
VOZIDU_HOT uint16_t load_le16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return LITTLE_ENDIAN_MACHINE ? v : __builtin_bswap16(v);
}

// Writes `v` as eight bytes, its highest first.
VOZIDU_HOT void store_be64(uint8_t* p, uint64_t v) {
    if (LITTLE_ENDIAN_MACHINE) v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

// Writes `v` as eight bytes, its lowest first.
VOZIDU_HOT void store_le64(uint8_t* p, uint64_t v) {
    if (!LITTLE_ENDIAN_MACHINE) v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

// Writes `v` as four bytes, its lowest first.
VOZIDU_HOT void store_le32(uint8_t* p, uint32_t v) {
    if (!LITTLE_ENDIAN_MACHINE) v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

// Writes `v` as two bytes, its lowest first.
VOZIDU_HOT void store_le16(uint8_t* p, uint16_t v) {
    if (!LITTLE_ENDIAN_MACHINE) v = __builtin_bswap16(v);
    std::memcpy(p, &v, sizeof v);
}

}  // namespace vozidu
