// Marks the small helpers of the per-byte path. The byte loops of the
// encoder and the decoder are specialised per setting and grow large, and
// the compiler's size heuristics would otherwise call some of these helpers
// out of line, once or more per byte.
#pragma once

#define VOZIDU_HOT inline __attribute__((always_inline))
