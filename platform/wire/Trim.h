// Gives the allocator's free pages back to the system, for the daemon and
// the service host after a burst of big buffers (an attack, say) that would
// otherwise leave them at their peak for good.
#pragma once

#include <malloc.h>

#if defined(__has_feature)
#define IPC_HAS_ADDRESS_SANITIZER __has_feature(address_sanitizer)
#else
#define IPC_HAS_ADDRESS_SANITIZER 0
#endif

namespace ipc::transport {

inline void trimAllocator() {
    // Only glibc's own allocator may be asked: under AddressSanitizer its
    // arenas are not in use and trimming them faults.
#if !defined(__SANITIZE_ADDRESS__) && !IPC_HAS_ADDRESS_SANITIZER
    malloc_trim(0);
#endif
}

}  // namespace ipc::transport
