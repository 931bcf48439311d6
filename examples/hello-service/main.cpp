// hello-service: a small service for ipcd, built against the installed
// platform library (see docs/writing-a-service.md). It registers one service,
// "example.hello" or the name given as the only argument, with the interface
// "example.IHello":
//   1  greet(s16 name)  replies the string "Hello, NAME!"
//   2  count()          replies the int32 number of greetings so far
// and serves until SIGTERM or SIGINT. Try it:
//   ipcq call example.hello 1 s16 world
#include <ipc/Errors.h>
#include <ipc/LocalBinder.h>
#include <ipc/Parcel.h>
#include <ipc/ServiceManager.h>
#include <ipc/String16.h>
#include <ipc/StrongPointer.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace {

class HelloService : public ipc::LocalBinder {
  public:
    static constexpr uint32_t GREET = 1;
    static constexpr uint32_t COUNT = 2;

    HelloService() : LocalBinder(ipc::String16("example.IHello")) {}

  protected:
    // Runs on the thread of the caller's connection: several calls may run
    // at once, so shared state is atomic (or locked).
    ipc::status_t onTransaction(uint32_t code, const ipc::Parcel& data, ipc::Parcel* reply,
                                uint32_t /*flags*/) override {
        // Every call starts with the interface token; a wrong one is refused.
        if (data.enforceInterface(descriptor()) != ipc::OK) return -EPERM;
        switch (code) {
            case GREET: {
                std::optional<ipc::String16> name;
                if (data.readNullableString16(&name) != ipc::OK || !name) return -EPROTO;
                ++greetings_;
                std::string text = "Hello, " + name->toUtf8() + "!";
                return reply->writeString16(ipc::String16(text.c_str(), text.size()));
            }
            case COUNT:
                return reply->writeInt32(greetings_.load());
            default:
                return -EBADMSG;  // "unknown transaction code"
        }
    }

  private:
    std::atomic<int32_t> greetings_{0};
};

// SIGTERM and SIGINT are blocked in every thread and taken here, where it is
// safe to ask the serving loop to end.
void* waitForStopSignal(void* signals) {
    int signal = 0;
    sigwait(static_cast<sigset_t*>(signals), &signal);
    ipc::stopServing();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "example.hello";

    // Blocked before the library starts any thread, so they inherit the mask.
    static sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ipc::sp<ipc::ServiceManager> serviceManager = ipc::defaultServiceManager();
    if (serviceManager == nullptr) {
        fprintf(stderr, "hello-service: no service manager (is ipcd running?)\n");
        return 1;
    }
    ipc::status_t status = serviceManager->registerService(
        ipc::String16(name), ipc::sp<ipc::IBinder>(new HelloService()));
    if (status != ipc::OK) {
        fprintf(stderr, "hello-service: cannot register %s: %s\n", name,
                ipc::statusToString(status));
        return 1;
    }

    pthread_t waiter;
    if (pthread_create(&waiter, nullptr, waitForStopSignal, &stopSignals) != 0) {
        fprintf(stderr, "hello-service: cannot start the signal thread\n");
        return 1;
    }
    // Returns once stopServing() is called; re-registers the name by itself
    // if ipcd restarts meanwhile.
    status = ipc::serveForever();
    pthread_join(waiter, nullptr);
    if (status != ipc::OK) {
        fprintf(stderr, "hello-service: %s\n", ipc::statusToString(status));
        return 1;
    }
    return 0;
}
