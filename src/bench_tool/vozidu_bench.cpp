// vozidu-bench: compresses and restores files in memory with many settings
// and prints, per file, a table of sizes, speeds and memory with a
// recommendation and how it compares with the default setting.
//
//   vozidu-bench [--full] [--sample=SIZE] [--all | -c LIST -m LIST -p LIST] [-r N] [--threads=N] file...
//
// Without lists it searches: every context length first, then match modes
// and the other settings only around the best so far, stopping a walk
// along one setting once a step measures alike. A LIST is digits, ranges
// and commas: "4", "0-6", "1,3,5", "0-2,5"; with lists (or --all) every
// combination is measured. Files larger than the sample are measured on
// pieces from several places unless --full; the best settings of the
// sample, their neighbours and vzip's default are then measured again on
// the whole file, and the advice comes from those. Every round trip is
// checked byte for byte before its speed is printed.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/file_driver.h"
#include "vozidu/vozidu.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr double MEBIBYTE = 1048576.0;
constexpr int CONTEXT_COUNT = 7;  // context lengths 0..6
constexpr int MATCH_COUNT = 6;    // match modes 0..5

// The settings vzip uses when no level is asked for on a file of
// `file_bytes` bytes: the comparison.
vozidu_settings default_settings(uint64_t file_bytes) {
    vozidu_settings s{};
    vozidu_settings_level_sized(&s, VOZIDU_DEFAULT_LEVEL, file_bytes);
    return s;
}

// The default sample: pieces from SAMPLE_PLACES evenly spread places of a
// file, DEFAULT_SAMPLE_BYTES in all. Files up to that size are measured
// whole from the start.
constexpr uint64_t DEFAULT_SAMPLE_BYTES = 32 * 1048576;
constexpr int SAMPLE_PLACES = 8;

// The processors this process may run on, at least 1: the default number
// of settings measured at once.
int usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

// The settings of a sample that are measured again on the whole file: at
// most FINAL_CANDIDATES of the smallest, those within CANDIDATE_MARGIN of
// the smallest. A sample ranks settings close in size in either order, so
// the whole file decides between them.
constexpr size_t FINAL_CANDIDATES = 4;
constexpr double CANDIDATE_MARGIN = 0.01;

struct Options {
    std::vector<int> context_lengths{0, 1, 2, 3, 4, 5, 6};
    std::vector<int> match_modes{0, 1, 2, 3, 4, 5};
    std::vector<int> passes{1, 2};
    bool search = true;  // false once a list or --all is given: every combination
    // Settings measured at once, each in a process of its own (--jobs=N);
    // 0 until the command line is read, then one per usable processor.
    int jobs = 0;
    // --levels SIZE: print the settings of each level for SIZE bytes
    // (UINT64_MAX: not asked for).
    uint64_t levels_for = UINT64_MAX;
    bool full = false;   // whole files, no sample
    uint64_t sample_bytes = DEFAULT_SAMPLE_BYTES;
    int repeats = 1;
    // Coding threads per compression (--threads=N, 0 for one per usable processor);
    // the stream is the same for every count, only the speed and the
    // memory change. Restoring runs on one thread.
    int threads = 1;
    std::vector<const char*> files;
};

struct Result {
    vozidu_settings settings;
    uint64_t input_size = 0;
    uint64_t stream_size = 0;
    double encode_seconds = 0;  // best of the repeats
    double decode_seconds = 0;
    double peak_mib = -1;  // resident memory the coding added at its peak; negative: unknown
};

void print_usage(std::FILE* to) {
    std::fputs(
        "Usage: vozidu-bench [options] file...\n"
        "Compresses and restores each file in memory, checks every round trip, and\n"
        "prints sizes, speeds (MiB/s of uncompressed data) and peak memory per setting,\n"
        "the smallest output marked with '*', a recommendation for vozidu and vzip and\n"
        "how it compares with vzip's default level.\n"
        "Without -c, -m, -p or --all it searches: every setting on a file under\n"
        "64 KiB; else every context length and match mode with one pass, then two\n"
        "passes for the four smallest of them.\n"
        "  -c LIST        context lengths to measure, 0-6\n"
        "  -m LIST        match modes to measure, 0-5\n"
        "  -p LIST        passes to measure, 1-2\n"
        "                 (with any list: every combination; lists not given are full)\n"
        "  --all          every one of the 84 settings\n"
        "  --full         measure whole files (default: a file larger than the sample\n"
        "                 is measured on pieces from 8 places, and the best settings\n"
        "                 found there again on the whole file)\n"
        "  --sample=SIZE  bytes in the sample, with K or M for KiB or MiB (default 32M)\n"
        "  -r N           runs of each setting; the fastest counts (default 1)\n"
        "  --threads=N    compress on N threads, 0 for one per usable processor\n"
        "                 (default 1)\n"
        "  --jobs=N       settings measured at once (default: one per processor)\n"
        "  --levels SIZE  print the settings of vzip's levels for SIZE bytes and exit\n"
        "  -h, --help     this text\n"
        "A LIST is values, ranges and commas, such as 4, 0-3 or 1,3,5; the value may\n"
        "follow the letter directly (-c4).\n",
        to);
}

