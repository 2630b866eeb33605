#include "helvane/process/InteractiveGuard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TInteractiveGuardState Defaults() { return TInteractiveGuardState(true, 12, 2000, 80); }

TEST(InteractiveGuard, PromptLikeTexts) {
  struct Case {
    std::string text;
    bool prompt;
  };
  const std::vector<Case> cases = {
      {"Enter your name:", true},
      {"Result:", false},
      {"ok?", true},
      {std::string(80, 'x') + "?", false},  // 81 bytes, over the default maximum
      {std::string(79, 'x') + "?", true},
      {"root@host:~#", true},
      {"user$ ", true},
      {">>> ", true},
      {"Password:", true},
      {"SELECT an option:", true},
      {"Your CHOICE :", true},
      {"Continue", false},
      {"", false},
      {"   \t ", false},
      {"\x1b[32m$\x1b[0m", true},     // colour around a dollar prompt
      {"\x1b[1;31mdone\x1b[0m", false},
      {"a>\x1b", true},               // lone ESC at the end is dropped
      {"\x1b]x>", true},              // ESC and the byte after it only, the rest stays
      {"\x1b[12", false},             // unterminated CSI swallows the rest
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TInteractiveGuardState::IsPromptLike(c.text, 80), c.prompt) << "text: " << c.text;
  }
}

TEST(InteractiveGuard, StripControl) {
  EXPECT_EQ(TInteractiveGuardState::StripControl("\x1b[0;32m  $ \x1b[0m\r"), "$");
  EXPECT_EQ(TInteractiveGuardState::StripControl("a\tb\x01\x7f"), "a\tb");
  EXPECT_EQ(TInteractiveGuardState::StripControl("\xc3\xa9>"), "\xc3\xa9>");
  EXPECT_EQ(TInteractiveGuardState::StripControl("x\x1b" "7y"), "xy");
}

