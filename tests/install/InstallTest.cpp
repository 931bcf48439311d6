// The install rules, checked on a staged install of this build tree
// (DESTDIR, as a package is built): every piece in its place, the installed
// programs finding each other, the public headers standing alone, and the
// example service building against the staged CMake package and pkg-config
// file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "InstallSupport.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using ipctest::RunResult;
using ipctest::TempDir;
using namespace std::chrono_literals;

const std::string kPrefix = IPC_INSTALL_PREFIX;
const std::string kLibDir = IPC_INSTALL_LIBDIR;
const std::string kBinDir = IPC_INSTALL_FULL_BINDIR;

// True only for a regular file with the owner's execute bit set. stat follows symbolic links, so a
// link to such a file also passes, and a path that does not exist gives false.
bool isExecutable(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR);
}

// One staged install for the whole suite: installing is the slow part.
class Install : public ::testing::Test {
  protected:
    // Runs once before the suite's first test and installs into a fresh temp dir given as DESTDIR,
    // allowing 120 seconds. The result is kept rather than asserted here, so that each test's
    // SetUp can report a failed install together with its output.
    static void SetUpTestSuite() {
        stage_ = new TempDir();
        installResult_ =
            new RunResult(ipctest::run({CMAKE_COMMAND_PATH, "--install", installtest::kBinaryDir},
                                       {{"DESTDIR", stage_->path()}}, 120s));
    }
    // Runs once after the suite's last test and frees what SetUpTestSuite made.
    static void TearDownTestSuite() {
        delete installResult_;
        delete stage_;
    }
    // When the shared install failed, every test stops here and shows the install's output,
    // instead of failing later on files that are not there.
    void SetUp() override {
        ASSERT_EQ(installResult_->exitStatus, 0) << installResult_->out << installResult_->err;
    }

    // The staged path of an installed file.
    static std::string staged(const std::string& relative) {
        // DESTDIR puts files under the stage dir plus the full prefix. For example, with the
        // prefix "/usr", "bin/ipcq" maps to "<stage>/usr/bin/ipcq". So kPrefix is expected to
        // begin with '/'.
        return stage_->path() + kPrefix + "/" + relative;
    }
    // Given as CMAKE_PREFIX_PATH so that find_package looks inside the staged tree.
    static std::string stagedRoot() { return stage_->path() + kPrefix; }

    // Static inline, so the suite hooks and the static helpers share one stage. It stays nullptr
    // until SetUpTestSuite runs.
    static inline TempDir* stage_ = nullptr;
    static inline RunResult* installResult_ = nullptr;
};

TEST_F(Install, EveryPieceIsInItsPlace) {
    for (const char* program : {"ipcq", "ipcd", "ipcd-demo", "ipcd-run", "ipcparcel", "ipcctl"}) {
        EXPECT_TRUE(isExecutable(staged(std::string("bin/") + program))) << program;
    }
    // Each entry of the source tree's src/platform, without descending into subdirectories, must
    // appear under include/ipc. A header added there but left out of the install rules fails here.
    for (const auto& entry :
         fs::directory_iterator(std::string(ipctest::kSourceDir) + "/src/platform")) {
        std::string header = entry.path().filename();
        EXPECT_TRUE(fs::exists(staged("include/ipc/" + header))) << header;
    }
    // The library, CMake package and pkg-config paths sit under kLibDir. The unit, doc and license
    // paths are fixed relative to the prefix. IPC_USER_UNIT_DIR is joined by string-literal
    // concatenation.
    const std::vector<std::string> files = {
        kLibDir + "/libipcparcel.a",
        kLibDir + "/libipcwire.a",
        kLibDir + "/libipctransport.a",
        kLibDir + "/cmake/ipcplatform/ipcplatformConfig.cmake",
        kLibDir + "/cmake/ipcplatform/ipcplatformConfigVersion.cmake",
        kLibDir + "/cmake/ipcplatform/ipcplatformTargets.cmake",
        kLibDir + "/pkgconfig/ipcplatform.pc",
        "lib/systemd/system/ipcd.service",
        "lib/systemd/system/ipcd.socket",
        IPC_USER_UNIT_DIR "/ipcd.service",
        IPC_USER_UNIT_DIR "/ipcd.socket",
        "share/doc/ipcq/writing-a-service.md",
        "share/doc/ipcq/capture.md",
        kLibDir + "/wireshark/plugins/ipcctl.lua",
        "share/doc/ipcq/LICENSE",
        "share/doc/ipcq/copyright",
        "share/doc/ipcq/examples/hello-service/CMakeLists.txt",
    };
    for (const auto& file : files) EXPECT_TRUE(fs::exists(staged(file))) << file;
    for (const char* page : {"man1/ipcq.1", "man1/ipcd-run.1", "man1/ipcd-demo.1", "man8/ipcd.8",
                             "man1/ipcparcel.1", "man1/ipcctl.1"}) {
        std::string base = staged(std::string("share/man/") + page);
        // A man page may be installed plain or gzip-compressed, and either name counts.
        EXPECT_TRUE(fs::exists(base) || fs::exists(base + ".gz")) << page;
    }
    // Only these five programs are checked for bash, zsh and fish completions; ipcd-demo is not
    // among them.
    for (const char* program : {"ipcq", "ipcd", "ipcd-run", "ipcparcel", "ipcctl"}) {
        EXPECT_TRUE(
            fs::exists(staged(std::string("share/bash-completion/completions/") + program)));
        EXPECT_TRUE(fs::exists(staged(std::string(IPC_ZSH_DIR "/_") + program)));
        EXPECT_TRUE(fs::exists(
            staged(std::string("share/fish/vendor_completions.d/") + program + ".fish")));
    }
}

