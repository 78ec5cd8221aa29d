/* Vozidu codec library: a symbol-ranking compressor as a C interface.
 *
 * Everything a run needs lives in an object the caller owns (an encoder, a
 * decoder or a symbol counter), so any number of runs may go on in one
 * process, each in its own thread if wished; objects are not shared between
 * threads without the caller's own locking. Nothing here prints, exits or
 * touches a file. Every buffer, size and stream handed in is untrusted and is
 * checked; a null pointer where one is required gives VOZIDU_BAD_ARGUMENT.
 *
 * The interface is plain C99 with fixed-size integer types, so other
 * languages can bind it directly.
 *
 * One-shot use, between two memory buffers:
 *     vozidu_encode(&settings, in, in_size, out, vozidu_encode_bound(in_size, &settings), &out_size);
 *     vozidu_decode(stream, stream_size, out, out_capacity, &out_size);
 * and for files as vzip writes them, each stream followed by a trailer that
 * checks it, vozidu_encode_framed and vozidu_decode_framed.
 *
 * Streaming use: create an encoder or decoder, feed input in pieces of any
 * size while taking output in pieces of any size, finish, destroy. Each
 * streaming call returns VOZIDU_OK when it has done all it can with what it
 * was given, or VOZIDU_OUTPUT_FULL when the output piece filled first: the
 * caller then takes the output and calls again with the input not yet used.
 */
#ifndef VOZIDU_VOZIDU_H
#define VOZIDU_VOZIDU_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VOZIDU_API __attribute__((visibility("default")))
#else
#define VOZIDU_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Version of the stream format written and read: 0.2. */
#define VOZIDU_VERSION_MAJOR 0
#define VOZIDU_VERSION_MINOR 2

/* The version of the library itself, as "MAJOR.MINOR.PATCH" ("0.2.0"), a
 * fixed string: that of the build the program runs against, which for the
 * shared library may be other than the one it was compiled with. The
 * stream format's version above is separate: it changes only with the
 * format. */
VOZIDU_API const char* vozidu_version(void);

/* The same version as one number, MAJOR * 10000 + MINOR * 100 + PATCH
 * (200 for 0.2.0), for comparisons: a feature that came with 0.3.1 is there
 * when vozidu_version_number() >= 301. */
VOZIDU_API uint32_t vozidu_version_number(void);

/* Result of every call that can fail. The numbers are stable. */
typedef enum vozidu_error {
    VOZIDU_OK = 0,
    /* The output space was filled before the call could finish. In a
     * streaming call this is not a failure: take the output and call again.
     * From a one-shot call it is final: the output buffer is too small. */
    VOZIDU_OUTPUT_FULL = 1,
    /* The stream ended before its final block. */
    VOZIDU_TRUNCATED = 2,
    /* A coded block of the stream ran out before its end-of-block marker;
     * or, from a strict reader (vozidu_reader_set_strict), bytes that are
     * no part of the file follow a member without a trailer. */
    VOZIDU_DAMAGED = 3,
    /* The data does not begin with a stream header this library writes
     * (including data shorter than the six header bytes). */
    VOZIDU_UNKNOWN_FORMAT = 4,
    /* A model table could not be allocated. */
    VOZIDU_NO_MEMORY = 5,
    /* A setting out of range, a null pointer where one is needed, or a call
     * out of order (such as more input after vozidu_encoder_finish). */
    VOZIDU_BAD_ARGUMENT = 6,
    /* A framed file's check does not hold: its trailer is damaged, or the
     * data or the stream differ from what the trailer records (see "File
     * framing" below). The stream itself may decode without a fault. */
    VOZIDU_CHECK_FAILED = 7
} vozidu_error;

/* A short English name of `error`, such as "truncated stream"; a fixed
 * string for any value, "unknown error" for numbers outside the enum. */
VOZIDU_API const char* vozidu_error_name(vozidu_error error);

/* The three settings of a stream; a decoder reads them from the stream. */
typedef struct vozidu_settings {
    int context_length; /* 0..6 previous bytes form the context */
    int match_mode;     /* 0 = off, 1..5: suffix match window of 1..5 MiB */
    int passes;         /* 1, or 2 to seed the models with the symbol order */
} vozidu_settings;

/* Fills *settings with the defaults: the settings of VOZIDU_DEFAULT_LEVEL
 * for an input of unknown size (vozidu_settings_level), the same that vzip
 * and the Python package use by default; every "null: the defaults" below
 * means these. Does nothing for null. */
VOZIDU_API void vozidu_settings_default(vozidu_settings* settings);

/* VOZIDU_OK when every field is in range, VOZIDU_BAD_ARGUMENT otherwise or
 * for null. */
VOZIDU_API vozidu_error vozidu_settings_check(const vozidu_settings* settings);

/* The compression levels 1 (fastest) to 9 (smallest), each a fixed set of
 * the three settings for a given input size, so that programs and bindings
 * that offer levels agree on what they mean. VOZIDU_DEFAULT_LEVEL is the
 * level a program uses when none is asked for. */
#define VOZIDU_MIN_LEVEL 1
#define VOZIDU_MAX_LEVEL 9
#define VOZIDU_DEFAULT_LEVEL 6

/* The input size to pass when it is not known ahead (a pipe). */
#define VOZIDU_SIZE_UNKNOWN UINT64_MAX

