// The shell completions of ipcq, driven through tests/install/complete.sh:
// commands, argument words, intent keys and live service names, names that
// need quoting (and must never be expanded), and Tab without a daemon or
// with one that does not answer. Shells that are not installed are skipped.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "InstallSupport.h"
#include "TestSupport.h"

namespace {

using ipctest::Child;
using ipctest::Daemon;
using ipctest::TempDir;
using Candidates = std::vector<std::string>;
using namespace std::chrono_literals;

// Only the bash-completion variant loads this script, passing its path to complete.sh through
// BASH_COMPLETION.
const std::string kBashCompletionMain = "/usr/share/bash-completion/bash_completion";

// Only these three directories are searched, not $PATH. A shell installed anywhere else counts as
// missing, and its variant is skipped.
bool onPath(const std::string& program) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Candidates are split into lines and sorted, so the order each shell prints them in does not
// matter. Empty output gives an empty list.
Candidates sortedLines(const std::string& text) {
    Candidates lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// One variant per parameter: bash alone, bash with bash-completion's
// helpers, fish and zsh.
class Completion : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        const std::string& variant = GetParam();
        // Both bash variants run bash and so use ipcq.bash. The variant only decides whether
        // BASH_COMPLETION is set.
        shell_ = variant == "bash-completion" ? "bash" : variant;
        if (!onPath(shell_)) GTEST_SKIP() << shell_ << " is not installed";
        if (variant == "bash-completion" && access(kBashCompletionMain.c_str(), R_OK) != 0) {
            GTEST_SKIP() << "bash-completion is not installed";
        }
        const std::string dir = std::string(ipctest::kSourceDir) + "/completions/";
        // For example, fish gets completions/ipcq.fish and zsh gets completions/_ipcq.
        file_ = dir + (shell_ == "bash" ? "ipcq.bash" : shell_ == "fish" ? "ipcq.fish" : "_ipcq");
    }

    // Only bash candidates come back backslash-escaped. Fish and zsh return names exactly as
    // registered.
    bool quotesForTheShell() const { return shell_ == "bash"; }

    ipctest::RunResult complete(const Candidates& words, const std::string& socket) const {
        std::vector<std::string> argv = {
            std::string(ipctest::kSourceDir) + "/tests/install/complete.sh", shell_, file_};
        argv.insert(argv.end(), words.begin(), words.end());
        // PATH is replaced by installtest::programPath() so the completion scripts find their
        // programs there. BASH_COMPLETION is empty unless the variant loads bash-completion.
        std::map<std::string, std::string> env = {
            {"PATH", installtest::programPath()}, {"IPCD_SOCKET", socket}, {"BASH_COMPLETION", ""}};
        if (GetParam() == "bash-completion") env["BASH_COMPLETION"] = kBashCompletionMain;
        // The 20 s limit bounds a shell that hangs.
        return ipctest::run(argv, env, 20s);
    }

    // Any stderr output fails the check, since Tab must not print noise into the user's line.
    Candidates candidates(const Candidates& words, const std::string& socket) const {
        auto result = complete(words, socket);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        return sortedLines(result.out);
    }

    std::string shell_;
    std::string file_;
};

TEST_P(Completion, CommandsArgumentWordsAndIntentKeys) {
    Daemon daemon;
    const Candidates keys = {
        "action=", "categories=", "component=", "data=", "launchFlags=", "type="};
    const Candidates argumentWords = {"i32", "intent", "null", "s16"};
    const struct {
        Candidates words;
        Candidates expected;
    } cases[] = {
        {{"ipcq", ""}, {"call", "check", "list"}},
        {{"ipcq", "c"}, {"call", "check"}},
        {{"ipcq", "--", "l"}, {"list"}},
        {{"ipcq", "-"}, {"-h"}},
        // After an option ipcq only prints its usage.
        {{"ipcq", "-h", ""}, {}},
        {{"ipcq", "list", ""}, {}},
        {{"ipcq", "check", "clock", ""}, {}},
        {{"ipcq", "call", "clock", ""}, {}},  // the code
        {{"ipcq", "call", "clock", "1", ""}, argumentWords},
        {{"ipcq", "call", "clock", "1", "i"}, {"i32", "intent"}},
        {{"ipcq", "call", "clock", "1", "i32", ""}, {}},  // the value
        {{"ipcq", "call", "clock", "1", "i32", "7", "s16", "x", "null", "n"}, {"null"}},
        {{"ipcq", "call", "clock", "1", "bogus", ""}, {}},
        {{"ipcq", "call", "clock", "1", "intent", ""}, keys},
        // Every word after intent is a key, argument words too.
        {{"ipcq", "call", "clock", "1", "intent", "i32", "c"}, {"categories=", "component="}},
        {{"ipcq", "call", "clock", "1", "intent", "action=r"}, {}},  // a value
    };
    for (const auto& c : cases) {
        std::string line;
        // Each word is quoted so an empty last word still shows in a failure, for example "'ipcq'
        // 'list' ''".
        for (const auto& word : c.words) line += "'" + word + "' ";
        EXPECT_EQ(candidates(c.words, daemon.socket()), c.expected) << line;
    }
}

