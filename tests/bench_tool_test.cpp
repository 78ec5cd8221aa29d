// The bench program: its table agrees with the library, the best setting is
// marked and recommended, and bad command lines are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "codec_harness.h"
#include "test_data.h"
#include "vozidu/vozidu.h"

namespace {

using vozidu::test::Bytes;

struct BenchRun {
    int exit_code = -1;
    std::vector<std::string> lines;
};

BenchRun run_bench(const std::string& args) {
    BenchRun run;
    const std::string command = std::string(VOZIDU_BENCH) + " " + args + " 2>/dev/null";
    std::FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return run;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        run.lines.push_back(s);
    }
    const int status = pclose(p);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(BenchTool, TableMatchesTheLibraryAndMarksTheSmallest) {
    const vozidu::test::TempDir dir;
    const std::string path = dir.file("input");
    Bytes data = vozidu::test::text_like(30000, 3);
    const Bytes noise = vozidu::test::random_bytes(2000, 4);
    data.insert(data.end(), noise.begin(), noise.end());
    vozidu::test::write_file(path, data);

    const BenchRun run = run_bench("-c0,4 -m0 -p1-2 -r2 " + path);
    ASSERT_EQ(run.exit_code, 0);
    // Title, column heads, four settings, the recommendation.
    ASSERT_GE(run.lines.size(), 7u);
    EXPECT_EQ(run.lines[0], path + ": 32000 bytes");
    std::string smallest_name;
    uint64_t smallest_size = UINT64_MAX;
    int marked = 0;
    uint64_t marked_size = 0;
    const vozidu_settings expected[] = {{0, 0, 1}, {0, 0, 2}, {4, 0, 1}, {4, 0, 2}};
    for (int i = 0; i < 4; i++) {
        const std::string& row = run.lines[2 + i];
        SCOPED_TRACE(row);
        std::istringstream fields(row.substr(2));
        std::string c, m, p;
        uint64_t size = 0;
        fields >> c >> m >> p >> size;
        const vozidu_settings& s = expected[i];
        EXPECT_EQ(c + " " + m + " " + p, "-c" + std::to_string(s.context_length) + " -m0 -p" +
                                             std::to_string(s.passes));
        Bytes stream(vozidu_encode_bound(data.size(), &s));
        size_t stream_size = 0;
        ASSERT_EQ(vozidu_encode(&s, data.data(), data.size(), stream.data(), stream.size(), &stream_size), VOZIDU_OK);
        EXPECT_EQ(size, stream_size);
        if (row[0] == '*') {
            marked++;
            marked_size = size;
        }
        if (size < smallest_size) {
            smallest_size = size;
            smallest_name = c + " " + m + " " + p;
        }
    }
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(marked_size, smallest_size);
    EXPECT_EQ(run.lines[6].rfind("Recommended: smallest " + smallest_name + " (" + std::to_string(smallest_size) +
                                     " bytes); fastest within 1% of it ",
                                 0),
              0u)
        << run.lines[6];
}

TEST(BenchTool, RefusesBadCommandLines) {
    const struct {
        const char* args;
        int exit_code;
    } cases[] = {
        {"", 2},           {"-c7 x", 2},  {"-c3-1 x", 2}, {"-m1- x", 2}, {"-p0 x", 2},
        {"-c1,,2 x", 2},   {"-r0 x", 2},  {"-x x", 2},    {"-c", 2},     {"/nonexistent/input", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(run_bench(c.args).exit_code, c.exit_code);
    }
}

}  // namespace
