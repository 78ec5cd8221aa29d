/*
 * Checks, reads and writes the header that opens a stream, and tests a symbol order for repeats.
 * The reader takes its byte rules from header_byte_ok, and finds the settings at offsets 3 to 5,
 * where the writer puts them.
 */
#include "common/format.h"

#include <cstring>

namespace vozidu {

bool order_is_permutation(const uint8_t* order) {
    bool seen[256] = {};
    // 256 entries without a repeat must hold all 256 byte values, so finding no duplicate is proof
    // enough.
    for (size_t i = 0; i < SYMBOL_ORDER_SIZE; i++) {
        if (seen[order[i]]) return false;
        seen[order[i]] = true;
    }
    return true;
}

bool header_byte_ok(size_t offset, uint8_t byte) {
    switch (offset) {
        case 0: return byte == STREAM_MAGIC;
        case 1: return byte == VERSION_MAJOR;
        case 2: return byte == VERSION_MINOR;
        case 3: return byte <= MAX_CONTEXT_LENGTH;
        case 4: return byte <= MAX_MATCH_MODE;
        case 5: return byte == 1 || byte == 2;
        default: return true;
    }
}

Status parse_stream_header(const uint8_t* data, size_t size, CodecSettings* settings) {
    for (size_t i = 0; i < SETTINGS_HEADER_SIZE; i++) {
        // The size test comes first, so a short header is refused without reading past its end;
        // settings stays untouched unless all six bytes pass.
        if (i >= size || !header_byte_ok(i, data[i])) return STATUS_UNKNOWN_FORMAT;
    }
    settings->context_length = data[3];
    settings->match_mode = data[4];
    settings->passes = data[5];
    return STATUS_OK;
}

size_t write_stream_header(const CodecSettings& settings, const SymbolOrder* order, uint8_t* out) {
    out[0] = STREAM_MAGIC;
    out[1] = VERSION_MAJOR;
    out[2] = VERSION_MINOR;
    out[3] = settings.context_length;
    out[4] = settings.match_mode;
    out[5] = settings.passes;
    if (settings.passes != 2 || order == nullptr) return SETTINGS_HEADER_SIZE;
    std::memcpy(out + SETTINGS_HEADER_SIZE, order->bytes, SYMBOL_ORDER_SIZE);
    return MAX_HEADER_SIZE;
}

}  // namespace vozidu
