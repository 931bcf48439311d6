// Drives the client library against a fake daemon and a fake service that
// answer with the input: an enumeration and a look-up through the real
// daemon connection, then
// a few transactions through the real service connection (CONNECT over the
// daemon connection, TRANSACT, the reply read back), each answered with
// lengths that lie, fds attached, other serials and kinds, odd statuses,
// bytes in pieces, trailing bytes, silence or a closed connection.
//
// Checks: a call returns OK only for a well-formed reply to that very
// request, and then exactly its bytes; a failed call leaves the reply empty,
// and a well-formed error reply gives its own status; a look-up answered
// wrongly finds nothing; an enumeration whose pages are all right gives
// their names, and one with a page answered wrongly gives none; no call
// takes much longer than the timeout; no fd stays open.
//
// Input: byte 0, bits 0-1: how many transactions follow the look-up (1-4);
// bit 2: enumerate first (three pages of two names). The rest is read by
// the fake peers, one answer after another (pages, look-up, transactions);
// an input that runs out answers correctly from then on. An answer:
//   u8  bits 0-1 kind (right, REPLY/TRANSACT_REPLY swapped, INCOMING, other)
//       bits 2-3 serial (right, +1, -1, 0); bit 4 reserved field set
//       bits 5-7 then: nothing, close, trailing bytes (u8 length, bytes),
//       no answer, an INCOMING first, an INCOMING without fd first, close
//       unanswered. A service connection left with bytes past a reply is
//       closed, as a broken service's would be.
//   u8  bits 0-2 status (OK, -EINVAL, -EBADMSG, 5, INT32_MIN, OK...)
//       bits 3-4 fd (none, with the first piece, with the last piece)
//       bits 5-7 pieces and sizes: whole, two pieces, the header bytewise,
//       two pieces 2 ms apart, the payload 1031 times longer (past the
//       reader's buffer), a size one past the limit, a size of 4 GiB - 1
//   i8  size lie (declared minus sent)
//   u8  length: 0 the right payload (the echo, or the look-up's node and
//       handle), else that many bytes follow
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "IBinder.h"
#include "Parcel.h"
#include "Protocol.h"
#include "ServiceManager.h"
#include "String16.h"
#include "Testing.h"

