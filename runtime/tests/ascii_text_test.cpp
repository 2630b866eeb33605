#include "runtime/AsciiText.h"

#include <gtest/gtest.h>

namespace {

TEST(TrimBlanks, StripsSpacesAndControlBytesAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {std::string("\x00x\x1f", 3), "x"},
      {"\x7f" "a\x7f", "\x7f" "a\x7f"},             // DEL is not a blank
      {"\xc2\xa0" "a\xc2\xa0", "\xc2\xa0" "a\xc2\xa0"},  // nor is a no-break space
  };
  for (const Case& c : cases) EXPECT_EQ(TrimBlanks(c.in), c.out) << '"' << c.in << '"';
}

TEST(TrimBlanks, AlsoDeleteTrimsDelAtTheEnds) {
  EXPECT_EQ(TrimBlanks("\x7f a\x7f b \x7f\t", true), "a\x7f b");
  EXPECT_EQ(TrimBlanks("\x7f", true), "");
}

TEST(AsciiCase, OnlyAsciiLettersFoldAndLengthsMustMatch) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Session-ABC", "session-abc", true},
      {"GET", "get", true},
      {"@[`{", "`{@[", false},         // neighbours of the letters do not fold
      {"\xc3\x84", "\xc3\xa4", false},   // nor do letters beyond ASCII (Ä, ä)
      {"abc", "abcd", false},
      {"abc", "abd", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiEqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(AsciiEqualsIgnoreCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(AsciiLower("MiXeD-09 \xc3\x84Z"), "mixed-09 \xc3\x84z");
}

}  // namespace
