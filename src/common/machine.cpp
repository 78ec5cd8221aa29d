#include "common/machine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__unix__)
#include <unistd.h>
#endif

namespace vozidu {

namespace {

// The files read here are a few KiB at most; anything past this is no
// file of the kind looked for.
constexpr size_t MAX_TEXT = size_t{1} << 20;

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The decimal number that is all of `text`; false for anything else,
// an empty text and a value past 64 bits included.
bool parse_decimal(std::string_view text, uint64_t* value) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// The next line of *text (without its newline), taken off its front.
std::string_view take_line(std::string_view* text) {
    const size_t end = text->find('\n');
    const std::string_view line = text->substr(0, end);
    text->remove_prefix(end == std::string_view::npos ? text->size() : end + 1);
    return line;
}

// The next word of *line up to `separator`, taken off its front.
std::string_view take_word(std::string_view* line, char separator = ' ') {
    const size_t end = line->find(separator);
    const std::string_view word = line->substr(0, end);
    line->remove_prefix(end == std::string_view::npos ? line->size() : end + 1);
    return word;
}

// Whether the comma-separated `list` holds `name`.
bool list_holds(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        if (take_word(&list, ',') == name) return true;
    }
    return false;
}

// A path of mountinfo, whose blanks, tabs, newlines and backslashes are
// written as three octal digits after a backslash.
std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The process's group in the hierarchy of `controller` ("" for v2's single
// hierarchy), from the text of /proc/self/cgroup: lines of
// "ID:CONTROLLERS:PATH", v2's being "0::PATH".
bool group_path(std::string_view groups, std::string_view controller, std::string_view* path) {
    while (!groups.empty()) {
        std::string_view line = take_line(&groups);
        const std::string_view id = take_word(&line, ':');
        const std::string_view controllers = take_word(&line, ':');
        const bool found = controller.empty() ? id == "0" && controllers.empty() : list_holds(controllers, controller);
        if (found && !line.empty() && line.front() == '/') {
            *path = line;
            return true;
        }
    }
    return false;
}

// Whether `path` is `root` or lies below it.
bool lies_below(std::string_view path, std::string_view root) {
    if (root == "/") return true;
    return path.substr(0, root.size()) == root && (path.size() == root.size() || path[root.size()] == '/');
}

// Where the hierarchy of `controller` ("" for v2) shows the group at `path`,
// from the text of /proc/self/mountinfo: lines of "ID PARENT DEVICE ROOT
// MOUNT-POINT OPTIONS [FIELDS...] - TYPE SOURCE SUPER-OPTIONS". The mount
// shows the part of the hierarchy below its ROOT; *below is what of the path
// lies under that.
bool group_mount(std::string_view mounts, std::string_view controller, std::string_view path,
                 std::string* mount_point, std::string_view* below) {
    while (!mounts.empty()) {
        std::string_view line = take_line(&mounts);
        const size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        std::string_view tail = line.substr(dash + 3);
        line = line.substr(0, dash);
        for (int i = 0; i < 3; i++) take_word(&line);
        const std::string root = unescape(take_word(&line));
        const std::string_view point = take_word(&line);
        const std::string_view type = take_word(&tail);
        take_word(&tail);  // the source
        const std::string_view options = take_word(&tail);
        const bool found = controller.empty() ? type == "cgroup2" : type == "cgroup" && list_holds(options, controller);
        if (!found || point.empty() || !lies_below(path, root)) continue;
        *mount_point = unescape(point);
        *below = root == "/" ? path : path.substr(root.size());
        return true;
    }
    return false;
}

// Calls visit(folder) for the process's group in the hierarchy of
// `controller` ("" for v2) and for each group above it up to the top the
// mount shows, which holds them all.
template <typename Visit>
void for_each_group(std::string_view groups, std::string_view mounts, std::string_view controller, Visit visit) {
    std::string_view path;
    std::string mount_point;
    std::string_view below;
    if (!group_path(groups, controller, &path) || !group_mount(mounts, controller, path, &mount_point, &below)) {
        return;
    }
    // A folder name never holds "..": a group outside the mount's part
    // (a cgroup namespace shows such paths) is read at the mount's top.
    if (below.find("/..") != std::string_view::npos) below = {};
    for (;;) {
        while (!below.empty() && below.back() == '/') below.remove_suffix(1);
        visit(mount_point + std::string(below));
        if (below.empty()) return;
        below = below.substr(0, below.rfind('/'));
    }
}

// Keeps the lower of two limits, 0 being none.
template <typename T>
void lower(T* limit, T value) {
    if (value != 0 && (*limit == 0 || value < *limit)) *limit = value;
}

unsigned quota_processors(uint64_t quota, uint64_t period) {
    if (period == 0 || quota == 0) return 0;
    const uint64_t processors = quota / period + (quota % period != 0);
    return static_cast<unsigned>(std::min<uint64_t>(processors, std::numeric_limits<unsigned>::max()));
}

// The processors in the calling thread's affinity mask; 0 when unknown.
unsigned affinity_processors() {
#if defined(__linux__)
    // A mask longer than the kernel's count of processors is accepted, a
    // shorter one refused with EINVAL: grow it until it fits.
    for (size_t count = 1024; count <= (size_t{1} << 20); count *= 2) {
        cpu_set_t* set = CPU_ALLOC(count);
        if (set == nullptr) return 0;
        const size_t size = CPU_ALLOC_SIZE(count);
        const int got = sched_getaffinity(0, size, set);
        const int error = errno;
        const int processors = got == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got == 0) return static_cast<unsigned>(processors);
        if (error != EINVAL) return 0;
    }
#endif
    return 0;
}

