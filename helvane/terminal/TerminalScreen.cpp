/*
 * Keeps the character grid of one terminal as its program's output is applied to it: PutChar
 * prints at the cursor and the other public methods move the cursor, scroll, erase, insert,
 * delete, switch screens, reset and resize. Every change to cells goes through ClearFragments
 * before writing, or through RepairLine after shifting, so a wide character and its continuation
 * are kept or removed together. Lines that scroll off the top of the whole primary screen become
 * UTF-8 strings in a scrollback numbered by sequence, which readers fetch with GetScrollbackFrom.
 * Content changes call Touch to bump Version, and readers render lines with trailing blanks
 * trimmed.
 */
#include "helvane/terminal/TerminalScreen.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "helvane/terminal/TerminalCharWidth.h"
#include "helvane/terminal/TerminalError.h"
#include "runtime/Utf8Text.h"

namespace helvane {

namespace {

// The default cell, a space with no marks; lines are trimmed against it and blanked with copies of
// it.
constexpr TTerminalCell kBlank{};

// Its Marks stay zero, so any two continuations compare equal.
TTerminalCell Continuation() {
  TTerminalCell cell;
  cell.Ch = TTerminalCell::kContinuation;
  return cell;
}

// Blank cells to copy from: copying runs of them is much faster than storing one 12-byte cell
// at a time, and every scrolled line needs a blank line.
constexpr size_t kBlankRun = 256;
// LineToUtf8 compares runs of cells with memcmp; without this guarantee, padding bytes could
// differ between equal cells and blank runs would not be recognised.
static_assert(std::has_unique_object_representations_v<TTerminalCell>, "cells are compared as bytes");
// Value-initialised, so each of the 256 elements equals kBlank.
const std::array<TTerminalCell, kBlankRun> kBlankCells{};

// Copies at most kBlankRun cells per pass; a 600-column line takes passes of 256, 256 and 88.
void FillBlank(TTerminalCellLine::iterator first, TTerminalCellLine::iterator last) {
  while (first != last) {
    const size_t n = std::min<size_t>(static_cast<size_t>(last - first), kBlankRun);
    first = std::copy_n(kBlankCells.begin(), n, first);
  }
}

// Excludes surrogates and anything above U+10FFFF, so kContinuation (0xFFFFFFFF) is never a scalar
// value.
bool IsScalarValue(char32_t ch) { return ch <= 0x10FFFF && !(ch >= 0xD800 && ch <= 0xDFFF); }

// The 0x1100 test spares the width lookup for every character below it, and a continuation is
// excluded before its Ch reaches TerminalCharWidth.
bool IsWide(const TTerminalCell& cell) {
  return cell.Ch >= 0x1100 && !cell.IsContinuation() && TerminalCharWidth(cell.Ch) == 2;
}

// Counts arrive as any 32-bit value; sums are done in 64 bits and clamped so the cursor never
// leaves the grid, however large the parameter.
int Clamp(int64_t value, int low, int high) {
  if (value < low) return low;
  if (value > high) return high;
  return static_cast<int>(value);
}

// A count of 0 or less means 1, so CursorUp(0) moves one row.
int AtLeastOne(int n) { return n < 1 ? 1 : n; }

// Appends the UTF-8 form of a Unicode scalar value; anything else adds nothing.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (IsScalarValue(cp)) AppendUtf8CodePoint(out, cp);
}

}  // namespace

void TTerminalScreen::CheckSize(uint32_t columns, uint32_t rows) {
  // The product is taken in 64 bits, so 65535 x 65535 cannot overflow; 2000 x 2001 = 4,002,000
  // cells is refused.
  uint64_t cells = static_cast<uint64_t>(columns == 0 ? 1 : columns) * (rows == 0 ? 1 : rows);
  if (cells > kMaximumCells) {
    throw ETerminalError("terminal size " + std::to_string(columns) + "x" + std::to_string(rows) +
                         " exceeds the limit of " + std::to_string(kMaximumCells) +
                         " cells (columns times rows)");
  }
}