namespace {

using namespace ipc::wire;
using fuzzsupport::check;
using fuzzsupport::Input;
using fuzzsupport::openFdCount;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 50;
// Longest a call may take: a send retried once, each bounded by the timeout,
// and room for a loaded machine.
constexpr auto kCallBound = std::chrono::milliseconds(3 * kTimeoutMs + 2000);
// A call that took this long may have timed out.
constexpr auto kLate = std::chrono::milliseconds(kTimeoutMs - 5);
constexpr uint32_t kFirstCode = 1000;
// Answers to LIST are recorded under this code plus the page's index.
constexpr uint32_t kFirstPageCode = 500;
constexpr uint32_t kPages = 3;
// Bytes that one send puts on a Unix stream socket in one buffer (half the
// default send buffer, less overhead), so that a reader sees all or none.
constexpr size_t kOnePiece = 96 * 1024;
constexpr size_t kLookupReplySize = 12;  // u64 node, u32 handle
constexpr uint64_t kNode = 7;
constexpr uint32_t kHandle = 3;

// What the fake answered one request, as the caller must see it.
struct Answer {
    uint32_t code;  // of the TRANSACT; 0 for the look-up
    bool wellFormed;
    // Bytes past the reply: the daemon connection takes them for the next
    // pushed frame, and a look-up fails or not as they parse.
    bool leftovers;
    bool fromInput;  // the payload came from the input, not the right one
    int32_t status;
    std::vector<uint8_t> payload;
};

enum Then { NOTHING, CLOSE, TRAILING, MUTE, INCOMING_FIRST, BARE_INCOMING_FIRST, CLOSE_UNANSWERED };

bool writeAll(int fd, const uint8_t* bytes, size_t size, int passFd) {
    while (size > 0) {
        iovec piece{const_cast<uint8_t*>(bytes), size};
        ssize_t sent = sendPieces(fd, &piece, 1, &passFd, passFd >= 0 ? 1 : 0, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        passFd = -1;
        bytes += sent;
        size -= size_t(sent);
    }
    return true;
}

// The fake daemon and service, on a thread of their own: the library's calls block.
class FakePeers {
  public:
    FakePeers(int listener, Input script) : listener_(listener), script_(script) {
        wake_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~FakePeers() {
        uint64_t one = 1;
        check(write(wake_, &one, sizeof(one)) == sizeof(one));
        thread_.join();
        for (int fd : {daemon_, service_, wake_}) {
            if (fd >= 0) close(fd);
        }
    }

    std::optional<Answer> answerTo(uint32_t code) {
        std::lock_guard lock(mutex_);
        for (const Answer& answer : answers_) {
            if (answer.code == code) return answer;
        }
        return std::nullopt;
    }

  private:
    void run() {
        std::optional<FrameReader> daemonReader, serviceReader;
        while (true) {
            pollfd fds[] = {{wake_, POLLIN, 0},
                            {listener_, POLLIN, 0},
                            {daemon_, POLLIN, 0},
                            {service_, POLLIN, 0}};
            if (poll(fds, std::size(fds), -1) < 0) continue;
            if (fds[0].revents) return;
            if (fds[2].revents && !serveDaemon(*daemonReader)) replace(&daemon_, -1);
            if (fds[1].revents) {
                // A new daemon connection replaces the old one.
                int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted >= 0) {
                    setSendTimeout(accepted);
                    replace(&daemon_, accepted);
                    daemonReader.emplace(MAX_DAEMON_REQUEST);
                }
            }
            if (fds[3].revents && !serveService(*serviceReader)) replace(&service_, -1);
            if (newService_ >= 0) {
                replace(&service_, newService_);
                newService_ = -1;
                serviceReader.emplace(MAX_TRANSACT_PAYLOAD);
            }
        }
    }

    // A fake never waits long on a caller that stopped reading.
    static void setSendTimeout(int fd) {
        timeval limit{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    }

    static void replace(int* fd, int with) {
        if (*fd >= 0) close(*fd);
        *fd = with;
    }

    // False when the connection is to be closed.
    bool serveDaemon(FrameReader& reader) {
        if (reader.fill(daemon_) <= 0) return false;
        Header request;
        const uint8_t* payload;
        FrameReader::Result result;
        while ((result = reader.next(&request, &payload)) == FrameReader::Result::Frame) {
            if (request.kind == CONNECT) {
                int fd = reader.takeFd();
                if (fd < 0) return false;
                if (newService_ >= 0) close(newService_);
                newService_ = fd;
                setSendTimeout(fd);
            } else if (request.kind == HELLO) {
                // Every new daemon connection begins with it; the fuzzed
                // replies are for the requests that follow.
                Header hello;
                hello.kind = REPLY;
                hello.serial = request.serial;
                std::vector<uint8_t> bytes;
                appendFrame(bytes, hello, nullptr, 0);
                if (!writeAll(daemon_, bytes.data(), bytes.size(), -1)) return false;
            } else if (request.kind == LOOKUP) {
                std::vector<uint8_t> right(LOOKUP_REPLY_SIZE);
                encodeLookupReply(right.data(), kNode, kHandle);
                if (!answer(daemon_, request, REPLY, 0, right)) return false;
            } else if (request.kind == LIST) {
                const uint32_t page = pagesServed_++;
                if (!answer(daemon_, request, REPLY, kFirstPageCode + page, listPage(page))) {
                    return false;
                }
            } else {
                return false;
            }
        }
        return result == FrameReader::Result::NeedMore;
    }

    // The names of page k, as the daemon lays out a LIST reply.
    static std::vector<uint8_t> listPage(uint32_t k) {
        std::vector<uint8_t> page;
        ListPageWriter writer(page, MAX_DAEMON_REPLY);
        for (const std::string& name : pageNames(k)) writer.add(name, kNode, kHandle);
        writer.finish(k + 1 < kPages);
        return page;
    }

  public:
    static std::vector<std::string> pageNames(uint32_t k) {
        return {"n" + std::to_string(k) + "a", "n" + std::to_string(k) + "b"};
    }

  private:
    bool serveService(FrameReader& reader) {
        if (reader.fill(service_) <= 0) return false;
        Header request;
        const uint8_t* payload;
        FrameReader::Result result;
        while ((result = reader.next(&request, &payload)) == FrameReader::Result::Frame) {
            if (request.kind != TRANSACT || request.size < 8 || reader.pendingFds() != 0) {
                return false;
            }
            std::vector<uint8_t> echo(payload + 8, payload + request.size);
            if (!answer(service_, request, TRANSACT_REPLY, uint32_t(request.arg), echo)) {
                return false;
            }
        }
        return result == FrameReader::Result::NeedMore;
    }

    // Answers one request as the script says and records what the caller
    // must make of it. False when the connection is to be closed.
    bool answer(int fd, const Header& request, uint16_t rightKind, uint32_t code,
                const std::vector<uint8_t>& right) {
        const uint8_t shape = script_.byte();
        const uint8_t form = script_.byte();
        const int8_t lie = int8_t(script_.byte());
        const uint8_t length = script_.byte();
        std::vector<uint8_t> payload = length ? script_.bytes(length) : right;

        Header reply;
        const uint16_t otherKind = rightKind == REPLY ? TRANSACT_REPLY : REPLY;
        const uint16_t kinds[] = {rightKind, otherKind, INCOMING, 0x7777};
        reply.kind = kinds[shape & 3];
        const uint32_t serials[] = {request.serial, request.serial + 1, request.serial - 1, 0};
        reply.serial = serials[(shape >> 2) & 3];
        reply.reserved = (shape & 0x10) ? 1 : 0;
        const Then then = Then((shape >> 5) % 7);
        const int32_t statuses[] = {ipc::OK, -EINVAL, -EBADMSG, 5, INT32_MIN, ipc::OK, ipc::OK, 0};
        reply.arg = statuses[form & 7];
        const int fdAt = ((form >> 3) & 3) % 3;  // 0 none, 1 first piece, 2 last piece
        const int pieces = form >> 5;
        const size_t limit = rightKind == REPLY ? MAX_DAEMON_REPLY : ipc::Parcel::MAX_SIZE;
        if (pieces == 4) payload.resize(payload.size() * 1031, 'B');
        int64_t declared = int64_t(payload.size()) + lie;
        if (pieces == 5) declared = int64_t(limit) + 1;
        if (pieces == 6) declared = UINT32_MAX;
        std::vector<uint8_t> trailing;
        if (then == TRAILING) trailing = script_.bytes(script_.byte());
        // Everything sent, as the caller's stream holds it.
        std::vector<uint8_t> sent = payload;
        sent.insert(sent.end(), trailing.begin(), trailing.end());

        Answer made;
        made.code = code;
        made.status = reply.arg;
        made.leftovers = declared < int64_t(sent.size());
        made.fromInput = length != 0;
        made.wellFormed = reply.kind == rightKind && reply.serial == request.serial &&
                          reply.reserved == 0 && fdAt == 0 && declared >= 0 &&
                          declared <= int64_t(sent.size()) && size_t(declared) <= limit &&
                          then != MUTE && then != BARE_INCOMING_FIRST && then != CLOSE_UNANSWERED &&
                          (then != INCOMING_FIRST || rightKind == REPLY);
        if (made.wellFormed && reply.arg == ipc::OK) {
            made.payload.assign(sent.begin(), sent.begin() + declared);
        }
        {
            std::lock_guard lock(mutex_);
            answers_.push_back(made);
        }
        if (then == MUTE) return true;
        if (then == CLOSE_UNANSWERED) return false;
        if (then == INCOMING_FIRST || then == BARE_INCOMING_FIRST) {
            Header incoming;
            incoming.kind = INCOMING;
            uint8_t raw[HEADER_SIZE];
            encodeHeader(incoming, raw);
            int pair[2] = {-1, -1};
            if (then == INCOMING_FIRST) socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
            bool sent = writeAll(fd, raw, sizeof(raw), pair[0]);
            for (int end : pair) {
                if (end >= 0) close(end);
            }
            if (!sent) return false;
        }

        std::vector<uint8_t> bytes;
        appendFrame(bytes, reply, payload.data(), payload.size());
        reply.size = uint32_t(declared);
        encodeHeader(reply, bytes.data());
        bytes.insert(bytes.end(), trailing.begin(), trailing.end());
        // Where the pieces end.
        std::vector<size_t> cuts;
        switch (pieces) {
            case 1:
            case 3:
                cuts = {bytes.size() / 2, bytes.size()};
                break;
            case 2:
                for (size_t at = 1; at <= std::min(bytes.size(), HEADER_SIZE); ++at) {
                    cuts.push_back(at);
                }
                cuts.push_back(bytes.size());
                break;
            default:
                cuts = {bytes.size()};
        }
        size_t done = 0;
        for (size_t i = 0; i < cuts.size(); ++i) {
            int passFd = -1;
            int pair[2] = {-1, -1};
            bool withFd = (fdAt == 1 && i == 0) || (fdAt == 2 && i + 1 == cuts.size());
            if (withFd && cuts[i] > done &&
                socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
                passFd = pair[0];
            }
            bool sent = writeAll(fd, bytes.data() + done, cuts[i] - done, passFd);
            for (int end : pair) {
                if (end >= 0) close(end);
            }
            if (!sent) return false;
            done = cuts[i];
            if (pieces == 3 && i + 1 < cuts.size()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        // Bytes behind a service's reply that arrive in the same piece are
        // there when the caller has read the reply, and it must close the
        // connection rather than read them as the next reply. A piece bigger
        // than the kernel puts in one buffer may arrive in parts, and the
        // caller cannot tell bytes sent late from a reply sent early: there
        // the service closes the connection itself. The daemon connection
        // keeps an unfinished frame behind a reply (it may be the start of
        // an INCOMING), so a daemon that sent one closes it too.
        const size_t lastPiece = bytes.size() - (cuts.size() > 1 ? cuts[cuts.size() - 2] : 0);
        const bool keepsLeftovers = rightKind == TRANSACT_REPLY && lastPiece <= kOnePiece;
        return then != CLOSE && (!made.leftovers || keepsLeftovers);
    }

    const int listener_;
    Input script_;
    int wake_ = -1;
    int daemon_ = -1;
    int service_ = -1;
    int newService_ = -1;
    uint32_t pagesServed_ = 0;
    std::mutex mutex_;
    std::vector<Answer> answers_;
    std::thread thread_;
};

int makeListener() {
    static char dir[] = "/tmp/ipcq-fuzz-XXXXXX";
    check(mkdtemp(dir) != nullptr);
    std::string path = std::string(dir) + "/ipcd.sock";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    check(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
    check(listen(fd, 16) == 0);
    setenv("IPCD_SOCKET", path.c_str(), 1);
    setenv("IPCD_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
    // The socket file goes when the fuzzer ends; the fd stays open till then.
    atexit([] {
        std::string socketPath = std::string(dir) + "/ipcd.sock";
        unlink(socketPath.c_str());
        rmdir(dir);
    });
    return fd;
}

// One call's result against what the fake answered.
void checkCall(ipc::status_t status, const ipc::Parcel& reply, const std::optional<Answer>& answer,
               Clock::duration took) {
    check(took < kCallBound);
    if (status == ipc::OK) {
        check(answer && answer->wellFormed && answer->status == ipc::OK);
        check(std::equal(reply.data(), reply.data() + reply.dataSize(), answer->payload.begin(),
                         answer->payload.end()));
        return;
    }
    check(reply.dataSize() == 0);
    if (answer && answer->wellFormed) {
        // A well-formed answer may still come too late on a loaded machine.
        bool timedOut = status == -ETIMEDOUT && took >= kLate;
        // The service's status reaches the caller unchanged, whatever it is.
        check(status == answer->status || timedOut);
    }
}

// An enumeration's names against what the fake answered its pages.
void checkEnumeration(const ipc::Vector<ipc::String16>& names, FakePeers& peers,
                      Clock::duration took) {
    // Right pages may still come too late on a loaded machine.
    if (names.empty() && took >= kLate) return;
    std::vector<std::string> expected;
    for (uint32_t k = 0; k < kPages; ++k) {
        std::optional<Answer> page = peers.answerTo(kFirstPageCode + k);
        if (!page) return;
        if (!page->wellFormed || page->status != ipc::OK) {
            check(names.empty());
            return;
        }
        // Pages of other bytes, or with bytes past them, may parse either way.
        if (page->fromInput || page->leftovers) return;
        for (const std::string& name : FakePeers::pageNames(k)) expected.push_back(name);
    }
    check(names.size() == expected.size());
    for (size_t i = 0; i < expected.size(); ++i) check(names[i].toUtf8() == expected[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int listener = [] {
        signal(SIGPIPE, SIG_IGN);
        return makeListener();
    }();
    static size_t fewestFds = SIZE_MAX;
    if (size == 0 || size > 8192) return 0;
    const int calls = 1 + (data[0] & 3);
    ipc::transport::resetForTesting();
    {
        FakePeers peers(listener, Input(data + 1, size - 1));
        ipc::sp<ipc::ServiceManager> manager = ipc::defaultServiceManager();
        check(manager != nullptr);
        auto started = Clock::now();
        if (data[0] & 4) {
            ipc::Vector<ipc::String16> names = manager->enumerateServices();
            check(Clock::now() - started < kPages * kCallBound);
            checkEnumeration(names, peers, Clock::now() - started);
            started = Clock::now();
        }
        ipc::sp<ipc::IBinder> service = manager->lookupService(ipc::String16("svc"));
        const Clock::duration took = Clock::now() - started;
        check(took < kCallBound);
        std::optional<Answer> found = peers.answerTo(0);
        // Bytes behind a look-up's reply may be the start of an INCOMING, and
        // an fd that came with them may be its: then either outcome is right.
        if (found && !found->wellFormed && !found->leftovers) check(service == nullptr);
        if (found && found->wellFormed && !found->leftovers && (service || took < kLate)) {
            check((service != nullptr) ==
                  (found->status == ipc::OK && found->payload.size() == kLookupReplySize));
        }
        for (int call = 0; service && call < calls; ++call) {
            ipc::Parcel request, reply;
            request.writeInt32(call);
            request.writeString16(ipc::String16("call"));
            reply.writeInt32(99);  // must not survive a failure
            const uint32_t code = kFirstCode + uint32_t(call);
            started = Clock::now();
            ipc::status_t status = service->sendTransaction(code, request, &reply);
            checkCall(status, reply, peers.answerTo(code), Clock::now() - started);
        }
        service = nullptr;
        ipc::transport::resetForTesting();
    }
    // The library keeps its latest service connection open while idle: one
    // fd more than the fewest seen, never more.
    size_t fds = openFdCount();
    fewestFds = std::min(fewestFds, fds);
    check(fds <= fewestFds + 1);
    return 0;
}
