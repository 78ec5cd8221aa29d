// Event model: for each state (the last two events) the six events ranked by
// how often each has followed that state. An event is coded by its rank.
#pragma once

#include "common/hot_path.h"

#include <cstdint>

#include "common/format.h"

namespace vozidu {

struct EventEntry {
    uint8_t event;
    uint32_t count;
};

// Invariants of every row: it holds each event exactly once, and the counts
// never increase from rank 0 to rank 5. `rank_of[row][e]` is the rank of
// event e in that row, kept in step with every move, so finding an event's
// rank is one load.
//
// `event_state` is 16 * previous event + last event (mod 256). Both nibbles
// are event numbers 0..5, so only 36 of the 256 possible states occur, the
// largest being 0x55. The rows are indexed by the state itself, so finding
// a row takes no arithmetic, and only the rows up to 0x55 exist; a reset
// (after every stored block) rewrites the 36 rows that can occur.
constexpr int EVENT_ROWS = 16 * (EVENT_COUNT - 1) + EVENT_COUNT;

struct EventModel {
    EventEntry rows[EVENT_ROWS][EVENT_COUNT];
    uint8_t rank_of[EVENT_ROWS][8];
    uint8_t event_state;
};

inline EventEntry* event_row(EventModel& m) { return m.rows[m.event_state]; }
inline const EventEntry* event_row(const EventModel& m) { return m.rows[m.event_state]; }

void event_reset(EventModel& m);

VOZIDU_HOT int event_rank(const EventModel& m, uint8_t event) {
    return m.rank_of[m.event_state][event];
}

VOZIDU_HOT uint8_t event_at(const EventModel& m, int rank) {
    return event_row(m)[rank].event;
}

// Moves the entry at `rank` of the row `row_index`, just counted, up past
// every entry whose count is now strictly smaller. The byte loops call it
// only when the entry above has a smaller count, which is seldom.
void event_move_up(EventModel& m, int row_index, int rank);

// Counts the event that stands at `rank` in the row `row_index`, and moves
// it up past every entry whose count is now strictly smaller. The state is
// left as it is: for loops that keep it in a register (event_count moves it
// on). Nothing is stored but the count while the entry stays in place.
VOZIDU_HOT void event_count_in_row(EventModel& m, int row_index, int rank) {
    EventEntry* row = m.rows[row_index];
    const uint32_t count = ++row[rank].count;
    // The entry at rank 0 is compared with itself, which never moves it:
    // one test instead of two, the first of which (is the rank 0?) would
    // go either way from one event to the next.
    const int above = rank - (rank > 0);
    if (count > row[above].count) event_move_up(m, row_index, rank);
}

// The state that follows `event` in state `state`.
VOZIDU_HOT uint8_t next_event_state(uint32_t state, uint8_t event) {
    return static_cast<uint8_t>(state * 16 + event);
}

// Counts `event`, which stands at `rank` in the row `row_index`, as
// event_count_in_row, then moves the state on.
VOZIDU_HOT void event_count(EventModel& m, int row_index, uint8_t event, int rank) {
    event_count_in_row(m, row_index, rank);
    m.event_state = next_event_state(m.event_state, event);
}

VOZIDU_HOT void event_update(EventModel& m, uint8_t event) {
    event_count(m, m.event_state, event, event_rank(m, event));
}

// The encoder's step for one event: its rank in the current state, which
// is returned, then event_update.
VOZIDU_HOT int event_encode(EventModel& m, uint8_t event) {
    const int row_index = m.event_state;
    const int rank = m.rank_of[row_index][event];
    event_count(m, row_index, event, rank);
    return rank;
}

// The decoder's step for one rank: the event at `rank` in the current
// state, which is returned, then event_update.
VOZIDU_HOT uint8_t event_decode(EventModel& m, int rank) {
    const int row_index = m.event_state;
    const uint8_t event = m.rows[row_index][rank].event;
    event_count(m, row_index, event, rank);
    return event;
}

}  // namespace vozidu
