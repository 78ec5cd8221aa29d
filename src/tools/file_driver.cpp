#include "tools/file_driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "tools/output_file.h"
#include "vozidu/vozidu.hpp"

namespace vozidu::tools {

namespace {

// Pieces of 256 KiB in and out keep the library calls per byte negligible;
// larger ones buy no speed and add to the peak memory, which the model
// tables already fill almost to the stated figure.
constexpr size_t PIECE = size_t{1} << 18;

// The program's own memory beside the encoder's: its 256 KiB pieces, the
// C library's and the program's code and data.
constexpr uint64_t PROGRAM_MEMORY = uint64_t{4} << 20;

// A piece of memory, or null when memory is short: reported as
// VOZIDU_NO_MEMORY rather than let an exception end the program.
using Buffer = std::unique_ptr<uint8_t[]>;
Buffer allocate_buffer(size_t size = PIECE) { return Buffer(new (std::nothrow) uint8_t[size]); }

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Result failure(Outcome outcome, int system_error, const Result& so_far) {
    Result result = so_far;
    result.outcome = outcome;
    result.system_error = system_error;
    return result;
}

Result codec_failure(vozidu_error error, const Result& so_far) {
    Result result = so_far;
    result.outcome = Outcome::codec_failed;
    result.codec_error = error;
    return result;
}

// Reads up to `size` bytes; *got is 0 at the end of the input. Returns 0,
// or the errno of a failed read (EIO where the C library sets none).
int read_piece(std::FILE* f, uint8_t* buffer, size_t size, size_t* got) {
    errno = 0;
    *got = std::fread(buffer, 1, size, f);
    if (std::ferror(f)) return errno != 0 ? errno : EIO;
    return 0;
}

// Hands data[0..size) to the sink and counts it. Returns 0 or its errno.
int put_output(const Sink& sink, const uint8_t* data, size_t size, Result* result) {
    result->bytes_out += size;
    if (size == 0) return 0;
    return sink.put(sink.context, data, size);
}

void see_plain(const Hooks& hooks, const uint8_t* data, size_t size) {
    if (hooks.plain != nullptr && size > 0) hooks.plain(hooks.context, data, size);
}

void report_progress(const Hooks& hooks, const Result& result, uint64_t total) {
    if (hooks.progress != nullptr) hooks.progress(hooks.context, result.bytes_in, result.bytes_out, total);
}

// ---- The fingerprint

constexpr uint64_t FINGERPRINT_MULTIPLIER = 0x9E3779B97F4A7C15u;

void fingerprint_mix(Fingerprint& f, uint64_t word) {
    f.hash = (f.hash ^ word) * FINGERPRINT_MULTIPLIER;
    f.hash ^= f.hash >> 29;
}

// Eight bytes as one word, the first lowest, whatever the machine's order.
uint64_t load_word(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

// Adds one byte to the unfinished word, mixing the word in once it is whole.
void fingerprint_byte(Fingerprint& f, uint8_t byte) {
    f.word |= uint64_t{byte} << (8 * (f.length % 8));
    f.length++;
    if (f.length % 8 == 0) {
        fingerprint_mix(f, f.word);
        f.word = 0;
    }
}

// ---- The input of the coding pass

// The copy of an input that cannot be read twice: its first bytes in
// memory, the rest in a scratch file, which has no name from the moment it
// is made, so that it goes away with the program however the run ends.
struct InputCopy {
    Buffer memory;
    size_t memory_size = 0;
    uint64_t size = 0;
    File spill;
};

// Appends data[0..size) to the copy: to memory while there is room, then to
// the scratch file, made on first need. Returns 0 or the errno.
int copy_piece(InputCopy& copy, const uint8_t* data, size_t size) {
    copy.size += size;
    const size_t to_memory = std::min(size, COPY_MEMORY - copy.memory_size);
    std::memcpy(copy.memory.get() + copy.memory_size, data, to_memory);
    copy.memory_size += to_memory;
    if (to_memory == size) return 0;
    if (!copy.spill) {
        int error = 0;
        copy.spill.reset(scratch_file(&error));
        if (!copy.spill) return error != 0 ? error : EIO;
    }
    const size_t rest = size - to_memory;
    errno = 0;
    if (std::fwrite(data + to_memory, 1, rest, copy.spill.get()) == rest) return 0;
    return errno != 0 ? errno : EIO;
}

// Where the coding pass reads: the bytes of a copy's memory first, then
// `file`, which is the input itself or the copy's scratch file. When
// `expected` is set, the bytes must be those the first pass saw.
struct CodingInput {
    std::FILE* file = nullptr;
    const uint8_t* memory = nullptr;
    size_t memory_left = 0;
    bool file_is_copy = false;
    const Fingerprint* expected = nullptr;
    Fingerprint seen;
};

// Fills buffer[0..PIECE) with the next bytes; *got is 0 at the end.
// Returns ok; read_failed or temp_failed (the copy) for a failed read; or
// changed, for bytes that differ from the first pass's.
Outcome read_coding_input(CodingInput& in, uint8_t* buffer, size_t* got, int* error) {
    *got = 0;
    if (in.memory_left > 0) {
        *got = std::min(in.memory_left, PIECE);
        std::memcpy(buffer, in.memory, *got);
        in.memory += *got;
        in.memory_left -= *got;
        return Outcome::ok;
    }
    if (in.file == nullptr) return Outcome::ok;
    *error = read_piece(in.file, buffer, PIECE, got);
    if (*error != 0) return in.file_is_copy ? Outcome::temp_failed : Outcome::read_failed;
    if (in.expected == nullptr) return Outcome::ok;
    fingerprint_add(in.seen, buffer, *got);
    // A file that has grown fails as soon as the growth shows; any other
    // change shows at the end of the input, before the final block.
    if (in.seen.length > in.expected->length) return Outcome::changed;
    if (*got == 0 && !fingerprints_equal(in.seen, *in.expected)) return Outcome::changed;
    return Outcome::ok;
}

// The first pass of a two-pass run: counts the symbol order of `input` and
// readies `coding` to read the same bytes again. A regular file is read
// where it stands and then again from there; anything else is copied into
// `copy` as it is counted.
Result first_pass(const Input& input, uint8_t order[256], InputCopy& copy, Fingerprint* counted,
                  CodingInput* coding, uint8_t* buffer) {
    Result result;
    if (input.regular) {
        const off_t start = ftello(input.file);
        if (start >= 0) {
            result = count_symbol_order(input.file, order, counted);
            if (result.outcome != Outcome::ok) return result;
            if (fseeko(input.file, start, SEEK_SET) != 0) return failure(Outcome::read_failed, errno, result);
            coding->file = input.file;
            coding->expected = counted;
            return result;
        }
    }
    vozidu_counter* raw = nullptr;
    const vozidu_error error = vozidu_counter_create(&raw);
    if (error != VOZIDU_OK) return codec_failure(error, result);
    const CounterHandle counter(raw);
    copy.memory = allocate_buffer(COPY_MEMORY);
    if (!copy.memory) return codec_failure(VOZIDU_NO_MEMORY, result);
    for (;;) {
        size_t got;
        int system_error = read_piece(input.file, buffer, PIECE, &got);
        if (system_error != 0) return failure(Outcome::read_failed, system_error, result);
        if (got == 0) break;
        vozidu_counter_add(counter.get(), buffer, got);
        system_error = copy_piece(copy, buffer, got);
        if (system_error != 0) return failure(Outcome::temp_failed, system_error, result);
    }
    vozidu_counter_order(counter.get(), order);
    if (copy.spill && (std::fflush(copy.spill.get()) != 0 || fseeko(copy.spill.get(), 0, SEEK_SET) != 0)) {
        return failure(Outcome::temp_failed, errno, result);
    }
    coding->memory = copy.memory.get();
    coding->memory_left = copy.memory_size;
    coding->file = copy.spill.get();
    coding->file_is_copy = true;
    return result;
}

// Takes in[0..size) into the encoder, writing its output as it comes.
Result feed_encoder(vozidu_encoder* encoder, const uint8_t* in, size_t size, uint8_t* out, const Sink& sink,
                    Result result) {
    size_t done = 0;
    vozidu_error error;
    do {
        size_t used, written;
        error = vozidu_encoder_compress(encoder, in + done, size - done, &used, out, PIECE, &written);
        done += used;
        const int write_error = put_output(sink, out, written, &result);
        if (write_error != 0) return failure(Outcome::write_failed, write_error, result);
    } while (error == VOZIDU_OUTPUT_FULL);
    if (error != VOZIDU_OK) return codec_failure(error, result);
    return result;
}

// ---- Restoring

// The unread part of the input: buffer[pos..have), refilled when empty.
struct Reader {
    std::FILE* file;
    uint8_t* buffer;
    size_t pos = 0;
    size_t have = 0;
};

// Refills the reader when it is empty. Returns 0, or the errno of a failed
// read; afterwards pos == have means the input has ended.
int reader_fill(Reader* reader) {
    if (reader->pos < reader->have) return 0;
    reader->pos = reader->have = 0;
    return read_piece(reader->file, reader->buffer, PIECE, &reader->have);
}

// Hands out what a decoder, or the file reader, holds after its input has
// ended (or a decoder's after its final block) through its `finish`
// function. Returns the verdict on the stream or file, or OUTPUT_FULL with
// *write_error set when writing failed.
template <typename Coder>
vozidu_error drain(Coder* coder, vozidu_error (*finish)(Coder*, void*, size_t, size_t*), uint8_t* out,
                   const Sink& sink, const Hooks& hooks, Result* result, int* write_error) {
    vozidu_error error;
    do {
        size_t written;
        error = finish(coder, out, PIECE, &written);
        see_plain(hooks, out, written);
        *write_error = put_output(sink, out, written, result);
        if (*write_error != 0) return VOZIDU_OUTPUT_FULL;
    } while (error == VOZIDU_OUTPUT_FULL);
    return error;
}

// Decodes one stream from the reader until its final block or the end of
// the input. Returns the decoder's verdict; a failed read or write is
// reported through *result (outcome read_failed or write_failed).
vozidu_error decode_one_stream(vozidu_decoder* decoder, Reader* reader, uint8_t* out, const Sink& sink,
                               const Hooks& hooks, uint64_t total, Result* result) {
    for (;;) {
        // Nothing is read past the final block: a pipe's writer may keep it
        // open.
        const int read_error = vozidu_decoder_done(decoder) ? 0 : reader_fill(reader);
        if (read_error != 0) {
            *result = failure(Outcome::read_failed, read_error, *result);
            return VOZIDU_OK;
        }
        if (reader->pos == reader->have || vozidu_decoder_done(decoder)) {
            int write_error = 0;
            const vozidu_error error = drain(decoder, vozidu_decoder_finish, out, sink, hooks, result, &write_error);
            if (write_error != 0) *result = failure(Outcome::write_failed, write_error, *result);
            return error;
        }
        vozidu_error error;
        do {
            size_t used, written;
            error = vozidu_decoder_decompress(decoder, reader->buffer + reader->pos, reader->have - reader->pos,
                                              &used, out, PIECE, &written);
            reader->pos += used;
            result->bytes_in += used;
            // Bytes restored before a fault are handed on.
            see_plain(hooks, out, written);
            const int write_error = put_output(sink, out, written, result);
            if (write_error != 0) {
                *result = failure(Outcome::write_failed, write_error, *result);
                return VOZIDU_OK;
            }
        } while (error == VOZIDU_OUTPUT_FULL);
        if (error != VOZIDU_OK) return error;
        report_progress(hooks, *result, total);
    }
}

// Hooks that add the restored bytes to a checksum, then pass them on.
struct CheckedHooks {
    vozidu_check check;
    const Hooks* outer;
};

void checked_plain(void* context, const uint8_t* data, size_t size) {
    CheckedHooks* c = static_cast<CheckedHooks*>(context);
    vozidu_check_update(&c->check, data, size);
    see_plain(*c->outer, data, size);
}

void checked_progress(void* context, uint64_t bytes_in, uint64_t bytes_out, uint64_t total) {
    const Hooks& outer = *static_cast<CheckedHooks*>(context)->outer;
    if (outer.progress != nullptr) outer.progress(outer.context, bytes_in, bytes_out, total);
}

// Whether bytes[0..size) may be the first bytes of a trailer: its magic,
// or the start of it.
bool begins_a_trailer(const uint8_t* bytes, size_t size) {
    vozidu_trailer unused;
    const vozidu_error error = vozidu_trailer_read(bytes, size, &unused);
    return size > 0 && (error == VOZIDU_TRUNCATED || error == VOZIDU_OK);
}

// After a stream read alone: when the bytes that follow its final block are
// a sound trailer (its magic and its own check holding), the stream and its
// data must be what it records. Bytes that begin no trailer are not read
// further, and an input that cannot be read again (a pipe whose writer may
// keep it open) is read past what the stream's last piece held only once
// those bytes begin a trailer. Returns VOZIDU_OK, or VOZIDU_CHECK_FAILED
// for a sound trailer that does not match.
vozidu_error check_following_trailer(Reader* reader, bool regular, const Result& result, uint64_t check) {
    uint8_t bytes[VOZIDU_TRAILER_SIZE];
    size_t have = std::min(reader->have - reader->pos, sizeof bytes);
    std::memcpy(bytes, reader->buffer + reader->pos, have);
    while (have < sizeof bytes && (have == 0 ? regular : begins_a_trailer(bytes, have))) {
        size_t got = 0;
        // A failed read leaves the bytes unread, as for any stream.
        if (read_piece(reader->file, bytes + have, sizeof bytes - have, &got) != 0 || got == 0) break;
        have += got;
    }
    vozidu_trailer trailer;
    if (vozidu_trailer_read(bytes, have, &trailer) != VOZIDU_OK) return VOZIDU_OK;
    return vozidu_trailer_verify(&trailer, result.bytes_out, result.bytes_in, check);
}

// What the file reader found, into the result: the members and their
// checks, and the first member's settings once its header was read.
void take_file_info(const vozidu_reader* reader, Result* result) {
    vozidu_reader_info_get(reader, &result->file);
    // A header always holds at least one pass: zeros mean none read yet.
    result->settings_known = result->file.settings.passes != 0;
    if (result->settings_known) result->settings = result->file.settings;
}

// The bytes of a stream header, by which the reader has decided whether
// the input begins with a stream.
constexpr size_t STREAM_HEADER_SIZE = 6;

// Copies the input through to the sink unchanged: first[0..first_size),
// the bytes already read, then the rest of the input.
Result copy_through(const Input& input, const uint8_t* first, size_t first_size, uint8_t* buffer,
                    const Sink& sink, const Hooks& hooks, Result result) {
    result.bytes_in = first_size;
    see_plain(hooks, first, first_size);
    int write_error = put_output(sink, first, first_size, &result);
    if (write_error != 0) return failure(Outcome::write_failed, write_error, result);
    for (;;) {
        size_t got;
        const int read_error = read_piece(input.file, buffer, PIECE, &got);
        if (read_error != 0) return failure(Outcome::read_failed, read_error, result);
        if (got == 0) return result;
        result.bytes_in += got;
        see_plain(hooks, buffer, got);
        write_error = put_output(sink, buffer, got, &result);
        if (write_error != 0) return failure(Outcome::write_failed, write_error, result);
        report_progress(hooks, result, input.size);
    }
}

// Restores a whole file through the library's file reader: members with
// or without trailers, each trailer verified, zero padding taken, and the
// first bytes that belong to no member ending the run as trailing_garbage.
// With `copy_foreign`, an input that does not begin with a stream goes to
// the sink unchanged instead. `preloaded` bytes of the input are already in
// in[0..preloaded).
Result read_whole_file(const Input& input, int threads, bool copy_foreign, uint8_t* in, uint8_t* out,
                       const Sink& sink, const Hooks& hooks, size_t preloaded = 0) {
    Result result;
    // The first bytes of the input, enough for the reader's verdict on the
    // header: an input shorter than a header is refused only at its end.
    uint8_t head[STREAM_HEADER_SIZE];
    size_t head_size = 0;
    bool first_piece = true;
    vozidu_reader* raw = nullptr;
    vozidu_error error = vozidu_reader_create(&raw);
    if (error != VOZIDU_OK) return codec_failure(error, result);
    const ReaderHandle reader(raw);
    error = vozidu_reader_set_threads(reader.get(), threads);
    if (error == VOZIDU_OK) error = vozidu_reader_size_hint(reader.get(), input.size);
    if (error == VOZIDU_OK) error = vozidu_reader_set_memory_limit(reader.get(), decode_memory_limit());
    if (error != VOZIDU_OK) return codec_failure(error, result);

    for (;;) {
        size_t got = preloaded;
        preloaded = 0;
        if (got == 0) {
            const int read_error = read_piece(input.file, in, PIECE, &got);
            if (read_error != 0) return failure(Outcome::read_failed, read_error, result);
        }
        if (got == 0) break;
        if (first_piece) {
            head_size = std::min(got, sizeof head);
            std::memcpy(head, in, head_size);
        }
        size_t done = 0;
        do {
            size_t used, written;
            error = vozidu_reader_decompress(reader.get(), in + done, got - done, &used, out, PIECE, &written);
            done += used;
            result.bytes_in += used;
            // Bytes restored before a fault are handed on.
            see_plain(hooks, out, written);
            const int write_error = put_output(sink, out, written, &result);
            if (write_error != 0) {
                take_file_info(reader.get(), &result);
                return failure(Outcome::write_failed, write_error, result);
            }
        } while (error == VOZIDU_OUTPUT_FULL);
        // A header refused in the first piece: the piece is still whole in `in`.
        if (copy_foreign && first_piece && error == VOZIDU_UNKNOWN_FORMAT && result.bytes_out == 0) {
            return copy_through(input, in, got, out, sink, hooks, Result{});
        }
        first_piece = false;
        if (error != VOZIDU_OK) {
            take_file_info(reader.get(), &result);
            return codec_failure(error, result);
        }
        report_progress(hooks, result, input.size);
        // The reader takes no more once it has stopped at trailing data: the
        // rest of the input is not read. After a member without a trailer it
        // takes the trailing data to the end, looking for a trailer there.
        if (done < got) break;
    }
    int write_error = 0;
    error = drain(reader.get(), vozidu_reader_finish, out, sink, hooks, &result, &write_error);
    // An input shorter than a header (an empty one too) is all in `head`.
    if (copy_foreign && error == VOZIDU_UNKNOWN_FORMAT && result.bytes_out == 0 && result.bytes_in == head_size) {
        return copy_through(input, head, head_size, out, sink, hooks, Result{});
    }
    take_file_info(reader.get(), &result);
    if (write_error != 0) return failure(Outcome::write_failed, write_error, result);
    if (error != VOZIDU_OK) return codec_failure(error, result);
    if (result.file.trailing) result.outcome = Outcome::trailing_garbage;
    return result;
}

}  // namespace

uint64_t stated_memory(int match_mode) { return (65 + 9 * static_cast<uint64_t>(match_mode)) * 1000000; }

uint64_t default_memory_limit_for(int match_mode, uint64_t usable) {
    if (usable == 0) return 2 * stated_memory(match_mode) - PROGRAM_MEMORY;
    // At least 1 byte: 0 would be no bound at all.
    return usable / 4 > PROGRAM_MEMORY ? usable / 4 - PROGRAM_MEMORY : 1;
}

uint64_t default_memory_limit(int match_mode) { return default_memory_limit_for(match_mode, vozidu_usable_memory()); }

uint64_t decode_memory_limit() { return vozidu_usable_memory() / 2; }

void fingerprint_add(Fingerprint& f, const uint8_t* data, size_t size) {
    size_t i = 0;
    while (i < size && f.length % 8 != 0) fingerprint_byte(f, data[i++]);
    for (; i + 8 <= size; i += 8) {
        fingerprint_mix(f, load_word(data + i));
        f.length += 8;
    }
    while (i < size) fingerprint_byte(f, data[i++]);
}

bool fingerprints_equal(const Fingerprint& a, const Fingerprint& b) {
    return a.length == b.length && a.hash == b.hash && a.word == b.word;
}

Result count_symbol_order(std::FILE* file, uint8_t order[256], Fingerprint* seen) {
    Result result;
    vozidu_counter* raw = nullptr;
    const vozidu_error error = vozidu_counter_create(&raw);
    if (error != VOZIDU_OK) return codec_failure(error, result);
    const CounterHandle counter(raw);
    const Buffer buffer = allocate_buffer();
    if (!buffer) return codec_failure(VOZIDU_NO_MEMORY, result);
    for (;;) {
        size_t got;
        const int read_error = read_piece(file, buffer.get(), PIECE, &got);
        if (read_error != 0) return failure(Outcome::read_failed, read_error, result);
        if (got == 0) break;
        vozidu_counter_add(counter.get(), buffer.get(), got);
        fingerprint_add(*seen, buffer.get(), got);
    }
    vozidu_counter_order(counter.get(), order);
    return result;
}

namespace {

// compress, or compress_blocks with a block size other than 0.
Result compress_with(const Input& input, const vozidu_settings& settings, uint64_t block_size, int threads,
                     uint64_t memory_limit, const Sink& sink, const Hooks& hooks) {
    Result result;
    // Settings out of range are refused before the input is touched.
    if (vozidu_encoder_memory(&settings, 1) == 0) return codec_failure(VOZIDU_BAD_ARGUMENT, result);
    const Buffer in_buffer = allocate_buffer(), out_buffer = allocate_buffer();
    if (!in_buffer || !out_buffer) return codec_failure(VOZIDU_NO_MEMORY, result);

    uint8_t order[256] = {};
    InputCopy copy;
    Fingerprint counted;
    CodingInput coding;
    coding.file = input.file;
    uint64_t size = input.size;
    // A block file's blocks count their own symbol orders.
    if (settings.passes == 2 && block_size == 0) {
        result = first_pass(input, order, copy, &counted, &coding, in_buffer.get());
        if (result.outcome != Outcome::ok) return result;
        size = coding.expected != nullptr ? counted.length : copy.size;
    }

    vozidu_encoder* raw = nullptr;
    vozidu_error error = block_size != 0 ? vozidu_encoder_create_blocks(&settings, block_size, &raw)
                                         : vozidu_encoder_create(&settings, order, &raw);
    if (error != VOZIDU_OK) return codec_failure(error, result);
    const EncoderHandle encoder(raw);
    error = vozidu_encoder_set_threads(encoder.get(), threads);
    // The copy's memory counts in the bound while it is held (a bound it
    // fills leaves 1 byte, which codes as on one thread).
    const uint64_t copy_memory = copy.memory ? COPY_MEMORY : 0;
    if (error == VOZIDU_OK && memory_limit != 0) {
        const uint64_t limit = memory_limit > copy_memory ? memory_limit - copy_memory : 1;
        error = vozidu_encoder_set_memory_limit(encoder.get(), limit);
    }
    if (error != VOZIDU_OK) return codec_failure(error, result);
    // A size of 0 is unknown (a pipe read once): no hint then, so that a
    // long pipe is coded on threads too.
    if (size != 0) vozidu_encoder_size_hint(encoder.get(), size);

    for (;;) {
        size_t got;
        int system_error = 0;
        const Outcome outcome = read_coding_input(coding, in_buffer.get(), &got, &system_error);
        if (outcome != Outcome::ok) return failure(outcome, system_error, result);
        if (got == 0) break;
        result.bytes_in += got;
        see_plain(hooks, in_buffer.get(), got);
        result = feed_encoder(encoder.get(), in_buffer.get(), got, out_buffer.get(), sink, result);
        if (result.outcome != Outcome::ok) return result;
        report_progress(hooks, result, size);
    }
    do {
        size_t written;
        error = vozidu_encoder_finish(encoder.get(), out_buffer.get(), PIECE, &written);
        const int write_error = put_output(sink, out_buffer.get(), written, &result);
        if (write_error != 0) return failure(Outcome::write_failed, write_error, result);
    } while (error == VOZIDU_OUTPUT_FULL);
    if (error != VOZIDU_OK) return codec_failure(error, result);
    return result;
}

}  // namespace

Result compress(const Input& input, const vozidu_settings& settings, int threads, uint64_t memory_limit,
                const Sink& sink, const Hooks& hooks) {
    return compress_with(input, settings, 0, threads, memory_limit, sink, hooks);
}

Result compress_blocks(const Input& input, const vozidu_settings& settings, uint64_t block_size, int threads,
                       uint64_t memory_limit, const Sink& sink, const Hooks& hooks) {
    if (block_size == 0) return codec_failure(VOZIDU_BAD_ARGUMENT, Result{});
    return compress_with(input, settings, block_size, threads, memory_limit, sink, hooks);
}

Result decompress(const Input& input, int threads, bool whole_file, const Sink& sink, const Hooks& hooks) {
    Result result;
    const Buffer in_buffer = allocate_buffer(), out_buffer = allocate_buffer();
    if (!in_buffer || !out_buffer) return codec_failure(VOZIDU_NO_MEMORY, result);
    if (whole_file) return read_whole_file(input, threads, false, in_buffer.get(), out_buffer.get(), sink, hooks);

    // A block file restores in full: its first stream is only the notice.
    Reader reader{input.file, in_buffer.get()};
    const int read_error = reader_fill(&reader);
    if (read_error != 0) return failure(Outcome::read_failed, read_error, result);
    const uint8_t* notice = nullptr;
    const size_t notice_size = vozidu_block_notice(&notice);
    if (reader.have >= notice_size && std::memcmp(reader.buffer, notice, notice_size) == 0) {
        return read_whole_file(input, threads, false, in_buffer.get(), out_buffer.get(), sink, hooks, reader.have);
    }
    CheckedHooks checked{{}, &hooks};
    vozidu_check_init(&checked.check);
    const Hooks stream_hooks{checked_plain, checked_progress, &checked};
    vozidu_decoder* raw = nullptr;
    vozidu_error error = vozidu_decoder_create(&raw);
    if (error != VOZIDU_OK) return codec_failure(error, result);
    const DecoderHandle decoder(raw);
    vozidu_decoder_size_hint(decoder.get(), input.size);
    error = vozidu_decoder_set_threads(decoder.get(), threads);
    if (error != VOZIDU_OK) return codec_failure(error, result);

    error = decode_one_stream(decoder.get(), &reader, out_buffer.get(), sink, stream_hooks, input.size, &result);
    if (vozidu_decoder_settings(decoder.get(), &result.settings) == VOZIDU_OK) result.settings_known = true;
    if (result.outcome != Outcome::ok) return result;
    if (error == VOZIDU_OK) {
        error = check_following_trailer(&reader, input.regular, result, vozidu_check_value(&checked.check));
    }
    if (error != VOZIDU_OK) return codec_failure(error, result);
    return result;
}

Result decompress_or_copy(const Input& input, int threads, const Sink& sink, const Hooks& hooks) {
    const Buffer in_buffer = allocate_buffer(), out_buffer = allocate_buffer();
    if (!in_buffer || !out_buffer) return codec_failure(VOZIDU_NO_MEMORY, Result{});
    return read_whole_file(input, threads, true, in_buffer.get(), out_buffer.get(), sink, hooks);
}

}  // namespace vozidu::tools
