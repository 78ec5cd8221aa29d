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

// True once the final block has been decoded in full.
inline bool decoder_done(const Decoder& d) { return d.phase == DECODE_DONE; }

// Called at the end of the input: STATUS_OK when the stream was complete,
// STATUS_UNKNOWN_FORMAT when it ended inside the six header bytes,
// STATUS_TRUNCATED when it ended anywhere later before the final block's end.
Status decoder_finish(const Decoder& d);

}  // namespace vozidu
