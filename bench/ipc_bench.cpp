// The platform's side of the benchmark. Every mode finds ipcd through
// IPCD_SOCKET, as the clients do.
//
//   ipc_bench rtt SIZE ITERS SERVICE     round trip of a SIZE-byte parcel on an open connection
//   ipc_bench stream SIZE ITERS SERVICE  a SIZE-byte parcel echoed: parcel MiB per second
//   ipc_bench lookups CLIENTS MILLIS NAME  look-ups per second, one process per client
//   ipc_bench serve PREFIX COUNT DESCRIPTOR [FIRST STRIDE]
//                                        registers PREFIX000.. and serves them; with
//                                        FIRST and STRIDE, PREFIX and five digits:
//                                        FIRST, FIRST+STRIDE, ... (names spread over
//                                        processes as on a real system)
//   ipc_bench hold COUNT PREFIX          COUNT daemon connections, each registering one name
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "LocalBinder.h"
#include "Parcel.h"
#include "Protocol.h"
#include "ServiceManager.h"

namespace {

using namespace ipc;

constexpr long MAX_ITERS = 100000000;
constexpr long MAX_CLIENTS = 64;
constexpr long MAX_MILLIS = 600000;
constexpr long MAX_NAMES = 100000;
// Names one process may hold (ipcd's limit per connection).
constexpr long MAX_SERVED = 4096;
constexpr uint32_t ECHO_CODE = 1;
// Round trips per timed batch in rtt mode; the figure is the median batch.
constexpr long BATCHES = 20;
// How long hold waits for ipcd to answer all its registrations.
constexpr int HOLD_REPLY_TIMEOUT_MS = 30000;

sp<IBinder> findService(const char* name) {
    sp<ServiceManager> manager = defaultServiceManager();
    if (!manager) {
        fprintf(stderr, "ipc_bench: no service manager (is IPCD_SOCKET right?)\n");
        exit(1);
    }
    sp<IBinder> service = manager->lookupService(String16(name));
    if (!service) {
        fprintf(stderr, "ipc_bench: service %s is not registered\n", name);
        exit(1);
    }
    return service;
}

void fillParcel(Parcel& data, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 7);
    if (data.setData(bytes.data(), size) != OK) bench::fail("setData", EMSGSIZE);
}

void echoOnce(IBinder& service, const Parcel& data, Parcel& reply) {
    status_t status = service.sendTransaction(ECHO_CODE, data, &reply);
    if (status != OK) {
        fprintf(stderr, "ipc_bench: echo failed: %s\n", statusToString(status));
        exit(1);
    }
    if (reply.dataSize() != data.dataSize()) bench::fail("echo reply size", EPROTO);
}

int runRtt(size_t size, long iters, const char* name) {
    sp<IBinder> service = findService(name);
    Parcel data;
    Parcel reply;
    fillParcel(data, size);
    long perBatch = std::max(1L, iters / BATCHES);
    for (long i = 0; i < perBatch; i++) echoOnce(*service, data, reply);  // warm-up
    std::vector<double> batches;
    for (long b = 0; b < BATCHES; b++) {
        uint64_t start = bench::nowNs();
        for (long i = 0; i < perBatch; i++) echoOnce(*service, data, reply);
        batches.push_back(static_cast<double>(bench::nowNs() - start) /
                          static_cast<double>(perBatch));
    }
    if (memcmp(reply.data(), data.data(), size) != 0) bench::fail("echo reply bytes", EPROTO);
    printf("rtt_ns %.1f\n", bench::median(batches));
    return 0;
}

int runStream(size_t size, long iters, const char* name) {
    sp<IBinder> service = findService(name);
    Parcel data;
    Parcel reply;
    fillParcel(data, size);
    echoOnce(*service, data, reply);  // warm-up
    std::vector<double> samples;
    for (long i = 0; i < iters; i++) {
        uint64_t start = bench::nowNs();
        echoOnce(*service, data, reply);
        samples.push_back(static_cast<double>(bench::nowNs() - start));
    }
    if (memcmp(reply.data(), data.data(), size) != 0) bench::fail("echo reply bytes", EPROTO);
    printf("stream_mibs %.1f\n",
           static_cast<double>(size) / (1 << 20) / (bench::median(samples) / 1e9));
    return 0;
}

