// The file drivers run on the public streaming interface, like any other
// program that embeds the codec: 256 KiB pieces in and out.
#include "cli/file_codec.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cli/thread_count.h"
#include "vozidu/vozidu.hpp"

namespace vozidu {

namespace {

// Pieces of 256 KiB keep the library calls per byte negligible; larger ones
// buy no speed and add to the peak memory, which the model tables (64 MiB,
// and the match window) already fill almost to what the usage text states.
constexpr size_t IO_CHUNK = size_t{1} << 18;

// Of an input that cannot be read twice, this much is kept in memory for the
// coding pass and the rest goes to a temporary file. The memory is reserved
// whole but only the pages a copy fills are ever touched.
constexpr size_t MEMORY_COPY_LIMIT = size_t{16} << 20;

// A piece of memory, or null when memory is short: the drivers report that
// as RUN_NO_MEMORY rather than let an exception end the program.
using Buffer = std::unique_ptr<uint8_t[]>;
Buffer allocate_buffer(size_t size = IO_CHUNK) { return Buffer(new (std::nothrow) uint8_t[size]); }

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

RunStatus from_api(vozidu_error error) {
    switch (error) {
        case VOZIDU_OK: return RUN_OK;
        case VOZIDU_TRUNCATED: return RUN_TRUNCATED;
        case VOZIDU_DAMAGED: return RUN_DAMAGED;
        case VOZIDU_UNKNOWN_FORMAT: return RUN_UNKNOWN_FORMAT;
        case VOZIDU_NO_MEMORY: return RUN_NO_MEMORY;
        case VOZIDU_OUTPUT_FULL:
        case VOZIDU_CHECK_FAILED:  // only framed files carry a check
        case VOZIDU_BAD_ARGUMENT: return RUN_BAD_ARGUMENT;
    }
    return RUN_BAD_ARGUMENT;
}

vozidu_settings to_api(const CodecSettings& s) {
    return vozidu_settings{s.context_length, s.match_mode, s.passes};
}

// Reads up to `size` bytes; a short count is the end of the file unless the
// stream reports an error.
RunStatus read_chunk(std::FILE* f, uint8_t* buffer, size_t size, size_t* got) {
    *got = std::fread(buffer, 1, size, f);
    return std::ferror(f) ? RUN_READ_ERROR : RUN_OK;
}

// Output of one streaming call: written out, and counted.
struct Sink {
    OutputFile& out;
    uint64_t count = 0;
    RunStatus put(const uint8_t* data, size_t size) {
        count += size;
        return output_write(out, data, size);
    }
};

// Ends a failed run: the output is dropped, and the failure is the result.
RunStatus fail(OutputFile& out, RunStatus status) {
    output_finish(out, false);
    return status;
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

// The copy of an input that cannot be read twice: its first bytes in memory,
// the rest in a temporary file that has no name from the moment it is made,
// so that it goes away with the program however the run ends.
struct InputCopy {
    Buffer memory;
    size_t memory_size = 0;
    File spill;
};

// Makes the copy's temporary file under TMPDIR (or /tmp). Null when it
// cannot be made.
std::FILE* make_spill_file() {
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/vozidu.XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) return nullptr;
    unlink(path.c_str());
    std::FILE* f = fdopen(fd, "w+b");
    if (f == nullptr) close(fd);
    return f;
}

// Appends data[0..size) to the copy: to memory while there is room, then to
// the temporary file, made on first need. Returns RUN_OK or RUN_TEMP_FILE.
RunStatus copy_piece(InputCopy& copy, const uint8_t* data, size_t size) {
    const size_t to_memory = std::min(size, MEMORY_COPY_LIMIT - copy.memory_size);
    std::memcpy(copy.memory.get() + copy.memory_size, data, to_memory);
    copy.memory_size += to_memory;
    if (to_memory == size) return RUN_OK;
    if (!copy.spill) copy.spill.reset(make_spill_file());
    if (!copy.spill) return RUN_TEMP_FILE;
    const size_t rest = size - to_memory;
    return std::fwrite(data + to_memory, 1, rest, copy.spill.get()) == rest ? RUN_OK : RUN_TEMP_FILE;
}

// Where the coding pass reads: the bytes of a copy's memory first, then
// `file`, which is the input itself or the copy's temporary file. When
// `expected` is set, the bytes must be those the first pass saw.
struct CodingInput {
    std::FILE* file = nullptr;
    const uint8_t* memory = nullptr;
    size_t memory_left = 0;
    bool file_is_copy = false;
    const Fingerprint* expected = nullptr;
    Fingerprint seen;
};

// Fills buffer[0..IO_CHUNK) with the next bytes; *got is 0 at the end.
// Returns RUN_OK; RUN_READ_ERROR for a failed read, and for bytes that
// differ from the first pass's (more of them, or others at the end); or
// RUN_TEMP_FILE when reading the copy back fails.
RunStatus read_coding_input(CodingInput& in, uint8_t* buffer, size_t* got) {
    if (in.memory_left > 0) {
        *got = std::min(in.memory_left, IO_CHUNK);
        std::memcpy(buffer, in.memory, *got);
        in.memory += *got;
        in.memory_left -= *got;
        return RUN_OK;
    }
    *got = 0;
    if (in.file == nullptr) return RUN_OK;
    const RunStatus status = read_chunk(in.file, buffer, IO_CHUNK, got);
    if (status != RUN_OK) return in.file_is_copy ? RUN_TEMP_FILE : status;
    if (in.expected == nullptr) return RUN_OK;
    fingerprint_add(in.seen, buffer, *got);
    // A file that has grown fails as soon as the growth shows; any other
    // change shows at the end of the input, before the final block is
    // written, so that a stream sent straight to a pipe never looks whole.
    if (in.seen.length > in.expected->length) return RUN_READ_ERROR;
    if (*got == 0 && !fingerprints_equal(in.seen, *in.expected)) return RUN_READ_ERROR;
    return RUN_OK;
}

// The first pass of a two-pass run: counts the symbol order of `in` and
// readies `coding` to read the same bytes again. A regular file is read
// where it stands and then read again from there; anything else is copied
// into `copy` as it is counted.
RunStatus first_pass(InputFile& in, SymbolOrder* order, InputCopy& copy, Fingerprint* counted,
                     CodingInput* coding) {
    if (in.regular) {
        const long start = std::ftell(in.file);
        if (start >= 0) {
            const RunStatus status = count_symbol_order(in.file, order, counted);
            if (status != RUN_OK) return status;
            if (std::fseek(in.file, start, SEEK_SET) != 0) return RUN_READ_ERROR;
            coding->file = in.file;
            coding->expected = counted;
            return RUN_OK;
        }
    }
    vozidu_counter* raw = nullptr;
    if (vozidu_counter_create(&raw) != VOZIDU_OK) return RUN_NO_MEMORY;
    CounterHandle counter(raw);
    const Buffer buffer = allocate_buffer();
    copy.memory = allocate_buffer(MEMORY_COPY_LIMIT);
    if (!buffer || !copy.memory) return RUN_NO_MEMORY;
    for (;;) {
        size_t got;
        RunStatus status = read_chunk(in.file, buffer.get(), IO_CHUNK, &got);
        if (status != RUN_OK) return status;
        if (got == 0) break;
        vozidu_counter_add(counter.get(), buffer.get(), got);
        status = copy_piece(copy, buffer.get(), got);
        if (status != RUN_OK) return status;
    }
    vozidu_counter_order(counter.get(), order->bytes);
    if (copy.spill && (std::fflush(copy.spill.get()) != 0 || std::fseek(copy.spill.get(), 0, SEEK_SET) != 0)) {
        return RUN_TEMP_FILE;
    }
    coding->memory = copy.memory.get();
    coding->memory_left = copy.memory_size;
    coding->file = copy.spill.get();
    coding->file_is_copy = true;
    return RUN_OK;
}

}  // namespace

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

RunStatus count_symbol_order(std::FILE* file, SymbolOrder* order, Fingerprint* seen) {
    vozidu_counter* raw = nullptr;
    if (vozidu_counter_create(&raw) != VOZIDU_OK) return RUN_NO_MEMORY;
    CounterHandle counter(raw);
    const Buffer buffer = allocate_buffer();
    if (!buffer) return RUN_NO_MEMORY;
    for (;;) {
        size_t got;
        const RunStatus status = read_chunk(file, buffer.get(), IO_CHUNK, &got);
        if (status != RUN_OK) return status;
        if (got == 0) break;
        vozidu_counter_add(counter.get(), buffer.get(), got);
        fingerprint_add(*seen, buffer.get(), got);
    }
    vozidu_counter_order(counter.get(), order->bytes);
    return RUN_OK;
}

RunStatus encode_file(InputFile& in, OutputFile& out, const CodecSettings& settings,
                      RunCounters* counters, int threads) {
    if (!settings_valid(settings)) return fail(out, RUN_BAD_ARGUMENT);
    SymbolOrder order;
    InputCopy copy;
    Fingerprint counted;
    CodingInput coding;
    coding.file = in.file;
    uint64_t size_hint = in.size;
    if (settings.passes == 2) {
        const RunStatus status = first_pass(in, &order, copy, &counted, &coding);
        if (status != RUN_OK) return fail(out, status);
        if (!in.regular) size_hint = copy.memory_size;  // a lower bound when the copy spilled
    }
    const vozidu_settings api_settings = to_api(settings);
    vozidu_encoder* raw = nullptr;
    vozidu_error error = vozidu_encoder_create(&api_settings, order.bytes, &raw);
    if (error != VOZIDU_OK) return fail(out, from_api(error));
    EncoderHandle encoder(raw);
    if (vozidu_encoder_set_threads(encoder.get(), threads) != VOZIDU_OK) return fail(out, RUN_BAD_ARGUMENT);
    // One thread per core, as many match models as the memory bound allows.
    if (threads == 0 && vozidu_encoder_set_memory_limit(encoder.get(), encoder_memory_limit(settings)) != VOZIDU_OK) {
        return fail(out, RUN_BAD_ARGUMENT);
    }
    // A size of 0 is unknown (a pipe read once): no hint then, so that a
    // long pipe is coded on threads too.
    if (size_hint != 0) vozidu_encoder_size_hint(encoder.get(), size_hint);

    const Buffer in_buffer = allocate_buffer(), out_buffer = allocate_buffer();
    if (!in_buffer || !out_buffer) return fail(out, RUN_NO_MEMORY);
    Sink sink{out};
    uint64_t bytes_in = 0;
    RunStatus status;
    for (;;) {
        size_t got;
        status = read_coding_input(coding, in_buffer.get(), &got);
        if (status != RUN_OK) return fail(out, status);
        if (got == 0) break;
        bytes_in += got;
        size_t done = 0;
        do {
            size_t used, written;
            error = vozidu_encoder_compress(encoder.get(), in_buffer.get() + done, got - done, &used,
                                            out_buffer.get(), IO_CHUNK, &written);
            done += used;
            status = sink.put(out_buffer.get(), written);
            if (status != RUN_OK) return fail(out, status);
        } while (error == VOZIDU_OUTPUT_FULL);
        if (error != VOZIDU_OK) return fail(out, from_api(error));
    }
    do {
        size_t written;
        error = vozidu_encoder_finish(encoder.get(), out_buffer.get(), IO_CHUNK, &written);
        status = sink.put(out_buffer.get(), written);
        if (status != RUN_OK) return fail(out, status);
    } while (error == VOZIDU_OUTPUT_FULL);
    if (error != VOZIDU_OK) return fail(out, from_api(error));
    status = output_finish(out, true);
    if (status != RUN_OK) return status;
    counters->bytes_in = bytes_in;
    counters->bytes_out = sink.count;
    counters->header_size = static_cast<uint32_t>(header_size(settings));
    return RUN_OK;
}

RunStatus decode_file(InputFile& in, OutputFile& out, CodecSettings* settings, RunCounters* counters,
                      int threads) {
    vozidu_decoder* raw = nullptr;
    if (vozidu_decoder_create(&raw) != VOZIDU_OK) return fail(out, RUN_NO_MEMORY);
    DecoderHandle decoder(raw);
    vozidu_decoder_size_hint(decoder.get(), in.size);
    if (vozidu_decoder_set_threads(decoder.get(), threads) != VOZIDU_OK) return fail(out, RUN_BAD_ARGUMENT);

    const Buffer in_buffer = allocate_buffer(), out_buffer = allocate_buffer();
    if (!in_buffer || !out_buffer) return fail(out, RUN_NO_MEMORY);
    Sink sink{out};
    uint64_t bytes_in = 0;  // stream bytes up to the end of the final block
    RunStatus status = RUN_OK;
    vozidu_error error = VOZIDU_OK;
    while (status == RUN_OK && error == VOZIDU_OK && !vozidu_decoder_done(decoder.get())) {
        size_t got;
        status = read_chunk(in.file, in_buffer.get(), IO_CHUNK, &got);
        if (status != RUN_OK || got == 0) break;
        size_t done = 0;
        do {
            size_t used, written;
            error = vozidu_decoder_decompress(decoder.get(), in_buffer.get() + done, got - done, &used,
                                              out_buffer.get(), IO_CHUNK, &written);
            done += used;
            // Bytes decoded before a fault are kept.
            status = sink.put(out_buffer.get(), written);
        } while (status == RUN_OK && error == VOZIDU_OUTPUT_FULL);
        bytes_in += done;
    }
    // The end of the input, or a fault: hand out what is left and learn
    // whether the stream was complete.
    while (status == RUN_OK && (error == VOZIDU_OK || error == VOZIDU_OUTPUT_FULL)) {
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
    if (status == RUN_OK) status = from_api(error);
    // A damaged or truncated stream still leaves what was decoded before the
    // fault; a run that decoded nothing leaves an existing output as it was.
    const bool keep = status == RUN_OK || ((status == RUN_TRUNCATED || status == RUN_DAMAGED) && sink.count > 0);
    const RunStatus closed = output_finish(out, keep);
    if (status != RUN_OK) return status;
    if (closed != RUN_OK) return closed;
    counters->bytes_in = bytes_in;
    counters->bytes_out = sink.count;
    counters->header_size = static_cast<uint32_t>(header_size(*settings));
    return RUN_OK;
}

}  // namespace vozidu
