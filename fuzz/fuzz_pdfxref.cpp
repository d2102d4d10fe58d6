// The PDF reader's file structure: the input is opened as a PDF file (header,
// cross-reference tables and streams, object streams, trailer, security),
// its pages are looked up with their boxes, every object of the table is
// resolved and the incremental-update offsets are collected. The file is
// opened three times: as it stands; with RepairBrokenPDF, which rebuilds a
// table it cannot read by a scan of the whole input; and so again with the
// fixed credentials and password of fuzzcredentials.h, which open the
// public-key seeds.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filters.h"
#include "graphics.h"
#include "pdfread.h"
#include "fuzzcredentials.h"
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
            VmString* credentials = vmNewStringFrom(ctx, fuzz::kCredentials, sizeof fuzz::kCredentials, 0);
            for (int pass = 0; pass < 3; ++pass) {
                if (pass == 1) {
                    const char* on = "<< /RepairBrokenPDF true >> setuserparams\n";
                    vmSendInput(ctx, on, int32_t(std::strlen(on)));
                }
                PdfOpenOptions options;
                if (pass == 2) {
                    if (!credentials) break;
                    options.certData = vmVal(credentials);
                    options.password = reinterpret_cast<const uint8_t*>(fuzz::kCredentialsPassword);
                    options.passwordLength = int32_t(std::strlen(fuzz::kCredentialsPassword));
                }
                const VmValue pdf = pdfOpenFile(ctx, f, options);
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
            if (credentials) objRelease(ctx, vmVal(credentials));
            vmPop(ctx, int(vmStackCount(ctx)));
            objRelease(ctx, f);
        }
    });
    return 0;
}
