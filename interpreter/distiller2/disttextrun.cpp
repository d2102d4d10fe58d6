// Text runs: the pending run is joined with the current one into one string
// or one TJ array, or the current one is written and the pending one placed
// with Td, TD, T* or a new Tm. Positions are in the text space in force.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "disttextrun.h"
#include "distprivate.h"
#include "graphics.h"

namespace {

double roundAway(double v) { return std::round(v); }

double tenTo(int n) {
    double r = 1;
    for (int k = 0; k < n; ++k) r *= 10;
    return r;
}

// A run holds its glyphs either as bytes or as entries; bytes win if both are set, and a run with
// neither counts as empty.
int32_t glyphCount(const DistRun& r) { return r.bytes ? r.length : r.entries ? r.entryCount : 0; }
bool hasContent(const DistRun& r) { return glyphCount(r) > 0; }

// The code of glyph i as shown (codes, bytes or the entry's input code).
int32_t codeAt(const DistRun& r, int32_t i) {
    if (r.bytes) return r.codes ? r.codes[i] : r.bytes[i];
    return r.entries[i].inputCode;
}
// Follows the PDF rule for Tw, which applies to the single-byte code 32 only. A two-byte code of
// value 32 is therefore no space here, even when it equals the run's spaceCode.
bool isSpace(const DistRun& r, int32_t i) {
    if (r.bytes) return r.bytes[i] == 32;
    return r.entries[i].inputCode == 32 && r.entries[i].inputLength == 1;
}
bool codeOccurs(const DistRun& r, int32_t code) {
    for (int32_t i = 0; i < glyphCount(r); ++i)
        if (codeAt(r, i) == code) return true;
    return false;
}

double kernScale(const DistContent* c) { return tenTo(c->job->kernDecimals); }
// Half a unit of the last digit written, 0.5 for no decimals and 0.05 for one: a smaller
// adjustment would be written as zero.
double kernThreshold(const DistContent* c) { return 0.5 / tenTo(c->job->kernDecimals); }

bool fills(int mode) { return mode == 0 || mode == 2 || mode == 4 || mode == 6; }
bool strokes(int mode) { return mode == 1 || mode == 2 || mode == 5 || mode == 6; }

bool vertical(DistContent* c, int32_t font) {
    const DistFont* f = distRunFont(c, font);
    return f && (f->captureFlags & DIST_FONT_VERTICAL);
}

// The factor from width units to text space, so that a width of 500 becomes 0.5 with the default
// of 0.001.
double widthScale(DistContent* c, int32_t font) {
    const DistFont* f = distRunFont(c, font);
    return f && f->glyphScale != 0 ? double(f->glyphScale) : 0.001;
}

// The width of glyph i in width units (-1 for a glyph entry without node).
double glyphWidth(VmContext* ctx, DistContent* c, const DistRun& r, int32_t i) {
    DistFont* f = distRunFont(c, r.font);
    if (!f) return 0;
    if (r.bytes) {
        // A Type 3 width is the procedure's, in glyph space, as the font's Widths give it.
        const int32_t rounded = distSimpleGlyphWidth(ctx, c, f, r.bytes[i]);
        if (f->fontType == 3 && f->encodingBlock && f->encodingBlock->used[r.bytes[i]])
            return double(f->encodingBlock->advanceX[r.bytes[i]]);
        return double(rounded);
    }
    const DistGlyphNode* n = distFontFindGlyph(c, distPickFontRecord(c, f), r.entries[i].glyphKey, 0, 1);
    return n ? double(n->advance) : -1;
}

// Hands the buffers over by plain copy. The target must have been released before, or its buffers
// leak, and the source is cleared so that each buffer keeps one owner. Font and space code become
// -1 because 0 is a valid value for both.
void moveRun(DistRun* to, DistRun* from) {
    *to = *from;
    std::memset(from, 0, sizeof *from);
    from->font = -1;
    from->spaceCode = -1;
}

// The colours are passed as pointers into R, so a later copy into currentFill or currentStroke is
// seen through the content at once. distFreeTextRuns has to clear these pointers for the same
// reason.
void syncContentRun(DistContent* c, DistTextRuns* R) {
    c->runFont = R->current.font;
    c->runRenderMode = R->current.renderMode;
    c->runFill = &R->currentFill;
    c->runStroke = &R->currentStroke;
}

int writeBytesOrEntries(VmContext* ctx, DistContent* c, const DistRun& r, int32_t first, int32_t count,
                        const char* op) {
    if (r.bytes) {
        if (int e = distWriteString(ctx, c, c->file, r.bytes + first, size_t(count))) return e;
        return op ? distWriteContentString(ctx, c, op) : 0;
    }
    return distWriteEntryString(ctx, c, r.entries + first, count, op);
}

// A copy of n bytes (NUL-terminated) and of their codes.
int copyBytes(VmContext* ctx, const uint8_t* bytes, const int32_t* codes, int32_t n, uint8_t** outBytes,
              int32_t** outCodes) {
    *outBytes = static_cast<uint8_t*>(memAlloc(ctx, size_t(n) + 1));
    if (!*outBytes) return E_VMerror;
    std::memcpy(*outBytes, bytes, size_t(n));
    (*outBytes)[n] = 0;
    *outCodes = nullptr;
    if (codes) {
        *outCodes = static_cast<int32_t*>(memAlloc(ctx, sizeof(int32_t) * size_t(n > 0 ? n : 1)));
        if (!*outCodes) {
            memFree(ctx, *outBytes);
            *outBytes = nullptr;
            return E_VMerror;
        }
        std::memcpy(*outCodes, codes, sizeof(int32_t) * size_t(n));
    }
    return 0;
}

int copyEntries(VmContext* ctx, const DistGlyphEntry* entries, int32_t n, DistGlyphEntry** out) {
    *out = static_cast<DistGlyphEntry*>(memAlloc(ctx, sizeof(DistGlyphEntry) * size_t(n > 0 ? n : 1)));
    if (!*out) return E_VMerror;
    distCopyGlyphEntries(entries, *out, n);
    return 0;
}

// Makes every buffer of a run its own.
int ownRun(VmContext* ctx, DistRun* r) {
    if (r->bytes && !r->ownBytes) {
        uint8_t* b;
        int32_t* k;
        if (int e = copyBytes(ctx, r->bytes, r->codes, r->length, &b, &k)) return e;
        r->bytes = b;
        r->codes = k;
        r->ownBytes = 1;
    }
    if (r->entries && !r->ownEntries) {
        DistGlyphEntry* e2;
        if (int e = copyEntries(ctx, r->entries, r->entryCount, &e2)) return e;
        r->entries = e2;
        r->ownEntries = 1;
    }
    if (r->disp && !r->ownDisp) {
        // Displacements are x, y pairs, hence two floats for each glyph.
        const int32_t n = glyphCount(*r);
        auto* d = static_cast<float*>(memAlloc(ctx, sizeof(float) * 2 * size_t(n > 0 ? n : 1)));
        if (!d) return E_VMerror;
        std::memcpy(d, r->disp, sizeof(float) * 2 * size_t(n));
        r->disp = d;
        r->ownDisp = 1;
    }
    return 0;
}

void freeTj(VmContext* ctx, DistTextRuns* R) {
    for (int32_t i = 0; i < R->tjCount; ++i) {
        memFree(ctx, R->tj[i].bytes);
        memFree(ctx, R->tj[i].codes);
        if (R->tj[i].entries) distFreeGlyphEntries(ctx, R->tj[i].entries, R->tj[i].entryCount);
    }
    R->tjCount = 0;
    R->tjOn = 0;
}

// The current run moves into a new TJ segment (its buffers taken over, borrowed ones copied).
int appendTjSegment(VmContext* ctx, DistTextRuns* R, int32_t kern) {
    if (R->tjCount == R->tjCapacity) {
        const int32_t grown = R->tjCapacity ? R->tjCapacity * 2 : 8;
        auto* more = static_cast<DistTjSegment*>(memAlloc(ctx, sizeof(DistTjSegment) * size_t(grown)));
        if (!more) return E_VMerror;
        // Only the segment records move; the glyph buffers they point to stay where they are, so
        // the old array is freed without them.
        if (R->tjCount) std::memcpy(more, R->tj, sizeof(DistTjSegment) * size_t(R->tjCount));
        memFree(ctx, R->tj);
        R->tj = more;
        R->tjCapacity = grown;
    }
    DistRun& r = R->current;
    // Done before the segment is counted: if a copy fails, tjCount does not include a half-filled
    // segment that freeTj would walk into.
    if (int e = ownRun(ctx, &r)) return e;
    DistTjSegment& s = R->tj[R->tjCount++];
    s = DistTjSegment{};
    s.bytes = r.bytes;
    s.codes = r.codes;
    s.length = r.length;
    s.entries = r.entries;
    s.entryCount = r.entryCount;
    s.extraX = r.extra[0];
    s.spaceExtraX = r.spaceExtra[0];
    s.spaceCode = r.spaceCode;
    // The kern after the segment's last glyph, in thousandths times 10^kernDecimals;
    // writeTjSegments divides the scale out again.
    s.kern = kern;
    if (r.disp) memFree(ctx, r.disp);
    // The segment now owns these buffers. Leaving the pointers in the run would free them twice at
    // its next release.
    r.bytes = nullptr;
    r.codes = nullptr;
    r.entries = nullptr;
    r.disp = nullptr;
    r.length = r.entryCount = 0;
    return 0;
}

// The accumulated segments as one string or one TJ array.
int writeTjSegments(VmContext* ctx, DistContent* c) {
    DistTextRuns* R = c->textRuns;
    const double s = kernScale(c), threshold = kernThreshold(c);
    int32_t total = 0;
    bool entries = false;
    for (int32_t i = 0; i < R->tjCount; ++i) {
        total += R->tj[i].bytes ? R->tj[i].length : R->tj[i].entryCount;
        if (R->tj[i].entries) entries = true;
    }
    DistRun all{};
    all.spaceCode = -1;
    auto* adjust = static_cast<double*>(memAlloc(ctx, sizeof(double) * size_t(total > 0 ? total : 1)));
    if (entries) all.entries = static_cast<DistGlyphEntry*>(memAlloc(ctx, sizeof(DistGlyphEntry) * size_t(total > 0 ? total : 1)));
    else all.bytes = static_cast<uint8_t*>(memAlloc(ctx, size_t(total) + 1));
    int e = 0;
    if (!adjust || (entries ? !all.entries : !all.bytes)) e = E_VMerror;
    int32_t at = 0;
    bool any = false;
    for (int32_t i = 0; !e && i < R->tjCount; ++i) {
        const DistTjSegment& g = R->tj[i];
        // The character and space extras are folded into the adjustments because segments may
        // differ in them, while one TJ array has a single Tc and Tw.
        const double tc = roundAway(double(g.extraX) * 1000), tw = roundAway(double(g.spaceExtraX) * 1000);
        const int32_t n = g.bytes ? g.length : g.entryCount;
        for (int32_t k = 0; k < n; ++k) {
            const int32_t code = g.bytes ? (g.codes ? g.codes[k] : g.bytes[k]) : g.entries[k].inputCode;
            double a = code == g.spaceCode ? tc + tw : tc;
            // With no kern decimals, an extraX of 0.05 and a kern of -100 give 50 + 100 = 150 for
            // the last glyph. It is written as -150, since a negative number in a TJ array moves
            // the pen forward.
            if (k == n - 1) a += -double(g.kern) / s;
            if (std::fabs(a) < threshold) a = 0;
            if (a != 0) any = true;
            adjust[at] = a;
            if (entries) {
                if (g.entries) all.entries[at] = g.entries[k];
                else distClearGlyphEntry(&all.entries[at]);
            } else {
                all.bytes[at] = g.bytes ? g.bytes[k] : 0;
            }
            ++at;
        }
    }
    if (entries) all.entryCount = at;
    else all.length = at;
    // Both spacings are set to 0, as the adjustments already contain them and the reader would
    // otherwise add them a second time.
    if (!e) e = distWriteCharSpacing(ctx, c, 0);
    if (!e) e = distWriteWordSpacing(ctx, c, 0);
    if (!e && !any) {
        e = writeBytesOrEntries(ctx, c, all, 0, at, "Tj\n");
    } else if (!e) {
        e = distWriteContentString(ctx, c, "[");
        int32_t start = 0;
        for (int32_t k = 0; !e && k < at; ++k) {
            // Glyphs gather in one string until an adjustment follows; the last glyph always
            // closes the string so that no tail is lost.
            if (adjust[k] == 0 && k != at - 1) continue;
            e = writeBytesOrEntries(ctx, c, all, start, k + 1 - start, nullptr);
            if (!e && adjust[k] != 0) e = distWriteKern(ctx, c, -adjust[k]);
            start = k + 1;
        }
        if (!e) e = distWriteContentString(ctx, c, "]TJ\n");
    }
    memFree(ctx, adjust);
    memFree(ctx, all.bytes);
    memFree(ctx, all.entries);  // the entries' values belong to the segments
    // all.entries held shallow copies of the segments' entries, so the segments may be freed only
    // after the string is written.
    freeTj(ctx, R);
    R->previousEndX = R->runEndX;
    R->penX = R->runEndX;
    return e;
}

// Tells whether Tc and Tw are unable to express the run. They cover horizontal extras with code 32
// as the space; displacements, a vertical extra, or another space code that really occurs in the
// run need explicit moves. A space code of 65 in a run without any 65 needs none.
bool needsPositioned(const DistRun& r) {
    if (!hasContent(r)) return false;
    if (r.disp || r.extra[1] != 0) return true;
    return (r.spaceExtra[1] != 0 || (r.spaceCode != -1 && r.spaceCode != 32)) && r.spaceCode != -1 &&
           codeOccurs(r, r.spaceCode);
}

// The run's glyphs at explicit positions, with per-glyph adjustments or with a Td a chunk.
int writePositioned(VmContext* ctx, DistContent* c) {
    DistTextRuns* R = c->textRuns;
    DistRun& r = R->current;
    const int32_t n = glyphCount(r);
    const double scale = widthScale(c, r.font);
    const bool vert = vertical(c, r.font);
    const double threshold = kernThreshold(c);
    // The due line step has to be taken by itself here, because the ' operator shows one plain
    // string and cannot open an array or a sequence of moves.
    if (c->nextLineDue) {
        if (int e = distWriteContentString(ctx, c, "T*\n")) return e;
        c->nextLineDue = 0;
    }
    auto w = [&](int32_t i) { return glyphWidth(ctx, c, r, i) * scale; };
    if (r.disp) {
        // An array can only shift glyphs along the line, so vertical writing, any y displacement
        // or a backward step falls through to one Tj and Td for each glyph.
        bool tj = !vert;
        for (int32_t i = 0; tj && i < n; ++i)
            if (r.disp[2 * i + 1] != 0 || r.disp[2 * i] < 0) tj = false;
        if (int e = distWriteCharSpacing(ctx, c, r.extra[0])) return e;
        if (int e = distWriteWordSpacingIfUsed(ctx, c, &r, r.spaceExtra[0])) return e;
        if (tj) {
            if (int e = distWriteContentString(ctx, c, "[")) return e;
            int32_t start = 0;
            for (int32_t i = 0; i < n; ++i) {
                // The advance PDF gives the glyph: its width with the spacing in force.
                double pdf = w(i) + double(c->charSpacing) + (isSpace(r, i) ? double(c->wordSpacing) : 0);
                // The adjustment is what the wanted step has beyond the natural advance. A
                // displacement of 0.7 after a glyph 0.5 wide, with no spacing, gives -200, which
                // adds 0.2. The spacings are read from the content, not from the run, since a
                // change below the written precision leaves the older value in force.
                double a = -1000 * (double(r.disp[2 * i]) - pdf);
                if (std::fabs(a) < threshold) a = 0;
                if (a == 0 && i != n - 1) continue;
                // Nothing follows the last glyph, so its displacement is not written; the next run
                // is placed from runEndX.
                if (i == n - 1) a = 0;
                if (int e = writeBytesOrEntries(ctx, c, r, start, i + 1 - start, nullptr)) return e;
                if (a != 0)
                    if (int e = distWriteKern(ctx, c, a)) return e;
                start = i + 1;
            }
            return distWriteContentString(ctx, c, "]TJ\n");
        }
        for (int32_t i = 0; i < n; ++i) {
            if (int e = writeBytesOrEntries(ctx, c, r, i, 1, "Tj\n")) return e;
            // Each displacement is relative to the glyph just shown. This works because flushRun
            // has made the line start equal to the run start, and each Td carries the line start
            // on to the next glyph.
            if (i != n - 1)
                if (int e = distWriteTd(ctx, c, r.disp[2 * i], r.disp[2 * i + 1])) return e;
        }
        return 0;
    }
    // Compact means one TJ array. It needs purely horizontal extras and a positive advance for
    // each glyph; otherwise the run is cut into chunks joined by Td.
    bool compact = r.extra[1] == 0 && r.spaceExtra[1] == 0 && !vert;
    auto hasCode = [&](int32_t i) { return r.spaceCode != -1 && codeAt(r, i) == r.spaceCode; };
    for (int32_t i = 0; compact && i < n; ++i) {
        const double adv = w(i) + r.extra[0] + (hasCode(i) ? r.spaceExtra[0] : 0) -
                           (isSpace(r, i) ? double(c->wordSpacing) : 0);
        if (!(adv > 0)) compact = false;
    }
    if (int e = distWriteCharSpacing(ctx, c, r.extra[0])) return e;
    // A glyph after which the reader's pen is not where the run wants it: it carries the run's
    // space extra, or it is a code 32 that receives a Tw left in force by earlier text.
    auto special = [&](int32_t i) { return hasCode(i) || (isSpace(r, i) && c->wordSpacing != 0); };
    if (compact) {
        bool inner = false;
        for (int32_t i = 0; i + 1 < n; ++i)
            if (special(i)) inner = true;
        // If at most the last glyph is special, a plain Tj will do. The reader then does not see
        // the final extra but does apply its own Tw, so runEndX is corrected to where the pen
        // really stops.
        if (!inner) {
            if (int e = writeBytesOrEntries(ctx, c, r, 0, n, "Tj\n")) return e;
            if (n > 0 && hasCode(n - 1)) R->runEndX -= r.spaceExtra[0];
            if (n > 0 && isSpace(r, n - 1) && c->wordSpacing != 0) R->runEndX += c->wordSpacing;
            return 0;
        }
        if (int e = distWriteContentString(ctx, c, "[")) return e;
    }
    int32_t start = 0;
    for (int32_t i = 0; i < n; ++i) {
        // A vertical extra displaces the glyphs one by one, so each glyph becomes its own chunk.
        const bool ends = special(i) || r.extra[1] != 0 || i == n - 1;
        if (!ends) continue;
        if (int e = writeBytesOrEntries(ctx, c, r, start, i + 1 - start, compact ? nullptr : "Tj\n")) return e;
        if (compact) {
            if (special(i)) {
                // A space extra of 0.25 gives -250 and pushes the pen forward; a stale word
                // spacing of 0.1 gives 100 and pulls the pen back by what the reader added.
                const double a = hasCode(i) ? -1000.0 * r.spaceExtra[0] : 1000.0 * c->wordSpacing;
                if (int e = distWriteKern(ctx, c, a)) return e;
            }
        } else if (i != n - 1) {
            double x = 0;
            // The whole chunk's advance is summed, as Td ignores how far the strings shown since
            // the last line start have moved the pen.
            for (int32_t k = start; k <= i; ++k) x += w(k) + r.extra[0];
            double y = double(i + 1 - start) * r.extra[1];
            if (hasCode(i)) {
                x += r.spaceExtra[0];
                y += r.spaceExtra[1];
            }
            // Td moves from the line start, which each Td before has moved to the chunk's start.
            if (int e = distWriteTd(ctx, c, x, y)) return e;
        }
        start = i + 1;
    }
    if (compact) return distWriteContentString(ctx, c, "]TJ\n");
    return 0;
}

// Writes the current run (and the accumulation); with promote the pending run becomes current.
int flushRun(VmContext* ctx, DistContent* c, bool promote) {
    DistTextRuns* R = c->textRuns;
    if (!R) return 0;
    DistRun& r = R->current;
    int e = 0;
    const bool positioned = needsPositioned(r);
    bool written = false;
    if (R->tjOn) {
        // Positioned glyphs cannot join the array: the collected segments go out first and the
        // current run follows by itself. Otherwise the current run becomes the last segment, with
        // no kern after it.
        if (positioned) {
            e = writeTjSegments(ctx, c);
        } else {
            if (hasContent(r)) e = appendTjSegment(ctx, R, 0);
            if (!e) e = writeTjSegments(ctx, c);
            written = true;
        }
    }
    if (!e && !written && hasContent(r)) {
        if (R->current.font >= 0) syncContentRun(c, R);
        // A move to the run's start when the reader's position is elsewhere.
        if (!distSameAtPrecision(c, c->runStartX, R->penX) ||
            (r.disp && !distSameAtPrecision(c, c->runStartX, c->lineStartX))) {
            e = distWriteTd(ctx, c, double(c->runStartX) - c->lineStartX, 0);
            // distWriteTd has just moved lineStartX to the run start, and the pen stands there
            // too.
            R->penX = c->lineStartX;
        }
        if (!e) e = distWriteRenderMode(ctx, c);
        if (!e && positioned) {
            e = writePositioned(ctx, c);
        } else if (!e) {
            e = distWriteCharSpacing(ctx, c, r.extra[0]);
            // Reaching this with another space code means that the code does not occur in the run,
            // so its extra must not be put on the real spaces.
            if (!e && (r.spaceCode == 32 || r.spaceExtra[0] == 0))
                e = distWriteWordSpacingIfUsed(ctx, c, &r, r.spaceExtra[0]);
            // The ' operator takes the due line step and shows the string in one go, which is why
            // the mark is cleared only once it is written.
            if (!e) e = writeBytesOrEntries(ctx, c, r, 0, glyphCount(r), c->nextLineDue ? "'\n" : "Tj\n");
            if (!e) c->nextLineDue = 0;
        }
        R->penX = R->runEndX;
    }
    distReleaseRun(ctx, &R->current);
    if (promote) {
        // Must follow the release above, as moveRun overwrites the target without freeing it.
        moveRun(&R->current, &R->pending);
        distCopyColour(ctx, &R->pendingFill, &R->currentFill);
        distCopyColour(ctx, &R->pendingStroke, &R->currentStroke);
        syncContentRun(c, R);
    }
    return e;
}

// Places the pending run under its own matrix, whose origin becomes the new line start. The flush
// comes first, so that the old run is still written with the old font, matrix and precision, and
// it also turns the pending run into the current one; matrix and start stay in R's pending fields.
int placeRun(VmContext* ctx, DistContent* c, bool sameOrientation) {
    DistTextRuns* R = c->textRuns;
    if (int e = distFlushRun(ctx, c)) return e;
    if (int e = distSelectFont(ctx, c)) return e;
    double m = 0;
    for (float v : R->pendingMatrix) m = std::fmax(m, std::fabs(double(v)));
    // Rounding errors are magnified by the matrix, so larger elements get more digits. With an
    // element of 200, a step of 0.0001 amounts to 0.02, where 3 decimals would give 0.2.
    c->positionDecimals = m > 1000 ? 5 : m > 100 ? 4 : 3;
    if (sameOrientation) {
        float lx, ly, tx, ty;
        gsMatrixTransform(R->textMatrix, c->lineStartX, c->runStartY, &lx, &ly);
        // Brings the way from the old line start to the new origin back into text space, as the
        // operators expect it. For a matrix of scale 10 at (100, 700) with the line start at 0, an
        // origin of (100, 688) differs by (0, -12) and gives (0, -1.2).
        if (!gsMatrixIDTransform(R->textMatrix, R->pendingMatrix[4] - lx, R->pendingMatrix[5] - ly, &tx, &ty))
            return E_rangecheck;
        // What is below the position precision is rounding of the matrices, not a move.
        const float half = float(0.5 / tenTo(c->positionDecimals));
        if (std::fabs(tx) < half) tx = 0;
        if (std::fabs(ty) < half) ty = 0;
        if (int e = distWriteTD(ctx, c, tx, ty)) return e;
    } else {
        float tm[6];
        gsMatrixMultiply(tm, R->pendingMatrix, c->matrix);
        if (int e = distWriteTextMatrix(ctx, c, tm)) return e;
        // An absolute matrix replaces any due line step, and the leading is forgotten so that the
        // next line move is written out as TD.
        c->leadingKnown = 0;
        c->nextLineDue = 0;
    }
    std::memcpy(R->textMatrix, R->pendingMatrix, sizeof R->textMatrix);
    std::memcpy(R->textInverse, R->pendingInverse, sizeof R->textInverse);
    // Coordinates now count from the new matrix's origin, whatever distWriteTD has added to them
    // before.
    c->lineStartX = c->runStartX = c->runStartY = 0;
    R->runEndX = R->penX = 0;
    return 0;
}

// For a run with the matrix in force but another y. The start has already been converted to text
// space by distCommitRun.
int startNewLine(VmContext* ctx, DistContent* c) {
    DistTextRuns* R = c->textRuns;
    if (int e = distFlushRun(ctx, c)) return e;
    if (int e = distSelectFont(ctx, c)) return e;
    const float sx = R->pendingStart[0], sy = R->pendingStart[1];
    if (int e = distWriteTD(ctx, c, double(sx) - c->lineStartX, double(sy) - c->runStartY)) return e;
    // Set outright, because distWriteTD leaves the positions alone when it only marks the next
    // line as due.
    c->runStartY = sy;
    c->lineStartX = c->runStartX = R->runEndX = R->penX = sx;
    return 0;
}

// Decides whether the pending run can continue the current one within a single string or array.
// The range tests are negated so that a NaN refuses the join.
bool canJoin(VmContext*, DistContent* c, bool entries) {
    DistTextRuns* R = c->textRuns;
    const DistRun &cur = R->current, &pen = R->pending;
    if (cur.font != pen.font || cur.renderMode != pen.renderMode || cur.disp || pen.disp) return false;
    // An empty current run cannot be joined, and bytes and entries do not mix.
    if (entries ? !(cur.entries && cur.entryCount > 0) : !(cur.bytes && cur.length > 0)) return false;
    if (cur.extra[1] != 0 || cur.spaceExtra[1] != 0) return false;
    const double start = R->pendingStart[0];
    // A start left of the previous run's end would reach back beyond the current run.
    if (start < R->previousEndX) return false;
    if (!(pen.spaceCode == -1 || pen.spaceCode == 32 || (!entries && !codeOccurs(pen, pen.spaceCode)))) return false;
    // The gap to the current run's end, in text space. It may be at most 32 either way, and an
    // overlap must stay under a quarter of a unit: with 3 decimals -0.2 joins and -0.25 does not.
    const double g = start - R->runEndX;
    if (!(g >= -32 && g <= 32)) return false;
    const double rest = double(cur.extra[0]) + cur.spaceExtra[0] - g;
    if (!(rest >= -32 && rest <= 32)) return false;
    const double p = tenTo(c->positionDecimals);
    if (!(roundAway(g * p) / p > -0.25)) return false;
    return !vertical(c, cur.font);
}

int joinRun(VmContext* ctx, DistContent* c) {
    DistTextRuns* R = c->textRuns;
    DistRun &cur = R->current, &pen = R->pending;
    // Without a gap and with equal spacing the glyphs are simply appended, and the result 11 tells
    // distCommitRun that the current run has grown. Both runs must have codes or both lack them,
    // since the joined run has one code for each byte or none at all.
    if (!R->tjOn && distSameAtPrecision(c, R->pendingStart[0], R->runEndX) && cur.extra[0] == pen.extra[0] &&
        cur.spaceExtra[0] == pen.spaceExtra[0] && (cur.codes != nullptr) == (pen.codes != nullptr)) {
        if (cur.bytes) {
            const int32_t n = cur.length + pen.length;
            auto* b = static_cast<uint8_t*>(memAlloc(ctx, size_t(n) + 1));
            int32_t* k = cur.codes ? static_cast<int32_t*>(memAlloc(ctx, sizeof(int32_t) * size_t(n))) : nullptr;
            if (!b || (cur.codes && !k)) {
                memFree(ctx, b);
                memFree(ctx, k);
                return E_VMerror;
            }
            std::memcpy(b, cur.bytes, size_t(cur.length));
            std::memcpy(b + cur.length, pen.bytes, size_t(pen.length));
            b[n] = 0;
            if (k) {
                std::memcpy(k, cur.codes, sizeof(int32_t) * size_t(cur.length));
                std::memcpy(k + cur.length, pen.codes, sizeof(int32_t) * size_t(pen.length));
            }
            if (cur.ownBytes) {
                memFree(ctx, cur.bytes);
                memFree(ctx, cur.codes);
            }
            cur.bytes = b;
            cur.codes = k;
            cur.length = n;
            cur.ownBytes = 1;
        } else {
            const int32_t n = cur.entryCount + pen.entryCount;
            auto* e2 = static_cast<DistGlyphEntry*>(memAlloc(ctx, sizeof(DistGlyphEntry) * size_t(n)));
            if (!e2) return E_VMerror;
            // Both parts are copied through distCopyGlyphEntries before the old entries are freed,
            // because freeing also releases the values that they hold.
            distCopyGlyphEntries(cur.entries, e2, cur.entryCount);
            distCopyGlyphEntries(pen.entries, e2 + cur.entryCount, pen.entryCount);
            if (cur.ownEntries) distFreeGlyphEntries(ctx, cur.entries, cur.entryCount);
            cur.entries = e2;
            cur.entryCount = n;
            cur.ownEntries = 1;
        }
        distReleaseRun(ctx, &pen);
        return 11;
    }
    const double s = kernScale(c);
    // The gap as a rounded kern: an end of 2.0 and a start of 2.1004 give -100 with no decimals.
    // The negative sign stands for a move forward.
    const double k = roundAway(s * (double(R->runEndX) - R->pendingStart[0]) * 1000);
    if (!(std::fabs(k) < 2147483647.0)) return E_limitcheck;
    // The start is moved to where the rounded kern really leads, 2.1 in that example, so rounding
    // errors do not add up over a long line.
    R->pendingStart[0] = float(double(R->runEndX) - k / (1000 * s));
    // The line step, render mode and colours are written when the accumulation begins, because
    // writeTjSegments writes only the spacing and the glyphs. coloursAgree and canJoin keep them
    // the same for the runs that follow.
    if (!R->tjOn) {
        R->tjOn = 1;
        if (c->nextLineDue) {
            if (int e = distWriteContentString(ctx, c, "T*\n")) return e;
            c->nextLineDue = 0;
        }
        if (int e = distWriteRenderMode(ctx, c)) return e;
    }
    if (int e = appendTjSegment(ctx, R, int32_t(k))) return e;
    distReleaseRun(ctx, &R->current);
    moveRun(&R->current, &R->pending);
    distCopyColour(ctx, &R->pendingFill, &R->currentFill);
    distCopyColour(ctx, &R->pendingStroke, &R->currentStroke);
    syncContentRun(c, R);
    // The segment just stored ends here, so distComputeRunEnd will measure only the new run.
    c->runStartX = R->pendingStart[0];
    c->runStartY = R->pendingStart[1];
    return 0;
}

// The render modes of the same text painted twice (row current, column pending).
constexpr int8_t kMerge[8][8] = {
    {0, 2, 2, 0, 4, 6, 6, 4},     {-2, 1, -2, 1, -6, 5, -6, 5}, {-2, 2, 2, 2, 6, 6, 6, 6}, {0, 1, 2, 3, 4, 5, 6, 7},
    {4, 6, 6, 4, 4, 6, 6, 4},     {-6, 5, -6, 5, -6, 5, -6, 5}, {6, 6, 6, 6, 6, 6, 6, 6}, {4, 5, 6, 7, 4, 5, 6, 7},
};

bool sameGlyphs(const DistRun& a, const DistRun& b) {
    if (a.bytes && b.bytes) return a.length == b.length && std::memcmp(a.bytes, b.bytes, size_t(a.length)) == 0;
    if (a.entries && b.entries) {
        if (a.entryCount != b.entryCount) return false;
        for (int32_t i = 0; i < a.entryCount; ++i)
            if (a.entries[i].glyphKey != b.entries[i].glyphKey) return false;
        return true;
    }
    return false;
}

// Handles a pending run on the same baseline that cannot be joined. The same glyphs at the same
// place are merged into one painting with a combined render mode, reported as 10; anything else is
// flushed and placed with a Td where needed.
int repositionRun(VmContext* ctx, DistContent* c) {
    DistTextRuns* R = c->textRuns;
    DistRun &cur = R->current, &pen = R->pending;
    const int cm = cur.renderMode & 7, pm = pen.renderMode & 7;
    if (distSameAtPrecision(c, R->pendingStart[0], c->runStartX) && cur.font == pen.font && sameGlyphs(cur, pen)) {
        // Painting twice in the same mode counts as a merge that needs equal colours. A result of
        // 0 is neither negative nor positive, so such runs are written separately.
        int m = cm == pm ? -cm : kMerge[cm][pm];
        if (m < 0) {
            DistState* s = c->job;
            // All colours involved must be one: the current fill and stroke, and those of the
            // pending colours that its mode really uses.
            const bool allowed = distColoursEqual(ctx, s, &R->currentFill, &R->currentStroke) &&
                                 (!fills(pm) || distColoursEqual(ctx, s, &R->pendingFill, &R->currentFill)) &&
                                 (!strokes(pm) || distColoursEqual(ctx, s, &R->pendingStroke, &R->currentStroke));
            if (allowed) m = -m;
        }
        if (m > 0) {
            if (int e = distSelectFont(ctx, c)) return e;
            cur.renderMode = m;
            c->runRenderMode = m;
            distReleaseRun(ctx, &pen);
            // The merged run takes over only the colours that the pending mode paints with; the
            // others still belong to the current run.
            if (fills(pm)) distCopyColour(ctx, &R->pendingFill, &R->currentFill);
            if (strokes(pm)) distCopyColour(ctx, &R->pendingStroke, &R->currentStroke);
            return 10;
        }
    }
    cur.extra[1] = cur.spaceExtra[1] = 0;
    if (int e = distFlushRun(ctx, c)) return e;
    if (int e = distSelectFont(ctx, c)) return e;
    const float sx = R->pendingStart[0];
    // After the flush the current run is the one to be placed. If it starts where the last one
    // ended, the pen is already there and no operator is needed.
    if (vertical(c, R->current.font) || !distSameAtPrecision(c, sx, R->runEndX) || sx < c->lineStartX) {
        if (int e = distWriteTd(ctx, c, double(sx) - c->lineStartX, 0)) return e;
        R->penX = sx;
    }
    c->runStartX = sx;
    c->nextLineDue = 0;
    return 0;
}

// Only the colours used by the current mode matter, so two stroked runs agree despite different
// fills. An empty current run has painted nothing and agrees with anything.
bool coloursAgree(VmContext* ctx, DistContent* c) {
    DistTextRuns* R = c->textRuns;
    const int cm = R->current.renderMode & 7;
    if (!hasContent(R->current)) return true;
    if (fills(cm) && !distColoursEqual(ctx, c->job, &R->pendingFill, &R->currentFill)) return false;
    if (strokes(cm) && !distColoursEqual(ctx, c->job, &R->pendingStroke, &R->currentStroke)) return false;
    return true;
}

}  // namespace

