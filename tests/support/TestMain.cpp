// The main of every test binary: gtest's, plus a check that each test closes
// every fd it opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "Testing.h"

namespace {

// The platform keeps its daemon connection and registrations for the whole
// process, so both ends of a test forget them before counting. The fixture
// is gone by OnTestEnd; what it closed on other threads may take a moment.
class FdLeakCheck : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        ipc::transport::resetForTesting();
        before_ = ipctest::openFds();
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        ipc::transport::resetForTesting();
        std::vector<int> left;
        ipctest::eventually([&] {
            std::vector<int> now = ipctest::openFds();
            left.clear();
            std::set_difference(now.begin(), now.end(), before_.begin(), before_.end(),
                                std::back_inserter(left));
            return left.empty();
        });
        std::string list;
        for (int fd : left) list += " " + std::to_string(fd);
        EXPECT_TRUE(left.empty()) << "the test left fds open:" << list;
    }

    std::vector<int> before_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FdLeakCheck);
    return RUN_ALL_TESTS();
}
