#include "vzip/listing.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "vzip/block_listing.h"

namespace vzip {

using vozidu::tools::Input;
using vozidu::tools::Outcome;
using RunResult = vozidu::tools::Result;

namespace {

// Zero padding is looked for backwards from the end in pieces of this size.
constexpr size_t SCAN_PIECE = size_t{1} << 16;

// Where the zero bytes at the end of fd[0..end) begin (end when there are
// none), or false on a read failure.
bool padding_start(int fd, uint64_t end, uint64_t* start) {
    static uint8_t piece[SCAN_PIECE];
    uint64_t pos = end;
    while (pos > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(SCAN_PIECE, pos));
        if (!read_at(fd, pos - n, piece, n)) return false;
        size_t i = n;
        while (i > 0 && piece[i - 1] == 0) i--;
        if (i > 0) {
            *start = pos - n + i;
            return true;
        }
        pos -= n;
    }
    *start = 0;
    return true;
}

// Walks back from a trailer ending at `end` to the file's first byte,
// member by member. False unless every step holds.
bool walk_trailers(int fd, uint64_t end, Listing* listing) {
    Listing found;
    while (end > 0) {
        uint8_t bytes[VOZIDU_TRAILER_SIZE];
        vozidu_trailer trailer;
        if (end < VOZIDU_TRAILER_SIZE || !read_at(fd, end - VOZIDU_TRAILER_SIZE, bytes, sizeof bytes) ||
            vozidu_trailer_read(bytes, sizeof bytes, &trailer) != VOZIDU_OK) {
            return false;
        }
        const uint64_t stream_end = end - VOZIDU_TRAILER_SIZE;
        if (trailer.stream_size < STREAM_HEADER_BYTES || trailer.stream_size > stream_end) return false;
        const uint64_t start = stream_end - trailer.stream_size;
        uint8_t header[STREAM_HEADER_BYTES];
        vozidu_settings s;
        if (!read_at(fd, start, header, sizeof header) || !stream_header_settings(header, &s)) return false;
        // Walking backwards, the member met last is the file's first.
        if (found.members > 0 &&
            (s.context_length != found.settings.context_length || s.match_mode != found.settings.match_mode ||
             s.passes != found.settings.passes)) {
            found.mixed_settings = true;
        }
        found.settings = s;
        found.members++;
        found.checked++;
        found.uncompressed += trailer.data_size;
        found.member_list.push_back(MemberListing{trailer.stream_size, trailer.data_size, trailer.check, s});
        end = start;
    }
    if (found.members == 0) return false;
    std::reverse(found.member_list.begin(), found.member_list.end());
    *listing = found;
    return true;
}

// Decoding to list keeps nothing of the data.
int discard(void*, const uint8_t*, size_t) { return 0; }

// The listing from the trailers alone, when the file allows it.
bool list_from_trailers(const Input& input, Listing* listing) {
    if (!input.regular || input.size == 0) return false;
    const int fd = fileno(input.file);
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (position != 0) return false;  // an offset into a file is decoded from there
    uint64_t padding = 0;
    if (!padding_start(fd, input.size, &padding)) return false;
    // The last trailer ends where the padding begins, or inside it when the
    // trailer's own last bytes are zero.
    const uint64_t last = std::min<uint64_t>(input.size, padding + VOZIDU_TRAILER_SIZE);
    for (uint64_t end = padding; end <= last; end++) {
        if (walk_trailers(fd, end, listing)) {
            listing->compressed = input.size;
            listing->padding = input.size - end;
            return true;
        }
    }
    return false;
}

std::string settings_text(const vozidu_settings& s) {
    return "-c" + std::to_string(s.context_length) + " -m" + std::to_string(s.match_mode) + " -p" +
           std::to_string(s.passes);
}

std::string settings_text(const Listing& listing) {
    return listing.mixed_settings ? "mixed" : settings_text(listing.settings);
}

// The indent of the -lv lines under a file's line.
constexpr const char* DETAIL = "    ";

// "members: 2, with a trailer: 2; sizes read from the trailers".
void print_member_summary(std::FILE* out, const Listing& listing) {
    const char* how = !listing.decoded     ? "read from the trailers"
                      : listing.checked > 0 ? "found by decoding, which verified the trailers"
                                            : "found by decoding";
    std::fprintf(out, "%smembers: %llu, with a trailer: %llu; sizes %s\n", DETAIL,
                 static_cast<unsigned long long>(listing.members), static_cast<unsigned long long>(listing.checked),
                 how);
}

// One line a member, from its trailer.
void print_members(std::FILE* out, const Listing& listing) {
    unsigned long long number = 0;
    for (const MemberListing& m : listing.member_list) {
        std::fprintf(out, "%smember %llu: stream %llu, data %llu, xxh64 %016llx, %s\n", DETAIL, ++number,
                     static_cast<unsigned long long>(m.stream_size), static_cast<unsigned long long>(m.data_size),
                     static_cast<unsigned long long>(m.check), settings_text(m.settings).c_str());
    }
}

const char* check_text(const Listing& listing) {
    if (listing.checked == listing.members) return "xxh64";
    return listing.checked == 0 ? "none" : "partial";
}

// The share of the uncompressed size saved, as gzip -l shows it.
double saved_percent(const Listing& listing) {
    if (listing.uncompressed == 0) return 0.0;
    return 100.0 * (1.0 - static_cast<double>(listing.compressed) / static_cast<double>(listing.uncompressed));
}

}  // namespace