// Parses `text` as a LIST of values in lo..hi into *values (sorted, no
// repeats). False on anything else.
bool parse_list(const char* text, int lo, int hi, std::vector<int>* values) {
    values->clear();
    const char* p = text;
    while (*p != '\0') {
        if (*p < '0' || *p > '9') return false;
        int first = *p++ - '0', last = first;
        if (*p == '-') {
            p++;
            if (*p < '0' || *p > '9') return false;
            last = *p++ - '0';
        }
        if (first < lo || last > hi || first > last) return false;
        for (int v = first; v <= last; v++) values->push_back(v);
        if (*p == ',') {
            p++;
            if (*p == '\0') return false;
        } else if (*p != '\0') {
            return false;
        }
    }
    std::sort(values->begin(), values->end());
    values->erase(std::unique(values->begin(), values->end()), values->end());
    return !values->empty();
}

// Parses a sample size: decimal digits with an optional K or M (KiB, MiB),
// from 1 KiB to 1 GiB. False on anything else.
bool parse_size(const char* text, uint64_t* bytes) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text || text[0] == '-' || n > (1ull << 30)) return false;
    uint64_t unit = 1;
    if (*end == 'K' || *end == 'k') {
        unit = 1024;
        end++;
    } else if (*end == 'M' || *end == 'm') {
        unit = 1048576;
        end++;
    }
    if (*end != '\0' || n * unit > (1ull << 30) || n * unit < 1024) return false;
    *bytes = n * unit;
    return true;
}

// True when argv[*i] is the long option `name` ("--jobs"), with its value
// in *value: after '=' in the same word, else the next word (*i then moves
// on to it; "" when there is none).
bool long_option(int argc, char** argv, int* i, const char* name, const char** value) {
    const char* arg = argv[*i];
    const size_t length = std::strlen(name);
    if (std::strncmp(arg, name, length) != 0 || (arg[length] != '=' && arg[length] != '\0')) return false;
    *value = arg[length] == '=' ? arg + length + 1 : (*i + 1 < argc ? argv[++*i] : "");
    return true;
}

// Parses `text` as a whole number from lo to hi into *value. False on
// anything else.
bool parse_count(const char* text, long lo, long hi, int* value) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < lo || n > hi) return false;
    *value = static_cast<int>(n);
    return true;
}

// Refuses an option; returns the exit status of a bad command line.
int bad_option(const char* arg, const char* value) {
    std::fprintf(stderr, "vozidu-bench: bad option %s%s%s\n", arg, value[0] != '\0' ? " " : "", value);
    print_usage(stderr);
    return 2;
}

// Returns -1 when the command line is good, else the exit status (0 for
// --help).
int parse_options(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0') {
            o->files.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            print_usage(stdout);
            return 0;
        }
        if (std::strcmp(arg, "--full") == 0) {
            o->full = true;
            continue;
        }
        if (std::strcmp(arg, "--all") == 0) {
            o->search = false;
            continue;
        }
        const char* value = nullptr;
        if (long_option(argc, argv, &i, "--threads", &value)) {
            if (!parse_count(value, 0, vozidu::tools::MAX_THREADS, &o->threads)) return bad_option("--threads", value);
            continue;
        }
        if (long_option(argc, argv, &i, "--jobs", &value)) {
            if (!parse_count(value, 1, vozidu::tools::MAX_THREADS, &o->jobs)) return bad_option("--jobs", value);
            continue;
        }
        if (std::strcmp(arg, "--levels") == 0) {
            const char* value = i + 1 < argc ? argv[++i] : "";
            char* end = nullptr;
            const unsigned long long n = std::strtoull(value, &end, 10);
            if (end == value || *end != '\0' || value[0] == '-' || n == UINT64_MAX) return bad_option("--levels", value);
            o->levels_for = n;
            continue;
        }
        if (long_option(argc, argv, &i, "--sample", &value)) {
            if (!parse_size(value, &o->sample_bytes)) return bad_option("--sample", value);
            continue;
        }
        if (arg[1] == '-') return bad_option(arg, "");
        value = arg[2] != '\0' ? arg + 2 : (i + 1 < argc ? argv[++i] : "");
        bool ok = false;
        switch (arg[1]) {
            case 'c': ok = parse_list(value, 0, 6, &o->context_lengths); break;
            case 'm': ok = parse_list(value, 0, 5, &o->match_modes); break;
            case 'p': ok = parse_list(value, 1, 2, &o->passes); break;
            case 'r': {
                char* end = nullptr;
                const long n = std::strtol(value, &end, 10);
                ok = end != value && *end == '\0' && n >= 1 && n <= 1000;
                o->repeats = static_cast<int>(n);
                break;
            }
            default: break;
        }
        if (!ok) return bad_option(arg, arg[2] != '\0' ? "" : value);
        if (arg[1] != 'r') o->search = false;
    }
    if (o->jobs == 0) o->jobs = usable_processors();
    if (o->files.empty() && o->levels_for == UINT64_MAX) {
        print_usage(stderr);
        return 2;
    }
    return -1;
}

