// The resource dictionaries inside Transdict, the job's temporary files, the
// output file, the per-file reset and the release of the job.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "devices.h"
#include "graphics.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"
#include "xlatimage.h"
#include "xlatlayers.h"
#include "xlatpaint.h"
#include "xlattext.h"

namespace {

// A bound on registered forms. The list starts at 8 records and doubles, so it reaches 65536
// exactly and the limit test stops it before another doubling.
constexpr int32_t kMaxForms = 1 << 16;

// Passing the job's column lets the writer keep count of the position in the line across calls.
int text(XlatDevice* dev, VmValue file, const char* s) { return xlatWriteText(dev->ctx, file, s, &dev->job->column); }

// Closes the file, drops the reference held in the slot and zeroes the slot. A zero slot is
// skipped, so a second release of the same slot does nothing.
void releaseFile(VmContext* ctx, VmValue* file) {
    if (!*file) return;
    fileClose(ctx, vmFileOf(*file), 0);
    objRelease(ctx, *file);
    *file = 0;
}

// The screen angle of an ink: a type 5 halftone's component for it (45 when
// it has none), else the usual angles of the process inks.
float inkAngle(VmContext* ctx, VmValue ink) {
    const GsState* gs = gsCurrent(ctx);
    // The job's halftone dictionary (the halftone slot holds the interpreter's record).
    const VmValue ht = gs ? gs->htDict : 0;
    // A type 5 dictionary settles the angle by itself: an ink with no component, or a component
    // with no numeric Angle, gets 45 and does not reach the usual angles below. With type 5 and no
    // Cyan entry, Cyan gives 45, not 15.
    if (ht && vmIsType(ht, VT_DICT)) {
        const VmValue type = dictGetSysName(ctx, vmDictOf(ht), SN_HalftoneType);
        if (vmIsInt(type) && vmIntOf(type) == 5) {
            const VmValue part = dictGet(ctx, vmDictOf(ht), ink);
            if (part != VM_EMPTY && vmIsType(part, VT_DICT)) {
                const VmValue a = dictGetSysName(ctx, vmDictOf(part), SN_Angle);
                float f;
                if (vmIsNumber(a) && objGetFloat(a, &f)) return f;
            }
            return 45;
        }
    }
    if (!vmIsName(ink)) return 45;
    const size_t n = nameLength(ink);
    const char* s = nameText(ink);
    // The lengths are compared first, so memcmp stays inside both strings and a longer name that
    // merely starts with an ink's name does not match.
    auto is = [&](const char* w) { return n == std::strlen(w) && std::memcmp(s, w, n) == 0; };
    if (is("Yellow")) return 90;
    if (is("Cyan")) return 15;
    if (is("Magenta")) return 75;
    return 45;
}

}  // namespace

// The result is the caller's own buffer, so it lives no longer than that. A tag "t3" gives the
// job's prefix followed by "qx-t3".
char* xlatTempName(XlatDevice* dev, char buffer[512], const char* tag) {
    std::snprintf(buffer, 512, "%sqx-%s", dev->job->tempPrefix, tag);
    return buffer;
}

// Opening truncates what an earlier use of the same tag left, so two texts that must exist
// together need different tags. A failure comes back as a code inside the value, to be tested with
// vmIsCode.
VmValue xlatTempOpen(XlatDevice* dev, const char* tag) {
    char name[512];
    return fsOpenFile(dev->ctx, xlatTempName(dev, name, tag), FM_READ | FM_WRITE | FM_CREATE | FM_TRUNCATE, 0666);
}

// The name is built again from the job's prefix, so the job must still exist and its prefix be the
// one the file was opened with.
void xlatTempDelete(XlatDevice* dev, const char* tag) {
    char name[512];
    fsDeleteFile(dev->ctx, xlatTempName(dev, name, tag));
}

int xlatOpenOutputFile(XlatDevice* dev) {
    XlatJob* job = dev->job;
    // The previous file is closed first. This also leaves the slot at zero if the open below
    // fails, so no stale file remains in the job.
    releaseFile(dev->ctx, &job->outputFile);
    const VmValue f = fsOpenFile(dev->ctx, job->fileName, FM_WRITE | FM_CREATE | FM_TRUNCATE, 0666);
    if (vmIsCode(f)) return int(f);
    job->outputFile = f;
    return 0;
}

