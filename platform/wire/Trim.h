// Gives the allocator's free pages back to the system, for the daemon and
// the service host after a burst of big buffers (an attack, say) that would
// otherwise leave them at their peak for good.
#pragma once

#include <malloc.h>

#include <cstddef>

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

// Allocations of at least this size get pages of their own, returned to
// the system when freed.
constexpr size_t OWN_PAGES_FROM = 64 * 1024;

// For a process whose peers decide how big its buffers grow: big buffers
// are mapped on their own, so freeing them lowers RSS at once. glibc would
// otherwise raise that threshold each time one is freed, place the next on
// the heap, and keep the heap at its peak.
inline void mapBigBuffersOnTheirOwn() {
#if !defined(__SANITIZE_ADDRESS__) && !IPC_HAS_ADDRESS_SANITIZER
    mallopt(M_MMAP_THRESHOLD, int(OWN_PAGES_FROM));
    mallopt(M_TRIM_THRESHOLD, int(OWN_PAGES_FROM));
#endif
}

}  // namespace ipc::transport
