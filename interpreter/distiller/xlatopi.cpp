// OPI sections of the translator's output.
#include "xlatopi.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "devices.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmnames.h"
#include "xlatdevice.h"
#include "xlatopiwrite.h"
#include "xlatopivalues.h"

namespace {

// Length comes from strlen, so this suits only the fixed, NUL-terminated fragments in this file;
// ink names and tables, which carry their own length, go through xlatOpiLiteral and xlatOpiData
// instead.
int text(VmContext* ctx, DeviceNode* node, const char* s) { return xlatOpiBytes(ctx, node, s, std::strlen(s)); }

// Sends control 0x1201d with no payload, where markSection sends the same control with a number.
// VM_NOTHANDLED becomes 0, so a device chain that does not know the control does not fail the job.
int flush(VmContext* ctx, DeviceNode* node) {
    const int e = devForwardControl(ctx, 0x1201d, nullptr, 0, node);
    return e == VM_NOTHANDLED ? 0 : e;
}

// The translator's q levels around an included image: 1 at its start (what
// is owed is written first), 2 before its end (the levels opened inside are
// closed, and the section's restore takes the state back), 3 after it (the
// levels from before it that the job closed inside are closed now).
int markSection(VmContext* ctx, DeviceNode* node, int32_t which) {
    const int e = devForwardControl(ctx, 0x1201d, &which, sizeof which, node);
    return e == VM_NOTHANDLED ? 0 : e;
}

// Gives VM_EMPTY for anything that is not a dictionary, so callers can chain it with present()
// without a type check of their own. Callers never release the result; code that keeps it takes
// its own reference.
VmValue lookup(VmContext* ctx, VmValue dict, const char* key) {
    if (!vmIsType(dict, VT_DICT)) return VM_EMPTY;
    return dictGet(ctx, vmDictOf(dict), nameFromCString(ctx, key));
}

// A missing key and a key explicitly set to null count the same: the entry is skipped.
bool present(VmValue v) { return v != VM_EMPTY && vmLiteral(v) != VM_NULL; }

// Accepts a string or a name and copies its bytes, embedded zeros included. On false, out is left
// untouched. Callers that need a name specifically must test for it first, since a string passes
// here too.
bool textOf(VmValue v, std::string* out) {
    if (vmIsType(v, VT_STRING)) {
        out->assign(reinterpret_cast<const char*>(vmStr(v)->chars), size_t(vmObj(v)->length));
        return true;
    }
    const VmValue l = vmLiteral(v);
    if (!vmIsName(l)) return false;
    out->assign(nameText(l), nameLength(l));
    return true;
}

// The operand stack owns one reference to what it holds, so one is added before the push and taken
// back if the push fails. Freshly made objects are pushed with plain vmPush instead, handing over
// the reference they were created with.
int pushValue(VmContext* ctx, VmValue v) {
    objAddRef(v);
    const int e = vmPush(ctx, v);
    if (e) objRelease(ctx, v);
    return e;
}

// "prefix key: value" through the comment writer: mark value key over the stack.
int comment(VmContext* ctx, DeviceNode* node, const char* prefix, const char* key, VmValue value) {
    // Once the mark is down, each failing push clears back to it, so an error leaves none of the
    // comment's operands behind.
    if (int e = vmPush(ctx, VM_MARK)) return e;
    if (int e = pushValue(ctx, value)) {
        xlatOpiClearToMark(ctx);
        return e;
    }
    if (int e = vmPush(ctx, nameFromCString(ctx, key))) {
        xlatOpiClearToMark(ctx);
        return e;
    }
    return xlatWriteOpiComment(ctx, node, prefix);
}

// The file name of an /F entry: a string, or the first of /F, /DOS, /Mac and /Unix of a dictionary.
int fileName(VmContext* ctx, VmValue entry, VmValue* out) {
    // A plain string wins outright. In a dictionary the keys are tried in the listed order and
    // entries that are not strings are passed over, so {/F null /Mac (a.tif)} yields a.tif. If
    // nothing fits the result is E_typecheck and out is not set.
    if (vmIsType(entry, VT_STRING)) {
        *out = entry;
        return 0;
    }
    if (vmIsType(entry, VT_DICT))
        for (const char* key : {"F", "DOS", "Mac", "Unix"}) {
            const VmValue v = lookup(ctx, entry, key);
            if (vmIsType(v, VT_STRING)) {
                *out = v;
                return 0;
            }
        }
    return E_typecheck;
}

// Maps a key of the OPI dictionary to the name of the comment that carries its value.
struct KeyPair {
    const char* key;
    const char* comment;
};

// Writes the section for version 1.3. The comments come out in table order, absent entries are
// skipped, and the closing %%BeginObject is matched by the %%EndObject that xlatEndOpiImage or
// xlatEndOpiForm writes.
int writeOpi13(VmContext* ctx, DeviceNode* node, VmValue dict) {
    if (!vmIsType(dict, VT_DICT)) return E_typecheck;
    static const KeyPair keys[] = {
        {"F", "ALDImageFileName"},        {"ID", "ALDImageID"},
        {"Comments", "ALDObjectComments"}, {"Size", "ALDImageDimensions"},
        {"CropRect", "ALDImageCropRect"}, {"CropFixed", "ALDImageCropFixed"},
        {"Position", "ALDImagePosition"}, {"Resolution", "ALDImageResolution"},
        {"ColorType", "ALDImageColorType"}, {"Color", "ALDImageColor"},
        {"Tint", "ALDImageTint"},         {"Overprint", "ALDImageOverprint"},
        {"ImageType", "ALDImageType"},    {"GrayMap", "ALDImageGrayMap"},
        {"Transparency", "ALDImageTransparency"},
    };
    for (const KeyPair& k : keys) {
        VmValue v = lookup(ctx, dict, k.key);
        if (!present(v)) continue;
        if (std::strcmp(k.key, "F") == 0) {
            VmValue name;
            if (int e = fileName(ctx, v, &name)) return e;
            // A name: the comment carries the file name without parentheses.
            v = nameIntern(ctx, vmStr(name)->chars, size_t(vmObj(name)->length));
            // nameIntern reports failure by returning an error code in place of a name, so the
            // value must be tested before it is used as one.
            if (vmIsCode(v)) return int(v);
        }
        if (int e = comment(ctx, node, "%", k.comment, v)) return e;
    }
    return text(ctx, node, "%%BeginObject: image\n");
}

// --- The image record of control 0x12026 ----------------------------------------------------------

struct Ink {
    std::string name;
    float tint;
};
struct OpiImage {
    float corners[8];
    std::string kind;
    int32_t count = 0;
    Ink* inks = nullptr;
};

// Appends the four bytes of the float lowest first, whatever the byte order of the host; readFloat
// rebuilds them the same way. The two must change together.
void putFloat(std::string& out, float v) {
    uint8_t b[4];
    uint32_t u;
    std::memcpy(&u, &v, 4);
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(u >> (8 * i));
    out.append(reinterpret_cast<const char*>(b), 4);
}
void putInt(std::string& out, int32_t v) {
    const uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; ++i) out += char(uint8_t(u >> (8 * i)));
}

