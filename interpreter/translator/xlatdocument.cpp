// The document around the page bodies: the header comments, the prolog, the
// document set-up, each page's section and the trailer, in the whole-document,
// one-file-per-page and streamed forms.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "graphics.h"
#include "vmsysnamesidx.h"
#include "xlatlayers.h"
#include "xlattext.h"
#include "xlatpaint.h"
#include "xlatregister.h"
#include "xlatprocsets.h"

namespace {

// This switch governs the structuring comments only. With it off the operators, procsets and page
// bodies still go out, so anything the printer executes must stay outside blocks guarded by it.
bool comments(const XlatDevice* dev) { return (dev->job->options & XLAT_OPT_COMMENTS) != 0; }
// True for a job asked to be EPS and also for a device writing an embedded EPS sub-file. Callers
// use it to drop page counts, page sizes and the overprint mode, and xlatWritePage also drops its
// Page comments and event 4.
bool epsHeader(const XlatDevice* dev) { return (dev->job->options & XLAT_OPT_EPS) || dev->epsSubFile; }
bool separated(const XlatDevice* dev) { return (dev->job->options & XLAT_OPT_SEPARATIONS) != 0; }

// Takes its string literally, so a comment is spelled with two percent signs here, while
// xlatWritef needs four to print the same two. The job's running column goes along by address,
// which keeps line positions continuous across both routes.
int text(XlatDevice* dev, VmValue file, const char* s) { return xlatWriteText(dev->ctx, file, s, &dev->job->column); }

// Calls the injection hook at a fixed point of the output. In the whole-document form the order is
// 0 and 1 before the first line, 2 as the set-up opens, 3 as it closes, then 4, 5 and 6 for each
// page, with 4 left out under an EPS header, and 7 after the end. Page arguments count from zero.
// A nonzero result stops the writing.
int event(XlatDevice* dev, VmValue file, int32_t which, int32_t page) {
    return xlatCallInjectionHook(dev, which, page, file);
}

// The lower corner of a box is rounded down and the upper corner up, so the integer box encloses
// the exact one: 10.2 to 611.3 becomes 10 to 612. Floor also takes -0.5 to -1, where a plain cast
// would give 0 and cut the edge.
int32_t floorOf(float v) { return int32_t(std::floor(v)); }
int32_t ceilOf(float v) { return int32_t(std::ceil(v)); }

// "W H orientation stpg": the page size as the page device has it, to a
// ten-thousandth of a point (a whole size keeps its integer form).
int writePageSize(XlatDevice* dev, VmValue file, float width, float height, int32_t orientation) {
    // Two buffers are needed because both formatted numbers must still be intact when the single
    // xlatWritef call reads them.
    char w[64], h[64];
    return xlatWritef(dev, file, "%s %s %d stpg\n", xlatFormatNumber(w, width, 4), xlatFormatNumber(h, height, 4),
                      orientation);
}

// The local date and time in its 24-character form.
void creationDate(char out[32]) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    // The fields add up to exactly 24 characters, as in "Sun Jan  5 09:03:07 2025": the day is
    // padded with a space and the year is held to four digits by the remainder. The caller prints
    // with a limit of 24, so a change of layout must change that limit too.
    std::snprintf(out, 32, "%s %s %2d %02d:%02d:%02d %04d", kDays[t.tm_wday % 7], kMonths[t.tm_mon % 12], t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, (t.tm_year + 1900) % 10000);
}

// Writes the comments that the whole and streamed headers share. A whole document is described by
// what its pages were recorded as using; a streamed header goes out ahead of its pages and is
// described by what the options permit.
int writeCommonComments(XlatDevice* dev, VmValue file, int streamed) {
    XlatJob* job = dev->job;
    char date[32];
    creationDate(date);
    if (int e = xlatWritef(dev, file, "%%%%CreationDate: (%.24s)\n%%%%Creator: %s\n", date, "(Orvo V8.0.0)")) return e;
    if (int e = xlatWritef(dev, file, "%%%%DocumentData: %s\n", job->binaryUsed ? "Binary" : "Clean7Bit")) return e;
    int level;
    // A streamed job with the level 2 option announces 2 even if no page turns out to need it. A
    // whole document with the same option announces 1 unless level2Used or level3Used was set
    // while its pages were translated.
    if (streamed)
        level = (job->options & XLAT_OPT_LEVEL3) ? 3 : (job->options & XLAT_OPT_LEVEL2) ? 2 : 1;
    else
        level = job->level3Used ? 3 : job->level2Used ? 2 : 1;
    if (int e = xlatWritef(dev, file, "%%%%LanguageLevel: %d\n", level)) return e;
    if (streamed || job->cmykUsed)
        if (int e = text(dev, file, "%%Extensions: CMYK\n")) return e;
    // Title and For are copied as the job gave them, cut so that the line keeps its end.
    if (const char* t = xlatDscTitle(dev))
        if (int e = xlatWritef(dev, file, "%%%%Title: %.200s\n", t)) return e;
    if (const char* f = xlatDscFor(dev))
        if (int e = xlatWritef(dev, file, "%%%%For: %.200s\n", f)) return e;
    return 0;
}

