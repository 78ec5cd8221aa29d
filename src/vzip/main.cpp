// vzip and vzcat: the codec behind the command line of the common Unix
// compressors. Each FILE becomes FILE.vz and is removed, or with -d the
// reverse; with no FILE standard input goes to standard output. Exit status
// 0 when all went well, 1 after an error, 2 after a warning (and no error).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/file_driver.h"
#include "tools/output_file.h"
#include "vzip/block_listing.h"
#include "vzip/listing.h"
#include "vzip/options.h"
#include "vzip/progress.h"

namespace vzip {

namespace {

// Restored with -d whatever -S says: the default suffix and that of the
// other program's usage example.
constexpr const char* SUFFIX = ".vz";
constexpr const char* LONG_SUFFIX = ".vozidu";
constexpr const char* STDIN_NAME = "(stdin)";
constexpr const char* STDOUT_NAME = "(stdout)";

// The worst thing that happened so far; an error outranks a warning.
enum class Result { ok, warning, error };

int exit_status(Result result) {
    switch (result) {
        case Result::ok: return 0;
        case Result::warning: return 2;
        case Result::error: return 1;
    }
    return 1;
}

Result worse(Result a, Result b) {
    if (a == Result::error || b == Result::error) return Result::error;
    return a == Result::warning || b == Result::warning ? Result::warning : Result::ok;
}

// "program: " and the formatted text as one line on standard error.
void vsay(const Options& options, const char* format, va_list args) {
    std::fprintf(stderr, "%s: ", options.program);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

// Prints an error; errors are printed even with -q.
Result error(const Options& options, const char* format, ...) __attribute__((format(printf, 2, 3)));
Result error(const Options& options, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsay(options, format, args);
    va_end(args);
    return Result::error;
}

// Prints a warning unless -q.
Result warning(const Options& options, const char* format, ...) __attribute__((format(printf, 2, 3)));
Result warning(const Options& options, const char* format, ...) {
    if (options.verbosity != Verbosity::quiet) {
        va_list args;
        va_start(args, format);
        vsay(options, format, args);
        va_end(args);
    }
    return Result::warning;
}

bool ends_with(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The suffix of compressed files that `name` ends in (-S's first), or null.
const char* known_suffix(const Options& options, const std::string& name) {
    for (const char* suffix : {options.suffix.c_str(), SUFFIX, LONG_SUFFIX}) {
        if (ends_with(name, suffix)) return suffix;
    }
    return nullptr;
}

// The name FILE of FILE with a known suffix, or "" when `name` has none
// after a name of its own.
std::string restored_name(const Options& options, const std::string& name) {
    for (const char* suffix : {options.suffix.c_str(), SUFFIX, LONG_SUFFIX}) {
        if (!ends_with(name, suffix)) continue;
        std::string base = name.substr(0, name.size() - std::strlen(suffix));
        if (!base.empty() && base.back() != '/') return base;
    }
    return std::string();
}

// The cause of a failed codec run, for "program: NAME: cause".
const char* codec_cause(vozidu_error error) {
    switch (error) {
        case VOZIDU_UNKNOWN_FORMAT: return "not in vz format";
        case VOZIDU_TRUNCATED: return "unexpected end of file";
        case VOZIDU_DAMAGED: return "damaged stream: a coded block ends before its end marker";
        case VOZIDU_NO_MEMORY: return "out of memory";
        case VOZIDU_CHECK_FAILED:
            return "check failed: the data or the trailer are damaged (length or checksum differ)";
        default: return vozidu_error_name(error);
    }
}

using vozidu::tools::Outcome;
using RunResult = vozidu::tools::Result;
using Input = vozidu::tools::Input;

// The error of a failed codec run; in a block file, with the block where
// the fault was found.
Result codec_error(const Options& options, const char* name, const RunResult& run) {
    const vozidu_reader_info& file = run.file;
    if (file.block_file && file.fault_block != UINT64_MAX) {
        return error(options, "%s: block %llu at offset %llu: %s", name,
                     static_cast<unsigned long long>(file.fault_block),
                     static_cast<unsigned long long>(file.fault_offset), codec_cause(run.codec_error));
    }
    return error(options, "%s: %s", name, codec_cause(run.codec_error));
}

// What a run on one input needs besides the options.
struct Job {
    const char* name;      // the input as the user named it, for messages
    Input input;
    std::FILE* out;        // null to decode without writing (-t)
    const char* out_name;  // the output, for messages
};

// The driver's output: written to the job's file, or only counted for -t.
int put_output(void* context, const uint8_t* data, size_t size) {
    std::FILE* out = static_cast<std::FILE*>(context);
    if (out == nullptr) return 0;
    errno = 0;
    if (std::fwrite(data, 1, size, out) == size) return 0;
    return errno != 0 ? errno : EIO;
}

// What the driver's hooks update while a job runs: the progress line and,
// when compressing, the checksum of the data for the trailer.
struct Observer {
    Progress* progress;
    vozidu_check check;
};

void see_plain(void* context, const uint8_t* data, size_t size) {
    vozidu_check_update(&static_cast<Observer*>(context)->check, data, size);
}

void show_progress(void* context, uint64_t bytes_in, uint64_t bytes_out, uint64_t total) {
    Progress* progress = static_cast<Observer*>(context)->progress;
    if (total != 0) progress->total = total;
    progress_update(progress, bytes_in, bytes_out);
}

// Writes the trailer after the stream that `run` wrote, from its counts and
// the data's checksum. bytes_out is the stream's length until then.
void write_trailer(const vozidu::tools::Sink& sink, const vozidu_check& check, RunResult* run) {
    const vozidu_trailer trailer{run->bytes_in, run->bytes_out, vozidu_check_value(&check)};
    uint8_t bytes[VOZIDU_TRAILER_SIZE];
    vozidu_trailer_write(&trailer, bytes);
    run->bytes_out += sizeof bytes;
    const int write_error = sink.put(sink.context, bytes, sizeof bytes);
    if (write_error != 0) {
        run->outcome = Outcome::write_failed;
        run->system_error = write_error;
    }
}

// -dcf, as with gzip: data that are not in vz format are written to
// standard output as they are, so that vzcat -f (and the scripts over it)
// read compressed and plain files alike. Never into a file of our own
// making: that would be a copy named as restored.
bool copies_foreign_data(const Options& options, const Job& job) {
    return options.force && options.mode == Mode::decompress && job.out == stdout;
}

// Runs the driver on the job, writes the trailer unless --no-check, and
// flushes the output.
RunResult drive(const Options& options, const Job& job, Progress* progress) {
    const vozidu::tools::Sink sink{put_output, job.out};
    Observer observer{progress, {}};
    vozidu_check_init(&observer.check);
    vozidu::tools::Hooks hooks;
    hooks.progress = show_progress;
    hooks.context = &observer;
    // Without -T: one thread per core within the memory bound.
    const int threads = options.threads >= 0 ? options.threads : 0;
    RunResult run;
    if (options.mode == Mode::compress) {
        if (options.check) hooks.plain = see_plain;
        // A regular file's size chooses among the level's settings; a pipe
        // gets those of a large input.
        const vozidu_settings settings =
            settings_for_input(options, job.input.regular ? job.input.size : VOZIDU_SIZE_UNKNOWN);
        const uint64_t memory_limit =
            options.threads >= 0 ? 0 : vozidu::tools::default_memory_limit(settings.match_mode);
        if (options.block_size != 0) {
            // A block file carries its own trailers and index.
            run = vozidu::tools::compress_blocks(job.input, settings, options.block_size, threads, memory_limit,
                                                 sink, hooks);
        } else {
            run = vozidu::tools::compress(job.input, settings, threads, memory_limit, sink, hooks);
            if (run.outcome == Outcome::ok && options.check) write_trailer(sink, observer.check, &run);
        }
    } else if (copies_foreign_data(options, job)) {
        run = vozidu::tools::decompress_or_copy(job.input, threads, sink, hooks);
    } else {
        run = vozidu::tools::decompress(job.input, threads, true, sink, hooks);
    }
    if ((run.outcome == Outcome::ok || run.outcome == Outcome::trailing_garbage) && job.out != nullptr) {
        errno = 0;
        if (std::fflush(job.out) != 0) {
            run.outcome = Outcome::write_failed;
            run.system_error = errno != 0 ? errno : EIO;
        }
    }
    return run;
}

// The warning for bytes after the last member that are no part of the
// file. Zero bytes right after a stream without a check are told apart:
// padding, or the zeroed end of a file whose trailer is lost, which the
// data restored cannot tell.
Result trailing_warning(const Options& options, const char* name, const RunResult& run, const char* garbage) {
    if (run.file.unchecked_zeros) {
        return warning(options, "%s: zero bytes follow a stream that carries no check; its end may be damaged",
                       name);
    }
    return warning(options, "%s: %s", name, garbage);
}

// Compresses or restores one input as the options say and reports a
// failure. Returns the run's result and, in *run, its counts.
Result run_job(const Options& options, const Job& job, RunResult* run) {
    Progress progress;
    progress_start(&progress, options.verbosity == Verbosity::verbose && isatty(STDERR_FILENO), options.program,
                   job.name, job.input.size);
    *run = drive(options, job, &progress);
    progress_clear(&progress);
    switch (run->outcome) {
        case Outcome::ok: return Result::ok;
        case Outcome::trailing_garbage:
            return trailing_warning(options, job.name, *run, "decompression OK, trailing garbage ignored");
        case Outcome::read_failed: return error(options, "%s: %s", job.name, std::strerror(run->system_error));
        case Outcome::changed: return error(options, "%s: file changed while compressing", job.name);
        case Outcome::write_failed:
            return error(options, "%s: %s", job.out_name, std::strerror(run->system_error));
        case Outcome::temp_failed:
            return error(options, "%s: temporary copy for two passes in %s: %s", job.name,
                         vozidu::tools::scratch_folder().c_str(), std::strerror(run->system_error));
        case Outcome::codec_failed: return codec_error(options, job.name, *run);
    }
    return Result::error;
}

// The share of the uncompressed size saved, in percent, as gzip shows it.
double saved_percent(const Options& options, const RunResult& run) {
    const uint64_t plain = options.mode == Mode::compress ? run.bytes_in : run.bytes_out;
    const uint64_t packed = options.mode == Mode::compress ? run.bytes_out : run.bytes_in;
    if (plain == 0) return 0.0;
    return 100.0 * (1.0 - static_cast<double>(packed) / static_cast<double>(plain));
}

// The -v line for an input that was coded: its name and ratio, and what
// became of the file.
void report_done(const Options& options, const char* name, const RunResult& run, const char* out_path,
                 bool removed) {
    if (options.verbosity != Verbosity::verbose) return;
    if (options.mode == Mode::test) {
        const vozidu_reader_info& info = run.file;
        if (info.checked == info.members) {
            std::fprintf(stderr, "%s:\t OK\n", name);
        } else if (info.checked == 0) {
            std::fprintf(stderr, "%s:\t OK, but it carries no check (a bare stream)\n", name);
        } else {
            const uint64_t bare = info.members - info.checked;
            std::fprintf(stderr, "%s:\t OK, but %llu of its %llu members carr%s no check\n", name,
                         static_cast<unsigned long long>(bare), static_cast<unsigned long long>(info.members),
                         bare == 1 ? "ies" : "y");
        }
    } else if (out_path == nullptr) {
        std::fprintf(stderr, "%s:\t%5.1f%%\n", name, saved_percent(options, run));
    } else {
        std::fprintf(stderr, "%s:\t%5.1f%% -- %s %s\n", name, saved_percent(options, run),
                     removed ? "replaced with" : "created", out_path);
    }
}

// -l on every file so far: the files listed and their sums.
struct ListState {
    uint64_t files = 0;
    Listing totals;
};
ListState list_state;

// Lists one input on standard output, the heading before the first.
Result list_job(const Options& options, const char* name, const Input& input) {
    Listing listing;
    const RunResult run = list_input(input, options.threads >= 0 ? options.threads : 0, &listing);
    Result result = Result::ok;
    if (run.outcome == Outcome::trailing_garbage) {
        result = trailing_warning(options, name, run, "trailing garbage ignored");
    } else if (run.outcome == Outcome::read_failed) {
        return error(options, "%s: %s", name, std::strerror(run.system_error));
    } else if (run.outcome != Outcome::ok) {
        return codec_error(options, name, run);
    }
    if (list_state.files == 0 && options.verbosity != Verbosity::quiet) print_list_heading(stdout);
    print_list_line(stdout, listing, name);
    if (listing.block_file) print_block_lines(stdout, listing, options.verbosity == Verbosity::verbose);
    if (options.verbosity == Verbosity::verbose) print_list_details(stdout, listing);
    list_state.files++;
    add_listing(&list_state.totals, listing);
    return result;
}

Input input_of(std::FILE* file, const struct stat& status) {
    const bool regular = S_ISREG(status.st_mode);
    uint64_t size = 0;
    if (regular) {
        const off_t position = ftello(file);
        if (position >= 0 && position <= status.st_size) size = static_cast<uint64_t>(status.st_size - position);
    }
    return Input{file, size, regular};
}

// Standard input to standard output (or to nothing, for -t).
Result process_stdin(const Options& options) {
    struct stat status;
    if (fstat(STDIN_FILENO, &status) != 0) return error(options, "%s: %s", STDIN_NAME, std::strerror(errno));
    if (options.mode == Mode::list) return list_job(options, STDIN_NAME, input_of(stdin, status));
    const Job job{STDIN_NAME, input_of(stdin, status), options.mode == Mode::test ? nullptr : stdout, STDOUT_NAME};
    RunResult run;
    const Result result = run_job(options, job, &run);
    if (result != Result::error) report_done(options, STDIN_NAME, run, nullptr, false);
    return result;
}

// The name of the output for `name`, or "" with a warning given in
// *refusal when the name does not suit the mode.
std::string output_name(const Options& options, const std::string& name, Result* refusal) {
    if (options.mode == Mode::compress) {
        if (const char* suffix = known_suffix(options, name)) {
            *refusal = warning(options, "%s already has %s suffix -- unchanged", name.c_str(), suffix);
            return std::string();
        }
        return name + options.suffix;
    }
    std::string restored = restored_name(options, name);
    if (restored.empty()) *refusal = warning(options, "%s: unknown suffix -- ignored", name.c_str());
    return restored;
}

// Why `name` (whose status is `status`) is not coded, as a warning, or
// Result::ok when it may be. A run that writes a file next to the input
// and removes the input is more careful than one that only reads it: it
// takes regular files only, which also keeps it from waiting on a named
// pipe, and leaves alone a file whose other names would keep its data.
Result refusal(const Options& options, const char* name, const struct stat& status, bool writes_file) {
    if (S_ISDIR(status.st_mode)) return warning(options, "%s is a directory -- ignored", name);
    if (!writes_file) return Result::ok;
    if (!S_ISREG(status.st_mode)) return warning(options, "%s is not a regular file -- ignored", name);
    if (status.st_nlink > 1 && !options.keep && !options.force) {
        return warning(options, "%s has %lu other link%s -- unchanged", name,
                       static_cast<unsigned long>(status.st_nlink - 1), status.st_nlink > 2 ? "s" : "");
    }
    return Result::ok;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the open input is other than it was when the run opened it
// (`before`): another size, modification or change time, or, when
// compressing, fewer or more bytes read than it held. Any write to the
// file changes one of them.
bool input_changed(std::FILE* file, const struct stat& before, const Input& input, const RunResult& run,
                   Mode mode) {
    struct stat after;
    if (fstat(fileno(file), &after) != 0) return true;
    if (after.st_size != before.st_size || !same_time(after.st_mtim, before.st_mtim) ||
        !same_time(after.st_ctim, before.st_ctim)) {
        return true;
    }
    return mode == Mode::compress && run.bytes_in != input.size;
}

struct InputCloser {
    std::FILE* file;
    ~InputCloser() {
        if (file != nullptr) std::fclose(file);
    }
};

// Codes the file `name`, whose lstat is `status`, after the checks that
// keep files safe.
Result process_file(const Options& options, const char* name, struct stat status) {
    const bool writes_file = !options.to_stdout && options.mode != Mode::test && options.mode != Mode::list;

    // A link is followed only without a file to write, or with -f.
    if (S_ISLNK(status.st_mode)) {
        if (writes_file && !options.force) return warning(options, "%s is a symbolic link -- ignored", name);
        if (stat(name, &status) != 0) return error(options, "%s: %s", name, std::strerror(errno));
    }
    Result result = refusal(options, name, status, writes_file);
    if (result != Result::ok) return result;
    InputCloser in{std::fopen(name, "rb")};
    if (in.file == nullptr) return error(options, "%s: %s", name, std::strerror(errno));
    // The status of what was opened, which is what is coded.
    if (fstat(fileno(in.file), &status) != 0) return error(options, "%s: %s", name, std::strerror(errno));

    const Input input = input_of(in.file, status);
    if (options.mode == Mode::list) return list_job(options, name, input);
    RunResult run;
    if (!writes_file) {
        const Job job{name, input, options.mode == Mode::test ? nullptr : stdout, STDOUT_NAME};
        result = run_job(options, job, &run);
        if (result != Result::error) report_done(options, name, run, nullptr, false);
        return result;
    }

    const std::string out_path = output_name(options, name, &result);
    if (out_path.empty()) return result;
    struct stat existing;
    if (lstat(out_path.c_str(), &existing) == 0 && !options.force) {
        return warning(options, "%s already exists; not overwritten", out_path.c_str());
    }
    // Under any name, a link included, the input is never the output.
    if (vozidu::tools::names_file(out_path, status)) {
        return error(options, "%s and %s are the same file", name, out_path.c_str());
    }
    // An output with other names is replaced by a new file, as -f replaces
    // any output: its other names keep what they hold.
    vozidu::tools::OutputFile output;
    const int open_error =
        vozidu::tools::output_create(out_path, vozidu::tools::LinkedOutput::replace_name, &output);
    if (open_error != 0 && output.scratch_failed) {
        return error(options, "%s: temporary file in %s: %s", out_path.c_str(),
                     vozidu::tools::scratch_folder().c_str(), std::strerror(open_error));
    }
    if (open_error != 0) return error(options, "%s: %s", out_path.c_str(), std::strerror(open_error));

    const Job job{name, input, output.file, out_path.c_str()};
    result = run_job(options, job, &run);
    if (result == Result::error) {
        vozidu::tools::output_discard(&output);
        return result;
    }
    // The output reaches the disk before its input is removed; with -k
    // nothing is removed, and the system writes it in its own time.
    const bool durable = options.sync && !options.keep;
    const int commit_error =
        vozidu::tools::output_commit(&output, vozidu::tools::status_of(status, true), options.force, durable);
    if (commit_error == EEXIST) return warning(options, "%s already exists; not overwritten", out_path.c_str());
    if (commit_error != 0) return error(options, "%s: %s", out_path.c_str(), std::strerror(commit_error));

    // The input goes only after a clean run on what it holds now: no
    // warning, and neither grown nor rewritten while it was read.
    if (input_changed(in.file, status, input, run, options.mode)) {
        result = worse(result, warning(options, "%s: file changed while %s; input kept", name,
                                       options.mode == Mode::compress ? "compressing" : "decompressing"));
    }
    std::fclose(in.file);
    in.file = nullptr;
    // The name must still lead to the file that was read: another file
    // moved there meanwhile is not the input, and stays.
    if (!options.keep && result == Result::ok && !vozidu::tools::names_file(name, status)) {
        result = warning(options, "%s: no longer the file that was %s; not removed", name,
                         options.mode == Mode::compress ? "compressed" : "restored");
    }
    const bool remove = !options.keep && result == Result::ok;
    if (remove && unlink(name) != 0) return error(options, "%s: %s", name, std::strerror(errno));
    report_done(options, name, run, out_path.c_str(), remove);
    return result;
}

// The path of `entry` in the directory `folder`.
std::string path_in(const std::string& folder, const char* entry) {
    return !folder.empty() && folder.back() == '/' ? folder + entry : folder + "/" + entry;
}

// -r: codes every file under the directory `folder`, in the order of their
// names. Links inside it are never followed, which also keeps the walk
// from going round in circles, and nothing but regular files is opened, so
// that a named pipe or a device cannot hold it up. Restoring and testing
// take only the files with a known suffix and pass over the rest quietly.
Result walk_directory(const Options& options, const std::string& folder) {
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) return error(options, "%s: %s", folder.c_str(), std::strerror(errno));
    std::vector<std::string> entries;
    errno = 0;
    while (const dirent* entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            entries.push_back(path_in(folder, entry->d_name));
        }
        errno = 0;
    }
    const int read_error = errno;
    closedir(directory);
    if (read_error != 0) return error(options, "%s: %s", folder.c_str(), std::strerror(read_error));
    std::sort(entries.begin(), entries.end());

    Result result = Result::ok;
    for (const std::string& path : entries) {
        const char* name = path.c_str();
        struct stat status;
        if (lstat(name, &status) != 0) {
            result = worse(result, error(options, "%s: %s", name, std::strerror(errno)));
        } else if (S_ISDIR(status.st_mode)) {
            result = worse(result, walk_directory(options, path));
        } else if (S_ISLNK(status.st_mode)) {
            result = worse(result, warning(options, "%s is a symbolic link -- ignored", name));
        } else if (!S_ISREG(status.st_mode)) {
            result = worse(result, warning(options, "%s is not a regular file -- ignored", name));
        } else if (options.mode == Mode::compress || known_suffix(options, path) != nullptr) {
            result = worse(result, process_file(options, name, status));
        }
    }
    return result;
}

// A name from the command line: standard input, a directory to walk with
// -r (a link to one is followed, as it was named), or a file.
Result process_named(const Options& options, const char* name) {
    if (std::strcmp(name, "-") == 0) return process_stdin(options);
    struct stat status;
    if (lstat(name, &status) != 0) return error(options, "%s: %s", name, std::strerror(errno));
    struct stat target;
    if (options.recursive && stat(name, &target) == 0 && S_ISDIR(target.st_mode)) return walk_directory(options, name);
    return process_file(options, name, status);
}

bool reads_stdin(const Options& options) {
    if (options.files.empty()) return true;
    for (const char* name : options.files) {
        if (std::strcmp(name, "-") == 0) return true;
    }
    return false;
}

// Compressed data are not written to a terminal, nor read from one,
// without -f: the one is of no use to read, the other is surely a mistake.
bool terminal_refused(const Options& options) {
    if (options.force) return false;
    if (options.mode == Mode::compress) {
        if ((options.to_stdout || reads_stdin(options)) && isatty(STDOUT_FILENO)) {
            std::fprintf(stderr,
                         "%s: compressed data not written to a terminal. Use -f to force compression.\n"
                         "For help, type: %s -h\n",
                         options.program, options.program);
            return true;
        }
    } else if (reads_stdin(options) && isatty(STDIN_FILENO)) {
        std::fprintf(stderr,
                     "%s: compressed data not read from a terminal. Use -f to force decompression.\n"
                     "For help, type: %s -h\n",
                     options.program, options.program);
        return true;
    }
    return false;
}

}  // namespace

}  // namespace vzip

int main(int argc, char** argv) {
    using namespace vzip;
    Options options;
    switch (parse_options(argc, argv, &options)) {
        case ParseOutcome::run: break;
        case ParseOutcome::finished: return 0;
        case ParseOutcome::failed: return 1;
    }
    if (terminal_refused(options)) return 1;

    if (options.files.empty()) return exit_status(process_stdin(options));
    Result result = Result::ok;
    for (const char* name : options.files) result = worse(result, process_named(options, name));
    // As gzip and xz do, the totals only when more than one file was listed.
    if (options.mode == Mode::list && list_state.files > 1 && options.verbosity != Verbosity::quiet) {
        print_list_totals(stdout, list_state.totals);
    }
    return exit_status(result);
}
