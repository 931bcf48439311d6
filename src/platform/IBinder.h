// A reference to a service object, local or in another process.
#pragma once

#include <cstdint>

#include "Errors.h"
#include "RefBase.h"

namespace ipc {

class LocalBinder;
class Parcel;

class IBinder : public RefBase {
  public:
    // Asks a service for its interface descriptor ("_NTF"). The library
    // answers it on the service's behalf.
    static constexpr uint32_t INTERFACE_QUERY_CODE = 0x5F4E5446;

    // Synchronous: returns OK with the reply filled, or a negative errno, or
    // the service's own non-zero status as it sent it (the reply is then empty).
    // Remote calls fail with -ETIMEDOUT after the transaction timeout
    // (10 s; 1 s for the interface query) and with -EPIPE when the service
    // goes away. reply may be null when the caller wants no reply: a remote
    // reply is then read and discarded, so the connection stays in step.
    virtual status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                     uint32_t flags = 0) = 0;

    // The service object when it lives in this process, else null.
    virtual LocalBinder* localBinder() { return nullptr; }
};

}  // namespace ipc