// Needs *at <= size, because the subtraction is unsigned and would wrap otherwise. Both readers
// keep this true by advancing only past bytes they have checked; on false the position does not
// move.
bool readFloat(const uint8_t* p, size_t size, size_t* at, float* v) {
    if (size - *at < 4) return false;
    const uint32_t u = uint32_t(p[*at]) | uint32_t(p[*at + 1]) << 8 | uint32_t(p[*at + 2]) << 16 |
                       uint32_t(p[*at + 3]) << 24;
    std::memcpy(v, &u, 4);
    *at += 4;
    return true;
}
// Reads up to a zero byte and steps past it: "Cyan" moves the position by 5. A name with no
// terminator inside the record is refused rather than read beyond the end.
bool readName(const uint8_t* p, size_t size, size_t* at, std::string* out) {
    const void* end = std::memchr(p + *at, 0, size - *at);
    if (!end) return false;
    const size_t n = size_t(static_cast<const uint8_t*>(end) - (p + *at));
    out->assign(reinterpret_cast<const char*>(p + *at), n);
    *at += n + 1;
    return true;
}

// The corners array: exactly eight numbers.
int cornersOf(VmValue v, float* corners) {
    if (!vmIsType(v, VT_ARRAY)) return E_typecheck;
    if (vmObj(v)->length != 8) return E_rangecheck;
    for (int i = 0; i < 8; ++i)
        if (!objGetFloat(objArrayGet(vmArr(v), i), &corners[i]) || !std::isfinite(corners[i])) return E_typecheck;
    return 0;
}

// The record of [kind count name tint ...] and the corners.
int buildRecord(VmContext*, VmValue inks, const float* corners, std::string* out) {
    if (!vmIsType(inks, VT_ARRAY) || vmObj(inks)->length < 1) return E_typecheck;
    VmArray* a = vmArr(inks);
    std::string kind;
    // textOf alone would let a string through, so the name test has to come first.
    if (!vmIsName(vmLiteral(objArrayGet(a, 0))) || !textOf(objArrayGet(a, 0), &kind)) return E_typecheck;
    // A zero byte ends the kind in the record, so one inside it would make the reader split the
    // record in the wrong place. The ink names below are checked for the same reason.
    if (kind.find('\0') != std::string::npos) return E_rangecheck;
    out->clear();
    for (int i = 0; i < 8; ++i) putFloat(*out, corners[i]);
    out->append(kind);
    out->push_back('\0');
    // full_color ends the record right after the kind: no count follows, and the rest of the array
    // is not looked at.
    if (kind == "full_color") return 0;
    int32_t count = 0;
    if (vmObj(inks)->length >= 2) {
        const VmValue c = objArrayGet(a, 1);
        if (!vmIsInt(c)) return E_typecheck;
        count = vmIntOf(c);
    }
    // Widened to 64 bits so that a huge count cannot overflow. A count of 2 needs at least 6
    // elements; surplus elements are tolerated. An array holding only the kind has length 1, fails
    // 2 > 1 and is refused.
    if (count < 0 || int64_t(count) * 2 + 2 > vmObj(inks)->length) return E_rangecheck;
    putInt(*out, count);
    for (int32_t i = 0; i < count; ++i) {
        const VmValue name = objArrayGet(a, 2 + 2 * i);
        float tint;
        if (!vmIsType(name, VT_STRING)) return E_typecheck;
        if (!objGetFloat(objArrayGet(a, 3 + 2 * i), &tint)) return E_typecheck;
        const std::string n(reinterpret_cast<const char*>(vmStr(name)->chars), size_t(vmObj(name)->length));
        if (n.find('\0') != std::string::npos) return E_rangecheck;
        out->append(n);
        out->push_back('\0');
        putFloat(*out, tint);
    }
    return 0;
}

