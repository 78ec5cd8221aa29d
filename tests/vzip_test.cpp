// vzip and vzcat through real processes: files, pipes, tar and terminals,
// run by the shell in a scratch folder with the built programs first on
// PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "codec_harness.h"
#include "test_data.h"

namespace vozidu::test {
namespace {

// The text between single quotes for the shell.
std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The start of a command whose programs run with tests/call_log.c preloaded
// (which the address sanitizer, where built in, is told to allow).
std::string with_call_log() {
    return std::string("LD_PRELOAD=") + CALL_LOG_LIBRARY + " ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 ";
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct ShellRun {
    int status = -1;  // the exit status, -1 when the shell did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// What a folder holds, entry by entry, to tell whether anything in it changed.
struct Entry {
    std::string kind;  // "file", "dir", "link" or "other"
    Bytes content;     // of a file
    std::string target;  // of a link
    unsigned mode = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Entry& o) const {
        return kind == o.kind && content == o.content && target == o.target && mode == o.mode &&
               mtime_ns == o.mtime_ns;
    }
};
using Snapshot = std::map<std::string, Entry>;

int64_t mtime_ns(const struct stat& s) {
    return static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
}

Snapshot snapshot(const std::string& folder) {
    Snapshot result;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string path = item.path().string();
        struct stat s;
        if (lstat(path.c_str(), &s) != 0) continue;
        Entry entry;
        entry.mode = s.st_mode & 07777;
        if (S_ISREG(s.st_mode)) {
            entry.kind = "file";
            entry.content = read_file(path);
            entry.mtime_ns = mtime_ns(s);
        } else if (S_ISDIR(s.st_mode)) {
            entry.kind = "dir";
        } else if (S_ISLNK(s.st_mode)) {
            entry.kind = "link";
            entry.target = std::filesystem::read_symlink(item.path()).string();
        } else {
            entry.kind = "other";
        }
        result[path.substr(folder.size() + 1)] = entry;
    }
    return result;
}

std::string names(const Snapshot& s) {
    std::string text;
    for (const auto& [name, entry] : s) text += name + " ";
    return text;
}

class Vzip : public ::testing::Test {
protected:
    // Runs `command` with /bin/sh in the work folder (or `folder`), with
    // standard input from /dev/null unless the command says otherwise.
    ShellRun shell(const std::string& command, const std::string& folder = "") {
        const std::string where = folder.empty() ? work.path : folder;
        const std::string line = "cd " + quote(where) + " && PATH=" + quote(VZIP_BIN_DIR) +
                                 ":\"$PATH\" && export PATH && (" + command + ") </dev/null >" +
                                 quote(capture.file("out")) + " 2>" + quote(capture.file("err"));
        const int status = std::system(line.c_str());
        ShellRun run;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = as_text(read_file(capture.file("out")));
        run.err = as_text(read_file(capture.file("err")));
        return run;
    }

    std::string file(const std::string& name) const { return work.file(name); }
    Bytes stream_of(const std::string& name) { return read_file(file(name)); }

    TempDir work;
    TempDir capture;
};

// The framed file of `data` whose stream is `stream`: the stream, then the
// trailer with the data's length and checksum.
Bytes framed_file(const Bytes& stream, const Bytes& data) {
    vozidu_trailer trailer{data.size(), stream.size(), 0};
    vozidu_checksum(data.data(), data.size(), &trailer.check);
    Bytes framed = stream;
    framed.resize(stream.size() + VOZIDU_TRAILER_SIZE);
    vozidu_trailer_write(&trailer, framed.data() + stream.size());
    return framed;
}

// Text, then executable-like bytes: enough for several of the program's
// 256 KiB pieces, and for every kind of block.
Bytes mixed_data() { return concat({text_like(200000, 1), binary_like(150000, 2), random_bytes(3000, 3)}); }

TEST_F(Vzip, CompressesAndRestoresFilesInPlace) {
    struct Case {
        const char* what;
        Bytes data;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {'x'}},
        {"text and binary", mixed_data()},
        {"random", random_bytes(70000, 4)},
        {"runs", long_runs(300000, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file("f"), c.data);
        ShellRun run = shell("vzip f");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(names(snapshot(work.path)), "f.vz ");  // input gone, no temporary file left

        run = shell("vzip -d f.vz");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(names(snapshot(work.path)), "f ");
        EXPECT_EQ(read_file(file("f")), c.data);
    }
}

// The levels are the settings the manual lists, by the size of a file and
// those of large inputs for a pipe; --context, --match and --passes
// override theirs; VZIP gives options before the command line's;
// thread counts from -T or VOZIDU_THREADS change nothing in the stream.
// From a file and from a pipe alike, the stream is byte for byte the one
// vozidu writes, followed by the trailer of the data unless --no-check
// (given here to every run from a pipe).
TEST_F(Vzip, StreamsEqualThoseOfVozidu) {
    struct Case {
        const char* environment;  // variables set for vzip
        const char* vzip;
        const char* from_pipe;  // the settings for vozidu: a pipe takes the ladder of large inputs,
        const char* from_file;  // a file that of its size (mixed_data(), under 1 MiB)
    };
    const Case cases[] = {
        {"", "", "-c4 -m0 -p1", "-c5 -m3 -p1"},
        {"", "-1", "-c0 -m0 -p1", "-c0 -m0 -p1"},
        {"", "-2", "-c1 -m0 -p1", "-c0 -m0 -p1"},
        {"", "-3", "-c1 -m0 -p1", "-c1 -m0 -p1"},
        {"", "-4", "-c2 -m0 -p1", "-c6 -m1 -p1"},
        {"", "-5", "-c3 -m0 -p1", "-c6 -m2 -p1"},
        {"", "-6", "-c4 -m0 -p1", "-c5 -m3 -p1"},
        {"", "-7", "-c4 -m0 -p2", "-c4 -m3 -p1"},
        {"", "-8", "-c1 -m3 -p1", "-c3 -m5 -p1"},
        {"", "-9", "-c5 -m5 -p2", "-c3 -m5 -p2"},
        {"", "--fast", "-c0 -m0 -p1", "-c0 -m0 -p1"},
        {"", "--best", "-c5 -m5 -p2", "-c3 -m5 -p2"},
        {"", "--context=0 --match=1 --passes=1", "-c0 -m1 -p1", "-c0 -m1 -p1"},
        {"", "--passes=1 -7", "-c4 -m0 -p1", "-c4 -m3 -p1"},
        {"", "-9 --context=6 --match=4", "-c6 -m4 -p2", "-c6 -m4 -p2"},
        {"", "-T1", "-c4 -m0 -p1", "-c5 -m3 -p1"},
        {"", "-T 3 -5", "-c3 -m0 -p1", "-c6 -m2 -p1"},
        {"", "--threads=0 -8", "-c1 -m3 -p1", "-c3 -m5 -p1"},
        // VZIP first, the command line over it; a level on the command line
        // also drops the exact settings of VZIP.
        {"VZIP=-1", "", "-c0 -m0 -p1", "-c0 -m0 -p1"},
        {"VZIP=-1", "-9", "-c5 -m5 -p2", "-c3 -m5 -p2"},
        {"VZIP=--match=3", "", "-c4 -m3 -p1", "-c5 -m3 -p1"},
        {"VZIP=--match=3", "-5", "-c3 -m0 -p1", "-c6 -m2 -p1"},
        {"VZIP='-9 --passes=1'", "--context=2", "-c2 -m5 -p1", "-c2 -m5 -p1"},
        {"VZIP='  -7	-T2 '", "--passes=1", "-c4 -m0 -p1", "-c4 -m3 -p1"},
        {"VZIP=", "-3", "-c1 -m0 -p1", "-c1 -m0 -p1"},
        // VOZIDU_THREADS as vozidu reads it; -T, also from VZIP, wins, so a
        // bad value is then not read.
        {"VOZIDU_THREADS=3", "", "-c4 -m0 -p1", "-c5 -m3 -p1"},
        {"VOZIDU_THREADS=1", "-8", "-c1 -m3 -p1", "-c3 -m5 -p1"},
        {"VOZIDU_THREADS=100000", "-8", "-c1 -m3 -p1", "-c3 -m5 -p1"},
        {"VOZIDU_THREADS=x", "-T2", "-c4 -m0 -p1", "-c5 -m3 -p1"},
        {"VOZIDU_THREADS=0 VZIP=-T4", "-8", "-c1 -m3 -p1", "-c3 -m5 -p1"},
        // gzip's options that mean nothing here are taken and change nothing.
        {"", "-n --rsyncable", "-c4 -m0 -p1", "-c5 -m3 -p1"},
        {"VZIP=-N", "--name --no-name --synchronous -4", "-c2 -m0 -p1", "-c6 -m1 -p1"},
    };
    const Bytes data = mixed_data();
    write_file(file("in"), data);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.environment) + " vzip " + c.vzip);
        ShellRun run = shell(std::string("vozidu ") + c.from_file + " in expected.vz");
        ASSERT_EQ(run.status, 0) << run.out;
        const std::string vzip = std::string(c.environment) + " vzip " + c.vzip;
        run = shell(vzip + " -c in > from_file.vz");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(stream_of("from_file.vz"), framed_file(stream_of("expected.vz"), data));
        run = shell(std::string("vozidu ") + c.from_pipe + " in expected.vz");
        ASSERT_EQ(run.status, 0) << run.out;
        const Bytes expected = stream_of("expected.vz");
        run = shell("cat in | " + vzip + " --no-check > from_pipe.vz");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(stream_of("from_pipe.vz"), expected);
        if (*c.environment != '\0') {
            // Restoring reads the same variables.
            run = shell("vzip -c in | " + vzip + " -d | cmp - in");
            EXPECT_EQ(run.status, 0) << run.err;
        }
    }
}

