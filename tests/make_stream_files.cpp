// Builds the stream files of tests/files and their manifest.
//
//   make_stream_files <directory>
//
// good-* files are streams a reader must accept, bad-* files streams it must
// refuse. Most good files hold corners the encoder never writes (a final
// block beyond 8,423 bytes, junk after an end-of-block marker, literal ranks
// below 16 in the 8-bit field, a payload of 127 bytes, a symbol order that
// repeats bytes), so they are coded here by StreamBuilder, which drives the
// shared models event by event exactly as a decoder will replay them. The
// expected output of a good file is the data the builder was given, never
// something a decoder produced.
//
// manifest.txt has one line per file:
//   <name> ok <stream bytes up to the end of the final block> <output size> <output sha256>
//   <name> refused <the one line the program prints>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model/model_step.h"
#include "codec_harness.h"
#include "sha256.h"
#include "test_data.h"
#include "stream/bit_io.h"
#include "stream/encoder.h"
#include "common/format.h"

namespace vozidu {
namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "make_stream_files: %s\n", why.c_str());
    std::exit(1);
}

Bytes text(size_t n, uint64_t seed) { return test::text_like(n, seed); }
Bytes random_bytes(size_t n, uint64_t seed) { return test::random_bytes(n, seed); }

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes a stream event by event with the shared models.
struct StreamBuilder {
    ModelState models;
    BitWriter bits;
    Bytes stream;   // header and finished blocks
    Bytes payload;  // the open coded block
    Bytes output;   // what a decoder must write
    // Code literal ranks 1..15 in the 8-bit field, as the encoder never does.
    bool small_literal8 = false;
    bool used_small_field[LITERAL4_LIMIT] = {};
};

void builder_start(StreamBuilder& b, const CodecSettings& settings, const SymbolOrder* order) {
    if (model_allocate(b.models) != STATUS_OK) die("out of memory");
    if (model_init(b.models, settings, order) != STATUS_OK) die("out of memory");
    uint8_t header[MAX_HEADER_SIZE];
    size_t n = write_stream_header(settings, order, header);
    b.stream.assign(header, header + n);
    b.payload.clear();
    b.output.clear();
    drop_pending(b.bits);
    b.small_literal8 = false;
    std::memset(b.used_small_field, 0, sizeof b.used_small_field);
}

void builder_event(StreamBuilder& b, uint8_t event) {
    put_rank(b.bits, event_rank(b.models.events, event));
    event_update(b.models.events, event);
}

void builder_flush(StreamBuilder& b) {
    while (b.bits.pending_bits > 7) b.payload.push_back(take_byte(b.bits));
}

bool in_list(LiteralLists& lists, uint32_t ctx, uint8_t c) {
    const uint8_t* list = literal_list(lists, ctx);
    return std::memchr(list, c, LITERAL_LIST_SIZE) != nullptr;
}

// Codes one byte into the open coded block as one event (hits are never
// gathered into runs). A byte that neither a slot nor the literal list holds
// (possible only with an order that is not a permutation) is replaced by the
// list's first entry.
void builder_code(StreamBuilder& b, uint8_t c) {
    ModelState& m = b.models;
    const SlotTriple t = model_prepare(m);
    const bool in_slot = c == t.s0 || c == t.s1 || c == t.s2;
    if (!in_slot && !in_list(m.literals, m.literal_context, c)) {
        c = literal_symbol(m.literals, m.literal_context, 0);
    }
    const uint32_t rank = literal_rank(m.literals, m.literal_context, c);
    if (c == t.s0) {
        builder_event(b, EVENT_HIT);
    } else if (c == t.s1) {
        builder_event(b, EVENT_SLOT1);
    } else if (c == t.s2) {
        builder_event(b, EVENT_SLOT2);
    } else if (rank < LITERAL4_LIMIT && !(b.small_literal8 && rank > 0)) {
        builder_event(b, EVENT_LITERAL4);
        put_bits(b.bits, rank, LITERAL4_BITS);
    } else {
        builder_event(b, EVENT_LITERAL8);
        put_bits(b.bits, rank, LITERAL8_BITS);
        if (rank < LITERAL4_LIMIT) b.used_small_field[rank] = true;
    }
    builder_flush(b);
    b.output.push_back(c);
    model_advance(m, c, rank);
}