// Rows_ is declared before ScrollBottom_, so ScrollBottom_ is initialised from the already
// normalised row count.
TTerminalScreen::TTerminalScreen(uint16_t columns, uint16_t rows, uint32_t scrollbackLines)
    : Columns_(columns == 0 ? 1 : columns),
      Rows_(rows == 0 ? 1 : rows),
      ScrollBottom_(Rows_),
      MaximumScrollbackLines_(scrollbackLines) {
  // Runs before either grid is allocated, so an oversized request throws without allocating
  // anything.
  CheckSize(columns, rows);
  AllocateGrid(PrimaryGrid_, Columns_, Rows_);
  AllocateGrid(AlternateGrid_, Columns_, Rows_);
}

void TTerminalScreen::AllocateGrid(TTerminalGrid& grid, int columns, int rows) {
  grid.assign(rows, TTerminalCellLine(columns, kBlank));
}

void TTerminalScreen::ClearGrid(TTerminalGrid& grid) {
  for (auto& line : grid) FillBlank(line.begin(), line.end());
}

void TTerminalScreen::ClampCursor() {
  CursorRow_ = Clamp(CursorRow_, 1, Rows_);
  CursorColumn_ = Clamp(CursorColumn_, 1, Columns_);
}

// ---- cursor ----

void TTerminalScreen::CarriageReturn() {
  CursorColumn_ = 1;
  WrapPending_ = false;
}

void TTerminalScreen::Backspace() {
  if (CursorColumn_ > 1) --CursorColumn_;
  WrapPending_ = false;
}

void TTerminalScreen::Tab() {
  // Tab stops are every 8 columns at 9, 17, 25 and so on: from column 5, (4/8)*8+9 = 9; from
  // column 9, 17; never past the last column.
  CursorColumn_ = std::min(((CursorColumn_ - 1) / 8) * 8 + 9, Columns_);
  WrapPending_ = false;
}

void TTerminalScreen::CursorUp(int n) {
  // Widened to 64 bits so that subtracting a huge count cannot overflow before the clamp.
  CursorRow_ = Clamp(int64_t{CursorRow_} - AtLeastOne(n), 1, Rows_);
  WrapPending_ = false;
}

void TTerminalScreen::CursorDown(int n) {
  CursorRow_ = Clamp(int64_t{CursorRow_} + AtLeastOne(n), 1, Rows_);
  WrapPending_ = false;
}

void TTerminalScreen::CursorForward(int n) {
  CursorColumn_ = Clamp(int64_t{CursorColumn_} + AtLeastOne(n), 1, Columns_);
  WrapPending_ = false;
}

void TTerminalScreen::CursorBackward(int n) {
  CursorColumn_ = Clamp(int64_t{CursorColumn_} - AtLeastOne(n), 1, Columns_);
  WrapPending_ = false;
}

void TTerminalScreen::CursorNextLine(int n) {
  CursorDown(n);
  CursorColumn_ = 1;
}

void TTerminalScreen::CursorPreviousLine(int n) {
  CursorUp(n);
  CursorColumn_ = 1;
}

void TTerminalScreen::CursorHorizontalAbsolute(int n) {
  CursorColumn_ = Clamp(n, 1, Columns_);
  WrapPending_ = false;
}

void TTerminalScreen::CursorVerticalAbsolute(int n) {
  CursorRow_ = Clamp(n, 1, Rows_);
  WrapPending_ = false;
}

void TTerminalScreen::CursorPosition(int row, int column) {
  CursorRow_ = Clamp(row, 1, Rows_);
  CursorColumn_ = Clamp(column, 1, Columns_);
  WrapPending_ = false;
}

void TTerminalScreen::SaveCursor() {
  SavedRow_ = CursorRow_;
  SavedColumn_ = CursorColumn_;
}

// Clamped because a Resize since SaveCursor may have shrunk the grid; Resize clamps only the live
// cursor, not the saved one.
void TTerminalScreen::RestoreCursor() {
  CursorRow_ = SavedRow_;
  CursorColumn_ = SavedColumn_;
  ClampCursor();
  WrapPending_ = false;
}

// ---- printing and scrolling ----

