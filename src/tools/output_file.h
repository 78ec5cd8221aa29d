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
//  - an output that has other hard links, or whose folder takes no new
//    file (no write permission), is written to an unnamed file under
//    $TMPDIR (or /tmp) and copied into the output at the end. The output
//    then keeps its identity, its other names and its permissions; a copy
//    that fails is a failure, and it can leave the output cut short.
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

struct OutputFile {
    std::string path;       // the name the result gets, as given
    std::FILE* file = nullptr;  // open for writing between output_create and output_commit or output_discard
    OutputWay way = OutputWay::unnamed;
    std::string temp_path;  // the hidden name while one exists (way named), else empty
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
// or may not exist yet. Returns 0, or the errno of the failure (*output
// then holds no file): the folder cannot be written and the output does
// not exist or cannot be written either, TMPDIR is not usable, ...
int output_create(const std::string& path, OutputFile* output);

// Gives the complete result the bits and owner of `status` (an owner the
// system refuses loses the set-user-ID and set-group-ID bits, which would
// otherwise pass to the wrong owner; a file copied over keeps its own),
// with `durable` forces it and its folder to the disk, and puts it under
// its name. Without `replace` a file that exists under the name by now is
// kept and EEXIST is returned. Returns 0 or the errno of the failure; the
// new file is gone either way, and no name of it is left.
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

}  // namespace vozidu::tools
