/*
 * Loads and stores whole fixture files, flattens frames and sample arrays into comparable bytes,
 * and runs shell commands. File failures are recorded as non-fatal test expectations, so a caller
 * still gets whatever bytes were read. Frame rows are consumed in order from the frame's current
 * position, so a frame is flattened once, from its start.
 */
#include "decodertest.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace KPL::packtest {

std::string fixture(const std::string& kind, const std::string& name) {
    return std::string(ORVO_PACK_FIXTURES) + "/" + kind + "/" + name;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}

Bytes packedRows(IImageFrame& frame) {
    const uint32_t n = frame.getRawBytesPerRow();
    const size_t packed = size_t(imageScanLineSize(frame.getWidth(), frame.getNumChannels(), frame.getBPC()));
    Bytes row(n), out;
    for (uint32_t y = 0; y < frame.getHeight(); ++y) {
        frame.readScanLine(row.data(), n);
        out.insert(out.end(), row.begin(), row.begin() + std::min<size_t>(packed, n));
    }
    return out;
}

Bytes packBits(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height) {
    // Rows start on byte boundaries: width 9 takes 2 bytes, and the last 7 bits stay 0.
    const size_t rowBytes = (size_t(width) + 7) / 8;
    Bytes out(rowBytes * height, 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            if (samples[size_t(y) * width + x] > 127) out[y * rowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));
    return out;
}

Bytes sampleBytes(const std::vector<uint16_t>& samples, uint32_t depth) {
    Bytes out;
    for (uint16_t v : samples) {
        // At depth 16, 0x1234 becomes 0x12, 0x34; at other depths the low byte alone is kept.
        if (depth == 16) out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
    return out;
}

int runCommand(const std::string& command) {
    const int status = std::system(command.c_str());
    // The wait status packs more than the exit code, so it is unpacked; -1 means no child was
    // started.
    return status == -1 ? -1 : WEXITSTATUS(status);
}

}  // namespace KPL::packtest
