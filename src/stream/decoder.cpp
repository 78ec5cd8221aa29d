#include "stream/decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "model/setting_dispatch.h"
#include "stream/bit_io.h"
#include "stream/event_reader.h"

namespace vozidu {

namespace {

// The per-byte path of a block: each byte is prepared, taken from its
// triple or its literal list, written and stepped. Specialised on the
// context length and on whether the match model runs, like the encoder's.
template <uint8_t context_length, bool match>
struct BlockRun {
    ModelState& m;
    StepRegisters step;
    uint8_t* out;
    size_t pos;
    bool touch_first;  // touch each triple before reading it (rank_table_touch)

    BlockRun(ModelState& models, uint8_t* output, size_t at, bool touch)
        : m(models), step(step_registers(models)), out(output), pos(at), touch_first(touch) {}
    void finish() { store_step_registers(m, step); }

    // Prepares the coming byte's triple and hints the cache about the
    // triples its successor can use: the next context hash keeps the
    // current one's low bits, shifted up, so it falls in a short run of
    // consecutive triples whatever the byte is.
    VOZIDU_HOT uint32_t prepare() {
        if (touch_first) rank_table_touch(step.rank_table, step.context_hash);
        const uint32_t slots = step_prepare(step, m.match.predicted_byte, match);
        if (context_length >= 4) {
            const uint32_t first = next_context_hash(step.context_hash, 0, context_length);
            constexpr uint32_t span = 3u << (10 - context_length);  // bytes of triples
            for (uint32_t at = 0; at < span; at += 64) {
                __builtin_prefetch(step.rank_table.slots + size_t{3} * first + at);
            }
        }
        return slots;
    }

    // Writes `byte` of the prepared triple and steps the models with it.
    VOZIDU_HOT void emit(uint8_t byte) {
        out[pos++] = byte;
        uint8_t* const list = step_list(step);
        literal_rank_and_update(step.literals, list, byte);
        step_advance_moved(step, m.match, byte, context_length, match);
    }

    // The bytes of `event` (not the end-of-block marker) with its literal
    // `field`.
    VOZIDU_HOT void event_bytes(uint8_t event, uint32_t field, bool lists_are_permutations) {
        if (event == EVENT_HIT) {
            slot_byte(0);
        } else if (event == EVENT_RUN9) {
            for (int i = 0; i < RUN_LENGTH; i++) slot_byte(0);
        } else if (event == EVENT_SLOT1) {
            slot_byte(1);
        } else if (event == EVENT_SLOT2) {
            slot_byte(2);
        } else {
            literal_byte(field, lists_are_permutations);
        }
    }

    // A byte of slot `k`.
    VOZIDU_HOT void slot_byte(int k) { emit(slot_of(prepare(), k)); }