/* Fills *settings with the settings of `level` (VOZIDU_MIN_LEVEL to
 * VOZIDU_MAX_LEVEL) for an input of `input_size` bytes, or of unknown size
 * (VOZIDU_SIZE_UNKNOWN). Each level has one ladder of settings per size
 * class: inputs under 4 KiB, under 64 KiB, under 1 MiB, under 16 MiB, and
 * larger or of unknown size. A small input learns less from long contexts
 * and pays more for the symbol order of two passes (none below 4 KiB), so
 * its level may name other settings than a large one's; in every class
 * (the first two as one) each level was measured to be no larger than the
 * level below it on the class's median file and on at least 9 files of 10
 * (bench/levels.json). The size only chooses the settings: the stream of
 * given settings is the same whatever was passed, and input of any length
 * may follow. A caller that knows the size (a regular file's, or the size
 * it hints with vozidu_encoder_size_hint) passes it; a pipe gets the
 * ladder of large inputs.
 * Returns VOZIDU_OK; VOZIDU_BAD_ARGUMENT for a level out of range or null,
 * leaving *settings untouched. */
VOZIDU_API vozidu_error vozidu_settings_level_sized(vozidu_settings* settings, int level, uint64_t input_size);

/* vozidu_settings_level_sized for an input of unknown size. */
VOZIDU_API vozidu_error vozidu_settings_level(vozidu_settings* settings, int level);

/* ---- One-shot coding ---------------------------------------------------- */

/* The largest stream that vozidu_encode can write for `input_size` bytes
 * with `settings` (null: the defaults): a 6-byte header (262 with two
 * passes), one byte more for every 72 input bytes, and the 3 bytes that
 * open the final block. Returns 0 for settings out of range or when the
 * bound does not fit a size_t. */
VOZIDU_API size_t vozidu_encode_bound(size_t input_size, const vozidu_settings* settings);

/* Compresses in[0..in_size) into out[0..out_capacity) with `settings`
 * (null: the defaults); with two passes the symbol order is counted from
 * the input first. `in` may be null when in_size is 0.
 * Returns VOZIDU_OK with the stream's length in *out_size;
 * VOZIDU_OUTPUT_FULL when the stream does not fit (it always fits in
 * vozidu_encode_bound bytes); VOZIDU_BAD_ARGUMENT; VOZIDU_NO_MEMORY.
 * On failure *out_size is the number of bytes written to `out`, which then
 * hold only the beginning of a stream and are of no use. */
VOZIDU_API vozidu_error vozidu_encode(const vozidu_settings* settings, const void* in, size_t in_size,
                                      void* out, size_t out_capacity, size_t* out_size);

/* vozidu_encode on `threads` threads, as vozidu_encoder_set_threads counts
 * them; the stream is the same as vozidu_encode's. Returns what
 * vozidu_encode returns, and VOZIDU_BAD_ARGUMENT for a negative count. */
VOZIDU_API vozidu_error vozidu_encode_threads(const vozidu_settings* settings, int threads, const void* in,
                                              size_t in_size, void* out, size_t out_capacity,
                                              size_t* out_size);

/* Restores the stream in[0..in_size) into out[0..out_capacity). The stream
 * carries no length of its data, so the caller sizes `out` from what it
 * knows, or uses the streaming decoder. Bytes after the stream's final block
 * are ignored, a trailer among them: nothing here checks the data, so a
 * damaged file may restore without a fault. For a file as vzip writes it,
 * vozidu_decode_framed checks every trailer.
 * Returns VOZIDU_OK with the data's length in *out_size; VOZIDU_OUTPUT_FULL
 * when the data does not fit; VOZIDU_UNKNOWN_FORMAT; VOZIDU_TRUNCATED;
 * VOZIDU_DAMAGED; VOZIDU_BAD_ARGUMENT; VOZIDU_NO_MEMORY. On failure `out`
 * holds the *out_size bytes decoded before the fault (the first
 * out_capacity bytes for VOZIDU_OUTPUT_FULL). */
VOZIDU_API vozidu_error vozidu_decode(const void* in, size_t in_size, void* out, size_t out_capacity,
                                      size_t* out_size);

/* ---- Symbol order --------------------------------------------------------- */

/* The symbol order is the 256 byte values, most frequent first, which a
 * two-pass stream carries in its header. A streaming encoder needs it before
 * the first byte, so the caller counts its data first, in pieces with a
 * counter or in one buffer with vozidu_count_order. */
typedef struct vozidu_counter vozidu_counter;

/* Creates a counter with nothing counted in *counter. Returns VOZIDU_OK,
 * VOZIDU_BAD_ARGUMENT (null) or VOZIDU_NO_MEMORY (*counter is then null). */
VOZIDU_API vozidu_error vozidu_counter_create(vozidu_counter** counter);

/* Counts data[0..size) after everything counted before. Returns VOZIDU_OK
 * or VOZIDU_BAD_ARGUMENT (null counter, or null data with a size). */
VOZIDU_API vozidu_error vozidu_counter_add(vozidu_counter* counter, const void* data, size_t size);

/* Writes the order of everything counted so far to order[0..256): by
 * falling count, ties going to the byte that reached its count first, bytes
 * never seen last in ascending order. Returns VOZIDU_OK or
 * VOZIDU_BAD_ARGUMENT (null). The counter may go on counting. */
VOZIDU_API vozidu_error vozidu_counter_order(const vozidu_counter* counter, uint8_t order[256]);

