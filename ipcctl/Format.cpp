// Times, escapes and the monitor's lines.
#include "Format.h"

#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "Errors.h"
#include "IBinder.h"
#include "Parcel.h"
#include "TextOutput.h"
#include "Utf8.h"

namespace ctl {

namespace {

constexpr int64_t NS_PER_SECOND = 1000000000;
constexpr int64_t NS_PER_MICROSECOND = 1000;
// "2026-12-09 16:50:57" and its terminator, with room to spare for years
// past 9999.
constexpr size_t TIME_TEXT_SIZE = 64;
// Room for a monitor line's words around its two parcels.
constexpr size_t MONITOR_LINE_HEAD_ROOM = 256;
// The longest /proc/PID/cmdline read: enough for any command a person reads.
constexpr size_t MAX_COMMAND_LINE_BYTES = 64 << 10;
// getpwuid_r's buffer when sysconf gives no size.
constexpr size_t PASSWORD_BUFFER_SIZE = 16 << 10;

// The length of the UTF-8 sequence at text[at], 0 when it is not one (bad
// lead byte, short, overlong, surrogate or past U+10FFFF).
size_t utf8SequenceLength(std::string_view text, size_t at) {
    char32_t point;
    const size_t length = ipc::utf8::decode(reinterpret_cast<const uint8_t*>(text.data() + at),
                                            text.size() - at, &point);
    // A valid sequence's length comes from decode itself; any invalid one maps to 0, so callers
    // step past a single bad byte.
    return point == ipc::utf8::INVALID ? 0 : length;
}

bool isControl(uint8_t byte) {
    // Only C0 controls and DEL count here; bytes 0x80 and up are left to the UTF-8 check, so
    // escaping never splits a multibyte character.
    return byte < 0x20 || byte == 0x7F;
}

// Captures what Parcel::print writes.
class StringOutput : public ipc::TextOutput {
  public:
    // Appends rather than replaces, so Parcel::print output and text added directly through text()
    // build up one string; monitorLine relies on this.
    void print(const char* text, size_t length) override { text_.append(text, length); }
    std::string& text() { return text_; }

