#include "vzip/options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/thread_count.h"
#include "tools/file_driver.h"

namespace vzip {

namespace {

// Codes getopt returns for the long options that have no short form.
enum LongOnly {
    OPT_CONTEXT = 256,
    OPT_MATCH,
    OPT_PASSES,
    OPT_FAST,
    OPT_BEST,
    OPT_NO_SYNC,
    OPT_NO_CHECK,
    OPT_SYNCHRONOUS,
    OPT_IGNORED,  // accepted as gzip accepts it, and of no meaning here
    OPT_BLOCKS,
};

constexpr char SHORT_OPTIONS[] = "cdzkfrtlvqhnNVS:T:B:123456789";

const struct option LONG_OPTIONS[] = {
    {"stdout", no_argument, nullptr, 'c'},
    {"to-stdout", no_argument, nullptr, 'c'},
    {"decompress", no_argument, nullptr, 'd'},
    {"uncompress", no_argument, nullptr, 'd'},
    {"compress", no_argument, nullptr, 'z'},
    {"keep", no_argument, nullptr, 'k'},
    {"force", no_argument, nullptr, 'f'},
    {"recursive", no_argument, nullptr, 'r'},
    {"suffix", required_argument, nullptr, 'S'},
    {"test", no_argument, nullptr, 't'},
    {"list", no_argument, nullptr, 'l'},
    {"no-check", no_argument, nullptr, OPT_NO_CHECK},
    {"blocks", no_argument, nullptr, OPT_BLOCKS},
    {"block-size", required_argument, nullptr, 'B'},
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
    {"no-sync", no_argument, nullptr, OPT_NO_SYNC},
    {"synchronous", no_argument, nullptr, OPT_SYNCHRONOUS},
    // Scripts written for gzip pass these, and they are ignored. A stream
    // holds no name nor time (the output takes the input's time, as with
    // gzip -N), and there is no rsyncable form of it.
    {"no-name", no_argument, nullptr, 'n'},
    {"name", no_argument, nullptr, 'N'},
    {"rsyncable", no_argument, nullptr, OPT_IGNORED},
    {nullptr, 0, nullptr, 0},
};

// The levels that make two passes, as "-7 and -9".
std::string two_pass_levels() {
    std::vector<int> levels;
    for (int level = VOZIDU_MIN_LEVEL; level <= VOZIDU_MAX_LEVEL; level++) {
        vozidu_settings s{};
        vozidu_settings_level(&s, level);
        if (s.passes == 2) levels.push_back(level);
    }
    std::string text;
    for (size_t i = 0; i < levels.size(); i++) {
        if (i > 0) text += i + 1 == levels.size() ? " and " : ", ";
        text += "-" + std::to_string(levels[i]);
    }
    return text;
}

// A size as "32 MiB", in the largest unit that divides it.
std::string size_text(uint64_t size) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB"};
    int unit = 0;
    while (unit < 3 && size >= 1024 && size % 1024 == 0) size /= 1024, unit++;
    return std::to_string(size) + " " + units[unit];
}

// Reads a block size, digits with an optional K, M or G (powers of 1024),
// into *size. False unless it is one and lies in the block sizes allowed.
bool parse_block_size(const char* text, uint64_t* size) {
    uint64_t n = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        if (n > VOZIDU_MAX_BLOCK_SIZE) return false;  // also keeps n from overflowing
    }
    if (p == text) return false;
    int shift = 0;
    switch (*p) {
        case '\0': break;
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        default: return false;
    }
    if (shift != 0 && *++p != '\0') return false;
    if (n > (uint64_t{VOZIDU_MAX_BLOCK_SIZE} >> shift)) return false;
    n <<= shift;
    if (n < VOZIDU_MIN_BLOCK_SIZE) return false;
    *size = n;
    return true;
}

