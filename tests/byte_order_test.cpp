// The fixed-order loads and stores against the bytes they name, at an odd
// address: the same results on every machine (the emulated builds of other
// processors run this too).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "common/byte_order.h"

namespace vozidu {
namespace {

TEST(ByteOrder, LoadsAndStoresNameTheirBytes) {
    alignas(8) uint8_t bytes[17];
    for (int i = 0; i < 17; i++) bytes[i] = static_cast<uint8_t>(0x10 * (i % 16) + i % 16);
    const uint8_t* p = bytes + 1;  // 11 22 33 44 55 66 77 88 ...
    EXPECT_EQ(load_le64(p), 0x8877665544332211u);
    EXPECT_EQ(load_be64(p), 0x1122334455667788u);
    EXPECT_EQ(load_le32(p), 0x44332211u);
    EXPECT_EQ(load_le16(p), 0x2211u);

    uint8_t out[9] = {};
    store_be64(out + 1, 0x0102030405060708u);
    const uint8_t be[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(std::equal(out, out + 9, be));
    store_le16(out + 1, 0xA1B2);
    const uint8_t le[9] = {0, 0xB2, 0xA1, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(std::equal(out, out + 9, le));
    store_le64(out + 1, 0x0807060504030201u);
    EXPECT_TRUE(std::equal(out, out + 9, be));
    store_le32(out + 1, 0xD4C3B2A1u);
    const uint8_t le32[9] = {0, 0xA1, 0xB2, 0xC3, 0xD4, 5, 6, 7, 8};
    EXPECT_TRUE(std::equal(out, out + 9, le32));
}

}  // namespace
}  // namespace vozidu
