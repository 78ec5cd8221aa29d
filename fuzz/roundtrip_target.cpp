// Fuzz target: encode, decode, compare.
//
// Input: byte 0 chooses the context length (mod 7), byte 1 the match mode
// (mod 6), byte 2 the passes (1 + bit 0) and byte 3 how the stream is handed
// to the decoder (0: whole; otherwise in odd-sized pieces); the rest is the
// data. The stream must decode to exactly the data, and a second encoder,
// started afresh, must write exactly the same stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "model/symbol_order.h"
#include "stream/encoder.h"

namespace {

using namespace vozidu;
using namespace vozidu::fuzz;

// Two encoders made once per process (their tables cost more to allocate
// than to reset); encoder_start resets every model, so each run starts from
// the state of a new encoder.
Encoder& shared_encoder(int which) {
    static Encoder* encoders[2] = {encoder_create(), encoder_create()};
    check(encoders[which] != nullptr, "encoder_create");
    return *encoders[which];
}

// Encodes `data` with encoder `which`, feeding it in pieces and draining its
// output whenever encode_bytes stops for space.
std::vector<uint8_t> encode(int which, const CodecSettings& settings, const uint8_t* data,
                            size_t size) {
    Encoder& e = shared_encoder(which);
    SymbolOrder order;
    if (settings.passes == 2) {
        SymbolCounter counter;
        symbol_count(counter, data, size);
        order = symbol_order_of(counter);
    }
    std::vector<uint8_t> stream(MAX_HEADER_SIZE);
    size_t length = 0;
    check(encoder_start(e, settings, &order, stream.data(), &length) == STATUS_OK,
          "encoder_start");
    stream.resize(length);
    // Just enough space for one block, so that every call stops for draining.
    std::vector<uint8_t> out(ENCODE_BLOCK_SPACE + ENCODE_FINISH_SPACE);
    size_t done = 0;
    while (done < size) {
        size_t produced = 0;
        done += encode_bytes(e, data + done, size - done, out.data(), ENCODE_BLOCK_SPACE,
                             &produced);
        stream.insert(stream.end(), out.begin(), out.begin() + produced);
    }
    for (bool held_coded = false; !held_coded;) {
        size_t produced = 0;
        held_coded = encode_held(e, out.data(), ENCODE_BLOCK_SPACE, &produced);
        stream.insert(stream.end(), out.begin(), out.begin() + produced);
    }
    const size_t tail = encode_finish(e, out.data());
    stream.insert(stream.end(), out.begin(), out.begin() + tail);
    check(e.bytes_out == stream.size(), "encoder's bytes_out differs from the stream");
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 4) return 0;
    CodecSettings settings;
    settings.context_length = input[0] % 7;
    settings.match_mode = input[1] % 6;
    settings.passes = 1 + (input[2] & 1);
    const uint32_t piece_seed = input[3];
    const uint8_t* data = input + 4;
    const size_t data_size = size - 4;

    const std::vector<uint8_t> stream = encode(0, settings, data, data_size);
    std::vector<uint8_t> decoded;
    const DecodeOutcome r =
        decode_stream(stream.data(), stream.size(), piece_seed, &decoded, data_size + 1);
    check(r.status == STATUS_OK, "the encoder's stream does not decode");
    check(r.consumed == stream.size(), "the decoder did not take the whole stream");
    check(r.output_size == data_size && decoded.size() == data_size && std::equal(decoded.begin(), decoded.end(), data),
          "the round trip changed the data");

    check(encode(1, settings, data, data_size) == stream, "another encoder wrote another stream");
    return 0;
}