bool TTerminalScreen::ClearFragments(TTerminalCellLine& line, int first, int last) {
  bool changed = false;
  // A continuation at the left edge of the range means its wide character sits just outside the
  // range, and that character is blanked; for example, writing at 0-based cell 4 when a wide
  // character fills 3 and 4 blanks cell 3.
  if (first > 0 && line[first].IsContinuation()) {
    line[first - 1] = kBlank;
    changed = true;
  }
  // A continuation just past the right edge belongs to a wide character inside the range, so the
  // continuation is blanked; cells inside the range are left for the caller to overwrite.
  if (last + 1 < static_cast<int>(line.size()) && line[last + 1].IsContinuation()) {
    line[last + 1] = kBlank;
    changed = true;
  }
  return changed;
}

void TTerminalScreen::EraseCells(TTerminalCellLine& line, int first, int last) {
  ClearFragments(line, first, last);
  FillBlank(line.begin() + first, line.begin() + last + 1);
}

void TTerminalScreen::RepairLine(TTerminalCellLine& line) {
  const int n = static_cast<int>(line.size());
  // Works left to right: a continuation survives only after a wide character, and a wide character
  // only before a continuation.
  for (int i = 0; i < n; ++i) {
    TTerminalCell& cell = line[i];
    if (cell.IsContinuation()) {
      if (i == 0 || !IsWide(line[i - 1])) cell = kBlank;
    } else if (IsWide(cell)) {
      // A one-column screen holds a wide character alone; anywhere else it needs its right half.
      const bool whole = i + 1 < n ? line[i + 1].IsContinuation() : n == 1;
      if (!whole) cell = kBlank;
    }
  }
}

void TTerminalScreen::SetCell(int row, int column, char32_t ch) {
  // Positions outside the grid are ignored rather than clamped.
  if (row < 1 || row > Rows_ || column < 1 || column > Columns_) return;
  if (!IsScalarValue(ch)) ch = U'?';
  const int width = TerminalCharWidth(ch);
  if (width == 0) return;
  // A wide character cannot start in the last column unless that is the only one.
  if (width == 2 && column == Columns_ && Columns_ > 1) return;
  TTerminalCellLine& line = Active()[row - 1];
  const int first = column - 1;
  // On a one-column screen a wide character takes one cell with no continuation.
  const int last = width == 2 && Columns_ > 1 ? first + 1 : first;
  bool changed = ClearFragments(line, first, last);
  TTerminalCell cell;
  cell.Ch = ch;
  // Compared first so that rewriting the same character leaves Version unchanged; the new cell has
  // no marks, so marks on the old one are dropped.
  if (line[first] != cell) {
    line[first] = cell;
    changed = true;
  }
  if (last != first && !line[last].IsContinuation()) {
    line[last] = Continuation();
    changed = true;
  }
  if (changed) Touch();
}

void TTerminalScreen::JoinPrevious(char32_t ch) {
  // The character printed last sits under the cursor when a wrap is pending, else left of it.
  int index;
  if (WrapPending_) {
    index = CursorColumn_ - 1;
  } else if (CursorColumn_ > 1) {
    index = CursorColumn_ - 2;
  } else {
    return;  // nothing before it on this line
  }
  TTerminalCellLine& line = Active()[CursorRow_ - 1];
  // After a wide character the cursor index lands on its continuation; stepping left reaches the
  // character itself.
  if (line[index].IsContinuation() && index > 0) --index;
  TTerminalCell& cell = line[index];
  if (cell.IsContinuation()) return;
  // Fills the first free slot; once all kMaximumMarks slots are used, further marks are dropped
  // without touching Version.
  for (char32_t& mark : cell.Marks) {
    if (mark == 0) {
      mark = ch;
      Touch();
      return;
    }
  }
}