// Every way to read and write standard streams: what lands on standard
// output, and that the files stay.
TEST_F(Vzip, StandardStreams) {
    const Bytes data = mixed_data();
    write_file(file("f"), data);
    // The default level for a file of this size, and for a pipe.
    ASSERT_EQ(shell("vozidu -c4 -m0 -p1 f f.vz").status, 0);
    const Bytes piped = framed_file(stream_of("f.vz"), data);
    ASSERT_EQ(shell("vozidu -c5 -m3 -p1 f f.vz").status, 0);
    const Bytes stream = framed_file(stream_of("f.vz"), data);
    struct Case {
        const char* command;
        const Bytes& expected;
    };
    const Case cases[] = {
        {"vzip -c f", stream},
        {"vzip --stdout f", stream},
        {"vzip < f", stream},
        {"vzip - < f", stream},
        {"cat f | vzip -c -", piped},
        {"vzip -dc f.vz", data},
        {"vzip -d < f.vz", data},
        {"cat f.vz | vzip -d -", data},
        {"vzcat f.vz", data},
        {"vzcat < f.vz", data},
        {"vzip -c f | vzip -d", data},
        {"vzip f --to-stdout", stream},
        {"vzip -c -- f", stream},
        {"vzip -dz < f", stream},
        {"vzip --decompress --stdout f.vz", data},
        {"vzip --uncompress < f.vz", data},
        {"vzip -dcnN --rsyncable f.vz", data},
        {"vzcat -f f.vz", data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const ShellRun run = shell(c.command);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out == as_text(c.expected));
        EXPECT_EQ(names(snapshot(work.path)), "f f.vz ");
    }
}

TEST_F(Vzip, KeepAndForce) {
    const Bytes data = text_like(5000, 6);
    write_file(file("f"), data);
    ShellRun run = shell("vzip -k f");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(names(snapshot(work.path)), "f f.vz ");
    const Bytes stream = stream_of("f.vz");

    // -f replaces an existing output, in both directions.
    write_file(file("f.vz"), {'o', 'l', 'd'});
    run = shell("vzip -f f");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(names(snapshot(work.path)), "f.vz ");
    EXPECT_EQ(stream_of("f.vz"), stream);
    write_file(file("f"), {'o', 'l', 'd'});
    run = shell("vzip -df f.vz");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(names(snapshot(work.path)), "f ");
    EXPECT_EQ(read_file(file("f")), data);

    // The suffix of the other program's example is restored too.
    ASSERT_EQ(shell("vozidu f g.vozidu").status, 0);
    run = shell("vzip -d g.vozidu");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(file("g")), data);
}

TEST_F(Vzip, CarriesPermissionBitsAndTimes) {
    write_file(file("f"), text_like(3000, 7));
    ASSERT_EQ(shell("chmod 604 f && touch -d '2001-02-03 04:05:06.789' f").status, 0);
    struct stat before;
    ASSERT_EQ(stat(file("f").c_str(), &before), 0);
    for (const char* command : {"vzip f", "vzip -d f.vz"}) {
        SCOPED_TRACE(command);
        const ShellRun run = shell(command);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string out = file(std::string(command) == "vzip f" ? "f.vz" : "f");
        struct stat after;
        ASSERT_EQ(stat(out.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0604u);
        EXPECT_EQ(mtime_ns(after), mtime_ns(before));
        EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    }
}

// Every refusal and failure leaves the folder exactly as it was: no file
// changed, none removed, none made (no temporary file either).
TEST_F(Vzip, RefusalsLeaveEveryFileAsItWas) {
    const std::string files = quote(VOZIDU_TEST_SOURCE_DIR "/files");
    struct Case {
        const char* what;
        std::string setup;  // shell commands, run after t (text) is written
        const char* command;
        int status;
        const char* message;  // a part of standard error
    };
    const Case cases[] = {
        {"output exists", "echo old > t.vz", "vzip t", 2, "vzip: t.vz already exists; not overwritten"},
        {"restored output exists", "vzip -c t > s.vz && cp t s", "vzip -d s.vz", 2, "s already exists; not overwritten"},
        // The output is the input under another name: -f does not lift that.
        {"output a second name of the input", "ln t t.vz", "vzip -f t", 1, "vzip: t and t.vz are the same file"},
        {"output a link to the input", "ln -s t t.vz", "vzip -kf t", 1, "vzip: t and t.vz are the same file"},
        {"restored output a second name of the input", "vzip -c t > s.vz && ln s.vz s", "vzip -df s.vz", 1,
         "vzip: s.vz and s are the same file"},
        {"has the suffix", "cp t t.vz", "vzip t.vz", 2, "t.vz already has .vz suffix -- unchanged"},
        {"unknown suffix", "cp t t.txt", "vzip -d t.txt", 2, "t.txt: unknown suffix -- ignored"},
        {"only the suffix", "vzip -c t > .vz", "vzip -d .vz", 2, ".vz: unknown suffix -- ignored"},
        {"directory", "mkdir d", "vzip d", 2, "d is a directory -- ignored"},
        {"symbolic link", "ln -s t l", "vzip l", 2, "l is a symbolic link -- ignored"},
        {"dangling link", "ln -s nothing l", "vzip -d l", 2, "l is a symbolic link -- ignored"},
        {"hard link", "ln t h", "vzip t", 2, "t has 1 other link -- unchanged"},
        {"named pipe", "mkfifo p", "vzip p", 2, "p is not a regular file -- ignored"},
        {"missing input", "", "vzip nothing", 1, "vzip: nothing: No such file or directory"},
        {"not a stream", "cp t s.vz", "vzip -d s.vz", 1, "vzip: s.vz: not in vz format"},
        {"empty stream", ": > s.vz", "vzip -d s.vz", 1, "vzip: s.vz: not in vz format"},
        {"cut stream", "vzip -c t | head -c 3000 > s.vz", "vzip -d s.vz", 1, "vzip: s.vz: unexpected end of file"},
        {"damaged stream", "cp " + files + "/bad-payload-without-marker.vz s.vz", "vzip -d s.vz", 1,
         "vzip: s.vz: damaged stream"},
        {"test, cut stream", "vzip -c t | head -c 3000 > s.vz", "vzip -t s.vz", 1, "s.vz: unexpected end of file"},
        {"test, damaged stream", "cp " + files + "/bad-payload-without-marker.vz s.vz", "vzip -t s.vz", 1,
         "s.vz: damaged stream"},
        {"test, not a stream", "", "vzip -t t", 1, "vzip: t: not in vz format"},
        {"test, standard input", "vzip -c t | head -c 3000 > s.vz", "vzip -t < s.vz", 1,
         "(stdin): unexpected end of file"},
        {"full disk", "", "vzip -c t > /dev/full", 1, "vzip: (stdout): No space left on device"},
        {"no temporary folder", "", "head -c 1100000 /dev/zero | TMPDIR=/nonexistent vzip --passes=2 > /dev/null", 1,
         "(stdin): temporary copy for two passes in /nonexistent: No such file or directory"},
        // The run itself changes its status file between the two passes.
        {"input changed between the passes", "", "vzip -c --passes=2 /proc/self/status > /dev/null", 1,
         "vzip: /proc/self/status: file changed while compressing"},
        {"unknown option", "", "vzip -x t", 1, "invalid option -- 'x'"},
        {"unknown long option", "", "vzip --frobnicate t", 1, "unrecognized option '--frobnicate'"},
        {"context out of range", "", "vzip --context=7 t", 1, "--context=7: the value must be 0 to 6"},
        {"match out of range", "", "vzip --match=6 t", 1, "--match=6: the value must be 0 to 5"},
        {"passes out of range", "", "vzip --passes=3 t", 1, "--passes=3: the value must be 1 to 2"},
        {"threads not a number", "", "vzip -T x t", 1, "--threads=x: the value must be 0 to 256"},
        {"not a number", "", "vzip --context=x t", 1, "--context=x"},
        {"empty suffix", "", "vzip -S '' t", 1, "vzip: invalid suffix ''"},
        {"suffix with a folder", "", "vzip --suffix=/x t", 1, "vzip: invalid suffix '/x'"},
        {"has the -S suffix", "cp t t.q", "vzip -S .q t.q", 2, "t.q already has .q suffix -- unchanged"},
        {"has .vz with -S", "cp t t.vz", "vzip -S .q t.vz", 2, "t.vz already has .vz suffix -- unchanged"},
        {"-S output exists", "echo old > t.q", "vzip -S .q t", 2, "t.q already exists; not overwritten"},
        {"directory without -r", "mkdir d && cp t d/t", "vzip d", 2, "d is a directory -- ignored"},
        {"VZIP, unknown option", "", "VZIP=-x vzip t", 1, "vzip: VZIP: invalid option -- 'x'"},
        {"VZIP, bad value", "", "VZIP='-k --context=9' vzip t", 1, "vzip: VZIP: --context=9: the value must be 0 to 6"},
        {"VZIP, file name", "", "VZIP='-k t' vzip t", 1, "vzip: VZIP: 't' is not an option"},
        {"VZIP, missing value", "", "VZIP='-S ' vzip t", 1, "vzip: VZIP: option requires an argument -- 'S'"},
        {"VZIP, bad option, vzcat", "vzip -kc t > t.vz", "VZIP=--frobnicate vzcat t.vz", 1,
         "vzcat: VZIP: unrecognized option '--frobnicate'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir folder;
        write_file(folder.file("t"), text_like(20000, 8));
        if (!c.setup.empty()) {
            ASSERT_EQ(shell(c.setup, folder.path).status, 0);
        }
        const Snapshot before = snapshot(folder.path);
        const ShellRun run = shell(c.command, folder.path);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(contains(run.err, c.message)) << run.err;
        EXPECT_TRUE(snapshot(folder.path) == before) << names(snapshot(folder.path));
    }
}

// A VOZIDU_THREADS that is no count is a warning, and every run then goes
// on as with the variable unset: compressing, restoring, listing, testing,
// vzcat and the scripts over them. -q drops the warning.
TEST_F(Vzip, BadThreadCountVariableIsAWarning) {
    const Bytes data = text_like(20000, 8);
    write_file(file("t"), data);
    ASSERT_EQ(shell("vzip -kc t > expected.vz").status, 0);
    const std::string warning = "warning: VOZIDU_THREADS is not a positive number; the default is taken\n";
    const char* values[] = {"", "0", "+2", "-1", "x", " 3", "2x"};
    for (const char* value : values) {
        const std::string variable = std::string("VOZIDU_THREADS='") + value + "' ";
        SCOPED_TRACE(variable);
        ShellRun run = shell(variable + "vzip -kf t");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "vzip: " + warning);
        EXPECT_EQ(stream_of("t.vz"), stream_of("expected.vz"));
        struct Case {
            const char* command;
            const char* program;  // the name in the warning
        };
        const Case cases[] = {
            {"vzip -dc t.vz | cmp - t", "vzip"},
            {"vzcat t.vz | cmp - t", "vzcat"},
            {"vzip -t t.vz", "vzip"},
            {"vzip -l t.vz > /dev/null", "vzip"},
            {"vzgrep -c . t.vz > /dev/null", "vzip"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command);
            run = shell(variable + c.command);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, std::string(c.program) + ": " + warning);
        }
        run = shell(variable + "vzip -q -dc t.vz | cmp - t");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
    }
}

