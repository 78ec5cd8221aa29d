// SHA-256 of a byte string, as lowercase hex. The stream file suite lists the
// expected output of each good file by its size and this digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vozidu {

std::string sha256_hex(const uint8_t* data, size_t size);

}  // namespace vozidu