const CgroupLimits& process_cgroup_limits() {
    // Read once: the groups of a process hardly ever change while it runs.
    static const CgroupLimits limits = cgroup_limits(read_file_text, nullptr);
    return limits;
}

}  // namespace

bool read_file_text(void*, const std::string& path, std::string* text) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    text->clear();
    char piece[4096];
    size_t got;
    while (text->size() < MAX_TEXT && (got = std::fread(piece, 1, sizeof piece, f)) > 0) text->append(piece, got);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

uint64_t parse_memory_limit(std::string_view text) {
    uint64_t bytes = 0;
    return parse_decimal(trim(text), &bytes) ? bytes : 0;
}

unsigned parse_cpu_max(std::string_view text) {
    text = trim(text);
    uint64_t quota, period;
    if (!parse_decimal(take_word(&text), &quota) || !parse_decimal(trim(text), &period)) return 0;
    return quota_processors(quota, period);
}

unsigned parse_cpu_quota(std::string_view quota, std::string_view period) {
    uint64_t q, p;
    // A quota of -1 is none, and fails to parse as any other sign would.
    if (!parse_decimal(trim(quota), &q) || !parse_decimal(trim(period), &p)) return 0;
    return quota_processors(q, p);
}

CgroupLimits cgroup_limits(ReadText read, void* context) {
    CgroupLimits limits;
    std::string groups, mounts;
    if (!read(context, "/proc/self/cgroup", &groups) || !read(context, "/proc/self/mountinfo", &mounts)) {
        return limits;
    }
    std::string text, period;
    for_each_group(groups, mounts, "", [&](const std::string& folder) {
        if (read(context, folder + "/memory.max", &text)) lower(&limits.memory, parse_memory_limit(text));
        if (read(context, folder + "/cpu.max", &text)) lower(&limits.processors, parse_cpu_max(text));
    });
    for_each_group(groups, mounts, "memory", [&](const std::string& folder) {
        if (read(context, folder + "/memory.limit_in_bytes", &text)) {
            lower(&limits.memory, parse_memory_limit(text));
        }
    });
    for_each_group(groups, mounts, "cpu", [&](const std::string& folder) {
        if (read(context, folder + "/cpu.cfs_quota_us", &text) && read(context, folder + "/cpu.cfs_period_us", &period)) {
            lower(&limits.processors, parse_cpu_quota(text, period));
        }
    });
    return limits;
}

unsigned usable_processors() {
    unsigned processors = affinity_processors();
    if (processors == 0) processors = std::thread::hardware_concurrency();
    lower(&processors, process_cgroup_limits().processors);
    return std::max(1u, processors);
}

uint64_t usable_memory() {
    uint64_t physical = 0;
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        const uint64_t p = static_cast<uint64_t>(pages), size = static_cast<uint64_t>(page_size);
        physical = p > std::numeric_limits<uint64_t>::max() / size ? std::numeric_limits<uint64_t>::max() : p * size;
    }
#endif
    if (physical == 0) return 0;
    lower(&physical, process_cgroup_limits().memory);
    return physical;
}

}  // namespace vozidu
