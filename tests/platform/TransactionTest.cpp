// Transactions between processes: replies, failures and their timing, size
// limits, concurrency on the service side, caller identity and fd hygiene.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "Caller.h"
#include "PlatformSupport.h"
#include "RawService.h"
#include "Testing.h"

namespace ipctest {
namespace {

using Transactions = PlatformTest;

// The status is reported through the out-parameter; when the query fails, the tests expect an
// empty descriptor back.
String16 queryDescriptor(const sp<IBinder>& service, ipc::status_t* status) {
    Parcel data, reply;
    *status = service->sendTransaction(IBinder::INTERFACE_QUERY_CODE, data, &reply);
    return reply.readString16();
}

// The service runs in another process, so each call crosses the connection.
TEST_F(Transactions, ReplyCarriesTheServiceAnswer) {
    Forked service = startService({"echo"});
    sp<IBinder> echo = lookup("echo");
    ASSERT_TRUE(echo != nullptr);
    // A null localBinder means the service handed back is a proxy, not an object in this process.
    EXPECT_TRUE(echo->localBinder() == nullptr);

    Parcel data, reply;
    data.writeInterfaceToken(String16("test.IService"));
    data.writeInt32(7);
    data.writeString16(String16("hi"));
    ASSERT_EQ(OK, echo->sendTransaction(ECHO, data, &reply));
    // The echo must return the interface token, the int and the string byte for byte.
    EXPECT_EQ(bytesOf(data), bytesOf(reply));

    // Empty in both directions.
    Parcel empty;
    // The reply from the first echo is reused, so a size of 0 also shows it was cleared.
    ASSERT_EQ(OK, echo->sendTransaction(ECHO, empty, &reply));
    EXPECT_EQ(0u, reply.dataSize());

    // A handler's error comes back as the status, with nothing in the reply.
    reply.writeInt32(1);
    // The reply was given an int32 first, so the size of 0 checked next shows that the failed call
    // cleared it.
    EXPECT_EQ(-EBADMSG, echo->sendTransaction(999, data, &reply));
    EXPECT_EQ(0u, reply.dataSize());

    ipc::status_t status;
    EXPECT_EQ(String16("test.IService"), queryDescriptor(echo, &status));
    EXPECT_EQ(OK, status);

    // Proxies of one process share one connection, and each one works.
    Parcel none, countsOne, countsTwo;
    // Proxies that share a connection give both FD_CHECK calls the same service-side count.
    ASSERT_EQ(OK, echo->sendTransaction(FD_CHECK, none, &countsOne));
    sp<IBinder> again = lookup("echo");
    ASSERT_TRUE(again != nullptr);
    ASSERT_EQ(OK, again->sendTransaction(FD_CHECK, none, &countsTwo));
    EXPECT_EQ(countsOne.readInt32(), countsTwo.readInt32());
    // Dropping the first proxy must not close the connection the second one still uses.
    echo = nullptr;
    ASSERT_EQ(OK, again->sendTransaction(ECHO, data, &reply));
    EXPECT_EQ(bytesOf(data), bytesOf(reply));
}

TEST_F(Transactions, HandlersCanCallServicesThemselves) {
    Forked echo = startService({"echo"});
    Forked relay = startService({"relay"});
    sp<IBinder> service = lookup("relay");
    ASSERT_TRUE(service != nullptr);
    // Through another process, then back into the relay's own process.
    for (const char* target : {"echo", "relay", "echo"}) {
        Parcel data, reply;
        data.writeString16(String16(target));
        data.writeInt32(31);
        ASSERT_EQ(OK, service->sendTransaction(RELAY, data, &reply)) << target;
        EXPECT_EQ(31, reply.readInt32()) << target;
    }
    Parcel data, reply;
    data.writeString16(String16("absent"));
    // The relay passes on the -ENOENT it got from its lookup of the absent name.
    EXPECT_EQ(-ENOENT, service->sendTransaction(RELAY, data, &reply));
}

TEST_F(Transactions, ForkedChildCannotUseItsParentsConnection) {
    Forked service = startService({"echo"});
    sp<IBinder> echo = lookup("echo");
    ASSERT_TRUE(echo != nullptr);
    Parcel data, reply;
    data.writeInt32(8);
    ASSERT_EQ(OK, echo->sendTransaction(ECHO, data, &reply));

    // The child reports its two statuses through the pipe, in order.
    Pipe result;
    Forked child([&]() -> int {
        Parcel childReply;
        // The proxy inherited through fork must fail with -EPIPE rather than write into the
        // parent's connection.
        result.send(echo->sendTransaction(SLEEP, data, &childReply));
        // A look-up of its own makes a connection of its own.
        sp<ipc::ServiceManager> sm = ipc::defaultServiceManager();
        sp<IBinder> own = sm ? sm->lookupService(String16("echo")) : nullptr;
        // -ENOENT stands for a failed lookup, so that case shows up as a failed EXPECT_EQ(OK)
        // rather than a crash.
        result.send(own ? own->sendTransaction(ECHO, data, &childReply) : -ENOENT);
        return 0;
    });
    int64_t status = 0;
    ASSERT_TRUE(result.receive(&status));
    EXPECT_EQ(-EPIPE, status);
    ASSERT_TRUE(result.receive(&status));
    EXPECT_EQ(OK, status);
    // Nothing the child did reached the parent's stream.
    ASSERT_EQ(OK, echo->sendTransaction(ECHO, data, &reply));
    EXPECT_EQ(bytesOf(data), bytesOf(reply));
}

TEST_F(Transactions, QueryIsAnsweredWithAnEmptyDescriptor) {
    // The service registers an empty descriptor.
    Forked service = startService({"blank"}, "");
    sp<IBinder> blank = lookup("blank");
    ASSERT_TRUE(blank != nullptr);
    Parcel data, reply;
    // The payload is ignored: the query is answered from the descriptor alone.
    data.writeInt32(12345);  // whatever the payload holds
    ASSERT_EQ(OK, blank->sendTransaction(IBinder::INTERFACE_QUERY_CODE, data, &reply));
    std::optional<String16> descriptor;
    // The nullable read tells a null string apart from an empty one, and here the value must be
    // present and empty.
    ASSERT_EQ(OK, reply.readNullableString16(&descriptor));
    ASSERT_TRUE(descriptor.has_value());
    EXPECT_TRUE(descriptor->empty());
    // The string is the whole reply; nothing follows it.
    EXPECT_EQ(reply.dataSize(), reply.dataPosition());
}

TEST_F(Transactions, UnansweredCallTimesOutAndTheProxyRecovers) {
    // The call limit is 300 ms, while the handler sleeps 800 ms, so the call must time out between
    // 290 ms and 1 s.
    setenv("IPCD_TIMEOUT_MS", "300", 1);
    usePath(daemon_->socket());
    Pipe entered;
    Forked service = startService({"slow"}, STANDIN_DESCRIPTOR, &entered);
    sp<IBinder> slow = lookup("slow");
    ASSERT_TRUE(slow != nullptr);

    Parcel data, reply;
    data.writeInt32(800);
    auto start = Clock::now();
    EXPECT_EQ(-ETIMEDOUT, slow->sendTransaction(SLEEP, data, &reply));
    EXPECT_GE(elapsedMs(start), 290);
    EXPECT_LT(elapsedMs(start), 1000);

    // The late answer must not be taken for the next call's.
    Parcel echoData, echoReply;
    echoData.writeInt32(77);
    // The echo sent right after the timeout must get its own reply, not the sleep's.
    ASSERT_EQ(OK, slow->sendTransaction(ECHO, echoData, &echoReply));
    EXPECT_EQ(bytesOf(echoData), bytesOf(echoReply));
    // 300 ms plus 600 ms is past the 800 ms sleep, so the late reply has arrived by now; the next
    // echo must still get the echo.
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(OK, slow->sendTransaction(ECHO, echoData, &echoReply));
    EXPECT_EQ(bytesOf(echoData), bytesOf(echoReply));
}

TEST_F(Transactions, InterfaceQueryGivesUpAfterOneSecond) {
    // The MUTE service never answers, so only the query's own limit can end the call.
    Forked mute = startRawService(daemon_->socket(), {{"mute", MUTE}});
    sp<IBinder> service = lookup("mute");
    ASSERT_TRUE(service != nullptr);
    auto start = Clock::now();
    ipc::status_t status;
    // The query gives up after about one second, not after the general call timeout.
    EXPECT_TRUE(queryDescriptor(service, &status).empty());
    EXPECT_EQ(-ETIMEDOUT, status);
    EXPECT_GE(elapsedMs(start), 990);
    EXPECT_LT(elapsedMs(start), 2000);
}

TEST_F(Transactions, MalformedRepliesAreRejected) {
    Forked raw = startRawService(daemon_->socket(), {{"raw", RIGHT}});
    sp<IBinder> service = lookup("raw");
    ASSERT_TRUE(service != nullptr);
    Parcel data, reply;
    data.writeInt32(1);
    // Each fault must be caught when the reply is read, in well under the one-second limit.
    for (RawReply fault : {WRONG_SERIAL, OVERSIZED, FD_IN_REPLY}) {
        SCOPED_TRACE(fault);
        auto start = Clock::now();
        EXPECT_EQ(-EPROTO, service->sendTransaction(fault, data, &reply));
        EXPECT_LT(elapsedMs(start), 1000);
        // Each call gets a fresh connection after the fault.
        EXPECT_EQ(-EPROTO, service->sendTransaction(fault, data, &reply));
    }
}

TEST_F(Transactions, RepliesInPiecesAreWaitedForWithinTheTimeout) {
    // Longer than the interface query's own limit, so both are seen.
    setenv("IPCD_TIMEOUT_MS", "1500", 1);
    // The connection made after this uses the 1500 ms call limit.
    usePath(daemon_->socket());
    Forked trickle = startRawService(daemon_->socket(), {{"trickle", MUTE}});
    Forked stalled = startRawService(daemon_->socket(), {{"stalled", MUTE}});

    // Header and payload arrive in pieces: the reply is whole.
    sp<IBinder> slow = lookup("trickle");
    ASSERT_TRUE(slow != nullptr);
    // 70000 bytes is more than a 64 KiB first read; i*13+1 makes misplaced pieces visible.
    std::vector<uint8_t> bytes(70'000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 13 + 1);
    Parcel data, reply;
    ASSERT_EQ(OK, data.setData(bytes.data(), bytes.size()));
    ASSERT_EQ(OK, slow->sendTransaction(PIECES, data, &reply));
    EXPECT_EQ(bytes, bytesOf(reply));
    // The query that follows on the same connection keeps its own, shorter limit.
    auto start = Clock::now();
    ipc::status_t status;
    EXPECT_TRUE(queryDescriptor(slow, &status).empty());
    EXPECT_EQ(-ETIMEDOUT, status);
    EXPECT_GE(elapsedMs(start), 990);
    // The upper bound of 1400 ms shows the query used its own one-second limit, not the 1500 ms
    // one.
    EXPECT_LT(elapsedMs(start), 1400);

    // A reply that stops halfway times out like one that never starts.
    sp<IBinder> stuck = lookup("stalled");
    ASSERT_TRUE(stuck != nullptr);
    start = Clock::now();
    // The half-sent reply is given the full 1500 ms, then fails as a timeout.
    EXPECT_EQ(-ETIMEDOUT, stuck->sendTransaction(STALLED, data, &reply));
    EXPECT_GE(elapsedMs(start), 1490);
    EXPECT_LT(elapsedMs(start), 2000);
    // Nothing from the partial reply is left in the parcel.
    EXPECT_EQ(0u, reply.dataSize());
}

TEST_F(Transactions, LongerCallAfterAShortQueryIsNotCutShort) {
    Forked service = startService({"sleepy"});
    sp<IBinder> sleepy = lookup("sleepy");
    ASSERT_TRUE(sleepy != nullptr);
    ipc::status_t status;
    // The query runs first, so the next call is the one that could inherit its one-second limit.
    EXPECT_EQ(String16(STANDIN_DESCRIPTOR), queryDescriptor(sleepy, &status));
    ASSERT_EQ(OK, status);
    // Past the query's one second, within the call's ten.
    Parcel data, reply;
    data.writeInt32(1200);
    // 1200 ms is past the query's one second; the call must wait it out and succeed.
    ASSERT_EQ(OK, sleepy->sendTransaction(SLEEP, data, &reply));
    EXPECT_EQ(1200, reply.readInt32());
}

TEST_F(Transactions, ServiceKilledDuringCallFailsAtOnce) {
    // The service sends the time of its death through the pipe.
    Pipe died;
    Forked service = startService({"doomed"}, STANDIN_DESCRIPTOR, &died);
    sp<IBinder> doomed = lookup("doomed");
    ASSERT_TRUE(doomed != nullptr);
    Parcel data, reply;
    // The call fails with -EPIPE once the connection closes, not when the timeout runs out.
    EXPECT_EQ(-EPIPE, doomed->sendTransaction(DIE, data, &reply));
    int64_t returned = monotonicMs();
    int64_t killed = 0;
    ASSERT_TRUE(died.receive(&killed));
    // Both times are compared on the clock monotonicMs reads; the call must fail within 100 ms of
    // the death.
    EXPECT_LT(returned - killed, 100);
    // And every later call on the dead proxy fails the same way.
    EXPECT_EQ(-EPIPE, doomed->sendTransaction(ECHO, data, &reply));
}

TEST_F(Transactions, ParcelsAreLimitedToOneMebibyteBothWays) {
    Forked service = startService({"echo"});
    sp<IBinder> echo = lookup("echo");
    ASSERT_TRUE(echo != nullptr);

    // Exactly Parcel::MAX_SIZE must pass both ways; i*131 gives a pattern that does not repeat
    // every 256 bytes, unlike a plain index.
    std::vector<uint8_t> full(Parcel::MAX_SIZE);
    for (size_t i = 0; i < full.size(); ++i) full[i] = uint8_t(i * 131);
    Parcel data, reply;
    ASSERT_EQ(OK, data.setData(full.data(), full.size()));
    ASSERT_EQ(OK, echo->sendTransaction(ECHO, data, &reply));
    EXPECT_EQ(full, bytesOf(reply));

    // A data parcel whose write overflowed is not sent.
    Parcel over;
    ASSERT_EQ(OK, over.setData(full.data(), full.size()));
    // One int32 more than MAX_SIZE fails to write, and the parcel is then refused with -EMSGSIZE
    // before it is sent.
    EXPECT_NE(OK, over.writeInt32(1));
    EXPECT_EQ(-EMSGSIZE, echo->sendTransaction(ECHO, over, &reply));

    // A reply that overflowed comes back as a status, and the connection lives on.
    EXPECT_EQ(-EMSGSIZE, echo->sendTransaction(BIG_REPLY, data, &reply));
    // The failed reply leaves no partial data.
    EXPECT_EQ(0u, reply.dataSize());
    Parcel small;
    small.writeInt32(5);
    ASSERT_EQ(OK, echo->sendTransaction(ECHO, small, &reply));
    EXPECT_EQ(bytesOf(small), bytesOf(reply));

    // A live reference cannot leave the process.
    Parcel withReference;
    // A parcel that holds a live binder reference is refused with -EINVAL.
    withReference.writeStrongBinder(echo);
    EXPECT_EQ(-EINVAL, echo->sendTransaction(ECHO, withReference, &reply));
}

TEST_F(Transactions, ParcelsOfEverySizeArriveWholeBothWays) {
    Forked service = startService({"echo"});
    sp<IBinder> echo = lookup("echo");
    ASSERT_TRUE(echo != nullptr);
    // Around the 64 KiB first read of either side (a TRANSACT carries 24
    // bytes before the parcel, a reply 16), and up to the limit. Big and
    // small alternate on one connection, into one reused reply parcel.
    constexpr size_t K64 = 64 * 1024;
    // With the headers named above, K64-24 plus the 24-byte TRANSACT header fills exactly 65536
    // bytes, and K64-16 plus the 16-byte reply header does the same; each size also has a
    // neighbour one byte either side.
    const size_t sizes[] = {0,
                            1,
                            4,
                            K64 - 25,
                            K64 - 24,
                            K64 - 23,
                            K64 - 17,
                            K64 - 16,
                            K64 - 15,
                            K64 - 1,
                            K64,
                            K64 + 1,
                            3,
                            2 * K64 + 3,
                            Parcel::MAX_SIZE - 1,
                            7,
                            Parcel::MAX_SIZE,
                            0,
                            Parcel::MAX_SIZE};
    Parcel reply;
    for (size_t round = 0; round < std::size(sizes); ++round) {
        const size_t size = sizes[round];
        std::vector<uint8_t> bytes(size);
        // Adding the round makes the repeated sizes, 0 and MAX_SIZE, carry different bytes, so a
        // stale reply cannot pass.
        for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 31 + round);
        Parcel data;
        ASSERT_EQ(OK, data.setData(bytes.data(), size));
        ASSERT_EQ(OK, echo->sendTransaction(ECHO, data, &reply)) << size;
        ASSERT_EQ(bytes, bytesOf(reply)) << size;
        // Each reply starts ready to read from its first byte.
        EXPECT_EQ(0u, reply.dataPosition());
    }
    // A caller that wants no reply still leaves the stream in step.
    std::vector<uint8_t> big(Parcel::MAX_SIZE, 0xA5);
    Parcel data;
    ASSERT_EQ(OK, data.setData(big.data(), big.size()));
    // With a null reply the answer must still be read and thrown away, or the next call would read
    // it as its own.
    EXPECT_EQ(OK, echo->sendTransaction(ECHO, data, nullptr));
    Parcel small;
    small.writeInt32(99);
    ASSERT_EQ(OK, echo->sendTransaction(ECHO, small, &reply));
    EXPECT_EQ(bytesOf(small), bytesOf(reply));
}

TEST_F(Transactions, BusyHandlerDelaysOnlyItsOwnClient) {
    Pipe entered;
    Forked service = startService({"shared"}, STANDIN_DESCRIPTOR, &entered);
    // Another client process holds the handler for a second.
    Forked busyClient([&]() -> int {
        // Resetting drops the connection inherited through fork, which would fail with -EPIPE, so
        // the child makes its own.
        ipc::transport::resetForTesting();
        sp<ipc::ServiceManager> sm = ipc::defaultServiceManager();
        sp<IBinder> shared = sm ? sm->lookupService(String16("shared")) : nullptr;
        Parcel data, reply;
        data.writeInt32(1000);
        return shared && shared->sendTransaction(SLEEP, data, &reply) == OK ? 0 : 1;
    });
    int64_t sleeping = 0;
    // Waits until the handler is inside its one-second sleep before the parent calls.
    ASSERT_TRUE(entered.receive(&sleeping));

    sp<IBinder> shared = lookup("shared");
    ASSERT_TRUE(shared != nullptr);
    auto start = Clock::now();
    ipc::status_t status;
    EXPECT_EQ(String16(STANDIN_DESCRIPTOR), queryDescriptor(shared, &status));
    EXPECT_EQ(OK, status);
    Parcel data, reply;
    data.writeInt32(3);
    EXPECT_EQ(OK, shared->sendTransaction(ECHO, data, &reply));
    // Well under the one-second sleep: the other client's busy handler must not hold up this one.
    EXPECT_LT(elapsedMs(start), 500);
    EXPECT_EQ(0, busyClient.wait());
}

TEST_F(Transactions, HandlerSeesTheCallingProcess) {
    Forked service = startService({"who"});
    Pipe seen;
    Forked caller([&]() -> int {
        ipc::transport::resetForTesting();
        sp<ipc::ServiceManager> sm = ipc::defaultServiceManager();
        sp<IBinder> who = sm ? sm->lookupService(String16("who")) : nullptr;
        Parcel data, reply;
        if (!who || who->sendTransaction(WHO, data, &reply) != OK) return 1;
        // pid first, then uid, in the order the handler wrote them.
        seen.send(reply.readInt32());
        seen.send(reply.readInt32());
        return 0;
    });
    int64_t pid = 0, uid = -1;
    ASSERT_TRUE(seen.receive(&pid) && seen.receive(&uid));
    // The pid is that of the forked child making the call, not the parent.
    EXPECT_EQ(caller.pid(), pid);
    EXPECT_EQ(int64_t(getuid()), uid);
    EXPECT_EQ(0, caller.wait());

    // Outside a remote transaction: this process itself.
    ipc::Caller self = ipc::currentCaller();
    // With no remote caller, the test process itself is reported.
    EXPECT_EQ(getpid(), self.pid);
    EXPECT_EQ(getuid(), self.uid);
}

TEST_F(Transactions, ClientsKeepOneConnectionPerServiceProcess) {
    // A listing visits processes in turn: each switch used to close the
    // connection to one process and open another.
    Forked a = startService({"p-a1", "p-a2"});
    Forked b = startService({"p-b1", "p-b2"});
    Forked c = startService({"p-c1", "p-c2"});
    // The first lookup opens the daemon connection, so the baseline count includes it.
    ASSERT_TRUE(lookup("p-a1") != nullptr);
    // The baseline is taken before any service connection exists.
    const int before = openFdCount();
    Parcel data;
    data.writeInt32(3);
    for (int round = 0; round < 3; ++round) {
        for (const char* name : {"p-a1", "p-b1", "p-c1", "p-a2", "p-b2", "p-c2"}) {
            sp<IBinder> service = lookup(name);
            ASSERT_TRUE(service != nullptr);
            Parcel reply;
            ASSERT_EQ(OK, service->sendTransaction(ECHO, data, &reply));
        }
        // Three service processes give three connections, however the six names alternate between
        // them.
        EXPECT_EQ(before + 3, openFdCount()) << "round " << round;
    }
}

TEST_F(Transactions, ManyLookupsAndCallsLeakNoFds) {
    // Alternating between two processes, each keeps its one connection.
    Forked first = startService({"counted-a"});
    Forked second = startService({"counted-b"});
    // The first int32 of the FD_CHECK reply is the service's fd count.
    auto serviceFds = [&](const char* name) {
        sp<IBinder> counted = lookup(name);
        Parcel data, reply;
        EXPECT_EQ(OK, counted->sendTransaction(FD_CHECK, data, &reply));
        return reply.readInt32();
    };
    int32_t serviceBefore = serviceFds("counted-a");
    // Both connections exist before the baseline, so the loop should open none.
    serviceFds("counted-b");
    int before = openFdCount();

    Parcel data;
    data.writeInt32(9);
    for (int i = 0; i < 1000; ++i) {
        // Odd rounds go to counted-b and even rounds to counted-a, switching process on every
        // call.
        sp<IBinder> counted = lookup(i % 2 ? "counted-b" : "counted-a");
        ASSERT_TRUE(counted != nullptr);
        Parcel reply;
        ASSERT_EQ(OK, counted->sendTransaction(ECHO, data, &reply));
    }
    // A thousand switches leave the client's fd count unchanged.
    EXPECT_EQ(before, openFdCount());
    // Connection threads close their ends as they see each client go.
    int32_t serviceAfter = 0;
    // The lambda stores each reading, so serviceAfter holds the last one even when the wait times
    // out.
    eventually([&] { return (serviceAfter = serviceFds("counted-a")) == serviceBefore; }, 3s);
    EXPECT_EQ(serviceBefore, serviceAfter);
}

TEST_F(Transactions, PlatformFdsAreNotInherited) {
    Forked service = startService({"fds"});
    std::vector<int> before = openFds();
    sp<IBinder> fds = lookup("fds");
    ASSERT_TRUE(fds != nullptr);
    Parcel data, reply;
    ASSERT_EQ(OK, fds->sendTransaction(FD_CHECK, data, &reply));
    // The first int32, the count, is skipped; the second is the number of service-side fds without
    // FD_CLOEXEC.
    reply.readInt32();
    EXPECT_EQ(0, reply.readInt32()) << "service-side fds without FD_CLOEXEC";

    std::vector<int> after = openFds();
    std::string opened;
    for (int fd : after) {
        // Collects the fds this process opened for the lookup and the call.
        if (!std::binary_search(before.begin(), before.end(), fd)) {
            opened += " " + std::to_string(fd);
        }
    }
    ASSERT_FALSE(opened.empty()) << "the daemon and service connections";
    // The shell checks each of those fd numbers in its own /proc entry; the trailing ":" makes it
    // exit with 0 even when the last test fails, so only its output matters.
    RunResult shell = run(
        {"/bin/sh", "-c", "for f in" + opened + "; do [ -e /proc/$$/fd/$f ] && echo $f; done; :"});
    EXPECT_EQ(0, shell.exitStatus);
    EXPECT_EQ("", shell.out) << "inherited across exec";
}

}  // namespace
}  // namespace ipctest
