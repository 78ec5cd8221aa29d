// What the machine lets this process use: the processors it may run on and
// the memory it may take. The counts come from the scheduler's affinity
// mask, the physical memory, and the limits of the process's control
// groups (cgroup v2 files `cpu.max` and `memory.max`, v1
// `cpu.cfs_quota_us` over `cpu.cfs_period_us` and `memory.limit_in_bytes`),
// the limit of every group from the process's own up to the hierarchy's
// root counting. Nothing here changes a stream: only how many threads run
// and how much memory they take.
//
// The files read are untrusted text: a value that does not parse is no
// limit, never a failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vozidu {

// Reads the whole file at `path` into *text; false when it cannot be read.
// The real file system by default (read_file_text); tests give their own.
using ReadText = bool (*)(void* context, const std::string& path, std::string* text);
bool read_file_text(void* context, const std::string& path, std::string* text);

// The limits of the control groups, 0 where none is set.
struct CgroupLimits {
    uint64_t memory = 0;      // bytes
    unsigned processors = 0;  // the CPU quota over its period, rounded up
};

// The limits of the process's control groups, from /proc/self/cgroup and
// /proc/self/mountinfo and the groups' files as `read` gives them: the
// lowest of every group on the way to the root, in v2 and in every v1
// hierarchy that holds the controller. Files that are missing or do not
// parse set no limit.
CgroupLimits cgroup_limits(ReadText read, void* context);

// The parsers of the files, each over the file's text.
// "max" or a byte count (v2 memory.max, v1 memory.limit_in_bytes); 0 for
// "max" and for what does not parse.
uint64_t parse_memory_limit(std::string_view text);
// v2 cpu.max, "QUOTA PERIOD" or "max PERIOD": the processors the quota
// comes to, rounded up; 0 for "max" and for what does not parse.
unsigned parse_cpu_max(std::string_view text);
// v1: cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us, as parse_cpu_max.
unsigned parse_cpu_quota(std::string_view quota, std::string_view period);

// The processors the calling thread may run on (sched_getaffinity), within
// the control groups' CPU quota; where the mask cannot be had, the
// machine's count (1 when that is unknown too). At least 1. The mask is
// read on every call, so a change of it counts at once; the control
// groups are read once per process.
unsigned usable_processors();

// The memory the process may take: the physical memory, or the control
// groups' limit where that is lower. 0 when the physical memory is unknown.
uint64_t usable_memory();

}  // namespace vozidu
