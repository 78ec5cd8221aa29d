// Reading the command line: options first, then exactly two file names.
#pragma once

#include "vozidu/vozidu.h"

namespace vozidu {

struct CommandLine {
    vozidu_settings settings{4, 0, 1};  // defaults: context length 4, match mode 0, one pass
    bool decode = false;
    const char* in_path = nullptr;
    const char* out_path = nullptr;
};

enum class ParseOutcome {
    run,      // the command line is complete
    usage,    // print the usage text, status 1
    message,  // print the message, status 1
};

// Scans argv[1..argc) from left to right; the first error found wins. On
// ParseOutcome::message, *message is the line to print.
ParseOutcome parse_command_line(int argc, const char* const* argv, CommandLine* line,
                                const char** message);

// The banner line, printed first on every run.
void print_banner();
void print_usage();

}  // namespace vozidu