void print_help(const char* program) {
    const std::string two_passes = two_pass_levels();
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
        "                    compressed data to a terminal; with -dc, copy data\n"
        "                    that are not in vz format through unchanged\n"
        "  -r, --recursive   compress or restore the files in the directories named,\n"
        "                    and in theirs; links inside them are not followed\n"
        "  -S, --suffix=SUF  use the suffix SUF instead of .vz\n"
        "  -t, --test        decode the files, verify their checks and write nothing\n"
        "  -l, --list        list sizes, ratio, settings and check of each file\n"
        "                    (-lv: also its members and what their trailers record)\n"
        "  -v, --verbose     name each file with its ratio; progress on a terminal\n"
        "  -q, --quiet       suppress the warnings\n"
        "  -1 ... -9         level: -1 fastest, -9 smallest (default -%d);\n"
        "                    %s read the input twice, so a pipe is\n"
        "                    first copied to $TMPDIR (or /tmp)\n"
        "      --fast, --best  the same as -1 and -9\n"
        "      --context=N   context length, 0 to 6\n"
        "      --match=N     suffix match mode, 0 (off) to 5\n"
        "      --passes=N    1, or 2 to count the byte frequencies first\n"
        "                    (these three override the level's settings)\n"
        "      --no-check    write the bare stream, without the trailer that holds\n"
        "                    the length and checksum of the data\n"
        "      --blocks      write independent blocks of %s, which restore\n"
        "                    on every core at once (a little larger than one stream)\n"
        "  -B, --block-size=SIZE  the same with blocks of SIZE bytes (K, M, G: KiB,\n"
        "                    MiB, GiB; 1K to 1G)\n"
        "  -T, --threads=N   compress on N threads, 0 for one per usable processor\n"
        "                    (default: VOZIDU_THREADS, else the usable processors\n"
        "                    as memory allows); the stream is the same\n"
        "      --no-sync     remove an input without first forcing its output to\n"
        "                    the disk (faster on many small files, less safe)\n"
        "      --synchronous the opposite of --no-sync: the default\n"
        "  -n, -N, --no-name, --name, --rsyncable\n"
        "                    accepted for scripts written for gzip, and ignored: a\n"
        "                    stream holds no name or time, and is not made rsyncable\n"
        "  -h, --help        show this help and exit\n"
        "  -V, --version     show the version and exit\n"
        "\n"
        "Options in the environment variable VZIP come before the command line's.\n"
        "vzcat is vzip -dc. Exit status: 0 done, 1 error, 2 warning.\n",
        program, VOZIDU_DEFAULT_LEVEL, two_passes.c_str(), size_text(VOZIDU_DEFAULT_BLOCK_SIZE).c_str());
}

// vzcat's help: the options that serve restoring to standard output (it
// takes all of vzip's, as vzip -dc does).
void print_vzcat_help(const char* program) {
    std::printf(
        "Usage: %s [OPTION]... [FILE]...\n"
        "Restore each compressed FILE to standard output, one after another; the\n"
        "files are kept. With no FILE, or when FILE is -, read standard input.\n"
        "\n"
        "  -f, --force       copy data that are not in vz format through unchanged,\n"
        "                    and read compressed data from a terminal\n"
        "  -l, --list        list sizes, ratio, settings and check of each file\n"
        "                    (-lv: also its members and what their trailers record)\n"
        "  -t, --test        decode the files, verify their checks and write nothing\n"
        "  -T, --threads=N   the decoder's threads (default: VOZIDU_THREADS, else 0)\n"
        "  -v, --verbose     name each file with its ratio on standard error\n"
        "  -q, --quiet       suppress the warnings\n"
        "  -h, --help        show this help and exit\n"
        "  -V, --version     show the version and exit\n"
        "\n"
        "%s is vzip -dc: it takes vzip's other options too (see vzip -h).\n"
        "Exit status: 0 done, 1 error, 2 warning.\n",
        program, program);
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

// The settings that `exact` gives over those in *settings (the fields of
// either record that are not -1).
template <typename Exact, typename Settings>
void apply_exact(const Exact& exact, Settings* settings) {
    if (exact.context_length >= 0) settings->context_length = exact.context_length;
    if (exact.match_mode >= 0) settings->match_mode = exact.match_mode;
    if (exact.passes >= 0) settings->passes = exact.passes;
}

// What one list of options (VZIP's or the command line's) gave besides
// the fields of Options, which it sets directly.
struct SettingWords {
    int level = -1;  // 1 to 9, -1 when not given
    ExactSettings exact;
};

// Parses the value of an exact setting, or reports it; `who` begins the
// message ("vzip", or "vzip: VZIP" for the variable).
bool take_setting(const char* who, const char* name, const char* text, int low, int high, int* value) {
    if (parse_number(text, low, high, value)) return true;
    std::fprintf(stderr, "%s: --%s=%s: the value must be %d to %d\n", who, name, text, low, high);
    return false;
}

// A suffix would make a name that restores to another folder or to nothing.
bool valid_suffix(const char* suffix) { return *suffix != '\0' && std::strchr(suffix, '/') == nullptr; }

// The end of -h and -V: their text must have reached standard output (a
// full disk, a closed pipe or /dev/full fail the run).
ParseOutcome text_written(const char* program) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return ParseOutcome::finished;
    std::fprintf(stderr, "%s: standard output: %s\n", program, std::strerror(errno != 0 ? errno : EIO));
    return ParseOutcome::failed;
}

