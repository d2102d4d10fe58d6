// Helpers of the writer tests: a job whose "%out%" device keeps files in
// memory, rasters of every depth with the rows a page should show, the band
// rows a band buffer of that depth holds for them, and a page written
// through the device pipeline's dispatch as the output devices drive it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fakehost.h"
#include "harness.h"
#include "rasterout.h"

namespace rotest {

using Bytes = std::string;

class OutJob {
public:
    OutJob();
    ~OutJob();
    VmContext* ctx() const { return m_job->ctx; }
    vmtest::Job& job() { return *m_job; }
    // The bytes of a file written to "%out%name", or "<none>".
    Bytes file(const std::string& name) const;
    size_t fileCount() const { return m_host.files.size(); }
    vmtest::FakeHost& host() { return m_host; }
    // The error information the last failure stored, as text.
    std::string errorInfo();

private:
    vmtest::FakeHost m_host;
    IODevice m_table[2];
    vmtest::Job* m_job;
};

// A page as it should come out: packed rows, top first (1-bit rows with the
// leftmost pixel in the most significant bit, 16-bit samples little-endian).
struct Raster {
    int32_t width = 0, height = 0, bits = 0;
    Bytes rows;
    int64_t rowBytes() const { return (int64_t(width) * bits + 7) / 8; }
    Bytes row(int32_t y) const { return rows.substr(size_t(y * rowBytes()), size_t(rowBytes())); }
};
// Varied samples (runs and noise, so compressors meet both).
Raster raster(int32_t width, int32_t height, int32_t bits, uint32_t seed = 1);

// The band memory of a raster as a band buffer holds it: line y (page row
// height - 1 - y) at base - y * stride, 1-bit rows with the leftmost pixel in
// the least significant bit, 4-bit rows with it in the low nibble, 24 and
// 48-bit pixels in 32 and 64-bit cells. stride 0: the packed row size (or the
// cell row).
struct Band {
    std::vector<uint8_t> memory;
    int32_t stride = 0;
    uint8_t* line0() { return memory.data() + size_t(stride) * (memory.size() / size_t(stride) - 1); }
};
Band band(const Raster& r, int32_t stride = 0);

struct Written {
    int select = 0, begin = 0, lines = 0, end = 0;
    int first() const { return select ? select : begin ? begin : lines ? lines : end; }
};
struct PageRequest {
    const char* format = "";
    const char* options = nullptr;  // the whole option string; default ";format=" + format
    const char* pattern = "%%out%%page%d";
    int32_t page = 1;
    const char* separation = nullptr;
    double xres = 300, yres = 300;
    int32_t bandRows = 0;  // lines per call of the writer (0: the whole page)
    int32_t stride = 0;
};
// Selects the writer, begins, writes the band top first in calls of bandRows
// lines, ends (or aborts after a failure) and releases the writer.
Written writePage(OutJob& job, const Raster& r, const PageRequest& q);

std::string hex(const Bytes& b);
uint32_t le32(const Bytes& b, size_t at);
uint16_t le16(const Bytes& b, size_t at);
// A temporary file holding the bytes; removed by the destructor.
struct TempFile {
    explicit TempFile(const Bytes& bytes, const char* suffix = "");
    ~TempFile();
    std::string path;
};
// The exit status and output of a command.
int run(const std::string& command, std::string* output = nullptr);

}  // namespace rotest
