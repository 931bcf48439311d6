/*
 * Turns a printed parcel line back into bytes and decodes them as a sequence of typed items,
 * rendered one per line as text or as one JSON object. parsePrinted checks the "Parcel(N bytes[, K
 * refs]: words 'text')" form, rebuilding the bytes from the hex words and checking them against
 * the text column. decode then loads those bytes into a Parcel inside a Reader and reads each
 * requested type in order. A failed read leaves the position at the item's start, and decode
 * reports that offset with the Reader's reason. Bytes left over after the last type are also an
 * error.
 */
#include "Decoder.h"

#include <cstdio>
#include <optional>

#include "Intent.h"
#include "Parcel.h"
#include "String16.h"

namespace ipcparcel {

namespace {

using ipc::OK;
using ipc::Parcel;

constexpr size_t WORD = 4;
// A reference takes two words: a tag, then an index.
constexpr size_t REFERENCE_SIZE = 2 * WORD;
// A length of -1 marks the null string; any lower length is rejected in s16.
constexpr int32_t NULL_STRING_LENGTH = -1;
constexpr int32_t NULL_REFERENCE_TAG = 0;
constexpr int32_t LIVE_REFERENCE_TAG = 1;
// What Text mode shows for the null string (Json shows null).
constexpr char NULL_TEXT[] = "(null)";

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Consumes a decimal number of at most max, written as print writes it (no
// sign, no leading zero); false when there is none or it is larger.
bool takeNumber(std::string_view* text, size_t max, size_t* value) {
    // A lone "0" passes, but "07" fails here.
    if (text->size() > 1 && (*text)[0] == '0' && (*text)[1] >= '0' && (*text)[1] <= '9') {
        return false;
    }
    size_t digits = 0;
    size_t number = 0;
    while (digits < text->size() && (*text)[digits] >= '0' && (*text)[digits] <= '9') {
        number = number * 10 + size_t((*text)[digits] - '0');
        // Checked after every digit, so with max 100 the text "1234" fails at 123 instead of
        // growing further.
        if (number > max) return false;
        ++digits;
    }
    if (digits == 0) return false;
    text->remove_prefix(digits);
    *value = number;
    return true;
}

bool takePrefix(std::string_view* text, std::string_view prefix) {
    if (text->substr(0, prefix.size()) != prefix) return false;
    text->remove_prefix(prefix.size());
    return true;
}

// Consumes count hex digits as bytes: in memory order when wordOrder is
// false, else as one little-endian 32-bit word printed most significant first.
bool takeHex(std::string_view* text, size_t count, bool wordOrder, uint8_t* out) {
    // Callers pass an even count. In word order, "01020304" is stored as 04 03 02 01: the first
    // digit pair goes to out[3] and the last to out[0].
    if (text->size() < count) return false;
    for (size_t i = 0; i < count; i += 2) {
        int high = hexDigit((*text)[i]);
        int low = hexDigit((*text)[i + 1]);
        if (high < 0 || low < 0) return false;
        out[wordOrder ? (count - i) / 2 - 1 : i / 2] = uint8_t(high << 4 | low);
    }
    text->remove_prefix(count);
    return true;
}

// Bytes in memory order as lowercase hex, two digits each.
std::string hex(const uint8_t* bytes, size_t size) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0xF];
    }
    return text;
}

// Eight lowercase hex digits, the form error messages use to show a word that was found.
std::string word(uint32_t value) {
    char text[9];
    snprintf(text, sizeof(text), "%08x", value);
    return text;
}

// Text mode keeps a line per item: control characters (C0, DEL and the C1
// range U+0080 to U+009F, which some terminals obey) and the backslash are
// escaped, so no string can forge a line or drive the terminal.
std::string escapeText(const std::string& utf8) {
    std::string text;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        char escaped[8];
        // The backslash is escaped too, so an escape sequence in the output can only have come
        // from this function.
        if (c == '\\') {
            text += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            text += escaped;
        } else if (c == 0xC2 && i + 1 < utf8.size() &&
                   static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            // UTF-8 from toUtf8 is well formed: 0xC2 is followed by 0x80 or more.
            snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned char>(utf8[++i]));
            text += escaped;
        } else {
            text += char(c);
        }
    }
    return text;
}

std::string jsonString(const std::string& utf8) {
    std::string text = "\"";
    // Only the quote, backslash, C0 and DEL are escaped; bytes from 0x80 up pass through as UTF-8.
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            text += '\\';
            text += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[7];
            snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            text += escaped;
        } else {
            text += char(c);
        }
    }
    return text + "\"";
}

// Reads items from the parcel and renders them in one format. Every read is
// the platform's own; a failed one leaves the position where it was, which
// is the offset an error names.
class Reader {
  public:
    // The bytes are not loaded here; load does that separately because setData returns a status.
    Reader(const Printed& printed, Format format) : refs_(printed.refs), format_(format) {}

    ipc::status_t load(const Printed& printed) {
        return parcel_.setData(printed.bytes.data(), printed.bytes.size());
    }

