// Counts of what the match model's searches touch: how many keys the
// guesses settle, how many searches run, and per search the nodes whose
// keys are compared and the distinct cache lines read. Only the match
// model's benchmark builds the model with VOZIDU_MATCH_PROBE (its own copy
// of the sources); everywhere else MATCH_PROBE is false and every call
// below compiles to nothing.
//
// The counts live in one process-wide record with no locking: only the
// searches of one model on one thread may run while they are kept. The
// slide's sort, which may run on a second thread, records nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vozidu {

#ifdef VOZIDU_MATCH_PROBE
constexpr bool MATCH_PROBE = true;
#else
constexpr bool MATCH_PROBE = false;
#endif

struct MatchProbe {
    uint64_t guessed = 0;   // keys whose neighbours (or holder) the guesses gave
    uint64_t searches = 0;  // searches of P after the guesses failed or were skipped
    uint64_t nodes = 0;     // keys compared by those searches, summed
    uint64_t lines = 0;     // distinct 64-byte lines each search read, summed
};

namespace match_detail {

struct ProbeState {
    MatchProbe counts;
    static constexpr uint32_t LINES_MAX = 512;  // more in one search are not told apart
    uintptr_t line[LINES_MAX];
    uint32_t line_count = 0;
};
inline ProbeState probe_state;

}  // namespace match_detail

inline void probe_reset() {
    if constexpr (MATCH_PROBE) match_detail::probe_state = match_detail::ProbeState{};
}
inline MatchProbe probe_counts() { return match_detail::probe_state.counts; }

// The search reads bytes [p, p + size).
inline void probe_touch(const void* p, size_t size) {
    if constexpr (MATCH_PROBE) {
        match_detail::ProbeState& s = match_detail::probe_state;
        const uintptr_t first = reinterpret_cast<uintptr_t>(p) / 64;
        const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + size - 1) / 64;
        for (uintptr_t l = first; l <= last; l++) {
            bool seen = false;
            for (uint32_t i = 0; i < s.line_count && !seen; i++) seen = s.line[i] == l;
            if (!seen && s.line_count < s.LINES_MAX) s.line[s.line_count++] = l;
        }
    } else {
        (void)p;
        (void)size;
    }
}
inline void probe_node() {
    if constexpr (MATCH_PROBE) match_detail::probe_state.counts.nodes++;
}
inline void probe_guessed() {
    if constexpr (MATCH_PROBE) match_detail::probe_state.counts.guessed++;
}
inline void probe_search_begin() {
    if constexpr (MATCH_PROBE) match_detail::probe_state.line_count = 0;
}
inline void probe_search_end() {
    if constexpr (MATCH_PROBE) {
        match_detail::probe_state.counts.searches++;
        match_detail::probe_state.counts.lines += match_detail::probe_state.line_count;
    }
}

}  // namespace vozidu
