// Colour spaces registered for the Transspaces resource: the Separation
// writer (the alternate and tint transform as they stand, or a device
// alternate with a linear tint transform where the output cannot take the
// CIE-based one) and the registration that keeps each space's text once.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "colour.h"
#include "function.h"
#include "graphics.h"
#include "xlatcolorants.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"
#include "xlatlayers.h"
#include "xlatpaint.h"

namespace {

// Turns colour spaces and transfer procedures into PostScript text and keeps each text once in
// lists on the job, so the output can name it by index. Registration writes the text into a
// scratch file, reads it back and looks for an equal entry before it appends one. Colour spaces
// are first compared by content with copies held beside their text; those copies, and the ones a
// device holds, are dropped when they are newer than a global save, while the texts stay. The rest
// gathers the inks and custom colours a job uses, writes their header comments, and picks sampled
// transfer tables where the translator applies transfers itself.
constexpr size_t kMaxSpaceText = size_t(1) << 24;
// Caps the space list and each list that xlatAddText fills: 65536 entries, after which a new text
// is limitcheck.
constexpr int32_t kMaxSpaces = 1 << 16;

// The job's column goes along by pointer, so consecutive writes share one count. The scratch
// writers set it aside and put it back for that reason.
int text(XlatDevice* dev, VmValue file, const char* s) { return xlatWriteText(dev->ctx, file, s, &dev->job->column); }

// Lengths are compared before bytes, so a longer name with the same beginning does not match. A
// value that is neither a name nor a string matches nothing.
bool nameIs(VmValue v, const char* s) {
    if (vmIsName(v)) return nameLength(v) == std::strlen(s) && !std::memcmp(nameText(v), s, nameLength(v));
    if (vmIsType(v, VT_STRING)) {
        const VmString* t = vmStr(v);
        return size_t(t->h.length) == std::strlen(s) && !std::memcmp(t->chars, s, size_t(t->h.length));
    }
    return false;
}

// A device alternate with a tint transform multiplying the tint by each value.
int linearAlternate(XlatDevice* dev, VmValue file, const char* space, const float* v, int n) {
    // The text continues an array the caller has opened: it starts with a space after the colorant
    // name, and the final "]" closes that array.
    std::string s = std::string(" /") + space + " {[";
    char b[64];
    for (int k = 0; k < n; ++k) {
        if (k) s += ' ';
        // Values are held to 0..1 and written with six decimals, so 0.5 becomes "0.500000".
        std::snprintf(b, sizeof b, "%f", double(std::clamp(v[k], 0.0f, 1.0f)));
        s += b;
    }
    // The tint stays on top of the stack through the loop. With tint 0.5 and values [0.2 1], the
    // first pass leaves 0.1 0.5 and the second 0.1 0.5 0.5; the closing pop removes the tint and
    // leaves 0.1 0.5.
    s += "]{1 index mul exch}forall pop}bind]";
    return text(dev, file, s.c_str());
}

// A calculator function run through execfunction is written as its own
// program, so the printer needs no execfunction; any other tint as it is.
// The program is the one the interpreter compiled, never the job's raw text.
VmValue calculatorProgram(VmContext* ctx, VmValue tint) {
    // The one shape rewritten is an executable array of two elements, a function dictionary
    // followed by execfunction. Every other case falls through to returning the tint unchanged, so
    // this step has no error of its own.
    if (!vmIsType(tint, VT_ARRAY) || !(vmObj(tint)->attrs & A_EXEC) || vmArr(tint)->h.length != 2) return tint;
    const VmValue fn = objArrayGet(vmArr(tint), 0), op = objArrayGet(vmArr(tint), 1);
    const VmValue execfunction = nameSystem(ctx, SN_execfunction);
    // execfunction may stand in the array as an executable name or, once bound, as the operator
    // itself; both forms are accepted.
    const bool named = op == (execfunction | VM_EXECBIT);
    if (!named && !(vmIsType(op, VT_OPERATOR) && vmOpOf(op)->name == execfunction)) return tint;
    if (!vmIsType(fn, VT_DICT)) return tint;
    int32_t type;
    if (xlatDictGetInt(ctx, vmDictOf(fn), SN_FunctionType, &type) != 0 || type != 4) return tint;
    // The function's record is created on demand. If that fails the tint is written with its
    // execfunction call instead of ending the job with an error.
    if (!funcOf(ctx, fn) && funcCreate(ctx, fn) != 0) return tint;
    const FuncRecord* f = funcOf(ctx, fn);
    if (!f || f->type != 4 || !f->data) return tint;
    return static_cast<const FuncCalculator*>(f->data)->program;
}

}  // namespace