// One getopt pass over argv[1..argc) into *options and *words. argv[0] is
// `who`, which getopt puts before its own messages. Returns the outcome and
// leaves optind at the first operand.
ParseOutcome parse_words(int argc, char** argv, Options* options, SettingWords* words) {
    const char* who = argv[0];
    // 0 makes glibc's getopt start afresh, for the second pass as well.
    optind = 0;
    for (;;) {
        const int code = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr);
        if (code == -1) break;
        switch (code) {
            case 'c': options->to_stdout = true; break;
            case 'd': options->mode = Mode::decompress; break;
            case 'z': options->mode = Mode::compress; break;
            case 'k': options->keep = true; break;
            case 'f': options->force = true; break;
            case 'r': options->recursive = true; break;
            case 't': options->mode = Mode::test; break;
            case 'l': options->mode = Mode::list; break;
            case OPT_NO_CHECK: options->check = false; break;
            case OPT_BLOCKS: options->block_size = VOZIDU_DEFAULT_BLOCK_SIZE; break;
            case 'B':
                if (!parse_block_size(optarg, &options->block_size)) {
                    std::fprintf(stderr, "%s: --block-size=%s: the size must be 1K to 1G (K, M, G: 1024, 1024^2, 1024^3)\n",
                                 who, optarg);
                    return ParseOutcome::failed;
                }
                break;
            case 'v': options->verbosity = Verbosity::verbose; break;
            case 'q': options->verbosity = Verbosity::quiet; break;
            case 'h':
                if (std::strcmp(options->program, "vzcat") == 0) {
                    print_vzcat_help(options->program);
                } else {
                    print_help(options->program);
                }
                return text_written(options->program);
            case 'V': print_version(options->program); return text_written(options->program);
            case 'S':
                if (!valid_suffix(optarg)) {
                    std::fprintf(stderr, "%s: invalid suffix '%s'\n", who, optarg);
                    return ParseOutcome::failed;
                }
                options->suffix = optarg;
                break;
            case 'T':
                if (!take_setting(who, "threads", optarg, 0, vozidu::tools::MAX_THREADS, &options->threads))
                    return ParseOutcome::failed;
                break;
            case OPT_FAST: words->level = 1; break;
            case OPT_BEST: words->level = 9; break;
            case OPT_NO_SYNC: options->sync = false; break;
            case OPT_SYNCHRONOUS: options->sync = true; break;
            case 'n':
            case 'N':
            case OPT_IGNORED: break;
            case OPT_CONTEXT:
                if (!take_setting(who, "context", optarg, 0, 6, &words->exact.context_length))
                    return ParseOutcome::failed;
                break;
            case OPT_MATCH:
                if (!take_setting(who, "match", optarg, 0, 5, &words->exact.match_mode))
                    return ParseOutcome::failed;
                break;
            case OPT_PASSES:
                if (!take_setting(who, "passes", optarg, 1, 2, &words->exact.passes))
                    return ParseOutcome::failed;
                break;
            default:
                if (code >= '1' && code <= '9') {
                    words->level = code - '0';
                    break;
                }
                // getopt has said what is wrong.
                std::fprintf(stderr, "Try '%s -h' for more information.\n", options->program);
                return ParseOutcome::failed;
        }
    }
    return ParseOutcome::run;
}

