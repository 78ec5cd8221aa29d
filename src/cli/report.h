// The four lines of statistics that end every successful run.
#pragma once

#include <ctime>
#include <string>

#include "cli/file_codec.h"

namespace vozidu {

enum class Direction { encode, decode };

// The counts line and the ratio line.
std::string report_count_lines(Direction direction, const RunCounters& counters);
// The time line and the speed line for `ticks` clock ticks elapsed, at
// `ticks_per_second` ticks a second.
std::string report_time_lines(const RunCounters& counters, long long ticks, long long ticks_per_second);

// Prints the four lines on standard output, reading the clock between the
// ratio line and the time line; `start` is the reading taken when the run began.
void print_report(Direction direction, const RunCounters& counters, std::clock_t start);

}  // namespace vozidu
