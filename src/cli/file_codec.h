// File drivers: compress or restore one file into another through the
// memory codec, in large buffers. They return a status and the run's
// counts; turning a status into a message is the caller's business.
#pragma once

#include <cstdint>

#include "common/format.h"
#include "common/status.h"

namespace vozidu {

struct RunCounters {
    uint64_t bytes_in = 0;   // bytes read: input bytes, or stream bytes with the header
    uint64_t bytes_out = 0;  // bytes written: stream bytes with the header, or output bytes
    uint32_t header_size = 0;
};

// Compresses `in_path` into `out_path` with `settings` (untrusted), on
// `threads` threads (vozidu_encoder_set_threads; the stream is the same).
// Returns STATUS_OK; STATUS_BAD_ARGUMENT for settings out of range;
// STATUS_OPEN_INPUT when the symbol order pass cannot open the input;
// STATUS_NO_MEMORY; STATUS_OPEN_FILES; STATUS_READ_ERROR or
// STATUS_WRITE_ERROR (the output is then incomplete). `counters` is filled
// on success.
Status encode_file(const char* in_path, const char* out_path, const CodecSettings& settings,
                   RunCounters* counters, int threads = 1);

// Restores the stream `in_path` (untrusted) into `out_path`.
// Returns STATUS_OK; STATUS_OPEN_FILES; STATUS_UNKNOWN_FORMAT (nothing is
// written); STATUS_TRUNCATED or STATUS_DAMAGED (the bytes decoded before the
// fault are kept in the output); STATUS_NO_MEMORY; STATUS_READ_ERROR;
// STATUS_WRITE_ERROR. `settings` receives the stream's settings once its
// header is read; `counters` is filled on success.
Status decode_file(const char* in_path, const char* out_path, CodecSettings* settings,
                   RunCounters* counters);

// Counts the symbol order of the file `in_path`. Returns STATUS_OK,
// STATUS_OPEN_INPUT, STATUS_READ_ERROR or STATUS_NO_MEMORY.
Status count_symbol_order(const char* in_path, SymbolOrder* order);

}  // namespace vozidu
