// How many threads the coders run on, and what an input's size asks of
// them: every rule that turns a thread count, the settings, a memory bound
// and a size hint into a way of running lives here, and the library's
// interface only passes its arguments through.
//
// The inputs are the caller's: a thread count (0: one per usable processor), settings
// already checked, a memory bound in bytes (0: none) and a size hint
// (UINT64_MAX: unknown), which may be wrong in either direction. No rule
// here changes a stream or a decoded byte: only where the work runs, how
// much memory it takes and how fast it goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/format.h"
#include "stream/decoder.h"
#include "stream/encoder.h"
#include "stream/parallel_encoder.h"

namespace vozidu {

// Inputs from this size on use much of the model tables, so they pay for
// large pages (model_expect_large_input); a stream is smaller than what it
// restores, so its bound is lower.
constexpr uint64_t LARGE_INPUT_BYTES = uint64_t{8} << 20;
constexpr uint64_t LARGE_STREAM_BYTES = uint64_t{2} << 20;
// Below this size a threaded encoder's first batch never fills (it holds at
// least half the smallest match window).
constexpr uint64_t SMALL_INPUT_BYTES = uint64_t{512} << 10;
// A stream hinted to be shorter than this is decoded without a thread: it
// would be over before the thread paid for its start.
constexpr uint64_t SMALL_STREAM_BYTES = uint64_t{256} << 10;

// The threads a count asked for comes to: 0 is one per processor this
// thread may run on, within its control groups' CPU quota
// (usable_processors), and counts above MAX_ENCODER_THREADS are that many.
// At least 1.
unsigned thread_count(unsigned asked);

// Without the match model the encoder's stages take 1.5 to 2 times the CPU
// time of one thread, and gain nothing past 8 threads: the default takes
// threads only from MATCHLESS_MIN_THREADS usable processors on, and at most
// MATCHLESS_MAX_THREADS. Measured at context 5 on 64 MB of text,
// executables and random bytes, wall time against one thread, at a load of
// 14 to 27 on 15 processors: 2 threads on 2 took 1.18 to 1.57 times as
// long, 3 on 3 0.57 to 0.77 times; 15 threads on 15 took 1.2 to 1.8 times
// the wall time of 8, where on a quiet machine 8 and 15 went at the same
// speed.
constexpr unsigned MATCHLESS_MIN_THREADS = 3;
constexpr unsigned MATCHLESS_MAX_THREADS = 8;

// The threads an encoder with `settings` (checked) takes for a count asked
// for: thread_count; for the default (0) without the match model, 1 on
// fewer than MATCHLESS_MIN_THREADS usable processors and at most
// MATCHLESS_MAX_THREADS.
unsigned encoder_thread_count(const CodecSettings& settings, unsigned asked);

// Large pages for the encoder's tables when its input is hinted to be
// LARGE_INPUT_BYTES or more; nothing otherwise.
void encoder_size_hint(Encoder& e, uint64_t input_size);

// How an encoder runs: on `threads` threads (1: in the caller's thread
// alone), holding `match_models` match models (0: one per thread).
struct EncoderPlan {
    unsigned threads;
    unsigned match_models;
};

// The plan for an encoder with `settings` on `threads` (as thread_count
// gives them) whose memory is bounded by `limit` (0: none). With a bound,
// as many match models as fit (at least one) while every thread works;
// when not even one fits, or without the match model the batches do not,
// one thread. Without a bound or on one thread, the count as it is.
EncoderPlan plan_encoder(const CodecSettings& settings, unsigned threads, uint64_t limit);

// Peak memory of the encoder plan_encoder plans (encoder_memory of it).
size_t planned_encoder_memory(const CodecSettings& settings, unsigned threads, uint64_t limit);

// The parallel encoder's options for an input of `size_hint` bytes, as
// plan_encoder plans it. False, with *options untouched, when the input is
// coded in the caller's thread: a plan of one thread, or an input hinted to
// be shorter than SMALL_INPUT_BYTES, which would never fill a first batch.
// Without the match model the first batch then decides whether threads pay
// (ParallelOptions::first_batch_decides): input that codes to less than a
// sixth of its size stays on one thread.
bool parallel_options_for(const CodecSettings& settings, unsigned threads, uint64_t limit, uint64_t size_hint,
                          ParallelOptions* options);

// Large pages for the decoder's tables when the stream is hinted to be
// LARGE_STREAM_BYTES or more; nothing otherwise.
void decoder_size_hint(Decoder& d, uint64_t stream_size);

// How a decoder runs for a thread count as the caller asks for it (0: the
// default).
struct DecoderPlan {
    bool sort_helper;  // a slide sorts its keys on a second thread
    bool read_ahead;   // events are read ahead on a thread, for streams long enough
};
DecoderPlan plan_decoder(unsigned asked);

// Whether a decoder that plans to read ahead starts its thread for a
// stream hinted to be `size_hint` bytes long.
bool read_ahead_starts(const DecoderPlan& plan, uint64_t size_hint);

}  // namespace vozidu
