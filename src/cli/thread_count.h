// The thread count of a run, from the environment variable VOZIDU_THREADS.
#pragma once

#include "common/format.h"

namespace vozidu {

// The encoder threads for a run with `settings` (valid), into *threads.
// VOZIDU_THREADS unset: one per core of the machine, but no more than keep
// the run's memory within twice the figure that the usage text states for
// the match mode (1 MB = 10^6 bytes). Set to a positive decimal number (digits
// only): that many, 1 being the single-threaded run; counts above the
// library's limit are taken as that limit. Returns false, leaving *threads
// alone, for any other value: empty, 0, signs, blanks, other characters
// (the program then fails with RUN_BAD_THREADS).
bool threads_from_environment(const CodecSettings& settings, int* threads);

// The decoder threads for a run, into *threads: VOZIDU_THREADS unset gives
// 0 (one per core; the decoder starts its thread only for streams where it
// pays), a positive number that count. False for any other value, as above.
bool decode_threads_from_environment(int* threads);

// The same rule on the variable's value `text` (null: unset) and the number
// of cores `cores`, for the tests.
bool thread_count_from(const char* text, const CodecSettings& settings, unsigned cores, int* threads);

}  // namespace vozidu
