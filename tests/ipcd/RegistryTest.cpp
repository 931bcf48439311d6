// The registry in-process: policy, binding rules, limits and LIST order and
// paging, with made-up connections and uids.
#include <gtest/gtest.h>

#include "Frame.h"
#include "Registry.h"

namespace {

using ipc::wire::getU32;
using ipc::wire::getU64;
using ipcd::NodeId;
using ipcd::Registry;

// The uid the registry runs as. kAllowedUid is put in the allow list, while kStrangerUid is
// neither in it nor root.
constexpr uid_t kOwnUid = 1000;
constexpr uid_t kAllowedUid = 2000;
constexpr uid_t kStrangerUid = 3000;

// One decoded LIST reply. names and targets are parallel vectors in reply order, and more is the
// reply's continuation flag.
struct Page {
    std::vector<std::string> names;
    // Where each name lives: node and handle.
    std::vector<std::pair<NodeId, uint32_t>> targets;
    bool more = false;
};

// Entries: u64 node, u32 handle, u32 length, the name, zero padding to 4.
Page decodePage(const std::vector<uint8_t>& bytes) {
    Page page;
    // Header: a u32 entry count, then a u32 flag that is non-zero when more names follow, 8 bytes
    // in all. Each entry has a 16-byte fixed part followed by the name rounded up to 4 bytes; a
    // 5-byte name takes (5 + 3) & ~3 = 8 bytes, so its entry is 24 bytes.
    uint32_t count = getU32(bytes.data());
    page.more = getU32(bytes.data() + 4) != 0;
    size_t at = 8;
    for (uint32_t i = 0; i < count; ++i) {
        page.targets.emplace_back(getU64(bytes.data() + at), getU32(bytes.data() + at + 8));
        uint32_t length = getU32(bytes.data() + at + 12);
        at += 16;
        page.names.emplace_back(reinterpret_cast<const char*>(bytes.data() + at), length);
        // Bytes between the end of the name and its rounded end must all be zero.
        for (size_t k = at + length; k < at + ((length + 3) & ~3u); ++k) {
            EXPECT_EQ(bytes[k], 0) << "padding must be zero";
        }
        at += (length + 3) & ~3u;
    }
    // The entries must use up the reply exactly, so a wrong count or trailing bytes fail here.
    EXPECT_EQ(at, bytes.size());
    return page;
}

// Checks that list succeeded and that the reply stays within maxBytes before decoding it.
Page list(const Registry& registry, const std::string& cursor, size_t maxBytes) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(registry.list(cursor, bytes, maxBytes), ipc::OK);
    EXPECT_LE(bytes.size(), maxBytes);
    return decodePage(bytes);
}

TEST(Registry, OnlyOwnUidRootAndAllowedUidsMayRegister) {
    Registry registry(kOwnUid, {kAllowedUid});
    NodeId node = 0;
    EXPECT_EQ(registry.add(1, kOwnUid, "own", 1, &node), ipc::OK);
    // Root registers without being in the allow list.
    EXPECT_EQ(registry.add(2, 0, "root", 1, &node), ipc::OK);
    EXPECT_EQ(registry.add(3, kAllowedUid, "allowed", 1, &node), ipc::OK);
    EXPECT_EQ(registry.add(4, kStrangerUid, "stranger", 1, &node), -EPERM);
    // Refused before the name is even looked at, and no node is made.
    EXPECT_EQ(registry.add(4, kStrangerUid, "bad\x01", 1, &node), -EPERM);
    // nodeOf gives 0 for a connection that has no node; size counts registered names.
    EXPECT_EQ(registry.nodeOf(4), 0u);
    EXPECT_EQ(registry.size(), 3u);
}

TEST(Registry, BindsNamesToTheRegisteringConnection) {
    Registry registry(kOwnUid, {});
    NodeId node = 0;
    ASSERT_EQ(registry.add(7, kOwnUid, "svc", 10, &node), ipc::OK);
    // Node ids start at 1 and belong to the connection, not to the name.
    EXPECT_EQ(node, 1u);
    // A name held by one connection cannot be taken by another: -EEXIST.
    EXPECT_EQ(registry.add(8, kOwnUid, "svc", 11, &node), -EEXIST);
    // The same connection again replaces the handle.
    ASSERT_EQ(registry.add(7, kOwnUid, "svc", 12, &node), ipc::OK);
    NodeId found = 0;
    uint32_t handle = 0;
    ASSERT_EQ(registry.lookup("svc", &found, &handle), ipc::OK);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(handle, 12u);

    // remove checks ownership (-EPERM for another connection), existence (-ENOENT) and validity
    // (-EINVAL for an empty name).
    EXPECT_EQ(registry.remove(8, "svc"), -EPERM);
    EXPECT_EQ(registry.remove(7, "other"), -ENOENT);
    EXPECT_EQ(registry.remove(7, ""), -EINVAL);
    EXPECT_EQ(registry.remove(7, "svc"), ipc::OK);
    EXPECT_EQ(registry.lookup("svc", &found, &handle), -ENOENT);
    EXPECT_EQ(registry.size(), 0u);
}

