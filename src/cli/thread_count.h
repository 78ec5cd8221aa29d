// The thread count of a run, from the environment variable VOZIDU_THREADS.
#pragma once


namespace vozidu {

// The thread count of a run, into *threads, for the encoder and the decoder
// alike. VOZIDU_THREADS unset: 0, one per usable processor; the encoder
// then keeps its memory within tools::default_memory_limit, the decoder
// starts its thread only for streams where it pays. Set to a positive decimal number (digits only):
// that many, 1 being the single-threaded run; counts above the library's
// limit are taken as that limit. Returns false, leaving *threads alone, for
// any other value: empty, 0, signs, blanks, other characters (the program
// then fails with RUN_BAD_THREADS).
bool threads_from_environment(int* threads);

// The same rule on the variable's value `text` (null: unset), for the tests.
bool thread_count_from(const char* text, int* threads);

}  // namespace vozidu