/* Releases a counter; null is allowed. */
VOZIDU_API void vozidu_counter_destroy(vozidu_counter* counter);

/* The order of data[0..size) in one call. Returns VOZIDU_OK or
 * VOZIDU_BAD_ARGUMENT (null order, or null data with a size). */
VOZIDU_API vozidu_error vozidu_count_order(const void* data, size_t size, uint8_t order[256]);

/* ---- Streaming encoder ---------------------------------------------------- */

typedef struct vozidu_encoder vozidu_encoder;

/* Creates an encoder for one stream with `settings` (null: the defaults).
 * With two passes `order` is required: the symbol order of all the data
 * that will be fed (see vozidu_counter); it is copied into the stream
 * header as given and must be a permutation of 0..255. With one pass
 * `order` is ignored and may be null.
 * Returns VOZIDU_OK with the encoder in *encoder; VOZIDU_BAD_ARGUMENT
 * (settings out of range, no order for two passes, an order that is not a
 * permutation, null encoder pointer); VOZIDU_NO_MEMORY. *encoder is null on
 * failure. */
VOZIDU_API vozidu_error vozidu_encoder_create(const vozidu_settings* settings, const uint8_t* order,
                                              vozidu_encoder** encoder);

/* Tells the encoder how many bytes of input the whole stream will cover,
 * when the caller knows (a file's size, say). It is a hint: the stream is
 * the same whatever it says, and input of any length may still follow.
 * From 8 MiB on the encoder backs its model tables with large pages where
 * the system offers them, which makes long runs faster; smaller inputs are
 * better off without, as each large page is cleared whole when first used.
 * Best called before the first input. Returns VOZIDU_OK, or
 * VOZIDU_BAD_ARGUMENT for null. */
VOZIDU_API vozidu_error vozidu_encoder_size_hint(vozidu_encoder* encoder, uint64_t input_size);

/* Compresses from in[0..in_size) into out[0..out_capacity). *in_used
 * receives the input bytes taken (the encoder keeps what it needs of
 * them) and *out_written the stream bytes written, both set on every
 * return. The stream header comes out first. With the match model on, the
 * encoder may hold up to the match window's worth of input before its
 * stream bytes come out.
 * Returns VOZIDU_OK once all the input is taken and every stream byte
 * finished so far has been written; VOZIDU_OUTPUT_FULL when `out` filled
 * first (call again with the rest of the input and fresh output space);
 * VOZIDU_BAD_ARGUMENT for null pointers or a call after
 * vozidu_encoder_finish. `in` may be null when in_size is 0 and `out` when
 * out_capacity is 0. */
VOZIDU_API vozidu_error vozidu_encoder_compress(vozidu_encoder* encoder, const void* in, size_t in_size,
                                                size_t* in_used, void* out, size_t out_capacity,
                                                size_t* out_written);

/* Ends the stream: writes what is left of it into out[0..out_capacity),
 * the final block last, with the count in *out_written. Returns VOZIDU_OK
 * when the stream is complete (later calls write nothing and return
 * VOZIDU_OK), VOZIDU_OUTPUT_FULL when `out` filled first (call again), or
 * VOZIDU_BAD_ARGUMENT for null pointers. No input may follow. */
VOZIDU_API vozidu_error vozidu_encoder_finish(vozidu_encoder* encoder, void* out, size_t out_capacity,
                                              size_t* out_written);

/* Releases an encoder and its tables; null is allowed. An encoder may be
 * destroyed at any point of a stream: its threads are stopped and joined
 * first. */
VOZIDU_API void vozidu_encoder_destroy(vozidu_encoder* encoder);

/* ---- Threads -------------------------------------------------------------- */

/* Sets how many threads `encoder` codes on: 1, the default, codes in the
 * calling thread alone, as earlier versions did; 0 takes one thread per
 * processor that the calling thread may run on (its affinity mask), within
 * the CPU quota of the process's control groups (cgroup v2 cpu.max, v1
 * cpu.cfs_quota_us, rounded up to whole processors); larger counts are
 * taken as 256. The stream is byte for byte the same for every count.
 * With more than one, the encoder gathers
 * its input into batches (1 MiB without the match model, up to half the
 * match window with it) and codes them on that many threads of its own while the
 * caller goes on; none is started for an input that never fills the first
 * batch, and an input hinted (vozidu_encoder_size_hint) to be shorter than
 * 512 KiB is coded as with one thread. The cost is memory: about 30 MiB in all without the match model;
 * with it, a match model for every thread (about 10 MiB per MiB of window,
 * for the sort of its stretch) and
 * one batch more than threads (3 MiB per MiB of window), which
 * vozidu_encoder_memory adds up, unless vozidu_encoder_set_memory_limit
 * bounds them. Must be called before the first input.
 * Returns VOZIDU_OK; VOZIDU_BAD_ARGUMENT for null, a negative count, or a
 * call after input has been given. */
VOZIDU_API vozidu_error vozidu_encoder_set_threads(vozidu_encoder* encoder, int threads);

/* The peak memory in bytes of an encoder with `settings` (null: the
 * defaults) on `threads` threads (0: one per usable processor): its model
 * tables, match models and batches, within a few hundred KiB; the
 * caller's own buffers are not counted. 0 for settings out of range or a negative count. */
VOZIDU_API size_t vozidu_encoder_memory(const vozidu_settings* settings, int threads);

