// The compression levels: which settings each of -1 to -9 stands for.
#include "vozidu/vozidu.h"

namespace {

// Levels from a measurement of every setting on whole files: prose, a word
// list, C headers, executables and HTML, 58 MB in all (bench/levels.py,
// bench/levels.json; the manual of vzip gives the figures). They are ranked
// by total size; speed only sorts them into two classes, as it changes with
// the code: without the match model every context length runs at about the
// same speed (the shorter ones a little faster and in less memory), and the
// match model is more than ten times slower.
//  - 1 to 6 make one pass, so output starts before the input ends and
//    nothing is spooled; each longer context is smaller in total up to 5
//    (6 is larger again). 6, the default, is the smallest of them.
//  - 7 adds the second pass: the smallest setting without the match model.
//  - 8 and 9 add the match model with its largest window. Context 3 was the
//    best with it in total; 8 keeps one pass, 9 is the smallest setting
//    measured.
// Left out: match mode 1, larger in total than context 5 without the match
// model; modes 2 to 4, 18%, 7% and 2.5% larger than mode 5 at context 3,
// for less than twice its speed.
constexpr vozidu_settings LEVELS[VOZIDU_MAX_LEVEL] = {
    {0, 0, 1},  // 1
    {1, 0, 1},  // 2
    {2, 0, 1},  // 3
    {3, 0, 1},  // 4
    {4, 0, 1},  // 5
    {5, 0, 1},  // 6
    {5, 0, 2},  // 7
    {3, 5, 1},  // 8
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
