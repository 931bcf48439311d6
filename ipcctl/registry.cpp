// The registry commands, open to every user: list, status and wait.
#include <time.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Args.h"
#include "Errors.h"
#include "Format.h"
#include "IBinder.h"
#include "Parcel.h"
#include "String16.h"
#include "TextOutput.h"
#include "ctl.h"

using ipc::aerr;
using ipc::aout;
using ipc::endl;
using ipc::ServiceOwner;

namespace {

// ipcd takes at most this many single-name watches on one connection; past
// it wait watches every name instead.
constexpr size_t MAX_NAME_WATCHES = 64;
// Between the columns of list.
constexpr const char COLUMN_GAP[] = "  ";

// Writes the text with no newline; each caller adds endl itself.
void print(const std::string& text) {
    aout << text.c_str();
}

// The descriptor the service reports, as UTF-8; empty when it has none or
// does not answer.
std::string descriptorOf(const ipc::sp<ipc::ServiceManager>& serviceManager,
                         const std::string& name) {
    // There is one lookup and one transaction per call, so list makes a round trip to every
    // registered service. A failure at any step gives an empty string, which the table shows as a
    // dash.
    if (serviceManager == nullptr) return std::string();
    ipc::sp<ipc::IBinder> service = serviceManager->lookupService(ipc::String16(name.c_str()));
    if (service == nullptr) return std::string();
    ipc::Parcel data;
    ipc::Parcel reply;
    // The request parcel is empty. The first String16 of the reply is taken as the descriptor.
    if (service->sendTransaction(ipc::IBinder::INTERFACE_QUERY_CODE, data, &reply) != ipc::OK) {
        return std::string();
    }
    return reply.readString16().toUtf8();
}

// Table cells need something visible, so an empty value becomes a dash.
std::string orDash(const std::string& text) {
    return text.empty() ? std::string("-") : text;
}

// A pid of 0 means ipcd cannot vouch for the pid. It is shown as "-" in the table and as null in
// JSON.
std::string pidText(pid_t pid) {
    return pid == 0 ? std::string("-") : std::to_string(pid);
}

std::string pidJson(pid_t pid) {
    return pid == 0 ? std::string("null") : std::to_string(pid);
}

// The process's command name; empty when ipcd cannot vouch for the pid.
std::string commOf(pid_t pid) {
    // Pid 0 never reaches readProcessInfo, so an unvouched owner gets no process name.
    return pid == 0 ? std::string() : ctl::readProcessInfo(pid).comm;
}

// A command line as a person would type it again: words with anything but
// plain characters in single quotes.
std::string commandLineText(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) {
        if (!out.empty()) out += ' ';
        // A word counts as plain only if it is non-empty and made only of the listed characters.
        // So "ab/c" stays as it is, "a b" becomes 'a b', and an empty word becomes ''.
        const bool plain = !word.empty() && word.find_first_not_of(
                                                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS"
                                                "TUVWXYZ0123456789_./=:,+-@%") == std::string::npos;
        if (plain) {
            out += word;
            continue;
        }
        out += '\'';
        // A single quote cannot appear inside single quotes. It closes the quoted run, adds an
        // escaped quote, and reopens, so it's becomes 'it'\''s'.
        for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += '\'';
    }
    // The whole joined line passes through printable once, after quoting.
    return ctl::printable(out);
}

bool fetchOwners(ipc::Observer& observer, const char* command, std::vector<ServiceOwner>* owners,
                 CtlState& state) {
    // On failure, reportFailure records the error in state. The false return tells the caller to
    // stop without printing anything.
    const ipc::status_t status = observer.owners(owners);
    if (status != ipc::OK) {
        ctl::reportFailure(command, "cannot read the registry", status, state);
        return false;
    }
    return true;
}

void printTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length, so widths grows to the longest row. Each column's width is
        // the largest display width of any cell in it, including the header row.
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], ctl::displayWidth(row[i]));
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The last cell of a row gets no padding or gap, so lines carry no trailing spaces.
            if (i + 1 == row.size()) break;
            // Padding uses display width rather than byte count. widths[i] is at least this cell's
            // width, so the subtraction cannot underflow. For example, a column 6 wide holding
            // "NAME" gets 2 spaces, then COLUMN_GAP.
            line.append(widths[i] - ctl::displayWidth(row[i]), ' ');
            line += COLUMN_GAP;
        }
        print(line);
        aout << endl;
    }
}

}  // namespace

void runList(CtlContext& context, int argc, char** argv, int first, CtlState& state) {
    ctl::Args args;
    if (!ctl::parseArgs("list", ctl::OPTION_JSON, argc, argv, first, &args, state)) return;
    // list takes no positional words. Any word is a usage error.
    if (!args.words.empty()) {
        aerr << "ipcctl: list: unexpected argument " << args.words[0].c_str() << endl;
        state.exitStatus = CTL_EXIT_FAILURE;
        state.showUsage = true;
        return;
    }
    std::vector<ServiceOwner> owners;
    if (!fetchOwners(context.observer, "list", &owners, state)) return;

    if (args.json) {
        std::string out = "[";
        for (const ServiceOwner& owner : owners) {
            // out holds just "[" until the first object is added, so a comma goes before every
            // object but the first.
            if (out.size() > 1) out += ',';
            out += "{\"name\":" + ctl::jsonString(owner.name);
            out += ",\"pid\":" + pidJson(owner.pid);
            out += ",\"process\":" + ctl::jsonString(commOf(owner.pid));
            out += ",\"uid\":" + std::to_string(owner.uid);
            out += ",\"user\":" + ctl::jsonString(ctl::userName(owner.uid));
            out += ",\"descriptor\":" +
                   ctl::jsonString(descriptorOf(context.serviceManager, owner.name));
            // Both the formatted local time and the raw nanoseconds are given. The JSON also
            // carries uid, node, handle, tappable and connection counts, which the table leaves
            // out.
            out += ",\"registered\":" + ctl::jsonString(ctl::localTime(owner.registeredNs, false));
            out += ",\"registeredNs\":" + std::to_string(owner.registeredNs);
            out += ",\"node\":" + std::to_string(owner.node);
            out += ",\"handle\":" + std::to_string(owner.handle);
            out += ",\"tappable\":" + std::string(owner.tappable ? "true" : "false");
            out += ",\"connections\":" + std::to_string(owner.connectionsHanded) + "}";
        }
        print(out + "]");
        aout << endl;
        return;
    }

    // The header is the first row, so printTable sizes the columns to fit the headings too.
    std::vector<std::vector<std::string>> rows = {
        {"NAME", "PID", "PROCESS", "USER", "DESCRIPTOR", "REGISTERED"}};
    for (const ServiceOwner& owner : owners) {
        rows.push_back({ctl::printable(owner.name), pidText(owner.pid),
                        orDash(ctl::printable(commOf(owner.pid))),
                        ctl::printable(ctl::userName(owner.uid)),
                        orDash(ctl::printable(descriptorOf(context.serviceManager, owner.name))),
                        ctl::localTime(owner.registeredNs, false)});
    }
    printTable(rows);
}

