// Bit packing of coded payloads, most significant bit first.
#pragma once

#include "model/hot_path.h"

#include <cstddef>
#include <cstdint>

#include "stream/format.h"

namespace vozidu {

// Encoder side. The pending bits are the low `pending_bits` bits of `acc`,
// the oldest at the top of them; every bit above them is zero.
//
// Capacity: between input bytes at most 7 bits are pending, and one input
// byte adds at most 53 (eight deferred hit codes of up to 5 bits, one more
// event code of up to 5 bits and an 8-bit literal field), so at most 60 bits
// are ever pending. Closing a block takes two bytes out first when more than
// 51 bits are pending, which leaves room for the 13-bit end-of-block marker.
// Nothing therefore ever leaves the 64-bit accumulator.
struct BitWriter {
    uint64_t acc = 0;
    int32_t pending_bits = 0;  // 0..64
};

// Appends the `n` low bits of `value` (1 <= n <= 8, value < 2^n).
VOZIDU_HOT void put_bits(BitWriter& w, uint32_t value, int n) {
    w.acc = (w.acc << n) | value;
    w.pending_bits += n;
}

// Appends the rank code of `rank` (0..5).
VOZIDU_HOT void put_rank(BitWriter& w, int rank) {
    put_bits(w, RANK_CODE_VALUE[rank], RANK_CODE_LENGTH[rank]);
}

// Takes the oldest 8 pending bits as a byte; with 1 to 7 bits pending, takes
// them right-aligned with zeros above. Requires at least one pending bit.
VOZIDU_HOT uint8_t take_byte(BitWriter& w) {
    uint8_t byte;
    if (w.pending_bits >= 8) {
        w.pending_bits -= 8;
        byte = static_cast<uint8_t>(w.acc >> w.pending_bits);
    } else {
        byte = static_cast<uint8_t>(w.acc);
        w.pending_bits = 0;
    }
    // pending_bits < 64 here, so the shift is defined.
    w.acc &= (uint64_t{1} << w.pending_bits) - 1;
    return byte;
}

inline void drop_pending(BitWriter& w) {
    w.acc = 0;
    w.pending_bits = 0;
}

// Decoder side, over one coded block's payload (untrusted, at most 127
// bytes). The unconsumed bits are the top `count` bits of `acc`, oldest
// first, with zeros below them, so taking bits is one shift and a field is
// read off the top; `count` never exceeds 15, since a byte is loaded only
// when the field being read needs more bits than are left (fields are at
// most 8 bits).
//
// A damaged payload can run out before its end-of-block marker. The reader
// then never touches memory past `size`: it supplies zero bits and sets
// `overrun`, which the decoder checks once per event, before the event can
// produce a byte.
struct BitReader {
    const uint8_t* payload = nullptr;
    uint32_t size = 0;
    uint32_t next = 0;  // index of the next payload byte to load
    uint64_t acc = 0;
    int32_t count = 0;
    bool overrun = false;
};

VOZIDU_HOT void begin_block(BitReader& r, const uint8_t* payload, uint32_t size) {
    r.payload = payload;
    r.size = size;
    r.next = 0;
    r.acc = 0;
    r.count = 0;
    r.overrun = false;
}

// Appends one payload byte below the unconsumed bits (count <= 7 here).
VOZIDU_HOT void load_byte(BitReader& r) {
    uint64_t byte = 0;
    if (r.next < r.size) {
        byte = r.payload[r.next];
    } else {
        r.overrun = true;
    }
    r.next++;
    r.acc |= byte << (56 - r.count);
    r.count += 8;
}

// Drops the oldest n of the unconsumed bits (n <= count).
VOZIDU_HOT void consume_bits(BitReader& r, int n) {
    r.count -= n;
    r.acc <<= n;
}

VOZIDU_HOT uint32_t get_bit(BitReader& r) {
    if (r.count == 0) load_byte(r);
    const uint32_t bit = static_cast<uint32_t>(r.acc >> 63);
    consume_bits(r, 1);
    return bit;
}

// Reads an n-bit field, n = 4 or 8.
VOZIDU_HOT uint32_t get_bits(BitReader& r, int n) {
    if (r.count < n) load_byte(r);
    const uint32_t value = static_cast<uint32_t>(r.acc >> (64 - n));
    consume_bits(r, n);
    return value;
}

// The number of leading one bits of `top`, but at most `limit` (1..5).
VOZIDU_HOT int leading_ones(uint32_t top, int limit) {
    // A one planted below the first `limit` bits of ~top stops the count.
    return __builtin_clz(~top | (1u << (31 - limit)));
}

// Reads one rank code: counts one bits up to the first zero or the fifth
// one. The same as MAX_RANK calls of get_bit at most, byte loads and all,
// but it counts the ones of the accumulator at once.
VOZIDU_HOT int get_rank(BitReader& r) {
    if (r.count == 0) load_byte(r);
    // The unconsumed bits (1 to 15) at the top of a word, zeros below them.
    int ones = leading_ones(static_cast<uint32_t>(r.acc >> 32), MAX_RANK);
    if (ones < r.count || ones == MAX_RANK) {
        // The code ends within these bits: its ones and, below rank 5, its zero.
        consume_bits(r, ones + (ones < MAX_RANK));
        return ones;
    }
    // Every unconsumed bit was a one (fewer than five): take them and count
    // on into the next byte.
    const int first = r.count;
    consume_bits(r, first);
    load_byte(r);
    ones = leading_ones(static_cast<uint32_t>(r.acc >> 32), MAX_RANK - first);
    const int rank = first + ones;
    consume_bits(r, ones + (rank < MAX_RANK));
    return rank;
}

}  // namespace vozidu
