// The service-manager side of the library: finding the daemon, registering,
// looking up and enumerating names, and surviving a daemon restart.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "Environment.h"
#include "PlatformSupport.h"
#include "Protocol.h"
#include "RawClient.h"
#include "TapRecord.h"
#include "Testing.h"

namespace ipctest {
namespace {

std::vector<std::string> toUtf8(const ipc::Vector<String16>& names) {
    std::vector<std::string> out;
    for (const String16& name : names) out.push_back(name.toUtf8());
    return out;
}

// Runs findDaemonSocket in a child with this uid and no socket variables.
ipc::status_t findAs(uid_t uid, std::string* path) {
    Pipe result;
    Pipe length;
    int pathPipe[2];
    if (pipe(pathPipe) != 0) return -EIO;
    Forked child([&]() -> int {
        if (setuid(uid) != 0) return 1;
        unsetenv("IPCD_SOCKET");
        unsetenv("XDG_RUNTIME_DIR");
        std::string found;
        result.send(ipc::transport::findDaemonSocket(&found));
        length.send(int64_t(found.size()));
        return write(pathPipe[1], found.data(), found.size()) == ssize_t(found.size()) ? 0 : 1;
    });
    int64_t status = -1;
    int64_t size = 0;
    bool ok = result.receive(&status) && length.receive(&size);
    path->assign(size_t(ok ? size : 0), '\0');
    if (ok && size > 0 && read(pathPipe[0], path->data(), size_t(size)) != size) ok = false;
    close(pathPipe[0]);
    close(pathPipe[1]);
    child.wait();
    return ok ? ipc::status_t(status) : -ETIMEDOUT;
}

// A socket listening at path, as a daemon of the test's own.
int listenAt(const std::string& path) {
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 4) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

class ClientEnvironment : public ::testing::Test {
  protected:
    void TearDown() override {
        unsetenv("IPCD_SOCKET");
        unsetenv("IPCD_TIMEOUT_MS");
        ipc::transport::resetForTesting();
    }
};

TEST_F(ClientEnvironment, SocketPathComesFromTheEnvironmentFirst) {
    // The order in full: DefaultSocketPath.FollowsTheEnvironmentInOrder; a
    // path one byte too long: AFailedConnectSaysWhatFailed.
    std::string path;
    setenv("IPCD_SOCKET", "/run/a.sock", 1);
    setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
    ASSERT_EQ(OK, ipc::transport::findDaemonSocket(&path));
    EXPECT_EQ("/run/a.sock", path);
    unsetenv("XDG_RUNTIME_DIR");

    // 107 bytes fit in sun_path.
    setenv("IPCD_SOCKET", ("/" + std::string(106, 'a')).c_str(), 1);
    EXPECT_EQ(OK, ipc::transport::findDaemonSocket(&path));
}

TEST_F(ClientEnvironment, AFailedConnectSaysWhatFailed) {
    // Every failure used to read -ECONNREFUSED.
    TempDir dir;
    const std::string plainFile = dir.file("file");
    std::ofstream(plainFile).put('\n');
    const std::string unbound = dir.file("unbound.sock");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, unbound.c_str());
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    const struct {
        std::string path;
        ipc::status_t status;
    } rows[] = {
        {dir.file("nobody.sock"), -ENOENT},
        {plainFile, -ECONNREFUSED},
        {unbound, -ECONNREFUSED},  // bound, never listening
        {"/" + std::string(107, 'a'), -ENAMETOOLONG},
    };
    for (const auto& row : rows) {
        setenv("IPCD_SOCKET", row.path.c_str(), 1);
        ipc::transport::resetForTesting();
        EXPECT_EQ(row.status, ipc::transport::connectForTesting()) << row.path;
    }
    close(listener);
}

TEST_F(ClientEnvironment, PerUserDirectoryMustBePrivate) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
    const uid_t uid = 54321;
    const std::string dir = "/tmp/ipcd-" + std::to_string(uid);
    const std::string expected = dir + "/ipcd.sock";
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    TempDir target;
    std::string path;