// The result is at least 1, even for a separated job whose plates are not yet counted, because
// callers multiply dictionary sizes by it.
int32_t xlatSeparationCount(const XlatDevice* dev) {
    return (dev->job->options & XLAT_OPT_SEPARATIONS) ? std::max<int32_t>(1, dev->plateCount) : 1;
}

// Forms are found by id with a linear search. An id already present returns success and keeps its
// first matrix and box; the new ones are ignored.
int xlatRegisterForm(XlatDevice* dev, int32_t id, const float matrix[6], const float bbox[4]) {
    XlatJob* job = dev->job;
    for (int32_t k = 0; k < job->formCount; ++k)
        if (job->forms[k].id == id) return 0;
    if (job->formCount >= kMaxForms) return E_limitcheck;
    if (job->formCount == job->formCapacity) {
        const int32_t cap = job->formCapacity ? job->formCapacity * 2 : 8;
        // The larger block is obtained before the old one is freed, so a failed allocation leaves
        // the list as it was.
        auto* grown = static_cast<XlatFormRecord*>(memAllocZero(dev->ctx, sizeof(XlatFormRecord) * size_t(cap)));
        if (!grown) return E_VMerror;
        if (job->forms) std::memcpy(grown, job->forms, sizeof(XlatFormRecord) * size_t(job->formCount));
        memFree(dev->ctx, job->forms);
        job->forms = grown;
        job->formCapacity = cap;
    }
    XlatFormRecord& r = job->forms[job->formCount++];
    r = XlatFormRecord{};
    r.id = id;
    std::memcpy(r.matrix, matrix, sizeof r.matrix);
    std::memcpy(r.bbox, bbox, sizeof r.bbox);
    return 0;
}

// The tag is built from the form's index in the job's list, not its id. Form 3 gives "fm3" when
// composite and "fm3.0a" for separation 10. Writing, reading and deleting a body must agree on
// this name.
void xlatFormTag(int32_t form, int32_t separation, char tag[32]) {
    if (separation > 0) std::snprintf(tag, 32, "fm%d.%02x", int(form), unsigned(separation));
    else std::snprintf(tag, 32, "fm%d", int(form));
}

// Assembles the dictionary from form bodies captured earlier in temporary files, which must
// therefore still exist. Each body goes between its own header line and an "end"; with no painted
// form nothing is written at all.
int xlatWriteTransforms(XlatDevice* dev, VmValue file) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    // Only forms a page painted are written.
    int64_t used = 0;
    for (int32_t k = 0; k < job->formCount; ++k) used += job->forms[k].used ? 1 : 0;
    if (used == 0) return 0;
    const bool separating = (job->options & XLAT_OPT_SEPARATIONS) != 0;
    const int32_t separations = xlatSeparationCount(dev);
    // The size is an upper bound taken from all registered forms, not just the painted ones: 3
    // forms and 4 separations give 3 * 4 + 4 = 16.
    if (int e = xlatWritef(dev, file, "/Transforms %lld ^\n", (long long)job->formCount * separations + 4)) return e;
    for (int32_t k = 0; k < job->formCount; ++k) {
        const XlatFormRecord& r = job->forms[k];
        if (!r.used) continue;
        // A composite job runs this once with s = 0. A separated job counts from 1 and stops at
        // 64, the number of bits in the separation mask.
        for (int32_t s = separating ? 1 : 0; s <= (separating ? std::min(separations, 64) : 0); ++s) {
            // Separation s is bit s - 1 of the mask, so separation 1 is bit 0. A clear bit means
            // there is no body to open for that plate.
            if (separating && !(r.separationMask & (uint64_t(1) << (s - 1)))) continue;
            int err = separating ? xlatWritef(dev, file, "/F%d-%02x 8 ^", int(k), unsigned(s))
                                 : xlatWritef(dev, file, "/F%d 8 ^", int(k));
            if (err) return err;
            char tag[32], name[512];
            xlatFormTag(k, s, tag);
            const VmValue body = fsOpenFile(ctx, xlatTempName(dev, name, tag), FM_READ, 0);
            if (vmIsCode(body)) return int(body);
            err = fileCopyToFile(ctx, vmFileOf(body), file);
            // The body is closed before the copy's result is looked at, so a failed copy does not
            // leave it open.
            fileClose(ctx, vmFileOf(body), 0);
            objRelease(ctx, body);
            // The copy does not go through the column count, so the count starts afresh here.
            job->column = 0;
            if (!err) err = text(dev, file, "end\n");
            if (err) return err;
        }
    }
    return text(dev, file, "end\n");
}

