// The intent record, written and read in the order of INTENT_ITEMS.
#include "Intent.h"

#include "Parcel.h"

namespace ipc {

namespace {

status_t writeOptional(Parcel& parcel, const std::optional<String16>& text) {
    return text ? parcel.writeString16(*text) : parcel.writeNullString16();
}

}  // namespace

status_t writeIntent(Parcel& parcel, const Intent& intent) {
    writeOptional(parcel, intent.action);
    writeOptional(parcel, intent.data);
    writeOptional(parcel, intent.type);
    parcel.writeInt32(intent.launchFlags);
    writeOptional(parcel, intent.component);
    parcel.writeInt32(INTENT_NO_CATEGORIES);
    parcel.writeInt32(INTENT_RECORD_END);
    // A failed write marks the parcel, and every later one fails too.
    return parcel.errorCheck();
}

status_t readIntent(const Parcel& parcel, Intent* intent) {
    int32_t categories = 0;
    int32_t end = 0;
    status_t status = parcel.readNullableString16(&intent->action);
    if (status == OK) status = parcel.readNullableString16(&intent->data);
    if (status == OK) status = parcel.readNullableString16(&intent->type);
    if (status == OK) status = parcel.readInt32(&intent->launchFlags);
    if (status == OK) status = parcel.readNullableString16(&intent->component);
    if (status == OK) status = parcel.readInt32(&categories);
    if (status == OK) status = parcel.readInt32(&end);
    return status;
}

}  // namespace ipc
