// Event model: ranks, re-ranking on strictly greater counts, states and
// resets, checked on examples and against a plain model with a row for
// every one of the 256 states.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "model/event_model.h"

namespace vozidu {
namespace {

// Gives each case its own model at the reset state: state 0 and every row in event order with zero
// counts.
EventModel fresh_model() {
    EventModel m;
    event_reset(m);
    return m;
}

TEST(EventModel, ExampleRanksStatesAndFinalRow) {
    EventModel m = fresh_model();
    // The fourth event returns to row 0, where EVENT_LITERAL4 leads with count 1. EVENT_HIT at
    // rank 1 only ties it (1 to 1) and stays, so the fifth event is again rank 1; its count of 2
    // then moves it to the front.
    const uint8_t events[] = {EVENT_LITERAL4, EVENT_HIT, EVENT_HIT, EVENT_HIT, EVENT_HIT};
    const int ranks[] = {3, 0, 0, 1, 1};
    const int states[] = {0, 3, 48, 0, 0};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(m.event_state, states[i]) << "event " << i;
        EXPECT_EQ(event_rank(m, events[i]), ranks[i]) << "event " << i;
        EXPECT_EQ(event_at(m, ranks[i]), events[i]) << "event " << i;
        // Must follow the checks, since the update changes both the row and the state they look
        // at.
        event_update(m, events[i]);
    }
    EXPECT_EQ(m.event_state, 0);
    const std::pair<uint8_t, uint32_t> row0[] = {{EVENT_HIT, 2},   {EVENT_LITERAL4, 1},
                                                 {EVENT_SLOT1, 0}, {EVENT_SLOT2, 0},
                                                 {EVENT_LITERAL8, 0}, {EVENT_RUN9, 0}};
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ(event_at(m, k), row0[k].first) << "rank " << k;
        EXPECT_EQ(event_row(m)[k].count, row0[k].second) << "rank " << k;
    }
}

TEST(EventModel, StateIsThePreviousEventAndTheLastOne) {
    struct Case {
        uint8_t first, second;
        uint8_t state;
    };
    // The older event is the high hex digit: 5 * 16 + 5 = 85, and 4 then 0 gives 64.
    const Case cases[] = {
        {EVENT_RUN9, EVENT_RUN9, 85},
        {EVENT_HIT, EVENT_LITERAL8, 4},
        {EVENT_LITERAL8, EVENT_HIT, 64},
        {EVENT_SLOT2, EVENT_LITERAL4, 0x23},
    };
    for (const Case& c : cases) {
        EventModel m = fresh_model();
        event_update(m, c.first);
        event_update(m, c.second);
        EXPECT_EQ(m.event_state, c.state) << int(c.first) << " then " << int(c.second);
    }
}

TEST(EventModel, FirstEventOfAnUnusedRowHasItsOwnNumberAsRankThenRankZero) {
    for (uint8_t state : {0x00, 0x05, 0x34, 0x55}) {
        for (uint8_t e = 0; e < EVENT_COUNT; e++) {
            EventModel m = fresh_model();
            // Selects the row directly, without the events that would lead there.
            m.event_state = state;
            EXPECT_EQ(event_rank(m, e), e);
            event_update(m, e);
            // The update moved on to another state, so go back to the row that counted the event.
            // Its count of 1 beats the zeros ahead, which takes it to rank 0 in one update.
            m.event_state = state;
            EXPECT_EQ(event_rank(m, e), 0) << "state " << int(state) << " event " << int(e);
        }
    }
}

TEST(EventModel, ResetRestoresEveryRowAndTheState) {
    EventModel m = fresh_model();
    std::mt19937 rng(7);
    for (int i = 0; i < 5000; i++) event_update(m, static_cast<uint8_t>(rng() % EVENT_COUNT));
    event_reset(m);
    EXPECT_EQ(m.event_state, 0);
    // Events are below EVENT_COUNT, so updates from state 0 reach only states with both hex digits
    // below it.
    for (int high = 0; high < EVENT_COUNT; high++) {
        for (int low = 0; low < EVENT_COUNT; low++) {
            m.event_state = static_cast<uint8_t>(high * 16 + low);
            for (int k = 0; k < EVENT_COUNT; k++) {
                EXPECT_EQ(event_at(m, k), k);
                EXPECT_EQ(event_row(m)[k].count, 0u);
            }
        }
    }
}

// The model written plainly: 256 rows, adjacent swaps.
struct PlainEventModel {
    // Event and count at the same rank belong together, so every swap must move both.
    uint8_t event[256][6];
    uint32_t count[256][6];
    uint8_t state = 0;
    PlainEventModel() {
        for (int s = 0; s < 256; s++) {
            for (int k = 0; k < 6; k++) event[s][k] = static_cast<uint8_t>(k), count[s][k] = 0;
        }
    }
    // Needs e in 0..5: the search has no bound and relies on each row being a permutation.
    void update(uint8_t e) {
        int k = 0;
        while (event[state][k] != e) k++;
        count[state][k]++;
        // Strictly greater, so ties keep their order. With counts 2, 2, 2, a hit at rank 2 makes 3
        // and climbs to rank 0.
        while (k > 0 && count[state][k] > count[state][k - 1]) {
            std::swap(event[state][k], event[state][k - 1]);
            std::swap(count[state][k], count[state][k - 1]);
            k--;
        }
        // The cast drops the event before last: state 0x34 and event 5 give 0x45.
        state = static_cast<uint8_t>(state * 16 + e);
    }
};

TEST(EventModel, MatchesThePlainModelOnRandomEvents) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 20; round++) {
        EventModel m = fresh_model();
        PlainEventModel plain;
        // Skewed events, so that rows fill unevenly and counts tie often.
        const int skew = 1 + round % 4;
        for (int i = 0; i < 3000; i++) {
            uint8_t e = static_cast<uint8_t>(rng() % EVENT_COUNT);
            // Each redraw lies in 0..e, so it can only keep or lower the event; a higher skew
            // favours low numbers.
            for (int s = 0; s < skew && e != 0; s++) e = static_cast<uint8_t>(rng() % (e + 1));
            // Asserts stop at the first difference, as the models would disagree from there on.
            ASSERT_EQ(m.event_state, plain.state);
            for (int k = 0; k < EVENT_COUNT; k++) {
                ASSERT_EQ(event_at(m, k), plain.event[plain.state][k]) << "round " << round << " event " << i;
                ASSERT_EQ(event_row(m)[k].count, plain.count[plain.state][k]);
                // Checks that rank lookup is the inverse of event_at over the whole row.
                ASSERT_EQ(event_rank(m, plain.event[plain.state][k]), k);
            }
            event_update(m, e);
            plain.update(e);
        }
    }
}

}  // namespace
}  // namespace vozidu
