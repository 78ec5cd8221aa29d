// vozidu._vozidu: the codec library's C interface as a Python extension.
//
// compress() and decompress() code whole buffers; Compressor and
// Decompressor code a stream in pieces, with the methods and attributes of
// the standard library's bz2 and lzma objects; _FileReader restores whole
// files for the package's file objects. Settings come from a level (1 to
// 9, vzip's levels from the library's table), which the keywords context,
// match and passes override. What is written is framed as vzip frames it,
// the stream and its trailer, unless check is false; what is read is
// verified against its trailer where it has one. Input is untrusted: every
// outcome of bad data is an exception. Every coding call works on plain
// memory with the GIL released, so other Python threads run meanwhile;
// each object carries a lock so that two threads calling one object take
// turns. Library errors become vozidu.Error subclasses; those of bad data
// are also OSErrors, as bz2's are.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vozidu/vozidu.h"

// The package's version, the project's own, given by setup.py.
#ifndef VOZIDU_PACKAGE_VERSION
#error "VOZIDU_PACKAGE_VERSION is set by python/setup.py"
#endif

namespace {

// The library's default level as text, for the signatures in the
// docstrings (which must hold the value itself).
#define VOZIDU_PY_TEXT(value) #value
#define VOZIDU_PY_VALUE_TEXT(value) VOZIDU_PY_TEXT(value)
#define DEFAULT_LEVEL_TEXT VOZIDU_PY_VALUE_TEXT(VOZIDU_DEFAULT_LEVEL)

// ---- Errors

// One exception class per library error that a caller can meet; set up by
// module_exec and held for the life of the process.
PyObject* error_base = nullptr;        // vozidu.Error
PyObject* truncated_error = nullptr;   // also an EOFError
PyObject* damaged_error = nullptr;
PyObject* unknown_format_error = nullptr;
PyObject* no_memory_error = nullptr;   // also a MemoryError
PyObject* bad_argument_error = nullptr;  // also a ValueError
PyObject* check_error = nullptr;         // a DamagedError

// Raises the exception of `error` (any value) with the library's name for
// it as the message. Returns null, for the caller to return.
PyObject* raise_error(vozidu_error error) {
    PyObject* type = error_base;
    switch (error) {
        case VOZIDU_TRUNCATED: type = truncated_error; break;
        case VOZIDU_DAMAGED: type = damaged_error; break;
        case VOZIDU_UNKNOWN_FORMAT: type = unknown_format_error; break;
        case VOZIDU_NO_MEMORY: type = no_memory_error; break;
        case VOZIDU_BAD_ARGUMENT: type = bad_argument_error; break;
        case VOZIDU_CHECK_FAILED: type = check_error; break;
        default: break;
    }
    PyErr_SetString(type, vozidu_error_name(error));
    return nullptr;
}

// Trailing bytes (neither a member nor zero padding) after members that
// were all checked by their trailers are no part of the file and are
// ignored, as bz2 ignores what follows its streams. After a member without
// a trailer they may be the rest of a damaged stream that seemed to end
// early, a trailer whose magic is damaged, or a zeroed end (the reader
// takes no zeros as padding there), so there they are refused.
bool unchecked_trailing(const vozidu_reader_info& info) {
    return info.trailing != 0 && info.checked < info.members;
}

// Raises the DamagedError of unchecked_trailing. Returns null.
PyObject* raise_unchecked_trailing() {
    PyErr_SetString(damaged_error,
                    "bytes that begin neither a stream nor a trailer follow a stream without a trailer: "
                    "the file is damaged, or has bytes that are no part of it");
    return nullptr;
}

// ---- Growing output buffer

// Bytes produced by a coding loop. It is filled with the GIL released, so
// it is plain malloc memory and becomes a bytes object only at the end.
// Invariant: size <= capacity; data is null exactly when capacity is 0.
struct Output {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
};

// Makes room for at least `wanted` more bytes after out->size, at least
// doubling the capacity so that a long loop copies each byte a bounded
// number of times. False when memory runs out or the size overflows (the
// buffer is then unchanged).
bool output_reserve(Output* out, size_t wanted) {
    if (out->capacity - out->size >= wanted) return true;
    if (wanted > SIZE_MAX / 2 - out->size) return false;
    const size_t capacity = std::max(out->size + wanted, out->capacity * 2);
    void* grown = std::realloc(out->data, capacity);
    if (grown == nullptr) return false;
    out->data = static_cast<uint8_t*>(grown);
    out->capacity = capacity;
    return true;
}

void output_free(Output* out) {
    std::free(out->data);
    *out = Output{};
}

// The bytes of `out` as a bytes object (null with an exception set when
// that fails); the buffer is released either way.
PyObject* output_to_bytes(Output* out) {
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out->data),
                                                static_cast<Py_ssize_t>(out->size));
    output_free(out);
    return bytes;
}

// The result of a coding call: the bytes of `out` for VOZIDU_OK, else null
// with the exception of `error` set. The buffer is released either way.
PyObject* output_result(vozidu_error error, Output* out) {
    if (error == VOZIDU_OK) return output_to_bytes(out);
    output_free(out);
    return raise_error(error);
}

// Room a coding loop asks for on each round: enough for the library to code
// whole blocks straight into the buffer rather than through its staging.
constexpr size_t OUTPUT_STEP = 64 * 1024;

// ---- Object locks

// Takes `lock`, giving up the GIL while waiting so that the holder (which
// may need the GIL to finish) can go on.
void lock_object(PyThread_type_lock lock) {
    if (PyThread_acquire_lock(lock, NOWAIT_LOCK)) return;
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(lock, WAIT_LOCK);
    Py_END_ALLOW_THREADS
}

// ---- Settings

// The range of threads, as vzip's -T has it.
constexpr int THREADS_LOW = 0, THREADS_HIGH = 256;

// Reads the argument `name` (untrusted: any object, or null when not given)
// into *value, which keeps its value for null or None. Returns false with
// TypeError set for what is not an integer, or BadArgumentError (a
// ValueError) naming the range for an integer outside low..high.
bool int_argument(PyObject* object, const char* name, int low, int high, int* value) {
    if (object == nullptr || object == Py_None) return true;
    PyObject* index = PyNumber_Index(object);
    if (index == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s must be an integer, not %.100s", name, Py_TYPE(object)->tp_name);
        return false;
    }
    int overflow = 0;
    const long n = PyLong_AsLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (n == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || n < low || n > high) {
        PyErr_Format(bad_argument_error, "%s must be %d to %d, not %R", name, low, high, object);
        return false;
    }
    *value = static_cast<int>(n);
    return true;
}

// The arguments that choose a stream's settings and the encoder's threads,
// as given (null where not given).
struct SettingArguments {
    PyObject* level = nullptr;
    PyObject* context = nullptr;
    PyObject* match = nullptr;
    PyObject* passes = nullptr;
    PyObject* threads = nullptr;
};