DistFont* distRunFont(DistContent* content, int32_t index) {
    DistState* s = content->job;
    return s && index >= 0 && index < s->fontCount ? s->fonts[index] : nullptr;
}

// Creates the run state on first use and returns null when memory runs out. Indices and codes
// start at -1, since the zeroed 0 would name a real font or character.
DistTextRuns* distTextRuns(VmContext* ctx, DistContent* content) {
    if (content->textRuns) return content->textRuns;
    auto* R = static_cast<DistTextRuns*>(memAllocZero(ctx, sizeof(DistTextRuns)));
    if (!R) return nullptr;
    R->current.font = R->pending.font = -1;
    R->current.spaceCode = R->pending.spaceCode = -1;
    R->glyphshowCode = -1;
    R->instanceFont = -1;
    // distEndText reaches the flush through this pointer.
    R->flushCurrent = distFlushCurrentRun;
    R->release = distFreeTextRuns;
    gsMatrixIdentity(R->textMatrix);
    gsMatrixIdentity(R->textInverse);
    content->textRuns = R;
    return R;
}

// Frees only the buffers that the run owns; borrowed ones stay with their caller. Font and render
// mode survive the reset, while the space code returns to -1.
void distReleaseRun(VmContext* ctx, DistRun* r) {
    if (r->ownBytes) {
        memFree(ctx, r->bytes);
        memFree(ctx, r->codes);
    }
    if (r->ownEntries && r->entries) distFreeGlyphEntries(ctx, r->entries, r->entryCount);
    if (r->ownDisp) memFree(ctx, r->disp);
    const int32_t font = r->font, mode = r->renderMode;
    std::memset(r, 0, sizeof *r);
    r->font = font;
    r->renderMode = mode;
    r->spaceCode = -1;
}

