// The intent argument of call: a key=value list written as a fixed record.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Parcel.h"
#include "String16.h"
#include "commands.h"

namespace {

constexpr const char KEY_VALUE_SEPARATORS[] = "=";
constexpr const char CATEGORY_SEPARATORS[] = ",";

// Written where an optional text is absent.
constexpr int32_t ABSENT_TEXT = -1;
// The record's last two items: no categories are carried, and the end marker.
constexpr int32_t CATEGORIES_ITEM = 0;
constexpr int32_t RECORD_END_ITEM = -1;

// Splits the list in place; entries past MAX_INTENT_CATEGORIES stay unsplit
// and are ignored.
void splitCategories(IntentRecord& record, char* list) {
    record.categoryCount = 0;
    record.categories[0] = nullptr;
    // strtok_r must not be started on an absent value ("categories" alone).
    if (list == nullptr) return;
    char* cursor = nullptr;
    char* next = list;
    while (record.categoryCount < MAX_INTENT_CATEGORIES) {
        char* entry = strtok_r(next, CATEGORY_SEPARATORS, &cursor);
        if (entry == nullptr) break;
        record.categories[record.categoryCount++] = entry;
        next = nullptr;
    }
    record.categories[record.categoryCount] = nullptr;
}

}  // namespace

void readIntentKeys(IntentRecord& record, int argc, char** argv) {
    while (optind < argc) {
        char* cursor = nullptr;
        const char* key = strtok_r(argv[optind], KEY_VALUE_SEPARATORS, &cursor);
        // An empty argument, or one of '=' only, ends the list; strtok_r has
        // left it untouched, so call reports it as typed.
        if (key == nullptr) return;
        char* value = strtok_r(nullptr, KEY_VALUE_SEPARATORS, &cursor);

        if (strcmp(key, "action") == 0) {
            record.action = value;
        } else if (strcmp(key, "data") == 0) {
            record.data = value;
        } else if (strcmp(key, "type") == 0) {
            record.type = value;
        } else if (strcmp(key, "launchFlags") == 0) {
            // A key without a value means no flags.
            record.launchFlags = value != nullptr ? atoi(value) : 0;
        } else if (strcmp(key, "component") == 0) {
            record.component = value;
        } else if (strcmp(key, "categories") == 0) {
            splitCategories(record, value);
        }
        // Any other key is ignored, and consumed like the known ones.
        ++optind;
    }
}

void writeOptionalText(ipc::Parcel& parcel, const char* text) {
    if (text != nullptr) {
        parcel.writeString16(ipc::String16(text));
    } else {
        parcel.writeInt32(ABSENT_TEXT);
    }
}

void encodeIntentArgument(ipc::Parcel& data, int argc, char** argv) {
    ++optind;
    IntentRecord record;
    readIntentKeys(record, argc, argv);

    writeOptionalText(data, record.action);
    writeOptionalText(data, record.data);
    writeOptionalText(data, record.type);
    data.writeInt32(record.launchFlags);
    writeOptionalText(data, record.component);
    data.writeInt32(CATEGORIES_ITEM);
    data.writeInt32(RECORD_END_ITEM);
}
