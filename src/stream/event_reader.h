// Reading one event of a coded block: shared by the decoder's own block
// loop and by the thread that reads events ahead of it.
#pragma once

#include <cstdint>

#include "common/format.h"
#include "common/hot_path.h"
#include "model/event_model.h"
#include "stream/bit_io.h"

namespace vozidu {

// One event as read: its number and, for a literal event, its field (0 for
// the others).
struct ReadEvent {
    uint8_t event;
    uint32_t field;
};

// Reads the next event's rank code and, for a literal event, its field; the
// event model is updated with the event. A payload that runs out leaves
// bits_overrun(r) true; the event is then not to be used.
VOZIDU_HOT ReadEvent read_event(BitReader& r, EventModel& events) {
    // An event's rank code and its literal field, if any, take at most
    // 13 bits: one look at the payload serves both.
    const uint64_t bits = peek_bits(r);
    const RankCode code = rank_code_in(bits);
    uint32_t used = code.bits;
    const uint8_t event = event_decode(events, code.rank);
    uint32_t field = 0;
    if (event == EVENT_LITERAL4) {
        field = field_in(bits, used, LITERAL4_BITS);
        used += LITERAL4_BITS;
    } else if (event == EVENT_LITERAL8) {
        field = field_in(bits, used, LITERAL8_BITS);
        used += LITERAL8_BITS;
    }
    consume_bits(r, used);
    return ReadEvent{event, field};
}

}  // namespace vozidu
