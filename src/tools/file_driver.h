// The one file driver of the programs: compresses or restores between open
// files through the library's public streaming interface, in pieces, so no
// file has to fit in memory. Both `vozidu` and `vzip` are thin layers over
// it; what a program adds (its messages, what becomes of the files) stays
// with the program.
//
// The driver writes nothing but the stream (or the restored bytes) into its
// sink, and returns when the stream ends: a caller may write more after it
// into the same file. The hooks see the uncompressed bytes as they pass, for
// a checksum, and the counts, for a progress line.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vozidu/vozidu.h"

namespace vozidu::tools {

// The most threads a run takes; larger counts are taken as this.
constexpr int MAX_THREADS = 256;

// The memory that the usage text of `vozidu` states for `match_mode` (0..5):
// 65 + 9 x mode MB (1 MB = 10^6 bytes).
uint64_t stated_memory(int match_mode);

// The memory bound of an encoder whose thread count was not given, one
// thread per usable processor (vozidu_encoder_set_memory_limit): a quarter
// of the memory the process may take (vozidu_usable_memory: the physical
// memory, or the control groups' limit where lower), less the program's
// own beside the encoder's (its buffers, code and data). Where that memory
// is unknown, twice the stated memory for `match_mode` less the program's.
// A bound that not even one match model fits codes on one thread.
uint64_t default_memory_limit(int match_mode);

// The same rule for `usable` bytes of memory (0: unknown).
uint64_t default_memory_limit_for(int match_mode, uint64_t usable);

// The memory bound of the decoders that restore a block file's blocks at
// once (vozidu_reader_set_memory_limit): half the memory the process may
// take (vozidu_usable_memory), 0 (no bound) where it is unknown.
uint64_t decode_memory_limit();

// Where the input comes from. `size` is the size of a regular file from
// where reading starts (0 when unknown): the size hint and the progress
// total. A `regular` file is read again from its position for a second
// pass; other input (a pipe, a FIFO, a device) is copied aside as it is
// counted: into memory up to COPY_MEMORY, then into a file with no name
// under $TMPDIR (tools::scratch_folder).
struct Input {
    std::FILE* file = nullptr;
    uint64_t size = 0;
    bool regular = false;
};

// The memory part of the copy that two passes make of a pipe. Small, so
// that one thread stays within the stated memory; the memory bound counts
// it (it is taken off the caller's bound while the copy is held).
constexpr size_t COPY_MEMORY = size_t{1} << 20;

// Where the driver's output goes: `put` takes data[0..size) and returns 0,
// or a nonzero errno, which ends the run with Outcome::write_failed.
struct Sink {
    int (*put)(void* context, const uint8_t* data, size_t size) = nullptr;
    void* context = nullptr;
};

// Optional observers; null functions are not called.
struct Hooks {
    // The uncompressed bytes in order: those coded, or those restored (the
    // latter also when a fault follows them).
    void (*plain)(void* context, const uint8_t* data, size_t size) = nullptr;
    // After each piece: bytes read and written so far, and the input's
    // size where known (0 when not; known after a first pass).
    void (*progress)(void* context, uint64_t bytes_in, uint64_t bytes_out, uint64_t total) = nullptr;
    void* context = nullptr;
};

enum class Outcome {
    ok,
    trailing_garbage,  // restored in full; bytes after a member were no part of the file
    read_failed,       // reading the input failed: system_error says why
    changed,           // the input read in the second pass differs from the first pass's
    write_failed,      // the sink failed: system_error says why
    temp_failed,       // the copy of an input that cannot be read twice failed: system_error
    codec_failed,      // the library refused: codec_error says why (VOZIDU_NO_MEMORY included)
};

struct Result {
    Outcome outcome = Outcome::ok;
    int system_error = 0;                  // errno, for read_failed, write_failed and temp_failed
    vozidu_error codec_error = VOZIDU_OK;  // for codec_failed
    uint64_t bytes_in = 0;   // input bytes coded, or file bytes the decoders took
    uint64_t bytes_out = 0;  // stream bytes written, or bytes restored
    bool settings_known = false;  // restoring: the first stream's header was read
    vozidu_settings settings{};   // its settings then
    vozidu_reader_info file{};    // restoring a whole file: its members, checks and settings
};

// Compresses all of `input` into `sink` with `settings` on `threads`
// threads (vozidu_encoder_set_threads; the stream is the same for every
// count), their memory bounded by `memory_limit` (0: no bound). With two
// passes the symbol order is counted first, and the second pass must read
// the bytes the first one did: a change shows as Outcome::changed before the
// final block is written, so that a stream sent straight to a pipe never
// looks whole. Returns ok, or the first failure; the stream is then
// incomplete. Settings out of range are codec_failed, VOZIDU_BAD_ARGUMENT,
// before anything is read.
Result compress(const Input& input, const vozidu_settings& settings, int threads, uint64_t memory_limit,
                const Sink& sink, const Hooks& hooks = Hooks{});

// compress, writing a block file of `block_size` bytes a block
// (vozidu_encoder_create_blocks) with its own trailers and index: blocks
// code on `threads` threads within `memory_limit`, several at once as
// these allow. The file is the same for every count and bound. A block
// size out of range is codec_failed, VOZIDU_BAD_ARGUMENT.
Result compress_blocks(const Input& input, const vozidu_settings& settings, uint64_t block_size, int threads,
                       uint64_t memory_limit, const Sink& sink, const Hooks& hooks = Hooks{});

// Restores `input` (untrusted) into `sink`, on `threads` as
// vozidu_decoder_set_threads takes them.
// - With `whole_file`, the input is a file as vzip writes it, read through
//   the library's file reader (vozidu_reader): members one after another,
//   each a stream with or without its trailer, each trailer verified, then
//   optionally zero padding. Bytes after a complete member that are
//   neither another member nor padding end the run with trailing_garbage
//   (not read further). Result::file tells what was found.
// - Without, the input is one stream: the run ends with its final block.
//   When the bytes after it are a sound trailer (its magic and its own
//   check holding), the stream and its data must match it, else the run
//   is codec_failed, CHECK_FAILED, once the data have gone to the sink;
//   other bytes after it (another stream, trailing data) are not read. A
//   block file (one that begins with the notice, vozidu_block_notice) is
//   the exception: it is restored in full, as with `whole_file`, as its
//   first stream holds only the notice.
// Returns ok; codec_failed when the input does not begin with a stream
// (UNKNOWN_FORMAT), a stream is damaged or cut short, or a trailer is
// damaged or does not match its member (CHECK_FAILED, once the member's
// data have gone to the sink); the bytes restored before a fault have gone
// to the sink; read_failed; write_failed.
Result decompress(const Input& input, int threads, bool whole_file, const Sink& sink,
                  const Hooks& hooks = Hooks{});

// decompress(whole_file) with the rule of the common compressors' -dcf:
// an input that does not begin with a stream (whose header the library
// refuses, or which ends before a header's six bytes, as an empty one
// does) is copied to the sink unchanged, as ok, with bytes_in and
// bytes_out its length. Any input that begins with a stream is restored,
// and fails, as decompress does.
Result decompress_or_copy(const Input& input, int threads, const Sink& sink, const Hooks& hooks = Hooks{});

// A 64-bit fingerprint of a byte sequence, the same however the sequence is
// cut into pieces: what tells that a file read twice gave the same bytes.
struct Fingerprint {
    uint64_t length = 0;
    uint64_t hash = 0;
    uint64_t word = 0;  // bytes of an unfinished 8-byte word, the first lowest
};
void fingerprint_add(Fingerprint& f, const uint8_t* data, size_t size);
bool fingerprints_equal(const Fingerprint& a, const Fingerprint& b);

// Counts the symbol order of `file` from its position to its end into
// order[0..256), adding every byte to `seen`. Returns ok, read_failed or
// codec_failed (no memory).
Result count_symbol_order(std::FILE* file, uint8_t order[256], Fingerprint* seen);

}  // namespace vozidu::tools
