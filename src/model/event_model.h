// Event model: for each state (the last two events) the six events ranked by
// how often each has followed that state. An event is coded by its rank.
#pragma once

#include <cstdint>

#include "stream/format.h"

namespace vozidu {

struct EventEntry {
    uint8_t event;
    uint32_t count;
};

// Invariants of every row: it holds each event exactly once, and the counts
// never increase from rank 0 to rank 5.
//
// `event_state` is 16 * previous event + last event (mod 256). Both nibbles
// are event numbers 0..5, so only 36 of the 256 possible states occur; the
// model keeps just those rows, at index 6 * high nibble + low nibble. A reset
// (after every stored block) then rewrites 36 rows, not 256.
struct EventModel {
    EventEntry rows[EVENT_COUNT * EVENT_COUNT][EVENT_COUNT];
    uint8_t event_state;
};

inline EventEntry* event_row(EventModel& m) {
    return m.rows[(m.event_state >> 4) * EVENT_COUNT + (m.event_state & 15)];
}
inline const EventEntry* event_row(const EventModel& m) {
    return m.rows[(m.event_state >> 4) * EVENT_COUNT + (m.event_state & 15)];
}

void event_reset(EventModel& m);

inline int event_rank(const EventModel& m, uint8_t event) {
    const EventEntry* row = event_row(m);
    int k = 0;
    while (row[k].event != event) k++;
    return k;
}

inline uint8_t event_at(const EventModel& m, int rank) {
    return event_row(m)[rank].event;
}

// Counts `event` in the current state's row, moves it up past every entry
// whose count is now strictly smaller, then moves the state on.
inline void event_update(EventModel& m, uint8_t event) {
    EventEntry* row = event_row(m);
    int k = 0;
    while (row[k].event != event) k++;
    uint32_t count = ++row[k].count;
    while (k > 0 && count > row[k - 1].count) {
        row[k] = row[k - 1];
        k--;
    }
    row[k].event = event;
    row[k].count = count;
    m.event_state = static_cast<uint8_t>(m.event_state * 16 + event);
}

}  // namespace vozidu