// The const_cast only fits the control's parameter type. The record stays owned by the caller and
// lives just for the duration of the call.
int sendRecord(VmContext* ctx, DeviceNode* node, const std::string& record) {
    const int e = devForwardControl(ctx, 0x12026, const_cast<char*>(record.data()), record.size(), node);
    return e == VM_NOTHANDLED ? 0 : e;
}

// --- Image procedures ----------------------------------------------------------------------------

const char* const kHeader2 =
    "userdict /OPIimage { languagelevel 2 lt { \n    (%%[This file requires a PostScript Level2 compatible "
    "interpreter]%%)=flush stop } if\n";
const char* const kHeader3 =
    "userdict /OPIimage { languagelevel 3 lt { \n    (%%[This file requires a PostScript3 compatible "
    "interpreter]%%)=flush stop } if\n";
// Handles the operand form of image by gathering the five operands into a dictionary. It stops
// inside an open "ne" branch, so it must be followed by kImage1 or kImage255, which close that
// branch in different ways.
const char* const kImageHead =
    " dup type /dicttype ne \n    {\n        7 dict begin\n        /DataSource exch def\n        /ImageMatrix exch "
    "def\n        /BitsPerComponent exch def\n        /Height exch def\n        /Width exch def\n";
// For color spaces fed with samples directly: Decode is 0 to 1, and a dictionary that the job
// passes itself goes to image unchanged.
const char* const kImage1 =
    "        /Decode [ 0 1 ] def\n        /ImageType 1 def\n        currentdict end\n    }\n    if\n    systemdict "
    "/image get exec \n";
// For Indexed spaces, where a sample is a table index, so Decode runs 0 to 255. A dictionary from
// the job gets its Decode scaled by 255, turning [0 1] into [0 255]; a read-only one is first
// copied, in the same global or local memory as the original, because put would fail on it.
const char* const kImage255 =
    "        /Decode [ 0 255 ] def\n        /ImageType 1 def\n        currentdict end\n    }\n    {\n    dup wcheck "
    "not { currentglobal exch dup gcheck setglobal dup length dict copy exch setglobal  } if \n    dup /Decode 2 "
    "copy get aload pop 255 mul cvi exch 255 mul cvi exch 2 array astore put \n    }\n    ifelse\n    systemdict "
    "/image get exec \n";

// Scales index j by the tint and rounds down, clamped to a byte: j = 255 with tint 0.5 gives
// 127.5, stored as 127. Written as !(v > 0) so that a NaN tint also lands on 0 instead of reaching
// the conversion to uint8_t.
uint8_t tableEntry(int j, float tint) {
    const double v = std::floor(double(j) * double(tint));
    return uint8_t(!(v > 0) ? 0 : v > 255 ? 255 : v);
}

// The result is both the test for a process color and the ink's position within a DeviceCMYK table
// entry, so the order must stay cyan, magenta, yellow, black.
int processIndex(const std::string& n) {
    if (n == "Cyan") return 0;
    if (n == "Magenta") return 1;
    if (n == "Yellow") return 2;
    if (n == "Black") return 3;
    return -1;
}

// Records in the job's options which language level the procedure asks for, then opens the
// procedure. Each path of imageProcedure that writes a procedure calls it once, before any other
// text.
int header(VmContext* ctx, DeviceNode* node, XlatDevice* dev, int level) {
    dev->job->options |= level == 3 ? kXlatOpiLevel3Header : kXlatOpiLevel2Header;
    return text(ctx, node, level == 3 ? kHeader3 : kHeader2);
}

int procedureEnd(VmContext* ctx, DeviceNode* node, const char* image) {
    if (int e = text(ctx, node, kImageHead)) return e;
    if (int e = text(ctx, node, image)) return e;
    return text(ctx, node, "} put\n");
}