TEST(Registry, RejectsInvalidNames) {
    Registry registry(kOwnUid, {});
    NodeId node = 0;
    uint32_t handle = 0;
    // Refused: empty, 256 bytes, a tab, DEL, the C1 control U+0080, a lone 0xFF byte, the overlong
    // encoding C0 AF, an embedded NUL, and U+FFFD.
    const std::string bad[] = {"", std::string(256, 'a'), "tab\there", "del\x7f", "c1\xc2\x80",
                               "\xff", "\xc0\xaf", "nul" + std::string(1, '\0'),
                               // U+FFFD: what invalid UTF-8 typed as a name decodes to.
                               "a\xef\xbf\xbd"};
    for (const auto& name : bad) {
        // Look-up applies the same name check, so it also answers -EINVAL instead of -ENOENT.
        EXPECT_EQ(registry.add(1, kOwnUid, name, 1, &node), -EINVAL) << name;
        EXPECT_EQ(registry.lookup(name, &node, &handle), -EINVAL) << name;
    }
    // 255 bytes is the longest name accepted; two-byte and four-byte UTF-8 sequences pass.
    EXPECT_EQ(registry.add(1, kOwnUid, std::string(255, 'a'), 1, &node), ipc::OK);
    EXPECT_EQ(registry.add(1, kOwnUid, "caf\xc3\xa9 \xf0\x9f\x98\x80", 1, &node), ipc::OK);
}

TEST(Registry, NodesStartAtOneAndAreNeverReused) {
    Registry registry(kOwnUid, {});
    NodeId node = 0;
    ASSERT_EQ(registry.add(100, kOwnUid, "a", 1, &node), ipc::OK);
    EXPECT_EQ(node, 1u);
    ASSERT_EQ(registry.add(100, kOwnUid, "b", 1, &node), ipc::OK);
    // A second name on the same connection reuses that connection's node 1.
    EXPECT_EQ(node, 1u);
    // A refused registration makes no node.
    ASSERT_EQ(registry.add(200, kOwnUid, "a", 1, &node), -EEXIST);
    EXPECT_EQ(registry.nodeOf(200), 0u);
    ASSERT_EQ(registry.add(200, kOwnUid, "c", 1, &node), ipc::OK);
    EXPECT_EQ(node, 2u);
    EXPECT_EQ(registry.connectionOf(2), 200u);

    // removeConnection returns how many names it dropped (a and b, so 2) and forgets the
    // connection's node.
    EXPECT_EQ(registry.removeConnection(100), 2u);
    EXPECT_EQ(registry.connectionOf(1), 0u);
    uint32_t handle = 0;
    EXPECT_EQ(registry.lookup("a", &node, &handle), -ENOENT);
    ASSERT_EQ(registry.add(100, kOwnUid, "a", 1, &node), ipc::OK);
    // Connection 100 registering again gets node 3, not its old node 1: ids only count up.
    EXPECT_EQ(node, 3u);
}

TEST(Registry, NameLimitsAnswerNoSpace) {
    // The checks below show the first limit is per connection (2) and the second is the total
    // number of names (3).
    Registry registry(kOwnUid, {}, ipcd::RegistryLimits{2, 3});
    NodeId node = 0;
    ASSERT_EQ(registry.add(1, kOwnUid, "a", 1, &node), ipc::OK);
    ASSERT_EQ(registry.add(1, kOwnUid, "b", 1, &node), ipc::OK);
    EXPECT_EQ(registry.add(1, kOwnUid, "c", 1, &node), -ENOSPC);
    // Replacing the handle of a name the connection already holds takes no new room.
    EXPECT_EQ(registry.add(1, kOwnUid, "b", 2, &node), ipc::OK) << "replacing needs no room";
    ASSERT_EQ(registry.add(2, kOwnUid, "c", 1, &node), ipc::OK);
    EXPECT_EQ(registry.add(2, kOwnUid, "d", 1, &node), -ENOSPC) << "total limit";
    ASSERT_EQ(registry.remove(1, "a"), ipc::OK);
    // Removing "a" frees a slot under the total limit, so connection 2 can now add its second
    // name.
    EXPECT_EQ(registry.add(2, kOwnUid, "d", 1, &node), ipc::OK);
    EXPECT_EQ(registry.namesOf(1), 1u);
    EXPECT_EQ(registry.namesOf(2), 2u);
}

TEST(Registry, UnregisterKeepsTheOtherNamesOfTheConnection) {
    // Removal reorders the owner's list; the names left must stay intact.
    Registry registry(kOwnUid, {});
    NodeId node = 0;
    for (const char* name : {"a", "b", "c", "d"}) {
        ASSERT_EQ(registry.add(1, kOwnUid, name, 1, &node), ipc::OK);
    }
    ASSERT_EQ(registry.remove(1, "a"), ipc::OK);
    ASSERT_EQ(registry.remove(1, "c"), ipc::OK);
    // The two remaining names are intact and listed in sorted order.
    EXPECT_EQ(list(registry, "", ipc::wire::MAX_DAEMON_REPLY).names,
              (std::vector<std::string>{"b", "d"}));
    // Only the two remaining names are counted.
    EXPECT_EQ(registry.removeConnection(1), 2u);
    EXPECT_EQ(registry.size(), 0u);
}