// Writes what follows the colorant names: the alternate space, the tint transform and the closing
// bracket. DeviceN spaces use it as well, since they too hold these at elements 2 and 3. The
// caller must already have written the opening bracket, the family name and the names.
int xlatWriteSeparationTail(XlatDevice* dev, VmValue file, const ColourRecord* c, VmArray* sep, VmValue name) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    if (sep->h.length < 4) return E_limitcheck;
    const VmValue alternate = objArrayGet(sep, 2), tint = objArrayGet(sep, 3);
    const int32_t family = colourSpaceFamily(ctx, alternate);
    if (family < 0) return E_limitcheck;
    // The low bits of the family give the number of components of the alternate, that is, how many
    // values the tint transform returns.
    const int count = int(family & FAM_COUNT);
    if (family & FAM_CIE) {
        // A CIE-based alternate is replaced by a device one when the output takes no CIE spaces,
        // or when it has four components and level 3 is not allowed. With three components it can
        // stay below level 3.
        if (job->noCie || (count == 4 && !(job->options & XLAT_OPT_LEVEL3))) {
            // A process colorant at full strength: the tint times its unit colour.
            static const struct {
                const char* name;
                const char* text;
            } kProcess[] = {
                {"Black", " /DeviceCMYK {[0 0 0 1.000000]{1 index mul exch}forall pop}bind]"},
                {"Cyan", " /DeviceCMYK {[1.000000 0 0 0]{1 index mul exch}forall pop}bind]"},
                {"Magenta", " /DeviceCMYK {[0 1.000000 0 0]{1 index mul exch}forall pop}bind]"},
                {"Yellow", " /DeviceCMYK {[0 0 1.000000 0]{1 index mul exch}forall pop}bind]"},
                {"Red", " /DeviceRGB {[1.000000 0 0]{1 index mul exch}forall pop}bind]"},
                {"Green", " /DeviceRGB {[0 1.000000 0]{1 index mul exch}forall pop}bind]"},
                {"Blue", " /DeviceRGB {[0 0 1.000000]{1 index mul exch}forall pop}bind]"},
                {"Gray", " /DeviceGray {[1.000000]{1 index mul exch}forall pop}bind]"},
                {"All", " /DeviceCMYK {[1.000000 dup dup dup]{1 index mul exch}forall pop}bind]"},
                {"None", " /DeviceCMYK {[0 0 0 0]{1 index mul exch}forall pop}bind]"},
            };
            // The fixed texts are tried first and must match the whole name. In the one for All,
            // "1.000000 dup dup dup" builds an array of four ones, so the tint goes to all four
            // inks.
            for (const auto& p : kProcess)
                if (nameIs(name, p.name)) return text(dev, file, p.text);
            // Another colorant: the CMYK the job defined for it, else its
            // equivalent at full tint as the interpreter converted it
            // (device values count light).
            float v[4];
            // The table of defined colorants belongs to the parent device when there is one, so a
            // child device must look there.
            const XlatDevice* owner = dev->parent ? dev->parent : dev;
            uint16_t defined[4];
            if (colorantTableGet(ctx, owner->colorants, owner->colorantCount, name, defined) == 0) {
                // Stored values count light: 65534 is no ink and gives 0, 32767 gives 0.5, and 0
                // is full ink and gives 1. The clamp takes care of 65535, which would fall just
                // below zero.
                for (int k = 0; k < 4; ++k) v[k] = std::clamp(1 - float(defined[k]) / 65534.0f, 0.0f, 1.0f);
                return linearAlternate(dev, file, "DeviceCMYK", v, 4);
            }
            // Without a definition the colour in the record is used, and it was converted at the
            // record's own tint. Dividing by the tint scales it to full strength: cyan 0.3 at tint
            // 0.5 becomes 0.6. At tint 0 there is nothing to divide by, and the values stay as
            // they are.
            for (int k = 0; k < 4; ++k) v[k] = 1 - float(c->deviceValues[DV_CYAN + k]) / 65534.0f;
            if (c->tint > 0)
                for (float& x : v) x = std::clamp(x / c->tint, 0.0f, 1.0f);
            return linearAlternate(dev, file, "DeviceCMYK", v, 4);
        }
        // A CIE-based alternate with four components makes the output depend on level 3, which the
        // job has to know.
        if (count == 4) job->level3Used = 1;
        if (int e = text(dev, file, " ")) return e;
        if (int e = xlatWriteObject(dev, file, alternate)) return e;
        if (int e = text(dev, file, " ")) return e;
        // In this branch the alternate and the tint transform go out as the job gave them, with no
        // calculator rewriting and no bind.
        if (int e = xlatWriteObject(dev, file, tint)) return e;
        return text(dev, file, "]");
    }
    // Indexed by component count. There is no device space of two components, so that entry is
    // null and the check below refuses it, along with 0 and counts above 4.
    static const char* const kDevice[5] = {nullptr, " /DeviceGray\n", nullptr, " /DeviceRGB\n", " /DeviceCMYK\n"};
    if (count < 1 || count > 4 || !kDevice[count]) return E_limitcheck;
    if (int e = text(dev, file, kDevice[count])) return e;
    if (int e = xlatWriteObject(dev, file, calculatorProgram(ctx, tint))) return e;
    // The procedure is bound before the bracket closes the array, so "bind" acts on the tint
    // transform just written.
    return text(dev, file, "bind]");
}

// Writes the complete Separation array. For an Indexed record it writes the base space alone,
// without the Indexed wrapper or its lookup.
int xlatWriteSeparationSpace(XlatDevice* dev, VmValue file, const ColourRecord* c) {
    if (!(dev->job->options & (XLAT_OPT_LEVEL2 | XLAT_OPT_LEVEL3))) return E_limitcheck;
    VmValue space = c->space;
    // Element 1 of an Indexed array is its base, and here that is the Separation array.
    if ((c->family & FAM_INDEXED) && vmIsType(space, VT_ARRAY) && vmArr(space)->h.length > 1)
        space = objArrayGet(vmArr(space), 1);
    if (!vmIsType(space, VT_ARRAY) || vmArr(space)->h.length < 4) return E_limitcheck;
    VmArray* sep = vmArr(space);
    const VmValue name = objArrayGet(sep, 1);
    const uint8_t* bytes;
    size_t length;
    if (!xlatBytesOf(name, &bytes, &length)) return E_limitcheck;
    if (int e = text(dev, file, "[/Separation ")) return e;
    // The colorant goes out as a string, not as a name literal, so spaces or delimiters in it
    // cannot split it into several tokens.
    if (int e = xlatWriteString(dev, file, bytes, length, 0)) return e;
    dev->job->level2Used = 1;
    return xlatWriteSeparationTail(dev, file, c, sep, name);
}

