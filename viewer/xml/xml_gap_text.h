// The text of an XML document, kept with a gap where it was last edited:
// an edit moves only the text between the gap and the edit, so edits close
// to one another (a record removed and another added in its place) move
// almost nothing, however long the document. Reading the whole text closes
// the gap (moves it to the end) once.
//
// Positions are those of the text without the gap. Views returned by
// Whole() and Piece() stay valid only until the next call that changes or
// moves anything.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::viewer {

class XmlGapText {
 public:
  size_t size() const { return buf_.size() - gap_len_; }
  bool empty() const { return size() == 0; }
  char16_t operator[](size_t i) const { return buf_[i < gap_ ? i : i + gap_len_]; }

  // The whole text in one piece.
  const std::u16string& Whole();
  // Characters [from, from + n) in one piece; a gap inside them moves to
  // their end (a move of at most n characters).
  std::u16string_view Piece(size_t from, size_t n);

  // Replaces [at, at + removed) with `with`.
  void Replace(size_t at, size_t removed, std::u16string_view with);
  void Assign(std::u16string_view text);
  // Takes over a text (and its spare capacity), or gives the text away.
  void Adopt(std::u16string&& text);
  std::u16string Take();
  void Clear();

 private:
  void MoveGap(size_t to);

  std::u16string buf_;  // the text before the gap, the gap, the text after it
  size_t gap_ = 0;      // where the gap starts
  size_t gap_len_ = 0;
};

}  // namespace kiv::viewer