// -f lifts the refusals that protect a file; the input is then replaced.
// -k allows a file with other links, as it stays.
TEST_F(Vzip, ForceCompressesLinks) {
    const Bytes data = text_like(4000, 9);
    write_file(file("t"), data);
    ASSERT_EQ(shell("ln t h && ln -s t l").status, 0);
    ShellRun run = shell("vzip -k t && rm t.vz");
    EXPECT_EQ(run.status, 0) << run.err;
    run = shell("vzip -f l");
    EXPECT_EQ(run.status, 0) << run.err;
    run = shell("vzip -f t");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(names(snapshot(work.path)), "h l.vz t.vz ");
    EXPECT_EQ(read_file(file("h")), data);
    EXPECT_EQ(shell("vzcat t.vz").out, as_text(data));
    EXPECT_EQ(shell("vzcat l.vz").out, as_text(data));
}

// -r walks the directories named, a link to one included, and never follows
// the links inside; what it leaves alone (links, a named pipe, a file with
// the suffix) stays exactly as it was, and restoring passes over the files
// without a suffix.
TEST_F(Vzip, RecursiveWalksTreesWithoutFollowingLinks) {
    std::filesystem::create_directories(file("tree/sub/deeper"));
    const Bytes text = text_like(40000, 21), binary = binary_like(30000, 22), old = text_like(500, 23);
    write_file(file("tree/text"), text);
    write_file(file("tree/sub/binary"), binary);
    write_file(file("tree/sub/deeper/empty"), {});
    write_file(file("old"), old);
    ASSERT_EQ(shell("vzip old && mv old.vz tree/old.vz && mkfifo tree/pipe && ln -s text tree/link && "
                    "ln -s sub tree/sub-link && ln -s tree top")
                  .status,
              0);
    const Snapshot before = snapshot(work.path);

    ShellRun run = shell("vzip -r top");  // the link named is followed
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "vzip: top/link is a symbolic link -- ignored\n"
              "vzip: top/old.vz already has .vz suffix -- unchanged\n"
              "vzip: top/pipe is not a regular file -- ignored\n"
              "vzip: top/sub-link is a symbolic link -- ignored\n");
    Snapshot after = snapshot(work.path);
    EXPECT_EQ(names(after),
              "top tree tree/link tree/old.vz tree/pipe tree/sub tree/sub-link tree/sub/binary.vz "
              "tree/sub/deeper tree/sub/deeper/empty.vz tree/text.vz ");
    for (const char* kept : {"top", "tree/link", "tree/old.vz", "tree/pipe", "tree/sub-link"}) {
        EXPECT_TRUE(after[kept] == before.at(kept)) << kept;
    }
    EXPECT_EQ(shell("vzip -tr tree").status, 2);  // the same warnings, every stream whole

    // Restoring takes every known suffix and leaves other files quietly alone.
    write_file(file("tree/sub/notes"), text);
    run = shell("vzip -dr tree/");
    EXPECT_EQ(run.status, 2);
    EXPECT_FALSE(contains(run.err, "notes")) << run.err;
    EXPECT_TRUE(contains(run.err, "vzip: tree/link is a symbolic link -- ignored")) << run.err;
    EXPECT_EQ(read_file(file("tree/text")), text);
    EXPECT_EQ(read_file(file("tree/sub/binary")), binary);
    EXPECT_EQ(read_file(file("tree/sub/deeper/empty")), Bytes{});
    EXPECT_EQ(read_file(file("tree/old")), old);
    EXPECT_EQ(read_file(file("tree/sub/notes")), text);

    // With -c the files in the tree go to standard output one after another.
    run = shell("vzip -rc tree/sub | vzip -d");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == as_text(concat({binary, {}, text})));
}

// -S writes its suffix; restoring takes it and the usual ones.
TEST_F(Vzip, SuffixOption) {
    const Bytes data = text_like(5000, 24);
    write_file(file("f"), data);
    ShellRun run = shell("vzip -k -S .q f && vzip --suffix=_packed f");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(names(snapshot(work.path)), "f.q f_packed ");
    EXPECT_EQ(stream_of("f.q"), stream_of("f_packed"));
    run = shell("vzip -d -S _packed f_packed && mv f g && vzip -d -S .q f.q");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(file("f")), data);
    EXPECT_EQ(read_file(file("g")), data);
    run = shell("vzip f && vzip -d -S .q f.vz");  // .vz is still known
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(names(snapshot(work.path)), "f g ");
}

// vzgrep, vzdiff, vzcmp and vzless on small files, one compressed and one
// not, whatever their names, and on a large one, which grep and cmp stop
// reading early.
TEST_F(Vzip, ScriptsOverVzip) {
    write_file(file("a"), {'a', 'l', 'p', 'h', 'a', '\n', 'b', 'e', 't', 'a', '\n', 'g', 'a', 'm', 'm', 'a', '\n'});
    write_file(file("b"), {'a', 'l', 'p', 'h', 'a', '\n', 'B', 'E', 'T', 'A', '\n', 'g', 'a', 'm', 'm', 'a', '\n'});
    write_file(file("big"), text_like(3000000, 25));
    write_file(file("other"), text_like(3000000, 26));
    std::filesystem::create_directory(file("tmp"));
    // By content, not by name: "hidden" is a.vz, "plain.vz" is a; broken.vz
    // is a.vz cut inside its final block.
    ASSERT_EQ(shell("vzip -k a b big other && cp a.vz hidden && cp a plain.vz && head -c 20 a.vz > broken.vz").status,
              0);
    struct Case {
        const char* command;
        int status;
        const char* out;  // all of standard output, or with "~" first a part of it
    };
    const Case cases[] = {
        {"vzgrep beta a.vz", 0, "beta\n"},
        {"vzgrep -i BETA a.vz b.vz", 0, "a.vz:beta\nb.vz:BETA\n"},
        {"vzgrep -c -e alpha a.vz b", 0, "a.vz:1\nb:1\n"},
        {"vzgrep -nA 1 alpha < a.vz", 0, "1:alpha\n2-beta\n"},
        {"vzgrep -h --regexp=gam - b.vz < a.vz", 0, "gamma\ngamma\n"},
        {"vzgrep -l 'it'\\''s' a.vz", 1, ""},
        {"vzgrep delta a.vz b.vz", 1, ""},
        {"vzgrep -q e big.vz", 0, ""},
        {"vzgrep -m1 -c e big.vz", 0, "1\n"},
        {"vzgrep alpha missing.vz a.vz", 2, "a.vz:alpha\n"},
        {"vzgrep gamma broken.vz", 2, ""},
        {"vzgrep", 2, ""},
        {"echo hello | vzgrep hello", 0, "hello\n"},
        {"vzgrep beta hidden plain.vz", 0, "hidden:beta\nplain.vz:beta\n"},
        {"vzgrep -c a - < plain.vz", 0, "3\n"},
        // grep would walk, or pick by name, the pipe it reads instead of the files.
        {"vzgrep -r beta .", 2, ""},
        {"vzgrep -iR beta .", 2, ""},
        {"vzgrep --recursive beta .", 2, ""},
        {"vzgrep --include=a.vz beta a.vz", 2, ""},
        {"vzgrep -d skip beta a.vz", 2, ""},
        {"vzdiff a.vz", 0, ""},
        {"vzdiff a.vz b.vz", 1, "2c2\n< beta\n---\n> BETA\n"},
        {"vzdiff a b.vz", 1, "2c2\n< beta\n---\n> BETA\n"},
        {"vzdiff -i a.vz b", 0, ""},
        {"vzcmp a.vz b.vz", 1, "~differ: byte 7, line 2"},
        {"vzcmp big.vz other.vz", 1, "~differ: byte 1, line 1"},
        {"vzcmp big.vz", 0, ""},
        {"vzdiff a", 2, ""},
        {"vzdiff broken.vz a", 2, "~"},  // diff has compared what vzip wrote
        {"vzdiff a.vz broken.vz", 2, ""},
        {"vzdiff hidden a", 0, ""},
        {"vzcmp plain.vz hidden", 0, ""},
        {"vzdiff a b", 1, "2c2\n< beta\n---\n> BETA\n"},
        {"vzdiff -u hidden b", 1, "~--- hidden\n+++ b\n"},  // named as given
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const ShellRun run = shell(std::string("TMPDIR=tmp ") + c.command);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.out[0] == '~') {
            EXPECT_TRUE(contains(run.out, c.out + 1)) << run.out;
        } else {
            EXPECT_EQ(run.out, c.out);
        }
        EXPECT_EQ(names(snapshot(file("tmp"))), "");  // no restored copy left
    }

    if (shell("command -v less").status != 0) GTEST_SKIP() << "less is not installed";
    // Not on a terminal, less copies each file out; the one not compressed
    // is shown as it is.
    const ShellRun run = shell("vzless a.vz b && vzless < b.vz && vzless hidden");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "alpha\nbeta\ngamma\nalpha\nBETA\ngamma\nalpha\nBETA\ngamma\nalpha\nbeta\ngamma\n");
}

