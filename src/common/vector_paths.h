// Which byte loops take the SSE2 paths. Each such path has a plain twin
// beside it that computes the same result on any processor; building with
// VOZIDU_PORTABLE defined (the CMake option of that name) takes the twins
// on x86 too, so that they are tested where the vector paths would be used.
#pragma once

#if defined(__SSE2__) && !defined(VOZIDU_PORTABLE)
#define VOZIDU_SSE2 1
#include <emmintrin.h>
#else
#define VOZIDU_SSE2 0
#endif

// The x86 instruction of rank_table_touch; elsewhere, and in a portable
// build, the touch does nothing.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(VOZIDU_PORTABLE)
#define VOZIDU_X86_ASM 1
#else
#define VOZIDU_X86_ASM 0
#endif