// A DeviceN space of several colorants needs level 3, while one with a single colorant is reduced
// to a Separation and gets by with level 2. As with a Separation, an Indexed record is unwrapped
// to its base first.
int xlatWriteDeviceNSpace(XlatDevice* dev, VmValue file, const ColourRecord* c) {
    XlatJob* job = dev->job;
    VmValue space = c->space;
    if ((c->family & FAM_INDEXED) && vmIsType(space, VT_ARRAY) && vmArr(space)->h.length > 1)
        space = objArrayGet(vmArr(space), 1);
    if (!vmIsType(space, VT_ARRAY) || vmArr(space)->h.length < 4) return E_limitcheck;
    VmArray* dn = vmArr(space);
    const VmValue names = objArrayGet(dn, 1);
    if (!vmIsType(names, VT_ARRAY) || vmArr(names)->h.length < 1) return E_limitcheck;
    const int32_t n = vmArr(names)->h.length;
    const uint8_t* bytes;
    size_t length;
    // One colorant: a Separation space.
    if (n == 1) {
        // The level is noted before the options are checked, so the job's mark is set even when
        // the space is then refused. The level 3 mark below is set in the same order.
        job->level2Used = 1;
        if (!(job->options & (XLAT_OPT_LEVEL2 | XLAT_OPT_LEVEL3))) return E_limitcheck;
        const VmValue name = objArrayGet(vmArr(names), 0);
        if (!xlatBytesOf(name, &bytes, &length)) return E_limitcheck;
        if (int e = text(dev, file, "[/Separation ")) return e;
        if (int e = xlatWriteString(dev, file, bytes, length, 0)) return e;
        // The DeviceN array stands in for the Separation array here, and its single name is passed
        // on so that process names and defined colorants are still recognised.
        return xlatWriteSeparationTail(dev, file, c, dn, name);
    }
    job->level3Used = 1;
    if (job->noDeviceN || !(job->options & XLAT_OPT_LEVEL3)) return E_limitcheck;
    // A CIE-based alternate the output cannot take is not rewritten for several colorants.
    const int32_t family = colourSpaceFamily(dev->ctx, objArrayGet(dn, 2));
    if (family < 0 || ((family & FAM_CIE) && job->noCie)) return E_limitcheck;
    if (int e = text(dev, file, "[/DeviceN [")) return e;
    for (int32_t k = 0; k < n; ++k) {
        // A name that yields no bytes ends the writing with limitcheck after part of the array has
        // gone out. Callers that write into a scratch file first can drop such a fragment.
        if (!xlatBytesOf(objArrayGet(vmArr(names), k), &bytes, &length)) return E_limitcheck;
        if (k)
            if (int e = text(dev, file, " ")) return e;
        if (int e = xlatWriteString(dev, file, bytes, length, 0)) return e;
    }
    if (int e = text(dev, file, "]")) return e;
    // No name is needed: a CIE-based alternate with noCie set, or an output without level 3, was
    // refused above, so the tail cannot reach the branch that looks a colorant up by name.
    return xlatWriteSeparationTail(dev, file, c, dn, VM_NULL);
}

// The text a writer puts into the scratch file of the tag, read back.
int xlatScratchText(XlatDevice* dev, const char* tag, int (*write)(XlatDevice*, VmValue, const void*), const void* user,
                    std::string* out) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    // A failed open comes back as an error code packed into the value, hence the test before the
    // value is used as a file.
    const VmValue file = xlatTempOpen(dev, tag);
    if (vmIsCode(file)) return int(file);
    // The scratch text starts at column 0 and the real output's column returns afterwards. Text
    // therefore does not depend on how far the current output line has come, which matters because
    // entries are compared byte by byte.
    const int32_t column = job->column;
    job->column = 0;
    int err = write(dev, file, user);
    job->column = column;
    // The buffered text must reach the file before it is opened again for reading. After a
    // writer's error the flush is skipped, but the file is still closed and released.
    if (!err) err = fileFlushBuffer(ctx, vmFileOf(file));
    fileClose(ctx, vmFileOf(file), 0);
    objRelease(ctx, file);
    if (err) return err;
    char name[512];
    const VmValue in = fsOpenFile(ctx, xlatTempName(dev, name, tag), FM_READ, 0);
    if (vmIsCode(in)) return int(in);
    out->clear();
    // A negative result ends the reading. Text past 16777216 bytes is limitcheck, and the caller
    // must then ignore what *out holds.
    for (int ch; (ch = fileGetc(ctx, vmFileOf(in))) >= 0;) {
        if (out->size() >= kMaxSpaceText) {
            err = E_limitcheck;
            break;
        }
        *out += char(ch);
    }
    fileClose(ctx, vmFileOf(in), 0);
    objRelease(ctx, in);
    return err;
}

// Finds the text in the list or appends a copy of it, and gives its index either way. Entries are
// never moved to another index, so an index already written to the output stays valid.
int xlatAddText(VmContext* ctx, XlatTextEntry** list, int32_t* count, int32_t* capacity, const std::string& t,
                int32_t* index) {
    // The search comes before the limit, so a full list still serves the texts it has.
    for (int32_t k = 0; k < *count; ++k)
        if ((*list)[k].length == t.size() && !std::memcmp((*list)[k].text, t.data(), t.size())) {
            *index = k;
            return 0;
        }
    if (*count >= kMaxSpaces) return E_limitcheck;
    // Capacity goes 8, 16, 32 and so on. The entries are copied with their text pointers before
    // the old array is freed; the texts themselves stay where they are.
    if (*count == *capacity) {
        const int32_t cap = *capacity ? *capacity * 2 : 8;
        auto* grown = static_cast<XlatTextEntry*>(memAllocZero(ctx, sizeof(XlatTextEntry) * size_t(cap)));
        if (!grown) return E_VMerror;
        if (*list) std::memcpy(grown, *list, sizeof(XlatTextEntry) * size_t(*count));
        memFree(ctx, *list);
        *list = grown;
        *capacity = cap;
    }
    // At least one byte is requested, so that a null result means failure even for an empty text.
    // On failure the count is unchanged, and a list that has just grown is still consistent.
    auto* bytes = static_cast<uint8_t*>(memAlloc(ctx, std::max<size_t>(t.size(), 1)));
    if (!bytes) return E_VMerror;
    std::memcpy(bytes, t.data(), t.size());
    (*list)[*count] = XlatTextEntry{bytes, t.size()};
    *index = (*count)++;
    return 0;
}