void runStatus(CtlContext& context, int argc, char** argv, int first, CtlState& state) {
    ctl::Args args;
    if (!ctl::parseArgs("status", ctl::OPTION_JSON, argc, argv, first, &args, state)) return;
    // Exactly one name or pid must be given. Zero or several words are usage errors.
    if (args.words.size() != 1) {
        aerr << "ipcctl: status: "
             << (args.words.empty() ? "no name or pid given" : "one name or pid only") << endl;
        state.exitStatus = CTL_EXIT_FAILURE;
        state.showUsage = true;
        return;
    }
    const std::string& target = args.words[0];
    std::vector<ServiceOwner> owners;
    if (!fetchOwners(context.observer, "status", &owners, state)) return;

    // A number is a pid; names that are numbers are asked for with a name
    // the number is not (there is none to ask for then): pids come first.
    const bool byPid = target.find_first_not_of("0123456789") == std::string::npos &&
                       target.size() <= 10 && target != "0";
    std::vector<const ServiceOwner*> mine;
    if (byPid) {
        // At most 10 digits always fits in long long, so stoll cannot overflow here.
        const long long pid = std::stoll(target);
        for (const ServiceOwner& owner : owners) {
            if (owner.pid == pid) mine.push_back(&owner);
        }
    } else {
        // Only the first owner with the name is used. Its own entry is included again by the loop
        // below, since it matches its own pid or node.
        const auto named = std::find_if(owners.begin(), owners.end(),
                                        [&](const ServiceOwner& o) { return o.name == target; });
        if (named != owners.end()) {
            // The process's other names: same pid, or the same node when ipcd
            // cannot vouch for the pid.
            for (const ServiceOwner& owner : owners) {
                if (named->pid != 0 ? owner.pid == named->pid : owner.node == named->node) {
                    mine.push_back(&owner);
                }
            }
        }
    }
    if (mine.empty()) {
        aerr << "ipcctl: status: "
             << (byPid ? "no registered name belongs to pid " : "no such name: ")
             << ctl::printable(target).c_str() << endl;
        // A name or pid with no match exits with CTL_EXIT_NOT_FOUND, which is kept apart from the
        // usage and registry failures.
        state.exitStatus = CTL_EXIT_NOT_FOUND;
        return;
    }

    const ServiceOwner& head = *mine.front();
    const ctl::ProcessInfo process = ctl::readProcessInfo(head.pid);
    std::map<uint64_t, uint64_t> handedByNode;
    // Names on one node share a connection count, so keying by node counts each node once. For
    // example, names a and b on node 5 with 3 each and c on node 7 with 2 give 5, not 8.
    for (const ServiceOwner* owner : mine) handedByNode[owner->node] = owner->connectionsHanded;
    uint64_t handed = 0;
    for (const auto& [node, count] : handedByNode) handed += count;

    if (args.json) {
        std::string out = "{\"pid\":" + pidJson(head.pid);
        out += ",\"uid\":" + std::to_string(head.uid);
        out += ",\"user\":" + ctl::jsonString(ctl::userName(head.uid));
        out += ",\"process\":" + ctl::jsonString(process.comm);
        out += ",\"executable\":" + ctl::jsonString(process.executable);
        out += ",\"commandLine\":[";
        for (size_t i = 0; i < process.commandLine.size(); ++i) {
            // Every element but the first is preceded by a comma.
            out += (i ? "," : "") + ctl::jsonString(process.commandLine[i]);
        }
        out += "],\"connections\":" + std::to_string(handed) + ",\"names\":[";
        for (size_t i = 0; i < mine.size(); ++i) {
            out += (i ? ",{\"name\":" : "{\"name\":") + ctl::jsonString(mine[i]->name);
            out += ",\"node\":" + std::to_string(mine[i]->node);
            out += ",\"handle\":" + std::to_string(mine[i]->handle);
            out += ",\"tappable\":" + std::string(mine[i]->tappable ? "true" : "false");
            out +=
                ",\"registered\":" + ctl::jsonString(ctl::localTime(mine[i]->registeredNs, false));
            out += ",\"registeredNs\":" + std::to_string(mine[i]->registeredNs) + "}";
        }
        print(out + "]}");
        aout << endl;
        return;
    }

    const std::string user = ctl::printable(ctl::userName(head.uid));
    std::vector<std::pair<std::string, std::string>> fields = {
        {"pid", pidText(head.pid)},
        {"user", user + " (uid " + std::to_string(head.uid) + ")"},
        {"process", orDash(ctl::printable(process.comm))},
        {"executable", orDash(ctl::printable(process.executable))},
        {"command line", orDash(commandLineText(process.commandLine))},
        {"connections", std::to_string(handed)},
    };
    for (size_t i = 0; i < mine.size(); ++i) {
        // Only the first name line carries the "names" key. Later ones get an empty key, so they
        // line up under it.
        fields.emplace_back(i == 0 ? "names" : "",
                            ctl::printable(mine[i]->name) + " (handle " +
                                std::to_string(mine[i]->handle) + ", registered " +
                                ctl::localTime(mine[i]->registeredNs, false) + ")");
    }
    for (const auto& [key, value] : fields) {
        std::string line = key.empty() ? std::string() : key + ":";
        // Keys are padded to 14 columns, so values start in column 15. The longest key, "command
        // line:", is 13 characters, so the count stays positive. An empty key becomes 14 spaces.
        line.append(14 - line.size(), ' ');
        print(line + value);
        aout << endl;
    }
}

