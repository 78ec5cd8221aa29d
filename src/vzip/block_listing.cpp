/*
 * Builds a listing of a block file from its index alone and prints the block lines of that
 * listing. The tail gives the index's size, the index gives the entries, and the first block's
 * headers are compared with the first entry and supply the settings. Any check that fails makes
 * the listing return false with the caller's Listing untouched, since results are gathered in a
 * local one and moved out last. Printing reads only the finished Listing, not the file.
 */
#include "vzip/block_listing.h"

#include <unistd.h>

#include <cstring>
#include <new>
#include <vector>

namespace vzip {

namespace {

// The first block's settings, from its block header and stream header,
// which must agree with the index.
bool first_block_settings(int fd, const vozidu_block_entry& first, vozidu_settings* settings) {
    uint8_t bytes[VOZIDU_BLOCK_HEADER_SIZE + STREAM_HEADER_BYTES];
    if (!read_at(fd, first.offset, bytes, sizeof bytes)) return false;
    uint64_t stream = 0, data = 0;
    // Both sizes are little-endian, so the loop runs from the highest byte down: bytes 10 02
    // followed by six zeros give 0x0210, or 528.
    for (int i = 7; i >= 0; i--) {
        stream = stream << 8 | bytes[4 + i];
        data = data << 8 | bytes[12 + i];
    }
    if (stream != first.stream_size || data != first.data_size) return false;
    return stream_header_settings(bytes + VOZIDU_BLOCK_HEADER_SIZE, settings);
}

}  // namespace

bool list_block_file(const vozidu::tools::Input& input, Listing* listing) {
    if (!input.regular) return false;
    const int fd = fileno(input.file);
    if (lseek(fd, 0, SEEK_CUR) != 0) return false;  // an offset into a file is decoded from there
    const uint8_t* notice = nullptr;
    const size_t notice_size = vozidu_block_notice(&notice);
    std::vector<uint8_t> start(notice_size);
    uint8_t tail[12];
    uint64_t index_size = 0;
    // The order matters: the index size is compared with the file size here so that the
    // subtractions from input.size below cannot wrap.
    if (input.size < notice_size + VOZIDU_BLOCK_INDEX_FIXED || !read_at(fd, 0, start.data(), notice_size) ||
        std::memcmp(start.data(), notice, notice_size) != 0 ||
        !read_at(fd, input.size - sizeof tail, tail, sizeof tail) ||
        vozidu_block_index_size(tail, sizeof tail, &index_size) != VOZIDU_OK || index_size > input.size) {
        return false;
    }
    std::vector<uint8_t> bytes;
    std::vector<vozidu_block_entry> entries;
    vozidu_block_index index;
    try {
        bytes.resize(static_cast<size_t>(index_size));
        // Room for as many entries as fit in the index beyond its fixed part, hence bounded by the
        // file's own size.
        entries.resize((bytes.size() - VOZIDU_BLOCK_INDEX_FIXED) / VOZIDU_BLOCK_ENTRY_SIZE);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The offset recorded in the index must also be where it was found.
    if (!read_at(fd, input.size - index_size, bytes.data(), bytes.size()) ||
        vozidu_block_index_read(bytes.data(), bytes.size(), &index, entries.data(), entries.size()) != VOZIDU_OK ||
        index.index_offset != input.size - index_size) {
        return false;
    }
    Listing found;
    // With no blocks there is no header to read, and the settings keep their defaults.
    if (!entries.empty() && !first_block_settings(fd, entries[0], &found.settings)) return false;
    found.compressed = input.size;
    found.uncompressed = index.data_size;
    found.members = found.checked = index.blocks;
    found.block_file = true;
    found.block_size = index.block_size;
    found.entries = std::move(entries);
    *listing = std::move(found);
    return true;
}

void print_block_lines(std::FILE* out, const Listing& listing, bool each) {
    std::fprintf(out, "%12s %14s  %llu block%s of %llu bytes\n", "", "",
                 static_cast<unsigned long long>(listing.members), listing.members == 1 ? "" : "s",
                 static_cast<unsigned long long>(listing.block_size));
    if (!each) return;
    for (size_t i = 0; i < listing.entries.size(); i++) {
        const vozidu_block_entry& e = listing.entries[i];
        const uint64_t span = VOZIDU_BLOCK_HEADER_SIZE + e.stream_size + VOZIDU_TRAILER_SIZE;
        // Negative when the block takes more room than its data; a span of 250 for 1000 bytes
        // gives 75.0%.
        const double saved = 100.0 * (1.0 - static_cast<double>(span) / static_cast<double>(e.data_size));
        std::fprintf(out, "%12llu %14llu %6.1f%%  block %zu at offset %llu\n", static_cast<unsigned long long>(span),
                     static_cast<unsigned long long>(e.data_size), saved, i,
                     static_cast<unsigned long long>(e.offset));
    }
}

}  // namespace vzip
