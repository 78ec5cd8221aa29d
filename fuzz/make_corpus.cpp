// Writes the seed corpora of the fuzz targets:
//   make_fuzz_corpus <fuzz directory>
// corpus/decode: small streams of the encoder over several settings and
// kinds of data; corpus/api_decode: the same streams behind two bytes that
// choose the piece sizes; corpus/roundtrip: the same data as round-trip
// inputs (four setting bytes, then the data); corpus/framed: framed files of
// the same data behind the two piece bytes, alone, after a bare stream of
// the next seed, or padded with zero bytes; corpus/blocks: block files of
// the same data in 1 KiB blocks, without their notice, behind the two
// piece bytes.
#include <algorithm>
#include <cstdio>
#include <string>

#include "codec_harness.h"
#include "test_data.h"

namespace {

using namespace vozidu;
using namespace vozidu::test;

struct Seed {
    DataKind kind;
    size_t size;
    uint8_t context_length, match_mode, passes;
};

constexpr Seed SEEDS[] = {
    {DataKind::text, 2000, 4, 0, 1},   {DataKind::text, 2000, 3, 1, 1},
    {DataKind::text, 2000, 6, 5, 2},   {DataKind::text, 300, 0, 0, 1},
    {DataKind::text, 300, 2, 3, 2},    {DataKind::text, 40, 4, 0, 2},
    {DataKind::binary, 1500, 4, 2, 1}, {DataKind::binary, 1500, 1, 0, 2},
    {DataKind::binary, 1500, 5, 4, 1}, {DataKind::runs, 3000, 4, 0, 1},
    {DataKind::runs, 3000, 0, 1, 1},   {DataKind::runs, 3000, 6, 5, 1},
    {DataKind::runs, 3000, 2, 0, 2},   {DataKind::random, 400, 4, 0, 1},
    {DataKind::random, 400, 3, 5, 2},  {DataKind::random, 1, 4, 0, 1},
    {DataKind::text, 0, 4, 0, 1},      {DataKind::text, 0, 1, 3, 2},
    {DataKind::binary, 700, 6, 0, 1},  {DataKind::runs, 1200, 5, 2, 2},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_corpus <fuzz directory>\n");
        return 1;
    }
    const std::string dir = argv[1];
    Codec codec;
    uint64_t seed = 100;
    for (const Seed& s : SEEDS) {
        CodecSettings settings;
        settings.context_length = s.context_length;
        settings.match_mode = s.match_mode;
        settings.passes = s.passes;
        const Bytes data = make_data(s.kind, s.size, seed++);
        // text-2000-c4m0p1
        std::string file = std::string(data_kind_name(s.kind)) + "-" + std::to_string(s.size) + "-";
        for (char c : settings_args(settings)) {
            if (c != ' ' && c != '-') file += c;
        }
        const Bytes stream = encode_memory(codec, settings, data);
        write_file(dir + "/corpus/decode/" + file, stream);
        // Output pieces of 1 + (b*b mod 10000) bytes; input whole or in pieces.
        Bytes api_input(2 + stream.size());
        api_input[0] = static_cast<uint8_t>(seed * 37);
        api_input[1] = static_cast<uint8_t>(seed % 3 ? seed : 0);
        std::copy(stream.begin(), stream.end(), api_input.begin() + 2);
        write_file(dir + "/corpus/api_decode/" + file, api_input);
        Bytes input(4 + data.size());
        input[0] = s.context_length;
        input[1] = s.match_mode;
        input[2] = static_cast<uint8_t>(s.passes - 1);
        input[3] = static_cast<uint8_t>(seed % 2 ? 0 : seed);  // whole, or in pieces
        std::copy(data.begin(), data.end(), input.begin() + 4);
        write_file(dir + "/corpus/roundtrip/" + file, input);

        // The stream, then its trailer; every third seed also gets a bare
        // member before it, every third (another) zero padding after it.
        vozidu_trailer trailer{data.size(), stream.size(), 0};
        vozidu_checksum(data.data(), data.size(), &trailer.check);
        Bytes framed(stream);
        framed.resize(stream.size() + VOZIDU_TRAILER_SIZE);
        vozidu_trailer_write(&trailer, framed.data() + stream.size());
        if (seed % 3 == 0) framed = concat({encode_memory(codec, settings, make_data(s.kind, 50, seed)), framed});
        if (seed % 3 == 1) framed.resize(framed.size() + 64, 0);
        write_file(dir + "/corpus/framed/" + file, concat({Bytes(api_input.begin(), api_input.begin() + 2), framed}));

        // The block file of the data in blocks of 1 KiB, without the
        // notice, which the target puts back.
        const vozidu_settings api_settings{s.context_length, s.match_mode, s.passes};
        Bytes blocks(vozidu_encode_blocks_bound(data.size(), &api_settings, VOZIDU_MIN_BLOCK_SIZE));
        size_t blocks_size = 0;
        vozidu_encode_blocks(&api_settings, VOZIDU_MIN_BLOCK_SIZE, 1, data.data(), data.size(), blocks.data(),
                             blocks.size(), &blocks_size);
        const size_t notice = vozidu_block_notice(nullptr);
        blocks = Bytes(blocks.begin() + notice, blocks.begin() + blocks_size);
        write_file(dir + "/corpus/blocks/" + file, concat({Bytes(api_input.begin(), api_input.begin() + 2), blocks}));
    }
    return 0;
}
