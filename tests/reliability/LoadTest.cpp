// 64 client processes at once, each sending transactions with a nonce of its
// own and a payload of 0 to 64 KiB, half to ipcd-demo's echo and half to a
// counting echo: every reply must be its own request's bytes, the counting
// service must have handled exactly what was sent, and ipcd and the services
// must stay within a memory bound. Transactions per client:
// IPC_RELIABILITY_FULL=1 (make soak) 10,000; the default run 200.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "ReliabilitySupport.h"
#include "TestSupport.h"
#include "Testing.h"

namespace ipctest {
namespace {

constexpr int kClients = 64;
constexpr size_t kMaxPayload = 64 * 1024;
// Memory a process may add while serving the load (plain build). A service
// thread per client holds its frame buffer and two parcels of up to 64 KiB.
constexpr long IPCD_RSS_BOUND_KIB = 4 * 1024;
constexpr long SERVICE_RSS_BOUND_KIB = 96 * 1024;

// What each client reports, in one write so that reports do not interleave.
struct ClientReport {
    int64_t client = -1;
    int64_t matched = 0;
    int64_t mismatched = 0;
    int64_t failed = 0;
    int64_t toProbe = 0;
    int64_t slowestUs = 0;
};

int runClient(int client, size_t transactions, const Pipe& reports) {
    ipc::transport::resetForTesting();
    ClientReport report;
    report.client = client;
    sp<ipc::ServiceManager> sm = ipc::defaultServiceManager();
    sp<IBinder> echo = sm ? sm->lookupService(String16("echo")) : nullptr;
    sp<IBinder> probe = sm ? sm->lookupService(String16("probe")) : nullptr;
    if (!echo || !probe) report.failed = int64_t(transactions);
    std::mt19937_64 random(uint64_t(client) * 7919 + 1);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < transactions && echo && probe; ++i) {
        // client, sequence, nonce, then the payload.
        size_t payload = random() % (kMaxPayload + 1);
        bytes.resize(16 + payload);
        uint64_t nonce = random();
        uint32_t head[2] = {uint32_t(client), uint32_t(i)};
        memcpy(bytes.data(), head, sizeof(head));
        memcpy(bytes.data() + 8, &nonce, sizeof(nonce));
        for (size_t k = 16; k < bytes.size(); k += 8) {
            uint64_t word = nonce * (k + 1);
            memcpy(bytes.data() + k, &word, std::min<size_t>(8, bytes.size() - k));
        }
        Parcel data, reply;
        data.setData(bytes.data(), bytes.size());
        bool toProbe = i % 2 == 1;
        auto started = Clock::now();
        ipc::status_t status = (toProbe ? probe : echo)->sendTransaction(ECHO, data, &reply);
        int64_t took =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
        report.slowestUs = std::max(report.slowestUs, took);
        if (status != OK) {
            ++report.failed;
        } else if (reply.dataSize() == bytes.size() &&
                   memcmp(reply.data(), bytes.data(), bytes.size()) == 0) {
            ++report.matched;
            report.toProbe += toProbe;
        } else {
            ++report.mismatched;
        }
    }
    static_assert(sizeof(report) <= PIPE_BUF);
    return write(reports.writeFd(), &report, sizeof(report)) == sizeof(report) ? 0 : 1;
}

TEST(Load, SixtyFourClientsEachGetTheirOwnReplies) {
    Daemon daemon;
    TempDir dir;
    Child demo = startDemo(daemon, dir.file("demo.log"));
    setenv("IPCD_SOCKET", daemon.socket().c_str(), 1);
    ipc::transport::resetForTesting();
    Forked probe = startService({"probe"});
    const size_t transactions = scaled("IPC_REL_LOAD", 200, 10'000);

    const std::vector<pid_t> watched = {daemon.process().pid(), demo.pid(), probe.pid()};
    std::vector<long> before;
    for (pid_t pid : watched) before.push_back(rssKiB(pid));

    // Forked before the sampler's thread exists: a fork while another thread
    // holds an allocator lock leaves the child stuck.
    Pipe reports;
    std::vector<Forked> clients;
    auto started = Clock::now();
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] { return runClient(client, transactions, reports); });
    }
    RssSampler sampler(watched);
    std::vector<ClientReport> received(kClients);
    for (int i = 0; i < kClients; ++i) {
        ClientReport report;
        for (int64_t* field : {&report.client, &report.matched, &report.mismatched, &report.failed,
                               &report.toProbe, &report.slowestUs}) {
            ASSERT_TRUE(reports.receive(field, std::chrono::minutes(30))) << "client report";
        }
        ASSERT_GE(report.client, 0);
        ASSERT_LT(report.client, kClients);
        received[size_t(report.client)] = report;
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    for (Forked& client : clients) EXPECT_EQ(0, client.wait());

    int64_t matched = 0, toProbe = 0, slowestUs = 0;
    for (const ClientReport& report : received) {
        EXPECT_EQ(int64_t(transactions), report.matched) << "client " << report.client;
        EXPECT_EQ(0, report.mismatched) << "client " << report.client;
        EXPECT_EQ(0, report.failed) << "client " << report.client;
        matched += report.matched;
        toProbe += report.toProbe;
        slowestUs = std::max(slowestUs, report.slowestUs);
    }
    // The counting service handled each of its transactions exactly once.
    sp<ipc::ServiceManager> sm = ipc::defaultServiceManager();
    sp<IBinder> counter = sm ? sm->lookupService(String16("probe")) : nullptr;
    ASSERT_TRUE(counter != nullptr);
    Parcel none, count;
    ASSERT_EQ(OK, counter->sendTransaction(COUNT, none, &count));
    EXPECT_EQ(toProbe, count.readInt32());

    const char* names[] = {"ipcd", "ipcd-demo", "counting service"};
    const long bounds[] = {IPCD_RSS_BOUND_KIB, SERVICE_RSS_BOUND_KIB, SERVICE_RSS_BOUND_KIB};
    std::string memory;
    for (size_t i = 0; i < watched.size(); ++i) {
        long peak = sampler.peakKiB(i);
        expectBoundedGrowth(before[i], peak, bounds[i], names[i]);
        memory += std::string("; ") + names[i] + " RSS " + std::to_string(before[i]) + " -> peak " +
                  std::to_string(peak) + " KiB";
    }
    figure("load", std::to_string(kClients) + " clients x " + std::to_string(transactions) +
                       " transactions (" + std::to_string(matched) + " matched) in " +
                       std::to_string(took.count()) + " ms; slowest call " +
                       std::to_string(slowestUs / 1000) + " ms" + memory);
    ipc::transport::resetForTesting();
    unsetenv("IPCD_SOCKET");
}

}  // namespace
}  // namespace ipctest
