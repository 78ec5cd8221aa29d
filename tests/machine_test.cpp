// The limits of control groups, read from made-up files: the parsers of
// each file, the walk from a process's group up to the top of its
// hierarchy, v2 and v1 side by side, and files cut or garbled.
#include "common/machine.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using vozidu::CgroupLimits;

constexpr uint64_t GiB = uint64_t{1} << 30;

TEST(Machine, LimitFilesParse) {
    const struct {
        const char* text;
        uint64_t bytes;
    } memory[] = {
        {"max\n", 0},
        {"1073741824\n", GiB},
        {"  536870912 ", GiB / 2},
        {"9223372036854771712\n", 9223372036854771712u},  // v1's "no limit"
        {"18446744073709551616", 0},                       // past 64 bits
        {"", 0},
        {"-1", 0},
        {"12k", 0},
        {"1 2", 0},
    };
    for (const auto& c : memory) EXPECT_EQ(vozidu::parse_memory_limit(c.text), c.bytes) << c.text;

    const struct {
        const char* text;
        unsigned processors;
    } cpu[] = {
        {"max 100000\n", 0},
        {"100000 100000\n", 1},
        {"150000 100000\n", 2},  // rounded up
        {"50000 100000", 1},
        {"1600000 100000", 16},
        {"0 100000", 0},
        {"100000 0", 0},
        {"100000", 0},
        {"", 0},
        {"x 100000", 0},
    };
    for (const auto& c : cpu) EXPECT_EQ(vozidu::parse_cpu_max(c.text), c.processors) << c.text;

    EXPECT_EQ(vozidu::parse_cpu_quota("-1\n", "100000\n"), 0u);
    EXPECT_EQ(vozidu::parse_cpu_quota("250000\n", "100000\n"), 3u);
    EXPECT_EQ(vozidu::parse_cpu_quota("250000\n", "\n"), 0u);
}

// A made-up file system: path -> contents; a path not in it cannot be read.
using Files = std::map<std::string, std::string>;

bool read_from(void* context, const std::string& path, std::string* text) {
    const Files& files = *static_cast<const Files*>(context);
    const auto found = files.find(path);
    if (found == files.end()) return false;
    *text = found->second;
    return true;
}

CgroupLimits limits_of(const Files& files) { return vozidu::cgroup_limits(read_from, const_cast<Files*>(&files)); }

const char* const V2_MOUNTS =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

// The lowest limit on the way up counts, whichever group sets it; a group
// without the files, or with "max", sets none.
TEST(Machine, CgroupV2LowestLimitOnTheWayUp) {
    Files files = {
        {"/proc/self/cgroup", "0::/user.slice/user-1000.slice/app.scope\n"},
        {"/proc/self/mountinfo", V2_MOUNTS},
        {"/sys/fs/cgroup/user.slice/user-1000.slice/app.scope/memory.max", "max\n"},
        {"/sys/fs/cgroup/user.slice/user-1000.slice/app.scope/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/user.slice/user-1000.slice/memory.max", "4294967296\n"},
        {"/sys/fs/cgroup/user.slice/memory.max", "8589934592\n"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "250000 100000\n"},
    };
    CgroupLimits limits = limits_of(files);
    EXPECT_EQ(limits.memory, 4 * GiB);
    EXPECT_EQ(limits.processors, 3u);

    files["/sys/fs/cgroup/user.slice/user-1000.slice/app.scope/cpu.max"] = "100000 100000\n";
    files["/sys/fs/cgroup/user.slice/memory.max"] = "1073741824\n";
    limits = limits_of(files);
    EXPECT_EQ(limits.memory, GiB);
    EXPECT_EQ(limits.processors, 1u);

    // The top group of a container, the process's own: "0::/".
    const Files container = {
        {"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", V2_MOUNTS},
        {"/sys/fs/cgroup/memory.max", "536870912\n"},
        {"/sys/fs/cgroup/cpu.max", "200000 100000\n"},
    };
    limits = limits_of(container);
    EXPECT_EQ(limits.memory, GiB / 2);
    EXPECT_EQ(limits.processors, 2u);
}