TEST(Registry, ListSortsByUtf16CodeUnit) {
    Registry registry(kOwnUid, {});
    NodeId node = 0;
    const std::string privateUse = "\xee\x80\x80";   // U+E000
    const std::string replacement = "\xef\xbf\xbc";  // U+FFFC (U+FFFD is refused)
    const std::string emoji = "\xf0\x9f\x98\x80";    // U+1F600, D83D DE00
    const std::string eAcute = "\xc3\xa9";           // U+00E9
    const std::string hangul = "\xed\x9f\xbb";       // U+D7FB, just below surrogates
    for (const auto& name : {privateUse, replacement, emoji, eAcute, hangul, std::string("Z"),
                             std::string("a"), std::string("ab")}) {
        ASSERT_EQ(registry.add(1, kOwnUid, name, 1, &node), ipc::OK);
    }
    // UTF-8 byte order would put U+E000 and U+FFFC before U+1F600.
    EXPECT_EQ(
        list(registry, "", ipc::wire::MAX_DAEMON_REPLY).names,
        (std::vector<std::string>{"Z", "a", "ab", eAcute, hangul, emoji, privateUse, replacement}));
}

TEST(Registry, ListEntriesCarryNodeAndHandle) {
    Registry registry(kOwnUid, {});
    NodeId node = 0;
    // A handle with the high bit set checks that all 32 bits come back unchanged.
    ASSERT_EQ(registry.add(5, kOwnUid, "b", 0xCAFEF00D, &node), ipc::OK);
    ASSERT_EQ(registry.add(6, kOwnUid, "a", 1, &node), ipc::OK);
    ASSERT_EQ(registry.add(5, kOwnUid, "c", 3, &node), ipc::OK);
    ASSERT_EQ(registry.add(5, kOwnUid, "c", 4, &node), ipc::OK);  // replaced handle
    Page page = list(registry, "", ipc::wire::MAX_DAEMON_REPLY);
    EXPECT_EQ(page.names, (std::vector<std::string>{"a", "b", "c"}));
    // Connection 5 registered first and got node 1, and connection 6 got node 2. "c" shows its
    // replaced handle 4.
    EXPECT_EQ(page.targets,
              (std::vector<std::pair<NodeId, uint32_t>>{{2, 1}, {1, 0xCAFEF00D}, {1, 4}}));
    // The same as a look-up answers.
    for (size_t i = 0; i < page.names.size(); ++i) {
        NodeId found = 0;
        uint32_t handle = 0;
        ASSERT_EQ(registry.lookup(page.names[i], &found, &handle), ipc::OK);
        EXPECT_EQ(std::make_pair(found, handle), page.targets[i]) << page.names[i];
    }
}

TEST(Registry, ListPagesFollowTheCursor) {
    Registry registry(kOwnUid, {});
    NodeId node = 0;
    // 100-byte names: 116 bytes each, so two fit in a 300-byte page.
    auto name = [](char c) { return std::string(100, c); };
    for (char c : {'a', 'b', 'c', 'd', 'e'}) {
        ASSERT_EQ(registry.add(1, kOwnUid, name(c), 1, &node), ipc::OK);
    }
    // 8 header bytes plus two 116-byte entries make 240 bytes. A third entry would need 356 bytes,
    // so a 300-byte page stops after two names and sets more.
    constexpr size_t kPage = 300;
    Page first = list(registry, "", kPage);
    EXPECT_EQ(first.names, (std::vector<std::string>{name('a'), name('b')}));
    EXPECT_TRUE(first.more);

    // Names come and go between pages: the cursor still says where to go on,
    // even when the cursor's own name is gone.
    ASSERT_EQ(registry.remove(1, name('b')), ipc::OK);
    ASSERT_EQ(registry.remove(1, name('c')), ipc::OK);
    ASSERT_EQ(registry.add(1, kOwnUid, name('0'), 1, &node), ipc::OK);
    // The cursor is the first page's last name, which was removed in the meantime. Listing resumes
    // at the next name sorting after it, so the removed "c" and the new "0", which sorts before
    // the cursor, are both skipped.
    Page second = list(registry, first.names.back(), kPage);
    EXPECT_EQ(second.names, (std::vector<std::string>{name('d'), name('e')}));
    EXPECT_FALSE(second.more);

    // A cursor at the last name gives an empty page with more unset.
    Page past = list(registry, name('e'), kPage);
    EXPECT_TRUE(past.names.empty());
    EXPECT_FALSE(past.more);

    std::vector<uint8_t> untouched = {1, 2, 3};
    // An invalid cursor is refused with -EINVAL before the output vector is touched.
    EXPECT_EQ(registry.list("bad\x01", untouched, kPage), -EINVAL);
    EXPECT_EQ(untouched, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
