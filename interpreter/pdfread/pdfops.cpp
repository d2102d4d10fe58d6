// The file and page query operators: PDFfile, PDFpagecount, the page box
// operators, PDFpagerotation and PDFincrementaloffsets; and the reader's
// installation.
#include <cmath>
#include <cstring>

#include "pdfcontent.h"
#include "vmsubsystems.h"

namespace {

// Opens a file name operand (a readable string of at most 1,023 bytes) for reading.
VmValue openNamed(VmContext* ctx, VmValue s) {
    if (!(vmAccessOf(s) & A_READ)) return VmValue(E_invalidaccess);
    const int32_t n = vmObj(s)->length;
    // The limit leaves room for the terminating zero in the 1,024-byte buffer.
    if (n > 1023) return VmValue(E_undefinedfilename);
    char name[1024];
    std::memcpy(name, vmStr(s)->chars, size_t(n));
    name[n] = 0;
    return fsOpenFile(ctx, name, FM_READ, 0);
}

// Operands from the bottom up are the source, an optional certificate file name and an optional
// password. Names are counted from the top, so a single name is the password, and with two the
// upper one is the password.
int opPDFfile(VmContext* ctx, VmOperator*) {
    const int64_t count = vmStackCount(ctx);
    int names = 0;
    while (names < 2 && names < count && vmIsName(vmArg(ctx, names))) ++names;
    // Besides the names there must be a source: two names alone give count 2 and names 2, which is
    // an underflow.
    if (count <= names) return E_stackunderflow;
    const VmValue source = vmArg(ctx, names);
    const VmValue password = names >= 1 ? vmArg(ctx, 0) : 0;
    const VmValue certName = names == 2 ? vmArg(ctx, 1) : 0;
    VmValue file;
    // Records whether the file was opened here. A file passed in by the program stays the
    // program's and is neither closed nor released.
    bool opened = false;
    if (vmIsType(source, VT_FILE)) {
        VmFile* f = vmFileOf(source);
        // Reading follows offsets through the file, so a stream that cannot seek is refused along
        // with closed and unreadable ones.
        if (!(vmAccessOf(source) & A_READ) || !f->stream || !f->stream->seek || (f->stream->flags & FS_CLOSED))
            return E_invalidaccess;
        file = source;
    } else if (vmIsType(source, VT_STRING)) {
        file = openNamed(ctx, source);
        if (vmIsCode(file)) return int(file);
        opened = true;
    } else {
        return E_typecheck;
    }
    PdfOpenOptions options;
    if (password) {
        // The options point into the name's own text without copying it. The operand stays on the
        // stack until the file has been opened.
        options.password = reinterpret_cast<const uint8_t*>(nameText(password));
        options.passwordLength = int32_t(nameLength(password));
    }
    VmValue cert = VM_NULL;
    if (certName) {
        const size_t n = nameLength(certName);
        char text[1024];
        if (n > 1023) {
            if (opened) objRelease(ctx, file);
            return E_undefinedfilename;
        }
        std::memcpy(text, nameText(certName), n);
        text[n] = 0;
        const VmValue cf = fsOpenFile(ctx, text, FM_READ, 0);
        if (vmIsCode(cf)) {
            if (opened) objRelease(ctx, file);
            return int(cf);
        }
        cert = pdfReadWhole(ctx, cf, 0, vmAllocGlobal(ctx));
        // The certificate is in memory by now, so its file is closed before the result is checked,
        // which covers success and failure alike.
        fileClose(ctx, vmFileOf(cf), 0);
        objRelease(ctx, cf);
        if (vmIsCode(cert)) {
            if (opened) objRelease(ctx, file);
            return int(cert);
        }
        options.certData = cert;
    }
    // The scan mode is restored straight after the open and before its result is examined, so an
    // error cannot leave it switched.
    const PdfScanMode mode = pdfScanModeEnter(ctx);
    const VmValue pdf = pdfOpenFile(ctx, file, options);
    pdfScanModeRestore(ctx, mode);
    if (vmIsHeap(cert)) objRelease(ctx, cert);
    if (opened) {
        // After a failure the file is closed. After success it stays open, because objects are
        // read from it later, and this function just gives up its own reference.
        if (vmIsCode(pdf)) fileClose(ctx, vmFileOf(file), 0);
        objRelease(ctx, file);
    }
    if (vmIsCode(pdf)) return int(pdf);
    // Operands are removed once everything has succeeded; the earlier error returns leave them on
    // the stack.
    vmPop(ctx, names + 1);
    return vmPush(ctx, pdf);
}

// Counts the pages of a tree whose /Count cannot be trusted (bounded walk).
int64_t countLeaves(VmContext* ctx, PdfFile* pf, VmValue node, int depth) {
    // The depth limit also ends a walk through a tree whose /Kids lead back to an ancestor.
    if (depth > 64 || !vmIsType(node, VT_DICT)) return 0;
    const VmValue kids = pdfDictGetResolved(ctx, pf, vmDictOf(node), SN_Kids);
    if (!vmIsType(kids, VT_ARRAY)) {
        if (vmIsHeap(kids)) objRelease(ctx, kids);
        // Below the root, a /Pages node without a /Kids array counts as one page; a root without
        // one has none.
        return depth == 0 ? 0 : 1;
    }
    int64_t total = 0;
    for (int32_t i = 0; i < vmObj(kids)->length && total < (int64_t(1) << 30); ++i) {
        const VmValue k = pdfResolve(ctx, pf, objArrayGet(vmArr(kids), i));
        if (vmIsType(k, VT_DICT)) {
            const VmValue t = dictGetSysName(ctx, vmDictOf(k), SN_Type);
            const bool pages = vmIsName(t) && nameSystemIndex(ctx, vmLiteral(t)) == SN_Pages;
            // A child dictionary not typed /Pages counts as one page, even if /Type is missing. A
            // root with one page and a /Pages node holding three gives 1 + 3 = 4.
            total += pages ? countLeaves(ctx, pf, k, depth + 1) : 1;
        }
        if (vmIsHeap(k)) objRelease(ctx, k);
    }
    objRelease(ctx, kids);
    return total;
}

int opPDFpagecount(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue fv = vmArg(ctx, 0);
    if (!pdfIsFile(fv)) return E_typecheck;
    PdfFile* pf = pdfFileOf(fv);
    VmValue c = pdfDictGetResolved(ctx, pf, vmDictOf(pf->pageRoot), SN_Count);
    if (vmIsCode(c)) return int(c);
    int64_t n;
    // A non-negative integer /Count is taken as it stands, without comparing it with the tree.
    if (!pdfIntValue(c, &n) || n < 0) {
        // A root without a usable /Count: its pages counted.
        if (vmIsHeap(c)) objRelease(ctx, c);
        c = pdfMakeInt(ctx, countLeaves(ctx, pf, pf->pageRoot, 0));
        if (vmIsCode(c)) return int(c);
    }
    vmPop(ctx, 1);
    return vmPush(ctx, c);
}

// The page of the two operands (file, page number): a counted dictionary or an error.
VmValue pageOperand(VmContext* ctx, PdfFile** pfOut) {
    if (!vmHas(ctx, 2)) return VmValue(E_stackunderflow);
    const VmValue num = vmArg(ctx, 0), fv = vmArg(ctx, 1);
    float page;
    if (!pdfNumValue(num, &page) || !pdfIsFile(fv)) return VmValue(E_typecheck);
    // Written as a negated range so that NaN fails too. The bounds lie inside the int32_t range,
    // which makes the conversion below well defined.
    if (!(page > -2e9f && page < 2e9f)) return VmValue(E_rangecheck);
    *pfOut = pdfFileOf(fv);
    // A fractional page number is rounded to the nearest integer, halves away from zero: 2.5 asks
    // for page 3.
    return pdfFindPage(ctx, *pfOut, int32_t(std::lround(page)), nullptr);
}

// Serves all five page box operators. The operator object's length field selects the box key, and
// -1 is passed when it is not positive.
int opPDFpagebox(VmContext* ctx, VmOperator* op) {
    PdfFile* pf;
    const VmValue page = pageOperand(ctx, &pf);
    if (vmIsCode(page)) return int(page);
    float box[4];
    const int key = op->h.length > 0 ? op->h.length : -1;
    int e = pdfPageBox(ctx, pf, page, box, key);
    // After an error the unit is not looked up, so the page can be released in one place before
    // the error is returned.
    const float unit = e ? 1 : pdfPageUserUnit(ctx, pf, page);
    objRelease(ctx, page);
    if (e) return e;
    // Two operands make way for four results, so two more slots are needed. Reserving them before
    // the pop leaves the operands in place if the stack cannot grow.
    if (!vmGrowOperandStack(ctx, 2)) return ctx->growError ? ctx->growError : E_stackoverflow;
    vmPop(ctx, 2);
    const bool reals = pdfParamOn(ctx, "FloatingPointPDFBBoxes");
    for (float v : box) {
        // Coordinates are scaled by the page's user unit: 612 with a unit of 2 becomes 1224.
        v *= unit;
        VmValue out;
        if (reals) {
            e = vmMakeReal(ctx, v, &out);
        } else {
            const double r = std::round(double(v));
            // Rounding turns 595.28 into 595. A value that is not finite or is too large becomes
            // 0, since converting it to int64_t could be undefined.
            out = pdfMakeInt(ctx, std::isfinite(r) && std::fabs(r) < 9e15 ? int64_t(r) : 0);
            e = vmIsCode(out) ? int(out) : 0;
        }
        if (!e) e = vmPush(ctx, out);
        if (e) return e;
    }
    return 0;
}

int opPDFpagerotation(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    if (pdfParamOn(ctx, "IgnorePDFRotate")) {
        // With rotation ignored, the operands are checked for type but the page is not looked up,
        // so a number outside the document also gives 0.
        if (!pdfIsFile(vmArg(ctx, 1)) || !vmIsNumber(vmArg(ctx, 0))) return E_typecheck;
        vmPop(ctx, 2);
        return vmPush(ctx, vmInt(0));
    }
    PdfFile* pf;
    const VmValue page = pageOperand(ctx, &pf);
    if (vmIsCode(page)) return int(page);
    const int32_t r = pdfPageRotation(ctx, pf, page);
    objRelease(ctx, page);
    vmPop(ctx, 2);
    return vmPush(ctx, pdfMakeInt(ctx, r));
}

int opPDFincrementaloffsets(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue s = vmArg(ctx, 0);
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    const VmValue file = openNamed(ctx, s);
    if (vmIsCode(file)) return int(file);
    const PdfScanMode mode = pdfScanModeEnter(ctx);
    int64_t offset;
    int e = pdfScanHeaderTrailer(ctx, file, &offset);
    VmValue result = 0;
    if (!e) {
        // The update offsets are collected starting from the one that the header and trailer scan
        // found, so that scan has to succeed first.
        result = pdfCollectUpdateOffsets(ctx, file, offset);
        if (vmIsCode(result)) e = int(result);
    }
    pdfScanModeRestore(ctx, mode);
    // Success and failure both pass through here, so the mode is restored and the file closed
    // before an error is returned.
    fileClose(ctx, vmFileOf(file), 0);
    objRelease(ctx, file);
    if (e) return e;
    vmPop(ctx, 1);
    return vmPush(ctx, result);
}

}  // namespace

