// The four lines of statistics that end every successful run.
#pragma once

#include <chrono>
#include <string>

#include "cli/file_codec.h"

namespace vozidu {

enum class Direction { encode, decode };

// The counts line and the ratio line.
std::string report_count_lines(Direction direction, const RunCounters& counters);
// The time line and the speed line for `ticks` clock ticks elapsed, at
// `ticks_per_second` ticks a second.
std::string report_time_lines(const RunCounters& counters, long long ticks, long long ticks_per_second);

// The run's clock. The time line is the time that passed, which a clock of
// the process's processor time would overstate by the thread count once the
// encoder runs on several threads, so the run reads a steady wall clock.
using RunClock = std::chrono::steady_clock;

// Prints the four lines on standard output, reading the clock between the
// ratio line and the time line; `start` is the reading taken when the run began.
void print_report(Direction direction, const RunCounters& counters, RunClock::time_point start);

}  // namespace vozidu
