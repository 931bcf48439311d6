/*
 * Checks service names and binders locally, then forwards lookups, registrations and listings to
 * the daemon link; registering a binder also assigns it a handle.
 */
#include "ServiceManagerProxy.h"

#include <string>

#include "DaemonLink.h"
#include "Frame.h"
#include "ObjectTable.h"

namespace ipc::transport {

namespace {

bool isValidName(const std::string& utf8) {
    return wire::isValidServiceName(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
}

class ServiceManagerProxy : public ServiceManager {
  public:
    sp<IBinder> lookupService(const String16& name) override {
        std::string utf8 = name.toUtf8();
        // An invalid name never reaches the daemon: the lookup yields null.
        return isValidName(utf8) ? daemonLink().lookup(utf8) : nullptr;
    }
    status_t registerService(const String16& name, const sp<IBinder>& service) override {
        // A null service, or one with no local binder, is refused with -EINVAL before the name is
        // checked.
        if (!service || !service->localBinder()) return -EINVAL;
        std::string utf8 = name.toUtf8();
        if (!isValidName(utf8)) return -EINVAL;
        return daemonLink().registerName(utf8, assignHandle(service));
    }
    Vector<String16> enumerateServices() override { return daemonLink().enumerate(); }
};

}  // namespace

sp<ServiceManager> serviceManagerProxy() {
    // Never destroyed: connection threads may still use it while the process exits.
    static const sp<ServiceManager>* proxy = new sp<ServiceManager>(new ServiceManagerProxy);
    return *proxy;
}

}  // namespace ipc::transport
