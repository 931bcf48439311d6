// The repository paths the docs name, checked against the tree: a file that
// moves without its docs following shows here, not to a reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DemoServices.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
const fs::path kRoot = ipctest::kSourceDir;

// Folders and files at the top of the tree: a path starting with one of them
// is a repository path.
const std::regex kRepoPath(
    R"(^(\.ci|bench|cmake|completions|demo|docs|examples|fuzz|ipcctl|ipcd|platform|scripts|src|systemd|tests|tools)/[A-Za-z0-9_./+-]*$|^(Makefile|CMakeLists\.txt|CMakePresets\.json|LICENSE|\.clang-format|\.clang-tidy)$)");
// A bare source or doc file name (`Frame.h`): it must be somewhere in the tree.
const std::regex kBareFile(R"(^[A-Za-z0-9_-]+\.(cpp|h|md|sh|cmake|txt|fish|bash)$)");
// A placeholder (`fuzz/corpus/TARGET`, `ipcq_VERSION_ARCH.deb`) names no file.
const std::regex kPlaceholder(R"((^|[/_.])[A-Z]{3,}([/_.]|$))");

std::vector<fs::path> docs() {
    std::vector<fs::path> files = {kRoot / "README.md"};
    for (const auto& entry : fs::directory_iterator(kRoot / "docs"))
        if (entry.path().extension() == ".md") files.push_back(entry.path());
    return files;
}

// Backticked spans and link targets outside fenced code blocks, each with
// the folder a link is relative to.
std::vector<std::pair<std::string, fs::path>> namedPaths(const fs::path& doc) {
    static const std::regex span(R"(`([^`]+)`|\]\(([^)#\s]+)\))");
    std::vector<std::pair<std::string, fs::path>> found;
    std::ifstream in(doc);
    std::string line;
    bool fenced = false;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) fenced = !fenced;
        if (fenced) continue;
        for (std::sregex_iterator it(line.begin(), line.end(), span), end; it != end; ++it) {
            if ((*it)[1].matched)
                found.emplace_back((*it)[1], kRoot);
            else if ((*it)[2].str().find("://") == std::string::npos)
                found.emplace_back((*it)[2], doc.parent_path());
        }
    }
    return found;
}

std::set<std::string> fileNamesInTree() {
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(kRoot);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename();
        if (it->is_directory() && (name == ".git" || name.rfind("build", 0) == 0)) {
            it.disable_recursion_pending();
            continue;
        }
        names.insert(name);
    }
    return names;
}

TEST(DocPaths, EveryRepositoryPathTheDocsNameExists) {
    const std::set<std::string> names = fileNamesInTree();
    int checked = 0;
    for (const fs::path& doc : docs()) {
        // The service guide's bare names are the files its reader writes.
        const bool readersOwn = doc.filename() == "writing-a-service.md";
        for (const auto& [text, base] : namedPaths(doc)) {
            if (std::regex_search(text, kPlaceholder)) continue;
            const std::string where = doc.filename().string() + ": `" + text + "`";
            if (base != kRoot || std::regex_match(text, kRepoPath)) {
                EXPECT_TRUE(fs::exists(base / text)) << where << " names no file";
                ++checked;
            } else if (std::regex_match(text, kBareFile) && !readersOwn) {
                EXPECT_TRUE(names.count(text)) << where << " is nowhere in the tree";
                ++checked;
            }
        }
    }
    // The docs name dozens of files; a pattern that matches none is broken.
    EXPECT_GT(checked, 50);
}

// The demo services that the manual and the install check list by hand are
// the ones ipcd-demo registers: the manual in its order, the check sorted.
TEST(DocPaths, TheDemoServicesListedAreTheDemosOwn) {
    std::string manual, names = "\nnames=\"";
    std::set<std::string> sorted;
    for (const demo::Service& service : demo::SERVICES) {
        const std::string descriptor = *service.descriptor ? service.descriptor : "no descriptor";
        manual += "\n.BR " + std::string(service.name) + " \" (" + descriptor + ")\"\n";
        sorted.insert(service.name);
    }
    for (const std::string& name : sorted) names += name + (name == *sorted.rbegin() ? "\"" : "\n");
    const auto found = [](const char* file, const char* pattern) {
        const std::string text = ipctest::readFile(kRoot / file);
        const std::regex search(pattern);
        std::string all;
        for (std::sregex_iterator it(text.begin(), text.end(), search), end; it != end; ++it)
            all += it->str();
        return all;
    };
    EXPECT_EQ(found("docs/ipcd-demo.1", R"re(\n\.BR \S+ " \([^)]*\)"\n)re"), manual);
    EXPECT_EQ(found("scripts/ci-install.sh", R"re(\nnames="[^"]*")re"), names);
}

}  // namespace
