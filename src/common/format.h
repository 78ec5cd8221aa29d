// The fixed values of the compressed stream: header layout, block kinds,
// the rank code of the coded payload and the literal fields.
//
// Stream = header, blocks..., final block.
//   header: E9 00 02 <context_length 0-6> <match_mode 0-5> <passes 1-2>
//           [+ 256 bytes of symbol order when passes is 2]
//   block header byte H:
//     0x80..0xFF  coded block, payload of H - 0x80 bytes
//     0x01..0x7F  stored block, H raw bytes
//     0x00        final block, 16-bit big-endian length L, L raw bytes
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/status.h"

namespace vozidu {

constexpr uint8_t STREAM_MAGIC = 0xE9;
constexpr uint8_t VERSION_MAJOR = 0;
constexpr uint8_t VERSION_MINOR = 2;

constexpr size_t SETTINGS_HEADER_SIZE = 6;
constexpr size_t SYMBOL_ORDER_SIZE = 256;
constexpr size_t MAX_HEADER_SIZE = SETTINGS_HEADER_SIZE + SYMBOL_ORDER_SIZE;

constexpr uint8_t MAX_CONTEXT_LENGTH = 6;
constexpr uint8_t MAX_MATCH_MODE = 5;

struct CodecSettings {
    uint8_t context_length = 4;  // 0..6
    uint8_t match_mode = 0;      // 0..5, 0 = no suffix match model
    uint8_t passes = 1;          // 1, or 2 with a symbol order in the header
};

struct SymbolOrder {
    uint8_t bytes[SYMBOL_ORDER_SIZE];  // most frequent byte first
};

// True when the 256 bytes of `order` (untrusted) hold every byte value once,
// as an order the encoder counted always does.
bool order_is_permutation(const uint8_t* order);

// Size of the stream header for these settings: 6, or 262 with the order.
inline size_t header_size(const CodecSettings& s) {
    return s.passes == 2 ? MAX_HEADER_SIZE : SETTINGS_HEADER_SIZE;
}

// True when the settings are ones a stream can carry.
inline bool settings_valid(const CodecSettings& s) {
    return s.context_length <= MAX_CONTEXT_LENGTH && s.match_mode <= MAX_MATCH_MODE &&
           (s.passes == 1 || s.passes == 2);
}

// Tests one byte of the six settings bytes at `offset` (0..5). The header is
// refused at the first byte that fails, so a reader can stop early.
bool header_byte_ok(size_t offset, uint8_t byte);

// Reads the six settings bytes (untrusted). Returns STATUS_OK and fills
// `settings`, or STATUS_UNKNOWN_FORMAT for any header this program would not
// write, including one shorter than six bytes.
Status parse_stream_header(const uint8_t* data, size_t size, CodecSettings* settings);

// Writes the header (6 bytes, or 262 when passes is 2 and `order` is given)
// to `out`, which holds at least header_size(settings) bytes. Returns the
// number of bytes written.
size_t write_stream_header(const CodecSettings& settings, const SymbolOrder* order, uint8_t* out);

// Block header bytes.
constexpr uint8_t BLOCK_FINAL = 0x00;
constexpr uint8_t BLOCK_CODED_FLAG = 0x80;
constexpr size_t MAX_STORED_BYTES = 127;
constexpr size_t MAX_PAYLOAD_BYTES = 127;
constexpr size_t MAX_FINAL_BYTES = 65535;
// The sizes that follow from these widths are in common/capacity.h.

// Events of the coded payload.
enum Event : uint8_t {
    EVENT_HIT = 0,       // byte equals slot 0
    EVENT_SLOT1 = 1,     // byte equals slot 1
    EVENT_SLOT2 = 2,     // byte equals slot 2
    EVENT_LITERAL4 = 3,  // literal rank 0..15 in a 4-bit field
    EVENT_LITERAL8 = 4,  // literal rank 16..255 in an 8-bit field; field 0 ends the block
    EVENT_RUN9 = 5,      // nine slot-0 hits
};
constexpr int EVENT_COUNT = 6;
constexpr int RUN_LENGTH = 9;
constexpr int LITERAL4_BITS = 4;
constexpr int LITERAL8_BITS = 8;
constexpr uint32_t LITERAL4_LIMIT = 16;  // ranks below this fit the 4-bit field
constexpr uint8_t END_OF_BLOCK_FIELD = 0;

// Rank code: rank r < 5 is r one bits and a zero; rank 5 is five one bits.
constexpr int MAX_RANK = 5;
constexpr uint8_t RANK_CODE_VALUE[EVENT_COUNT] = {0, 2, 6, 14, 30, 31};
constexpr uint8_t RANK_CODE_LENGTH[EVENT_COUNT] = {1, 2, 3, 4, 5, 5};

}  // namespace vozidu
