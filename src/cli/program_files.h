// The program's two files. Each is opened once, at the command line's test
// open, and the run goes on with that handle: a pipe or a FIFO would lose its
// data (or its writer) if it were opened and closed and opened again.
//
// A regular output file takes its new contents only at the end of a run
// that keeps them (see tools/output_file.h): until then an existing output
// keeps what it holds, and a failed, interrupted or killed run leaves no
// new file beside it. Special files (/dev/null, /dev/stdout, a FIFO, a
// terminal) are written directly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/run_status.h"
#include "tools/output_file.h"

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
    std::FILE* file = nullptr;  // where bytes go, from open_output on
    bool direct = false;        // a special file: bytes go to `path` itself
    bool started = false;       // `file` has been opened for the result
    tools::OutputFile result;   // the new contents of a regular file, once started
    tools::OutputStatus status; // what the result gets: the output file's bits and owner
    uint64_t written = 0;       // bytes handed to output_write
};

// The test open of `path`: a special file is opened for writing here and
// kept; an existing regular file is only tried for writing and keeps its
// contents; a new path is created empty. Then the new contents of a regular
// file are opened (tools::output_create; the file that an output with
// other hard links is copied into at the end lies under TMPDIR). Returns
// RUN_OK, RUN_OPEN_OUTPUT for a failed test open, RUN_TEMP_FILE where
// TMPDIR cannot take that file, or RUN_WRITE_ERROR.
RunStatus open_output(const char* path, OutputFile* out);

// Writes data[0..size) after everything written before. Returns RUN_OK or
// RUN_WRITE_ERROR.
RunStatus output_write(OutputFile& out, const uint8_t* data, size_t size);

// Ends the output. With `keep`, what was written becomes the output file's
// contents (an empty file when nothing was written) and the result is RUN_OK
// or RUN_WRITE_ERROR; without, the new file is removed and an existing
// output keeps its contents (a special file has been written to directly and
// keeps what it got), and the result is RUN_OK.
RunStatus output_finish(OutputFile& out, bool keep);

}  // namespace vozidu