// The words of the variable VZIP, split on blanks, into *words (empty
// when unset). Returns false, with a message, when it holds an operand.
ParseOutcome parse_environment(Options* options, SettingWords* words) {
    const char* text = std::getenv("VZIP");
    if (text == nullptr) return ParseOutcome::run;
    // The messages of getopt and of the values begin with argv[0], so the
    // variable's pass names it there: "vzip: VZIP: invalid option -- 'x'".
    std::string who = std::string(options->program) + ": VZIP";
    std::vector<std::string> split;
    const char* blanks = " \t\n\v\f\r";
    for (const char* p = text; *p != '\0';) {
        const size_t skip = std::strspn(p, blanks);
        p += skip;
        const size_t length = std::strcspn(p, blanks);
        if (length > 0) split.emplace_back(p, length);
        p += length;
    }
    std::vector<char*> argv{&who[0]};
    for (std::string& word : split) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size()) - 1;
    const ParseOutcome outcome = parse_words(argc, argv.data(), options, words);
    if (outcome != ParseOutcome::run) return outcome;
    if (optind < argc) {
        std::fprintf(stderr, "%s: '%s' is not an option; file names go on the command line\n", who.c_str(),
                     argv[optind]);
        return ParseOutcome::failed;
    }
    return ParseOutcome::run;
}

}  // namespace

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

    SettingWords from_environment;
    ParseOutcome outcome = parse_environment(options, &from_environment);
    if (outcome != ParseOutcome::run) return outcome;
    const int threads_from_environment = options->threads;
    options->threads = -1;
    SettingWords from_command_line;
    outcome = parse_words(argc, argv, options, &from_command_line);
    if (outcome != ParseOutcome::run) return outcome;
    if (options->threads < 0) options->threads = threads_from_environment;

    // A level on the command line starts from that level; otherwise the
    // command line's exact settings go over VZIP's.
    const SettingWords& base = from_command_line.level > 0 ? from_command_line : from_environment;
    // Every level the options can give is one of the library's.
    options->level = base.level > 0 ? base.level : VOZIDU_DEFAULT_LEVEL;
    ExactSettings exact = base.exact;
    apply_exact(from_command_line.exact, &exact);
    options->exact = vozidu_settings{exact.context_length, exact.match_mode, exact.passes};
    options->settings = settings_for_input(*options, VOZIDU_SIZE_UNKNOWN);

    // VOZIDU_THREADS, read as vozidu reads it, stands in for a missing -T.
    // A value that is no count is warned about and left out, so that a
    // stray setting never stops a restore (-q drops the warning).
    if (options->threads < 0) {
        const char* text = std::getenv("VOZIDU_THREADS");
        if (text != nullptr && !vozidu::thread_count_from(text, &options->threads) &&
            options->verbosity != Verbosity::quiet) {
            std::fprintf(stderr, "%s: warning: VOZIDU_THREADS is not a positive number; the default is taken\n",
                         options->program);
        }
    }
    // Every block of a block file carries its trailer.
    if (options->block_size != 0 && !options->check) {
        std::fprintf(stderr, "%s: --no-check cannot be used with blocks, which always carry their checks\n",
                     options->program);
        return ParseOutcome::failed;
    }
    for (int i = optind; i < argc; ++i) options->files.push_back(argv[i]);
    return ParseOutcome::run;
}

vozidu_settings settings_for_input(const Options& options, uint64_t size) {
    vozidu_settings settings{};
    vozidu_settings_level_sized(&settings, options.level, size);
    apply_exact(options.exact, &settings);
    return settings;
}

}  // namespace vzip
