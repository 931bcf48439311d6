// Fuzzes the argument handling of `ipcq call`, intent key lists included:
// the input is the argument vector after "call", one word per line, run
// against an in-process echo service.
//
// Beyond memory safety it checks the command's contract: at most one
// transaction; none after an argument error; exit status 0 exactly when a
// transaction went out and succeeded; the data parcel starts with the token.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "LocalBinder.h"
#include "Parcel.h"
#include "ServiceManager.h"
#include "String16.h"
#include "TextOutput.h"
#include "commands.h"

extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

// Longer inputs add nothing the fuzzer cannot find with shorter ones.
constexpr size_t MAX_INPUT_SIZE = 4096;
constexpr char WORD_SEPARATOR = '\n';
constexpr const char ECHO_NAME[] = "echo";
constexpr const char ECHO_DESCRIPTOR[] = "demo.IEcho";

class EchoService : public ipc::LocalBinder {
  public:
    EchoService() : LocalBinder(ipc::String16(ECHO_DESCRIPTOR)) {}

    size_t transactions = 0;
    std::vector<uint8_t> lastData;

  protected:
    ipc::status_t onTransaction(uint32_t, const ipc::Parcel& data, ipc::Parcel* reply,
                                uint32_t) override {
        ++transactions;
        lastData.assign(data.data(), data.data() + data.dataSize());
        return reply->setData(data.data(), data.dataSize());
    }
};

class EchoOnlyServiceManager : public ipc::ServiceManager {
  public:
    explicit EchoOnlyServiceManager(ipc::sp<ipc::IBinder> echo) : echo_(std::move(echo)) {}

    ipc::sp<ipc::IBinder> lookupService(const ipc::String16& name) override {
        return name == ipc::String16(ECHO_NAME) ? echo_ : nullptr;
    }
    ipc::status_t registerService(const ipc::String16&, const ipc::sp<ipc::IBinder>&) override {
        return -EPERM;
    }
    ipc::Vector<ipc::String16> enumerateServices() override {
        ipc::Vector<ipc::String16> names;
        names.add(ipc::String16(ECHO_NAME));
        return names;
    }

  private:
    ipc::sp<ipc::IBinder> echo_;
};

// The command prints a line or two per input; thousands per second would
// bury the fuzzer's log. Output goes to /dev/null while the command runs, and
// sanitizer reports to the original standard error.
struct QuietOutput {
    int devNull = -1;
    int savedOut = -1;
    int savedErr = -1;

    QuietOutput() {
        devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        savedOut = fcntl(1, F_DUPFD_CLOEXEC, 3);
        savedErr = fcntl(2, F_DUPFD_CLOEXEC, 3);
        if (devNull < 0 || savedOut < 0 || savedErr < 0) abort();
        if (__sanitizer_set_report_fd) {
            __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(savedErr)));
        }
    }
    void mute() const {
        dup2(devNull, 1);
        dup2(devNull, 2);
    }
    void unmute() const {
        ipc::flushStandardOutput();
        dup2(savedOut, 1);
        dup2(savedErr, 2);
    }
};

[[noreturn]] void fail(const QuietOutput& quiet, const char* what) {
    quiet.unmute();
    fprintf(stderr, "call_args_fuzz: %s\n", what);
    abort();
}

// The bytes writeInterfaceToken(ECHO_DESCRIPTOR) produces.
std::vector<uint8_t> echoToken() {
    ipc::Parcel parcel;
    parcel.writeInterfaceToken(ipc::String16(ECHO_DESCRIPTOR));
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const QuietOutput quiet;
    static EchoService* echo = new EchoService();
    static const ipc::sp<ipc::ServiceManager> serviceManager(
        new EchoOnlyServiceManager(ipc::sp<ipc::IBinder>(echo)));
    static const std::vector<uint8_t> token = echoToken();

    if (size > MAX_INPUT_SIZE) return 0;

    // Every word gets its own writable buffer: the intent parser writes
    // terminators into the arguments.
    std::vector<std::vector<char>> words;
    words.push_back({'i', 'p', 'c', 'q', '\0'});
    words.push_back({'c', 'a', 'l', 'l', '\0'});
    std::vector<char> word;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == WORD_SEPARATOR) {
            word.push_back('\0');
            words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);

    echo->transactions = 0;
    echo->lastData.clear();
    CommandState state;
    optind = 1;

    quiet.mute();
    runCallCommand(serviceManager, argc, argv.data(), state);
    quiet.unmute();

    if (optind < 1 || optind > argc) fail(quiet, "cursor outside the arguments");
    if (state.exitStatus != EXIT_STATUS_OK && state.exitStatus != EXIT_STATUS_USAGE_ERROR) {
        fail(quiet, "unexpected exit status");
    }
    if (echo->transactions > 1) fail(quiet, "more than one transaction");
    if (state.showUsage && echo->transactions != 0) fail(quiet, "sent after an argument error");
    const bool succeeded = state.exitStatus == EXIT_STATUS_OK;
    if (succeeded != (echo->transactions == 1 && !state.showUsage)) {
        fail(quiet, "exit status does not match the transaction");
    }
    if (echo->transactions == 1 &&
        (echo->lastData.size() < token.size() ||
         memcmp(echo->lastData.data(), token.data(), token.size()) != 0)) {
        fail(quiet, "data parcel does not start with the token");
    }
    return 0;
}