TEST_F(Install, UnitsStartTheInstalledDaemon) {
    for (const char* unit :
         {"lib/systemd/system/ipcd.service", IPC_USER_UNIT_DIR "/ipcd.service"}) {
        // Each search wraps the expected text in newlines, so only a whole line matches and a
        // longer value on the same line does not.
        std::string text = ipctest::readFile(staged(unit));
        EXPECT_NE(text.find("\nType=notify\n"), std::string::npos) << unit;
        // ExecStart must name the final bindir, not the staged path, because the units run from
        // the unpacked package.
        EXPECT_NE(text.find("\nExecStart=" + kBinDir + "/ipcd\n"), std::string::npos) << unit;
        EXPECT_NE(text.find("\nRequires=ipcd.socket\n"), std::string::npos) << unit;
    }
    // The system socket listens at a fixed path under /run. The user socket uses systemd's %t
    // specifier, the user's runtime directory.
    EXPECT_NE(ipctest::readFile(staged("lib/systemd/system/ipcd.socket"))
                  .find("\nListenStream=/run/ipcd/ipcd.sock\n"),
              std::string::npos);
    EXPECT_NE(ipctest::readFile(staged(IPC_USER_UNIT_DIR "/ipcd.socket"))
                  .find("\nListenStream=%t/ipcd.sock\n"),
              std::string::npos);
}

// For the system prefixes, where systemd's user manager and a zsh with
// default settings look on their own (a home prefix: scripts/ci-install.sh).
TEST_F(Install, UserUnitsAndZshCompletionGoWhereTheirToolsLook) {
    // Only the two default system prefixes are checked; any other prefix is reported as a skip
    // that names it.
    if (kPrefix != "/usr" && kPrefix != "/usr/local") GTEST_SKIP() << "prefix " << kPrefix;
    // The temp dir serves as both XDG_RUNTIME_DIR and HOME, and XDG_DATA_DIRS is set empty, so the
    // caller's own settings do not decide the tools' search paths.
    TempDir runtime;
    const struct {
        const char* tool;
        std::vector<std::string> argv;
        std::string dir;
    } cases[] = {
        {"/usr/bin/systemd-analyze",
         {"/usr/bin/systemd-analyze", "--user", "unit-paths"},
         kPrefix + "/" IPC_USER_UNIT_DIR},
        {"/usr/bin/zsh",
         {"/usr/bin/zsh", "-f", "-c", "print -l $fpath"},
         kPrefix + "/" IPC_ZSH_DIR},
    };
    for (const auto& c : cases) {
        // A tool that is not installed skips only its own case, so the test passes when neither
        // tool is present.
        if (access(c.tool, X_OK) != 0) continue;
        auto result = ipctest::run(
            c.argv,
            {{"XDG_RUNTIME_DIR", runtime.path()}, {"XDG_DATA_DIRS", ""}, {"HOME", runtime.path()}});
        // Prepending "\n" lets the first output line match as well. The "\n" on both sides of
        // c.dir means the whole line must equal the directory.
        EXPECT_NE(("\n" + result.out).find("\n" + c.dir + "\n"), std::string::npos)
            << c.tool << " does not look in " << c.dir << ":\n"
            << result.out << result.err;
    }
}

