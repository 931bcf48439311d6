// Mixed operations against one daemon for a long time: registrations and
// unregistrations from raw connections, look-ups, listings and calls through
// the library, connections closed and service processes killed and started
// again. Every answer is checked against a model of who holds which name;
// at the end ipcd's fds and memory are where they were after warming up, and
// ipcd and ipcd-demo stop cleanly (under AddressSanitizer that includes the
// leak check at exit). Operations: IPC_SOAK_OPS, else 1,000,000 with
// IPC_RELIABILITY_FULL=1 (make soak) and 20,000 by default.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>

#include "RawClient.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"
#include "Testing.h"

namespace ipctest {
namespace {

constexpr size_t kSlots = 4;       // raw connections that register names
constexpr size_t kPoolNames = 64;  // names they compete for
constexpr size_t kServices = 3;    // stand-in service processes, one name each
constexpr int kNoOwner = -1;
constexpr int kServiceOwner = -2;
constexpr long RSS_SLACK_KIB = 2048;  // plain build

class Soak {
  public:
    // fixed: names that other processes hold throughout.
    Soak(const Daemon& daemon, const std::vector<std::string>& fixed)
        : daemon_(daemon), random_(2024), processNames_(fixed) {
        for (size_t i = 0; i < kPoolNames; ++i) {
            char name[16];
            snprintf(name, sizeof(name), "pool-%02zu", i);
            pool_.push_back(name);
            owner_[name] = kNoOwner;
        }
        for (const std::string& name : fixed) owner_[name] = kServiceOwner;
        for (size_t i = 0; i < kSlots; ++i) slots_.push_back(std::make_unique<RawClient>(socket()));
        for (size_t i = 0; i < kServices; ++i) {
            owner_[serviceName(i)] = kServiceOwner;
            processNames_.push_back(serviceName(i));
            services_.push_back(startService({serviceName(i)}));
            proxies_.push_back(nullptr);
        }
    }

    const std::string& socket() const { return daemon_.socket(); }
    static std::string serviceName(size_t i) { return "svc-" + std::to_string(i); }
    std::map<std::string, size_t> counts() const { return counts_; }
    // Slots that registered since they connected: ipcd holds each one's
    // pidfd besides its connection.
    int slotNodes() const { return int(std::count(hasNode_.begin(), hasNode_.end(), true)); }

    void step() {
        uint64_t pick = random_() % 100;
        if (pick < 30) {
            call();
        } else if (pick < 52) {
            lookUp();
        } else if (pick < 72) {
            registerName();
        } else if (pick < 92) {
            unregisterName();
        } else if (pick < 93) {
            list();
        } else if (pick < 99) {
            closeSlot();
        } else if (random_() % 20 == 0) {
            killService();
        } else {
            closeSlot();
        }
    }

  private:
    std::string anyName() {
        if (random_() % 8 == 0) return processNames_[random_() % processNames_.size()];
        return pool_[random_() % pool_.size()];
    }

    sp<IBinder> proxy(size_t service) {
        if (!proxies_[service]) {
            sp<ipc::ServiceManager> sm = ipc::defaultServiceManager();
            proxies_[service] =
                sm ? sm->lookupService(String16(serviceName(service).c_str())) : nullptr;
        }
        return proxies_[service];
    }

    void call() {
        ++counts_["call"];
        size_t service = random_() % kServices;
        sp<IBinder> target = proxy(service);
        ASSERT_TRUE(target != nullptr) << serviceName(service);
        Parcel data, reply;
        uint64_t nonce = random_();
        data.writeInt32(int32_t(nonce));
        data.writeInt32(int32_t(nonce >> 32));
        for (uint64_t i = nonce % 64; i > 0; --i) data.writeInt32(int32_t(i));
        ASSERT_EQ(OK, target->sendTransaction(ECHO, data, &reply));
        ASSERT_EQ(bytesOf(data), bytesOf(reply));
    }

    void lookUp() {
        ++counts_["look-up"];
        std::string name = anyName();
        sp<ipc::ServiceManager> sm = ipc::defaultServiceManager();
        ASSERT_TRUE(sm != nullptr);
        bool found = sm->lookupService(String16(name.c_str())) != nullptr;
        ASSERT_EQ(owner_[name] != kNoOwner, found) << name;
    }

    void list() {
        ++counts_["list"];
        std::vector<std::string> expected;
        for (const auto& [name, owner] : owner_) {
            if (owner != kNoOwner) expected.push_back(name);
        }
        sp<ipc::ServiceManager> sm = ipc::defaultServiceManager();
        ASSERT_TRUE(sm != nullptr);
        std::vector<std::string> listed;
        for (const String16& name : sm->enumerateServices()) listed.push_back(name.toUtf8());
        ASSERT_EQ(expected, listed);
        // The library may answer look-ups that follow an enumeration from its
        // entries, which miss what other connections change meanwhile; a
        // look-up of a name it did not list goes to the daemon and ends that.
        ASSERT_TRUE(sm->lookupService(String16("never-listed")) == nullptr);
    }

    void registerName() {
        ++counts_["register"];
        int slot = int(random_() % kSlots);
        std::string name = anyName();
        int owner = owner_[name];
        ipc::status_t want = owner == kNoOwner || owner == slot ? OK : -EEXIST;
        ASSERT_EQ(want, slots_[size_t(slot)]->registerName(name, uint32_t(random_())))
            << name << " by slot " << slot << ", held by " << owner;
        if (want == OK) {
            owner_[name] = slot;
            hasNode_[size_t(slot)] = true;
        }
    }