// The magic entry names every stream with its settings and nothing else,
// even what begins like a stream.
TEST_F(Vzip, MagicEntryNamesStreams) {
    if (shell("command -v file").status != 0) GTEST_SKIP() << "file is not installed";
    write_file(file("t"), text_like(3000, 27));
    struct Case {
        const char* make;  // a command that writes x
        const char* description;  // what file -b prints
    };
    const Case cases[] = {
        // From a pipe, the levels of large inputs; from a small file, its own.
        {"cat t | vzip -c > x", "Vozidu compressed data, format 0.2, context 4, match 0, passes 1"},
        {"cat t | vzip -9c > x", "Vozidu compressed data, format 0.2, context 5, match 5, passes 2"},
        {"vzip -9c t > x", "Vozidu compressed data, format 0.2, context 2, match 3, passes 1"},
        {"vzip -c --context=0 --match=1 --passes=1 < /dev/null > x",
         "Vozidu compressed data, format 0.2, context 0, match 1, passes 1"},
        {"vzip -c --context=6 --match=4 t > x", "Vozidu compressed data, format 0.2, context 6, match 4, passes 1"},
        // Each header byte just out of range, and x86 code that begins with E9.
        {"printf '\\351\\000\\002\\007\\000\\001' > x", "data"},
        {"printf '\\351\\000\\002\\004\\006\\001' > x", "data"},
        {"printf '\\351\\000\\002\\004\\000\\000' > x", "data"},
        {"printf '\\351\\000\\002\\004\\000\\003' > x", "data"},
        {"printf '\\351\\000\\003\\004\\000\\001' > x", "data"},
        {"printf '\\351\\375\\000\\220\\220\\303' > x", "data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.make);
        ASSERT_EQ(shell(c.make).status, 0);
        const ShellRun run = shell("file -b -m " + quote(VOZIDU_MAGIC_FILE) + " x");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, std::string(c.description) + "\n");
    }
    // Random files are not taken for streams.
    for (uint64_t seed = 0; seed < 20; ++seed) {
        write_file(file("x"), random_bytes(300, 100 + seed));
        EXPECT_EQ(shell("file -b -m " + quote(VOZIDU_MAGIC_FILE) + " x").out, "data\n");
    }
}

// -f with -dc, as gzip's: an input that does not begin with a stream goes
// to standard output unchanged, from a file or a pipe, also beside
// compressed files in one run. Damage in what begins with a stream is still
// an error, and foreign data never become a file named as restored.
TEST_F(Vzip, ForceWithStdoutCopiesForeignDataThrough) {
    Bytes bad_header = random_bytes(5000, 31);
    bad_header[0] = 0xE9;  // the stream's magic, then a version this format never had
    bad_header[1] = 0xFF;
    const struct {
        const char* what;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"shorter than a header", {'h', 'i'}},
        {"text", text_like(5000, 30)},
        {"more than one piece", random_bytes(600000, 32)},
        {"the magic without a header", bad_header},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file("plain"), c.data);
        for (const char* command : {"vzcat -f plain", "vzip -dcf plain", "cat plain | vzcat -f", "vzip -df < plain"}) {
            SCOPED_TRACE(command);
            const ShellRun run = shell(command);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_TRUE(run.out == as_text(c.data));
        }
        const ShellRun run = shell("vzcat plain");
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(contains(run.err, "vzcat: plain: not in vz format")) << run.err;
    }

    const Bytes a = text_like(40000, 33), plain = text_like(3000, 34);
    write_file(file("a"), a);
    write_file(file("plain"), plain);
    ASSERT_EQ(shell("vzip -k a && head -c 2000 a.vz > cut.vz && cp plain plain.vz").status, 0);
    ShellRun run = shell("vzcat -f a.vz plain - a.vz < plain");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == as_text(concat({a, plain, plain, a})));
    run = shell("vzcat -f cut.vz");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "vzcat: cut.vz: unexpected end of file")) << run.err;
    const Snapshot before = snapshot(work.path);
    for (const char* command : {"vzip -df plain.vz", "vzip -tf plain", "vzip -lf plain"}) {
        SCOPED_TRACE(command);
        run = shell(command);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(contains(run.err, "not in vz format")) << run.err;
        EXPECT_TRUE(snapshot(work.path) == before);
    }
}

TEST_F(Vzip, ManyFilesGoOnAfterAFailure) {
    write_file(file("a"), text_like(1000, 10));
    write_file(file("b"), text_like(1000, 11));
    write_file(file("c.vz"), {'x'});
    ShellRun run = shell("vzip a c.vz b");
    EXPECT_EQ(run.status, 2);  // a warning alone
    EXPECT_EQ(names(snapshot(work.path)), "a.vz b.vz c.vz ");
    run = shell("vzip -d a.vz missing b.vz");
    EXPECT_EQ(run.status, 1);  // an error outranks everything
    EXPECT_EQ(names(snapshot(work.path)), "a b c.vz ");
    // With -c the streams follow one another, and restore as one.
    run = shell("vzip -c a b | vzip -d");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, as_text(concat({read_file(file("a")), read_file(file("b"))})));
}

TEST_F(Vzip, ConcatenatedStreamsAndTrailingGarbage) {
    const Bytes a = text_like(30000, 12), b = random_bytes(500, 13);
    write_file(file("a"), a);
    write_file(file("b"), b);
    ASSERT_EQ(shell("vzip -c -1 a > ab.vz && vzip -c -9 b >> ab.vz").status, 0);
    ShellRun run = shell("vzcat ab.vz");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == as_text(concat({a, b})));

    for (const char* garbage : {"x", "garbage after the stream", "\\351\\000\\002"}) {
        SCOPED_TRACE(garbage);
        ASSERT_EQ(shell(std::string("vzip -c a > g.vz && printf '") + garbage + "' >> g.vz").status, 0);
        run = shell("vzip -dk g.vz");
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(contains(run.err, "vzip: g.vz: decompression OK, trailing garbage ignored")) << run.err;
        EXPECT_EQ(read_file(file("g")), a);
        std::filesystem::remove(file("g"));
    }
    // A second stream that begins well and is then cut is an error.
    ASSERT_EQ(shell("vzip -c a > g.vz && vzip -c b | head -c 100 >> g.vz").status, 0);
    run = shell("vzip -t g.vz");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "g.vz: unexpected end of file")) << run.err;
}

// Damage to a framed file that the stream alone lets through, and a cut
// trailer: -t and -d fail and leave every file as it was; -dc has written
// the data by the time the check fails.
TEST_F(Vzip, TrailerCatchesDamage) {
    const Bytes data = random_bytes(20000, 21);  // stored blocks: flipped bits in them decode
    write_file(file("t"), data);
    ASSERT_EQ(shell("vzip -k t").status, 0);
    const Bytes good = stream_of("t.vz");
    const size_t stream_size = good.size() - VOZIDU_TRAILER_SIZE;
    std::vector<BlockInfo> blocks;
    ASSERT_TRUE(split_blocks(Bytes(good.begin(), good.begin() + stream_size), &blocks));
    ASSERT_GT(blocks.back().carried, 0u);  // the stream's last byte is a data byte
    auto flipped = [&](size_t at) {
        Bytes bytes = good;
        bytes[at] ^= 0x04;
        return bytes;
    };
    const struct {
        const char* what;
        Bytes file;
        const char* message;
    } cases[] = {
        {"a data bit", flipped(stream_size - 1), ": check failed: the data or the trailer are damaged"},
        {"a bit of the trailer's magic", flipped(stream_size), ": check failed: the data or the trailer are damaged"},
        {"a bit of the trailer's data size", flipped(stream_size + 5), ": check failed: the data or the trailer are damaged"},
        {"a bit of the trailer's checksum", flipped(good.size() - 6), ": check failed: the data or the trailer are damaged"},
        {"a cut trailer", Bytes(good.begin(), good.end() - 3), ": unexpected end of file"},
    };
    std::filesystem::remove(file("t"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file("x.vz"), c.file);
        for (const char* command : {"vzip -t x.vz", "vzip -d x.vz", "vzip -dk x.vz", "vzip -t < x.vz"}) {
            SCOPED_TRACE(command);
            const Snapshot before = snapshot(work.path);
            const ShellRun run = shell(command);
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(contains(run.err, c.message)) << run.err;
            EXPECT_TRUE(snapshot(work.path) == before) << names(snapshot(work.path));
        }
        const ShellRun run = shell("vzip -dc x.vz > out; echo $?");
        EXPECT_EQ(run.out, "1\n");
        EXPECT_EQ(read_file(file("out")).size(), data.size());
        std::filesystem::remove(file("out"));
    }
    // -l takes a framed file's sizes from its trailers and decodes nothing,
    // so damage to the data shows to -t and -d, not to -l.
    write_file(file("x.vz"), flipped(stream_size - 1));
    const ShellRun listed = shell("vzip -l x.vz");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(contains(listed.out, " " + std::to_string(data.size()) + " ")) << listed.out;
}