// Picks the simplest color space that can express the inks. registration paints the /All
// separation; monochrome chooses between gray, one separation, an indexed CMYK table and, last, an
// indexed DeviceN table, which needs level 3. Other kinds, full_color among them, write nothing
// and succeed.
int imageProcedure(VmContext* ctx, DeviceNode* node, XlatDevice* dev, const std::string& kind, const Ink* inks,
                   int32_t count) {
    if (kind == "registration") {
        if (int e = header(ctx, node, dev, 2)) return e;
        if (int e = text(ctx, node, " [/Separation /All /DeviceCMYK { dup dup dup } ] setcolorspace \n")) return e;
        return procedureEnd(ctx, node, kImage1);
    }
    if (kind != "monochrome") return 0;
    if (count <= 0) return E_rangecheck;
    // More than four inks, or one that is not a process color, rules out the CMYK table.
    bool allProcess = count <= 4;
    for (int32_t i = 0; i < count && allProcess; ++i)
        if (processIndex(inks[i].name) < 0) allProcess = false;
    if (count == 1 && inks[0].name == "Black") {
        if (int e = header(ctx, node, dev, 2)) return e;
        // At full tint the table would map each index to itself, so DeviceGray is used without
        // one.
        if (inks[0].tint >= 1) {
            if (int e = text(ctx, node, "/DeviceGray setcolorspace \n")) return e;
            return procedureEnd(ctx, node, kImage1);
        }
        uint8_t table[256];
        for (int j = 0; j < 256; ++j) table[j] = tableEntry(j, inks[0].tint);
        if (int e = text(ctx, node, " [ /Indexed [ /DeviceGray ] 255 \n")) return e;
        if (int e = xlatOpiData(ctx, node, table, sizeof table)) return e;
        if (int e = text(ctx, node, " ] setcolorspace \n")) return e;
        return procedureEnd(ctx, node, kImage255);
    }
    if (count == 1 && processIndex(inks[0].name) < 0) {
        if (int e = header(ctx, node, dev, 2)) return e;
        if (int e = text(ctx, node, "[ /Separation ")) return e;
        if (int e = xlatOpiLiteral(ctx, node, inks[0].name.data(), inks[0].name.size())) return e;
        // The tint transform turns t into 0 0 0 t: the roll lifts the tint above the three zeros,
        // so a device lacking the separation shows it in black. The ink's own tint value plays no
        // part on this path.
        if (int e = text(ctx, node, " /DeviceCMYK { 0 0 0 4 -1 roll } ] setcolorspace \n")) return e;
        return procedureEnd(ctx, node, kImage1);
    }
    if (allProcess) {
        float tints[4] = {0, 0, 0, 0};
        // Inks not named keep tint 0 and so add nothing. If a color is named twice, the later tint
        // replaces the earlier one.
        for (int32_t i = 0; i < count; ++i) tints[processIndex(inks[i].name)] = inks[i].tint;
        uint8_t table[1024];
        // Four bytes per index, in CMYK order. With Cyan at 0.5 and Black at 1, index 200 becomes
        // 100, 0, 0, 200.
        for (int j = 0; j < 256; ++j)
            for (int k = 0; k < 4; ++k) table[4 * j + k] = tableEntry(j, tints[k]);
        if (int e = header(ctx, node, dev, 2)) return e;
        if (int e = text(ctx, node, "[ /Indexed [ /DeviceCMYK ] 255 \n")) return e;
        if (int e = xlatOpiData(ctx, node, table, sizeof table)) return e;
        if (int e = text(ctx, node, " ] setcolorspace \n")) return e;
        return procedureEnd(ctx, node, kImage255);
    }
    if (int e = header(ctx, node, dev, 3)) return e;
    if (int e = text(ctx, node, "[/Indexed [ /DeviceN [ ")) return e;
    for (int32_t i = 0; i < count; ++i) {
        if (int e = xlatOpiLiteral(ctx, node, inks[i].name.data(), inks[i].name.size())) return e;
        if (int e = text(ctx, node, " ")) return e;
    }
    if (int e = text(ctx, node, "] \n /DeviceCMYK { ")) return e;
    // The alternate transform must consume one operand per ink before it leaves four CMYK values,
    // hence one pop for each; the fixed result is solid black whatever the tints.
    for (int32_t i = 0; i < count; ++i)
        if (int e = text(ctx, node, " pop ")) return e;
    if (int e = text(ctx, node, " 0  0  0  1  } ] 255 \n")) return e;
    // count is bounded by the record that carried the inks.
    std::string table(size_t(256) * size_t(count), '\0');
    // Entries are count bytes wide, one per ink in the order of the DeviceN names: with five inks,
    // index 2 and ink 3 fall at byte 2 * 5 + 3 = 13.
    for (int j = 0; j < 256; ++j)
        for (int32_t i = 0; i < count; ++i) table[size_t(j) * size_t(count) + size_t(i)] = char(tableEntry(j, inks[i].tint));
    if (int e = xlatOpiData(ctx, node, table.data(), table.size())) return e;
    if (int e = text(ctx, node, " ] setcolorspace \n")) return e;
    return procedureEnd(ctx, node, kImage255);
}

