// Feeds arbitrary bytes to the tap record decoder, as one message from a
// service, both directly and through a SOCK_SEQPACKET pair as a monitor reads
// it. A record it accepts must be exactly what the encoder writes for the
// fields it gave, and keep no more of a parcel than the parcel's size and the
// tap limit; the reader must agree with the decoder.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "TapRecord.h"
#include "Taps.h"

using fuzzsupport::check;

namespace {

// Room for any record and then some, so every input the fuzzer makes fits.
constexpr int SEND_BUFFER = 1 << 20;

int* pairOnce() {
    static int ends[2] = {-1, -1};
    if (ends[0] < 0) {
        check(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0);
        setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &SEND_BUFFER, sizeof(SEND_BUFFER));
    }
    return ends;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ipc::TapRecord record;
    ipc::status_t status = ipc::decodeTapRecord(data, size, &record);
    check(status == ipc::OK || status == -EPROTO);
    if (status == ipc::OK) {
        check(record.data.size() <= record.dataSize && record.data.size() <= ipc::MAX_TAP_BYTES);
        check(record.reply.size() <= record.replySize && record.reply.size() <= ipc::MAX_TAP_BYTES);
        check(ipc::transport::encodeTapRecord(record) == std::vector<uint8_t>(data, data + size));
    }
    // An empty message reads as the end of the stream; one past the send
    // buffer cannot be sent.
    if (size == 0 || size > ipc::transport::MAX_TAP_RECORD_SIZE + 1) return 0;
    int* ends = pairOnce();
    check(send(ends[1], data, size, MSG_DONTWAIT) == ssize_t(size));
    ipc::TapRecord read;
    check(ipc::readTapRecord(ends[0], 0, &read) == status);
    if (status == ipc::OK) {
        check(ipc::transport::encodeTapRecord(read) == ipc::transport::encodeTapRecord(record));
    }
    return 0;
}