// Payload bytes the open block would have if the marker were put now.
size_t closed_payload_size(StreamBuilder& b) {
    const int marker = RANK_CODE_LENGTH[event_rank(b.models.events, EVENT_LITERAL8)] + LITERAL8_BITS;
    return b.payload.size() + (b.bits.pending_bits + marker + 7) / 8;
}

// Ends the open coded block with its marker, then `junk` payload bytes that
// no reader may look at.
void builder_close(StreamBuilder& b, const Bytes& junk = {}) {
    builder_event(b, EVENT_LITERAL8);
    put_bits(b.bits, END_OF_BLOCK_FIELD, LITERAL8_BITS);
    while (b.bits.pending_bits > 0) b.payload.push_back(take_byte(b.bits));
    b.payload.insert(b.payload.end(), junk.begin(), junk.end());
    if (b.payload.size() > MAX_PAYLOAD_BYTES) die("payload too long");
    b.stream.push_back(static_cast<uint8_t>(BLOCK_CODED_FLAG + b.payload.size()));
    b.stream.insert(b.stream.end(), b.payload.begin(), b.payload.end());
    b.payload.clear();
}

// Codes bytes of `data` from `from` on while the open block, closed after
// the next byte, would still fit `limit` payload bytes (one byte adds at
// most 13 bits, the marker at most 4 more). Returns the index reached.
size_t builder_fill(StreamBuilder& b, const Bytes& data, size_t from, size_t limit) {
    while (from < data.size() && closed_payload_size(b) + 3 <= limit) builder_code(b, data[from++]);
    return from;
}

// Codes all of `data` in coded blocks of up to `limit` payload bytes.
void builder_code_blocks(StreamBuilder& b, const Bytes& data, size_t limit = BLOCK_PAYLOAD_TARGET) {
    for (size_t from = 0; from < data.size();) {
        from = builder_fill(b, data, from, limit);
        builder_close(b);
    }
}

void builder_stored(StreamBuilder& b, const Bytes& data) {
    if (data.empty() || data.size() > MAX_STORED_BYTES) die("bad stored block");
    ModelState& m = b.models;
    b.stream.push_back(static_cast<uint8_t>(data.size()));
    for (uint8_t c : data) {
        model_prepare(m);
        const uint32_t rank = literal_rank(m.literals, m.literal_context, c);
        model_advance(m, c, rank);
    }
    b.stream.insert(b.stream.end(), data.begin(), data.end());
    b.output.insert(b.output.end(), data.begin(), data.end());
    event_reset(m.events);
}

void builder_final(StreamBuilder& b, const Bytes& data) {
    if (data.size() > MAX_FINAL_BYTES) die("final block too long");
    b.stream.push_back(BLOCK_FINAL);
    b.stream.push_back(static_cast<uint8_t>(data.size() >> 8));
    b.stream.push_back(static_cast<uint8_t>(data.size()));
    b.stream.insert(b.stream.end(), data.begin(), data.end());
    b.output.insert(b.output.end(), data.begin(), data.end());
}

// A stream from the program's own encoder (two passes count the order of
// `data` first, as the program does).
Bytes encode(const CodecSettings& settings, const Bytes& data) {
    static test::Codec codec;
    return test::encode_memory(codec, settings, data);
}

CodecSettings settings_of(uint8_t context_length, uint8_t match_mode, uint8_t passes) {
    CodecSettings s;
    s.context_length = context_length;
    s.match_mode = match_mode;
    s.passes = passes;
    return s;
}

struct Output {
    std::string directory;
    std::string manifest;
};

void write_file(const Output& o, const std::string& name, const Bytes& data) {
    test::write_file(o.directory + "/" + name, data);
}

// A good file: `stream` is the whole file, of which the first `stream_length`
// bytes are the stream proper (the rest must not be read).
void good(Output& o, const std::string& name, const Bytes& file, size_t stream_length,
          const Bytes& expected) {
    write_file(o, name, file);
    o.manifest += name + " ok " + std::to_string(stream_length) + " " +
                  std::to_string(expected.size()) + " " +
                  sha256_hex(expected.data(), expected.size()) + "\n";
}
void good(Output& o, const std::string& name, const Bytes& stream, const Bytes& expected) {
    good(o, name, stream, stream.size(), expected);
}

