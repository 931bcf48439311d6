// The read-only commands, check and list, and the descriptor query they share
// with call.
#include <unistd.h>

#include <cstdint>

#include "Errors.h"
#include "IBinder.h"
#include "Parcel.h"
#include "ServiceManager.h"
#include "String16.h"
#include "String8.h"
#include "TextOutput.h"
#include "Vector.h"
#include "commands.h"

using ipc::aerr;
using ipc::aout;
using ipc::endl;
using ipc::IBinder;
using ipc::Parcel;
using ipc::ServiceManager;
using ipc::sp;
using ipc::String16;
using ipc::String8;

namespace {

// 7-bit text that prints as itself: the blank to the tilde. Anything else,
// control characters included, would let a service write to the user's
// terminal (escape sequences, a bell, a forged line).
constexpr char16_t FIRST_PRINTABLE_UNIT = 0x20;
constexpr char16_t LAST_PRINTABLE_UNIT = 0x7E;
// Stands in for a code unit that cannot be shown as itself.
constexpr char UNPRINTABLE_REPLACEMENT = '?';

}  // namespace

ipc::String16 queryInterfaceDescriptor(const sp<IBinder>& service) {
    if (service == nullptr) return String16();
    Parcel data;
    Parcel reply;
    if (service->sendTransaction(IBinder::INTERFACE_QUERY_CODE, data, &reply, 0) != ipc::OK) {
        return String16();
    }
    return reply.readString16();
}

ipc::String8 narrowToString8(const String16& text) {
    String8 result;
    char cell[2] = {0, 0};
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        const bool printable = unit >= FIRST_PRINTABLE_UNIT && unit <= LAST_PRINTABLE_UNIT;
        cell[0] = printable ? static_cast<char>(unit) : UNPRINTABLE_REPLACEMENT;
        result.append(cell);
    }
    return result;
}

void runCheckCommand(const sp<ServiceManager>& serviceManager, int argc, char** argv,
                     CommandState& state) {
    ++optind;
    if (optind >= argc) {
        aerr << "ipcq: No service specified for check" << endl;
        state.exitStatus = EXIT_STATUS_USAGE_ERROR;
        state.showUsage = true;
        return;
    }
    // A name that is not registered is a result, not an error.
    const char* name = argv[optind];
    sp<IBinder> service = serviceManager->lookupService(String16(name));
    aout << "Service " << name << (service != nullptr ? ": found" : ": not found") << endl;
}

void runListCommand(const sp<ServiceManager>& serviceManager, int /*argc*/, char** /*argv*/,
                    CommandState& /*state*/) {
    ipc::Vector<String16> names = serviceManager->enumerateServices();
    aout << "Found " << static_cast<uint32_t>(names.size()) << " services:" << endl;
    for (size_t i = 0; i < names.size(); ++i) {
        const String16 name = names[i];
        // Null when the service went away after the enumeration: empty brackets.
        sp<IBinder> service = serviceManager->lookupService(name);
        aout << static_cast<uint32_t>(i) << "\t" << narrowToString8(name).c_str() << ": [";
        const String16 descriptor = queryInterfaceDescriptor(service);
        aout << narrowToString8(descriptor).c_str() << "]" << endl;
    }
}