// Each client is its own process (a process has one daemon connection).
// They connect, report ready, start together when the parent writes to the
// go pipe, and each reports its count and elapsed time.
int runLookups(long clients, long millis, const char* name) {
    int ready[2];
    int go[2];
    int results[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(results) != 0) bench::fail("pipe", errno);
    std::vector<pid_t> children;
    for (long c = 0; c < clients; c++) {
        pid_t pid = fork();
        if (pid < 0) bench::fail("fork", errno);
        if (pid == 0) {
            sp<ServiceManager> manager = defaultServiceManager();
            if (!manager) _exit(1);
            String16 wanted(name);
            if (!manager->lookupService(wanted)) _exit(1);
            char byte = 'r';
            if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(1);
            uint64_t start = bench::nowNs();
            uint64_t deadline = start + static_cast<uint64_t>(millis) * 1000000u;
            uint64_t count = 0;
            uint64_t now = start;
            while (now < deadline) {
                for (int i = 0; i < 16; i++) {
                    if (!manager->lookupService(wanted)) _exit(1);
                }
                count += 16;
                now = bench::nowNs();
            }
            double rate = static_cast<double>(count) / (static_cast<double>(now - start) / 1e9);
            if (write(results[1], &rate, sizeof rate) != sizeof rate) _exit(1);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (long c = 0; c < clients; c++) {
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1) bench::fail("a client could not look up", EIO);
    }
    std::vector<char> start(static_cast<size_t>(clients), 'g');
    if (write(go[1], start.data(), start.size()) != static_cast<ssize_t>(start.size())) {
        bench::fail("write", errno);
    }
    double total = 0;
    for (long c = 0; c < clients; c++) {
        double rate = 0;
        if (read(results[0], &rate, sizeof rate) != sizeof rate)
            bench::fail("a client failed", EIO);
        total += rate;
    }
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    printf("lookups_per_s %.0f\n", total);
    return 0;
}

// Answers the interface query through the library and echoes everything else.
class BenchService : public LocalBinder {
  public:
    explicit BenchService(const char* descriptor) : LocalBinder(String16(descriptor)) {}

  protected:
    status_t onTransaction(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
        return reply->setData(data.data(), data.dataSize());
    }
};

// stride 0: PREFIX and three digits, 0 to count - 1.
int runServe(const char* prefix, long count, const char* descriptor, long first, long stride) {
    sp<ServiceManager> manager = defaultServiceManager();
    if (!manager) bench::fail("no service manager", ECONNREFUSED);
    for (long i = 0; i < count; i++) {
        char name[wire::MAX_NAME_BYTES + 1];
        if (stride == 0) {
            snprintf(name, sizeof name, "%s%03ld", prefix, i);
        } else {
            snprintf(name, sizeof name, "%s%05ld", prefix, first + i * stride);
        }
        status_t status =
            manager->registerService(String16(name), sp<BenchService>::make(descriptor));
        if (status != OK) {
            fprintf(stderr, "ipc_bench: register %s: %s\n", name, statusToString(status));
            return 1;
        }
    }
    bench::announceReady();
    return serveForever() == OK ? 0 : 1;
}

int connectDaemon() {
    const char* path = getenv("IPCD_SOCKET");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!path || strlen(path) >= sizeof address.sun_path) bench::fail("IPCD_SOCKET", EINVAL);
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        bench::fail(path, errno);
    }
    return fd;
}

// Raw daemon connections: the library keeps one per process, and this is
// about what ipcd pays per connection.
int runHold(long count, const char* prefix) {
    bench::raiseFdLimit(static_cast<rlim_t>(count) + 64);
    std::vector<int> fds;
    for (long i = 0; i < count; i++) {
        int fd = connectDaemon();
        char name[wire::MAX_NAME_BYTES + 1];
        int length = snprintf(name, sizeof name, "%s%04ld", prefix, i);
        std::vector<uint8_t> payload =
            wire::encodeRegister(1, std::string_view(name, size_t(length)));
        iovec piece{payload.data(), payload.size()};
        wire::Header header{};
        header.kind = wire::REGISTER;
        header.serial = 1;
        header.size = static_cast<uint32_t>(payload.size());
        if (wire::sendFrame(fd, header, &piece, 1) != OK) bench::fail("register", EPIPE);
        fds.push_back(fd);
    }
    for (int fd : fds) {
        wire::FrameReader reader(wire::MAX_DAEMON_REPLY);
        wire::Header header{};
        const uint8_t* payload = nullptr;
        while (reader.next(&header, &payload) != wire::FrameReader::Result::Frame) {
            pollfd waiting{fd, POLLIN, 0};
            if (poll(&waiting, 1, HOLD_REPLY_TIMEOUT_MS) != 1 || reader.fill(fd) <= 0) {
                bench::fail("register reply", ETIMEDOUT);
            }
        }
        if (header.kind != wire::REPLY || header.arg != OK) {
            fprintf(stderr, "ipc_bench: register refused: %s\n", statusToString(header.arg));
            return 1;
        }
    }
    bench::announceReady();
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const char* mode = argc > 1 ? argv[1] : "";
    size_t maxParcel = Parcel::MAX_SIZE;
    if (strcmp(mode, "rtt") == 0 && argc == 5) {
        return runRtt(static_cast<size_t>(bench::parseCount(argv[2], "SIZE", 0, maxParcel)),
                      bench::parseCount(argv[3], "ITERS", 1, MAX_ITERS), argv[4]);
    }
    if (strcmp(mode, "stream") == 0 && argc == 5) {
        return runStream(static_cast<size_t>(bench::parseCount(argv[2], "SIZE", 1, maxParcel)),
                         bench::parseCount(argv[3], "ITERS", 1, MAX_ITERS), argv[4]);
    }
    if (strcmp(mode, "lookups") == 0 && argc == 5) {
        return runLookups(bench::parseCount(argv[2], "CLIENTS", 1, MAX_CLIENTS),
                          bench::parseCount(argv[3], "MILLIS", 1, MAX_MILLIS), argv[4]);
    }
    if (strcmp(mode, "serve") == 0 && argc == 5) {
        return runServe(argv[2], bench::parseCount(argv[3], "COUNT", 1, 999), argv[4], 0, 0);
    }
    if (strcmp(mode, "serve") == 0 && argc == 7) {
        return runServe(argv[2], bench::parseCount(argv[3], "COUNT", 1, MAX_SERVED), argv[4],
                        bench::parseCount(argv[5], "FIRST", 0, MAX_NAMES),
                        bench::parseCount(argv[6], "STRIDE", 1, MAX_NAMES));
    }
    if (strcmp(mode, "hold") == 0 && argc == 4) {
        return runHold(bench::parseCount(argv[2], "COUNT", 1, MAX_NAMES), argv[3]);
    }
    fprintf(stderr,
            "usage: ipc_bench rtt SIZE ITERS SERVICE | stream SIZE ITERS SERVICE"
            " | lookups CLIENTS MILLIS NAME | serve PREFIX COUNT DESCRIPTOR [FIRST STRIDE]"
            " | hold COUNT PREFIX\n");
    return 2;
}
