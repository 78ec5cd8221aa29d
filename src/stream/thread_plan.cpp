#include "stream/thread_plan.h"

#include <algorithm>

#include "common/machine.h"

namespace vozidu {

unsigned thread_count(unsigned asked) {
    return std::min(asked == 0 ? usable_processors() : asked, MAX_ENCODER_THREADS);
}

unsigned encoder_thread_count(const CodecSettings& settings, unsigned asked) {
    const unsigned threads = thread_count(asked);
    if (asked != 0 || settings.match_mode != 0) return threads;
    return threads < MATCHLESS_MIN_THREADS ? 1 : std::min(threads, MATCHLESS_MAX_THREADS);
}

void encoder_size_hint(Encoder& e, uint64_t input_size) {
    if (input_size >= LARGE_INPUT_BYTES) model_expect_large_input(e.models);
}

EncoderPlan plan_encoder(const CodecSettings& settings, unsigned threads, uint64_t limit) {
    if (threads <= 1 || limit == 0) return EncoderPlan{threads, 0};
    if (settings.match_mode == 0) return EncoderPlan{encoder_memory(settings, threads) <= limit ? threads : 1, 0};
    const unsigned models = match_models_within(settings, threads, limit);
    return EncoderPlan{models == 0 ? 1 : threads, models};
}

size_t planned_encoder_memory(const CodecSettings& settings, unsigned threads, uint64_t limit) {
    const EncoderPlan plan = plan_encoder(settings, threads, limit);
    return encoder_memory(settings, plan.threads, plan.match_models);
}

bool parallel_options_for(const CodecSettings& settings, unsigned threads, uint64_t limit, uint64_t size_hint,
                          ParallelOptions* options) {
    const EncoderPlan plan = plan_encoder(settings, threads, limit);
    if (plan.threads <= 1 || size_hint < SMALL_INPUT_BYTES) return false;
    options->threads = plan.threads;
    options->match_models = plan.match_models;
    options->size_hint = size_hint;
    // Long runs, zeros and the most repetitive text code as fast on one
    // thread: the first batch tells.
    options->first_batch_decides = true;
    return true;
}

void decoder_size_hint(Decoder& d, uint64_t stream_size) {
    if (stream_size >= LARGE_STREAM_BYTES) model_expect_large_input(d.models);
}

DecoderPlan plan_decoder(unsigned asked) {
    DecoderPlan plan;
    // A second thread sorts each slide's keys while the stretch before it is
    // decoded: it starts only in a stream long enough to reach half a window,
    // where its start is nothing beside it. On text, HTML and executables at
    // modes 3 and 5 it measured 0.66 to 0.91 times the wall time of one
    // thread on all cores and 0.65 to 0.83 on two cores shared with busy
    // loops; on two cores otherwise 0.75 to 1.08, the one loss at load 37
    // gone when measured again.
    plan.sort_helper = thread_count(asked) > 1;
    // Reading ahead costs a second core for the whole stream and measured
    // no faster than one thread in wall time on a busy machine (slower on
    // text), so the default (0) leaves it out: only a count asked for takes it.
    plan.read_ahead = asked >= 2;
    return plan;
}

bool read_ahead_starts(const DecoderPlan& plan, uint64_t size_hint) {
    return plan.read_ahead && size_hint >= SMALL_STREAM_BYTES;
}

}  // namespace vozidu
