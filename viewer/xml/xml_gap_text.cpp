/*
 * Edits UTF-16 text in one buffer by moving an unused gap to the place of the edit and writing
 * into it. Replace does the editing, while Whole and Piece move the gap aside to hand out
 * contiguous text. size() is the buffer less the gap, so gap_ and gap_len_ must change in step
 * with buf_.
 */
#include "xml/xml_gap_text.h"

#include <algorithm>
#include <cstring>

namespace kiv::viewer {

namespace {

void MoveUnits(char16_t* to, const char16_t* from, size_t n) {
  // The ranges overlap when the gap is shorter than the moved text, hence memmove.
  if (n != 0 && to != from) std::memmove(to, from, n * sizeof(char16_t));
}

}  // namespace

void XmlGapText::MoveGap(size_t to) {
  if (gap_len_ == 0) {
    gap_ = to;
    return;
  }
  char16_t* b = buf_.data();
  if (to < gap_) {
    MoveUnits(b + to + gap_len_, b + to, gap_ - to);
  } else if (to > gap_) {
    MoveUnits(b + gap_, b + gap_ + gap_len_, to - gap_);
  }
  gap_ = to;
}

const std::u16string& XmlGapText::Whole() {
  if (gap_len_ != 0) {
    MoveGap(size());
    buf_.resize(gap_);  // keeps the capacity for the next edit
    gap_len_ = 0;
  }
  gap_ = buf_.size();
  return buf_;
}

std::u16string_view XmlGapText::Piece(size_t from, size_t n) {
  if (gap_len_ != 0 && from < gap_ && gap_ < from + n) MoveGap(from + n);
  size_t at = from < gap_ ? from : from + gap_len_;
  return {buf_.data() + at, n};
}

// at + removed must not pass size(), and `with` must not view this buffer, whose units move before
// the copy.
void XmlGapText::Replace(size_t at, size_t removed, std::u16string_view with) {
  MoveGap(at);
  gap_len_ += removed;  // the removed characters join the gap
  if (with.size() > gap_len_) {
    // Widen the gap, with room to spare for the edits that follow.
    const size_t tail = buf_.size() - gap_ - gap_len_;
    // Inserting 10 units into 100 without a gap adds 10 + 4096 and leaves a gap of 4096.
    const size_t extra = with.size() - gap_len_ + std::max<size_t>(4096, buf_.size() / 256);
    buf_.resize(buf_.size() + extra);
    char16_t* b = buf_.data();
    MoveUnits(b + gap_ + gap_len_ + extra, b + gap_ + gap_len_, tail);
    gap_len_ += extra;
  }
  if (!with.empty()) std::memcpy(buf_.data() + gap_, with.data(), with.size() * sizeof(char16_t));
  gap_ += with.size();
  gap_len_ -= with.size();
}

void XmlGapText::Assign(std::u16string_view text) {
  if (gap_len_ != 0) Whole();
  buf_.assign(text);
  gap_ = buf_.size();
}

void XmlGapText::Adopt(std::u16string&& text) {
  buf_ = std::move(text);
  gap_ = buf_.size();
  gap_len_ = 0;
}

std::u16string XmlGapText::Take() {
  Whole();
  std::u16string out = std::move(buf_);
  // The moved-from string's content is unspecified, so it is reset.
  Clear();
  return out;
}

void XmlGapText::Clear() {
  buf_.clear();
  gap_ = gap_len_ = 0;
}

}  // namespace kiv::viewer
