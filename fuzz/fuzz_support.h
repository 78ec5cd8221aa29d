// Shared pieces of the fuzz targets: decoding a stream held in memory, handed
// to the decoder whole or in pieces of odd sizes, with the output drained
// into a checksum after every call so that only a bounded part is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/decoder.h"
#include "common/format.h"
#include "common/status.h"
#include "vozidu/vozidu.h"

namespace vozidu::fuzz {

// Stops the process so that the fuzzer records the input; used for a broken
// property (a sanitizer finds the memory faults by itself).
[[noreturn]] void fail_check(const char* what);
inline void check(bool ok, const char* what) {
    if (!ok) fail_check(what);
}

struct DecodeOutcome {
    Status status = STATUS_OK;  // the first error, or decoder_finish at the end of the input
    size_t consumed = 0;        // stream bytes the decoder took
    uint64_t output_size = 0;
    uint64_t output_hash = 0;   // FNV-1a 64 of the whole output
    uint64_t decoder_bytes_in = 0;
    uint64_t decoder_bytes_out = 0;
};

// The decoder of this process, reset before each stream.
Decoder& shared_decoder();

// Decodes `in[0..size)` with the reset shared decoder. `piece_seed` 0 hands the input
// over in one piece with ample output space; any other value cuts it into
// pieces of 1 to 300 bytes and gives the decoder just over the space it asks
// for, so blocks, fields and the final block are split everywhere. The first
// `keep_limit` output bytes are appended to *kept when `kept` is given.
// Fails a check when a call makes no progress while the decoder can go on.
DecodeOutcome decode_stream(const uint8_t* in, size_t size, uint32_t piece_seed,
                            std::vector<uint8_t>* kept = nullptr, size_t keep_limit = 0);

uint64_t fnv1a64(const uint8_t* data, size_t size, uint64_t hash = 0xcbf29ce484222325ull);

// What the file reader (vozidu_reader) made of a file.
struct ReaderRun {
    vozidu_error error = VOZIDU_OK;
    uint64_t size = 0;  // bytes written
    uint64_t hash = 0;  // FNV-1a 64 of them
    vozidu_reader_info info{};
};

// Reads the file in[0..size) through a reader on `threads` threads,
// draining it into output pieces of `out_piece` bytes; `in_seed` 0 feeds
// the file whole, any other value in pieces of 1 to 300 bytes. Fails a
// check when the reader takes more than it is offered, writes past its
// room, counts other bytes than it wrote, or stops taking input without
// trailing data.
ReaderRun read_through_reader(const uint8_t* in, size_t size, int threads, size_t out_piece, uint32_t in_seed);

}  // namespace vozidu::fuzz