void TTerminalScreen::PutChar(char32_t ch) {
  // Below U+0300 there are no wide or zero-width characters, so this path skips IsScalarValue and
  // the width lookup.
  if (ch < 0x300) {
    // Most output: a character of width 1 that cannot be half of anything.
    if (WrapPending_) {
      CursorColumn_ = 1;
      LineFeed();
    }
    TTerminalCellLine& line = Active()[CursorRow_ - 1];
    const int index = CursorColumn_ - 1;
    TTerminalCell& cell = line[index];
    // Rewrites only a differing cell or one carrying marks; ClearFragments blanks the other half
    // if this cell was half of a wide character.
    if (cell.Ch != ch || cell.Marks[0] != 0) {
      ClearFragments(line, index, index);
      cell = TTerminalCell{};
      cell.Ch = ch;
      Touch();
    }
    if (CursorColumn_ < Columns_) {
      ++CursorColumn_;
    } else {
      WrapPending_ = true;
    }
    return;
  }
  if (!IsScalarValue(ch)) ch = U'?';
  const int width = TerminalCharWidth(ch);
  if (width == 0) {
    JoinPrevious(ch);
    return;
  }
  if (WrapPending_) {
    CursorColumn_ = 1;
    LineFeed();
  }
  if (width == 2 && CursorColumn_ == Columns_ && Columns_ > 1) {
    // A wide character never straddles the edge: it goes to the start of the next line, and the
    // last column keeps what it held.
    CursorColumn_ = 1;
    LineFeed();
  }
  SetCell(CursorRow_, CursorColumn_, ch);
  const int advance = width == 2 && Columns_ > 1 ? 2 : 1;
  if (CursorColumn_ + advance <= Columns_) {
    CursorColumn_ += advance;
  } else {
    // A wide character filling the last two columns leaves the cursor on the last column with wrap
    // pending, so JoinPrevious finds its continuation there and steps left to it.
    CursorColumn_ = Columns_;
    WrapPending_ = true;
  }
}

void TTerminalScreen::LineFeed() {
  WrapPending_ = false;
  // Inside the region, a feed at the region bottom scrolls; outside it, the cursor moves down but
  // stops at the last row without scrolling.
  if (CursorRow_ >= ScrollTop_ && CursorRow_ <= ScrollBottom_) {
    if (CursorRow_ == ScrollBottom_) {
      ScrollRegionUp(1, true);
    } else {
      ++CursorRow_;
    }
  } else if (CursorRow_ < Rows_) {
    ++CursorRow_;
  }
}

void TTerminalScreen::NextLine() {
  CarriageReturn();
  LineFeed();
}

void TTerminalScreen::ReverseIndex() {
  WrapPending_ = false;
  // Only the region's top row scrolls down; anywhere else the cursor moves up, stopping at row 1.
  if (CursorRow_ == ScrollTop_) {
    ScrollRegionDown(1);
  } else if (CursorRow_ > 1) {
    --CursorRow_;
  }
}

void TTerminalScreen::ScrollRegionUp(int n, bool toScrollback) {
  int height = ScrollBottom_ - ScrollTop_ + 1;
  int count = std::min(AtLeastOne(n), height);
  TTerminalGrid& grid = Active();
  // Only lines leaving the whole primary screen are kept; a partial region or the alternate screen
  // discards them. They are saved before the rows move, while they are still at the top.
  if (toScrollback && !AlternateActive_ && ScrollTop_ == 1 && ScrollBottom_ == Rows_) {
    for (int i = 0; i < count; ++i) AddScrollbackLine(grid[ScrollTop_ - 1 + i]);
  }
  auto first = grid.begin() + (ScrollTop_ - 1);
  auto last = grid.begin() + ScrollBottom_;
  if (count == 1) {
    // A line feed at the bottom: the common case, and moving lines is cheaper than rotating.
    TTerminalCellLine top = std::move(*first);
    // The old top line's buffer is reused as the new bottom line and blanked by the loop below, so
    // no line is allocated.
    std::move(first + 1, last, first);
    *(last - 1) = std::move(top);
  } else {
    std::rotate(first, first + count, last);
  }
  for (auto it = last - count; it != last; ++it) FillBlank(it->begin(), it->end());
  Touch();
}

void TTerminalScreen::ScrollRegionDown(int n) {
  int height = ScrollBottom_ - ScrollTop_ + 1;
  int count = std::min(AtLeastOne(n), height);
  TTerminalGrid& grid = Active();
  auto first = grid.begin() + (ScrollTop_ - 1);
  auto last = grid.begin() + ScrollBottom_;
  // Rotating brings the bottom count lines to the top, where they are blanked.
  std::rotate(first, last - count, last);
  for (auto it = first; it != first + count; ++it) FillBlank(it->begin(), it->end());
  Touch();
}