// The level's settings for an input of `input_size` bytes
// (VOZIDU_SIZE_UNKNOWN when it is not known ahead, as for a Compressor),
// with context, match and passes put over them where given (not None), as
// vzip's --context, --match and --passes override its level; the thread
// count in *threads (default 1). False with an exception set when an
// argument is refused.
bool make_settings(const SettingArguments& arguments, uint64_t input_size, vozidu_settings* settings,
                   int* threads) {
    int level = VOZIDU_DEFAULT_LEVEL;
    *threads = 1;
    if (!int_argument(arguments.level, "level", VOZIDU_MIN_LEVEL, VOZIDU_MAX_LEVEL, &level) ||
        !int_argument(arguments.threads, "threads", THREADS_LOW, THREADS_HIGH, threads)) {
        return false;
    }
    const vozidu_error error = vozidu_settings_level_sized(settings, level, input_size);
    if (error != VOZIDU_OK) {
        raise_error(error);
        return false;
    }
    return int_argument(arguments.context, "context", 0, 6, &settings->context_length) &&
           int_argument(arguments.match, "match", 0, 5, &settings->match_mode) &&
           int_argument(arguments.passes, "passes", 1, 2, &settings->passes);
}

// Reads the argument block_size (untrusted; null or None: one stream, 0)
// into *block_size. With blocks the file carries its own checks, so
// `check` must be true. False with an exception set when refused.
bool block_size_argument(PyObject* object, bool check, uint64_t* block_size) {
    *block_size = 0;
    if (object == nullptr || object == Py_None) return true;
    int size = 0;
    if (!int_argument(object, "block_size", VOZIDU_MIN_BLOCK_SIZE, VOZIDU_MAX_BLOCK_SIZE, &size)) return false;
    if (!check) {
        PyErr_SetString(bad_argument_error, "check=False cannot be used with block_size: blocks carry their checks");
        return false;
    }
    *block_size = static_cast<uint64_t>(size);
    return true;
}

// ---- Coding loops (run without the GIL: no Python calls in here)

// Compresses in[0..size) through `encoder` and, when `finish` is set, ends
// the stream; appends the stream bytes to *out. Returns VOZIDU_OK, the
// library's error, or VOZIDU_NO_MEMORY when *out cannot grow.
vozidu_error encoder_run(vozidu_encoder* encoder, const vozidu_settings& settings, const uint8_t* in, size_t size,
                         bool finish, Output* out) {
    size_t pos = 0;
    for (;;) {
        const size_t bound = vozidu_encode_bound(size - pos, &settings);
        if (bound == 0 || !output_reserve(out, std::max(bound, OUTPUT_STEP))) return VOZIDU_NO_MEMORY;
        size_t used = 0, written = 0;
        const vozidu_error error = vozidu_encoder_compress(encoder, in + pos, size - pos, &used, out->data + out->size,
                                                           out->capacity - out->size, &written);
        pos += used;
        out->size += written;
        if (error == VOZIDU_OK) break;
        if (error != VOZIDU_OUTPUT_FULL) return error;
    }
    while (finish) {
        if (!output_reserve(out, OUTPUT_STEP)) return VOZIDU_NO_MEMORY;
        size_t written = 0;
        const vozidu_error error =
            vozidu_encoder_finish(encoder, out->data + out->size, out->capacity - out->size, &written);
        out->size += written;
        if (error == VOZIDU_OK) break;
        if (error != VOZIDU_OUTPUT_FULL) return error;
    }
    return VOZIDU_OK;
}

// Decodes from in[0..size) through `decoder` into *out, writing no more
// than `limit` bytes in all (SIZE_MAX: no limit). *in_used receives the
// stream bytes taken. Returns VOZIDU_OK when all the input is taken or the
// stream has ended (vozidu_decoder_done tells which), VOZIDU_OUTPUT_FULL
// when `limit` bytes are out and the decoder wants to give more, the
// library's error, or VOZIDU_NO_MEMORY when *out cannot grow.
vozidu_error decoder_run(vozidu_decoder* decoder, const uint8_t* in, size_t size, size_t limit, size_t* in_used,
                         Output* out) {
    *in_used = 0;
    for (;;) {
        if (out->size >= limit) return VOZIDU_OUTPUT_FULL;
        // Data is usually a few times larger than its stream.
        const size_t wanted = std::min(std::max(OUTPUT_STEP, (size - *in_used) * 4), limit - out->size);
        if (!output_reserve(out, wanted)) return VOZIDU_NO_MEMORY;
        size_t used = 0, written = 0;
        const vozidu_error error = vozidu_decoder_decompress(decoder, in + *in_used, size - *in_used, &used,
                                                             out->data + out->size, wanted, &written);
        *in_used += used;
        out->size += written;
        if (error != VOZIDU_OUTPUT_FULL) return error;
    }
}

// Restores the file in[0..size) as vzip reads it, members with or without
// a trailer one after another, then maybe zero padding or trailing bytes,
// into *out; each trailer is verified. *info receives what the reader
// found. Returns VOZIDU_OK or the reader's fault, or VOZIDU_NO_MEMORY when
// *out cannot grow.
vozidu_error read_file(const uint8_t* in, size_t size, int threads, Output* out, vozidu_reader_info* info) {
    vozidu_reader* reader = nullptr;
    vozidu_error error = vozidu_reader_create(&reader);
    if (error != VOZIDU_OK) return error;
    vozidu_reader_size_hint(reader, size);
    vozidu_reader_set_threads(reader, threads);
    size_t pos = 0;
    do {
        // Data is usually a few times larger than its stream.
        const size_t wanted = std::max(OUTPUT_STEP, (size - pos) * 4);
        if (wanted / 4 < size - pos || !output_reserve(out, wanted)) {
            error = VOZIDU_NO_MEMORY;
            break;
        }
        size_t used = 0, written = 0;
        error = vozidu_reader_decompress(reader, in + pos, size - pos, &used, out->data + out->size,
                                         out->capacity - out->size, &written);
        pos += used;
        out->size += written;
    } while (error == VOZIDU_OUTPUT_FULL);
    while (error == VOZIDU_OK || error == VOZIDU_OUTPUT_FULL) {
        if (!output_reserve(out, OUTPUT_STEP)) {
            error = VOZIDU_NO_MEMORY;
            break;
        }
        size_t written = 0;
        error = vozidu_reader_finish(reader, out->data + out->size, out->capacity - out->size, &written);
        out->size += written;
        if (error == VOZIDU_OK) break;
    }
    vozidu_reader_info_get(reader, info);
    vozidu_reader_destroy(reader);
    return error;
}

// ---- compress() and decompress()

PyObject* module_compress(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"data", "level", "context", "match", "passes", "threads", "check", "block_size",
                                     nullptr};
    Py_buffer data;
    SettingArguments arguments;
    int check = 1;
    PyObject* block_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|O$OOOOpO:compress", const_cast<char**>(keywords), &data,
                                     &arguments.level, &arguments.context, &arguments.match, &arguments.passes,
                                     &arguments.threads, &check, &block_object)) {
        return nullptr;
    }
    vozidu_settings settings;
    int threads = 1;
    uint64_t block_size = 0;
    if (!make_settings(arguments, static_cast<uint64_t>(data.len), &settings, &threads) ||
        !block_size_argument(block_object, check, &block_size)) {
        PyBuffer_Release(&data);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(data.len);
    Output out;
    vozidu_error error = VOZIDU_NO_MEMORY;
    Py_BEGIN_ALLOW_THREADS
    const size_t bound = block_size != 0 ? vozidu_encode_blocks_bound(size, &settings, block_size)
                         : check         ? vozidu_encode_framed_bound(size, &settings)
                                         : vozidu_encode_bound(size, &settings);
    if (bound != 0 && output_reserve(&out, bound)) {
        if (block_size != 0) {
            error = vozidu_encode_blocks(&settings, block_size, threads, data.buf, size, out.data, out.capacity,
                                         &out.size);
        } else if (check) {
            error = vozidu_encode_framed(&settings, threads, data.buf, size, out.data, out.capacity, &out.size);
        } else {
            error = vozidu_encode_threads(&settings, threads, data.buf, size, out.data, out.capacity, &out.size);
        }
    }
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&data);
    return output_result(error, &out);
}

