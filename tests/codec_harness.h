// What the end-to-end tests share: whole-buffer encoding and decoding
// through the memory codec, a 64-bit stream checksum, running the program,
// and scratch directories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "stream/decoder.h"
#include "stream/encoder.h"
#include "stream/parallel_encoder.h"
#include "common/format.h"
#include "vozidu/vozidu.h"

namespace vozidu::test {

using Bytes = std::vector<uint8_t>;

// The parts one after another.
Bytes concat(std::initializer_list<Bytes> parts);

// Header of a one-pass stream with context length 4 and no match model.
extern const Bytes HEADER_C4_P1;
// An empty final block.
extern const Bytes EMPTY_FINAL;

// FNV-1a, 64 bits.
uint64_t fnv1a64(const uint8_t* data, size_t size);
inline uint64_t fnv1a64(const Bytes& data) { return fnv1a64(data.data(), data.size()); }

// Every setting a stream can carry: -c0..6 x -m0..5 x -p1..2 (84).
std::vector<CodecSettings> all_settings();
// "-c4 -m0 -p1" for `s`.
std::string settings_args(const CodecSettings& s);

// One encoder and one decoder, allocated once and reused for many runs (their
// model tables are large); every run starts from freshly initialised models.
struct Codec {
    Codec();
    ~Codec();
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
    Encoder* encoder;
    Decoder* decoder;
};

// One codec for the whole test program, made on first use.
Codec& shared_codec();

// Where a block of an encoded stream ends, and how many input bytes the
// stream covers up to there.
struct BlockEnd {
    size_t stream_offset;
    size_t input_bytes;
};

// Encodes `input` with `s` into one whole stream, computing the symbol order
// first for two passes, as the program does. With `block_ends`, records the
// end of every coded or stored block.
Bytes encode_memory(Codec& codec, const CodecSettings& s, const Bytes& input,
                    std::vector<BlockEnd>* block_ends = nullptr);

// `data` through the public one-shot encoder with `s`. Throws when it fails.
Bytes encode_api(const vozidu_settings& s, const Bytes& data);

// encode_memory through the parallel encoder with `options` (small batches
// reach many batch boundaries on a small input), feeding `piece` input bytes
// at a time and taking the stream in `out_piece` bytes at a time.
Bytes encode_parallel(Codec& codec, const CodecSettings& s, const Bytes& input, const ParallelOptions& options,
                      size_t piece = 1 << 16, size_t out_piece = 1 << 16);

struct DecodeResult {
    Status status = STATUS_OK;  // of decode_bytes, or of decoder_finish at the end of the input
    Bytes output;               // everything decoded, up to a fault
    size_t consumed = 0;        // stream bytes taken
};

// Decodes `stream`, handing it to the decoder in pieces of `piece` bytes
// (0 = all at once).
DecodeResult decode_memory(Codec& codec, const Bytes& stream, size_t piece = 0);

enum class BlockKind { coded, stored, final };

struct BlockInfo {
    BlockKind kind;
    size_t offset;   // of the block header byte in the stream
    size_t length;   // of the whole block: header byte, length bytes, payload or raw bytes
    size_t carried;  // raw bytes of a stored or final block; payload bytes of a coded one
};

// Splits `stream` into its blocks by the block header bytes alone. Returns
// false when the stream is not a header followed by blocks that end exactly
// with the final block.
bool split_blocks(const Bytes& stream, std::vector<BlockInfo>* blocks);

// A damaged copy of a framed file, and the damage done to it.
enum class Damage { zeroed_end, grown_final_block, deleted_byte, flipped_bit };
struct DamagedCopy {
    std::string what;
    Bytes file;
    Damage damage;
};

// The damage a framed file of one member (`stream_size` bytes of stream,
// then its trailer) meets in use: the last n bytes zeroed for every n from
// 1 to `zeroed_span`; the final block's length grown by 1 to 32, so that it
// takes part or all of the trailer in; one byte deleted at each of the last
// `deleted_span` places; and, with `flips`, every single flipped bit.
std::vector<DamagedCopy> damaged_copies(const Bytes& file, size_t stream_size, size_t zeroed_span,
                                        size_t deleted_span, bool flips);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// A file system in memory (tmpfs) of `size` ("1m", as mount takes it)
// mounted on a fresh directory, for runs that fill a disk, and unmounted
// when the object goes. `mounted` is false where mounting is not permitted
// (only root may mount); a test then skips.
struct SmallDisk {
    explicit SmallDisk(const std::string& size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    std::string file(const std::string& name) const { return dir.file(name); }
    TempDir dir;
    bool mounted = false;
};

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& data);

struct ProgramRun {
    int exit_code = -1;
    std::vector<std::string> lines;  // standard output and error, after the banner line
    std::string banner;
};

struct CommandRun {
    int exit_code = -1;
    std::vector<std::string> lines;  // standard output, split at newlines
};

// Runs `command` with the shell.
CommandRun run_command(const std::string& command);

// Runs the program with `args` (already quoted as the shell needs); in a
// cross build, through the emulator the tests themselves run under.
ProgramRun run_program(const std::string& args);

}  // namespace vozidu::test
