// The library's own version, given by the build (CMakeLists.txt's project
// version; python/setup.py passes the same), so a program can tell which
// build of the shared library it runs against.
#include "vozidu/vozidu.h"

#ifndef VOZIDU_LIBRARY_VERSION
#error "VOZIDU_LIBRARY_VERSION (\"MAJOR.MINOR.PATCH\") is set by the build"
#endif

namespace {

constexpr char VERSION[] = VOZIDU_LIBRARY_VERSION;

// The number of "MAJOR.MINOR.PATCH" as MAJOR * 10000 + MINOR * 100 + PATCH,
// read at compile time so that a malformed version fails the build.
constexpr long version_number(const char* text) {
    long parts[3] = {0, 0, 0};
    int part = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '.') {
            part++;
            if (part > 2) return -1;
        } else if (*p >= '0' && *p <= '9') {
            parts[part] = parts[part] * 10 + (*p - '0');
            if (parts[part] > 99) return -1;
        } else {
            return -1;
        }
    }
    return part == 2 ? parts[0] * 10000 + parts[1] * 100 + parts[2] : -1;
}

constexpr long VERSION_NUMBER = version_number(VERSION);
static_assert(VERSION_NUMBER >= 0, "the version is MAJOR.MINOR.PATCH, each part 0 to 99");

}  // namespace

const char* vozidu_version(void) { return VERSION; }

uint32_t vozidu_version_number(void) { return static_cast<uint32_t>(VERSION_NUMBER); }
