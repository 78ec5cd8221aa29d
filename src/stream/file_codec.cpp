/*
 * Runs the in-memory encoder and decoder over named files: a chunk is read, coded into an output
 * buffer, and that buffer written out. With two passes the input is read twice, first to count
 * symbols for the order the encoder starts with, then to code it. Failures travel back as a Status
 * and end the run. Owning pointers hold the files and codec objects, so an early return releases
 * them.
 */
#include "stream/file_codec.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "model/symbol_order.h"
#include "stream/decoder.h"
#include "stream/encoder.h"

namespace vozidu {

namespace {

constexpr size_t IO_CHUNK = size_t{1} << 20;

// Drops the result of fclose, so it suits inputs and error paths; an output whose last flush
// matters goes through close_output.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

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
    // Ownership is given up first, or FileCloser would close the same stream a second time.
    std::FILE* f = out.release();
    return std::fclose(f) == 0 ? STATUS_OK : STATUS_WRITE_ERROR;
}

struct EncoderDeleter {
    void operator()(Encoder* e) const { encoder_destroy(e); }
};
struct DecoderDeleter {
    void operator()(Decoder* d) const { decoder_destroy(d); }
};

}  // namespace

// Reads to the end and stores *order only on success. encode_file then reopens the path, so a
// two-pass input must be readable twice.
Status count_symbol_order(const char* in_path, SymbolOrder* order) {
    File in(std::fopen(in_path, "rb"));
    if (!in) return STATUS_OPEN_INPUT;
    std::vector<uint8_t> buffer(IO_CHUNK);
    SymbolCounter counter;
    for (;;) {
        size_t got;
        Status status = read_chunk(in.get(), buffer.data(), buffer.size(), &got);
        if (status != STATUS_OK) return status;
        if (got == 0) break;
        symbol_count(counter, buffer.data(), got);
    }
    *order = symbol_order_of(counter);
    return STATUS_OK;
}

Status encode_file(const char* in_path, const char* out_path, const CodecSettings& settings,
                   RunCounters* counters) {
    if (!settings_valid(settings)) return STATUS_BAD_ARGUMENT;
    SymbolOrder order;
    if (settings.passes == 2) {
        Status status = count_symbol_order(in_path, &order);
        if (status != STATUS_OK) return status;
    }
    std::unique_ptr<Encoder, EncoderDeleter> encoder(encoder_create());
    if (!encoder) return STATUS_NO_MEMORY;
    // encode_bytes is told of IO_CHUNK bytes only; the extra room takes the final block even when
    // the chunk is nearly full.
    std::vector<uint8_t> out_buffer(IO_CHUNK + ENCODE_FINISH_SPACE);
    size_t out_length = 0;
    // The header lands at the front of out_buffer and goes out with the first blocks. `order` is
    // unset for one pass, where the encoder ignores it.
    Status status = encoder_start(*encoder, settings, &order, out_buffer.data(), &out_length);
    if (status != STATUS_OK) return status;

    File in(std::fopen(in_path, "rb"));
    File out(std::fopen(out_path, "wb"));
    if (!in || !out) return STATUS_OPEN_FILES;

    std::vector<uint8_t> in_buffer(IO_CHUNK);
    for (;;) {
        size_t got;
        status = read_chunk(in.get(), in_buffer.data(), in_buffer.size(), &got);
        if (status != STATUS_OK) return status;
        if (got == 0) break;
        size_t done = 0;
        while (done < got) {
            done += encode_bytes(*encoder, in_buffer.data() + done, got - done, out_buffer.data(),
                                 IO_CHUNK, &out_length);
            // This is the same limit at which encode_bytes stops. Draining exactly here guarantees
            // the next call has room, so the inner loop cannot stall.
            if (out_length + ENCODE_BLOCK_SPACE > IO_CHUNK) {
                status = write_all(out.get(), out_buffer.data(), out_length);
                if (status != STATUS_OK) return status;
                out_length = 0;
            }
        }
    }
    out_length += encode_finish(*encoder, out_buffer.data() + out_length);
    status = write_all(out.get(), out_buffer.data(), out_length);
    if (status != STATUS_OK) return status;
    in.reset();
    status = close_output(out);
    if (status != STATUS_OK) return status;
    counters->bytes_in = encoder->bytes_in;
    counters->bytes_out = encoder->bytes_out;
    counters->header_size = static_cast<uint32_t>(header_size(settings));
    return STATUS_OK;
}

Status decode_file(const char* in_path, const char* out_path, CodecSettings* settings,
                   RunCounters* counters) {
    std::unique_ptr<Decoder, DecoderDeleter> decoder(decoder_create());
    if (!decoder) return STATUS_NO_MEMORY;
    File in(std::fopen(in_path, "rb"));
    File out(std::fopen(out_path, "wb"));
    if (!in || !out) return STATUS_OPEN_FILES;

    std::vector<uint8_t> in_buffer(IO_CHUNK);
    std::vector<uint8_t> out_buffer(IO_CHUNK + DECODE_BLOCK_SPACE);
    Status status = STATUS_OK;
    while (status == STATUS_OK && !decoder_done(*decoder)) {
        size_t got;
        status = read_chunk(in.get(), in_buffer.data(), in_buffer.size(), &got);
        if (status != STATUS_OK) break;
        if (got == 0) {
            // The file ended before the decoder was done, so decoder_finish decides the status.
            status = decoder_finish(*decoder);
            break;
        }
        size_t done = 0;
        while (status == STATUS_OK && done < got && !decoder_done(*decoder)) {
            size_t out_length = 0;
            size_t used = 0;
            status = decode_bytes(*decoder, in_buffer.data() + done, got - done, &used,
                                  out_buffer.data(), out_buffer.size(), &out_length);
            done += used;
            // Bytes decoded before a fault are kept.
            Status written = write_all(out.get(), out_buffer.data(), out_length);
            // A decoding fault takes precedence over a failed write of the bytes before it.
            if (status == STATUS_OK) status = written;
        }
    }
    // Past the header, settings are reported even if a read or write error ended the run;
    // otherwise the caller's value is untouched. Counters are filled only on success.
    if (decoder->phase != DECODE_HEADER && decoder->phase != DECODE_FAILED) {
        *settings = decoder->settings;
    }
    in.reset();
    // Closed before `status` is tested, so the output is flushed on failure too; the earlier error
    // is the one returned.
    Status closed = close_output(out);
    if (status != STATUS_OK) return status;
    if (closed != STATUS_OK) return closed;
    counters->bytes_in = decoder->bytes_in;
    counters->bytes_out = decoder->bytes_out;
    counters->header_size = static_cast<uint32_t>(header_size(decoder->settings));
    return STATUS_OK;
}

}  // namespace vozidu