/* Bounds what `encoder`'s threads (vozidu_encoder_set_threads) may take in
 * memory to `memory_limit` bytes, as vozidu_encoder_memory_within counts
 * it; 0, the default, sets no bound. With the match model the encoder then
 * holds only as many match models (each with a batch of its own) as the
 * bound allows, at least one, while all its threads work: those without a
 * match model on the other stages. When not even one match model fits
 * beside the threads' batches (or, without the match model, the batches
 * do not fit), it codes in the calling thread alone, as on one thread. The
 * stream is the same whatever the bound. A program that takes one thread
 * per processor by default calls this with its own memory budget. Must be
 * called before the first input. Returns VOZIDU_OK, or VOZIDU_BAD_ARGUMENT
 * for null or a call after input has been given. */
VOZIDU_API vozidu_error vozidu_encoder_set_memory_limit(vozidu_encoder* encoder, uint64_t memory_limit);

/* vozidu_encoder_memory for an encoder on `threads` threads (0: one per
 * usable processor) bounded by `memory_limit` (0: no bound), as
 * vozidu_encoder_set_memory_limit bounds it: never more than the bound
 * unless the encoder then runs on one thread, whose memory it returns. 0
 * for settings out of range or a negative count. */
VOZIDU_API size_t vozidu_encoder_memory_within(const vozidu_settings* settings, int threads,
                                               uint64_t memory_limit);

/* The memory this process may take, in bytes: the machine's physical
 * memory, or the limit of the process's control groups (cgroup v2
 * memory.max, v1 memory.limit_in_bytes) where that is lower; 0 when it
 * cannot be found. The programs bound an encoder whose thread count was
 * not given (0) by a quarter of it. */
VOZIDU_API uint64_t vozidu_usable_memory(void);

/* ---- Streaming decoder ---------------------------------------------------- */

typedef struct vozidu_decoder vozidu_decoder;

/* Creates a decoder for one stream in *decoder; its model tables are
 * allocated once the stream header has been accepted. Returns VOZIDU_OK,
 * VOZIDU_BAD_ARGUMENT (null) or VOZIDU_NO_MEMORY (*decoder is then null). */
VOZIDU_API vozidu_error vozidu_decoder_create(vozidu_decoder** decoder);

/* The decoder's side of vozidu_encoder_size_hint: `stream_size` is the
 * length of the whole stream, and large pages pay from 2 MiB of it on.
 * The decoded bytes are the same whatever it says. Returns VOZIDU_OK, or
 * VOZIDU_BAD_ARGUMENT for null. */
VOZIDU_API vozidu_error vozidu_decoder_size_hint(vozidu_decoder* decoder, uint64_t stream_size);

/* Sets how many threads `decoder` works on: 1, the default, decodes in the
 * calling thread alone, as earlier versions did. 0 takes what measured to
 * pay on a machine with more than one core: with the match model a second
 * thread sorts the keys of each of the window's slides (once per half window
 * of output, in streams longer than the window) piece by piece while the
 * output before the slide is decoded, so that the slide itself sorts only
 * the last thirty-second of them and merges. That thread starts half a
 * window into the stream, sleeps between pieces, ends with the decoder,
 * and takes about 3 MiB per match mode step (15 MiB at mode 5). 2 or more (any larger count is the same) do that too, and
 * read a stream's events ahead on one thread of the decoder's own while the
 * calling thread turns them into bytes, for streams without the match
 * model: that costs a second core for the whole stream and about 260 KiB
 * for the events read ahead, and measured 0.85 to 1.2 times the wall time of
 * one thread on a busy machine, so only a count asked for takes it. The
 * thread reads only the input of the call in progress and is idle when a
 * call returns; it starts only for a call with 64 KiB of input or more (then
 * 4 KiB), and never for a stream hinted (vozidu_decoder_size_hint) to be
 * shorter than 256 KiB; the input it has read may be taken (*in_used)
 * before its bytes come out. The bytes, the errors and where they are found
 * are the same for every count.
 * Must be called before the first input. Returns VOZIDU_OK;
 * VOZIDU_BAD_ARGUMENT for null, a negative count, or a call after input has
 * been given. */
VOZIDU_API vozidu_error vozidu_decoder_set_threads(vozidu_decoder* decoder, int threads);

/* Decodes from the stream piece in[0..in_size) into out[0..out_capacity).
 * *in_used receives the stream bytes taken and *out_written the data bytes
 * written, both set on every return. Bytes after the final block are not
 * taken.
 * Returns VOZIDU_OK once all the input is taken, or the final block has
 * ended (vozidu_decoder_done then says so), and every byte decoded so far
 * has been written; VOZIDU_OUTPUT_FULL when `out` filled first (call
 * again with the rest of the input and fresh output space);
 * VOZIDU_UNKNOWN_FORMAT (header refused); VOZIDU_DAMAGED;
 * VOZIDU_NO_MEMORY; VOZIDU_BAD_ARGUMENT for null pointers.
 * After a fault every byte decoded before it is still handed out first
 * (VOZIDU_OUTPUT_FULL until then); then the fault is returned, by this call
 * and by every later one. */
VOZIDU_API vozidu_error vozidu_decoder_decompress(vozidu_decoder* decoder, const void* in, size_t in_size,
                                                  size_t* in_used, void* out, size_t out_capacity,
                                                  size_t* out_written);

