// The call command: one transaction built from typed argument words.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Errors.h"
#include "IBinder.h"
#include "Parcel.h"
#include "ServiceManager.h"
#include "String16.h"
#include "TextOutput.h"
#include "commands.h"

using ipc::aerr;
using ipc::aout;
using ipc::endl;
using ipc::IBinder;
using ipc::Parcel;
using ipc::ServiceManager;
using ipc::sp;
using ipc::String16;

namespace {

// Fills the data parcel from the argument words at optind. Returns false
// after reporting a word that is missing its value or is not known; the
// parcel is then incomplete and must not be sent.
bool writeArgumentWords(Parcel& data, int argc, char** argv) {
    while (optind < argc) {
        const char* word = argv[optind];
        if (strcmp(word, "i32") == 0) {
            ++optind;
            if (optind >= argc) {
                aerr << "ipcq: no integer supplied for 'i32'" << endl;
                return false;
            }
            data.writeInt32(atoi(argv[optind]));
            ++optind;
        } else if (strcmp(word, "s16") == 0) {
            ++optind;
            if (optind >= argc) {
                aerr << "ipcq: no string supplied for 's16'" << endl;
                return false;
            }
            data.writeString16(String16(argv[optind]));
            ++optind;
        } else if (strcmp(word, "null") == 0) {
            ++optind;
            data.writeStrongBinder(sp<IBinder>());
        } else if (strcmp(word, "intent") == 0) {
            encodeIntentArgument(data, argc, argv);
        } else {
            aerr << "ipcq: unknown option " << word << endl;
            return false;
        }
    }
    return true;
}

}  // namespace

void runCallCommand(const sp<ServiceManager>& serviceManager, int argc, char** argv,
                    CommandState& state) {
    ++optind;
    const int servicePosition = optind;
    if (servicePosition + 1 >= argc) {
        if (servicePosition >= argc) {
            aerr << "ipcq: No service specified for call" << endl;
        } else {
            aerr << "ipcq: No code specified for call" << endl;
        }
        state.exitStatus = EXIT_STATUS_USAGE_ERROR;
        state.showUsage = true;
        return;
    }

    const char* name = argv[servicePosition];
    ++optind;
    sp<IBinder> service = serviceManager->lookupService(String16(name));
    const String16 descriptor = queryInterfaceDescriptor(service);
    // Not a number reads as 0, without a message.
    const uint32_t code = static_cast<uint32_t>(atoi(argv[optind]));
    ++optind;

    // A service without a descriptor cannot be addressed with a token.
    if (service == nullptr || descriptor.empty()) {
        aerr << "ipcq: Service " << name << " does not exist" << endl;
        state.exitStatus = EXIT_STATUS_USAGE_ERROR;
        return;
    }

    Parcel data;
    Parcel reply;
    data.writeInterfaceToken(descriptor);
    if (!writeArgumentWords(data, argc, argv)) {
        state.exitStatus = EXIT_STATUS_USAGE_ERROR;
        state.showUsage = true;
        return;
    }

    // A parcel over the size limit fails here too, with nothing sent.
    const ipc::status_t status = service->sendTransaction(code, data, &reply, 0);
    if (status != ipc::OK) {
        aerr << "ipcq: Transaction failed: " << ipc::statusToString(status) << endl;
        state.exitStatus = EXIT_STATUS_USAGE_ERROR;
    }
    aout << "Result: ";
    reply.print(aout, 0);
    aout << endl;
}
