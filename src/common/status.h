// Result codes of the codec library. The library never prints and never
// exits; the program maps each code to its one-line message.
#pragma once

namespace vozidu {

enum Status : int {
    STATUS_OK = 0,
    STATUS_UNKNOWN_FORMAT,  // the stream header is not one this program writes
    STATUS_TRUNCATED,       // the input ended inside the stream
    STATUS_DAMAGED,         // a coded payload ran out before its end-of-block marker
    STATUS_NO_MEMORY,       // a model table could not be allocated
    STATUS_BAD_ARGUMENT,    // a setting out of range or a misuse of the interface
    STATUS_OPEN_INPUT,      // the input file could not be opened (symbol order pass)
    STATUS_OPEN_FILES,      // the input or the output could not be opened for coding
    STATUS_READ_ERROR,      // reading the input failed before its end
    STATUS_WRITE_ERROR,     // writing or closing the output failed
    STATUS_SAME_FILE,       // input and output name the same file
};

// A short English name of a status, for messages and logs.
const char* status_name(Status status);

}  // namespace vozidu
