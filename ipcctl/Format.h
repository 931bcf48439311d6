// Text that ipcctl prints: times, escaped strings, monitor lines and their
// JSON form. Pure functions, so each is tested on its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TapRecord.h"

namespace ctl {

// The text as a JSON string, quotes included. Bytes that are not UTF-8 come
// out as U+FFFD: a command name or a parcel may hold anything.
std::string jsonString(std::string_view text);

// The text as it may reach a terminal: UTF-8 is kept, control characters
// and bytes that are not UTF-8 become '?'.
std::string printable(std::string_view text);

// Columns the printable text takes: one per character.
size_t displayWidth(std::string_view printableText);

// CLOCK_REALTIME nanoseconds as local time, "2026-12-09 16:50:57", with
// ".123456" (microseconds) when withMicroseconds.
std::string localTime(int64_t ns, bool withMicroseconds);

// "INTERFACE_QUERY" for the code the library answers itself, else decimal.
std::string codeText(uint32_t code);

// The parcel bytes as `ipcq call` prints a reply: "Parcel(N bytes: ...)".
std::string parcelText(const std::vector<uint8_t>& bytes);

// The bytes in lowercase hex, two digits each, run together.
std::string hexText(const std::vector<uint8_t>& bytes);

// The user's name, or the number when the password database has none.
std::string userName(uid_t uid);

// One monitor line, without the newline; service is the name the record's
// handle has (empty when not known: "handle N" is shown).
std::string monitorLine(const ipc::TapRecord& record, const std::string& service);
// The same as one JSON object.
std::string monitorJson(const ipc::TapRecord& record, const std::string& service);
// The line that reports records the service could not send to this monitor.
std::string droppedLine(uint32_t dropped, pid_t servicePid);
std::string droppedJson(uint32_t dropped, pid_t servicePid);

// What /proc says of a process; empty strings when it cannot be read.
struct ProcessInfo {
    std::string comm;
    std::string executable;
    std::vector<std::string> commandLine;
};
ProcessInfo readProcessInfo(pid_t pid);

}  // namespace ctl
