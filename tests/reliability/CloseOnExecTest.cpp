// Every fd the platform opens is close-on-exec. A process that holds a
// daemon connection, a connection to another service and a connection a
// client made to the service it serves runs a program, and that program
// holds none of them; ipcd and ipcd-demo, with clients connected, hold no
// fd without the flag.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "ReliabilitySupport.h"
#include "TestSupport.h"
#include "Testing.h"

namespace ipctest {
namespace {

constexpr uint32_t INSPECT = 1;

// What an fd refers to ("socket:[1234]"), which is the same in every process.
std::string target(pid_t pid, int fd) {
    char buffer[256] = {};
    std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t length = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    return length > 0 ? std::string(buffer, size_t(length)) : "";
}

std::string program(pid_t pid) {
    char buffer[256] = {};
    std::string path = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t length = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    return length > 0 ? std::string(buffer, size_t(length)) : "";
}

std::set<std::string> targets(pid_t pid) {
    std::set<std::string> found;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        found.insert(target(pid, atoi(entry.path().filename().c_str())));
    }
    return found;
}

// Answers INSPECT from inside a transaction, while every kind of platform
// connection is open: runs a program and reports which of the fds opened
// since `before` it holds. Reply: int32 platform fds, int32 inherited, then
// the inherited ones' targets as a String16.
class Inspector : public ipc::LocalBinder {
  public:
    explicit Inspector(std::vector<int> before)
        : LocalBinder(String16("rel.IInspector")), before_(std::move(before)) {}

  protected:
    status_t onTransaction(uint32_t code, const Parcel&, Parcel* reply, uint32_t) override {
        if (code != INSPECT) return -EBADMSG;
        std::vector<std::string> opened;
        for (int fd : openFds()) {
            if (!std::binary_search(before_.begin(), before_.end(), fd)) {
                opened.push_back(target(getpid(), fd));
            }
        }
        Child child({"/bin/sleep", "10"});
        // Once the program runs, its fd table is what exec left.
        bool execed =
            eventually([&] { return program(child.pid()).find("sleep") != std::string::npos; });
        std::set<std::string> held = targets(child.pid());
        child.stop(SIGKILL);
        std::string inherited;
        int count = 0;
        for (const std::string& name : opened) {
            if (held.count(name)) {
                ++count;
                inherited += name + " ";
            }
        }
        if (!execed) return -ETIMEDOUT;
        reply->writeInt32(int32_t(opened.size()));
        reply->writeInt32(count);
        return reply->writeString16(String16(inherited.c_str()));
    }

  private:
    const std::vector<int> before_;
};

using CloseOnExec = PlatformTest;

TEST_F(CloseOnExec, AProgramRunByAPlatformProcessInheritsNoneOfItsFds) {
    Forked other = startService({"other"});
    Pipe ready;
    Forked inspector([&]() -> int {
        std::vector<int> before = openFds();
        ipc::transport::resetForTesting();
        sp<ipc::ServiceManager> sm = ipc::defaultServiceManager();
        sp<IBinder> remote = sm ? sm->lookupService(String16("other")) : nullptr;
        Parcel data, reply;
        data.writeInt32(1);
        if (!remote || remote->sendTransaction(ECHO, data, &reply) != OK) return 1;
        status_t status =
            sm->registerService(String16("inspector"), sp<Inspector>::make(std::move(before)));
        ready.send(status);
        if (status != OK) return 2;
        ipc::serveForever();
        return 0;
    });
    int64_t status = -1;
    ASSERT_TRUE(ready.receive(&status));
    ASSERT_EQ(OK, status);

    sp<IBinder> service = lookup("inspector");
    ASSERT_TRUE(service != nullptr);
    Parcel data, reply;
    ASSERT_EQ(OK, service->sendTransaction(INSPECT, data, &reply));
    int32_t opened = reply.readInt32();
    int32_t inherited = reply.readInt32();
    // The daemon connection, the one to "other" and the one we made.
    EXPECT_GE(opened, 3);
    EXPECT_EQ(0, inherited) << reply.readString16().toUtf8();
    figure("close-on-exec", std::to_string(opened) + " platform fds in a serving client process, " +
                                std::to_string(inherited) + " inherited across exec");
}

// Starts a program with nothing open but 0, 1 and 2 (stderr to logPath), so
// that every other fd it holds is one it opened itself.
Child startClean(const std::vector<std::string>& argv, const std::string& socketPath,
                 const std::string& logPath) {
    return Child(argv, {.env = {{"IPCD_SOCKET", socketPath}, {"NOTIFY_SOCKET", ""}},
                        .stderrPath = logPath,
                        .onlyStdio = true});
}

TEST_F(CloseOnExec, DaemonAndDemoHoldNoInheritableFd) {
    TempDir dir;
    const std::string socket = dir.file("ipcd.sock");
    Child daemon = startClean({kIpcdPath, "--socket", socket}, socket, dir.file("ipcd.log"));
    ASSERT_TRUE(waitForSocket(socket));
    Child demo = startClean({kDemoPath}, socket, dir.file("demo.log"));
    usePath(socket);
    ASSERT_TRUE(eventually([&] { return lookup(kDemoNames.back()) != nullptr; }));
    // Connections in every direction: a client to the demo, through ipcd.
    sp<IBinder> echo = lookup("echo");
    ASSERT_TRUE(echo != nullptr);
    Parcel data, reply;
    data.writeInt32(3);
    ASSERT_EQ(OK, echo->sendTransaction(1, data, &reply));
    for (pid_t pid : {daemon.pid(), demo.pid()}) {
        EXPECT_GT(openFdCount(pid), 4) << pid;
        std::vector<std::string> found = inheritableFds(pid);
        std::string list;
        for (const std::string& fd : found) list += fd + "; ";
        EXPECT_TRUE(found.empty()) << "pid " << pid << ": " << list;
    }
}

}  // namespace
}  // namespace ipctest
