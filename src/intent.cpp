// The intent argument of call: a key=value list written as a fixed record.
#include "Intent.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "String16.h"
#include "commands.h"

namespace {

constexpr const char KEY_VALUE_SEPARATORS[] = "=";
constexpr const char CATEGORY_SEPARATORS[] = ",";

std::optional<ipc::String16> optionalText(const char* text) {
    if (text == nullptr) return std::nullopt;
    return ipc::String16(text);
}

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

void encodeIntentArgument(ipc::Parcel& data, int argc, char** argv) {
    ++optind;
    IntentRecord record;
    readIntentKeys(record, argc, argv);

    ipc::Intent intent;
    intent.action = optionalText(record.action);
    intent.data = optionalText(record.data);
    intent.type = optionalText(record.type);
    intent.launchFlags = record.launchFlags;
    intent.component = optionalText(record.component);
    // A write that fails marks the parcel; the call then reports it.
    ipc::writeIntent(data, intent);
}