void distFreeTextRuns(VmContext* ctx, DistContent* content) {
    DistTextRuns* R = content->textRuns;
    if (!R) return;
    distReleaseRun(ctx, &R->current);
    distReleaseRun(ctx, &R->pending);
    freeTj(ctx, R);
    memFree(ctx, R->tj);
    memFree(ctx, R->segments);
    memFree(ctx, R->segmentBytes);
    if (R->segmentEntries) distFreeGlyphEntries(ctx, R->segmentEntries, R->segmentEntryCount);
    for (DistColour* k : {&R->currentFill, &R->currentStroke, &R->pendingFill, &R->pendingStroke}) {
        distClearColourValues(ctx, k);
        if (k->pattern) objRelease(ctx, k->pattern);
    }
    // These pointers aim into R itself and would dangle once it is freed.
    if (content->runFill == &R->currentFill) content->runFill = nullptr;
    if (content->runStroke == &R->currentStroke) content->runStroke = nullptr;
    memFree(ctx, R);
    content->textRuns = nullptr;
}

// Afterwards neither run refers to a buffer borrowed from a caller, so those buffers may be
// changed or freed.
int distOwnRunBuffers(VmContext* ctx, DistContent* content) {
    DistTextRuns* R = content->textRuns;
    if (!R) return 0;
    if (int e = ownRun(ctx, &R->current)) return e;
    return ownRun(ctx, &R->pending);
}