void TTerminalScreen::ScrollUp(int n) { ScrollRegionUp(n, false); }

void TTerminalScreen::ScrollDown(int n) { ScrollRegionDown(n); }

void TTerminalScreen::SetScrollRegion(int top, int bottom) {
  // Zero or negative means the default edge; after clamping, a top not above the bottom restores
  // the whole screen, so (5, 3) on 24 rows gives 1..24. The cursor is then homed.
  if (top <= 0) top = 1;
  if (bottom <= 0) bottom = Rows_;
  top = Clamp(top, 1, Rows_);
  bottom = Clamp(bottom, 1, Rows_);
  if (top < bottom) {
    ScrollTop_ = top;
    ScrollBottom_ = bottom;
  } else {
    ScrollTop_ = 1;
    ScrollBottom_ = Rows_;
  }
  CursorPosition(1, 1);
}

// ---- scrollback ----

void TTerminalScreen::AddScrollbackLine(const TTerminalCellLine& line) {
  // With a zero limit nothing is kept and the sequence numbers do not advance.
  if (MaximumScrollbackLines_ == 0) return;
  Scrollback_.push_back(LineToUtf8(line));
  // Scrollback_[i] carries number ScrollbackStartSeq_ + i; with a limit of 3, after 5 lines the
  // start is 2 and the next is 5.
  ++ScrollbackNextSeq_;
  while (Scrollback_.size() > MaximumScrollbackLines_) {
    Scrollback_.pop_front();
    ++ScrollbackStartSeq_;
  }
}

void TTerminalScreen::ClearScrollback() {
  Scrollback_.clear();
  // Numbering continues from where it stood, so later lines never reuse old numbers.
  ScrollbackStartSeq_ = ScrollbackNextSeq_;
}

TTerminalScreen::TScrollbackSlice TTerminalScreen::GetScrollbackFrom(uint64_t from) const {
  TScrollbackSlice slice;
  slice.Missed = from < ScrollbackStartSeq_;
  slice.First = slice.Missed ? ScrollbackStartSeq_ : std::min(from, ScrollbackNextSeq_);
  for (uint64_t s = slice.First; s < ScrollbackNextSeq_; ++s) {
    slice.Lines.push_back(Scrollback_[s - ScrollbackStartSeq_]);
  }
  slice.Next = ScrollbackNextSeq_;
  return slice;
}

// ---- erase, insert, delete ----

void TTerminalScreen::EraseInLine(int mode) {
  TTerminalCellLine& line = Active()[CursorRow_ - 1];
  // Mode 1 erases from the start through the cursor, mode 2 the whole line (no halves can be cut),
  // and any other mode from the cursor to the end.
  if (mode == 1) {
    EraseCells(line, 0, CursorColumn_ - 1);
  } else if (mode == 2) {
    FillBlank(line.begin(), line.end());
  } else {
    EraseCells(line, CursorColumn_ - 1, Columns_ - 1);
  }
  WrapPending_ = false;
  Touch();
}

void TTerminalScreen::EraseInDisplay(int mode) {
  TTerminalGrid& grid = Active();
  if (mode == 1) {
    for (int r = 1; r < CursorRow_; ++r) FillBlank(grid[r - 1].begin(), grid[r - 1].end());
    EraseCells(grid[CursorRow_ - 1], 0, CursorColumn_ - 1);
  } else if (mode == 2) {
    ClearGrid(grid);
  } else if (mode == 3) {
    // Mode 3 empties only the scrollback, and only while the primary screen is shown; the grid is
    // left as it is.
    if (!AlternateActive_) ClearScrollback();
  } else {
    EraseCells(grid[CursorRow_ - 1], CursorColumn_ - 1, Columns_ - 1);
    for (int r = CursorRow_ + 1; r <= Rows_; ++r) FillBlank(grid[r - 1].begin(), grid[r - 1].end());
  }
  WrapPending_ = false;
  Touch();
}

void TTerminalScreen::EraseCharacters(int n) {
  TTerminalCellLine& line = Active()[CursorRow_ - 1];
  // Clamped to the last column: at column 78 of 80 with n = 10, cells 78 to 80 are erased.
  int last = Clamp(int64_t{CursorColumn_} + AtLeastOne(n) - 1, 1, Columns_);
  EraseCells(line, CursorColumn_ - 1, last - 1);
  Touch();
}