void runWait(CtlContext& context, int argc, char** argv, int first, CtlState& state) {
    ctl::Args args;
    if (!ctl::parseArgs("wait", ctl::OPTION_TIMEOUT, argc, argv, first, &args, state)) return;
    if (args.words.empty()) {
        aerr << "ipcctl: wait: no name given" << endl;
        state.exitStatus = CTL_EXIT_FAILURE;
        state.showUsage = true;
        return;
    }
    // The set drops repeated words, so "wait a a" waits for a once.
    std::set<std::string> pending(args.words.begin(), args.words.end());
    ipc::Observer& observer = context.observer;

    // Watch first, then look: a name registered in between is in one or the other.
    if (pending.size() > MAX_NAME_WATCHES) {
        // Above MAX_NAME_WATCHES distinct names, this one call replaces the per-name watches.
        // Events for names nobody asked for are then skipped through wanted below.
        const ipc::status_t status = observer.watch(std::string());
        if (status != ipc::OK) return ctl::reportFailure("wait", "cannot watch", status, state);
    } else {
        for (const std::string& name : pending) {
            const ipc::status_t status = observer.watch(name);
            // -EINVAL is reported as a bad name rather than a daemon failure, and the wait stops
            // at the first such name.
            if (status == -EINVAL) {
                aerr << "ipcctl: wait: not a valid name: " << ctl::printable(name).c_str() << endl;
                state.exitStatus = CTL_EXIT_FAILURE;
                return;
            }
            if (status != ipc::OK) return ctl::reportFailure("wait", "cannot watch", status, state);
        }
    }
    std::vector<ServiceOwner> owners;
    if (!fetchOwners(observer, "wait", &owners, state)) return;
    // Names already registered are crossed off. If none remain, the loop never runs and wait
    // returns with the exit status untouched.
    for (const ServiceOwner& owner : owners) pending.erase(owner.name);

    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // pending shrinks and grows as events arrive. wanted keeps the full list to filter events
    // against.
    const std::set<std::string> wanted(args.words.begin(), args.words.end());
    while (!pending.empty()) {
        int waitMs = -1;
        if (args.hasTimeout) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const int64_t elapsedMs =
                (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            // The remaining time is clamped at 0 once the timeout has passed. With a 500 ms
            // timeout and 300 ms elapsed, this waits 200 ms. Without a timeout, waitMs stays -1.
            waitMs = static_cast<int>(std::max<int64_t>(0, args.timeoutMs - elapsedMs));
        }
        ipc::NameEvent event;
        const ipc::status_t status = observer.nextEvent(&event, waitMs);
        if (status == -ETIMEDOUT) {
            std::string names;
            for (const std::string& name : pending) names += " " + ctl::printable(name);
            // Only the names still pending when time ran out are listed.
            aerr << "ipcctl: wait: timed out; not registered:" << names.c_str() << endl;
            state.exitStatus = CTL_EXIT_NOT_FOUND;
            return;
        }
        if (status != ipc::OK) return ctl::reportFailure("wait", "lost the daemon", status, state);
        if (wanted.count(event.name) == 0) continue;
        // Any event other than Added puts the name back in pending. A name that was registered and
        // then removed is waited for again.
        if (event.kind == ipc::NameEvent::Kind::Added) {
            pending.erase(event.name);
        } else {
            pending.insert(event.name);
        }
    }
}