void bad(Output& o, const std::string& name, const Bytes& file, const char* message) {
    write_file(o, name, file);
    o.manifest += name + " refused " + message + "\n";
}

const char* const UNKNOWN_FORMAT = "unknown input file format";
const char* const TRUNCATED = "truncated input file";
const char* const DAMAGED = "damaged input file";

// Offset of the first coded block of a stream whose blocks start at `at`.
size_t first_coded_block(const Bytes& stream, size_t at) {
    while (at < stream.size() && stream[at] != BLOCK_FINAL) {
        if (stream[at] & BLOCK_CODED_FLAG) return at;
        at += 1 + size_t{stream[at]};
    }
    die("no coded block");
}

Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

void make_good_files(Output& o, StreamBuilder& b) {
    const CodecSettings plain = settings_of(4, 0, 1);
    Bytes header(MAX_HEADER_SIZE);
    header.resize(write_stream_header(plain, nullptr, header.data()));

    // Final blocks longer than any the encoder writes.
    {
        const Bytes data = random_bytes(10000, 1);
        good(o, "good-final-10000.vz", header + Bytes{0x00, 0x27, 0x10} + data, data);
        const Bytes full = text(65535, 2);
        good(o, "good-final-65535.vz", header + Bytes{0x00, 0xFF, 0xFF} + full, full);
    }
    // The empty file with two passes, as the encoder writes it.
    good(o, "good-empty-two-passes.vz", encode(settings_of(4, 0, 2), {}), {});
    // Bytes after the final block are neither read nor counted.
    {
        const Bytes stream = encode(settings_of(3, 1, 1), text(3000, 3));
        const Bytes junk = {0xE9, 0x00, 0x02, 0x04, 0x00, 0x01, 0xFF, 0x80, 0x00, 0x41};
        good(o, "good-bytes-after-final.vz", stream + junk, stream.size(), text(3000, 3));
    }
    // Junk after the end-of-block marker of each coded block: the next block
    // header is the byte after the payload.
    {
        builder_start(b, settings_of(3, 2, 1), nullptr);
        builder_fill(b, text(400, 4), 0, 110);
        builder_close(b, {0xFF, 0xA5, 0x80, 0x00, 0x7F});
        builder_fill(b, text(300, 5), 0, 120);
        builder_close(b, {0x01});
        builder_final(b, text(20, 6));
        good(o, "good-payload-after-marker.vz", b.stream, b.output);
    }
    // Literal ranks 1..15 in the 8-bit field.
    {
        builder_start(b, plain, nullptr);
        b.small_literal8 = true;
        builder_code_blocks(b, text(1500, 7) + random_bytes(300, 8));
        for (uint32_t r = 1; r < LITERAL4_LIMIT; r++) {
            if (!b.used_small_field[r]) die("literal8 field " + std::to_string(r) + " not used");
        }
        builder_final(b, {});
        good(o, "good-literal8-small-fields.vz", b.stream, b.output);
    }
    // A coded block of the widest payload, 127 bytes: text, then zero bytes
    // coded as one-bit hits until the marker ends the 127th byte.
    {
        builder_start(b, plain, nullptr);
        builder_fill(b, text(700, 9), 0, 100);
        while (closed_payload_size(b) < MAX_PAYLOAD_BYTES) builder_code(b, 0);
        if (closed_payload_size(b) != MAX_PAYLOAD_BYTES) die("payload missed 127 bytes");
        builder_close(b);
        builder_final(b, text(5, 10));
        good(o, "good-coded-127.vz", b.stream, b.output);
    }
    // A stored order that repeats some bytes and lacks most: literal lists
    // that are not permutations, with bytes missing from them coded through
    // the slots, in coded and in stored blocks.
    {
        SymbolOrder order;
        const char* letters = "etaoin shrdlu";
        for (int i = 0; i < 256; i++) order.bytes[i] = static_cast<uint8_t>(letters[i % 13]);
        builder_start(b, settings_of(2, 1, 2), &order);
        builder_code_blocks(b, text(500, 11));
        builder_stored(b, text(90, 12));
        builder_code_blocks(b, text(400, 13));
        builder_final(b, text(30, 14));
        good(o, "good-order-not-permutation.vz", b.stream, b.output);
    }
}

