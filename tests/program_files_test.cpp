// The program's files through the built program: every kind of input with
// one and two passes, outputs that are special files, links and new paths,
// and what a failed run leaves behind. Each run goes through a shell, which
// makes the pipes and FIFOs; `timeout` ends a run that would wait forever.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "codec_harness.h"
#include "test_data.h"

namespace vozidu::test {
namespace {

namespace fs = std::filesystem;

struct ShellRun {
    int exit_code = -1;
    std::vector<std::string> lines;  // standard output and error, banner lines left out
};

// Runs `script` with sh in `dir`, where $V is the program.
ShellRun run_shell(const TempDir& dir, const std::string& script) {
    const CommandRun command = run_command("cd '" + dir.path + "' && V='" + VOZIDU_PROGRAM + "' && { " +
                                           script + "; } 2>&1 </dev/null");
    ShellRun run;
    run.exit_code = command.exit_code;
    for (const std::string& line : command.lines) {
        if (line.rfind("Vozidu 0.2,", 0) != 0) run.lines.push_back(line);
    }
    return run;
}

// The names in `dir`, so that a test can see that no file was left behind.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

void expect_report(const ShellRun& run, const char* verb) {
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.lines.size(), 4u);
    EXPECT_NE(run.lines[0].find(verb), std::string::npos) << run.lines[0];
}

void expect_failure(const ShellRun& run, const std::string& message) {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.lines, std::vector<std::string>{message});
}

// Pipes, FIFOs and /dev/stdin, read and written, with one and two passes: the
// stream is the one the same bytes give from a regular file, and it decodes
// to them. The larger input is longer than what a two-pass copy keeps in
// memory, so its copy goes through a temporary file under TMPDIR, which is
// gone afterwards.
TEST(ProgramFiles, EveryKindOfInputAndOutputWithOneAndTwoPasses) {
    struct Case {
        const char* what;
        const char* script;  // reads `in`, writes the stream `out`
    };
    const Case cases[] = {
        {"pipe to /dev/stdin", "cat in | $V $P /dev/stdin out"},
        {"redirected /dev/stdin", "$V $P /dev/stdin out < in"},
        {"FIFO in", "mkfifo f && { cat in > f & } && timeout 120 $V $P f out"},
        // The program's messages go to standard output too, so the stream
        // goes to the pipe through another descriptor.
        {"pipe from /dev/fd/3", "{ $V $P in /dev/fd/3 3>&1 >&4 | cat > out; } 4>&1"},
        {"FIFO out", "mkfifo g && { cat g > out & } && timeout 120 $V $P in g && wait"},
    };
    TempDir dir;
    fs::create_directory(dir.file("tmp"));
    for (const size_t size : {size_t{30000}, size_t{17} << 20}) {
        const Bytes input = long_runs(size, 7);
        write_file(dir.file("in"), input);
        for (const char* passes : {"-p1", "-p2"}) {
            // Only two passes copy the input; one pass is the same at any size.
            if (size > 30000 && passes[2] == '1') continue;
            const CodecSettings settings{4, 0, static_cast<uint8_t>(passes[2] - '0')};
            const Bytes expected = encode_memory(shared_codec(), settings, input);
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + " " + passes + ", " + std::to_string(size) + " bytes");
                fs::remove(dir.file("f"));
                fs::remove(dir.file("g"));
                fs::remove(dir.file("out"));
                const ShellRun run = run_shell(dir, std::string("export TMPDIR=tmp P=") + passes + "; " + c.script);
                EXPECT_EQ(run.exit_code, 0);
                EXPECT_TRUE(read_file(dir.file("out")) == expected);
                EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
            }
            // And back, from a pipe into a pipe.
            write_file(dir.file("vz"), expected);
            run_shell(dir, "{ cat vz | $V -d /dev/stdin /dev/fd/3 3>&1 >&4 | cat > back; } 4>&1");
            EXPECT_TRUE(read_file(dir.file("back")) == input);
        }
    }
    // A character device, with both counts of passes.
    for (const uint8_t passes : {1, 2}) {
        expect_report(run_shell(dir, "$V -p" + std::to_string(passes) + " /dev/null out"), "encoded");
        EXPECT_TRUE(read_file(dir.file("out")) == encode_memory(shared_codec(), CodecSettings{4, 0, passes}, {}));
    }
    // Where the copy cannot be made, the run says so before it writes.
    write_file(dir.file("out"), {'o', 'l', 'd'});
    expect_failure(run_shell(dir, "TMPDIR=no/such/dir; export TMPDIR; cat in | $V -p2 /dev/stdin out"),
                   "can't write temporary file");
    EXPECT_TRUE(read_file(dir.file("out")) == Bytes({'o', 'l', 'd'}));
}