namespace {

// Covers a slot with no value, the null object and a procedure with no elements, which passes
// values through unchanged.
bool emptyTransfer(VmValue v) {
    return v == 0 || vmLiteral(v) == VM_EMPTY || vmLiteral(v) == VM_NULL ||
           (vmIsType(v, VT_ARRAY) && vmArr(v)->h.length == 0);
}

// The user pointer must lead to four values. setcolortransfer takes four operands, so an empty
// procedure is written as "{}" and not left out.
int writeTransfer(XlatDevice* dev, VmValue file, const void* user) {
    const VmValue* t = static_cast<const VmValue*>(user);
    if (int e = text(dev, file, "{ ")) return e;
    for (int k = 0; k < 4; ++k) {
        const int e = emptyTransfer(t[k]) ? text(dev, file, "{}") : xlatWriteObject(dev, file, t[k]);
        if (e) return e;
    }
    return text(dev, file, " setcolortransfer }");
}

}  // namespace

// The first of the four procedures decides: if it is empty nothing is registered and the index is
// -1. That index selects /TR-1, which brings back the printer's default transfer.
int xlatRegisterTransfer(XlatDevice* dev, const VmValue transfers[4], int32_t* index) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    *index = -1;
    if (emptyTransfer(transfers[0])) return 0;
    std::string t;
    if (int e = xlatScratchText(dev, "tr", writeTransfer, transfers, &t)) return e;
    return xlatAddText(ctx, &job->transfers, &job->transferCount, &job->transferCapacity, t, index);
}

// Writes the Transtransfers dictionary, or nothing when no transfer was registered. The names
// /TR0, /TR1 and so on follow the list's indices, which xlatSelectTransfer uses.
int xlatWriteTranstransfers(XlatDevice* dev, VmValue file) {
    XlatJob* job = dev->job;
    if (job->transferCount == 0) return 0;
    // Room for the registered procedures and four more: three transfers give a size of 7.
    int err = xlatWritef(dev, file, "/Transtransfers %d ^\n", job->transferCount + 4);
    if (!err) err = text(dev, file, "/dtr { Transtransfers /defaulttransfer currentcolortransfer 4 array astore put}!\n");
    // dtr is run at once, so the printer's own four procedures are stored before a page changes
    // them; /TR-1 reads them back from there.
    if (!err) err = text(dev, file, "dtr\n/TR-1 { Transtransfers /defaulttransfer get aload pop setcolortransfer }!\n");
    for (int32_t k = 0; k < job->transferCount && !err; ++k) {
        err = xlatWritef(dev, file, "/TR%d ", k);
        if (!err) err = xlatWriteBytes(dev->ctx, file, job->transfers[k].text, job->transfers[k].length, &job->column);
        if (!err) err = text(dev, file, "!\n");
    }
    return err ? err : text(dev, file, "end\n");
}

// Writes the selection when it differs from what the page file last had. The written index is
// updated after the write has succeeded, so a failed write is not taken for done.
int xlatSelectTransfer(XlatDevice* dev) {
    // Also after a Q took the output back to the selection of its q.
    if (dev->transferIndex != dev->written.transfer) {
        if (int e = xlatWritef(dev, dev->pageFile, "Transtransfers /TR%d get exec\n", dev->transferIndex)) return e;
        dev->written.transfer = dev->transferIndex;
    }
    // Cleared even when nothing was written, because the output already has the wanted selection.
    dev->transferPending = 0;
    return 0;
}

// Releases the four kept procedures and clears the mark, so that the next capture registers
// whatever is then in force.
void xlatForgetTransfer(XlatDevice* dev) {
    for (VmValue& v : dev->seenTransfer) {
        if (v) objRelease(dev->ctx, v);
        v = 0;
    }
    dev->transferSeen = 0;
}

// Notices a change of transfer procedures at a paint and sends the new index down the device
// chain. It does nothing when transfers are not preserved, when separations are made or when there
// is no front device.
int xlatCaptureTransfer(XlatDevice* dev, const GsState* gs, DeviceNode* front) {
    XlatJob* job = dev->job;
    if (!job || !job->preserveTransfers || dev->separations || !front) return 0;
    VmContext* ctx = dev->ctx;
    if (!ctx->userdict) return E_typecheck;
    // Until this userdict entry is true, procedures are left out: what is in force before then
    // does not count as the job's choice.
    const VmValue ready = dictGet(ctx, ctx->userdict, nameFromCString(ctx, "xlatsetupdefaultdevice"));
    if (vmLiteral(ready) != VM_TRUE) return 0;
    // The procedures seen last are global copies compared by content: the
    // job's may be gone with a restore, their memory holding others since.
    bool same = dev->transferSeen != 0;
    for (int k = 0; k < 4 && same; ++k) same = xlatSameContent(ctx, dev->seenTransfer[k], gs->transfer[k]);
    if (same) return 0;
    int32_t index = -1;
    // Registration comes before the old copies are forgotten, so when it fails the previous
    // procedures are still there for comparison.
    if (int e = xlatRegisterTransfer(dev, gs->transfer, &index)) return e;
    xlatForgetTransfer(dev);
    bool kept = true;
    for (int k = 0; k < 4; ++k) {
        int err;
        // An error here means memory ran out. The seen mark was already cleared by
        // xlatForgetTransfer, so a half-filled set is not compared at the next paint.
        dev->seenTransfer[k] = xlatKeepCopy(ctx, gs->transfer[k], &err);
        if (err) return err;
        if (vmIsHeap(gs->transfer[k]) && !dev->seenTransfer[k]) kept = false;
    }
    // Procedures that cannot be copied are registered again at each paint (found by their text).
    dev->transferSeen = kept ? 1 : 0;
    // The index goes down with the marks, so that the replay selects it in its place.
    const int r = devForwardControl(ctx, 0x12022, &index, sizeof index, front->next);
    // No device down the chain taking the control is no error; other results go back to the
    // caller.
    return r == VM_NOTHANDLED ? 0 : r;
}

