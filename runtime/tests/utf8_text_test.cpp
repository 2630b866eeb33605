#include "runtime/Utf8Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Utf8Text, DecodesOneSequenceAndMeasuresWhatIsIllFormed) {
  struct Case {
    std::string text;
    size_t length;
    bool wellFormed;
    bool truncated;
    uint32_t codePoint;
  };
  const std::vector<Case> cases = {
      {"A", 1, true, false, 0x41},
      {"\xc3\xa9", 2, true, false, 0xE9},
      {"\xe2\x82\xac", 3, true, false, 0x20AC},
      {"\xf0\x9f\x98\x80", 4, true, false, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, true, false, 0x10FFFF},
      {"\x80", 1, false, false, 0xFFFD},             // continuation without a lead
      {"\xc0\xaf", 1, false, false, 0xFFFD},         // overlong lead
      {"\xe0\x80\x80", 1, false, false, 0xFFFD},     // overlong three-byte form
      {"\xed\xa0\x80", 1, false, false, 0xFFFD},     // surrogate
      {"\xf4\x90\x80\x80", 1, false, false, 0xFFFD}, // beyond U+10FFFF
      {"\xe2\x82z", 2, false, false, 0xFFFD},        // cut short by another character
      {"\xe2\x82", 2, false, true, 0xFFFD},          // cut short by the end of the text
      {"\xf0\x9f\x98", 3, false, true, 0xFFFD},
      {"\xf0", 1, false, true, 0xFFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const TUtf8Sequence s = DecodeUtf8At(c.text, 0);
    EXPECT_EQ(s.Length, c.length);
    EXPECT_EQ(s.WellFormed, c.wellFormed);
    EXPECT_EQ(s.Truncated, c.truncated);
    EXPECT_EQ(s.CodePoint, c.codePoint);
  }
  EXPECT_EQ(DecodeUtf8At("a\xc3\xa9", 1).CodePoint, 0xE9u);
}

TEST(Utf8Text, RepairWritesOneReplacementPerMaximalIllFormedSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"ok \xc3\xa9 \xf0\x9f\x98\x80", "ok \xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xe2\x82", fffd},                           // a character cut short: one, not two
      {"\xe2\x82\xe2\x82\xac", fffd + "\xe2\x82\xac"},
      {"\xf0\x9f\x98 x", fffd + " x"},
      {"\x80\x80", fffd + fffd},                    // each stray continuation byte
      {"\xed\xa0\x80", fffd + fffd + fffd},         // a surrogate is no prefix of anything
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RepairUtf8(in), out) << testing::PrintToString(in);
}

}  // namespace