PyObject* module_decompress(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"data", "threads", nullptr};
    Py_buffer data;
    PyObject* threads_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$O:decompress", const_cast<char**>(keywords), &data,
                                     &threads_object)) {
        return nullptr;
    }
    // A block file's blocks restore on one thread per core by default.
    int threads = 0;
    if (!int_argument(threads_object, "threads", THREADS_LOW, THREADS_HIGH, &threads)) {
        PyBuffer_Release(&data);
        return nullptr;
    }
    // No data is no streams, as bz2 has it, rather than a missing header.
    if (data.len == 0) {
        PyBuffer_Release(&data);
        return PyBytes_FromStringAndSize(nullptr, 0);
    }
    Output out;
    vozidu_error error;
    vozidu_reader_info info{};
    Py_BEGIN_ALLOW_THREADS
    error = read_file(static_cast<const uint8_t*>(data.buf), static_cast<size_t>(data.len), threads, &out, &info);
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&data);
    if (error == VOZIDU_OK && unchecked_trailing(info)) {
        output_free(&out);
        return raise_unchecked_trailing();
    }
    return output_result(error, &out);
}

// ---- Compressor

// With one pass the encoder codes each piece as it comes. With two passes
// the symbol order of all the data must be in the stream header before the
// first coded byte, so the pieces are gathered in `gathered` and the whole
// stream comes out of flush(). A framed stream ends with the trailer that
// vzip writes, which flush() makes from what the object has counted.
//
// The file object writes two passes without holding the data: it keeps
// them itself (spooled to a temporary file) while _count() counts them
// into `counter`, then _begin() makes the encoder from their order and
// the data are given again to compress(), coded as with one pass.
struct CompressorObject {
    PyObject_HEAD
    vozidu_settings settings;
    int threads;              // encoder threads, 0 for one per usable processor
    bool framed;              // a trailer follows the stream (not for a block file, which has its own)
    vozidu_encoder* encoder;  // one pass, a block file, or two after _begin(), until flush(); else null
    Output gathered;          // two passes: the data so far
    vozidu_counter* counter;  // two passes through _count(), until _begin()
    // One pass, framed: the data taken and the stream bytes handed out.
    vozidu_check check;
    uint64_t data_size;
    uint64_t stream_size;
    bool flushed;
    PyThread_type_lock lock;
};

int compressor_init(PyObject* self_object, PyObject* args, PyObject* kwargs) {
    CompressorObject* self = reinterpret_cast<CompressorObject*>(self_object);
    static const char* keywords[] = {"level", "context", "match", "passes", "threads", "check", "block_size",
                                     nullptr};
    SettingArguments arguments;
    int check = 1;
    PyObject* block_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$OOOOpO:Compressor", const_cast<char**>(keywords),
                                     &arguments.level, &arguments.context, &arguments.match, &arguments.passes,
                                     &arguments.threads, &check, &block_object)) {
        return -1;
    }
    if (self->lock != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Compressor is already initialised");
        return -1;
    }
    int threads = 1;
    uint64_t block_size = 0;
    if (!make_settings(arguments, VOZIDU_SIZE_UNKNOWN, &self->settings, &threads) ||
        !block_size_argument(block_object, check, &block_size)) {
        return -1;
    }
    self->threads = threads;
    self->framed = check != 0 && block_size == 0;
    vozidu_check_init(&self->check);
    self->lock = PyThread_allocate_lock();
    if (self->lock == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    // A block file's blocks count their own symbol orders, so it codes
    // each piece as it comes with two passes too.
    if (self->settings.passes == 1 || block_size != 0) {
        vozidu_error error;
        Py_BEGIN_ALLOW_THREADS
        error = block_size != 0 ? vozidu_encoder_create_blocks(&self->settings, block_size, &self->encoder)
                                : vozidu_encoder_create(&self->settings, nullptr, &self->encoder);
        if (error == VOZIDU_OK) error = vozidu_encoder_set_threads(self->encoder, threads);
        Py_END_ALLOW_THREADS
        if (error != VOZIDU_OK) {
            raise_error(error);
            return -1;
        }
    }
    return 0;
}

// True when __init__ has run; else false with ValueError set.
bool compressor_initialised(CompressorObject* self) {
    if (self->lock != nullptr) return true;
    PyErr_SetString(PyExc_ValueError, "Compressor is not initialised");
    return false;
}

// True while the stream is open (to be asked with the lock held); else
// false with ValueError set.
bool compressor_open(CompressorObject* self) {
    if (!self->flushed) return true;
    PyErr_SetString(PyExc_ValueError, "Compressor has been flushed");
    return false;
}

// Takes the one bytes-like argument of a method of an initialised
// Compressor into *data. False, with the exception set and no buffer held,
// when either fails.
bool compressor_data_argument(CompressorObject* self, PyObject* args, const char* format, Py_buffer* data) {
    if (!PyArg_ParseTuple(args, format, data)) return false;
    if (compressor_initialised(self)) return true;
    PyBuffer_Release(data);
    return false;
}

PyObject* compressor_compress(PyObject* self_object, PyObject* args) {
    CompressorObject* self = reinterpret_cast<CompressorObject*>(self_object);
    Py_buffer data;
    if (!compressor_data_argument(self, args, "y*:compress", &data)) return nullptr;
    lock_object(self->lock);
    PyObject* result = nullptr;
    if (self->counter != nullptr) {
        PyErr_SetString(PyExc_ValueError, "Compressor is counting: _begin() comes first");
    } else if (compressor_open(self)) {
        const uint8_t* in = static_cast<const uint8_t*>(data.buf);
        const size_t size = static_cast<size_t>(data.len);
        Output out;
        vozidu_error error = VOZIDU_OK;
        Py_BEGIN_ALLOW_THREADS
        if (self->encoder != nullptr) {
            error = encoder_run(self->encoder, self->settings, in, size, false, &out);
            if (self->framed && error == VOZIDU_OK) {
                vozidu_check_update(&self->check, in, size);
                self->data_size += size;
                self->stream_size += out.size;
            }
        } else if (size > 0) {
            if (output_reserve(&self->gathered, size)) {
                std::memcpy(self->gathered.data + self->gathered.size, in, size);
                self->gathered.size += size;
            } else {
                error = VOZIDU_NO_MEMORY;
            }
        }
        Py_END_ALLOW_THREADS
        result = output_result(error, &out);
    }
    PyThread_release_lock(self->lock);
    PyBuffer_Release(&data);
    return result;
}

