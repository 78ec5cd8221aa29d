// Runs every committed stream file of tests/files through the program, as
// the manifest says: good files decode to output of the listed size and
// SHA-256 with a report that counts the stream up to its final block; bad
// files are refused with status 1 and exactly one line after the banner.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codec_harness.h"
#include "sha256.h"

namespace vozidu {
namespace {

namespace fs = std::filesystem;

struct FileCase {
    std::string name;
    bool good = false;
    unsigned long stream_bytes = 0;  // good: the stream up to the end of its final block
    unsigned long output_size = 0;   // good
    std::string output_sha256;       // good
    std::string message;             // bad: the line the program prints
};

std::vector<FileCase> read_manifest(const fs::path& path) {
    std::vector<FileCase> cases;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        FileCase c;
        std::string outcome;
        fields >> c.name >> outcome;
        if (outcome == "ok") {
            c.good = true;
            fields >> c.stream_bytes >> c.output_size >> c.output_sha256;
        } else {
            std::getline(fields >> std::ws, c.message);
        }
        cases.push_back(c);
    }
    return cases;
}

const fs::path FILES_DIR = VOZIDU_TEST_FILES_DIR;

TEST(Sha256, KnownDigests) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first padding block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()),
                  c.digest)
            << c.input;
    }
}

TEST(StreamFiles, ManifestListsEveryFile) {
    std::set<std::string> listed;
    for (const FileCase& c : read_manifest(FILES_DIR / "manifest.txt")) listed.insert(c.name);
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(FILES_DIR)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("good-", 0) == 0 || name.rfind("bad-", 0) == 0) present.insert(name);
    }
    EXPECT_EQ(listed, present);
    EXPECT_FALSE(listed.empty());
}

TEST(StreamFiles, EachFileDecodesOrIsRefusedAsListed) {
    test::TempDir scratch;
    const std::string decoded = scratch.file("decoded");
    for (const FileCase& c : read_manifest(FILES_DIR / "manifest.txt")) {
        SCOPED_TRACE(c.name);
        fs::remove(decoded);
        const test::ProgramRun run =
            test::run_program("-d '" + (FILES_DIR / c.name).string() + "' '" + decoded + "'");
        EXPECT_EQ(run.banner.rfind("Vozidu 0.2,", 0), 0u) << run.banner;
        if (c.good) {
            EXPECT_EQ(run.exit_code, 0);
            ASSERT_EQ(run.lines.size(), 4u);
            EXPECT_EQ(run.lines[0], std::to_string(c.stream_bytes) + " Bytes decoded to " +
                                        std::to_string(c.output_size) + " Bytes");
            const test::Bytes out = test::read_file(decoded);
            EXPECT_EQ(out.size(), c.output_size);
            EXPECT_EQ(sha256_hex(out.data(), out.size()), c.output_sha256);
        } else {
            EXPECT_EQ(run.exit_code, 1);
            ASSERT_EQ(run.lines.size(), 1u);
            EXPECT_EQ(run.lines[0], c.message);
            // A refused header leaves a new output empty.
            if (c.message == "unknown input file format") {
                EXPECT_EQ(fs::file_size(decoded), 0u);
            }
        }
    }
}

// The committed files are exactly what the committed generator makes, so the
// description of each in tests/files/README.md stays true.
TEST(StreamFiles, GeneratorRebuildsTheCommittedFiles) {
    test::TempDir scratch;
    const std::string command =
        std::string(VOZIDU_PROGRAM_RUNNER) + "'" + VOZIDU_MAKE_STREAM_FILES + "' '" + scratch.path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    size_t compared = 0;
    for (const auto& entry : fs::directory_iterator(scratch.path)) {
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(test::read_file(entry.path().string()),
                  test::read_file((FILES_DIR / entry.path().filename()).string()));
        compared++;
    }
    EXPECT_GT(compared, 1u);
}

}  // namespace
}  // namespace vozidu