// A flipped bit that turns a block header of a framed file's stream into an
// empty final block makes the stream seem to end early, and the rest of
// the file, its trailer included, seem to be trailing garbage. The sound
// trailer there shows that the file was framed: it is damaged, not a bare
// stream with garbage after it. The same stream without its trailer is
// still a warning.
TEST_F(Vzip, FramedFileWhoseStreamEndsEarlyIsDamaged) {
    const Bytes data = random_bytes(3000, 22);
    write_file(file("t"), data);
    ASSERT_EQ(shell("vzip -k t && vzip -c --no-check t > bare.vz").status, 0);
    std::filesystem::remove(file("t"));
    auto ended_early = [&](const Bytes& good, size_t stream_size) {
        std::vector<BlockInfo> blocks;
        EXPECT_TRUE(split_blocks(Bytes(good.begin(), good.begin() + stream_size), &blocks));
        EXPECT_GE(blocks.size(), 2u);
        // A header byte of 0 with a length of 0 after it: an empty final block.
        Bytes bytes = good;
        const size_t at = blocks.empty() ? 0 : blocks[blocks.size() / 2].offset;
        for (size_t i = at; i < at + 3; i++) bytes[i] = 0;
        return bytes;
    };
    const Bytes framed = stream_of("t.vz");
    write_file(file("x.vz"), ended_early(framed, framed.size() - VOZIDU_TRAILER_SIZE));
    for (const char* command : {"vzip -t x.vz", "vzip -d x.vz", "vzip -dk x.vz", "vzip -t < x.vz"}) {
        SCOPED_TRACE(command);
        const Snapshot before = snapshot(work.path);
        const ShellRun run = shell(command);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(contains(run.err, ": check failed: the data or the trailer are damaged")) << run.err;
        EXPECT_FALSE(contains(run.err, "trailing garbage")) << run.err;
        EXPECT_TRUE(snapshot(work.path) == before) << names(snapshot(work.path));
    }
    ShellRun run = shell("vzip -dc x.vz > out; echo $?");
    EXPECT_EQ(run.out, "1\n");
    EXPECT_LT(read_file(file("out")).size(), data.size());

    const Bytes bare = stream_of("bare.vz");
    write_file(file("y.vz"), ended_early(bare, bare.size()));
    run = shell("vzip -dc y.vz > out");
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(contains(run.err, "vzip: y.vz: decompression OK, trailing garbage ignored")) << run.err;
}

// Members with and without trailers in any order, zero padding, and the
// fixed program on a framed file: restored, tested and listed (-l, -lv).
TEST_F(Vzip, MembersPaddingAndListing) {
    const Bytes a = text_like(30000, 22), b = binary_like(20000, 23);
    write_file(file("a"), a);
    write_file(file("b"), b);
    ASSERT_EQ(shell("vzip -ck a > a.vz && vzip -ck -1 --no-check b > b.vz && head -c 5000 /dev/zero > zeros && "
                    "cat a.vz b.vz > ab.vz && cat b.vz a.vz > ba.vz && cat a.vz a.vz > aa.vz && "
                    "cat a.vz zeros > az.vz && cat b.vz zeros > bz.vz")
                  .status,
              0);
    const std::string a_size = std::to_string(read_file(file("a.vz")).size());
    const struct {
        const char* name;
        Bytes data;
        const char* test_line;  // of -t -v
        const char* check;      // the check column of -l
    } cases[] = {
        {"a.vz", a, "a.vz:\t OK\n", "xxh64"},
        {"b.vz", b, "b.vz:\t OK, but it carries no check (a bare stream)\n", "none"},
        {"ab.vz", concat({a, b}), "ab.vz:\t OK, but 1 of its 2 members carries no check\n", "partial"},
        {"ba.vz", concat({b, a}), "ba.vz:\t OK, but 1 of its 2 members carries no check\n", "partial"},
        {"aa.vz", concat({a, a}), "aa.vz:\t OK\n", "xxh64"},
        {"az.vz", a, "az.vz:\t OK\n", "xxh64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellRun run = shell(std::string("vzcat ") + c.name);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out == as_text(c.data));
        run = shell(std::string("vzip -tv ") + c.name);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, c.test_line);
        // From the file, where trailers may be read, and from a pipe, decoded.
        for (const std::string& command : {std::string("vzip -l ") + c.name, "cat " + std::string(c.name) + " | vzip -l"}) {
            SCOPED_TRACE(command);
            run = shell(command);
            EXPECT_EQ(run.status, 0) << run.err;
            const std::string line = run.out.substr(run.out.find('\n') + 1);
            const std::string expected_start = std::to_string(read_file(file(c.name)).size()) + " " +
                                               std::string(14 - std::to_string(c.data.size()).size(), ' ') +
                                               std::to_string(c.data.size()) + " ";
            EXPECT_TRUE(contains(line, expected_start)) << line;
            EXPECT_TRUE(contains(line, std::string(" ") + c.check + " ")) << line;
        }
    }
    // One line a file, the settings of each, and the totals.
    const ShellRun run = shell("vzip -l a.vz b.vz");
    EXPECT_EQ(run.status, 0);
    const std::string heading = "  compressed   uncompressed   ratio  settings     check   name\n";
    ASSERT_EQ(run.out.substr(0, heading.size()), heading);
    EXPECT_TRUE(contains(run.out, " -c0 -m2 -p1  xxh64   a.vz\n")) << run.out;  // -6 for 30,000 bytes
    EXPECT_TRUE(contains(run.out, " -c0 -m0 -p1  none    b.vz\n")) << run.out;
    const std::string totals = std::to_string(read_file(file("a.vz")).size() + read_file(file("b.vz")).size());
    EXPECT_TRUE(contains(run.out, totals + " ")) << run.out;
    EXPECT_TRUE(contains(run.out, std::to_string(a.size() + b.size()) + " ")) << run.out;
    EXPECT_TRUE(contains(run.out, "(totals)\n")) << run.out;
    // -lv: the members, from the trailers with each one's details, or found
    // by decoding.
    uint64_t check = 0;
    vozidu_checksum(a.data(), a.size(), &check);
    const auto member = [&](int number) {
        char line[160];
        std::snprintf(line, sizeof line, "\n    member %d: stream %zu, data 30000, xxh64 %016llx, -c0 -m2 -p1\n",
                      number, read_file(file("a.vz")).size() - VOZIDU_TRAILER_SIZE,
                      static_cast<unsigned long long>(check));
        return std::string(line);
    };
    ShellRun verbose = shell("vzip -lv az.vz aa.vz");
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    const std::string az = verbose.out.substr(0, verbose.out.find(" aa.vz\n"));
    EXPECT_TRUE(contains(az, " az.vz\n    members: 1, with a trailer: 1; sizes read from the trailers" + member(1) +
                                 "    padding: 5000 zero bytes\n"))
        << verbose.out;
    const std::string aa = verbose.out.substr(az.size());
    EXPECT_TRUE(contains(aa, "members: 2, with a trailer: 2; sizes read from the trailers" + member(1)))
        << verbose.out;
    EXPECT_TRUE(contains(aa, member(2))) << verbose.out;
    EXPECT_FALSE(contains(aa, "padding")) << verbose.out;
    verbose = shell("vzip -lv ab.vz && vzip -lv b.vz");
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_TRUE(contains(verbose.out, " ab.vz\n    members: 2, with a trailer: 1; sizes found by decoding, which "
                                      "verified the trailers\n  "))
        << verbose.out;
    EXPECT_TRUE(contains(verbose.out, " b.vz\n    members: 1, with a trailer: 0; sizes found by decoding\n"))
        << verbose.out;

    // Zeros after a bare stream may be its zeroed end: restored, with a
    // warning, and -d keeps the input.
    const char* zeros_warning = "bz.vz: zero bytes follow a stream that carries no check; its end may be damaged\n";
    for (const char* command : {"vzcat bz.vz", "vzip -t bz.vz", "vzip -l bz.vz", "vzip -d bz.vz"}) {
        SCOPED_TRACE(command);
        const ShellRun run = shell(command);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(contains(run.err, zeros_warning)) << run.err;
    }
    EXPECT_TRUE(read_file(file("bz")) == b);
    EXPECT_TRUE(std::filesystem::exists(file("bz.vz")));
    // After a bare member in a file with trailers they are damage.
    ASSERT_EQ(shell("cat a.vz b.vz zeros > abz.vz").status, 0);
    const ShellRun damaged = shell("vzip -t abz.vz");
    EXPECT_EQ(damaged.status, 1);
    EXPECT_TRUE(contains(damaged.err, "abz.vz: check failed")) << damaged.err;
    // The fixed program restores the first member of a framed file, read
    // from the file or from a pipe, and checks it against the trailer.
    ASSERT_EQ(shell("vozidu -d a.vz a.out").status, 0);
    EXPECT_EQ(read_file(file("a.out")), a);
    Bytes flipped = read_file(file("a.vz"));
    flipped[flipped.size() - VOZIDU_TRAILER_SIZE - 1] ^= 1;
    write_file(file("flipped.vz"), flipped);
    for (const char* command : {"vozidu -d flipped.vz f.out", "cat flipped.vz | vozidu -d /dev/stdin f.out"}) {
        SCOPED_TRACE(command);
        const ShellRun run = shell(command);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(contains(run.out, "\ninput file fails its check\n")) << run.out;
    }
    ASSERT_EQ(shell("cat a.vz | vozidu -d /dev/stdin p.out").status, 0);
    EXPECT_EQ(read_file(file("p.out")), a);
    // Refusals of -l.
    ShellRun bad = shell("vzip -l a");
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.err, "vzip: a: not in vz format")) << bad.err;
}

