// Replays every file of a fuzz corpus folder through the target once.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Resolved from the fuzz target linked with this file; each corpus file's bytes are handed to it
// exactly once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    DIR* dir = opendir(argv[1]);
    if (!dir) {
        perror(argv[1]);
        return 1;
    }
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        // Skips "." and "..", and also any hidden file whose name starts with a dot.
        if (entry->d_name[0] == '.') continue;
        std::string path = std::string(argv[1]) + "/" + entry->d_name;
        std::ifstream in(path, std::ios::binary);
        // Reads the whole file as raw bytes; an unreadable or empty file yields an empty vector,
        // which is still passed with size zero.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++count;
    }
    closedir(dir);
    if (count == 0) {
        fprintf(stderr, "%s: empty corpus\n", argv[1]);
        return 1;
    }
    // A target that crashes or aborts ends the process before this line, so reaching it means
    // every file passed.
    printf("%d passed, 0 failed\n", count);
    return 0;
}