// True for a two-pass compressor that has been given nothing, or only
// _count(), so far (to be asked with the lock held); else false with
// ValueError set.
bool compressor_counting(CompressorObject* self) {
    if (self->settings.passes == 2 && self->encoder == nullptr && self->gathered.size == 0 && !self->flushed) {
        return true;
    }
    PyErr_SetString(PyExc_ValueError, "only a two-pass Compressor given no data yet can count");
    return false;
}

PyObject* compressor_count(PyObject* self_object, PyObject* args) {
    CompressorObject* self = reinterpret_cast<CompressorObject*>(self_object);
    Py_buffer data;
    if (!compressor_data_argument(self, args, "y*:_count", &data)) return nullptr;
    lock_object(self->lock);
    vozidu_error error = VOZIDU_OK;
    const bool counting = compressor_counting(self);
    if (counting) {
        Py_BEGIN_ALLOW_THREADS
        if (self->counter == nullptr) error = vozidu_counter_create(&self->counter);
        if (error == VOZIDU_OK) error = vozidu_counter_add(self->counter, data.buf, static_cast<size_t>(data.len));
        Py_END_ALLOW_THREADS
    }
    PyThread_release_lock(self->lock);
    PyBuffer_Release(&data);
    if (!counting) return nullptr;
    if (error != VOZIDU_OK) return raise_error(error);
    Py_RETURN_NONE;
}

PyObject* compressor_passes(PyObject* self_object, PyObject*) {
    CompressorObject* self = reinterpret_cast<CompressorObject*>(self_object);
    if (!compressor_initialised(self)) return nullptr;
    return PyLong_FromLong(self->settings.passes);
}

PyObject* compressor_begin(PyObject* self_object, PyObject* args) {
    CompressorObject* self = reinterpret_cast<CompressorObject*>(self_object);
    unsigned long long size = 0;
    if (!PyArg_ParseTuple(args, "K:_begin", &size)) return nullptr;
    if (!compressor_initialised(self)) return nullptr;
    lock_object(self->lock);
    vozidu_error error = VOZIDU_OK;
    const bool counting = compressor_counting(self);
    if (counting) {
        Py_BEGIN_ALLOW_THREADS
        // Nothing counted is the order of no data.
        if (self->counter == nullptr) error = vozidu_counter_create(&self->counter);
        uint8_t order[256];
        if (error == VOZIDU_OK) error = vozidu_counter_order(self->counter, order);
        if (error == VOZIDU_OK) error = vozidu_encoder_create(&self->settings, order, &self->encoder);
        if (error == VOZIDU_OK) error = vozidu_encoder_set_threads(self->encoder, self->threads);
        if (error == VOZIDU_OK) error = vozidu_encoder_size_hint(self->encoder, size);
        vozidu_counter_destroy(self->counter);
        self->counter = nullptr;
        Py_END_ALLOW_THREADS
        // A failure leaves nothing to go on with.
        if (error != VOZIDU_OK) {
            vozidu_encoder_destroy(self->encoder);
            self->encoder = nullptr;
            self->flushed = true;
        }
    }
    PyThread_release_lock(self->lock);
    if (!counting) return nullptr;
    if (error != VOZIDU_OK) return raise_error(error);
    Py_RETURN_NONE;
}

PyObject* compressor_flush(PyObject* self_object, PyObject*) {
    CompressorObject* self = reinterpret_cast<CompressorObject*>(self_object);
    if (!compressor_initialised(self)) return nullptr;
    lock_object(self->lock);
    PyObject* result = nullptr;
    if (compressor_open(self)) {
        Output out;
        vozidu_error error = VOZIDU_NO_MEMORY;
        Py_BEGIN_ALLOW_THREADS
        if (self->encoder != nullptr) {
            error = encoder_run(self->encoder, self->settings, nullptr, 0, true, &out);
            vozidu_encoder_destroy(self->encoder);
            self->encoder = nullptr;
            if (self->framed && error == VOZIDU_OK) {
                const vozidu_trailer trailer{self->data_size, self->stream_size + out.size,
                                             vozidu_check_value(&self->check)};
                error = VOZIDU_NO_MEMORY;
                if (output_reserve(&out, VOZIDU_TRAILER_SIZE)) {
                    error = vozidu_trailer_write(&trailer, out.data + out.size);
                    out.size += VOZIDU_TRAILER_SIZE;
                }
            }
        } else {
            const Output& data = self->gathered;
            const size_t bound = self->framed ? vozidu_encode_framed_bound(data.size, &self->settings)
                                              : vozidu_encode_bound(data.size, &self->settings);
            if (bound != 0 && output_reserve(&out, bound)) {
                error = self->framed ? vozidu_encode_framed(&self->settings, self->threads, data.data, data.size,
                                                            out.data, out.capacity, &out.size)
                                     : vozidu_encode_threads(&self->settings, self->threads, data.data, data.size,
                                                             out.data, out.capacity, &out.size);
            }
            output_free(&self->gathered);
        }
        Py_END_ALLOW_THREADS
        // A failed flush leaves nothing to go on with either.
        self->flushed = true;
        result = output_result(error, &out);
    }
    PyThread_release_lock(self->lock);
    return result;
}

void compressor_dealloc(PyObject* self_object) {
    CompressorObject* self = reinterpret_cast<CompressorObject*>(self_object);
    vozidu_encoder_destroy(self->encoder);
    vozidu_counter_destroy(self->counter);
    output_free(&self->gathered);
    if (self->lock != nullptr) PyThread_free_lock(self->lock);
    PyTypeObject* type = Py_TYPE(self_object);
    type->tp_free(self_object);
    Py_DECREF(type);
}

PyMethodDef compressor_methods[] = {
    {"compress", compressor_compress, METH_VARARGS,
     "compress($self, data, /)\n--\n\n"
     "Compresses data (any bytes-like object) after everything given before and\n"
     "returns the stream bytes finished so far (with two passes: nothing, as the\n"
     "data is gathered until flush())."},
    {"flush", compressor_flush, METH_NOARGS,
     "flush($self, /)\n--\n\n"
     "Ends the stream and returns the rest of it. The object takes no more data."},
    // For VoziduFile, which keeps the data of two passes itself.
    {"_passes", compressor_passes, METH_NOARGS,
     "_passes($self, /)\n--\n\n"
     "The number of passes of the stream's settings."},
    {"_count", compressor_count, METH_VARARGS,
     "_count($self, data, /)\n--\n\n"
     "Two passes: counts data for the symbol order, keeping none of it."},
    {"_begin", compressor_begin, METH_VARARGS,
     "_begin($self, size, /)\n--\n\n"
     "Two passes: ends the counting; compress() then takes the same data again,\n"
     "size bytes in all, and codes them as they come."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot compressor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(compressor_dealloc)},
    {Py_tp_init, reinterpret_cast<void*>(compressor_init)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_methods, compressor_methods},
    {Py_tp_doc, const_cast<char*>(
                    "Compressor(level=" DEFAULT_LEVEL_TEXT
                    ", *, context=None, match=None, passes=None, threads=1, check=True, block_size=None)\n--\n\n"
                    "Compresses one stream from data given in pieces, with the settings of\n"
                    "level (1 fastest to 9 smallest, as vzip's for a pipe: the data's size\n"
                    "is not known ahead) and context, match and passes over them where\n"
                    "given, on `threads` threads (0: one per usable processor; the stream is\n"
                    "the same). With check the stream ends with the trailer vzip writes (the\n"
                    "data's length and checksum); check=False writes the bare stream. With\n"
                    "two passes the data is gathered in memory and the whole stream comes out\n"
                    "of flush(). With block_size (1024 to 2**30) it writes a block file as\n"
                    "vzip -B does, whose blocks code on the threads and restore on many at\n"
                    "once; each block's bytes come out once it is coded.")},
    {0, nullptr},
};

