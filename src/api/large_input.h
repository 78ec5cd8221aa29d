// Hints on the public handles for the file drivers, which know the size of
// their input; not part of the public interface.
#pragma once

struct vozidu_encoder;
struct vozidu_decoder;

namespace vozidu {

// The run will be long: see model_expect_large_input. Changes no result.
void expect_large_input(vozidu_encoder* encoder);
void expect_large_input(vozidu_decoder* decoder);

}  // namespace vozidu