// Leaves the current run and the collected segments alone. The pointers are cleared as well
// because R lives on and distFreeTextRuns would free them again.
void distDropPendingRun(VmContext* ctx, DistContent* content) {
    DistTextRuns* R = content->textRuns;
    if (!R) return;
    distReleaseRun(ctx, &R->pending);
    memFree(ctx, R->segments);
    memFree(ctx, R->segmentBytes);
    if (R->segmentEntries) distFreeGlyphEntries(ctx, R->segmentEntries, R->segmentEntryCount);
    R->segments = nullptr;
    R->segmentBytes = nullptr;
    R->segmentCount = 0;
    R->segmentEntries = nullptr;
    R->segmentEntryCount = 0;
}

// Returns the rounded width and fills the encoding block's advance on first use. A code outside 0
// to 255, a missing font or block, and an unknown or component glyph all give 0; for the last two
// nothing is cached, so the next call looks again.
int32_t distSimpleGlyphWidth(VmContext* ctx, DistContent* content, DistFont* font, int code) {
    (void)ctx;
    if (!font || code < 0 || code > 255) return 0;
    DistEncodingBlock* b = font->encodingBlock;
    if (!b) return 0;
    if (!b->used[code]) {
        DistFont* root = font;
        // Glyphs are looked up through the topmost font of the merge chain. The limit of 64 steps
        // ends the walk even if the chain loops.
        for (int guard = 0; root->mergeParent >= 0 && guard < 64; ++guard) {
            DistFont* p = distRunFont(content, root->mergeParent);
            if (!p) break;
            root = p;
        }
        const DistGlyphNode* n = distFontFindGlyphOfKey(content, root, b->encoding[code], 1);
        if (!n || distComponentGlyph(n)) return 0;
        b->advanceX[code] = float(n->advance);
        b->used[code] = 1;
    }
    return int32_t(roundAway(double(b->advanceX[code])));
}

