// The bench program: its table agrees with the library, the best setting is
// marked and recommended, and bad command lines are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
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
    // The four settings listed and vzip's default, in table order.
    std::vector<vozidu_settings> expected = {{0, 0, 1}, {0, 0, 2}, {4, 0, 1}, {4, 0, 2}};
    vozidu_settings d{};
    ASSERT_EQ(vozidu_settings_level_sized(&d, VOZIDU_DEFAULT_LEVEL, 32000), VOZIDU_OK);
    auto key = [](const vozidu_settings& s) { return s.context_length * 100 + s.match_mode * 10 + s.passes; };
    if (std::none_of(expected.begin(), expected.end(), [&](const vozidu_settings& e) { return key(e) == key(d); })) {
        expected.push_back(d);
    }
    std::sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    const size_t rows = expected.size();
    // Title, column heads, the settings, the recommendation.
    ASSERT_GE(run.lines.size(), rows + 3);
    EXPECT_EQ(run.lines[0], path + ": 32000 bytes");
    std::string smallest_name;
    uint64_t smallest_size = UINT64_MAX;
    int marked = 0;
    uint64_t marked_size = 0;
    for (size_t i = 0; i < rows; i++) {
        const std::string& row = run.lines[2 + i];
        SCOPED_TRACE(row);
        std::istringstream fields(row.substr(2));
        std::string c, m, p;
        uint64_t size = 0;
        fields >> c >> m >> p >> size;
        const vozidu_settings& s = expected[i];
        EXPECT_EQ(c + " " + m + " " + p, "-c" + std::to_string(s.context_length) + " -m" +
                                             std::to_string(s.match_mode) + " -p" + std::to_string(s.passes));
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
    const std::string& advice = run.lines[2 + rows];
    EXPECT_EQ(advice.rfind("Recommended: smallest vozidu " + smallest_name + " (vzip ", 0), 0u) << advice;
    EXPECT_NE(advice.find("), " + std::to_string(smallest_size) + " bytes; fastest within 1% of it vozidu "),
              std::string::npos)
        << advice;
}

TEST(BenchTool, RefusesBadCommandLines) {
    const struct {
        const char* args;
        int exit_code;
    } cases[] = {
        {"", 2},           {"-c7 x", 2},  {"-c3-1 x", 2}, {"-m1- x", 2}, {"-p0 x", 2},
        {"-c1,,2 x", 2},   {"-r0 x", 2},  {"-x x", 2},    {"-c", 2},     {"/nonexistent/input", 1},
        {"--threads=x x", 2}, {"--threads=-1 x", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(run_bench(c.args).exit_code, c.exit_code);
    }
}

// One table of a run's output: its title, its rows by setting name and
// the lines after the rows, up to the blank line that ends the table.
struct Table {
    std::string title;
    std::map<std::string, uint64_t> sizes;
    std::map<std::string, std::string> peaks;  // the memory column as printed
    std::string marked;                        // the row marked '*'
    std::vector<std::string> notes;
};

std::vector<Table> parse_tables(const std::vector<std::string>& lines) {
    std::vector<Table> tables;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].empty()) continue;
        Table t;
        t.title = lines[i++];
        i++;  // column heads
        for (; i < lines.size() && !lines[i].empty(); i++) {
            const std::string& line = lines[i];
            if (line.size() > 3 && line.compare(1, 3, " -c") == 0) {
                std::istringstream fields(line.substr(2));
                std::string c, m, p, ratio, bpb, comp, dec, peak;
                uint64_t size = 0;
                fields >> c >> m >> p >> size >> ratio >> bpb >> comp >> dec >> peak;
                const std::string name = c + " " + m + " " + p;
                t.sizes[name] = size;
                t.peaks[name] = peak;
                if (line[0] == '*') t.marked = name;
            } else {
                t.notes.push_back(line);
            }
        }
        tables.push_back(t);
    }
    return tables;
}

uint64_t stream_size(const Bytes& data, const vozidu_settings& s) {
    return vozidu::test::encode_api(s, data).size();
}

bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// The settings of vzip's default level for a file of `size` bytes, as the
// table names them.
std::string default_level_name(uint64_t size) {
    vozidu_settings d{};
    vozidu_settings_level_sized(&d, VOZIDU_DEFAULT_LEVEL, size);
    return "-c" + std::to_string(d.context_length) + " -m" + std::to_string(d.match_mode) + " -p" +
           std::to_string(d.passes);
}

