// Placeholder until the observer connection lands.
#include "Observer.h"

namespace ipc {

status_t Observer::open(std::unique_ptr<Observer>*) {
    return -ENOSYS;
}

}  // namespace ipc
