/*
 * Turns argv into a CommandLine in one pass and holds the fixed banner and usage texts. Options
 * overwrite the defaults as they are met, so a repeated option keeps its last value, and the first
 * argument without a leading dash ends the scan. Parsing opens and prints nothing: the outcome
 * tells the caller whether to run, show the usage or print the message.
 */
#include "cli/command_line.h"

#include <cstdio>

#include "cli/run_status.h"

namespace vozidu {

namespace {

// Reads a digit option value `c` in lo..hi into *value.
bool digit_value(char c, char lo, char hi, int* value) {
    // A bare "-c" passes its terminating NUL here, which is below '0' and so refused; a refused
    // character leaves *value as it was.
    if (c < lo || c > hi) return false;
    *value = c - '0';
    return true;
}

}  // namespace

void print_banner() {
    std::printf("Vozidu %d.%d, a symbol ranking file (de-)compressor, %s\n", VOZIDU_VERSION_MAJOR, VOZIDU_VERSION_MINOR,
                "by the Vozidu developers");
}

// The ranges and defaults in this text repeat those in parse_command_line and CommandLine, so they
// have to change together.
void print_usage() {
    std::fputs(
        "\n"
        "\n"
        "\n"
        "Usage: vozidu [options] <infile> <outfile>\n"
        "\n"
        "Options are:\n"
        " -c[0-6]  Length of context (default=4)\n"
        " -m[0-5]  Suffix match mode (default=0=off). Mode 0-5 uses the following\n"
        "          memory in MB, buffer sizes in MB and maximum match lengths:\n"
        "          0=65/0/0, 1=74/1/4, 2=83/2/8, 3=92/3/16, 4=101/4/32, 5=110/5/64\n"
        " -p[1-2]  Number of passes (default=1)\n"
        " -d       Decodes <infile> to <outfile>\n"
        "\n"
        "Encoding example: vozidu -c3 -m3 -p2 myfile.ext myfile.ext.vozidu\n"
        "Decoding example: vozidu -d myfile.ext.vozidu myfile.ext\n"
        "\n"
        "Files with a size >= 4 GB are not supported.\n"
        "Please report bugs to: bugs@vozidu.invalid\n",
        stdout);
}

ParseOutcome parse_command_line(int argc, const char* const* argv, CommandLine* line,
                                const char** message) {
    *line = CommandLine{};
    if (argc < 3) return ParseOutcome::usage;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            // The input name, then the output name, which must end the line.
            if (i + 2 != argc) {
                *message = run_message(RUN_ARGUMENT_COUNT);
                return ParseOutcome::message;
            }
            line->in_path = arg;
            // Taken as it stands, so an output name may begin with a dash; an input name may not.
            line->out_path = argv[i + 1];
            return ParseOutcome::run;
        }
        // Only the character after '-' and, for c, m and p, the one after it
        // are looked at; anything further is ignored.
        const char* refused = nullptr;
        // Setting bit 0x20 maps 'C' (0x43) to 'c' (0x63). A lone "-" gives 0x20, which falls to
        // the default case, so arg[2] is not read past its end.
        switch (arg[1] | 0x20) {  // either case
            case 'c':
                if (!digit_value(arg[2], '0', '6', &line->settings.context_length)) {
                    refused = run_message(RUN_BAD_CONTEXT_LENGTH);
                }
                break;
            case 'm':
                if (!digit_value(arg[2], '0', '5', &line->settings.match_mode)) {
                    refused = run_message(RUN_BAD_MATCH_MODE);
                }
                break;
            case 'p':
                if (!digit_value(arg[2], '1', '2', &line->settings.passes)) {
                    refused = run_message(RUN_BAD_PASSES);
                }
                break;
            case 'd':
                // Decoding leaves room for just -d and two names: "-c3 -d a b" has argc 5 and gets
                // the usage text.
                if (argc != 4) return ParseOutcome::usage;
                line->decode = true;
                break;
            default: refused = run_message(RUN_UNKNOWN_ARGUMENT); break;
        }
        if (refused != nullptr) {
            *message = refused;
            return ParseOutcome::message;
        }
    }
    *message = run_message(RUN_ARGUMENT_COUNT);
    // Reached when every argument was an option, as in "-c3 -m3".
    return ParseOutcome::message;
}

}  // namespace vozidu
