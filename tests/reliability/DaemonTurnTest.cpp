// ipcd's event loop in-process, one round at a time: a peer that pipelines
// many requests is served a turn's worth per round, after the other peers
// that became ready, and still gets every answer in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Frame.h"
#include "Limits.h"
#include "RawClient.h"
#include "Server.h"
#include "TestSupport.h"

namespace ipctest {
namespace {

using namespace ipc::wire;

// Replies waiting on the client's end, read without blocking.
size_t readReplies(RawClient& client, std::vector<uint32_t>* serials) {
    size_t count = 0;
    while (auto frame = client.read(std::chrono::milliseconds(0))) {
        serials->push_back(frame->header.serial);
        ++count;
    }
    return count;
}

TEST(DaemonTurns, APipelinedPeerWaitsForTheOthersBetweenTurns) {
    {
        ipcd::ServerConfig config;
        config.ownUid = geteuid();
        config.logFd = -1;
        ipcd::Server server(config);
        ASSERT_EQ(ipc::OK, server.init());
        auto connect = [&] {
            int pair[2];
            EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair));
            EXPECT_TRUE(server.adopt(pair[1], ipcd::PeerCreds{getpid(), geteuid(), getegid()}));
            return RawClient::fromFd(pair[0]);
        };
        RawClient busy = connect();
        RawClient other = connect();

        // Three turns' worth of look-ups in one write, then one from the other peer.
        const size_t pipelined = 3 * ipcd::MAX_FRAMES_PER_TURN;
        std::vector<uint8_t> requests;
        for (uint32_t serial = 1; serial <= pipelined; ++serial) {
            Header header;
            header.kind = LOOKUP;
            header.serial = serial;
            appendFrame(requests, header, reinterpret_cast<const uint8_t*>("x"), 1);
        }
        ASSERT_TRUE(busy.sendBytes(requests));
        server.pollOnce(0);
        ASSERT_TRUE(other.send(LOOKUP, 7, "x"));

        std::vector<uint32_t> busySerials, otherSerials;
        server.pollOnce(0);
        EXPECT_EQ(1u, readReplies(other, &otherSerials))
            << "answered in the busy peer's second turn";
        EXPECT_EQ(2 * ipcd::MAX_FRAMES_PER_TURN, readReplies(busy, &busySerials));
        for (int round = 0; round < 4; ++round) server.pollOnce(0);
        readReplies(busy, &busySerials);
        ASSERT_EQ(pipelined, busySerials.size());
        for (uint32_t i = 0; i < pipelined; ++i) EXPECT_EQ(i + 1, busySerials[i]);
        EXPECT_EQ(2u, server.connectionCount());
    }
}

}  // namespace
}  // namespace ipctest