/* Called at the end of the stream's input: writes the decoded bytes not yet
 * handed out into out[0..out_capacity), with the count in *out_written.
 * Returns VOZIDU_OUTPUT_FULL while bytes remain (call again), then VOZIDU_OK
 * when the stream was complete; VOZIDU_UNKNOWN_FORMAT when the input ended
 * inside the six header bytes (an empty input included); VOZIDU_TRUNCATED
 * when it ended anywhere later before the final block's end; the earlier
 * fault if one stopped the decoder; VOZIDU_BAD_ARGUMENT for null pointers. */
VOZIDU_API vozidu_error vozidu_decoder_finish(vozidu_decoder* decoder, void* out, size_t out_capacity,
                                              size_t* out_written);

/* Nonzero once the stream's final block has been read in full (the decoded
 * bytes may still wait to be handed out). 0 for null. */
VOZIDU_API int vozidu_decoder_done(const vozidu_decoder* decoder);

/* The settings of the stream being decoded, in *settings. Returns VOZIDU_OK
 * once the six header bytes have been accepted; VOZIDU_TRUNCATED while they
 * have not all arrived; VOZIDU_UNKNOWN_FORMAT when they were refused;
 * VOZIDU_BAD_ARGUMENT for null. */
VOZIDU_API vozidu_error vozidu_decoder_settings(const vozidu_decoder* decoder, vozidu_settings* settings);

/* Releases a decoder and its tables; null is allowed. */
VOZIDU_API void vozidu_decoder_destroy(vozidu_decoder* decoder);

/* ---- File framing: a stream followed by a trailer ------------------------ */

/* A stream records neither its data's length nor a checksum, and a stream
 * reader never looks past the final block. A framed file puts a trailer
 * right after each stream: the length of the data, the length of the stream
 * and a 64-bit checksum of the data, so that a reader can tell damaged or
 * cut files from good ones and list sizes without decoding. A framed file
 * still decodes with the stream functions above, which ignore the trailer.
 * docs/format.md gives the trailer's bytes. */

/* The trailer's length in bytes. */
#define VOZIDU_TRAILER_SIZE 32

/* A running checksum of data fed in pieces of any size: the value is the
 * same however the data is split. The fields are the checksum's working
 * state, to be touched only through the functions below; the struct may be
 * copied to fork a running checksum. `length` is the number of bytes fed. */
typedef struct vozidu_check {
    uint64_t lanes[4];
    uint64_t length;
    uint8_t pending[32]; /* the last length % 32 bytes fed, not yet mixed in */
} vozidu_check;

/* Starts *check with nothing fed. Does nothing for null. */
VOZIDU_API void vozidu_check_init(vozidu_check* check);

/* Feeds data[0..size) after everything fed before. Returns VOZIDU_OK, or
 * VOZIDU_BAD_ARGUMENT (null check, or null data with a size; *check is then
 * unchanged). */
VOZIDU_API vozidu_error vozidu_check_update(vozidu_check* check, const void* data, size_t size);

/* The checksum of everything fed so far; *check is unchanged and may be fed
 * further. 0 for null. */
VOZIDU_API uint64_t vozidu_check_value(const vozidu_check* check);

/* The checksum of data[0..size) in one call, into *value. Returns VOZIDU_OK
 * or VOZIDU_BAD_ARGUMENT (null value, or null data with a size). */
VOZIDU_API vozidu_error vozidu_checksum(const void* data, size_t size, uint64_t* value);

/* What a trailer records about the stream before it. */
typedef struct vozidu_trailer {
    uint64_t data_size;   /* bytes of data the stream restores */
    uint64_t stream_size; /* bytes of the stream, header to final block */
    uint64_t check;       /* vozidu_check_value of those data bytes */
} vozidu_trailer;

/* Writes the trailer bytes of *trailer to out[0..VOZIDU_TRAILER_SIZE).
 * Returns VOZIDU_OK, or VOZIDU_BAD_ARGUMENT for null pointers. */
VOZIDU_API vozidu_error vozidu_trailer_write(const vozidu_trailer* trailer, uint8_t out[VOZIDU_TRAILER_SIZE]);

/* Reads a trailer from the start of in[0..in_size) (untrusted), the bytes
 * that follow a stream's final block; bytes after the trailer are not
 * looked at. Returns VOZIDU_OK with the fields in *trailer;
 * VOZIDU_UNKNOWN_FORMAT when the bytes do not begin with a trailer's magic
 * and are no trailer with a damaged magic either (a bare stream's trailing
 * bytes, say; in_size 0 included); VOZIDU_TRUNCATED when fewer than VOZIDU_TRAILER_SIZE bytes
 * are given and they could all be a trailer's first bytes;
 * VOZIDU_CHECK_FAILED when the trailer is damaged: the magic is there but
 * the trailer's own check does not hold, or the magic is damaged while the
 * rest of a whole trailer holds its check; VOZIDU_BAD_ARGUMENT for null
 * pointers (null `in` is allowed when in_size is 0). *trailer is written
 * only with VOZIDU_OK. */
VOZIDU_API vozidu_error vozidu_trailer_read(const void* in, size_t in_size, vozidu_trailer* trailer);

/* Compares what a reader found, the data's length, the stream's length and
 * the data's checksum, with what *trailer records. Returns VOZIDU_OK when
 * all three match, VOZIDU_CHECK_FAILED when any differs, or
 * VOZIDU_BAD_ARGUMENT for null. */