    size_t offset() const { return parcel_.dataPosition(); }
    size_t left() const { return parcel_.dataSize() - parcel_.dataPosition(); }

    // Each returns "" with the rendered value in *value, or the reason.
    std::string i32(std::string* value, int32_t* number = nullptr) {
        int32_t read = 0;
        if (parcel_.readInt32(&read) != OK) return "needs 4 bytes, " + bytesLeft();
        if (number) *number = read;
        *value = std::to_string(read);
        return "";
    }

    std::string s16(std::string* value) {
        const size_t at = offset();
        std::optional<ipc::String16> text;
        // The platform read either succeeds or fails without a reason, so on failure the length is
        // read again below to explain why.
        if (parcel_.readNullableString16(&text) == OK) {
            if (!text) {
                *value = format_ == Format::Json ? "null" : NULL_TEXT;
            } else {
                *value = format_ == Format::Json ? jsonString(text->toUtf8())
                                                 : escapeText(text->toUtf8());
            }
            return "";
        }
        int32_t length = 0;
        if (parcel_.readInt32(&length) != OK) return "needs a 4-byte length, " + bytesLeft();
        // Undoes the diagnostic read so the position stays at the string's start.
        parcel_.setDataPosition(at);
        if (length < NULL_STRING_LENGTH)
            return "the length " + std::to_string(length) + " is negative";
        // The body counts the terminating zero unit. For example, length 4 gives 10 bytes, plus
        // the 4-byte length is 14, which rounds up to 16 in the message. uint64_t keeps a large
        // length from overflowing.
        const uint64_t body = (uint64_t(length) + 1) * 2;
        if (body + WORD > left()) {
            return "the length " + std::to_string(length) + " needs " +
                   std::to_string((body + WORD + WORD - 1) / WORD * WORD) + " bytes, " +
                   bytesLeft();
        }
        // If the length is not negative and the body fits, this is the case the message names.
        return "the code unit after its " + std::to_string(length) + " units is not 0";
    }

    std::string ref(std::string* value) {
        const size_t at = offset();
        int32_t tag = 0, index = 0;
        // Checking the size first means neither of the two reads below can fail.
        if (left() < REFERENCE_SIZE) return "needs 8 bytes, " + bytesLeft();
        parcel_.readInt32(&tag);
        parcel_.readInt32(&index);
        if (tag == NULL_REFERENCE_TAG && index == 0) {
            *value = format_ == Format::Json ? "null" : "null reference";
            return "";
        }
        // With 2 refs, tag 1 and index 1 is accepted, while index 2 falls through to the error.
        if (tag == LIVE_REFERENCE_TAG && index >= 0 && size_t(index) < refs_) {
            *value = format_ == Format::Json ? std::to_string(index)
                                             : "reference " + std::to_string(index);
            return "";
        }
        // Rewinds so the offset decode reports is the reference's first byte.
        parcel_.setDataPosition(at);
        std::string found = "found " + word(uint32_t(tag)) + " " + word(uint32_t(index));
        if (tag == LIVE_REFERENCE_TAG && index >= 0) {
            return found + ": reference " + std::to_string(index) + " of a parcel with " +
                   std::to_string(refs_) + " refs";
        }
        return found + " (a null reference is 00000000 00000000, a live one 00000001 INDEX)";
    }

    // The items of the intent record, each by its key.
    std::string intent(std::string* value, std::string* field) {
        std::string item, rendered;
        const bool json = format_ == Format::Json;
        for (const ipc::IntentItem& entry : ipc::INTENT_ITEMS) {
            *field = entry.key;
            std::string error = entry.type == ipc::IntentItemType::TEXT ? s16(&item) : i32(&item);
            if (!error.empty()) return error;
            if (!rendered.empty()) rendered += json ? "," : " ";
            rendered += json ? jsonString(entry.key) + ":" + item : *field + "=" + item;
        }
        *value = json ? "{" + rendered + "}" : rendered;
        return "";
    }

    void rest(std::string* value) {
        const size_t at = offset();
        // Takes every remaining byte and cannot fail; it renders an empty string when nothing is
        // left.
        std::string text = hex(parcel_.data() + at, left());
        parcel_.setDataPosition(parcel_.dataSize());
        *value = format_ == Format::Json ? jsonString(text) : text;
    }

  private:
    std::string bytesLeft() const {
        const size_t count = left();
        return count == 1 ? "1 byte left" : std::to_string(count) + " bytes left";
    }

    Parcel parcel_;
    size_t refs_;
    Format format_;
};

// These names are also the words typeNamed accepts and the "type" values in JSON output.
const char* nameOf(Type type) {
    switch (type) {
        case Type::I32:
            return "i32";
        case Type::S16:
            return "s16";
        case Type::Ref:
            return "ref";
        case Type::Intent:
            return "intent";
        case Type::Rest:
            return "rest";
    }
    return "";
}

}  // namespace

