/*
 * Hands the whole pages inside a table to madvise on Linux, ignoring its result, and does nothing
 * elsewhere.
 */
#include "model/large_pages.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vozidu {

void advise_large_pages(void* p, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t PAGE = 4096;
    // Rounding inward gives madvise the aligned start it needs; 4096 bytes from address 4097 hold
    // no whole page, so no call is made.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + PAGE - 1) & ~(PAGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(PAGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)size;
#endif
}

}  // namespace vozidu