// /proc/self/status is a regular file whose contents the run itself changes
// between its two passes (the model tables are allocated in between), as a
// file that someone writes while it is compressed. The run fails, an
// existing output keeps its contents, and a stream written straight to a
// pipe ends without its final block, so that it cannot pass for a whole one.
TEST(ProgramFiles, InputThatChangesBetweenThePassesFails) {
    TempDir dir;
    write_file(dir.file("out"), {'o', 'l', 'd'});
    const std::set<std::string> before = names_in(dir.path);
    expect_failure(run_shell(dir, "$V -p2 /proc/self/status out"), "can't read input file");
    EXPECT_TRUE(read_file(dir.file("out")) == Bytes({'o', 'l', 'd'}));
    EXPECT_EQ(names_in(dir.path), before);

    expect_failure(run_shell(dir, "$V -p2 /proc/self/status /dev/fd/3 3> piped"), "can't read input file");
    // What went to the pipe is no whole stream: cut before its final block
    // when the change shows at the end of the input, or empty when the
    // input grew (a counter in it gained a digit), which shows in the first
    // piece, before a byte is written.
    const ShellRun restored = run_shell(dir, "$V -d piped back");
    EXPECT_EQ(restored.exit_code, 1);
    EXPECT_TRUE(restored.lines == std::vector<std::string>{"truncated input file"} ||
                restored.lines == std::vector<std::string>{"unknown input file format"})
        << (restored.lines.empty() ? std::string() : restored.lines[0]);
    // With one pass there is nothing to compare, and the run succeeds.
    expect_report(run_shell(dir, "$V /proc/self/status out"), "encoded");
}

// Every refusal before the first output byte leaves an existing output
// byte for byte as it was, and no new file beside it.
TEST(ProgramFiles, RefusalsLeaveAnExistingOutputAndNoTemporaryFile) {
    struct Case {
        const char* what;
        const char* script;  // `notes.txt` and `notes.txt.vz` exist
        const char* message;
    };
    const Case cases[] = {
        {"names swapped", "$V -d notes.txt notes.txt.vz", "unknown input file format"},
        {"missing input", "$V -d missing notes.txt.vz", "can't open input file"},
        {"unreadable input", "mkdir -p sub && $V sub notes.txt.vz", "can't read input file"},
        {"unreadable input, two passes", "mkdir -p sub && $V -p2 sub notes.txt.vz", "can't read input file"},
        {"same file", "$V notes.txt.vz ./notes.txt.vz", "input and output are the same file"},
        {"no memory", "ulimit -v 40000 && $V -m5 notes.txt notes.txt.vz", "Memory Allocation failed."},
    };
    TempDir dir;
    const Bytes notes = text_like(20000, 3);
    write_file(dir.file("notes.txt"), notes);
    ASSERT_EQ(run_shell(dir, "$V notes.txt notes.txt.vz").exit_code, 0);
    const Bytes stream = read_file(dir.file("notes.txt.vz"));
    fs::create_directory(dir.file("sub"));
    const std::set<std::string> before = names_in(dir.path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer cannot start under an address space limit.
        if (std::string(c.script).rfind("ulimit", 0) == 0) continue;
#endif
        expect_failure(run_shell(dir, c.script), c.message);
        EXPECT_TRUE(read_file(dir.file("notes.txt.vz")) == stream);
        EXPECT_TRUE(read_file(dir.file("notes.txt")) == notes);
        EXPECT_EQ(names_in(dir.path), before);
    }
}

