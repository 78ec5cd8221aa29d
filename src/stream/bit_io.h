// Bit packing of coded payloads, most significant bit first.
#pragma once

#include "common/byte_order.h"
#include "common/hot_path.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/format.h"

namespace vozidu {

// Encoder side. The pending bits are the low `pending_bits` bits of `acc`,
// the oldest at the top of them; every bit above them is zero.
//
// Capacity (worked out in common/capacity.h): at most 60 bits are ever
// pending, and closing a block takes two bytes out first when more than 51
// are, which leaves room for the 13-bit end-of-block marker. Nothing
// therefore ever leaves the 64-bit accumulator.
struct BitWriter {
    uint64_t acc = 0;
    int32_t pending_bits = 0;  // 0..64
};

// Appends the `n` low bits of `value` (0 <= n <= 13, value < 2^n).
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

// Decoder side, over one coded block's payload (untrusted, at most
// MAX_PAYLOAD_BYTES). The reader works on a copy of the payload followed by
// zero bytes, and reads from the bit position `pos` with one unaligned word
// load: the 57 or more bits from `pos` on are there, most significant first,
// whatever `pos` is, so reading a field or a whole rank code takes one load
// and one shift (and a table look-up for a rank code), and no byte is ever
// loaded past the copy.
//
// A damaged payload can run out before its end-of-block marker. Bits past
// its end read as zeros (the padding), and bits_overrun() then says so; the
// decoder checks it once per event, before the event can produce a byte.
// `pos` stops growing at POS_LIMIT, past every payload's end, so a reader
// that goes on reading after an overrun stays inside the copy.
struct BitReader {
    static constexpr uint32_t POS_LIMIT = 8 * (MAX_PAYLOAD_BYTES + 1);
    uint8_t bytes[MAX_PAYLOAD_BYTES + 1 + 8];  // the payload, then zeros
    uint32_t size_bits = 0;  // 8 * payload length
    uint32_t pos = 0;        // bits consumed, 0..POS_LIMIT
};

// Starts on a new block's payload (`size` <= MAX_PAYLOAD_BYTES; a longer one
// is cut there). Nothing of the previous block is read again.
VOZIDU_HOT void begin_block(BitReader& r, const uint8_t* payload, uint32_t size) {
    if (size > MAX_PAYLOAD_BYTES) size = MAX_PAYLOAD_BYTES;
    if (size != 0) std::memcpy(r.bytes, payload, size);
    std::memset(r.bytes + size, 0, sizeof r.bytes - size);
    r.size_bits = 8 * size;
    r.pos = 0;
}

// Whether a read has needed bits beyond the payload.
VOZIDU_HOT bool bits_overrun(const BitReader& r) { return r.pos > r.size_bits; }

// The bits from `pos` on, the next one at the top; at least 57 are real
// (the padding supplies zeros past the payload).
VOZIDU_HOT uint64_t peek_bits(const BitReader& r) {
    return load_be64(r.bytes + r.pos / 8) << (r.pos % 8);
}

// Drops the next n bits.
VOZIDU_HOT void consume_bits(BitReader& r, uint32_t n) {
    const uint32_t pos = r.pos + n;
    r.pos = pos < BitReader::POS_LIMIT ? pos : BitReader::POS_LIMIT;
}

// A rank code is decided by its first six bits: r one bits and a zero give
// rank r below 5, five ones give 5. The table holds, for each six-bit
// beginning, the rank and the code's length.
struct RankCode {
    uint8_t rank;
    uint8_t bits;
};
constexpr uint32_t RANK_CODE_PEEK_BITS = MAX_RANK + 1;
struct RankCodeTable {
    RankCode code[1u << RANK_CODE_PEEK_BITS];
};
constexpr RankCodeTable make_rank_code_table() {
    RankCodeTable t{};
    for (uint32_t v = 0; v < (1u << RANK_CODE_PEEK_BITS); v++) {
        uint8_t ones = 0;
        while (ones < MAX_RANK && (v >> (RANK_CODE_PEEK_BITS - 1 - ones) & 1) != 0) ones++;
        t.code[v] = RankCode{ones, static_cast<uint8_t>(ones + (ones < MAX_RANK))};
    }
    return t;
}
inline constexpr RankCodeTable RANK_CODES = make_rank_code_table();

// The rank code at the top of `bits` (peek_bits).
VOZIDU_HOT RankCode rank_code_in(uint64_t bits) {
    return RANK_CODES.code[bits >> (64 - RANK_CODE_PEEK_BITS)];
}

// The n-bit field (1 <= n <= 8) that follows the first `skip` bits of
// `bits` (skip + n <= 57).
VOZIDU_HOT uint32_t field_in(uint64_t bits, uint32_t skip, int n) {
    return static_cast<uint32_t>((bits << skip) >> (64 - n));
}

// Reads an n-bit field, 1 <= n <= 8.
VOZIDU_HOT uint32_t get_bits(BitReader& r, int n) {
    const uint32_t value = field_in(peek_bits(r), 0, n);
    consume_bits(r, static_cast<uint32_t>(n));
    return value;
}

VOZIDU_HOT uint32_t get_bit(BitReader& r) { return get_bits(r, 1); }

// Reads one rank code: the number of one bits up to the first zero, or 5
// after five ones (which end the code without a zero).
VOZIDU_HOT int get_rank(BitReader& r) {
    const RankCode code = rank_code_in(peek_bits(r));
    consume_bits(r, code.bits);
    return code.rank;
}

}  // namespace vozidu
