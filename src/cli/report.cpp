/*
 * Builds and prints the statistics of a finished run from its byte counters and its start time.
 * Building the text is kept apart from reading the clock: the two line builders depend only on
 * their arguments, and print_report supplies the elapsed ticks.
 */
#include "cli/report.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace vozidu {

namespace {

constexpr double BYTES_PER_MEGABYTE_INVERSE = 1.0 / 1048576.0;

// Declared separately to carry the attribute, which lets the compiler check the arguments against
// the format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char line[256];
    va_list args;
    va_start(args, fmt);
    // vsnprintf cuts a longer line to 255 characters and still terminates it.
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    return line;
}

}  // namespace

std::string report_count_lines(Direction direction, const RunCounters& counters) {
    const char* verb = direction == Direction::encode ? "encoded" : "decoded";
    // Floating-point division: an empty input gives infinity, never a trap.
    const double ratio = static_cast<double>(counters.bytes_out) / static_cast<double>(counters.bytes_in);
    // Encoding 1000 bytes to 250 gives ratio 0.25, printed as 0.250000 = 2.000000 bpb.
    return format("%" PRIu64 " Bytes %s to %" PRIu64 " Bytes\n", counters.bytes_in, verb,
                  counters.bytes_out) +
           format("Ratio: %f = %f bpb\n", ratio, ratio * 8);
}

std::string report_time_lines(const RunCounters& counters, long long ticks, long long ticks_per_second) {
    // With 2000 ticks at 1000 a second this is 2 s, and 10485760 bytes in then show as 5.000
    // Mbyte/s. Zero ticks make a speed infinite, or NaN if its byte count is zero too.
    const double seconds = static_cast<double>(ticks) / static_cast<double>(ticks_per_second);
    const double speed_in = static_cast<double>(counters.bytes_in) / seconds * BYTES_PER_MEGABYTE_INVERSE;
    const double speed_out = static_cast<double>(counters.bytes_out) / seconds * BYTES_PER_MEGABYTE_INVERSE;
    return format("Time : %.3f sec\n", seconds) +
           format("Speed: %.3f Mbyte/s in, %.3f Mbyte/s out\n", speed_in, speed_out);
}

void print_report(Direction direction, const RunCounters& counters, RunClock::time_point start) {
    std::fputs(report_count_lines(direction, counters).c_str(), stdout);
    // Whole milliseconds, 1000 ticks a second.
    const long long ticks =
        std::chrono::duration_cast<std::chrono::milliseconds>(RunClock::now() - start).count();
    std::fputs(report_time_lines(counters, ticks, 1000).c_str(), stdout);
}

}  // namespace vozidu