// The damage of everyday use, as the reader's own test has it, through the
// programs: every zeroed tail, final blocks grown into the trailer, deleted
// bytes and every flipped bit of a small file, through -t, -dc and (but for
// the flips) -d. No run succeeds with wrong data, and -d removes the input
// only after a run that succeeded. Only a zeroed end may end in a warning
// with wrong data, as a bare stream with padding looks the same.
TEST_F(Vzip, EverydayDamageIsNeverSuccess) {
    const struct Sample {
        const char* name;
        Bytes data;
        const char* level;
        size_t zeroed, deleted;
        bool flips;
    } samples[] = {
        {"random", random_bytes(100, 41), "-6", 141, 141, true},
        {"text", text_like(3000, 42), "-9", 200, 64, false},
    };
    for (const Sample& sample : samples) {
        SCOPED_TRACE(sample.name);
        write_file(file(sample.name), sample.data);
        ASSERT_EQ(shell(std::string("vzip -k ") + sample.level + " " + sample.name).status, 0);
        const Bytes framed = stream_of(std::string(sample.name) + ".vz");
        const std::vector<DamagedCopy> copies = damaged_copies(framed, framed.size() - VOZIDU_TRAILER_SIZE,
                                                               sample.zeroed, sample.deleted, sample.flips);
        const std::string folder = file(std::string("cases-") + sample.name);
        std::filesystem::create_directory(folder);
        for (size_t i = 0; i < copies.size(); i++) {
            write_file(folder + "/" + std::to_string(i) + ".vz", copies[i].file);
            if (copies[i].damage != Damage::flipped_bit) write_file(folder + "/" + std::to_string(i) + ".d.vz", copies[i].file);
        }
        // One line per case: its number and the three exit statuses.
        const ShellRun run = shell(
            "for i in $(seq 0 " + std::to_string(copies.size() - 1) + "); do "
            "vzip -t $i.vz 2>$i.t.err; t=$?; vzip -dc $i.vz >$i.out 2>$i.dc.err; dc=$?; d=-; "
            "if [ -e $i.d.vz ]; then vzip -d $i.d.vz 2>$i.d.err; d=$?; fi; echo $i $t $dc $d; done",
            folder);
        ASSERT_EQ(run.status, 0) << run.err;
        std::istringstream lines(run.out);
        size_t i, seen = 0;
        std::string t, dc, d;
        while (lines >> i >> t >> dc >> d) {
            ASSERT_LT(i, copies.size());
            const DamagedCopy& copy = copies[i];
            SCOPED_TRACE(copy.what);
            seen++;
            const std::string base = folder + "/" + std::to_string(i);
            const bool right = read_file(base + ".out") == sample.data;
            // -t and -dc agree; success only with the data right.
            EXPECT_EQ(t, dc);
            EXPECT_TRUE(dc == "0" || dc == "1" || dc == "2") << dc;
            if (dc == "0") {
                EXPECT_TRUE(right);
            }
            if (dc == "2" && !right) {
                EXPECT_EQ(copy.damage, Damage::zeroed_end);
                EXPECT_TRUE(contains(as_text(read_file(base + ".dc.err")), "its end may be damaged"));
            }
            if (copy.damage == Damage::grown_final_block) {
                EXPECT_EQ(dc, "1");
            }
            if (d == "-") continue;
            EXPECT_EQ(d, dc);
            // The input goes only after a clean run, with the data right.
            EXPECT_EQ(std::filesystem::exists(base + ".d.vz"), d != "0");
            EXPECT_EQ(std::filesystem::exists(base + ".d"), d != "1");
            if (d != "1") {
                EXPECT_EQ(read_file(base + ".d") == sample.data, right);
            }
        }
        EXPECT_EQ(seen, copies.size());
    }
}

TEST_F(Vzip, MessagesVerboseQuietHelpVersion) {
    write_file(file("t"), text_like(20000, 14));
    ShellRun run = shell("vzip -v t");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.err, "t:\t")) << run.err;
    EXPECT_TRUE(contains(run.err, "% -- replaced with t.vz")) << run.err;
    run = shell("vzip -tv t.vz");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "t.vz:\t OK\n");
    run = shell("vzip --test --verbose - < t.vz");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "(stdin):\t OK\n");
    EXPECT_EQ(names(snapshot(work.path)), "t.vz ");
    run = shell("vzip -dkv t.vz");
    EXPECT_TRUE(contains(run.err, "% -- created t\n")) << run.err;

    // -q silences the warning, not the status.
    run = shell("vzip -q t");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "");
    run = shell("vzip -q missing");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "missing")) << run.err;

    for (const char* help : {"vzip -h", "vzip --help"}) {
        run = shell(help);
        EXPECT_EQ(run.status, 0) << help;
        EXPECT_TRUE(contains(run.out, "Usage: vzip ")) << help;
        EXPECT_TRUE(contains(run.out, "--context=N")) << help;
    }
    // vzcat's help is its own.
    run = shell("vzcat --help");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, "Usage: vzcat [OPTION]... [FILE]...\nRestore each compressed FILE to standard output"))
        << run.out;
    EXPECT_FALSE(contains(run.out, "--context")) << run.out;
    run = shell("vzip -V");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, "vzip 0.2.0, stream format 0.2")) << run.out;
    EXPECT_TRUE(contains(run.out, "MIT")) << run.out;
    // Text that cannot be written is a failure.
    for (const char* text : {"vzip -h > /dev/full", "vzip -V > /dev/full"}) {
        run = shell(text);
        EXPECT_EQ(run.status, 1) << text;
        EXPECT_TRUE(contains(run.err, "vzip: standard output: No space left on device")) << run.err;
    }
}

TEST_F(Vzip, TarCreatesAndExtractsThroughVzip) {
    if (shell("tar --version").status != 0) GTEST_SKIP() << "tar is not installed";
    const std::string tree = "tree";
    std::filesystem::create_directories(file("tree/sub/deeper"));
    write_file(file("tree/text"), text_like(120000, 15));
    write_file(file("tree/sub/binary"), binary_like(90000, 16));
    write_file(file("tree/sub/deeper/empty"), {});
    write_file(file("tree/sub/random"), random_bytes(20000, 17));

    ShellRun run = shell("tar -I vzip -cf a.tar.vz tree");
    ASSERT_EQ(run.status, 0) << run.err;
    const Bytes archive = stream_of("a.tar.vz");
    ASSERT_GE(archive.size(), 6u);
    // tar pipes into vzip: the default level of a large input, context 4.
    EXPECT_EQ(Bytes(archive.begin(), archive.begin() + 6), (Bytes{0xE9, 0x00, 0x02, 0x04, 0x00, 0x01}));

    run = shell("mkdir out && cd out && tar -I vzip -xf ../a.tar.vz");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(shell("diff -r tree out/tree").status, 0);
    // The archive is a plain tar inside.
    run = shell("vzcat a.tar.vz | tar -tf - | sort");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "tree/sub/deeper/empty\n")) << run.out;
}

// Terminals need a pseudo-terminal, which `script` provides.
class VzipTerminal : public Vzip {
protected:
    void SetUp() override {
        if (shell("script -qec true /dev/null").status != 0) GTEST_SKIP() << "script cannot make a terminal";
    }
    // Runs `command` with standard input, output and error on a terminal;
    // the transcript is in out.
    ShellRun on_terminal(const std::string& command) { return shell("script -qec " + quote(command) + " /dev/null"); }
};

TEST_F(VzipTerminal, CompressedDataNeverMeetAConsoleWithoutForce) {
    write_file(file("t"), text_like(2000, 18));
    ASSERT_EQ(shell("vzip -k t").status, 0);
    struct Case {
        const char* command;
        const char* message;
    };
    const Case cases[] = {
        {"vzip", "vzip: compressed data not written to a terminal. Use -f to force compression."},
        {"vzip -c t", "vzip: compressed data not written to a terminal."},
        {"vzip -d", "vzip: compressed data not read from a terminal. Use -f to force decompression."},
        {"vzcat", "vzcat: compressed data not read from a terminal."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Snapshot before = snapshot(work.path);
        const ShellRun run = on_terminal(c.command);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(contains(run.out, c.message)) << run.out;
        EXPECT_TRUE(snapshot(work.path) == before);
    }
    // Restored data may go to a terminal, and with -f compressed data too.
    EXPECT_EQ(on_terminal("vzcat t.vz").status, 0);
    EXPECT_EQ(on_terminal("vzip -cf t").status, 0);
}

TEST_F(VzipTerminal, ProgressOnALongRun) {
    write_file(file("t"), text_like(800000, 19));
    // Half the input, a pause longer than the second before the progress
    // line appears, then the rest: the line is then drawn whatever the
    // machine's speed.
    const ShellRun run = on_terminal(
        "(head -c 400000 t; sleep 1.5; tail -c +400001 t) | vzip -v --passes=1 > t.vz");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(contains(run.out, "vzip: (stdin): ")) << run.out;
    EXPECT_TRUE(contains(run.out, " MiB -> ")) << run.out;
    EXPECT_TRUE(contains(run.out, "(stdin):\t")) << run.out;  // the -v line after it
    EXPECT_EQ(shell("vzcat t.vz | cmp - t").status, 0);
    // Without -v there is no line.
    const ShellRun quiet = on_terminal("(head -c 400000 t; sleep 1.5; tail -c +400001 t) | vzip > t2.vz");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_FALSE(contains(quiet.out, "MiB")) << quiet.out;
}

// The input goes only after a clean run: a warning, or an input that grew
// while it was read, keeps it (exit 2), beside the output.
TEST_F(Vzip, InputIsRemovedOnlyAfterACleanRun) {
    // A middle block's header byte set to 0 (with a length of 0 after it)
    // makes that block an empty final one: restoring stops there, and the
    // rest of the stream is trailing garbage.
    const Bytes data = text_like(200000, 21);
    std::vector<BlockEnd> ends;
    Bytes damaged = encode_memory(shared_codec(), CodecSettings{4, 0, 1}, data, &ends);
    ASSERT_GT(ends.size(), 4u);
    const size_t middle = ends[ends.size() / 2].stream_offset;
    for (size_t i = middle; i < middle + 3; i++) damaged[i] = 0;
    write_file(file("d.vz"), damaged);
    ShellRun run = shell("vzip -d d.vz");
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(contains(run.err, "d.vz: decompression OK, trailing garbage ignored")) << run.err;
    EXPECT_EQ(names(snapshot(work.path)), "d d.vz ");
    EXPECT_EQ(read_file(file("d.vz")), damaged);

    // Another process appends a line once the first piece has been read.
    for (const char* level : {"-1", "-9"}) {
        SCOPED_TRACE(level);
        write_file(file("log"), data);
        run = shell(with_call_log() + "GROW_AFTER_READ=log vzip -f " + level + " log");
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "vzip: log: file changed while compressing; input kept\n");
        EXPECT_EQ(names(snapshot(work.path)), "d d.vz log log.vz ");
        EXPECT_EQ(read_file(file("log")), concat({data, Bytes{'o', 'n', 'e', ' ', 'm', 'o', 'r', 'e', ' ', 'l',
                                                               'i', 'n', 'e', '\n'}}));
    }
}

