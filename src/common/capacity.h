// How large a block, a payload, a pending bit count and a staging buffer
// can get. Every number here follows from the rank code lengths, the field
// widths and the two choices of the encoder below (when it closes a block,
// and when it stores one); the reasoning is given once, here, and the
// compiler checks each step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/format.h"

namespace vozidu {

namespace capacity_detail {

constexpr uint32_t max_rank_code_bits() {
    uint32_t most = 0;
    for (uint8_t length : RANK_CODE_LENGTH) most = length > most ? length : most;
    return most;
}

constexpr uint32_t min_rank_code_bits() {
    uint32_t least = 64;
    for (uint8_t length : RANK_CODE_LENGTH) least = length < least ? length : least;
    return least;
}

constexpr uint32_t bytes_for_bits(uint32_t bits) { return (bits + 7) / 8; }

}  // namespace capacity_detail

// ---- Bits

// The encoder's bit accumulator.
constexpr uint32_t ACCUMULATOR_BITS = 64;
// Rank codes are 1 to 5 bits long.
constexpr uint32_t MAX_RANK_CODE_BITS = capacity_detail::max_rank_code_bits();
constexpr uint32_t MIN_RANK_CODE_BITS = capacity_detail::min_rank_code_bits();
static_assert(MAX_RANK_CODE_BITS == 5 && MIN_RANK_CODE_BITS == 1, "the rank code table of the format");

// The end-of-block marker: the rank code of EVENT_LITERAL8 and its 8-bit
// field, at most 13 bits. No single event is longer.
constexpr uint32_t MARKER_BITS = MAX_RANK_CODE_BITS + LITERAL8_BITS;
static_assert(MARKER_BITS == 13, "");

// Hits are deferred until the byte that ends their run, so one input byte
// puts up to RUN_LENGTH - 1 = 8 hit codes and then its own event with a
// field: 8 * 5 + 13 = 53 bits.
constexpr uint32_t MAX_PENDING_HITS = RUN_LENGTH - 1;
constexpr uint32_t MAX_BITS_PER_INPUT_BYTE = MAX_PENDING_HITS * MAX_RANK_CODE_BITS + MARKER_BITS;
static_assert(MAX_BITS_PER_INPUT_BYTE == 53, "");

// Whole bytes are taken after every input byte, so at most 7 bits wait
// between bytes, and at most 7 + 53 = 60 bits are ever pending: the
// accumulator never overflows while a byte is coded.
constexpr uint32_t MAX_PENDING_BETWEEN_BYTES = 7;
constexpr uint32_t MAX_PENDING_BITS = MAX_PENDING_BETWEEN_BYTES + MAX_BITS_PER_INPUT_BYTE;
static_assert(MAX_PENDING_BITS <= ACCUMULATOR_BITS, "one input byte must fit the accumulator");

// ---- Closing a block

// The encoder's first choice: a block closes as soon as its payload reaches
// this many bytes.
constexpr uint32_t BLOCK_PAYLOAD_TARGET = 117;

// The 117th byte has just been taken when a block closes, so at least 8 of
// the 60 bits have gone: at most 52 are pending.
constexpr uint32_t MAX_PENDING_AT_CLOSE = MAX_PENDING_BITS - 8;
static_assert(MAX_PENDING_AT_CLOSE == 52, "");
// The marker fits behind at most 64 - 13 = 51 pending bits; with more (that
// is, with exactly 52), two bytes are taken before it is put.
constexpr uint32_t MAX_PENDING_BEFORE_MARKER = ACCUMULATOR_BITS - MARKER_BITS;
static_assert(MAX_PENDING_BEFORE_MARKER == 51, "");
static_assert(MAX_PENDING_AT_CLOSE - 16 <= MAX_PENDING_BEFORE_MARKER, "two bytes taken make room for the marker");

namespace capacity_detail {

// The payload length of a block closed with `pending` bits waiting behind
// its 117 bytes, and a marker of `marker` bits.
constexpr uint32_t closed_payload(uint32_t pending, uint32_t marker) {
    const uint32_t taken_first = pending > MAX_PENDING_BEFORE_MARKER ? 2 : 0;
    return BLOCK_PAYLOAD_TARGET + taken_first + bytes_for_bits(pending - 8 * taken_first + marker);
}

constexpr uint32_t max_closed_payload() {
    uint32_t most = 0;
    for (uint32_t p = 0; p <= MAX_PENDING_AT_CLOSE; p++) {
        const uint32_t length = closed_payload(p, MARKER_BITS);
        most = length > most ? length : most;
    }
    return most;
}

}  // namespace capacity_detail

// A coded block's payload: 117 bytes and a marker of at least 9 bits make at
// least 119; the worst case is 52 pending bits (two bytes taken, 36 bits and
// the 13-bit marker left: 7 bytes), 126. Both within the 127 that the block
// header byte can say, so coded header bytes are 0xF7 to 0xFE.
constexpr uint32_t MIN_CODED_PAYLOAD = capacity_detail::closed_payload(0, MIN_RANK_CODE_BITS + LITERAL8_BITS);
constexpr uint32_t MAX_CODED_PAYLOAD = capacity_detail::max_closed_payload();
static_assert(MIN_CODED_PAYLOAD == 119 && MAX_CODED_PAYLOAD == 126, "");
static_assert(MAX_CODED_PAYLOAD <= MAX_PAYLOAD_BYTES, "a closed payload must fit its header byte");

// ---- Bytes a block covers

// The most bytes per payload bit: a one-bit rank code of EVENT_RUN9 stands
// for nine. A block closes once 117 * 8 = 936 bits are taken, so it covers
// at most 936 * 9 = 8,424 bytes (no hits are pending when it closes).
constexpr uint32_t MAX_BLOCK_BYTES = BLOCK_PAYLOAD_TARGET * 8 / MIN_RANK_CODE_BITS * RUN_LENGTH;
static_assert(MAX_BLOCK_BYTES == 8424, "");

// The open block at the end of the input has fewer than 936 bits taken and
// up to 8 hits pending: at most 935 * 9 + 8 = 8,423 bytes go into the final
// block, well within its 16-bit length.
constexpr uint32_t MAX_FINAL_BLOCK_BYTES = (BLOCK_PAYLOAD_TARGET * 8 - 1) / MIN_RANK_CODE_BITS * RUN_LENGTH +
                                           MAX_PENDING_HITS;
static_assert(MAX_FINAL_BLOCK_BYTES == 8423 && MAX_FINAL_BLOCK_BYTES <= MAX_FINAL_BYTES, "");

// The fewest bytes a block covers: each byte adds at most 13 bits of its own
// (its hits were counted with earlier bytes of the block), so 936 bits take
// at least 72 bytes.
constexpr uint32_t MIN_BLOCK_BYTES = (BLOCK_PAYLOAD_TARGET * 8 + MARKER_BITS - 1) / MARKER_BITS;
static_assert(MIN_BLOCK_BYTES == 72, "");

// The encoder's second choice: a block of fewer bytes than this is stored,
// so a stored block holds 72 to 127 bytes and its header byte is never 0.
constexpr uint32_t MIN_CODED_BLOCK_BYTES = 128;
static_assert(MIN_CODED_BLOCK_BYTES - 1 <= MAX_STORED_BYTES, "a stored block must fit its header byte");
static_assert(MIN_BLOCK_BYTES > 0, "a stored block is never empty");

// What one coded block of any payload (up to 127 bytes, 1,016 one-bit run
// codes) can expand to in a decoder.
constexpr size_t MAX_CODED_BLOCK_OUTPUT = size_t{MAX_PAYLOAD_BYTES} * 8 / MIN_RANK_CODE_BITS * RUN_LENGTH;
static_assert(MAX_CODED_BLOCK_OUTPUT == 9144, "");

// ---- Staging space

// The three bytes that open the final block: 0x00 and the 16-bit length.
constexpr size_t FINAL_BLOCK_HEADER_SIZE = 3;

// Output space the encoder keeps free before it codes a byte: one byte can
// close a block, and a block goes out whole, a stored one of 1 + 127 bytes
// being the longest (a coded one is 1 + 126 at most).
constexpr size_t ENCODE_BLOCK_SPACE = 1 + MAX_STORED_BYTES;
static_assert(1 + MAX_CODED_PAYLOAD <= ENCODE_BLOCK_SPACE, "a coded block must fit the block space");
// Output space the final block needs. The open block's buffer is sized for
// MAX_BLOCK_BYTES, which also covers the final block's 8,423.
constexpr size_t ENCODE_FINISH_SPACE = FINAL_BLOCK_HEADER_SIZE + MAX_BLOCK_BYTES;
static_assert(ENCODE_FINISH_SPACE >= ENCODE_BLOCK_SPACE, "a staged block must fit where the final block does");

// Output space the decoder wants free before it decodes a block.
constexpr size_t DECODE_BLOCK_SPACE = MAX_CODED_BLOCK_OUTPUT;
static_assert(DECODE_BLOCK_SPACE >= MAX_STORED_BYTES, "");

}  // namespace vozidu
