// A real ipcd on a private socket, asked raw who owns each name (OWNERS),
// to tell of names that come and go (WATCH), and to pass a monitor's tap to
// a service (MONITOR); and a client written before these sees none of it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "PlatformSupport.h"
#include "RawClient.h"
#include "TapRecord.h"
#include "TestSupport.h"
#include "UniqueFd.h"

namespace ipctest {
namespace {

using namespace ipc::wire;

using DaemonObservers = ::testing::Test;

// Wall-clock time in nanoseconds since the epoch, the scale of the owners' registered times;
// tv_sec 2 and tv_nsec 5 give 2000000005.
uint64_t realtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

// Copies encoded bytes unchanged into a std::string, the payload type that request and send
// accept.
std::string bytesOf(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

struct Owner {
    std::string name;
    OwnerEntry entry;  // its name views a page gone by: use the one above
};

// Every owner, following the pages; *pages receives how many it took.
status_t ownersAll(RawClient& client, std::vector<Owner>* out, int* pages = nullptr) {
    // An empty cursor asks for the first page; each later request passes the last name received,
    // so the next page starts after it.
    std::string cursor;
    for (int page = 1;; ++page) {
        std::vector<uint8_t> payload;
        status_t status = client.request(OWNERS, cursor, &payload);
        if (status != ipc::OK) return status;
        std::vector<OwnerEntry> entries;
        bool more = false;
        // A page that fails to decode, or that is larger than MAX_DAEMON_REPLY, is reported as
        // NO_REPLY rather than as a status from the daemon.
        if (!decodeOwnersPage(payload.data(), payload.size(), &entries, &more) ||
            payload.size() > MAX_DAEMON_REPLY) {
            return RawClient::NO_REPLY;
        }
        for (const OwnerEntry& entry : entries) out->push_back({std::string(entry.name), entry});
        // Stopping on an empty page as well prevents an endless loop: with "more" set but no
        // entries, the cursor would never move.
        if (!more || entries.empty()) {
            // pages counts the requests made, so a single page gives 1.
            if (pages) *pages = page;
            return ipc::OK;
        }
        // The cursor is taken from the owned copy in out, since the entries point into payload,
        // which is replaced on the next round.
        cursor = out->back().name;
    }
}

struct Notice {
    uint16_t kind;
    std::string name;
    uint32_t handle;
    // The defaulted equality compares kind, name and handle, which is what the ordered vector
    // comparisons rely on.
    bool operator==(const Notice&) const = default;
    // Orders by name only; the multiset comparison below uses it for the removals that arrive in
    // no set order.
    bool operator<(const Notice& other) const { return name < other.name; }
};

std::ostream& operator<<(std::ostream& out, const Notice& notice) {
    // Prints a notice as e.g. "+a/1" or "-a/3", and "?" for kind 0, so failed comparisons are
    // readable.
    return out << (notice.kind == ADDED     ? "+"
                   : notice.kind == REMOVED ? "-"
                                            : "?")
               << notice.name << "/" << notice.handle;
}

// The next count frames as notices (any other frame as kind 0), each from node.
std::vector<Notice> readNotices(RawClient& watcher, size_t count, uint64_t node) {
    std::vector<Notice> notices;
    // Stops early when read returns nothing, so a short result shows that fewer frames arrived.
    while (notices.size() < count) {
        auto frame = watcher.read();
        if (!frame) break;
        uint64_t from = 0;
        uint32_t handle = 0;
        std::string_view name;
        // Counts as a notice only an unsolicited frame (serial 0) of kind ADDED or REMOVED that
        // decodes and comes from node; any other frame is kept as kind 0, so it shows up as a
        // mismatch instead of being skipped.
        const bool notice =
            (frame->header.kind == ADDED || frame->header.kind == REMOVED) &&
            frame->header.serial == 0 &&
            decodeNameNotice(frame->payload.data(), frame->payload.size(), &from, &handle, &name) &&
            from == node;
        notices.push_back({notice ? frame->header.kind : uint16_t(0), std::string(name), handle});
    }
    return notices;
}

// True when nothing more comes and the connection stays open.
bool quiet(RawClient& client) {
    // Nothing arrives within 100 ms and the peer has not closed.
    return !client.read(100ms) && !client.eof();
}

// Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value;
// on failure the node stays 0.
uint64_t nodeOf(RawClient& client, const std::string& name) {
    uint64_t node = 0;
    EXPECT_EQ(client.lookup(name, &node), ipc::OK) << name;
    return node;
}

status_t sayHello(RawClient& client, uint32_t features) {
    return client.request(HELLO, bytesOf(encodeHello(features)));
}

TEST_F(DaemonObservers, OwnersTellWhoHoldsEachNameInListOrder) {
    Daemon daemon;
    RawClient tapping(daemon.socket());
    RawClient plain(daemon.socket());
    // Only tapping announces HELLO_TAPS, so its names should carry OWNER_TAPS and plain's should
    // not.
    ASSERT_EQ(sayHello(tapping, HELLO_TAPS), ipc::OK);
    // before and after bracket every registration, so each registered time must fall between them.
    const uint64_t before = realtimeNs();
    // Long names, so the owners take several 64 KiB pages.
    for (int i = 0; i < 300; ++i) {
        // Numbers 1000 to 1299 keep the names the same length, so they sort in the order they were
        // registered.
        ASSERT_EQ(tapping.registerName("t" + std::to_string(1000 + i) + std::string(200, 'x'),
                                       uint32_t(i + 1)),
                  ipc::OK);
    }
    ASSERT_EQ(plain.registerName("plain", 7), ipc::OK);
    const uint64_t after = realtimeNs();

    // A CONNECT the node has taken counts as handed.
    RawClient client(daemon.socket());
    SentPair pair;
    // CONNECT passes one end of a fresh pair to the node behind "plain"; receiving INCOMING shows
    // the daemon handed it over.
    ASSERT_TRUE(client.send(CONNECT, 0, encodeNode(nodeOf(client, "plain")), pair.fds[1]));
    auto incoming = plain.read();
    ASSERT_TRUE(incoming && incoming->header.kind == INCOMING);
    close(incoming->fd);

    std::vector<Owner> owners;
    int pages = 0;
    ASSERT_EQ(ownersAll(client, &owners, &pages), ipc::OK);
    EXPECT_GT(pages, 1);
    std::vector<std::string> names;
    for (const Owner& owner : owners) names.push_back(owner.name);
    // OWNERS follows the same order as the list of names, page after page.
    EXPECT_EQ(names, client.listAll());
    for (const Owner& owner : owners) {
        SCOPED_TRACE(owner.name);
        const bool isPlain = owner.name == "plain";
        uint32_t handle = 0;
        uint64_t node = 0;
        ASSERT_EQ(client.lookup(owner.name, &node, &handle), ipc::OK);
        EXPECT_EQ(owner.entry.node, node);
        EXPECT_EQ(owner.entry.handle, handle);
        // Both registering connections were made by this process, so every pid and uid is the
        // test's own.
        EXPECT_EQ(owner.entry.pid, uint32_t(getpid()));
        EXPECT_EQ(owner.entry.uid, geteuid());
        EXPECT_EQ(owner.entry.flags, isPlain ? 0u : OWNER_TAPS);
        EXPECT_EQ(owner.entry.handed, isPlain ? 1u : 0u);
        EXPECT_GE(owner.entry.registered, before);
        EXPECT_LE(owner.entry.registered, after);
    }
    // A control byte makes the cursor an invalid name, so the request fails with -EINVAL.
    EXPECT_EQ(client.request(OWNERS, "bad\x01name"), -EINVAL);
}

TEST_F(DaemonObservers, AnOwnerWhoseProcessExitedShowsPidZero) {
    Daemon daemon;
    // The connection outlives the process that made it: a child connects
    // this socket and exits, and its pid is free for another.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The child connects the fd it inherits from the fork and exits, so the parent's copy is a
    // connection opened by a process that no longer exists.
    Forked child([&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, daemon.socket().c_str(), sizeof(address.sun_path) - 1);
        return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 0 : 1;
    });
    ASSERT_EQ(child.wait(), 0);
    RawClient orphan = RawClient::fromFd(fd);
    RawClient live(daemon.socket());
    ASSERT_EQ(orphan.registerName("orphan", 1), ipc::OK);
    ASSERT_EQ(live.registerName("live", 1), ipc::OK);
    std::vector<Owner> owners;
    ASSERT_EQ(ownersAll(live, &owners), ipc::OK);
    ASSERT_EQ(owners.size(), 2u);
    // Entries are sorted by name, so "live" comes before "orphan".
    EXPECT_EQ(owners[0].name, "live");
    EXPECT_EQ(owners[0].entry.pid, uint32_t(getpid()));
    EXPECT_EQ(owners[1].name, "orphan");
    EXPECT_EQ(owners[1].entry.pid, 0u) << "the pid of a process that has exited";
}

TEST_F(DaemonObservers, WatchersHearOfTheNamesTheyWatchInOrder) {
    Daemon daemon;
    RawClient all(daemon.socket());
    RawClient one(daemon.socket());
    RawClient unrelated(daemon.socket());
    auto service = std::make_unique<RawClient>(daemon.socket());
    ASSERT_EQ(all.request(WATCH, ""), ipc::OK);
    ASSERT_EQ(all.request(WATCH, "a"), ipc::OK) << "still one notice a change";
    ASSERT_EQ(one.request(WATCH, "a"), ipc::OK);
    ASSERT_EQ(one.request(WATCH, "a"), ipc::OK) << "a second watch of a name is the same";
    ASSERT_EQ(unrelated.request(WATCH, "zzz"), ipc::OK);

    ASSERT_EQ(service->registerName("a", 1), ipc::OK);
    const uint64_t node = nodeOf(*service, "a");
    ASSERT_EQ(service->registerName("b", 2), ipc::OK);
    // Registering "a" again with another handle gives ADDED a/3 with no REMOVED for a/1, as ofA
    // expects.
    ASSERT_EQ(service->registerName("a", 3), ipc::OK);  // a new handle is a new binding
    ASSERT_EQ(service->unregisterName("a"), ipc::OK);
    ASSERT_EQ(service->registerName("c", 4), ipc::OK);
    RawClient other(daemon.socket());
    // Failed requests change nothing, so no watcher hears of them.
    ASSERT_EQ(other.registerName("c", 5), -EEXIST);  // no change, no notice
    ASSERT_EQ(other.unregisterName("b"), -EPERM);
    // Destroying the RawClient closes its connection, and the daemon drops that node's names.
    service.reset();  // the node goes, with b and c

    const std::vector<Notice> ofA = {{ADDED, "a", 1}, {ADDED, "a", 3}, {REMOVED, "a", 3}};
    // all watches every name: five changes in order, then two removals when the node closes, seven
    // in total.
    std::vector<Notice> seen = readNotices(all, 7, node);
    ASSERT_EQ(seen.size(), 7u);
    // The order is traced from the calls above: a/1 added, b/2 added, a/3 added, a/3 removed, c/4
    // added.
    const std::vector<Notice> ordered = {ofA[0], {ADDED, "b", 2}, ofA[1], ofA[2], {ADDED, "c", 4}};
    EXPECT_EQ(std::vector<Notice>(seen.begin(), seen.begin() + 5), ordered);
    // A node's names go together when it closes, in no set order.
    EXPECT_EQ(std::multiset<Notice>(seen.begin() + 5, seen.end()),
              std::multiset<Notice>({{REMOVED, "b", 2}, {REMOVED, "c", 4}}));
    // one watches only "a", so it hears just the three notices about a.
    EXPECT_EQ(readNotices(one, 3, node), ofA);
    EXPECT_TRUE(quiet(all));
    EXPECT_TRUE(quiet(one));
    EXPECT_TRUE(quiet(unrelated));

    // A watcher's own registration reaches it too, ahead of the reply.
    ASSERT_TRUE(all.send(REGISTER, 7, encodeRegister(9, "mine")));
    auto notice = all.read();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->header.kind, ADDED);
    auto reply = all.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.kind, REPLY);
    EXPECT_EQ(reply->header.serial, 7u);
    EXPECT_EQ(reply->header.arg, ipc::OK);
}

