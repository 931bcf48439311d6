// UTF-16 text: a sequence of 16-bit code units.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ipc {

class String16 {
  public:
    String16() = default;
    // Decodes UTF-8: an invalid sequence becomes U+FFFD, a code point above
    // U+FFFF a surrogate pair. A null pointer gives the empty string.
    explicit String16(const char* utf8);
    String16(const char* utf8, size_t length);
    String16(const char16_t* units, size_t length) : units_(units, length) {}
    explicit String16(std::u16string units) : units_(std::move(units)) {}

    // Length in code units, not counting a terminator.
    size_t size() const { return units_.size(); }
    bool empty() const { return units_.empty(); }
    char16_t operator[](size_t index) const { return units_[index]; }
    // The code units, followed by a 0 unit.
    const char16_t* data() const { return units_.c_str(); }
    const std::u16string& units() const { return units_; }

    // Encodes as UTF-8; an unpaired surrogate becomes U+FFFD.
    std::string toUtf8() const;

    friend bool operator==(const String16& a, const String16& b) { return a.units_ == b.units_; }
    // Orders by code unit.
    friend bool operator<(const String16& a, const String16& b) { return a.units_ < b.units_; }

  private:
    std::u16string units_;
};

}  // namespace ipc
