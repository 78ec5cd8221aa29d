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
            const int s = high * 16 + low;
            reset_row(m, s);
        }
    }
    m.event_state = 0;
}

}  // namespace vozidu
