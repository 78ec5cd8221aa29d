// The command line of the built program: each case runs it in a fresh
// directory and checks standard output, the exit status and the files.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec_harness.h"
#include "test_data.h"
#include "tools/file_driver.h"

namespace vozidu {
namespace {

namespace fs = std::filesystem;

const std::string BANNER_START = "Vozidu 0.2, a symbol ranking file (de-)compressor, ";

// The usage text, line by line.
std::vector<std::string> usage_lines() {
    const std::string ten(10, ' ');
    return {
        "",
        "",
        "",
        "Usage: vozidu [options] <infile> <outfile>",
        "",
        "Options are:",
        " -c[0-6]" + std::string(2, ' ') + "Length of context (default=4)",
        " -m[0-5]" + std::string(2, ' ') +
            "Suffix match mode (default=0=off). Mode 0-5 uses the following",
        ten + "memory in MB, buffer sizes in MB and maximum match lengths:",
        ten + "0=65/0/0, 1=74/1/4, 2=83/2/8, 3=92/3/16, 4=101/4/32, 5=110/5/64",
        " -p[1-2]" + std::string(2, ' ') + "Number of passes (default=1)",
        " -d" + std::string(7, ' ') + "Decodes <infile> to <outfile>",
        "",
        "Encoding example: vozidu -c3 -m3 -p2 myfile.ext myfile.ext.vozidu",
        "Decoding example: vozidu -d myfile.ext.vozidu myfile.ext",
        "",
        "Files with a size >= 4 GB are not supported.",
    };
}

std::string read_text(const std::string& path) {
    const test::Bytes bytes = test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

void write_text(const std::string& path, const std::string& content) {
    test::write_file(path, test::Bytes(content.begin(), content.end()));
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    return text;
}

struct CapturedRun {
    std::vector<std::string> lines;  // standard output, split at newlines
    bool ended_with_newline = false;
    std::string errors;              // standard error
    int status = -1;
    uint64_t peak_kib = 0;  // the largest resident set of the run, in KiB
};

// Runs the program in `dir` with exactly the arguments `args`, no shell in
// between, keeping standard output and standard error apart; with
// `address_space` not 0, the program may map at most that many bytes.
CapturedRun run_in(const std::string& dir, const std::vector<std::string>& args,
                   rlim_t address_space = 0) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        std::string name = VOZIDU_PROGRAM;
        argv.push_back(name.data());
        std::vector<std::string> copies = args;
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        if (chdir(dir.c_str()) != 0) _exit(126);
        if (address_space != 0) {
            const rlimit limit{address_space, address_space};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
        }
        execv(VOZIDU_PROGRAM, argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    const std::string text = read_all(out_pipe[0]);
    CapturedRun run;
    run.errors = read_all(err_pipe[0]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int wstatus = 0;
    rusage usage{};
    wait4(pid, &wstatus, 0, &usage);
    run.peak_kib = static_cast<uint64_t>(usage.ru_maxrss);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.ended_with_newline = !text.empty() && text.back() == '\n';
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
    return run;
}

const std::string TEXT = "this text is the input file of the command line tests\n";

// The stream of the single byte 0x41: header E9 00 02 (version 0.2),
// context length 4, match mode 0, one pass; then the final block 00, length
// 00 01, the byte 41.
const std::string STREAM_OF_A = std::string("\xE9\x00\x02\x04\x00\x01\x00\x00\x01\x41", 10);

const std::string ABSENT = "<absent>";

enum class Expect {
    usage,    // banner, usage text
    message,  // banner, one message line
    encoded,  // banner, a report of an encoding run
    decoded,  // banner, a report of a decoding run
};

struct Case {
    std::vector<std::string> args;
    Expect expect;
    std::string message;  // for Expect::message
    int status;
    // Files after the run and their content ("" for an empty file, ABSENT
    // for a file that must not exist).
    std::map<std::string, std::string> files_after;
    // For encoding runs: the output file and its settings bytes 3..5.
    std::string stream;
    std::string settings;
};

// Files present before every case.
const std::map<std::string, std::string> FILES_BEFORE = {
    {"a", TEXT},
    {"b", "an existing output file"},
    {"in", TEXT},
    {"s", STREAM_OF_A},
};

std::string settings_bytes(int length, int mode, int passes) {
    return std::string{static_cast<char>(length), static_cast<char>(mode), static_cast<char>(passes)};
}

const char ARGS[] = "not enough or too many arguments";
const char UNKNOWN[] = "unknown argument";
const char CONTEXT[] = "unknown argument: allowed is context length 0-6";
const char MATCH[] = "unknown argument: allowed is matchmode 0 to 5 ";
const char PASSES[] = "unknown argument: allowed is pass 1 or 2 ";

std::vector<Case> cases() {
    const std::string a = TEXT, b = "an existing output file";
    return {
        // Encoding runs and the settings they write.
        {{"a", "b"}, Expect::encoded, "", 0, {{"a", a}}, "b", settings_bytes(4, 0, 1)},
        {{"-C6", "-M5", "-P2", "a", "b"}, Expect::encoded, "", 0, {}, "b", settings_bytes(6, 5, 2)},
        {{"-c2", "-c5", "a", "b"}, Expect::encoded, "", 0, {}, "b", settings_bytes(5, 0, 1)},
        {{"-c45", "a", "b"}, Expect::encoded, "", 0, {}, "b", settings_bytes(4, 0, 1)},
        {{"-p2x", "-m3", "-c0", "a", "b"}, Expect::encoded, "", 0, {}, "b", settings_bytes(0, 3, 2)},
        {{"in", "-d"}, Expect::encoded, "", 0, {{"in", a}}, "-d", settings_bytes(4, 0, 1)},
        // Decoding runs.
        {{"-d", "s", "out"}, Expect::decoded, "", 0, {{"out", "A"}, {"s", STREAM_OF_A}}, "", ""},
        {{"-dx", "s", "out"}, Expect::decoded, "", 0, {{"out", "A"}}, "", ""},
        {{"-D", "s", "b"}, Expect::decoded, "", 0, {{"b", "A"}}, "", ""},
        // Usage text.
        {{}, Expect::usage, "", 1, {{"b", b}}, "", ""},
        {{"a"}, Expect::usage, "", 1, {{"a", a}}, "", ""},
        {{"-c3", "-d", "a", "b"}, Expect::usage, "", 1, {{"b", b}}, "", ""},
        {{"-d", "a"}, Expect::usage, "", 1, {{"a", a}}, "", ""},
        {{"-d", "a", "b", "c"}, Expect::usage, "", 1, {{"b", b}, {"c", ABSENT}}, "", ""},
        // File names.
        {{"a", "b", "c"}, Expect::message, ARGS, 1, {{"b", b}, {"c", ABSENT}}, "", ""},
        {{"-c3", "-m2"}, Expect::message, ARGS, 1, {}, "", ""},
        {{"-d", "-c3", "x"}, Expect::message, ARGS, 1, {{"x", ABSENT}}, "", ""},
        // Options: the first error wins.
        {{"-x", "-c9", "a", "b"}, Expect::message, UNKNOWN, 1, {{"b", b}}, "", ""},
        {{"-c9", "-x", "a", "b"}, Expect::message, CONTEXT, 1, {{"b", b}}, "", ""},
        {{"-", "a", "b"}, Expect::message, UNKNOWN, 1, {{"b", b}}, "", ""},
        {{"-a1", "a", "b"}, Expect::message, UNKNOWN, 1, {{"b", b}}, "", ""},
        {{"-c", "a", "b"}, Expect::message, CONTEXT, 1, {{"b", b}}, "", ""},
        {{"-c7", "a", "b"}, Expect::message, CONTEXT, 1, {{"b", b}}, "", ""},
        {{"-m", "a", "b"}, Expect::message, MATCH, 1, {{"b", b}}, "", ""},
        {{"-m9", "a", "b"}, Expect::message, MATCH, 1, {{"b", b}}, "", ""},
        {{"-M6", "a", "b"}, Expect::message, MATCH, 1, {{"b", b}}, "", ""},
        {{"-p", "a", "b"}, Expect::message, PASSES, 1, {{"b", b}}, "", ""},
        {{"-p0", "a", "b"}, Expect::message, PASSES, 1, {{"b", b}}, "", ""},
        {{"-P3", "a", "b"}, Expect::message, PASSES, 1, {{"b", b}}, "", ""},
        {{"-c3", "-m9", "missing", "b"}, Expect::message, MATCH, 1, {{"b", b}}, "", ""},
        // The test opens: the input is tried first, and a missing input
        // leaves an existing output alone; once both opened, a new output
        // exists, empty, even when the run fails, and an existing one keeps
        // its contents until the run has something to write.
        {{"missing", "b"}, Expect::message, "can't open input file", 1, {{"b", b}}, "", ""},
        {{"-d", "missing", "b"}, Expect::message, "can't open input file", 1, {{"b", b}}, "", ""},
        {{"a", "no/such/dir/out"}, Expect::message, "can't open output file", 1, {{"a", a}}, "", ""},
        {{"-d", "a", "b"}, Expect::message, "unknown input file format", 1, {{"a", a}, {"b", b}}, "", ""},
        {{"-d", "a", "new"}, Expect::message, "unknown input file format", 1, {{"new", ""}}, "", ""},
        // Compressing or decoding a file onto itself would destroy it.
        {{"a", "a"}, Expect::message, "input and output are the same file", 1, {{"a", a}}, "", ""},
        {{"-d", "s", "./s"}, Expect::message, "input and output are the same file", 1,
         {{"s", STREAM_OF_A}}, "", ""},
    };
}

std::string describe(const std::vector<std::string>& args) {
    std::string text = "vozidu";
    for (const std::string& a : args) text += " '" + a + "'";
    return text;
}

TEST(CommandLine, TableOfCases) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(describe(c.args));
        test::TempDir dir;
        for (const auto& [name, content] : FILES_BEFORE) write_text(dir.file(name), content);
        const CapturedRun run = run_in(dir.path, c.args);

        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.errors, "") << "nothing goes to standard error";
        ASSERT_FALSE(run.lines.empty());
        EXPECT_TRUE(run.ended_with_newline);
        EXPECT_EQ(run.lines[0].rfind(BANNER_START, 0), 0u) << run.lines[0];
        const std::vector<std::string> rest(run.lines.begin() + 1, run.lines.end());
        switch (c.expect) {
            case Expect::usage: {
                const std::vector<std::string> usage = usage_lines();
                ASSERT_EQ(rest.size(), usage.size() + 1);
                EXPECT_EQ(std::vector<std::string>(rest.begin(), rest.end() - 1), usage);
                EXPECT_EQ(rest.back().rfind("Please report bugs to: ", 0), 0u) << rest.back();
                EXPECT_GT(rest.back().size(), std::string("Please report bugs to: ").size());
                break;
            }
            case Expect::message:
                EXPECT_EQ(rest, std::vector<std::string>{c.message});
                break;
            case Expect::encoded:
            case Expect::decoded: {
                ASSERT_EQ(rest.size(), 4u);
                const bool encoded = c.expect == Expect::encoded;
                const std::string in_name = encoded ? c.args[c.args.size() - 2] : "s";
                const std::string out_name = c.args.back();
                const std::string counts =
                    std::to_string(fs::file_size(dir.file(in_name))) +
                    (encoded ? " Bytes encoded to " : " Bytes decoded to ") +
                    std::to_string(fs::file_size(dir.file(out_name))) + " Bytes";
                EXPECT_EQ(rest[0], counts);
                EXPECT_EQ(rest[1].rfind("Ratio: ", 0), 0u);
                EXPECT_EQ(rest[2].rfind("Time : ", 0), 0u);
                EXPECT_EQ(rest[3].rfind("Speed: ", 0), 0u);
                break;
            }
        }
        if (!c.stream.empty()) {
            const std::string stream = read_text(dir.file(c.stream));
            ASSERT_GE(stream.size(), 9u);
            EXPECT_EQ(stream.substr(0, 3), std::string("\xE9\x00\x02", 3));
            EXPECT_EQ(stream.substr(3, 3), c.settings);
        }
        for (const auto& [name, content] : c.files_after) {
            if (content == ABSENT) {
                EXPECT_FALSE(fs::exists(dir.file(name))) << name << " was created";
            } else {
                ASSERT_TRUE(fs::exists(dir.file(name))) << name;
                EXPECT_EQ(read_text(dir.file(name)), content) << name;
            }
        }
        // No run creates a file other than its output.
        size_t created = 0;
        for (const auto& entry : fs::directory_iterator(dir.path)) {
            if (FILES_BEFORE.count(entry.path().filename().string()) == 0) created++;
        }
        const bool may_create = c.status == 0 || c.files_after.count("new") != 0;
        EXPECT_LE(created, may_create ? 1u : 0u);
    }
}

// Short of memory, every run either succeeds or says so in one line: the
// address space is capped at sizes from too small for the model tables to
// enough for the largest match mode, and no run may end any other way (an
// exception escaping would abort the program with a message on standard
// error).
TEST(CommandLine, ShortOfMemoryARunFailsWithOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address space limit breaks the sanitizer";
#else
    test::TempDir dir;
    std::string data;
    for (int i = 0; i < 200000; i++) data += static_cast<char>((i * 7919) % 253);
    write_text(dir.file("in"), data);
    ASSERT_EQ(run_in(dir.path, {"-m5", "in", "in.m5"}).status, 0);

    const std::vector<std::vector<std::string>> runs = {
        {"-m0", "in", "out"}, {"-m1", "-p2", "in", "out"}, {"-m5", "in", "out"}, {"-d", "in.m5", "out"}};
    int failed = 0, succeeded = 0;
    for (rlim_t mib = 40; mib <= 160; mib += 3) {
        for (const std::vector<std::string>& args : runs) {
            SCOPED_TRACE(describe(args) + " in " + std::to_string(mib) + " MiB");
            const CapturedRun run = run_in(dir.path, args, mib << 20);
            EXPECT_EQ(run.errors, "");
            ASSERT_GE(run.lines.size(), 2u);
            if (run.status == 0) {
                EXPECT_EQ(run.lines.size(), 5u);
                succeeded++;
            } else {
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(std::vector<std::string>(run.lines.begin() + 1, run.lines.end()),
                          std::vector<std::string>{"Memory Allocation failed."});
                failed++;
            }
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(succeeded, 0);
#endif
}

// VOZIDU_THREADS, set for the runs of one test and unset again after it.
struct ThreadsVariable {
    explicit ThreadsVariable(const char* value) { setenv("VOZIDU_THREADS", value, 1); }
    ~ThreadsVariable() { unsetenv("VOZIDU_THREADS"); }
};

// A value that is not a positive number is refused before any file is
// opened; any positive number writes the stream of the single-threaded run.
TEST(CommandLine, ThreadsFromTheEnvironment) {
    test::TempDir dir;
    const test::Bytes input = test::make_data(test::DataKind::text, 1300000, 4);
    test::write_file(dir.file("in"), input);
    for (const char* value : {"", "0", "00", "-2", "+2", " 2", "2 ", "two", "1.5", "0x4"}) {
        SCOPED_TRACE(std::string("VOZIDU_THREADS='") + value + "'");
        ThreadsVariable variable(value);
        const CapturedRun run = run_in(dir.path, {"in", "new"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.errors, "");
        ASSERT_EQ(run.lines.size(), 2u);
        EXPECT_EQ(run.lines[1], "VOZIDU_THREADS must be a positive number");
        EXPECT_FALSE(fs::exists(dir.file("new")));
    }
    std::string single;
    for (const char* value : {"1", "3", "16", "99999999999999999999"}) {
        SCOPED_TRACE(std::string("VOZIDU_THREADS=") + value);
        ThreadsVariable variable(value);
        ASSERT_EQ(run_in(dir.path, {"-c5", "-m1", "in", "out"}).status, 0);
        if (single.empty()) {
            single = read_text(dir.file("out"));
        } else {
            EXPECT_EQ(read_text(dir.file("out")), single);
        }
        ASSERT_EQ(run_in(dir.path, {"-d", "out", "back"}).status, 0);
        EXPECT_EQ(test::read_file(dir.file("back")), input);
    }
}

// The run of `args` from a thread whose affinity mask holds only the first
// of the processors this one may use; the program inherits the mask.
CapturedRun run_on_one_processor(const std::string& dir, const std::vector<std::string>& args) {
    CapturedRun run;
    std::thread masked([&] {
        cpu_set_t allowed, one;
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        if (sched_setaffinity(0, sizeof one, &one) == 0) run = run_in(dir, args);
    });
    masked.join();
    return run;
}

// The memory the library plans for an encoder with `settings` on the
// default threads within the default bound, and the program's own beside
// it (its pieces, code and data, and the allocator's slack).
uint64_t planned_peak(const vozidu_settings& settings) {
    return vozidu_encoder_memory_within(&settings, 0, tools::default_memory_limit(settings.match_mode)) +
           (uint64_t{8} << 20);
}

// Left unset, the thread count is one per processor the program may run
// on, its memory within what the library plans for that count under the
// default bound (a quarter of the usable memory); on one processor the run
// is the one-thread run. The input is long enough for every batch and
// match model to be in use.
TEST(CommandLine, DefaultThreadsFollowTheProcessorsAndTheMemoryBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own memory counts in the peak";
#endif
    test::TempDir dir;
    test::write_file(dir.file("in"), test::make_data(test::DataKind::binary, 9000000, 9));
    for (const uint8_t mode : {0, 1}) {
        const std::string option = "-m" + std::to_string(mode);
        SCOPED_TRACE(option);
        const CapturedRun all = run_in(dir.path, {option, "in", "out"});
        ASSERT_EQ(all.status, 0);
        EXPECT_LE(all.peak_kib * 1024, planned_peak(vozidu_settings{4, mode, 1}));
        const CapturedRun one = run_on_one_processor(dir.path, {option, "in", "out"});
        ASSERT_EQ(one.status, 0);
        CapturedRun single;
        {
            ThreadsVariable variable("1");
            single = run_in(dir.path, {option, "in", "out"});
        }
        ASSERT_EQ(single.status, 0);
        // The threaded encoder's batches would add 30 MiB and more.
        EXPECT_LE(one.peak_kib, single.peak_kib + 1024) << one.peak_kib << " KiB on one processor";
    }
}

// A pipe's input, copied for the second pass, costs no more than the
// copy's memory part (1 MiB) beyond the same run on a regular file on one
// thread, and beyond the planned memory on the default threads. The peaks of two runs differ by up to about half a MiB
// on a busy machine (the allocator and the pieces a FIFO delivers), hence
// the margin beyond the copy.
TEST(CommandLine, PipeCopyKeepsTheMemoryFigures) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own memory counts in the peak";
#endif
    test::TempDir dir;
    const test::Bytes input = test::make_data(test::DataKind::binary, 6000000, 10);
    test::write_file(dir.file("in"), input);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The run of `args` with the input sent through the FIFO.
    const auto through_fifo = [&](const std::vector<std::string>& args) {
        std::thread writer([&] { test::write_file(dir.file("fifo"), input); });
        const CapturedRun run = run_in(dir.path, args);
        writer.join();
        return run;
    };
    {
        ThreadsVariable variable("1");
        const CapturedRun file = run_in(dir.path, {"-m1", "-p2", "in", "out"});
        ASSERT_EQ(file.status, 0);
        const CapturedRun pipe = through_fifo({"-m1", "-p2", "fifo", "out"});
        ASSERT_EQ(pipe.status, 0);
        EXPECT_LE(pipe.peak_kib, file.peak_kib + 1024 + 768);
    }
    const CapturedRun pipe = through_fifo({"-m1", "-p2", "fifo", "out"});
    ASSERT_EQ(pipe.status, 0);
    EXPECT_LE(pipe.peak_kib * 1024, planned_peak(vozidu_settings{4, 1, 2}) + tools::COPY_MEMORY);
    EXPECT_TRUE(test::read_file(dir.file("out")) ==
                test::encode_memory(test::shared_codec(), CodecSettings{4, 1, 2}, input));
}

}  // namespace
}  // namespace vozidu
