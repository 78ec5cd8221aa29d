/*
 * Turns a run's result code into the fixed line of text the program shows for it, through one
 * switch that holds no state.
 */
#include "cli/run_status.h"

namespace vozidu {

// The strings are literals, so the pointer stays valid for the whole run and must not be freed.
// Without a default case, compilers can warn when a new enumerator has no message.
const char* run_message(RunStatus status) {
    switch (status) {
        case RUN_OK: return "ok";
        // The two messages that end with a blank keep it.
        case RUN_UNKNOWN_ARGUMENT: return "unknown argument";
        case RUN_BAD_CONTEXT_LENGTH: return "unknown argument: allowed is context length 0-6";
        case RUN_BAD_MATCH_MODE: return "unknown argument: allowed is matchmode 0 to 5 ";
        case RUN_BAD_PASSES: return "unknown argument: allowed is pass 1 or 2 ";
        case RUN_ARGUMENT_COUNT: return "not enough or too many arguments";
        case RUN_OPEN_INPUT: return "can't open input file";
        case RUN_OPEN_OUTPUT: return "can't open output file";
        case RUN_SAME_FILE: return "input and output are the same file";
        case RUN_UNKNOWN_FORMAT: return "unknown input file format";
        case RUN_TRUNCATED: return "truncated input file";
        case RUN_DAMAGED: return "damaged input file";
        case RUN_CHECK_FAILED: return "input file fails its check";
        case RUN_NO_MEMORY: return "Memory Allocation failed.";
        case RUN_READ_ERROR: return "can't read input file";
        case RUN_WRITE_ERROR: return "can't write output file";
        case RUN_TEMP_FILE: return "can't write temporary file";
        // from_api also folds VOZIDU_OUTPUT_FULL into this result.
        case RUN_BAD_ARGUMENT: return "bad argument";
        case RUN_BAD_THREADS: return "VOZIDU_THREADS must be a positive number";
    }
    // RunStatus has int as its underlying type, so a cast can hold an unlisted value such as 19,
    // one past RUN_BAD_THREADS; it ends here.
    return "unknown failure";
}

}  // namespace vozidu
