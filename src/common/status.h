// Result codes of the codec core. The core never prints and never exits;
// each audience names these in its own words: the library interface maps
// them to its stable error numbers and names, the program to its messages.
// Opening, reading and writing files are no business of the core, so their
// failures are not here.
#pragma once

namespace vozidu {

enum Status : int {
    STATUS_OK = 0,
    STATUS_UNKNOWN_FORMAT,  // the stream header is not one this program writes
    STATUS_TRUNCATED,       // the input ended inside the stream
    STATUS_DAMAGED,         // a coded payload ran out before its end-of-block marker
    STATUS_NO_MEMORY,       // a model table could not be allocated
    STATUS_BAD_ARGUMENT,    // a setting out of range or a misuse of the interface
};

}  // namespace vozidu