// Writes the functions first and the patterns after them, since a pattern's text fetches its
// functions by name. The incremental form reopens dictionaries that an earlier full call defined
// and adds what is used but not yet written; the full form defines both dictionaries even when
// they stay empty.
int xlatWriteTranspatterns(XlatDevice* dev, VmValue file, int incremental) {
    XlatJob* job = dev->job;
    int32_t patterns = 0, functions = 0;
    for (int32_t k = 0; k < job->patternCount; ++k)
        if (job->patterns[k].used && !job->patterns[k].written) ++patterns;
    // Functions are referred to from patterns only: with no pattern pending
    // none is pending either.
    if (incremental && patterns == 0) return 0;
    for (int32_t k = 0; k < job->functionCount; ++k)
        if (job->functions[k].used && !job->functions[k].written) ++functions;
    int err = 0;
    if (functions > 0 || !incremental) {
        err = incremental ? text(dev, file, "Transfunctions begin\n")
                          : xlatWritef(dev, file, "/Transfunctions %d ^\n", functions + 4);
        for (int32_t k = 0; k < job->functionCount && !err; ++k) {
            XlatFunctionRecord& f = job->functions[k];
            if (!f.used || f.written) continue;
            err = xlatWritef(dev, file, "/FN%d ", k);
            if (!err) err = xlatWriteBytes(dev->ctx, file, f.text, f.length, &job->column);
            // The mark is set after the whole text went out, so an entry that failed midway still
            // counts as pending.
            if (!err) f.written = 1;
        }
        if (!err) err = text(dev, file, "end\n");
    }
    if (err) return err;
    const int32_t separations = xlatSeparationCount(dev);
    err = incremental ? text(dev, file, "Transpatterns begin\n")
                      : xlatWritef(dev, file, "/Transpatterns %lld ^\n", (long long)job->patternCount * separations + 4);
    for (int32_t k = 0; k < job->patternCount && !err; ++k) {
        XlatPatternRecord& p = job->patterns[k];
        // A pattern with no text stays unwritten (a copy's text is its original's).
        if (!p.used || p.written || p.length == 0) continue;
        // The plates' texts lie end to end in one block. With lengths 100, 0 and 50, pattern 2
        // gives P2-01 from bytes 0 to 99 and P2-03 from bytes 100 to 149; the empty plate has no
        // entry.
        if (p.plates > 0) {
            // A coloured cell of a separated job: each plate's body under its separation number.
            size_t at = 0;
            for (int32_t s = 0; s < p.plates && !err; ++s) {
                const size_t n = p.plateLengths[s];
                // The offset never passes the total length, so this subtraction cannot wrap
                // around.
                if (n == 0 || n > p.length - at) continue;
                err = xlatWritef(dev, file, "/P%d-%02x ", k, unsigned(s + 1));
                if (!err) err = xlatWriteBytes(dev->ctx, file, p.text + at, n, &job->column);
                at += n;
            }
        } else {
            err = xlatWritef(dev, file, "/P%d ", k);
            if (!err) err = xlatWriteBytes(dev->ctx, file, p.text, p.length, &job->column);
        }
        if (!err) p.written = 1;
    }
    return err ? err : text(dev, file, "end\n");
}

int xlatWriteTransimages(XlatDevice* dev, VmValue file, int incremental) {
    XlatJob* job = dev->job;
    // Reusable images are refused for separated jobs before anything is written.
    if (job->options & XLAT_OPT_SEPARATIONS) return E_configurationerror;
    // Two counts are needed: all reusable images size the dictionary, so that later incremental
    // calls have room, while the pending ones decide whether an incremental call writes anything.
    int32_t images = 0, pending = 0;
    for (int32_t k = 0; k < job->imageUseCount; ++k) {
        const XlatImageUse& u = job->imageUses[k];
        if (!u.reusable) continue;
        ++images;
        if (u.used && !u.written) ++pending;
    }
    if (incremental && pending == 0) return 0;
    int err = incremental ? text(dev, file, "Transimages begin\n") : xlatWritef(dev, file, "/Transimages %d ^\n", images + 4);
    for (int32_t k = 0; k < job->imageUseCount && !err; ++k) {
        XlatImageUse& u = job->imageUses[k];
        if (!u.reusable || !u.used || u.written) continue;
        err = xlatWriteReusableImage(dev, &u, file);
        if (!err) u.written = 1;
    }
    return err ? err : text(dev, file, "end\n");
}

