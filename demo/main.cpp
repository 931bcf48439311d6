// ipcd-demo: registers the demo services (clock, echo, settings, launcher,
// timer) in one process and serves them until SIGTERM or SIGINT.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "DemoServices.h"
#include "Errors.h"
#include "Intent.h"
#include "LocalBinder.h"
#include "Parcel.h"
#include "ServiceManager.h"
#include "String16.h"
#include "StrongPointer.h"
#include "TextOutput.h"

using ipc::LocalBinder;
using ipc::OK;
using ipc::Parcel;
using ipc::sp;
using ipc::status_t;
using ipc::String16;

namespace {

String16 descriptorOf(demo::ServiceIndex service) {
    return String16(demo::SERVICES[service].descriptor);
}

// Each service refuses a parcel whose token names another interface.
status_t checkToken(const Parcel& data, const String16& descriptor) {
    return data.enforceInterface(descriptor) == OK ? OK : -EPERM;
}

class ClockService : public LocalBinder {
  public:
    // "YYYY-MM-DDTHH:MM:SSZ" and the terminator, with room for a year of more
    // than four digits.
    static constexpr size_t TIME_TEXT_SIZE = 64;

    ClockService() : LocalBinder(descriptorOf(demo::CLOCK)) {}

  protected:
    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
        if (status_t status = checkToken(data, descriptor()); status != OK) return status;
        switch (code) {
            case demo::CLOCK_CURRENT_TIME: {
                char text[TIME_TEXT_SIZE];
                time_t now = time(nullptr);
                tm utc{};
                if (gmtime_r(&now, &utc) == nullptr ||
                    strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
                    return -EPROTO;
                }
                return reply->writeString16(String16(text));
            }
            case demo::CLOCK_UPTIME: {
                auto elapsed = std::chrono::steady_clock::now() - started_;
                auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
                return reply->writeInt32(static_cast<int32_t>(seconds));
            }
            default:
                return -EBADMSG;
        }
    }

  private:
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Answers every code with the exact bytes it received, token included.
class EchoService : public LocalBinder {
  public:
    EchoService() : LocalBinder(descriptorOf(demo::ECHO)) {}

  protected:
    status_t onTransaction(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
        return reply->setData(data.data(), data.dataSize());
    }
};

class SettingsService : public LocalBinder {
  public:
    // Keeps one client from growing the process without bound.
    static constexpr size_t MAX_SETTINGS = 4096;

    SettingsService() : LocalBinder(descriptorOf(demo::SETTINGS)) {}

  protected:
    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
        if (status_t status = checkToken(data, descriptor()); status != OK) return status;
        switch (code) {
            case demo::SETTINGS_PUT: {
                std::optional<String16> key, value;
                if (!readText(data, &key) || !readText(data, &value)) return -EPROTO;
                std::lock_guard<std::mutex> lock(mutex_);
                auto found = values_.find(key->units());
                if (found != values_.end()) {
                    found->second = std::move(*value);
                } else {
                    if (values_.size() >= MAX_SETTINGS) return -ENOSPC;
                    values_.emplace(key->units(), std::move(*value));
                }
                return reply->writeInt32(0);
            }
            case demo::SETTINGS_GET: {
                std::optional<String16> key;
                if (!readText(data, &key)) return -EPROTO;
                std::lock_guard<std::mutex> lock(mutex_);
                auto found = values_.find(key->units());
                if (found == values_.end()) return reply->writeNullString16();
                return reply->writeString16(found->second);
            }
            case demo::SETTINGS_REMOVE: {
                std::optional<String16> key;
                if (!readText(data, &key)) return -EPROTO;
                std::lock_guard<std::mutex> lock(mutex_);
                return reply->writeInt32(values_.erase(key->units()) > 0 ? 1 : 0);
            }
            case demo::SETTINGS_COUNT: {
                std::lock_guard<std::mutex> lock(mutex_);
                return reply->writeInt32(static_cast<int32_t>(values_.size()));
            }
            default:
                return -EBADMSG;
        }
    }

  private:
    // A key or value must be a string, not the null string.
    static bool readText(const Parcel& data, std::optional<String16>* text) {
        return data.readNullableString16(text) == OK && text->has_value();
    }

    std::mutex mutex_;
    std::map<std::u16string, String16> values_;
};

// Decodes an intent record and describes it in one line.
class LauncherService : public LocalBinder {
  public:
    LauncherService() : LocalBinder(descriptorOf(demo::LAUNCHER)) {}

  protected:
    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
        if (status_t status = checkToken(data, descriptor()); status != OK) return status;
        if (code != demo::LAUNCHER_START) return -EBADMSG;

