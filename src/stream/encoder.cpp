#include "stream/encoder.h"

#include <cstring>
#include <new>

namespace vozidu {

namespace {

inline void put_event(Encoder& e, uint8_t event) {
    put_rank(e.bits, event_rank(e.models.events, event));
    event_update(e.models.events, event);
}

// Closes the open block once its payload has reached 117 bytes: as a stored
// block when it covers fewer than 128 bytes (the coded bits are dropped and
// the event model starts afresh), else as a coded block ended by the
// end-of-block marker. Writes the block to `out` and returns its length.
size_t close_block(Encoder& e, uint8_t* out) {
    size_t length;
    if (e.raw_count < MIN_CODED_BLOCK_BYTES) {
        e.raw_buffer[0] = static_cast<uint8_t>(e.raw_count);
        length = 1 + size_t{e.raw_count};
        std::memcpy(out, e.raw_buffer, length);
        event_reset(e.models.events);
        drop_pending(e.bits);
    } else {
        // More than 51 pending bits would leave no room for the marker's 13.
        if (e.bits.pending_bits > 51) {
            e.code_buffer[++e.payload_length] = take_byte(e.bits);
            e.code_buffer[++e.payload_length] = take_byte(e.bits);
        }
        put_event(e, EVENT_LITERAL8);
        put_bits(e.bits, END_OF_BLOCK_FIELD, LITERAL8_BITS);
        while (e.bits.pending_bits > 0) e.code_buffer[++e.payload_length] = take_byte(e.bits);
        e.code_buffer[0] = static_cast<uint8_t>(BLOCK_CODED_FLAG + e.payload_length);
        length = 1 + size_t{e.payload_length};
        std::memcpy(out, e.code_buffer, length);
    }
    e.raw_count = 0;
    e.payload_length = 0;
    e.bytes_out += length;
    return length;
}

}  // namespace

Encoder* encoder_create() {
    Encoder* e = new (std::nothrow) Encoder;
    if (e == nullptr) return nullptr;
    if (model_allocate(e->models) != STATUS_OK) {
        delete e;
        return nullptr;
    }
    return e;
}

void encoder_destroy(Encoder* e) {
    if (e == nullptr) return;
    model_free(e->models);
    delete e;
}

Status encoder_start(Encoder& e, const CodecSettings& settings, const SymbolOrder* order,
                     uint8_t* out, size_t* header_length) {
    if (!settings_valid(settings) || (settings.passes == 2 && order == nullptr)) {
        return STATUS_BAD_ARGUMENT;
    }
    const SymbolOrder* used_order = settings.passes == 2 ? order : nullptr;
    Status status = model_init(e.models, settings, used_order);
    if (status != STATUS_OK) return status;
    e.settings = settings;
    drop_pending(e.bits);
    e.pending_hits = 0;
    e.raw_count = 0;
    e.payload_length = 0;
    e.bytes_in = 0;
    *header_length = write_stream_header(settings, used_order, out);
    e.bytes_out = *header_length;
    return STATUS_OK;
}

size_t encode_bytes(Encoder& e, const uint8_t* in, size_t size, uint8_t* out,
                    size_t out_capacity, size_t* out_length) {
    ModelState& m = e.models;
    size_t used = 0;
    while (used < size && out_capacity - *out_length >= ENCODE_BLOCK_SPACE) {
        const uint8_t c = in[used++];
        e.bytes_in++;
        const uint32_t rank = literal_rank(m.literals, m.literal_context, c);
        const SlotTriple t = model_prepare(m);
        if (c == t.s0) {
            // Hits are only counted; they are coded when a miss or the
            // ninth hit settles them.
            if (++e.pending_hits == RUN_LENGTH) {
                put_event(e, EVENT_RUN9);
                e.pending_hits = 0;
            }
        } else {
            for (; e.pending_hits > 0; e.pending_hits--) put_event(e, EVENT_HIT);
            if (c == t.s1) {
                put_event(e, EVENT_SLOT1);
            } else if (c == t.s2) {
                put_event(e, EVENT_SLOT2);
            } else if (rank < LITERAL4_LIMIT) {
                put_event(e, EVENT_LITERAL4);
                put_bits(e.bits, rank, LITERAL4_BITS);
            } else {
                put_event(e, EVENT_LITERAL8);
                put_bits(e.bits, rank, LITERAL8_BITS);
            }
        }
        e.raw_buffer[++e.raw_count] = c;
        while (e.bits.pending_bits > 7) {
            e.code_buffer[++e.payload_length] = take_byte(e.bits);
            if (e.payload_length == BLOCK_PAYLOAD_TARGET) {
                *out_length += close_block(e, out + *out_length);
                break;
            }
        }
        model_advance(m, c, rank);
    }
    return used;
}

size_t encode_finish(Encoder& e, uint8_t* out) {
    out[0] = BLOCK_FINAL;
    out[1] = static_cast<uint8_t>(e.raw_count >> 8);
    out[2] = static_cast<uint8_t>(e.raw_count);
    std::memcpy(out + 3, e.raw_buffer + 1, e.raw_count);
    size_t length = 3 + size_t{e.raw_count};
    e.bytes_out += length;
    // Pending bits, payload bytes and pending hits of the open block are
    // dropped: its bytes went out raw.
    e.raw_count = 0;
    e.payload_length = 0;
    e.pending_hits = 0;
    drop_pending(e.bits);
    return length;
}

}  // namespace vozidu
