// The D-Bus side of the benchmark, on sd-bus, against a private dbus-daemon
// at ADDRESS (unix:path=...).
//
//   dbus_bench echo ADDRESS NAME                 the echo service the baselines call
//   dbus_bench hold ADDRESS CONNS PER PREFIX     CONNS connections owning PER names each
//   dbus_bench lookups ADDRESS CLIENTS MILLIS NAME   GetNameOwner calls per second
//   dbus_bench rtt ADDRESS NAME SIZE ITERS       EchoBytes round trip on an open connection
//
// The echo service lives at OBJECT_PATH with interface INTERFACE:
//   Echo(i, s) -> (i, s)      what `ipcq call echo 1 i32 7 s16 hello` does on our side
//   EchoBytes(ay) -> ay       the bytes back, for the open-connection round trip
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchUtil.h"

namespace {

// The path and interface are shared by the service in runEcho and the calls built in runRtt, so
// both ends must agree on them.
constexpr const char* OBJECT_PATH = "/org/ipcq/Bench";
constexpr const char* INTERFACE = "org.ipcq.Bench";
// These bounds go to parseCount in main, so an out-of-range argument ends the program with status
// 2 before any connection opens.
constexpr long MAX_ITERS = 100000000;
constexpr long MAX_CLIENTS = 64;
constexpr long MAX_MILLIS = 600000;
constexpr long MAX_CONNECTIONS = 100000;
constexpr long MAX_NAMES_PER_CONNECTION = 10000;
constexpr long MAX_BYTES = 1 << 20;
// rtt splits ITERS into this many timed batches; for example, ITERS 1000 gives 50 round trips per
// batch, and the median of the 20 per-call averages is printed.
constexpr long BATCHES = 20;

// sd-bus returns a negative errno on failure, so negating it lets fail print the matching strerror
// text and exit 1; zero and positive results pass.
void check(int result, const char* what) {
    if (result < 0) bench::fail(what, -result);
}

// Marking the connection as a bus client makes sd_bus_start do the daemon handshake that gives it
// a unique name, which is needed before it can request names or call methods; any failure exits
// the process.
sd_bus* openBus(const char* address) {
    sd_bus* bus = nullptr;
    check(sd_bus_new(&bus), "sd_bus_new");
    check(sd_bus_set_address(bus, address), address);
    check(sd_bus_set_bus_client(bus, 1), "sd_bus_set_bus_client");
    check(sd_bus_start(bus), address);
    return bus;
}

// A failed read returns the negative errno from the handler, which sd-bus turns into an error
// reply to the caller.
int onEcho(sd_bus_message* message, void*, sd_bus_error*) {
    int32_t number = 0;
    const char* text = nullptr;
    int result = sd_bus_message_read(message, "is", &number, &text);
    if (result < 0) return result;
    return sd_bus_reply_method_return(message, "is", number, text);
}

int onEchoBytes(sd_bus_message* message, void*, sd_bus_error*) {
    const void* bytes = nullptr;
    size_t size = 0;
    // bytes points into the incoming message and is appended straight into the reply; a
    // zero-length array gives size 0 and an empty reply array.
    int result = sd_bus_message_read_array(message, 'y', &bytes, &size);
    if (result < 0) return result;
    sd_bus_message* reply = nullptr;
    result = sd_bus_message_new_method_return(message, &reply);
    if (result >= 0) result = sd_bus_message_append_array(reply, 'y', bytes, size);
    if (result >= 0) result = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return result;
}

const sd_bus_vtable ECHO_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "is", "is", onEcho, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EchoBytes", "ay", "ay", onEchoBytes, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// The object is exported and the name owned before READY is printed, so a caller started after
// READY can call at once; the loop never returns, and any error exits.
int runEcho(const char* address, const char* name) {
    sd_bus* bus = openBus(address);
    check(sd_bus_add_object_vtable(bus, nullptr, OBJECT_PATH, INTERFACE, ECHO_VTABLE, nullptr),
          "sd_bus_add_object_vtable");
    check(sd_bus_request_name(bus, name, 0), name);
    bench::announceReady();
    for (;;) {
        // A positive result means a message was handled and more may be queued, so the loop
        // processes again; only at 0 does it block with no timeout.
        int result = sd_bus_process(bus, nullptr);
        check(result, "sd_bus_process");
        if (result == 0) check(sd_bus_wait(bus, UINT64_MAX), "sd_bus_wait");
    }
}

// Connections that own names and otherwise sit idle; the daemon's memory for
// them is what the RSS figure compares.
int runHold(const char* address, long connections, long perConnection, const char* prefix) {
    // One descriptor per connection plus 64 spare; for example, 1000 connections ask for a soft
    // limit of 1064.
    bench::raiseFdLimit(static_cast<rlim_t>(connections) + 64);
    std::vector<sd_bus*> buses;
    for (long c = 0; c < connections; c++) {
        sd_bus* bus = openBus(address);
        for (long n = 0; n < perConnection; n++) {
            char name[256];
            // Names are numbered across connections; with PER 3, connection 2's second name is
            // index 7, giving PREFIX0007. Indices past 9999 simply take more digits.
            snprintf(name, sizeof name, "%s%04ld", prefix, c * perConnection + n);
            check(sd_bus_request_name(bus, name, 0), name);
        }
        // The buses stay referenced and open, owning their names, until the process is killed out
        // of pause.
        buses.push_back(bus);
    }
    bench::announceReady();
    for (;;) pause();
}

// One process per client, each with its own connection, started together.
int runLookups(const char* address, long clients, long millis, const char* name) {
    // The three pipes order the run: each child writes one byte to ready, all block on go until
    // the parent writes one byte per client, then each writes its 8-byte rate to results. Writes
    // this small are atomic on a pipe, so rates from different children never interleave.
    int ready[2];
    int go[2];
    int results[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(results) != 0) bench::fail("pipe", errno);
    std::vector<pid_t> children;
    for (long c = 0; c < clients; c++) {
        pid_t pid = fork();
        if (pid < 0) bench::fail("fork", errno);
        if (pid == 0) {
            sd_bus* bus = openBus(address);
            auto lookup = [&] {
                sd_bus_error error = SD_BUS_ERROR_NULL;
                sd_bus_message* reply = nullptr;
                int result = sd_bus_call_method(bus, "org.freedesktop.DBus",
                                                "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "GetNameOwner", &error, &reply, "s", name);
                sd_bus_error_free(&error);
                sd_bus_message_unref(reply);
                if (result < 0) _exit(1);
            };
            // The first call sets up the connection outside the timed window and proves the name
            // resolves before the child reports ready.
            lookup();
            char byte = 'r';
            if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(1);
            uint64_t start = bench::nowNs();
            uint64_t deadline = start + static_cast<uint64_t>(millis) * 1000000u;
            uint64_t count = 0;
            uint64_t now = start;
            // The clock is read only every 16 calls, so a run can overshoot the deadline; the rate
            // therefore divides by the measured time, for example 80000 calls in 2.0 s gives 40000
            // per second.
            while (now < deadline) {
                for (int i = 0; i < 16; i++) lookup();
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
    // The printed figure is the sum of the per-client rates.
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    printf("lookups_per_s %.0f\n", total);
    return 0;
}

int runRtt(const char* address, const char* name, size_t size, long iters) {
    sd_bus* bus = openBus(address);
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 7);
    // Each round trip builds, sends and frees a fresh message, so message construction is inside
    // the timed cost; a timeout of 0 means the library's default.
    auto roundTrip = [&] {
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        check(sd_bus_message_new_method_call(bus, &call, name, OBJECT_PATH, INTERFACE, "EchoBytes"),
              "new_method_call");
        check(sd_bus_message_append_array(call, 'y', bytes.data(), bytes.size()), "append");
        check(sd_bus_call(bus, call, 0, &error, &reply), "EchoBytes");
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
    };
    // With ITERS below 20, perBatch is 1, so 20 timed calls are made regardless; one untimed batch
    // warms up first.
    long perBatch = std::max(1L, iters / BATCHES);
    for (long i = 0; i < perBatch; i++) roundTrip();
    std::vector<double> batches;
    for (long b = 0; b < BATCHES; b++) {
        uint64_t start = bench::nowNs();
        for (long i = 0; i < perBatch; i++) roundTrip();
        batches.push_back(static_cast<double>(bench::nowNs() - start) /
                          static_cast<double>(perBatch));
    }
    printf("rtt_ns %.1f\n", bench::median(batches));
    sd_bus_flush_close_unref(bus);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    const char* mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "echo") == 0 && argc == 4) return runEcho(argv[2], argv[3]);
    if (strcmp(mode, "hold") == 0 && argc == 6) {
        return runHold(argv[2], bench::parseCount(argv[3], "CONNS", 1, MAX_CONNECTIONS),
                       bench::parseCount(argv[4], "PER", 1, MAX_NAMES_PER_CONNECTION), argv[5]);
    }
    if (strcmp(mode, "lookups") == 0 && argc == 6) {
        return runLookups(argv[2], bench::parseCount(argv[3], "CLIENTS", 1, MAX_CLIENTS),
                          bench::parseCount(argv[4], "MILLIS", 1, MAX_MILLIS), argv[5]);
    }
    if (strcmp(mode, "rtt") == 0 && argc == 6) {
        return runRtt(argv[2], argv[3],
                      static_cast<size_t>(bench::parseCount(argv[4], "SIZE", 0, MAX_BYTES)),
                      bench::parseCount(argv[5], "ITERS", 1, MAX_ITERS));
    }
    // Any unknown mode or wrong argument count ends here with status 2.
    fprintf(stderr,
            "usage: dbus_bench echo ADDRESS NAME | hold ADDRESS CONNS PER PREFIX"
            " | lookups ADDRESS CLIENTS MILLIS NAME | rtt ADDRESS NAME SIZE ITERS\n");
    return 2;
}