// Python describes a type made at run time by its name, size, flags and
// slots, in a record of this type.
using TypeLayout = PyType_Spec;

TypeLayout compressor_layout = {"vozidu.Compressor", sizeof(CompressorObject), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, compressor_slots};

// ---- Input held over between calls

// The input of a streaming call: what an earlier call could not take, in
// *pending, followed by data[0..*size). Returns where that input is (the
// pending buffer when it holds anything, else `data`) with its length in
// *size, or null when the pending buffer cannot grow.
const uint8_t* gather_input(Output* pending, const uint8_t* data, size_t* size) {
    if (pending->size == 0) return data;
    if (!output_reserve(pending, *size)) return nullptr;
    if (*size > 0) std::memcpy(pending->data + pending->size, data, *size);
    pending->size += *size;
    *size = pending->size;
    return pending->data;
}

// Keeps in[used..size) in *pending for the next call; `in` is what
// gather_input returned. False when memory runs out.
bool keep_rest(Output* pending, const uint8_t* in, size_t size, size_t used) {
    const size_t rest = size - used;
    if (in == pending->data) {
        if (rest > 0) std::memmove(pending->data, in + used, rest);
    } else if (rest > 0) {
        // pending is empty here: the input came from the caller's buffer.
        if (!output_reserve(pending, rest)) return false;
        std::memcpy(pending->data, in + used, rest);
    }
    pending->size = rest;
    return true;
}

// ---- Decompressor

// Restores one member: a stream, and its trailer when one follows. Holds
// the input that a call with max_length could not take in `pending`; it is
// decoded first by the next call. Once the stream has ended the decoder is
// released, and the bytes after it settle the member: a trailer's magic
// (which must be followed by a sound trailer that agrees with the stream),
// or anything else, which makes it a bare stream and is kept as
// unused_data. Until a byte after the stream has come, the end of the
// member is not known: eof stays false and needs_input true.
struct DecompressorObject {
    PyObject_HEAD
    vozidu_decoder* decoder;  // null before __init__ and once the stream has ended
    Output pending;
    // What the member's trailer is compared with: the restored data's
    // checksum and length, and the stream's length.
    vozidu_check check;
    uint64_t data_size;
    uint64_t stream_size;
    vozidu_error fault;  // VOZIDU_OK, or a fault raised, which every later call raises again
    bool eof;
    bool needs_input;
    PyObject* unused_data;  // bytes, never null after __init__
    PyThread_type_lock lock;
};

int decompressor_init(PyObject* self_object, PyObject* args, PyObject* kwargs) {
    DecompressorObject* self = reinterpret_cast<DecompressorObject*>(self_object);
    static const char* keywords[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":Decompressor", const_cast<char**>(keywords))) return -1;
    if (self->lock != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Decompressor is already initialised");
        return -1;
    }
    self->unused_data = PyBytes_FromStringAndSize(nullptr, 0);
    if (self->unused_data == nullptr) return -1;
    self->lock = PyThread_allocate_lock();
    if (self->lock == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    const vozidu_error error = vozidu_decoder_create(&self->decoder);
    if (error != VOZIDU_OK) {
        raise_error(error);
        return -1;
    }
    vozidu_check_init(&self->check);
    self->needs_input = true;
    return 0;
}

// After the stream's end: settles the member from the bytes that follow,
// in[0..size). Sets eof and unused_data when they tell, or keeps them in
// pending to wait for more. Returns false with an exception set for a
// damaged trailer, one that does not agree with the stream, or no memory.
bool decompressor_settle(DecompressorObject* self, const uint8_t* in, size_t size) {
    vozidu_trailer trailer;
    // No byte yet, or the first bytes of a trailer: wait for the rest.
    vozidu_error error = size == 0 ? VOZIDU_TRUNCATED : vozidu_trailer_read(in, size, &trailer);
    if (error == VOZIDU_TRUNCATED) {
        if (!keep_rest(&self->pending, in, size, 0)) {
            PyErr_NoMemory();
            return false;
        }
        self->needs_input = true;
        return true;
    }
    size_t member_end = 0;  // of the bytes after the stream, those of the member
    if (error == VOZIDU_OK) {
        error = vozidu_trailer_verify(&trailer, self->data_size, self->stream_size, vozidu_check_value(&self->check));
        member_end = VOZIDU_TRAILER_SIZE;
    } else if (error == VOZIDU_UNKNOWN_FORMAT) {
        error = VOZIDU_OK;  // no trailer: a bare stream
    }
    if (error != VOZIDU_OK) {
        self->fault = error;
        raise_error(error);
        return false;
    }
    PyObject* unused = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(in + member_end),
                                                 static_cast<Py_ssize_t>(size - member_end));
    if (unused == nullptr) return false;
    Py_SETREF(self->unused_data, unused);
    self->eof = true;
    self->needs_input = false;
    output_free(&self->pending);
    return true;
}

// Runs the decoder over pending + data with the lock held and the GIL
// released around the coding; sets eof, needs_input, pending and
// unused_data from the outcome. Returns the output, or null with an
// exception set.
PyObject* decompressor_run(DecompressorObject* self, const uint8_t* data, size_t size, size_t limit) {
    if (self->fault != VOZIDU_OK) return raise_error(self->fault);
    const uint8_t* in = gather_input(&self->pending, data, &size);
    if (in == nullptr) return PyErr_NoMemory();
    Output out;
    size_t used = 0;
    vozidu_error error = VOZIDU_OK;
    if (self->decoder != nullptr) {
        bool ended;
        Py_BEGIN_ALLOW_THREADS
        error = decoder_run(self->decoder, in, size, limit, &used, &out);
        if (error == VOZIDU_OK || error == VOZIDU_OUTPUT_FULL) vozidu_check_update(&self->check, out.data, out.size);
        ended = error == VOZIDU_OK && vozidu_decoder_done(self->decoder);
        Py_END_ALLOW_THREADS
        if (error != VOZIDU_OK && error != VOZIDU_OUTPUT_FULL) {
            output_free(&out);
            return raise_error(error);
        }
        self->data_size += out.size;
        self->stream_size += used;
        if (ended) {
            vozidu_decoder_destroy(self->decoder);
            self->decoder = nullptr;
        }
    }
    PyObject* result = output_to_bytes(&out);
    if (result == nullptr) return nullptr;
    if (self->decoder == nullptr) {
        if (!decompressor_settle(self, in + used, size - used)) {
            Py_DECREF(result);
            return nullptr;
        }
        return result;
    }
    if (!keep_rest(&self->pending, in, size, used)) {
        Py_DECREF(result);
        return PyErr_NoMemory();
    }
    // With the output limit reached the decoder may still hold bytes, so a
    // call without new input can give more.
    self->needs_input = error == VOZIDU_OK && self->pending.size == 0;
    return result;
}

