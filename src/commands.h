// The ipcq command routines and the run state they share with dispatch.
//
// Every routine reads the command line through the C library's optind, which
// must designate the command word (or, for encodeIntentArgument, the word
// "intent") on entry. The routines take the service manager as a parameter so
// that tests can drive them in-process with a stand-in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ExitStatus.h"
#include "IBinder.h"
#include "Parcel.h"
#include "ServiceManager.h"
#include "String16.h"
#include "String8.h"
#include "StrongPointer.h"

// The intent key "categories" holds at most this many comma-separated entries;
// the rest of the list is ignored.
constexpr size_t MAX_INTENT_CATEGORIES = 15;

// What a command reports back to dispatch. Commands may set exitStatus to
// EXIT_STATUS_USAGE_ERROR and may set showUsage; they never clear either.
struct CommandState {
    int exitStatus = EXIT_STATUS_OK;
    bool showUsage = false;
};

// The fields of an intent argument. The texts point into the command-line
// arguments themselves; null means absent.
struct IntentRecord {
    const char* action = nullptr;
    const char* data = nullptr;
    const char* type = nullptr;
    int32_t launchFlags = 0;
    const char* component = nullptr;
    // Null-terminated list: room for MAX_INTENT_CATEGORIES and the end marker.
    const char* categories[MAX_INTENT_CATEGORIES + 1] = {};
    size_t categoryCount = 0;
};

// ipcq check SERVICE
void runCheckCommand(const ipc::sp<ipc::ServiceManager>& serviceManager, int argc, char** argv,
                     CommandState& state);
// ipcq list
void runListCommand(const ipc::sp<ipc::ServiceManager>& serviceManager, int argc, char** argv,
                    CommandState& state);
// ipcq call SERVICE CODE [argument words...]
void runCallCommand(const ipc::sp<ipc::ServiceManager>& serviceManager, int argc, char** argv,
                    CommandState& state);

// The service's interface descriptor; empty for a null reference or when the
// query fails.
ipc::String16 queryInterfaceDescriptor(const ipc::sp<ipc::IBinder>& service);

// Printable 7-bit code units (0x20 to 0x7E) come through as themselves; every
// other one, control characters and 0 included, as '?'. Nothing a service
// sends reaches the terminal as a control character.
ipc::String8 narrowToString8(const ipc::String16& text);

// Reads the key=value arguments that follow "intent" into the record, leaving
// optind on the first argument without a key (or at argc). Writes terminators
// into the arguments in place.
void readIntentKeys(IntentRecord& record, int argc, char** argv);

// Reads the key list after "intent" and writes the intent record into the
// parcel. Leaves optind on the first argument it did not consume.
void encodeIntentArgument(ipc::Parcel& data, int argc, char** argv);
