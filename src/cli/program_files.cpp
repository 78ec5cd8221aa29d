#include "cli/program_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    struct stat in_stat;
    return fstat(fileno(in.file), &in_stat) == 0 && S_ISREG(in_stat.st_mode) && tools::names_file(out_path, in_stat);
}

namespace {

// Names under /dev and /proc stand for descriptors and devices even when
// they lead to a regular file (/dev/stdout redirected to a file, say): the
// shell that opened it keeps writing there, so a rename would go astray.
bool names_a_descriptor(const char* path) {
    return std::strncmp(path, "/dev/", 5) == 0 || std::strncmp(path, "/proc/", 6) == 0;
}

// Opens the new contents of a regular output file. Its other hard links,
// if any, see the result, as they would see a file opened with "wb".
RunStatus output_start(OutputFile& out) {
    if (tools::output_create(out.path, tools::LinkedOutput::write_into, &out.result) != 0) {
        return out.result.scratch_failed ? RUN_TEMP_FILE : RUN_WRITE_ERROR;
    }
    out.file = out.result.file;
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
    out->status = tools::status_of(st, false);
    // Made now, before the run starts its threads: see tools::output_create.
    return output_start(*out);
}

RunStatus output_write(OutputFile& out, const uint8_t* data, size_t size) {
    if (size == 0) return RUN_OK;
    if (!out.started) return RUN_WRITE_ERROR;
    out.written += size;
    return std::fwrite(data, 1, size, out.file) == size ? RUN_OK : RUN_WRITE_ERROR;
}

RunStatus output_finish(OutputFile& out, bool keep) {
    RunStatus status = out.started ? RUN_OK : RUN_WRITE_ERROR;
    if (out.direct) {
        if (out.file != nullptr && std::fclose(out.file) != 0) status = RUN_WRITE_ERROR;
    } else if (out.started) {
        if (keep && status == RUN_OK) {
            if (tools::output_commit(&out.result, out.status, true, false) != 0) status = RUN_WRITE_ERROR;
        } else {
            tools::output_discard(&out.result);
        }
    }
    out.file = nullptr;
    out.started = false;
    return keep ? status : RUN_OK;
}

}  // namespace vozidu
