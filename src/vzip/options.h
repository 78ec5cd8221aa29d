// The command line of vzip and vzcat: the conventions of the common Unix
// compressors, read into one plain record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vozidu/vozidu.h"

namespace vzip {

enum class Mode {
    compress,    // FILE -> FILE.vz
    decompress,  // FILE.vz -> FILE
    test,        // decode and discard, to check that files are whole and their checks hold
    list,        // sizes, ratio, settings and check of each file
};

// How much vzip says on standard error.
enum class Verbosity {
    quiet,    // -q: errors only
    normal,   // errors and warnings
    verbose,  // -v: also each file with its ratio, and progress on a terminal
};

// Everything the command line decides. `files` point into argv; an empty
// list means standard input to standard output, as does the name "-".
struct Options {
    const char* program = "vzip";  // the name invoked, for messages
    Mode mode = Mode::compress;
    bool to_stdout = false;  // -c: write to standard output, keep the inputs
    bool keep = false;       // -k: keep the inputs
    bool force = false;      // -f: overwrite, follow links, write to a terminal
    bool sync = true;        // force each output file and its folder to the disk
                             // before its input is removed (--no-sync: not; -k
                             // removes nothing, and so syncs nothing)
    bool check = true;       // write a trailer after the stream; --no-check: the bare stream
    // --blocks, -B SIZE: write a block file of SIZE bytes a block (--blocks:
    // VOZIDU_DEFAULT_BLOCK_SIZE), whose blocks restore on many threads at
    // once; 0, the default, writes one stream.
    uint64_t block_size = 0;
    bool recursive = false;  // -r: walk the directories named, without following links inside them
    // -S: the suffix of compressed files, never empty nor holding a '/'.
    // Restoring also takes .vz and .vozidu.
    std::string suffix = ".vz";
    Verbosity verbosity = Verbosity::normal;
    vozidu_settings settings{};  // the level's settings with --context/--match/--passes applied
                                 // for an input of unknown size (a pipe); see settings_for_input
    int level = VOZIDU_DEFAULT_LEVEL;  // the level they come from
    vozidu_settings exact{-1, -1, -1};  // --context/--match/--passes as given, -1 where not
    // -T N: encoder threads, 0 for one per usable processor; -1 when not
    // given, which takes one per usable processor within a quarter of the
    // memory (tools::default_memory_limit). The stream is the same for every
    // count.
    // Restoring passes N to the decoder (not given: 0), which reads ahead
    // on a second thread for N of 2 or more (streams without the match
    // model) and sorts at the match window's slides on two for any N but 1.
    // VOZIDU_THREADS, when set to a count and -T is not given, counts as
    // -T; any other value is warned about and counts as unset.
    int threads = -1;
    std::vector<const char*> files;
};

enum class ParseOutcome {
    run,       // *options is filled; go on
    finished,  // -h or -V printed its text; exit 0 (a failed write of it is `failed`)
    failed,    // a message went to standard error; exit 1
};

// Reads the options into *options: first the words of the environment
// variable VZIP, then the command line argv[0..argc), which takes
// precedence (a later option overrides an earlier one as within one list,
// and a level on the command line also drops the exact settings that VZIP
// gave); then VOZIDU_THREADS unless -T was given. All three are untrusted.
// The name argv[0] decides the defaults: "vzcat" is vzip -dc. Prints the
// help or the version to standard output for -h and -V, and the cause of a
// bad command line or variable to standard error, naming the variable;
// VZIP may hold options only, no file names.
ParseOutcome parse_options(int argc, char** argv, Options* options);

// The settings for an input of `size` bytes, VOZIDU_SIZE_UNKNOWN when it is
// not known ahead (a pipe): the library's settings of the level at that
// size, with the exact settings given put over them.
vozidu_settings settings_for_input(const Options& options, uint64_t size);

}  // namespace vzip
