// Failures through the program: refused headers, truncated and damaged
// streams, read and write errors, and an output that is the input itself.
// Every failure is one line on standard output and exit status 1, and the
// input is never harmed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "codec_harness.h"
#include "test_data.h"

namespace vozidu::test {
namespace {

void expect_failure(const ProgramRun& run, const std::string& message) {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.lines, std::vector<std::string>{message});
}

TEST(ProgramFailures, RefusedHeadersLeaveTheOutputAsItWas) {
    struct Case {
        const char* what;
        Bytes stream;
    };
    const Case cases[] = {
        {"empty file", {}},
        {"one byte", {0xE9}},
        {"five bytes", {0xE9, 0x00, 0x02, 0x04, 0x00}},
        {"magic 00", {0x00, 0x00, 0x02, 0x04, 0x00, 0x01}},
        {"magic E8", {0xE8, 0x00, 0x02, 0x04, 0x00, 0x01}},
        {"major version 1", {0xE9, 0x01, 0x02, 0x04, 0x00, 0x01}},
        {"minor version 1", {0xE9, 0x00, 0x01, 0x04, 0x00, 0x01}},
        {"minor version 3", {0xE9, 0x00, 0x03, 0x04, 0x00, 0x01}},
        {"context length 7", {0xE9, 0x00, 0x02, 0x07, 0x00, 0x01}},
        {"context length FF", {0xE9, 0x00, 0x02, 0xFF, 0x00, 0x01}},
        {"match mode 6", {0xE9, 0x00, 0x02, 0x04, 0x06, 0x01}},
        {"passes 0", {0xE9, 0x00, 0x02, 0x04, 0x00, 0x00}},
        {"passes 3", {0xE9, 0x00, 0x02, 0x04, 0x00, 0x03}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A valid tail after each full header: only the header is at fault.
        write_file(dir.file("vz"), c.stream.size() == 6 ? concat({c.stream, EMPTY_FINAL}) : c.stream);
        // An existing output keeps its contents, a new one is left empty.
        write_file(dir.file("out"), {'o', 'l', 'd'});
        expect_failure(run_program("-d " + dir.file("vz") + " " + dir.file("out")), "unknown input file format");
        EXPECT_TRUE(read_file(dir.file("out")) == Bytes({'o', 'l', 'd'}));
        std::filesystem::remove(dir.file("new"));
        expect_failure(run_program("-d " + dir.file("vz") + " " + dir.file("new")), "unknown input file format");
        EXPECT_TRUE(read_file(dir.file("new")).empty());
    }
}

// Runs, cut so that their stream is two coded blocks and a short final block.
Bytes runs_for_two_coded_blocks() {
    const Bytes runs = long_runs(40000, 22);
    std::vector<BlockEnd> ends;
    encode_memory(shared_codec(), CodecSettings{2, 0, 1}, runs, &ends);
    return Bytes(runs.begin(), runs.begin() + ends.at(1).input_bytes + 30);
}

// Cutting a stream anywhere after its header stops the decoder with
// "truncated input file"; the output keeps every byte of the blocks that
// were complete, and the part of the final block that was there.
TEST(ProgramFailures, StreamCutAtEveryOffsetKeepsTheBytesDecodedBeforeTheCut) {
    struct Case {
        const char* what;
        Bytes input;
        CodecSettings settings;
    };
    const Case cases[] = {
        {"runs, coded blocks", runs_for_two_coded_blocks(), {2, 0, 1}},
        {"random, stored blocks", random_bytes(300, 22), {4, 1, 1}},
        {"text, two passes", text_like(20, 23), {4, 0, 2}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::vector<BlockEnd> ends;
        const Bytes stream = encode_memory(shared_codec(), c.settings, c.input, &ends);
        ASSERT_FALSE(ends.empty() && c.settings.passes == 1) << c.what << ": no block besides the final one";
        const size_t final_start = ends.empty() ? header_size(c.settings) : ends.back().stream_offset;
        for (size_t cut = 0; cut < stream.size(); cut++) {
            SCOPED_TRACE(std::string(c.what) + ", cut at " + std::to_string(cut));
            size_t kept = 0;
            for (const BlockEnd& e : ends) {
                if (e.stream_offset <= cut) kept = e.input_bytes;
            }
            if (cut > final_start + 3) kept += cut - (final_start + 3);
            write_file(dir.file("vz"), Bytes(stream.begin(), stream.begin() + cut));
            std::filesystem::remove(dir.file("out"));
            const ProgramRun run = run_program("-d " + dir.file("vz") + " " + dir.file("out"));
            expect_failure(run, cut < 6 ? "unknown input file format" : "truncated input file");
            ASSERT_TRUE(read_file(dir.file("out")) == Bytes(c.input.begin(), c.input.begin() + kept));
        }
    }
}

TEST(ProgramFailures, CodedPayloadUsedUpBeforeItsMarker) {
    struct Case {
        const char* what;
        Bytes blocks;
        Bytes kept;
    };
    const Case cases[] = {
        {"empty payload", {0x80}, {}},
        // Eight one-bit codes of EVENT_HIT (eight zero bytes from the reset
        // slot table), then no bit is left for the next code.
        {"eight hits", {0x81, 0x00}, Bytes(8, 0)},
        // A whole block (EVENT_LITERAL8 with field 7, then its marker: byte
        // 0x07), then EVENT_LITERAL8 at rank 4 whose 8-bit field lacks 5 bits.
        {"field cut short", {0x84, 0xF0, 0x3F, 0x80, 0x00, 0x81, 0xF0}, {0x07}},
        // Five one bits are EVENT_RUN9 (nine zero bytes); the next code's
        // first bits are there, its end is not.
        {"run then a cut code", {0x81, 0xFF}, Bytes(9, 0)},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("vz"), concat({HEADER_C4_P1, c.blocks, EMPTY_FINAL}));
        expect_failure(run_program("-d " + dir.file("vz") + " " + dir.file("out")), "damaged input file");
        EXPECT_TRUE(read_file(dir.file("out")) == c.kept);
    }
}

TEST(ProgramFailures, WriteErrorsAreReported) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    // A small file fails at the final flush, a large one in the middle.
    for (size_t size : {size_t{100}, size_t{3} << 20}) {
        SCOPED_TRACE(size);
        const Bytes input = text_like(size, 31);
        write_file(dir.file("in"), input);
        write_file(dir.file("vz"), encode_memory(shared_codec(), CodecSettings{4, 0, 1}, input));
        expect_failure(run_program(dir.file("in") + " /dev/full"), "can't write output file");
        expect_failure(run_program("-p2 " + dir.file("in") + " /dev/full"), "can't write output file");
        expect_failure(run_program("-d " + dir.file("vz") + " /dev/full"), "can't write output file");
    }
}

TEST(ProgramFailures, ReadErrorsAreReported) {
    // A directory opens for reading but cannot be read.
    TempDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    for (const char* options : {"", "-p2 ", "-d "}) {
        SCOPED_TRACE(options);
        expect_failure(run_program(options + dir.file("sub") + " " + dir.file("out")), "can't read input file");
        EXPECT_TRUE(read_file(dir.file("out")).empty());
    }
}

TEST(ProgramFailures, OutputThatIsTheInputIsRefused) {
    TempDir dir;
    const Bytes input = text_like(5000, 41);
    const Bytes stream = encode_memory(shared_codec(), CodecSettings{4, 0, 1}, input);
    for (const bool decode : {false, true}) {
        SCOPED_TRACE(decode ? "decode" : "encode");
        const Bytes& original = decode ? stream : input;
        write_file(dir.file("a"), original);
        std::filesystem::remove(dir.file("hard"));
        std::filesystem::remove(dir.file("soft"));
        std::filesystem::create_hard_link(dir.file("a"), dir.file("hard"));
        std::filesystem::create_symlink(dir.file("a"), dir.file("soft"));
        const std::string options = decode ? "-d " : "";
        for (const char* out : {"a", "hard", "soft"}) {
            SCOPED_TRACE(out);
            expect_failure(run_program(options + dir.file("a") + " " + dir.file(out)),
                           "input and output are the same file");
            EXPECT_TRUE(read_file(dir.file("a")) == original);
        }
        // The link as input, the file itself as output.
        expect_failure(run_program(options + dir.file("soft") + " " + dir.file("a")),
                       "input and output are the same file");
        EXPECT_TRUE(read_file(dir.file("a")) == original);
    }
    // A device is no file to protect: reading and writing /dev/null at once
    // is an empty run.
    const ProgramRun null_run = run_program("/dev/null /dev/null");
    EXPECT_EQ(null_run.exit_code, 0);
    ASSERT_FALSE(null_run.lines.empty());
    EXPECT_EQ(null_run.lines[0], "0 Bytes encoded to 9 Bytes");
}

}  // namespace
}  // namespace vozidu::test