// Inverts [a b c d tx ty]. [2 0 0 4 10 20] has determinant 8 and gives [0.5 0 0 0.25 -5 -5]. The
// negated comparison also refuses a NaN determinant; on false out is not written.
bool invert(const double* m, double* out) {
    const double det = m[0] * m[3] - m[1] * m[2];
    if (!(std::fabs(det) > 1e-12) || !std::isfinite(det)) return false;
    out[0] = m[3] / det;
    out[1] = -m[1] / det;
    out[2] = -m[2] / det;
    out[3] = m[0] / det;
    out[4] = (m[2] * m[5] - m[3] * m[4]) / det;
    out[5] = (m[1] * m[4] - m[0] * m[5]) / det;
    return true;
}

void apply(const double* m, double x, double y, double* out) {
    out[0] = m[0] * x + m[2] * y + m[4];
    out[1] = m[1] * x + m[3] * y + m[5];
}

int matrixLine(VmContext* ctx, DeviceNode* node, XlatDevice* dev, const double* m, const char* after) {
    const int n = std::snprintf(dev->scratch, sizeof dev->scratch, "[%.6f %.6f %.6f %.6f %.6f %.6f]%s", m[0], m[1],
                                m[2], m[3], m[4], m[5], after);
    // snprintf returns the length it wanted, so a value at or above the buffer size means the text
    // was cut. That is refused, as half a matrix would corrupt the output.
    if (n < 0 || size_t(n) >= sizeof dev->scratch) return E_limitcheck;
    return xlatOpiBytes(ctx, node, dev->scratch, size_t(n));
}

// Walks a pointer to the link rather than to the entry, so the same code unlinks a sole entry by
// clearing the list head.
void removeLast(VmContext* ctx, XlatDevice* dev) {
    XlatOpiEntry** p = &dev->opiEntries;
    if (!*p) return;
    while ((*p)->next) p = &(*p)->next;
    memFree(ctx, *p);
    *p = nullptr;
}

// New sections are appended at the tail, so the last entry is the innermost open one. Null when no
// section is open.
XlatOpiEntry* last(XlatDevice* dev) {
    XlatOpiEntry* e = dev->opiEntries;
    while (e && e->next) e = e->next;
    return e;
}

// Undoes what xlatOpiImage opened, in reverse order: Q for its q, then restore for the save kept
// in /tulnopisavestate.
const char* const kEndIncluded = "\n%%EndIncludedImage\nQ\nuserdict /tulnopisavestate get restore\n%%EndOPI\n";

// Writes the comments before the image, sends the image record and then writes the comments on the
// included image. The record must go between the two groups.
int writeOpi20(VmContext* ctx, DeviceNode* node, VmValue dict) {
    if (!vmIsType(dict, VT_DICT)) return E_typecheck;
    if (int e = text(ctx, node, "%%BeginOPI: 2.0\n")) return e;
    static const KeyPair keys[] = {{"F", "ImageFileName"},
                                   {"MainImage", "MainImage"},
                                   {"Size", "ImageDimensions"},
                                   {"CropRect", "ImageCropRect"},
                                   {"Overprint", "ImageOverprint"}};
    for (const KeyPair& k : keys) {
        VmValue v = lookup(ctx, dict, k.key);
        if (!present(v)) continue;
        if (std::strcmp(k.key, "F") == 0)
            if (int e = fileName(ctx, v, &v)) return e;
        if (int e = comment(ctx, node, "%%", k.comment, v)) return e;
    }
    const VmValue inks = lookup(ctx, dict, "Inks");
    // Without an Inks entry the record still needs a kind, and full_color is the default. No
    // ImageInks comment is written in that case.
    VmValue kind = nameFromCString(ctx, "full_color");
    VmArray* counted = nullptr;
    if (present(inks)) {
        if (vmIsName(vmLiteral(inks))) {
            kind = vmLiteral(inks);
            if (int e = comment(ctx, node, "%%", "ImageInks", kind)) return e;
        } else if (vmIsType(inks, VT_ARRAY) && vmObj(inks)->length >= 1 &&
                   vmIsName(vmLiteral(objArrayGet(vmArr(inks), 0)))) {
            const int64_t n = vmObj(inks)->length;
            // Rebuilds the array with the ink count after the kind, as buildRecord expects it:
            // [/monochrome (Cyan) 0.5] has n = 3 and becomes [/monochrome 1 (Cyan) 0.5]. Each
            // copied element gets its own reference, and every later exit has to release the new
            // array.
            counted = vmNewArray(ctx, n + 1, 0);
            if (!counted) return E_VMerror;
            VmArray* a = vmArr(inks);
            counted->elems[0] = objArrayGet(a, 0);
            objAddRef(counted->elems[0]);
            counted->elems[1] = vmInt(int32_t((n - 1) / 2));
            for (int64_t i = 1; i < n; ++i) {
                counted->elems[i + 1] = objArrayGet(a, i);
                objAddRef(counted->elems[i + 1]);
            }
            const int e = comment(ctx, node, "%%", "ImageInks", vmVal(counted));
            if (e) {
                objRelease(ctx, vmVal(counted));
                return e;
            }
        } else {
            return E_typecheck;
        }
    }
    // The image's unit square in device space.
    const float* m = gsCurrent(ctx)->sp.dm;
    float corners[8];
    const float unit[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    // With the matrix [50 0 0 80 100 200] the corners are (100,200), (100,280), (150,280) and
    // (150,200).
    for (int i = 0; i < 4; ++i) {
        corners[2 * i] = m[0] * unit[i][0] + m[2] * unit[i][1] + m[4];
        corners[2 * i + 1] = m[1] * unit[i][0] + m[3] * unit[i][1] + m[5];
        if (!std::isfinite(corners[2 * i]) || !std::isfinite(corners[2 * i + 1])) {
            if (counted) objRelease(ctx, vmVal(counted));
            return E_rangecheck;
        }
    }
    std::string record;
    int e = 0;
    if (counted) {
        e = buildRecord(ctx, vmVal(counted), corners, &record);
        objRelease(ctx, vmVal(counted));
    } else {
        record.clear();
        for (float c : corners) putFloat(record, c);
        std::string k;
        textOf(kind, &k);
        record += k;
        record.push_back('\0');
        // A kind given as a bare name has no inks, but the reader expects a count after any kind
        // other than full_color, so a zero is written.
        if (k != "full_color") putInt(record, 0);
    }
    if (!e) e = sendRecord(ctx, node, record);
    if (e) return e;
    for (const KeyPair& k : {KeyPair{"IncludedImageDimensions", "IncludedImageDimensions"},
                             KeyPair{"IncludedImageQuality", "IncludedImageQuality"}}) {
        const VmValue v = lookup(ctx, dict, k.key);
        if (present(v))
            if (int r = comment(ctx, node, "%%", k.comment, v)) return r;
    }
    return 0;
}

}  // namespace

