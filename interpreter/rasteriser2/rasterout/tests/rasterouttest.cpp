/*
 * Drives a raster writer from selection to release for a test and collects what it produced.
 * Repeatable sample rows are made first, rearranged into bottom-up band memory, then fed to the
 * writer in bands. The output lands in the host that OutJob owns, where a test looks it up by
 * name, decodes fields from it or hands it to an outside command through a temporary file.
 */
#include "rasterouttest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "filters.h"
#include "vmdevicekinds.h"

namespace rotest {

OutJob::OutJob() {
    filterInstall();
    rasterOutRegister();
    m_table[0] = IODevice{"%out%", "", &m_host.record, nullptr, 1, -1, &hostFsDeviceProcs};
    // No count goes with the table, so this empty entry marks its end.
    m_table[1] = IODevice{nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr};
    vmtest::JobOptions o;
    o.devices = m_table;
    m_job = new vmtest::Job(o);
}

OutJob::~OutJob() {
    // The count is compared before and after destroy, so blocks leaked by earlier jobs do not fail
    // this one.
    const int64_t before = vmLeakedBlocks();
    m_job->destroy();
    EXPECT_EQ(vmLeakedBlocks(), before) << "blocks still held when the context ended";
    EXPECT_EQ(m_host.opens, m_host.closes) << "files left open";
    delete m_job;
}

// An empty file gives an empty string, so the marker tells a missing file from an empty one.
Bytes OutJob::file(const std::string& name) const {
    auto it = m_host.files.find(name);
    return it == m_host.files.end() ? "<none>" : it->second;
}

std::string OutJob::errorInfo() { return m_job->errorEntry("errorinfo"); }

Raster raster(int32_t width, int32_t height, int32_t bits, uint32_t seed) {
    Raster r;
    r.width = width;
    r.height = height;
    r.bits = bits;
    r.rows.assign(size_t(r.rowBytes() * height), '\0');
    uint32_t x = seed;
    for (int32_t y = 0; y < height; ++y)
        for (int64_t i = 0; i < r.rowBytes(); ++i) {
            // The generator steps for every byte, even one overwritten below, so a seed always
            // gives the same raster. Unsigned overflow simply wraps.
            x = x * 1664525u + 1013904223u;
            uint8_t v = uint8_t(x >> 24);
            // Rows 0 to 2 are smooth, 3 to 5 noisy, and so on.
            if ((y / 3) % 2 == 0) v = uint8_t(i * 7 / (r.rowBytes() + 1) + y);  // smooth stretches
            // Rows 1, 6, 11 and so on repeat their first three bytes, whichever kind they were.
            if (y % 5 == 1 && i > 2) v = uint8_t(r.rows[size_t(y * r.rowBytes() + i - 3)]);
            r.rows[size_t(y * r.rowBytes() + i)] = char(v);
        }
    // The pad bits of each row are zero, as packing leaves them.
    const int pad = int(r.rowBytes() * 8 - int64_t(width) * bits);
    // Ten 1-bit pixels take 2 bytes with 6 pad bits, so the last byte is masked with 0xc0.
    for (int32_t y = 0; y < height && pad; ++y) r.rows[size_t((y + 1) * r.rowBytes() - 1)] &= char(0xff << pad);
    return r;
}

Band band(const Raster& r, int32_t stride) {
    const int cell = r.bits == 24 ? 4 : r.bits == 48 ? 8 : 0;
    const int64_t minimum = cell ? int64_t(r.width) * cell : r.rowBytes();
    Band b;
    b.stride = stride ? stride : int32_t(minimum);
    // The filler is nonzero, so stride padding or the unused bytes of a cell show up if they reach
    // the output.
    b.memory.assign(size_t(b.stride) * size_t(r.height), 0xA5);
    for (int32_t row = 0; row < r.height; ++row) {
        // Page row `row` is line height - 1 - row, which sits `row` strides from the top.
        uint8_t* dst = b.memory.data() + size_t(row) * size_t(b.stride);
        const Bytes src = r.row(row);
        if (cell) {
            const int bytes = cell / 4 * 3;
            for (int32_t x = 0; x < r.width; ++x) std::memcpy(dst + x * cell, src.data() + x * bytes, size_t(bytes));
        } else {
            for (size_t i = 0; i < src.size(); ++i) {
                uint8_t v = uint8_t(src[i]);
                if (r.bits == 1) {
                    uint8_t rev = 0;
                    // Mirrors the bits of the byte: 0xc0 becomes 0x03.
                    for (int k = 0; k < 8; ++k) rev |= uint8_t(((v >> k) & 1) << (7 - k));
                    v = rev;
                } else if (r.bits == 4) {
                    v = uint8_t(v << 4 | v >> 4);
                }
                dst[i] = v;
            }
        }
    }
    return b;
}

Written writePage(OutJob& job, const Raster& r, const PageRequest& q) {
    VmContext* ctx = job.ctx();
    Written w;
    const std::string options = q.options ? q.options : std::string(";format=") + q.format;
    void* writer = nullptr;
    if ((w.select = rasterWriterSelect(ctx, q.format, options.c_str(), &writer))) return w;
    void* page = nullptr;
    Band b = band(r, q.stride);
    w.begin = rasterWriterBeginPage(ctx, writer, &page, q.pattern, q.page, q.separation, nullptr, r.width, r.height,
                                    r.bits, q.xres, q.yres);
    if (!w.begin) {
        const int32_t step = q.bandRows > 0 ? q.bandRows : r.height;
        for (int32_t top = r.height; top > 0 && !w.lines; top -= step) {
            const int32_t first = top - step > 0 ? top - step : 0;
            w.lines = rasterWriterWriteRows(ctx, writer, page, b.line0(), first, top - first, b.stride);
        }
        if (!w.lines) w.end = rasterWriterEndPage(ctx, writer, &page);
    }
    // A failed begin is aborted too; only a page that ended cleanly skips this.
    if (w.begin || w.lines || w.end) rasterWriterAbort(ctx, writer, &page);
    EXPECT_EQ(page, nullptr) << "page record left after end or abort";
    rasterWriterRelease(ctx, &writer);
    return w;
}

std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    // Unsigned, since a negative char would index before the digits.
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}
uint32_t le32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    // Starts at the highest byte: 01 02 00 00 gives 0x0201. Reading past the end throws through
    // at().
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(b.at(at + size_t(i)));
    return v;
}
uint16_t le16(const Bytes& b, size_t at) { return uint16_t(uint8_t(b.at(at)) | uint8_t(b.at(at + 1)) << 8); }

TempFile::TempFile(const Bytes& bytes, const char* suffix) {
    static int counter = 0;
    // The process id separates parallel test runs, the counter the files within one.
    path = "/tmp/rasterout-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + suffix;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}
TempFile::~TempFile() { std::remove(path.c_str()); }

// Returns -1 if the pipe cannot be opened, leaving output untouched, or if the shell did not exit
// normally.
int run(const std::string& command, std::string* output) {
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Output is read to its end first, so the command cannot stall on a full pipe while pclose
    // waits.
    const int status = pclose(p);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace rotest