// Content operators and PDFexec/PDFpage come from the content machinery.
void pdfContentInstall();
void pdfTextInstall();

void pdfReadInstall() {
    static bool done = false;
    if (done) return;
    // Set before the registrations, so a nested call during installation returns at once.
    done = true;
    VmSubsystemTable& t = vmSubsystems();
    // The hooks let code elsewhere destroy a PDF file value and rebuild a cross-reference table
    // through pointers, without calling the reader by name.
    t.destroy[VT_PDFFILE] = pdfFileDestroy;
    pdfRepairHook = pdfRepairXref;
    vmRegisterOperator(SN_PDFfile, opPDFfile);
    vmRegisterOperator(SN_PDFpagecount, opPDFpagecount);
    // The five box operators share one function, which tells them apart by the operator object it
    // receives.
    vmRegisterOperator(SN_PDFpagebbox, opPDFpagebox);
    vmRegisterOperator(SN_PDFpagecropbox, opPDFpagebox);
    vmRegisterOperator(SN_PDFpageartbox, opPDFpagebox);
    vmRegisterOperator(SN_PDFpagetrimbox, opPDFpagebox);
    vmRegisterOperator(SN_PDFpagebleedbox, opPDFpagebox);
    vmRegisterOperator(SN_PDFpagerotation, opPDFpagerotation);
    vmRegisterOperator(SN_PDFincrementaloffsets, opPDFincrementaloffsets);
    pdfContentInstall();
    pdfTextInstall();
}