int xlatBeginOpi(VmContext* ctx, DeviceNode* node, VmValue opi, int kind) {
    XlatDevice* dev = xlatOpiDevice(ctx, node);
    if (!xlatOpiOn(dev)) return 0;
    if (!vmIsType(opi, VT_DICT)) return E_typecheck;
    const VmValue v13 = lookup(ctx, opi, "1.3");
    const VmValue v20 = lookup(ctx, opi, "2.0");
    if (!present(v13)) {
        if (kind == 2) return E_typecheck;
        if (!present(v20)) return 0;
    }
    auto* entry = static_cast<XlatOpiEntry*>(memAllocZero(ctx, sizeof(XlatOpiEntry)));
    if (!entry) return E_VMerror;
    entry->kind = kind;
    // 1 stands for OPI 1.3 and 2 for 2.0. The end functions choose the closing text by this
    // number, since the dictionary is no longer at hand there.
    entry->version = present(v13) ? 1 : 2;
    XlatOpiEntry** p = &dev->opiEntries;
    while (*p) p = &(*p)->next;
    *p = entry;
    if (int e = flush(ctx, node)) return e;
    return entry->version == 1 ? writeOpi13(ctx, node, v13) : writeOpi20(ctx, node, v20);
}

int xlatEndOpiImage(VmContext* ctx, DeviceNode* node) {
    XlatDevice* dev = xlatOpiDevice(ctx, node);
    if (!dev) return 0;
    // Only an image's own section ends here: an image without one leaves an enclosing form's open.
    XlatOpiEntry* e = last(dev);
    if (!e || e->kind != 1) return 0;
    // Copied out because removeLast frees the entry. Removing it before anything is written means
    // that a failed write does not leave the section listed as open.
    const int version = e->version;
    removeLast(ctx, dev);
    if (int r = flush(ctx, node)) return r;
    if (version == 1) return text(ctx, node, "%%EndObject\n");
    if (!xlatOpiOn(dev)) return 0;
    // The marks frame the closing text: 2 must come before its Q and restore, 3 after them.
    if (int r = markSection(ctx, node, 2)) return r;
    if (int r = text(ctx, node, kEndIncluded)) return r;
    return markSection(ctx, node, 3);
}

int xlatEndOpiForm(VmContext* ctx, DeviceNode* node) {
    XlatDevice* dev = xlatOpiDevice(ctx, node);
    if (!dev) return 0;
    XlatOpiEntry* e = last(dev);
    if (!e || e->kind != 2) return 0;
    if (e->version == 2) return E_typecheck;
    removeLast(ctx, dev);
    if (int r = flush(ctx, node)) return r;
    return text(ctx, node, "%%EndObject\n");
}