// A mount that shows part of the hierarchy (its root field); a group
// outside a cgroup namespace's top, as the namespace shows it ("/.."):
// read at the mount's top. A mount point with a blank comes escaped.
TEST(Machine, CgroupV2MountShowingPartOfTheHierarchy) {
    Files files = {
        {"/proc/self/cgroup", "0::/docker/abc/job\n"},
        {"/proc/self/mountinfo", "30 25 0:26 /docker/abc /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/my cgroup/job/memory.max", "2147483648\n"},
        {"/sys/fs/my cgroup/cpu.max", "400000 100000\n"},
        // Above the mount's root: not shown by the mount, so never read.
        {"/sys/fs/my cgroup/docker/abc/job/memory.max", "1\n"},
    };
    CgroupLimits limits = limits_of(files);
    EXPECT_EQ(limits.memory, 2 * GiB);
    EXPECT_EQ(limits.processors, 4u);

    // Outside the namespace's top: read there.
    files["/proc/self/cgroup"] = "0::/../other\n";
    files["/proc/self/mountinfo"] = "30 25 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n";
    limits = limits_of(files);
    EXPECT_EQ(limits.memory, 0u);
    EXPECT_EQ(limits.processors, 4u);
    // A group the mount does not show is not read.
    files["/proc/self/cgroup"] = "0::/elsewhere\n";
    files["/proc/self/mountinfo"] = "30 25 0:26 /docker/abc /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n";
    limits = limits_of(files);
    EXPECT_EQ(limits.processors, 0u);
}

// v1: each controller in its own hierarchy, found by the controller lists
// of both files; v1's "no limit" is a huge number, v2 beside it has no
// controllers here.
TEST(Machine, CgroupV1Hierarchies) {
    const Files files = {
        {"/proc/self/cgroup",
         "9:name=systemd:/\n4:memory:/jobs/j1\n3:cpu,cpuacct:/jobs\n2:cpuset:/\n0::/\n"},
        {"/proc/self/mountinfo",
         "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
         "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
         "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
         "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/memory/jobs/j1/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "3221225472\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/jobs/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/jobs/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
    };
    const CgroupLimits limits = limits_of(files);
    EXPECT_EQ(limits.memory, 3 * GiB);
    EXPECT_EQ(limits.processors, 2u);
}

// Files that cannot be read, or whose text is cut anywhere or garbled,
// set no limit or the limits they still show, and never fail.
TEST(Machine, CutAndGarbledFiles) {
    EXPECT_EQ(limits_of(Files{}).memory, 0u);
    const std::string groups = "4:memory:/jobs/j1\n0::/a/b\n";
    const std::string mounts = std::string(V2_MOUNTS) + "40 36 0:36 / /m rw - cgroup cgroup rw,memory\n";
    Files files = {
        {"/sys/fs/cgroup/a/b/memory.max", "1073741824\n"},
        {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"},
        {"/m/jobs/memory.limit_in_bytes", "2147483648\n"},
    };
    for (size_t cut = 0; cut <= groups.size(); cut++) {
        files["/proc/self/cgroup"] = groups.substr(0, cut);
        for (size_t mount_cut = 0; mount_cut <= mounts.size(); mount_cut += 7) {
            files["/proc/self/mountinfo"] = mounts.substr(0, mount_cut);
            const CgroupLimits limits = limits_of(files);
            EXPECT_TRUE(limits.memory == 0 || limits.memory == GiB || limits.memory == 2 * GiB);
            EXPECT_TRUE(limits.processors == 0 || limits.processors == 3);
        }
    }
    files["/proc/self/cgroup"] = groups;
    files["/proc/self/mountinfo"] = mounts;
    EXPECT_EQ(limits_of(files).memory, GiB);
    EXPECT_EQ(limits_of(files).processors, 3u);
    // Every byte value in every place of both files.
    for (size_t i = 0; i < groups.size() + mounts.size(); i++) {
        for (const char value : {'\0', '\n', ' ', ':', '-', '/', '\\', '\xFF'}) {
            Files garbled = files;
            std::string& text = i < groups.size() ? garbled["/proc/self/cgroup"] : garbled["/proc/self/mountinfo"];
            text[i < groups.size() ? i : i - groups.size()] = value;
            const CgroupLimits limits = limits_of(garbled);
            EXPECT_TRUE(limits.memory == 0 || limits.memory == GiB || limits.memory == 2 * GiB);
            EXPECT_TRUE(limits.processors == 0 || limits.processors == 3);
        }
    }
}

// The real machine: some processors, some memory.
TEST(Machine, ThisMachine) {
    EXPECT_GE(vozidu::usable_processors(), 1u);
    EXPECT_GT(vozidu::usable_memory(), uint64_t{1} << 20);
}

}  // namespace
