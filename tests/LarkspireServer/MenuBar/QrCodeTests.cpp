#include "LarkspireServer/MenuBar/Model/QrCode.hpp"

#include <gtest/gtest.h>

namespace lark {
namespace {

TEST(QrCodeTest, EncodesAtLevelM) {
  auto code = QrCode::encode("https://larkspire.app");
  ASSERT_TRUE(code);
  // 21 characters in byte mode at level M need version 2: 25 modules a side.
  EXPECT_EQ(code->width, 25);
  EXPECT_EQ(code->modules.size(), 625u);
  EXPECT_TRUE(code->dark(0, 0)) << "finder pattern corner";
  EXPECT_FALSE(code->dark(7, 7)) << "separator";
}

}  // namespace
}  // namespace lark
