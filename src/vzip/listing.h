// -l: the sizes, ratio, settings and check of compressed files, one line a
// file, read from the trailers where every member has one, found by
// decoding otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "tools/file_driver.h"

namespace vzip {

// One member as its trailer records it, for -lv.
struct MemberListing {
    uint64_t stream_size = 0;
    uint64_t data_size = 0;
    uint64_t check = 0;  // the trailer's checksum of the data
    vozidu_settings settings{};
};

// What -l shows of one file.
struct Listing {
    uint64_t compressed = 0;    // bytes of the file
    uint64_t uncompressed = 0;  // bytes its members restore
    uint64_t members = 0;
    uint64_t checked = 0;       // members with a trailer (that held, when decoded)
    vozidu_settings settings{};  // of the first member
    bool mixed_settings = false;
    bool decoded = false;       // the sizes were found by decoding the whole file
    // A block file: `members` counts its blocks, all checked.
    bool block_file = false;
    uint64_t block_size = 0;
    std::vector<vozidu_block_entry> entries;  // each block, when listed from the index
    // Listed from the trailers: each member in file order, and the zero
    // bytes after the last one. Empty, and 0, when decoded.
    std::vector<MemberListing> member_list;
    uint64_t padding = 0;
};

// Lists `input` (untrusted). A regular file read from its start whose
// members all carry trailers is listed from them without decoding: each
// trailer's own check must hold, and the stream sizes must lead back member
// by member to the file's first byte, each to a stream header. Any other
// input is decoded, as -t does, which also verifies the trailers there
// are. Returns the decoding's result (ok without decoding); *listing is
// filled when it is ok or trailing_garbage.
vozidu::tools::Result list_input(const vozidu::tools::Input& input, int threads, Listing* listing);

// Reads exactly `size` bytes at `offset` of the file `fd`. False on any
// failure or a short read.
bool read_at(int fd, uint64_t offset, void* buffer, size_t size);

// The first bytes of a stream header that tell its settings: the magic, the
// two version bytes and the three settings.
constexpr size_t STREAM_HEADER_BYTES = 6;

// The settings a stream header holds. False unless it begins with the
// stream's magic and its settings are ones the library accepts.
bool stream_header_settings(const uint8_t header[STREAM_HEADER_BYTES], vozidu_settings* settings);

// The heading line, a file's line and the totals line, on `out`.
void print_list_heading(std::FILE* out);
void print_list_line(std::FILE* out, const Listing& listing, const char* name);
void print_list_totals(std::FILE* out, const Listing& totals);

// -lv: the lines under a file's line that tell more of it (its members,
// their trailers and the padding), each indented.
void print_list_details(std::FILE* out, const Listing& listing);

// Adds `listing` into `totals`.
void add_listing(Listing* totals, const Listing& listing);

}  // namespace vzip
