// Block files inside the library: the writer that a block encoder hands
// its input to, and the reader that a file reader hands a block file to
// once it has seen the notice. Both cut the work into blocks that run on
// threads of their own and hand their bytes out strictly in file order,
// so the output is the same for every thread count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozidu/vozidu.h"

namespace vozidu {

// The writer of one block file. Made with settings already checked and a
// block size in VOZIDU_MIN_BLOCK_SIZE..VOZIDU_MAX_BLOCK_SIZE.
struct BlockWriter;

// Null when memory is short.
BlockWriter* block_writer_create(const vozidu_settings& settings, uint64_t block_size);

// How the blocks are coded: `threads` as vozidu_encoder_set_threads takes
// them (0: one per core), the memory bound (0: none) and the input size
// hinted (UINT64_MAX: unknown). Taken at the first input.
void block_writer_configure(BlockWriter& w, unsigned threads, uint64_t memory_limit, uint64_t size_hint);

// The streaming calls of vozidu_encoder_compress and vozidu_encoder_finish,
// with the arguments already checked.
vozidu_error block_writer_compress(BlockWriter& w, const uint8_t* in, size_t in_size, size_t* in_used,
                                   uint8_t* out, size_t out_capacity, size_t* out_written);
vozidu_error block_writer_finish(BlockWriter& w, uint8_t* out, size_t out_capacity, size_t* out_written);

// Joins the writer's threads and releases it; null is allowed.
void block_writer_destroy(BlockWriter* w);

// The reader of the part of a block file after the notice (or from the
// block header of `first_block`, at file offset `offset`).
struct BlockReader;

// Null when memory is short. `threads` as vozidu_reader_set_threads takes
// them, `memory_limit` as vozidu_reader_set_memory_limit.
BlockReader* block_reader_create(int threads, uint64_t memory_limit, uint64_t first_block, uint64_t offset);

// The streaming calls of vozidu_reader_decompress and vozidu_reader_finish
// for the block file's bytes, with the arguments already checked.
vozidu_error block_reader_decompress(BlockReader& r, const uint8_t* in, size_t in_size, size_t* in_used,
                                     uint8_t* out, size_t out_capacity, size_t* out_written);
vozidu_error block_reader_finish(BlockReader& r, uint8_t* out, size_t out_capacity, size_t* out_written);

// What the reader found, into the fields of *info that describe the
// members, the data and the block file; file_size counts the bytes it took.
void block_reader_info(const BlockReader& r, vozidu_reader_info* info);

// Joins the reader's threads and releases it; null is allowed.
void block_reader_destroy(BlockReader* r);

// How a file reader (vozidu_reader) tells a block file from any other.
// Every block file begins with the notice's bytes. While the file's first
// bytes match them they are only counted (they are the notice's own
// bytes); once all match, the rest of the file goes to a BlockReader, and
// when one differs, the bytes matched so far are replayed into the framed
// reading, followed by the rest.
struct BlockFileStart {
    bool sniffing = true;
    size_t sniffed = 0;   // the notice's bytes matched so far
    size_t replayed = 0;  // of those, taken by the framed reading
    BlockReader* blocks = nullptr;
    uint64_t memory_limit = 0;
    // vozidu_reader_start_at_block: the file's bytes start at this block.
    bool resume = false;
    uint64_t first_block = 0;
    uint64_t offset = 0;
};

// The file reader's own reading of framed files, and how it fails.
struct FramedReading {
    vozidu_error (*decompress)(vozidu_reader* r, const void* in, size_t in_size, size_t* in_used, void* out,
                               size_t out_capacity, size_t* out_written);
    vozidu_error (*finish)(vozidu_reader* r, void* out, size_t out_capacity, size_t* out_written);
    vozidu_error (*fail)(vozidu_reader* r, vozidu_error error);
};

// vozidu_reader_decompress and vozidu_reader_finish of `reader`, its
// arguments checked, through its block file start `s`.
vozidu_error block_file_decompress(BlockFileStart& s, vozidu_reader* reader, int threads, const FramedReading& framed,
                                   const uint8_t* in, size_t in_size, size_t* in_used, uint8_t* out,
                                   size_t out_capacity, size_t* out_written);
vozidu_error block_file_finish(BlockFileStart& s, vozidu_reader* reader, int threads, const FramedReading& framed,
                               uint8_t* out, size_t out_capacity, size_t* out_written);

}  // namespace vozidu
