// The encoder's core, working between memory buffers. It never prints,
// never exits and never touches a file; the file driver and the library
// interface feed it.
//
// Use: encoder_create; encoder_start (which writes the stream header);
// encode_bytes as often as input arrives; encode_held until it returns true;
// encode_finish for the final block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/model_step.h"
#include "model/sorted_match.h"
#include "stream/bit_io.h"
#include "common/capacity.h"
#include "common/status.h"

namespace vozidu {

// With the match model on, the encoder takes its input a stretch between
// two slides at a time: the stretch's predictions come from one sort of its
// keys (sorted_match.h), once all of it is there or when the bytes held are
// asked for (encode_held). Its model state is in `models` otherwise; the
// online match model there stays unused.
struct HeldStretch {
    SortedMatch sorter;  // memory reserved by encoder_start
    // The half window before the stretch (S/2 bytes, unused in the first
    // stretch), then the stretch's bytes: S/2 + S bytes of room.
    uint8_t* bytes = nullptr;
    // predicted[i] is the prediction for the stretch's byte i, the one after
    // byte i - 1 (predicted[0] the one after the stretch before): S + 1.
    uint8_t* predicted = nullptr;
    uint8_t mode = 0;       // match mode the buffers are for, 0 for none
    bool first = true;      // the stretch is the stream's first
    uint32_t length = 0;    // bytes of the stretch held, coded or not
    uint32_t known = 0;     // of them, with their predictions; known <= length
    uint32_t coded = 0;     // of them, coded; coded <= known
};

struct Encoder {
    ModelState models;
    HeldStretch held;
    CodecSettings settings;
    BitWriter bits;
    uint32_t pending_hits = 0;    // slot-0 hits not yet coded, 0..8 between bytes
    uint32_t raw_count = 0;       // bytes of the open block, at raw_buffer[1..raw_count]
    uint32_t payload_length = 0;  // payload bytes of the open block, at code_buffer[1..]
    uint64_t bytes_in = 0;        // input bytes coded (bytes held but not coded excluded)
    uint64_t bytes_out = 0;       // stream bytes produced, header included
    // Position 0 of each buffer takes the block header byte, so a block goes
    // out in one piece.
    uint8_t raw_buffer[1 + MAX_BLOCK_BYTES];
    // The coding pass stores 8 bytes at a time, from wherever the payload
    // ends (123 bytes at most): code_buffer has room for them past the
    // longest payload.
    uint8_t code_buffer[1 + MAX_PAYLOAD_BYTES + 8];
};

// Allocates an encoder with its model tables. Returns null when memory is short.
Encoder* encoder_create();
void encoder_destroy(Encoder* e);

// Starts a run with `settings` (untrusted: checked here) and, for two passes,
// the symbol order (required then, ignored otherwise). Writes the stream
// header to `out`, which has room for MAX_HEADER_SIZE bytes, and stores its
// length in *header_length.
// Returns STATUS_OK, STATUS_BAD_ARGUMENT (settings out of range, or two
// passes without an order) or STATUS_NO_MEMORY (match model).
Status encoder_start(Encoder& e, const CodecSettings& settings, const SymbolOrder* order,
                     uint8_t* out, size_t* header_length);

// Codes input bytes from `in[0..size)`, appending finished blocks at
// out + *out_length and never past out + out_capacity. It goes on until the
// input is used up or less than ENCODE_BLOCK_SPACE of the output is free
// (with exactly that much free it codes until one block is made). Returns
// the number of input bytes consumed; fewer than `size` means the output
// needs draining first. With the match model on, consumed bytes may be held
// back until their stretch is complete (see HeldStretch). The stream does
// not depend on how the input and the output are split between calls.
size_t encode_bytes(Encoder& e, const uint8_t* in, size_t size, uint8_t* out,
                    size_t out_capacity, size_t* out_length);

// Codes the bytes that encode_bytes holds back, as encode_bytes codes, and
// returns true once none is left; false when the output needs draining
// first. Needed before encode_finish, and wherever every byte given so far
// must be coded; the input may go on afterwards. Each call with bytes held
// sorts the stretch so far, so it is for the end of the input, not for
// every few bytes.
bool encode_held(Encoder& e, uint8_t* out, size_t out_capacity, size_t* out_length);

// Room that coding `size` input bytes can need in the output, blocks that
// close over bytes carried from earlier input included: each block covers at
// least 72 bytes and takes at most 128.
constexpr size_t encode_space(size_t size) {
    return ((size + MAX_BLOCK_BYTES) / 72 + 2) * ENCODE_BLOCK_SPACE;
}

// Slot classes of a model pass run elsewhere (the parallel encoder's): the
// lowest slot that holds the byte, or SLOT_CLASS_LITERAL when none does.
constexpr uint8_t SLOT_CLASS_LITERAL = 3;

// The events of a stretch of input (classes_to_events), apart from the
// stretch's leading slot-0 hits: how many runs of nine they make, and whether
// the events of the hits before them are EVENT_HIT or EVENT_RUN9, depends on
// the hits that end the input before, which encode_events knows.
struct EventSpan {
    uint32_t lead_hits = 0;  // slot-0 hits before the first other byte (all of them if none)
    uint32_t events = 0;     // events made for the bytes from that one on
    uint32_t tail_hits = 0;  // hits after the last event, 0..8 (0 if no event)
};

// Turns the classes of `size` bytes into the stream's events:
// slot_class[i] is 0..2 for a byte in that slot of its triple,
// SLOT_CLASS_LITERAL for a literal of rank ranks[i] (any values are taken,
// and make some events). Writes the events to events[0..span->events),
// which has room for size + 8, and the literals' rank fields, in order, to
// fields[], which has room for `size` or is `ranks` itself (each field is
// written where its rank has been read). Depends on nothing but its input,
// so stretches can be turned in any order and on any thread. Returns
// span->events.
size_t classes_to_events(const uint8_t* slot_class, const uint8_t* ranks, size_t size, uint8_t* events,
                         uint8_t* fields, EventSpan* span);

// encode_bytes for input whose model pass has been run elsewhere (the
// parallel encoder's): codes the events that classes_to_events made for
// in[0..size), which must be what the model step gives these bytes after all
// the input coded before, and appends the finished blocks at
// out + *out_length, which has room for encode_space(size) bytes.
void encode_events(Encoder& e, const uint8_t* in, size_t size, const EventSpan& span, const uint8_t* events,
                   const uint8_t* fields, uint8_t* out, size_t* out_length);

// Writes the final block to `out` (room for ENCODE_FINISH_SPACE bytes) and
// returns its length. The stream is complete after it. No byte may be held
// (encode_held has returned true).
size_t encode_finish(Encoder& e, uint8_t* out);

}  // namespace vozidu
