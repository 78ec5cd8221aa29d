#include "vzip/coding.h"

#include <sys/types.h>

#include <cerrno>
#include <memory>

#include "vozidu/vozidu.hpp"
#include "vzip/output_file.h"

namespace vzip {

namespace {

// Pieces of 256 KiB in and out: the library calls cost nothing per byte at
// this size, and the model tables dwarf the buffers.
constexpr size_t PIECE = size_t{1} << 18;

// The program codes one file at a time, so one pair of buffers serves all.
uint8_t in_piece[PIECE];
uint8_t out_piece[PIECE];

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

RunResult failure(Outcome outcome, int system_error, const RunResult& so_far) {
    RunResult result = so_far;
    result.outcome = outcome;
    result.system_error = system_error;
    return result;
}

RunResult codec_failure(vozidu_error error, const RunResult& so_far) {
    RunResult result = so_far;
    result.outcome = Outcome::codec_failed;
    result.codec_error = error;
    return result;
}

// Reads up to PIECE bytes into in_piece; *got is 0 at the end of the input.
// Returns 0, or the errno of a failed read.
int read_piece(std::FILE* f, size_t* got) {
    errno = 0;
    *got = std::fread(in_piece, 1, PIECE, f);
    if (std::ferror(f)) return errno != 0 ? errno : EIO;
    return 0;
}

// Writes out_piece[0..size) to `out` (nothing for a null `out`) and counts
// it. Returns 0, or the errno of a failed write.
int put_output(std::FILE* out, size_t size, RunResult* result) {
    result->bytes_out += size;
    if (out == nullptr || size == 0) return 0;
    errno = 0;
    if (std::fwrite(out_piece, 1, size, out) == size) return 0;
    return errno != 0 ? errno : EIO;
}

int flush_output(std::FILE* out) {
    if (out == nullptr) return 0;
    errno = 0;
    if (std::fflush(out) == 0) return 0;
    return errno != 0 ? errno : EIO;
}

// The input that a two-pass run codes, with the symbol order of all of it
// counted: the same file wound back to where it started, or a temporary
// copy of what could be read only once.
struct CountedInput {
    std::FILE* file = nullptr;
    uint64_t size = 0;
    File copy;  // the temporary copy, when one was made
    uint8_t order[256] = {};
};

RunResult count_input(const Input& input, CountedInput* counted) {
    RunResult result;
    vozidu_counter* raw = nullptr;
    const vozidu_error error = vozidu_counter_create(&raw);
    if (error != VOZIDU_OK) return codec_failure(error, result);
    const vozidu::CounterHandle counter(raw);

    off_t start = 0;
    if (input.seekable) {
        start = ftello(input.file);
        if (start < 0) return failure(Outcome::read_failed, errno, result);
    } else {
        int error = 0;
        counted->copy.reset(scratch_file(&error));
        if (!counted->copy) return failure(Outcome::temp_failed, error, result);
    }
    for (;;) {
        size_t got;
        const int read_error = read_piece(input.file, &got);
        if (read_error != 0) return failure(Outcome::read_failed, read_error, result);
        if (got == 0) break;
        counted->size += got;
        vozidu_counter_add(counter.get(), in_piece, got);
        if (counted->copy && std::fwrite(in_piece, 1, got, counted->copy.get()) != got)
            return failure(Outcome::temp_failed, errno, result);
    }
    vozidu_counter_order(counter.get(), counted->order);
    counted->file = counted->copy ? counted->copy.get() : input.file;
    if (std::fflush(counted->file) != 0 && counted->copy) return failure(Outcome::temp_failed, errno, result);
    if (fseeko(counted->file, counted->copy ? 0 : start, SEEK_SET) != 0) {
        return failure(counted->copy ? Outcome::temp_failed : Outcome::read_failed, errno, result);
    }
    return result;
}

// Takes in_piece[0..size) into the encoder, writing its output as it comes.
RunResult feed_encoder(vozidu_encoder* encoder, size_t size, std::FILE* out, RunResult result) {
    size_t done = 0;
    vozidu_error error;
    do {
        size_t used, written;
        error = vozidu_encoder_compress(encoder, in_piece + done, size - done, &used, out_piece, PIECE, &written);
        done += used;
        const int write_error = put_output(out, written, &result);
        if (write_error != 0) return failure(Outcome::write_failed, write_error, result);
    } while (error == VOZIDU_OUTPUT_FULL);
    if (error != VOZIDU_OK) return codec_failure(error, result);
    return result;
}

}  // namespace

RunResult compress_stream(const Input& input, std::FILE* out, const vozidu_settings& settings, bool framed,
                          int threads, uint64_t memory_limit, Progress* progress) {
    RunResult result;
    vozidu_check check;
    vozidu_check_init(&check);
    CountedInput counted;
    std::FILE* source = input.file;
    uint64_t size = input.size;
    if (settings.passes == 2) {
        result = count_input(input, &counted);
        if (result.outcome != Outcome::ok) return result;
        source = counted.file;
        size = counted.size;
        progress->total = size;
    }

    vozidu_encoder* raw = nullptr;
    vozidu_error error = vozidu_encoder_create(&settings, counted.order, &raw);
    if (error != VOZIDU_OK) return codec_failure(error, result);
    const vozidu::EncoderHandle encoder(raw);
    error = vozidu_encoder_set_threads(encoder.get(), threads);
    if (error == VOZIDU_OK) error = vozidu_encoder_set_memory_limit(encoder.get(), memory_limit);
    if (error != VOZIDU_OK) return codec_failure(error, result);
    vozidu_encoder_size_hint(encoder.get(), size);

    for (;;) {
        size_t got;
        const int read_error = read_piece(source, &got);
        if (read_error != 0) {
            return failure(source == input.file ? Outcome::read_failed : Outcome::temp_failed, read_error,
                           result);
        }
        if (got == 0) break;
        result.bytes_in += got;
        vozidu_check_update(&check, in_piece, got);
        result = feed_encoder(encoder.get(), got, out, result);
        if (result.outcome != Outcome::ok) return result;
        progress_update(progress, result.bytes_in, result.bytes_out);
    }
    do {
        size_t written;
        error = vozidu_encoder_finish(encoder.get(), out_piece, PIECE, &written);
        const int write_error = put_output(out, written, &result);
        if (write_error != 0) return failure(Outcome::write_failed, write_error, result);
    } while (error == VOZIDU_OUTPUT_FULL);
    if (error != VOZIDU_OK) return codec_failure(error, result);
    if (framed) {
        // bytes_out is the stream's length until the trailer goes out.
        const vozidu_trailer trailer{result.bytes_in, result.bytes_out, vozidu_check_value(&check)};
        vozidu_trailer_write(&trailer, out_piece);
        const int write_error = put_output(out, VOZIDU_TRAILER_SIZE, &result);
        if (write_error != 0) return failure(Outcome::write_failed, write_error, result);
    }
    const int flush_error = flush_output(out);
    if (flush_error != 0) return failure(Outcome::write_failed, flush_error, result);
    return result;
}

namespace {

// Hands out what the reader holds at the end of the input. Returns the
// reader's verdict on the file, or OUTPUT_FULL with *write_error set when
// writing failed.
vozidu_error drain_reader(vozidu_reader* reader, std::FILE* out, RunResult* result, int* write_error) {
    vozidu_error error;
    do {
        size_t written;
        error = vozidu_reader_finish(reader, out_piece, PIECE, &written);
        *write_error = put_output(out, written, result);
        if (*write_error != 0) return VOZIDU_OUTPUT_FULL;
    } while (error == VOZIDU_OUTPUT_FULL);
    return error;
}

}  // namespace

RunResult decompress_stream(const Input& input, std::FILE* out, int threads, Progress* progress) {
    RunResult result;
    vozidu_reader* raw = nullptr;
    vozidu_error error = vozidu_reader_create(&raw);
    if (error != VOZIDU_OK) return codec_failure(error, result);
    const vozidu::ReaderHandle reader(raw);
    error = vozidu_reader_set_threads(reader.get(), threads);
    if (error == VOZIDU_OK) error = vozidu_reader_size_hint(reader.get(), input.size);
    if (error != VOZIDU_OK) return codec_failure(error, result);

    bool stopped = false;  // at trailing data: the rest of the input is not read
    while (!stopped) {
        size_t got;
        const int read_error = read_piece(input.file, &got);
        if (read_error != 0) return failure(Outcome::read_failed, read_error, result);
        if (got == 0) break;
        result.bytes_in += got;
        size_t done = 0;
        do {
            size_t used, written;
            error = vozidu_reader_decompress(reader.get(), in_piece + done, got - done, &used, out_piece, PIECE,
                                             &written);
            done += used;
            const int write_error = put_output(out, written, &result);
            if (write_error != 0) return failure(Outcome::write_failed, write_error, result);
        } while (error == VOZIDU_OUTPUT_FULL);
        vozidu_reader_info_get(reader.get(), &result.info);
        if (error != VOZIDU_OK) return codec_failure(error, result);
        stopped = done < got;
        progress_update(progress, result.bytes_in, result.bytes_out);
    }
    int write_error = 0;
    error = drain_reader(reader.get(), out, &result, &write_error);
    vozidu_reader_info_get(reader.get(), &result.info);
    if (write_error != 0) return failure(Outcome::write_failed, write_error, result);
    if (error != VOZIDU_OK) return codec_failure(error, result);
    if (result.info.trailing) result.outcome = Outcome::trailing_garbage;
    const int flush_error = flush_output(out);
    if (flush_error != 0) return failure(Outcome::write_failed, flush_error, result);
    return result;
}

}  // namespace vzip
