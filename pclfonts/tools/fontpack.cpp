// Build tool: zlib-compresses one font file for linking into the program.
//   pclfontpack <output> <font file>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

// Holds the whole font in memory and opens the output only after compression succeeds, so a failed
// read leaves an earlier output file untouched.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pclfontpack <output> <font file>\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "pclfontpack: cannot read %s\n", argv[2]);
        return 1;
    }
    std::vector<unsigned char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Worst-case length, so compress2 cannot run out of room; it then overwrites size with the
    // real length.
    uLongf size = compressBound(uLong(raw.size()));
    std::vector<unsigned char> packed(size);
    // Empty input is refused here because zlib would compress it without an error.
    if (raw.empty() || compress2(packed.data(), &size, raw.data(), uLong(raw.size()), 9) != Z_OK) {
        std::fprintf(stderr, "pclfontpack: cannot compress %s\n", argv[2]);
        return 1;
    }
    std::ofstream out(argv[1], std::ios::binary);
    // Writes size bytes, not packed.size(), which still includes the unused tail.
    out.write(reinterpret_cast<const char*>(packed.data()), std::streamsize(size));
    if (!out) {
        std::fprintf(stderr, "pclfontpack: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