namespace {

// A table of the state's parameter block by slot, when it was sampled.
const uint8_t* sampledTable(const ParamBlock* b, int slot) {
    // A parameter block has 23 fixed slots and its extra ones after them; with two extra the last
    // slot is 24. A negative extra count is treated as zero.
    if (!b || slot < 0 || slot >= 23 + std::max<int32_t>(b->extra, 0)) return nullptr;
    const ParamEntry* e = gsParamEntry(const_cast<ParamBlock*>(b), slot);
    // An entry below 256 bytes counts as no table. xlatThroughTransfer relies on this, since it
    // reads up to index 255.
    return e && e->size >= 256 ? paramEntryBytes(e) : nullptr;
}

}  // namespace

bool xlatAppliesTransfers(XlatDevice* dev, const GsState* gs) {
    // Transfers the output keeps are the printer's to apply (separations keep none).
    if (dev->job->preserveTransfers && !dev->separations) return false;
    return gs && !(gs->stateFlags & SF_NOTRANSFER);
}

// Gives the sampled table for a component, or null when values are to pass unchanged. With
// separations the plate decides and the component argument is ignored.
const uint8_t* xlatTransferTable(XlatDevice* dev, int component) {
    const XlatJob* job = dev->job;
    const GsState* gs = gsCurrent(dev->ctx);
    if (!xlatAppliesTransfers(dev, gs) || !gs->params) return nullptr;
    const ParamBlock* b = gs->params;
    const VmValue* list = gs->pd ? gs->pd->separations : nullptr;
    if (dev->separations && (gs->processModel & 0x10) && list) {
        const size_t length = std::strlen(job->plateName);
        // The plate is found by name in a list that ends at a zero entry, and its position gives
        // the slot: the third name has k = 2 and uses slot 25.
        for (int k = 0; k < 256 && list[k]; ++k)
            if (vmIsName(list[k]) && nameLength(list[k]) == length && !std::memcmp(nameText(list[k]), job->plateName, length))
                return sampledTable(b, 23 + k);
        return nullptr;
    }
    if (dev->separations) {
        // Plate codes 4 to 7 stand for components 0 to 3; another code has no table here.
        if (dev->plateCode < 4 || dev->plateCode > 7) return nullptr;
        component = dev->plateCode - 4;
    }
    if (component < 0 || component > 3) return nullptr;
    // The process slots of a procedure: its additive one, or the ink one the
    // colour preparation samples from the same procedure.
    const uint8_t* t = sampledTable(b, 12 + component);
    return t ? t : sampledTable(b, 16 + component);
}

// Fills all four entries, with null from k upwards, and returns false when no component has a
// table, so the caller can skip the work.
bool xlatTransferTables(XlatDevice* dev, int32_t k, const uint8_t* tables[4]) {
    bool any = false;
    for (int32_t c = 0; c < 4; ++c) {
        tables[c] = nullptr;
        if (c >= k) continue;
        // A single component takes table 3, not 0. Three components take 0, 1 and 2.
        tables[c] = xlatTransferTable(dev, dev->separations ? 0 : k == 1 ? 3 : c);
        any = any || tables[c];
    }
    return any;
}

// Interpolates between neighbouring entries: v = 100.25 with t[100] = 80 and t[101] = 84 gives 81.
// A subtractive value is turned round before and after, so 55 is looked up at 200, and an entry of
// 180 there returns 75. The table must have 256 bytes.
float xlatThroughTransfer(const uint8_t* t, float v, bool subtractive) {
    v = std::clamp(subtractive ? 255 - v : v, 0.0f, 255.0f);
    // Stopping at 254 keeps t[i + 1] inside the table; for v = 255 the fraction becomes 1 and the
    // result is t[255].
    const int i = std::min(int(v), 254);
    const float f = v - float(i);
    const float out = float(t[i]) + (float(t[i + 1]) - float(t[i])) * f;
    return subtractive ? 255 - out : out;
}

// Whole names are compared, with case: "black" is not a process colour.
int xlatIsProcessColourName(const uint8_t* bytes, size_t length) {
    for (const char* n : {"Cyan", "Magenta", "Yellow", "Black"})
        if (std::strlen(n) == length && !std::memcmp(n, bytes, length)) return 1;
    return 0;
}

// Process names set a bit in processColours, All and None are ignored, and other names join the
// document's colour list. xlatAddText keeps each name once, so repeated uses add nothing.
int xlatNoteDocumentColorant(XlatDevice* dev, const uint8_t* bytes, size_t length) {
    XlatJob* job = dev->job;
    static const struct {
        const char* name;
        uint32_t mark;
    } kProcess[] = {{"Cyan", 0x10}, {"Magenta", 0x20}, {"Yellow", 0x40}, {"Black", 0x80}};
    for (const auto& p : kProcess)
        if (std::strlen(p.name) == length && !std::memcmp(p.name, bytes, length)) {
            job->processColours |= p.mark;
            return 0;
        }
    // The colorants of every plate and of none are no custom colours.
    if ((length == 3 && !std::memcmp(bytes, "All", 3)) || (length == 4 && !std::memcmp(bytes, "None", 4))) return 0;
    int32_t index;
    return xlatAddText(dev->ctx, &job->documentColours, &job->documentColourCount, &job->documentColourCapacity,
                       std::string(reinterpret_cast<const char*>(bytes), length), &index);
}