  private:
    std::string text_;
};

// value in base, at least minDigits digits (zeros in front).
void appendNumber(std::string& out, uint64_t value, int base = 10, size_t minDigits = 1) {
    char digits[32];
    // Example: value 42, base 10, minDigits 3 gives "042"; base 16 writes lowercase digits with no
    // prefix, so 255 gives "ff".
    const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
    const size_t length = size_t(end - digits);
    if (length < minDigits) out.append(minDigits - length, '0');
    out.append(digits, length);
}

std::string durationText(int64_t ns) {
    // Negative durations print as zero, and nanoseconds are cut to whole microseconds: 1234567 ns
    // gives micros 1234 and the text "1.234 ms".
    const uint64_t micros = ns < 0 ? 0 : uint64_t(ns) / 1000;
    std::string text;
    appendNumber(text, micros / 1000);
    text += '.';
    appendNumber(text, micros % 1000, 10, 3);
    text += " ms";
    return text;
}

// Reads at most limit bytes. A file that cannot be opened gives the same empty string as an empty
// file, and gcount trims the buffer to what was read.
std::string readWhole(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::string text;
    text.resize(limit);
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

}  // namespace

std::string jsonString(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const uint8_t byte = static_cast<uint8_t>(text[at]);
        const size_t length = utf8SequenceLength(text, at);
        if (length == 0) {
            out += "\\ufffd";
            ++at;
            continue;
        }
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (isControl(byte)) {
            out += "\\u00";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        } else {
            // Everything else, multibyte characters included, is copied unchanged.
            out.append(text.substr(at, length));
        }
        at += length;
    }
    out += '"';
    return out;
}

std::string printable(std::string_view text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8SequenceLength(text, at);
        // One '?' stands for each byte that is a control or not part of a valid sequence.
        if (length == 0 || isControl(static_cast<uint8_t>(text[at]))) {
            out += '?';
            ++at;
            continue;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

size_t displayWidth(std::string_view printableText) {
    size_t width = 0;
    for (char c : printableText) {
        // Counts the bytes that are not UTF-8 continuation bytes, that is, code points: "é" is two
        // bytes and one column. The input should come from printable, which leaves only whole
        // sequences.
        if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++width;
    }
    return width;
}

std::string localTime(int64_t ns, bool withMicroseconds) {
    const time_t seconds = static_cast<time_t>(ns / NS_PER_SECOND);
    // A monitor prints many lines a second: the date and time are made once
    // for each second.
    thread_local time_t lastSeconds = 0;
    thread_local std::string lastText;
    // lastText.empty() covers the first call, when lastSeconds is still 0 and a time within second
    // 0 would otherwise match the empty cache.
    if (lastText.empty() || seconds != lastSeconds) {
        struct tm local;
        char text[TIME_TEXT_SIZE];
        if (localtime_r(&seconds, &local) == nullptr ||
            strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
            // On a failed conversion nothing is cached, so the next call tries again.
            return "-";
        }
        lastSeconds = seconds;
        lastText = text;
    }
    std::string out = lastText;
    if (withMicroseconds) {
        char fraction[TIME_TEXT_SIZE];
        // Example: ns 5123456789 gives seconds 5 and the fraction ".123456".
        snprintf(fraction, sizeof fraction, ".%06" PRId64,
                 (ns % NS_PER_SECOND) / NS_PER_MICROSECOND);
        out += fraction;
    }
    return out;
}

std::string codeText(uint32_t code) {
    if (code == ipc::IBinder::INTERFACE_QUERY_CODE) return "INTERFACE_QUERY";
    return std::to_string(code);
}

// As Parcel::print prints the bytes, appended to out.
void appendParcel(const std::vector<uint8_t>& bytes, StringOutput& out) {
    // One parcel per thread is reused across records; setData loads each record's bytes into it
    // before the print.
    thread_local ipc::Parcel parcel;
    // A kept part is at most MAX_TAP_BYTES, far below the parcel limit.
    if (parcel.setData(bytes.data(), bytes.size()) != ipc::OK) {
        // Bytes the parcel refuses still leave a marker, so the line keeps its shape.
        out.text() += "Parcel(?)";
        return;
    }
    // print goes through StringOutput::print, so the text lands on the end of the string the
    // caller is building.
    parcel.print(out);
}

std::string hexText(const std::vector<uint8_t>& bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Example: {0x0a, 0xff} gives "0aff"; an empty vector gives an empty string.
    for (uint8_t byte : bytes) {
        out += HEX[byte >> 4];
        out += HEX[byte & 0xF];
    }
    return out;
}

std::string userName(uid_t uid) {
    // sysconf returns -1 when it has no suggested size, and the fixed size is used then.
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : PASSWORD_BUFFER_SIZE);
    struct passwd entry;
    struct passwd* found = nullptr;
    // Any failure, including no entry or a buffer too small, falls back to the decimal uid.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

std::string monitorLine(const ipc::TapRecord& record, const std::string& service) {
    // Built in one buffer, numbers without printf: a busy service's monitor
    // makes many lines a second, on a CPU its callers may need.
    StringOutput out;
    // line is out's own string. What is appended here and what appendParcel writes below go into
    // one buffer.
    std::string& line = out.text();
    line.reserve(MONITOR_LINE_HEAD_ROOM + 3 * (record.data.size() + record.reply.size()));
    line += localTime(record.timeNs, false);
    line += '.';
    // The double modulo keeps the fraction in range for times before the epoch: timeNs -1 gives
    // remainder -1, then 999999999, printed as ".999999".
    appendNumber(line,
                 uint64_t((record.timeNs % NS_PER_SECOND + NS_PER_SECOND) % NS_PER_SECOND) /
                     NS_PER_MICROSECOND,
                 10, 6);
    line += ' ';
    // The process and service names go through printable because either may hold control or
    // invalid bytes that would otherwise reach the terminal.
    line += record.comm.empty() ? std::string("-") : printable(record.comm);
    line += '[';
    appendNumber(line, uint32_t(record.pid));
    line += "] uid ";
    appendNumber(line, record.uid);
    line += " -> ";
    if (service.empty()) {
        line += "handle ";
        appendNumber(line, record.handle);
    } else {
        line += printable(service);
    }
    line += " code ";
    if (record.code == ipc::IBinder::INTERFACE_QUERY_CODE) {
        line += "INTERFACE_QUERY";
    } else {
        appendNumber(line, record.code);
    }
    line += " flags 0x";
    // Hex with no leading zeros: flags 0x11 print as "0x11", and zero prints as "0x0".
    appendNumber(line, record.flags, 16);
    line += ": ";
    line += ipc::statusToString(record.status);
    line += " (";
    appendNumber(line, record.dataSize);
    line += " bytes in, ";
    appendNumber(line, record.replySize);
    line += " out, ";
    line += durationText(record.durationNs);
    line += ") ";
    // Both parcels are appended straight into line through out; a parcel that fails to load shows
    // as "Parcel(?)".
    appendParcel(record.data, out);
    line += " => ";
    appendParcel(record.reply, out);
    // Moves the buffer out of out, which is destroyed on return.
    return std::move(line);
}

std::string monitorJson(const ipc::TapRecord& record, const std::string& service) {
    // The same record as monitorLine, but code, flags and status stay as raw numbers with their
    // names alongside, time carries microseconds while timeNs is exact, and parcels are hex
    // strings rather than Parcel text.
    std::string out = "{\"time\":" + jsonString(localTime(record.timeNs, true));
    out += ",\"timeNs\":" + std::to_string(record.timeNs);
    out += ",\"pid\":" + std::to_string(record.pid);
    out += ",\"uid\":" + std::to_string(record.uid);
    out += ",\"comm\":" + jsonString(record.comm);
    out += ",\"service\":" + jsonString(service);
    out += ",\"handle\":" + std::to_string(record.handle);
    out += ",\"code\":" + std::to_string(record.code);
    out += ",\"codeName\":" + jsonString(codeText(record.code));
    out += ",\"flags\":" + std::to_string(record.flags);
    out += ",\"status\":" + std::to_string(record.status);
    out += ",\"statusName\":" + jsonString(ipc::statusToString(record.status));
    out += ",\"durationNs\":" + std::to_string(record.durationNs);
    out += ",\"dataSize\":" + std::to_string(record.dataSize);
    out += ",\"replySize\":" + std::to_string(record.replySize);
    out += ",\"data\":\"" + hexText(record.data) + '"';
    out += ",\"reply\":\"" + hexText(record.reply) + "\"}";
    return out;
}

std::string droppedLine(uint32_t dropped, pid_t servicePid) {
    // Singular for one: "1 message dropped (service pid 42)".
    return std::to_string(dropped) + (dropped == 1 ? " message" : " messages") +
           " dropped (service pid " + std::to_string(servicePid) + ")";
}

std::string droppedJson(uint32_t dropped, pid_t servicePid) {
    return "{\"dropped\":" + std::to_string(dropped) +
           ",\"servicePid\":" + std::to_string(servicePid) + "}";
}

ProcessInfo readProcessInfo(pid_t pid) {
    ProcessInfo info;
    // A pid of zero or below reads nothing, and every field stays empty.
    if (pid <= 0) return info;
    const std::string dir = "/proc/" + std::to_string(pid);
    info.comm = readWhole(dir + "/comm", MAX_COMMAND_LINE_BYTES);
    // The kernel ends comm with a newline, which is dropped here.
    if (!info.comm.empty() && info.comm.back() == '\n') info.comm.pop_back();
    std::vector<char> target(PATH_MAX + 1);
    // readlink writes no terminator, so the returned length bounds the copy; a failure (-1) or an
    // empty result leaves executable empty.
    const ssize_t length = readlink((dir + "/exe").c_str(), target.data(), PATH_MAX);
    if (length > 0) info.executable.assign(target.data(), static_cast<size_t>(length));
    const std::string arguments = readWhole(dir + "/cmdline", MAX_COMMAND_LINE_BYTES);
    // cmdline holds arguments separated by NULs: "a\0b\0" gives {"a", "b"}. The final NUL adds no
    // empty entry because at then equals the size, but "a\0\0b" keeps an empty middle argument.
    for (size_t at = 0; at < arguments.size();) {
        size_t end = arguments.find('\0', at);
        if (end == std::string::npos) end = arguments.size();
        info.commandLine.push_back(arguments.substr(at, end - at));
        at = end + 1;
    }
    return info;
}

}  // namespace ctl
