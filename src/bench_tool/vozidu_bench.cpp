// vozidu-bench: compresses and restores files in memory with many settings
// and prints, per file, a table of sizes and speeds with a recommendation.
//
//   vozidu-bench [-c LIST] [-m LIST] [-p LIST] [-r N] file...
//
// A LIST is digits, ranges and commas: "4", "0-6", "1,3,5", "0-2,5". Every
// round trip is checked byte for byte before its speed is printed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vozidu/vozidu.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr double MEBIBYTE = 1048576.0;

struct Options {
    std::vector<int> context_lengths{0, 1, 2, 3, 4, 5, 6};
    std::vector<int> match_modes{0, 1, 2, 3, 4, 5};
    std::vector<int> passes{1, 2};
    int repeats = 1;
    std::vector<const char*> files;
};

struct Result {
    vozidu_settings settings;
    uint64_t input_size = 0;
    uint64_t stream_size = 0;
    double encode_seconds = 0;  // best of the repeats
    double decode_seconds = 0;
};

void print_usage() {
    std::fputs(
        "Usage: vozidu-bench [-c LIST] [-m LIST] [-p LIST] [-r N] file...\n"
        "Compresses and restores each file in memory with every chosen setting and\n"
        "prints sizes and speeds (MiB/s of uncompressed data), the smallest output\n"
        "marked with '*'.\n"
        "  -c LIST  context lengths, 0-6 (default 0-6)\n"
        "  -m LIST  match modes, 0-5 (default 0-5)\n"
        "  -p LIST  passes, 1-2 (default 1-2)\n"
        "  -r N     runs of each setting; the fastest counts (default 1)\n"
        "A LIST is values, ranges and commas, such as 4, 0-3 or 1,3,5; the value may\n"
        "follow the letter directly (-c4).\n",
        stderr);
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

// Returns 0 when the command line is good, else the exit status.
int parse_options(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0') {
            o->files.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            print_usage();
            return 2;
        }
        const char* value = arg[2] != '\0' ? arg + 2 : (i + 1 < argc ? argv[++i] : "");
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
        if (!ok) {
            std::fprintf(stderr, "vozidu-bench: bad option %s%s%s\n", arg, arg[2] != '\0' ? "" : " ",
                         arg[2] != '\0' ? "" : value);
            print_usage();
            return 2;
        }
    }
    if (o->files.empty()) {
        print_usage();
        return 2;
    }
    return 0;
}

bool read_file(const char* path, Bytes* data) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    data->clear();
    uint8_t buffer[1 << 16];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) data->insert(data->end(), buffer, buffer + got);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

std::string setting_name(const vozidu_settings& s) {
    char name[32];
    std::snprintf(name, sizeof name, "-c%d -m%d -p%d", s.context_length, s.match_mode, s.passes);
    return name;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Compresses and restores `data` `repeats` times with `s`, checking every
// round trip. False (with a message) when a run fails or the data differ.
bool measure(const Bytes& data, const vozidu_settings& s, int repeats, Bytes& stream, Bytes& restored,
             Result* r) {
    r->settings = s;
    r->input_size = data.size();
    stream.resize(vozidu_encode_bound(data.size(), &s));
    restored.resize(data.size());
    for (int i = 0; i < repeats; i++) {
        size_t stream_size = 0, restored_size = 0;
        Clock::time_point start = Clock::now();
        vozidu_error error = vozidu_encode(&s, data.data(), data.size(), stream.data(), stream.size(), &stream_size);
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
        r->stream_size = stream_size;
        if (i == 0 || encode_seconds < r->encode_seconds) r->encode_seconds = encode_seconds;
        if (i == 0 || decode_seconds < r->decode_seconds) r->decode_seconds = decode_seconds;
    }
    return true;
}

double speed(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / MEBIBYTE / seconds : 0.0; }

size_t smallest(const std::vector<Result>& results) {
    size_t best = 0;
    for (size_t i = 1; i < results.size(); i++) {
        if (results[i].stream_size < results[best].stream_size) best = i;
    }
    return best;
}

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

void print_table(const char* title, const std::vector<Result>& results) {
    std::printf("%s: %" PRIu64 " bytes\n", title, results.empty() ? 0 : results[0].input_size);
    std::printf("  %-13s %12s %9s %7s %10s %10s\n", "setting", "compressed", "ratio", "bpb", "comp MiB/s",
                "dec MiB/s");
    const size_t best = smallest(results);
    for (size_t i = 0; i < results.size(); i++) {
        const Result& r = results[i];
        // Like the program's report: an empty file gives an infinite ratio.
        const double ratio = static_cast<double>(r.stream_size) / static_cast<double>(r.input_size);
        std::printf("%c %-13s %12" PRIu64 " %9.6f %7.4f %10.3f %10.3f\n", i == best ? '*' : ' ',
                    setting_name(r.settings).c_str(), r.stream_size, ratio, ratio * 8,
                    speed(r.input_size, r.encode_seconds), speed(r.input_size, r.decode_seconds));
    }
    const Result& s = results[best];
    const Result& f = results[fastest_near_smallest(results)];
    std::printf("Recommended: smallest %s (%" PRIu64 " bytes); fastest within 1%% of it %s (%" PRIu64
                " bytes, %.3f MiB/s compress, %.3f MiB/s restore)\n\n",
                setting_name(s.settings).c_str(), s.stream_size, setting_name(f.settings).c_str(), f.stream_size,
                speed(f.input_size, f.encode_seconds), speed(f.input_size, f.decode_seconds));
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (int status = parse_options(argc, argv, &options)) return status;
    std::vector<vozidu_settings> settings;
    for (int c : options.context_lengths) {
        for (int m : options.match_modes) {
            for (int p : options.passes) settings.push_back(vozidu_settings{c, m, p});
        }
    }
    const bool progress = isatty(STDERR_FILENO) != 0;
    const size_t steps = settings.size() * options.files.size();
    size_t step = 0;
    std::vector<Result> totals(settings.size());
    Bytes data, stream, restored;
    for (const char* path : options.files) {
        if (!read_file(path, &data)) {
            std::fprintf(stderr, "vozidu-bench: can't read %s\n", path);
            return 1;
        }
        std::vector<Result> results(settings.size());
        for (size_t i = 0; i < settings.size(); i++) {
            if (progress) {
                std::fprintf(stderr, "\r[%zu/%zu] %s %s\033[K", ++step, steps, setting_name(settings[i]).c_str(),
                             path);
            }
            if (!measure(data, settings[i], options.repeats, stream, restored, &results[i])) {
                if (progress) std::fputs("\n", stderr);
                return 1;
            }
            Result& t = totals[i];
            t.settings = settings[i];
            t.input_size += results[i].input_size;
            t.stream_size += results[i].stream_size;
            t.encode_seconds += results[i].encode_seconds;
            t.decode_seconds += results[i].decode_seconds;
        }
        if (progress) std::fputs("\r\033[K", stderr);
        print_table(path, results);
        std::fflush(stdout);
    }
    if (options.files.size() > 1) print_table("All files", totals);
    return 0;
}
