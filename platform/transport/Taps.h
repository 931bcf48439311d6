// Taps: sockets on which this process reports every transaction it serves
// to a monitor (ipcctl monitor, capture). The daemon link hands them over
// (TAP); sessions record into them. Record layout: docs/wire-format.md, "Tap
// connection".
//
// A record never waits: it goes with MSG_DONTWAIT, and one that does not fit
// the socket is dropped and counted, so a slow or stopped monitor costs the
// service's callers nothing. With no tap attached a transaction pays one
// relaxed atomic load.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "TapRecord.h"

namespace ipc::transport {

// Taps one process keeps at once; a further one is closed on arrival.
constexpr size_t MAX_TAPS_PER_PROCESS = 8;
// Frame kind of a record on a tap.
constexpr uint16_t TAP_RECORD_KIND = 0x50;
// Frame header and the fixed fields, before the kept parcel bytes.
constexpr size_t TAP_HEAD_SIZE = TAP_RECORD_HEAD_SIZE;
// The caller's command name, NUL padded (the kernel's TASK_COMM_LEN).
constexpr size_t TAP_COMM_SIZE = 16;
// Kept bytes of each parcel are padded to this.
constexpr size_t TAP_ALIGNMENT = 4;
// Send buffer asked for on each tap (the kernel doubles it, within twice
// wmem_max): what a reader pausing between batches (TAP_READ_PAUSE_MS)
// finds waiting, some 800 small records. Kernel memory the service is
// charged while a reader lags, so not more.
constexpr int TAP_SEND_BUFFER_BYTES = 512 << 10;
// The largest record: both parcels kept up to MAX_TAP_BYTES.
constexpr size_t MAX_TAP_RECORD_SIZE = TAP_HEAD_SIZE + 2 * size_t(MAX_TAP_BYTES);

// Takes ownership of fd, a connected SOCK_SEQPACKET socket whose reader
// wants records with each parcel cut to maxBytes (clamped to
// MAX_TAP_BYTES). Closed at once past MAX_TAPS_PER_PROCESS or when it is
// not such a socket.
void acceptTap(int fd, uint32_t maxBytes);
// Closes the taps whose reader has gone. serveForever calls it every tick.
void pruneTaps();
// Taps attached now (tests).
size_t tapCount();

namespace detail {
extern std::atomic<uint32_t> attachedTaps;
}  // namespace detail

// The whole cost of taps to an untapped transaction.
inline bool tapsAttached() {
    return detail::attachedTaps.load(std::memory_order_relaxed) != 0;
}

// One served transaction, as the session saw it. The parcels are borrowed.
struct TapTransaction {
    int64_t timeNs = 0;
    int64_t durationNs = 0;
    pid_t pid = 0;
    uid_t uid = 0;
    const char* comm = nullptr;  // TAP_COMM_SIZE bytes, NUL padded
    uint32_t handle = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    int32_t status = 0;
    uint32_t dataSize = 0;
    uint32_t replySize = 0;
    // What is still at hand of each parcel (at most its size).
    const uint8_t* data = nullptr;
    size_t dataAvailable = 0;
    const uint8_t* reply = nullptr;
    size_t replyAvailable = 0;
};

// Sends one record to every tap.
void recordTap(const TapTransaction& transaction);

// The command name of pid, NUL padded; all NUL when it cannot be read.
void readCommandName(pid_t pid, char out[TAP_COMM_SIZE]);

// Fills the head of a record (frame header included) whose kept parcels are
// dataKept and replyKept bytes.
void encodeTapHead(const TapTransaction& transaction, uint32_t dropped, uint32_t dataKept,
                   uint32_t replyKept, uint8_t out[TAP_HEAD_SIZE]);
// Rewrites what differs between the taps of one record: the size, the drop
// count and the kept counts.
void setTapHeadCounts(uint32_t dropped, uint32_t dataKept, uint32_t replyKept,
                      uint8_t head[TAP_HEAD_SIZE]);
// A whole record with record.data and record.reply as the kept bytes: for
// tests and fuzz seeds.
std::vector<uint8_t> encodeTapRecord(const TapRecord& record);

// For fork's handlers: taken last, after the accept budget. The child keeps
// none of its parent's taps: their readers follow the parent.
void lockTaps(bool take);
void dropTapsInChild();

}  // namespace ipc::transport
