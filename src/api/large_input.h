// Hints on the public handles for the drivers that know the size of their
// input (the file drivers and the one-call functions); not part of the
// public interface.
#pragma once

#include <cstddef>

struct vozidu_encoder;
struct vozidu_decoder;

namespace vozidu {

// Inputs from this size on use much of the model tables, so they pay for
// large pages (model_expect_large_input); a stream is smaller than what it
// restores, so its bound is lower.
constexpr size_t LARGE_INPUT_BYTES = size_t{8} << 20;
constexpr size_t LARGE_STREAM_BYTES = size_t{2} << 20;

// The run will be long: see model_expect_large_input. Changes no result.
void expect_large_input(vozidu_encoder* encoder);
void expect_large_input(vozidu_decoder* decoder);

}  // namespace vozidu