TEST_P(Completion, ServiceNamesComeFromTheDaemonQuotedAndUnexpanded) {
    Daemon daemon;
    TempDir scratch;
    const std::string marker = scratch.file("expanded");
    const std::string command = "$(touch " + marker + ")";
    // The registered names hold a space, a colon, a bracket and a $(touch ...) command
    // substitution. The first list is the fixture's arguments in name, descriptor, "echo" triples
    // (with space has an empty descriptor). The second list is the names to wait for.
    Child fixture = ipctest::startFixture(
        daemon,
        {"clock", "x.IClock", "echo", "odd: [name", "x.IOdd", "echo", "with space", "", "echo",
         command, "x.IRun", "echo", "a:b", "x.IAB", "echo"},
        {"clock", "odd: [name", "with space", command, "a:b"});

    Candidates all = quotesForTheShell()
                         ? Candidates{"\\$\\(touch\\ " + marker + "\\)", "a:b", "clock",
                                      "odd:\\ \\[name", "with\\ space"}
                         : Candidates{command, "a:b", "clock", "odd: [name", "with space"};
    std::sort(all.begin(), all.end());
    EXPECT_EQ(candidates({"ipcq", "check", ""}, daemon.socket()), all);
    EXPECT_EQ(candidates({"ipcq", "call", ""}, daemon.socket()), all);
    EXPECT_EQ(candidates({"ipcq", "check", "o"}, daemon.socket()),
              Candidates{quotesForTheShell() ? "odd:\\ \\[name" : "odd: [name"});
    // "--" only ends ipcq's options, so call is still the command and its service argument is
    // completed.
    EXPECT_EQ(candidates({"ipcq", "--", "call", "cl"}, daemon.socket()), Candidates{"clock"});
    // If any shell had evaluated the name, touch would have created the marker file.
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a service name was run as a command";
}

TEST_P(Completion, NoDaemonMeansNoNamesAndNoNoise) {
    TempDir dir;
    // No daemon listens at this path, so no names are offered, and candidates() also requires an
    // empty stderr.
    EXPECT_EQ(candidates({"ipcq", "check", ""}, dir.file("nobody.sock")), Candidates{});
    EXPECT_EQ(candidates({"ipcq", "call", "x"}, dir.file("nobody.sock")), Candidates{});
}

TEST_P(Completion, DaemonThatNeverAnswersDoesNotHangTab) {
    // Connections wait in the backlog; nothing ever reads them.
    TempDir dir;
    const std::string path = dir.file("silent.sock");
    // The socket listens, but nothing ever accepts or reads, so a client's connect succeeds and
    // its request gets no reply.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 16), 0);

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(candidates({"ipcq", "check", ""}, path), Candidates{});
    auto took = std::chrono::steady_clock::now() - started;
    // The time limit is 1 s; the rest is the shell starting.
    EXPECT_LT(took, 4s);
    close(fd);
}

TEST_P(Completion, OptionsAndWordsOfTheOtherPrograms) {
    // Zsh is skipped before the loop, so only bash and fish files are chosen below.
    if (shell_ == "zsh") {
        GTEST_SKIP() << "their _arguments specs need zsh's line editor; ci-install loads them";
    }
    const std::string dir = std::string(ipctest::kSourceDir) + "/completions/";
    const struct {
        Candidates words;
        Candidates expected;
    } cases[] = {
        {{"ipcd", "--s"}, {"--socket"}},
        {{"ipcd", "--m"}, {"--max-connections", "--max-per-uid"}},
        {{"ipcd", "--allow-"}, {"--allow-monitor", "--allow-uid"}},
        {{"ipcd", "--max-per-uid", ""}, {}},
        {{"ipcd-run", "--d"}, {"--demo"}},
        {{"ipcd-run", "--demo", "ipcq"}, {"ipcq"}},  // the command, from PATH
        {{"ipcparcel", "--j"}, {"--json"}},
        {{"ipcparcel", "i"}, {"i32", "intent"}},
        {{"ipcparcel", "s16", "r"}, {"ref", "rest"}},
        {{"ipcparcel", "rest", ""}, {}},  // nothing may follow rest
        {{"ipcctl", "st"}, {"status"}},
        {{"ipcctl", "monitor", "--"}, {"--json", "--size"}},
        {{"ipcctl", "capture", "--"}, {"--size"}},
        {{"ipcctl", "wait", "--timeout", ""}, {}},  // seconds: nothing to offer
    };
    for (const auto& c : cases) {
        const std::string& program = c.words[0];
        // For example, ipcctl under fish runs complete.sh with completions/ipcctl.fish and the
        // words from the case.
        std::vector<std::string> argv = {
            std::string(ipctest::kSourceDir) + "/tests/install/complete.sh", shell_,
            dir + (shell_ == "bash" ? program + ".bash" : program + ".fish")};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        std::map<std::string, std::string> env = {{"PATH", installtest::programPath()},
                                                  {"BASH_COMPLETION", ""}};
        if (GetParam() == "bash-completion") env["BASH_COMPLETION"] = kBashCompletionMain;
        auto result = ipctest::run(argv, env, 20s);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        Candidates got = sortedLines(result.out);
        // Duplicates are dropped after sorting, so a candidate the shell prints twice counts once.
        got.erase(std::unique(got.begin(), got.end()), got.end());
        EXPECT_EQ(got, c.expected) << program << " '" << c.words.back() << "'";
    }
}

// Test names may hold only letters, digits and underscores, so "bash-completion" becomes
// bash_completion.
INSTANTIATE_TEST_SUITE_P(Shells, Completion,
                         ::testing::Values("bash", "bash-completion", "fish", "zsh"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