TEST_F(DaemonObservers, WatchesAreLimitedPerConnection) {
    Daemon daemon;
    RawClient watcher(daemon.socket());
    // 64 different names fill the limit; a 65th new name, "name64", gets -ENOSPC.
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(watcher.request(WATCH, "name" + std::to_string(i)), ipc::OK) << i;
    }
    const std::vector<std::pair<std::string, status_t>> cases = {
        {"name0", ipc::OK},  // already watched: takes no room
        {"", ipc::OK},       // every name is not one more name
        {"name64", -ENOSPC}, {"bad\x01name", -EINVAL}, {std::string(256, 'n'), -EINVAL},
    };
    for (const auto& [name, want] : cases) {
        EXPECT_EQ(watcher.request(WATCH, name), want) << name;
    }
    EXPECT_EQ(watcher.lookup("name0"), -ENOENT) << "the watcher stays connected";
    // A fresh connection has room for the very name the full watcher was refused.
    EXPECT_EQ(RawClient(daemon.socket()).request(WATCH, "name64"), ipc::OK)
        << "the limit is per connection";
}

// A MONITOR as a monitor sends it: its own seqpacket pair, one end
// attached. *kept, when given, receives the other end.
status_t monitor(const Daemon& daemon, uint64_t node, uint32_t maxBytes, int* kept = nullptr) {
    // A seqpacket pair; pair[1] goes to the daemon and pair[0] is the monitor's end.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -errno;
    RawClient client(daemon.socket());
    const bool sent = client.send(MONITOR, 1, bytesOf(encodeMonitor(node, maxBytes)), pair[1]);
    // Closed right after sending, so besides pair[0] only what the daemon holds stays open.
    close(pair[1]);
    auto reply = client.read();
    // The reply's arg counts only when the answer is a REPLY to serial 1; anything else becomes
    // NO_REPLY.
    const status_t status =
        sent && reply && reply->header.kind == REPLY && reply->header.serial == 1
            ? reply->header.arg
            : RawClient::NO_REPLY;
    if (kept) {
        *kept = pair[0];
    } else {
        close(pair[0]);
    }
    return status;
}

