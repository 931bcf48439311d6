// The tap record's bytes: written by the service (Taps.cpp), read by
// monitors. Layout: docs/wire-format.md, "Tap connection".
#include "TapRecord.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "ByteOrder.h"
#include "Frame.h"
#include "Parcel.h"
#include "Receive.h"
#include "Taps.h"

namespace ipc {

namespace transport {

namespace {

// Field offsets after the frame header.
enum Offset : size_t {
    SIZE = 0,
    ARG = 12,
    TIME = 16,
    DURATION = 24,
    PID = 32,
    UID = 36,
    COMM = 40,
    HANDLE = 56,
    CODE = 60,
    FLAGS = 64,
    STATUS = 68,
    DATA_SIZE = 72,
    REPLY_SIZE = 76,
    DATA_KEPT = 80,
    REPLY_KEPT = 84,
};
static_assert(REPLY_KEPT + 4 == TAP_HEAD_SIZE);
static_assert(COMM + TAP_COMM_SIZE == HANDLE);

size_t padded(size_t size) {
    return (size + TAP_ALIGNMENT - 1) / TAP_ALIGNMENT * TAP_ALIGNMENT;
}

bool allZero(const uint8_t* bytes, size_t size) {
    return std::all_of(bytes, bytes + size, [](uint8_t byte) { return byte == 0; });
}

}  // namespace

void encodeTapHead(const TapTransaction& transaction, uint32_t dropped, uint32_t dataKept,
                   uint32_t replyKept, uint8_t out[TAP_HEAD_SIZE]) {
    wire::Header header;
    header.kind = TAP_RECORD_KIND;
    wire::encodeHeader(header, out);
    storeU64(out + TIME, uint64_t(transaction.timeNs));
    storeU64(out + DURATION, uint64_t(transaction.durationNs));
    storeU32(out + PID, uint32_t(transaction.pid));
    storeU32(out + UID, uint32_t(transaction.uid));
    if (transaction.comm) {
        memcpy(out + COMM, transaction.comm, TAP_COMM_SIZE);
    } else {
        memset(out + COMM, 0, TAP_COMM_SIZE);
    }
    storeU32(out + HANDLE, transaction.handle);
    storeU32(out + CODE, transaction.code);
    storeU32(out + FLAGS, transaction.flags);
    storeU32(out + STATUS, uint32_t(transaction.status));
    storeU32(out + DATA_SIZE, transaction.dataSize);
    storeU32(out + REPLY_SIZE, transaction.replySize);
    setTapHeadCounts(dropped, dataKept, replyKept, out);
}

void setTapHeadCounts(uint32_t dropped, uint32_t dataKept, uint32_t replyKept,
                      uint8_t head[TAP_HEAD_SIZE]) {
    storeU32(head + SIZE,
             uint32_t(TAP_HEAD_SIZE - wire::HEADER_SIZE + padded(dataKept) + padded(replyKept)));
    storeU32(head + ARG, std::min(dropped, uint32_t(INT32_MAX)));
    storeU32(head + DATA_KEPT, dataKept);
    storeU32(head + REPLY_KEPT, replyKept);
}

std::vector<uint8_t> encodeTapRecord(const TapRecord& record) {
    // The field ends in a NUL, as the kernel's command names do.
    char comm[TAP_COMM_SIZE] = {};
    record.comm.copy(comm, TAP_COMM_SIZE - 1);
    TapTransaction transaction;
    transaction.timeNs = record.timeNs;
    transaction.durationNs = record.durationNs;
    transaction.pid = record.pid;
    transaction.uid = record.uid;
    transaction.comm = comm;
    transaction.handle = record.handle;
    transaction.code = record.code;
    transaction.flags = record.flags;
    transaction.status = record.status;
    transaction.dataSize = record.dataSize;
    transaction.replySize = record.replySize;
    std::vector<uint8_t> out(TAP_HEAD_SIZE);
    encodeTapHead(transaction, record.dropped, uint32_t(record.data.size()),
                  uint32_t(record.reply.size()), out.data());
    for (const std::vector<uint8_t>* kept : {&record.data, &record.reply}) {
        out.insert(out.end(), kept->begin(), kept->end());
        out.resize(padded(out.size()));
    }
    return out;
}

}  // namespace transport

status_t decodeTapRecord(const uint8_t* bytes, size_t size, TapRecord* out) {
    using namespace transport;
    if (!bytes || size < TAP_HEAD_SIZE || size > MAX_TAP_RECORD_SIZE) return -EPROTO;
    wire::Header header = wire::decodeHeader(bytes);
    if (header.kind != TAP_RECORD_KIND || header.reserved != 0 || header.serial != 0 ||
        header.arg < 0 || header.size != size - wire::HEADER_SIZE) {
        return -EPROTO;
    }
    int64_t durationNs = int64_t(loadU64(bytes + DURATION));
    uint32_t dataSize = loadU32(bytes + DATA_SIZE);
    uint32_t replySize = loadU32(bytes + REPLY_SIZE);
    uint32_t dataKept = loadU32(bytes + DATA_KEPT);
    uint32_t replyKept = loadU32(bytes + REPLY_KEPT);
    if (durationNs < 0 || dataSize > Parcel::MAX_SIZE || replySize > Parcel::MAX_SIZE ||
        dataKept > std::min(dataSize, MAX_TAP_BYTES) ||
        replyKept > std::min(replySize, MAX_TAP_BYTES)) {
        return -EPROTO;
    }
    // Each kept parcel is checked against what is left before it is read.
    const uint8_t* data = bytes + TAP_HEAD_SIZE;
    size_t dataSpan = padded(dataKept);
    if (dataSpan > size - TAP_HEAD_SIZE) return -EPROTO;
    const uint8_t* reply = data + dataSpan;
    size_t replySpan = padded(replyKept);
    if (replySpan != size - TAP_HEAD_SIZE - dataSpan) return -EPROTO;
    // A name is shorter than its field, and what follows it is padding.
    const uint8_t* comm = bytes + COMM;
    const uint8_t* end = static_cast<const uint8_t*>(memchr(comm, 0, TAP_COMM_SIZE));
    if (!end || !allZero(end, size_t(comm + TAP_COMM_SIZE - end)) ||
        !allZero(data + dataKept, dataSpan - dataKept) ||
        !allZero(reply + replyKept, replySpan - replyKept)) {
        return -EPROTO;
    }
    // Filled in place: a reader's record keeps its buffers from one to the
    // next.
    out->dropped = uint32_t(header.arg);
    out->timeNs = int64_t(loadU64(bytes + TIME));
    out->durationNs = durationNs;
    out->pid = pid_t(loadU32(bytes + PID));
    out->uid = uid_t(loadU32(bytes + UID));
    out->comm.assign(reinterpret_cast<const char*>(comm), size_t(end - comm));
    out->handle = loadU32(bytes + HANDLE);
    out->code = loadU32(bytes + CODE);
    out->flags = loadU32(bytes + FLAGS);
    out->status = int32_t(loadU32(bytes + STATUS));
    out->dataSize = dataSize;
    out->replySize = replySize;
    out->data.assign(data, data + dataKept);
    out->reply.assign(reply, reply + replyKept);
    return OK;
}

status_t readTapRecord(int fd, int timeoutMs, TapRecord* out) {
    // One more byte than a record may have: a longer message shows as
    // filling it, whatever MSG_TRUNC reports.
    thread_local std::vector<uint8_t> buffer(transport::MAX_TAP_RECORD_SIZE + 1);
    transport::Deadline deadline(timeoutMs < 0 ? 0 : timeoutMs);
    bool paused = false;
    while (true) {
        ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) return decodeTapRecord(buffer.data(), size_t(got), out);
        // A service sends no empty message: that is the end of the stream.
        if (got == 0 || errno == ECONNRESET) return -EPIPE;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
        if (timeoutMs == 0) return -ETIMEDOUT;
        // Nothing queued: the reader sleeps a moment before it asks to be
        // woken, so a busy service's records are read in batches rather
        // than at a wake-up each, which would cost the service's callers.
        if (!paused) {
            int pause = timeoutMs < 0 ? TAP_READ_PAUSE_MS
                                      : std::min(TAP_READ_PAUSE_MS, deadline.remainingMs());
            poll(nullptr, 0, pause);
            paused = true;
            continue;
        }
        status_t waited = transport::waitFor(fd, POLLIN, timeoutMs < 0 ? nullptr : &deadline);
        if (waited != OK) return waited;
    }
}

}  // namespace ipc