// Files shaped like an archive of sources and of executables: pieces that
// come back far apart, so that a sample of short pieces sees few of the
// repeats the match model finds in the whole file.
Bytes archive_like(bool binary, size_t parts, uint64_t seed) {
    const size_t part_size = 24000;
    std::vector<Bytes> originals;
    for (uint64_t i = 0; i < 4; i++) {
        originals.push_back(binary ? vozidu::test::binary_like(part_size, seed + i)
                                   : vozidu::test::text_like(part_size, seed + i));
    }
    Bytes data;
    vozidu::test::Rng rng{seed};
    for (size_t i = 0; i < parts; i++) {
        // Half the parts are new, half repeat an earlier one with a few changes.
        Bytes part = i % 2 == 0 ? (binary ? vozidu::test::binary_like(part_size, seed + 100 + i)
                                          : vozidu::test::text_like(part_size, seed + 100 + i))
                                : originals[vozidu::test::rng_below(rng, 4)];
        for (int edit = 0; edit < 20; edit++) {
            part[vozidu::test::rng_below(rng, part_size)] = static_cast<uint8_t>(rng_next(rng));
        }
        data.insert(data.end(), part.begin(), part.end());
    }
    return data;
}

// The sizes of all 84 settings on `data`, on two threads.
std::map<std::string, uint64_t> every_size(const Bytes& data) {
    std::vector<vozidu_settings> all;
    for (int c = 0; c <= 6; c++) {
        for (int m = 0; m <= 5; m++) {
            for (int p = 1; p <= 2; p++) all.push_back(vozidu_settings{c, m, p});
        }
    }
    std::vector<uint64_t> sizes(all.size());
    auto code = [&](size_t first) {
        for (size_t i = first; i < all.size(); i += 2) sizes[i] = stream_size(data, all[i]);
    };
    std::thread other(code, 1);
    code(0);
    other.join();
    std::map<std::string, uint64_t> by_name;
    for (size_t i = 0; i < all.size(); i++) {
        by_name["-c" + std::to_string(all[i].context_length) + " -m" + std::to_string(all[i].match_mode) + " -p" +
                std::to_string(all[i].passes)] = sizes[i];
    }
    return by_name;
}

// Without lists the program searches: every setting on a small file, and
// on a larger one every context length and match mode with one pass, then
// two passes for the smallest few. Every size is the library's, the
// smallest is within 0.5% of the smallest of all 84 settings, and vzip's
// default for the file's size is compared with.
TEST(BenchTool, SearchFindsTheSmallestAndComparesWithTheDefault) {
    const vozidu::test::TempDir dir;
    struct Case {
        const char* name;
        Bytes data;
        bool every_setting;
    };
    const Case cases[] = {
        {"small", vozidu::test::text_like(20000, 7), true},
        {"archive", archive_like(false, 6, 30), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        vozidu::test::write_file(path, c.data);
        const BenchRun run = run_bench("--jobs=2 " + path);
        ASSERT_EQ(run.exit_code, 0);
        const std::vector<Table> tables = parse_tables(run.lines);
        ASSERT_EQ(tables.size(), 1u);
        const Table& t = tables[0];
        EXPECT_EQ(t.title, path + ": " + std::to_string(c.data.size()) + " bytes");
        const std::map<std::string, uint64_t> all = every_size(c.data);
        uint64_t best = UINT64_MAX;
        for (const auto& [name, size] : all) best = std::min(best, size);
        for (int context = 0; context <= 6; context++) {
            for (int mode = 0; mode <= 5; mode++) {
                const std::string one_pass = "-c" + std::to_string(context) + " -m" + std::to_string(mode) + " -p1";
                EXPECT_EQ(t.sizes.count(one_pass), 1u) << one_pass;
            }
        }
        if (c.every_setting) {
            EXPECT_EQ(t.sizes.size(), 84u);
        } else {
            EXPECT_LE(t.sizes.size(), 42u + 4u + 1u);  // one pass, two for the best four, the default
        }
        EXPECT_TRUE(has_prefix(t.notes, "Searched " + std::to_string(t.sizes.size()) + " of the 84 settings"));
        for (const auto& [name, size] : t.sizes) EXPECT_EQ(size, all.at(name)) << name;
        EXPECT_LE(static_cast<double>(t.sizes.at(t.marked)), static_cast<double>(best) * 1.005);
        const std::string default_name = default_level_name(c.data.size());
        ASSERT_EQ(t.sizes.count(default_name), 1u);
        EXPECT_TRUE(has_prefix(t.notes, "Against vzip's default -" + std::to_string(VOZIDU_DEFAULT_LEVEL) +
                                            " (vozidu " + default_name + ", " +
                                            std::to_string(t.sizes.at(default_name)) + " bytes): the smallest is "));
    }
}

// On a file larger than the sample the advice comes from the whole file:
// the smallest setting it recommends is the smallest of all 84 there.
TEST(BenchTool, AdviceOnASampledFileIsTheWholeFilesBest) {
    const vozidu::test::TempDir dir;
    for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "text");
        const std::string path = dir.file(binary ? "binary" : "text");
        const Bytes data = archive_like(binary, 10, binary ? 40 : 20);
        vozidu::test::write_file(path, data);
        const std::vector<Table> tables = parse_tables(run_bench("--sample=32K " + path).lines);
        ASSERT_EQ(tables.size(), 2u);
        const Table& whole = tables[1];
        EXPECT_EQ(whole.title.rfind(path + ": the whole file, " + std::to_string(data.size()) + " bytes", 0), 0u);
        const std::string advice = "Recommended: smallest vozidu " + whole.marked + " (vzip ";
        ASSERT_TRUE(has_prefix(whole.notes, advice)) << whole.marked;

        const std::map<std::string, uint64_t> all = every_size(data);
        uint64_t best = UINT64_MAX;
        std::string best_name;
        for (const auto& [name, size] : all) {
            if (size < best) {
                best = size;
                best_name = name;
            }
        }
        EXPECT_EQ(whole.sizes.at(whole.marked), all.at(whole.marked));
        EXPECT_EQ(all.at(whole.marked), best) << "smallest: " << best_name;
    }
}

