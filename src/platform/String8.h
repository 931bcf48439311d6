// 8-bit text that can be appended to and read as a C string.
#pragma once

#include <cstddef>
#include <string>

namespace ipc {

class String8 {
  public:
    String8() = default;
    explicit String8(const char* text) : text_(text ? text : "") {}

    // Appends a C string; a null pointer appends nothing.
    void append(const char* text) {
        if (text) text_ += text;
    }

    const char* c_str() const { return text_.c_str(); }
    size_t length() const { return text_.size(); }

  private:
    std::string text_;
};

}  // namespace ipc
