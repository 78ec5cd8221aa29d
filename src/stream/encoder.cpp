#include "stream/encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/byte_order.h"
#include "common/vector_paths.h"
#include "model/setting_dispatch.h"

namespace vozidu {

namespace {

// Writes the rank code of `event` in the current state and counts it.
VOZIDU_HOT void put_event(EventModel& events, BitWriter& bits, uint8_t event) {
    put_rank(bits, event_encode(events, event));
}

// Codes `count` pending hits (0..8) as that many EVENT_HIT events. Two hits
// in a row lead to state 0 (hit after hit), and a hit there stays in state
// 0; while EVENT_HIT stands at rank 0 of that row, which it cannot leave by
// being counted, every further hit is a single 0 bit and one more count, so
// they are put all at once.
VOZIDU_HOT void put_hits(EventModel& events, BitWriter& bits, uint32_t count) {
    for (; count > 0 && events.event_state != 0; count--) put_event(events, bits, EVENT_HIT);
    if (count == 0) return;
    if (events.rank_of[0][EVENT_HIT] == 0) {
        events.rows[0][0].count += count;
        put_bits(bits, 0, static_cast<int>(count));
        return;
    }
    for (; count > 0; count--) put_event(events, bits, EVENT_HIT);
}

// Adds bytes[0..n), the bytes of the open block that a pass ends with: all
// are kept, since the open block may yet be the final one, which goes out
// raw whatever its size.
inline void add_open_bytes(Encoder& e, const uint8_t* bytes, size_t n) {
    std::memcpy(e.raw_buffer + 1 + e.raw_count, bytes, n);
    e.raw_count += static_cast<uint32_t>(n);
}

// Adds bytes[0..n), the last bytes of the open block, which close_block is
// about to close. Only a stored block's bytes go out, so only then are they
// copied: raw_buffer holds all of the block's bytes if it is to be stored,
// and raw_count counts them in either case.
inline void add_closing_bytes(Encoder& e, const uint8_t* bytes, size_t n) {
    if (e.raw_count + n < MIN_CODED_BLOCK_BYTES) std::memcpy(e.raw_buffer + 1 + e.raw_count, bytes, n);
    e.raw_count += static_cast<uint32_t>(n);
}

// Closes the open block once its payload has reached 117 bytes (117 to
// 123 whole bytes and at most 7 bits pending, or 117 bytes and up to 52
// bits pending: the same bits either way): as a stored block when it
// covers fewer than 128 bytes (the coded bits are dropped and the event
// model starts afresh), else as a coded block ended by the end-of-block
// marker. Writes the block to `out` and returns its length.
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
        if (e.bits.pending_bits > static_cast<int32_t>(MAX_PENDING_BEFORE_MARKER)) {
            e.code_buffer[++e.payload_length] = take_byte(e.bits);
            e.code_buffer[++e.payload_length] = take_byte(e.bits);
        }
        put_event(e.models.events, e.bits, EVENT_LITERAL8);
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

namespace {

void free_held(HeldStretch& h) {
    sorted_match_free(h.sorter);
    std::free(h.bytes);
    std::free(h.predicted);
    h.bytes = h.predicted = nullptr;
    h.mode = 0;
}

// The held stretch's buffers for `mode` (1..5), kept from the run before
// when it had the same mode. Untouched pages cost nothing, so a run that
// hands its stretches to the parallel encoder pays for none of it.
bool prepare_held(HeldStretch& h, uint8_t mode) {
    if (h.mode != mode) {
        free_held(h);
        const size_t window = MATCH_WINDOW_SIZE[mode];
        h.bytes = static_cast<uint8_t*>(std::malloc(window / 2 + window));
        h.predicted = static_cast<uint8_t*>(std::malloc(window + 1));
        if (h.bytes == nullptr || h.predicted == nullptr || !sorted_match_reserve(h.sorter, mode, 0)) {
            free_held(h);
            return false;
        }
        h.mode = mode;
    }
    h.first = true;
    h.length = h.known = h.coded = 0;
    h.predicted[0] = 0;  // nothing is predicted before the first byte
    return true;
}

}  // namespace

void encoder_destroy(Encoder* e) {
    if (e == nullptr) return;
    free_held(e->held);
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
    // The encoder knows its input, so it predicts from sorted keys instead
    // of searching the online model.
    match_free(e.models.match);
    e.models.match = MatchModel{};
    if (settings.match_mode != 0 && !prepare_held(e.held, settings.match_mode)) return STATUS_NO_MEMORY;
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

namespace {

// The model step does not depend on how bytes are coded: the triples, the
// literal lists and the contexts follow the bytes alone. So the encoder
// takes its input in chunks and makes two passes over each: the first runs
// the model step over the chunk and notes, per byte, how it stands against
// its triple (a slot number or its literal rank); the second turns those
// notes into events, bits and blocks. The match model follows the bytes
// alone too, so it goes over the chunk on its own before the first pass.
// Each loop then holds only its own state, in registers.
constexpr size_t CHUNK_BYTES = 4096;

// Per-byte note of the first pass: the literal rank (0..255), or one of these.
constexpr uint16_t NOTE_SLOT0 = 256;
constexpr uint16_t NOTE_SLOT1 = 257;
constexpr uint16_t NOTE_SLOT2 = 258;

// How many bytes ahead the model pass asks for the triple and the literal
// list of a coming byte. The hash of a byte's context depends only on the
// bytes before it, so it can be computed from the input well before the
// byte's turn, and the memory accesses overlap instead of queueing.
constexpr size_t PREFETCH_DISTANCE = 12;

// The model pass's work on one byte `c`, whose literal list is already
// filled (see model_pass) and whose match prediction is `predicted`: its
// literal rank and the list update, its triple, its note, and the other
// model updates.
template <uint8_t context_length, bool match>
VOZIDU_HOT void model_byte(StepRegisters& step, uint8_t predicted, uint8_t c, uint16_t* note) {
    uint8_t* const list = literal_list_memory(step.literals, step.literal_context);
    const uint32_t rank = literal_rank_and_update(step.literals, list, c);
    const uint32_t slots = step_prepare(step, predicted, match);
    // The lowest equal slot decides.
    const uint32_t equal = equal_slots(slots, c);
    *note = equal != 0 ? static_cast<uint16_t>(NOTE_SLOT0 + __builtin_ctz(equal) / 8)
                       : static_cast<uint16_t>(rank);
    step_advance_tables(step, c, context_length);
}

// First pass: model_prepare and model_advance for in[0..size), in order,
// writing each byte's note. Specialised on the context length and on
// whether the match model runs, so the per-byte path holds neither test.
// With the match model on, predicted[i] is its prediction for in[i], known
// before the pass (HeldStretch).
//
// A literal list is filled from its reset value when it is first wanted
// (literal_list); here that happens PREFETCH_DISTANCE bytes ahead, where
// its memory is asked for, so the byte's own step needs no test. Filling a
// list earlier changes nothing: nothing reads or writes a list before its
// first use.
template <uint8_t context_length, bool match>
void model_pass(ModelState& m, const uint8_t* in, size_t size, const uint8_t* predicted,
                uint16_t* notes) {
    StepRegisters step = step_registers(m);
    // Context of the byte PREFETCH_DISTANCE ahead of the one being stepped.
    uint32_t ahead_hash = step.context_hash;
    uint32_t list_context = step.literal_context;
    for (size_t j = 0; j < PREFETCH_DISTANCE && j < size; j++) {
        literal_list(step.literals, list_context);
        list_context = next_literal_context(list_context, in[j]);
        ahead_hash = next_context_hash(ahead_hash, in[j], context_length);
    }
    const size_t prefetch_end = size > PREFETCH_DISTANCE ? size - PREFETCH_DISTANCE : 0;
    size_t i = 0;
    for (; i < prefetch_end; i++) {
        const size_t ahead = i + PREFETCH_DISTANCE;
        rank_table_prefetch(step.rank_table, ahead_hash);
        literal_list_prefetch_lines(literal_list(step.literals, (uint32_t{in[ahead - 2]} << 8) | in[ahead - 1]));
        ahead_hash = next_context_hash(ahead_hash, in[ahead], context_length);
        model_byte<context_length, match>(step, match ? predicted[i] : 0, in[i], notes + i);
    }
    for (; i < size; i++) model_byte<context_length, match>(step, match ? predicted[i] : 0, in[i], notes + i);
    store_step_registers(m, step);
}

// Runs the model step over in[0..size), size at most CHUNK_BYTES, with the
// match predictions predicted[0..size) (null without the match model).
void run_model_pass(ModelState& m, const uint8_t* in, size_t size, const uint8_t* predicted, uint16_t* notes) {
    with_byte_loop(m.context_length, predicted != nullptr, [&](auto length, auto match) {
        model_pass<length(), match()>(m, in, size, predicted, notes);
    });
}

// Second pass: codes in[0..size) from their notes, closing blocks into
// out + *out_length as their payloads fill. The caller has made sure the
// output has room for every block these bytes can close. The open block's
// bytes are copied into raw_buffer in one piece when it closes or when the
// chunk ends, not byte by byte.
void coding_pass(Encoder& e, const uint8_t* in, size_t size, const uint16_t* notes, uint8_t* out,
                 size_t* out_length) {
    EventModel& events = e.models.events;
    BitWriter bits = e.bits;
    uint32_t pending_hits = e.pending_hits;
    uint32_t payload_length = e.payload_length;
    size_t written = *out_length;
    size_t block_start = 0;  // first byte of the open block within this chunk
    for (size_t i = 0; i < size; i++) {
        const uint16_t note = notes[i];
        if (note == NOTE_SLOT0) {
            // Hits are only counted; they are coded when a miss or the
            // ninth hit settles them. Until then no bit changes.
            if (++pending_hits < RUN_LENGTH) continue;
            put_event(events, bits, EVENT_RUN9);
            pending_hits = 0;
        } else {
            put_hits(events, bits, pending_hits);
            pending_hits = 0;
            if (note == NOTE_SLOT1) {
                put_event(events, bits, EVENT_SLOT1);
            } else if (note == NOTE_SLOT2) {
                put_event(events, bits, EVENT_SLOT2);
            } else if (note < LITERAL4_LIMIT) {
                put_event(events, bits, EVENT_LITERAL4);
                put_bits(bits, note, LITERAL4_BITS);
            } else {
                put_event(events, bits, EVENT_LITERAL8);
                put_bits(bits, note, LITERAL8_BITS);
            }
        }
        while (bits.pending_bits > 7) {
            e.code_buffer[++payload_length] = take_byte(bits);
            if (payload_length == BLOCK_PAYLOAD_TARGET) {
                // The block ends with this byte.
                add_closing_bytes(e, in + block_start, i + 1 - block_start);
                e.bits = bits;
                e.payload_length = payload_length;
                written += close_block(e, out + written);
                bits = e.bits;
                payload_length = 0;
                block_start = i + 1;
                break;
            }
        }
    }
    add_open_bytes(e, in + block_start, size - block_start);
    e.bits = bits;
    e.pending_hits = pending_hits;
    e.payload_length = payload_length;
    *out_length = written;
}

void touch_pass(ModelState& m, const uint8_t* in, size_t size) {
    uint32_t h = m.context_hash;
    for (size_t i = 0; i < size; i++) {
        rank_table_touch(m.rank_table, h);
        h = next_context_hash(h, in[i], m.context_length);
    }
}

// How many input bytes can be coded into `room` bytes of output: n bytes
// close at most n / MIN_BLOCK_BYTES + 1 blocks of ENCODE_BLOCK_SPACE bytes.
inline size_t bytes_for_room(size_t room) {
    const size_t blocks = room / ENCODE_BLOCK_SPACE;
    if (blocks == 0) return 0;
    return blocks == 1 ? 1 : (blocks - 1) * MIN_BLOCK_BYTES;
}

}  // namespace

namespace {

// Both passes over in[0..size) with the match predictions predicted[0..size)
// (null without the match model), as far as the output's room allows.
// Returns the bytes coded.
size_t code_bytes(Encoder& e, const uint8_t* in, size_t size, const uint8_t* predicted, uint8_t* out,
                  size_t out_capacity, size_t* out_length) {
    uint16_t notes[CHUNK_BYTES];
    size_t used = 0;
    while (used < size) {
        size_t n = std::min({size - used, CHUNK_BYTES, bytes_for_room(out_capacity - *out_length)});
        if (n == 0) break;
        if (e.bytes_in + used < TOUCH_FIRST_BYTES) touch_pass(e.models, in + used, n);
        run_model_pass(e.models, in + used, n, predicted != nullptr ? predicted + used : nullptr, notes);
        coding_pass(e, in + used, n, notes, out, out_length);
        used += n;
    }
    e.bytes_in += used;
    return used;
}

// Bytes of a whole stretch: S - 1 for the first, S/2 + 1 after a slide.
uint32_t stretch_length(const HeldStretch& h) {
    const uint32_t window = MATCH_WINDOW_SIZE[h.mode];
    return h.first ? window - 1 : window / 2 + 1;
}

uint8_t* stretch_bytes(const HeldStretch& h) { return h.bytes + MATCH_WINDOW_SIZE[h.mode] / 2; }

// The predictions of every byte held. The memory is reserved, so this
// cannot fail.
void predict_held(HeldStretch& h) {
    if (h.known == h.length) return;
    if (h.first) {
        sorted_match_first(h.sorter, h.mode, 0, stretch_bytes(h), 0, h.length, h.predicted + 1);
    } else {
        sorted_match_after_slide(h.sorter, h.mode, 0, h.bytes, stretch_bytes(h), h.length, h.predicted + 1);
    }
    h.known = h.length;
}

// Codes the held bytes whose predictions are known, as far as the output's
// room allows; a stretch all coded makes way for the next one, its last
// half window kept before it. Returns false when the room ran out first.
bool code_known(Encoder& e, uint8_t* out, size_t out_capacity, size_t* out_length) {
    HeldStretch& h = e.held;
    const uint8_t* const bytes = stretch_bytes(h);
    h.coded += static_cast<uint32_t>(code_bytes(e, bytes + h.coded, h.known - h.coded, h.predicted + h.coded, out,
                                                out_capacity, out_length));
    if (h.coded < h.known) return false;
    if (h.length == stretch_length(h)) {
        const uint32_t half = MATCH_WINDOW_SIZE[h.mode] / 2;
        std::memmove(h.bytes, bytes + h.length - half, half);
        h.predicted[0] = h.predicted[h.length];
        h.first = false;
        h.length = h.known = h.coded = 0;
    }
    return true;
}

}  // namespace

size_t encode_bytes(Encoder& e, const uint8_t* in, size_t size, uint8_t* out,
                    size_t out_capacity, size_t* out_length) {
    if (e.models.match_mode == 0) return code_bytes(e, in, size, nullptr, out, out_capacity, out_length);
    HeldStretch& h = e.held;
    size_t used = 0;
    while (code_known(e, out, out_capacity, out_length) && used < size) {
        const size_t n = std::min<size_t>(size - used, stretch_length(h) - h.length);
        std::memcpy(stretch_bytes(h) + h.length, in + used, n);
        h.length += static_cast<uint32_t>(n);
        used += n;
        if (h.length == stretch_length(h)) predict_held(h);
    }
    return used;
}

bool encode_held(Encoder& e, uint8_t* out, size_t out_capacity, size_t* out_length) {
    if (e.models.match_mode == 0) return true;
    predict_held(e.held);
    return code_known(e, out, out_capacity, out_length) && e.held.length == e.held.coded;
}


namespace {

// The parallel encoder's coding stage comes in two steps (encoder.h): the
// classes become events on any thread (classes_to_events), and only the
// events go through the event model, the bits and the blocks in order
// (encode_events). That loop has no test that goes either way from one
// event to the next, which the byte loop above (one test per byte, hit or
// not, and one per kind of event) cannot avoid; run where the model pass
// runs too, on one thread, the byte loop is the quicker of the two.

// The coding pass's working copy of the bit writer and of the event state,
// held in a local for the length of a pass: in the event model itself the
// state would be reloaded after every table write through a byte pointer.
// Unlike in the encoder's own BitWriter, the bits of `acc` above the pending
// ones may be left over from bits already stored (see store_whole_bytes);
// handed back, they are cleared (writer_of).
struct CodingRegisters {
    BitWriter bits;
    uint32_t state;  // the event state, 0..0x55
};

// The BitWriter of the registers, with every bit above the pending ones zero.
VOZIDU_HOT BitWriter writer_of(const CodingRegisters& r) {
    BitWriter w = r.bits;
    w.acc &= (uint64_t{1} << w.pending_bits) - 1;  // pending_bits < 64
    return w;
}

// put_event on the registers.
VOZIDU_HOT void code_event(EventModel& events, CodingRegisters& r, uint8_t event) {
    const int rank = events.rank_of[r.state][event];
    put_rank(r.bits, rank);
    event_count_in_row(events, static_cast<int>(r.state), rank);
    r.state = next_event_state(r.state, event);
}

// Stores the whole bytes among the pending bits of `w` at `at`, which has
// room for 8 bytes, keeps the rest (0..7 bits) pending, and returns how many
// bytes were made. One unaligned store whatever their number: the bytes
// past the whole ones are scratch, overwritten by the next store. The bits
// of `acc` above the pending ones are left as they are.
VOZIDU_HOT uint32_t store_whole_bytes(BitWriter& w, uint8_t* at) {
    const uint32_t pending = static_cast<uint32_t>(w.pending_bits);  // 0..60
    // The pending bits at the top, the oldest first; two shifts, so that no
    // pending count needs a shift by 64.
    uint64_t top = (w.acc << (63 - pending)) << 1;
    store_be64(at, top);
    w.pending_bits = static_cast<int32_t>(pending & 7);
    return pending >> 3;
}

// Flags, one bit per byte, the bytes among classes[0..n) (n <= 64) that are
// not slot-0 hits.
VOZIDU_HOT uint64_t miss_mask(const uint8_t* classes, size_t n) {
    uint64_t mask = 0;
    size_t k = 0;
#if VOZIDU_SSE2
    const __m128i zero = _mm_setzero_si128();
    for (; k + 16 <= n; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(classes + k));
        const uint32_t hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
        mask |= uint64_t{~hits & 0xFFFFu} << k;
    }
#endif
    for (; k < n; k++) mask |= uint64_t{classes[k] != 0} << k;
    return mask;
}

// The event of a byte that is not a slot-0 hit, from its class and rank.
VOZIDU_HOT uint8_t miss_event(uint8_t slot_class, uint8_t rank) {
    if (slot_class < SLOT_CLASS_LITERAL) return slot_class;  // EVENT_SLOT1, EVENT_SLOT2
    return rank < LITERAL4_LIMIT ? EVENT_LITERAL4 : EVENT_LITERAL8;
}

// Per event: the width of the field that follows it (the literal rank's).
constexpr uint8_t FIELD_BITS[EVENT_COUNT] = {0, 0, 0, LITERAL4_BITS, LITERAL8_BITS, 0};

// What the event loop needs of an event coded at a rank, in one word: the
// rank code shifted left by the width of the event's field, which comes
// after it (bits 0-12), the length of both (bits 13-17), the input bytes
// the event stands for (bits 18-21), whether it has a field (bit 22), and
// the mask of the field's width (bits 24-31).
struct EventCodes {
    uint32_t code[EVENT_COUNT][8];
};
constexpr EventCodes make_event_codes() {
    EventCodes t{};
    for (int event = 0; event < EVENT_COUNT; event++) {
        const uint32_t width = FIELD_BITS[event];
        const uint32_t bytes = event == EVENT_RUN9 ? RUN_LENGTH : 1;
        for (int rank = 0; rank < EVENT_COUNT; rank++) {
            t.code[event][rank] = uint32_t{RANK_CODE_VALUE[rank]} << width |
                                  (RANK_CODE_LENGTH[rank] + width) << 13 | bytes << 18 |
                                  uint32_t{width != 0} << 22 | ((1u << width) - 1) << 24;
        }
    }
    return t;
}
inline constexpr EventCodes EVENT_CODES = make_event_codes();

// Appends the events of `hits` slot-0 hits that a miss follows: a run of
// nine is one EVENT_RUN9, and the rest are EVENT_HIT events. events + n has
// room for them and 8 bytes more.
VOZIDU_HOT size_t append_hits(uint8_t* events, size_t n, size_t hits) {
    if (hits >= RUN_LENGTH) {
        const size_t runs = hits / RUN_LENGTH;
        std::memset(events + n, EVENT_RUN9, runs);
        n += runs;
        hits -= runs * RUN_LENGTH;
    }
    // Up to 8 EVENT_HIT events (0), stored as one word whatever their number.
    static_assert(EVENT_HIT == 0 && RUN_LENGTH - 1 <= 8, "eight hit events in one word of zeros");
    const uint64_t zeros = 0;
    std::memcpy(events + n, &zeros, sizeof zeros);
    return n + hits;
}

}  // namespace

size_t classes_to_events(const uint8_t* classes, const uint8_t* ranks, size_t size, uint8_t* events,
                         uint8_t* fields, EventSpan* span) {
    size_t n = 0, fields_made = 0;
    size_t next = 0;  // the first byte whose event is not made yet
    bool lead = true;
    for (size_t base = 0; base < size; base += 64) {
        uint64_t misses = miss_mask(classes + base, std::min<size_t>(64, size - base));
        for (; misses != 0; misses &= misses - 1) {
            const size_t i = base + static_cast<size_t>(__builtin_ctzll(misses));
            // Read before the field is written: `fields` may be `ranks`.
            const uint8_t rank = ranks[i];
            const uint8_t event = miss_event(classes[i], rank);
            if (lead) {
                span->lead_hits = static_cast<uint32_t>(i);
                lead = false;
            } else {
                n = append_hits(events, n, i - next);
            }
            events[n++] = event;
            fields[fields_made] = rank;
            fields_made += FIELD_BITS[event] != 0;
            next = i + 1;
        }
    }
    if (lead) {
        span->lead_hits = static_cast<uint32_t>(size);
        span->tail_hits = 0;
    } else {
        const size_t runs = (size - next) / RUN_LENGTH;
        std::memset(events + n, EVENT_RUN9, runs);
        n += runs;
        span->tail_hits = static_cast<uint32_t>(size - next - runs * RUN_LENGTH);
    }
    span->events = static_cast<uint32_t>(n);
    return n;
}

namespace {

// A pass's registers beyond CodingRegisters: where the open block stands.
struct PassPosition {
    uint32_t payload_length;  // whole payload bytes of the open block, 0..123
    size_t block_start;       // first byte of the open block within the pass
    size_t written;           // output bytes made
};

// Closes the full open block, whose bytes in this pass are bytes[0..n): the
// registers go back into the encoder for close_block and come out afresh.
// Called once per block, so kept out of the event loop.
__attribute__((noinline)) CodingRegisters close_from_pass(Encoder& e, CodingRegisters r, uint32_t payload_length,
                                                          const uint8_t* bytes, size_t n, uint8_t* out,
                                                          size_t* length) {
    add_closing_bytes(e, bytes, n);
    e.bits = writer_of(r);
    e.models.events.event_state = static_cast<uint8_t>(r.state);
    e.payload_length = payload_length;
    *length = close_block(e, out);
    return CodingRegisters{e.bits, e.models.events.event_state};
}

// After an event: stores the whole bytes, and when the event ends a group
// (it is no EVENT_HIT, which always waits for the byte that ends its run)
// whose last byte is byte end - 1 of in[], closes the block there once its
// payload has reached 117 bytes.
VOZIDU_HOT void settle(Encoder& e, CodingRegisters& r, PassPosition& at, const uint8_t* in, uint8_t event,
                       size_t end, uint8_t* out) {
    at.payload_length += store_whole_bytes(r.bits, e.code_buffer + 1 + at.payload_length);
    if (at.payload_length < BLOCK_PAYLOAD_TARGET || event == EVENT_HIT) return;
    size_t length;
    r = close_from_pass(e, r, at.payload_length, in + at.block_start, end - at.block_start, out + at.written,
                        &length);
    at.written += length;
    at.payload_length = 0;
    at.block_start = end;
}

// Codes the events of a span's leading hits: the `hits` not yet coded end
// with byte end - 1; every run of nine among them is an EVENT_RUN9, and the
// rest (0..8) are coded as EVENT_HIT events when `settled` (a miss follows
// them), else returned to wait.
VOZIDU_HOT uint32_t code_lead(Encoder& e, CodingRegisters& r, PassPosition& at, const uint8_t* in, size_t end,
                              uint32_t hits, bool settled, uint8_t* out) {
    size_t run_end = end - hits;  // where the hits begin (maybe in an earlier pass)
    for (; hits >= RUN_LENGTH; hits -= RUN_LENGTH) {
        run_end += RUN_LENGTH;
        code_event(e.models.events, r, EVENT_RUN9);
        settle(e, r, at, in, EVENT_RUN9, run_end, out);
    }
    if (!settled) return hits;
    for (; hits > 0; hits--) {
        code_event(e.models.events, r, EVENT_HIT);
        settle(e, r, at, in, EVENT_HIT, end, out);
    }
    return 0;
}

}  // namespace

void encode_events(Encoder& e, const uint8_t* in, size_t size, const EventSpan& span, const uint8_t* events,
                   const uint8_t* fields, uint8_t* out, size_t* out_length) {
    EventModel& model = e.models.events;
    CodingRegisters r{e.bits, model.event_state};
    PassPosition at{e.payload_length, 0, *out_length};
    const uint32_t lead_hits = span.lead_hits;
    const uint8_t* const events_end = events + span.events;
    const bool miss_follows = span.events != 0;
    uint32_t pending_hits = code_lead(e, r, at, in, lead_hits, e.pending_hits + lead_hits, miss_follows, out);
    size_t end = lead_hits;  // bytes the events so far stand for
    for (const uint8_t* next = events; next != events_end; next++) {
        // code_event, with the field (none for most events) put along with
        // the rank code.
        const uint8_t event = *next;
        const uint32_t row = r.state;
        if ((row | event) == 0 && model.rank_of[0][EVENT_HIT] == 0) {
            // A hit in state 0 with EVENT_HIT at rank 0 (see put_hits): one 0
            // bit and one more count, which cannot move the entry at rank 0.
            // A hit never ends a group, and a group has at most 8, so its bit
            // can wait in the accumulator for the next event's store.
            model.rows[0][0].count++;
            put_bits(r.bits, 0, 1);
            end++;
            continue;
        }
        const uint32_t rank = model.rank_of[row][event];
        const uint32_t code = EVENT_CODES.code[event][rank];
        put_bits(r.bits, (code & 0x1FFF) | (*fields & code >> 24), static_cast<int>(code >> 13 & 31));
        fields += code >> 22 & 1;
        end += code >> 18 & 15;
        event_count_in_row(model, static_cast<int>(row), static_cast<int>(rank));
        r.state = next_event_state(row, event);
        settle(e, r, at, in, event, end, out);
    }
    if (miss_follows) pending_hits = span.tail_hits;
    add_open_bytes(e, in + at.block_start, size - at.block_start);
    e.bits = writer_of(r);
    model.event_state = static_cast<uint8_t>(r.state);
    e.pending_hits = pending_hits;
    e.payload_length = at.payload_length;
    e.bytes_in += size;
    *out_length = at.written;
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
