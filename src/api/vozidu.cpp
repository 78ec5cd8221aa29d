// The public C interface over the memory codec. The cores want a whole
// block's worth of free output space before they code a block; when the
// caller's output piece has less room left, a block goes through a small
// staging buffer in the object and is handed out from there.
#include "vozidu/vozidu.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "api/blocks.h"
#include "common/machine.h"
#include "model/symbol_order.h"
#include "stream/decoder.h"
#include "stream/encoder.h"
#include "stream/parallel_encoder.h"
#include "stream/read_ahead.h"
#include "stream/thread_plan.h"

using namespace vozidu;

namespace {

vozidu_error to_api(Status status) {
    switch (status) {
        case STATUS_OK: return VOZIDU_OK;
        case STATUS_UNKNOWN_FORMAT: return VOZIDU_UNKNOWN_FORMAT;
        case STATUS_TRUNCATED: return VOZIDU_TRUNCATED;
        case STATUS_DAMAGED: return VOZIDU_DAMAGED;
        case STATUS_NO_MEMORY: return VOZIDU_NO_MEMORY;
        case STATUS_BAD_ARGUMENT: return VOZIDU_BAD_ARGUMENT;
    }
    return VOZIDU_BAD_ARGUMENT;
}

// How a threaded encoder's call ended, in the interface's words.
vozidu_error to_api(ParallelEncoder& p, ParallelProgress progress) {
    switch (progress) {
        case ParallelProgress::done: return VOZIDU_OK;
        case ParallelProgress::output_full: return VOZIDU_OUTPUT_FULL;
        case ParallelProgress::failed: break;
    }
    return to_api(parallel_status(p));
}

// Converts caller settings (null: defaults). False when a field is out of
// range, including values that do not fit the stream's byte fields.
bool to_core(const vozidu_settings* in, CodecSettings* out) {
    vozidu_settings defaults;
    if (in == nullptr) {
        vozidu_settings_default(&defaults);
        in = &defaults;
    }
    if (in->context_length < 0 || in->context_length > MAX_CONTEXT_LENGTH || in->match_mode < 0 ||
        in->match_mode > MAX_MATCH_MODE || (in->passes != 1 && in->passes != 2)) {
        return false;
    }
    out->context_length = static_cast<uint8_t>(in->context_length);
    out->match_mode = static_cast<uint8_t>(in->match_mode);
    out->passes = static_cast<uint8_t>(in->passes);
    return true;
}

// Bytes produced by a core but not yet handed to the caller.
struct Staged {
    size_t start = 0;
    size_t end = 0;
    bool empty() const { return start == end; }
};

// Moves staged bytes into out[*written..capacity).
void hand_out(const uint8_t* stage, Staged& staged, uint8_t* out, size_t capacity, size_t* written) {
    const size_t n = std::min(staged.end - staged.start, capacity - *written);
    if (n == 0) return;
    std::memcpy(out + *written, stage + staged.start, n);
    staged.start += n;
    *written += n;
}

// Buffers of a streaming call: `in` may be null only when in_size is 0, and
// `out` only when out_capacity is 0.
bool buffers_ok(const void* in, size_t in_size, const size_t* in_used, const void* out, size_t out_capacity,
                const size_t* out_written) {
    return in_used != nullptr && out_written != nullptr && (in != nullptr || in_size == 0) &&
           (out != nullptr || out_capacity == 0);
}

// The staging buffer holds the stream header, one block, or the final block.
constexpr size_t ENCODER_STAGE_SIZE = std::max(ENCODE_FINISH_SPACE, MAX_HEADER_SIZE);

}  // namespace

struct vozidu_counter {
    SymbolCounter counter;
};

struct vozidu_encoder {
    Encoder* core = nullptr;  // null for a block file's encoder
    BlockWriter* blocks = nullptr;  // a block file's writer, which codes the blocks
    unsigned threads = 1;   // 1: the core codes in the caller's thread
    unsigned threads_asked = 1;  // as given to vozidu_encoder_set_threads (0: one per core)
    uint64_t memory_limit = 0;  // bound on the threads' memory; 0 for none
    ParallelEncoder* parallel = nullptr;  // with more threads, made at the first input
    bool fed = false;       // a call to compress has been made
    uint64_t size_hint = UINT64_MAX;  // the caller's hint of the input size; unknown by default
    bool finished = false;  // the final block has been made
    Staged staged;
    uint8_t stage[ENCODER_STAGE_SIZE];
};

