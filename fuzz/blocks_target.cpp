// Fuzz target: any bytes after a block file's notice, for the reader's
// block parser, and any bytes as an index.
//
// Input: byte 0 chooses the threads (1 to 4) and the size of the output
// pieces, byte 1 the size of the input pieces (0: all at once); the rest
// follows the notice. On every thread count and in any pieces the reader
// must come to the verdict, output and findings (the blocks, where a fault
// was found) of one thread with the file whole, never take more than it is
// offered nor write past the room it is given. The index parser, given the
// bytes that end the file, must not read outside them, and what it accepts
// must place its blocks in order before the index.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "vozidu/vozidu.h"

using namespace vozidu::fuzz;

namespace {

void check_index(const uint8_t* file, size_t size) {
    uint64_t index_size = 0;
    if (vozidu_block_index_size(file, size, &index_size) != VOZIDU_OK || index_size > size) return;
    std::vector<vozidu_block_entry> entries(16);
    vozidu_block_index index;
    const vozidu_error e =
        vozidu_block_index_read(file + size - index_size, index_size, &index, entries.data(), entries.size());
    if (e != VOZIDU_OK && e != VOZIDU_OUTPUT_FULL) return;
    check(index.index_size == index_size, "the index's size is not the one read");
    uint64_t end = vozidu_block_notice(nullptr);
    for (uint64_t i = 0; i < std::min<uint64_t>(index.blocks, entries.size()); i++) {
        check(entries[i].offset == end, "a block is not where the one before it ends");
        end += VOZIDU_BLOCK_HEADER_SIZE + entries[i].stream_size + VOZIDU_TRAILER_SIZE;
        check(entries[i].data_size >= 1 && entries[i].data_size <= index.block_size, "a block's size is out of range");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 2) return 0;
    const int threads = 1 + input[0] % 4;
    const size_t out_piece = 1 + (size_t{input[0]} * input[0]) % 5000;
    const uint32_t in_seed = input[1];
    const uint8_t* notice = nullptr;
    const size_t notice_size = vozidu_block_notice(&notice);
    std::vector<uint8_t> file(notice, notice + notice_size);
    file.insert(file.end(), input + 2, input + size);

    const ReaderRun whole = read_through_reader(file.data(), file.size(), 1, 1 << 20, 0);
    const ReaderRun pieces = read_through_reader(file.data(), file.size(), threads, out_piece, in_seed);
    check(pieces.error == whole.error, "the verdict depends on the threads or the pieces");
    check(pieces.size == whole.size && pieces.hash == whole.hash, "the output depends on the threads or the pieces");
    check(pieces.info.members == whole.info.members && pieces.info.fault_block == whole.info.fault_block &&
              pieces.info.fault_offset == whole.info.fault_offset && pieces.info.trailing == whole.info.trailing,
          "the findings depend on the threads or the pieces");
    check(whole.info.block_file != 0, "a file that begins with the notice is not read as a block file");
    check_index(file.data(), file.size());
    return 0;
}
