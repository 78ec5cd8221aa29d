// The file framing: the data checksum and the trailer that follows each
// stream in a framed file.
//
// The checksum is the 64-bit hash known as XXH64 with seed 0, written here
// from its published description: four 64-bit lanes take 32-byte stripes,
// the tail is mixed in 8, 4 and 1 bytes at a time, and a final avalanche
// spreads every input bit over the result. It runs at several GB/s on one
// core, far beyond the codec, so checking costs a fraction of a percent of
// a run. Every multi-byte value is loaded and stored least significant byte
// first through the byte order helpers, so the value is the same on every
// machine.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/byte_order.h"
#include "vozidu/vozidu.h"

namespace {

using vozidu::load_le32;
using vozidu::load_le64;
using vozidu::store_le32;
using vozidu::store_le64;

constexpr uint64_t PRIME1 = 0x9E3779B185EBCA87u;
constexpr uint64_t PRIME2 = 0xC2B2AE3D27D4EB4Fu;
constexpr uint64_t PRIME3 = 0x165667B19E3779F9u;
constexpr uint64_t PRIME4 = 0x85EBCA77C2B2AE63u;
constexpr uint64_t PRIME5 = 0x27D4EB2F165667C5u;

constexpr size_t STRIPE = 32;

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// One lane's step over 8 input bytes.
inline uint64_t lane_step(uint64_t lane, uint64_t input) { return rotl(lane + input * PRIME2, 31) * PRIME1; }

// Folds a finished lane into the hash.
inline uint64_t merge_lane(uint64_t hash, uint64_t lane) { return (hash ^ lane_step(0, lane)) * PRIME1 + PRIME4; }

// Runs the lanes over whole stripes of p[0..size); returns the bytes taken
// (a multiple of STRIPE).
size_t take_stripes(uint64_t lanes[4], const uint8_t* p, size_t size) {
    uint64_t a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];
    size_t done = 0;
    for (; size - done >= STRIPE; done += STRIPE) {
        a = lane_step(a, load_le64(p + done));
        b = lane_step(b, load_le64(p + done + 8));
        c = lane_step(c, load_le64(p + done + 16));
        d = lane_step(d, load_le64(p + done + 24));
    }
    lanes[0] = a, lanes[1] = b, lanes[2] = c, lanes[3] = d;
    return done;
}

// The hash of a state: lanes over all whole stripes fed, `tail` the
// length % 32 bytes after them.
uint64_t finish_hash(const uint64_t lanes[4], uint64_t length, const uint8_t* tail) {
    uint64_t h;
    if (length >= STRIPE) {
        h = rotl(lanes[0], 1) + rotl(lanes[1], 7) + rotl(lanes[2], 12) + rotl(lanes[3], 18);
        for (int i = 0; i < 4; i++) h = merge_lane(h, lanes[i]);
    } else {
        h = PRIME5;  // the seed, 0, plus PRIME5: the lanes never ran
    }
    h += length;
    size_t n = static_cast<size_t>(length % STRIPE);
    const uint8_t* p = tail;
    for (; n >= 8; n -= 8, p += 8) h = rotl(h ^ lane_step(0, load_le64(p)), 27) * PRIME1 + PRIME4;
    if (n >= 4) {
        h = rotl(h ^ (uint64_t{load_le32(p)} * PRIME1), 23) * PRIME2 + PRIME3;
        n -= 4, p += 4;
    }
    for (; n > 0; n--, p++) h = rotl(h ^ (uint64_t{*p} * PRIME5), 11) * PRIME1;
    h ^= h >> 33;
    h *= PRIME2;
    h ^= h >> 29;
    h *= PRIME3;
    h ^= h >> 32;
    return h;
}

// The trailer's bytes:
//   0  4  magic "VZT1"; a stream begins with 0xE9 and padding with 0x00,
//         so a reader tells the three apart by the first byte
//   4  8  data size, least significant byte first
//  12  8  stream size, the same
//  20  8  checksum of the data, the same
//  28  4  low 32 bits of the checksum of bytes 0..28, the same
constexpr uint8_t MAGIC[4] = {0x56, 0x5A, 0x54, 0x31};
constexpr size_t SELF_CHECKED = VOZIDU_TRAILER_SIZE - 4;
static_assert(SELF_CHECKED == 28, "the trailer's fields end where its own check begins");

uint32_t trailer_self_check(const uint8_t* trailer) {
    uint64_t value = 0;
    vozidu_checksum(trailer, SELF_CHECKED, &value);
    return static_cast<uint32_t>(value);
}

}  // namespace

