// Table-driven runs of the real ipcq binary: each row holds the arguments and
// the exact standard output, standard error and exit status expected. Also
// the registries the tables run against.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace clitest {

using Env = std::map<std::string, std::string>;

inline const std::string kUsage =
    "Usage: ipcq [-h|-?]\n"
    "       ipcq list\n"
    "       ipcq check SERVICE\n"
    "       ipcq call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

// Every run is bounded; the slowest expected run waits for a short timeout.
constexpr std::chrono::seconds kRunLimit{15};
// Short enough to keep the tests fast, long enough for a loaded machine to
// answer a service that works.
constexpr const char kShortTimeoutMs[] = "400";

struct Row {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

inline std::string resultLine(const std::string& parcel) {
    return "Result: " + parcel + "\n";
}

inline std::string describe(const std::vector<std::string>& args) {
    std::string text = "ipcq";
    for (const auto& arg : args) text += " '" + arg + "'";
    return text;
}

inline ipctest::RunResult runIpcq(const std::vector<std::string>& args, const Env& env) {
    std::vector<std::string> argv = {ipctest::kIpcqPath};
    argv.insert(argv.end(), args.begin(), args.end());
    return ipctest::run(argv, env, kRunLimit);
}

inline void expectRow(const Row& row, const Env& env) {
    SCOPED_TRACE(describe(row.args));
    ipctest::RunResult result = runIpcq(row.args, env);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(result.exitStatus, row.status);
}

inline void expectRows(const std::vector<Row>& rows, const Env& env) {
    for (const Row& row : rows) expectRow(row, env);
}

inline Env withEnv(Env env, const std::string& key, const std::string& value) {
    env[key] = value;
    return env;
}

// A private daemon with ipcd-demo serving the demo services on it.
class DemoRegistry {
  public:
    DemoRegistry() : demo_(ipctest::startDemo(daemon_)) {}
    ipctest::Daemon& daemon() { return daemon_; }
    Env env() const { return daemon_.env(); }

  private:
    ipctest::Daemon daemon_;
    ipctest::Child demo_;
};

// A suite whose tests share one registry, started once. Suites that need more
// start it in their own SetUpTestSuite, after this one's.
class DemoSuite : public testing::Test {
  protected:
    static void SetUpTestSuite() { registry_ = std::make_unique<DemoRegistry>(); }
    static void TearDownTestSuite() { registry_.reset(); }
    static Env env() { return registry_->env(); }

    static inline std::unique_ptr<DemoRegistry> registry_;
};

}  // namespace clitest