// Takes mark, ink array and corners array, with the corners on top, and turns them into a record
// for control 0x12026. The ink array must already carry its count. With OPI off the operands are
// simply dropped.
int xlatOpiSetup(VmContext* ctx, DeviceNode* node) {
    XlatDevice* dev = xlatOpiDevice(ctx, node);
    if (!xlatOpiOn(dev)) return xlatOpiClearToMark(ctx);
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    float corners[8];
    int e = cornersOf(vmArg(ctx, 0), corners);
    std::string record;
    if (!e) e = buildRecord(ctx, vmArg(ctx, 1), corners, &record);
    if (!e) e = sendRecord(ctx, node, record);
    // The stack is cleared whether or not the record went out, and the earlier error takes
    // precedence over one from clearing.
    const int c = xlatOpiClearToMark(ctx);
    return e ? e : c;
}

// Writes the same ending as a 2.0 image section but neither consults nor changes the list of open
// sections.
int xlatOpiEnd(VmContext* ctx, DeviceNode* node) {
    if (!xlatOpiOn(xlatOpiDevice(ctx, node))) return 0;
    if (int e = markSection(ctx, node, 2)) return e;
    if (int e = text(ctx, node, kEndIncluded)) return e;
    return markSection(ctx, node, 3);
}

// Parses a record as laid out by buildRecord, rebuilds the two arrays as operands above a mark and
// hands over to xlatOpiImage, which consumes them.
int xlatOpiImageRecord(VmContext* ctx, DeviceNode* node, const void* block, size_t size) {
    const auto* p = static_cast<const uint8_t*>(block);
    // 33 is the least a record can hold: 32 bytes of corners and the zero byte ending the kind.
    if (!p || size < 33) return E_typecheck;
    size_t at = 0;
    float corners[8];
    for (float& c : corners)
        if (!readFloat(p, size, &at, &c)) return E_typecheck;
    std::string kind;
    if (!readName(p, size, &at, &kind)) return E_typecheck;
    int32_t count = 0;
    if (kind != "full_color") {
        float raw;
        if (!readFloat(p, size, &at, &raw)) return E_typecheck;
        // The count is an integer that merely shares the four-byte reader; copying the bits
        // recovers it, whereas a numeric conversion would not.
        std::memcpy(&count, &raw, 4);
        // Each pair takes at least five bytes: a count the record cannot hold is refused before anything is made.
        if (count < 0 || uint64_t(count) * 5 > size - at) return E_typecheck;
    }
    VmArray* inks = vmNewArray(ctx, 2 + 2 * int64_t(count), 0);
    if (!inks) return E_VMerror;
    const VmValue inkValue = vmVal(inks);
    // Releases the ink array, and with it the elements stored so far. It may be used only while
    // this function still owns the array, that is, until the push of inkValue succeeds.
    auto fail = [&](int e) {
        objRelease(ctx, inkValue);
        return e;
    };
    inks->elems[0] = nameIntern(ctx, kind.data(), kind.size());
    if (vmIsCode(inks->elems[0])) {
        const int e = int(inks->elems[0]);
        // The slot holds an error code, not an object, so it is replaced by null before the array
        // is released.
        inks->elems[0] = VM_NULL;
        return fail(e);
    }
    inks->elems[1] = vmInt(count);
    for (int32_t i = 0; i < count; ++i) {
        std::string name;
        float tint;
        if (!readName(p, size, &at, &name) || !readFloat(p, size, &at, &tint)) return fail(E_typecheck);
        VmString* s = vmNewStringFrom(ctx, name.data(), name.size(), 0);
        VmReal* r = vmNewReal(ctx, tint);
        // Both allocations are tried before the test, so whichever succeeded has to be released by
        // hand; the array does not own it yet.
        if (!s || !r) {
            if (s) objRelease(ctx, vmVal(s));
            if (r) objRelease(ctx, vmVal(r));
            return fail(E_VMerror);
        }
        inks->elems[2 + 2 * i] = vmVal(s);
        inks->elems[3 + 2 * i] = vmVal(r);
    }
    // Bytes left over mean the count and the contents disagree, so the whole record is refused.
    if (at != size) return fail(E_typecheck);
    VmArray* box = vmNewArray(ctx, 8, 0);
    if (!box) return fail(E_VMerror);
    for (int i = 0; i < 8; ++i) {
        VmReal* r = vmNewReal(ctx, corners[i]);
        if (!r) {
            objRelease(ctx, vmVal(box));
            return fail(E_VMerror);
        }
        box->elems[i] = vmVal(r);
    }
    if (int e = vmPush(ctx, VM_MARK)) {
        objRelease(ctx, vmVal(box));
        return fail(e);
    }
    if (int e = vmPush(ctx, inkValue)) {
        objRelease(ctx, vmVal(box));
        xlatOpiClearToMark(ctx);
        return fail(e);
    }
    // From here the stack owns the ink array. If this push fails, clearing to the mark releases
    // that array, and calling fail as well would release it twice.
    if (int e = vmPush(ctx, vmVal(box))) {
        objRelease(ctx, vmVal(box));
        xlatOpiClearToMark(ctx);
        return e;
    }
    return xlatOpiImage(ctx, node);
}