void TTerminalScreen::InsertCharacters(int n) {
  TTerminalCellLine& line = Active()[CursorRow_ - 1];
  // Bounded by the cells from the cursor to the end, so at column 75 of 80 at most 6 cells are
  // inserted.
  int k = std::min(AtLeastOne(n), Columns_ - CursorColumn_ + 1);
  auto start = line.begin() + (CursorColumn_ - 1);
  // Cells pushed past the right edge are lost; RepairLine then blanks any wide character split at
  // the cursor or at the edge.
  std::move_backward(start, line.end() - k, line.end());
  FillBlank(start, start + k);
  RepairLine(line);
  Touch();
}

void TTerminalScreen::DeleteCharacters(int n) {
  TTerminalCellLine& line = Active()[CursorRow_ - 1];
  int k = std::min(AtLeastOne(n), Columns_ - CursorColumn_ + 1);
  auto start = line.begin() + (CursorColumn_ - 1);
  std::move(start + k, line.end(), start);
  FillBlank(line.end() - k, line.end());
  RepairLine(line);
  Touch();
}

void TTerminalScreen::InsertLines(int n) {
  // Does nothing with the cursor outside the scroll region; rows below the region are never moved.
  if (CursorRow_ < ScrollTop_ || CursorRow_ > ScrollBottom_) return;
  int count = std::min(AtLeastOne(n), ScrollBottom_ - CursorRow_ + 1);
  TTerminalGrid& grid = Active();
  auto first = grid.begin() + (CursorRow_ - 1);
  auto last = grid.begin() + ScrollBottom_;
  std::rotate(first, last - count, last);
  for (auto it = first; it != first + count; ++it) FillBlank(it->begin(), it->end());
  Touch();
}

void TTerminalScreen::DeleteLines(int n) {
  if (CursorRow_ < ScrollTop_ || CursorRow_ > ScrollBottom_) return;
  int count = std::min(AtLeastOne(n), ScrollBottom_ - CursorRow_ + 1);
  TTerminalGrid& grid = Active();
  auto first = grid.begin() + (CursorRow_ - 1);
  auto last = grid.begin() + ScrollBottom_;
  std::rotate(first, first + count, last);
  for (auto it = last - count; it != last; ++it) FillBlank(it->begin(), it->end());
  Touch();
}

// ---- modes, reset, resize ----

void TTerminalScreen::SetAlternateScreen(bool enable, bool clear) {
  // Already on the requested screen: only enabling with clear acts, clearing the alternate grid
  // and homing the cursor, and the scroll region is kept.
  if (enable == AlternateActive_) {
    if (enable && clear) {
      ClearGrid(AlternateGrid_);
      CursorRow_ = 1;
      CursorColumn_ = 1;
      Touch();
    }
    return;
  }
  if (enable) {
    // Kept apart from SaveCursor's slot, so leaving the alternate screen restores where the
    // primary cursor was.
    PrimaryCursorRow_ = CursorRow_;
    PrimaryCursorColumn_ = CursorColumn_;
    AlternateActive_ = true;
    // Without clear, the alternate grid shows what was left on it last time.
    if (clear) ClearGrid(AlternateGrid_);
    CursorRow_ = 1;
    CursorColumn_ = 1;
  } else {
    AlternateActive_ = false;
    CursorRow_ = PrimaryCursorRow_;
    CursorColumn_ = PrimaryCursorColumn_;
    // Clamped because a Resize while the alternate screen was shown may have shrunk the grid.
    ClampCursor();
  }
  ScrollTop_ = 1;
  ScrollBottom_ = Rows_;
  WrapPending_ = false;
  Touch();
}

void TTerminalScreen::SetApplicationCursorKeys(bool enable) { ApplicationCursorKeys_ = enable; }

