// A progress line on standard error for runs that take a while: shown only
// when asked for (-v) and standard error is a terminal, and only once a run
// has gone on for a second, so short runs print nothing extra.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vzip {

struct Progress {
    bool enabled = false;    // -v and standard error is a terminal
    const char* program = "";
    const char* name = "";   // the file being coded, as the user gave it
    uint64_t total = 0;      // bytes of input to read, 0 when not known (a pipe)
    std::chrono::steady_clock::time_point next;  // when the line may be redrawn
    size_t width = 0;        // characters of the line on screen, 0 when none is shown
};

// Starts the progress of one file; `total` is its input size or 0.
void progress_start(Progress* progress, bool enabled, const char* program, const char* name,
                    uint64_t total);

// Redraws the line with `bytes_in` of input read and `bytes_out` written,
// at most twice a second. Cheap enough to call after every piece.
void progress_update(Progress* progress, uint64_t bytes_in, uint64_t bytes_out);

// Wipes the line, if one is shown, so the next message starts clean.
void progress_clear(Progress* progress);

}  // namespace vzip