// The procsets of the prolog that the document needs (all that it could
// need when streamed), in their order.
int writeProcsets(XlatDevice* dev, VmValue file, int streamed) {
    // The level tests come in two kinds. The check procsets follow what was used when the document
    // is whole, but the choice between level variants of one procset follows the options, since
    // those decided how the bodies were written.
    XlatJob* job = dev->job;
    const uint32_t o = job->options;
    const bool l2 = o & XLAT_OPT_LEVEL2, l3 = o & XLAT_OPT_LEVEL3;
    // Minus one sets every bit, so each mask test below succeeds for a streamed document. The
    // remaining conditions, on options and separations, still apply to it.
    const int32_t need = streamed ? -1 : job->procsets;
    auto put = [&](int id) { return xlatWriteProcset(dev, file, id); };
    if (int e = put(XLAT_PS_BASIC)) return e;
    // At most one level check is written, the higher one winning.
    if (streamed ? l3 : job->level3Used) {
        if (int e = put(XLAT_PS_LEVEL3_CHECK)) return e;
    } else if (streamed ? l2 : job->level2Used) {
        if (int e = put(XLAT_PS_LEVEL2_CHECK)) return e;
    }
    if (streamed ? (o & XLAT_OPT_TYPE42) != 0 : job->type42Used)
        if (int e = put(XLAT_PS_TYPE42_CHECK)) return e;
    if (need & 0x2)
        if (int e = put(XLAT_PS_TEXT)) return e;
    if (need & 0x40)
        if (int e = put(XLAT_PS_TYPE3)) return e;
    if (need & 0x4) {
        // Reusable images have only a level 3 procset here, so the combination is refused. The
        // prolog is already partly written by then, which is why xlatWriteStreamHeader makes the
        // same test before its first byte.
        if (job->reusableImages && !l3) return E_configurationerror;
        if (int e = put(job->reusableImages ? XLAT_PS_IMAGE_LEVEL3 : l2 ? XLAT_PS_IMAGE_LEVEL2 : XLAT_PS_IMAGE_LEVEL1))
            return e;
        // Masked images have no level 1 variant, so without the level 2 option nothing is added,
        // even when one was used.
        if ((streamed || job->maskedImageUsed) && l2)
            if (int e = put(l3 ? XLAT_PS_MASKED_IMAGE_LEVEL3 : XLAT_PS_MASKED_IMAGE_LEVEL2)) return e;
    }
    if (need & 0x8)
        if (int e = put(l3 ? XLAT_PS_BLEND_LEVEL3_EMULATION : XLAT_PS_BLEND_EMULATION)) return e;
    if (need & 0x10)
        if (int e = put(l2 ? XLAT_PS_FORM_LEVEL2 : XLAT_PS_FORM_LEVEL1)) return e;
    if (need & XLAT_PROCSET_EXECFUNCTION)
        if (int e = put(XLAT_PS_EXECFUNCTION)) return e;
    if (need & 0x20)
        if (int e = put(l2 ? XLAT_PS_PATTERN_LEVEL2 : XLAT_PS_PATTERN_LEVEL1)) return e;
    // The mask 0x70 joins three bits tested separately above: 0x10 for forms, 0x20 for patterns
    // and 0x40 for Type 3 fonts. Any one of them brings in the inline image procset, and it is
    // written once however many are set.
    if (need & 0x70) {
        if (int e = put(XLAT_PS_INLINE_IMAGES)) return e;
        // One DCT filter among the three image kinds is enough. The flag set here is read later by
        // xlatWriteSetup and xlatWritePageDocument, which write setdct, so the prolog must be
        // written before that test is made.
        if (job->filterColour == SN_DCTEncode || job->filterGray == SN_DCTEncode || job->filterMono == SN_DCTEncode) {
            if (int e = put(XLAT_PS_JPEG_PASSTHROUGH)) return e;
            job->jpegPassthrough = 1;
        }
    }
    // The separation procsets and the custom and hifi colour procsets exclude each other: a
    // separated job never gets the latter, whatever its bits say.
    if (separated(dev)) {
        if (int e = put(XLAT_PS_SEPARATIONS)) return e;
        if (need & 0x200)
            if (int e = put(XLAT_PS_SEPARATIONS_TYPE3)) return e;
    } else {
        if (need & 0x80) {
            if (int e = put(XLAT_PS_CUSTOM_COLOUR)) return e;
            // The nested tests combine bits. With 0x88 the custom colour procset is followed by
            // its blend companion; with 0x180 it is followed by its image companion; 0x8 or 0x100
            // without 0x80 adds nothing in this block.
            if (need & 0x8)
                if (int e = put(l3 ? XLAT_PS_CUSTOM_COLOUR_BLEND_LEVEL3_EMULATION : XLAT_PS_CUSTOM_COLOUR_BLEND_EMULATION))
                    return e;
            if (need & 0x100)
                if (int e = put(l2 ? XLAT_PS_CUSTOM_COLOUR_IMAGE_LEVEL2 : XLAT_PS_CUSTOM_COLOUR_IMAGE_LEVEL1)) return e;
        }
        if (need & 0x1000)
            if (int e = put(XLAT_PS_HIFI_COLOUR)) return e;
        if (need & 0x2000)
            if (int e = put(XLAT_PS_HIFI_COLOUR_IMAGE_LEVEL2)) return e;
    }
    if (need & XLAT_PROCSET_TYPE1_FLEX)
        if (int e = put(XLAT_PS_TYPE1_FLEX)) return e;
    if (need & XLAT_PROCSET_CIDFONT)
        if (int e = put(XLAT_PS_CIDFONT)) return e;
    return 0;
}