// The output and its folder reach the disk before the input is removed:
// the calls in order, as the program makes them, on a compression, the
// restoring of its output, and again with --no-sync, which leaves out the
// syncs (--synchronous, the default, puts them back), as -k does, which
// removes nothing.
TEST_F(Vzip, OutputIsSyncedBeforeTheInputGoes) {
    write_file(file("f"), text_like(50000, 22));
    const std::pair<const char*, const char*> cases[] = {
        {"vzip f", "fsync\nlink f.vz\nfsync\nunlink f\n"},
        {"vzip -d f.vz", "fsync\nlink f\nfsync\nunlink f.vz\n"},
        {"vzip --synchronous --no-sync f", "link f.vz\nunlink f\n"},
        {"vzip -d --no-sync --synchronous f.vz", "fsync\nlink f\nfsync\nunlink f.vz\n"},
        {"vzip -k f", "link f.vz\n"},
    };
    for (const auto& [command, calls] : cases) {
        SCOPED_TRACE(command);
        std::filesystem::remove(file("calls"));
        const ShellRun run = shell(with_call_log() + "CALL_LOG=calls " + command);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(as_text(read_file(file("calls"))), calls);
    }
}

// -f onto an output with other names replaces the name, as -f replaces
// any output: the other names keep the old contents, also when the run
// fails because the disk is full.
TEST_F(Vzip, ForceReplacesAnOutputWithOtherNames) {
    const Bytes data = long_runs(600000, 23);
    write_file(file("x"), data);
    ASSERT_EQ(shell("vzip -k x && cp x.vz x.vz.good && printf old > x.vz && ln x.vz old && vzip -f x").status, 0);
    EXPECT_EQ(names(snapshot(work.path)), "old x.vz x.vz.good ");
    EXPECT_EQ(stream_of("x.vz"), stream_of("x.vz.good"));
    EXPECT_EQ(stream_of("old"), (Bytes{'o', 'l', 'd'}));
    ShellRun run = shell("rm old && printf old > x && ln x old && vzip -df x.vz");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(names(snapshot(work.path)), "old x x.vz.good ");
    EXPECT_EQ(read_file(file("x")), data);
    EXPECT_EQ(stream_of("old"), (Bytes{'o', 'l', 'd'}));

    const SmallDisk disk("256k");
    if (!disk.mounted) GTEST_SKIP() << "needs root to mount a small tmpfs";
    ASSERT_EQ(shell("cp " + quote(file("x.vz.good")) + " x.vz && printf old > x && ln x old", disk.dir.path).status, 0);
    const Snapshot before = snapshot(disk.dir.path);
    run = shell("vzip -df x.vz", disk.dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vzip: x: No space left on device\n");
    EXPECT_TRUE(snapshot(disk.dir.path) == before) << names(snapshot(disk.dir.path));
}

// Outputs that a rename cannot replace, as a user who may write the output
// but not its folder: the result goes to TMPDIR and is copied into the
// output at the end. A run that fails part way, a TMPDIR that names no
// folder (the message names the folder) and a disk without room for the new
// contents (reserved before the copy starts) leave the old contents byte
// for byte under every name; a run that succeeds writes the new ones into
// the same file, which its other names then see too. A termination request
// once the room is reserved ends the run with the output whole, old or new,
// and one during the copy waits for the copy's end.
TEST_F(Vzip, OutputsWrittenThroughACopyKeepTheirContentsOnFailure) {
    if (geteuid() != 0 || shell("setpriv --reuid=nobody --regid=nogroup --clear-groups true").status != 0) {
        GTEST_SKIP() << "needs root and setpriv to run as nobody";
    }
    const Bytes data = long_runs(600000, 23);
    write_file(file("x"), data);
    ASSERT_EQ(shell("vzip x && head -c 2000 x.vz > cut.vz && chmod 755 . && mkdir scratch && chown nobody scratch")
                  .status,
              0);
    auto as_nobody = [](const std::string& scratch, const std::string& environment = "") {
        return environment + "TMPDIR=" + quote(scratch) +
               " setpriv --reuid=nobody --regid=nogroup --clear-groups vzip -dkf x.vz";
    };
    // d/x is nobody's, in a folder of root's; with x2 a second name of x.
    auto set_up = [&](const std::string& folder, bool linked, const std::string& stream) {
        ASSERT_EQ(shell("rm -rf d/* && cp " + stream + " d/x.vz && printf old > d/x && chown nobody d/x" +
                            (linked ? " && ln d/x d/x2" : ""),
                        folder)
                      .status,
                  0);
    };
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a second name" : "one name");
        std::filesystem::create_directories(file("d"));
        const struct {
            const char* stream;
            std::string scratch;
            const char* message;
        } failures[] = {
            {"cut.vz", file("scratch"), "vzip: x.vz: unexpected end of file\n"},
            {"x.vz", "/nonexistent", "vzip: x: temporary file in /nonexistent: No such file or directory\n"},
        };
        for (const auto& f : failures) {
            SCOPED_TRACE(f.message);
            set_up(work.path, linked, f.stream);
            const Snapshot before = snapshot(file("d"));
            const ShellRun run = shell(as_nobody(f.scratch), file("d"));
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, f.message);
            EXPECT_TRUE(snapshot(file("d")) == before) << names(snapshot(file("d")));
        }
        set_up(work.path, linked, "x.vz");
        struct stat old_status;
        ASSERT_EQ(stat(file("d/x").c_str(), &old_status), 0);
        const ShellRun done = shell(as_nobody(file("scratch")), file("d"));
        EXPECT_EQ(done.status, 0) << done.err;
        EXPECT_EQ(read_file(file("d/x")), data);
        if (linked) {
            EXPECT_EQ(read_file(file("d/x2")), data);
        }
        struct stat new_status;
        ASSERT_EQ(stat(file("d/x").c_str(), &new_status), 0);
        EXPECT_EQ(new_status.st_ino, old_status.st_ino);

        for (const char* after : {"fallocate", "write"}) {
            SCOPED_TRACE(after);
            set_up(work.path, linked, "x.vz");
            const std::string environment = with_call_log() + "SIGNAL_AFTER=" + after + " ";
            const ShellRun signalled = shell(as_nobody(file("scratch"), environment) + "; echo $?", file("d"));
            EXPECT_EQ(signalled.out, "143\n") << signalled.err;
            const Bytes now = read_file(file("d/x"));
            if (std::string(after) == "write") {
                EXPECT_EQ(now, data);
            } else {
                EXPECT_TRUE(now == data || now == Bytes({'o', 'l', 'd'}));
            }
        }

        // The same in a folder on a disk too small for the restored file,
        // where a tmpfs can be mounted.
        const SmallDisk disk("256k");
        if (!disk.mounted) continue;
        ASSERT_EQ(shell("chmod 755 . && mkdir d && chmod 755 d", disk.dir.path).status, 0);
        set_up(disk.dir.path, linked, quote(file("x.vz")));
        const Snapshot before = snapshot(disk.file("d"));
        const ShellRun full = shell(as_nobody(file("scratch")), disk.file("d"));
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, "vzip: x: No space left on device\n");
        EXPECT_TRUE(snapshot(disk.file("d")) == before) << names(snapshot(disk.file("d")));
    }
}

// Names up to the longest a folder takes, the output's included, with a
// new output and one replaced with -f.
TEST_F(Vzip, LongestNames) {
    const Bytes data = text_like(3000, 24);
    for (const size_t length : {245u, 252u}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'n');
        write_file(file(name), data);
        ShellRun run = shell("vzip -k " + name + " && vzip -kf " + name);
        EXPECT_EQ(run.status, 0) << run.err;
        run = shell("rm " + name + " && vzip -d " + name + ".vz");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(names(snapshot(work.path)), name + " ");
        EXPECT_EQ(read_file(file(name)), data);
        std::filesystem::remove(file(name));
    }
}

// The default level makes one pass: from a pipe its output starts while
// the input is still coming, and it needs no temporary copy (TMPDIR names
// no folder). After its first 2 MB the writer sends the rest in pieces of
// 50 KB, a tenth of a second apart, and notes whether output had appeared
// before its last piece. The threads' output is taken as input comes, so
// the writer keeps writing; on one thread it is coded as it is read.
TEST_F(Vzip, DefaultLevelStreamsFromAPipe) {
    write_file(file("t"), text_like(3000000, 21));
    for (const char* threads : {"", " -T1"}) {
        SCOPED_TRACE(threads);
        std::filesystem::remove(file("early"));
        const ShellRun run = shell(
            "(head -c 2000000 t; at=2000000; while [ $at -lt 3000000 ]; do [ -s t.vz ] && touch early && break; "
            "tail -c +$((at + 1)) t | head -c 50000; at=$((at + 50000)); sleep 0.1; done; tail -c +$((at + 1)) t) "
            "| TMPDIR=/nonexistent vzip" + std::string(threads) + " > t.vz");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(names(snapshot(work.path)), "early t t.vz ");
        EXPECT_EQ(shell("vzcat t.vz | cmp - t").status, 0);
    }
}

