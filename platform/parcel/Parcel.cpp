// Parcel items and their byte encoding: docs/wire-format.md, "Parcel encoding".
#include "Parcel.h"

#include <cstring>
#include <limits>
#include <string>

#include "ByteOrder.h"
#include "IBinder.h"
#include "TextOutput.h"

namespace ipc {

namespace {

constexpr size_t WORD_SIZE = 4;
constexpr size_t UNIT_SIZE = sizeof(char16_t);
constexpr int32_t NULL_STRING_LENGTH = -1;
constexpr int32_t NULL_REFERENCE_TAG = 0;
constexpr int32_t LIVE_REFERENCE_TAG = 1;
constexpr size_t REFERENCE_SIZE = 2 * WORD_SIZE;
// Printed form: "ffffffff " per word plus one text character per byte.
constexpr size_t PRINTED_BYTES_PER_WORD = 9 + WORD_SIZE;
constexpr size_t PRINT_HEAD_ROOM = 64;

constexpr uint64_t padToWord(uint64_t size) {
    return (size + WORD_SIZE - 1) & ~uint64_t{WORD_SIZE - 1};
}

// Bytes a String16 of this many units takes after its length word: the units,
// the 0 terminator and the padding. 64-bit, so no int32 length can overflow it.
constexpr uint64_t stringBodySize(uint64_t units) {
    return padToWord((units + 1) * UNIT_SIZE);
}

// Bytes between the read position and the end; 0 when the position was set
// past the end.
size_t remaining(size_t size, size_t position) {
    return position < size ? size - position : 0;
}

}  // namespace

Parcel::Parcel() = default;
Parcel::~Parcel() = default;

// Checks that extra more bytes fit; marks the parcel when they do not.
status_t Parcel::reserve(size_t extra) {
    if (extra > MAX_SIZE - data_.size()) {
        error_ = -EMSGSIZE;
        return -EMSGSIZE;
    }
    return OK;
}

status_t Parcel::writeInt32(int32_t value) {
    if (status_t status = reserve(WORD_SIZE); status != OK) return status;
    const size_t at = data_.size();
    data_.resize(at + WORD_SIZE);
    storeU32(&data_[at], static_cast<uint32_t>(value));
    return OK;
}

status_t Parcel::writeString16(const String16& text) {
    const size_t units = text.size();
    // A String16 longer than a parcel could hold cannot be written; checking
    // this first keeps the size arithmetic below far from overflow.
    if (units > MAX_SIZE) {
        error_ = -EMSGSIZE;
        return -EMSGSIZE;
    }
    const size_t total = WORD_SIZE + static_cast<size_t>(stringBodySize(units));
    if (status_t status = reserve(total); status != OK) return status;
    const size_t at = data_.size();
    data_.resize(at + total, 0);  // the terminator and padding stay 0
    uint8_t* out = &data_[at];
    storeU32(out, static_cast<uint32_t>(units));
    out += WORD_SIZE;
    const char16_t* in = text.data();
    for (size_t i = 0; i < units; ++i) {
        storeU16(out + 2 * i, in[i]);
    }
    return OK;
}

status_t Parcel::writeNullString16() {
    return writeInt32(NULL_STRING_LENGTH);
}

status_t Parcel::writeInterfaceToken(const String16& descriptor) {
    return writeString16(descriptor);
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
    if (status_t status = reserve(REFERENCE_SIZE); status != OK) return status;
    const size_t at = data_.size();
    data_.resize(at + REFERENCE_SIZE);
    if (!binder) {
        storeU32(&data_[at], NULL_REFERENCE_TAG);
        storeU32(&data_[at + WORD_SIZE], 0);
        return OK;
    }
    // The index always fits: every reference takes 8 of at most MAX_SIZE bytes.
    storeU32(&data_[at], LIVE_REFERENCE_TAG);
    storeU32(&data_[at + WORD_SIZE], static_cast<uint32_t>(references_.size()));
    references_.push_back(binder);
    return OK;
}

status_t Parcel::readInt32(int32_t* value) const {
    if (!value) return -EINVAL;
    if (remaining(data_.size(), position_) < WORD_SIZE) return -ENODATA;
    *value = static_cast<int32_t>(loadU32(&data_[position_]));
    position_ += WORD_SIZE;
    return OK;
}

int32_t Parcel::readInt32() const {
    int32_t value = 0;
    return readInt32(&value) == OK ? value : 0;
}

status_t Parcel::readNullableString16(std::optional<String16>* text) const {
    if (!text) return -EINVAL;
    const size_t left = remaining(data_.size(), position_);
    if (left < WORD_SIZE) return -ENODATA;
    const uint8_t* in = &data_[position_];
    const auto length = static_cast<int32_t>(loadU32(in));
    if (length == NULL_STRING_LENGTH) {
        text->reset();
        position_ += WORD_SIZE;
        return OK;
    }
    if (length < 0) return -EPROTO;
    const uint64_t body = stringBodySize(static_cast<uint64_t>(length));
    if (body > left - WORD_SIZE) return -EPROTO;
    in += WORD_SIZE;
    // A terminator other than 0 means the length word is wrong.
    if (loadU16(in + static_cast<size_t>(length) * UNIT_SIZE) != 0) return -EPROTO;

    std::u16string units(static_cast<size_t>(length), u'\0');
    for (size_t i = 0; i < units.size(); ++i) units[i] = loadU16(in + i * UNIT_SIZE);
    text->emplace(std::move(units));
    position_ += WORD_SIZE + static_cast<size_t>(body);
    return OK;
}

String16 Parcel::readString16() const {
    std::optional<String16> text;
    if (readNullableString16(&text) != OK || !text) return String16();
    return std::move(*text);
}

status_t Parcel::readStrongBinder(sp<IBinder>* binder) const {
    if (!binder) return -EINVAL;
    if (remaining(data_.size(), position_) < REFERENCE_SIZE) return -ENODATA;
    const auto tag = static_cast<int32_t>(loadU32(&data_[position_]));
    const auto index = static_cast<int32_t>(loadU32(&data_[position_ + WORD_SIZE]));
    if (tag == NULL_REFERENCE_TAG && index == 0) {
        *binder = nullptr;
    } else if (tag == LIVE_REFERENCE_TAG && index >= 0 &&
               static_cast<size_t>(index) < references_.size()) {
        *binder = references_[static_cast<size_t>(index)];
    } else {
        return -EPROTO;
    }
    position_ += REFERENCE_SIZE;
    return OK;
}

// A token that reads but does not match stays consumed, as any item read is;
// one that cannot be read leaves the position alone.
status_t Parcel::enforceInterface(const String16& descriptor) const {
    std::optional<String16> token;
    if (status_t status = readNullableString16(&token); status != OK) return status;
    return token && *token == descriptor ? OK : -EPERM;
}

status_t Parcel::setData(const uint8_t* bytes, size_t size) {
    if (size > MAX_SIZE) return -EMSGSIZE;
    if (!bytes && size > 0) return -EINVAL;
    // Bytes from this parcel's own storage are copied out before anything
    // changes; any others go into the storage already there, so a parcel
    // reused for big payloads does not allocate each time.
    const auto address = reinterpret_cast<uintptr_t>(bytes);
    const auto storage = reinterpret_cast<uintptr_t>(data_.data());
    if (size > 0 && address >= storage && address < storage + data_.capacity()) {
        std::vector<uint8_t> copy(bytes, bytes + size);
        data_.swap(copy);
    } else {
        data_.assign(bytes, bytes + size);
    }
    references_.clear();
    position_ = 0;
    error_ = OK;
    return OK;
}

uint8_t* Parcel::receiveBuffer(size_t size) {
    if (size > MAX_SIZE) return nullptr;
    // resize fills only what grows: a reused parcel is not written twice.
    data_.resize(size);
    references_.clear();
    position_ = 0;
    error_ = OK;
    return data_.data();
}

void Parcel::clear() {
    data_.clear();
    references_.clear();
    position_ = 0;
    error_ = OK;
}

void Parcel::print(TextOutput& out, uint32_t /*flags*/) const {
    static constexpr char HEX[] = "0123456789abcdef";
    const size_t size = data_.size();
    std::string line;
    line.reserve(PRINT_HEAD_ROOM + (size / WORD_SIZE + 1) * PRINTED_BYTES_PER_WORD);
    line += "Parcel(";
    line += std::to_string(size);
    line += " bytes";
    if (!references_.empty()) {
        line += ", ";
        line += std::to_string(references_.size());
        line += " refs";
    }
    if (size == 0) {
        line += ')';
        out.print(line.data(), line.size());
        return;
    }
    line += ':';

    const uint8_t* bytes = data_.data();
    const size_t whole = size - size % WORD_SIZE;
    for (size_t at = 0; at < whole; at += WORD_SIZE) {
        char word[9] = {' '};
        uint32_t value = loadU32(bytes + at);
        for (int digit = 8; digit >= 1; --digit) {
            word[digit] = HEX[value & 0xF];
            value >>= 4;
        }
        line.append(word, sizeof word);
    }
    if (whole < size) {
        // A tail shorter than a word, in memory order.
        line += ' ';
        for (size_t at = whole; at < size; ++at) {
            line += HEX[bytes[at] >> 4];
            line += HEX[bytes[at] & 0xF];
        }
    }

    line += " '";
    for (size_t at = 0; at < size; ++at) {
        const uint8_t byte = bytes[at];
        line += byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
    }
    line += "')";
    out.print(line.data(), line.size());
}

}  // namespace ipc
