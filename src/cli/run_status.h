// The program's results: every way a run of vozidu can end, and the one
// line it prints for each, the command line's refusals included. The codec library has its own, smaller set of
// errors; opening files, reading and writing them belong to the program.
#pragma once

namespace vozidu {

enum RunStatus : int {
    RUN_OK = 0,
    RUN_UNKNOWN_ARGUMENT,    // an option letter that is none of c, m, p and d
    RUN_BAD_CONTEXT_LENGTH,  // -c without a digit 0..6
    RUN_BAD_MATCH_MODE,      // -m without a digit 0..5
    RUN_BAD_PASSES,          // -p without a digit 1..2
    RUN_ARGUMENT_COUNT,      // not exactly two file names ending the line
    RUN_OPEN_INPUT,      // the input file cannot be opened for reading
    RUN_OPEN_OUTPUT,     // the output file cannot be opened for writing
    RUN_SAME_FILE,       // input and output name the same regular file
    RUN_UNKNOWN_FORMAT,  // the input is not a stream this program writes
    RUN_TRUNCATED,       // the stream ends before its final block
    RUN_DAMAGED,         // a coded block ran out before its end-of-block marker
    RUN_CHECK_FAILED,    // the trailer after the stream records other data or another stream
    RUN_NO_MEMORY,       // the model tables or a buffer could not be allocated
    RUN_READ_ERROR,      // reading the input failed, or it changed between two passes
    RUN_WRITE_ERROR,     // writing, closing or renaming the output failed
    RUN_TEMP_FILE,       // the copy of an input that cannot be read twice failed
    RUN_BAD_ARGUMENT,    // the library refused a call; a fault of the program itself
    RUN_BAD_THREADS,     // VOZIDU_THREADS is set to something else than a positive number
};

// The line printed for a failed run; "ok" for RUN_OK, which prints the
// report instead.
const char* run_message(RunStatus status);

}  // namespace vozidu
