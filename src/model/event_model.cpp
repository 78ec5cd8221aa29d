/*
 * Resets the event rows and reorders a row after a count, keeping rows and rank_of in step.
 */
#include "model/event_model.h"

namespace vozidu {

namespace {

void reset_row(EventModel& m, int s) {
    for (int k = 0; k < EVENT_COUNT; k++) {
        m.rows[s][k].event = static_cast<uint8_t>(k);
        m.rows[s][k].count = 0;
        m.rank_of[s][k] = static_cast<uint8_t>(k);
    }
}

}  // namespace

void event_reset(EventModel& m) {
    for (int high = 0; high < EVENT_COUNT; high++) {
        for (int low = 0; low < EVENT_COUNT; low++) {
            // Events 5 and 5 give 85, the last row.
            const int s = high * 16 + low;
            reset_row(m, s);
        }
    }
    m.event_state = 0;
}

void event_move_up(EventModel& m, int row_index, int rank) {
    EventEntry* row = m.rows[row_index];
    uint8_t* rank_of = m.rank_of[row_index];
    const EventEntry moving = row[rank];
    int k = rank;
    // Equal counts stop the move: with counts 3, 2 and 3 and rank 2 moving, the entry passes one
    // neighbour and lands at rank 1.
    for (; k > 0 && moving.count > row[k - 1].count; k--) {
        row[k] = row[k - 1];
        rank_of[row[k].event] = static_cast<uint8_t>(k);
    }
    row[k] = moving;
    rank_of[moving.event] = static_cast<uint8_t>(k);
}

}  // namespace vozidu
