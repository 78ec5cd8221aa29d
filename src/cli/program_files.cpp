#include "cli/program_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace vozidu {

bool open_input(const char* path, InputFile* in) {
    in->file = std::fopen(path, "rb");
    if (in->file == nullptr) return false;
    struct stat st;
    in->regular = fstat(fileno(in->file), &st) == 0 && S_ISREG(st.st_mode);
    in->size = in->regular && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

void close_input(InputFile& in) {
    if (in.file != nullptr) std::fclose(in.file);
    in.file = nullptr;
}

bool same_file(const InputFile& in, const char* out_path) {
    struct stat in_stat, out_stat;
    if (fstat(fileno(in.file), &in_stat) != 0 || stat(out_path, &out_stat) != 0) return false;
    return S_ISREG(in_stat.st_mode) && in_stat.st_dev == out_stat.st_dev &&
           in_stat.st_ino == out_stat.st_ino;
}

namespace {

// Names under /dev and /proc stand for descriptors and devices even when
// they lead to a regular file (/dev/stdout redirected to a file, say): the
// shell that opened it keeps writing there, so a rename would go astray.
bool names_a_descriptor(const char* path) {
    return std::strncmp(path, "/dev/", 5) == 0 || std::strncmp(path, "/proc/", 6) == 0;
}

// The new output file's name while it exists, so that a run ended by an
// interrupt, a hangup or a termination request removes it on its way out.
// The name is in place before the handlers are installed, so a handler
// reads a whole name; removing a name that has just been renamed or
// removed does no harm.
char interrupted_temp[PATH_MAX + 64];
volatile std::sig_atomic_t temp_pending = 0;
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Removes the new file and ends the program as the signal would have.
// unlink, signal and raise are safe to call from a handler.
extern "C" void remove_temp_and_end(int sig) {
    if (temp_pending) unlink(interrupted_temp);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Which of CLEANUP_SIGNALS got the handler. A signal that was ignored when
// the program started (a background job's interrupt, a hangup under nohup)
// stays ignored.
bool handled[sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0]];

void watch_temp(const std::string& temp) {
    if (temp.size() >= sizeof interrupted_temp) return;
    std::memcpy(interrupted_temp, temp.c_str(), temp.size() + 1);
    temp_pending = 1;
    for (size_t i = 0; i < sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0]; i++) {
        struct sigaction current;
        handled[i] = sigaction(CLEANUP_SIGNALS[i], nullptr, &current) == 0 && current.sa_handler != SIG_IGN;
        if (handled[i]) std::signal(CLEANUP_SIGNALS[i], remove_temp_and_end);
    }
}

void unwatch_temp() {
    for (size_t i = 0; i < sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0]; i++) {
        if (handled[i]) std::signal(CLEANUP_SIGNALS[i], SIG_DFL);
        handled[i] = false;
    }
    temp_pending = 0;
}

// Opens the file the result is written to: the new file next to the output,
// or, where none can be made there (a folder without write permission, a name
// too long for the suffix) or the output is written directly, the output
// itself, emptied now.
RunStatus output_start(OutputFile& out) {
    if (!out.direct) {
        const size_t slash = out.path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : out.path.substr(0, slash);
        const std::string name = slash == std::string::npos ? out.path : out.path.substr(slash + 1);
        std::string temp = folder + "/." + name + ".XXXXXX";
        const int fd = mkstemp(temp.data());
        if (fd >= 0) {
            // mkstemp makes the file private; the result gets the output's
            // permissions and, where the system allows it, its owner.
            fchmod(fd, out.mode);
            if ((out.owner != geteuid() || out.group != getegid()) && fchown(fd, out.owner, out.group) != 0) {
                // Not allowed: the result belongs to whoever ran the program.
            }
            out.file = fdopen(fd, "wb");
            if (out.file == nullptr) {
                close(fd);
                unlink(temp.c_str());
                return RUN_WRITE_ERROR;
            }
            out.temp = temp;
            watch_temp(temp);
            out.started = true;
            return RUN_OK;
        }
        out.direct = true;
    }
    out.file = std::fopen(out.path.c_str(), "wb");
    if (out.file == nullptr) return RUN_WRITE_ERROR;
    out.started = true;
    return RUN_OK;
}

}  // namespace

RunStatus open_output(const char* path, OutputFile* out) {
    out->path = path;
    struct stat st;
    const bool exists = stat(path, &st) == 0;
    if (names_a_descriptor(path) || (exists && !S_ISREG(st.st_mode))) {
        // A FIFO opened here waits for its reader, as it would in the run.
        out->file = std::fopen(path, "wb");
        if (out->file == nullptr) return RUN_OPEN_OUTPUT;
        out->direct = true;
        out->started = true;
        return RUN_OK;
    }
    if (exists) {
        // Tried for writing without emptying it.
        const int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return RUN_OPEN_OUTPUT;
        close(fd);
    } else {
        std::FILE* f = std::fopen(path, "wb");
        if (f == nullptr) return RUN_OPEN_OUTPUT;
        const bool known = fstat(fileno(f), &st) == 0;
        std::fclose(f);
        if (!known) return RUN_OPEN_OUTPUT;
    }
    if (char* real = realpath(path, nullptr)) {
        out->path = real;
        std::free(real);
    }
    out->mode = st.st_mode & 07777;
    out->owner = st.st_uid;
    out->group = st.st_gid;
    out->direct = st.st_nlink > 1;
    return RUN_OK;
}

RunStatus output_write(OutputFile& out, const uint8_t* data, size_t size) {
    if (size == 0) return RUN_OK;
    if (!out.started) {
        const RunStatus status = output_start(out);
        if (status != RUN_OK) return status;
    }
    out.written += size;
    return std::fwrite(data, 1, size, out.file) == size ? RUN_OK : RUN_WRITE_ERROR;
}

RunStatus output_finish(OutputFile& out, bool keep) {
    RunStatus status = RUN_OK;
    if (keep && !out.started) status = output_start(out);
    if (out.file != nullptr) {
        if (std::fclose(out.file) != 0) status = RUN_WRITE_ERROR;
        out.file = nullptr;
    }
    if (!out.temp.empty()) {
        if (keep && status == RUN_OK && std::rename(out.temp.c_str(), out.path.c_str()) != 0) {
            status = RUN_WRITE_ERROR;
        }
        if (!keep || status != RUN_OK) unlink(out.temp.c_str());
        unwatch_temp();
        out.temp.clear();
    }
    return keep ? status : RUN_OK;
}

}  // namespace vozidu