// A file larger than the sample is measured on eight pieces spread over it,
// the first at the start and the last at the end; --full measures it all.
TEST(BenchTool, SamplesLargeFilesUnlessFull) {
    const vozidu::test::TempDir dir;
    const std::string path = dir.file("large");
    Bytes data = vozidu::test::text_like(150000, 8);
    const Bytes noise = vozidu::test::random_bytes(150000, 9);
    data.insert(data.end(), noise.begin(), noise.end());
    vozidu::test::write_file(path, data);
    const vozidu_settings s{4, 0, 1};

    Bytes sample;
    const size_t piece = 65536 / 8;
    for (size_t i = 0; i < 8; i++) {
        const size_t offset = (data.size() - piece) * i / 7;
        sample.insert(sample.end(), data.begin() + offset, data.begin() + offset + piece);
    }
    // The sample's table, then the whole file's, which only measures the
    // settings listed (and vzip's default).
    const std::vector<Table> sampled = parse_tables(run_bench("--sample=64K -c4 -m0 -p1 " + path).lines);
    ASSERT_EQ(sampled.size(), 2u);
    EXPECT_EQ(sampled[0].title,
              path + ": 300000 bytes, measured on a sample of 65536 bytes from 8 places (--full for all of it)");
    EXPECT_EQ(sampled[0].sizes.at("-c4 -m0 -p1"), stream_size(sample, s));
    EXPECT_EQ(sampled[1].sizes.size(), sampled[0].sizes.size());
    EXPECT_EQ(sampled[1].sizes.at("-c4 -m0 -p1"), stream_size(data, s));

    const std::vector<Table> full = parse_tables(run_bench("--sample=64K --full -c4 -m0 -p1 " + path).lines);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].title, path + ": 300000 bytes");
    EXPECT_EQ(full[0].sizes.at("-c4 -m0 -p1"), stream_size(data, s));
}

// More threads change the speed and the memory, never a size: the file is
// long enough for the encoder to use them.
TEST(BenchTool, ThreadsKeepEverySize) {
    const vozidu::test::TempDir dir;
    const std::string path = dir.file("long");
    vozidu::test::write_file(path, vozidu::test::text_like(1500000, 12));
    const std::string lists = "--full -c4 -m0,1 -p1 ";
    const std::vector<Table> one = parse_tables(run_bench(lists + path).lines);
    const std::vector<Table> three = parse_tables(run_bench(lists + "--threads=3 " + path).lines);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ(three[0].sizes, one[0].sizes);
    EXPECT_EQ(three[0].sizes.at("-c4 -m1 -p1"), stream_size(vozidu::test::text_like(1500000, 12), {4, 1, 1}));
}