// Reads the mode from the current graphics state at the moment of writing, not from a page record.
// With no current state it writes om0.
int writeOverprintMode(XlatDevice* dev, VmValue file) {
    const GsState* gs = gsCurrent(dev->ctx);
    const bool mode1 = gs && (gs->sp.paintFlags & PF_OPMODE);
    return text(dev, file, mode1 ? "om1\n" : "om0\n");
}

// Copies a temporary body file into the output, then deletes it.
int copyBody(XlatDevice* dev, VmValue file, const char* tag) {
    char name[512];
    // An open failure comes back as a code inside the value, so it is tested before the value is
    // used as a file. In that case nothing has been opened, and the temporary file is not deleted.
    const VmValue body = fsOpenFile(dev->ctx, xlatTempName(dev, name, tag), FM_READ, 0);
    if (vmIsCode(body)) return int(body);
    // The copy's result is kept while the file is closed, released and deleted, so a failed copy
    // cleans up as a good one does. Since the body is gone afterwards, a page can be copied out
    // only once.
    const int err = fileCopyToFile(dev->ctx, vmFileOf(body), file);
    fileClose(dev->ctx, vmFileOf(body), 0);
    objRelease(dev->ctx, body);
    xlatTempDelete(dev, tag);
    return err;
}

// The index counts from zero within the output, not from the job's page numbers: the first page is
// "pg0" even if the job starts at page 3. An EPS sub-file has a single body and ignores the index.
void bodyTag(const XlatDevice* dev, int32_t index, char tag[32]) {
    if (dev->epsSubFile) std::snprintf(tag, 32, "ep");
    else std::snprintf(tag, 32, "pg%d", index);
}

// Yields null for an index outside the recorded plates, and callers then fall back to the plain
// page number or an empty plate name.
const XlatPlate* plateAt(const XlatJob* job, int32_t k) {
    return k >= 0 && k < job->plateRecords ? &job->plates[k] : nullptr;
}

}  // namespace

// Formats into the device's shared scratch buffer, limited to 256 bytes with the terminator.
// Longer text is cut at the end and loses its newline, so strings of unknown length need a
// precision: a title cut to 200 makes a line of 210 characters. Since the next call overwrites the
// buffer, scratch must not be passed as an argument.
int xlatWritef(XlatDevice* dev, VmValue file, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(dev->scratch, 256, format, ap);
    va_end(ap);
    return text(dev, file, dev->scratch);
}