// The size of the file at `path` in *size, from its end when it can seek,
// else by reading it through; false when it cannot be read.
bool file_size(const char* path, uint64_t* size) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    bool ok = false;
    long end = -1;
    if (std::fseek(f, 0, SEEK_END) == 0 && (end = std::ftell(f)) >= 0) {
        *size = static_cast<uint64_t>(end);
        ok = true;
    } else {
        uint8_t buffer[1 << 16];
        uint64_t total = 0;
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) total += got;
        ok = !std::ferror(f);
        *size = total;
    }
    std::fclose(f);
    return ok;
}

// Reads the bytes to measure of the file at `path`, of `file_bytes` bytes,
// into *data: all of them when they are no more than `sample_bytes` (or
// `full`), else SAMPLE_PLACES pieces of sample_bytes / SAMPLE_PLACES bytes,
// the first at the start, the last at the end and the others evenly
// between, joined in file order. False when the file cannot be read.
bool read_sample(const char* path, uint64_t file_bytes, uint64_t sample_bytes, bool full, Bytes* data) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    data->clear();
    bool ok = true;
    if (full || file_bytes <= sample_bytes) {
        uint8_t buffer[1 << 16];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) data->insert(data->end(), buffer, buffer + got);
        ok = !std::ferror(f);
    } else {
        const uint64_t piece = sample_bytes / SAMPLE_PLACES;
        for (int i = 0; i < SAMPLE_PLACES && ok; i++) {
            const uint64_t offset = (file_bytes - piece) * i / (SAMPLE_PLACES - 1);
            const size_t start = data->size();
            data->resize(start + piece);
            ok = std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 &&
                 std::fread(data->data() + start, 1, piece, f) == piece;
        }
    }
    std::fclose(f);
    return ok;
}

std::string setting_name(const vozidu_settings& s) {
    char name[32];
    std::snprintf(name, sizeof name, "-c%d -m%d -p%d", s.context_length, s.match_mode, s.passes);
    return name;
}

// The same settings in vzip's options for a file of `file_bytes` bytes
// (the levels' settings depend on it): the level that differs from them
// in the fewest fields, with an option for each field it differs in, as
// "vzip -9" or "vzip -5 --passes=2"; the three options alone when every
// level differs in all three. Of levels that differ in as many fields, the
// one whose values are nearest (then the lowest) is named.
std::string vzip_name(const vozidu_settings& s, uint64_t file_bytes) {
    int nearest = 0, fewest = 4, closest = 0;
    vozidu_settings level_settings{};
    for (int level = VOZIDU_MIN_LEVEL; level <= VOZIDU_MAX_LEVEL; level++) {
        vozidu_settings l{};
        vozidu_settings_level_sized(&l, level, file_bytes);
        const int differ = (l.context_length != s.context_length) + (l.match_mode != s.match_mode) +
                           (l.passes != s.passes);
        const int distance = std::abs(l.context_length - s.context_length) + std::abs(l.match_mode - s.match_mode) +
                             std::abs(l.passes - s.passes);
        if (differ < fewest || (differ == fewest && distance < closest)) {
            fewest = differ;
            closest = distance;
            nearest = level;
            level_settings = l;
        }
    }
    std::string name = "vzip";
    if (fewest < 3) name += " -" + std::to_string(nearest);
    if (fewest == 3 || level_settings.context_length != s.context_length)
        name += " --context=" + std::to_string(s.context_length);
    if (fewest == 3 || level_settings.match_mode != s.match_mode)
        name += " --match=" + std::to_string(s.match_mode);
    if (fewest == 3 || level_settings.passes != s.passes) name += " --passes=" + std::to_string(s.passes);
    return name;
}

// Both spellings of a setting for a file of `file_bytes` bytes, as
// "vozidu -c4 -m5 -p2 (vzip -9 --context=4)".
std::string both_names(const vozidu_settings& s, uint64_t file_bytes) {
    return "vozidu " + setting_name(s) + " (" + vzip_name(s, file_bytes) + ")";
}

bool same_settings(const vozidu_settings& a, const vozidu_settings& b) {
    return a.context_length == b.context_length && a.match_mode == b.match_mode && a.passes == b.passes;
}

