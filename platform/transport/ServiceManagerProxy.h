// The ServiceManager that defaultServiceManager() hands out: a thin shell
// over the daemon link that checks names before they go to the daemon.
#pragma once

#include "ServiceManager.h"

namespace ipc::transport {

// The one proxy of this process, made on first use and never destroyed.
sp<ServiceManager> serviceManagerProxy();

}  // namespace ipc::transport