// Writes from the first line to the middle of the set-up section. It leaves Transdict open and the
// set-up unfinished: the caller adds the page size, EndSetup and, at the very end, the matching
// "end". The box is used only when neither a declared box nor pageBBox takes precedence.
int xlatWriteHeader(XlatDevice* dev, VmValue file, int32_t pages, const float box[4]) {
    XlatJob* job = dev->job;
    if (int e = event(dev, file, 0, 0)) return e;
    if (int e = event(dev, file, 1, 0)) return e;
    if (int e = xlatWritef(dev, file, "%%!PS-Adobe-3.0%s\n", epsHeader(dev) ? " EPSF-3.0" : "")) return e;
    if (comments(dev)) {
        if (int e = writeCommonComments(dev, file, 0)) return e;
        float b[4];
        if (xlatDscBoundingBox(dev, b)) {
            if (int e = xlatWritef(dev, file, "%%%%BoundingBox: %d %d %d %d\n", floorOf(b[0]), floorOf(b[1]), ceilOf(b[2]),
                                   ceilOf(b[3])))
                return e;
            // The call overwrites b only if the job declared a precise box. Without one no
            // HiResBoundingBox line is written on this branch, so the rounded box is not passed
            // off as exact.
            if (xlatDscHiResBoundingBox(dev, b))
                if (int e = xlatWritef(dev, file, "%%%%HiResBoundingBox: %f %f %f %f\n", b[0], b[1], b[2], b[3])) return e;
        } else if (job->pageBBox) {
            if (int e = xlatWritef(dev, file, "%%%%BoundingBox: 0 0 %d %d\n", ceilOf(job->docWidth), ceilOf(job->docHeight)))
                return e;
            if (int e = xlatWritef(dev, file, "%%%%HiResBoundingBox: 0.000000 0.000000 %f %f\n", double(job->docWidth),
                                   double(job->docHeight)))
                return e;
        } else {
            if (int e = xlatWritef(dev, file, "%%%%BoundingBox: %d %d %d %d \n", floorOf(box[0]), floorOf(box[1]),
                                   ceilOf(box[2]), ceilOf(box[3])))
                return e;
            if (int e = xlatWritef(dev, file, "%%%%HiResBoundingBox: %f %f %f %f\n", box[0], box[1], box[2], box[3]))
                return e;
        }
        if (!epsHeader(dev))
            if (int e = xlatWritef(dev, file, "%%%%Pages: %d\n%%%%PageOrder: Ascend\n", pages)) return e;
        if (!separated(dev)) {
            if (job->documentColourCount > 0)
                if (int e = xlatWriteDocumentColours(dev, file)) return e;
            // One counter is handed to both custom colour writers in turn, so they must stay in
            // this order and share the variable.
            int32_t lines = 0;
            if (int e = xlatWriteSpotCustomColours(dev, file, 0, &lines)) return e;
            if (int e = xlatWriteDefinedCustomColours(dev, file, &lines)) return e;
            // Each of four bits adds one name, from 0x10 for cyan to 0x80 for black. A mask of
            // 0x90 gives " Cyan Black", and zero leaves the comment with an empty list.
            const uint32_t m = job->processColours;
            if (int e = xlatWritef(dev, file, "%%%%DocumentProcessColors:%s%s%s%s\n", (m & 0x10) ? " Cyan" : "",
                                   (m & 0x20) ? " Magenta" : "", (m & 0x40) ? " Yellow" : "", (m & 0x80) ? " Black" : ""))
                return e;
            if (int e = xlatWriteIccProfiles(dev, file)) return e;
        }
        if (int e = text(dev, file, "%%EndComments\n")) return e;
    }
    // For protected input this procset goes out ahead of BeginProlog, and so before the basic
    // procset that opens writeProcsets.
    if (job->protectedInput) {
        if (int e = xlatWriteProcset(dev, file, XLAT_PS_ENCRYPTEDPDF)) return e;
        if (comments(dev))
            if (int e = text(dev, file, "%%BeginProlog\n")) return e;
    } else if (comments(dev)) {
        if (int e = text(dev, file, "%%BeginProlog\n")) return e;
    }
    if (int e = writeProcsets(dev, file, 0)) return e;
    if (comments(dev))
        if (int e = text(dev, file, "%%EndProlog\n%%BeginSetup\n")) return e;
    if (int e = event(dev, file, 2, 0)) return e;
    // From here on names are defined in Transdict, which the procsets above must have created. The
    // definitions below stay open for the page bodies until the trailer writes "end".
    if (int e = text(dev, file, "Transdict begin\n")) return e;
    if (job->procsets & XLAT_PROCSET_CIDFONT)
        if (int e = text(dev, file, "DefineIdentity-H\n")) return e;
    if (job->procsets & 0x2)
        if (int e = xlatWriteTransfonts(dev, file, 1)) return e;
    if (!separated(dev))
        if (int e = xlatWriteTransiccspaces(dev, file)) return e;
    if (!separated(dev))
        if (int e = xlatWriteTransspots(dev, file)) return e;
    if (!separated(dev))
        if (int e = xlatWriteTranshifis(dev, file)) return e;
    // Color spaces that were recorded but never used do not count. The table is written if at
    // least one was used or if the job has default spaces.
    bool spaces = false;
    for (int32_t k = 0; k < job->spaceCount; ++k) spaces = spaces || job->spaces[k].used;
    if ((spaces || job->hasDefaultSpaces) && !separated(dev))
        if (int e = xlatWriteTransspaces(dev, file, 1)) return e;
    if (!separated(dev))
        if (int e = xlatWriteTranstones(dev, file)) return e;
    if (!separated(dev))
        if (int e = xlatWriteTranstransfers(dev, file)) return e;
    if (int e = xlatWriteTransforms(dev, file)) return e;
    // Mind the last argument of these writers. Patterns and images take 0 in the document set-up
    // and 1 in a page's own section, while xlatWriteTransspaces takes 1 in the set-up and 0 in a
    // page.
    if (job->patternCount > 0)
        if (int e = xlatWriteTranspatterns(dev, file, 0)) return e;
    if (!separated(dev) && xlatHasReusableImages(job))
        if (int e = xlatWriteTransimages(dev, file, 0)) return e;
    if (separated(dev))
        if (int e = xlatWriteTransscreens(dev, file)) return e;
    return 0;
}

