// The match model written out literally, as the reference for the real one:
// one unbalanced search tree in two child arrays, filled in the order the
// positions arrive, the prediction taken from the node that agrees longest
// on the way down (ties to the later node), and the slide relinking the
// copied positions one by one. Its descents can take time in the square of
// the window on crafted data, so tests and fuzzing give it small windows or
// inputs of moderate size. It also counts what happened around each slide's
// replaced index, so that tests can check their inputs reach every case.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vozidu::test {

struct LiteralMatch {
    uint32_t S, M;
    std::vector<uint8_t> window;
    std::vector<uint32_t> greater, smaller;
    uint32_t position = 65;
    uint8_t predicted = 0;
    uint32_t best = 0;

    // What happened at the slides so far. The index the new byte replaces:
    // was it left out under its old byte (its key was held already); or did
    // the new key's search meet it under its old byte; or meet another node
    // that agrees in full; or was it linked a second time. And how many later
    // keys were linked below it (those the real model keeps apart).
    struct Counts {
        uint64_t slides = 0;
        uint64_t old_key_held = 0;
        uint64_t new_key_met_itself = 0;
        uint64_t new_key_held = 0;
        uint64_t linked_twice = 0;
        uint64_t keys_below_replaced = 0;
    } counts;
    uint32_t replaced = 0;  // the replaced index while it is linked, else 0

    LiteralMatch(uint32_t size, uint32_t max_match)
        : S(size), M(max_match), window(size + 65), greater(size + 65), smaller(size + 65) {
        for (size_t i = 0; i < window.size(); i++) window[i] = static_cast<uint8_t>(i);
    }

    // 0 when equal in all M + 1 bytes, else -1 or +1 for p's context
    // smaller or greater than x's.
    int compare(uint32_t p, uint32_t x) const {
        for (uint32_t k = 0; k <= M; k++) {
            if (window[p - k] != window[x - k]) return window[p - k] < window[x - k] ? -1 : 1;
        }
        return 0;
    }

    struct Insertion {
        bool linked = false;
        uint32_t ended_at = 0;   // the node that agreed in full, or 0
        bool passed_replaced = false;
    };

    Insertion insert(uint32_t p, bool with_prediction) {
        Insertion result;
        if (with_prediction) best = 0, predicted = 0;
        uint32_t candidate = 0, node = 65, parent = 0;
        while (node != 0) {
            if (node == replaced && node != p) result.passed_replaced = true;
            if (with_prediction) candidate = window[node + 1];
            uint32_t k = 0;
            while (k <= M && window[p - k] == window[node - k]) {
                if (with_prediction && k + 1 >= best) best = k + 1, predicted = static_cast<uint8_t>(candidate);
                k++;
            }
            parent = node;
            if (k > M) {
                result.ended_at = node;
                break;
            }
            node = window[p - k] < window[node - k] ? smaller[node] : greater[node];
        }
        const int order = compare(p, parent);
        if (order < 0) smaller[parent] = p;
        if (order > 0) greater[parent] = p;
        result.linked = order != 0;
        return result;
    }

    void update(uint8_t b) {
        if (position + 1 == S + 65) {
            counts.slides++;
            position = 65;
            replaced = 0;
            std::fill(greater.begin(), greater.end(), 0);
            std::fill(smaller.begin(), smaller.end(), 0);
            bool last_linked = false;
            for (uint32_t i = S / 2 + 65; i <= S + 63; i++) {
                position++;
                window[position] = window[i];
                last_linked = insert(position, false).linked;
            }
            window[position] = b;
            if (!last_linked) {
                counts.old_key_held++;
                insert(position, true);
                return;
            }
            replaced = position;
            const Insertion at_slide = insert(position, true);
            if (at_slide.ended_at == position) {
                counts.new_key_met_itself++;
            } else if (at_slide.linked) {
                counts.linked_twice++;
            } else {
                counts.new_key_held++;
            }
            return;
        }
        position++;
        window[position] = b;
        const Insertion i = insert(position, true);
        if (i.linked && i.passed_replaced) counts.keys_below_replaced++;
    }

    // Whether x is in the tree: the root, or some node's child.
    std::vector<bool> linked_nodes() const {
        std::vector<bool> in(window.size());
        in[65] = true;
        for (size_t x = 0; x < window.size(); x++) {
            if (smaller[x] != 0) in[smaller[x]] = true;
            if (greater[x] != 0) in[greater[x]] = true;
        }
        return in;
    }
};

}  // namespace vozidu::test