PyObject* decompressor_decompress(PyObject* self_object, PyObject* args, PyObject* kwargs) {
    DecompressorObject* self = reinterpret_cast<DecompressorObject*>(self_object);
    static const char* keywords[] = {"data", "max_length", nullptr};
    Py_buffer data;
    Py_ssize_t max_length = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n:decompress", const_cast<char**>(keywords), &data,
                                     &max_length)) {
        return nullptr;
    }
    if (self->lock == nullptr) {
        PyBuffer_Release(&data);
        PyErr_SetString(PyExc_ValueError, "Decompressor is not initialised");
        return nullptr;
    }
    lock_object(self->lock);
    PyObject* result = nullptr;
    if (self->eof) {
        PyErr_SetString(PyExc_EOFError, "End of stream already reached");
    } else {
        const size_t limit = max_length < 0 ? SIZE_MAX : static_cast<size_t>(max_length);
        result = decompressor_run(self, static_cast<const uint8_t*>(data.buf), static_cast<size_t>(data.len), limit);
    }
    PyThread_release_lock(self->lock);
    PyBuffer_Release(&data);
    return result;
}

PyObject* decompressor_get_eof(PyObject* self_object, void*) {
    return PyBool_FromLong(reinterpret_cast<DecompressorObject*>(self_object)->eof);
}

PyObject* decompressor_get_needs_input(PyObject* self_object, void*) {
    return PyBool_FromLong(reinterpret_cast<DecompressorObject*>(self_object)->needs_input);
}

PyObject* decompressor_get_unused_data(PyObject* self_object, void*) {
    DecompressorObject* self = reinterpret_cast<DecompressorObject*>(self_object);
    if (self->unused_data == nullptr) return PyBytes_FromStringAndSize(nullptr, 0);
    Py_INCREF(self->unused_data);
    return self->unused_data;
}

void decompressor_dealloc(PyObject* self_object) {
    DecompressorObject* self = reinterpret_cast<DecompressorObject*>(self_object);
    vozidu_decoder_destroy(self->decoder);
    output_free(&self->pending);
    Py_XDECREF(self->unused_data);
    if (self->lock != nullptr) PyThread_free_lock(self->lock);
    PyTypeObject* type = Py_TYPE(self_object);
    type->tp_free(self_object);
    Py_DECREF(type);
}

PyMethodDef decompressor_methods[] = {
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(decompressor_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress($self, /, data, max_length=-1)\n--\n\n"
     "Decodes data after everything given before and returns the data restored\n"
     "so far, at most max_length bytes when that is not negative; input that\n"
     "could not be taken then is kept for the next call. Raises EOFError once\n"
     "the stream has ended."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef decompressor_getset[] = {
    {"eof", decompressor_get_eof, nullptr, "True once the end of the stream has been reached.", nullptr},
    {"needs_input", decompressor_get_needs_input, nullptr,
     "False when decompress() can give more output without more input.", nullptr},
    {"unused_data", decompressor_get_unused_data, nullptr, "The bytes found after the end of the stream.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot decompressor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(decompressor_dealloc)},
    {Py_tp_init, reinterpret_cast<void*>(decompressor_init)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_methods, decompressor_methods},
    {Py_tp_getset, decompressor_getset},
    {Py_tp_doc, const_cast<char*>("Decompressor()\n--\n\n"
                                  "Restores one stream given in pieces, and checks it against its trailer\n"
                                  "where one follows; what follows the stream (or its trailer) is kept as\n"
                                  "unused_data. Whether a trailer follows is known once a byte after the\n"
                                  "stream has come: until then eof stays False.")},
    {0, nullptr},
};

TypeLayout decompressor_layout = {"vozidu.Decompressor", sizeof(DecompressorObject), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, decompressor_slots};

// ---- File reader (for the package's file objects)

// Restores a whole file as vzip reads it, through the library's reader:
// members with or without trailers, then maybe padding or trailing bytes.
// The file is fed in pieces through decompress() and ended by finish().
// Input that a call with max_length could not take waits in `pending`.
struct FileReaderObject {
    PyObject_HEAD
    vozidu_reader* reader;  // null before __init__
    Output pending;
    bool needs_input;  // all input so far taken, and more wanted
    bool stopped;      // trailing bytes ended the file: no more input is wanted
    PyThread_type_lock lock;
};

int file_reader_init(PyObject* self_object, PyObject* args, PyObject* kwargs) {
    FileReaderObject* self = reinterpret_cast<FileReaderObject*>(self_object);
    static const char* keywords[] = {"threads", "start_block", "offset", nullptr};
    int threads = 1;
    unsigned long long start_block = 0, offset = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$iKK:_FileReader", const_cast<char**>(keywords), &threads,
                                     &start_block, &offset)) {
        return -1;
    }
    if (threads < THREADS_LOW || threads > THREADS_HIGH) {
        PyErr_Format(bad_argument_error, "threads must be %d to %d, not %d", THREADS_LOW, THREADS_HIGH, threads);
        return -1;
    }
    if (self->lock != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "_FileReader is already initialised");
        return -1;
    }
    self->lock = PyThread_allocate_lock();
    if (self->lock == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    vozidu_error error = vozidu_reader_create(&self->reader);
    if (error == VOZIDU_OK) error = vozidu_reader_set_threads(self->reader, threads);
    // A reader that has sought to a block through the index starts there.
    if (error == VOZIDU_OK && offset != 0) error = vozidu_reader_start_at_block(self->reader, start_block, offset);
    if (error != VOZIDU_OK) {
        raise_error(error);
        return -1;
    }
    self->needs_input = true;
    return 0;
}

// Turns max_length into a limit (SIZE_MAX for a negative one) and takes the
// lock. False with an exception set when the object is not initialised.
bool file_reader_enter(FileReaderObject* self, Py_ssize_t max_length, size_t* limit) {
    if (self->lock == nullptr) {
        PyErr_SetString(PyExc_ValueError, "_FileReader is not initialised");
        return false;
    }
    *limit = max_length < 0 ? SIZE_MAX : static_cast<size_t>(max_length);
    lock_object(self->lock);
    return true;
}

PyObject* file_reader_decompress(PyObject* self_object, PyObject* args, PyObject* kwargs) {
    FileReaderObject* self = reinterpret_cast<FileReaderObject*>(self_object);
    static const char* keywords[] = {"data", "max_length", nullptr};
    Py_buffer data;
    Py_ssize_t max_length = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n:decompress", const_cast<char**>(keywords), &data,
                                     &max_length)) {
        return nullptr;
    }
    size_t limit = 0;
    if (!file_reader_enter(self, max_length, &limit)) {
        PyBuffer_Release(&data);
        return nullptr;
    }
    PyObject* result = nullptr;
    size_t size = static_cast<size_t>(data.len);
    const uint8_t* in = nullptr;
    if (self->stopped) {
        // The rest is no part of the file, or the trailing bytes were refused.
        vozidu_reader_info info{};
        vozidu_reader_info_get(self->reader, &info);
        result = unchecked_trailing(info) ? raise_unchecked_trailing() : PyBytes_FromStringAndSize(nullptr, 0);
    } else if ((in = gather_input(&self->pending, static_cast<const uint8_t*>(data.buf), &size)) == nullptr) {
        PyErr_NoMemory();
    } else {
        Output out;
        size_t pos = 0;
        vozidu_error error = VOZIDU_OK;
        vozidu_reader_info info{};
        Py_BEGIN_ALLOW_THREADS
        for (;;) {
            if (out.size >= limit) {
                error = VOZIDU_OUTPUT_FULL;
                break;
            }
            // Data is usually a few times larger than its stream.
            const size_t wanted = std::min(std::max(OUTPUT_STEP, (size - pos) * 4), limit - out.size);
            if (!output_reserve(&out, wanted)) {
                error = VOZIDU_NO_MEMORY;
                break;
            }
            size_t used = 0, written = 0;
            error = vozidu_reader_decompress(self->reader, in + pos, size - pos, &used, out.data + out.size, wanted,
                                             &written);
            pos += used;
            out.size += written;
            if (error != VOZIDU_OUTPUT_FULL) break;
        }
        vozidu_reader_info_get(self->reader, &info);
        Py_END_ALLOW_THREADS
        if (error != VOZIDU_OK && error != VOZIDU_OUTPUT_FULL) {
            output_free(&out);
            raise_error(error);
        } else if ((self->stopped = info.trailing != 0)) {
            self->pending.size = 0;
            self->needs_input = false;
            if (unchecked_trailing(info)) {
                output_free(&out);
                raise_unchecked_trailing();
            } else {
                result = output_to_bytes(&out);
            }
        } else if (!keep_rest(&self->pending, in, size, pos)) {
            output_free(&out);
            PyErr_NoMemory();
        } else {
            self->needs_input = error == VOZIDU_OK && self->pending.size == 0;
            result = output_to_bytes(&out);
        }
    }
    PyThread_release_lock(self->lock);
    PyBuffer_Release(&data);
    return result;
}