// Writes the complete document in one pass once all pages are translated. The page records, union
// box and usage flags must be final, because the header is derived from them and is not revisited.
int xlatWriteSetup(XlatDevice* dev, VmValue file) {
    XlatJob* job = dev->job;
    float box[4];
    // A PDF whose box is to be preserved gets the largest page size from the origin; other input
    // gets the union of the marks.
    if (job->inputIsPdf && job->preserveBBox) {
        box[0] = box[1] = 0;
        box[2] = job->largest[0];
        box[3] = job->largest[1];
    } else {
        for (int k = 0; k < 4; ++k) box[k] = float(job->unionBox[k]);
    }
    if (int e = xlatWriteHeader(dev, file, job->nextPage - job->firstPage, box)) return e;
    if (!epsHeader(dev)) {
        if (int e = writePageSize(dev, file, job->docWidth, job->docHeight, job->docOrientation)) return e;
        if (int e = writeOverprintMode(dev, file)) return e;
    }
    // The flag is set inside xlatWriteHeader, by writeProcsets, so this test cannot move above
    // that call.
    if (job->jpegPassthrough)
        if (int e = text(dev, file, "setdct\n")) return e;
    if (int e = event(dev, file, 3, 0)) return e;
    if (comments(dev))
        if (int e = text(dev, file, "%%EndSetup\n")) return e;
    // Two counters run together: p is the job's page number and i the record index. With firstPage
    // 3 and nextPage 6, pages 3, 4 and 5 use records 0, 1 and 2. A missing record stops the job
    // with a rangecheck rather than reading past the table.
    for (int32_t p = job->firstPage, i = 0; p < job->nextPage; ++p, ++i) {
        if (i >= job->pageRecords) return E_rangecheck;
        if (int e = xlatWritePage(dev, file, p, i, &job->pages[i])) return e;
    }
    if (comments(dev))
        if (int e = text(dev, file, "%%Trailer\n")) return e;
    if (int e = text(dev, file, "end\n")) return e;
    if (comments(dev))
        if (int e = text(dev, file, "%%EOF\n")) return e;
    return event(dev, file, 7, 0);
}

