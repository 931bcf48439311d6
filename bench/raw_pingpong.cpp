// The floor the platform is measured against: frames of the same shape as
// the platform's (16-byte header, then the payload) over an AF_UNIX
// SOCK_STREAM socket, with nothing else in the way. One write per frame and
// as few reads as the kernel allows; the server answers straight from its
// receive buffer.
//
//   raw_pingpong serve PATH                 listen on PATH; a thread per client
//   raw_pingpong seq PATHS COUNT REQ RESP   COUNT round trips (PATHS: comma-separated)
//   raw_pingpong rtt REQ RESP ITERS         round trip, forked server on a socketpair
//   raw_pingpong stream SIZE ITERS          SIZE-byte payload echoed both ways
//
// REQ and RESP are whole frames in bytes, header included. The client asks for
// the reply's payload size in the header's arg field.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "BenchUtil.h"

namespace {

constexpr size_t HEADER_SIZE = 16;
// The platform's largest frame: header, handle and flags, a 1 MiB parcel.
constexpr size_t MAX_FRAME = HEADER_SIZE + 8 + (1u << 20);
constexpr long MAX_ITERS = 100000000;
constexpr int LISTEN_BACKLOG = 64;
// Round trips per timed batch in rtt mode; the figure is the median batch.
constexpr long BATCHES = 20;

struct Header {
    uint32_t size;
    uint16_t kind;
    uint16_t reserved;
    uint32_t serial;
    int32_t arg;
};
static_assert(sizeof(Header) == HEADER_SIZE);

// Room for the largest frame, left uninitialised: pages are only touched as
// frames fill them, so a connection that sends small frames stays small.
struct Buffer {
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[MAX_FRAME]};
    uint8_t* data() { return bytes.get(); }
    static constexpr size_t size() { return MAX_FRAME; }
};

void writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            bench::fail("write", errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Reads one frame into buffer (header at the front). Returns false at end of
// stream before a header. Both sides wait for an answer before sending
// again, so a read never takes bytes of the next frame.
bool readFrame(int fd, Buffer& buffer, Header* header) {
    size_t have = 0;
    size_t want = HEADER_SIZE;
    while (have < want) {
        ssize_t n = read(fd, buffer.data() + have, buffer.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            bench::fail("read", errno);
        }
        if (n == 0) {
            if (have == 0) return false;
            bench::fail("read", EPIPE);
        }
        have += static_cast<size_t>(n);
        if (want == HEADER_SIZE && have >= HEADER_SIZE) {
            memcpy(header, buffer.data(), HEADER_SIZE);
            if (header->size > MAX_FRAME - HEADER_SIZE) bench::fail("frame size", EMSGSIZE);
            want = HEADER_SIZE + header->size;
        }
    }
    return true;
}

// Answers each frame with a frame whose payload size the request's arg names,
// taken from the bytes it just received (no copy).
void serveConnection(int fd) {
    Buffer buffer;
    Header header{};
    while (readFrame(fd, buffer, &header)) {
        uint32_t replySize = static_cast<uint32_t>(header.arg);
        if (replySize > MAX_FRAME - HEADER_SIZE) bench::fail("reply size", EMSGSIZE);
        Header reply{replySize, 0x41, 0, header.serial, 0};
        memcpy(buffer.data(), &reply, HEADER_SIZE);
        writeAll(fd, buffer.data(), HEADER_SIZE + replySize);
    }
    close(fd);
}

class Client {
  public:
    Client(int fd, size_t request, size_t response)
        : fd_(fd), request_(request), response_(response) {
        Header header{static_cast<uint32_t>(request - HEADER_SIZE), 0x40, 0, 0,
                      static_cast<int32_t>(response - HEADER_SIZE)};
        out_.resize(request);
        memcpy(out_.data(), &header, HEADER_SIZE);
        for (size_t i = HEADER_SIZE; i < request; i++) out_[i] = static_cast<uint8_t>(i);
    }

    void roundTrip() {
        Header header{};
        memcpy(out_.data() + 8, &++serial_, sizeof serial_);
        writeAll(fd_, out_.data(), request_);
        if (!readFrame(fd_, in_, &header)) bench::fail("read", EPIPE);
        if (header.serial != serial_ || HEADER_SIZE + header.size != response_) {
            bench::fail("reply", EPROTO);
        }
    }

  private:
    int fd_;
    size_t request_;
    size_t response_;
    uint32_t serial_ = 0;
    std::vector<uint8_t> out_;
    Buffer in_;
};

// A forked server on one end of a socketpair; returns the client's end.
int startPairServer(pid_t* server) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        bench::fail("socketpair", errno);
    }
    *server = fork();
    if (*server < 0) bench::fail("fork", errno);
    if (*server == 0) {
        close(fds[0]);
        serveConnection(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    return fds[0];
}

void stopPairServer(int fd, pid_t server) {
    close(fd);
    waitpid(server, nullptr, 0);
}

size_t frameArg(const char* text, const char* what) {
    return static_cast<size_t>(
        bench::parseCount(text, what, HEADER_SIZE, static_cast<long>(MAX_FRAME)));
}

int runServe(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) bench::fail(path, ENAMETOOLONG);
    strcpy(address.sun_path, path);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path);
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, LISTEN_BACKLOG) != 0) {
        bench::fail(path, errno);
    }
    bench::announceReady();
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            bench::fail("accept", errno);
        }
        std::thread(serveConnection, fd).detach();
    }
}

