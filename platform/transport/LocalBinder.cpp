// In-process calls, and the last step of every remote call a service gets.
#include "LocalBinder.h"

#include "Parcel.h"

namespace ipc {

status_t LocalBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) {
    Parcel discarded;
    if (!reply) reply = &discarded;
    // Answered here, whatever the handler is doing, and even without one
    // for the code.
    if (code == INTERFACE_QUERY_CODE) return reply->writeString16(descriptor());
    return onTransaction(code, data, reply, flags);
}

}  // namespace ipc