TEST_F(DaemonObservers, MonitorIsCheckedThenPassedOnAsATap) {
    constexpr uid_t kMonitorUid = 65533;
    constexpr uid_t kStrangerUid = 65534;
    Daemon daemon({"--allow-monitor", std::to_string(kMonitorUid)});
    // Let the unprivileged children reach the socket in the private temp dir.
    std::string dir = daemon.socket().substr(0, daemon.socket().rfind('/'));
    // 0711 lets other users pass through the directory to the socket without listing it.
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    RawClient tapped(daemon.socket());
    RawClient plain(daemon.socket());
    // 0x80000000 is not a known feature bit; the HELLO must still succeed and enable taps.
    ASSERT_EQ(sayHello(tapped, HELLO_TAPS | 0x80000000u), ipc::OK) << "unknown bits are ignored";
    ASSERT_EQ(sayHello(plain, 0), ipc::OK);
    ASSERT_EQ(tapped.registerName("tapped", 1), ipc::OK);
    ASSERT_EQ(plain.registerName("plain", 1), ipc::OK);
    const uint64_t tappedNode = nodeOf(plain, "tapped");
    const uint64_t plainNode = nodeOf(plain, "plain");

    struct Case {
        const char* what;
        uid_t uid;  // -1: as the test runs (root)
        uint64_t node;
        uint32_t maxBytes;
        status_t want;
    };
    const Case cases[] = {
        {"root", uid_t(-1), tappedNode, 64, ipc::OK},
        {"a uid --allow-monitor names", kMonitorUid, tappedNode, ipc::MAX_TAP_BYTES, ipc::OK},
        {"a uid not allowed", kStrangerUid, tappedNode, 64, -EPERM},
        {"not allowed, to no node: the uid is checked first", kStrangerUid, 999, 64, -EPERM},
        {"a node that takes no taps", uid_t(-1), plainNode, 64, -EOPNOTSUPP},
        {"no such node", uid_t(-1), 999, 64, -ENOENT},
        {"more bytes than a tap keeps", uid_t(-1), tappedNode, ipc::MAX_TAP_BYTES + 1, -EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // kept is filled only in the root cases, since the lambda given to statusAsUid passes no
        // kept; in the other cases monitorEnd holds -1 and the write check is skipped.
        int kept = -1;
        const status_t status =
            c.uid == uid_t(-1)
                ? monitor(daemon, c.node, c.maxBytes, &kept)
                : statusAsUid(c.uid, [&] { return monitor(daemon, c.node, c.maxBytes); });
        // Both ends are owned by UniqueFd, so they close at the end of every round, even when an
        // ASSERT fails.
        const ipc::UniqueFd monitorEnd(kept);
        EXPECT_EQ(status, c.want);
        // Refused cases expect no TAP; the quiet check after the loop confirms that none came.
        if (c.want != ipc::OK) continue;
        auto tap = tapped.read();
        ASSERT_TRUE(tap);
        EXPECT_EQ(tap->header.kind, TAP);
        EXPECT_EQ(tap->header.serial, 0u);
        // The tap frame's arg carries the byte limit the monitor asked for, e.g. 64 or
        // MAX_TAP_BYTES.
        EXPECT_EQ(tap->header.arg, int32_t(c.maxBytes));
        EXPECT_TRUE(tap->payload.empty());
        ASSERT_GE(tap->fd, 0);
        const ipc::UniqueFd serviceEnd(tap->fd);
        if (monitorEnd) {
            // What the service writes on it reaches the monitor, a message at a time.
            ASSERT_EQ(write(tap->fd, "record", 6), 6);
            char buffer[16];
            EXPECT_EQ(read(monitorEnd.get(), buffer, sizeof(buffer)), 6);
        }
    }
    EXPECT_TRUE(quiet(tapped)) << "only the permitted MONITORs were passed on";
    EXPECT_TRUE(quiet(plain));
    std::vector<Owner> owners;
    ASSERT_EQ(ownersAll(plain, &owners), ipc::OK);
    // Sorted by name, owners[0] is "plain" and owners[1] is "tapped".
    EXPECT_EQ(owners[1].entry.handed, 0u) << "a TAP is not a service connection";
    EXPECT_NE(daemon.log().find("tap on node " + std::to_string(tappedNode) + " for pid "),
              std::string::npos);
}

TEST_F(DaemonObservers, AFaultyMonitorIsDropped) {
    Daemon daemon;
    RawClient tapped(daemon.socket());
    ASSERT_EQ(sayHello(tapped, HELLO_TAPS), ipc::OK);
    ASSERT_EQ(tapped.registerName("tapped", 1), ipc::OK);
    // The payload is encoded once and reused; the cases cut it short or lengthen it.
    const std::string request = bytesOf(encodeMonitor(nodeOf(tapped, "tapped"), 64));
    struct Case {
        const char* what;
        std::string payload;
        int type;  // of the socket attached; 0: none
    };
    const Case cases[] = {
        {"a stream socket", request, SOCK_STREAM},
        {"no socket", request, 0},
        {"a payload of a node alone", request.substr(0, 8), SOCK_SEQPACKET},
        {"a payload too long", request + "1234", SOCK_SEQPACKET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // pair[1] stays -1 for the case with no socket, so no descriptor goes with the request.
        int pair[2] = {-1, -1};
        if (c.type) {
            ASSERT_EQ(socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, pair), 0);
        }
        RawClient faulty(daemon.socket());
        ASSERT_TRUE(faulty.send(MONITOR, 1, c.payload, pair[1]));
        // Each faulty request must make the daemon close that connection within 2 s.
        EXPECT_TRUE(faulty.closedByPeer(2s));
        if (c.type) {
            // The daemon kept no copy of it.
            close(pair[1]);
            char byte;
            // read returns 0 (end of file) only once every copy of pair[1] is closed, so it shows
            // the daemon no longer holds the end it was sent.
            EXPECT_EQ(read(pair[0], &byte, 1), 0);
            close(pair[0]);
        }
    }
    EXPECT_TRUE(quiet(tapped));
}

TEST_F(DaemonObservers, AClientWrittenFromTheEarlierPageSeesNothingNew) {
    Daemon daemon;
    // HELLO empty, as before: no taps; it never watches.
    RawClient old(daemon.socket());
    // An empty HELLO announces no features, so this connection takes no taps.
    ASSERT_EQ(old.request(HELLO, ""), ipc::OK);
    ASSERT_EQ(old.registerName("old", 1), ipc::OK);
    RawClient watcher(daemon.socket());
    ASSERT_EQ(watcher.request(WATCH, ""), ipc::OK);
    RawClient other(daemon.socket());
    ASSERT_EQ(other.registerName("coming", 1), ipc::OK);
    ASSERT_EQ(other.unregisterName("coming"), ipc::OK);
    // old did not announce taps, so a MONITOR of its node is refused with -EOPNOTSUPP.
    EXPECT_EQ(monitor(daemon, nodeOf(other, "old"), 64), -EOPNOTSUPP);
    // Its next reply is the first frame it reads, and nothing follows.
    EXPECT_EQ(old.lookup("old"), ipc::OK);
    EXPECT_TRUE(quiet(old));
    // A HELLO longer than the features is answered as before.
    EXPECT_EQ(old.request(HELLO, std::string(12, '\0')), ipc::OK);
}

}  // namespace
}  // namespace ipctest
