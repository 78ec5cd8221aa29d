// vozidu: compresses one file into one stream, or restores it with -d.
#include <cstdio>

#include "cli/command_line.h"
#include "cli/file_codec.h"
#include "cli/program_files.h"
#include "cli/report.h"
#include "cli/run_status.h"
#include "cli/thread_count.h"

namespace {

using namespace vozidu;

// Messages go to standard output, like the banner and the report; puts adds the newline. The
// return value is the exit status for main to pass on.
int fail(const char* message) {
    std::puts(message);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    print_banner();
    CommandLine line;
    const char* message = nullptr;
    switch (parse_command_line(argc, argv, &line, &message)) {
        case ParseOutcome::usage: print_usage(); return 1;
        case ParseOutcome::message: return fail(message);
        case ParseOutcome::run: break;
    }
    int threads = 1;
    if (!threads_from_environment(&threads)) return fail(run_message(RUN_BAD_THREADS));
    // Both files are opened here, once, and the run goes on with these
    // handles.
    InputFile in;
    if (!open_input(line.in_path, &in)) return fail(run_message(RUN_OPEN_INPUT));
    // Checked before open_output, so a run that would overwrite its own input ends before the
    // output is touched.
    if (same_file(in, line.out_path)) return fail(run_message(RUN_SAME_FILE));
    OutputFile out;
    RunStatus status = open_output(line.out_path, &out);
    if (status != RUN_OK) return fail(run_message(status));

    // Started after both opens, so waiting for a FIFO's other end is not counted, while finishing
    // the output inside the codec call is.
    const RunClock::time_point start = RunClock::now();
    RunCounters counters;
    if (line.decode) {
        status = decode_file(in, out, &line.settings, &counters, threads);
    } else {
        status = encode_file(in, out, line.settings, &counters, threads);
    }
    // The codec call has already ended the output, kept or dropped, so only the input is left to
    // close, on failure too.
    close_input(in);
    if (status != RUN_OK) return fail(run_message(status));
    print_report(line.decode ? Direction::decode : Direction::encode, counters, start);
    return 0;
}