struct vozidu_decoder {
    Decoder* core = nullptr;
    DecoderPlan plan{false, false};  // from the thread count: one thread by default
    ReadAhead* ahead = nullptr;   // when the plan reads ahead, made at the first input of a large stream
    bool fed = false;             // a call to decompress has been made
    uint64_t size_hint = UINT64_MAX;  // the caller's hint of the stream size; unknown by default
    vozidu_error fault = VOZIDU_OK;  // returned once the staged bytes are out
    Staged staged;
    uint8_t stage[DECODE_BLOCK_SPACE];
};

extern "C" {

const char* vozidu_error_name(vozidu_error error) {
    switch (error) {
        case VOZIDU_OK: return "ok";
        case VOZIDU_OUTPUT_FULL: return "output buffer full";
        case VOZIDU_TRUNCATED: return "truncated stream";
        case VOZIDU_DAMAGED: return "damaged stream";
        case VOZIDU_UNKNOWN_FORMAT: return "unknown stream format";
        case VOZIDU_NO_MEMORY: return "out of memory";
        case VOZIDU_BAD_ARGUMENT: return "bad argument";
        case VOZIDU_CHECK_FAILED: return "check failed";
    }
    return "unknown error";
}

vozidu_error vozidu_settings_check(const vozidu_settings* settings) {
    CodecSettings core;
    return settings != nullptr && to_core(settings, &core) ? VOZIDU_OK : VOZIDU_BAD_ARGUMENT;
}

size_t vozidu_encode_bound(size_t input_size, const vozidu_settings* settings) {
    CodecSettings core;
    if (!to_core(settings, &core)) return 0;
    // Coded blocks stand for at least 128 bytes in at most 127, so only
    // stored blocks (at least 72 bytes behind a 1-byte header) and the final
    // block (3 bytes of header) make a stream longer than its data.
    const size_t fixed = header_size(core) + FINAL_BLOCK_HEADER_SIZE;
    const size_t stored_headers = input_size / MIN_BLOCK_BYTES;
    if (input_size > SIZE_MAX - fixed - stored_headers) return 0;
    return input_size + stored_headers + fixed;
}

// ---- Symbol order

vozidu_error vozidu_counter_create(vozidu_counter** counter) {
    if (counter == nullptr) return VOZIDU_BAD_ARGUMENT;
    *counter = new (std::nothrow) vozidu_counter;
    return *counter != nullptr ? VOZIDU_OK : VOZIDU_NO_MEMORY;
}

vozidu_error vozidu_counter_add(vozidu_counter* counter, const void* data, size_t size) {
    if (counter == nullptr || (data == nullptr && size != 0)) return VOZIDU_BAD_ARGUMENT;
    if (size != 0) symbol_count(counter->counter, static_cast<const uint8_t*>(data), size);
    return VOZIDU_OK;
}

vozidu_error vozidu_counter_order(const vozidu_counter* counter, uint8_t order[256]) {
    if (counter == nullptr || order == nullptr) return VOZIDU_BAD_ARGUMENT;
    const SymbolOrder result = symbol_order_of(counter->counter);
    std::memcpy(order, result.bytes, SYMBOL_ORDER_SIZE);
    return VOZIDU_OK;
}

void vozidu_counter_destroy(vozidu_counter* counter) { delete counter; }

vozidu_error vozidu_count_order(const void* data, size_t size, uint8_t order[256]) {
    if (order == nullptr || (data == nullptr && size != 0)) return VOZIDU_BAD_ARGUMENT;
    vozidu_counter counter;
    vozidu_counter_add(&counter, data, size);
    return vozidu_counter_order(&counter, order);
}

// ---- Streaming encoder

vozidu_error vozidu_encoder_create(const vozidu_settings* settings, const uint8_t* order,
                                   vozidu_encoder** encoder) {
    if (encoder == nullptr) return VOZIDU_BAD_ARGUMENT;
    *encoder = nullptr;
    CodecSettings core;
    if (!to_core(settings, &core)) return VOZIDU_BAD_ARGUMENT;
    SymbolOrder symbol_order;
    if (core.passes == 2) {
        if (order == nullptr || !order_is_permutation(order)) return VOZIDU_BAD_ARGUMENT;
        std::memcpy(symbol_order.bytes, order, SYMBOL_ORDER_SIZE);
    }
    vozidu_encoder* e = new (std::nothrow) vozidu_encoder;
    if (e == nullptr) return VOZIDU_NO_MEMORY;
    e->core = encoder_create();
    if (e->core == nullptr) {
        delete e;
        return VOZIDU_NO_MEMORY;
    }
    const Status status = encoder_start(*e->core, core, &symbol_order, e->stage, &e->staged.end);
    if (status != STATUS_OK) {
        vozidu_encoder_destroy(e);
        return to_api(status);
    }
    *encoder = e;
    return VOZIDU_OK;
}

vozidu_error vozidu_encoder_create_blocks(const vozidu_settings* settings, uint64_t block_size,
                                          vozidu_encoder** encoder) {
    if (encoder == nullptr) return VOZIDU_BAD_ARGUMENT;
    *encoder = nullptr;
    CodecSettings core;
    if (!to_core(settings, &core) || block_size < VOZIDU_MIN_BLOCK_SIZE || block_size > VOZIDU_MAX_BLOCK_SIZE) {
        return VOZIDU_BAD_ARGUMENT;
    }
    vozidu_settings checked;
    vozidu_settings_default(&checked);
    if (settings != nullptr) checked = *settings;
    vozidu_encoder* e = new (std::nothrow) vozidu_encoder;
    if (e == nullptr) return VOZIDU_NO_MEMORY;
    e->blocks = block_writer_create(checked, block_size);
    if (e->blocks == nullptr) {
        delete e;
        return VOZIDU_NO_MEMORY;
    }
    *encoder = e;
    return VOZIDU_OK;
}

vozidu_error vozidu_encoder_size_hint(vozidu_encoder* e, uint64_t input_size) {
    if (e == nullptr) return VOZIDU_BAD_ARGUMENT;
    if (e->core != nullptr) encoder_size_hint(*e->core, input_size);
    e->size_hint = input_size;
    return VOZIDU_OK;
}

vozidu_error vozidu_encoder_set_threads(vozidu_encoder* e, int threads) {
    if (e == nullptr || threads < 0 || e->fed || e->finished) return VOZIDU_BAD_ARGUMENT;
    // A block file's encoder has no core: its blocks plan their own threads.
    e->threads = e->core != nullptr ? encoder_thread_count(e->core->settings, static_cast<unsigned>(threads))
                                    : thread_count(static_cast<unsigned>(threads));
    e->threads_asked = static_cast<unsigned>(threads);
    return VOZIDU_OK;
}

size_t vozidu_encoder_memory(const vozidu_settings* settings, int threads) {
    CodecSettings core;
    if (threads < 0 || !to_core(settings, &core)) return 0;
    return encoder_memory(core, encoder_thread_count(core, static_cast<unsigned>(threads)));
}

vozidu_error vozidu_encoder_set_memory_limit(vozidu_encoder* e, uint64_t memory_limit) {
    if (e == nullptr || e->fed || e->finished) return VOZIDU_BAD_ARGUMENT;
    e->memory_limit = memory_limit;
    return VOZIDU_OK;
}

size_t vozidu_encoder_memory_within(const vozidu_settings* settings, int threads, uint64_t memory_limit) {
    CodecSettings core;
    if (threads < 0 || !to_core(settings, &core)) return 0;
    return planned_encoder_memory(core, encoder_thread_count(core, static_cast<unsigned>(threads)), memory_limit);
}

uint64_t vozidu_usable_memory(void) { return usable_memory(); }

vozidu_error vozidu_encoder_compress(vozidu_encoder* e, const void* in, size_t in_size, size_t* in_used,
                                     void* out, size_t out_capacity, size_t* out_written) {
    if (e == nullptr || !buffers_ok(in, in_size, in_used, out, out_capacity, out_written)) {
        return VOZIDU_BAD_ARGUMENT;
    }
    *in_used = 0;
    *out_written = 0;
    if (e->finished) return VOZIDU_BAD_ARGUMENT;
    const uint8_t* src = static_cast<const uint8_t*>(in);
    uint8_t* dst = static_cast<uint8_t*>(out);
    if (e->blocks != nullptr) {
        e->fed = true;
        block_writer_configure(*e->blocks, e->threads_asked, e->memory_limit, e->size_hint);
        return block_writer_compress(*e->blocks, src, in_size, in_used, dst, out_capacity, out_written);
    }
    if (!e->fed) {
        e->fed = true;
        ParallelOptions options;
        if (parallel_options_for(e->core->settings, e->threads, e->memory_limit, e->size_hint, &options)) {
            e->parallel = parallel_create(*e->core, options);
            if (e->parallel == nullptr) return VOZIDU_NO_MEMORY;
        }
    }
    if (e->parallel != nullptr) {
        // The stream header, staged when the encoder was made, goes first.
        hand_out(e->stage, e->staged, dst, out_capacity, out_written);
        if (!e->staged.empty()) return VOZIDU_OUTPUT_FULL;
        return to_api(*e->parallel,
                      parallel_compress(*e->parallel, src, in_size, in_used, dst, out_capacity, out_written));
    }
    for (;;) {
        hand_out(e->stage, e->staged, dst, out_capacity, out_written);
        if (!e->staged.empty()) return VOZIDU_OUTPUT_FULL;
        if (*in_used == in_size) return VOZIDU_OK;
        if (out_capacity - *out_written >= ENCODE_BLOCK_SPACE) {
            // Blocks go straight into the caller's output; the core stops
            // when less than a block's room is left.
            *in_used += encode_bytes(*e->core, src + *in_used, in_size - *in_used, dst, out_capacity,
                                     out_written);
        } else {
            // The staging buffer holds exactly one block's room, so this
            // codes input until one block is made or the input runs out.
            e->staged = Staged{};
            *in_used += encode_bytes(*e->core, src + *in_used, in_size - *in_used, e->stage,
                                     ENCODE_BLOCK_SPACE, &e->staged.end);
        }
    }
}

vozidu_error vozidu_encoder_finish(vozidu_encoder* e, void* out, size_t out_capacity, size_t* out_written) {
    if (e == nullptr || out_written == nullptr || (out == nullptr && out_capacity != 0)) {
        return VOZIDU_BAD_ARGUMENT;
    }
    *out_written = 0;
    uint8_t* dst = static_cast<uint8_t*>(out);
    if (e->blocks != nullptr) {
        e->fed = true;
        block_writer_configure(*e->blocks, e->threads_asked, e->memory_limit, e->size_hint);
        return block_writer_finish(*e->blocks, dst, out_capacity, out_written);
    }
    hand_out(e->stage, e->staged, dst, out_capacity, out_written);
    if (!e->staged.empty()) return VOZIDU_OUTPUT_FULL;
    if (!e->finished) {
        if (e->parallel != nullptr) {
            const vozidu_error error =
                to_api(*e->parallel, parallel_finish(*e->parallel, dst, out_capacity, out_written));
            if (error != VOZIDU_OK) return error;
        }
        // The bytes the core holds back for the match predictions, coded as
        // in vozidu_encoder_compress.
        for (bool held_coded = false; !held_coded;) {
            if (out_capacity - *out_written >= ENCODE_BLOCK_SPACE) {
                held_coded = encode_held(*e->core, dst, out_capacity, out_written);
            } else {
                e->staged = Staged{};
                held_coded = encode_held(*e->core, e->stage, ENCODE_BLOCK_SPACE, &e->staged.end);
            }
            hand_out(e->stage, e->staged, dst, out_capacity, out_written);
            if (!e->staged.empty()) return VOZIDU_OUTPUT_FULL;
        }
        e->finished = true;
        if (out_capacity - *out_written >= ENCODE_FINISH_SPACE) {
            *out_written += encode_finish(*e->core, dst + *out_written);
            return VOZIDU_OK;
        }
        e->staged = Staged{0, encode_finish(*e->core, e->stage)};
        hand_out(e->stage, e->staged, dst, out_capacity, out_written);
    }
    return e->staged.empty() ? VOZIDU_OK : VOZIDU_OUTPUT_FULL;
}

void vozidu_encoder_destroy(vozidu_encoder* e) {
    if (e == nullptr) return;
    block_writer_destroy(e->blocks);
    parallel_destroy(e->parallel);
    encoder_destroy(e->core);
    delete e;
}

// ---- Streaming decoder

vozidu_error vozidu_decoder_create(vozidu_decoder** decoder) {
    if (decoder == nullptr) return VOZIDU_BAD_ARGUMENT;
    *decoder = nullptr;
    vozidu_decoder* d = new (std::nothrow) vozidu_decoder;
    if (d == nullptr) return VOZIDU_NO_MEMORY;
    d->core = decoder_create();
    if (d->core == nullptr) {
        delete d;
        return VOZIDU_NO_MEMORY;
    }
    *decoder = d;
    return VOZIDU_OK;
}

vozidu_error vozidu_decoder_size_hint(vozidu_decoder* d, uint64_t stream_size) {
    if (d == nullptr) return VOZIDU_BAD_ARGUMENT;
    decoder_size_hint(*d->core, stream_size);
    d->size_hint = stream_size;
    return VOZIDU_OK;
}

vozidu_error vozidu_decoder_set_threads(vozidu_decoder* d, int threads) {
    if (d == nullptr || threads < 0 || d->fed) return VOZIDU_BAD_ARGUMENT;
    d->plan = plan_decoder(static_cast<unsigned>(threads));
    decoder_allow_sort_helper(*d->core, d->plan.sort_helper);
    return VOZIDU_OK;
}

namespace {

// The core's decode_bytes, through the read-ahead thread when there is one.
Status decode_core(vozidu_decoder* d, const uint8_t* in, size_t size, size_t* used, uint8_t* out,
                   size_t capacity, size_t* length) {
    if (d->ahead != nullptr) return read_ahead_decode(*d->ahead, in, size, used, out, capacity, length);
    return decode_bytes(*d->core, in, size, used, out, capacity, length);
}

bool records_pending(const vozidu_decoder* d) { return d->ahead != nullptr && read_ahead_pending(*d->ahead); }

}  // namespace

vozidu_error vozidu_decoder_decompress(vozidu_decoder* d, const void* in, size_t in_size, size_t* in_used,
                                       void* out, size_t out_capacity, size_t* out_written) {
    if (d == nullptr || !buffers_ok(in, in_size, in_used, out, out_capacity, out_written)) {
        return VOZIDU_BAD_ARGUMENT;
    }
    *in_used = 0;
    *out_written = 0;
    const uint8_t* src = static_cast<const uint8_t*>(in);
    uint8_t* dst = static_cast<uint8_t*>(out);
    if (!d->fed) {
        d->fed = true;
        if (read_ahead_starts(d->plan, d->size_hint)) {
            d->ahead = read_ahead_create(d->core);
            if (d->ahead == nullptr) return VOZIDU_NO_MEMORY;
        }
    }
    for (;;) {
        hand_out(d->stage, d->staged, dst, out_capacity, out_written);
        if (!d->staged.empty()) return VOZIDU_OUTPUT_FULL;
        if (d->fault != VOZIDU_OK) return d->fault;
        if (decoder_done(*d->core) || (*in_used == in_size && !records_pending(d))) return VOZIDU_OK;
        size_t used = 0;
        Status status;
        if (out_capacity - *out_written >= DECODE_BLOCK_SPACE) {
            // Any block fits, so the core goes on until the input runs out,
            // the stream ends, or less than a block's room is left.
            status = decode_core(d, src + *in_used, in_size - *in_used, &used, dst, out_capacity, out_written);
        } else {
            // An empty staging buffer has room for any block, so the core
            // always takes input here.
            d->staged = Staged{};
            status = decode_core(d, src + *in_used, in_size - *in_used, &used, d->stage, DECODE_BLOCK_SPACE,
                                 &d->staged.end);
        }
        *in_used += used;
        d->fault = to_api(status);
    }
}

vozidu_error vozidu_decoder_finish(vozidu_decoder* d, void* out, size_t out_capacity, size_t* out_written) {
    if (d == nullptr || out_written == nullptr || (out == nullptr && out_capacity != 0)) {
        return VOZIDU_BAD_ARGUMENT;
    }
    *out_written = 0;
    if (records_pending(d)) {
        // Input read ahead still waits to be decoded.
        size_t used;
        const vozidu_error error = vozidu_decoder_decompress(d, nullptr, 0, &used, out, out_capacity, out_written);
        if (error != VOZIDU_OK) return error;
    }
    hand_out(d->stage, d->staged, static_cast<uint8_t*>(out), out_capacity, out_written);
    if (!d->staged.empty()) return VOZIDU_OUTPUT_FULL;
    if (d->fault != VOZIDU_OK) return d->fault;
    return to_api(decoder_finish(*d->core));
}

int vozidu_decoder_done(const vozidu_decoder* d) { return d != nullptr && decoder_done(*d->core); }

vozidu_error vozidu_decoder_settings(const vozidu_decoder* d, vozidu_settings* settings) {
    if (d == nullptr || settings == nullptr) return VOZIDU_BAD_ARGUMENT;
    if (d->core->phase == DECODE_HEADER) return VOZIDU_TRUNCATED;
    // Only the header test fails with this status; any other fault came
    // after the settings were read.
    if (d->core->phase == DECODE_FAILED && d->core->error == STATUS_UNKNOWN_FORMAT) {
        return VOZIDU_UNKNOWN_FORMAT;
    }
    settings->context_length = d->core->settings.context_length;
    settings->match_mode = d->core->settings.match_mode;
    settings->passes = d->core->settings.passes;
    return VOZIDU_OK;
}

void vozidu_decoder_destroy(vozidu_decoder* d) {
    if (d == nullptr) return;
    read_ahead_destroy(d->ahead);
    decoder_destroy(d->core);
    delete d;
}

// ---- One-shot coding

vozidu_error vozidu_encode(const vozidu_settings* settings, const void* in, size_t in_size, void* out,
                           size_t out_capacity, size_t* out_size) {
    return vozidu_encode_threads(settings, 1, in, in_size, out, out_capacity, out_size);
}

vozidu_error vozidu_encode_threads(const vozidu_settings* settings, int threads, const void* in, size_t in_size,
                                   void* out, size_t out_capacity, size_t* out_size) {
    if (out_size == nullptr) return VOZIDU_BAD_ARGUMENT;
    *out_size = 0;
    if ((in == nullptr && in_size != 0) || (out == nullptr && out_capacity != 0)) return VOZIDU_BAD_ARGUMENT;
    CodecSettings core;
    if (!to_core(settings, &core) || threads < 0) return VOZIDU_BAD_ARGUMENT;
    uint8_t order[256];
    if (core.passes == 2) vozidu_count_order(in, in_size, order);
    vozidu_encoder* e;
    vozidu_error error = vozidu_encoder_create(settings, order, &e);
    if (error != VOZIDU_OK) return error;
    vozidu_encoder_size_hint(e, in_size);
    vozidu_encoder_set_threads(e, threads);
    uint8_t* dst = static_cast<uint8_t*>(out);
    size_t used;
    error = vozidu_encoder_compress(e, in, in_size, &used, dst, out_capacity, out_size);
    if (error == VOZIDU_OK) {
        size_t tail;
        error = vozidu_encoder_finish(e, dst + *out_size, out_capacity - *out_size, &tail);
        *out_size += tail;
    }
    vozidu_encoder_destroy(e);
    return error;
}

vozidu_error vozidu_decode(const void* in, size_t in_size, void* out, size_t out_capacity, size_t* out_size) {
    if (out_size == nullptr) return VOZIDU_BAD_ARGUMENT;
    *out_size = 0;
    if ((in == nullptr && in_size != 0) || (out == nullptr && out_capacity != 0)) return VOZIDU_BAD_ARGUMENT;
    vozidu_decoder* d;
    vozidu_error error = vozidu_decoder_create(&d);
    if (error != VOZIDU_OK) return error;
    vozidu_decoder_size_hint(d, in_size);
    uint8_t* dst = static_cast<uint8_t*>(out);
    size_t used;
    error = vozidu_decoder_decompress(d, in, in_size, &used, dst, out_capacity, out_size);
    if (error == VOZIDU_OK) {
        size_t tail;
        error = vozidu_decoder_finish(d, dst + *out_size, out_capacity - *out_size, &tail);
        *out_size += tail;
    }
    vozidu_decoder_destroy(d);
    return error;
}

}  // extern "C"