// The staged ipcd-run runs with a PATH that lacks the build tree and with an empty IPCD_SOCKET. It
// must therefore find ipcd and ipcd-demo in its own directory.
TEST_F(Install, InstalledRunnerFindsTheInstalledDaemons) {
    // No build dir on PATH: ipcd and ipcd-demo must be found beside ipcd-run.
    auto result = ipctest::run({staged("bin/ipcd-run"), "--demo", "--", staged("bin/ipcq"), "list"},
                               {{"PATH", "/usr/bin:/bin"}, {"IPCD_SOCKET", ""}});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // rfind at position 0 works as a starts-with check: the output must begin with the service
    // count and the first demo service.
    EXPECT_EQ(result.out.rfind("Found 5 services:\n0\tclock: [demo.IClock]\n", 0), 0u)
        << result.out;
}

// Every program but ipcq (whose options are fixed) answers --version and
// --help, and neither starts anything: no socket appears, no daemon is
// needed.
TEST_F(Install, VersionAndHelpStartNothing) {
    // dir holds both IPCD_SOCKET and TMPDIR, so any socket or temp file a program created would
    // show up in it.
    TempDir dir;
    const std::map<std::string, std::string> env = {{"IPCD_SOCKET", dir.file("ipcd.sock")},
                                                    {"TMPDIR", dir.path()}};
    const struct {
        const char* program;
        const char* usage;
    } cases[] = {
        {"ipcd", "usage: ipcd "},
        {"ipcd-run", "Usage: ipcd-run "},
        {"ipcd-demo", "Usage: ipcd-demo"},
        {"ipcparcel", "Usage: ipcparcel "},
        {"ipcctl", "Usage: ipcctl "},
    };
    for (const auto& c : cases) {
        const std::string program = staged(std::string("bin/") + c.program);
        auto version = ipctest::run({program, "--version"}, env, 10s);
        EXPECT_EQ(version.exitStatus, 0) << c.program;
        // IPC_VERSION is joined as a literal, so "--version" must print exactly the program name,
        // a space, the version and a newline.
        EXPECT_EQ(version.out, std::string(c.program) + " " IPC_VERSION "\n");
        for (const char* help : {"--help", "-h"}) {
            auto result = ipctest::run({program, help}, env, 10s);
            EXPECT_EQ(result.exitStatus, 0) << c.program << " " << help;
            // A starts-with check; note that ipcd's expected usage line begins in lower case,
            // unlike the others.
            EXPECT_EQ(result.out.rfind(c.usage, 0), 0u) << result.out;
            EXPECT_EQ(result.err, "") << c.program;
        }
        // Checked after each program, so a failure names the one that left something behind.
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.program << " left something in " << dir.path();
    }
}

TEST_F(Install, PublicHeadersStandAlone) {
    TempDir dir;
    // Each installed header gets its own translation unit containing only its include. It is
    // compiled with warnings as errors and only the staged include dir, so a header that leans on
    // another include or on a build-tree path fails.
    for (const auto& entry : fs::directory_iterator(staged("include/ipc"))) {
        std::string header = entry.path().filename();
        std::string source = dir.file("use.cpp");
        // The temporary ofstream closes at the end of this statement, before the compiler runs.
        // use.cpp is overwritten on each pass.
        std::ofstream(source) << "#include <ipc/" << header << ">\n";
        auto result = ipctest::run({CXX_COMPILER, "-std=c++20", "-Wall", "-Wextra", "-Werror",
                                    "-fsyntax-only", "-I", staged("include"), source},
                                   {}, 60s);
        EXPECT_EQ(result.exitStatus, 0) << header << ": " << result.err;
    }
}

