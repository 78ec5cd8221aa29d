// Fuzz target: any bytes as a compressed stream.
//
// The decoder must stop with a clean status (complete, unknown format,
// truncated or damaged) and never touch memory out of bounds (the sanitizers
// watch that). Beyond that it checks:
// - the stream decodes the same whole and cut into odd-sized pieces with
//   scarce output space (same status, same output, same bytes consumed);
// - the output is bounded by the input: a coded block of 1 + n stream bytes
//   yields at most 72 n bytes, any other block no more bytes than it holds;
// - a refused header yields no output, and a complete stream's counts agree
//   with what was consumed and written.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vozidu;
    using namespace vozidu::fuzz;
    const DecodeOutcome whole = decode_stream(data, size, 0);
    check(whole.status == STATUS_OK || whole.status == STATUS_UNKNOWN_FORMAT ||
              whole.status == STATUS_TRUNCATED || whole.status == STATUS_DAMAGED,
          "unexpected status");
    check(whole.output_size <= 72 * uint64_t{size}, "output not bounded by the input");
    if (whole.status == STATUS_UNKNOWN_FORMAT) check(whole.output_size == 0, "output before a header");
    if (whole.status == STATUS_OK) {
        check(whole.decoder_bytes_in == whole.consumed, "bytes_in differs from the bytes consumed");
        check(whole.decoder_bytes_out == whole.output_size, "bytes_out differs from the output");
    }

    const uint32_t seed = static_cast<uint32_t>(fnv1a64(data, size)) | 1;
    const DecodeOutcome cut = decode_stream(data, size, seed);
    check(cut.status == whole.status, "pieces change the status");
    check(cut.consumed == whole.consumed, "pieces change the bytes consumed");
    check(cut.output_size == whole.output_size && cut.output_hash == whole.output_hash,
          "pieces change the output");
    return 0;
}
