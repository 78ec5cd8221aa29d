#include "model/event_model.h"

namespace vozidu {

void event_reset(EventModel& m) {
    for (int s = 0; s < EVENT_COUNT * EVENT_COUNT; s++) {
        for (int k = 0; k < EVENT_COUNT; k++) {
            m.rows[s][k].event = static_cast<uint8_t>(k);
            m.rows[s][k].count = 0;
            m.rank_of[s][k] = static_cast<uint8_t>(k);
        }
    }
    m.event_state = 0;
}

}  // namespace vozidu
