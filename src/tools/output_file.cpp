#include "tools/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace vozidu::tools {

namespace {

// ---- Removing a named temporary file when a signal ends the program

// The signals that end the program with the hidden name removed.
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The handler may only read plain memory, so the name is copied into a
// fixed buffer and `cleanup_armed` is set only once the copy is whole.
// Removing a name that has just been renamed or removed does no harm.
char cleanup_path[PATH_MAX + 64];
volatile std::sig_atomic_t cleanup_armed = 0;
bool handlers_installed = false;

extern "C" void remove_temp_and_die(int signal_number) {
    // unlink, signal and raise are safe to call in a signal handler.
    if (cleanup_armed) unlink(cleanup_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Installs the handler for SIGINT, SIGTERM and SIGHUP, once, when the
// first output is made. A signal that was ignored when the program started
// (a background job's interrupt, a hangup under nohup) stays ignored.
void install_handlers() {
    if (handlers_installed) return;
    handlers_installed = true;
    for (const int signal_number : CLEANUP_SIGNALS) {
        struct sigaction old_action;
        if (sigaction(signal_number, nullptr, &old_action) != 0 || old_action.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = remove_temp_and_die;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

// Holds the signals of CLEANUP_SIGNALS while it lives: one that comes
// meanwhile is delivered when it ends. A step taken under it (a name made
// and armed, a name linked and renamed away, a copy) is taken whole as far
// as the handler, or the signal's default action, can see. It holds them
// in the calling thread only: the programs make and commit their outputs
// while no other thread runs (output_create).
struct SignalHold {
    sigset_t old_mask;
    SignalHold() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal_number : CLEANUP_SIGNALS) sigaddset(&held, signal_number);
        pthread_sigmask(SIG_BLOCK, &held, &old_mask);
    }
    ~SignalHold() { pthread_sigmask(SIG_SETMASK, &old_mask, nullptr); }
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;
};

// Names that do not fit are not armed: such a file would be left behind.
// The handlers are installed already (output_create).
void arm_cleanup(const std::string& path) {
    if (path.size() >= sizeof cleanup_path) return;
    cleanup_armed = 0;
    std::memcpy(cleanup_path, path.c_str(), path.size() + 1);
    cleanup_armed = 1;
}

void disarm_cleanup() { cleanup_armed = 0; }

// ---- Names

// The folder of `path` ("." for a bare name) and its last part.
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A hidden name beside `path` with `tail` after it: ".NAME" and the tail,
// the name shortened where the whole would pass the longest name a folder
// takes (255 bytes), so that an output name of any valid length has one.
std::string hidden_name(const std::string& path, const std::string& tail) {
    constexpr size_t NAME_LIMIT = 255;
    std::string name = name_of(path);
    const size_t room = NAME_LIMIT - 1 - tail.size();
    if (name.size() > room) name.resize(room);
    const std::string folder = folder_of(path);
    return (folder == "/" ? "/" : folder + "/") + "." + name + tail;
}

// Six letters that make a name unique with high likelihood; a clash is
// seen (EEXIST) and tried again.
std::string random_tail() {
    static unsigned long long state = 0;
    if (state == 0) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        state = (static_cast<unsigned long long>(now.tv_nsec) << 20) ^ static_cast<unsigned long long>(getpid()) ^
                static_cast<unsigned long long>(now.tv_sec);
    }
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string tail = ".";
    for (int i = 0; i < 6; i++) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        tail += letters[(state >> 33) % (sizeof letters - 1)];
    }
    return tail;
}

// ---- Unnamed files

// Whether an O_TMPFILE file can be given a name: linkat needs its
// /proc/self/fd entry.
bool can_link_unnamed() {
    static const int answer = access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
    return answer == 1;
}

// An unnamed file in `folder`, open with `flags` (O_WRONLY or O_RDWR), or
// -1 with errno set (EOPNOTSUPP, EISDIR or EINVAL where the file system or
// kernel has no unnamed files).
int open_unnamed(const std::string& folder, int flags) {
    if (!can_link_unnamed()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return open(folder.c_str(), O_TMPFILE | flags | O_CLOEXEC, 0600);
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A fresh file named `pattern` with its trailing XXXXXX made unique,
// readable and writable by the owner only. Returns its descriptor with its
// name in *path, or -1 with errno set.
int make_named(const std::string& pattern, std::string* path) {
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd >= 0) path->assign(buffer.data());
    return fd;
}

// A scratch descriptor under TMPDIR, open for reading and writing and
// already without a name, or -1 with errno set.
int open_scratch() {
    const std::string folder = scratch_folder();
    int fd = open_unnamed(folder, O_RDWR);
    if (fd >= 0) return fd;
    std::string path;
    fd = make_named(folder + "/vozidu.XXXXXX", &path);
    if (fd >= 0) unlink(path.c_str());
    return fd;
}

// The errors of a folder that takes no new file from this user.
bool refused_access(int error) { return error == EACCES || error == EPERM; }

// ---- Committing

// Gives the open file `fd` the owner and permission bits of `status`.
int apply_owner_and_mode(int fd, const OutputStatus& status) {
    mode_t mode = status.mode & 07777;
    struct stat now;
    if (fstat(fd, &now) != 0) return errno;
    if ((now.st_uid != status.owner || now.st_gid != status.group) && fchown(fd, status.owner, status.group) != 0) {
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    return fchmod(fd, mode) == 0 ? 0 : errno;
}

int apply_times(int fd, const OutputStatus& status) {
    if (!status.times) return 0;
    const struct timespec times[2] = {status.access, status.modified};
    return futimens(fd, times) == 0 ? 0 : errno;
}

// Forces the folder's entries to the disk, so that the new name survives a
// crash. File systems that cannot sync a folder say EINVAL; theirs is
// already as durable as it gets.
int sync_folder(const std::string& path) {
    const int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    close(fd);
    return error;
}

// Gives the unnamed file `fd` the name `path`. Without `replace` linkat
// keeps a file that exists there (EEXIST); with it the file is linked to a
// fresh hidden name and renamed over the output, which replaces it in one
// step (and splits it from the output's other hard links, which keep the
// old file). The signals are held from the link to the rename, so only a
// kill in between leaves that hidden name.
int link_unnamed(int fd, const std::string& path, bool replace) {
    const std::string source = descriptor_path(fd);
    if (!replace) {
        return linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string temp = hidden_name(path, random_tail());
        const SignalHold hold;
        if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        const int error = std::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
        if (error != 0) unlink(temp.c_str());
        return error;
    }
    return EEXIST;
}

// Moves the complete named file to its name. link() refuses to replace an
// existing file, which keeps one that appeared after the caller looked; on
// file systems without hard links a plain rename has to do.
int move_named(const std::string& temp_path, const std::string& path, bool replace) {
    if (!replace) {
        if (link(temp_path.c_str(), path.c_str()) == 0) {
            unlink(temp_path.c_str());
            return 0;
        }
        if (errno == EEXIST) return EEXIST;
        if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EXDEV) return errno;
    }
    return std::rename(temp_path.c_str(), path.c_str()) == 0 ? 0 : errno;
}

// Writes all of buffer[0..size) to `fd`. Returns 0 or the errno.
int write_all(int fd, const char* buffer, size_t size) {
    while (size > 0) {
        const ssize_t done = write(fd, buffer, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        buffer += done;
        size -= static_cast<size_t>(done);
    }
    return 0;
}

// Copies all of `from`, from where it stands, to where `to` stands.
// Returns 0 or the errno of the first failure.
int copy_contents(int from, int to) {
    std::vector<char> buffer(size_t{1} << 18);
    for (;;) {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return 0;
        const int error = write_all(to, buffer.data(), static_cast<size_t>(got));
        if (error != 0) return error;
    }
}

// Gives the file `fd`, now `old_size` bytes long, the disk space of `size`
// bytes before a byte of it is written, so that a full disk fails here and
// leaves the old contents. fallocate reserves the space without changing
// the size; on a file system without it, posix_fallocate writes the space
// out (zero bytes past the end, where there are no contents to lose), and
// a failure cuts them off again.
int reserve_space(int fd, off_t size, off_t old_size) {
    if (size == 0) return 0;
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    const int error = posix_fallocate(fd, 0, size);  // the error itself, not errno
    if (error != 0 && ftruncate(fd, old_size) != 0) return errno;
    return error;
}

// Copies the whole of `from` into the existing output file, over its old
// contents. The output keeps its inode, so its other names see the new
// contents. It is written only while its name still holds the file that
// open_copy_over found there, and only once its new size is reserved; the
// copy runs with the signals held, so that only a kill leaves it half
// written.
// Returns 0 or the errno of the first failure (EEXIST for another file
// under the name).
int copy_into(int from, const OutputFile& output, const OutputStatus& status, bool durable) {
    struct stat scratch;
    if (fstat(from, &scratch) != 0) return errno;
    if (lseek(from, 0, SEEK_SET) != 0) return errno;
    // Not emptied on opening: the old contents stay until the space is known.
    const int to = open(output.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (to < 0) return errno;
    struct stat old;
    int error = fstat(to, &old) == 0 ? 0 : errno;
    if (error == 0 && (old.st_dev != output.device || old.st_ino != output.inode)) error = EEXIST;
    if (error == 0) error = reserve_space(to, scratch.st_size, old.st_size);
    if (error == 0) {
        const SignalHold hold;
        error = copy_contents(from, to);
        if (error == 0 && ftruncate(to, scratch.st_size) != 0) error = errno;
    }
    // The file is someone's existing one: it keeps its owner and bits, and
    // takes the times where the system allows it.
    if (error == 0) apply_times(to, status);
    if (error == 0 && durable && fsync(to) != 0) error = errno;
    if (close(to) != 0 && error == 0) error = errno;
    return error;
}

// Opens the way of an output that is copied into at the end, after the
// test that the output itself, a regular file, can be written.
int open_copy_over(const std::string& path, OutputFile* output) {
    const int test = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (test < 0) return errno;
    struct stat found;
    int error = fstat(test, &found) == 0 ? 0 : errno;
    close(test);
    if (error == 0 && !S_ISREG(found.st_mode)) error = EINVAL;
    if (error != 0) return error;
    output->device = found.st_dev;
    output->inode = found.st_ino;
    const int fd = open_scratch();
    if (fd < 0) {
        output->scratch_failed = true;
        return errno;
    }
    output->file = fdopen(fd, "w+b");
    if (output->file == nullptr) {
        error = errno;
        close(fd);
        return error;
    }
    output->way = OutputWay::copy_over;
    return 0;
}

}  // namespace

OutputStatus status_of(const struct stat& source, bool with_times) {
    OutputStatus status;
    status.mode = source.st_mode & 07777;
    status.owner = source.st_uid;
    status.group = source.st_gid;
    status.times = with_times;
    status.access = source.st_atim;
    status.modified = source.st_mtim;
    return status;
}

int output_create(const std::string& path, LinkedOutput linked, OutputFile* output) {
    *output = OutputFile{};
    output->path = path;
    // The handlers come before anything they would have to remove.
    install_handlers();
    struct stat existing;
    const bool exists = lstat(path.c_str(), &existing) == 0;
    // A rename splits a file from its other names; where they are to see
    // the result, it is copied in.
    if (linked == LinkedOutput::write_into && exists && S_ISREG(existing.st_mode) && existing.st_nlink > 1) {
        return open_copy_over(path, output);
    }

    const std::string folder = folder_of(path);
    int fd = open_unnamed(folder, O_WRONLY);
    int error = fd < 0 ? errno : 0;
    OutputWay way = OutputWay::unnamed;
    if (fd < 0 && !refused_access(error)) {
        // No unnamed files here: a hidden name in the same folder, so that
        // the rename stays within one file system. It is armed for removal
        // before a signal can see it.
        const SignalHold hold;
        fd = make_named(hidden_name(path, ".XXXXXX"), &output->temp_path);
        error = fd < 0 ? errno : 0;
        if (fd >= 0) arm_cleanup(output->temp_path);
        way = OutputWay::named;
    }
    if (fd < 0) {
        output->temp_path.clear();
        if (refused_access(error) && exists && S_ISREG(existing.st_mode)) return open_copy_over(path, output);
        return error;
    }
    output->file = fdopen(fd, "wb");
    if (output->file == nullptr) {
        error = errno;
        close(fd);
        if (way == OutputWay::named) unlink(output->temp_path.c_str());
        disarm_cleanup();
        output->temp_path.clear();
        return error;
    }
    output->way = way;
    return 0;
}

int output_commit(OutputFile* output, const OutputStatus& status, bool replace, bool durable) {
    // Everything is flushed before the times are set, so that no later
    // write changes them.
    int error = std::fflush(output->file) == 0 ? 0 : errno;
    const int fd = fileno(output->file);
    if (output->way == OutputWay::copy_over) {
        if (error == 0 && !replace) error = EEXIST;
        if (error == 0) error = copy_into(fd, *output, status, durable);
    } else {
        if (error == 0) error = apply_owner_and_mode(fd, status);
        if (error == 0) error = apply_times(fd, status);
        if (error == 0 && durable && fsync(fd) != 0) error = errno;
        if (error == 0) {
            error = output->way == OutputWay::unnamed ? link_unnamed(fd, output->path, replace)
                                                      : move_named(output->temp_path, output->path, replace);
        }
        if (error == 0 && durable) error = sync_folder(output->path);
    }
    if (std::fclose(output->file) != 0 && error == 0) error = errno;
    output->file = nullptr;
    if (output->way == OutputWay::named) {
        if (error != 0) unlink(output->temp_path.c_str());
        disarm_cleanup();
        output->temp_path.clear();
    }
    return error;
}

void output_discard(OutputFile* output) {
    if (output->file != nullptr) std::fclose(output->file);
    output->file = nullptr;
    if (output->way == OutputWay::named) {
        unlink(output->temp_path.c_str());
        disarm_cleanup();
        output->temp_path.clear();
    }
}

std::string scratch_folder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

bool names_file(const std::string& path, const struct stat& file) {
    struct stat named;
    return stat(path.c_str(), &named) == 0 && named.st_dev == file.st_dev && named.st_ino == file.st_ino;
}

std::FILE* scratch_file(int* error) {
    const int fd = open_scratch();
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "w+b");
    if (file == nullptr) {
        *error = errno;
        close(fd);
    }
    return file;
}

}  // namespace vozidu::tools
