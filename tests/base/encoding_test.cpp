// The text forms of bytes that identifiers, checksums and stored files use.
#include <gtest/gtest.h>

#include "base/encoding.h"

namespace velmora {
namespace {

TEST(Encoding, HexIsTwoLowerCaseDigitsPerByteInOrder) {
  const std::uint8_t bytes[] = {0, 15, 160, 255};
  EXPECT_EQ(hex_encode(bytes), "000fa0ff");
  EXPECT_EQ(hex_encode({}), "");
}

}  // namespace
}  // namespace velmora
