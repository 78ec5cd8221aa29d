/*
 * Keeps one status line on a terminal by returning to its first column and drawing over it.
 * progress_start puts a deadline in `next`, progress_update does nothing until it has passed and
 * then draws, and progress_clear blanks the line. They share `width`, the columns in use, so a
 * shorter line covers a longer one.
 */
#include "vzip/progress.h"

#include <cstdio>

namespace vzip {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto FIRST_DELAY = std::chrono::seconds(1);
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(500);

double mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

void progress_start(Progress* progress, bool enabled, const char* program, const char* name,
                    uint64_t total) {
    progress->enabled = enabled;
    progress->program = program;
    progress->name = name;
    progress->total = total;
    progress->next = Clock::now() + FIRST_DELAY;
    progress->width = 0;
}

void progress_update(Progress* progress, uint64_t bytes_in, uint64_t bytes_out) {
    if (!progress->enabled) return;
    const Clock::time_point now = Clock::now();
    if (now < progress->next) return;
    progress->next = now + REDRAW_INTERVAL;

    char line[512];
    int n;
    if (progress->total > 0) {
        n = std::snprintf(line, sizeof line, "%s: %s: %5.1f%%  %.1f MiB -> %.1f MiB", progress->program,
                          progress->name, 100.0 * static_cast<double>(bytes_in) / static_cast<double>(progress->total),
                          mebibytes(bytes_in), mebibytes(bytes_out));
    } else {
        n = std::snprintf(line, sizeof line, "%s: %s: %.1f MiB -> %.1f MiB", progress->program, progress->name,
                          mebibytes(bytes_in), mebibytes(bytes_out));
    }
    if (n < 0) return;
    // snprintf returns the length the whole text needed: for a name that makes it 600, the line
    // holds 511 characters and the width must say so.
    const size_t width = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    // Blanks over whatever is left of a longer line drawn before.
    const int pad = progress->width > width ? static_cast<int>(progress->width - width) : 0;
    // With 60 characters drawn before and 55 now, pad is 5 and the empty string is printed as five
    // blanks.
    std::fprintf(stderr, "\r%s%*s", line, pad, "");
    progress->width = width;
}

void progress_clear(Progress* progress) {
    if (progress->width == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(progress->width), "");
    progress->width = 0;
}

}  // namespace vzip