    EXPECT_EQ(-ENOENT, findAs(uid, &path)) << "no directory";

    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    ASSERT_EQ(0, chown(dir.c_str(), uid, uid));
    EXPECT_EQ(OK, findAs(uid, &path));
    EXPECT_EQ(expected, path);

    // Every owner and mode: PrivateDir.TrustedOnlyWhenNoOtherUserCanAddEntries.
    ASSERT_EQ(0, chmod(dir.c_str(), 0770));
    EXPECT_EQ(-EPERM, findAs(uid, &path)) << "group-writable";

    ASSERT_EQ(0, rmdir(dir.c_str()));
    ASSERT_EQ(0, chown(target.path().c_str(), uid, uid));
    ASSERT_EQ(0, symlink(target.path().c_str(), dir.c_str()));
    EXPECT_EQ(-EPERM, findAs(uid, &path)) << "a link, even to a good directory";
    unlink(dir.c_str());
}

TEST_F(ClientEnvironment, TimeoutOverrideIsReadOnce) {
    unsetenv("IPCD_TIMEOUT_MS");
    ipc::transport::forgetTimeout();
    EXPECT_EQ(10'000, ipc::transport::transactionTimeoutMs());
    EXPECT_EQ(1'000, ipc::transport::timeoutMsForCode(ipc::IBinder::INTERFACE_QUERY_CODE));
    EXPECT_EQ(10'000, ipc::transport::timeoutMsForCode(1));

    setenv("IPCD_TIMEOUT_MS", "250", 1);
    EXPECT_EQ(10'000, ipc::transport::transactionTimeoutMs()) << "cached";
    ipc::transport::forgetTimeout();
    EXPECT_EQ(250, ipc::transport::transactionTimeoutMs());
    EXPECT_EQ(250, ipc::transport::timeoutMsForCode(ipc::IBinder::INTERFACE_QUERY_CODE));

    for (const char* bad : {"", "0", "-5", "12x", "99999999999999"}) {
        setenv("IPCD_TIMEOUT_MS", bad, 1);
        ipc::transport::forgetTimeout();
        EXPECT_EQ(10'000, ipc::transport::transactionTimeoutMs()) << "'" << bad << "'";
    }
}

// A daemon's reply that breaks the connection (an fd attached, bytes that
// make a bad header behind it) names a service on a connection that is gone:
// the look-up finds nothing rather than a reference that cannot be used.
TEST_F(ClientEnvironment, ALookUpReplyThatBreaksTheConnectionFindsNothing) {
    using namespace ipc::wire;
    struct Case {
        const char* what;
        bool withFd;
        size_t garbage;
        bool found;
    } cases[] = {
        {"a right reply", false, 0, true},
        {"a reply carrying an fd", true, 0, false},
        {"a reply with a bad header behind it", false, HEADER_SIZE, false},
    };
    for (const Case& fault : cases) {
        SCOPED_TRACE(fault.what);
        TempDir dir;
        const std::string path = dir.file("ipcd.sock");
        int listener = listenAt(path);
        ASSERT_GE(listener, 0);
        setenv("IPCD_SOCKET", path.c_str(), 1);
        ipc::transport::resetForTesting();
        std::thread daemon([&] {
            RawClient peer = RawClient::fromFd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC),
                                               MAX_DAEMON_REQUEST);
            // The connection's HELLO is answered as a daemon would; the
            // look-up behind it gets the faulty reply.
            std::optional<ReceivedFrame> request;
            while ((request = peer.read()) && request->header.kind == HELLO) {
                if (!peer.send(REPLY, request->header.serial, "")) return;
            }
            if (!request) return;
            std::vector<uint8_t> answer(LOOKUP_REPLY_SIZE);
            encodeLookupReply(answer.data(), 1, 1);
            Header reply;
            reply.kind = REPLY;
            reply.serial = request->header.serial;
            std::vector<uint8_t> bytes = frameBytes(reply, answer);
            bytes.resize(bytes.size() + fault.garbage, 0xEE);
            peer.sendBytes(bytes, fault.withFd ? std::vector{peer.fd()} : std::vector<int>{});
            uint8_t rest[64];
            while (read(peer.fd(), rest, sizeof(rest)) > 0) {
            }
        });
        sp<ipc::ServiceManager> sm = ipc::defaultServiceManager();
        EXPECT_EQ(fault.found, sm && sm->lookupService(String16("named")) != nullptr);
        ipc::transport::resetForTesting();
        daemon.join();
        close(listener);
    }
}

// A service that answers nothing but the interface query.
class QuietService : public ipc::LocalBinder {
  public:
    QuietService() : LocalBinder(String16(STANDIN_DESCRIPTOR)) {}

  protected:
    ipc::status_t onTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) override {
        return -EBADMSG;
    }
};

// A pushed TAP hands its socket to the taps. One with a negative arg, a
// byte count over the limit, a payload or no fd is malformed: its socket is
// closed and the daemon connection dropped (and made again), as for any
// malformed pushed frame.
TEST_F(ClientEnvironment, AMalformedTapDropsTheDaemonConnection) {
    using namespace ipc::wire;
    const struct {
        const char* what;
        int32_t arg;
        size_t payload;
        bool withFd;
        bool dropped;
    } cases[] = {
        {"a right TAP", 64, 0, true, false},
        {"a negative byte count", -1, 0, true, true},
        {"over the limit", int32_t(ipc::MAX_TAP_BYTES) + 1, 0, true, true},
        {"with a payload", 64, 4, true, true},
        {"without an fd", 64, 0, false, true},
    };
    for (const auto& fault : cases) {
        SCOPED_TRACE(fault.what);
        TempDir dir;
        const std::string path = dir.file("ipcd.sock");
        ipc::UniqueFd listener(listenAt(path));
        ASSERT_TRUE(listener.valid());
        setenv("IPCD_SOCKET", path.c_str(), 1);
        setenv("IPCD_TIMEOUT_MS", "1000", 1);  // bounds a failing case
        ipc::transport::resetForTesting();
        // Answers the HELLO and REGISTER of a new connection as a daemon does.
        auto greet = [&]() -> std::optional<RawClient> {
            pollfd waiting{listener.get(), POLLIN, 0};
            if (poll(&waiting, 1, 2000) != 1) return std::nullopt;
            RawClient peer = RawClient::fromFd(
                accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC), MAX_DAEMON_REQUEST);
            for (uint16_t kind : {HELLO, REGISTER}) {
                std::optional<ReceivedFrame> request = peer.read();
                if (!request || request->header.kind != kind) return std::nullopt;
                if (kind == HELLO) {
                    EXPECT_EQ(HELLO_TAPS,
                              decodeHello(request->payload.data(), request->payload.size()));
                }
                if (!peer.send(REPLY, request->header.serial, "")) return std::nullopt;
            }
            return peer;
        };
        auto registered = std::async(std::launch::async, [] {
            sp<ipc::ServiceManager> sm = ipc::defaultServiceManager();
            return sm ? sm->registerService(String16("tapped"), sp<QuietService>::make())
                      : -ECONNREFUSED;
        });
        std::optional<RawClient> peer = greet();
        ASSERT_TRUE(peer);
        ASSERT_EQ(OK, registered.get());

        SentPair tap;
        Header header;
        header.kind = TAP;
        header.arg = fault.arg;
        peer->sendBytes(frameBytes(header, std::vector<uint8_t>(fault.payload)),
                        fault.withFd ? std::vector{tap.fds[1]} : std::vector<int>{});
        // The next request reads what was pushed.
        auto connected = std::async(std::launch::async, ipc::transport::connectForTesting);
        EXPECT_EQ(fault.dropped, peer->closedByPeer(fault.dropped ? 2s : 200ms));
        if (fault.dropped) {
            EXPECT_TRUE(greet()) << "the names are registered again";
            if (fault.withFd) {
                EXPECT_TRUE(tap.released());
            }
        }
        EXPECT_EQ(OK, connected.get());
        ipc::transport::resetForTesting();
    }
}

// The kernel may hand over in one receive a frame sent without an fd and the
// next one sent with one; the fd is the later frame's. A daemon that sent a
// bare INCOMING and then a reply with an fd had its INCOMING take the
// reply's fd, so a broken reply was taken for a look-up's answer.
TEST(FrameReaderFds, AnFdSentWithALaterFrameIsNotAnEarlierFramesFd) {
    using namespace ipc::wire;
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    Header incoming;
    incoming.kind = INCOMING;
    Header reply;
    reply.kind = REPLY;
    reply.serial = 2;
    std::vector<uint8_t> first, second;
    appendFrame(first, incoming, nullptr, 0);
    appendFrame(second, reply, nullptr, 0);
    // Each frame in a send of its own: the second carries the fd.
    for (auto* bytes : {&first, &second}) {
        iovec piece{bytes->data(), bytes->size()};
        int passFd = pair[0];
        const bool withFd = bytes == &second;
        ASSERT_EQ(ssize_t(bytes->size()),
                  sendPieces(pair[0], &piece, 1, &passFd, withFd ? 1 : 0, MSG_NOSIGNAL));
    }
    FrameReader reader(MAX_DAEMON_REPLY);
    ASSERT_EQ(ssize_t(first.size() + second.size()), reader.fill(pair[1]));
    ASSERT_EQ(1u, reader.pendingFds());
    Header header;
    const uint8_t* payload;
    ASSERT_EQ(FrameReader::Result::Frame, reader.next(&header, &payload));
    EXPECT_EQ(-1, reader.takeFdOfLastFrame()) << "the INCOMING took the reply's fd";
    ASSERT_EQ(FrameReader::Result::Frame, reader.next(&header, &payload));
    int fd = reader.takeFdOfLastFrame();
    EXPECT_GE(fd, 0) << "the reply's own fd";
    if (fd >= 0) close(fd);
    close(pair[0]);
    close(pair[1]);
}

class ServiceManagerProxy : public PlatformTest {
  protected:
    // A client that gives up on the daemon after timeoutMs, connected
    // before the daemon stops answering (SIGSTOP, until continueDaemon()).
    sp<ipc::ServiceManager> stopDaemon(int timeoutMs) {
        setenv("IPCD_TIMEOUT_MS", std::to_string(timeoutMs).c_str(), 1);
        usePath(daemon_->socket());
        sp<ipc::ServiceManager> sm = manager();
        EXPECT_EQ(0, kill(daemon_->process().pid(), SIGSTOP));
        return sm;
    }
    void continueDaemon() { kill(daemon_->process().pid(), SIGCONT); }
};

TEST_F(ServiceManagerProxy, RegisteredNamesAreFoundAndListedInOrder) {
    Forked first = startService({"beta", "alpha"});
    Forked second = startService({"gamma", "Zeta"});

    sp<ipc::ServiceManager> sm = manager();
    ASSERT_TRUE(sm != nullptr);
    EXPECT_EQ((std::vector<std::string>{"Zeta", "alpha", "beta", "gamma"}),
              toUtf8(sm->enumerateServices()));
    EXPECT_TRUE(sm->lookupService(String16("alpha")) != nullptr);
    EXPECT_TRUE(sm->lookupService(String16("gamma")) != nullptr);
    EXPECT_TRUE(sm->lookupService(String16("delta")) == nullptr);
    EXPECT_TRUE(sm->lookupService(String16("")) == nullptr);
    EXPECT_TRUE(sm->lookupService(String16("bad\nname")) == nullptr);
    EXPECT_TRUE(ipc::defaultServiceManager() == sm) << "one manager per process";
}

TEST_F(ServiceManagerProxy, RegistrationIsRefusedForTakenOrBadNames) {
    Forked holder = startService({"taken"});
    EXPECT_EQ(-EEXIST, registerInChild("taken"));
    EXPECT_EQ(OK, registerInChild("free"));

    // Checked before anything is sent.
    sp<ipc::ServiceManager> sm = manager();
    ASSERT_TRUE(sm != nullptr);
    sp<ipc::IBinder> remote = sm->lookupService(String16("taken"));
    ASSERT_TRUE(remote != nullptr);
    EXPECT_EQ(-EINVAL, sm->registerService(String16("proxy"), remote)) << "not a local object";
    EXPECT_EQ(-EINVAL, sm->registerService(String16("null"), nullptr));
    EXPECT_EQ(-EINVAL, registerInChild(""));
    EXPECT_EQ(-EINVAL, registerInChild(std::string(256, 'n')));
    EXPECT_EQ(OK, registerInChild(std::string(255, 'n')));
    EXPECT_EQ(-EINVAL, registerInChild("tab\there"));
    EXPECT_EQ(-EINVAL, registerInChild("c1\xc2\x85"));  // U+0085
}

TEST_F(ServiceManagerProxy, InvalidUtf8CannotAliasARegisteredName) {
    // "a\xff" decodes to a U+FFFD: no name holding it may be registered,
    // so a mistyped name can never reach a service.
    EXPECT_EQ(-EINVAL, registerInChild("a\xef\xbf\xbd"));
    EXPECT_EQ(-EINVAL, registerInChild("a\xff"));
    EXPECT_TRUE(lookup("a\xff") == nullptr);
}

TEST_F(ServiceManagerProxy, NameGoesWithItsProcess) {
    Forked service = startService({"ephemeral"});
    ASSERT_TRUE(lookup("ephemeral") != nullptr);
    service.kill();
    auto start = Clock::now();
    eventually([&] { return lookup("ephemeral") == nullptr; }, 2s);
    EXPECT_LT(elapsedMs(start), 200);
    EXPECT_EQ(std::vector<std::string>{}, toUtf8(manager()->enumerateServices()));
}

TEST_F(ServiceManagerProxy, UidWithoutPermissionCannotRegisterButCanLook) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
    // Let the other uid reach the socket in the daemon's private directory.
    std::string dir = std::filesystem::path(daemon_->socket()).parent_path();
    ASSERT_EQ(0, chmod(dir.c_str(), 0755));
    Forked service = startService({"visible"});

    EXPECT_EQ(-EPERM, registerInChild("mine", 65534));
    Pipe result;
    Forked looker([&]() -> int {
        if (setuid(65534) != 0) return 1;
        ipc::transport::resetForTesting();
        sp<ipc::ServiceManager> sm = ipc::defaultServiceManager();
        result.send(sm && sm->lookupService(String16("visible")) != nullptr &&
                    sm->enumerateServices().size() == 1);
        return 0;
    });
    int64_t found = 0;
    ASSERT_TRUE(result.receive(&found));
    EXPECT_EQ(1, found);
}