PyObject* file_reader_finish(PyObject* self_object, PyObject* args, PyObject* kwargs) {
    FileReaderObject* self = reinterpret_cast<FileReaderObject*>(self_object);
    static const char* keywords[] = {"max_length", nullptr};
    Py_ssize_t max_length = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|n:finish", const_cast<char**>(keywords), &max_length)) {
        return nullptr;
    }
    size_t limit = 0;
    if (!file_reader_enter(self, max_length, &limit)) return nullptr;
    Output out;
    vozidu_error error = VOZIDU_OK;
    vozidu_reader_info info{};
    Py_BEGIN_ALLOW_THREADS
    while (out.size < limit) {
        const size_t wanted = std::min(OUTPUT_STEP, limit - out.size);
        if (!output_reserve(&out, wanted)) {
            error = VOZIDU_NO_MEMORY;
            break;
        }
        size_t written = 0;
        error = vozidu_reader_finish(self->reader, out.data + out.size, wanted, &written);
        out.size += written;
        if (error != VOZIDU_OUTPUT_FULL) break;
    }
    vozidu_reader_info_get(self->reader, &info);
    Py_END_ALLOW_THREADS
    // The limit reached with data left (VOZIDU_OUTPUT_FULL) is no fault: the
    // next call gives more.
    if (error == VOZIDU_OUTPUT_FULL) error = VOZIDU_OK;
    PyObject* result = nullptr;
    if (error == VOZIDU_OK && unchecked_trailing(info)) {
        output_free(&out);
        raise_unchecked_trailing();
    } else {
        result = output_result(error, &out);
    }
    PyThread_release_lock(self->lock);
    return result;
}

PyObject* file_reader_get_needs_input(PyObject* self_object, void*) {
    return PyBool_FromLong(reinterpret_cast<FileReaderObject*>(self_object)->needs_input);
}

PyObject* file_reader_get_stopped(PyObject* self_object, void*) {
    return PyBool_FromLong(reinterpret_cast<FileReaderObject*>(self_object)->stopped);
}

void file_reader_dealloc(PyObject* self_object) {
    FileReaderObject* self = reinterpret_cast<FileReaderObject*>(self_object);
    vozidu_reader_destroy(self->reader);
    output_free(&self->pending);
    if (self->lock != nullptr) PyThread_free_lock(self->lock);
    PyTypeObject* type = Py_TYPE(self_object);
    type->tp_free(self_object);
    Py_DECREF(type);
}

