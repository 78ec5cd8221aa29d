/*
 * Runs a stream held in memory through one decoder kept for the whole process and reduces the
 * result to a status, byte counts and a running hash. decode_stream resets that decoder, then
 * offers it piece after piece until it is done, fails or the input ends. The decoder is shared
 * state, so calls must not overlap.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "stream/decoder.h"

namespace vozidu::fuzz {

void fail_check(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

uint64_t fnv1a64(const uint8_t* data, size_t size, uint64_t hash) {
    for (size_t i = 0; i < size; i++) {
        // Passing the previous result as hash continues the sum, so hashing output chunk by chunk
        // equals hashing it whole.
        hash ^= data[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

namespace {

// Piece sizes and output slack from a small linear congruential sequence.
struct Pieces {
    uint32_t state;
};
inline uint32_t next_piece(Pieces& p) {
    p.state = p.state * 1103515245u + 12345u;
    // Uses the upper half of the state because the low bits of such a sequence repeat after short
    // periods.
    return (p.state >> 16) % 300 + 1;
}

}  // namespace

Decoder& shared_decoder() {
    // Made once per process: its 64 MiB of tables cost far more to allocate
    // (and, under the sanitizers, to poison) than to reset, and a reset
    // decoder must behave exactly like a new one anyway.
    static Decoder* d = decoder_create();
    check(d != nullptr, "decoder_create");
    return *d;
}

DecodeOutcome decode_stream(const uint8_t* in, size_t size, uint32_t piece_seed,
                            std::vector<uint8_t>* kept, size_t keep_limit) {
    Decoder& d = shared_decoder();
    decoder_reset(d);
    Pieces pieces{piece_seed};
    // The slack of 0 to 63 bytes is drawn once and holds for the whole stream.
    const size_t capacity =
        piece_seed == 0 ? size_t{1} << 20 : DECODE_BLOCK_SPACE + next_piece(pieces) % 64;
    std::vector<uint8_t> out(capacity);

    DecodeOutcome r;
    r.output_hash = fnv1a64(nullptr, 0);
    size_t pos = 0;
    Status status = STATUS_OK;
    while (status == STATUS_OK && !decoder_done(d)) {
        // An empty input comes here at once, without any decode_bytes call.
        if (pos == size) {
            status = decoder_finish(d);
            break;
        }
        const size_t piece =
            piece_seed == 0 ? size - pos : std::min<size_t>(next_piece(pieces), size - pos);
        size_t taken = 0;
        while (status == STATUS_OK && taken < piece && !decoder_done(d)) {
            size_t used = 0;
            size_t produced = 0;
            status = decode_bytes(d, in + pos + taken, piece - taken, &used, out.data(), capacity,
                                  &produced);
            check(produced <= capacity && used <= piece - taken, "decode_bytes overran its buffers");
            r.output_hash = fnv1a64(out.data(), produced, r.output_hash);
            r.output_size += produced;
            if (kept != nullptr && kept->size() < keep_limit) {
                // Never exceeds keep_limit: with a limit of 10, 8 bytes kept and 5 produced, only
                // 2 are appended.
                kept->insert(kept->end(), out.begin(),
                             out.begin() + std::min(produced, keep_limit - kept->size()));
            }
            // Without this, a call that neither takes nor produces anything would repeat forever.
            check(status != STATUS_OK || decoder_done(d) || used > 0 || produced > 0,
                  "decode_bytes made no progress");
            taken += used;
        }
        // Adds taken, not piece, so bytes left over when the decoder is done are not counted as
        // consumed.
        pos += taken;
    }
    r.status = status;
    r.consumed = pos;
    r.decoder_bytes_in = d.bytes_in;
    r.decoder_bytes_out = d.bytes_out;
    return r;
}

}  // namespace vozidu::fuzz
