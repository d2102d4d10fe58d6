// Format names, option strings and file-name patterns over small rasters of
// every depth through the raster output writers, into the RAM device (the
// only device of the job: nothing reaches the disk). The input is
//   depth, width, height, band rows, stride pad, page number, then three
//   texts each ended by a zero byte (format name, option string, pattern),
//   then the band's bytes (repeated to fill it).
// depth: its low three bits choose 1, 4, 8, 16, 24, 32, 48 or 64, with bit 3
// set the byte itself is the depth. "@B" in the option string stands for the
// address of a buffer registered for the job ("@b" for one inside it that is
// not its start), so "mem" strings can name real memory. Every page is begun,
// written band by band from the top, ended (or aborted after a failure) and
// the writer released; the context must end with no block held.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filters.h"
#include "fuzzinterp.h"
#include "rasterout.h"
#include "vmdevicekinds.h"

namespace {

bool ready() {
    static const bool ok = [] {
        filterInstall();
        rasterOutRegister();
        VmInitParams p{};
        return vmInitialise(&p) == 0;
    }();
    return ok;
}

std::string takeText(const uint8_t*& p, const uint8_t* end) {
    std::string s;
    while (p < end && *p) s += char(*p++);
    if (p < end) ++p;
    return s.size() > 2048 ? s.substr(0, 2048) : s;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHead = 6;
    if (!ready() || size < kHead) return 0;
    static const int kDepths[8] = {1, 4, 8, 16, 24, 32, 48, 64};
    const int bits = data[0] & 8 ? data[0] : kDepths[data[0] & 7];
    const int32_t width = 1 + data[1] % 64, height = 1 + data[2] % 32;
    const int32_t bandRows = 1 + data[3] % 32, pad = data[4] % 16;
    const int32_t pageNumber = int8_t(data[5]);
    const uint8_t* p = data + kHead;
    const uint8_t* end = data + size;
    const std::string format = takeText(p, end);
    std::string options = takeText(p, end);
    const std::string pattern = takeText(p, end);

    static const IODevice kDevices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                                        {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
    fuzz::interpreterJobOn(kDevices, nullptr, [&](VmContext* ctx) {
        std::vector<uint8_t> target(size_t(64) << 10);
        rasterOutRegisterBuffer(ctx, target.data(), target.size());
        char b[40], inside[40];
        std::snprintf(b, sizeof b, "%p", static_cast<void*>(target.data()));
        std::snprintf(inside, sizeof inside, "%p", static_cast<void*>(target.data() + 1000));
        options = replaceAll(replaceAll(options, "@B", b), "@b", inside);

        // A band buffer of the page: 24 and 48-bit pixels in 32 and 64-bit cells.
        const int64_t cell = bits == 24 ? 32 : bits == 48 ? 64 : bits;
        const int32_t stride = int32_t((int64_t(width) * cell + 7) / 8) + pad;
        std::vector<uint8_t> band(size_t(stride) * size_t(height));
        for (size_t i = 0; i < band.size(); ++i) band[i] = p < end ? p[i % size_t(end - p)] : uint8_t(i * 37);
        uint8_t* line0 = band.data() + size_t(stride) * size_t(height - 1);

        void* writer = nullptr;
        if (rasterWriterSelect(ctx, format.c_str(), options.c_str(), &writer) == 0) {
            for (int sep = 0; sep < 2; ++sep) {
                void* page = nullptr;
                int e = rasterWriterBeginPage(ctx, writer, &page, pattern.c_str(), pageNumber, sep ? "Cyan" : nullptr,
                                              nullptr, width, height, bits, 72.5 * (1 + data[3] % 5), 300);
                for (int32_t top = height; !e && top > 0; top -= bandRows) {
                    const int32_t first = top - bandRows > 0 ? top - bandRows : 0;
                    e = rasterWriterWriteRows(ctx, writer, page, line0, first, top - first, stride);
                }
                if (!e) e = rasterWriterEndPage(ctx, writer, &page);
                if (e) rasterWriterAbort(ctx, writer, &page);
                if (page) std::abort();  // end and abort must release the page
            }
            rasterWriterRelease(ctx, &writer);
        }
        rasterOutUnregisterAll(ctx);
    });
    return 0;
}
