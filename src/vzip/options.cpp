#include "vzip/options.h"

#include <getopt.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vzip {

namespace {

// Codes getopt returns for the long options that have no short form.
enum LongOnly {
    OPT_CONTEXT = 256,
    OPT_MATCH,
    OPT_PASSES,
    OPT_FAST,
    OPT_BEST,
    OPT_NO_CHECK,
};

// The most threads -T takes.
constexpr int MAX_THREADS = 256;

constexpr char SHORT_OPTIONS[] = "cdzkftlvqhVT:123456789";

const struct option LONG_OPTIONS[] = {
    {"stdout", no_argument, nullptr, 'c'},
    {"to-stdout", no_argument, nullptr, 'c'},
    {"decompress", no_argument, nullptr, 'd'},
    {"uncompress", no_argument, nullptr, 'd'},
    {"compress", no_argument, nullptr, 'z'},
    {"keep", no_argument, nullptr, 'k'},
    {"force", no_argument, nullptr, 'f'},
    {"test", no_argument, nullptr, 't'},
    {"list", no_argument, nullptr, 'l'},
    {"no-check", no_argument, nullptr, OPT_NO_CHECK},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"fast", no_argument, nullptr, OPT_FAST},
    {"best", no_argument, nullptr, OPT_BEST},
    {"context", required_argument, nullptr, OPT_CONTEXT},
    {"match", required_argument, nullptr, OPT_MATCH},
    {"passes", required_argument, nullptr, OPT_PASSES},
    {"threads", required_argument, nullptr, 'T'},
    {nullptr, 0, nullptr, 0},
};

void print_help(const char* program) {
    std::printf(
        "Usage: %s [OPTION]... [FILE]...\n"
        "Compress each FILE into FILE.vz, removing FILE, or restore it with -d.\n"
        "With no FILE, or when FILE is -, read standard input and write standard output.\n"
        "\n"
        "  -c, --stdout      write to standard output and keep the input files\n"
        "  -d, --decompress  restore FILE.vz (or FILE.vozidu) into FILE\n"
        "  -z, --compress    compress (the default of vzip)\n"
        "  -k, --keep        keep the input files\n"
        "  -f, --force       overwrite existing files, follow links, and write\n"
        "                    compressed data to a terminal\n"
        "  -t, --test        decode the files, verify their checks and write nothing\n"
        "  -l, --list        list sizes, ratio, settings and check of each file\n"
        "  -v, --verbose     name each file with its ratio; progress on a terminal\n"
        "  -q, --quiet       suppress the warnings\n"
        "  -1 ... -9         level: -1 fastest, -9 smallest (default -%d)\n"
        "      --fast, --best  the same as -1 and -9\n"
        "      --context=N   context length, 0 to 6\n"
        "      --match=N     suffix match mode, 0 (off) to 5\n"
        "      --passes=N    1, or 2 to count the byte frequencies first\n"
        "                    (these three override the level's settings)\n"
        "      --no-check    write the bare stream, without the trailer that holds\n"
        "                    the length and checksum of the data\n"
        "  -T, --threads=N   compress on N threads, 0 for one per core (default:\n"
        "                    the cores, as memory allows); the stream is the same\n"
        "  -h, --help        show this help and exit\n"
        "  -V, --version     show the version and exit\n"
        "\n"
        "vzcat is vzip -dc. Exit status: 0 done, 1 error, 2 warning.\n",
        program, VOZIDU_DEFAULT_LEVEL);
}

void print_version(const char* program) {
    std::printf(
        "%s %s, stream format %d.%d\n"
        "Copyright (c) the Vozidu developers. MIT License: see the file LICENSE.\n",
        program, VZIP_VERSION, VOZIDU_VERSION_MAJOR, VOZIDU_VERSION_MINOR);
}

