#include "cli/file_codec.h"

#include "tools/file_driver.h"

namespace vozidu {

namespace {

RunStatus from_api(vozidu_error error) {
    switch (error) {
        case VOZIDU_OK: return RUN_OK;
        case VOZIDU_TRUNCATED: return RUN_TRUNCATED;
        case VOZIDU_DAMAGED: return RUN_DAMAGED;
        case VOZIDU_UNKNOWN_FORMAT: return RUN_UNKNOWN_FORMAT;
        case VOZIDU_NO_MEMORY: return RUN_NO_MEMORY;
        case VOZIDU_CHECK_FAILED: return RUN_CHECK_FAILED;
        case VOZIDU_OUTPUT_FULL:
        case VOZIDU_BAD_ARGUMENT: return RUN_BAD_ARGUMENT;
    }
    return RUN_BAD_ARGUMENT;
}

// The program's result for the driver's. A stream followed by more than a
// stream is no outcome of a single-stream run.
RunStatus status_of(const tools::Result& result) {
    switch (result.outcome) {
        case tools::Outcome::ok:
        case tools::Outcome::trailing_garbage: return RUN_OK;
        case tools::Outcome::read_failed:
        case tools::Outcome::changed: return RUN_READ_ERROR;
        case tools::Outcome::write_failed: return RUN_WRITE_ERROR;
        case tools::Outcome::temp_failed: return RUN_TEMP_FILE;
        case tools::Outcome::codec_failed: return from_api(result.codec_error);
    }
    return RUN_BAD_ARGUMENT;
}

// The driver's output goes to the output file; its failure has no errno
// the program reports.
int put_output(void* context, const uint8_t* data, size_t size) {
    return output_write(*static_cast<OutputFile*>(context), data, size) == RUN_OK ? 0 : 1;
}

// The stream header: 6 bytes, and the 256-byte symbol order with two passes.
uint32_t header_size(const vozidu_settings& settings) { return settings.passes == 2 ? 262 : 6; }

}  // namespace

RunStatus encode_file(InputFile& in, OutputFile& out, const vozidu_settings& settings, RunCounters* counters,
                      int threads) {
    const tools::Input input{in.file, in.size, in.regular};
    // One thread per core, as many match models as the memory bound allows.
    const uint64_t memory_limit = threads == 0 ? tools::default_memory_limit(settings.match_mode) : 0;
    const tools::Result result =
        tools::compress(input, settings, threads, memory_limit, tools::Sink{put_output, &out});
    const RunStatus status = status_of(result);
    if (status != RUN_OK) {
        output_finish(out, false);
        return status;
    }
    const RunStatus closed = output_finish(out, true);
    if (closed != RUN_OK) return closed;
    counters->bytes_in = result.bytes_in;
    counters->bytes_out = result.bytes_out;
    counters->header_size = header_size(settings);
    return RUN_OK;
}

RunStatus decode_file(InputFile& in, OutputFile& out, vozidu_settings* settings, RunCounters* counters,
                      int threads) {
    const tools::Input input{in.file, in.size, in.regular};
    const tools::Result result = tools::decompress(input, threads, false, tools::Sink{put_output, &out});
    if (result.settings_known) *settings = result.settings;
    const RunStatus status = status_of(result);
    // A damaged or truncated stream still leaves what was decoded before the
    // fault; a run that decoded nothing, or whose data fail the trailer after
    // the stream, leaves an existing output as it was.
    const bool keep =
        status == RUN_OK || ((status == RUN_TRUNCATED || status == RUN_DAMAGED) && result.bytes_out > 0);
    const RunStatus closed = output_finish(out, keep);
    if (status != RUN_OK) return status;
    if (closed != RUN_OK) return closed;
    counters->bytes_in = result.bytes_in;
    counters->bytes_out = result.bytes_out;
    counters->header_size = header_size(*settings);
    return RUN_OK;
}

}  // namespace vozidu
