// An output file that appears under its name only when it is complete: it
// is written under a temporary name in the same folder, given the input's
// permission bits, owner and times, and then renamed. If the program is
// interrupted, or the run fails, the temporary file is removed.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace vzip {

struct OutputFile {
    std::string path;       // the name it gets when complete
    std::string temp_path;  // where it is written until then
    std::FILE* file = nullptr;  // open for writing between output_open and commit or discard
};

// Removes the temporary file of the run in progress when the program gets
// SIGINT, SIGTERM or SIGHUP, then ends by that signal. Signals the program
// was started with ignored stay ignored. Call once, at the start.
void install_cleanup_on_signals();

// Creates a fresh, private temporary file beside `path` and opens it into
// *output. Returns 0, or the errno of the failure (*output then holds no
// file).
int output_open(const std::string& path, OutputFile* output);

// Gives the file the permission bits, owner and access and modification
// times of `source` (the input's status), closes it and moves it to its
// name. Without `replace` a file that exists under the name is kept, and
// EEXIST is returned. Returns 0, or the errno of the failure; the
// temporary file is gone either way.
int output_commit(OutputFile* output, const struct stat& source, bool replace);

// Closes and removes the temporary file; nothing appears under the name.
void output_discard(OutputFile* output);

// A temporary file for scratch data, open for reading and writing, in the
// folder $TMPDIR names (or /tmp). It has no name from the start, so nothing
// is left behind whatever happens. Returns the file, or null with the
// errno of the failure in *error.
std::FILE* scratch_file(int* error);

}  // namespace vzip