    // A literal byte at `rank` of the current list. In lists that are
    // permutations the byte stands at `rank` and nowhere else, so its rank
    // search can be skipped.
    VOZIDU_HOT void literal_byte(uint32_t rank, bool lists_are_permutations) {
        prepare();
        uint8_t* const list = step_list(step);
        const uint8_t byte = list[rank];
        out[pos++] = byte;
        uint32_t lrank = rank;
        if (lists_are_permutations) {
            step.literals.remembered_rank = rank;
        } else {
            lrank = literal_rank_in(step.literals, list, byte);
        }
        step_advance(step, m.match, list, byte, lrank, context_length, match);
    }
};

// Decodes the coded block payload[0..size) into out + pos.
// out has room for MAX_CODED_BLOCK_OUTPUT bytes.
template <uint8_t context_length, bool match>
Status decode_coded_block(Decoder& d, const uint8_t* payload, uint32_t size, uint8_t* out,
                          size_t& pos) {
    EventModel& events = d.models.events;
    BlockRun<context_length, match> run(d.models, out, pos, d.bytes_stepped < TOUCH_FIRST_BYTES);
    BitReader r;
    begin_block(r, payload, size);
    Status status = STATUS_OK;
    for (;;) {
        const ReadEvent e = read_event(r, events);
        if (bits_overrun(r)) {
            status = STATUS_DAMAGED;
            break;
        }
        // The chain of BlockRun::event_bytes, with the end-of-block marker
        // tested in its place among the events: written out here, as this
        // order measures fastest.
        if (e.event == EVENT_HIT) {
            run.slot_byte(0);
        } else if (e.event == EVENT_RUN9) {
            for (int i = 0; i < RUN_LENGTH; i++) run.slot_byte(0);
        } else if (e.event == EVENT_SLOT1) {
            run.slot_byte(1);
        } else if (e.event == EVENT_SLOT2) {
            run.slot_byte(2);
        } else if (e.event == EVENT_LITERAL8 && e.field == END_OF_BLOCK_FIELD) {
            break;
        } else {
            run.literal_byte(e.field, d.lists_are_permutations);
        }
    }
    run.finish();
    d.bytes_stepped += run.pos - pos;
    pos = run.pos;
    return status;
}

// Writes and steps the bytes of a stored block; the event model is left
// alone (the caller resets it).
template <uint8_t context_length, bool match>
void step_stored_bytes(Decoder& d, const uint8_t* bytes, uint32_t count, uint8_t* out, size_t& pos) {
    BlockRun<context_length, match> run(d.models, out, pos, d.bytes_stepped < TOUCH_FIRST_BYTES);
    // The bytes of a stored block are known before they are stepped, so,
    // as in the encoder, the triple and the literal list of a byte a few
    // places ahead are fetched while the current one is stepped.
    constexpr uint32_t ahead = 8;
    uint32_t ahead_hash = run.step.context_hash;
    uint32_t ahead_context = run.step.literal_context;
    for (uint32_t j = 0; j < ahead && j < count; j++) {
        ahead_hash = next_context_hash(ahead_hash, bytes[j], context_length);
        ahead_context = next_literal_context(ahead_context, bytes[j]);
    }
    for (uint32_t i = 0; i < count; i++) {
        if (i + ahead < count) {
            rank_table_prefetch(run.step.rank_table, ahead_hash);
            literal_list_prefetch(run.step.literals, ahead_context);
            ahead_hash = next_context_hash(ahead_hash, bytes[i + ahead], context_length);
            ahead_context = next_literal_context(ahead_context, bytes[i + ahead]);
        }
        run.prepare();
        run.emit(bytes[i]);
    }
    run.finish();
    d.bytes_stepped += run.pos - pos;
    pos = run.pos;
}

// Turns the events of one coded block, read ahead (stream/event_reader.h:
// one byte per event, a literal's field in the byte after it, no
// end-of-block marker), into bytes.
template <uint8_t context_length, bool match>
void replay_events(Decoder& d, const uint8_t* events, uint32_t size, uint8_t* out, size_t& pos) {
    BlockRun<context_length, match> run(d.models, out, pos, d.bytes_stepped < TOUCH_FIRST_BYTES);
    for (uint32_t k = 0; k < size; k++) {
        const uint8_t event = events[k];
        const bool literal = event == EVENT_LITERAL4 || event == EVENT_LITERAL8;
        run.event_bytes(event, literal ? events[++k] : 0, d.lists_are_permutations);
    }
    run.finish();
    d.bytes_stepped += run.pos - pos;
    pos = run.pos;
}

// Calls fn(length, match) for the byte loop of the decoder's context length
// and match mode (model/setting_dispatch.h).
template <typename Fn>
auto with_byte_loop(const Decoder& d, Fn fn) {
    return vozidu::with_byte_loop(d.models.context_length, d.models.match_mode != 0, fn);
}

// Decodes a coded (`coded`) or stored block with the byte loop of this
// context length and match mode.
Status decode_block_body(Decoder& d, bool coded, const uint8_t* body, uint32_t size, uint8_t* out,
                         size_t& pos) {
    return with_byte_loop(d, [&](auto length, auto match) {
        if (coded) return decode_coded_block<length(), match()>(d, body, size, out, pos);
        step_stored_bytes<length(), match()>(d, body, size, out, pos);
        event_reset(d.models.events);
        return STATUS_OK;
    });
}

Status start_models(Decoder& d) {
    Status status = model_allocate(d.models);
    if (status != STATUS_OK) return status;
    const SymbolOrder* order = nullptr;
    SymbolOrder stored;
    if (d.settings.passes == 2) {
        std::memcpy(stored.bytes, d.header + SETTINGS_HEADER_SIZE, SYMBOL_ORDER_SIZE);
        order = &stored;
        d.lists_are_permutations = order_is_permutation(stored.bytes);
    } else {
        d.lists_are_permutations = true;
    }
    return model_init(d.models, d.settings, order);
}

// Decodes one whole block (header byte included) that is already in memory.
Status decode_block(Decoder& d, const uint8_t* block, uint8_t* out, size_t& pos) {
    const uint8_t h = block[0];
    if (h == BLOCK_FINAL) {
        d.phase = DECODE_FINAL_LENGTH;
        d.gathered = 0;
        return STATUS_OK;
    }
    const bool coded = (h & BLOCK_CODED_FLAG) != 0;
    return decode_block_body(d, coded, block + 1, coded ? h - BLOCK_CODED_FLAG : h, out, pos);
}

}  // namespace

const uint8_t* take_block(Decoder& d, const uint8_t* in, size_t size, size_t* i, uint32_t need) {
    if (d.gathered == 0 && size - *i >= need) {
        // The whole block is in the input: it is decoded in place.
        const uint8_t* block = in + *i;
        *i += need;
        return block;
    }
    const size_t take = std::min<size_t>(size - *i, need - d.gathered);
    std::memcpy(d.block + d.gathered, in + *i, take);
    *i += take;
    d.gathered += static_cast<uint32_t>(take);
    if (d.gathered < need) return nullptr;
    d.gathered = 0;
    return d.block;
}

Status decoder_fail(Decoder& d, Status status) {
    if (status != STATUS_OK) {
        d.phase = DECODE_FAILED;
        d.error = status;
    }
    return status;
}

void decode_read_events(Decoder& d, const uint8_t* events, uint32_t size, uint8_t* out, size_t& pos) {
    with_byte_loop(d, [&](auto length, auto match) { replay_events<length(), match()>(d, events, size, out, pos); });
}

void decode_stored_bytes(Decoder& d, const uint8_t* bytes, uint32_t count, uint8_t* out, size_t& pos) {
    with_byte_loop(d, [&](auto length, auto match) { step_stored_bytes<length(), match()>(d, bytes, count, out, pos); });
}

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
    d.bytes_stepped = 0;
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
                    status = decoder_fail(d, STATUS_UNKNOWN_FORMAT);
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
                status = decoder_fail(d, start_models(d));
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
                status = decoder_fail(d, start_models(d));
                break;
            }
            case DECODE_BLOCK: {
                const uint8_t h = d.gathered ? d.block[0] : in[i];
                const uint32_t need = block_length(h);
                const size_t space = (h & BLOCK_CODED_FLAG) ? DECODE_BLOCK_SPACE : MAX_STORED_BYTES;
                if (out_capacity - pos < space) goto stop;
                const uint8_t* block = take_block(d, in, size, &i, need);
                if (block == nullptr) break;
                status = decoder_fail(d, decode_block(d, block, out, pos));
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