// Lists without the default still compare with it: it is measured too.
// Each setting's memory is its own: the match model's window and trees
// come on top of the tables of -m0.
TEST(BenchTool, MeasuresTheDefaultAndEachSettingsMemory) {
    const vozidu::test::TempDir dir;
    const std::string path = dir.file("input");
    vozidu::test::write_file(path, vozidu::test::text_like(400000, 10));
    const std::vector<Table> tables = parse_tables(run_bench("-c3 -m0,1 -p1 " + path).lines);
    ASSERT_EQ(tables.size(), 1u);
    const Table& t = tables[0];
    // The two settings listed, and vzip's default unless it is one of them.
    const std::string default_name = default_level_name(400000);
    ASSERT_EQ(t.sizes.size(), default_name == "-c3 -m0 -p1" || default_name == "-c3 -m1 -p1" ? 2u : 3u);
    ASSERT_EQ(t.sizes.count(default_name), 1u);
    if (t.peaks.at("-c3 -m0 -p1") == "-") GTEST_SKIP() << "no memory readings on this system";
    const double plain = std::atof(t.peaks.at("-c3 -m0 -p1").c_str());
    const double matched = std::atof(t.peaks.at("-c3 -m1 -p1").c_str());
    EXPECT_GT(plain, 0.5);
    // One MiB of window and 8 bytes of tree per input byte, much of it touched.
    EXPECT_GT(matched, plain + 3) << plain << " " << matched;
}

// Several files: each has its table, then one for the settings measured on
// all of them, with the sizes added up.
TEST(BenchTool, TotalsCoverTheSettingsOfEveryFile) {
    const vozidu::test::TempDir dir;
    const std::string text = dir.file("text"), noise = dir.file("noise");
    vozidu::test::write_file(text, vozidu::test::text_like(15000, 11));
    vozidu::test::write_file(noise, vozidu::test::random_bytes(5000, 12));
    const std::vector<Table> tables = parse_tables(run_bench(text + " " + noise).lines);
    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(tables[2].title.rfind("All files: ", 0), 0u);
    EXPECT_GE(tables[2].sizes.size(), 7u);
    for (const auto& [name, size] : tables[2].sizes) {
        SCOPED_TRACE(name);
        ASSERT_EQ(tables[0].sizes.count(name) + tables[1].sizes.count(name), 2u);
        EXPECT_EQ(size, tables[0].sizes.at(name) + tables[1].sizes.at(name));
    }
}

// Progress goes to standard error only when it is a terminal.
TEST(BenchTool, ShowsProgressOnlyOnATerminal) {
    const vozidu::test::TempDir dir;
    const std::string path = dir.file("input");
    const std::string errors = dir.file("errors");
    vozidu::test::write_file(path, vozidu::test::text_like(5000, 13));
    // One setting listed, and vzip's default beside it.
    const std::string args = " -c2 -m0 -p1 " + path;
    ASSERT_EQ(std::system((std::string(VOZIDU_BENCH) + args + " >/dev/null 2>" + errors).c_str()), 0);
    EXPECT_TRUE(vozidu::test::read_file(errors).empty());
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) to make a terminal";
    const std::string command =
        "script -qec '" + std::string(VOZIDU_BENCH) + args + " >/dev/null' /dev/null >" + errors;
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Bytes shown = vozidu::test::read_file(errors);
    const std::string text(shown.begin(), shown.end());
    // The one listed and vzip's default for the file's size, in one round,
    // the slower first.
    EXPECT_NE(text.find("/2] -c2 -m0 -p1 " + path + ", about "), std::string::npos) << text;
    EXPECT_NE(text.find("/2] " + default_level_name(5000) + " " + path), std::string::npos) << text;
    EXPECT_NE(text.find("[1/2] "), std::string::npos) << text;
    EXPECT_NE(text.find("[2/2] "), std::string::npos) << text;
    EXPECT_NE(text.find(" s left"), std::string::npos) << text;
}

TEST(BenchTool, HelpAndTheNewOptions) {
    const struct {
        const char* args;
        int exit_code;
    } cases[] = {
        {"--help", 0}, {"-h", 0}, {"--sample=1 x", 2}, {"--sample=2X x", 2}, {"--sample", 2}, {"--bogus x", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const BenchRun run = run_bench(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code);
        // Help goes to standard output; refusals only to standard error.
        EXPECT_EQ(!run.lines.empty() && run.lines[0].rfind("Usage: vozidu-bench", 0) == 0, c.exit_code == 0);
    }
}

}  // namespace
