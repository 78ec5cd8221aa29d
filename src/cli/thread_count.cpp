#include "cli/thread_count.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace vozidu {

namespace {

// The largest count taken; the library takes no more.
constexpr int MAX_THREADS = 256;

// What the usage text states for each match mode, 65 + 9 x mode, in bytes.
uint64_t usage_memory(const CodecSettings& s) { return (65 + 9 * uint64_t{s.match_mode}) * 1000000; }

// The program's own memory beside the encoder's: its two 256 KiB file
// buffers, the C library's and the program's code and data.
constexpr uint64_t PROGRAM_MEMORY = uint64_t{4} << 20;

}  // namespace

uint64_t encoder_memory_limit(const CodecSettings& settings) {
    return 2 * usage_memory(settings) - PROGRAM_MEMORY;
}

bool thread_count_from(const char* text, int* threads) {
    if (text == nullptr) {
        *threads = 0;
        return true;
    }
    if (*text == '\0') return false;
    int value = 0;
    for (const char* c = text; *c != '\0'; c++) {
        if (*c < '0' || *c > '9') return false;
        value = std::min(value * 10 + (*c - '0'), MAX_THREADS + 1);
    }
    if (value == 0) return false;
    *threads = std::min(value, MAX_THREADS);
    return true;
}

bool threads_from_environment(int* threads) { return thread_count_from(std::getenv("VOZIDU_THREADS"), threads); }

}  // namespace vozidu
