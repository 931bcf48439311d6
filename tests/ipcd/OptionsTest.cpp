// ipcd's command line and default socket path, in-process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <tuple>

#include "Log.h"
#include "Options.h"
#include "TestSupport.h"

namespace {

using ipcd::Options;

// Prepends "ipcd" as argv[0] so each case lists only its arguments; the vector is taken by value,
// so the insert changes only this copy. Its size goes to parseOptions as argc and data() as argv.
// An empty returned string means the parse succeeded.
std::string parse(std::vector<const char*> args, Options* options) {
    args.insert(args.begin(), "ipcd");
    return ipcd::parseOptions(int(args.size()), args.data(), options);
}

TEST(Options, EveryOptionInBothSpellings) {
    Options options;
    // Each option appears both as "--name value" and as "--name=value". Repeated --allow-uid and
    // --allow-monitor append in command-line order rather than replacing. 4294967294 is accepted
    // while 4294967295 is refused in BadArgumentsGiveOneLine, which pins the top of the uid range.
    EXPECT_EQ(
        parse({"--socket", "/run/x.sock", "--allow-uid", "1001", "--allow-uid=0", "--allow-uid",
               "4294967294", "--max-connections=10", "--max-per-uid", "3", "--partial-timeout-ms",
               "250", "--allow-monitor", "65534", "--allow-monitor=7", "-h", "--version"},
              &options),
        "");
    EXPECT_EQ(options.socketPath, "/run/x.sock");
    EXPECT_EQ(options.allowUids, (std::vector<uid_t>{1001, 0, 4294967294u}));
    EXPECT_EQ(options.monitorUids, (std::vector<uid_t>{65534, 7}));
    EXPECT_EQ(options.maxConnections, 10u);
    EXPECT_EQ(options.maxPerUid, 3u);
    EXPECT_EQ(options.partialTimeoutMs, 250);
    EXPECT_TRUE(options.help);
    EXPECT_TRUE(options.version);
}

TEST(Options, BadArgumentsGiveOneLine) {
    // One character past MAX_SOCKET_PATH, so the length limit is checked right at its boundary.
    const std::string tooLong(ipcd::MAX_SOCKET_PATH + 1, 'x');
    const std::vector<std::vector<const char*>> bad = {
        {"--allow-uid", "alice"},
        {"--allow-uid", "-1"},
        {"--allow-uid", "4294967295"},
        {"--allow-uid", ""},
        {"--allow-uid"},
        {"--allow-monitor", "nobody"},
        {"--allow-monitor", "4294967295"},
        {"--allow-monitor"},
        {"--max-connections", "0"},
        {"--max-per-uid", "1e3"},
        {"--max-connections", "99999999999999999999999"},
        {"--socket", ""},
        {"--socket", tooLong.c_str()},
        {"--partial-timeout-ms", "0"},
        {"--bogus"},
        {"extra"},
        {"-x"},
        {"--version=1"},
        {"--socket", "/run/x.sock", "extra"},
    };
    // Each case starts from a fresh Options. The error must be non-empty and contain no newline,
    // so it always prints as a single line; args[0] names the failing case.
    for (const auto& args : bad) {
        Options options;
        std::string error = parse(args, &options);
        EXPECT_FALSE(error.empty()) << args[0];
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(Log, JournalStreamIsRecognisedByDeviceAndInode) {
    ipctest::TempDir dir;
    int fd = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat info;
    ASSERT_EQ(fstat(fd, &info), 0);
    // The open file's device and inode as decimal text, joined below as "device:inode", the form
    // isJournalStream compares against fd.
    const std::string device = std::to_string(info.st_dev), inode = std::to_string(info.st_ino);
    const struct {
        const char* value;
        std::string text;
        bool journal;
    } cases[] = {
        {"this file", device + ":" + inode, true},
        {"another inode", device + ":" + std::to_string(info.st_ino + 1), false},
        {"trailing text", device + ":" + inode + "x", false},
        {"no inode", device, false},
        {"empty", "", false},
    };
    // Only the exact "device:inode" of fd matches. Another inode, text after the inode, a missing
    // ":inode" part or an empty string all give false.
    for (const auto& c : cases) {
        EXPECT_EQ(ipcd::isJournalStream(c.text.c_str(), fd), c.journal) << c.value;
    }
    // A null value, as getenv returns for an unset variable, is not a match either.
    EXPECT_FALSE(ipcd::isJournalStream(nullptr, fd));
    close(fd);
}

TEST(DefaultSocketPath, FollowsTheEnvironmentInOrder) {
    std::map<std::string, std::string> env;
    // Answers from the map and returns null for absent names, so defaultSocketPath reads only what
    // each step below puts in env.
    auto getenv = [&env](const char* name) -> const char* {
        auto found = env.find(name);
        return found == env.end() ? nullptr : found->second.c_str();
    };
    // Starts as "stale" so the checks show that every call overwrites privateDir, including
    // clearing it to empty.
    std::string privateDir = "stale";
    // With neither variable present, the socket falls back to /tmp/ipcd-<uid>/ipcd.sock and
    // privateDir names that directory; uid 1234 gives /tmp/ipcd-1234.
    EXPECT_EQ(ipcd::defaultSocketPath(getenv, 1234, &privateDir), "/tmp/ipcd-1234/ipcd.sock");
    EXPECT_EQ(privateDir, "/tmp/ipcd-1234");

    // Variables set to empty strings are treated as unset, so the result is the same /tmp
    // fallback.
    env["XDG_RUNTIME_DIR"] = "";
    env["IPCD_SOCKET"] = "";
    EXPECT_EQ(ipcd::defaultSocketPath(getenv, 1234, &privateDir), "/tmp/ipcd-1234/ipcd.sock");

    // A non-empty XDG_RUNTIME_DIR holds the socket directly and leaves no private directory to
    // prepare, so privateDir becomes empty.
    env["XDG_RUNTIME_DIR"] = "/run/user/1234";
    EXPECT_EQ(ipcd::defaultSocketPath(getenv, 1234, &privateDir), "/run/user/1234/ipcd.sock");
    EXPECT_EQ(privateDir, "");

    // A non-empty IPCD_SOCKET wins over XDG_RUNTIME_DIR and is used as the whole socket path,
    // unchanged.
    env["IPCD_SOCKET"] = "/srv/ipcd";
    EXPECT_EQ(ipcd::defaultSocketPath(getenv, 1234, &privateDir), "/srv/ipcd");
    EXPECT_EQ(privateDir, "");
}

// The daemon and every client judge the per-user directory alike.
TEST(PrivateDir, TrustedOnlyWhenNoOtherUserCanAddEntries) {
    using enum ipc::wire::DirTrust;
    const uid_t me = 1000;
    // The rows show the rule. The owner must be me or root; group or other write permission gives
    // WritableByOthers, even with the sticky bit (01777); a read-only 0755 still counts as
    // Trusted. Anything that is not a directory, including a symlink, is NotADirectory.
    const std::tuple<mode_t, uid_t, ipc::wire::DirTrust> rows[] = {
        {S_IFDIR | 0700, me, Trusted},          {S_IFDIR | 0755, me, Trusted},
        {S_IFDIR | 0700, 0, Trusted},           {S_IFDIR | 0755, 0, Trusted},
        {S_IFDIR | 0700, me + 1, ForeignOwner}, {S_IFDIR | 0770, me, WritableByOthers},
        {S_IFDIR | 0703, me, WritableByOthers}, {S_IFDIR | 01777, 0, WritableByOthers},
        {S_IFLNK | 0777, me, NotADirectory},    {S_IFREG | 0600, me, NotADirectory},
    };
    for (const auto& [mode, owner, expected] : rows) {
        // Only st_mode and st_uid are set and the rest is value-initialised to zero, so
        // judgePrivateDir is exercised without touching the filesystem.
        struct stat info {};
        info.st_mode = mode;
        info.st_uid = owner;
        EXPECT_EQ(ipc::wire::judgePrivateDir(info, me), expected)
            << std::oct << mode << std::dec << " owned by " << owner;
    }
}

TEST(PrivateDir, CreatedWithMode0700AndCheckedWhenPresent) {
    ipctest::TempDir temp;
    const uid_t uid = geteuid();
    std::string dir = temp.file("ipcd-dir");
    mode_t oldMask = umask(0777);  // creation must not depend on the umask
    EXPECT_EQ(ipcd::preparePrivateDir(dir, uid), "");
    umask(oldMask);
    struct stat info;
    ASSERT_EQ(lstat(dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(ipcd::preparePrivateDir(dir, uid), "") << "an existing private dir is fine";

    ASSERT_EQ(chmod(dir.c_str(), 0770), 0);
    // An existing directory that became group-writable is refused, not repaired.
    EXPECT_NE(ipcd::preparePrivateDir(dir, uid), "") << "group-writable";

    std::string link = temp.file("link");
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    // The path handed over is the link itself, and it is refused.
    EXPECT_NE(ipcd::preparePrivateDir(link, uid), "") << "a symlink is not a real dir";

    std::string file = temp.file("file");
    FILE* created = fopen(file.c_str(), "w");
    ASSERT_NE(created, nullptr);
    fclose(created);
    // A regular file at the path is refused as well.
    EXPECT_NE(ipcd::preparePrivateDir(file, uid), "");
}

}  // namespace
