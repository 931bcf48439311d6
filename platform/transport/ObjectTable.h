// This process's table of hosted objects, keyed by the handle the daemon
// knows them by. Objects stay in it for the life of the process.
#pragma once

#include <cstdint>

#include "IBinder.h"
#include "StrongPointer.h"

namespace ipc::transport {

uint32_t assignHandle(const sp<IBinder>& object);
sp<IBinder> lookupHandle(uint32_t handle);
bool hostsObjects();

// Takes (take true) or releases the table's lock, for fork's handlers.
void lockObjectTable(bool take);

}  // namespace ipc::transport