PyMethodDef file_reader_methods[] = {
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(file_reader_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress($self, /, data, max_length=-1)\n--\n\n"
     "Reads the file's next bytes and returns the data restored so far, at most\n"
     "max_length bytes when that is not negative; input that could not be\n"
     "taken then is kept for the next call. Once trailing bytes have ended the\n"
     "file (stopped), input is ignored."},
    {"finish", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(file_reader_finish)),
     METH_VARARGS | METH_KEYWORDS,
     "finish($self, /, max_length=-1)\n--\n\n"
     "Ends the file's input and returns the data still held, at most max_length\n"
     "bytes when that is not negative (call again for more; b'' once all is\n"
     "out). Raises when the file is not whole or a check fails."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef file_reader_getset[] = {
    {"needs_input", file_reader_get_needs_input, nullptr,
     "False when decompress() can give more output without more input, or wants none.", nullptr},
    {"stopped", file_reader_get_stopped, nullptr, "True once trailing bytes have ended the file.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot file_reader_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(file_reader_dealloc)},
    {Py_tp_init, reinterpret_cast<void*>(file_reader_init)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_methods, file_reader_methods},
    {Py_tp_getset, file_reader_getset},
    {Py_tp_doc, const_cast<char*>("_FileReader(*, threads=1, start_block=0, offset=0)\n--\n\n"
                                  "Restores a whole compressed file as vzip reads it: members with or\n"
                                  "without trailers, each trailer verified, then maybe zero padding or\n"
                                  "trailing bytes, which are ignored. A block file's blocks restore on\n"
                                  "`threads` threads; with an offset, the bytes given begin at the block\n"
                                  "header of block start_block, at that offset of the file.")},
    {0, nullptr},
};

TypeLayout file_reader_layout = {"vozidu._FileReader", sizeof(FileReaderObject), 0, Py_TPFLAGS_DEFAULT,
                                 file_reader_slots};

// ---- Module

// Makes the exception `name` with `bases` (a class or a tuple) and adds it
// to the module. Null with an exception set on failure.
PyObject* add_exception(PyObject* module, const char* name, PyObject* bases, const char* doc) {
    char full_name[64];
    std::snprintf(full_name, sizeof full_name, "vozidu.%s", name);
    PyObject* type = PyErr_NewExceptionWithDoc(full_name, doc, bases, nullptr);
    if (type == nullptr) return nullptr;
    Py_INCREF(type);  // one reference for the module, one held here
    if (PyModule_AddObject(module, name, type) < 0) {
        Py_DECREF(type);
        Py_DECREF(type);
        return nullptr;
    }
    return type;
}

// Same, with the bases Error, `other` and `another` (built-in exception
// classes, or null where there are fewer).
PyObject* add_error(PyObject* module, const char* name, PyObject* other, PyObject* another, const char* doc) {
    PyObject* bases = other == nullptr     ? PyTuple_Pack(1, error_base)
                      : another == nullptr ? PyTuple_Pack(2, error_base, other)
                                           : PyTuple_Pack(3, error_base, other, another);
    if (bases == nullptr) return nullptr;
    PyObject* type = add_exception(module, name, bases, doc);
    Py_DECREF(bases);
    return type;
}

// Makes the type that `layout` describes and adds it to the module under
// the last part of its dotted name. Returns 0, or -1 with an exception set.
int add_type(PyObject* module, TypeLayout* layout) {
    PyObject* type = PyType_FromSpec(layout);
    if (type == nullptr) return -1;
    const char* name = std::strrchr(layout->name, '.') + 1;
    if (PyModule_AddObject(module, name, type) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

// ---- Block file index, for seeking

PyObject* module_block_notice(PyObject*, PyObject*) {
    const uint8_t* bytes = nullptr;
    const size_t size = vozidu_block_notice(&bytes);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes), static_cast<Py_ssize_t>(size));
}

// The index `data` (untrusted: exactly its bytes) as (block_size,
// data_size, index_offset, [offset of each block]); CheckError or
// UnknownFormatError when it is none.
PyObject* module_block_index(PyObject*, PyObject* args) {
    Py_buffer data;
    if (!PyArg_ParseTuple(args, "y*:_block_index", &data)) return nullptr;
    vozidu_block_index index{};
    const size_t size = static_cast<size_t>(data.len);
    vozidu_error error = vozidu_block_index_read(data.buf, size, &index, nullptr, 0);
    vozidu_block_entry* entries = nullptr;
    if (error == VOZIDU_OK && index.blocks != 0) {
        // The index holds 16 bytes a block, so the count is bounded by its size.
        entries = static_cast<vozidu_block_entry*>(std::malloc(sizeof *entries * index.blocks));
        error = entries == nullptr ? VOZIDU_NO_MEMORY
                                   : vozidu_block_index_read(data.buf, size, &index, entries, index.blocks);
    }
    PyBuffer_Release(&data);
    if (error != VOZIDU_OK) {
        std::free(entries);
        return raise_error(error);
    }
    PyObject* offsets = PyList_New(static_cast<Py_ssize_t>(index.blocks));
    for (uint64_t i = 0; offsets != nullptr && i < index.blocks; i++) {
        PyObject* offset = PyLong_FromUnsignedLongLong(entries[i].offset);
        if (offset == nullptr) {
            Py_CLEAR(offsets);
            break;
        }
        PyList_SET_ITEM(offsets, static_cast<Py_ssize_t>(i), offset);
    }
    std::free(entries);
    if (offsets == nullptr) return nullptr;
    return Py_BuildValue("KKKN", static_cast<unsigned long long>(index.block_size),
                         static_cast<unsigned long long>(index.data_size),
                         static_cast<unsigned long long>(index.index_offset), offsets);
}

PyMethodDef module_methods[] = {
    {"_block_notice", module_block_notice, METH_NOARGS,
     "_block_notice($module, /)\n--\n\nThe first bytes of every block file."},
    {"_block_index", module_block_index, METH_VARARGS,
     "_block_index($module, data, /)\n--\n\n"
     "The block file index `data` as (block_size, data_size, index_offset, offsets)."},
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(module_compress)),
     METH_VARARGS | METH_KEYWORDS,
     "compress($module, /, data, level=" DEFAULT_LEVEL_TEXT
     ", *, context=None, match=None, passes=None, threads=1, check=True, block_size=None)\n--\n\n"
     "Compresses data (any bytes-like object) into one stream with the settings\n"
     "of level (1 fastest to 9 smallest, as vzip's, for data of this size) and\n"
     "context (0 to 6),\n"
     "match (0 to 5) and passes (1 or 2) over them where given, on `threads`\n"
     "threads (0 to 256, 0: one per usable processor); the stream is the same\n"
     "for every count. With check it ends with the trailer vzip writes (the data's\n"
     "length and checksum), so that damage is found; check=False writes the\n"
     "bare stream. With block_size (1024 to 2**30) it writes a block file as\n"
     "vzip -B does: blocks of that size, each its own stream with its trailer,\n"
     "and an index, which restore on many threads at once."},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(module_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress($module, /, data, *, threads=0)\n--\n\n"
     "Restores what vzip reads: one stream, or several written one after\n"
     "another, each with or without its trailer, whose check must hold (no\n"
     "data: no streams, b''). Zero padding after them is ignored, and so are\n"
     "bytes that begin neither a stream nor a trailer when every member had\n"
     "its trailer; after a bare stream they raise DamagedError, zeros too,\n"
     "since they may be the rest of a damaged stream. A block file's blocks\n"
     "restore on `threads` threads (0: one per core)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "vozidu._vozidu",
                          "The codec library's C interface; use the vozidu package.", -1, module_methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__vozidu(void) {
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    // Bad data raises an OSError, as it does in bz2, so that code written
    // for it catches these too; a stream cut short is also an EOFError, as
    // the standard library's compressed files raise for one.
    error_base = add_exception(module, "Error", PyExc_Exception, "A stream could not be coded.");
    if (error_base == nullptr ||
        (truncated_error = add_error(module, "TruncatedError", PyExc_OSError, PyExc_EOFError,
                                     "The stream ended before its final block.")) == nullptr ||
        (damaged_error = add_error(module, "DamagedError", PyExc_OSError, nullptr,
                                   "A coded block of the stream ran out before its end.")) == nullptr ||
        (unknown_format_error = add_error(module, "UnknownFormatError", PyExc_OSError, nullptr,
                                          "The data does not begin with a stream header.")) == nullptr ||
        (no_memory_error = add_error(module, "NoMemoryError", PyExc_MemoryError, nullptr,
                                     "The model tables could not be allocated.")) == nullptr ||
        (bad_argument_error = add_error(module, "BadArgumentError", PyExc_ValueError, nullptr,
                                        "An argument out of its range.")) == nullptr ||
        (check_error = add_exception(module, "CheckError", damaged_error,
                                     "A trailer is damaged, or the data or the stream differ from what it\n"
                                     "records.")) == nullptr ||
        add_type(module, &compressor_layout) < 0 || add_type(module, &decompressor_layout) < 0 ||
        add_type(module, &file_reader_layout) < 0 ||
        PyModule_AddStringConstant(module, "__version__", VOZIDU_PACKAGE_VERSION) < 0 ||
        // What the library compiled in says of itself, which __version__ must equal.
        PyModule_AddStringConstant(module, "_library_version", vozidu_version()) < 0 ||
        PyModule_AddIntConstant(module, "DEFAULT_LEVEL", VOZIDU_DEFAULT_LEVEL) < 0 ||
        PyModule_AddIntConstant(module, "MIN_LEVEL", VOZIDU_MIN_LEVEL) < 0 ||
        PyModule_AddIntConstant(module, "MAX_LEVEL", VOZIDU_MAX_LEVEL) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
