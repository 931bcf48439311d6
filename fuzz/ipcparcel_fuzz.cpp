// ipcparcel's parser and decoder over arbitrary text.
//
// Input: the first line holds the type words, every further line is parsed
// as a printed parcel and decoded in both formats. A line that parses must
// print back as itself (when it carries no refs, which a printed parcel
// cannot restore, and but for the case of hex digits), and a decode that
// fails must leave the output alone.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Decoder.h"
#include "Parcel.h"
#include "TextOutput.h"

namespace {

#define FUZZ_CHECK(condition)               \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (0)

class StringOutput : public ipc::TextOutput {
  public:
    void print(const char* text, size_t length) override { printed.append(text, length); }
    std::string printed;
};

std::string lowered(std::string text) {
    for (char& c : text) c = char(tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
    std::string line;
    std::getline(input, line);
    std::vector<ipcparcel::Type> types;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        if (auto type = ipcparcel::typeNamed(word)) types.push_back(*type);
    }

    while (std::getline(input, line)) {
        ipcparcel::Printed printed;
        if (!ipcparcel::parsePrinted(line, &printed).empty()) continue;
        if (printed.refs == 0) {
            ipc::Parcel parcel;
            FUZZ_CHECK(parcel.setData(printed.bytes.data(), printed.bytes.size()) == ipc::OK);
            StringOutput out;
            parcel.print(out);
            // The parser takes upper-case hex digits too; print writes lower case.
            FUZZ_CHECK(lowered(line).find(lowered(out.printed)) != std::string::npos);
        }
        for (auto format : {ipcparcel::Format::Text, ipcparcel::Format::Json}) {
            std::string out = "kept";
            if (!ipcparcel::decode(printed, types, format, &out).empty()) {
                FUZZ_CHECK(out == "kept");
            }
        }
    }
    return 0;
}