// Records the inks a space can put on the page. The caller's family counts when the space is
// missing, unknown or still wrapped after four steps; otherwise the family of the space reached
// replaces it.
int xlatNoteSpaceInks(XlatDevice* dev, VmValue space, uint32_t family) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    // A pattern or Indexed space marks what its base marks.
    for (int depth = 0; space && depth < 4; ++depth) {
        const int32_t f = colourSpaceFamily(ctx, space);
        if (f < 0) break;
        const bool array = vmIsType(space, VT_ARRAY) && vmArr(space)->h.length > 1;
        const VmValue second = array ? objArrayGet(vmArr(space), 1) : VM_NULL;
        const VmValue first = vmIsType(space, VT_ARRAY) && vmArr(space)->h.length > 0 ? objArrayGet(vmArr(space), 0)
                                                                                        : space;
        const int head = vmIsName(first) ? nameSystemIndex(ctx, first) : -1;
        // An Indexed or pattern space is exchanged for its second element and looked at again. A
        // plain Pattern name has no base, so it falls through and marks nothing.
        if ((head == SN_Indexed || head == SN_Pattern) && array) {
            space = second;
            continue;
        }
        family = uint32_t(f);
        if (head == SN_Separation && array) {
            const uint8_t* bytes;
            size_t length;
            // A Separation is settled by its colorant alone; its alternate marks no process inks.
            // A name without readable bytes is passed over.
            return xlatBytesOf(second, &bytes, &length) ? xlatNoteDocumentColorant(dev, bytes, length) : 0;
        }
        if (head == SN_DeviceN && array) {
            if (!vmIsType(second, VT_ARRAY)) return 0;
            for (int32_t k = 0; k < vmArr(second)->h.length; ++k) {
                const uint8_t* bytes;
                size_t length;
                if (xlatBytesOf(objArrayGet(vmArr(second), k), &bytes, &length))
                    if (int e = xlatNoteDocumentColorant(dev, bytes, length)) return e;
            }
            return 0;
        }
        break;
    }
    // A CIE-based colour is made of whichever process inks the printer's
    // conversion takes (as an ICC-based one: all four, a grey too); a device
    // colour of an Indexed base marks what the device colour marks.
    if (family & (FAM_SEPARATION | FAM_DEVICEN | FAM_PATTERN)) return 0;
    // The bits are those of the process names above: 0x80 is black, and 0xf0 is all four together.
    // So a device grey marks black, and three or four components mark every process ink.
    const uint32_t n = family & FAM_COUNT;
    if (family & FAM_CIE) job->processColours |= 0xf0;
    else if (n == 1) job->processColours |= 0x80;
    else if (n == 3 || n == 4) job->processColours |= 0xf0;
    return 0;
}

// With no custom colours the comment is still written, with an empty list. Otherwise the first
// colour follows the keyword and each later one gets a "%%+" line.
int xlatWriteDocumentColours(XlatDevice* dev, VmValue file) {
    XlatJob* job = dev->job;
    if (job->documentColourCount == 0) return text(dev, file, "%%DocumentCustomColors:\n");
    for (int32_t k = 0; k < job->documentColourCount; ++k) {
        if (int e = text(dev, file, k == 0 ? "%%DocumentCustomColors: " : "%%+ ")) return e;
        if (int e = xlatWriteString(dev, file, job->documentColours[k].text, job->documentColours[k].length, 0)) return e;
        if (int e = text(dev, file, "\n")) return e;
    }
    return 0;
}

// The counter in lines is shared with xlatWriteDefinedCustomColours: whichever writes first uses
// the keyword, and every later line is a continuation. Both must be given the same counter within
// one header.
int xlatWriteSpotCustomColours(XlatDevice* dev, VmValue file, int streamed, int32_t* lines) {
    XlatJob* job = dev->job;
    for (int32_t k = 0; k < job->spotCount; ++k) {
        const XlatSpotRecord& r = job->spots[k];
        if (!r.used || xlatIsProcessColourName(r.name, r.nameLength)) continue;
        // One line a name: a provisional equivalent set aside ("__0") gives way
        // to the name's own record, and a name already listed is not listed again.
        bool listed = false;
        for (int32_t o = 0; o < job->spotCount && !listed; ++o) {
            const XlatSpotRecord& q = job->spots[o];
            if (o == k || !q.used || q.nameLength != r.nameLength || std::memcmp(q.name, r.name, r.nameLength)) continue;
            // A record whose key is longer or shorter than its name was set aside. With keys
            // "Gold" and "Gold__0" for one name, the second is skipped; between two of the same
            // kind the lower index wins, so one line remains.
            const bool aside = r.keyLength != r.nameLength, otherAside = q.keyLength != q.nameLength;
            listed = (aside && !otherAside) || (o < k && aside == otherAside);
        }
        if (listed) continue;
        // Later colours continue the one comment, so a reader taking the
        // first of a header comment sees them all.
        if (int e = text(dev, file, (*lines)++ ? "%%+ " : "%%CMYKCustomColor: ")) return e;
        // The two branches differ in number format alone: fixed six decimals when streamed, the
        // shorter form of xlatFormatNumber otherwise.
        if (streamed) {
            if (int e = xlatWritef(dev, file, "%f %f %f %f ", double(r.cmyk[0]), double(r.cmyk[1]), double(r.cmyk[2]),
                                   double(r.cmyk[3])))
                return e;
        } else {
            for (int i = 0; i < 4; ++i) {
                char b[64];
                if (int e = text(dev, file, xlatFormatNumber(b, r.cmyk[i], 4))) return e;
                if (int e = text(dev, file, " ")) return e;
            }
        }
        if (int e = xlatWriteString(dev, file, r.name, r.nameLength, 0)) return e;
        if (int e = text(dev, file, "\n")) return e;
    }
    return 0;
}

// Adds the colorants the job defined itself, taken from the parent device when there is one.
// Entries that are not set, or whose name gives no bytes, are passed over.
int xlatWriteDefinedCustomColours(XlatDevice* dev, VmValue file, int32_t* lines) {
    const XlatDevice* owner = dev->parent ? dev->parent : dev;
    const XlatJob* job = dev->job;
    for (int32_t k = 0; owner->colorants && k < owner->colorantCount; ++k) {
        const ColorantEntry& c = owner->colorants[k];
        const uint8_t* bytes;
        size_t length;
        if (!c.set || !xlatBytesOf(c.name, &bytes, &length)) continue;
        // A spot's own line already gives its equivalent.
        bool spot = false;
        for (int32_t s = 0; s < job->spotCount && !spot; ++s)
            spot = job->spots[s].nameLength == length && !std::memcmp(job->spots[s].name, bytes, length);
        if (spot) continue;
        if (int e = text(dev, file, (*lines)++ ? "%%+ " : "%%CMYKCustomColor: ")) return e;
        for (int i = 0; i < 4; ++i) {
            char b[64];
            // Turns the stored light value into an ink amount: 65534 gives 0, 32767 gives 0.5 and
            // 0 gives 1.
            if (int e = text(dev, file, xlatFormatNumber(b, (65534.0f - float(c.cmyk[i])) / 65534.0f, 4))) return e;
            if (int e = text(dev, file, " ")) return e;
        }
        if (int e = xlatWriteString(dev, file, bytes, length, 0)) return e;
        if (int e = text(dev, file, "\n")) return e;
    }
    return 0;
}

