// Placeholder until taps land.
#include "TapRecord.h"

namespace ipc {

status_t decodeTapRecord(const uint8_t*, size_t, TapRecord*) {
    return -ENOSYS;
}
status_t readTapRecord(int, int, TapRecord*) {
    return -ENOSYS;
}

}  // namespace ipc