// Reads the decimal number `text` (untrusted) into *value. Returns false
// unless it is all digits and lies in low..high.
bool parse_number(const char* text, int low, int high, int* value) {
    if (*text == '\0') return false;
    long n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + (*p - '0');
        if (n > high) return false;  // also keeps n from overflowing
    }
    if (n < low) return false;
    *value = static_cast<int>(n);
    return true;
}

// The last part of a path: the name a program was invoked by.
char* base_name(char* path) {
    char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// What --context, --match and --passes set, -1 where not given.
struct ExactSettings {
    int context_length = -1;
    int match_mode = -1;
    int passes = -1;
};

// Parses the value of an exact setting, or reports it.
bool take_setting(const char* program, const char* name, const char* text, int low, int high,
                  int* value) {
    if (parse_number(text, low, high, value)) return true;
    std::fprintf(stderr, "%s: --%s=%s: the value must be %d to %d\n", program, name, text, low, high);
    return false;
}

}  // namespace

uint64_t default_memory_limit(const vozidu_settings& settings) {
    // The program's own memory beside the encoder's: its two 256 KiB pieces,
    // the C library's and the program's code and data.
    constexpr uint64_t PROGRAM_MEMORY = uint64_t{4} << 20;
    return 2 * (65 + 9 * static_cast<uint64_t>(settings.match_mode)) * 1000000 - PROGRAM_MEMORY;
}

ParseOutcome parse_options(int argc, char** argv, Options* options) {
    if (argc > 0) {
        // getopt names argv[0] in its messages; the bare name reads better.
        argv[0] = base_name(argv[0]);
        options->program = argv[0];
    }
    if (std::strcmp(options->program, "vzcat") == 0) {
        options->mode = Mode::decompress;
        options->to_stdout = true;
    }
    int level = VOZIDU_DEFAULT_LEVEL;
    ExactSettings exact;
    const char* program = options->program;

    optind = 1;
    for (;;) {
        const int code = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr);
        if (code == -1) break;
        switch (code) {
            case 'c': options->to_stdout = true; break;
            case 'd': options->mode = Mode::decompress; break;
            case 'z': options->mode = Mode::compress; break;
            case 'k': options->keep = true; break;
            case 'f': options->force = true; break;
            case 't': options->mode = Mode::test; break;
            case 'l': options->mode = Mode::list; break;
            case OPT_NO_CHECK: options->check = false; break;
            case 'v': options->verbosity = Verbosity::verbose; break;
            case 'q': options->verbosity = Verbosity::quiet; break;
            case 'h': print_help(program); return ParseOutcome::finished;
            case 'V': print_version(program); return ParseOutcome::finished;
            case 'T':
                if (!take_setting(program, "threads", optarg, 0, MAX_THREADS, &options->threads))
                    return ParseOutcome::failed;
                break;
            case OPT_FAST: level = 1; break;
            case OPT_BEST: level = 9; break;
            case OPT_CONTEXT:
                if (!take_setting(program, "context", optarg, 0, 6, &exact.context_length))
                    return ParseOutcome::failed;
                break;
            case OPT_MATCH:
                if (!take_setting(program, "match", optarg, 0, 5, &exact.match_mode))
                    return ParseOutcome::failed;
                break;
            case OPT_PASSES:
                if (!take_setting(program, "passes", optarg, 1, 2, &exact.passes))
                    return ParseOutcome::failed;
                break;
            default:
                if (code >= '1' && code <= '9') {
                    level = code - '0';
                    break;
                }
                // getopt has said what is wrong.
                std::fprintf(stderr, "Try '%s -h' for more information.\n", program);
                return ParseOutcome::failed;
        }
    }
    // Every level the options can give is one of the library's.
    vozidu_settings_level(&options->settings, level);
    if (exact.context_length >= 0) options->settings.context_length = exact.context_length;
    if (exact.match_mode >= 0) options->settings.match_mode = exact.match_mode;
    if (exact.passes >= 0) options->settings.passes = exact.passes;
    for (int i = optind; i < argc; ++i) options->files.push_back(argv[i]);
    return ParseOutcome::run;
}

}  // namespace vzip
