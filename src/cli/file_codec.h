// The program's two runs on the shared file driver (tools/file_driver.h):
// they take the two files as the command line's test opens left them, end
// the output (kept, or dropped so that an existing output keeps its
// contents) and return the program's result; printing it is the caller's
// business.
#pragma once

#include <cstdint>

#include "cli/program_files.h"
#include "cli/run_status.h"
#include "vozidu/vozidu.h"

namespace vozidu {

struct RunCounters {
    uint64_t bytes_in = 0;   // bytes read: input bytes, or stream bytes with the header
    uint64_t bytes_out = 0;  // bytes written: stream bytes with the header, or output bytes
    uint32_t header_size = 0;
};

// Compresses `in` into `out` with `settings` (untrusted), on `threads`
// threads (vozidu_encoder_set_threads; the stream is the same); 0, one per
// usable processor, keeps the encoder's memory within
// tools::default_memory_limit. With
// two passes a regular file is read twice, and anything else (a pipe, a
// FIFO, a device) is copied aside while its symbol order is counted, then
// coded from the copy. Returns RUN_OK with `counters` filled and the stream
// in `out`; otherwise the output is dropped: RUN_BAD_ARGUMENT (settings out
// of range), RUN_NO_MEMORY, RUN_TEMP_FILE (the copy failed), RUN_READ_ERROR
// (a read failed, or the file changed between the two passes),
// RUN_WRITE_ERROR.
RunStatus encode_file(InputFile& in, OutputFile& out, const vozidu_settings& settings, RunCounters* counters,
                      int threads = 1);

// Restores the stream `in` (untrusted) into `out`. When the bytes after its
// final block are a sound trailer, as a framed file has, the stream and its
// data must match it; other bytes there are not read. Returns RUN_OK with
// `counters` filled; RUN_CHECK_FAILED when the trailer does not match, the
// output dropped (an existing output keeps its contents);
// RUN_UNKNOWN_FORMAT, RUN_NO_MEMORY or RUN_READ_ERROR with nothing decoded
// (an existing output keeps its contents); RUN_TRUNCATED or RUN_DAMAGED,
// the bytes decoded before the fault making up the output when there are
// any; RUN_WRITE_ERROR. `settings` receives the stream's settings once its
// header is read. `threads` as vozidu_decoder_set_threads takes it (0: what
// pays on this machine).
RunStatus decode_file(InputFile& in, OutputFile& out, vozidu_settings* settings, RunCounters* counters,
                      int threads = 1);

}  // namespace vozidu
