// Proxies for services hosted by other processes.
#pragma once

#include <cstdint>

#include "IBinder.h"
#include "StrongPointer.h"

namespace ipc::transport {

// A proxy for a service hosted by another process: the handle that process
// knows it by, on the node the daemon link of this generation reported.
sp<IBinder> makeRemoteBinder(uint64_t generation, uint64_t node, uint32_t handle);

}  // namespace ipc::transport
