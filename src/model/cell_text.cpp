#include "model/cell_text.h"

#include <cstring>
#include <ostream>

namespace talvex::model {

std::size_t CellText::size() const noexcept {
  if (block_ == nullptr) return 0;
  std::size_t n = 0;
  std::memcpy(&n, block_, sizeof n);
  return n;
}

const char* CellText::data() const noexcept {
  return block_ == nullptr ? "" : block_ + sizeof(std::size_t);
}

void CellText::assign(std::string_view text) {
  if (text.empty()) {
    release();
    return;
  }
  // Made before the old block goes, so a failed allocation leaves the text as it was and a text
  // taken from this one's own bytes stays readable.
  char* block = new char[sizeof(std::size_t) + text.size()];
  const std::size_t n = text.size();
  std::memcpy(block, &n, sizeof n);
  std::memcpy(block + sizeof n, text.data(), n);
  release();
  block_ = block;
}

void CellText::release() noexcept {
  delete[] block_;
  block_ = nullptr;
}

std::ostream& operator<<(std::ostream& out, const CellText& text) {
  return out << text.view();
}

}  // namespace talvex::model