extern "C" {

void vozidu_check_init(vozidu_check* check) {
    if (check == nullptr) return;
    std::memset(check, 0, sizeof *check);
    // With seed 0 the lanes start at these values; lane 2 starts at 0.
    check->lanes[0] = PRIME1 + PRIME2;
    check->lanes[1] = PRIME2;
    check->lanes[3] = 0 - PRIME1;
}

vozidu_error vozidu_check_update(vozidu_check* check, const void* data, size_t size) {
    if (check == nullptr || (data == nullptr && size != 0)) return VOZIDU_BAD_ARGUMENT;
    if (size == 0) return VOZIDU_OK;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t pending = static_cast<size_t>(check->length % STRIPE);
    check->length += size;
    if (pending != 0) {
        const size_t n = std::min(STRIPE - pending, size);
        std::memcpy(check->pending + pending, p, n);
        p += n, size -= n, pending += n;
        if (pending < STRIPE) return VOZIDU_OK;
        take_stripes(check->lanes, check->pending, STRIPE);
    }
    const size_t taken = take_stripes(check->lanes, p, size);
    if (size > taken) std::memcpy(check->pending, p + taken, size - taken);
    return VOZIDU_OK;
}

uint64_t vozidu_check_value(const vozidu_check* check) {
    if (check == nullptr) return 0;
    return finish_hash(check->lanes, check->length, check->pending);
}

vozidu_error vozidu_checksum(const void* data, size_t size, uint64_t* value) {
    if (value == nullptr || (data == nullptr && size != 0)) return VOZIDU_BAD_ARGUMENT;
    vozidu_check check;
    vozidu_check_init(&check);
    // The stripes straight from the caller's buffer, the tail from there too.
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const size_t taken = size == 0 ? 0 : take_stripes(check.lanes, p, size);
    *value = finish_hash(check.lanes, size, p + taken);
    return VOZIDU_OK;
}

vozidu_error vozidu_trailer_write(const vozidu_trailer* trailer, uint8_t out[VOZIDU_TRAILER_SIZE]) {
    if (trailer == nullptr || out == nullptr) return VOZIDU_BAD_ARGUMENT;
    std::memcpy(out, MAGIC, sizeof MAGIC);
    store_le64(out + 4, trailer->data_size);
    store_le64(out + 12, trailer->stream_size);
    store_le64(out + 20, trailer->check);
    store_le32(out + SELF_CHECKED, trailer_self_check(out));
    return VOZIDU_OK;
}

vozidu_error vozidu_trailer_read(const void* in, size_t in_size, vozidu_trailer* trailer) {
    if (trailer == nullptr || (in == nullptr && in_size != 0)) return VOZIDU_BAD_ARGUMENT;
    if (in_size == 0) return VOZIDU_UNKNOWN_FORMAT;
    const uint8_t* p = static_cast<const uint8_t*>(in);
    const size_t magic_seen = std::min(in_size, sizeof MAGIC);
    if (std::memcmp(p, MAGIC, magic_seen) != 0) {
        if (in_size < VOZIDU_TRAILER_SIZE) return VOZIDU_UNKNOWN_FORMAT;
        // A trailer whose magic alone is damaged still holds its own check
        // once the magic is put back; other bytes do so by a chance of one
        // in 2^32.
        uint8_t repaired[VOZIDU_TRAILER_SIZE];
        std::memcpy(repaired, p, sizeof repaired);
        std::memcpy(repaired, MAGIC, sizeof MAGIC);
        const bool damaged_trailer = load_le32(repaired + SELF_CHECKED) == trailer_self_check(repaired);
        return damaged_trailer ? VOZIDU_CHECK_FAILED : VOZIDU_UNKNOWN_FORMAT;
    }
    if (in_size < VOZIDU_TRAILER_SIZE) return VOZIDU_TRUNCATED;
    if (load_le32(p + SELF_CHECKED) != trailer_self_check(p)) return VOZIDU_CHECK_FAILED;
    trailer->data_size = load_le64(p + 4);
    trailer->stream_size = load_le64(p + 12);
    trailer->check = load_le64(p + 20);
    return VOZIDU_OK;
}

vozidu_error vozidu_trailer_verify(const vozidu_trailer* trailer, uint64_t data_size, uint64_t stream_size,
                                   uint64_t check) {
    if (trailer == nullptr) return VOZIDU_BAD_ARGUMENT;
    const bool holds =
        trailer->data_size == data_size && trailer->stream_size == stream_size && trailer->check == check;
    return holds ? VOZIDU_OK : VOZIDU_CHECK_FAILED;
}

size_t vozidu_encode_framed_bound(size_t input_size, const vozidu_settings* settings) {
    const size_t bound = vozidu_encode_bound(input_size, settings);
    if (bound == 0 || bound > SIZE_MAX - VOZIDU_TRAILER_SIZE) return 0;
    return bound + VOZIDU_TRAILER_SIZE;
}

vozidu_error vozidu_encode_framed(const vozidu_settings* settings, int threads, const void* in, size_t in_size,
                                  void* out, size_t out_capacity, size_t* out_size) {
    if (out_size == nullptr) return VOZIDU_BAD_ARGUMENT;
    *out_size = 0;
    vozidu_trailer trailer{};
    vozidu_error error = vozidu_checksum(in, in_size, &trailer.check);
    if (error != VOZIDU_OK) return error;
    size_t stream_size = 0;
    error = vozidu_encode_threads(settings, threads, in, in_size, out, out_capacity, &stream_size);
    if (error != VOZIDU_OK) {
        *out_size = stream_size;
        return error;
    }
    *out_size = stream_size;
    if (out_capacity - stream_size < VOZIDU_TRAILER_SIZE) return VOZIDU_OUTPUT_FULL;
    trailer.data_size = in_size;
    trailer.stream_size = stream_size;
    vozidu_trailer_write(&trailer, static_cast<uint8_t*>(out) + stream_size);
    *out_size = stream_size + VOZIDU_TRAILER_SIZE;
    return VOZIDU_OK;
}

}  // extern "C"