// Without a code 32 in the run Tw would have no effect, so the old value stays in force;
// writePositioned allows for such a leftover.
int distWriteWordSpacingIfUsed(VmContext* ctx, DistContent* content, const DistRun* run, double value) {
    for (int32_t i = 0; i < glyphCount(*run); ++i)
        if (isSpace(*run, i)) return distWriteWordSpacing(ctx, content, value);
    return 0;
}

// Computes where the reader's pen stands after the current run. From a start of 1, widths of 500
// and 250 at scale 0.001 with an extra of 0.05 give 1 + 0.55 + 0.3 = 1.85. The old end moves to
// previousEndX, the limit that canJoin checks.
void distComputeRunEnd(VmContext* ctx, DistContent* c) {
    DistTextRuns* R = c->textRuns;
    const DistRun& r = R->current;
    R->previousEndX = R->runEndX;
    const int32_t n = glyphCount(r);
    double x = c->runStartX;
    if (r.disp) {
        // The last glyph's displacement is (0, 0): the reader's position ends after its width.
        for (int32_t i = 0; i < n; ++i) x += r.disp[2 * i];
        if (n > 0 && !vertical(c, r.font)) x += std::fmax(0.0, glyphWidth(ctx, c, r, n - 1)) * widthScale(c, r.font);
    } else {
        const double scale = widthScale(c, r.font);
        for (int32_t i = 0; i < n; ++i) {
            x += glyphWidth(ctx, c, r, i) * scale + r.extra[0];
            const bool special = r.bytes ? (r.spaceCode != -1 && codeAt(r, i) == r.spaceCode) : isSpace(r, i);
            if (special) x += r.spaceExtra[0];
        }
    }
    R->runEndX = float(x);
    R->runEndY = c->runStartY;
}

