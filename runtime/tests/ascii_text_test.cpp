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

}  // namespace
