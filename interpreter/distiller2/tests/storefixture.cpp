/*
 * Sets up a VM job with a distiller state and content, so that tests can run writer functions and
 * read back the text they emit through a file on the RAM device. The constructor publishes the
 * fixture through a file-level pointer, and the entry functions at the end read modes, key and
 * colour text from it, so a fixture must exist when they need those values. Reading the output
 * closes the file and reopens it empty, so one check's text doesn't run into the next.
 */
#include "storefixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "gfxtest.h"
#include "vmdevicekinds.h"

namespace disttest {
namespace {

// Holds one fixture at a time: a second one would replace the pointer, and either destructor sets
// it to null.
Fixture* gFixture = nullptr;

// The table is passed as a bare pointer without a count, so the row of nulls marks its end.
const IODevice kDevices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                             {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

vmtest::JobOptions options() {
    gfxtest::registerOnce();
    vmtest::JobOptions o;
    o.devices = kDevices;
    return o;
}

const char* kOut = "%ram%distout";

VmValue openOut(VmContext* ctx, bool truncate) {
    return fsOpenFile(ctx, kOut, FM_WRITE | FM_CREATE | (truncate ? FM_TRUNCATE : FM_APPEND), 0);
}

}  // namespace

Fixture* current() { return gFixture; }

Fixture::Fixture() : job(options()) {
    gFixture = this;
    leakBase = vmLeakedBlocks();
    state.compatLevel = 17;
    content.job = &state;
    EXPECT_EQ(distNewFileState(ctx(), &state), 0);
    content.fontInForce = -1;
    content.renderModeInForce = -1;
    content.runFont = -1;
    content.positionDecimals = 3;
    content.paintMode = 3;
    content.lineWidthScale = 1;
    gsMatrixIdentity(content.matrix);
    content.file = openOut(ctx(), true);
    EXPECT_FALSE(vmIsCode(content.file));
    ctx()->g->hostJob = &host;
}

// Everything allocated through the context is released before job.destroy(), and blocks are
// counted only afterwards, so a release moved below that call would use a dead context.
Fixture::~Fixture() {
    VmContext* c = ctx();
    distResetObjectStore(c, &state);
    distPageTreeFree(c, state.pageTree);
    distPageMapFree(c, &state);
    for (int32_t k = 0; k < state.fontCount; ++k)
        if (state.fonts[k]) distFreeFontRecord(c, state.fonts[k]);
    if (state.fonts) memFree(c, state.fonts);
    if (content.pendingPath) pathRelease(c, content.pendingPath);
    if (content.usedFonts) objRelease(c, vmVal(content.usedFonts));
    // A failed open leaves an error code here, because the constructor's EXPECT doesn't stop the
    // test.
    if (!vmIsCode(content.file)) {
        fileClose(c, vmFileOf(content.file), 0);
        objRelease(c, content.file);
    }
    c->g->hostJob = nullptr;
    job.destroy();
    const int64_t left = vmLeakedBlocks() - leakBase;
    if (left != 0) ADD_FAILURE() << left << " blocks were left when the context ended";
    gFixture = nullptr;
}

// Returns what was written since the last call: empty if there is nothing or the file can't be
// opened, "<unread>" if reading fails. content.file must be open on entry.
std::string Fixture::take() {
    VmContext* c = ctx();
    fileClose(c, vmFileOf(content.file), 0);
    objRelease(c, content.file);
    std::string s;
    int64_t bytes = -1;
    if (fsFileStatus(c, kOut, &bytes, nullptr, nullptr, nullptr, nullptr) == 0 && bytes > 0) {
        const VmValue f = fsOpenFile(c, kOut, FM_READ, 0);
        if (!vmIsCode(f)) {
            s.resize(size_t(bytes));
            if (fileReadBytes(c, f, reinterpret_cast<uint8_t*>(s.data()), int32_t(bytes))) s = "<unread>";
            fileClose(c, vmFileOf(f), 0);
            objRelease(c, f);
        }
    }
    content.file = openOut(c, true);
    return s;
}

VmValue Fixture::eval(const std::string& code) {
    job.clearStack();
    job.run(code);
    VmContext* c = ctx();
    if (!vmHas(c, 1)) return VM_NULL;
    const VmValue v = vmArg(c, 0);
    // Clearing the stack drops its hold on the value, so this reference keeps it alive; the caller
    // must release it.
    objAddRef(v);
    job.clearStack();
    return v;
}

DistObject* Fixture::named(const std::string& name) {
    DistObject* o = nullptr;
    // The return code is ignored; a lookup that sets nothing leaves the result null.
    distLookupObject(ctx(), &content, 0, nameFromCString(ctx(), name.c_str()), -1, &o);
    return o;
}

DistObject* Fixture::byNumber(int32_t number) {
    // The walk starts at the newest object, so if two share a number the later one is returned.
    for (DistObject* o = state.newest; o; o = o->older)
        if (o->number == number) return o;
    return nullptr;
}

std::string writeValue(Fixture& f, VmValue v, int32_t objectNumber) {
    const int e = distWriteValue(f.ctx(), &f.content, objectNumber, f.content.file, v, 0);
    // Taken before the error check, so partial output is discarded and can't leak into the next
    // call.
    std::string text = f.take();
    if (e) return "error " + std::to_string(e);
    return text;
}

}  // namespace disttest

using disttest::current;

// --- The first half's entries ------------------------------------------------------------------

int distPdfAMode(DistState*) { return current() ? current()->modes.pdfa : 0; }
int distPdfXMode(DistState*) { return current() ? current()->modes.pdfx : 0; }

int distHasSecurity(VmContext*, DistState*) { return current() && current()->modes.cipher != 0; }

// Mode 1 selects RC4 and any other value AES. On success the caller owns the context and frees it
// with distEndObjectCrypt; on failure *out is untouched.
int distObjectCryptContext(VmContext* ctx, DistState*, int32_t, DistCipher** out) {
    auto* c = static_cast<DistCipher*>(memAllocZero(ctx, sizeof(DistCipher)));
    if (!c) return E_VMerror;
    const std::string& k = current()->modes.key;
    VmString* key = vmNewStringFrom(ctx, k.data(), k.size(), 0);
    const int e = current()->modes.cipher == 1 ? distRc4CipherInit(ctx, c, key) : distAesCipherInit(ctx, c, key, 0);
    objRelease(ctx, vmVal(key));
    if (e) {
        memFree(ctx, c);
        return e;
    }
    *out = c;
    return 0;
}

void distEndObjectCrypt(VmContext* ctx, DistCipher* cipher) {
    distCipherFree(ctx, cipher);
    memFree(ctx, cipher);
}






// Number 12, generation 0 gives "12 0 obj", the value, then "endobj". The written flag is set only
// once all three writes succeed, so a repeat call does nothing, while a failed object can be tried
// again.
int distWriteObject(VmContext* ctx, DistContent* content, DistObject* object) {
    if (object->flags & DIST_OBJ_WRITTEN) return 0;
    if (object->number <= 0) object->number = distReserveObjectNumber(ctx, content->job);
    char head[48];
    std::snprintf(head, sizeof head, "%d %d obj\n", object->number, object->generation);
    int e = fileWriteString(ctx, content->file, head);
    if (!e) e = distWriteValue(ctx, content, object->number, content->file, object->value, 0);
    if (!e) e = fileWriteString(ctx, content->file, "\nendobj\n");
    if (!e) object->flags |= DIST_OBJ_WRITTEN;
    return e;
}


// A colour is its operator text here; the one in force is not written again.
struct DistColour {
    const char* text;
};

int distWriteFillColour(VmContext* ctx, DistContent* content, DistColour* colour) {
    static DistColour* last = nullptr;
    if (!colour) return fileWriteString(ctx, content->file, current()->fillText.c_str());
    if (!colour || colour == last) return 0;
    last = colour;
    return fileWriteString(ctx, content->file, colour->text);
}

// Unlike the fill version, this remembers nothing and writes the colour on every call.
int distWriteStrokeColour(VmContext* ctx, DistContent* content, DistColour* colour) {
    if (!colour) return fileWriteString(ctx, content->file, current()->strokeText.c_str());
    return fileWriteString(ctx, content->file, colour->text);
}

int distWritePendingSave(VmContext* ctx, DistContent* content) {
    if (!(content->flags & DIST_CONTENT_SAVE_PENDING)) return 0;
    // Cleared before writing, so one pending save yields at most one "q", even if the write fails.
    content->flags &= ~DIST_CONTENT_SAVE_PENDING;
    return fileWriteString(ctx, content->file, "q\n");
}

// Counts glyph markers that carry a font, but returns 0 if any other segment lies outside such a
// glyph. Marker, line, marker, line, end gives 2; a line ahead of the first marker gives 0, as
// does one after a marker with a null font.
int distGlyphOutlineCount(VmContext*, PathObj* path) {
    if (!path || !(path->h.attrs & PATH_GLYPH)) return 0;
    int glyphs = 0;
    bool inside = false;
    for (int i = 0; i < path->count; ++i) {
        const uint8_t k = path->kinds[i];
        if (k == SEG_GLYPH) {
            inside = pathGlyph(path, i)->font != VM_NULL;
            glyphs += inside;
        } else if (k != SEG_END && !inside) {
            return 0;
        }
    }
    return glyphs;
}
