/*
 * Turns the text of VOZIDU_THREADS into a thread count, storing a result only once the whole text
 * has passed.
 */
#include "cli/thread_count.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "tools/file_driver.h"

namespace vozidu {

bool thread_count_from(const char* text, int* threads) {
    if (text == nullptr) {
        *threads = 0;
        return true;
    }
    if (*text == '\0') return false;
    int value = 0;
    for (const char* c = text; *c != '\0'; c++) {
        if (*c < '0' || *c > '9') return false;
        // Capping after each digit keeps a long number from overflowing int; anything past the
        // limit ends as MAX_THREADS.
        value = std::min(value * 10 + (*c - '0'), tools::MAX_THREADS + 1);
    }
    if (value == 0) return false;
    *threads = std::min(value, tools::MAX_THREADS);
    return true;
}

bool threads_from_environment(int* threads) { return thread_count_from(std::getenv("VOZIDU_THREADS"), threads); }

}  // namespace vozidu
