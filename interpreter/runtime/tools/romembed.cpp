// Build tool: packs the files of one built-in ROM file system into an image.
//   romembed <output.rom> <flags> <path in ROM>=<source file> ...
// flags 1 stores every file deflated. The image: "ORVOROM1", the flags and the
// entry count (32-bit little-endian), one 32-byte record per file sorted by
// path {path offset, path length (32-bit), data offset, stored size, raw size
// (64-bit)}, then the paths and the data.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Both forms are kept because a record needs both sizes; without flag 1, stored is a plain copy of
// raw.
struct File {
    std::string path;
    std::vector<unsigned char> raw;
    std::vector<unsigned char> stored;
};

// Shifting out the low byte first keeps the image the same on any host: 0x0102 becomes 02 01 00
// 00.
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}
void put64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out += char((v >> (8 * i)) & 0xFF);
}

bool deflateAll(const std::vector<unsigned char>& in, std::vector<unsigned char>& out) {
    // size goes into compress2 as the room available and comes back as the length written, so the
    // second resize must cut the unused tail off, or it would end up in the image.
    uLongf size = compressBound(uLong(in.size()));
    out.resize(size);
    if (compress2(out.data(), &size, in.data(), uLong(in.size()), Z_BEST_COMPRESSION) != Z_OK) return false;
    out.resize(size);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // No entries at all is accepted and gives a 16-byte image, just the header.
    if (argc < 3) {
        std::fprintf(stderr, "usage: romembed <output.rom> <flags> (<path>=<file>)...\n");
        return 2;
    }
    const uint32_t flags = uint32_t(std::strtoul(argv[2], nullptr, 10));
    std::vector<File> files;
    for (int i = 3; i < argc; ++i) {
        // The first '=' splits the entry, so a=b=c means path a and source b=c; a path in ROM
        // cannot hold '=' or be empty.
        const char* eq = std::strchr(argv[i], '=');
        if (!eq || eq == argv[i]) {
            std::fprintf(stderr, "romembed: bad entry %s\n", argv[i]);
            return 2;
        }
        File f;
        f.path.assign(argv[i], size_t(eq - argv[i]));
        std::ifstream in(eq + 1, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "romembed: cannot read %s\n", eq + 1);
            return 1;
        }
        f.raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (flags & 1) {
            if (!deflateAll(f.raw, f.stored)) {
                std::fprintf(stderr, "romembed: cannot deflate %s\n", eq + 1);
                return 1;
            }
        } else {
            f.stored = f.raw;
        }
        files.push_back(std::move(f));
    }
    // Sorting makes the image independent of argument order and puts equal paths side by side, so
    // comparing neighbours finds every duplicate.
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
    for (size_t i = 1; i < files.size(); ++i)
        if (files[i].path == files[i - 1].path) {
            std::fprintf(stderr, "romembed: duplicate path %s\n", files[i].path.c_str());
            return 1;
        }

    std::string out = "ORVOROM1";
    put32(out, flags);
    put32(out, uint32_t(files.size()));
    // The header takes 16 bytes. Two files with paths of 5 and 6 bytes put the paths at 80; they
    // end at 91, and the data starts at 96, the next multiple of 8.
    uint64_t pathAt = 16 + 32 * files.size();
    uint64_t dataAt = pathAt;
    for (const File& f : files) dataAt += f.path.size();
    dataAt = (dataAt + 7) & ~uint64_t(7);
    // These running offsets hold only while the loops below append paths and data in this same
    // order. Only the start of the data is aligned; the files follow each other without padding.
    for (const File& f : files) {
        put32(out, uint32_t(pathAt));
        put32(out, uint32_t(f.path.size()));
        put64(out, dataAt);
        put64(out, f.stored.size());
        put64(out, f.raw.size());
        pathAt += f.path.size();
        dataAt += f.stored.size();
    }
    for (const File& f : files) out += f.path;
    while (out.size() % 8) out += '\0';
    for (const File& f : files) out.append(reinterpret_cast<const char*>(f.stored.data()), f.stored.size());

    {
        // An identical image is left untouched, so its modification time stays. The inner scope
        // closes the reader before the file is truncated.
        std::ifstream old(argv[1], std::ios::binary);
        if (old) {
            const std::string current((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
            if (current == out) return 0;
        }
    }
    std::ofstream o(argv[1], std::ios::binary | std::ios::trunc);
    o.write(out.data(), std::streamsize(out.size()));
    return o ? 0 : 1;
}