// A run ended by a termination request, a hangup or a kill while it
// writes the new output file leaves no file beside the output, and the
// existing output stays as it was. The input is a FIFO whose writer sends
// 400 KB and then waits, so that the run has written part of its stream
// (into a file with no name, seen among its descriptors) when the signal
// comes. (An interrupt is handled the same way, but a background job of a
// script ignores it, and the program leaves an ignored signal ignored.)
TEST(ProgramFiles, InterruptedOrKilledRunLeavesNoFile) {
    TempDir dir;
    write_file(dir.file("in"), text_like(400000, 11));
    for (const char* sig : {"TERM", "HUP", "KILL"}) {
        SCOPED_TRACE(sig);
        write_file(dir.file("out"), {'o', 'l', 'd'});
        const ShellRun run = run_shell(dir, std::string(R"sh(rm -f f && mkfifo f && { { cat in; exec sleep 60; } > f & }
w=$!; $V f out > /dev/null & v=$!
unnamed() { ls -l /proc/$v/fd 2>/dev/null | grep -c " $PWD/#"; }
n=0; while [ "$(unnamed)" = 0 ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done
unnamed; kill -)sh") + sig + R"sh( $v; wait $v; echo status $?; kill $w; rm f
ls -A | grep -vc '^\(in\|out\)$')sh");
        // The shell may add a line about the ended job.
        ASSERT_GE(run.lines.size(), 3u) << ::testing::PrintToString(run.lines);
        EXPECT_EQ(run.lines.front(), "1") << "the new file was never seen";
        EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), "status 0"), 0);
        EXPECT_EQ(run.lines.back(), "0");
        EXPECT_TRUE(read_file(dir.file("out")) == Bytes({'o', 'l', 'd'}));
    }
}

// A damaged or truncated stream leaves the bytes decoded before the fault
// under the output's name, in place of what the output held.
TEST(ProgramFiles, DamagedStreamKeepsItsDecodedPrefix) {
    TempDir dir;
    const Bytes input = text_like(100000, 5);
    std::vector<BlockEnd> ends;
    const Bytes stream = encode_memory(shared_codec(), CodecSettings{4, 0, 1}, input, &ends);
    ASSERT_GT(ends.size(), 10u);
    const BlockEnd middle = ends[ends.size() / 2];
    const Bytes head(stream.begin(), stream.begin() + middle.stream_offset);
    const Bytes prefix(input.begin(), input.begin() + middle.input_bytes);
    struct Case {
        const char* what;
        Bytes stream;
        const char* message;
    };
    const Case cases[] = {
        {"cut after a block", head, "truncated input file"},
        {"an empty coded payload", concat({head, Bytes{0x80}, EMPTY_FINAL}), "damaged input file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("in.vz"), c.stream);
        write_file(dir.file("out"), {'o', 'l', 'd'});
        expect_failure(run_shell(dir, "$V -d in.vz out"), c.message);
        EXPECT_TRUE(read_file(dir.file("out")) == prefix);
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"in.vz", "out"}));
    }
}

