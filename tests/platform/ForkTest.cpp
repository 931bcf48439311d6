// Forking a process that uses the platform: the child may use it at once,
// whatever another thread of its parent was doing at the fork.
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "AcceptBudget.h"
#include "ConnectionRegistry.h"
#include "ConnectionTable.h"
#include "DaemonLink.h"
#include "Fork.h"
#include "ObjectTable.h"
#include "PlatformSupport.h"
#include "Workers.h"

namespace ipctest {
namespace {

using ipc::OK;
using ipc::Parcel;
using ipc::sp;
using ipc::status_t;
using ipc::String16;

// A child that inherited a lock held by a thread it lacks hangs: this ends it.
constexpr unsigned CHILD_ALARM_S = 3;
constexpr uint32_t FORK_AND_CALL = 100;

// ThreadSanitizer ends a child of a threaded process that starts a thread,
// and a child that serves starts some.
constexpr bool CHILDREN_MAY_SERVE =
#if defined(__SANITIZE_THREAD__)
    false;
#elif defined(__has_feature)
    !__has_feature(thread_sanitizer);
#else
    true;
#endif

status_t echoAt(const std::string& name) {
    sp<ipc::ServiceManager> manager = ipc::defaultServiceManager();
    sp<ipc::IBinder> service = manager ? manager->lookupService(String16(name.c_str())) : nullptr;
    Parcel data, reply;
    data.writeInt32(7);
    return service ? service->sendTransaction(ECHO, data, &reply) : -ENOENT;
}

// Echoes; FORK_AND_CALL forks a child serving "grandchild" and replies
// what an ECHO there returned.
class Echo : public ipc::LocalBinder {
  public:
    Echo() : LocalBinder(String16(STANDIN_DESCRIPTOR)) {}

  protected:
    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override;
};

// Serves name in a child forked now, which first calls "peer" (when given):
// every lock of the platform, taken by the child at once.
Forked forkAndServe(const std::string& name, bool callPeer) {
    return serveInChild(
        {name}, [] { return sp<Echo>::make(); },
        [callPeer](int) {
            alarm(CHILD_ALARM_S);
            return callPeer ? echoAt("peer") : OK;
        });
}

status_t Echo::onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) {
    if (code != FORK_AND_CALL) return reply->setData(data.data(), data.dataSize());
    Forked child = forkAndServe("grandchild", false);
    return reply->writeInt32(echoAt("grandchild"));
}

class Fork : public PlatformTest {};

// Each lock was inherited held by a thread the child does not have, and the
// child's every use of it waited in vain.
TEST_F(Fork, AChildForkedWhileALockIsHeldUsesThePlatformAtOnce) {
    struct Row {
        const char* lock;
        void (*take)(bool);
    };
    using namespace ipc::transport;
    const Row rows[] = {
        {"daemon link", lockDaemonLink},   {"proxy registry", lockProxyRegistry},
        {"object table", lockObjectTable}, {"connection table", lockConnectionTable},
        {"worker pool", lockWorkers},      {"accept budget", lockAcceptBudget}};
    Forked peer = startService({"peer"});
    ASSERT_EQ(OK, echoAt("peer"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lock);
        // Detached and waited for through futures: a joinable thread would
        // be inherited by the child as one it never joined.
        std::promise<void> taken, released;
        std::future<void> held = taken.get_future(), done = released.get_future();
        std::thread([&row, &taken, &released] {
            row.take(true);
            taken.set_value();
            std::this_thread::sleep_for(100ms);
            row.take(false);
            released.set_value();
        }).detach();
        held.wait();
        std::string name = std::string("child-") + std::to_string(&row - rows);
        Forked child = CHILDREN_MAY_SERVE ? forkAndServe(name, true) : Forked([] {
            alarm(CHILD_ALARM_S);
            return echoAt("peer") == OK ? 0 : 1;
        });
        done.wait();
        if (CHILDREN_MAY_SERVE) {
            EXPECT_EQ(OK, echoAt(name));
        } else {
            EXPECT_EQ(0, child.wait());
        }
    }
}

// The child counted its parent's idle workers as its own and queued its
// first call for a thread it does not have.
TEST_F(Fork, AChildForkedWhileAWorkerLingersServesItsCalls) {
    if (!CHILDREN_MAY_SERVE) GTEST_SKIP() << "a forked child may not start threads here";
    Forked middle = serveInChild({"middle"}, [] { return sp<Echo>::make(); });
    // Two connections at once, then ended: two threads linger.
    auto call = [] {
        status_t status = echoAt("middle");
        std::this_thread::sleep_for(300ms);
        return status == OK ? 0 : 1;
    };
    Forked callers[] = {Forked(call), Forked(call)};
    for (Forked& caller : callers) ASSERT_EQ(0, caller.wait());
    sp<ipc::IBinder> service = lookup("middle");
    ASSERT_TRUE(service != nullptr);
    Parcel data, reply;
    ASSERT_EQ(OK, service->sendTransaction(FORK_AND_CALL, data, &reply));
    EXPECT_EQ(OK, reply.readInt32());
}

}  // namespace
}  // namespace ipctest
