// InlineText: an owned text that keeps up to kInline (38) bytes in the object itself and only a
// longer one on the heap. Meant for the ids (36 characters) and time texts (20 to 25) that large
// answers carry by the thousand: std::string keeps at most 15 bytes in place, so each of those
// costs an allocation and a free. Everything else reads it as a std::string_view.
//
// Not safe for concurrent change; concurrent reads are fine. A moved-from text is empty.
#ifndef MAVREL_BASE_INLINE_TEXT_H_
#define MAVREL_BASE_INLINE_TEXT_H_

#include <compare>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

namespace mavrel {

class InlineText {
 public:
  static constexpr size_t kInline = 38;

  InlineText() noexcept { SetLocal(0); }
  InlineText(std::string_view s) {  // NOLINT: implicit by design
    char* to = Fresh(s.size());
    if (!s.empty()) std::memcpy(to, s.data(), s.size());
  }
  InlineText(const char* s) : InlineText(std::string_view(s)) {}                      // NOLINT
  InlineText(const std::string& s) : InlineText(std::string_view(s)) {}              // NOLINT
  // `n` copies of `c`.
  InlineText(size_t n, char c) { std::memset(Fresh(n), c, n); }
  InlineText(const InlineText& o) : InlineText(o.view()) {}
  InlineText(InlineText&& o) noexcept { Take(o); }
  InlineText& operator=(const InlineText& o) {
    if (this != &o) *this = o.view();
    return *this;
  }
  InlineText& operator=(InlineText&& o) noexcept {
    if (this != &o) {
      Release();
      Take(o);
    }
    return *this;
  }
  InlineText& operator=(std::string_view s) {
    if (!OnHeap() && s.size() <= kInline) {
      // In place; memmove, since `s` may lie inside this text.
      if (!s.empty()) std::memmove(u_.local, s.data(), s.size());
      SetLocal(s.size());
      return *this;
    }
    InlineText copy(s);
    return *this = std::move(copy);
  }
  InlineText& operator=(const char* s) { return *this = std::string_view(s); }
  InlineText& operator=(const std::string& s) { return *this = std::string_view(s); }
  ~InlineText() {
    if (OnHeap()) delete[] u_.heap.ptr;
  }

  // Makes the text `n` bytes long and returns where to write them; what they hold until then
  // is unspecified. The byte after them is NUL.
  char* Reset(size_t n) {
    if (OnHeap()) delete[] u_.heap.ptr;
    return Fresh(n);
  }

  const char* data() const noexcept { return OnHeap() ? u_.heap.ptr : u_.local; }
  char* data() noexcept { return OnHeap() ? u_.heap.ptr : u_.local; }
  // Always followed by a NUL byte.
  const char* c_str() const noexcept { return data(); }
  size_t size() const noexcept {
    return OnHeap() ? u_.heap.size : static_cast<unsigned char>(u_.local[kTag]);
  }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit by design
  std::string str() const { return std::string(view()); }

  friend bool operator==(const InlineText& a, const InlineText& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const InlineText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const InlineText& a, const char* b) noexcept { return a.view() == b; }
  friend bool operator==(const InlineText& a, const std::string& b) noexcept {
    return a.view() == b;
  }
  friend std::strong_ordering operator<=>(const InlineText& a, const InlineText& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const InlineText& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }

 private:
  // The last byte tells the two forms apart: the length of an in-place text, or kOnHeap.
  static constexpr size_t kTag = kInline + 1;
  static constexpr char kOnHeap = static_cast<char>(0xff);

  bool OnHeap() const noexcept { return u_.local[kTag] == kOnHeap; }
  void SetLocal(size_t n) noexcept {
    u_.local[n] = '\0';
    u_.local[kTag] = static_cast<char>(n);
  }
  // Reset over storage that holds nothing to let go of.
  char* Fresh(size_t n) {
    if (n <= kInline) {
      SetLocal(n);
      return u_.local;
    }
    u_.heap.ptr = new char[n + 1];
    u_.heap.ptr[n] = '\0';
    u_.heap.size = n;
    u_.local[kTag] = kOnHeap;
    return u_.heap.ptr;
  }
  void Take(InlineText& o) noexcept {
    std::memcpy(&u_, &o.u_, sizeof(u_));
    o.SetLocal(0);
  }
  void Release() noexcept {
    if (OnHeap()) delete[] u_.heap.ptr;
    SetLocal(0);
  }

  union U {
    char local[kTag + 1];
    struct {
      char* ptr;
      size_t size;
    } heap;
  } u_;
};

static_assert(sizeof(InlineText) == 40);

std::ostream& operator<<(std::ostream& os, const InlineText& t);
void to_json(nlohmann::json& j, const InlineText& t);
void to_json(nlohmann::ordered_json& j, const InlineText& t);

}  // namespace mavrel

template <>
struct fmt::formatter<mavrel::InlineText> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const mavrel::InlineText& t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};

#endif  // MAVREL_BASE_INLINE_TEXT_H_
