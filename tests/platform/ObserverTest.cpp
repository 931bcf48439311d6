// The observer's daemon connection against a real ipcd: who owns each name,
// notices when names come and go, taps as ipcd grants or refuses them, and
// an observer without a daemon.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Observer.h"
#include "PlatformSupport.h"
#include "RawClient.h"
#include "TapRecord.h"

#ifndef SO_PEERPIDFD
// Lets the probe below compile with headers that lack the option. A kernel that does not know it
// fails the getsockopt, and the test skips.
#define SO_PEERPIDFD 77
#endif

namespace ipctest {
namespace {

using ipc::NameEvent;
using ipc::Observer;
using ipc::ServiceOwner;

// The owners' registeredNs values are compared with these readings, so the bounds hold only if
// both use the same clock.
int64_t realtimeNs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Zero timeout, so it never blocks. poll counts any event on the fd, so a hangup or error also
// reads as true.
bool readable(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    return poll(&waiting, 1, 0) == 1;
}

class Observing : public PlatformTest {
  protected:
    // EXPECT because a helper returning a value cannot ASSERT. Callers ASSERT_TRUE the pointer it
    // gives.
    std::unique_ptr<Observer> open() {
        std::unique_ptr<Observer> observer;
        EXPECT_EQ(OK, Observer::open(&observer));
        return observer;
    }
    // The next notice as "+name" (added) or "-name" (removed), or the
    // status when none came.
    static std::string next(Observer& observer, int timeoutMs = 2000) {
        NameEvent event;
        status_t status = observer.nextEvent(&event, timeoutMs);
        // A missing notice shows as the number, so tests compare against std::to_string of the
        // status they expect.
        if (status != OK) return std::to_string(status);
        return (event.kind == NameEvent::Kind::Added ? "+" : "-") + event.name;
    }
    const ServiceOwner* find(const std::vector<ServiceOwner>& owners, const std::string& name) {
        for (const ServiceOwner& owner : owners) {
            if (owner.name == name) return &owner;
        }
        ADD_FAILURE() << name << " not among the owners";
        return nullptr;
    }
};

TEST_F(Observing, OwnersNameEachNamesProcess) {
    const int64_t started = realtimeNs();
    // "beta" is registered before "alpha", yet the rows below expect alpha first: owners come
    // sorted by name, not by when they registered.
    Forked first = startService({"beta", "alpha"});
    Forked second = startService({"gamma"});
    const int64_t servicesUp = realtimeNs();
    // A node whose library takes no taps (no HELLO features).
    RawClient raw(daemon_->socket());
    ASSERT_EQ(OK, raw.registerName("delta", 7));
    const int64_t rawUp = realtimeNs();

    std::unique_ptr<Observer> observer = open();
    ASSERT_TRUE(observer);
    std::vector<ServiceOwner> owners;
    ASSERT_EQ(OK, observer->owners(&owners));
    const struct {
        const char* name;
        pid_t pid;
        bool tappable;
        int64_t after, before;
    } rows[] = {
        {"alpha", first.pid(), true, started, servicesUp},
        {"beta", first.pid(), true, started, servicesUp},
        {"delta", getpid(), false, servicesUp, rawUp},
        {"gamma", second.pid(), true, started, servicesUp},
    };
    // An exact count: no names other than these four may be registered.
    ASSERT_EQ(std::size(rows), owners.size());
    for (size_t i = 0; i < owners.size(); ++i) {
        const ServiceOwner& owner = owners[i];
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(rows[i].name, owner.name) << "in the registry's order";
        EXPECT_EQ(rows[i].pid, owner.pid);
        EXPECT_EQ(getuid(), owner.uid);
        EXPECT_EQ(rows[i].tappable, owner.tappable);
        // Each registration time must fall between the clock readings taken before and after its
        // name went up.
        EXPECT_GE(owner.registeredNs, rows[i].after);
        EXPECT_LE(owner.registeredNs, rows[i].before);
        uint64_t node = 0;
        uint32_t handle = 0;
        // The node and handle the observer reports must match what a plain lookup returns.
        ASSERT_EQ(OK, raw.lookup(owner.name, &node, &handle));
        EXPECT_EQ(node, owner.node);
        EXPECT_EQ(handle, owner.handle);
    }
    // alpha and beta live in one process; gamma is in another.
    EXPECT_EQ(owners[0].node, owners[1].node) << "one process, one node";
    EXPECT_NE(owners[0].node, owners[3].node);

    // Each service connection ipcd hands the node counts.
    sp<IBinder> gamma = lookup("gamma");
    ASSERT_TRUE(gamma != nullptr);
    Parcel data, reply;
    // Between the two snapshots, both raw.lookup in the loop above and lookup("gamma") reached
    // gamma, yet the count rises by exactly one. alpha's count stays put.
    ASSERT_EQ(OK, gamma->sendTransaction(ECHO, data, &reply));
    std::vector<ServiceOwner> later;
    ASSERT_EQ(OK, observer->owners(&later));
    ASSERT_EQ(owners.size(), later.size());
    EXPECT_EQ(owners[3].connectionsHanded + 1, later[3].connectionsHanded);
    EXPECT_EQ(owners[0].connectionsHanded, later[0].connectionsHanded);
}

TEST_F(Observing, OwnersPageThroughManyLongNames) {
    // 400 names of 200 bytes: well over one 64 KiB reply.
    std::vector<std::string> names;
    // Prefixes 1000 to 1399 give every name exactly 200 bytes (4 digits + 196). Name order then
    // matches creation order, so names[i] lines up with owners[i]. 400 * 200 = 80000 bytes of
    // names alone.
    for (int i = 0; i < 400; ++i) names.push_back(std::to_string(1000 + i) + std::string(196, 'o'));
    Forked service = startService(names);
    std::unique_ptr<Observer> observer = open();
    ASSERT_TRUE(observer);
    std::vector<ServiceOwner> owners;
    ASSERT_EQ(OK, observer->owners(&owners));
    ASSERT_EQ(names.size(), owners.size());
    for (size_t i = 0; i < owners.size(); ++i) {
        EXPECT_EQ(names[i], owners[i].name);
        EXPECT_EQ(service.pid(), owners[i].pid) << names[i];
    }
}

// The process that registered has exited, but its daemon connection lives
// on in a child it left behind: ipcd cannot vouch for the pid (another
// process may have it now).
TEST_F(Observing, AnOwnerThatExitedHasNoPid) {
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    int pidfd = -1;
    socklen_t size = sizeof(pidfd);
    // This probes the option on a throwaway socket pair only to learn whether the kernel supports
    // it; the pidfd itself is closed at once.
    bool kernelHasPidfd = getsockopt(pair[0], SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0;
    if (pidfd >= 0) close(pidfd);
    close(pair[0]);
    close(pair[1]);
    if (!kernelHasPidfd) GTEST_SKIP() << "the kernel gives no SO_PEERPIDFD";

    Pipe heir;
    // The registrar forks an heir that inherits the daemon connection, then returns. The
    // registering process exits while its connection stays open.
    Forked registrar([&]() -> int {
        RawClient raw(daemon_->socket());
        if (raw.registerName("orphaned", 1) != OK) return 1;
        pid_t child = fork();
        if (child == 0) {
            // Keeps the connection open until killed.
            pause();
            _exit(0);
        }
        heir.send(child);
        return 0;
    });
    int64_t heirPid = 0;
    ASSERT_TRUE(heir.receive(&heirPid));
    // Kills the heir on every way out of the test, including an early return from a failed ASSERT.
    struct Killer {
        pid_t pid;
        ~Killer() { ::kill(pid, SIGKILL); }
    } killer{pid_t(heirPid)};
    // Once the registrar has been reaped, the only holder of the connection is the heir, whose pid
    // differs from the registrant's.
    ASSERT_EQ(0, registrar.wait());
    std::unique_ptr<Observer> observer = open();
    ASSERT_TRUE(observer);
    std::vector<ServiceOwner> owners;
    ASSERT_EQ(OK, observer->owners(&owners));
    ASSERT_EQ(1u, owners.size());
    EXPECT_EQ("orphaned", owners[0].name);
    // An owner whose registering process is gone reports pid 0.
    EXPECT_EQ(0, owners[0].pid);
}

TEST_F(Observing, WatchesSayWhenNamesComeAndGo) {
    std::unique_ptr<Observer> everything = open();
    std::unique_ptr<Observer> one = open();
    ASSERT_TRUE(everything && one);
    // An empty pattern watches every name; "b" watches only that name.
    ASSERT_EQ(OK, everything->watch(""));
    ASSERT_EQ(OK, one->watch("b"));
    // A newline or a 256-byte name is refused before any watch is set.
    EXPECT_EQ(-EINVAL, one->watch("bad\nname"));
    EXPECT_EQ(-EINVAL, one->watch(std::string(256, 'n')));

    // This is held by pointer so that reset() closes the connection, which drops its remaining
    // name "b".
    auto raw = std::make_unique<RawClient>(daemon_->socket());
    Forked service;
    const struct {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> everything, one;
    } steps[] = {
        {"register", [&] { raw->registerName("a", 1); }, {"+a"}, {}},
        {"register watched", [&] { raw->registerName("b", 2); }, {"+b"}, {"+b"}},
        {"unregister", [&] { raw->unregisterName("a"); }, {"-a"}, {}},
        {"library service", [&] { service = startService({"c"}); }, {"+c"}, {}},
        {"process exit", [&] { service.kill(); }, {"-c"}, {}},
        {"connection closed", [&] { raw.reset(); }, {"-b"}, {"-b"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for (auto [observer, expected] :
             {std::pair{everything.get(), &step.everything}, std::pair{one.get(), &step.one}}) {
            std::vector<std::string> seen;
            // Reads exactly as many notices as expected. A missing one appears in seen as a status
            // string, and an extra one shifts into the next step's comparison.
            for (size_t i = 0; i < expected->size(); ++i) seen.push_back(next(*observer));
            EXPECT_EQ(*expected, seen);
        }
    }
    // Nothing more: at once with no wait, after the wait with one.
    auto start = Clock::now();
    // A zero timeout must return at once, not wait.
    EXPECT_EQ(std::to_string(-ETIMEDOUT), next(*one, 0));
    EXPECT_LT(elapsedMs(start), 50);
    start = Clock::now();
    // A positive timeout must wait at least that long, but not much longer.
    EXPECT_EQ(std::to_string(-ETIMEDOUT), next(*everything, 150));
    EXPECT_GE(elapsedMs(start), 150);
    EXPECT_LT(elapsedMs(start), 1000);
}

TEST_F(Observing, ANoticeReadWithAReplyShowsOnTheObserversFd) {
    std::unique_ptr<Observer> observer = open();
    ASSERT_TRUE(observer);
    ASSERT_EQ(OK, observer->watch(""));
    RawClient raw(daemon_->socket());
    ASSERT_EQ(OK, raw.registerName("early", 3));
    uint64_t node = 0;
    ASSERT_EQ(OK, raw.lookup("early", &node));
    // The ADDED is in the stream before this reply: read and queued with it.
    std::vector<ServiceOwner> owners;
    ASSERT_EQ(OK, observer->owners(&owners));
    // The socket has already been drained, so the fd must signal on its own whenever a notice is
    // queued.
    EXPECT_TRUE(readable(observer->fd())) << "a queued notice must wake a poll";
    NameEvent event;
    ASSERT_EQ(OK, observer->nextEvent(&event, 0));
    EXPECT_EQ(NameEvent::Kind::Added, event.kind);
    EXPECT_EQ("early", event.name);
    // The notice carries the same node and handle the registration produced.
    EXPECT_EQ(node, event.node);
    EXPECT_EQ(3u, event.handle);
    // Once the queue is empty, the fd stops reading as ready.
    EXPECT_FALSE(readable(observer->fd()));
}

TEST_F(Observing, ADaemonThatGoesEndsTheObserver) {
    std::unique_ptr<Observer> observer = open();
    ASSERT_TRUE(observer);
    ASSERT_EQ(OK, observer->watch(""));
    RawClient raw(daemon_->socket());
    ASSERT_EQ(OK, raw.registerName("last", 1));
    ASSERT_EQ(OK, raw.lookup("last"));  // its notice is sent
    daemon_->kill();
    // The daemon's exit must wake a poll on the observer's fd within two seconds.
    EXPECT_TRUE(eventually([&] { return readable(observer->fd()); }, 2s));
    EXPECT_EQ("+last", next(*observer)) << "what came before is still given";
    // After the queued notices, the closed connection shows as -EPIPE, and every later call fails
    // the same way.
    EXPECT_EQ(std::to_string(-EPIPE), next(*observer));
    std::vector<ServiceOwner> owners;
    EXPECT_EQ(-EPIPE, observer->owners(&owners));
    EXPECT_EQ(-EPIPE, observer->watch(""));
}

// Notices read along with replies wait for nextEvent; a caller that never
// takes them loses the connection rather than letting them pile up without
// bound, and still gets those already queued.
TEST_F(Observing, ACallerThatNeverTakesItsNoticesLosesTheConnection) {
    std::unique_ptr<Observer> observer = open();
    ASSERT_TRUE(observer);
    ASSERT_EQ(OK, observer->watch(""));
    RawClient raw(daemon_->socket());
    status_t status = OK;
    size_t sent = 0;
    // Runs up to 200 rounds of 50 register/unregister pairs, up to 20000 notices. Each owners call
    // reads replies and queues the notices ahead of them, until the queue limit ends the
    // connection.
    for (int round = 0; round < 200 && status == OK; ++round) {
        for (int i = 0; i < 50; ++i, sent += 2) {
            ASSERT_EQ(OK, raw.registerName("churn", 1));
            ASSERT_EQ(OK, raw.unregisterName("churn"));
        }
        std::vector<ServiceOwner> owners;
        status = observer->owners(&owners);
    }
    EXPECT_EQ(-ENOBUFS, status) << sent << " notices";
    size_t given = 0;
    NameEvent event;
    while (observer->nextEvent(&event, 0) == OK) ++given;
    EXPECT_GT(given, 0u);
    // Some notices were kept, but fewer than were sent, so the queue had a bound.
    EXPECT_LT(given, sent);
    EXPECT_EQ(-EPIPE, observer->nextEvent(&event, 0));
}

TEST_F(Observing, TapsAreGrantedOrRefusedAsIpcdAnswers) {
    Forked process = startService({"served"});
    sp<IBinder> service = lookup("served");
    ASSERT_TRUE(service != nullptr);
    RawClient raw(daemon_->socket());
    ASSERT_EQ(OK, raw.registerName("untappable", 1));
    uint64_t served = 0, untappable = 0;
    // Nodes come from RawClient's lookup; the test's own binder proxy does not expose them.
    ASSERT_EQ(OK, raw.lookup("served", &served));
    ASSERT_EQ(OK, raw.lookup("untappable", &untappable));
    std::unique_ptr<Observer> observer = open();
    ASSERT_TRUE(observer);

    const struct {
        const char* what;
        uint64_t node;
        uint32_t maxBytes;
        status_t status;
    } rows[] = {
        {"granted, parcels cut", served, 64, OK},
        {"granted, whole parcels", served, ipc::MAX_TAP_BYTES, OK},
        {"too many bytes", served, ipc::MAX_TAP_BYTES + 1, -EINVAL},
        {"no such node", untappable + 1000, 64, -ENOENT},
        {"a library that takes no taps", untappable, 64, -EOPNOTSUPP},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // -2 is neither a valid fd nor -1, so the test sees whether a refused call sets -1.
        int fd = -2;
        EXPECT_EQ(row.status, observer->tap(row.node, row.maxBytes, &fd));
        if (row.status != OK) {
            EXPECT_EQ(-1, fd);
            continue;
        }
        ASSERT_GE(fd, 0);
        // The service reports a call on it, each parcel cut as asked.
        Parcel data, reply;
        // 25 int32 values make 100 bytes: the record shows dataSize 100 and keeps min(maxBytes,
        // 100) bytes, 64 for the first row and all 100 for the second.
        for (int32_t i = 0; i < 25; ++i) data.writeInt32(i);
        ASSERT_EQ(OK, service->sendTransaction(ECHO, data, &reply));
        ipc::TapRecord record;
        EXPECT_EQ(OK, ipc::readTapRecord(fd, 2000, &record));
        EXPECT_EQ(ECHO, record.code);
        // The record names the calling process, this test, not the service.
        EXPECT_EQ(getpid(), record.pid);
        EXPECT_EQ(100u, record.dataSize);
        EXPECT_EQ(std::min(row.maxBytes, 100u), record.data.size());
        close(fd);
    }
    std::vector<ServiceOwner> owners;
    EXPECT_EQ(OK, observer->owners(&owners)) << "a refusal leaves the connection usable";

    // A uid that may not monitor: not root, not ipcd's, not allowed.
    std::string dir = std::filesystem::path(daemon_->socket()).parent_path();
    // Runs the rest only as root and when the socket's directory can be opened to others;
    // otherwise the test ends here as passed.
    if (getuid() != 0 || chmod(dir.c_str(), 0755) != 0) return;
    Pipe result;
    Forked stranger([&]() -> int {
        if (setuid(65534) != 0) return 1;
        std::unique_ptr<Observer> own;
        status_t status = Observer::open(&own);
        int fd = -1;
        // Sends open's status if open failed, otherwise tap's status, so -EPERM from either step
        // satisfies the check.
        result.send(status == OK ? own->tap(served, 64, &fd) : status);
        return 0;
    });
    int64_t status = 0;
    ASSERT_TRUE(result.receive(&status));
    EXPECT_EQ(-EPERM, status);
}

TEST_F(Observing, OpeningWithoutADaemonSaysWhy) {
    TempDir dir;
    const std::string plainFile = dir.file("file");
    // An ordinary file at the path: connect finds no listening socket there and gives
    // -ECONNREFUSED.
    std::ofstream(plainFile).put('\n');
    const struct {
        std::string path;
        status_t status;
    } rows[] = {
        {dir.file("nobody.sock"), -ENOENT},
        {plainFile, -ECONNREFUSED},
        {"/" + std::string(107, 'a'), -ENAMETOOLONG},
    };
    for (const auto& row : rows) {
        usePath(row.path);
        std::unique_ptr<Observer> observer;
        EXPECT_EQ(row.status, Observer::open(&observer)) << row.path;
        // A failed open leaves the pointer empty.
        EXPECT_FALSE(observer);
    }
}

}  // namespace
}  // namespace ipctest