// Asks whether the job knows a reusable image at all. The used and written marks play no part, so
// the answer survives the reset between files.
bool xlatHasReusableImages(const XlatJob* job) {
    for (int32_t k = 0; k < job->imageUseCount; ++k)
        if (job->imageUses[k].reusable) return true;
    return false;
}

// Writes the default spaces and then the pending numbered ones. Without the header it adds to a
// dictionary defined earlier, and it writes nothing only when there are neither pending spaces nor
// defaults.
int xlatWriteTransspaces(XlatDevice* dev, VmValue file, int header) {
    XlatJob* job = dev->job;
    int32_t pending = 0;
    for (int32_t k = 0; k < job->spaceCount; ++k)
        if (job->spaces[k].used && !job->spaces[k].written) ++pending;
    // The defaults go into every form: a page file of its own, or a streamed
    // page after a restore of the job's, needs them again.
    const bool defaults = job->hasDefaultSpaces != 0;
    if (!header && pending == 0 && !defaults) return 0;
    int err = header ? xlatWritef(dev, file, "/Transspaces %d ^\n", job->spaceCount + 7) : text(dev, file, "Transspaces begin\n");
    for (int k = 0; k < 3 && defaults && !err; ++k) {
        static const char* const kDevice[3] = {"/DeviceGray", "/DeviceRGB", "/DeviceCMYK"};
        // The turns 0, 1 and 2 ask for the keys of 1, 3 and 4 components: gray, RGB and CMYK.
        err = xlatWritef(dev, file, "/%s ", xlatDefaultSpaceKey(k == 0 ? 1 : k == 1 ? 3 : 4));
        const int32_t i = job->defaultSpaces[k];
        // The default's definition is copied out in full instead of naming its numbered entry,
        // which may not be written yet. An index outside the list falls back to the plain device
        // space.
        if (!err && i >= 0 && i < job->spaceCount) err = xlatWriteBytes(dev->ctx, file, job->spaces[i].text, job->spaces[i].length, &job->column);
        else if (!err) err = text(dev, file, kDevice[k]);
        if (!err) err = text(dev, file, ";\n");
    }
    for (int32_t k = 0; k < job->spaceCount && !err; ++k) {
        XlatSpaceRecord& r = job->spaces[k];
        if (!r.used || r.written) continue;
        err = xlatWritef(dev, file, "/S%d ", k);
        if (!err) err = xlatWriteBytes(dev->ctx, file, r.text, r.length, &job->column);
        if (!err) err = text(dev, file, ";\n");
        if (!err) r.written = 1;
    }
    return err ? err : text(dev, file, "end\n");
}

int xlatWriteTransfonts(XlatDevice* dev, VmValue file, int header) {
    return text(dev, file, header ? "/Transfonts 50 ^\nend\n" : "Transfonts begin\nend\n");
}

// Writes one entry per ink, keyed by the ink's name as a string. The entries share the frequency
// and spot function taken from the current screen, and only the angle differs.
int xlatWriteTransscreens(XlatDevice* dev, VmValue file) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    // The inks: the page device's plates; at the end of the job, when that
    // device may be gone, the plates the pages were written for.
    VmValue inks[256];
    int32_t n = 0;
    if (job->plateRecords > 0) {
        for (int32_t k = 0; k < job->plateRecords && n < 256; ++k) {
            const VmValue name = nameFromCString(ctx, job->plates[k].name);
            if (vmIsCode(name)) return int(name);
            bool seen = false;
            // Several plate records may carry the same ink; the first occurrence is kept and the
            // order of the records is preserved.
            for (int32_t j = 0; j < n; ++j) seen = seen || inks[j] == name;
            if (!seen) inks[n++] = name;
        }
    } else {
        const VmValue* names = xlatPlateNames(xlatPageDevice(dev));
        while (names && names[n] && n < 256) {
            inks[n] = names[n];
            ++n;
        }
    }
    if (n == 0) return 0;
    if (int e = xlatWritef(dev, file, "Transdict begin currentscreen/spot ~ p/frequency ~\n/Transscreens %d ^\n", n))
        return e;
    for (int32_t k = 0; k < n; ++k) {
        const VmValue ink = inks[k];
        // An ink that is not a name is written as an empty string.
        const uint8_t* bytes = vmIsName(ink) ? reinterpret_cast<const uint8_t*>(nameText(ink)) : nullptr;
        const size_t length = bytes ? nameLength(ink) : 0;
        if (int e = xlatWriteString(dev, file, bytes, length, 0)) return e;
        if (int e = xlatWritef(dev, file, "[frequency %g /spot load];\n", double(inkAngle(ctx, ink)))) return e;
    }
    // Two dictionaries are open here, Transscreens inside Transdict, hence two ends.
    return text(dev, file, "end end\n");
}

