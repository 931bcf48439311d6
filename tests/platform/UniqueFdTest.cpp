// The owning fd type: every transfer of ownership leaves exactly one owner,
// and a descriptor is closed exactly when its last owner lets it go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "UniqueFd.h"

namespace {

using ipc::UniqueFd;

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

enum Held { NONE, A, B };

struct Case {
    const char* name;
    // x starts holding a, y holding b; what is returned is held until the
    // end of the case.
    UniqueFd (*act)(UniqueFd& x, UniqueFd& y);
    Held x, y, kept;
    bool aOpen, bOpen;  // right after the action
    bool aReleased;     // a outlives every owner
};

// Hides the self-move from the compiler's warning, not from the class.
UniqueFd& same(UniqueFd& fd) {
    return fd;
}

const Case CASES[] = {
    {"move construct", [](UniqueFd& x, UniqueFd&) { return UniqueFd(std::move(x)); }, NONE, B, A,
     true, true, false},
    {"move assign onto a held fd",
     [](UniqueFd& x, UniqueFd& y) {
         y = std::move(x);
         return UniqueFd();
     },
     NONE, A, NONE, true, false, false},
    {"self move",
     [](UniqueFd& x, UniqueFd&) {
         x = std::move(same(x));
         return UniqueFd();
     },
     A, B, NONE, true, true, false},
    {"release",
     [](UniqueFd& x, UniqueFd&) {
         (void)x.release();
         return UniqueFd();
     },
     NONE, B, NONE, true, true, true},
    {"reset to another fd",
     [](UniqueFd& x, UniqueFd& y) {
         x.reset(y.release());
         return UniqueFd();
     },
     B, NONE, NONE, false, true, false},
    {"reset to the held fd",
     [](UniqueFd& x, UniqueFd&) {
         x.reset(x.get());
         return UniqueFd();
     },
     A, B, NONE, true, true, false},
    {"reset to nothing",
     [](UniqueFd& x, UniqueFd&) {
         x.reset();
         return UniqueFd();
     },
     NONE, B, NONE, false, true, false},
};

TEST(UniqueFd, EachDescriptorHasOneOwnerAndClosesWithIt) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        const int a = ends[0], b = ends[1];
        auto fdOf = [&](Held held) { return held == A ? a : held == B ? b : -1; };
        {
            UniqueFd x(a), y(b);
            UniqueFd kept = c.act(x, y);
            EXPECT_EQ(x.get(), fdOf(c.x));
            EXPECT_EQ(y.get(), fdOf(c.y));
            EXPECT_EQ(kept.get(), fdOf(c.kept));
            for (const UniqueFd* holder : {&x, &y, &kept}) {
                EXPECT_EQ(holder->valid(), holder->get() >= 0);
            }
            EXPECT_EQ(isOpen(a), c.aOpen);
            EXPECT_EQ(isOpen(b), c.bOpen);
        }
        EXPECT_EQ(isOpen(a), c.aReleased);
        EXPECT_FALSE(isOpen(b));
        if (c.aReleased) close(a);
    }
}

}  // namespace
