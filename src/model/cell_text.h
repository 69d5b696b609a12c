// The text of a snapshot cell, held in one pointer: a snapshot has a few million cells with four
// or five texts each, nearly all of them empty, and a std::string spends 32 bytes on every one.
//
// A value type like std::string for what cells do with their texts: assigned from any text, read
// as a std::string_view, compared with texts. An empty text holds no memory; any other is one
// block with its length in front.
//
// Thread contract: thread-compatible (a plain value).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace talvex::model {

class CellText {
public:
  CellText() noexcept = default;
  explicit CellText(std::string_view text) { assign(text); }
  CellText(const CellText& other) { assign(other.view()); }
  CellText(CellText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  CellText& operator=(const CellText& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  CellText& operator=(CellText&& other) noexcept {
    if (this != &other) {
      release();
      block_ = other.block_;
      other.block_ = nullptr;
    }
    return *this;
  }
  CellText& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  ~CellText() { release(); }

  std::size_t size() const noexcept;
  bool empty() const noexcept { return block_ == nullptr; }
  const char* data() const noexcept;
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  void clear() noexcept { release(); }

  friend bool operator==(const CellText& a, const CellText& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const CellText& a, std::string_view b) noexcept { return a.view() == b; }

private:
  void assign(std::string_view text);
  void release() noexcept;

  char* block_ = nullptr;  // the length (std::size_t), then the bytes; null when empty
};

std::ostream& operator<<(std::ostream& out, const CellText& text);

}  // namespace talvex::model
