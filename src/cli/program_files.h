// The program's two files. Each is opened once, at the command line's test
// open, and the run goes on with that handle: a pipe or a FIFO would lose its
// data (or its writer) if it were opened and closed and opened again.
//
// A regular output file is not written in place: the run writes a new file
// in the same folder and renames it over the output at the end, so that a
// run that fails before it has anything to write leaves an existing output
// as it was. Special files (/dev/null, /dev/stdout, a FIFO, a terminal) are
// written directly, as is a file with more than one name, which a rename
// would split from its other names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/run_status.h"

namespace vozidu {

struct InputFile {
    std::FILE* file = nullptr;  // open for reading from the test open on
    bool regular = false;       // a regular file, which a second pass may read again
    uint64_t size = 0;          // its size when regular, else 0
};

// Opens `path` for reading. False when it cannot be opened.
bool open_input(const char* path, InputFile* in);
void close_input(InputFile& in);

// True when `out_path` names the regular file that `in` reads (through
// another name or a link): writing it would destroy the input. Devices such
// as /dev/null lose nothing when both ends name them.
bool same_file(const InputFile& in, const char* out_path);

struct OutputFile {
    std::string path;           // the file the result ends in, symbolic links resolved
    std::FILE* file = nullptr;  // where bytes go; null until the first byte for a regular file
    bool direct = false;        // bytes go to `path` itself, not to `temp`
    bool started = false;       // `file` has been opened for the result
    std::string temp;           // the new file in path's folder, while it exists
    mode_t mode = 0;            // permissions the result gets: those of the output file
    uid_t owner = 0;
    gid_t group = 0;
    uint64_t written = 0;       // bytes handed to output_write
};

// The test open of `path`: a special file is opened for writing here and
// kept; an existing regular file is only tried for writing and keeps its
// contents; a new path is created empty. Returns RUN_OK or RUN_OPEN_OUTPUT.
RunStatus open_output(const char* path, OutputFile* out);

// Writes data[0..size) after everything written before; the first call makes
// the new file. Returns RUN_OK or RUN_WRITE_ERROR.
RunStatus output_write(OutputFile& out, const uint8_t* data, size_t size);

// Ends the output. With `keep`, what was written becomes the output file's
// contents (an empty file when nothing was written) and the result is RUN_OK
// or RUN_WRITE_ERROR; without, the new file is removed and an existing
// output keeps its contents (a special file has been written to directly and
// keeps what it got), and the result is RUN_OK.
RunStatus output_finish(OutputFile& out, bool keep);

}  // namespace vozidu
