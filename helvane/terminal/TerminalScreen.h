// The character grid a person looking at the terminal would see: normal and alternate screens,
// cursor, scroll region, a numbered scrollback and a version that moves when content may change.
// No colours or attributes are kept. Not thread-safe: the owning session serialises all calls.
//
// Characters take the cells a terminal gives them: a wide character (CJK, most emoji) fills two,
// its own and a continuation to its right that rendering skips; overwriting or erasing either half
// clears both, so a half is never left on its own. A zero-width character (combining mark, joiner,
// variation selector) joins the cell before the cursor. Widths come from TerminalCharWidth.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace helvane {

// One cell: a whole character with the zero-width characters that joined it, or the right half
// of the wide character to its left. A blank cell is a space without marks.
struct TTerminalCell {
  // Marks beyond this many are dropped, as terminals do; two cover accents stacked on a letter.
  static constexpr int kMaximumMarks = 2;
  // Ch of a continuation: no character has this value.
  static constexpr char32_t kContinuation = 0xFFFFFFFF;

  char32_t Ch = U' ';
  char32_t Marks[kMaximumMarks] = {};  // 0 where unused

  bool IsContinuation() const { return Ch == kContinuation; }
  bool operator==(const TTerminalCell&) const = default;
};

using TTerminalCellLine = std::vector<TTerminalCell>;
using TTerminalGrid = std::vector<TTerminalCellLine>;

class TTerminalScreen {
 public:
  // Grids larger than this are refused, so a bad size cannot allocate gigabytes.
  static constexpr uint64_t kMaximumCells = 4000000;

  // Throws ETerminalError when columns x rows exceeds kMaximumCells (0 counts as 1).
  static void CheckSize(uint32_t columns, uint32_t rows);

  TTerminalScreen(uint16_t columns, uint16_t rows, uint32_t scrollbackLines);

  int Columns() const { return Columns_; }
  int Rows() const { return Rows_; }
  bool AlternateActive() const { return AlternateActive_; }
  bool ApplicationCursorKeys() const { return ApplicationCursorKeys_; }
  int CursorRow() const { return CursorRow_; }
  int CursorColumn() const { return CursorColumn_; }
  int ScrollTop() const { return ScrollTop_; }
  int ScrollBottom() const { return ScrollBottom_; }
  bool WrapPending() const { return WrapPending_; }
  uint64_t ScrollbackStartSeq() const { return ScrollbackStartSeq_; }
  uint64_t ScrollbackNextSeq() const { return ScrollbackNextSeq_; }
  size_t ScrollbackCount() const { return Scrollback_.size(); }
  uint32_t MaximumScrollbackLines() const { return MaximumScrollbackLines_; }
  uint64_t Version() const { return Version_; }
  const TTerminalGrid& ActiveGrid() const { return AlternateActive_ ? AlternateGrid_ : PrimaryGrid_; }

  // Cursor operations: never change Version; all but SaveCursor clear WrapPending.
  void CarriageReturn();
  void Backspace();
  void Tab();
  void CursorUp(int n);
  void CursorDown(int n);
  void CursorForward(int n);
  void CursorBackward(int n);
  void CursorNextLine(int n);
  void CursorPreviousLine(int n);
  void CursorHorizontalAbsolute(int n);
  void CursorVerticalAbsolute(int n);
  void CursorPosition(int row, int column);
  void SaveCursor();
  void RestoreCursor();

  // Content operations. SetCell stores a character at a position as PutChar would (a wide one
  // with its continuation, when it fits) without moving the cursor; a zero-width one is ignored.
  // PutChar prints at the cursor; anything that is not a Unicode scalar value prints "?".
  void SetCell(int row, int column, char32_t ch);
  void PutChar(char32_t ch);
  void LineFeed();
  void NextLine();
  void ReverseIndex();
  void ScrollRegionUp(int n, bool toScrollback);
  void ScrollRegionDown(int n);
  void ScrollUp(int n);
  void ScrollDown(int n);
  void SetScrollRegion(int top, int bottom);
  void EraseInLine(int mode);
  void EraseInDisplay(int mode);
  void EraseCharacters(int n);
  void InsertCharacters(int n);
  void DeleteCharacters(int n);
  void InsertLines(int n);
  void DeleteLines(int n);
  void SetAlternateScreen(bool enable, bool clear);
  void SetApplicationCursorKeys(bool enable);
  void Reset();
  // Throws ETerminalError when the new size exceeds kMaximumCells; the screen is then unchanged.
  void Resize(uint16_t columns, uint16_t rows);

  // Reading.
  std::vector<std::string> GetCurrentLines() const;
  std::string RenderCurrentScreen() const;
  struct TScrollbackSlice {
    std::vector<std::string> Lines;
    uint64_t First = 0;
    uint64_t Next = 0;
    bool Missed = false;
  };
  TScrollbackSlice GetScrollbackFrom(uint64_t from) const;

  static std::string LineToUtf8(const TTerminalCellLine& line);

 private:
  TTerminalGrid& Active() { return AlternateActive_ ? AlternateGrid_ : PrimaryGrid_; }
  void Touch() { ++Version_; }
  void ClampCursor();
  // Adds a zero-width character to the cell printed last (the one before the cursor).
  void JoinPrevious(char32_t ch);
  // Blanks the other half of any wide character that cells first..last (0-based) cut through, so
  // those cells can be overwritten or erased. Returns whether a cell changed.
  static bool ClearFragments(TTerminalCellLine& line, int first, int last);
  // Blanks every half left without its other half, after cells were shifted or cut off.
  static void RepairLine(TTerminalCellLine& line);
  // Blanks cells first..last (0-based, inclusive) of a line, clearing halves cut through.
  static void EraseCells(TTerminalCellLine& line, int first, int last);
  void AddScrollbackLine(const TTerminalCellLine& line);
  void ClearScrollback();
  static void AllocateGrid(TTerminalGrid& grid, int columns, int rows);
  static void ClearGrid(TTerminalGrid& grid);

  int Columns_ = 1;
  int Rows_ = 1;
  TTerminalGrid PrimaryGrid_;
  TTerminalGrid AlternateGrid_;
  bool AlternateActive_ = false;
  bool ApplicationCursorKeys_ = false;
  int CursorRow_ = 1;
  int CursorColumn_ = 1;
  int SavedRow_ = 1;
  int SavedColumn_ = 1;
  int PrimaryCursorRow_ = 1;
  int PrimaryCursorColumn_ = 1;
  int ScrollTop_ = 1;
  int ScrollBottom_ = 1;
  bool WrapPending_ = false;
  std::deque<std::string> Scrollback_;
  uint32_t MaximumScrollbackLines_ = 0;
  uint64_t ScrollbackStartSeq_ = 0;
  uint64_t ScrollbackNextSeq_ = 0;
  uint64_t Version_ = 0;
};

}  // namespace helvane
