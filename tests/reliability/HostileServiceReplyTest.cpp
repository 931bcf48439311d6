// A raw service answering every way a reply can be wrong, against the
// client library: the caller always gets an error status in bounded time and
// never a reply meant for another request.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <random>
#include <thread>

#include "RawClient.h"
#include "RawService.h"
#include "ReliabilitySupport.h"

namespace ipctest {
namespace {

// How late a prompt fault may be seen.
constexpr int64_t PROMPT_MS = 200;

using HostileServiceReplies = HostilePeerTest;

TEST_F(HostileServiceReplies, EveryBrokenReplyIsAnErrorAndTheNextCallGetsItsOwn) {
    Forked raw = startRawService(daemon_->socket(), {{"raw", 1}});
    sp<IBinder> service = lookup("raw");
    ASSERT_TRUE(service != nullptr);
    std::mt19937_64 random(11);
    Parcel warm, warmReply;
    writeNonce(warm, random);
    ASSERT_EQ(OK, service->sendTransaction(RIGHT, warm, &warmReply));
    const int fdsBaseline = openFdCount();

    struct Case {
        RawReply reply;
        ipc::status_t status;
        bool waitsForTimeout;
    };
    const Case cases[] = {
        {GARBAGE, -EPROTO, false},
        {TRUNCATED_HELD, -ETIMEDOUT, true},
        {TRUNCATED_CLOSED, -EPIPE, false},
        {BOGUS_LENGTH, -EPROTO, false},
        {WRONG_SERIAL, -EPROTO, false},
        {STALE_FIRST, -EPROTO, false},
        {WRONG_KIND, -EPROTO, false},
        {WITH_FD, -EPROTO, false},
        {TWO_REPLIES, OK, false},
        {ERROR_WITH_PAYLOAD, -EINVAL, false},
        {CLOSE, -EPIPE, false},
        {TRICKLE, -ETIMEDOUT, true},
        {MUTE, -ETIMEDOUT, true},
        {POSITIVE_STATUS, 5, false},
        {HUGE_STATUS, -100000, false},
    };
    const size_t rounds = scaled("IPC_REL_REPLIES", 200, 1000);
    int64_t slowest = 0;
    for (const Case& fault : cases) {
        SCOPED_TRACE(fault.reply);
        for (size_t round = 0; round < (fault.waitsForTimeout ? 2 : rounds); ++round) {
            Parcel data, reply;
            writeNonce(data, random);
            reply.writeInt32(99);  // must not survive a failure
            auto started = Clock::now();
            ASSERT_EQ(fault.status, service->sendTransaction(fault.reply, data, &reply));
            int64_t took = elapsedMs(started);
            if (fault.status == OK) {
                EXPECT_EQ(bytesOf(data), bytesOf(reply));
            } else {
                EXPECT_EQ(0u, reply.dataSize());
            }
            if (fault.waitsForTimeout) {
                EXPECT_GE(took, SHORT_TIMEOUT_MS - 10);
                EXPECT_LT(took, SHORT_TIMEOUT_MS + PROMPT_MS);
            } else {
                EXPECT_LT(took, PROMPT_MS);
                slowest = std::max(slowest, took);
            }
            // The next call gets its own answer, not a leftover of this one.
            Parcel next, nextReply;
            writeNonce(next, random);
            ASSERT_EQ(OK, service->sendTransaction(RIGHT, next, &nextReply));
            ASSERT_EQ(bytesOf(next), bytesOf(nextReply));
        }
    }
    // Every broken connection was closed, the fd that came with a reply too.
    EXPECT_EQ(fdsBaseline, openFdCount());
    figure("client.broken-replies", std::to_string(rounds) + " rounds of 12 prompt faults" +
                                        ", slowest " + std::to_string(slowest) + " ms");
}

// A reply longer than the reader's buffer is received straight into the
// parcel, so a frame sent behind it stayed in the socket and answered the
// next call.
TEST_F(HostileServiceReplies, AFrameBehindALongReplyIsNotTheNextCallsReply) {
    Forked raw = startRawService(daemon_->socket(), {{"raw", 1}});
    sp<IBinder> service = lookup("raw");
    ASSERT_TRUE(service != nullptr);
    std::mt19937_64 random(12);
    // Sizes that one send queues whole, so the frame behind is always there.
    for (size_t bytes : {size_t(64), size_t(96 * 1024)}) {
        SCOPED_TRACE(bytes);
        Parcel data, reply;
        writeNonce(data, random);
        while (data.dataSize() < bytes) data.writeInt32(7);
        ASSERT_EQ(OK, service->sendTransaction(TWO_REPLIES, data, &reply));
        EXPECT_EQ(bytesOf(data), bytesOf(reply));
        Parcel next, nextReply;
        writeNonce(next, random);
        ASSERT_EQ(OK, service->sendTransaction(RIGHT, next, &nextReply));
        EXPECT_EQ(bytesOf(next), bytesOf(nextReply));
    }
}

TEST_F(HostileServiceReplies, ThreadsSharingAConnectionNeverGetAnothersReply) {
    Forked raw = startRawService(daemon_->socket(), {{"raw", 1}});
    sp<IBinder> shared = lookup("raw");
    ASSERT_TRUE(shared != nullptr);
    const RawReply faults[] = {GARBAGE, WRONG_SERIAL, STALE_FIRST, TWO_REPLIES, CLOSE, RIGHT};
    constexpr int kThreads = 8;
    const size_t calls = scaled("IPC_REL_SHARED_CALLS", 300, 5000);
    std::atomic<int> misrouted{0}, lost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 random(100 + t);
            // Half the threads share one proxy, the others look the name up each time.
            for (size_t i = 0; i < calls; ++i) {
                sp<IBinder> service = t % 2 ? shared : lookup("raw");
                if (!service) {
                    ++lost;
                    continue;
                }
                RawReply code = faults[random() % std::size(faults)];
                Parcel data, reply;
                writeNonce(data, random);
                ipc::status_t status = service->sendTransaction(code, data, &reply);
                if (status == OK && bytesOf(data) != bytesOf(reply)) {
                    ++misrouted;
                }
                if ((code == RIGHT || code == TWO_REPLIES) && status != OK) ++lost;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, misrouted.load());
    EXPECT_EQ(0, lost.load());
}

// Interrupts one thread with a signal every millisecond while it lives.
// The handler is installed without SA_RESTART, as a program's timer often is.
class SignalStorm {
  public:
    explicit SignalStorm(pthread_t target) {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigaction(SIGUSR2, &action, &previous_);
        thread_ = std::thread([this, target] {
            while (!stop_) {
                pthread_kill(target, SIGUSR2);
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~SignalStorm() {
        stop_ = true;
        thread_.join();
        sigaction(SIGUSR2, &previous_, nullptr);
    }

  private:
    struct sigaction previous_ {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Each signal started a blocked receive's or send's whole socket timeout
// again, so a caller that got signals more often than its timeout waited
// for ever on a service that said nothing or read nothing.
TEST_F(HostileServiceReplies, SignalsDoNotRestartTheTimeout) {
    Forked raw = startRawService(daemon_->socket(), {{"raw", 1}});
    // Registered and never heard again: its connections are never read.
    RawClient deaf(daemon_->socket());
    ASSERT_EQ(OK, deaf.registerName("deaf", 1));
    struct Case {
        const char* service;
        size_t parcelBytes;  // past the socket's buffer when nobody reads
    };
    for (const Case& fault : {Case{"raw", 64}, Case{"deaf", Parcel::MAX_SIZE / 2}}) {
        SCOPED_TRACE(fault.service);
        sp<IBinder> service = lookup(fault.service);
        ASSERT_TRUE(service != nullptr);
        Parcel data, reply;
        const std::vector<uint8_t> bytes(fault.parcelBytes, 7);
        data.setData(bytes.data(), bytes.size());
        SignalStorm storm(pthread_self());
        auto started = Clock::now();
        EXPECT_EQ(-ETIMEDOUT, service->sendTransaction(MUTE, data, &reply));
        EXPECT_LT(elapsedMs(started), SHORT_TIMEOUT_MS + PROMPT_MS);
    }
}

}  // namespace
}  // namespace ipctest
