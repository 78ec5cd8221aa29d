// The file drivers run on the public streaming interface, like any other
// program that embeds the codec: 256 KiB pieces in and out.
#include "cli/file_codec.h"

#include <cstdio>
#include <memory>
#include <new>

#include "vozidu/vozidu.hpp"

namespace vozidu {

namespace {

// Pieces of 256 KiB keep the library calls per byte negligible; larger ones
// buy no speed and add to the peak memory, which the model tables (64 MiB,
// and the match window) already fill almost to what the usage text states.
constexpr size_t IO_CHUNK = size_t{1} << 18;

// An IO_CHUNK piece of memory, or null when memory is short: the drivers report
// that as STATUS_NO_MEMORY rather than let an exception end the program.
using Buffer = std::unique_ptr<uint8_t[]>;
Buffer allocate_buffer() { return Buffer(new (std::nothrow) uint8_t[IO_CHUNK]); }

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Status from_api(vozidu_error error) {
    switch (error) {
        case VOZIDU_OK: return STATUS_OK;
        case VOZIDU_TRUNCATED: return STATUS_TRUNCATED;
        case VOZIDU_DAMAGED: return STATUS_DAMAGED;
        case VOZIDU_UNKNOWN_FORMAT: return STATUS_UNKNOWN_FORMAT;
        case VOZIDU_NO_MEMORY: return STATUS_NO_MEMORY;
        default: return STATUS_BAD_ARGUMENT;
    }
}

vozidu_settings to_api(const CodecSettings& s) {
    return vozidu_settings{s.context_length, s.match_mode, s.passes};
}

// Reads up to `size` bytes; a short count is the end of the file unless the
// stream reports an error.
Status read_chunk(std::FILE* f, uint8_t* buffer, size_t size, size_t* got) {
    *got = std::fread(buffer, 1, size, f);
    return std::ferror(f) ? STATUS_READ_ERROR : STATUS_OK;
}

Status write_all(std::FILE* f, const uint8_t* data, size_t size) {
    if (size == 0) return STATUS_OK;
    return std::fwrite(data, 1, size, f) == size ? STATUS_OK : STATUS_WRITE_ERROR;
}

// Closes the output and reports a failure of its last flush.
Status close_output(File& out) {
    std::FILE* f = out.release();
    return std::fclose(f) == 0 ? STATUS_OK : STATUS_WRITE_ERROR;
}

// Output of one streaming call: written out, and counted.
struct Sink {
    std::FILE* file;
    uint64_t count = 0;
    Status put(const uint8_t* data, size_t size) {
        count += size;
        return write_all(file, data, size);
    }
};

}  // namespace

Status count_symbol_order(const char* in_path, SymbolOrder* order) {
    File in(std::fopen(in_path, "rb"));
    if (!in) return STATUS_OPEN_INPUT;
    vozidu_counter* raw = nullptr;
    if (vozidu_counter_create(&raw) != VOZIDU_OK) return STATUS_NO_MEMORY;
    CounterHandle counter(raw);
    const Buffer buffer = allocate_buffer();
    if (!buffer) return STATUS_NO_MEMORY;
    for (;;) {
        size_t got;
        Status status = read_chunk(in.get(), buffer.get(), IO_CHUNK, &got);
        if (status != STATUS_OK) return status;
        if (got == 0) break;
        vozidu_counter_add(counter.get(), buffer.get(), got);
    }
    vozidu_counter_order(counter.get(), order->bytes);
    return STATUS_OK;
}

// The size of the file `f`, 0 when it cannot be learnt (a pipe). Leaves
// `f` at its start.
uint64_t file_size(std::FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return 0;
    const long size = std::ftell(f);
    std::rewind(f);
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

Status encode_file(const char* in_path, const char* out_path, const CodecSettings& settings,
                   RunCounters* counters, int threads) {
    if (!settings_valid(settings)) return STATUS_BAD_ARGUMENT;
    SymbolOrder order;
    if (settings.passes == 2) {
        Status status = count_symbol_order(in_path, &order);
        if (status != STATUS_OK) return status;
    }
    const vozidu_settings api_settings = to_api(settings);
    vozidu_encoder* raw = nullptr;
    vozidu_error error = vozidu_encoder_create(&api_settings, order.bytes, &raw);
    if (error != VOZIDU_OK) return from_api(error);
    EncoderHandle encoder(raw);
    if (vozidu_encoder_set_threads(encoder.get(), threads) != VOZIDU_OK) return STATUS_BAD_ARGUMENT;

    File in(std::fopen(in_path, "rb"));
    File out(std::fopen(out_path, "wb"));
    if (!in || !out) return STATUS_OPEN_FILES;
    // A size of 0 is unknown (a pipe): no hint then.
    if (const uint64_t size = file_size(in.get())) vozidu_encoder_size_hint(encoder.get(), size);

    const Buffer in_buffer = allocate_buffer(), out_buffer = allocate_buffer();
    if (!in_buffer || !out_buffer) return STATUS_NO_MEMORY;
    Sink sink{out.get()};
    uint64_t bytes_in = 0;
    Status status;
    for (;;) {
        size_t got;
        status = read_chunk(in.get(), in_buffer.get(), IO_CHUNK, &got);
        if (status != STATUS_OK) return status;
        if (got == 0) break;
        bytes_in += got;
        size_t done = 0;
        do {
            size_t used, written;
            error = vozidu_encoder_compress(encoder.get(), in_buffer.get() + done, got - done, &used,
                                            out_buffer.get(), IO_CHUNK, &written);
            done += used;
            status = sink.put(out_buffer.get(), written);
            if (status != STATUS_OK) return status;
        } while (error == VOZIDU_OUTPUT_FULL);
        if (error != VOZIDU_OK) return from_api(error);
    }
    do {
        size_t written;
        error = vozidu_encoder_finish(encoder.get(), out_buffer.get(), IO_CHUNK, &written);
        status = sink.put(out_buffer.get(), written);
        if (status != STATUS_OK) return status;
    } while (error == VOZIDU_OUTPUT_FULL);
    if (error != VOZIDU_OK) return from_api(error);
    in.reset();
    status = close_output(out);
    if (status != STATUS_OK) return status;
    counters->bytes_in = bytes_in;
    counters->bytes_out = sink.count;
    counters->header_size = static_cast<uint32_t>(header_size(settings));
    return STATUS_OK;
}

Status decode_file(const char* in_path, const char* out_path, CodecSettings* settings,
                   RunCounters* counters) {
    vozidu_decoder* raw = nullptr;
    if (vozidu_decoder_create(&raw) != VOZIDU_OK) return STATUS_NO_MEMORY;
    DecoderHandle decoder(raw);
    File in(std::fopen(in_path, "rb"));
    File out(std::fopen(out_path, "wb"));
    if (!in || !out) return STATUS_OPEN_FILES;
    vozidu_decoder_size_hint(decoder.get(), file_size(in.get()));

    const Buffer in_buffer = allocate_buffer(), out_buffer = allocate_buffer();
    if (!in_buffer || !out_buffer) return STATUS_NO_MEMORY;
    Sink sink{out.get()};
    uint64_t bytes_in = 0;  // stream bytes up to the end of the final block
    Status status = STATUS_OK;
    vozidu_error error = VOZIDU_OK;
    while (status == STATUS_OK && error == VOZIDU_OK && !vozidu_decoder_done(decoder.get())) {
        size_t got;
        status = read_chunk(in.get(), in_buffer.get(), IO_CHUNK, &got);
        if (status != STATUS_OK || got == 0) break;
        size_t done = 0;
        do {
            size_t used, written;
            error = vozidu_decoder_decompress(decoder.get(), in_buffer.get() + done, got - done, &used,
                                              out_buffer.get(), IO_CHUNK, &written);
            done += used;
            // Bytes decoded before a fault are kept.
            status = sink.put(out_buffer.get(), written);
        } while (status == STATUS_OK && error == VOZIDU_OUTPUT_FULL);
        bytes_in += done;
    }
    // The end of the input, or a fault: hand out what is left and learn
    // whether the stream was complete.
    while (status == STATUS_OK && (error == VOZIDU_OK || error == VOZIDU_OUTPUT_FULL)) {
        size_t written;
        error = vozidu_decoder_finish(decoder.get(), out_buffer.get(), IO_CHUNK, &written);
        status = sink.put(out_buffer.get(), written);
        if (error == VOZIDU_OK) break;
    }
    vozidu_settings stream_settings;
    if (vozidu_decoder_settings(decoder.get(), &stream_settings) == VOZIDU_OK) {
        settings->context_length = static_cast<uint8_t>(stream_settings.context_length);
        settings->match_mode = static_cast<uint8_t>(stream_settings.match_mode);
        settings->passes = static_cast<uint8_t>(stream_settings.passes);
    }
    in.reset();
    Status closed = close_output(out);
    if (status == STATUS_OK) status = from_api(error);
    if (status != STATUS_OK) return status;
    if (closed != STATUS_OK) return closed;
    counters->bytes_in = bytes_in;
    counters->bytes_out = sink.count;
    counters->header_size = static_cast<uint32_t>(header_size(*settings));
    return STATUS_OK;
}

}  // namespace vozidu
