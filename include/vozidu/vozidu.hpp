// A thin C++17 layer over vozidu.h: owning handles for the library's
// objects, and one-shot coding into growing vectors. Errors come back as
// vozidu_error values, as in the C interface; nothing here throws except
// std::bad_alloc from the vectors.
#ifndef VOZIDU_VOZIDU_HPP
#define VOZIDU_VOZIDU_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vozidu/vozidu.h"

namespace vozidu {

struct EncoderDeleter {
    void operator()(vozidu_encoder* e) const noexcept { vozidu_encoder_destroy(e); }
};
struct DecoderDeleter {
    void operator()(vozidu_decoder* d) const noexcept { vozidu_decoder_destroy(d); }
};
struct CounterDeleter {
    void operator()(vozidu_counter* c) const noexcept { vozidu_counter_destroy(c); }
};
struct ReaderDeleter {
    void operator()(vozidu_reader* r) const noexcept { vozidu_reader_destroy(r); }
};

// Owning handles; create them with the C functions and .reset() the result.
using EncoderHandle = std::unique_ptr<vozidu_encoder, EncoderDeleter>;
using DecoderHandle = std::unique_ptr<vozidu_decoder, DecoderDeleter>;
using CounterHandle = std::unique_ptr<vozidu_counter, CounterDeleter>;
using ReaderHandle = std::unique_ptr<vozidu_reader, ReaderDeleter>;

// Compresses data[0..size) with `settings` (null: the defaults) into *out,
// which is resized to the stream. Returns what vozidu_encode returns; *out
// is empty on failure.
inline vozidu_error encode_to_vector(const vozidu_settings* settings, const void* data, size_t size,
                                     std::vector<uint8_t>* out) {
    out->resize(vozidu_encode_bound(size, settings));
    size_t written = 0;
    const vozidu_error error = vozidu_encode(settings, data, size, out->data(), out->size(), &written);
    out->resize(error == VOZIDU_OK ? written : 0);
    return error;
}

// Restores the file in[0..size), a bare stream or a file as vzip writes it,
// into *out, which grows as the data come (a stream holds no length of its
// data). As vozidu_decode_framed: every trailer is verified, and bytes after
// a member without a trailer are refused. Returns VOZIDU_OK, or the
// reader's error with *out holding the bytes restored before the fault.
inline vozidu_error decode_to_vector(const void* in, size_t size, std::vector<uint8_t>* out) {
    out->clear();
    vozidu_reader* raw = nullptr;
    vozidu_error error = vozidu_reader_create(&raw);
    if (error != VOZIDU_OK) return error;
    const ReaderHandle reader(raw);
    vozidu_reader_set_strict(reader.get(), 1);
    vozidu_reader_size_hint(reader.get(), size);
    const uint8_t* src = static_cast<const uint8_t*>(in);
    size_t taken = 0;
    bool input_done = false;
    for (;;) {
        // At least 64 KiB of room, doubling with the data.
        const size_t start = out->size();
        out->resize(start + (start < 65536 ? 65536 : start));
        size_t used = 0, written = 0;
        if (!input_done) {
            error = vozidu_reader_decompress(reader.get(), src + taken, size - taken, &used, out->data() + start,
                                             out->size() - start, &written);
            taken += used;
            // A reader that stopped at trailing data leaves the rest untaken.
            input_done = error == VOZIDU_OK;
        }
        if (input_done) {
            size_t tail = 0;
            error = vozidu_reader_finish(reader.get(), out->data() + start + written, out->size() - start - written,
                                         &tail);
            written += tail;
        }
        out->resize(start + written);
        if (error != VOZIDU_OUTPUT_FULL) return error;
    }
}

}  // namespace vozidu

#endif  // VOZIDU_VOZIDU_HPP