        ipc::Intent intent;
        if (ipc::readIntent(data, &intent) != OK) return -EPROTO;
        std::string text = "action=" + describe(intent.action) + " data=" + describe(intent.data) +
                           " type=" + describe(intent.type) +
                           " flags=" + std::to_string(intent.launchFlags) +
                           " component=" + describe(intent.component);
        return reply->writeString16(String16(text.c_str(), text.size()));
    }

  private:
    static std::string describe(const std::optional<String16>& text) {
        return text ? text->toUtf8() : "null";
    }
};

// Has no descriptor, so clients treat it as not callable.
class TimerService : public LocalBinder {
  public:
    TimerService() : LocalBinder(descriptorOf(demo::TIMER)) {}

  protected:
    status_t onTransaction(uint32_t, const Parcel& data, Parcel*, uint32_t) override {
        if (status_t status = checkToken(data, descriptor()); status != OK) return status;
        return -EBADMSG;
    }
};

constexpr char USAGE[] =
    "Usage: ipcd-demo\n"
    "Registers the demo services clock, echo, settings, launcher and timer with\n"
    "the service manager found through IPCD_SOCKET (else $XDG_RUNTIME_DIR/ipcd.sock,\n"
    "else /tmp/ipcd-UID/ipcd.sock) and serves them until SIGTERM or SIGINT.\n"
    "  -h, --help  print this text and exit\n"
    "  --version   print the version and exit\n";

// The exit status, once standard output is written out; a failed write is a
// failure as any other.
int finishOutput(int exitStatus) {
    ipc::status_t writeError = ipc::OK;
    const int status = ipc::finishStandardOutput(exitStatus, EXIT_FAILURE, &writeError);
    if (writeError != ipc::OK)
        fprintf(stderr, "ipcd-demo: write error: %s\n", strerror(-writeError));
    return status;
}

// The exit status of --help and --version (0, or 1 when the text could not
// be written), -1 to serve, else the exit status of a bad command line (which
// starts nothing either).
int parseOptions(int argc, char** argv) {
    enum { VERSION = 1000 };
    static const option LONG_OPTIONS[] = {{"help", no_argument, nullptr, 'h'},
                                          {"version", no_argument, nullptr, VERSION},
                                          {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, "+h", LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
            case 'h':
                ipc::aout << USAGE;
                return finishOutput(0);
            case VERSION:
                ipc::aout << "ipcd-demo " IPC_VERSION << ipc::endl;
                return finishOutput(0);
            default: {
                std::string name =
                    optopt != 0 ? std::string("-") + char(optopt) : std::string(argv[optind - 1]);
                fprintf(stderr, "ipcd-demo: unknown option %s (ipcd-demo --help shows the usage)\n",
                        name.c_str());
                return 2;
            }
        }
    }
    if (optind < argc) {
        fprintf(stderr, "ipcd-demo: unexpected argument %s (ipcd-demo --help shows the usage)\n",
                argv[optind]);
        return 2;
    }
    return -1;
}

// How long a stop may take before the process just exits: a signal that
// arrives before serving has begun leaves stopServing nothing to end.
constexpr unsigned STOP_GRACE_SECONDS = 2;

// Waits for SIGTERM or SIGINT, which every thread has blocked, and ends
// serving.
void* waitForStopSignal(void* signals) {
    int signal = 0;
    sigwait(static_cast<sigset_t*>(signals), &signal);
    ipc::stopServing();
    sleep(STOP_GRACE_SECONDS);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // Before the daemon's socket could take the number of a closed one, and
    // receive the error messages.
    ipc::reserveStandardDescriptors();
    if (int status = parseOptions(argc, argv); status >= 0) return status;

    // Blocked before the platform starts any thread, so that only the waiter
    // below receives them.
    static sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    sp<ipc::ServiceManager> serviceManager = ipc::defaultServiceManager();
    if (serviceManager == nullptr) {
        fprintf(stderr, "ipcd-demo: no service manager\n");
        return 1;
    }

    sp<ipc::IBinder> services[demo::SERVICE_COUNT];
    services[demo::CLOCK] = new ClockService();
    services[demo::ECHO] = new EchoService();
    services[demo::SETTINGS] = new SettingsService();
    services[demo::LAUNCHER] = new LauncherService();
    services[demo::TIMER] = new TimerService();
    for (size_t i = 0; i < demo::SERVICE_COUNT; ++i) {
        const char* name = demo::SERVICES[i].name;
        status_t status = serviceManager->registerService(String16(name), services[i]);
        if (status != OK) {
            fprintf(stderr, "ipcd-demo: cannot register %s: %s\n", name,
                    ipc::statusToString(status));
            return 1;
        }
    }

    pthread_t waiter;
    if (pthread_create(&waiter, nullptr, waitForStopSignal, &stopSignals) != 0) {
        fprintf(stderr, "ipcd-demo: cannot start the signal thread\n");
        return 1;
    }
    pthread_detach(waiter);

    status_t status = ipc::serveForever();
    if (status != OK) {
        fprintf(stderr, "ipcd-demo: %s\n", ipc::statusToString(status));
        return 1;
    }
    return 0;
}
