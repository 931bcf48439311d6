// Stands in for the taps until they are merged (Taps.cpp): a tap is closed
// at once, so its monitor sees the end of the stream. Delete with that
// merge; until then it builds to nothing once Taps.h is there.
#if !__has_include("Taps.h")
#include <unistd.h>

#include <cstdint>

namespace ipc::transport {

void acceptTap(int fd, uint32_t maxBytes);

void acceptTap(int fd, uint32_t) {
    close(fd);
}

}  // namespace ipc::transport
#endif
