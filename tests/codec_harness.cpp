/*
 * Drives the codec for the tests and holds their tools for files, scratch disks and commands. The
 * encode helpers share one path: a stream header from start_encoder, then the blocks, from the
 * plain or the parallel encoder, then the final block from encode_finish. Decoding resets the
 * decoder first, so one Codec can serve many streams in turn. split_blocks finds the block borders
 * without decoding, and damaged_copies uses it to reach the final block's length. Setup failures
 * are thrown, while a stream that does not decode comes back from decode_memory as a status.
 */
#include "codec_harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "model/symbol_order.h"

namespace vozidu::test {

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes HEADER_C4_P1 = {0xE9, 0x00, 0x02, 0x04, 0x00, 0x01};
const Bytes EMPTY_FINAL = {0x00, 0x00, 0x00};

// FNV-1a in 64 bits: the byte is mixed in before the multiplication, and swapping the two steps
// would give the different FNV-1 hash. Empty data returns the starting value unchanged.
uint64_t fnv1a64(const uint8_t* data, size_t size) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < size; i++) {
        h ^= data[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// Every combination, with passes varying fastest and context length slowest. Passes start at 1,
// the other two at 0.
std::vector<CodecSettings> all_settings() {
    std::vector<CodecSettings> out;
    for (uint8_t c = 0; c <= MAX_CONTEXT_LENGTH; c++) {
        for (uint8_t m = 0; m <= MAX_MATCH_MODE; m++) {
            for (uint8_t p = 1; p <= 2; p++) out.push_back(CodecSettings{c, m, p});
        }
    }
    return out;
}

std::string settings_args(const CodecSettings& s) {
    return "-c" + std::to_string(s.context_length) + " -m" + std::to_string(s.match_mode) + " -p" +
           std::to_string(s.passes);
}

Codec::Codec() : encoder(encoder_create()), decoder(decoder_create()) {
    if (encoder == nullptr || decoder == nullptr) throw std::runtime_error("no memory for the codec");
}

Codec::~Codec() {
    encoder_destroy(encoder);
    decoder_destroy(decoder);
}

// Built on the first call and kept until the program exits. Callers share its encoder and decoder
// state, so one stream has to be finished with before the next begins.
Codec& shared_codec() {
    static Codec codec;
    return codec;
}

namespace {

// Starts the codec's encoder on `input` with `s` (counting the symbol
// order for two passes) and returns the stream header it wrote.
Bytes start_encoder(Codec& codec, const CodecSettings& s, const Bytes& input) {
    // Stays zeroed for one pass, though encoder_start is handed its address either way.
    SymbolOrder order{};
    // The count covers the whole input before anything is coded, so two passes need all of it in
    // memory here.
    if (s.passes == 2) {
        SymbolCounter counter;
        symbol_count(counter, input.data(), input.size());
        order = symbol_order_of(counter);
    }
    Bytes out(MAX_HEADER_SIZE);
    size_t header_length = 0;
    if (encoder_start(*codec.encoder, s, &order, out.data(), &header_length) != STATUS_OK) {
        throw std::runtime_error("encoder_start failed");
    }
    out.resize(header_length);
    return out;
}

// The blocks of stream[header..), which holds coded and stored blocks and
// no final block, each decoded on its own to count its bytes.
std::vector<BlockEnd> block_ends_of(Codec& codec, const Bytes& stream, size_t header) {
    std::vector<BlockEnd> ends;
    Decoder& d = *codec.decoder;
    // This takes over the codec's decoder, so a decode under way on the same codec is lost when
    // encode_memory is asked for block ends.
    decoder_reset(d);
    Bytes out(1 << 16);
    size_t used = 0, length = 0;
    // The header goes in alone, so that each later call is given exactly one block and its length
    // counts that block's bytes only.
    if (decode_bytes(d, stream.data(), header, &used, out.data(), out.size(), &length) != STATUS_OK ||
        used != header) {
        throw std::runtime_error("the stream header does not decode");
    }
    size_t input_bytes = 0;
    for (size_t at = header; at < stream.size();) {
        const uint8_t head = stream[at];
        // The head byte counts the bytes after it, once the flag is taken off a coded one: a
        // stored block with head 5 takes 6 bytes.
        const size_t block = 1 + ((head & BLOCK_CODED_FLAG) != 0 ? head - BLOCK_CODED_FLAG : head);
        length = 0;
        if (decode_bytes(d, stream.data() + at, block, &used, out.data(), out.size(), &length) != STATUS_OK ||
            used != block) {
            throw std::runtime_error("a block does not decode");
        }
        at += block;
        input_bytes += length;
        // Both numbers are running totals: the place in the stream just past this block, header
        // included, and the input restored up to there.
        ends.push_back(BlockEnd{at, input_bytes});
    }
    return ends;
}

}  // namespace

Bytes encode_memory(Codec& codec, const CodecSettings& s, const Bytes& input,
                    std::vector<BlockEnd>* block_ends) {
    Bytes out = start_encoder(codec, s, input);
    const size_t header = out.size();
    Bytes chunk(1 << 16);
    size_t done = 0;
    // Only encode_held can end the loop, so it runs at least once, for empty input too, and again
    // for as long as it reports that held data remains.
    for (bool held_coded = false; !held_coded;) {
        size_t length = 0;
        if (done < input.size()) {
            done += encode_bytes(*codec.encoder, input.data() + done, input.size() - done, chunk.data(),
                                 chunk.size(), &length);
        } else {
            held_coded = encode_held(*codec.encoder, chunk.data(), chunk.size(), &length);
        }
        out.insert(out.end(), chunk.begin(), chunk.begin() + length);
    }
    // Has to come before the final block is appended, because block_ends_of reads only coded and
    // stored heads.
    if (block_ends) *block_ends = block_ends_of(codec, out, header);
    Bytes final_block(ENCODE_FINISH_SPACE);
    const size_t length = encode_finish(*codec.encoder, final_block.data());
    out.insert(out.end(), final_block.begin(), final_block.begin() + length);
    return out;
}

Bytes encode_api(const vozidu_settings& s, const Bytes& data) {
    Bytes out(vozidu_encode_bound(data.size(), &s));
    size_t size = 0;
    if (vozidu_encode(&s, data.data(), data.size(), out.data(), out.size(), &size) != VOZIDU_OK) {
        throw std::runtime_error("vozidu_encode failed");
    }
    out.resize(size);
    return out;
}

// Feeds at most `piece` bytes at a time and takes output in chunks of up to `out_piece`, so that
// tests can vary both sides. The parallel encoder works on the codec's own encoder, which
// start_encoder has already started and encode_finish later closes.
Bytes encode_parallel(Codec& codec, const CodecSettings& s, const Bytes& input, const ParallelOptions& options,
                      size_t piece, size_t out_piece) {
    Bytes out = start_encoder(codec, s, input);
    std::unique_ptr<ParallelEncoder, void (*)(ParallelEncoder*)> p(parallel_create(*codec.encoder, options),
                                                                   parallel_destroy);
    if (!p) throw std::runtime_error("parallel_create failed");
    Bytes chunk(out_piece);
    const auto take = [&](bool wait) {
        const size_t n = parallel_take(*p, chunk.data(), chunk.size(), wait);
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
        return n;
    };
    size_t done = 0;
    while (done < input.size()) {
        const size_t taken = parallel_feed(*p, input.data() + done, std::min(piece, input.size() - done));
        done += taken;
        // Waits for output only when the feed took nothing. Otherwise it collects what is ready
        // and goes on feeding.
        take(taken == 0);
    }
    parallel_end_input(*p);
    while (!parallel_drained(*p)) take(true);
    if (parallel_status(*p) != STATUS_OK) throw std::runtime_error("parallel encoder failed");
    // The parallel encoder is destroyed before encode_finish uses the encoder it was created on.
    p.reset();
    Bytes final_block(ENCODE_FINISH_SPACE);
    const size_t length = encode_finish(*codec.encoder, final_block.data());
    out.insert(out.end(), final_block.begin(), final_block.begin() + length);
    return out;
}

// A `piece` of 0 offers all that is left in each call. `consumed` stops where the decoder stopped,
// so bytes after the end of the stream are not counted.
DecodeResult decode_memory(Codec& codec, const Bytes& stream, size_t piece) {
    Decoder& d = *codec.decoder;
    decoder_reset(d);
    DecodeResult result;
    // Exactly the space the decoder asks for, so that a write past it leaves
    // the allocation (and a sanitizer build reports it).
    Bytes chunk(DECODE_BLOCK_SPACE);
    size_t pos = 0;
    while (!decoder_done(d)) {
        const size_t left = stream.size() - pos;
        const size_t size = piece == 0 ? left : std::min(piece, left);
        size_t used = 0;
        size_t length = 0;
        result.status = decode_bytes(d, stream.data() + pos, size, &used, chunk.data(), chunk.size(), &length);
        pos += used;
        result.output.insert(result.output.end(), chunk.begin(), chunk.begin() + length);
        // Tested before the end of input, so a stream whose last byte completes it is not passed
        // to decoder_finish, which settles the status of one that ran out early.
        if (result.status != STATUS_OK || decoder_done(d)) break;
        if (pos == stream.size()) {
            result.status = decoder_finish(d);
            break;
        }
        // Without this, a call that neither reads nor writes would repeat forever.
        if (used == 0 && length == 0) throw std::runtime_error("the decoder made no progress");
    }
    result.consumed = pos;
    return result;
}

// Returns true only if the blocks end in a final block that closes exactly at the last byte. On
// false, `blocks` still holds those found before the walk stopped.
bool split_blocks(const Bytes& stream, std::vector<BlockInfo>* blocks) {
    blocks->clear();
    if (stream.size() < SETTINGS_HEADER_SIZE) return false;
    // The sixth byte decides where the blocks begin: a value of 2 means the longer header. If that
    // passes the end of the stream, the loop is skipped and the result is false.
    size_t pos = stream[5] == 2 ? MAX_HEADER_SIZE : SETTINGS_HEADER_SIZE;
    while (pos < stream.size()) {
        const uint8_t h = stream[pos];
        BlockInfo b{BlockKind::stored, pos, 0, 0};
        if (h & BLOCK_CODED_FLAG) {
            b.kind = BlockKind::coded;
            b.carried = h - BLOCK_CODED_FLAG;
            b.length = 1 + b.carried;
        } else if (h != BLOCK_FINAL) {
            b.carried = h;
            b.length = 1 + b.carried;
        } else {
            // Makes sure both length bytes exist before they are read. They come high byte first:
            // 0x01 0x04 means 260 bytes carried and a block of 263.
            if (pos + 3 > stream.size()) return false;
            b.kind = BlockKind::final;
            b.carried = size_t{stream[pos + 1]} << 8 | stream[pos + 2];
            b.length = 3 + b.carried;
        }
        if (pos + b.length > stream.size()) return false;
        blocks->push_back(b);
        pos += b.length;
        if (b.kind == BlockKind::final) return pos == stream.size();
    }
    return false;
}

// Each copy has one kind of damage done to the whole file, of which the stream is the first
// `stream_size` bytes. The final block is grown only if split_blocks accepts that stream.
std::vector<DamagedCopy> damaged_copies(const Bytes& file, size_t stream_size, size_t zeroed_span,
                                        size_t deleted_span, bool flips) {
    std::vector<DamagedCopy> copies;
    for (size_t n = 1; n <= std::min(zeroed_span, file.size()); n++) {
        Bytes f = file;
        std::fill(f.end() - n, f.end(), 0);
        copies.push_back({"last " + std::to_string(n) + " bytes zeroed", f, Damage::zeroed_end});
    }
    std::vector<BlockInfo> blocks;
    if (split_blocks(Bytes(file.begin(), file.begin() + stream_size), &blocks)) {
        const size_t at = blocks.back().offset + 1;  // the final block's length, high byte first
        for (size_t grown = 1; grown <= 32; grown++) {
            // Only the length field changes and no bytes are added: 250 carried and grown by 10 is
            // written as 260, or 0x01 0x04.
            const size_t length = blocks.back().carried + grown;
            Bytes f = file;
            f[at] = static_cast<uint8_t>(length >> 8);
            f[at + 1] = static_cast<uint8_t>(length);
            copies.push_back({"final block grown by " + std::to_string(grown), f, Damage::grown_final_block});
        }
    }
    // The minimum keeps the unsigned subtraction from wrapping when the span exceeds the file.
    // With 100 bytes and a span of 8, bytes 92 to 99 are deleted in turn.
    for (size_t i = file.size() - std::min(deleted_span, file.size()); i < file.size(); i++) {
        Bytes f = file;
        f.erase(f.begin() + static_cast<std::ptrdiff_t>(i));
        copies.push_back({"byte " + std::to_string(i) + " deleted", f, Damage::deleted_byte});
    }
    // Makes eight full copies per byte, so memory grows with the square of the size: 1000 bytes
    // give 8000 copies, about 8 MB. Bit 13 is mask 0x20 in byte 1.
    for (size_t bit = 0; flips && bit < file.size() * 8; bit++) {
        Bytes f = file;
        f[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        copies.push_back({"bit " + std::to_string(bit) + " flipped", f, Damage::flipped_bit});
    }
    return copies;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vozidu-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir() {
    // The overload that takes an error code reports failure without throwing, which a destructor
    // must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Mounting needs root. Without it, or if the mount fails, `mounted` tells the test that there is
// no small disk.
SmallDisk::SmallDisk(const std::string& size) {
    if (geteuid() != 0) return;
    mounted = std::system(("mount -t tmpfs -o size=" + size + " vozidu-test '" + dir.path + "' 2>/dev/null").c_str()) == 0;
}

// The body runs before the members are destroyed, so the unmount comes ahead of the directory's
// own cleanup.
SmallDisk::~SmallDisk() {
    if (mounted && std::system(("umount '" + dir.path + "'").c_str()) != 0) {
        // Left mounted: the directory then stays too.
    }
}

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

// Runs through the shell and collects standard output only, unless the command redirects more into
// it.
CommandRun run_command(const std::string& command) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    const int status = pclose(pipe);
    CommandRun run;
    // Gives -1 when the shell did not exit normally, for example when a signal ended it.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline is kept, and a closing newline adds no empty line:
        // "a\n\nb\n" gives "a", "" and "b".
        if (end == std::string::npos) end = text.size();
        run.lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return run;
}

ProgramRun run_program(const std::string& args) {
    // The shell splits `args`, so names with spaces need quotes. Errors join the output in
    // `lines`, and the empty input keeps the program from waiting on a terminal.
    const CommandRun command = run_command(std::string(VOZIDU_PROGRAM_RUNNER) + VOZIDU_PROGRAM + " " + args + " 2>&1 </dev/null");
    ProgramRun run;
    run.exit_code = command.exit_code;
    // The first line is taken as the banner whatever it says. With no output, both the banner and
    // the lines stay empty.
    if (!command.lines.empty()) {
        run.banner = command.lines[0];
        run.lines.assign(command.lines.begin() + 1, command.lines.end());
    }
    return run;
}

}  // namespace vozidu::test