// Writes one page section for the whole-document and per-page forms. The page number serves labels
// and events, while the index selects the fonts and the temporary body; in the per-page form the
// index is 0 whatever the page is.
int xlatWritePage(XlatDevice* dev, VmValue file, int32_t page, int32_t index, const XlatPageRecord* r) {
    XlatJob* job = dev->job;
    const bool perPage = job->outputMode == XLAT_MODE_PER_PAGE;
    const bool setupDone = !epsHeader(dev);
    if (setupDone) {
        // The ordinal counts from one within the output file: page 5 of a job starting at page 3
        // is the third, but in a file of its own it is the first.
        const int32_t ordinal = perPage ? 1 : page - job->firstPage + 1;
        if (comments(dev)) {
            // With separations each output page is a plate, so the label names the source page it
            // came from and several plates can carry the same label. If no plate record exists the
            // output page number stands.
            int32_t label = page;
            if (separated(dev)) {
                if (perPage) label = job->currentPage;
                else if (const XlatPlate* pl = plateAt(job, page - job->firstPage)) label = pl->page;
            }
            if (int e = xlatWritef(dev, file, "%%%%Page: %d %d\n", label, ordinal)) return e;
            if (separated(dev)) {
                // In the per-page form the ordinal is 1 for every file and would keep selecting
                // the first plate, so the name is taken from the job's current plate instead.
                const XlatPlate* pl = plateAt(job, ordinal - 1);
                const char* name = perPage ? job->plateName : pl ? pl->name : "";
                if (int e = xlatWritef(dev, file, "%%%%PlateColor: %s\n", name)) return e;
            }
            // A page box declared by the job wins over the extent of the marks.
            const int32_t* b = r->hasPageBox ? r->pageBox : r->marks;
            if (int e = xlatWritef(dev, file, "%%%%PageBoundingBox: %d %d %d %d\n", b[0], b[1], b[2], b[3])) return e;
            if (int e = text(dev, file, "%%BeginPageSetup\n")) return e;
        }
        if (int e = event(dev, file, 4, page - job->firstPage)) return e;
        // When every page has one size, the document set-up has already written it along with the
        // overprint mode, and the page repeats neither.
        if (!job->sameSize) {
            if (int e = writePageSize(dev, file, r->width, r->height, r->orientation)) return e;
            if (int e = writeOverprintMode(dev, file)) return e;
            job->lastSizedOrdinal = ordinal;
        }
    }
    // Fonts, patterns and images must be defined before the body that refers to them, so these
    // copies stand ahead of ps and copyBody.
    if (int e = xlatCopyPageFonts(dev, file, index)) return e;
    if (int e = xlatWriteTranspatterns(dev, file, 1)) return e;
    if (!separated(dev) && xlatHasReusableImages(job))
        if (int e = xlatWriteTransimages(dev, file, 1)) return e;
    if (int e = text(dev, file, "ps\n")) return e;
    if (int e = event(dev, file, 5, page - job->firstPage)) return e;
    if (comments(dev) && setupDone)
        if (int e = text(dev, file, "%%EndPageSetup\n")) return e;
    char tag[32];
    bodyTag(dev, index, tag);
    if (int e = copyBody(dev, file, tag)) return e;
    if (int e = event(dev, file, 6, page - job->firstPage)) return e;
    // An embedded EPS ends with the plain showpage operator, other output with the prolog's shpg.
    if (int e = text(dev, file, dev->epsSubFile ? "showpage\n" : "shpg\n")) return e;
    if (comments(dev))
        if (int e = text(dev, file, "%%PageTrailer\n")) return e;
    // Flushing here pushes out each finished page, and a write error that shows up only at the
    // flush becomes the result of the page.
    return fileFlushBuffer(dev->ctx, vmFileOf(file));
}

// Writes a complete document holding just the page last translated. nextPage must already have
// moved past that page, since nextPage - 1 is taken as its number.
int xlatWritePageDocument(XlatDevice* dev, VmValue file) {
    XlatJob* job = dev->job;
    // The record is built on the spot from the current document size and marks. It starts zeroed,
    // so hasPageBox stays 0 unless the job declared a page box.
    XlatPageRecord r{};
    r.width = job->docWidth;
    r.height = job->docHeight;
    r.orientation = job->docOrientation;
    xlatMarksToDefault(dev, r.marks);
    float pb[4];
    if (xlatDscPageBoundingBox(dev, pb)) {
        r.hasPageBox = 1;
        r.pageBox[0] = floorOf(pb[0]);
        r.pageBox[1] = floorOf(pb[1]);
        r.pageBox[2] = ceilOf(pb[2]);
        r.pageBox[3] = ceilOf(pb[3]);
    }
    float box[4];
    if (job->inputIsPdf && job->preserveBBox) {
        box[0] = box[1] = 0;
        box[2] = r.width;
        box[3] = r.height;
    } else {
        for (int k = 0; k < 4; ++k) box[k] = float(r.marks[k]);
    }
    if (int e = xlatWriteHeader(dev, file, 1, box)) return e;
    if (!epsHeader(dev)) {
        if (int e = writePageSize(dev, file, job->docWidth, job->docHeight, job->docOrientation)) return e;
        if (int e = writeOverprintMode(dev, file)) return e;
    }
    if (job->jpegPassthrough)
        if (int e = text(dev, file, "setdct\n")) return e;
    if (comments(dev))
        if (int e = text(dev, file, "%%EndSetup\n")) return e;
    // Index 0 is passed because each file has one page, so the body is looked for under "pg0"
    // every time. It was deleted after the previous copy, which leaves the name free for the next
    // page.
    if (int e = xlatWritePage(dev, file, job->nextPage - 1, 0, &r)) return e;
    if (comments(dev))
        if (int e = text(dev, file, "%%Trailer\n")) return e;
    if (int e = text(dev, file, "end\n")) return e;
    if (comments(dev))
        if (int e = text(dev, file, "%%EOF\n")) return e;
    return 0;
}