TEST_F(ServiceManagerProxy, EnumerationPagesThroughManyLongNames) {
    // 400 names of 200 bytes: well over one 64 KiB reply.
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) {
        char prefix[16];
        snprintf(prefix, sizeof(prefix), "n%03d-", (i * 7919) % 400);
        names.push_back(prefix + std::string(195, 'x'));
    }
    Forked service = startService(names);
    std::sort(names.begin(), names.end());
    sp<ipc::ServiceManager> sm = manager();
    ASSERT_TRUE(sm != nullptr);
    EXPECT_EQ(names, toUtf8(sm->enumerateServices()));
}

String16 descriptorOf(const sp<ipc::IBinder>& service, ipc::status_t* status) {
    Parcel data, reply;
    *status = service->sendTransaction(ipc::IBinder::INTERFACE_QUERY_CODE, data, &reply);
    return reply.readString16();
}

// Looking up each listed name (as a listing does) answers from the
// enumeration's entries for a second, without asking the daemon. A name gone
// since then gives a reference whose calls fail at once, as one looked up
// just before its service died would.
TEST_F(ServiceManagerProxy, ListedNamesAreFoundWithoutTheDaemonForASecond) {
    Forked kept = startService({"kept"});
    Forked doomed = startService({"doomed", "doomed2"});
    sp<ipc::ServiceManager> sm = manager();
    ASSERT_TRUE(sm != nullptr);
    auto listed = Clock::now();
    ASSERT_EQ((std::vector<std::string>{"doomed", "doomed2", "kept"}),
              toUtf8(sm->enumerateServices()));
    doomed.kill();
    ASSERT_TRUE(waitForName(*daemon_, "doomed", false));

    sp<ipc::IBinder> stale = sm->lookupService(String16("doomed"));
    ASSERT_TRUE(stale != nullptr) << "from the enumeration";
    auto start = Clock::now();
    ipc::status_t status;
    EXPECT_TRUE(descriptorOf(stale, &status).empty());
    EXPECT_EQ(-EPIPE, status);
    EXPECT_LT(elapsedMs(start), 100);
    sp<ipc::IBinder> live = sm->lookupService(String16("kept"));
    ASSERT_TRUE(live != nullptr);
    EXPECT_EQ(String16(STANDIN_DESCRIPTOR), descriptorOf(live, &status));
    EXPECT_EQ(OK, status);

    // Past the second the daemon is asked again.
    ASSERT_LT(elapsedMs(listed), 900) << "too slow to see the entries used";
    std::this_thread::sleep_until(listed + 1050ms);
    EXPECT_TRUE(sm->lookupService(String16("doomed2")) == nullptr);
}