namespace {

// Compares two values by structure, not by address. Below 32 levels of nesting they count as
// different, which also stops the descent into a composite that contains itself. A wrong
// "different" costs another registration; a wrong "same" would select the wrong entry.
bool sameContent(VmContext* ctx, VmValue a, VmValue b, int depth) {
    if (a == b) return true;
    if (!vmIsHeap(a) || !vmIsHeap(b) || depth > 32) return false;
    const VmObject* x = vmObj(a);
    const VmObject* y = vmObj(b);
    // An executable array and a literal one with the same elements are different, since one runs
    // and the other is data.
    if (x->type != y->type || ((x->attrs ^ y->attrs) & A_EXEC)) return false;
    if ((x->type == VT_STRING || x->type == VT_ARRAY) && x->length != y->length) return false;
    switch (x->type) {
    case VT_REAL: {
        const VmReal* p = vmRealOf(a);
        const VmReal* q = vmRealOf(b);
        if ((x->attrs ^ y->attrs) & A_INT64) return false;
        // Reals are compared by their bits, so 0.0 and -0.0 differ. An integer held in the object
        // never equals a real.
        return (x->attrs & A_INT64) ? p->i == q->i : std::memcmp(&p->f, &q->f, sizeof p->f) == 0;
    }
    case VT_STRING:
        return x->length == 0 || !std::memcmp(vmStr(a)->chars, vmStr(b)->chars, size_t(x->length));
    case VT_ARRAY:
        for (int32_t k = 0; k < x->length; ++k)
            if (!sameContent(ctx, objArrayGet(vmArr(a), k), objArrayGet(vmArr(b), k), depth + 1)) return false;
        return true;
    case VT_OPERATOR: {
        const VmOperator* p = vmOpOf(a);
        const VmOperator* q = vmOpOf(b);
        // Operators with the low bit of perType set match by identity alone, which was tested at
        // the top. With the second bit set their argument must be equal too.
        if (p->proc != q->proc || ((p->h.perType ^ q->h.perType) & 3) || (p->h.perType & 1)) return false;
        if (!sameContent(ctx, p->name, q->name, depth + 1)) return false;
        return !(p->h.perType & 2) || sameContent(ctx, p->arg, q->arg, depth + 1);
    }
    case VT_DICT: {
        const VmDictStorage* st = vmDictOf(a)->storage;
        const VmDictStorage* su = vmDictOf(b)->storage;
        uint32_t n = 0, m = 0;
        // The live keys of the second dictionary are counted so that extra ones show up: {x}
        // against {x y} finds every key of the first, but 1 is not 2.
        for (uint32_t i = 0; i < su->capacity; ++i) m += su->keys[i] != VM_EMPTY && su->keys[i] != VM_NULL;
        for (uint32_t i = 0; i < st->capacity; ++i) {
            const VmValue key = st->keys[i];
            if (key == VM_EMPTY || key == VM_NULL) continue;
            ++n;
            const VmValue other = dictGet(ctx, vmDictOf(b), key);
            if (other == VM_EMPTY || other == 0 || !sameContent(ctx, st->values[i], other, depth + 1)) return false;
        }
        return n == m;
    }
    default: return false;
    }
}

}  // namespace

bool xlatSameContent(VmContext* ctx, VmValue a, VmValue b) { return sameContent(ctx, a, b, 0); }

// Returns a copy the caller must release. Zero with *err clear means the value cannot be copied,
// which callers have to handle; running out of memory is the one failure reported through *err.
VmValue xlatKeepCopy(VmContext* ctx, VmValue v, int* err) {
    *err = 0;
    const VmValue kept = objDeepCopy(ctx, v);
    if (!vmIsCode(kept)) return kept;
    if (int(kept) == E_VMerror) *err = E_VMerror;
    return 0;
}

// Releases the kept copies that do not predate the global save, since a restore would take their
// memory and leave the holders pointing at it. Each holder is reset to an empty value, so later
// code sees nothing kept instead of a dead object.
void xlatDropCopiesNewerThanSave(XlatDevice* dev) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    const auto newer = [ctx](VmValue v) { return vmIsHeap(v) && !vmPredatesGlobalSave(ctx, v); };
    bool transfers = false;
    // One newer procedure is enough to forget all four, because they are compared as a set.
    for (VmValue v : dev->seenTransfer) transfers = transfers || newer(v);
    if (transfers) xlatForgetTransfer(dev);
    if (newer(dev->seenHalftone)) xlatForgetHalftone(dev);
    if (newer(dev->patternColour.space)) xlatForgetPatternColour(dev);
    if (newer(dev->duotoneSpace)) {
        objRelease(ctx, dev->duotoneSpace);
        dev->duotoneSpace = 0;
    }
    XlatDevice* owner = dev->parent ? dev->parent : dev;
    for (int32_t k = 0; owner->colorants && k < owner->colorantCount; ++k)
        if (newer(owner->colorants[k].name)) {
            objRelease(ctx, owner->colorants[k].name);
            owner->colorants[k].name = VM_NULL;
        }
    // The copies held by the device are dealt with first, as they exist without a job too.
    if (!job) return;
    if (newer(job->transformSpots)) {
        objRelease(ctx, job->transformSpots);
        job->transformSpots = 0;
    }
    // Entries lose their object but keep text and index, so references already in the output stay
    // good. The next registration of such a space finds it by text.
    for (int32_t k = 0; k < job->spaceCount; ++k)
        if (newer(job->spaces[k].object)) {
            objRelease(ctx, job->spaces[k].object);
            job->spaces[k].object = 0;
        }
}

