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

using namespace vozidu::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 2) return 0;
    const size_t out_piece = 1 + (size_t{input[0]} * input[0]) % 10000;
    const uint32_t in_seed = input[1];
    const uint8_t* file = input + 2;
    const size_t file_size = size - 2;

    const ReaderRun whole = read_through_reader(file, file_size, 1, 1 << 20, 0);
    const ReaderRun pieces = read_through_reader(file, file_size, 1, out_piece, in_seed);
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