// Starts a streamed document. Boxes, page count and custom colours are not known yet, so they are
// announced as (atend) and xlatWriteTrailer must supply them. Pages follow through
// xlatWriteStreamPage.
int xlatWriteStreamHeader(XlatDevice* dev, VmValue file) {
    XlatJob* job = dev->job;
    if (job->reusableImages && !(job->options & XLAT_OPT_LEVEL3)) return E_configurationerror;
    if (int e = event(dev, file, 0, 0)) return e;
    if (int e = event(dev, file, 1, 0)) return e;
    if (int e = xlatWritef(dev, file, "%%!PS-Adobe-3.0%s\n", epsHeader(dev) ? " EPSF-3.0" : "")) return e;
    if (comments(dev)) {
        if (int e = writeCommonComments(dev, file, 1)) return e;
        if (int e = text(dev, file, "%%BoundingBox: (atend)\n%%HiResBoundingBox: (atend)\n")) return e;
        if (!epsHeader(dev))
            if (int e = text(dev, file, "%%Pages: (atend)\n%%PageOrder: Ascend\n")) return e;
        if (int e = text(dev, file, "%%DocumentCustomColors: (atend)\n%%EndComments\n%%BeginProlog\n")) return e;
    }
    if (int e = writeProcsets(dev, file, 1)) return e;
    if (comments(dev))
        if (int e = text(dev, file, "%%EndProlog\n%%BeginSetup\n")) return e;
    if (int e = event(dev, file, 2, 0)) return e;
    // DefineIdentity-H needs no test here: a streamed prolog carries the CID font procset in every
    // case.
    if (int e = text(dev, file, "Transdict begin\nDefineIdentity-H\n")) return e;
    if (int e = xlatWriteTransfonts(dev, file, 1)) return e;
    if (int e = xlatWriteTransspaces(dev, file, 1)) return e;
    if (int e = xlatWriteTranspatterns(dev, file, 0)) return e;
    // The separations device has no reusable images, and its writer refuses them.
    if (!separated(dev))
        if (int e = xlatWriteTransimages(dev, file, 0)) return e;
    if (int e = event(dev, file, 3, 0)) return e;
    if (comments(dev))
        if (int e = text(dev, file, "%%EndSetup\n")) return e;
    return 0;
}

