// The daemon's event loop in-process, with clients whose uid is made up:
// the test runs as root, which may always register.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "RawClient.h"
#include "Server.h"
#include "TestSupport.h"

namespace {

using ipctest::RawClient;

constexpr uid_t kOwnUid = 1000;
constexpr uid_t kAllowedUid = 2000;
constexpr uid_t kStrangerUid = 3000;

// Clients are adopted first; then the loop runs on its own thread until the
// fixture ends.
class InProcessDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        config_.ownUid = kOwnUid;
        config_.allowUids = {kAllowedUid};
        config_.logFd = -1;
    }
    void TearDown() override {
        stop();
        clients_.clear();
        server_.reset();
    }

    RawClient& client(uid_t uid) {
        if (!server_) {
            server_ = std::make_unique<ipcd::Server>(config_);
            EXPECT_EQ(server_->init(), ipc::OK);
        }
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        int flags = fcntl(pair[1], F_GETFL);
        fcntl(pair[1], F_SETFL, flags | O_NONBLOCK);
        EXPECT_TRUE(server_->adopt(pair[1], ipcd::PeerCreds{getpid(), uid, 0}));
        clients_.push_back(std::make_unique<RawClient>(RawClient::fromFd(pair[0])));
        return *clients_.back();
    }

    void start() {
        loop_ = std::thread([this] {
            while (!stop_) server_->pollOnce(10);
        });
    }
    void stop() {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
    }

    ipcd::ServerConfig config_;
    std::unique_ptr<ipcd::Server> server_;
    std::vector<std::unique_ptr<RawClient>> clients_;

  private:
    std::thread loop_;
    std::atomic<bool> stop_{false};
};

TEST_F(InProcessDaemon, RegistrationFollowsThePeersUid) {
    RawClient& own = client(kOwnUid);
    RawClient& root = client(0);
    RawClient& allowed = client(kAllowedUid);
    RawClient& stranger = client(kStrangerUid);
    start();
    EXPECT_EQ(own.registerName("own", 1), ipc::OK);
    EXPECT_EQ(root.registerName("root", 2), ipc::OK);
    EXPECT_EQ(allowed.registerName("allowed", 3), ipc::OK);
    EXPECT_EQ(stranger.registerName("stranger", 4), -EPERM);
    // Look-up and enumeration stay open to the stranger.
    uint32_t handle = 0;
    EXPECT_EQ(stranger.lookup("allowed", nullptr, &handle), ipc::OK);
    EXPECT_EQ(handle, 3u);
    EXPECT_EQ(stranger.lookup("stranger"), -ENOENT);
    EXPECT_EQ(stranger.listAll(), (std::vector<std::string>{"allowed", "own", "root"}));
}

TEST_F(InProcessDaemon, PastAMemoryCeilingTheHeaviestPeerIsDropped) {
    // 1024 connections that each pipelined 17 LISTs and never read once took
    // ipcd from 3.4 MiB to 912 MiB: the output limit was per connection only.
    constexpr size_t kMiB = 1 << 20;
    config_.maxHeldBytes = 6 * kMiB;
    config_.maxHeldBytesPerUid = 2 * kMiB;
    RawClient& owner = client(kOwnUid);
    RawClient& other = client(kStrangerUid);
    // Six uids with one flooder each, and one uid with four.
    constexpr uid_t kCrowdUid = 9000;
    std::vector<RawClient*> flooders;
    for (uid_t uid = 5000; uid < 5006; ++uid) flooders.push_back(&client(uid));
    for (int i = 0; i < 4; ++i) flooders.push_back(&client(kCrowdUid));
    start();
    // Full 64 KiB LIST pages.
    for (int i = 0; i < 260; ++i) {
        ASSERT_EQ(owner.registerName(std::to_string(1000 + i) + std::string(250, 'm'), 1), ipc::OK);
    }
    // 15 pages each: within the 1 MiB output limit of one peer.
    const std::vector<uint8_t> requests = ipctest::firstPageRequests(15);
    for (RawClient* flooder : flooders) ASSERT_TRUE(flooder->sendBytes(requests));
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(other.lookup("1000" + std::string(250, 'm')), ipc::OK);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop();
    EXPECT_LE(server_->heldBytes(), config_.maxHeldBytes);
    size_t crowdLeft = 0;
    size_t dropped = 0;
    for (size_t i = 0; i < flooders.size(); ++i) {
        pollfd p{flooders[i]->fd(), POLLRDHUP, 0};
        bool gone = poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
        dropped += gone ? 1 : 0;
        if (i >= 6 && !gone) ++crowdLeft;
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_LE(crowdLeft, 2u) << "one uid held past its own ceiling";
    // Once they are gone, so is what was held for them.
    for (RawClient* flooder : flooders) shutdown(flooder->fd(), SHUT_RDWR);
    for (int i = 0; i < 5; ++i) server_->pollOnce(10);
    EXPECT_LT(server_->heldBytes(), 64u * 1024);
}

TEST_F(InProcessDaemon, PeersWaitingForTheirTurnHoldNoReadBuffer) {
    // A thousand peers connecting at once took ipcd's peak RSS from 4.5 to
    // 7-8 MiB: read before their turn, those waiting held 4 KiB each.
    constexpr size_t kPeers = 2 * ipcd::MAX_TURNS_PER_ROUND + 8;
    for (size_t i = 0; i < kPeers; ++i) ASSERT_TRUE(client(kOwnUid).send(ipc::wire::HELLO, 1, ""));
    server_->pollOnce(0);
    EXPECT_LT(server_->heldBytes(), kPeers * 64);
    for (int round = 0; round < 4; ++round) server_->pollOnce(0);
    for (auto& peer : clients_) EXPECT_TRUE(peer->read(std::chrono::milliseconds(0)));
}

TEST_F(InProcessDaemon, NoticesToAWatcherThatDoesNotReadAreBounded) {
    config_.maxOutputQueue = 16 * 1024;
    RawClient& watcher = client(kStrangerUid);
    RawClient& service = client(kOwnUid);
    start();
    ASSERT_EQ(watcher.request(ipc::wire::WATCH, ""), ipc::OK);
    // Each registration again notifies; the watcher never reads, so its
    // socket fills, then its queue, and it is dropped.
    const std::string name(200, 'n');
    constexpr int kRegistrations = 3000;
    for (int i = 0; i < kRegistrations; ++i) {
        ASSERT_EQ(service.registerName(name, uint32_t(i + 1)), ipc::OK) << i;
    }
    stop();
    EXPECT_LT(server_->heldBytes(), 64u * 1024) << "nothing held for the watcher";
    int notices = 0;
    while (watcher.read(std::chrono::milliseconds(0))) ++notices;
    EXPECT_TRUE(watcher.eof());
    EXPECT_LT(notices, kRegistrations);
}

}  // namespace