void TTerminalScreen::Reset() {
  ClearGrid(PrimaryGrid_);
  ClearGrid(AlternateGrid_);
  // The scrollback is emptied but its numbering keeps increasing, so an observer that already
  // saw lines up to some number neither skips new lines nor sees the numbers go backwards.
  ClearScrollback();
  AlternateActive_ = false;
  ApplicationCursorKeys_ = false;
  WrapPending_ = false;
  CursorRow_ = CursorColumn_ = 1;
  SavedRow_ = SavedColumn_ = 1;
  PrimaryCursorRow_ = PrimaryCursorColumn_ = 1;
  ScrollTop_ = 1;
  ScrollBottom_ = Rows_;
  Touch();
}

void TTerminalScreen::Resize(uint16_t columns, uint16_t rows) {
  int newColumns = columns == 0 ? 1 : columns;
  int newRows = rows == 0 ? 1 : rows;
  // The same size changes nothing and does not touch Version.
  if (newColumns == Columns_ && newRows == Rows_) return;
  // Checked before either grid is replaced, so a refused size leaves the screen unchanged.
  CheckSize(newColumns, newRows);
  // Keeps the top-left part of the old grid; rows cut off at the bottom are dropped and do not go
  // to the scrollback.
  auto copy = [&](TTerminalGrid& grid) {
    TTerminalGrid fresh;
    AllocateGrid(fresh, newColumns, newRows);
    int keepRows = std::min(newRows, Rows_);
    int keepColumns = std::min(newColumns, Columns_);
    for (int r = 0; r < keepRows; ++r) {
      std::copy(grid[r].begin(), grid[r].begin() + keepColumns, fresh[r].begin());
      // A wide character cut in half by the new right edge goes, and so does one a one-column
      // screen held alone.
      if (newColumns != Columns_) RepairLine(fresh[r]);
    }
    grid.swap(fresh);
  };
  copy(PrimaryGrid_);
  copy(AlternateGrid_);
  Columns_ = newColumns;
  Rows_ = newRows;
  // The scroll region is reset and the cursor clamped; the saved cursor positions are left as they
  // are.
  ScrollTop_ = 1;
  ScrollBottom_ = Rows_;
  WrapPending_ = false;
  ClampCursor();
  Touch();
}

// ---- rendering ----

std::string TTerminalScreen::LineToUtf8(const TTerminalCellLine& line) {
  size_t end = line.size();
  // Most of a typical line is trailing blanks: skip them a run at a time (a cell has no padding,
  // so equal bytes are equal cells), then one at a time.
  constexpr size_t kRun = 16;
  // On an 80-column line holding "ls", end drops 80, 64, 48, 32, 16 and stops when cells 0 to 15
  // differ; the loop below then trims down to 2.
  while (end >= kRun && std::memcmp(&line[end - kRun], kBlankCells.data(), kRun * sizeof(TTerminalCell)) == 0) {
    end -= kRun;
  }
  while (end > 0 && line[end - 1] == kBlank) --end;
  std::string out;
  out.reserve(end);
  for (size_t i = 0; i < end; ++i) {
    const TTerminalCell& cell = line[i];
    // ASCII goes in as one byte; other characters are encoded, and a value that is not a scalar
    // adds nothing.
    if (cell.Ch < 0x80) {
      out.push_back(static_cast<char>(cell.Ch));
    } else if (cell.IsContinuation()) {
      continue;  // drawn by the wide character to its left
    } else {
      AppendUtf8(out, cell.Ch);
    }
    if (cell.Marks[0] == 0) continue;  // marks fill the slots in order
    for (char32_t mark : cell.Marks) {
      if (mark != 0) AppendUtf8(out, mark);
    }
  }
  return out;
}

std::vector<std::string> TTerminalScreen::GetCurrentLines() const {
  const TTerminalGrid& grid = ActiveGrid();
  std::vector<std::string> lines;
  lines.reserve(grid.size());
  // Trailing empty lines are dropped but inner ones kept: rows "a", "", "b", "", "" give three
  // lines.
  size_t lastNonEmpty = 0;
  for (const auto& row : grid) {
    lines.push_back(LineToUtf8(row));
    if (!lines.back().empty()) lastNonEmpty = lines.size();
  }
  lines.resize(lastNonEmpty);
  return lines;
}

std::string TTerminalScreen::RenderCurrentScreen() const {
  std::string text;
  for (const auto& line : GetCurrentLines()) {
    text += line;
    text += '\n';
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace helvane
