// The encoder on several threads. It writes exactly the stream of the
// single-threaded encoder, byte for byte, whatever the thread count: every
// model but the event model follows the input bytes alone, so their work
// can be split up, and only the cheap part that turns each byte's class
// into events and blocks runs in order.
//
// The input is gathered into batches. Each batch goes through four stages:
// - match: the match model's prediction for every byte, from one sort of
//   the batch's keys (sorted_match.h). The window is rebuilt from its own
//   bytes at every slide, so each stretch between two slides follows from
//   the half window before it alone; stretches run on separate threads.
//   The first stretch (S - 1 bytes, twice the others) comes in batches (and
//   may be cut into pieces), each predicted from all the stream's bytes up
//   to its end.
//   Batches follow the slides and the cuts (see batch_end), so a batch is
//   one stretch or a piece or part of one.
// - model: the slot triple of a context hash changes only at the positions
//   with that hash, and a literal list only at the positions of its literal
//   context. The batch is split into parts by hash and by literal context
//   (which part each byte belongs to is found first, on any thread); part j
//   of a batch runs after part j of the batch before, so each part sees its
//   triples and lists exactly as the single-threaded run would.
// - events: each byte's class becomes the events of the stream, which
//   depend on nothing but the classes (classes_to_events); batches are
//   turned on any thread.
// - coding: the event model, the bits and the blocks, in stream order, one
//   batch after the other (encode_events).
// Stages of different batches overlap: while one batch is coded the next
// ones are modelled and matched.
//
// Use (one caller thread): parallel_create just after encoder_start;
// parallel_feed with the input, parallel_take for the stream bytes, until the
// input ends; parallel_end_input; parallel_take until parallel_drained; then
// encode_finish on the encoder for the final block. parallel_compress and
// parallel_finish do the feeding and taking over a caller's buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/format.h"
#include "common/status.h"
#include "stream/encoder.h"

namespace vozidu {

// Most worker threads an encoder starts; more are taken as this many.
constexpr unsigned MAX_ENCODER_THREADS = 256;

struct ParallelOptions {
    unsigned threads = 2;  // worker threads, 2..MAX_ENCODER_THREADS
    // With the match model, the most match models in flight, 1..threads (0
    // or more: one per thread). They are what the threads cost in memory
    // (each with a batch of its own); the threads without one work on the
    // model and coding stages.
    unsigned match_models = 0;
    // Batch length without the match model (with it, batches follow the
    // slides). Changes speed only, never the stream.
    size_t batch_bytes = size_t{1} << 20;
    // The input's expected length, UINT64_MAX when unknown. Changes speed
    // only: the first stretch is cut into pieces that end together on it,
    // and an input with fewer batches than match models holds one model a
    // batch, the threads left over helping the sorts (a hint too short
    // leaves the batches past it waiting for those models).
    uint64_t size_hint = UINT64_MAX;
    // An input that never fills its first batch is coded in the caller's
    // thread, as without threads, unless this is set (for tests).
    bool thread_single_batch = false;
    // Without the match model, the first batch is coded in the caller's
    // thread, and what its stream shows decides the rest: input that codes
    // to less than a sixth of its size (long runs, zeros, the most
    // repetitive text), which one thread codes about as fast as the stages
    // or faster, stays in the caller's thread; any other goes on to the
    // workers. Changes speed only, never the stream.
    bool first_batch_decides = false;
};

struct ParallelEncoder;

// Creates the parallel stages for `e`, which encoder_start has just started
// (nothing coded yet) and which is then owned by them until
// parallel_drained. No thread starts before the first batch is full.
// Returns null when memory is short.
ParallelEncoder* parallel_create(Encoder& e, const ParallelOptions& options);

// Stops the workers (a batch in the middle of a stage is abandoned) and
// releases everything parallel_create and the batches allocated. Null is
// allowed. The encoder is left in no useful state if the input had not been
// drained.
void parallel_destroy(ParallelEncoder* p);

// Copies input from in[0..size) into batches, handing each full batch to the
// workers. Returns the bytes taken: fewer than `size` when every batch is
// waiting for its stream bytes to be taken (parallel_take). Never blocks.
size_t parallel_feed(ParallelEncoder& p, const uint8_t* in, size_t size);

// Ends the input: the open batch is handed to the workers, or, when no batch
// ever was, coded at once in this thread.
void parallel_end_input(ParallelEncoder& p);

// Copies finished stream bytes, in order, into out[0..capacity) and returns
// their count. With `wait`, first waits until the oldest batch has been
// coded, if there is one and `capacity` is not 0.
size_t parallel_take(ParallelEncoder& p, uint8_t* out, size_t capacity, bool wait);

// True when coded stream bytes are waiting to be taken.
bool parallel_has_output(ParallelEncoder& p);

// True once the input has ended and every stream byte has been taken.
bool parallel_drained(ParallelEncoder& p);

// STATUS_OK, or STATUS_NO_MEMORY when the workers' memory could not be had
// once the first batch was full; the stream cannot be finished then.
Status parallel_status(ParallelEncoder& p);

// How a call of parallel_compress or parallel_finish ended.
enum class ParallelProgress : uint8_t {
    done,         // all its input taken; for parallel_finish, every stream byte handed out
    output_full,  // the output is full while stream bytes wait; call again with room
    failed,       // parallel_status says why
};

// The caller's side of the batches over a pair of buffers: feeds
// in[*in_used..size) and hands out the stream bytes made so far into
// out[*written..capacity), moving both counts on, until the input is all
// taken or the output is full. It waits for a batch to be coded only when
// every batch is waiting for its stream bytes to be taken and the output
// has room for them.
ParallelProgress parallel_compress(ParallelEncoder& p, const uint8_t* in, size_t size, size_t* in_used,
                                   uint8_t* out, size_t capacity, size_t* written);

// Ends the input (parallel_end_input) and hands out the rest of the stream
// before the final block into out[*written..capacity), waiting for the
// batches to be coded. Called again after output_full, it goes on.
ParallelProgress parallel_finish(ParallelEncoder& p, uint8_t* out, size_t capacity, size_t* written);

// Peak memory, in bytes, of an encoder with `settings` (valid) and
// `threads` (1: the single-threaded encoder, which has no parallel stages)
// holding `match_models` match models (as ParallelOptions counts them; 0:
// one per thread): the model tables, the match models, the batches. An
// estimate within a few hundred KiB; the caller's own buffers are not
// counted.
size_t encoder_memory(const CodecSettings& settings, unsigned threads, unsigned match_models = 0);

// The most match models (1..threads) that keep encoder_memory for
// `settings` (valid, with the match model) and `threads` (2 or more) within
// `limit` bytes; 0 when not even one does.
unsigned match_models_within(const CodecSettings& settings, unsigned threads, uint64_t limit);

}  // namespace vozidu
