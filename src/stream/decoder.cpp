#include "stream/decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "stream/bit_io.h"

namespace vozidu {

namespace {

// Writes one byte of a block, prepared by the caller, and advances the
// models with it.
inline void emit(Decoder& d, uint8_t byte, uint8_t* out, size_t& pos) {
    ModelState& m = d.models;
    out[pos++] = byte;
    model_advance(m, byte, literal_rank(m.literals, m.literal_context, byte));
}

// Decodes the coded block payload[0..size) into out + pos.
// out has room for MAX_CODED_BLOCK_OUTPUT bytes.
Status decode_coded_block(Decoder& d, const uint8_t* payload, uint32_t size, uint8_t* out,
                          size_t& pos) {
    ModelState& m = d.models;
    BitReader r;
    begin_block(r, payload, size);
    for (;;) {
        const int rank = get_rank(r);
        const uint8_t event = event_at(m.events, rank);
        event_update(m.events, event);
        uint32_t field = 0;
        if (event == EVENT_LITERAL4) field = get_bits(r, LITERAL4_BITS);
        if (event == EVENT_LITERAL8) field = get_bits(r, LITERAL8_BITS);
        if (r.overrun) return STATUS_DAMAGED;
        switch (event) {
            case EVENT_HIT: emit(d, model_prepare(m).s0, out, pos); break;
            case EVENT_SLOT1: emit(d, model_prepare(m).s1, out, pos); break;
            case EVENT_SLOT2: emit(d, model_prepare(m).s2, out, pos); break;
            case EVENT_RUN9:
                for (int i = 0; i < RUN_LENGTH; i++) emit(d, model_prepare(m).s0, out, pos);
                break;
            default: {
                if (event == EVENT_LITERAL8 && field == END_OF_BLOCK_FIELD) return STATUS_OK;
                model_prepare(m);
                const uint8_t byte = literal_symbol(m.literals, m.literal_context, field);
                out[pos++] = byte;
                // In lists that are permutations the byte stands at `field`
                // itself, so the search can be skipped.
                uint32_t lrank = field;
                if (d.lists_are_permutations) {
                    m.literals.remembered_rank = field;
                } else {
                    lrank = literal_rank(m.literals, m.literal_context, byte);
                }
                model_advance(m, byte, lrank);
                break;
            }
        }
    }
}

void decode_stored_block(Decoder& d, const uint8_t* bytes, uint32_t count, uint8_t* out,
                         size_t& pos) {
    for (uint32_t i = 0; i < count; i++) {
        model_prepare(d.models);
        emit(d, bytes[i], out, pos);
    }
    event_reset(d.models.events);
}

bool is_permutation(const uint8_t* order) {
    bool seen[256] = {};
    for (size_t i = 0; i < SYMBOL_ORDER_SIZE; i++) {
        if (seen[order[i]]) return false;
        seen[order[i]] = true;
    }
    return true;
}

Status start_models(Decoder& d) {
    Status status = model_allocate(d.models);
    if (status != STATUS_OK) return status;
    const SymbolOrder* order = nullptr;
    SymbolOrder stored;
    if (d.settings.passes == 2) {
        std::memcpy(stored.bytes, d.header + SETTINGS_HEADER_SIZE, SYMBOL_ORDER_SIZE);
        order = &stored;
        d.lists_are_permutations = is_permutation(stored.bytes);
    } else {
        d.lists_are_permutations = true;
    }
    return model_init(d.models, d.settings, order);
}

// Length of a whole block, header byte included, from its header byte (for
// the final block: the header byte alone; its length follows).
inline uint32_t block_length(uint8_t h) {
    if (h & BLOCK_CODED_FLAG) return 1u + (h - BLOCK_CODED_FLAG);
    if (h == BLOCK_FINAL) return 1;
    return 1u + h;
}

// Decodes one whole block (header byte included) that is already in memory.
Status decode_block(Decoder& d, const uint8_t* block, uint8_t* out, size_t& pos) {
    const uint8_t h = block[0];
    if (h == BLOCK_FINAL) {
        d.phase = DECODE_FINAL_LENGTH;
        d.gathered = 0;
        return STATUS_OK;
    }
    if (h & BLOCK_CODED_FLAG) return decode_coded_block(d, block + 1, h - BLOCK_CODED_FLAG, out, pos);
    decode_stored_block(d, block + 1, h, out, pos);
    return STATUS_OK;
}

Status fail(Decoder& d, Status status) {
    if (status != STATUS_OK) {
        d.phase = DECODE_FAILED;
        d.error = status;
    }
    return status;
}

}  // namespace

Decoder* decoder_create() { return new (std::nothrow) Decoder; }

void decoder_destroy(Decoder* d) {
    if (d == nullptr) return;
    model_free(d->models);
    delete d;
}

void decoder_reset(Decoder& d) {
    d.phase = DECODE_HEADER;
    d.error = STATUS_OK;
    d.gathered = 0;
    d.final_remaining = 0;
    d.bytes_in = 0;
    d.bytes_out = 0;
}

Status decode_bytes(Decoder& d, const uint8_t* in, size_t size, size_t* in_used, uint8_t* out,
                    size_t out_capacity, size_t* out_length) {
    size_t i = 0;
    size_t pos = *out_length;
    Status status = STATUS_OK;
    while (status == STATUS_OK) {
        if (d.phase == DECODE_DONE) break;
        if (d.phase == DECODE_FAILED) {
            status = d.error;
            break;
        }
        if (i == size) break;
        switch (d.phase) {
            case DECODE_HEADER: {
                const uint8_t byte = in[i++];
                if (!header_byte_ok(d.gathered, byte)) {
                    status = fail(d, STATUS_UNKNOWN_FORMAT);
                    break;
                }
                d.header[d.gathered++] = byte;
                if (d.gathered < SETTINGS_HEADER_SIZE) break;
                parse_stream_header(d.header, SETTINGS_HEADER_SIZE, &d.settings);
                if (d.settings.passes == 2) {
                    d.phase = DECODE_ORDER;
                    break;
                }
                d.phase = DECODE_BLOCK;
                d.gathered = 0;
                status = fail(d, start_models(d));
                break;
            }
            case DECODE_ORDER: {
                const size_t take = std::min(size - i, MAX_HEADER_SIZE - d.gathered);
                std::memcpy(d.header + d.gathered, in + i, take);
                i += take;
                d.gathered += static_cast<uint32_t>(take);
                if (d.gathered < MAX_HEADER_SIZE) break;
                d.phase = DECODE_BLOCK;
                d.gathered = 0;
                status = fail(d, start_models(d));
                break;
            }
            case DECODE_BLOCK: {
                const uint8_t h = d.gathered ? d.block[0] : in[i];
                const uint32_t need = block_length(h);
                const size_t space = (h & BLOCK_CODED_FLAG) ? DECODE_BLOCK_SPACE : MAX_STORED_BYTES;
                if (out_capacity - pos < space) goto stop;
                if (d.gathered == 0 && size - i >= need) {
                    // The whole block is in the input: decode it in place.
                    status = decode_block(d, in + i, out, pos);
                    i += need;
                } else {
                    const size_t take = std::min<size_t>(size - i, need - d.gathered);
                    std::memcpy(d.block + d.gathered, in + i, take);
                    i += take;
                    d.gathered += static_cast<uint32_t>(take);
                    if (d.gathered < need) break;
                    d.gathered = 0;
                    status = decode_block(d, d.block, out, pos);
                }
                status = fail(d, status);
                break;
            }
            case DECODE_FINAL_LENGTH: {
                d.block[d.gathered++] = in[i++];
                if (d.gathered < 2) break;
                d.final_remaining = (uint32_t{d.block[0]} << 8) | d.block[1];
                d.gathered = 0;
                d.phase = d.final_remaining ? DECODE_FINAL_BYTES : DECODE_DONE;
                break;
            }
            case DECODE_FINAL_BYTES: {
                const size_t take = std::min({size - i, size_t{d.final_remaining}, out_capacity - pos});
                if (take == 0) goto stop;
                std::memcpy(out + pos, in + i, take);
                i += take;
                pos += take;
                d.final_remaining -= static_cast<uint32_t>(take);
                if (d.final_remaining == 0) d.phase = DECODE_DONE;
                break;
            }
            default: break;
        }
    }
stop:
    d.bytes_in += i;
    d.bytes_out += pos - *out_length;
    *in_used = i;
    *out_length = pos;
    return status;
}

Status decoder_finish(const Decoder& d) {
    switch (d.phase) {
        case DECODE_DONE: return STATUS_OK;
        case DECODE_HEADER: return STATUS_UNKNOWN_FORMAT;
        default: return STATUS_TRUNCATED;
    }
}

}  // namespace vozidu