bool read_at(int fd, uint64_t offset, void* buffer, size_t size) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t got = pread(fd, p, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got, size -= static_cast<size_t>(got), offset += static_cast<uint64_t>(got);
    }
    return true;
}

bool stream_header_settings(const uint8_t header[STREAM_HEADER_BYTES], vozidu_settings* settings) {
    constexpr uint8_t STREAM_MAGIC = 0xE9;
    *settings = vozidu_settings{header[3], header[4], header[5]};  // after the magic and two version bytes
    return header[0] == STREAM_MAGIC && vozidu_settings_check(settings) == VOZIDU_OK;
}

RunResult list_input(const Input& input, int threads, Listing* listing) {
    *listing = Listing{};
    if (list_block_file(input, listing) || list_from_trailers(input, listing)) return RunResult{};
    const RunResult run = vozidu::tools::decompress(input, threads, true, vozidu::tools::Sink{discard, nullptr});
    if (run.outcome != Outcome::ok && run.outcome != Outcome::trailing_garbage) return run;
    listing->compressed = input.regular && input.size != 0 ? input.size : run.bytes_in;
    listing->uncompressed = run.file.data_size;
    listing->members = run.file.members;
    listing->checked = run.file.checked;
    listing->settings = run.file.settings;
    listing->mixed_settings = run.file.mixed_settings != 0;
    listing->decoded = true;
    listing->block_file = run.file.block_file != 0;
    listing->block_size = run.file.block_size;
    return run;
}

void print_list_heading(std::FILE* out) {
    std::fprintf(out, "%12s %14s %7s  %-12s %-7s %s\n", "compressed", "uncompressed", "ratio", "settings", "check",
                 "name");
}

void print_list_line(std::FILE* out, const Listing& listing, const char* name) {
    std::fprintf(out, "%12llu %14llu %6.1f%%  %-12s %-7s %s\n", static_cast<unsigned long long>(listing.compressed),
                 static_cast<unsigned long long>(listing.uncompressed), saved_percent(listing),
                 settings_text(listing).c_str(), check_text(listing), name);
}

void print_list_totals(std::FILE* out, const Listing& totals) {
    std::fprintf(out, "%12llu %14llu %6.1f%%  %-12s %-7s (totals)\n",
                 static_cast<unsigned long long>(totals.compressed),
                 static_cast<unsigned long long>(totals.uncompressed), saved_percent(totals), "", "");
}

void print_list_details(std::FILE* out, const Listing& listing) {
    print_member_summary(out, listing);
    print_members(out, listing);
    if (listing.padding > 0) {
        std::fprintf(out, "%spadding: %llu zero bytes\n", DETAIL, static_cast<unsigned long long>(listing.padding));
    }
}

void add_listing(Listing* totals, const Listing& listing) {
    totals->compressed += listing.compressed;
    totals->uncompressed += listing.uncompressed;
    totals->members += listing.members;
    totals->checked += listing.checked;
}

}  // namespace vzip