// Gives the index of the space in the job's list, adding it if needed. The comparison by content
// comes first because it avoids writing the space to a file; the comparison by text then catches
// spaces that differ as objects but come out the same.
int xlatRegisterColourSpace(XlatDevice* dev, const ColourRecord* c, int32_t* index) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    const VmValue object = c->space;
    // A space that is a plain value, such as a device space name, has no entry in the list.
    if (!vmIsHeap(object)) return E_limitcheck;
    for (int32_t k = 0; k < job->spaceCount; ++k)
        if (xlatSameContent(ctx, job->spaces[k].object, object)) {
            *index = k;
            return 0;
        }
    if (job->spaceCount >= kMaxSpaces) return E_limitcheck;
    // The space's text, written into the "sp" scratch file and read back.
    const VmValue file = xlatTempOpen(dev, "sp");
    if (vmIsCode(file)) return int(file);
    const int32_t column = job->column;
    job->column = 0;
    int err;
    // Separation and DeviceN are tested before CIE, so their own writers handle them and can adapt
    // the alternate. A CIE-based space goes out whole, and other families are refused.
    if (c->family & FAM_SEPARATION) err = xlatWriteSeparationSpace(dev, file, c);
    else if (c->family & FAM_DEVICEN) err = xlatWriteDeviceNSpace(dev, file, c);
    else if (c->family & FAM_CIE) err = xlatWriteObject(dev, file, object);
    else err = E_limitcheck;
    job->column = column;
    if (!err) err = fileFlushBuffer(ctx, vmFileOf(file));
    fileClose(ctx, vmFileOf(file), 0);
    objRelease(ctx, file);
    if (err) return err;
    char name[512];
    const VmValue in = fsOpenFile(ctx, xlatTempName(dev, name, "sp"), FM_READ, 0);
    if (vmIsCode(in)) return int(in);
    std::string t;
    for (int ch; (ch = fileGetc(ctx, vmFileOf(in))) >= 0;) {
        if (t.size() >= kMaxSpaceText) {
            err = E_limitcheck;
            break;
        }
        t += char(ch);
    }
    fileClose(ctx, vmFileOf(in), 0);
    objRelease(ctx, in);
    if (err) return err;
    // This is also how an entry without an object is found again.
    for (int32_t k = 0; k < job->spaceCount; ++k)
        if (job->spaces[k].length == t.size() && !std::memcmp(job->spaces[k].text, t.data(), t.size())) {
            *index = k;
            return 0;
        }
    if (job->spaceCount == job->spaceCapacity) {
        const int32_t cap = job->spaceCapacity ? job->spaceCapacity * 2 : 8;
        auto* grown = static_cast<XlatSpaceRecord*>(memAllocZero(ctx, sizeof(XlatSpaceRecord) * size_t(cap)));
        if (!grown) return E_VMerror;
        if (job->spaces) std::memcpy(grown, job->spaces, sizeof(XlatSpaceRecord) * size_t(job->spaceCount));
        memFree(ctx, job->spaces);
        job->spaces = grown;
        job->spaceCapacity = cap;
    }
    auto* bytes = static_cast<uint8_t*>(memAlloc(ctx, std::max<size_t>(t.size(), 1)));
    if (!bytes) return E_VMerror;
    std::memcpy(bytes, t.data(), t.size());
    XlatSpaceRecord& r = job->spaces[job->spaceCount];
    // The slot is not part of the list until the count rises at the end, so a failure below leaves
    // the list as it was and just the text has to be freed.
    r = XlatSpaceRecord{};
    // A copy in global memory: the job's space may go with a restore before
    // the page is played. A space that cannot be copied keeps no object (the
    // job's own could be gone when it is read): its entry is found by its
    // text, and the replay converts its colours.
    int copyError;
    const VmValue kept = xlatKeepCopy(ctx, object, &copyError);
    if (copyError) {
        memFree(ctx, bytes);
        return copyError;
    }
    r.object = kept;
    r.text = bytes;
    r.length = t.size();
    *index = job->spaceCount++;
    return 0;
}

// Component counts without a default space, such as 2, give null, which the caller must expect.
const char* xlatDefaultSpaceKey(int32_t components) {
    return components == 1 ? "DefaultGrey" : components == 3 ? "DefaultRGB" : components == 4 ? "DefaultCMYK" : nullptr;
}

// Tells whether the job's CIE-based defaults take the place of device spaces, registering them at
// the first need. They are left out below level 3, without CIE output, while flattening and with
// separations.
int xlatUseDefaultSpaces(XlatDevice* dev, bool* use) {
    XlatJob* job = dev->job;
    *use = false;
    if (!(job->options & XLAT_OPT_LEVEL3) || job->noCie || job->flattening || (job->options & XLAT_OPT_SEPARATIONS))
        return 0;
    // The result is kept once at least one default was found. Until then each call looks again, so
    // defaults the job sets later are still picked up.
    if (!job->hasDefaultSpaces) {
        const PageDeviceRecord* pd = xlatPageDevice(dev);
        if (!pd) return 0;
        // A slot names its device space until the job gives it a CIE-based one.
        int32_t found[3] = {-1, -1, -1};
        bool any = false;
        for (int k = 0; k < 3; ++k) {
            const VmValue space = pd->defaultSpace[k];
            if (!vmIsHeap(space)) continue;
            const int32_t family = colourSpaceFamily(dev->ctx, space);
            if (family < 0 || !(family & FAM_CIE)) continue;
            // Family and space are enough here: the CIE branch of the registration reads nothing
            // else from the record.
            ColourRecord c{};
            c.family = uint32_t(family);
            c.space = space;
            const int e = xlatRegisterColourSpace(dev, &c, &found[k]);
            // A default the output cannot carry leaves its slot at -1, so that device space stays
            // in use; other errors are passed on. With just the second slot registered as entry 5,
            // the result is -1, 5, -1.
            if (e == E_limitcheck) found[k] = -1;
            else if (e) return e;
            any = any || found[k] >= 0;
        }
        if (!any) return 0;
        std::memcpy(job->defaultSpaces, found, sizeof found);
        job->hasDefaultSpaces = 1;
    }
    *use = true;
    return 0;
}
