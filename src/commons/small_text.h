// A text in one word, for the name fields of a flow record: a capture of many short flows
// holds millions of records at once, and most of their names are the short sentinels ("na",
// "nan") or short protocol names ("h2"). Up to 7 bytes are kept in the word itself; a longer
// text is one heap block of its own. Copies are deep.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace commons {

// Sentinel texts of a flow's name fields (held in SmallText).
inline constexpr const char* kSniUnexamined = "na";  // not examined yet
inline constexpr const char* kNoName = "nan";        // examined, no name / no ALPN / screened out

class SmallText {
 public:
  SmallText() = default;
  SmallText(std::string_view s) { Assign(s); }    // NOLINT: converts like a std::string
  SmallText(const char* s) { Assign(s); }         // NOLINT
  SmallText(const std::string& s) { Assign(s); }  // NOLINT
  SmallText(const SmallText& o) { Assign(o.view()); }
  SmallText(SmallText&& o) noexcept {
    std::memcpy(word_, o.word_, sizeof word_);
    o.Reset();
  }
  SmallText& operator=(const SmallText& o) {
    if (this != &o) {
      const std::string_view v = o.view();
      if (IsInline(o.word_)) {
        Release();
        std::memcpy(word_, o.word_, sizeof word_);
      } else {
        SmallText copy(v);
        *this = std::move(copy);
      }
    }
    return *this;
  }
  SmallText& operator=(SmallText&& o) noexcept {
    if (this != &o) {
      Release();
      std::memcpy(word_, o.word_, sizeof word_);
      o.Reset();
    }
    return *this;
  }
  SmallText& operator=(std::string_view s) {
    SmallText t(s);
    return *this = std::move(t);
  }
  SmallText& operator=(const char* s) { return *this = std::string_view(s); }
  SmallText& operator=(const std::string& s) { return *this = std::string_view(s); }
  ~SmallText() { Release(); }

  std::string_view view() const {
    if (IsInline(word_)) return {reinterpret_cast<const char*>(word_) + 1, static_cast<std::size_t>(word_[0] >> 1)};
    const char* block = Block();
    if (block == nullptr) return {};
    std::uint32_t n;
    std::memcpy(&n, block, sizeof n);
    return {block + sizeof n, n};
  }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  bool empty() const { return view().empty(); }
  std::size_t size() const { return view().size(); }

  friend bool operator==(const SmallText& a, const SmallText& b) { return a.view() == b.view(); }
  friend bool operator==(const SmallText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SmallText& a, const char* b) { return a.view() == std::string_view(b); }
  friend bool operator==(const SmallText& a, const std::string& b) { return a.view() == std::string_view(b); }

 private:
  // The first byte of the word is odd for an inline text (its length times two, plus one,
  // then the bytes); otherwise the word is a block pointer, which allocation keeps even (null
  // for the empty text). The pointer's lowest byte comes first only on a little-endian machine.
  static_assert(std::endian::native == std::endian::little);
  static constexpr std::size_t kInlineMax = 7;

  static bool IsInline(const std::uint8_t* w) { return (w[0] & 1) != 0; }
  const char* Block() const {
    const char* p;
    std::memcpy(&p, word_, sizeof p);
    return p;
  }
  void Assign(std::string_view s) {
    if (s.empty()) return;
    if (s.size() <= kInlineMax) {
      word_[0] = static_cast<std::uint8_t>((s.size() << 1) | 1);
      std::memcpy(word_ + 1, s.data(), s.size());
      return;
    }
    const auto n = static_cast<std::uint32_t>(s.size());
    char* block = new char[sizeof n + s.size()];
    std::memcpy(block, &n, sizeof n);
    std::memcpy(block + sizeof n, s.data(), s.size());
    std::memcpy(word_, &block, sizeof block);
  }
  void Release() {
    if (!IsInline(word_)) delete[] Block();
    Reset();
  }
  void Reset() { std::memset(word_, 0, sizeof word_); }

  alignas(8) std::uint8_t word_[8] = {};
};
static_assert(sizeof(SmallText) == 8);

// Writes the text.
std::ostream& operator<<(std::ostream& os, const SmallText& t);

}  // namespace commons