// Writes the latest page and must be called once per page, after nextPage has advanced. With
// firstPage 3 and nextPage 5, n is 2 and record 1 is used.
int xlatWriteStreamPage(XlatDevice* dev, VmValue file) {
    XlatJob* job = dev->job;
    const int32_t n = job->nextPage - job->firstPage;
    if (n < 1 || n > job->pageRecords) return E_rangecheck;
    const XlatPageRecord* r = &job->pages[n - 1];
    if (comments(dev)) {
        int32_t label = job->nextPage - 1;
        if (separated(dev))
            if (const XlatPlate* pl = plateAt(job, n - 1)) label = pl->page;
        if (int e = xlatWritef(dev, file, "%%%%Page: %d %d\n%%%%BeginPageSetup\n", label, n)) return e;
    }
    if (int e = event(dev, file, 4, n - 1)) return e;
    if (comments(dev)) {
        // The declared page box is preferred, with the marks as fallback. Both lines below are
        // derived from the same four values.
        float b[4];
        if (!xlatDscPageBoundingBox(dev, b))
            for (int k = 0; k < 4; ++k) b[k] = float(r->marks[k]);
        if (int e = xlatWritef(dev, file, "%%%%PageBoundingBox: %d %d %d %d \n", floorOf(b[0]), floorOf(b[1]), ceilOf(b[2]),
                               ceilOf(b[3])))
            return e;
        if (int e = xlatWritef(dev, file, "%%%%HiResBoundingBox: %f %f %f %f\n", b[0], b[1], b[2], b[3])) return e;
        if (separated(dev)) {
            const XlatPlate* pl = plateAt(job, n - 1);
            if (int e = xlatWritef(dev, file, "%%%%PlateColor: %s\n", pl ? pl->name : "")) return e;
        }
    }
    if (int e = xlatCopyPageFonts(dev, file, n - 1)) return e;
    // A streamed page defines the spots it uses in its own set-up.
    if (!separated(dev) && job->outputMode == XLAT_MODE_STREAMED)
        if (int e = xlatWriteTransiccspaces(dev, file)) return e;
    if (!separated(dev) && job->outputMode == XLAT_MODE_STREAMED)
        if (int e = xlatWriteTransspots(dev, file)) return e;
    if (!separated(dev) && job->outputMode == XLAT_MODE_STREAMED)
        if (int e = xlatWriteTranshifis(dev, file)) return e;
    // Definitions that the whole-document form gathers in its set-up are repeated per page here,
    // because later pages may bring in resources the stream header could not list.
    if (!separated(dev))
        if (int e = xlatWriteTransspaces(dev, file, 0)) return e;
    if (!separated(dev))
        if (int e = xlatWriteTranstones(dev, file)) return e;
    if (!separated(dev))
        if (int e = xlatWriteTranstransfers(dev, file)) return e;
    if (int e = xlatWriteTransforms(dev, file)) return e;
    if (int e = xlatWriteTranspatterns(dev, file, 1)) return e;
    if (!separated(dev) && xlatHasReusableImages(job))
        if (int e = xlatWriteTransimages(dev, file, 1)) return e;
    if (separated(dev))
        if (int e = xlatWriteTransscreens(dev, file)) return e;
    if (!epsHeader(dev)) {
        // The size is written for the first page and then only on a change of width, height or
        // orientation. For 612 by 792, the same again, then 792 by 612, it appears on pages 1 and
        // 3. The overprint mode is written for every page.
        const XlatPageRecord* prev = n > 1 ? &job->pages[n - 2] : nullptr;
        if (!prev || prev->width != r->width || prev->height != r->height || prev->orientation != r->orientation) {
            if (int e = writePageSize(dev, file, r->width, r->height, r->orientation)) return e;
            job->lastSizedOrdinal = n;
        }
        if (int e = writeOverprintMode(dev, file)) return e;
    }
    if (int e = event(dev, file, 5, n - 1)) return e;
    if (comments(dev))
        if (int e = text(dev, file, "%%EndPageSetup\n")) return e;
    if (int e = text(dev, file, "ps\n")) return e;
    char tag[32];
    bodyTag(dev, n - 1, tag);
    if (int e = copyBody(dev, file, tag)) return e;
    if (int e = event(dev, file, 6, n - 1)) return e;
    if (int e = text(dev, file, dev->epsSubFile ? "showpage\n" : "shpg\n")) return e;
    if (comments(dev))
        if (int e = text(dev, file, "%%PageTrailer\n")) return e;
    return fileFlushBuffer(dev->ctx, vmFileOf(file));
}

// Ends a streamed document and resolves what its header deferred. It must run after the last page,
// when the page count, union box and colours are final.
int xlatWriteTrailer(XlatDevice* dev, VmValue file) {
    XlatJob* job = dev->job;
    if (comments(dev))
        if (int e = text(dev, file, "%%Trailer\n")) return e;
    if (int e = text(dev, file, "end\n")) return e;
    if (comments(dev)) {
        if (int e = xlatWritef(dev, file, "%%%%Pages: %d\n", job->nextPage - job->firstPage)) return e;
        float b[4];
        // The rounded box falls back to the union of the marks, and the precise box below falls
        // back to this one, so b has to be filled first.
        if (!xlatDscBoundingBox(dev, b))
            for (int k = 0; k < 4; ++k) b[k] = float(job->unionBox[k]);
        if (int e = xlatWritef(dev, file, "%%%%BoundingBox: %d %d %d %d\n", floorOf(b[0]), floorOf(b[1]), ceilOf(b[2]),
                               ceilOf(b[3])))
            return e;
        float h[4];
        if (!xlatDscHiResBoundingBox(dev, h))
            for (int k = 0; k < 4; ++k) h[k] = b[k];
        if (int e = xlatWritef(dev, file, "%%%%HiResBoundingBox: %f %f %f %f\n", h[0], h[1], h[2], h[3])) return e;
        // The header deferred the custom colours here: an empty list still resolves it.
        if (int e = separated(dev) ? text(dev, file, "%%DocumentCustomColors:\n") : xlatWriteDocumentColours(dev, file))
            return e;
        if (!separated(dev)) {
            // The fourth argument is 1 here where the header passes 0, marking the list as the
            // trailer's.
            int32_t lines = 0;
            if (int e = xlatWriteSpotCustomColours(dev, file, 1, &lines)) return e;
            const uint32_t m = job->processColours;
            if (int e = xlatWritef(dev, file, "%%%%DocumentProcessColors:%s%s%s%s\n", (m & 0x10) ? " Cyan" : "",
                                   (m & 0x20) ? " Magenta" : "", (m & 0x40) ? " Yellow" : "", (m & 0x80) ? " Black" : ""))
                return e;
        }
        if (int e = text(dev, file, "%%EOF\n")) return e;
    }
    return event(dev, file, 7, 0);
}
