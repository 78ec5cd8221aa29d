/*
 * Drives the internal decoder and the public reader over bytes in memory, cutting the input by a
 * sequence that depends only on the seed, so a failing input replays the same way. Broken
 * properties abort through check, while decoding errors are returned for the caller to judge.
 * decode_stream works on the one decoder of the process, so two calls must not overlap;
 * read_through_reader creates and destroys its own reader.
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

// Passing the previous result as `hash` continues it, so the value does not depend on how the
// output was split. Size 0 returns `hash` unchanged without touching `data`.
uint64_t fnv1a64(const uint8_t* data, size_t size, uint64_t hash) {
    for (size_t i = 0; i < size; i++) {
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
    // Takes the high bits, as the low bits of such a sequence repeat quickly. State 1 becomes
    // 1103527590, whose upper half 16838 gives 38 + 1 = 39; the result is never 0, which would
    // stall the loops.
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
    // The slack uses up the first draw, so piece sizes start with the second: seed 1 gives 39
    // spare bytes.
    const size_t capacity =
        piece_seed == 0 ? size_t{1} << 20 : DECODE_BLOCK_SPACE + next_piece(pieces) % 64;
    std::vector<uint8_t> out(capacity);

    DecodeOutcome r;
    r.output_hash = fnv1a64(nullptr, 0);
    size_t pos = 0;
    Status status = STATUS_OK;
    while (status == STATUS_OK && !decoder_done(d)) {
        // Reached only while the decoder still wants input, at once for an empty stream. Bytes
        // after the final block stay out of `consumed`.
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
            // The size test also keeps the subtraction below from wrapping. With a limit of 10, 8
            // bytes held and 5 produced, 2 are copied.
            if (kept != nullptr && kept->size() < keep_limit) {
                kept->insert(kept->end(), out.begin(),
                             out.begin() + std::min(produced, keep_limit - kept->size()));
            }
            // Without this, a call that does nothing yet reports STATUS_OK would repeat forever.
            check(status != STATUS_OK || decoder_done(d) || used > 0 || produced > 0,
                  "decode_bytes made no progress");
            taken += used;
        }
        pos += taken;
    }
    r.status = status;
    r.consumed = pos;
    r.decoder_bytes_in = d.bytes_in;
    r.decoder_bytes_out = d.bytes_out;
    return r;
}

ReaderRun read_through_reader(const uint8_t* in, size_t size, int threads, size_t out_piece, uint32_t in_seed) {
    vozidu_reader* reader = nullptr;
    check(vozidu_reader_create(&reader) == VOZIDU_OK, "vozidu_reader_create");
    check(vozidu_reader_set_threads(reader, threads) == VOZIDU_OK, "vozidu_reader_set_threads");
    std::vector<uint8_t> out(out_piece);
    ReaderRun r;
    r.hash = fnv1a64(nullptr, 0);
    const auto take = [&](size_t written) {
        check(written <= out.size(), "the reader wrote past the output piece");
        r.hash = fnv1a64(out.data(), written, r.hash);
        r.size += written;
    };
    uint32_t state = in_seed;
    size_t pos = 0;
    vozidu_error e = VOZIDU_OK;
    bool stopped = false;
    while (e == VOZIDU_OK && pos < size && !stopped) {
        state = state * 1103515245u + 12345u;
        const size_t piece = in_seed == 0 ? size - pos : std::min<size_t>((state >> 16) % 300 + 1, size - pos);
        size_t taken = 0;
        // Repeats on a full output even when the piece is used up, offering 0 bytes to drain what
        // is pending.
        do {
            size_t used = 0, written = 0;
            e = vozidu_reader_decompress(reader, in + pos + taken, piece - taken, &used, out.data(), out.size(),
                                         &written);
            check(used <= piece - taken, "the reader took more input than offered");
            take(written);
            taken += used;
        } while (e == VOZIDU_OUTPUT_FULL);
        pos += taken;
        // VOZIDU_OK with input left over means the reader refuses the rest; without this flag the
        // outer loop would offer it endlessly.
        stopped = e == VOZIDU_OK && taken < piece;
    }
    if (e == VOZIDU_OK) {
        do {
            size_t written = 0;
            e = vozidu_reader_finish(reader, out.data(), out.size(), &written);
            take(written);
        } while (e == VOZIDU_OUTPUT_FULL);
    }
    // Must come before the destroy. The checks below run after faults too, so the counts must hold
    // for damaged files.
    vozidu_reader_info_get(reader, &r.info);
    vozidu_reader_destroy(reader);
    r.error = e;
    check(r.info.data_size == r.size, "the reader's count differs from the bytes it wrote");
    check(r.info.checked <= r.info.members, "more members checked than read");
    check(!stopped || r.info.trailing != 0, "the reader stopped taking input without trailing data");
    return r;
}

}  // namespace vozidu::fuzz
