// Compressing and restoring between open files through the library's
// streaming interface, in pieces, so no file has to fit in memory.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vozidu/vozidu.h"
#include "vzip/progress.h"

namespace vzip {

enum class Outcome {
    ok,
    trailing_garbage,  // restored in full; bytes after the last stream were not a stream
    read_failed,       // reading the input failed: system_error says why
    write_failed,      // writing the output failed: system_error says why
    temp_failed,       // the temporary copy of a pipe's input failed: system_error says why
    codec_failed,      // the library refused: codec_error says why
};

struct RunResult {
    Outcome outcome = Outcome::ok;
    int system_error = 0;                  // errno, for the read, write and temp outcomes
    vozidu_error codec_error = VOZIDU_OK;  // for codec_failed
    uint64_t bytes_in = 0;                 // bytes read from the input
    uint64_t bytes_out = 0;                // bytes written (or, for a test, decoded)
    vozidu_reader_info info{};             // what restoring found: members, checks, settings
};

// Where the input comes from. `size` is the size of a regular file from
// where reading starts (0 when unknown): it feeds the library's size hint
// and the progress line. `seekable` says the file can be read again from
// the current position, which two passes need; other input (a pipe, a
// terminal) is first copied into a temporary file.
struct Input {
    std::FILE* file;
    uint64_t size;
    bool seekable;
};

// Compresses all of `input` into `out` with `settings` (in range), then,
// when `framed`, writes the trailer with the data's length and checksum; on
// `threads` threads (0: one per core), their memory bounded by
// `memory_limit` (vozidu_encoder_set_memory_limit; 0: no bound). Counts the
// symbol order first for two passes. Ends by flushing `out`.
// Returns ok, or the first failure; the output is then incomplete.
RunResult compress_stream(const Input& input, std::FILE* out, const vozidu_settings& settings, bool framed,
                          int threads, uint64_t memory_limit, Progress* progress);

// Restores all of the data in `input` (untrusted) into `out`, or, with
// `out` null, decodes it and keeps nothing. Members written one after
// another, each a stream with or without its trailer, are restored one
// after another, and each trailer is verified; zero bytes after the last
// member are padding. Returns ok; trailing_garbage when bytes after a
// complete member are neither another member nor padding (they are not
// read further); codec_failed when the first stream is no stream at all, a
// stream is damaged or cut short, or a trailer is damaged or does not
// match its member (VOZIDU_CHECK_FAILED; the member's data have been
// written by then, as have the bytes decoded before any other fault);
// read_failed; write_failed. Ends by flushing `out`.
// `threads` as vozidu_decoder_set_threads takes it (0: one per core).
RunResult decompress_stream(const Input& input, std::FILE* out, int threads, Progress* progress);

}  // namespace vzip
