// The registry of named services, reached through the ipcd daemon.
#pragma once

#include "Errors.h"
#include "IBinder.h"
#include "RefBase.h"
#include "String16.h"
#include "StrongPointer.h"
#include "Vector.h"

namespace ipc {

class ServiceManager : public RefBase {
  public:
    // Null when no service of that name is registered or the daemon is gone.
    virtual sp<IBinder> lookupService(const String16& name) = 0;
    // Binds the name to a local service for as long as this process keeps its
    // connection (and again after the daemon restarts). -EEXIST when another
    // process holds the name, -EPERM when this uid may not register, -EINVAL
    // for a bad name (1 to 255 bytes of UTF-8, no control characters).
    virtual status_t registerService(const String16& name, const sp<IBinder>& service) = 0;
    // All registered names, sorted by code unit; empty when the daemon is gone.
    virtual Vector<String16> enumerateServices() = 0;
};

// The daemon found through IPCD_SOCKET or the per-user default socket
// (docs/wire-format.md); null when no daemon answers there.
sp<ServiceManager> defaultServiceManager();

// Serves this process's registered services until stopServing() is called.
// Re-registers them by itself when the daemon restarts.
status_t serveForever();
void stopServing();

}  // namespace ipc