VOZIDU_API vozidu_error vozidu_trailer_verify(const vozidu_trailer* trailer, uint64_t data_size,
                                              uint64_t stream_size, uint64_t check);

/* The largest framed file that vozidu_encode_framed can write: the bound
 * of vozidu_encode and the trailer. 0 where vozidu_encode_bound is 0 or
 * the sum does not fit a size_t. */
VOZIDU_API size_t vozidu_encode_framed_bound(size_t input_size, const vozidu_settings* settings);

/* vozidu_encode_threads followed by the trailer: a framed file of
 * in[0..in_size) in out[0..out_capacity), with its length in *out_size.
 * Returns what vozidu_encode_threads returns, and VOZIDU_OUTPUT_FULL when
 * the trailer does not fit after the stream (it always fits in
 * vozidu_encode_framed_bound bytes). On failure *out_size is the number of
 * bytes written to `out`, which hold no usable file. */
VOZIDU_API vozidu_error vozidu_encode_framed(const vozidu_settings* settings, int threads, const void* in,
                                             size_t in_size, void* out, size_t out_capacity, size_t* out_size);

/* ---- Reading framed files ---------------------------------------------- */

/* A reader restores a whole file as vzip writes it: members one after
 * another, each a stream with or without its trailer, then optionally zero
 * bytes (padding, as tapes and block devices add) after a member whose
 * trailer held. Each trailer is verified against what its stream gave; a
 * member without one (a bare stream) is restored unchecked. Used like a
 * decoder: feed the file in pieces of any size while taking data in pieces
 * of any size, then finish. */
typedef struct vozidu_reader vozidu_reader;

/* What a reader has found so far. */
typedef struct vozidu_reader_info {
    uint64_t members;         /* members read in full, trailer included */
    uint64_t checked;         /* of those, the members whose trailer held */
    uint64_t data_size;       /* data bytes handed out, of all members */
    uint64_t file_size;       /* file bytes taken: streams, trailers, padding */
    vozidu_settings settings; /* of the first member once its header is read; zeros before */
    int mixed_settings;       /* nonzero when a later member's settings differ */
    int trailing;             /* nonzero once bytes that are neither a member
                               * nor padding stopped the reader: see below */
    /* A block file (see "Block files" below): block_file is nonzero once
     * its notice has been read, and `members` then counts its blocks read
     * in full and checked. */
    int block_file;
    uint64_t block_size;      /* the data size of its first block; 0 before */
    /* Where a fault was found in a block file: the block's number (0 for
     * the first) and the file offset of its block header, or of the index
     * with fault_block equal to the blocks read; UINT64_MAX for none. */
    uint64_t fault_block;
    uint64_t fault_offset;
    int unchecked_zeros;      /* nonzero when those bytes began with a zero
                               * byte right after a member without a
                               * trailer: padding after a bare stream, or the
                               * zeroed end of a file whose trailer is lost */
} vozidu_reader_info;

/* Creates a reader in *reader. Returns VOZIDU_OK, VOZIDU_BAD_ARGUMENT
 * (null) or VOZIDU_NO_MEMORY (*reader is then null). */
VOZIDU_API vozidu_error vozidu_reader_create(vozidu_reader** reader);

/* The decoder's threads (vozidu_decoder_set_threads) for every member.
 * Must be called before the first input. Returns VOZIDU_OK, or
 * VOZIDU_BAD_ARGUMENT for null, a negative count, or a call after input. */
VOZIDU_API vozidu_error vozidu_reader_set_threads(vozidu_reader* reader, int threads);

/* With `strict` nonzero, trailing data after a member without a trailer
 * (zero bytes included; see vozidu_reader_decompress) is a fault,
 * VOZIDU_DAMAGED from vozidu_reader_finish, rather than trailing data that
 * vozidu_reader_info reports: a bare stream has no check, so bytes after it
 * may be the rest of a damaged stream. Trailing data after a member whose
 * trailer held is ignored either way. Off by default. Must be called
 * before the first input. Returns VOZIDU_OK, or VOZIDU_BAD_ARGUMENT for
 * null or a call after input. */
VOZIDU_API vozidu_error vozidu_reader_set_strict(vozidu_reader* reader, int strict);

/* The file's size, when known, for the first member's decoder
 * (vozidu_decoder_size_hint). Must be called before the first input.
 * Returns VOZIDU_OK, or VOZIDU_BAD_ARGUMENT for null or a call after input. */
VOZIDU_API vozidu_error vozidu_reader_size_hint(vozidu_reader* reader, uint64_t file_size);