// The result of a run has the permissions the output had, or those of a new
// file under the umask; a link to the output stays a link, and a file with
// a second name keeps it.
TEST(ProgramFiles, OutputKeepsItsPermissionsAndLinks) {
    TempDir dir;
    write_file(dir.file("in"), text_like(5000, 9));
    const Bytes stream = encode_memory(shared_codec(), CodecSettings{4, 0, 1}, read_file(dir.file("in")));

    const ShellRun fresh = run_shell(dir, "umask 027 && $V in new");
    expect_report(fresh, "encoded");
    EXPECT_EQ(fs::status(dir.file("new")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    write_file(dir.file("old"), {'o'});
    fs::permissions(dir.file("old"), fs::perms::owner_all | fs::perms::others_read);
    expect_report(run_shell(dir, "umask 077 && $V in old"), "encoded");
    EXPECT_EQ(fs::status(dir.file("old")).permissions(), fs::perms::owner_all | fs::perms::others_read);
    EXPECT_TRUE(read_file(dir.file("old")) == stream);

    write_file(dir.file("target"), {'t'});
    fs::create_symlink("target", dir.file("link"));
    expect_report(run_shell(dir, "$V in link"), "encoded");
    EXPECT_TRUE(fs::is_symlink(dir.file("link")));
    EXPECT_TRUE(read_file(dir.file("target")) == stream);

    // Longer than the stream: nothing of it may be left after the stream.
    write_file(dir.file("first"), Bytes(100000, 'f'));
    fs::create_hard_link(dir.file("first"), dir.file("second"));
    expect_report(run_shell(dir, "$V in first"), "encoded");
    EXPECT_TRUE(read_file(dir.file("second")) == stream);
    EXPECT_EQ(fs::hard_link_count(dir.file("first")), 2u);
}

// An output that a rename cannot replace, as a user who may write the
// output but not its folder, and an output with a second name: the result
// is copied into the file at the end, so a run that fails part way (an
// input that changes between the passes) leaves the old contents, and one
// that succeeds writes the new ones under both names.
TEST(ProgramFiles, OutputsWrittenThroughACopyKeepTheirContentsOnFailure) {
    TempDir dir;
    const std::string nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups";
    if (geteuid() != 0 || run_shell(dir, nobody + " true").exit_code != 0) {
        GTEST_SKIP() << "needs root and setpriv to run as nobody";
    }
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    write_file(dir.file("in"), text_like(300000, 12));
    const Bytes stream = encode_memory(shared_codec(), CodecSettings{4, 0, 1}, read_file(dir.file("in")));
    const Bytes old = {'o', 'l', 'd'};
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a second name" : "folder not writable");
        // d/out is nobody's; d is root's, or nobody's with out linked to out2.
        ASSERT_EQ(run_shell(dir, std::string("rm -rf d && mkdir d && printf old > d/out && chown nobody d/out") +
                                     (linked ? " d && ln d/out d/out2" : ""))
                      .exit_code,
                  0);
        const std::set<std::string> before = names_in(dir.file("d"));
        expect_failure(run_shell(dir, "cd d && " + nobody + " $V -p2 /proc/self/status out"),
                       "can't read input file");
        EXPECT_TRUE(read_file(dir.file("d/out")) == old);
        if (linked) {
            EXPECT_TRUE(read_file(dir.file("d/out2")) == old);
        }
        EXPECT_EQ(names_in(dir.file("d")), before);

        expect_report(run_shell(dir, "cd d && " + nobody + " $V ../in out"), "encoded");
        EXPECT_TRUE(read_file(dir.file("d/out")) == stream);
        if (linked) {
            EXPECT_TRUE(read_file(dir.file("d/out2")) == stream);
        }
        EXPECT_EQ(names_in(dir.file("d")), before);
    }
}

// An output with a second name is written into through a copy from TMPDIR
// at the end. Where TMPDIR names no folder, the run says so; where the disk
// has no room for the new contents, the copy fails before it starts (the
// room is reserved first, also where the file system cannot reserve it
// without writing it out). Either way both names keep the old contents.
TEST(ProgramFiles, OutputWithASecondNameKeepsItsContentsWhenTheCopyCannotBeMade) {
    TempDir dir;
    const Bytes input = text_like(400000, 13);
    write_file(dir.file("in"), input);
    ASSERT_EQ(run_shell(dir, "$V in in.vz").exit_code, 0);
    const Bytes old = {'o', 'l', 'd'};
    write_file(dir.file("out"), old);
    fs::create_hard_link(dir.file("out"), dir.file("out2"));
    expect_failure(run_shell(dir, "TMPDIR=/nonexistent $V -d in.vz out"), "can't write temporary file");
    EXPECT_TRUE(read_file(dir.file("out")) == old);
    EXPECT_TRUE(read_file(dir.file("out2")) == old);

    const SmallDisk disk("256k");
    if (!disk.mounted) GTEST_SKIP() << "needs root to mount a small tmpfs";
    write_file(disk.file("out"), old);
    fs::create_hard_link(disk.file("out"), disk.file("out2"));
    for (const char* environment : {"", "NO_FALLOCATE=1 "}) {
        SCOPED_TRACE(environment);
        expect_failure(run_shell(dir, std::string("LD_PRELOAD=") + CALL_LOG_LIBRARY +
                                          " ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 " + environment +
                                          "$V -d in.vz '" + disk.file("out") + "'"),
                       "can't write output file");
        EXPECT_TRUE(read_file(disk.file("out")) == old);
        EXPECT_TRUE(read_file(disk.file("out2")) == old);
        EXPECT_EQ(names_in(disk.dir.path), (std::set<std::string>{"out", "out2"}));
    }
}

}  // namespace
}  // namespace vozidu::test