TEST_F(ServiceManagerProxy, OtherRequestsEndTheListedLookUps) {
    Forked doomed = startService({"doomed"});
    sp<ipc::ServiceManager> sm = manager();
    ASSERT_TRUE(sm != nullptr);
    ASSERT_EQ(1u, sm->enumerateServices().size());
    Pipe listed, gone, result;
    // Another process that enumerates, then registers a name of its own.
    Forked registering([&]() -> int {
        ipc::transport::resetForTesting();
        sp<ipc::ServiceManager> own = ipc::defaultServiceManager();
        if (!own || own->enumerateServices().size() != 1) return 1;
        listed.send(1);
        int64_t ignored;
        if (!gone.receive(&ignored)) return 1;
        result.send(own->registerService(String16("mine"), sp<QuietService>::make()));
        result.send(own->lookupService(String16("doomed")) == nullptr);
        return 0;
    });
    int64_t value = 0;
    ASSERT_TRUE(listed.receive(&value));
    doomed.kill();
    ASSERT_TRUE(waitForName(*daemon_, "doomed", false));
    gone.send(1);

    // A look-up of a name not listed asks the daemon, and ends the entries' use.
    EXPECT_TRUE(sm->lookupService(String16("other")) == nullptr);
    EXPECT_TRUE(sm->lookupService(String16("doomed")) == nullptr);
    ASSERT_TRUE(result.receive(&value));
    EXPECT_EQ(OK, value);
    ASSERT_TRUE(result.receive(&value));
    EXPECT_EQ(1, value) << "found through the entries after registering";
    EXPECT_EQ(0, registering.wait());
}