// Expects the same operands as xlatOpiSetup and writes the start of an included image: state save,
// placement matrix, clip, the /OPIimage procedure and a matrix back to device coordinates.
// xlatEndOpiImage or xlatOpiEnd writes the matching end.
int xlatOpiImage(VmContext* ctx, DeviceNode* node) {
    XlatDevice* dev = xlatOpiDevice(ctx, node);
    if (!xlatOpiOn(dev)) return xlatOpiClearToMark(ctx);
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    // Clears the operands on the way out and keeps the first error, so each return after this
    // point goes through it.
    auto done = [&](int e) {
        const int c = xlatOpiClearToMark(ctx);
        return e ? e : c;
    };
    float c[8];
    if (int e = cornersOf(vmArg(ctx, 0), c)) return done(e);
    // The matrix from the unit square to device space: the x axis is corner (1,0) minus the
    // origin, the y axis corner (0,1) minus the origin. The corner (1,1) is not used, so the image
    // is taken to be a parallelogram.
    const double d[6] = {double(c[6]) - c[0], double(c[7]) - c[1], double(c[2]) - c[0],
                         double(c[3]) - c[1], c[0], c[1]};
    double page[6], back[6];
    for (int i = 0; i < 6; ++i) page[i] = dev->defaultMatrix[i];
    // defaultMatrix leads from default page space to device space; its inverse brings the device
    // corners back to the page, where the output's placement matrix is expressed.
    if (!invert(page, back)) return done(E_rangecheck);
    double p0[2], p1[2], p3[2];
    apply(back, c[0], c[1], p0);
    apply(back, c[2], c[3], p1);
    apply(back, c[6], c[7], p3);
    if (int e = markSection(ctx, node, 1)) return done(e);
    if (int e = text(ctx, node, "userdict /tulnopisavestate save put q\n")) return done(e);
    // The same construction as d, but from page-space corners. It makes the unit square cover the
    // image, which is why the clip below is simply 0 0 1 1.
    const double rm[6] = {p3[0] - p0[0], p3[1] - p0[1], p1[0] - p0[0], p1[1] - p0[1], p0[0], p0[1]};
    if (int e = matrixLine(ctx, node, dev, rm, " rm")) return done(e);
    if (int e = text(ctx, node, " 0 0 1 1 rectclip\n")) return done(e);
    const VmValue inkArray = vmArg(ctx, 1);
    if (!vmIsType(inkArray, VT_ARRAY) || vmObj(inkArray)->length < 1) return done(E_typecheck);
    VmArray* a = vmArr(inkArray);
    std::string kind;
    if (!vmIsName(vmLiteral(objArrayGet(a, 0))) || !textOf(objArrayGet(a, 0), &kind)) return done(E_typecheck);
    int32_t count = 0;
    if (vmObj(inkArray)->length >= 2 && vmIsInt(objArrayGet(a, 1))) count = vmIntOf(objArrayGet(a, 1));
    // The same bound as in buildRecord, so the loop below cannot index past the array's end.
    if (count < 0 || int64_t(count) * 2 + 2 > vmObj(inkArray)->length) return done(E_rangecheck);
    Ink* inks = count ? new Ink[size_t(count)] : nullptr;
    for (int32_t i = 0; i < count; ++i) {
        if (!textOf(objArrayGet(a, 2 + 2 * i), &inks[i].name) ||
            !objGetFloat(objArrayGet(a, 3 + 2 * i), &inks[i].tint)) {
            delete[] inks;
            return done(E_typecheck);
        }
    }
    int e = imageProcedure(ctx, node, dev, kind, inks, count);
    delete[] inks;
    if (e) return done(e);
    if ((e = text(ctx, node, "%%BeginIncludedImage\n"))) return done(e);
    double inverse[6];
    // With the unit square in place, the inverse of d lets what follows use device coordinates.
    // For corners giving d = [50 0 0 80 100 200] it is [0.02 0 0 0.0125 -2 -2.5], which takes
    // (100,200) to (0,0) and (150,280) to (1,1).
    if (!invert(d, inverse)) return done(E_rangecheck);
    if ((e = matrixLine(ctx, node, dev, inverse, " concat\n"))) return done(e);
    if ((e = text(ctx, node, "/OPIimage where {/OPIimage undef }{}?\n"))) return done(e);
    return done(0);
}

// Drops the sections still open without writing their ends. The next pointer is read before the
// entry is freed, and the head ends up null, so a second call does nothing.
void xlatOpiFree(VmContext* ctx, XlatDevice* dev) {
    while (dev->opiEntries) {
        XlatOpiEntry* next = dev->opiEntries->next;
        memFree(ctx, dev->opiEntries);
        dev->opiEntries = next;
    }
}
