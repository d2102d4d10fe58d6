// PostScript through the test page device into a small band of each contone,
// pixel and halftoned format (8-bit and 16-bit separation, RGB and CMYK 16-bit
// palette, 24-bit RGB, 64-bit CMYK, 1-bit and packed 4-bit halftoned, 8-bit
// dithered palette): marks of
// any size or position must paint only
// inside the bands. The driver is
// fuzz_psexec's. Every input runs twice: painted directly, and recorded
// through the page display list ("@disclist", in a small arena) and played
// back in bands of 16 rows once the input has ended. The job's "%temp%" is a
// host file system in memory (emptied after each job), so that records,
// images and tiles past the arena go through the spill files. With
// PSBANDS_OVERPRINT_PREVIEW (fuzz_psbandspreview) the marks
// go through the raster layer lists of overprint preview, painted at the end.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "bandpagedevice.h"
#include "disclist.h"
#include "graphics.h"
#include "band.h"
#include "vmdevicekinds.h"
#include "vmsysnamesidx.h"

#ifndef PSBANDS_OVERPRINT_PREVIEW
#define PSBANDS_OVERPRINT_PREVIEW false
#endif

namespace {

constexpr int32_t kW = 61, kH = 47;  // odd sizes: rows end inside a word
constexpr int kBands = 9;
BandBuffer* gBands[kBands];

int installPage(VmContext* ctx) {
    const uint32_t keys[kBands] = {bandKey(8, BR_ONE) | 2,    bandKey(16, BR_ONE) | 2, bandKey(16, BR_THREE) | 8,
                                   bandKey(16, BR_FOUR) | 4,  bandKey(24, BR_THREE) | 1, bandKey(64, BR_FOUR) | 4,
                                   bandKey(1, BR_ONE) | 2,    bandKey(4, BR_ONE) | 2,  bandKey(8, BR_THREE) | 1};
    const VmValue r = shapeRect(ctx, 0, 0, kW, kH);
    if (vmIsCode(r)) return int(r);
    for (int i = 0; i < kBands; ++i) {
        BandRequest req{keys[i] | BR_ALLOCATE, 0, nullptr, 0, 0};
        gBands[i] = bandCreate(ctx, &req, shapeOf(r));
        if (bandIsError(gBands[i])) gBands[i] = nullptr;
    }
    shapeReleaseRef(ctx, shapeOf(r));
    for (BandBuffer* b : gBands)
        if (!b) return E_VMerror;
    return bandPageInstall(ctx, gBands, kBands, kW, kH, 36, PSBANDS_OVERPRINT_PREVIEW);
}

int gRun = 0;

// "%temp%": named byte strings, at most kTempBytes in all (a write past it fails).
constexpr int64_t kTempBytes = int64_t(64) << 20;
std::map<std::string, std::string> gTemp;
int64_t gTempHeld = 0;

struct TempFile : HostFsFile {
    std::string name;
    int64_t pos = 0;
};

void tempClose(VmContext*, HostFsFile* f) { delete static_cast<TempFile*>(f); }

int32_t tempRead(VmContext*, HostFsFile* hf, uint8_t* buffer, int32_t count) {
    auto* f = static_cast<TempFile*>(hf);
    const std::string& d = gTemp[f->name];
    if (count < 0) return -2;
    if (f->pos >= int64_t(d.size())) return -1;
    const int32_t n = int32_t(std::min<int64_t>(count, int64_t(d.size()) - f->pos));
    std::memcpy(buffer, d.data() + f->pos, size_t(n));
    f->pos += n;
    return n;
}

// The file grows to `length`, or nothing changes when that passes the limit.
bool tempResize(std::string& d, int64_t length) {
    const int64_t grow = length - int64_t(d.size());
    if (length < 0 || gTempHeld + grow > kTempBytes) return false;
    d.resize(size_t(length));
    gTempHeld += grow;
    return true;
}

int32_t tempWrite(VmContext*, HostFsFile* hf, const uint8_t* data, int32_t count) {
    auto* f = static_cast<TempFile*>(hf);
    std::string& d = gTemp[f->name];
    if (count < 0) return -2;
    if (int64_t(d.size()) < f->pos + count && !tempResize(d, f->pos + count)) return -2;
    std::memcpy(d.data() + f->pos, data, size_t(count));
    f->pos += count;
    return count;
}

int64_t tempSeek(VmContext*, HostFsFile* hf, int64_t offset, int whence) {
    auto* f = static_cast<TempFile*>(hf);
    const int64_t base = whence == 0 ? 0 : whence == 1 ? f->pos : int64_t(gTemp[f->name].size());
    if (base + offset < 0 || base + offset > kTempBytes) return -1;
    f->pos = base + offset;
    return f->pos;
}

int tempSetLength(VmContext*, HostFsFile* hf, int64_t length) {
    return tempResize(gTemp[static_cast<TempFile*>(hf)->name], length) ? 0 : E_ioerror;
}

int tempOpen(VmContext*, HostFs*, const char* name, int mode, HostFsFile** out) {
    auto it = gTemp.find(name);
    if (it == gTemp.end()) {
        if (!(mode & (FM_CREATE | FM_TRUNCATE))) return E_undefinedfilename;
        gTemp[name];
    } else if (mode & FM_TRUNCATE) {
        gTempHeld -= int64_t(it->second.size());
        it->second.clear();
    }
    auto* f = new TempFile{};
    f->close = tempClose;
    f->read = tempRead;
    f->write = tempWrite;
    f->seek = tempSeek;
    f->setLength = tempSetLength;
    f->name = name;
    *out = f;
    return 0;
}

int tempDelete(VmContext*, HostFs*, const char* name) {
    auto it = gTemp.find(name);
    if (it == gTemp.end()) return E_undefinedfilename;
    gTempHeld -= int64_t(it->second.size());
    gTemp.erase(it);
    return 0;
}

int tempStatus(VmContext*, HostFs*, const char* name, HostFsStatus* st) {
    auto it = gTemp.find(name);
    if (it == gTemp.end()) return E_undefinedfilename;
    st->bytes = int64_t(it->second.size());
    st->pages = (st->bytes + 511) / 512;
    return 0;
}

const char* tempErrorText(VmContext*, HostFs*, const char*) { return "temporary file failure"; }

const HostFsProcs kTempProcs = {nullptr,       nullptr, tempOpen, tempDelete, nullptr, tempStatus, nullptr,
                                tempErrorText, nullptr, nullptr,  nullptr,    nullptr, nullptr};

HostFs gTempHost{&kTempProcs, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr};

void clearTemp() {
    gTemp.clear();
    gTempHeld = 0;
}

const IODevice* jobDevices() {
    static IODevice devices[2];
    clearTemp();
    gTempHost.device = nullptr;
    devices[0] = IODevice{"%temp%", "", &gTempHost, nullptr, 1, -1, &hostFsDeviceProcs};
    devices[1] = IODevice{nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr};
    return devices;
}

// The second run records the page: "@disclist" over the page device, shared
// with the saved states as the page device is.
int startRun(VmContext* ctx) {
    if (int e = installPage(ctx)) return e;
    if (gRun != 1) return 0;
    disclistSetArenaBytes(uint64_t(64) << 10);
    if (int e = devPush(ctx, disclistDescriptor())) return e;
    devShareChainWithSaved(ctx, 0, nullptr);
    return 0;
}

// Once standard input has ended: the recorded page, played in bands.
VmValue playRecorded(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* stage = vmFrameDataAs<int32_t>(f);
    if (*stage) return 0;
    *stage = 1;
    DeviceNode* node = devHead(ctx);
    while (node && !devIsNamed(ctx, node->desc, "@disclist")) node = node->next;
    if (!node) return 0;
    DlList* list = nullptr;
    const int r = devForwardControl(ctx, 0x10002, &list, sizeof list, node);
    devRemoveNode(ctx, node);
    if ((r && r != VM_NOTHANDLED) || !list) return 0;
    const DisclistShow show{16, 1, nullptr, nullptr, nullptr, 0, nullptr};
    const int e = disclistShowPage(ctx, list, &show, devHead(ctx));
    objRelease(ctx, vmVal(list));
    return e == VM_PUSHED ? VmValue(VM_PUSHED) : VmValue(0);
}

int opStdinBands(VmContext* ctx, VmOperator*) {
    if (gRun == 1) {
        VmFrame* f = vmPushFrameNamed(ctx, playRecorded, nullptr, 0, SN_at_bandshowpage, sizeof(int32_t));
        if (vmFrameFailed(f)) return vmFrameCode(f);
    }
    return vmPushExecutive(ctx);
}

void freeBands(VmContext* ctx) {
    if (gBands[kBands - 1]) bandPageFlush(ctx, gBands, kBands);
    renderFreeScratch(ctx);  // an image an error ended early keeps its edge table
    for (BandBuffer*& b : gBands) {
        bandFree(ctx, b);
        b = nullptr;
    }
}

}  // namespace

#define PSEXEC_BEFORE_INITIALISE() (gsRegister(), formsRegister(), disclistRegister())
#define PSEXEC_AFTER_START(ctx) startRun(ctx)
#define PSEXEC_RUNS 2
#define PSEXEC_BEGIN_RUN(run) (gRun = (run))
#define PSEXEC_STDIN_LOOP opStdinBands
#define PSEXEC_BEFORE_END(ctx) freeBands(ctx)
#define PSEXEC_PRELUDE "initclip "
#define PSEXEC_DEVICES() jobDevices()
#define PSEXEC_AFTER_JOB() clearTemp()
#include "fuzz_psexec.cpp"