// Order of the table rows: by context length, match mode, passes.
bool settings_before(const vozidu_settings& a, const vozidu_settings& b) {
    if (a.context_length != b.context_length) return a.context_length < b.context_length;
    if (a.match_mode != b.match_mode) return a.match_mode < b.match_mode;
    return a.passes < b.passes;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Memory

// The value in kB of the line `key` ("VmRSS:", "VmHWM:") of the process's
// status file; negative when it cannot be read (a system without it).
long status_kib(const char* key) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long value = -1;
    const size_t key_length = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, key_length) == 0) {
            value = std::strtol(line + key_length, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// Resets the process's peak resident size to its present one, so that the
// next reading of VmHWM is the peak of what runs from now on. False where
// the system does not offer it.
bool reset_peak_memory() {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// ---- Measuring

// Compresses and restores `data` `repeats` times with `s` into the
// buffers `stream` and `restored` (already sized and touched), checking
// every round trip, and takes the peak of the resident memory that the
// coding added. False (with a message) when a run fails or the data differ.
bool measure(const Bytes& data, const vozidu_settings& s, int threads, int repeats, Bytes& stream,
             Bytes& restored, Result* r) {
    r->settings = s;
    r->input_size = data.size();
    for (int i = 0; i < repeats; i++) {
        const bool peak_known = reset_peak_memory();
        const long resident_before = status_kib("VmRSS:");
        size_t stream_size = 0, restored_size = 0;
        Clock::time_point start = Clock::now();
        vozidu_error error = vozidu_encode_threads(&s, threads, data.data(), data.size(), stream.data(),
                                                   stream.size(), &stream_size);
        const double encode_seconds = seconds_since(start);
        if (error != VOZIDU_OK) {
            std::fprintf(stderr, "vozidu-bench: %s: compression failed: %s\n", setting_name(s).c_str(),
                         vozidu_error_name(error));
            return false;
        }
        start = Clock::now();
        error = vozidu_decode(stream.data(), stream_size, restored.data(), restored.size(), &restored_size);
        const double decode_seconds = seconds_since(start);
        if (error != VOZIDU_OK || restored_size != data.size() ||
            !std::equal(data.begin(), data.end(), restored.begin())) {
            std::fprintf(stderr, "vozidu-bench: %s: the round trip does not restore the data (%s)\n",
                         setting_name(s).c_str(), vozidu_error_name(error));
            return false;
        }
        const long peak = status_kib("VmHWM:");
        r->stream_size = stream_size;
        if (i == 0 || encode_seconds < r->encode_seconds) r->encode_seconds = encode_seconds;
        if (i == 0 || decode_seconds < r->decode_seconds) r->decode_seconds = decode_seconds;
        if (peak_known && peak >= 0 && resident_before >= 0) {
            r->peak_mib = std::max(r->peak_mib, std::max(0L, peak - resident_before) / 1024.0);
        }
    }
    return true;
}

// A measurement running in a child process: the child's id, the pipe it
// sends its Result on, and its place in the round.
struct Running {
    pid_t pid = -1;
    int pipe = -1;
    size_t index = 0;
};

// Starts measure() of `s` in a child process, so that each setting's memory
// is its own: in one process the allocator would hand a run the pages an
// earlier run freed, and they would not count. The child inherits the
// buffers (sized by the caller for the largest stream) and the data and
// sends its Result back through a pipe. False (with a message) when no
// child could be started.
bool start_apart(const Bytes& data, const vozidu_settings& s, int threads, int repeats, Bytes& stream,
                 Bytes& restored, Running* running) {
    int pipe_ends[2];
    std::fflush(stdout);
    std::fflush(stderr);
    if (pipe(pipe_ends) != 0) {
        std::perror("vozidu-bench: pipe");
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("vozidu-bench: fork");
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return false;
    }
    if (child == 0) {
        close(pipe_ends[0]);
        Result measured;
        bool ok = measure(data, s, threads, repeats, stream, restored, &measured);
        // A Result is far smaller than a pipe's buffer, so this write never
        // waits for the parent to read.
        ok = ok && write(pipe_ends[1], &measured, sizeof measured) == static_cast<ssize_t>(sizeof measured);
        std::fflush(stderr);
        _exit(ok ? 0 : 1);  // not exit(): the parent's buffered output is not the child's to write
    }
    close(pipe_ends[1]);
    running->pid = child;
    running->pipe = pipe_ends[0];
    return true;
}

// Reads the result of the child `running`, which has ended with `status`,
// into *r. False (with a message) when its measurement failed.
bool finish_apart(const Running& running, int status, const vozidu_settings& s, Result* r) {
    size_t got = 0;
    while (got < sizeof *r) {
        const ssize_t n = read(running.pipe, reinterpret_cast<char*>(r) + got, sizeof *r - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(running.pipe);
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "vozidu-bench: %s: the measurement ended by signal %d\n", setting_name(s).c_str(),
                     WTERMSIG(status));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == sizeof *r;
}

// Measures each of `settings` on `data` in a child process of its own, up
// to `jobs` at once, and appends the results to *results in the order of
// `settings`, so that what follows does not depend on which child ended
// first. `started(i)` is called as settings[i] starts. False (with a
// message) when a measurement failed; the others are still waited for.
template <typename Started>
bool measure_round(const Bytes& data, const std::vector<vozidu_settings>& settings, int threads, int repeats,
                   int jobs, Bytes& stream, Bytes& restored, std::vector<Result>* results, Started started) {
    size_t bound = 0;
    for (const vozidu_settings& s : settings) bound = std::max(bound, vozidu_encode_bound(data.size(), &s));
    stream.resize(bound);
    restored.resize(data.size());
    std::vector<Result> round(settings.size());
    std::vector<Running> running;
    size_t next = 0;
    bool ok = true;
    while ((ok && next < settings.size()) || !running.empty()) {
        while (ok && next < settings.size() && running.size() < static_cast<size_t>(jobs)) {
            started(next);
            Running r;
            r.index = next;
            ok = start_apart(data, settings[next], threads, repeats, stream, restored, &r);
            if (ok) running.push_back(r);
            next++;
        }
        if (running.empty()) break;
        // The program has no children but these, so any that ends is one.
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended < 0) continue;  // interrupted
        for (size_t i = 0; i < running.size(); i++) {
            if (running[i].pid != ended) continue;
            const size_t index = running[i].index;
            ok = finish_apart(running[i], status, settings[index], &round[index]) && ok;
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    if (ok) results->insert(results->end(), round.begin(), round.end());
    return ok;
}

const Result* find(const std::vector<Result>& results, const vozidu_settings& s) {
    for (const Result& r : results) {
        if (same_settings(r.settings, s)) return &r;
    }
    return nullptr;
}

// The index of the smallest result (the first of equals); `results` is
// not empty.
size_t smallest(const std::vector<Result>& results) {
    size_t best = 0;
    for (size_t i = 1; i < results.size(); i++) {
        if (results[i].stream_size < results[best].stream_size) best = i;
    }
    return best;
}

// ---- The search

// Files under this size are measured with every setting: at most a few
// seconds of work, and the symbol order of two passes (256 header bytes)
// weighs too much there for one round to rank the settings by another.
constexpr uint64_t EVERY_SETTING_BELOW = 64 * 1024;

// The one-pass settings of the first round whose two-pass version is
// measured in the second: the smallest few. On the measured files (bench/
// levels.json) the smallest setting of all 84 was always among them, or
// within 0.1% of their best.
constexpr size_t TWO_PASS_CANDIDATES = 4;

// Every setting, in table order.
std::vector<vozidu_settings> every_setting() {
    std::vector<vozidu_settings> all;
    for (int c = 0; c < CONTEXT_COUNT; c++) {
        for (int m = 0; m < MATCH_COUNT; m++) {
            for (int p = 1; p <= 2; p++) all.push_back(vozidu_settings{c, m, p});
        }
    }
    return all;
}

// The first round of the search on `bytes` of data: every setting for a
// small file, else every context length and match mode with one pass.
std::vector<vozidu_settings> first_round(uint64_t bytes) {
    std::vector<vozidu_settings> settings = every_setting();
    if (bytes >= EVERY_SETTING_BELOW) {
        settings.erase(std::remove_if(settings.begin(), settings.end(),
                                      [](const vozidu_settings& s) { return s.passes != 1; }),
                       settings.end());
    }
    return settings;
}

// The second round, from the first round's results: two passes for the
// TWO_PASS_CANDIDATES smallest one-pass settings. The second pass only
// seeds the tables with the symbol order, so it gains much alike at every
// setting and rarely reorders settings far apart in size.
std::vector<vozidu_settings> second_round(std::vector<Result> first) {
    std::sort(first.begin(), first.end(), [](const Result& a, const Result& b) {
        return a.stream_size != b.stream_size ? a.stream_size < b.stream_size
                                              : settings_before(a.settings, b.settings);
    });
    std::vector<vozidu_settings> next;
    for (const Result& r : first) {
        if (next.size() == TWO_PASS_CANDIDATES) break;
        if (r.settings.passes == 1) next.push_back(vozidu_settings{r.settings.context_length, r.settings.match_mode, 2});
    }
    return next;
}

// ---- The whole file

// The settings near `s`: every context length and match mode with the
// same passes, and with the other pass count every context length at the
// same match mode and every match mode at the same context length. Sizes
// over context and match mode need not fall and rise only once (with the
// match model a longer context may pay again, and a mode can lose to the
// ones on both sides of it), and the second pass gains more at some
// settings than at others.
std::vector<vozidu_settings> neighbours(const vozidu_settings& s) {
    std::vector<vozidu_settings> near;
    for (int c = 0; c < CONTEXT_COUNT; c++) {
        for (int m = 0; m < MATCH_COUNT; m++) {
            if (c != s.context_length || m != s.match_mode) near.push_back(vozidu_settings{c, m, s.passes});
            if (c == s.context_length || m == s.match_mode) near.push_back(vozidu_settings{c, m, 3 - s.passes});
        }
    }
    return near;
}

// The settings of a sample's results that are measured again on the whole
// file: the smallest, up to FINAL_CANDIDATES within CANDIDATE_MARGIN of it,
// and vzip's default `d`, which the advice is compared with.
std::vector<vozidu_settings> final_candidates(std::vector<Result> sample, const vozidu_settings& d) {
    std::sort(sample.begin(), sample.end(), [](const Result& a, const Result& b) {
        return a.stream_size != b.stream_size ? a.stream_size < b.stream_size
                                              : settings_before(a.settings, b.settings);
    });
    std::vector<vozidu_settings> chosen;
    for (const Result& r : sample) {
        if (chosen.size() == FINAL_CANDIDATES ||
            static_cast<double>(r.stream_size) > static_cast<double>(sample[0].stream_size) * (1 + CANDIDATE_MARGIN))
            break;
        chosen.push_back(r.settings);
    }
    bool has_default = false;
    for (const vozidu_settings& c : chosen) has_default = has_default || same_settings(c, d);
    if (!has_default) chosen.push_back(d);
    return chosen;
}

// The next round to measure on the whole file, given what has been
// measured on it so far (`whole`); empty when done. First the sample's
// final candidates; then, for as long as it is not yet known, whether a
// neighbour of the smallest so far is smaller still: all of its neighbours
// not yet measured, at once. The advice ends on a setting none of whose
// neighbours is smaller on the whole file. With lists (`grid` not empty)
// only their settings count as neighbours. Every setting is measured once
// at most, so this ends.
std::vector<vozidu_settings> whole_file_round(const std::vector<vozidu_settings>& candidates,
                                              const std::vector<vozidu_settings>& grid,
                                              const std::vector<Result>& whole) {
    std::vector<vozidu_settings> next;
    for (const vozidu_settings& c : candidates) {
        if (find(whole, c) == nullptr) next.push_back(c);
    }
    if (!next.empty() || whole.empty()) return next;
    for (const vozidu_settings& n : neighbours(whole[smallest(whole)].settings)) {
        const bool listed = grid.empty() || std::any_of(grid.begin(), grid.end(), [&](const vozidu_settings& g) {
                                return same_settings(g, n);
                            });
        if (listed && find(whole, n) == nullptr) next.push_back(n);
    }
    return next;
}

// ---- Time left

// Relative cost of a round trip by match mode against mode 0, as measured
// on executables and text; it scales the speed of a mode that has been
// measured to one that has not.
constexpr double MATCH_MODE_COST[MATCH_COUNT] = {1, 3, 6, 8, 9, 10};
// Mode 0's seconds per MiB assumed before anything has been measured.
constexpr double GUESSED_MODE0_SECONDS_PER_MIB = 0.07;

// Estimated seconds of one round trip of `bytes` with `s`: at the pace of
// the latest result of the same match mode, else of the measured mode
// nearest to it scaled by MATCH_MODE_COST, else at a guess.
double estimate_seconds(const std::vector<Result>& results, const vozidu_settings& s, uint64_t bytes) {
    double per_mib[MATCH_COUNT] = {};  // 0: not measured
    for (const Result& r : results) {
        if (r.input_size == 0) continue;
        per_mib[std::clamp(r.settings.match_mode, 0, MATCH_COUNT - 1)] = (r.encode_seconds + r.decode_seconds) / (r.input_size / MEBIBYTE);
    }
    const int mode = std::clamp(s.match_mode, 0, MATCH_COUNT - 1);
    double pace = GUESSED_MODE0_SECONDS_PER_MIB * MATCH_MODE_COST[mode];
    for (int distance = 0; distance < MATCH_COUNT; distance++) {
        const int below = mode - distance, above = mode + distance;
        const int known = below >= 0 && per_mib[below] > 0 ? below
                          : above < MATCH_COUNT && per_mib[above] > 0 ? above
                                                                      : -1;
        if (known >= 0) {
            pace = per_mib[known] * MATCH_MODE_COST[mode] / MATCH_MODE_COST[known];
            break;
        }
    }
    return pace * bytes / MEBIBYTE;
}

// ---- Output

double speed(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / MEBIBYTE / seconds : 0.0; }

// The fastest round trip (compression and restoring together) among the
// results whose output is within 1% of the smallest.
size_t fastest_near_smallest(const std::vector<Result>& results) {
    const uint64_t limit = results[smallest(results)].stream_size;
    size_t best = smallest(results);
    for (size_t i = 0; i < results.size(); i++) {
        const Result& r = results[i];
        if (static_cast<double>(r.stream_size) > limit * 1.01) continue;
        const Result& b = results[best];
        if (r.encode_seconds + r.decode_seconds < b.encode_seconds + b.decode_seconds) best = i;
    }
    return best;
}

// How `r` compares with the default's result `d`, such as "12.3% smaller,
// compressing at 0.11x and restoring at 0.12x its speed".
std::string against_default(const Result& r, const Result& d) {
    if (same_settings(r.settings, d.settings)) return "the default itself";
    char text[160];
    const double change = 100.0 * (static_cast<double>(d.stream_size) - static_cast<double>(r.stream_size)) /
                          static_cast<double>(std::max<uint64_t>(d.stream_size, 1));
    auto ratio = [](double default_seconds, double seconds) { return seconds > 0 ? default_seconds / seconds : 0.0; };
    std::snprintf(text, sizeof text, "%.1f%% %s, compressing at %.2fx and restoring at %.2fx its speed",
                  change >= 0 ? change : -change, change >= 0 ? "smaller" : "larger",
                  ratio(d.encode_seconds, r.encode_seconds), ratio(d.decode_seconds, r.decode_seconds));
    return text;
}

void print_rows(const std::string& title, std::vector<Result> results) {
    std::sort(results.begin(), results.end(),
              [](const Result& a, const Result& b) { return settings_before(a.settings, b.settings); });
    std::printf("%s\n", title.c_str());
    std::printf("  %-13s %12s %9s %7s %10s %10s %9s\n", "setting", "compressed", "ratio", "bpb", "comp MiB/s",
                "dec MiB/s", "peak MiB");
    const size_t best = smallest(results);
    for (size_t i = 0; i < results.size(); i++) {
        const Result& r = results[i];
        // Like the program's report: an empty file gives an infinite ratio.
        const double ratio = static_cast<double>(r.stream_size) / static_cast<double>(r.input_size);
        char memory[16] = "-";
        if (r.peak_mib >= 0) std::snprintf(memory, sizeof memory, "%.1f", r.peak_mib);
        std::printf("%c %-13s %12" PRIu64 " %9.6f %7.4f %10.3f %10.3f %9s\n", i == best ? '*' : ' ',
                    setting_name(r.settings).c_str(), r.stream_size, ratio, ratio * 8,
                    speed(r.input_size, r.encode_seconds), speed(r.input_size, r.decode_seconds), memory);
    }
}

// The recommendation from `results`, measured on a file of `file_bytes`
// bytes (the sum, for the totals of several files), and how it compares
// with vzip's default `default_level` there, when that was measured.
void print_advice(const std::vector<Result>& results, uint64_t file_bytes, const vozidu_settings& default_level) {
    const Result& s = results[smallest(results)];
    const Result& f = results[fastest_near_smallest(results)];
    std::printf("Recommended: smallest %s, %" PRIu64 " bytes; fastest within 1%% of it %s, %" PRIu64
                " bytes, %.3f MiB/s compress, %.3f MiB/s restore\n",
                both_names(s.settings, file_bytes).c_str(), s.stream_size,
                both_names(f.settings, file_bytes).c_str(), f.stream_size, speed(f.input_size, f.encode_seconds),
                speed(f.input_size, f.decode_seconds));
    const Result* d = find(results, default_level);
    if (d != nullptr) {
        std::printf("Against vzip's default -%d (vozidu %s, %" PRIu64
                    " bytes): the smallest is %s; the fastest within 1%% is %s\n",
                    VOZIDU_DEFAULT_LEVEL, setting_name(default_level).c_str(), d->stream_size,
                    against_default(s, *d).c_str(), against_default(f, *d).c_str());
    }
}

// Shows on standard error (a terminal) which setting is running, as step
// `step` of `steps` (0: not known ahead, as in a search), and an estimate
// of the time left.
void show_progress(size_t step, size_t steps, const vozidu_settings& s, const char* path, double seconds_left) {
    char count[48];
    if (steps > 0) {
        std::snprintf(count, sizeof count, "%zu/%zu", step, steps);
    } else {
        std::snprintf(count, sizeof count, "%zu", step);
    }
    std::fprintf(stderr, "\r[%s] %s %s, about %.0f s left\033[K", count, setting_name(s).c_str(), path,
                 seconds_left + 0.5);
    std::fflush(stderr);
}

// The result of every setting measured on all files: their sizes and
// times added up, their peak memory the largest.
std::vector<Result> totals_of_all(const std::vector<std::vector<Result>>& per_file) {
    std::vector<Result> totals;
    for (const Result& first : per_file[0]) {
        Result t;
        t.settings = first.settings;
        bool everywhere = true;
        for (const std::vector<Result>& results : per_file) {
            const Result* r = find(results, first.settings);
            if (r == nullptr) {
                everywhere = false;
                break;
            }
            t.input_size += r->input_size;
            t.stream_size += r->stream_size;
            t.encode_seconds += r->encode_seconds;
            t.decode_seconds += r->decode_seconds;
            t.peak_mib = std::max(t.peak_mib, r->peak_mib);
        }
        if (everywhere) totals.push_back(t);
    }
    return totals;
}


// Prints the settings of every level for an input of `bytes` bytes, one
// line a level: "-6 -c5 -m0 -p1".
void print_levels(uint64_t bytes) {
    for (int level = VOZIDU_MIN_LEVEL; level <= VOZIDU_MAX_LEVEL; level++) {
        vozidu_settings s{};
        vozidu_settings_level_sized(&s, level, bytes);
        std::printf("-%d %s\n", level, setting_name(s).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int status = parse_options(argc, argv, &options);
    if (status >= 0) return status;
    if (options.levels_for != UINT64_MAX) {
        print_levels(options.levels_for);
        return 0;
    }

    // The settings of a grid: every combination of the lists, and vzip's
    // default for each file, which the recommendation is compared with.
    std::vector<vozidu_settings> grid;
    if (!options.search) {
        for (int c : options.context_lengths) {
            for (int m : options.match_modes) {
                for (int p : options.passes) grid.push_back(vozidu_settings{c, m, p});
            }
        }
    }

    std::vector<uint64_t> file_sizes;
    for (const char* path : options.files) {
        uint64_t size = 0;
        if (!file_size(path, &size)) {
            std::fprintf(stderr, "vozidu-bench: can't read %s\n", path);
            return 1;
        }
        file_sizes.push_back(size);
    }

    const bool progress = isatty(STDERR_FILENO) != 0;
    const Clock::time_point started = Clock::now();
    std::vector<std::vector<Result>> per_file;
    Bytes data, stream, restored;
    // Measures `settings` not yet in `results` on `data` into `results`,
    // with a progress line as each starts. False when a measurement failed.
    auto run = [&](std::vector<vozidu_settings> settings, std::vector<Result>& results, size_t file) {
        std::vector<vozidu_settings> fresh;
        for (const vozidu_settings& s : settings) {
            const bool twice = std::any_of(fresh.begin(), fresh.end(),
                                           [&](const vozidu_settings& f) { return same_settings(f, s); });
            if (!twice && find(results, s) == nullptr) fresh.push_back(s);
        }
        settings = fresh;
        // The slowest first (the widest match windows, then two passes), so
        // that the round does not end on one long measurement alone.
        std::stable_sort(settings.begin(), settings.end(), [](const vozidu_settings& a, const vozidu_settings& b) {
            return a.match_mode != b.match_mode ? a.match_mode > b.match_mode : a.passes > b.passes;
        });
        const std::vector<Result> before = results;
        auto started_one = [&](size_t i) {
            if (!progress) return;
            // What this round still needs at the pace measured so far,
            // shared among the jobs.
            double left = 0;
            for (size_t j = i; j < settings.size(); j++) left += estimate_seconds(before, settings[j], data.size());
            left = left * options.repeats / std::min<double>(options.jobs, std::max<size_t>(1, settings.size() - i));
            show_progress(i + 1, settings.size(), settings[i], options.files[file], left);
        };
        const bool ok = measure_round(data, settings, options.threads, options.repeats, options.jobs, stream,
                                      restored, &results, started_one);
        if (progress) std::fputs(ok ? "\r\033[K" : "\n", stderr);
        return ok;
    };
    for (size_t file = 0; file < options.files.size(); file++) {
        const char* path = options.files[file];
        if (!read_sample(path, file_sizes[file], options.sample_bytes, options.full, &data)) {
            std::fprintf(stderr, "vozidu-bench: can't read %s\n", path);
            return 1;
        }
        const vozidu_settings default_level = default_settings(file_sizes[file]);
        std::vector<Result> results;
        // The comparison needs vzip's default, which the search or the lists
        // may pass by: it is measured in the first round.
        std::vector<vozidu_settings> first = options.search ? first_round(data.size()) : grid;
        first.push_back(default_level);
        if (!run(first, results, file) || (options.search && !run(second_round(results), results, file))) return 1;
        std::string title = std::string(path) + ": " + std::to_string(file_sizes[file]) + " bytes";
        const bool sampled = data.size() < file_sizes[file];
        if (sampled) {
            title += ", measured on a sample of " + std::to_string(data.size()) + " bytes from " +
                     std::to_string(SAMPLE_PLACES) + " places (--full for all of it)";
        }
        print_rows(title, results);
        if (options.search) {
            std::printf("Searched %zu of the %d settings, %d at a time; the others were left out as worse"
                        " (--all measures every one)\n",
                        results.size(), CONTEXT_COUNT * MATCH_COUNT * 2, options.jobs);
        }
        if (sampled) {
            // A sample ranks settings of nearly the same size in either
            // order: the advice comes from the whole file.
            std::printf("\n");
            std::fflush(stdout);
            if (!read_sample(path, file_sizes[file], options.sample_bytes, true, &data)) {
                std::fprintf(stderr, "vozidu-bench: can't read %s\n", path);
                return 1;
            }
            const std::vector<vozidu_settings> candidates = final_candidates(results, default_level);
            results.clear();
            for (;;) {
                const std::vector<vozidu_settings> round = whole_file_round(candidates, grid, results);
                if (round.empty()) break;
                if (!run(round, results, file)) return 1;
            }
            print_rows(std::string(path) + ": the whole file, " + std::to_string(file_sizes[file]) +
                           " bytes, with the sample's best settings, their neighbours and vzip's default",
                       results);
        }
        print_advice(results, file_sizes[file], default_level);
        std::printf("\n");
        std::fflush(stdout);
        per_file.push_back(results);
    }
    if (options.files.size() > 1) {
        const std::vector<Result> totals = totals_of_all(per_file);
        if (!totals.empty()) {
            uint64_t all_bytes = 0;
            for (uint64_t size : file_sizes) all_bytes += size;
            print_rows("All files: " + std::to_string(totals[0].input_size) + " bytes", totals);
            print_advice(totals, all_bytes, default_settings(all_bytes));
            std::printf("\n");
        }
    }
    if (progress) {
        std::fprintf(stderr, "vozidu-bench: %.1f s\n", seconds_since(started));
    }
    return 0;
}
