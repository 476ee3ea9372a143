// ASCII case: only A-Z and a-z change, so no other byte (UTF-8 included) ever matches by case.
#include "core/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

TEST(AsciiCase, MapsOnlyTheLatinLetters) {
  EXPECT_EQ(lowerAscii("Sec-WebSocket-Key @[`{ 09"), "sec-websocket-key @[`{ 09");
  EXPECT_EQ(upperAscii("http_port @[`{"), "HTTP_PORT @[`{");
  // UTF-8 stays byte for byte: "É" and "é" are not a case pair here.
  EXPECT_EQ(lowerAscii("\xC3\x89"), "\xC3\x89");
  EXPECT_EQ(upperAscii("\xC3\xA9"), "\xC3\xA9");
}

TEST(AsciiCase, EqualsIgnoreCaseComparesLettersWithoutCaseAndEveryOtherByteExactly) {
  EXPECT_TRUE(equalsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  EXPECT_FALSE(equalsIgnoreCase("upgrade", "upgrades"));
  EXPECT_FALSE(equalsIgnoreCase("upgrade", "upgradf"));
  // Pairs that differ in bit 0x20 alone but are not letters: a mask-based shortcut equates them.
  EXPECT_FALSE(equalsIgnoreCase("@", "`"));
  EXPECT_FALSE(equalsIgnoreCase("[", "{"));
  EXPECT_FALSE(equalsIgnoreCase("\xC0", "\xE0"));
  EXPECT_FALSE(equalsIgnoreCase(std::string(1, '\0'), " "));
}

}  // namespace
}  // namespace tolvane
