// ShortString: text of at most 255 bytes held inline beside its length; no heap use.
// Every assignment, join and append cuts silently at 255 bytes (or a smaller stated capacity).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace v6tunnel {

class ShortString {
 public:
  static constexpr std::size_t kMax = 255;

  constexpr ShortString() noexcept : data_{} {}
  ShortString(std::string_view text) noexcept { Assign(text); }  // NOLINT: implicit by design
  ShortString(const char* text) noexcept {                       // NOLINT
    Assign(text ? std::string_view(text) : std::string_view());
  }

  // Replaces the text; cut at `capacity` (never more than 255).
  void Assign(std::string_view text, std::size_t capacity = kMax) noexcept {
    std::size_t n = text.size();
    if (capacity > kMax) capacity = kMax;
    if (n > capacity) n = capacity;
    if (n) std::memmove(data_, text.data(), n);
    len_ = static_cast<std::uint8_t>(n);
    data_[n] = '\0';
  }
  // Appends; the result is cut at `capacity` (never more than 255).
  ShortString& Append(std::string_view text, std::size_t capacity = kMax) noexcept {
    if (capacity > kMax) capacity = kMax;
    std::size_t room = capacity > len_ ? capacity - len_ : 0;
    std::size_t n = text.size() < room ? text.size() : room;
    if (n) std::memmove(data_ + len_, text.data(), n);
    len_ = static_cast<std::uint8_t>(len_ + n);
    data_[len_] = '\0';
    return *this;
  }
  ShortString& Append(char c) noexcept { return Append(std::string_view(&c, 1)); }
  ShortString& operator+=(std::string_view text) noexcept { return Append(text); }
  ShortString& operator+=(const ShortString& text) noexcept { return Append(text.view()); }
  ShortString& operator+=(const char* text) noexcept { return Append(std::string_view(text)); }
  ShortString& operator+=(char c) noexcept { return Append(c); }
  void push_back(char c) noexcept { Append(c); }

  // Shortens to at most n bytes (never lengthens).
  void Truncate(std::size_t n) noexcept {
    if (n < len_) {
      len_ = static_cast<std::uint8_t>(n);
      data_[n] = '\0';
    }
  }
  // Removes `count` bytes starting at `pos` (clamped to the text).
  void Erase(std::size_t pos, std::size_t count = kMax) noexcept {
    if (pos >= len_) return;
    if (count > len_ - pos) count = len_ - pos;
    std::memmove(data_ + pos, data_ + pos + count, len_ - pos - count);
    len_ = static_cast<std::uint8_t>(len_ - count);
    data_[len_] = '\0';
  }
  void clear() noexcept {
    len_ = 0;
    data_[0] = '\0';
  }

  std::size_t size() const noexcept { return len_; }
  std::size_t length() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  const char* data() const noexcept { return data_; }
  char* data() noexcept { return data_; }
  // Always zero-terminated for the platform edges; an inner zero byte is still part of the text.
  const char* c_str() const noexcept { return data_; }
  char operator[](std::size_t i) const noexcept { return data_[i]; }
  char& operator[](std::size_t i) noexcept { return data_[i]; }
  // The byte at i as an unsigned value.
  std::uint8_t Byte(std::size_t i) const noexcept { return static_cast<std::uint8_t>(data_[i]); }
  const char* begin() const noexcept { return data_; }
  const char* end() const noexcept { return data_ + len_; }

  std::string_view view() const noexcept { return std::string_view(data_, len_); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: edge conversion
  std::string str() const { return std::string(data_, len_); }
  // Bytes [pos, pos+count) clamped to the text.
  ShortString Sub(std::size_t pos, std::size_t count = kMax) const noexcept {
    if (pos >= len_) return ShortString();
    return ShortString(view().substr(pos, count));
  }

  friend bool operator==(const ShortString& a, const ShortString& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const ShortString& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const ShortString& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  // Test output and logs.
  friend std::ostream& operator<<(std::ostream& os, const ShortString& s) { return os << s.view(); }
  friend ShortString operator+(ShortString a, std::string_view b) noexcept {
    a.Append(b);
    return a;
  }
  friend ShortString operator+(ShortString a, const ShortString& b) noexcept {
    a.Append(b.view());
    return a;
  }
  friend ShortString operator+(ShortString a, const char* b) noexcept {
    a.Append(std::string_view(b));
    return a;
  }
  friend ShortString operator+(ShortString a, char b) noexcept {
    a.Append(b);
    return a;
  }

 private:
  std::uint8_t len_ = 0;
  char data_[kMax + 1];
};

}  // namespace v6tunnel
