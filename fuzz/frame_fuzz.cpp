// Feeds arbitrary bytes through a socket pair into a FrameReader and checks
// that every frame it returns is exactly the next piece of the stream, that
// it refuses only what the header rules refuse, and that it keeps the rest.
// Frames are taken in turn whole (next) and as a header followed by a payload
// received into separate storage (peek, take, fillDirect), as services do.
//
// Input: one control byte, then the stream.
//   bits 0-2  the reader's payload limit (index into kLimits)
//   bit  3    pass an fd with the first write
//   bits 4-7  how many bytes each write carries (index into kChunks)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Frame.h"

using ipc::wire::FrameReader;
using ipc::wire::Header;

namespace {

constexpr size_t kLimits[] = {0, 16, ipc::wire::MAX_DAEMON_REQUEST, ipc::wire::MAX_DAEMON_REPLY,
                              ipc::wire::MAX_TRANSACT_PAYLOAD};
constexpr size_t kChunks[] = {1,   2,   3,    7,    15,    16,    17,    31,
                              100, 512, 4096, 4097, 65536, 65552, 70000, 1 << 20};
// Larger inputs add nothing but time.
constexpr size_t kMaxStream = 2 << 20;
constexpr size_t kMaxWrites = 512;

void check(bool condition) {
    if (!condition) abort();
}

bool sendChunk(int fd, const uint8_t* bytes, size_t size, int passFd, size_t* sent) {
    iovec piece{const_cast<uint8_t*>(bytes), size};
    ssize_t got = ipc::wire::sendPieces(fd, &piece, 1, &passFd, passFd >= 0 ? 1 : 0,
                                        MSG_DONTWAIT | MSG_NOSIGNAL);
    if (got < 0) return false;
    *sent = size_t(got);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxStream) return 0;
    const uint8_t control = data[0];
    const size_t limit = kLimits[(control & 7) % (sizeof(kLimits) / sizeof(kLimits[0]))];
    bool passFd = control & 8;
    const size_t chunk = kChunks[control >> 4];
    const uint8_t* stream = data + 1;
    const size_t streamSize = std::min(size - 1, chunk * kMaxWrites);

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return 0;
    const int reading = ends[0];
    const int writing = ends[1];

    size_t written = 0;   // stream bytes handed to the socket
    size_t consumed = 0;  // stream bytes returned as frames
    bool closed = false;
    bool done = false;
    size_t frames = 0;
    // The frame whose payload is being received past the buffer.
    bool inPayload = false;
    std::vector<uint8_t> payloadBytes;
    size_t payloadDone = 0;
    {
        FrameReader reader(limit);
        while (!done) {
            if (written < streamSize) {
                size_t sent = 0;
                size_t want = std::min(chunk, streamSize - written);
                if (sendChunk(writing, stream + written, want, passFd ? writing : -1, &sent)) {
                    written += sent;
                    passFd = false;
                }
            } else if (!closed) {
                shutdown(writing, SHUT_WR);
                closed = true;
            }
            while (true) {
                if (inPayload) {
                    payloadDone += reader.take(payloadBytes.data() + payloadDone,
                                               payloadBytes.size() - payloadDone);
                    if (payloadDone == payloadBytes.size()) {
                        check(payloadBytes.empty() ||
                              memcmp(payloadBytes.data(), stream + consumed, payloadDone) == 0);
                        consumed += payloadDone;
                        inPayload = false;
                        ++frames;
                        continue;
                    }
                    ssize_t got = reader.fillDirect(reading, payloadBytes.data() + payloadDone,
                                                    payloadBytes.size() - payloadDone);
                    check(got != -ENOBUFS);  // take() emptied the buffer
                    if (got > 0) {
                        payloadDone += size_t(got);
                        continue;
                    }
                    if (got == 0) {
                        // End of stream inside the payload.
                        check(closed && consumed + payloadDone == streamSize);
                        done = true;
                    } else {
                        check(got == -EAGAIN);
                    }
                    break;
                }
                Header header;
                const uint8_t* payload = nullptr;
                const bool split = frames % 2 == 1;
                FrameReader::Result result =
                    split ? reader.peek(&header) : reader.next(&header, &payload);
                if (result == FrameReader::Result::Frame && split) {
                    check(header.reserved == 0 && header.size <= limit);
                    uint8_t raw[ipc::wire::HEADER_SIZE];
                    ipc::wire::encodeHeader(header, raw);
                    check(memcmp(raw, stream + consumed, sizeof(raw)) == 0);
                    reader.dropHeader();
                    consumed += ipc::wire::HEADER_SIZE;
                    inPayload = true;
                    payloadBytes.resize(header.size);
                    payloadDone = 0;
                    continue;
                }
                if (result == FrameReader::Result::Frame) {
                    // Exactly the next bytes of the stream, header and payload.
                    check(header.reserved == 0 && header.size <= limit);
                    check(streamSize - consumed >= ipc::wire::HEADER_SIZE + header.size);
                    uint8_t raw[ipc::wire::HEADER_SIZE];
                    ipc::wire::encodeHeader(header, raw);
                    check(memcmp(raw, stream + consumed, sizeof(raw)) == 0);
                    consumed += ipc::wire::HEADER_SIZE;
                    check(header.size == 0 || memcmp(payload, stream + consumed, header.size) == 0);
                    consumed += header.size;
                    ++frames;
                    continue;
                }
                if (result == FrameReader::Result::Invalid) {
                    // Refused only for a reserved field or a size over the limit.
                    check(streamSize - consumed >= ipc::wire::HEADER_SIZE);
                    Header refused = ipc::wire::decodeHeader(stream + consumed);
                    check(refused.reserved != 0 || refused.size > limit);
                    done = true;
                    break;
                }
                check(reader.buffered() <= written - consumed);
                ssize_t got = reader.fill(reading);
                check(got != -ENOBUFS);  // next() said a frame is incomplete
                if (got > 0) continue;
                if (got == 0) {
                    // End of stream: whatever is left is one incomplete frame.
                    check(closed && reader.buffered() == streamSize - consumed);
                    if (reader.buffered() >= ipc::wire::HEADER_SIZE) {
                        Header partial = ipc::wire::decodeHeader(stream + consumed);
                        check(partial.size > reader.buffered() - ipc::wire::HEADER_SIZE);
                    }
                    done = true;
                } else {
                    check(got == -EAGAIN);  // write more first
                }
                break;
            }
        }
        // Received fds arrive close-on-exec and belong to the taker.
        check(reader.pendingFds() <= 1);
        for (int fd = reader.takeFd(); fd >= 0; fd = reader.takeFd()) {
            check((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
            close(fd);
        }
        reader.releaseIfEmpty();
    }
    close(reading);
    close(writing);
    return 0;
}
