// Large pages for the big tables of the models.
#pragma once

#include <cstddef>

namespace vozidu {

// Asks the system to back the whole pages of [p, p + size) with large pages
// where it offers them. A random access to tens of MiB of small pages misses
// the address cache nearly every time; with large pages it hardly ever does.
// Each large page is zeroed whole on its first use, so this pays only for
// tables that a run will use much of. Only a hint: nothing changes where the
// system has no large pages, and no result changes anywhere.
void advise_large_pages(void* p, size_t size);

}  // namespace vozidu
