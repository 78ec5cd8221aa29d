// The four report lines that end a successful run, for fixed counts and a
// fixed elapsed time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cli/report.h"

namespace vozidu {
namespace {

// Checks the text of a run's closing report against exact strings. Byte counts and clock ticks are
// fixed by hand, so no codec runs and no clock is read, and the figures come out the same each
// time. One table covers both directions, empty files, counts past 32 bits and a zero elapsed
// time; the 0 / 0 speed has its own test because its spelling varies.
RunCounters counts(uint64_t in, uint64_t out) {
    RunCounters c;
    c.bytes_in = in;
    c.bytes_out = out;
    return c;
}

TEST(Report, LinesForFixedCountsAndTime) {
    struct Case {
        const char* what;
        Direction direction;
        // 64 bits wide because two cases go past 32: 4294967297 is 2^32 + 1 and would wrap to 1 in
        // a 32-bit count.
        uint64_t in, out;
        // Elapsed seconds are ticks / ticks_per_second, so 1234 at 1000 and 1234000 at 1000000
        // must both print 1.234.
        long long ticks, ticks_per_second;
        const char* count_lines;
        const char* time_lines;
    };
    // Ratio is output / input in both directions, and bpb is 8 times that: 1250000 / 5000000 =
    // 0.25 gives 2 bpb, and decoding it back gives 4 and 32. A Mbyte is 2^20 bytes: 5000000 /
    // 1048576 / 1.234 s = 3.864. Division by zero is expected to print inf, as in 9 / 0 for an
    // empty input.
    const Case cases[] = {
        {"encoding to a quarter", Direction::encode, 5000000, 1250000, 1234, 1000,
         "5000000 Bytes encoded to 1250000 Bytes\nRatio: 0.250000 = 2.000000 bpb\n",
         "Time : 1.234 sec\nSpeed: 3.864 Mbyte/s in, 0.966 Mbyte/s out\n"},
        {"decoding it back", Direction::decode, 1250000, 5000000, 1234, 1000,
         "1250000 Bytes decoded to 5000000 Bytes\nRatio: 4.000000 = 32.000000 bpb\n",
         "Time : 1.234 sec\nSpeed: 0.966 Mbyte/s in, 3.864 Mbyte/s out\n"},
        {"a clock of a million ticks a second", Direction::encode, 5000000, 1250000, 1234000,
         1000000, "5000000 Bytes encoded to 1250000 Bytes\nRatio: 0.250000 = 2.000000 bpb\n",
         "Time : 1.234 sec\nSpeed: 3.864 Mbyte/s in, 0.966 Mbyte/s out\n"},
        {"encoding an empty file", Direction::encode, 0, 9, 10, 1000,
         "0 Bytes encoded to 9 Bytes\nRatio: inf = inf bpb\n",
         "Time : 0.010 sec\nSpeed: 0.000 Mbyte/s in, 0.001 Mbyte/s out\n"},
        {"decoding an empty file", Direction::decode, 265, 0, 1, 1000,
         "265 Bytes decoded to 0 Bytes\nRatio: 0.000000 = 0.000000 bpb\n",
         "Time : 0.001 sec\nSpeed: 0.253 Mbyte/s in, 0.000 Mbyte/s out\n"},
        {"counts of 2^31 and more", Direction::encode, 3000000000u, 2147483648u, 1000, 1000,
         "3000000000 Bytes encoded to 2147483648 Bytes\nRatio: 0.715828 = 5.726623 bpb\n",
         "Time : 1.000 sec\nSpeed: 2861.023 Mbyte/s in, 2048.000 Mbyte/s out\n"},
        {"a count beyond 32 bits", Direction::encode, 5000000000u, 4294967297u, 2000, 1000,
         "5000000000 Bytes encoded to 4294967297 Bytes\nRatio: 0.858993 = 6.871948 bpb\n",
         "Time : 2.000 sec\nSpeed: 2384.186 Mbyte/s in, 2048.000 Mbyte/s out\n"},
        {"a clock that has not moved", Direction::encode, 1000, 20, 0, 1000,
         "1000 Bytes encoded to 20 Bytes\nRatio: 0.020000 = 0.160000 bpb\n",
         "Time : 0.000 sec\nSpeed: inf Mbyte/s in, inf Mbyte/s out\n"},
    };
    for (const Case& c : cases) {
        const RunCounters counters = counts(c.in, c.out);
        EXPECT_EQ(report_count_lines(c.direction, counters), c.count_lines) << c.what;
        // Takes no direction: in and out already follow the counters, so decoding merely swaps the
        // two speeds.
        EXPECT_EQ(report_time_lines(counters, c.ticks, c.ticks_per_second), c.time_lines) << c.what;
    }
}

// With no time elapsed and nothing read, the speed in is 0 / 0: not a
// number, spelled as the C library spells it (with or without a sign).
TEST(Report, EmptyInputAndNoElapsedTimeGiveNotANumber) {
    // The 9 output bytes keep the speed out at 9 / 0, which is inf, so just one figure has two
    // accepted spellings.
    const RunCounters counters = counts(0, 9);
    const std::string lines = report_time_lines(counters, 0, 1000);
    const std::string time = "Time : 0.000 sec\n";
    EXPECT_TRUE(lines == time + "Speed: nan Mbyte/s in, inf Mbyte/s out\n" ||
                lines == time + "Speed: -nan Mbyte/s in, inf Mbyte/s out\n")
        << lines;
}

}  // namespace
}  // namespace vozidu