    void unregisterName() {
        ++counts_["unregister"];
        int slot = int(random_() % kSlots);
        std::string name = anyName();
        int owner = owner_[name];
        ipc::status_t want = owner == slot ? OK : owner == kNoOwner ? -ENOENT : -EPERM;
        ASSERT_EQ(want, slots_[size_t(slot)]->unregisterName(name))
            << name << " by slot " << slot << ", held by " << owner;
        if (want == OK) owner_[name] = kNoOwner;
    }

    // Waits until the daemon has seen a connection go, by one of its names.
    void awaitGone(const std::string& name) {
        RawClient probe(socket());
        ASSERT_TRUE(eventually([&] { return probe.lookup(name) == -ENOENT; }, 10s)) << name;
    }

    void closeSlot() {
        ++counts_["close"];
        int slot = int(random_() % kSlots);
        std::string held;
        for (auto& [name, owner] : owner_) {
            if (owner == slot) {
                held = name;
                owner = kNoOwner;
            }
        }
        slots_[size_t(slot)] = std::make_unique<RawClient>(socket());
        hasNode_[size_t(slot)] = false;
        if (!held.empty()) awaitGone(held);
    }

    void killService() {
        ++counts_["kill"];
        size_t service = random_() % kServices;
        services_[service].kill();
        proxies_[service] = nullptr;
        awaitGone(serviceName(service));
        services_[service] = startService({serviceName(service)});
    }

    const Daemon& daemon_;
    std::mt19937_64 random_;
    std::vector<std::string> pool_;          // names the slots compete for
    std::vector<std::string> processNames_;  // names service processes hold
    std::map<std::string, int> owner_;       // name -> slot, kNoOwner or kServiceOwner
    std::vector<std::unique_ptr<RawClient>> slots_;
    std::vector<bool> hasNode_ = std::vector<bool>(kSlots);
    std::vector<Forked> services_;
    std::vector<sp<IBinder>> proxies_;
    std::map<std::string, size_t> counts_;
};

TEST(Soak, MixedOperationsKeepTheDaemonFlat) {
    const size_t operations = scaled("IPC_SOAK_OPS", 20'000, 1'000'000);
    Daemon daemon;
    TempDir dir;
    setenv("IPCD_SOCKET", daemon.socket().c_str(), 1);
    ipc::transport::resetForTesting();
    // ipcd-demo alongside, called now and then, stopped cleanly at the end.
    Child demo = startDemo(daemon, dir.file("demo.log"));
    const pid_t pid = daemon.process().pid();
    {
        Soak soak(daemon, kDemoNames);
        sp<ipc::ServiceManager> sm = ipc::defaultServiceManager();
        sp<IBinder> echo = sm ? sm->lookupService(String16("echo")) : nullptr;
        ASSERT_TRUE(echo != nullptr);

        const size_t warmUp = operations / 10;
        int fdsBaseline = 0;
        int nodesBaseline = 0;
        long rssBaseline = 0;
        auto started = Clock::now();
        for (size_t op = 0; op < operations && !testing::Test::HasFatalFailure(); ++op) {
            if (op == warmUp) {
                std::this_thread::sleep_for(50ms);  // the daemon has seen the last close
                fdsBaseline = openFdCount(pid);
                nodesBaseline = soak.slotNodes();
                rssBaseline = rssKiB(pid);
            }
            soak.step();
            if (op % 1000 == 0) {
                Parcel data, reply;
                data.writeInt32(int32_t(op));
                ASSERT_EQ(OK, echo->sendTransaction(1, data, &reply));
                ASSERT_EQ(bytesOf(data), bytesOf(reply));
            }
        }
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        // Same connections as at the baseline: the slots, services, demo and us;
        // and a pidfd for each node.
        const int fdsNow = fdsBaseline + soak.slotNodes() - nodesBaseline;
        EXPECT_TRUE(eventually([&] { return openFdCount(pid) == fdsNow; }))
            << openFdCount(pid) << " fds, " << fdsNow << " expected, " << fdsBaseline
            << " after warming up";
        long rss = rssKiB(pid);
        expectBoundedGrowth(rssBaseline, rss, RSS_SLACK_KIB, "ipcd");
        std::string mix;
        for (const auto& [what, count] : soak.counts()) {
            mix += " " + what + " " + std::to_string(count);
        }
        figure("soak", std::to_string(operations) + " operations in " +
                           std::to_string(took.count()) + " ms (" + mix.substr(1) + "); ipcd fds " +
                           std::to_string(fdsBaseline) + " -> " + std::to_string(openFdCount(pid)) +
                           ", RSS " + std::to_string(rssBaseline) + " -> " + std::to_string(rss) +
                           " KiB");
    }
    // A clean stop; under AddressSanitizer a leak would change the status.
    int demoStatus = demo.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(demoStatus) && WEXITSTATUS(demoStatus) == 0) << demoStatus;
    int daemonStatus = daemon.process().stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(daemonStatus) && WEXITSTATUS(daemonStatus) == 0)
        << daemonStatus << "\n"
        << daemon.log().substr(0, 4000);
    EXPECT_EQ(std::string::npos, daemon.log().find("dropped connection")) << "nobody misbehaved";
    ipc::transport::resetForTesting();
    unsetenv("IPCD_SOCKET");
}

}  // namespace
}  // namespace ipctest
