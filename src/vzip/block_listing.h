// -l of block files: the blocks and their size from the index at the end
// of the file, without decoding; -lv lists each block.
#pragma once

#include <cstdio>

#include "tools/file_driver.h"
#include "vzip/listing.h"

namespace vzip {

// Lists `input` from its index when it is a regular file read from its
// start that begins with the notice and ends with a sound index that
// places every block where the file has it, each block header agreeing.
// False otherwise (it is then decoded, which checks all).
bool list_block_file(const vozidu::tools::Input& input, Listing* listing);

// The lines a block file adds under its line of -l: the block count and
// size, and with `each` (-lv) one line a block where the index was read.
void print_block_lines(std::FILE* out, const Listing& listing, bool each);

}  // namespace vzip
