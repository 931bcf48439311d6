// A container of typed items, written in order and read in order.
// The byte encoding is documented in docs/wire-format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Errors.h"
#include "String16.h"
#include "StrongPointer.h"

namespace ipc {

class IBinder;
class TextOutput;

class Parcel {
  public:
    // The largest parcel that may be sent or received.
    static constexpr size_t MAX_SIZE = 1u << 20;

    Parcel();
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    // Writers append one item. A write that would take the parcel past
    // MAX_SIZE fails with -EMSGSIZE, leaves the data as it was and marks
    // the parcel, so that sending it fails too (nothing half-written goes out).
    status_t writeInt32(int32_t value);
    status_t writeString16(const String16& text);
    // The null string: the int32 -1 alone.
    status_t writeNullString16();
    status_t writeInterfaceToken(const String16& descriptor);
    // A null reference is two int32 0s; a live one is 1 and its index among
    // the references attached to the parcel.
    status_t writeStrongBinder(const sp<IBinder>& binder);

    // Readers take the next item at the read position. Reading past the end,
    // or a length that does not fit in what remains, fails with -ENODATA or
    // -EPROTO (a malformed message; -EBADMSG is left to mean an unknown
    // transaction code) and leaves the read position where it was.
    status_t readInt32(int32_t* value) const;
    // Convenience form: 0 on failure.
    int32_t readInt32() const;
    // A null string reads as std::nullopt.
    status_t readNullableString16(std::optional<String16>* text) const;
    // Convenience form: the empty string on failure and for a null string.
    String16 readString16() const;
    status_t readStrongBinder(sp<IBinder>* binder) const;
    // Reads an interface token; -EPERM when it is not the expected descriptor.
    status_t enforceInterface(const String16& descriptor) const;

    // Raw access, for the transport and for services that copy parcels.
    const uint8_t* data() const { return data_.data(); }
    size_t dataSize() const { return data_.size(); }
    size_t dataPosition() const { return position_; }
    void setDataPosition(size_t position) const { position_ = position; }
    // Replaces the contents with a copy of the bytes; -EMSGSIZE past MAX_SIZE.
    status_t setData(const uint8_t* bytes, size_t size);
    // Transport only: makes the contents size bytes (at most MAX_SIZE; null
    // otherwise) whose values are left unspecified, and returns them for the
    // transport to receive a parcel into, so a received parcel is not copied
    // again (null for 0 bytes may be returned too). Resets references, read
    // position and error as setData does.
    uint8_t* receiveBuffer(size_t size);
    // OK, or the sticky error of a failed write.
    status_t errorCheck() const { return error_; }
    void clear();

    // References attached by writeStrongBinder, in index order.
    const std::vector<sp<IBinder>>& references() const { return references_; }

    // One line, no newline: "Parcel(0 bytes)" or
    // "Parcel(N bytes: 00000007 ... '....')". See docs/wire-format.md.
    void print(TextOutput& out, uint32_t flags = 0) const;

  private:
    status_t reserve(size_t extra);

    std::vector<uint8_t> data_;
    std::vector<sp<IBinder>> references_;
    mutable size_t position_ = 0;
    status_t error_ = OK;
};

}  // namespace ipc
