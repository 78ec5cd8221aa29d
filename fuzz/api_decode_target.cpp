// Fuzz target: any bytes as a stream for the public decoding interface, the
// one the program's file driver runs on.
//
// Input: byte 0 chooses the size of the output pieces the caller offers
// (from 1 byte up), byte 1 the size of the input pieces (0: all at once);
// the rest is the stream. The streaming decoder must give exactly what the
// core decoder gives for the same stream (status and output), whatever the
// pieces, and so must the one-shot decoder given exactly enough room; with
// one byte less room it must report a full output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "vozidu/vozidu.h"

namespace {

using namespace vozidu;
using namespace vozidu::fuzz;

vozidu_error public_error(Status status) {
    switch (status) {
        case STATUS_OK: return VOZIDU_OK;
        case STATUS_UNKNOWN_FORMAT: return VOZIDU_UNKNOWN_FORMAT;
        case STATUS_TRUNCATED: return VOZIDU_TRUNCATED;
        case STATUS_DAMAGED: return VOZIDU_DAMAGED;
        default: return VOZIDU_NO_MEMORY;
    }
}

struct Streamed {
    vozidu_error error = VOZIDU_OK;
    uint64_t size = 0;
    uint64_t hash = fnv1a64(nullptr, 0);
};

// Drains one call's output into the running checksum.
void take(Streamed& s, const std::vector<uint8_t>& out, size_t written) {
    check(written <= out.size(), "the decoder wrote past the output piece");
    s.hash = fnv1a64(out.data(), written, s.hash);
    s.size += written;
}

Streamed decode_streaming(const uint8_t* in, size_t size, size_t out_piece, uint32_t in_seed) {
    vozidu_decoder* d = nullptr;
    check(vozidu_decoder_create(&d) == VOZIDU_OK, "vozidu_decoder_create");
    std::vector<uint8_t> out(out_piece);
    Streamed s;
    uint32_t state = in_seed;
    size_t pos = 0;
    vozidu_error e = VOZIDU_OK;
    while (e == VOZIDU_OK && pos < size && !vozidu_decoder_done(d)) {
        state = state * 1103515245u + 12345u;
        const size_t piece = in_seed == 0 ? size - pos : std::min<size_t>((state >> 16) % 300 + 1, size - pos);
        size_t taken = 0;
        do {
            size_t used = 0, written = 0;
            e = vozidu_decoder_decompress(d, in + pos + taken, piece - taken, &used, out.data(),
                                          out.size(), &written);
            check(used <= piece - taken, "the decoder took more input than offered");
            take(s, out, written);
            taken += used;
        } while (e == VOZIDU_OUTPUT_FULL);
        pos += taken;
    }
    if (e == VOZIDU_OK) {
        do {
            size_t written = 0;
            e = vozidu_decoder_finish(d, out.data(), out.size(), &written);
            take(s, out, written);
        } while (e == VOZIDU_OUTPUT_FULL);
    }
    vozidu_decoder_destroy(d);
    s.error = e;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 2) return 0;
    const size_t out_piece = 1 + (size_t{input[0]} * input[0]) % 10000;
    const uint32_t in_seed = input[1];
    const uint8_t* stream = input + 2;
    const size_t stream_size = size - 2;

    std::vector<uint8_t> core_output;
    const DecodeOutcome core = decode_stream(stream, stream_size, 0, &core_output, SIZE_MAX);
    const vozidu_error expected = public_error(core.status);

    const Streamed streamed = decode_streaming(stream, stream_size, out_piece, in_seed);
    check(streamed.error == expected, "the streaming decoder's status differs from the core's");
    check(streamed.size == core.output_size && streamed.hash == core.output_hash,
          "the streaming decoder's output differs from the core's");

    // One shot, with exactly the room the data needs, then one byte less.
    std::vector<uint8_t> out(core_output.size() + 1);
    size_t out_size = 0;
    const vozidu_error whole =
        vozidu_decode(stream, stream_size, out.data(), core_output.size(), &out_size);
    check(whole == expected, "the one-shot decoder's status differs from the core's");
    check(out_size == core_output.size() &&
              std::equal(core_output.begin(), core_output.end(), out.begin()),
          "the one-shot decoder's output differs from the core's");
    if (!core_output.empty()) {
        const vozidu_error short_room =
            vozidu_decode(stream, stream_size, out.data(), core_output.size() - 1, &out_size);
        check(short_room == VOZIDU_OUTPUT_FULL, "a one-shot decode into too little room");
        check(out_size == core_output.size() - 1, "a full one-shot decode fills the room");
    }
    return 0;
}
