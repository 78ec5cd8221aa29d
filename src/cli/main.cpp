// vozidu: compresses one file into one stream, or restores it with -d.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "cli/command_line.h"
#include "cli/report.h"
#include "cli/file_codec.h"
#include "cli/thread_count.h"

namespace {

using namespace vozidu;

// The one-line message for a failed run.
const char* failure_message(Status status) {
    switch (status) {
        case STATUS_NO_MEMORY: return "Memory Allocation failed.";
        case STATUS_TRUNCATED: return "truncated input file";
        case STATUS_DAMAGED: return "damaged input file";
        default: return status_name(status);
    }
}

// True when `out_path` names the regular file `in_path` itself (through
// another name or a link); opening it for writing would empty the input.
// Devices such as /dev/null lose nothing when both ends name them.
bool same_file(const char* in_path, const char* out_path) {
    struct stat in_stat, out_stat;
    if (stat(in_path, &in_stat) != 0 || stat(out_path, &out_stat) != 0) return false;
    return S_ISREG(in_stat.st_mode) && in_stat.st_dev == out_stat.st_dev &&
           in_stat.st_ino == out_stat.st_ino;
}

// Opens and closes `path` with `mode` to check that it can be opened.
bool can_open(const char* path, const char* mode) {
    std::FILE* f = std::fopen(path, mode);
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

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
    if (!threads_from_environment(line.settings, &threads)) return fail(THREADS_MESSAGE);
    if (!can_open(line.in_path, "rb")) return fail("can't open input file");
    if (same_file(line.in_path, line.out_path)) return fail(status_name(STATUS_SAME_FILE));
    if (!can_open(line.out_path, "wb")) return fail("can't open output file");

    const std::clock_t start = std::clock();
    RunCounters counters;
    Status status;
    if (line.decode) {
        status = decode_file(line.in_path, line.out_path, &line.settings, &counters);
    } else {
        status = encode_file(line.in_path, line.out_path, line.settings, &counters, threads);
    }
    if (status != STATUS_OK) return fail(failure_message(status));
    print_report(line.decode ? Direction::decode : Direction::encode, counters, start);
    return 0;
}
