#include "model/match_model.h"

#include <cstdlib>
#include <cstring>

namespace vozidu {

namespace {

size_t node_count(const MatchModel& m) { return size_t{m.window_size} + WINDOW_BASE; }

// Descends from the root comparing the context of `p` with each node's, and
// links `p` below the last node visited. With prediction, remembers the node
// that agrees longest (ties go to the later, deeper node) and takes the byte
// that followed it as the prediction.
template <bool with_prediction>
void tree_insert(MatchModel& m, uint32_t p) {
    const uint8_t* w = m.window;
    const uint32_t max_match = m.max_match;
    uint32_t best = 0;
    uint8_t predicted = 0;
    uint32_t node = WINDOW_BASE;
    uint32_t* link = nullptr;
    while (node != 0) {
        uint32_t k = 0;
        while (w[p - k] == w[node - k]) {
            if (with_prediction && k + 1 >= best) {
                best = k + 1;
                predicted = w[node + 1];
            }
            if (k == max_match) break;
            k++;
        }
        if (k == max_match && w[p - k] == w[node - k]) {
            link = nullptr;  // the whole context recurs: p is not linked in
            break;
        }
        link = &m.children[2 * size_t{node} + (w[p - k] > w[node - k] ? 1 : 0)];
        node = *link;
    }
    if (link != nullptr) *link = p;
    if (with_prediction) {
        m.best_length = best;
        m.predicted_byte = predicted;
    }
}

// Rebuilds the tree over the newer half of the window when it is full. The
// byte at the last index is not copied, and the new byte will overwrite the
// copy written last, at S/2 + 64.
void slide(MatchModel& m) {
    const uint32_t size = m.window_size;
    m.position = WINDOW_BASE;
    std::memset(m.children, 0, 2 * node_count(m) * sizeof(uint32_t));
    for (uint32_t i = size / 2 + WINDOW_BASE; i <= size + WINDOW_BASE - 2; i++) {
        m.position++;
        m.window[m.position] = m.window[i];
        tree_insert<false>(m, m.position);
    }
}

}  // namespace

bool match_configure(MatchModel& m, uint8_t match_mode) {
    match_free(m);
    m.position = WINDOW_BASE;
    m.predicted_byte = 0;
    m.best_length = 0;
    m.window_size = MATCH_WINDOW_SIZE[match_mode];
    m.max_match = MATCH_MAX_LENGTH[match_mode];
    if (match_mode == 0) return true;
    // Zeroed memory from the system costs nothing until it is touched. Only
    // the fixed prefix needs its values: every later index is written with an
    // input byte before it is first read.
    m.window_block = static_cast<uint8_t*>(std::calloc(node_count(m), 1));
    m.children = static_cast<uint32_t*>(std::calloc(2 * node_count(m), sizeof(uint32_t)));
    if (m.window_block == nullptr || m.children == nullptr) {
        match_free(m);
        return false;
    }
    m.window = m.window_block;
    for (uint32_t i = 0; i <= WINDOW_BASE; i++) m.window[i] = static_cast<uint8_t>(i);
    return true;
}

void match_free(MatchModel& m) {
    std::free(m.window_block);
    std::free(m.children);
    m.window_block = nullptr;
    m.window = nullptr;
    m.children = nullptr;
}

void match_update(MatchModel& m, uint8_t byte) {
    uint32_t p;
    if (m.position + 1 == m.window_size + WINDOW_BASE) {
        slide(m);
        p = m.position;
    } else {
        p = ++m.position;
    }
    m.window[p] = byte;
    tree_insert<true>(m, p);
}

}  // namespace vozidu
