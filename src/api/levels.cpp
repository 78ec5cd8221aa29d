// The compression levels: which settings each of -1 to -9 stands for, by
// the size of the input.
#include <cstdint>

#include "vozidu/vozidu.h"

namespace {

// One ladder of levels, for inputs below `below` bytes. The ladders were
// chosen by measuring all 84 settings on 132 files in four size classes
// (under 64 KiB, 1 MiB, 16 MiB, and larger; bench/levels.py --choose,
// bench/levels.json; the manual of vzip gives the figures), the first
// class in two ladders, below and from 4 KiB: in each class every level is
// no larger than the level below it on the class's median file and on at
// least 9 files of 10, and no faster to run; the levels between the ends are spread evenly in the
// geometric mean of the ratio, and -9 is the smallest in that mean that
// such a ladder reaches. Where no smaller setting held on 9 files of 10, a
// level repeats the one below it.
//  - Small inputs learn little from long contexts, which also cost the most
//    to set up: their ladders climb through short contexts to the match
//    model, which costs only milliseconds there. The symbol order of two
//    passes costs 256 header bytes, more than it saves below about 4 KiB,
//    so no level takes it there (a 12-byte input stays at 21 bytes). -1 is
//    one pass without the match model at every size.
//  - From 1 MiB on the match model costs seconds, so 1 to 6 make one pass
//    without it, 7 adds the second pass, and only 8 and 9 take it.
//  - The last ladder is also that of an input of unknown size (a pipe):
//    1 to 6 stream, without a temporary copy. Context 5 and 6 are not
//    smaller than 4 on 9 large files of 10, so 6, the default, is context
//    4, and context 1 stands at both 2 and 3.
struct Ladder {
    uint64_t below;
    vozidu_settings levels[VOZIDU_MAX_LEVEL];
};

constexpr Ladder LADDERS[] = {
    {uint64_t{4} << 10,
     {{0, 0, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 1, 1}, {0, 2, 1}, {2, 5, 1}, {2, 4, 1}, {2, 3, 1}}},
    {uint64_t{64} << 10,
     {{0, 0, 1}, {0, 0, 2}, {0, 0, 2}, {1, 0, 2}, {2, 0, 1}, {0, 2, 1}, {1, 2, 1}, {1, 3, 1}, {2, 5, 2}}},
    {uint64_t{1} << 20,
     {{0, 0, 1}, {0, 0, 1}, {1, 0, 1}, {6, 1, 1}, {6, 2, 1}, {5, 3, 1}, {4, 3, 1}, {3, 5, 1}, {3, 5, 2}}},
    {uint64_t{16} << 20,
     {{0, 0, 1}, {0, 0, 1}, {1, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {3, 0, 2}, {4, 2, 1}, {3, 5, 2}}},
    {VOZIDU_SIZE_UNKNOWN,
     {{0, 0, 1}, {1, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {4, 0, 2}, {1, 3, 1}, {5, 5, 2}}},
};

static_assert(VOZIDU_MIN_LEVEL <= VOZIDU_DEFAULT_LEVEL && VOZIDU_DEFAULT_LEVEL <= VOZIDU_MAX_LEVEL,
              "the default level is one of the levels");

// The ladder for an input of `input_size` bytes. The last one has no bound
// (its `below` is the unknown size itself), so the search always ends.
const Ladder& ladder_for(uint64_t input_size) {
    const Ladder* ladder = LADDERS;
    while (input_size >= ladder->below && ladder->below != VOZIDU_SIZE_UNKNOWN) ladder++;
    return *ladder;
}

}  // namespace

vozidu_error vozidu_settings_level_sized(vozidu_settings* settings, int level, uint64_t input_size) {
    if (settings == nullptr || level < VOZIDU_MIN_LEVEL || level > VOZIDU_MAX_LEVEL) return VOZIDU_BAD_ARGUMENT;
    *settings = ladder_for(input_size).levels[level - VOZIDU_MIN_LEVEL];
    return VOZIDU_OK;
}

vozidu_error vozidu_settings_level(vozidu_settings* settings, int level) {
    return vozidu_settings_level_sized(settings, level, VOZIDU_SIZE_UNKNOWN);
}

void vozidu_settings_default(vozidu_settings* settings) {
    if (settings != nullptr) vozidu_settings_level(settings, VOZIDU_DEFAULT_LEVEL);
}