// Clears the marks but keeps the records and their texts. Indices therefore stay valid from file
// to file: a space that was /S3 is still /S3, and it is written again as soon as a page of the
// next file uses it.
void xlatResetFileResources(XlatDevice* dev) {
    XlatJob* job = dev->job;
    job->procsets = 1;
    job->level2Used = job->level3Used = job->binaryUsed = job->cmykUsed = job->type42Used = 0;
    job->processColours = 0;
    job->jpegPassthrough = 0;
    for (int32_t k = 0; k < job->spaceCount; ++k) job->spaces[k].used = job->spaces[k].written = 0;
    for (int32_t k = 0; k < job->spotCount; ++k) job->spots[k].used = 0;
    // The next file defines the forms its pages refer to, no others.
    for (int32_t k = 0; k < job->formCount; ++k) job->forms[k].used = 0;
    // The next file's prolog has the HiFi procedures only when its pages use them.
    for (int32_t k = 0; k < job->hifiCount; ++k) job->hifis[k].used = 0;
    for (int32_t k = 0; k < job->functionCount; ++k) job->functions[k].used = job->functions[k].written = 0;
    for (int32_t k = 0; k < job->patternCount; ++k) job->patterns[k].used = job->patterns[k].written = 0;
    for (int32_t k = 0; k < job->imageUseCount; ++k) job->imageUses[k].used = job->imageUses[k].written = 0;
    // A file of its own defines every font it shows.
    xlatResetFonts(dev);
}

// The order matters: temporary names come from the job's prefix, so every deletion has to happen
// before the job is freed. The job pointer is cleared last, which makes a second call return at
// once.
void xlatCloseJob(XlatDevice* dev) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    if (!job) return;
    releaseFile(ctx, &job->outputFile);
    for (const char* tag : {"t3", "sp", "pt", "pt2", "pt2fn", "tr", "ht"}) xlatTempDelete(dev, tag);
    xlatFreeImageUses(dev);
    // Every form's definitions, painted or not: a capture may have made one
    // before it failed.
    for (int32_t k = 0; k < job->formCount; ++k) {
        char tag[32];
        // A form has one composite tag and up to 64 separation tags. For form 2 with mask 5 the
        // deletions are fm2, fm2.01 and fm2.03.
        xlatFormTag(k, 0, tag);
        xlatTempDelete(dev, tag);
        for (int32_t s = 1; s <= 64; ++s)
            if (job->forms[k].separationMask & (uint64_t(1) << (s - 1))) {
                xlatFormTag(k, s, tag);
                xlatTempDelete(dev, tag);
            }
    }
    // The duotone file is closed before its temporary file is deleted under the "duo" tag.
    releaseFile(ctx, &dev->duotoneFile);
    xlatTempDelete(dev, "duo");
    objRelease(ctx, dev->duotoneSpace);
    dev->duotoneSpace = 0;
    memFree(ctx, dev->runBlock);
    memFree(ctx, dev->indexedAlt);
    memFree(ctx, dev->indexedLookup);
    // The device outlives the job, so pointers and sizes are cleared together; a leftover size
    // would make the next job believe it still has a buffer.
    dev->runBlock = dev->indexedAlt = dev->indexedLookup = nullptr;
    dev->runBlockSize = dev->indexedAltSize = dev->indexedLookupSize = 0;
    xlatDscFree(ctx, dev->dsc);
    dev->dsc = nullptr;
    xlatFreeTextState(dev);
    xlatFreeJob(ctx, job);
    dev->job = nullptr;
}