TEST(InteractiveGuard, SplitRepeated) {
  struct Case {
    std::string text;
    uint32_t count;
    std::string prompt;
  };
  const std::vector<Case> cases = {
      {"> > > ", 3, ">"},
      {"\t>>>  >>>\t>>>", 3, ">>>"},
      {"$", 1, "$"},
      {"> >> >", 0, ""},
      {"a> a> b", 0, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    std::string prompt = "stale";
    EXPECT_EQ(TInteractiveGuardState::SplitRepeated(c.text, 80, prompt), c.count) << c.text;
    EXPECT_EQ(prompt, c.prompt) << c.text;
  }
}

TEST(InteractiveGuard, TwelveLinesWithinWindowAreDetectedOnTheTwelfth) {
  TInteractiveGuardState g = Defaults();
  uint64_t now = 10000;
  for (int i = 1; i <= 11; ++i) {
    g.GuardChunk(">>> \n", now += 10);
    ASSERT_FALSE(g.Detected()) << "line " << i;
  }
  g.GuardChunk(">>> \n", now += 10);
  EXPECT_TRUE(g.Detected());
  EXPECT_EQ(g.DetectedPrompt(), ">>>");
  // Once detected, further input is ignored.
  g.GuardChunk("something else\n", now += 10);
  EXPECT_TRUE(g.Detected());
  EXPECT_EQ(g.DetectedPrompt(), ">>>");
}

TEST(InteractiveGuard, OtherLineEndsTheStreak) {
  TInteractiveGuardState g = Defaults();
  uint64_t now = 10000;
  for (int i = 0; i < 11; ++i) g.GuardChunk(">>> \n", now += 10);
  g.GuardChunk("hello\n", now += 10);
  for (int i = 0; i < 5; ++i) g.GuardChunk(">>> \n", now += 10);
  EXPECT_FALSE(g.Detected());
  EXPECT_EQ(g.RepeatCount(), 5u);
}

// A prompt whose answer still waits in the job's standard input counts toward no streak, and ends
// the one before it; once the input is used up, prompts count again from the first.
TEST(InteractiveGuard, PromptsWithUnreadInputCountForNothing) {
  for (const char* prompt : {"Overwrite? \n", "Overwrite? ", "> > "}) {
    SCOPED_TRACE(prompt);
    TInteractiveGuardState g = Defaults();
    uint64_t now = 10000;
    for (int i = 0; i < 5; ++i) g.GuardChunk(prompt, now += 10);
    for (int i = 0; i < 60; ++i) g.GuardChunk(prompt, now += 10, true);
    EXPECT_FALSE(g.Detected());
    EXPECT_EQ(g.RepeatCount(), 0u);
    for (int i = 0; i < 12 && !g.Detected(); ++i) g.GuardChunk(prompt, now += 10);
    EXPECT_TRUE(g.Detected());
  }
}

TEST(InteractiveGuard, WindowCountsFromTheFirstPromptOfTheStreak) {
  struct Case {
    uint64_t step;
    bool detected;
  };
  // Twelve prompts span eleven steps: 11 x 180 = 1980 fits 2000 ms, 11 x 190 = 2090 does not,
  // and 300 ms apart at most seven ever share a streak.
  for (const Case c : {Case{180, true}, Case{190, false}, Case{300, false}}) {
    TInteractiveGuardState g = Defaults();
    uint64_t now = 5000;
    for (int i = 0; i < 40; ++i, now += c.step) g.GuardChunk("$ \n", now);
    EXPECT_EQ(g.Detected(), c.detected) << "step " << c.step;
  }
}

TEST(InteractiveGuard, RepeatedTokensWithoutLineEndAreDetectedAtOnce) {
  TInteractiveGuardState g = Defaults();
  std::string chunk;
  for (int i = 0; i < 12; ++i) chunk += "> ";
  g.GuardChunk(chunk, 1000);
  EXPECT_TRUE(g.Detected());
  EXPECT_EQ(g.DetectedPrompt(), ">");
}

TEST(InteractiveGuard, PromptsWithoutLineEndAcrossChunks) {
  TInteractiveGuardState g = Defaults();
  uint64_t now = 1000;
  for (int i = 0; i < 11; ++i) g.GuardChunk("Enter choice: ", now += 5);
  EXPECT_FALSE(g.Detected());
  g.GuardChunk("Enter choice: ", now += 5);
  EXPECT_TRUE(g.Detected());
  EXPECT_EQ(g.DetectedPrompt(), "Enter choice:");
}

TEST(InteractiveGuard, LineEndingsCrLfAndSplitCrLf) {
  // CR LF split across two chunks is still one line end, not an empty line that ends the streak.
  TInteractiveGuardState g = Defaults();
  uint64_t now = 1000;
  for (int i = 0; i < 12 && !g.Detected(); ++i) {
    g.GuardChunk("? \r", now += 5);
    g.GuardChunk("\n", now += 5);
  }
  EXPECT_TRUE(g.Detected());

  TInteractiveGuardState h = Defaults();
  h.GuardChunk("a>\r\nb>\rc>\n", 1000);
  EXPECT_FALSE(h.Detected());
  EXPECT_EQ(h.RepeatCount(), 1u);  // three different prompts: the last one starts a streak of one
}

TEST(InteractiveGuard, DisabledStateSeesNothing) {
  TInteractiveGuardState g(false, 12, 2000, 80);
  std::string chunk;
  for (int i = 0; i < 50; ++i) chunk += ">>> \n";
  g.GuardChunk(chunk, 1000);
  EXPECT_FALSE(g.Detected());
  EXPECT_TRUE(g.Pending().empty());
}

TEST(InteractiveGuard, PendingStaysBounded) {
  TInteractiveGuardState g(true, 12, 2000, 10);
  g.GuardChunk(std::string(41, 'x'), 1000);
  EXPECT_EQ(g.Pending().size(), 20u);
  g.GuardChunk(std::string(20, 'y'), 1001);
  EXPECT_EQ(g.Pending(), std::string(20, 'x') + std::string(20, 'y'));  // 40 is not beyond 4 x 10
  g.GuardChunk("z", 1002);
  EXPECT_EQ(g.Pending(), std::string(19, 'y') + "z");
}

TEST(InteractiveGuard, LimitsAreRaisedToTheirFloors) {
  TInteractiveGuardState g(true, 1, 1, 1);  // becomes 3 repeats, 100 ms, 4 chars
  g.GuardChunk("$\n$\n", 1000);
  EXPECT_FALSE(g.Detected());
  g.GuardChunk("$\n", 1100);
  EXPECT_TRUE(g.Detected());
}

}  // namespace
