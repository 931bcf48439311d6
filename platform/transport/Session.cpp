// The client holds the other end of each connection and may hold a copy of
// ours too, so nothing it can set on the shared socket is trusted: every
// receive and send is MSG_DONTWAIT whatever O_NONBLOCK says, and every wait
// is a poll bounded by a deadline of our own, never by SO_RCVTIMEO or
// SO_SNDTIMEO. Waiting between frames arms no timer at all. A frame begun
// must be finished within the transaction timeout, and a reply must be taken
// whole within the same time from its first byte.
#include "Session.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "ConnectionTable.h"
#include "Environment.h"
#include "LocalBinder.h"
#include "ObjectTable.h"
#include "Parcel.h"
#include "Protocol.h"
#include "Receive.h"
#include "Taps.h"
#include "Workers.h"

namespace ipc {

namespace transport {

namespace {

// A connection's read buffer: requests bigger than this are received
// straight into their parcel, so a buffer per connection stays small.
constexpr size_t READ_BUFFER_BYTES = 4096;

// The client of the remote transaction running on this thread, if any.
thread_local const Caller* currentRemoteCaller = nullptr;

int64_t clockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

status_t dispatch(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                  uint32_t flags) {
    sp<IBinder> object = lookupHandle(handle);
    LocalBinder* local = object ? object->localBinder() : nullptr;
    if (!local) return -ENOENT;
    // LocalBinder answers the interface query itself and passes the rest on.
    status_t status = local->sendTransaction(code, data, reply, flags);
    if (status == OK) {
        if (reply->errorCheck() != OK || reply->dataSize() > Parcel::MAX_SIZE) return -EMSGSIZE;
        if (!reply->references().empty()) return -EINVAL;
    }
    return status;
}

// One service connection, from its first byte to its end.
class Session {
  public:
    Session(int fd, Entry entry) : fd_(fd), entry_(entry) {}

    // Serves the connection, whose request has begun to arrive. True when
    // it is to be parked (waiting, nothing buffered, its buffers freed),
    // false when it is done.
    bool serve() {
        while (serveOne()) {
            if (reader_.buffered() != 0) continue;
            switch (waitForFrame()) {
                case Wait::Frame:
                    break;
                case Wait::Park:
                    return true;
                case Wait::End:
                    return false;
            }
        }
        return false;
    }

  private:
    enum class Wait { Frame, Park, End };

    // One transaction; false when the connection is done.
    bool serveOne() {
        // Marked before a byte of the frame is taken from the socket: until
        // then a displacement finds it there and passes this one over.
        if (!table_.enter(entry_, ConnectionState::Receiving)) return false;
        // A frame has begun: it must be whole within the timeout, the same
        // one after which its sender has given up on it.
        Deadline deadline(transactionTimeoutMs());
        wire::Header header;
        if (receiveHeader(deadline, &header) != OK || header.kind != wire::TRANSACT ||
            header.size < wire::TRANSACT_HEAD_SIZE || reader_.pendingFds() != 0) {
            return false;
        }
        uint8_t head[wire::TRANSACT_HEAD_SIZE];
        if (receive(deadline, head, sizeof(head)) != OK) return false;
        uint32_t handle = 0;
        uint32_t flags = 0;
        wire::decodeTransactHead(head, &handle, &flags);
        // The parcel is received in place. Fits: the reader refuses payloads
        // over the handle, flags and MAX_SIZE.
        size_t size = header.size - wire::TRANSACT_HEAD_SIZE;
        if (!holdBuffer(&dataBytes_, size, false, deadline) ||
            receive(deadline, data_->receiveBuffer(size), size) != OK ||
            reader_.pendingFds() != 0) {
            return false;
        }
        // Displaced while receiving: the client gets no answer, so the call
        // must not take effect either.
        if (!table_.enter(entry_, ConnectionState::Running)) return false;
        // Looked at once: a tap attached from here on sees the next one.
        const bool tapped = tapsAttached();
        int64_t timeNs = 0;
        int64_t startNs = 0;
        if (tapped) {
            timeNs = clockNs(CLOCK_REALTIME);
            startNs = clockNs(CLOCK_MONOTONIC);
        }
        reply_->clear();
        status_t status = dispatch(handle, uint32_t(header.arg), *data_, reply_.get(), flags);

        bool withParcel = status == OK && reply_->dataSize() != 0;
        // The whole reply is due within the timeout from its first byte, so
        // a client that reads slowly or not at all cannot keep it for longer.
        Deadline replyDeadline(transactionTimeoutMs());
        if (withParcel && !holdBuffer(&replyBytes_, reply_->dataSize(), false, Deadline(0))) {
            // No room to keep the request's buffer beside the reply: the
            // reply, which exists already, takes its place.
            data_ = std::make_unique<Parcel>();
            dataBytes_ = 0;
            table_.releaseBytes(entry_);
            replyBytes_ = 0;
            if (!holdBuffer(&replyBytes_, reply_->dataSize(), true, replyDeadline)) return false;
        }
        if (!table_.enter(entry_, ConnectionState::Replying)) return false;
        wire::Header answer;
        answer.kind = wire::TRANSACT_REPLY;
        answer.serial = header.serial;
        answer.arg = status;
        iovec piece{const_cast<uint8_t*>(reply_->data()), reply_->dataSize()};
        if (wire::sendFrame(fd_, answer, &piece, withParcel ? 1 : 0, -1, MSG_DONTWAIT,
                            [&] { return waitFor(fd_, POLLOUT, &replyDeadline); }) != OK) {
            return false;
        }
        if (tapped) {
            TapTransaction record;
            record.timeNs = timeNs;
            record.durationNs = clockNs(CLOCK_MONOTONIC) - startNs;
            record.handle = handle;
            record.code = uint32_t(header.arg);
            record.flags = flags;
            record.status = status;
            record.dataSize = uint32_t(size);
            record.replySize = withParcel ? uint32_t(reply_->dataSize()) : 0;
            tap(record);
        }
        return table_.enter(entry_, ConnectionState::Waiting);
    }

