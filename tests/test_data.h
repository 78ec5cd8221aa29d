// Deterministic test inputs, made by code from a seed: the same kind, size
// and seed always give the same bytes, on every machine. Nothing is read from
// the system and no library random generator is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vozidu::test {

// splitmix64: a tiny generator with a fixed, portable output sequence.
struct Rng {
    uint64_t state;
};

inline uint64_t rng_next(Rng& r) {
    uint64_t z = (r.state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A number in 0..bound-1 (bound > 0). The slight bias of the modulo does not
// matter for test data.
inline uint32_t rng_below(Rng& r, uint32_t bound) {
    return static_cast<uint32_t>(rng_next(r) % bound);
}

enum class DataKind {
    text,    // words of a small vocabulary, punctuation, line breaks
    binary,  // executable-like: headers, instruction patterns, padding, tables
    runs,    // long runs of a few byte values, zero most often
    random,  // uniformly random bytes (incompressible: gives stored blocks)
};

constexpr DataKind ALL_DATA_KINDS[] = {DataKind::text, DataKind::binary, DataKind::runs,
                                       DataKind::random};

const char* data_kind_name(DataKind kind);

std::vector<uint8_t> text_like(size_t size, uint64_t seed);
std::vector<uint8_t> binary_like(size_t size, uint64_t seed);
std::vector<uint8_t> long_runs(size_t size, uint64_t seed);
std::vector<uint8_t> random_bytes(size_t size, uint64_t seed);

// Dispatches on `kind`; exactly `size` bytes.
std::vector<uint8_t> make_data(DataKind kind, size_t size, uint64_t seed);

// Text, binary, runs and random data of `part_size` bytes each, one after
// another, so that a stream meets every kind of block (long coded runs,
// stored blocks) and every kind of context change at their boundaries.
std::vector<uint8_t> mixed_kinds(size_t part_size, uint64_t seed);

}  // namespace vozidu::test