TEST_F(ServiceManagerProxy, HungDaemonDoesNotHangClients) {
    Forked service = startService({"waiting"});
    sp<ipc::ServiceManager> sm = stopDaemon(300);
    ASSERT_TRUE(sm != nullptr);
    auto start = Clock::now();
    EXPECT_TRUE(sm->lookupService(String16("waiting")) == nullptr);
    EXPECT_TRUE(sm->enumerateServices().empty());
    EXPECT_LT(elapsedMs(start), 1500);
    continueDaemon();

    // The next request connects again.
    EXPECT_TRUE(sm->lookupService(String16("waiting")) != nullptr);
}

TEST_F(ServiceManagerProxy, ThreadsFacingAHungDaemonGiveUpTogether) {
    // Each waited for the one before to time out: eight threads, eight
    // timeouts in a row.
    sp<ipc::ServiceManager> sm = stopDaemon(300);
    ASSERT_TRUE(sm != nullptr);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] { EXPECT_TRUE(sm->lookupService(String16("any")) == nullptr); });
    }
    for (std::thread& thread : threads) thread.join();
    // At most one timeout waiting for the link and one for the request.
    EXPECT_LT(elapsedMs(start), 2 * 300 + 400);
    continueDaemon();
}

TEST_F(ServiceManagerProxy, ServedNamesReturnAfterDaemonRestart) {
    // A daemon of our own, so it can come back on the same path.
    Daemon daemon;
    usePath(daemon.socket());
    Forked service = startService({"phoenix"});

    sp<ipc::IBinder> open = lookup("phoenix");
    ASSERT_TRUE(open != nullptr);
    Parcel data, reply;
    data.writeInt32(42);
    ASSERT_EQ(OK, open->sendTransaction(ECHO, data, &reply));

    daemon.kill();
    // An open service connection does not need the daemon.
    reply.clear();
    EXPECT_EQ(OK, open->sendTransaction(ECHO, data, &reply));
    EXPECT_EQ(bytesOf(data), bytesOf(reply));
    EXPECT_TRUE(ipc::defaultServiceManager() == nullptr);

    daemon.start();
    auto start = Clock::now();
    sp<ipc::IBinder> again;
    eventually([&] { return (again = lookup("phoenix")) != nullptr; }, 3s);
    EXPECT_LT(elapsedMs(start), 1000) << "re-registered too late";
    ASSERT_TRUE(again != nullptr);
    reply.clear();
    EXPECT_EQ(OK, again->sendTransaction(ECHO, data, &reply));
    EXPECT_EQ(bytesOf(data), bytesOf(reply));
}