    // Sends the record of a transaction answered. The request may be gone
    // (its buffer made way for the reply): then none of it is kept.
    void tap(TapTransaction& record) {
        if (!entry_->commRead) {
            readCommandName(entry_->caller.pid, entry_->comm);
            entry_->commRead = true;
        }
        record.pid = entry_->caller.pid;
        record.uid = entry_->caller.uid;
        record.comm = entry_->comm;
        record.data = data_->data();
        record.dataAvailable = std::min<size_t>(data_->dataSize(), record.dataSize);
        record.reply = reply_->data();
        record.replyAvailable = record.replySize;
        recordTap(record);
    }

    // Waits between frames with no timer, except once to free big buffers
    // of a connection that has gone quiet; or, when enough threads wait
    // already, frees the buffers and leaves the wait to the watcher.
    Wait waitForFrame() {
        if (!table_.startWaiting()) {
            if (hasPendingInput(fd_)) return Wait::Frame;
            freeBuffers();
            return Wait::Park;
        }
        Wait result = waitWithThread();
        table_.stopWaiting();
        return result;
    }

    Wait waitWithThread() {
        if (dataBytes_ + replyBytes_ > KEEP_SMALL_BUFFER_BYTES) {
            Deadline keep(KEEP_BUFFERS_MS);
            // Usually the next request comes first: no second poll for it.
            if (status_t status = waitFor(fd_, POLLIN, &keep); status != -ETIMEDOUT) {
                return status == OK ? Wait::Frame : Wait::End;
            }
            freeBuffers();
        }
        return waitFor(fd_, POLLIN, nullptr) == OK ? Wait::Frame : Wait::End;
    }

    void freeBuffers() {
        data_ = std::make_unique<Parcel>();
        reply_ = std::make_unique<Parcel>();
        dataBytes_ = replyBytes_ = 0;
        table_.releaseBytes(entry_);
        reader_.releaseIfEmpty();
    }

    // Buffers are kept from one transaction to the next (a stream of big
    // parcels would otherwise fault in a mebibyte for each), so only growth
    // is counted.
    bool holdBuffer(size_t* held, size_t size, bool force, const Deadline& deadline) {
        if (size <= *held) return true;
        if (!table_.hold(entry_, size - *held, force, deadline)) return false;
        *held = size;
        return true;
    }

    status_t receiveHeader(const Deadline& deadline, wire::Header* header) {
        return transport::receiveHeader(fd_, reader_, ReceiveWait::polling(deadline), header);
    }

    status_t receive(const Deadline& deadline, uint8_t* out, size_t size) {
        return receivePayload(fd_, reader_, ReceiveWait::polling(deadline), out, size);
    }

    const int fd_;
    const Entry entry_;
    ConnectionTable& table_ = connectionTable();
    wire::FrameReader reader_{wire::MAX_TRANSACT_PAYLOAD, MSG_DONTWAIT, READ_BUFFER_BYTES};
    std::unique_ptr<Parcel> data_ = std::make_unique<Parcel>();
    std::unique_ptr<Parcel> reply_ = std::make_unique<Parcel>();
    // Bytes counted for data_ and reply_.
    size_t dataBytes_ = 0;
    size_t replyBytes_ = 0;
};

}  // namespace

void serveJob(Job& job) {
    currentRemoteCaller = &job.caller;
    // The session's buffers are freed before the fd is closed: once a
    // client sees its connection end, nothing of it is held.
    bool park = Session(job.fd.get(), job.entry).serve();
    currentRemoteCaller = nullptr;
    if (park && connectionTable().park(job.entry)) {
        (void)job.fd.release();
        return;
    }
    connectionTable().remove(job.entry);
    job.fd.reset();
}

}  // namespace transport

Caller currentCaller() {
    if (const Caller* caller = transport::currentRemoteCaller) return *caller;
    return Caller{getpid(), getuid()};
}

}  // namespace ipc