std::optional<Type> typeNamed(std::string_view word) {
    for (Type type : {Type::I32, Type::S16, Type::Ref, Type::Intent, Type::Rest}) {
        // The match must be exact, so "I32" or "i32 " is rejected.
        if (word == nameOf(type)) return type;
    }
    return std::nullopt;
}

std::string parsePrinted(std::string_view line, Printed* parcel) {
    // Drops trailing spaces, tabs and the '\r' of a CRLF line.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    std::string_view text = line;
    // The "Result: " prefix is optional; the result of takePrefix is ignored here.
    takePrefix(&text, "Result: ");
    if (!takePrefix(&text, "Parcel(")) return "not a printed parcel (no \"Parcel(\")";
    size_t size = 0;
    if (!takeNumber(&text, Parcel::MAX_SIZE, &size) || !takePrefix(&text, " bytes")) {
        return "no size of at most " + std::to_string(Parcel::MAX_SIZE) +
               " bytes after \"Parcel(\"";
    }
    size_t refs = 0;
    if (takePrefix(&text, ", ")) {
        // Each reference needs 8 bytes, so a 20-byte parcel allows at most 2. "0 refs" is
        // rejected; leaving the part out means 0.
        if (!takeNumber(&text, size / REFERENCE_SIZE, &refs) || refs == 0 ||
            !takePrefix(&text, " refs")) {
            return "no reference count from 1 to " + std::to_string(size / REFERENCE_SIZE) +
                   " after the size";
        }
    }
    std::vector<uint8_t> bytes(size);
    if (size == 0) {
        if (text != ")") return "text after \"Parcel(0 bytes\" other than \")\"";
    } else {
        if (!takePrefix(&text, ":")) return "no ':' after the size";
        // With 10 bytes, whole is 8. The words at 0 and 4 are read as 8 hex digits in word order,
        // and the 2-byte tail at 8 as 4 digits in memory order.
        const size_t whole = size - size % WORD;
        for (size_t at = 0; at < size; at += WORD) {
            const bool tail = at >= whole;
            if (!takePrefix(&text, " ") ||
                !takeHex(&text, tail ? 2 * (size - whole) : 2 * WORD, !tail, &bytes[at])) {
                return "the hex words end before byte " + std::to_string(at + WORD) + " of " +
                       std::to_string(size);
            }
        }
        if (!takePrefix(&text, " '"))
            return "no text column after " + std::to_string(size) + " bytes of hex words";
        for (size_t at = 0; at < size; ++at) {
            const uint8_t byte = bytes[at];
            // The text column shows printable ASCII as itself and every other byte as '.'.
            const char expected = byte >= 0x20 && byte <= 0x7E ? char(byte) : '.';
            if (at >= text.size() || text[at] != expected) {
                return "the text column does not match the hex words at byte " + std::to_string(at);
            }
        }
        text.remove_prefix(size);
        // Exactly "')" must close the line; anything after it fails.
        if (text != "')") return "text after the text column other than \"')\"";
    }
    parcel->bytes = std::move(bytes);
    parcel->refs = refs;
    return "";
}

std::string decode(const Printed& printed, const std::vector<Type>& types, Format format,
                   std::string* out) {
    Reader reader(printed, format);
    // setData's failure is reported here as a size problem.
    if (reader.load(printed) != OK) return "the parcel is larger than a parcel may be";
    const bool json = format == Format::Json;
    std::string rendered;
    for (Type type : types) {
        // Taken before the read, so an error names the offset where the item starts.
        const size_t at = reader.offset();
        std::string value, field, error;
        switch (type) {
            case Type::I32:
                error = reader.i32(&value);
                break;
            case Type::S16:
                error = reader.s16(&value);
                break;
            case Type::Ref:
                error = reader.ref(&value);
                break;
            case Type::Intent:
                error = reader.intent(&value, &field);
                break;
            case Type::Rest:
                reader.rest(&value);
                break;
        }
        if (!error.empty()) {
            std::string where = "byte offset " + std::to_string(at) + ": expected " + nameOf(type);
            // Only intent sets field; its offset then points at the key's item inside the record.
            if (!field.empty()) {
                where += ", its " + field + " at byte offset " + std::to_string(reader.offset());
            }
            where += ": ";
            where += error;
            return where;
        }
        if (json) {
            if (!rendered.empty()) rendered += ",";
            rendered += "{\"type\":\"" + std::string(nameOf(type)) + "\",\"value\":" + value + "}";
        } else {
            rendered += value + "\n";
        }
    }
    // Every byte must be accounted for by the types; use rest to take the remainder.
    if (reader.left() > 0) {
        return "byte offset " + std::to_string(reader.offset()) + ": " +
               std::to_string(reader.left()) + " bytes left over after the last type";
    }
    // JSON output is a single object line holding the size, refs and items; text output is one
    // line per item.
    if (json) {
        *out += "{\"size\":" + std::to_string(printed.bytes.size()) +
                ",\"refs\":" + std::to_string(printed.refs) + ",\"items\":[" + rendered + "]}\n";
    } else {
        *out += rendered;
    }
    return "";
}

}  // namespace ipcparcel
