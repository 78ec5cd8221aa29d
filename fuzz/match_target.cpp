// Fuzz target: the match model against its literal form, and the
// encoder's predictions from sorted keys against the model.
//
// Input: bytes 0 and 1 choose the window size (16 to 4,096 bytes, even),
// byte 2 the match mode (1 + byte mod 5), which sets the compared length;
// the rest is the data. After every byte the model and the literal tree of
// tests/literal_match_model.h must predict the same byte with the same
// agreement, and the predictions from sorted keys, stretch by stretch, must
// be the model's; so must those of a model whose slides are sorted ahead
// on a helper thread. Small windows let a few KiB of data slide many times, so
// the fuzzer reaches the slide's replaced index and the keys routed past it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "literal_match_model.h"
#include "model/match_model.h"
#include "model/sorted_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vozidu;
    if (size < 3) return 0;
    const uint32_t window = MATCH_MIN_WINDOW + 2 * ((data[0] | uint32_t{data[1]} << 8) % 2041);
    const uint8_t mode = static_cast<uint8_t>(1 + data[2] % 5);
    MatchModel m, helped;
    fuzz::check(match_configure(m, mode, window), "match_configure");
    fuzz::check(match_configure(helped, mode, window), "match_configure");
    helped.sort_helper = true;
    test::LiteralMatch literal(window, MATCH_MAX_LENGTH[mode]);
    std::vector<uint8_t> online(size - 3), sorted(size - 3);
    for (size_t i = 3; i < size; i++) {
        match_update(m, data[i]);
        match_update(helped, data[i]);
        literal.update(data[i]);
        fuzz::check(helped.predicted_byte == m.predicted_byte && helped.best_length == m.best_length,
                    "same prediction when sorted ahead");
        fuzz::check(m.position == literal.position, "same index");
        fuzz::check(m.predicted_byte == literal.predicted, "same prediction");
        fuzz::check(m.best_length == literal.best, "same agreement");
        online[i - 3] = m.predicted_byte;
    }
    match_free(m);
    match_free(helped);
    SortedMatch s;
    fuzz::check(sorted_match_run(s, mode, window, data + 3, size - 3, sorted.data()), "sorted_match_run");
    sorted_match_free(s);
    fuzz::check(sorted == online, "same prediction from sorted keys");
    return 0;
}
