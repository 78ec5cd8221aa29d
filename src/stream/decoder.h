// The decoder's core, working between memory buffers. Its input is
// untrusted: whatever the bytes, it stops with a status, never reads past
// the input or a block's payload, and never writes past the output space it
// is given. Work is bounded by the input: a block of at most 128 stream
// bytes yields at most MAX_CODED_BLOCK_OUTPUT bytes.
//
// Use: decoder_create; decode_bytes as often as input arrives (and the
// output has been drained); decoder_finish at the end of the input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/model_step.h"
#include "common/capacity.h"
#include "common/status.h"

namespace vozidu {

enum DecodePhase : uint8_t {
    DECODE_HEADER,        // reading the six settings bytes
    DECODE_ORDER,         // reading the 256-byte symbol order
    DECODE_BLOCK,         // between blocks, or gathering a coded or stored block
    DECODE_FINAL_LENGTH,  // reading the final block's two length bytes
    DECODE_FINAL_BYTES,   // copying the final block's bytes
    DECODE_DONE,          // the final block has ended; nothing more is read
    DECODE_FAILED,        // an error was returned; the decoder stays stopped
};

struct Decoder {
    ModelState models;
    CodecSettings settings;
    DecodePhase phase = DECODE_HEADER;
    Status error = STATUS_OK;    // the error that stopped the decoder
    bool lists_are_permutations = true;
    uint32_t gathered = 0;       // bytes of the header, order or block gathered so far
    uint32_t final_remaining = 0;
    uint64_t bytes_in = 0;       // stream bytes consumed up to the end of the final block
    uint64_t bytes_out = 0;      // bytes decoded
    uint64_t bytes_stepped = 0;  // bytes of coded and stored blocks decoded so far
    uint8_t header[MAX_HEADER_SIZE];
    uint8_t block[1 + MAX_PAYLOAD_BYTES];  // a block split across input pieces
};

// Allocates a decoder. The model tables are allocated once a header has been
// accepted. Returns null when memory is short.
Decoder* decoder_create();
void decoder_destroy(Decoder* d);
// Prepares a decoder for a new stream.
void decoder_reset(Decoder& d);

// Decodes from `in[0..size)` into out + *out_length, up to out_capacity.
// Stops when the input is used up, when the final block has ended, or when
// less output space is free than the next block may need (DECODE_BLOCK_SPACE
// for a coded block). *in_used receives the bytes consumed; bytes after the
// final block are not consumed.
// Returns STATUS_OK, STATUS_UNKNOWN_FORMAT (header refused), STATUS_DAMAGED
// (a coded payload ended before its end-of-block marker) or STATUS_NO_MEMORY.
// On an error the bytes decoded before it are in the output, and every later
// call returns the same error.
Status decode_bytes(Decoder& d, const uint8_t* in, size_t size, size_t* in_used, uint8_t* out,
                    size_t out_capacity, size_t* out_length);

// Lets the match model's slides sort on a second thread besides the
// caller's (`allow`), or not; the output is the same either way. Kept for
// later streams.
inline void decoder_allow_sort_helper(Decoder& d, bool allow) { d.models.match.sort_helper = allow; }

// True once the final block has been decoded in full.
inline bool decoder_done(const Decoder& d) { return d.phase == DECODE_DONE; }

// Length of a whole block, header byte included, from its header byte (for
// the final block: the header byte alone; its length follows).
inline uint32_t block_length(uint8_t h) {
    if (h & BLOCK_CODED_FLAG) return 1u + (h - BLOCK_CODED_FLAG);
    if (h == BLOCK_FINAL) return 1;
    return 1u + h;
}

// Takes the block of `need` bytes (block_length) that starts at in[*i], or
// at the decoder's block buffer when an earlier piece began it, advancing
// *i (< size) past what it takes. Returns the whole block, in place in `in`
// or in the buffer; null when the input ends first (the bytes are then kept
// in the buffer for the next piece).
const uint8_t* take_block(Decoder& d, const uint8_t* in, size_t size, size_t* i, uint32_t need);

// Stops the decoder with `status` when it is an error (every later
// decode_bytes returns it); returns `status`.
Status decoder_fail(Decoder& d, Status status);

// The byte side of a coded block whose events were read by another thread
// (stream/read_ahead.h): events[0..size) holds one byte per event, the event
// number, and after each literal event a byte with its field; the
// end-of-block marker is not there. The bytes go to out + pos, which has
// room for MAX_CODED_BLOCK_OUTPUT; pos is advanced. The event model is not
// touched. The events must be well formed (the reading thread made them).
void decode_read_events(Decoder& d, const uint8_t* events, uint32_t size, uint8_t* out, size_t& pos);

// Writes and steps the `count` (<= MAX_STORED_BYTES) bytes of a stored block
// into out + pos, as a stored block does, but leaves the event model alone:
// the thread that reads ahead resets it.
void decode_stored_bytes(Decoder& d, const uint8_t* bytes, uint32_t count, uint8_t* out, size_t& pos);

// Called at the end of the input: STATUS_OK when the stream was complete,
// STATUS_UNKNOWN_FORMAT when it ended inside the six header bytes,
// STATUS_TRUNCATED when it ended anywhere later before the final block's end.
Status decoder_finish(const Decoder& d);

}  // namespace vozidu
