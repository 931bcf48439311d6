// Stands in for the taps until they land (Taps.cpp): a tap is closed at
// once, so its monitor sees the end of the stream. Delete with that merge.
#include <unistd.h>

#include <cstdint>

namespace ipc::transport {

void acceptTap(int fd, uint32_t maxBytes);

void acceptTap(int fd, uint32_t) {
    close(fd);
}

}  // namespace ipc::transport