/* Reads from the file piece in[0..in_size) (untrusted) into
 * out[0..out_capacity); *in_used receives the file bytes taken and
 * *out_written the data bytes written, both set on every return.
 * Returns VOZIDU_OK when all the input is taken and all data so far
 * written, or when the reader has stopped at trailing data: bytes after a
 * member that begin neither a trailer, nor a stream, nor padding, or
 * nonzero bytes in the padding, or a later member whose header is refused.
 * Zero bytes count as padding only after a member whose trailer held;
 * after one without, they are trailing data too (`unchecked_zeros`).
 * Such bytes are not part of the file and vozidu_reader_info says
 * `trailing`. After a member with a trailer the reader takes no more input
 * (some of them may have been taken); after one without, it takes all of
 * them to the end of the file, keeping only the last 31 between calls, and
 * searches them, together with the stream's last 31 bytes, for a trailer:
 * its magic, or a sound trailer (its own check holding) that a grown final
 * block began to take in. One there means a framed file whose damaged
 * stream seemed to end where it did, and gives VOZIDU_CHECK_FAILED; so
 * does a trailer zeroed from inside its magic, and a stream whose final
 * block ends in a sound trailer of that stream and its data without it
 * (a final block grown by the trailer's length). Returns
 * VOZIDU_OUTPUT_FULL when `out` filled first (call again with the rest of
 * the input); VOZIDU_UNKNOWN_FORMAT when the file does not begin with a
 * stream; VOZIDU_DAMAGED for a damaged stream; VOZIDU_CHECK_FAILED for a
 * damaged trailer, or one whose data size, stream size or checksum differ
 * from what its stream gave, found once all of the member's data has been
 * written, or a trailer in the trailing data after a member without one
 * (see above); VOZIDU_NO_MEMORY; VOZIDU_BAD_ARGUMENT for null pointers. As
 * with the decoder, a fault is returned by this call and every later one. */
VOZIDU_API vozidu_error vozidu_reader_decompress(vozidu_reader* reader, const void* in, size_t in_size,
                                                 size_t* in_used, void* out, size_t out_capacity,
                                                 size_t* out_written);

/* Called at the end of the file: writes the data not yet handed out into
 * out[0..out_capacity), with the count in *out_written. Returns
 * VOZIDU_OUTPUT_FULL while data remain (call again), then VOZIDU_OK when
 * the file was whole; VOZIDU_UNKNOWN_FORMAT for a file that ends inside
 * its first stream's header (an empty file included); VOZIDU_TRUNCATED
 * when it ends later inside a stream or inside a trailer; the fault that stopped
 * the reader, or VOZIDU_CHECK_FAILED as vozidu_reader_decompress finds it;
 * VOZIDU_CHECK_FAILED too when zero bytes after a member without a trailer
 * end a file in which an earlier member's trailer held (its zeroed end);
 * VOZIDU_DAMAGED for trailing data after a member without a trailer from a
 * strict reader; VOZIDU_BAD_ARGUMENT for null pointers. A file that ends
 * inside the header of a member after the first is trailing data, as
 * above. */
VOZIDU_API vozidu_error vozidu_reader_finish(vozidu_reader* reader, void* out, size_t out_capacity,
                                             size_t* out_written);

/* Fills *info with what the reader has found so far. Returns VOZIDU_OK or
 * VOZIDU_BAD_ARGUMENT for null. */
VOZIDU_API vozidu_error vozidu_reader_info_get(const vozidu_reader* reader, vozidu_reader_info* info);

/* Releases a reader; null is allowed. */
VOZIDU_API void vozidu_reader_destroy(vozidu_reader* reader);

/* ---- Block files: independent blocks with an index ---------------------- */

/* A block file cuts the data into blocks of one size (the last may be
 * shorter), each compressed as a stream of its own with the file's
 * settings, so that its blocks can be written and restored on many threads
 * at once. It begins with a short stream whose data is a one-line notice
 * that the file holds blocks, with its trailer: a reader of one stream
 * restores that notice and nothing else, never a part of the data. Then
 * come the blocks, each a block header (the lengths of its stream and of
 * its data), its stream and its trailer, and at the end an index of every
 * block's lengths. docs/format.md gives the bytes. A reader
 * (vozidu_reader) restores block files like any other file, checking every
 * block header, every trailer and the index. */

/* The bytes of a block header, and the index's bytes without its entries
 * and with VOZIDU_BLOCK_ENTRY_SIZE bytes per block. */
#define VOZIDU_BLOCK_HEADER_SIZE 24
#define VOZIDU_BLOCK_INDEX_FIXED 32
#define VOZIDU_BLOCK_ENTRY_SIZE 16

/* The block sizes a block file may have, and the one programs take when
 * blocks are asked for without a size. */
#define VOZIDU_MIN_BLOCK_SIZE 1024
#define VOZIDU_MAX_BLOCK_SIZE (1u << 30)
#define VOZIDU_DEFAULT_BLOCK_SIZE (32u << 20)

/* The first bytes of every block file: the notice's stream and its
 * trailer, the same in every file. *bytes receives them (static memory);
 * the count is returned. Does nothing to a null `bytes` but return it. */
VOZIDU_API size_t vozidu_block_notice(const uint8_t** bytes);

/* Creates an encoder (see the streaming encoder) whose output is a whole
 * block file of `block_size` bytes a block (VOZIDU_MIN_BLOCK_SIZE to
 * VOZIDU_MAX_BLOCK_SIZE) with `settings` (null: the defaults): the notice,
 * every block with its trailer, then the index. With two passes each
 * block's symbol order is counted from the block itself, so none is given.
 * Used like any encoder, vozidu_encoder_size_hint,
 * vozidu_encoder_set_threads and vozidu_encoder_set_memory_limit included:
 * blocks are coded on threads of the encoder's own, as many at once as the
 * threads and the memory bound allow (each block on one thread when there
 * is no bound; with one, fewer blocks at once on several threads each).
 * The file is byte for byte the same for every thread count and bound. It
 * holds up to a block's worth of input per block being coded before its
 * bytes come out. Returns VOZIDU_OK; VOZIDU_BAD_ARGUMENT (settings or size
 * out of range, null pointer); VOZIDU_NO_MEMORY. */