int distFlushRun(VmContext* ctx, DistContent* content) { return flushRun(ctx, content, true); }

// The pending run is not promoted here, so a caller such as distEndText can close the text object
// and still find it in place.
int distFlushCurrentRun(VmContext* ctx, DistContent* content) {
    DistTextRuns* R = content->textRuns;
    if (!R) return 0;
    return flushRun(ctx, content, false);
}

// Takes the pending run, whose start, matrix and inverse must be set, and makes it the current
// one. What was current is written, collected for a TJ array, extended or merged. The choice goes
// from the largest change to the smallest: other orientation or baseline, other kind of glyphs,
// other y, then join or reposition.
int distCommitRun(VmContext* ctx, DistContent* c) {
    DistTextRuns* R = distTextRuns(ctx, c);
    if (!R) return E_VMerror;
    if (!c->inText) {
        // BT starts with an identity text matrix. As placeRun multiplies the text matrix by the
        // content's matrix to get Tm, the starting value has to be the inverse of that matrix; one
        // that cannot be inverted is a range error.
        if (gsMatrixInvert(R->textMatrix, c->matrix) != 1) return E_rangecheck;
        std::memcpy(R->textInverse, c->matrix, sizeof R->textInverse);
        c->runStartX = c->runStartY = c->lineStartX = 0;
        R->runEndX = R->previousEndX = R->penX = 0;
        // Must precede BT, because graphics state saves are not allowed inside a text object.
        if (int e = distWritePendingSave(ctx, c)) return e;
        c->nextLineDue = 0;
        c->inText = 1;
        freeTj(ctx, R);
        c->fontInForce = -1;
        distReleaseRun(ctx, &R->current);
        if (int e = distWriteContentString(ctx, c, "BT\n")) return e;
    }
    const float* pm = R->pendingMatrix;
    const float* tm = R->textMatrix;
    const bool sameOrientation = pm[0] == tm[0] && pm[1] == tm[1] && pm[2] == tm[2] && pm[3] == tm[3];
    // A difference in pm[4] alone is accepted, since a shift along x is handled by the start
    // position. The floats are compared exactly, so a tiny difference merely leads to placeRun.
    bool sameBaseline = sameOrientation && pm[5] == tm[5] && R->pendingInverse[5] == R->textInverse[5];
    double dySum = 0;
    if (R->current.disp)
        for (int32_t i = 0; i < glyphCount(R->current); ++i) {
            if (R->current.disp[2 * i + 1] != 0) sameBaseline = false;
            dySum += R->current.disp[2 * i + 1];
        }
    int result = 0;
    if (!sameBaseline) {
        float x, y;
        // The start is converted with the inverse of the matrix that will be in force: the pending
        // one here, and the unchanged text inverse in the branch below.
        gsMatrixTransform(R->pendingInverse, R->pendingStart[0], R->pendingStart[1], &x, &y);
        R->pendingStart[0] = x;
        R->pendingStart[1] = y;
        result = placeRun(ctx, c, sameOrientation);
    } else {
        float x, y;
        gsMatrixTransform(R->textInverse, R->pendingStart[0], R->pendingStart[1], &x, &y);
        R->pendingStart[0] = x;
        R->pendingStart[1] = y;
        const DistRun &cur = R->current, &pen = R->pending;
        const bool curEntries = cur.entries && cur.entryCount > 0, curBytes = cur.bytes && cur.length > 0;
        const bool penEntries = pen.entries != nullptr;
        // An empty current run fits either kind, as there is nothing to be joined with.
        const bool sameKind = (!curEntries && !curBytes) || (curEntries == penEntries);
        if (!sameKind) {
            result = repositionRun(ctx, c);
        } else if (!distSameAtPrecision(c, y, c->runStartY) || (cur.disp && !distSameAtPrecision(c, dySum, 0))) {
            result = startNewLine(ctx, c);
        } else if (coloursAgree(ctx, c) && canJoin(ctx, c, penEntries)) {
            result = joinRun(ctx, c);
        } else {
            result = repositionRun(ctx, c);
        }
    }
    // The glyphs were merged into a run whose end is already known, so the positions stay as they
    // are and the caller receives the 10.
    if (result == 10) return 10;
    if (result == 11) {
        // Appended to the current run: it grows, its predecessor stays the one before it.
        const float previous = R->previousEndX;
        distComputeRunEnd(ctx, c);
        // distComputeRunEnd has put the grown run's own former end here, which would make canJoin
        // refuse starts that it should still accept.
        R->previousEndX = previous;
        return 0;
    }
    // With 10 and 11 handled above, any nonzero result is an error, and the run's end is not
    // computed.
    if (result) return result;
    distComputeRunEnd(ctx, c);
    return 0;
}