// The new file has no name until it is complete: a run ended by a signal,
// SIGKILL included, leaves the folder as it was. The signal comes once the
// unnamed file (seen among the process's descriptors) holds stream bytes.
TEST_F(Vzip, SignalOrKillLeavesNoFileBehind) {
    const Bytes data = text_like(6000000, 20);
    write_file(file("big"), data);
    for (const char* sig : {"TERM", "KILL"}) {
        SCOPED_TRACE(sig);
        const ShellRun run = shell(std::string(R"sh(vzip -9 big & pid=$!
written() {
  for f in /proc/$pid/fd/*; do case $(readlink $f) in "$PWD/#"*) stat -L -c %s $f; return;; esac; done; echo 0
}
for i in $(seq 400); do [ "$(written)" -gt 0 ] && break; sleep 0.02; done
[ "$(written)" -gt 0 ] && echo writing; kill -)sh") + sig + " $pid; wait $pid; echo $?");
        if (run.out.rfind("writing\n", 0) != 0) GTEST_SKIP() << "no unnamed output file seen: " << run.out;
        EXPECT_EQ(run.out, std::string("writing\n") + (std::string(sig) == "TERM" ? "143\n" : "137\n"));
        EXPECT_EQ(names(snapshot(work.path)), "big ");
        EXPECT_EQ(read_file(file("big")), data);
    }
}

// A signal at the worst moment, sent by the preloaded library right after
// the call that makes a name: the hidden file of a folder without unnamed
// files once it is made and once the output is linked from it, and the
// hidden name an unnamed file gets on its way over an existing output. The
// run ends by the signal and leaves no hidden name; the input stays, and
// the output is as it was or whole.
TEST_F(Vzip, SignalAtTheWorstMomentLeavesNoHiddenName) {
    const Bytes data = text_like(50000, 28);
    struct Case {
        const char* environment;
        const char* command;
    };
    const Case cases[] = {
        {"NO_UNNAMED_FILES=1 SIGNAL_AFTER=mkostemp", "vzip t"},
        {"NO_UNNAMED_FILES=1 SIGNAL_AFTER=link", "vzip t"},
        {"NO_UNNAMED_FILES=1 SIGNAL_AFTER=link", "vzip -f t"},
        {"SIGNAL_AFTER=link", "vzip -f t"},
        {"SIGNAL_AFTER=link", "vzip -df t.vz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.environment) + " " + c.command);
        const bool restoring = contains(c.command, "-d");
        const TempDir folder;
        const std::string in = restoring ? "t.vz" : "t", out = restoring ? "t" : "t.vz";
        write_file(folder.file("t"), data);
        ASSERT_EQ(shell(std::string("vzip -c t > t.vz.good") + (restoring ? " && mv t.vz.good t.vz && cp t.vz t.vz.good && rm t" : ""),
                        folder.path)
                      .status,
                  0);
        // -f meets an old output.
        if (contains(c.command, "-f")) write_file(folder.file(out), {'o', 'l', 'd'});
        const Bytes input = read_file(folder.file(in));
        const ShellRun run =
            shell(with_call_log() + c.environment + " " + c.command + "; echo $?", folder.path);
        EXPECT_EQ(run.out, "143\n") << run.err;
        const Snapshot after = snapshot(folder.path);
        for (const auto& [name, entry] : after) EXPECT_NE(name[0], '.') << name;
        EXPECT_EQ(read_file(folder.file(in)), input);
        if (after.count(out) != 0) {
            const Bytes output = read_file(folder.file(out));
            const Bytes whole = restoring ? data : read_file(folder.file("t.vz.good"));
            EXPECT_TRUE(output == Bytes({'o', 'l', 'd'}) || output == whole);
        }
    }
}

// The input's name is checked just before it is removed: a file that
// another program moved into it once the input was read (the preloaded
// library does it when the input is closed) is kept, with a warning.
TEST_F(Vzip, InputNameTakenByAnotherFileIsKept) {
    const Bytes data = text_like(50000, 29), other = {'o', 't', 'h', 'e', 'r'};
    write_file(file("t"), data);
    ASSERT_EQ(shell("vzip -k t").status, 0);
    const Bytes stream = stream_of("t.vz");
    const struct {
        const char* command;
        const char* in;
        const char* out;
        const char* message;
    } cases[] = {
        {"vzip -f t", "t", "t.vz", "vzip: t: no longer the file that was compressed; not removed\n"},
        {"vzip -df t.vz", "t.vz", "t", "vzip: t.vz: no longer the file that was restored; not removed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        write_file(file("t"), data);
        write_file(file("t.vz"), stream);
        write_file(file("other"), other);
        const ShellRun run = shell(with_call_log() + "RENAME_AFTER_CLOSE=other:" + c.in + " " + c.command);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.message);
        EXPECT_EQ(names(snapshot(work.path)), "t t.vz ");
        EXPECT_EQ(read_file(file(c.in)), other);
        EXPECT_EQ(read_file(file(c.out)), std::string(c.out) == "t" ? data : stream);
    }
}

}  // namespace
// Block files: written from files and pipes alike on any thread count,
// restored in full by vzip, vzcat and the fixed program, listed from the
// index, and refused, with the block named, when damaged.
TEST_F(Vzip, BlockFiles) {
    const Bytes data = mixed_data();
    for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{70000}}) {
        SCOPED_TRACE(size);
        const Bytes input(data.begin(), data.begin() + size);
        write_file(file("f"), input);
        // Exact settings: a level's settings depend on whether the size is known.
        ShellRun run = shell("vzip -k -B 1K --context=3 --match=1 --passes=2 f && "
                             "cat f | vzip -T 1 --block-size=1k --context=3 --match=1 --passes=2 > p.vz && "
                             "VZIP='-B 1K -T 3 --context=3 --match=1 --passes=2' vzip -c f > e.vz && "
                             "vzcat f.vz > f.1 && cat p.vz | vzcat > f.2 && vozidu -d f.vz f.3 > /dev/null && "
                             "vzip -t f.vz");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(stream_of("p.vz"), stream_of("f.vz"));
        EXPECT_EQ(stream_of("e.vz"), stream_of("f.vz"));
        for (const char* restored : {"f.1", "f.2", "f.3"}) EXPECT_EQ(stream_of(restored), input) << restored;
        run = shell("vzip -l f.vz && cat f.vz | vzip -l && vzip -lv f.vz");
        ASSERT_EQ(run.status, 0) << run.err;
        const size_t blocks = (size + 1023) / 1024;
        const std::string line = std::to_string(blocks) + (blocks == 1 ? " block" : " blocks") + " of 1024 bytes\n";
        EXPECT_EQ(run.out.find(line) != std::string::npos && run.out.rfind(line) != run.out.find(line), true) << run.out;
        if (blocks > 0) {
            EXPECT_TRUE(contains(run.out, "block " + std::to_string(blocks - 1) + " at offset ")) << run.out;
        }
        shell("rm -f f.vz p.vz e.vz f.1 f.2 f.3");
    }
    // The first stream alone, through the fixed program, restores the notice.
    write_file(file("f"), data);
    ASSERT_EQ(shell("vzip -k -B 4K f").status, 0);
    const size_t notice_stream = vozidu_block_notice(nullptr) - VOZIDU_TRAILER_SIZE;
    const Bytes whole = stream_of("f.vz");
    write_file(file("first"), Bytes(whole.begin(), whole.begin() + notice_stream));
    ASSERT_EQ(shell("vozidu -d first notice > /dev/null").status, 0);
    const std::string notice_text = as_text(stream_of("notice"));
    EXPECT_EQ(notice_text.find("This file holds independently compressed blocks"), 0u) << notice_text;
    EXPECT_EQ(notice_text.find('\n'), notice_text.size() - 1);
    shell("rm -f f.vz first notice");

    // --blocks takes the default block size, and a file of one block equals
    // the one written with that size.
    write_file(file("f"), data);
    ASSERT_EQ(shell("vzip -c --blocks f > d.vz && vzip -c -B " + std::to_string(VOZIDU_DEFAULT_BLOCK_SIZE) +
                    " f > s.vz").status, 0);
    EXPECT_EQ(stream_of("d.vz"), stream_of("s.vz"));

    // Damage in block 3: named with its offset, nothing written, the input kept.
    ASSERT_EQ(shell("vzip -B 1K f").status, 0);
    Bytes damaged = stream_of("f.vz");
    const uint8_t* notice = nullptr;
    const size_t notice_size = vozidu_block_notice(&notice);
    size_t offset = notice_size;
    for (int block = 0; block < 3; block++) {
        uint64_t stream = 0;
        for (int i = 7; i >= 0; i--) stream = stream << 8 | damaged[offset + 4 + i];
        offset += VOZIDU_BLOCK_HEADER_SIZE + stream + VOZIDU_TRAILER_SIZE;
    }
    damaged[offset + VOZIDU_BLOCK_HEADER_SIZE + 30] ^= 0x04;
    write_file(file("f.vz"), damaged);
    ShellRun run = shell("vzip -d f.vz");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "vzip: f.vz: block 3 at offset " + std::to_string(offset) + ": ")) << run.err;
    EXPECT_EQ(names(snapshot(work.path)), "d.vz f.vz s.vz ");
    EXPECT_NE(shell("vozidu -d f.vz out").status, 0);

    // Block sizes out of range, and blocks without their checks, are refused.
    for (const char* options : {"-B 0", "-B 1023", "-B 2G", "-B 1X", "-B 1KB", "--blocks --no-check"}) {
        run = shell(std::string("vzip -c ") + options + " f.vz > /dev/null");
        EXPECT_EQ(run.status, 1) << options;
        EXPECT_FALSE(run.err.empty()) << options;
    }
}

}  // namespace vozidu::test
