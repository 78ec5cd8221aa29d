#include "vzip/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vzip {

namespace {

// The temporary file to remove if a signal ends the program. The handler
// may only read plain memory, so the name is copied into a fixed buffer and
// `cleanup_armed` is set only once the copy is whole. Names that do not fit
// are not armed: such a file would be left behind.
char cleanup_path[4096];
volatile std::sig_atomic_t cleanup_armed = 0;

void arm_cleanup(const std::string& path) {
    if (path.size() >= sizeof cleanup_path) return;
    std::memcpy(cleanup_path, path.c_str(), path.size() + 1);
    cleanup_armed = 1;
}

void disarm_cleanup() { cleanup_armed = 0; }

extern "C" void remove_temp_and_die(int signal_number) {
    // unlink, signal and raise are safe to call in a signal handler.
    if (cleanup_armed) unlink(cleanup_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// The folder part of `path` with its slash ("" for a bare name).
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Moves the complete temporary file to its name. link() refuses to replace
// an existing file, which keeps one that appeared after the caller looked;
// on file systems without hard links a plain rename has to do.
int move_into_place(const std::string& temp_path, const std::string& path, bool replace) {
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

// Gives the open file `fd` the owner, permission bits and times of
// `source`. A file that cannot be given the input's owner loses the
// set-user-ID and set-group-ID bits, which would otherwise pass to the
// wrong owner. Returns 0, or the errno of the failed mode or time change.
int copy_status(int fd, const struct stat& source) {
    mode_t mode = source.st_mode & 07777;
    if (fchown(fd, source.st_uid, source.st_gid) != 0) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (fchmod(fd, mode) != 0) return errno;
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (futimens(fd, times) != 0) return errno;
    return 0;
}

// Creates and opens a fresh file named `pattern` with its trailing XXXXXX
// made unique, readable and writable by the owner only. Returns its
// descriptor with its name in *path, or -1 with errno set.
int make_temp(const std::string& pattern, std::string* path) {
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkstemp(buffer.data());
    if (fd >= 0) path->assign(buffer.data());
    return fd;
}

}  // namespace

void install_cleanup_on_signals() {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old_action;
        if (sigaction(signal_number, nullptr, &old_action) != 0 || old_action.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = remove_temp_and_die;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

int output_open(const std::string& path, OutputFile* output) {
    output->path = path;
    // A hidden name in the same folder, so that the rename stays within one
    // file system.
    const int fd = make_temp(folder_of(path) + "." + name_of(path) + ".XXXXXX", &output->temp_path);
    if (fd < 0) return errno;
    arm_cleanup(output->temp_path);
    output->file = fdopen(fd, "wb");
    if (output->file == nullptr) {
        const int error = errno;
        close(fd);
        unlink(output->temp_path.c_str());
        disarm_cleanup();
        return error;
    }
    return 0;
}

int output_commit(OutputFile* output, const struct stat& source, bool replace) {
    // Everything is flushed before the times are set, so that no later
    // write changes them.
    int error = std::fflush(output->file) == 0 ? 0 : errno;
    if (error == 0) error = copy_status(fileno(output->file), source);
    if (std::fclose(output->file) != 0 && error == 0) error = errno;
    output->file = nullptr;
    if (error == 0) error = move_into_place(output->temp_path, output->path, replace);
    if (error != 0) unlink(output->temp_path.c_str());
    disarm_cleanup();
    return error;
}

void output_discard(OutputFile* output) {
    if (output->file != nullptr) std::fclose(output->file);
    output->file = nullptr;
    unlink(output->temp_path.c_str());
    disarm_cleanup();
}

std::FILE* scratch_file(int* error) {
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || *folder == '\0') folder = "/tmp";
    std::string path;
    const int fd = make_temp(std::string(folder) + "/vzip.XXXXXX", &path);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    unlink(path.c_str());
    std::FILE* file = fdopen(fd, "w+b");
    if (file == nullptr) {
        *error = errno;
        close(fd);
    }
    return file;
}

}  // namespace vzip
