/*
 * Client-side proxy for a service hosted by another process. makeRemoteBinder builds one from a
 * generation, node and handle. The constructor takes a shared connection from the registry, and
 * the destructor hands it back. Each transaction is checked locally, then the connection carries
 * it under the proxy's handle.
 */
#include "RemoteBinder.h"

#include <memory>

#include "ConnectionRegistry.h"
#include "Parcel.h"

namespace ipc::transport {

namespace {

// All proxies of one node share its service connection.
class RemoteBinder : public IBinder {
  public:
    RemoteBinder(uint64_t generation, uint64_t node, uint32_t handle)
        : handle_(handle), connection_(ConnectionRegistry::instance().acquire(generation, node)) {}
    // The connection is released before connection_ itself is destroyed, because members are
    // destroyed after the destructor body runs.
    ~RemoteBinder() override { ConnectionRegistry::instance().release(*connection_); }

    status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags) override {
        status_t status = data.errorCheck();
        if (status != OK) return status;
        // A live reference means something only inside this process.
        if (!data.references().empty()) return -EINVAL;
        if (data.dataSize() > Parcel::MAX_SIZE) return -EMSGSIZE;
        return connection_->transact(handle_, code, data, reply, flags);
    }

  private:
    const uint32_t handle_;
    const std::shared_ptr<ServiceConnection> connection_;
};

}  // namespace

sp<IBinder> makeRemoteBinder(uint64_t generation, uint64_t node, uint32_t handle) {
    return sp<IBinder>(new RemoteBinder(generation, node, handle));
}

}  // namespace ipc::transport
