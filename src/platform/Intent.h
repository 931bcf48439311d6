// The intent record: a launch request as it travels in a parcel. ipcq writes
// it, services read it and ipcparcel decodes it, all through this one layout.
#pragma once

#include <cstdint>
#include <optional>

#include "Errors.h"
#include "String16.h"

namespace ipc {

class Parcel;

// The fields a record carries; an absent text travels as the null string.
struct Intent {
    std::optional<String16> action;
    std::optional<String16> data;
    std::optional<String16> type;
    int32_t launchFlags = 0;
    std::optional<String16> component;
};

enum class IntentItemType : uint8_t { TEXT, INT32 };

struct IntentItem {
    const char* key;
    IntentItemType type;
};

// The record's seven items in parcel order. Categories are not carried: that
// item is always INTENT_NO_CATEGORIES, and INTENT_RECORD_END closes the record.
inline constexpr IntentItem INTENT_ITEMS[] = {
    {"action", IntentItemType::TEXT},    {"data", IntentItemType::TEXT},
    {"type", IntentItemType::TEXT},      {"launchFlags", IntentItemType::INT32},
    {"component", IntentItemType::TEXT}, {"categories", IntentItemType::INT32},
    {"end", IntentItemType::INT32},
};
constexpr int32_t INTENT_NO_CATEGORIES = 0;
constexpr int32_t INTENT_RECORD_END = -1;

// Appends the record: OK, or the parcel's error when a write failed.
status_t writeIntent(Parcel& parcel, const Intent& intent);

// Reads a record at the read position. The last two items are read but their
// values are not checked. OK, or the error of the first read that failed.
status_t readIntent(const Parcel& parcel, Intent* intent);

}  // namespace ipc