// Runs the example under the staged ipcd-run and calls it.
void expectExampleAnswers(const std::string& program, const std::string& runner) {
    // The shell starts the program ($0) in the background and polls "ipcq check" up to 250 times,
    // 20 ms apart (about 5 s), exiting 9 if the service never registers. It then makes both calls
    // and keeps the status of the last command run, then kills the service and waits for it.
    auto result = ipctest::run(
        {runner, "--", "/bin/sh", "-c",
         "\"$0\" & service=$!; "
         "i=0; until ipcq check example.hello | grep -q ': found$'; do "
         "  i=$((i+1)); [ $i -lt 250 ] || exit 9; sleep 0.02; done; "
         "ipcq call example.hello 1 s16 CI && ipcq call example.hello 2; status=$?; "
         "kill $service; wait $service; exit $status",
         program},
        {{"PATH", installtest::dirName(runner) + ":/usr/bin:/bin"}, {"IPCD_SOCKET", ""}}, 60s);
    // PATH starts with the runner's directory, so ipcq here is the staged one.
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    // "Hello, CI!" as UTF-16, then one greeting counted.
    EXPECT_NE(result.out.find("'....H.e.l.l.o.,. .C.I.!.....')"), std::string::npos) << result.out;
    // The second call must answer with a 4-byte parcel holding 1.
    EXPECT_NE(result.out.find("Result: Parcel(4 bytes: 00000001 '....')"), std::string::npos)
        << result.out;
}

TEST_F(Install, ExampleServiceBuildsAgainstTheStagedPackage) {
    if (IPC_SANITIZED) GTEST_SKIP() << "the staged libraries need the sanitizer runtime";
    TempDir build;
    const std::string example = std::string(ipctest::kSourceDir) + "/examples/hello-service";
    // With the staged root on CMAKE_PREFIX_PATH, the example's package lookup resolves to
    // ipcplatformConfig.cmake in the stage. The example is built with the same compiler as this
    // build.
    auto configure =
        ipctest::run({CMAKE_COMMAND_PATH, "-S", example, "-B", build.path(),
                      "-DCMAKE_PREFIX_PATH=" + stagedRoot(), "-DCMAKE_CXX_COMPILER=" CXX_COMPILER},
                     {}, 120s);
    ASSERT_EQ(configure.exitStatus, 0) << configure.out << configure.err;
    auto compile = ipctest::run({CMAKE_COMMAND_PATH, "--build", build.path()}, {}, 300s);
    ASSERT_EQ(compile.exitStatus, 0) << compile.out << compile.err;
    expectExampleAnswers(build.file("hello-service"), staged("bin/ipcd-run"));
}

TEST_F(Install, ExampleServiceBuildsWithPkgConfig) {
    if (IPC_SANITIZED) GTEST_SKIP() << "the staged libraries need the sanitizer runtime";
    // PKG_CONFIG_LIBDIR replaces the default search path, so only the staged .pc file is found.
    // PKG_CONFIG_SYSROOT_DIR prefixes the stage to the final paths it names.
    if (access("/usr/bin/pkg-config", X_OK) != 0) GTEST_SKIP() << "pkg-config is not installed";
    // The staged tree is a sysroot: the .pc file names the final paths.
    std::map<std::string, std::string> env = {
        {"PKG_CONFIG_SYSROOT_DIR", stage_->path()},
        {"PKG_CONFIG_LIBDIR", staged(kLibDir + "/pkgconfig")}};
    auto flags = ipctest::run({"/usr/bin/pkg-config", "--cflags", "--libs", "ipcplatform"}, env);
    ASSERT_EQ(flags.exitStatus, 0) << flags.err;
    // The three libraries must appear together and in this order in the link flags.
    EXPECT_NE(flags.out.find("-lipctransport -lipcwire -lipcparcel"), std::string::npos)
        << flags.out;

    TempDir build;
    std::string program = build.file("hello-service");
    // Inside sh, the pkg-config substitution is left unquoted so that its output splits into
    // separate flags. The compiler, output and source arrive as $0, $1 and $2. env reaches this
    // inner pkg-config too, so it also resolves to the stage.
    auto compile = ipctest::run(
        {"/bin/sh", "-c",
         "exec \"$0\" -std=c++20 -o \"$1\" \"$2\" $(/usr/bin/pkg-config --cflags --libs "
         "ipcplatform)",
         CXX_COMPILER, program,
         std::string(ipctest::kSourceDir) + "/examples/hello-service/main.cpp"},
        env, 300s);
    ASSERT_EQ(compile.exitStatus, 0) << compile.err;
    expectExampleAnswers(program, staged("bin/ipcd-run"));
}

}  // namespace
