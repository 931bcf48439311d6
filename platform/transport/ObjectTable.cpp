/*
 * Keeps one process-wide two-way map between hosted objects and their handles, with a single mutex
 * guarding both maps and the counter. assignHandle returns the existing handle for an object
 * already present or issues the next one; lookupHandle maps a handle back to its object.
 */
#include "ObjectTable.h"

#include <map>

#include "ThreadSafety.h"

namespace ipc::transport {

namespace {

struct ObjectTable {
    Mutex mutex;
    std::map<uint32_t, sp<IBinder>> byHandle GUARDED_BY(mutex);
    std::map<const IBinder*, uint32_t> handles GUARDED_BY(mutex);
    uint32_t lastHandle GUARDED_BY(mutex) = 0;
};

ObjectTable& objectTable() {
    // Allocated and never deleted, so the table is still usable during static destruction.
    static ObjectTable* table = new ObjectTable;
    return *table;
}

}  // namespace

// Lock and unlock happen in separate calls from the fork handlers, which the analysis cannot pair.
void lockObjectTable(bool take) NO_THREAD_SAFETY_ANALYSIS {
    if (take) {
        objectTable().mutex.lock();
    } else {
        objectTable().mutex.unlock();
    }
}

uint32_t assignHandle(const sp<IBinder>& object) {
    ObjectTable& table = objectTable();
    MutexLock lock(table.mutex);
    auto known = table.handles.find(object.get());
    if (known != table.handles.end()) return known->second;
    // Pre-increment, so the first handle issued is 1.
    uint32_t handle = ++table.lastHandle;
    table.byHandle[handle] = object;
    table.handles[object.get()] = handle;
    return handle;
}

sp<IBinder> lookupHandle(uint32_t handle) {
    ObjectTable& table = objectTable();
    MutexLock lock(table.mutex);
    auto found = table.byHandle.find(handle);
    // An unknown handle gives null.
    return found == table.byHandle.end() ? nullptr : found->second;
}

bool hostsObjects() {
    ObjectTable& table = objectTable();
    MutexLock lock(table.mutex);
    return !table.byHandle.empty();
}

}  // namespace ipc::transport
