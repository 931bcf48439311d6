// Raw services that answer the interface query wrongly, slowly or not at
// all, against `ipcq list`: every name is listed, the broken ones with empty
// brackets, and a stuck process costs one query timeout, not one per name.
#include <gtest/gtest.h>
#include <signal.h>

#include "RawService.h"
#include "ReliabilitySupport.h"
#include "ServiceConnection.h"

namespace ipctest {
namespace {

using HostileServiceListing = HostilePeerTest;

// The connections a raw service reported, once no more come.
int connectionsMade(const Pipe& connections) {
    int made = 0;
    for (int64_t one; connections.receive(&one, 500ms);) ++made;
    return made;
}

using RawNames = std::vector<std::pair<std::string, uint32_t>>;

// What `ipcq list` prints for the names, in order, and their descriptors.
std::string listing(const std::vector<std::pair<std::string, std::string>>& names) {
    std::string text = "Found " + std::to_string(names.size()) + " services:\n";
    for (size_t i = 0; i < names.size(); ++i) {
        text += std::to_string(i) + "\t" + names[i].first + ": [" + names[i].second + "]\n";
    }
    return text;
}

// The raw service's names as listed: only RIGHT ones answer the query.
std::vector<std::pair<std::string, std::string>> listed(const RawNames& names) {
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& [name, mode] : names)
        shown.push_back({name, mode == RIGHT ? RAW_DESCRIPTOR : ""});
    return shown;
}

RunResult list(const std::string& socket, const std::string& timeoutMs,
               std::chrono::milliseconds limit) {
    return run({kIpcqPath, "list"}, {{"IPCD_SOCKET", socket}, {"IPCD_TIMEOUT_MS", timeoutMs}},
               limit);
}

TEST_F(HostileServiceListing, ListShowsEmptyBracketsForABrokenDescriptorAndGoesOn) {
    const RawNames names = {
        {"bad-close", CLOSE},
        {"bad-error", ERROR_WITH_PAYLOAD},
        {"bad-garbage", GARBAGE},
        {"bad-kind", WRONG_KIND},
        {"bad-length", BOGUS_LENGTH},
        {"bad-mute", MUTE},
        {"bad-serial", WRONG_SERIAL},
        {"bad-string", BAD_STRING},
        {"bad-truncated", TRUNCATED_HELD},
        {"good-raw", RIGHT},
    };
    // The two that never answer in full live in a process of their own, so
    // that what the library makes of that process touches no other name.
    RawNames prompt, slow;
    for (const auto& name : names) {
        (name.second == MUTE || name.second == TRUNCATED_HELD ? slow : prompt).push_back(name);
    }
    Forked raw = startRawService(daemon_->socket(), prompt);
    Forked stuck = startRawService(daemon_->socket(), slow);
    Forked probe = startService({"probe"});
    auto expected = listed(names);
    expected.push_back({"probe", STANDIN_DESCRIPTOR});
    auto started = Clock::now();
    RunResult result = list(daemon_->socket(), std::to_string(SHORT_TIMEOUT_MS), 10s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(listing(expected), result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.exitStatus);
    // Two services of one process never answer in full: one timeout.
    EXPECT_LT(elapsedMs(started), SHORT_TIMEOUT_MS + 1500);
}

TEST_F(HostileServiceListing, AStuckProcessCostsOneQueryTimeout) {
    // 200 names, every other one in a process stopped with SIGSTOP; the
    // query timeout is the default 1 s.
    RawNames stuckNames;
    std::vector<std::string> probeNames;
    std::vector<std::pair<std::string, std::string>> expected;
    for (int i = 0; i < 200; ++i) {
        char name[16];
        snprintf(name, sizeof(name), "n%03d", i);
        if (i % 2) {
            stuckNames.push_back({name, MUTE});
        } else {
            probeNames.push_back(name);
        }
        expected.push_back({name, i % 2 ? "" : STANDIN_DESCRIPTOR});
    }
    Pipe connections;
    Forked stuck = startRawService(daemon_->socket(), stuckNames, &connections);
    Forked probe = startService(probeNames);
    kill(stuck.pid(), SIGSTOP);
    auto started = Clock::now();
    RunResult result = list(daemon_->socket(), "10000", 30s);
    const int64_t took = elapsedMs(started);
    EXPECT_EQ(listing(expected), result.out);
    EXPECT_EQ(0, result.exitStatus);
    // Asked twice, whatever the load: the first query and the liveness check
    // sent while it waited; its other 99 names are not asked at all.
    kill(stuck.pid(), SIGCONT);
    EXPECT_EQ(2, connectionsMade(connections));
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, sanitized() ? 3000 : 2000);
    figure("client.stuck-process",
           "200 names, 100 behind a stuck process, listed in " + std::to_string(took) + " ms");
}

// Lists one raw process hosting the names (in the listing's order) with the
// default query timeout (1 s): every RIGHT one must show its descriptor.
void expectPromptNamesListed(const std::string& socket, const RawNames& names) {
    Forked raw = startRawService(socket, names);
    RunResult result = list(socket, "10000", 20s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(listing(listed(names)), result.out);
    EXPECT_EQ(0, result.exitStatus);
}

TEST_F(HostileServiceListing, ASlowQueryDoesNotBlankTheOtherNamesOfItsProcess) {
    // Each slow name is followed by one that answers at once: the process
    // has half the query timeout to show that it runs.
    expectPromptNamesListed(
        daemon_->socket(),
        {{"a-slow", SLOW}, {"b-fast", RIGHT}, {"c-slow", SLOW}, {"d-fast", RIGHT}});
}

TEST_F(HostileServiceListing, AServiceAnsweringTimedOutIsNotHeldAsStuck) {
    // -ETIMEDOUT as the service's own reply is an answer, however it reads:
    // more of them than slow queries are forgiven, and none holds the process.
    expectPromptNamesListed(daemon_->socket(), {{"a-own", OWN_TIMED_OUT},
                                                {"b-own", OWN_TIMED_OUT},
                                                {"c-own", OWN_TIMED_OUT},
                                                {"d-own", OWN_TIMED_OUT},
                                                {"e-fast", RIGHT}});
}

TEST_F(HostileServiceListing, AProcessAnsweringOnlyTheLivenessCheckCannotStallAListingPerName) {
    // It closes the check's connection at once, so it runs; its names never
    // answer. After a few slow queries it is held all the same. Load can
    // only make that come sooner.
    RawNames names;
    for (int i = 0; i < 20; ++i) names.push_back({"mute" + std::to_string(10 + i), MUTE});
    Pipe connections;
    Forked mute = startRawService(daemon_->socket(), names, &connections);
    RunResult result = list(daemon_->socket(), std::to_string(SHORT_TIMEOUT_MS), 10s);
    EXPECT_EQ(listing(listed(names)), result.out);
    // A query and a check for each slow query let off, and for the last:
    // far fewer than one per name.
    const int made = connectionsMade(connections);
    EXPECT_GE(made, 1);
    EXPECT_LE(made, 2 * (ipc::transport::MAX_SLOW_QUERIES_PER_PROCESS + 1));
    EXPECT_LT(made, int(names.size()) / 2);
}

}  // namespace
}  // namespace ipctest