// Past the daemon's watches per connection (64), names another process
// took while the daemon was away come back when freed all the same: the
// library watches every name instead. Without that the names past the 64th
// never came back. (One name: Faults.ANameTakenDuringARestartComesBackOnceFreed.)
TEST_F(ServiceManagerProxy, ManyNamesTakenDuringARestartComeBackWhenFreed) {
    constexpr size_t TAKEN = 70;
    constexpr int64_t FREED_LIMIT_MS = 200;
    Daemon daemon;
    usePath(daemon.socket());
    // Registered again in this order: "kept" back means every taken name
    // was asked for and refused.
    std::vector<std::string> names;
    for (size_t i = 0; i < TAKEN; ++i) names.push_back("taken" + std::to_string(i));
    names.push_back("kept");
    Forked service = startService(names);
    // Stopped, so that the other process surely takes the names first.
    ASSERT_EQ(0, kill(service.pid(), SIGSTOP));
    daemon.kill();
    daemon.start();
    auto thief = std::make_unique<RawClient>(daemon.socket());
    for (size_t i = 0; i < TAKEN; ++i) ASSERT_EQ(OK, thief->registerName(names[i], 1));
    ASSERT_EQ(0, kill(service.pid(), SIGCONT));
    RawClient observer(daemon.socket());
    uint64_t keptNode = 0;
    ASSERT_TRUE(eventually([&] { return observer.lookup("kept", &keptNode) == OK; }));

    thief.reset();
    auto freed = Clock::now();
    EXPECT_TRUE(eventually([&] {
        for (const std::string& name : names) {
            uint64_t node = 0;
            if (observer.lookup(name, &node) != OK || node != keptNode) return false;
        }
        return true;
    }));
    EXPECT_LT(elapsedMs(freed), FREED_LIMIT_MS);
}

// A client that hosts nothing does not look for a closed daemon connection
// before each request: the request that cannot be sent goes again on a new
// connection.
TEST_F(ServiceManagerProxy, RequestAfterADaemonRestartReachesTheNewDaemon) {
    Daemon daemon;
    usePath(daemon.socket());
    Forked service = startService({"phoenix"});
    sp<ipc::ServiceManager> sm = manager();
    ASSERT_TRUE(sm != nullptr);
    ASSERT_TRUE(sm->lookupService(String16("phoenix")) != nullptr);

    daemon.kill();
    daemon.start();
    // Seen from another process: the service is back.
    Forked watcher([&]() -> int {
        ipc::transport::resetForTesting();
        bool back = eventually(
            [] {
                sp<ipc::ServiceManager> own = ipc::defaultServiceManager();
                return own && own->lookupService(String16("phoenix")) != nullptr;
            },
            3s);
        return back ? 0 : 1;
    });
    ASSERT_EQ(0, watcher.wait());
    EXPECT_TRUE(sm->lookupService(String16("phoenix")) != nullptr);
    EXPECT_EQ((std::vector<std::string>{"phoenix"}), toUtf8(sm->enumerateServices()));
}

}  // namespace
}  // namespace ipctest