VOZIDU_API vozidu_error vozidu_encoder_create_blocks(const vozidu_settings* settings, uint64_t block_size,
                                                     vozidu_encoder** encoder);

/* The largest block file that vozidu_encode_blocks can write for
 * `input_size` bytes; 0 for arguments out of range or a bound that does
 * not fit a size_t. */
VOZIDU_API size_t vozidu_encode_blocks_bound(size_t input_size, const vozidu_settings* settings,
                                             uint64_t block_size);

/* The whole-file writer: in[0..in_size) as a block file of `block_size`
 * bytes a block in out[0..out_capacity), on `threads` threads (0: one per
 * core), with its length in *out_size. Returns as vozidu_encode_threads
 * does; the file always fits in vozidu_encode_blocks_bound bytes. */
VOZIDU_API vozidu_error vozidu_encode_blocks(const vozidu_settings* settings, uint64_t block_size, int threads,
                                             const void* in, size_t in_size, void* out, size_t out_capacity,
                                             size_t* out_size);

/* What the index of a block file records, and where things are. */
typedef struct vozidu_block_index {
    uint64_t blocks;       /* the number of blocks */
    uint64_t block_size;   /* the data size of every block but the last */
    uint64_t data_size;    /* the data of all blocks */
    uint64_t index_offset; /* where the index begins in the file, as the sizes place it */
    uint64_t index_size;   /* the index's bytes */
} vozidu_block_index;

/* One block, as the index places it. */
typedef struct vozidu_block_entry {
    uint64_t offset;      /* of its block header in the file */
    uint64_t stream_size; /* of its stream, header to final block */
    uint64_t data_size;   /* of its data */
} vozidu_block_entry;

/* The length of the index that ends at the end of tail[0..tail_size), the
 * last bytes of a block file (at least 12 of them), into *index_size, for
 * a reader that seeks. Returns VOZIDU_OK, VOZIDU_UNKNOWN_FORMAT when the
 * bytes cannot end an index, or VOZIDU_BAD_ARGUMENT. */
VOZIDU_API vozidu_error vozidu_block_index_size(const void* tail, size_t tail_size, uint64_t* index_size);

/* Reads the index in[0..in_size) (untrusted; exactly its bytes): its own
 * check, its count, and that its sizes are those of a block file (every
 * block but the last of the block size, no block empty, no stream longer
 * than its data can make, no offset past 2^64). Fills *index and, when
 * `entries` is not null, entries[0..index->blocks) if `capacity` holds them
 * (VOZIDU_OUTPUT_FULL otherwise, *index still filled). Returns VOZIDU_OK;
 * VOZIDU_UNKNOWN_FORMAT (no index), VOZIDU_CHECK_FAILED (a damaged one or
 * sizes that cannot be), VOZIDU_BAD_ARGUMENT. The caller checks that
 * index_offset is where the index was found. */
VOZIDU_API vozidu_error vozidu_block_index_read(const void* in, size_t in_size, vozidu_block_index* index,
                                                vozidu_block_entry* entries, uint64_t capacity);

/* Makes `reader` read a block file from the block header of block
 * `first_block` on (a reader that has sought there through the index),
 * with the file offset `offset` of that header: the blocks from there and
 * the index, whose entries from `first_block` on must match them. Must be
 * called before the first input. Returns VOZIDU_OK, VOZIDU_BAD_ARGUMENT
 * (null or a call after input), VOZIDU_NO_MEMORY. */
VOZIDU_API vozidu_error vozidu_reader_start_at_block(vozidu_reader* reader, uint64_t first_block,
                                                     uint64_t offset);

/* Bounds the memory of the decoders that restore a block file's blocks at
 * once (vozidu_reader_set_threads) to `memory_limit` bytes; 0, the
 * default, sets no bound. At least one block is always decoded. Must be
 * called before the first input. Returns VOZIDU_OK, or VOZIDU_BAD_ARGUMENT
 * for null or a call after input. */
VOZIDU_API vozidu_error vozidu_reader_set_memory_limit(vozidu_reader* reader, uint64_t memory_limit);
/* Restores the file in[0..in_size) (untrusted) as vzip writes it into
 * out[0..out_capacity), through a strict reader (vozidu_reader_set_strict):
 * every trailer of every member is verified, and bytes after a member
 * without a trailer are refused. A bare stream with nothing after it
 * restores as with vozidu_decode, unchecked. `info`, unless null, receives
 * what the reader found (how many members were checked, say), on failure
 * too. Returns VOZIDU_OK with the data's length in *out_size;
 * VOZIDU_OUTPUT_FULL when the data do not fit; the reader's faults:
 * VOZIDU_UNKNOWN_FORMAT, VOZIDU_TRUNCATED, VOZIDU_DAMAGED,
 * VOZIDU_CHECK_FAILED, VOZIDU_NO_MEMORY; VOZIDU_BAD_ARGUMENT. On failure
 * `out` holds the *out_size bytes restored before the fault, which for
 * VOZIDU_CHECK_FAILED include the data that failed the check. */
VOZIDU_API vozidu_error vozidu_decode_framed(const void* in, size_t in_size, void* out, size_t out_capacity,
                                             size_t* out_size, vozidu_reader_info* info);

#ifdef __cplusplus
}
#endif

#endif /* VOZIDU_VOZIDU_H */