void make_bad_files(Output& o, StreamBuilder& b) {
    const Bytes final_empty = {0x00, 0x00, 0x00};
    // Every refused header, each followed by an empty final block so that
    // only the header is at fault.
    const struct {
        const char* name;
        Bytes header;
    } headers[] = {
        {"bad-header-magic.vz", {0xE8, 0x00, 0x02, 0x04, 0x00, 0x01}},
        {"bad-header-major.vz", {0xE9, 0x01, 0x02, 0x04, 0x00, 0x01}},
        {"bad-header-minor.vz", {0xE9, 0x00, 0x03, 0x04, 0x00, 0x01}},
        {"bad-header-context-7.vz", {0xE9, 0x00, 0x02, 0x07, 0x00, 0x01}},
        {"bad-header-match-6.vz", {0xE9, 0x00, 0x02, 0x04, 0x06, 0x01}},
        {"bad-header-passes-0.vz", {0xE9, 0x00, 0x02, 0x04, 0x00, 0x00}},
        {"bad-header-passes-3.vz", {0xE9, 0x00, 0x02, 0x04, 0x00, 0x03}},
    };
    for (const auto& h : headers) bad(o, h.name, h.header + final_empty, UNKNOWN_FORMAT);
    bad(o, "bad-empty-file.vz", {}, UNKNOWN_FORMAT);
    bad(o, "bad-truncated-header.vz", {0xE9, 0x00, 0x02, 0x04, 0x00}, UNKNOWN_FORMAT);

    // Truncation inside each later field of real streams.
    const Bytes two_pass = encode(settings_of(4, 0, 2), text(100, 19));
    bad(o, "bad-truncated-order.vz", prefix(two_pass, SETTINGS_HEADER_SIZE + 100), TRUNCATED);

    const Bytes coded = encode(settings_of(4, 0, 1), text(3000, 20));
    const size_t first_block = first_coded_block(coded, SETTINGS_HEADER_SIZE);
    const size_t first_end = first_block + 1 + (coded[first_block] - BLOCK_CODED_FLAG);
    bad(o, "bad-truncated-block-header.vz", prefix(coded, first_end), TRUNCATED);
    bad(o, "bad-truncated-coded-payload.vz", prefix(coded, first_block + 60), TRUNCATED);

    const Bytes stored_stream = Bytes{0xE9, 0x00, 0x02, 0x04, 0x00, 0x01, 0x50} + text(20, 21);
    bad(o, "bad-truncated-stored-block.vz", stored_stream, TRUNCATED);
    const Bytes header = {0xE9, 0x00, 0x02, 0x04, 0x00, 0x01};
    bad(o, "bad-truncated-final-length.vz", header + Bytes{0x00, 0x01}, TRUNCATED);
    bad(o, "bad-truncated-final-bytes.vz", header + Bytes{0x00, 0x00, 0x10} + text(5, 22),
        TRUNCATED);

    // The first coded block of a real stream with its last two payload bytes
    // cut off (and its length byte lowered to match): the events run out of
    // payload before the end-of-block marker.
    {
        Bytes cut = prefix(coded, first_end - 2);
        cut[first_block] = static_cast<uint8_t>(cut[first_block] - 2);
        bad(o, "bad-payload-without-marker.vz", cut + final_empty, DAMAGED);
    }
    // A payload of 0xFF bytes reads as events of rank 5 with 8-bit fields of
    // 0xFF, never a marker.
    {
        builder_start(b, settings_of(4, 0, 1), nullptr);
        Bytes stream = b.stream;
        stream.push_back(0xFF);
        stream.insert(stream.end(), 127, 0xFF);
        bad(o, "bad-payload-all-ones.vz", stream + final_empty, DAMAGED);
    }
    bad(o, "bad-coded-empty-payload.vz", header + Bytes{0x80} + final_empty, DAMAGED);
}

}  // namespace
}  // namespace vozidu

int main(int argc, char** argv) {
    using namespace vozidu;
    if (argc != 2) die("usage: make_stream_files <directory>");
    Output o{argv[1], ""};
    StreamBuilder* b = new StreamBuilder;
    make_good_files(o, *b);
    make_bad_files(o, *b);
    model_free(b->models);
    delete b;
    write_file(o, "manifest.txt", Bytes(o.manifest.begin(), o.manifest.end()));
    return 0;
}
