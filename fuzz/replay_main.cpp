// Runs a fuzz target once on each input file: the files given, and every
// regular file of the directories given (in name order). Used for the seed
// corpus in the ordinary builds and to reproduce a single finding. The
// shared program (ORVO_REPLAY_TARGETS) takes the target's name first.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#ifdef ORVO_REPLAY_TARGETS
#include <cstring>

#include "replay_targets.h"
#else
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
#endif

namespace {

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void collect(const std::string& path, std::vector<std::string>& files) {
    if (!isDirectory(path)) {
        files.push_back(path);
        return;
    }
    std::vector<std::string> found;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string full = path + "/" + name;
            if (!isDirectory(full)) found.push_back(full);
        }
        ::closedir(d);
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
}

bool readFile(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof(block), f)) > 0) out.insert(out.end(), block, block + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
#ifdef ORVO_REPLAY_TARGETS
    int (*entry)(const uint8_t*, size_t) = nullptr;
    if (argc > 1) {
        for (const auto& target : kReplayTargets) {
            if (std::strcmp(target.name, argv[1]) == 0) entry = target.entry;
        }
    }
    if (!entry) {
        std::fprintf(stderr, "usage: %s <target> <file or directory>...: %s%s\ntargets:", argv[0],
                     argc > 1 ? "no target named " : "no target given", argc > 1 ? argv[1] : "");
        for (const auto& target : kReplayTargets) std::fprintf(stderr, " %s", target.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    first = 2;
#else
    int (*entry)(const uint8_t*, size_t) = LLVMFuzzerTestOneInput;
#endif
    std::vector<std::string> files;
    for (int i = first; i < argc; ++i) collect(argv[i], files);
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s <file or directory>...: no input files\n", argv[0]);
        return 2;
    }
    for (const std::string& path : files) {
        std::vector<uint8_t> bytes;
        if (!readFile(path, bytes)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 2;
        }
        std::fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), bytes.size());
        // An allocation of exactly the input's size, so that reading past it is caught.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
        std::copy(bytes.begin(), bytes.end(), copy.get());
        entry(copy.get(), bytes.size());
    }
    std::printf("%zu inputs replayed\n", files.size());
    return 0;
}
