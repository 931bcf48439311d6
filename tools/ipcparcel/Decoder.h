// Reading a printed parcel back into bytes, and decoding those bytes as
// typed items with the platform's own Parcel reads. Used by the ipcparcel
// program, its tests and its fuzz target; nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ipcparcel {

// The item types a parcel can be read as: the argument words of `ipcq call`,
// the intent record, and whatever is left.
enum class Type { I32, S16, Ref, Intent, Rest };

// The type of a command-line word, or nothing for an unknown word.
std::optional<Type> typeNamed(std::string_view word);

// The bytes and reference count of one printed parcel.
struct Printed {
    std::vector<uint8_t> bytes;
    size_t refs = 0;
};

// Parses one line: "Parcel(...)" as Parcel::print writes it, optionally after
// "Result: " (an ipcq call line) and before trailing blanks. The words and the
// text column must agree. Returns "" or why the line is not a printed parcel.
std::string parsePrinted(std::string_view line, Printed* parcel);

enum class Format { Text, Json };

// Reads the parcel as the types in order and appends the result to *out:
// Text gives one line per item, Json one object for the whole parcel. Bytes
// left after the last type are an error. Returns "" or a one-line error that
// names the byte offset; *out is then left as it was.
std::string decode(const Printed& parcel, const std::vector<Type>& types, Format format,
                   std::string* out);

}  // namespace ipcparcel
