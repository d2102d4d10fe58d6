// The PDF reader's file structure: the input is opened as a PDF file (header,
// cross-reference tables and streams, object streams, trailer, security),
// its pages are looked up with their boxes, every object of the table is
// resolved and the incremental-update offsets are collected. The file is
// opened twice: as it stands, and with RepairBrokenPDF, which rebuilds a
// table it cannot read by a scan of the whole input.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filters.h"
#include "graphics.h"
#include "pdfread.h"
#include "fuzzinterp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        filterInstall();
        gsRegister();
        pdfReadInstall();
        VmInitParams p{};
        return vmInitialise(&p) == 0;
    }();
    if (!ready || size < 1) return 0;
    fuzz::interpreterJob(pdfInstallSecurityHandler, [&](VmContext* ctx) {
        VmString* s = vmNewStringFrom(ctx, data, size, 0);
        const VmValue f = s ? fileOpenString(ctx, s, 0) : 0;
        if (s) objRelease(ctx, vmVal(s));
        if (f && !vmIsCode(f)) {
            int64_t start;
            if (pdfScanHeaderTrailer(ctx, f, &start) == 0) {
                const VmValue offsets = pdfCollectUpdateOffsets(ctx, f, start);
                if (!vmIsCode(offsets)) objRelease(ctx, offsets);
            }
            for (int repair = 0; repair < 2; ++repair) {
                if (repair) {
                    const char* on = "<< /RepairBrokenPDF true >> setuserparams\n";
                    vmSendInput(ctx, on, int32_t(std::strlen(on)));
                }
                const VmValue pdf = pdfOpenFile(ctx, f, PdfOpenOptions{});
                if (vmIsCode(pdf)) continue;
                PdfFile* pf = pdfFileOf(pdf);
                for (int32_t page = 1; page <= 64; ++page) {
                    const VmValue p = pdfFindPage(ctx, pf, page, nullptr);
                    if (vmIsCode(p)) break;
                    float box[4];
                    pdfPageBox(ctx, pf, p, box, SN_CropBox);
                    pdfPageUserUnit(ctx, pf, p);
                    pdfPageRotation(ctx, pf, p);
                    objRelease(ctx, p);
                }
                for (int32_t n = 0; n < pf->xref->count && n < 4096; ++n) {
                    VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, n, 0};
                    const VmValue v = pdfResolve(ctx, pf, vmVal(&ref));
                    if (pdfIsStream(v)) {
                        const VmValue d = pdfReadStreamString(ctx, pf, v, 0, 0);
                        if (!vmIsCode(d)) objRelease(ctx, d);
                    }
                    if (vmIsHeap(v)) objRelease(ctx, v);
                }
                objRelease(ctx, pdf);
            }
            vmPop(ctx, int(vmStackCount(ctx)));
            objRelease(ctx, f);
        }
    });
    return 0;
}
