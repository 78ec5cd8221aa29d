// A regular output file that takes its new contents only once they are
// complete, for both programs. The result is written to a new file and
// moved to the output's name at the end, so that a run that fails, or is
// ended by a signal or a kill, leaves an existing output as it was and no
// partial file under any name:
//
//  - usually the new file is made in the output's folder with no name at
//    all (O_TMPFILE) and given its name only when it is whole; a kill then
//    leaves nothing behind;
//  - a file system that refuses unnamed files gets a hidden named one in
//    the same folder instead, removed on failure and on SIGINT, SIGTERM
//    and SIGHUP (not on SIGKILL: such a name can be left behind);
//  - an output whose folder takes no new file (no write permission), and
//    with LinkedOutput::write_into an output that has other hard links, is
//    written to an unnamed file under $TMPDIR (or /tmp) and copied into the
//    output at the end. The output then keeps its identity, its other names
//    and its permissions. The copy first reserves the whole new size, so
//    that a full disk fails it before a byte of the output changes; the
//    signals above are held while it runs, so only a kill (or a crash) can
//    leave the output half written.
//
// The handlers of those signals are in place before anything is created,
// and the signals are held while a hidden name is made or linked, so a
// signal never leaves one behind.
//
// Paths come from the command line (untrusted). Every function returns 0
// or the errno of the failure; nothing is printed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

namespace vozidu::tools {

enum class OutputWay {
    unnamed,   // an O_TMPFILE file in the output's folder, linked to its name at the end
    named,     // a hidden named file in the output's folder, renamed at the end
    copy_over, // an unnamed file under TMPDIR, copied into the output at the end
};

// What becomes of an existing output that has other hard links.
enum class LinkedOutput {
    replace_name,  // a new file takes the name; the other names keep the old contents
    write_into,    // the new contents are copied into the file, so every name sees them
};

struct OutputFile {
    std::string path;       // the name the result gets, as given
    std::FILE* file = nullptr;  // open for writing between output_create and output_commit or output_discard
    OutputWay way = OutputWay::unnamed;
    std::string temp_path;  // the hidden name while one exists (way named), else empty
    // Way copy_over: the file the output named when it was opened. Only that
    // file is written into; another one put under the name meanwhile is kept.
    dev_t device = 0;
    ino_t inode = 0;
    // Set when output_create failed in the scratch folder (scratch_folder()),
    // not at the output: the error is then about that folder.
    bool scratch_failed = false;
};

// What the result is given besides its contents. Without `times` the
// access and modification times are those of the writing.
struct OutputStatus {
    mode_t mode = 0644;     // permission bits (07777)
    uid_t owner = 0;
    gid_t group = 0;
    bool times = false;     // give it `access` and `modified`
    struct timespec access {};
    struct timespec modified {};
};

// The status of an existing file, or of `source`'s metadata to pass on.
OutputStatus status_of(const struct stat& source, bool with_times);

// Opens *output for the new contents of the regular file `path`, which may
// or may not exist yet; `linked` says what an existing output with other
// hard links gets. Returns 0, or the errno of the failure (*output then
// holds no file): the folder cannot be written and the output does not
// exist or cannot be written either, TMPDIR is not usable
// (output->scratch_failed), ...
// Outputs are made and committed while the program runs no other thread:
// the signals are held in this thread alone while a hidden name is made.
int output_create(const std::string& path, LinkedOutput linked, OutputFile* output);

// Gives the complete result the bits and owner of `status` (an owner the
// system refuses loses the set-user-ID and set-group-ID bits, which would
// otherwise pass to the wrong owner; a file copied over keeps its own),
// with `durable` forces it and its folder to the disk, and puts it under
// its name. Without `replace` a file that exists under the name by now is
// kept and EEXIST is returned; a file copied over is written only if the
// name still holds the file it held at output_create (EEXIST otherwise),
// and only once its new size is reserved (ENOSPC otherwise, with the old
// contents kept). Returns 0 or the errno of the failure; the new file is
// gone either way, and no name of it is left.
int output_commit(OutputFile* output, const OutputStatus& status, bool replace, bool durable);

// Drops the new contents; the output stays as it was.
void output_discard(OutputFile* output);

// A temporary file for scratch data, open for reading and writing, in the
// folder $TMPDIR names (or /tmp) and with no name from the start, so that
// it is gone with the program however the run ends. Returns the file, or
// null with the errno of the failure in *error.
std::FILE* scratch_file(int* error);

// The folder scratch files go to: $TMPDIR, or /tmp when it is unset or empty.
std::string scratch_folder();

// Whether `path`, its symbolic links followed, names the file whose status
// is `file` (the same device and inode). False when it names nothing.
bool names_file(const std::string& path, const struct stat& file);

}  // namespace vozidu::tools