int connectTo(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) bench::fail(path, ENAMETOOLONG);
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        bench::fail(path, errno);
    }
    return fd;
}

// PATHS is one socket path or several separated by commas; the round trips
// take turns among them, as `ipcq list` alternates between ipcd and a service.
int runSeq(char* paths, long count, size_t request, size_t response) {
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<int> fds;
    for (char* path = strtok(paths, ","); path; path = strtok(nullptr, ",")) {
        fds.push_back(connectTo(path));
        clients.push_back(std::make_unique<Client>(fds.back(), request, response));
    }
    uint64_t start = bench::nowNs();
    for (long i = 0; i < count; i++) clients[static_cast<size_t>(i) % clients.size()]->roundTrip();
    printf("seq_us %.1f\n", static_cast<double>(bench::nowNs() - start) / 1000.0);
    for (int fd : fds) close(fd);
    return 0;
}

int runRtt(size_t request, size_t response, long iters) {
    pid_t server = 0;
    int fd = startPairServer(&server);
    Client client(fd, request, response);
    long perBatch = std::max(1L, iters / BATCHES);
    for (long i = 0; i < perBatch; i++) client.roundTrip();  // warm-up
    std::vector<double> batches;
    for (long b = 0; b < BATCHES; b++) {
        uint64_t start = bench::nowNs();
        for (long i = 0; i < perBatch; i++) client.roundTrip();
        batches.push_back(static_cast<double>(bench::nowNs() - start) /
                          static_cast<double>(perBatch));
    }
    printf("rtt_ns %.1f\n", bench::median(batches));
    stopPairServer(fd, server);
    return 0;
}

int runStream(size_t size, long iters) {
    pid_t server = 0;
    int fd = startPairServer(&server);
    Client client(fd, HEADER_SIZE + size, HEADER_SIZE + size);
    client.roundTrip();  // warm-up: faults the buffers in on both sides
    std::vector<double> samples;
    for (long i = 0; i < iters; i++) {
        uint64_t start = bench::nowNs();
        client.roundTrip();
        samples.push_back(static_cast<double>(bench::nowNs() - start));
    }
    // Parcel bytes per second of round trip, in MiB/s.
    printf("stream_mibs %.1f\n",
           static_cast<double>(size) / (1 << 20) / (bench::median(samples) / 1e9));
    stopPairServer(fd, server);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const char* mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "serve") == 0 && argc == 3) return runServe(argv[2]);
    if (strcmp(mode, "seq") == 0 && argc == 6) {
        return runSeq(argv[2], bench::parseCount(argv[3], "COUNT", 1, MAX_ITERS),
                      frameArg(argv[4], "REQ"), frameArg(argv[5], "RESP"));
    }
    if (strcmp(mode, "rtt") == 0 && argc == 5) {
        return runRtt(frameArg(argv[2], "REQ"), frameArg(argv[3], "RESP"),
                      bench::parseCount(argv[4], "ITERS", 1, MAX_ITERS));
    }
    if (strcmp(mode, "stream") == 0 && argc == 4) {
        long size = bench::parseCount(argv[2], "SIZE", 1, MAX_FRAME - HEADER_SIZE);
        return runStream(static_cast<size_t>(size),
                         bench::parseCount(argv[3], "ITERS", 1, MAX_ITERS));
    }
    fprintf(
        stderr,
        "usage: raw_pingpong serve PATH | seq PATH[,PATH...] COUNT REQ RESP | rtt REQ RESP ITERS"
        " | stream SIZE ITERS\n");
    return 2;
}
