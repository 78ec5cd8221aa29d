// Fuzz target: any bytes as a framed file for the reader (members with and
// without trailers, padding, trailing data).
//
// Input: byte 0 chooses the size of the output pieces the caller offers
// (from 1 byte up), byte 1 the size of the input pieces (0: all at once);
// the rest is the file. Whatever the pieces, the reader must come to the
// same verdict with the same output and the same findings as when it is
// given the file whole with ample room, never take more than it is offered
// nor write past the room it is given, count exactly the bytes it wrote, and
// stop taking input only at trailing data. The one-shot framed decode, a
// strict reader, must give the same output, and the same verdict but where
// trailing data are refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "vozidu/vozidu.h"

namespace {

using namespace vozidu::fuzz;

struct Read {
    vozidu_error error = VOZIDU_OK;
    uint64_t size = 0;
    uint64_t hash = fnv1a64(nullptr, 0);
    vozidu_reader_info info{};
};

void take(Read& r, const std::vector<uint8_t>& out, size_t written) {
    check(written <= out.size(), "the reader wrote past the output piece");
    r.hash = fnv1a64(out.data(), written, r.hash);
    r.size += written;
}

Read read_file(const uint8_t* in, size_t size, size_t out_piece, uint32_t in_seed) {
    vozidu_reader* reader = nullptr;
    check(vozidu_reader_create(&reader) == VOZIDU_OK, "vozidu_reader_create");
    std::vector<uint8_t> out(out_piece);
    Read r;
    uint32_t state = in_seed;
    size_t pos = 0;
    vozidu_error e = VOZIDU_OK;
    bool stopped = false;
    while (e == VOZIDU_OK && pos < size && !stopped) {
        state = state * 1103515245u + 12345u;
        const size_t piece = in_seed == 0 ? size - pos : std::min<size_t>((state >> 16) % 300 + 1, size - pos);
        size_t taken = 0;
        do {
            size_t used = 0, written = 0;
            e = vozidu_reader_decompress(reader, in + pos + taken, piece - taken, &used, out.data(), out.size(),
                                         &written);
            check(used <= piece - taken, "the reader took more input than offered");
            take(r, out, written);
            taken += used;
        } while (e == VOZIDU_OUTPUT_FULL);
        pos += taken;
        stopped = e == VOZIDU_OK && taken < piece;
    }
    if (e == VOZIDU_OK) {
        do {
            size_t written = 0;
            e = vozidu_reader_finish(reader, out.data(), out.size(), &written);
            take(r, out, written);
        } while (e == VOZIDU_OUTPUT_FULL);
    }
    vozidu_reader_info_get(reader, &r.info);
    vozidu_reader_destroy(reader);
    r.error = e;
    check(r.info.data_size == r.size, "the reader's count differs from the bytes it wrote");
    check(r.info.checked <= r.info.members, "more members checked than read");
    check(!stopped || r.info.trailing != 0, "the reader stopped taking input without trailing data");
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 2) return 0;
    const size_t out_piece = 1 + (size_t{input[0]} * input[0]) % 10000;
    const uint32_t in_seed = input[1];
    const uint8_t* file = input + 2;
    const size_t file_size = size - 2;

    const Read whole = read_file(file, file_size, 1 << 20, 0);
    const Read pieces = read_file(file, file_size, out_piece, in_seed);
    check(pieces.error == whole.error, "the verdict depends on the pieces");
    check(pieces.size == whole.size && pieces.hash == whole.hash, "the output depends on the pieces");
    check(pieces.info.members == whole.info.members && pieces.info.checked == whole.info.checked &&
              pieces.info.trailing == whole.info.trailing && pieces.info.unchecked_zeros == whole.info.unchecked_zeros,
          "the findings depend on the pieces");

    std::vector<uint8_t> out(whole.size + 1);
    size_t out_size = 0;
    const vozidu_error e = vozidu_decode_framed(file, file_size, out.data(), out.size(), &out_size, nullptr);
    check(out_size == whole.size && fnv1a64(out.data(), out_size) == whole.hash,
          "the one-shot framed decode gives other output");
    check(e == whole.error || (whole.error == VOZIDU_OK && e == VOZIDU_DAMAGED && whole.info.trailing != 0),
          "the one-shot framed decode comes to another verdict");
    return 0;
}
