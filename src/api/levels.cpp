// The compression levels: which settings each of -1 to -9 stands for.
#include "vozidu/vozidu.h"

namespace {

// Levels from a measurement of the settings on seven 2 MiB files (prose, a
// word list, C headers, executables, HTML, random bytes and runs), each
// coded on its own; the manual of vzip gives the figures. Without the match
// model a longer context costs speed and, up to 4, saves space; two passes
// save up to 2% for a second read of the input. 7 to 9 add the match model
// at a seventh to an eighth of the speed of 6; with it, context 3 did better
// than 4.
// Match modes 1 and 2 were left out: mode 1 never beat 6, and mode 2 was
// hardly faster than mode 3 but 4% larger.
constexpr vozidu_settings LEVELS[VOZIDU_MAX_LEVEL] = {
    {2, 0, 1},  // 1
    {2, 0, 2},  // 2
    {3, 0, 1},  // 3
    {3, 0, 2},  // 4
    {4, 0, 1},  // 5
    {4, 0, 2},  // 6
    {3, 3, 2},  // 7
    {3, 4, 2},  // 8
    {3, 5, 2},  // 9
};

static_assert(VOZIDU_MIN_LEVEL <= VOZIDU_DEFAULT_LEVEL && VOZIDU_DEFAULT_LEVEL <= VOZIDU_MAX_LEVEL,
              "the default level is one of the levels");

}  // namespace

vozidu_error vozidu_settings_level(vozidu_settings* settings, int level) {
    if (settings == nullptr || level < VOZIDU_MIN_LEVEL || level > VOZIDU_MAX_LEVEL) return VOZIDU_BAD_ARGUMENT;
    *settings = LEVELS[level - VOZIDU_MIN_LEVEL];
    return VOZIDU_OK;
}
