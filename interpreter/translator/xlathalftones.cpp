// The job's halftones in the output (";preservehalftones"): each distinct
// halftone once as the text of Transtones (a halftone dictionary for Level 2
// and 3 output, a setscreen procedure for Level 1), selected by the page
// before the paint made under it. The interpreter's default spot function
// becomes the printer's, which the set-up captures.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "filters.h"
#include "graphics.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"
#include "xlatlayers.h"
#include "xlatpaint.h"

namespace {

// Writes to whichever file is given, but always advances the job's one column counter.
int text(XlatDevice* dev, VmValue file, const char* s) { return xlatWriteText(dev->ctx, file, s, &dev->job->column); }

// Writes only the value, with no key before it, so the dictionary forms and the Level 1 operand
// forms can share it. A missing spot function comes back as the lookup's error.
int writeSpotValue(XlatDevice* dev, VmValue file, VmDict* d, int key) {
    VmValue v;
    if (int e = xlatDictGetObject(dev->ctx, d, key, &v)) return e;
    // The default spot function is recognised by its operator's name. It is written as a fetch of
    // the printer's own function from Transtones, which works only because xlatWriteTranstones
    // stores /defaultspot there ahead of the halftones. A procedure that merely calls the operator
    // does not match and is written out as an object.
    if (vmIsType(v, VT_OPERATOR) && vmOpOf(v)->name == nameSystem(dev->ctx, SN_defaultspot))
        return text(dev, file, " Transtones /defaultspot get");
    return xlatWriteObject(dev, file, v);
}

int writeSpot(XlatDevice* dev, VmValue file, VmDict* d) { return writeSpotValue(dev, file, d, SN_SpotFunction); }

// "   /Key " and the spot function stored under it.
int writeSpotEntry(XlatDevice* dev, VmValue file, VmDict* d, int key) {
    const VmValue name = nameSystem(dev->ctx, key);
    // The length goes with the text through %.*s, so the name's characters need not end in a zero
    // byte.
    if (int e = xlatWritef(dev, file, "   /%.*s ", int(nameLength(name)), nameText(name))) return e;
    return writeSpotValue(dev, file, d, key);
}

// The entry is optional: when the lookup fails, nothing is written and the caller goes on as if it
// had succeeded.
int writeTransferEntry(XlatDevice* dev, VmValue file, VmDict* d) {
    VmValue v;
    if (xlatDictGetObject(dev->ctx, d, SN_TransferFunction, &v) != 0) return 0;
    if (int e = text(dev, file, "\n   /TransferFunction ")) return e;
    return xlatWriteObject(dev, file, v);
}

// A file of thresholds is copied whole through ASCII85, read back by the
// printer as a reusable stream.
int writeThresholdFile(XlatDevice* dev, VmValue file, VmValue in) {
    VmContext* ctx = dev->ctx;
    VmFile* f = vmFileOf(in);
    // The job may have read part of the file already, and an earlier registration leaves it at its
    // end, so each copy starts from the first byte.
    if (fileRewind(ctx, f)) return E_ioerror;
    if (int e = text(dev, file, "currentfile /ASCII85Decode filter /ReusableStreamDecode filter\n")) return e;
    const VmValue filter = filterCreateEncode(ctx, file, SN_ASCII85Encode, VM_NULL);
    if (vmIsCode(filter)) return int(filter);
    FileStream* s = f->stream;
    int err = 0;
    int64_t copied = 0;
    // Each turn first drains what the stream has buffered, then asks for more. The order matters:
    // bytes already in the buffer would be lost if it were refilled first.
    for (;;) {
        if (s->avail > 0) {
            err = fileWriteBytes(ctx, filter, s->cur, s->avail);
            if (err) break;
            copied += s->avail;
            s->cur += s->avail;
            s->avail = 0;
        }
        // A result of -1 is the end of the data, 0 means the input has to wait, and any other
        // negative value is a read error. A positive one goes round again to copy the new bytes.
        const int r = fileFillBuffer(ctx, f);
        if (r == -1) break;
        if (r == 0) {
            err = C_input_wait;
            break;
        }
        if (r < 0) {
            err = E_ioerror;
            break;
        }
    }
    // Closing lets the encoder write its last group and end mark. It is done after a failed copy
    // too, so the filter is closed and released on every path out of the loop. The job's own file
    // stays open.
    const int closed = fileClose(ctx, vmFileOf(filter), 0);
    objRelease(ctx, filter);
    // The encoder writes past the column counter, so its output is estimated: 4 bytes become 5
    // characters, plus 7 for a last partial group and the end mark. Copying 10 bytes adds 10 / 4 *
    // 5 + 7 = 17. The cap keeps the conversion to 32 bits in range.
    dev->job->column += int32_t(std::min<int64_t>(copied / 4 * 5 + 7, INT32_MAX / 2));
    // The copy's error comes before that of the close, which may only follow from it.
    return err ? err : closed;
}

int writeThresholdsOf(XlatDevice* dev, VmValue file, VmDict* d, int key) {
    VmValue v;
    if (int e = xlatDictGetObject(dev->ctx, d, key, &v)) return e;
    if (vmIsType(v, VT_FILE)) return writeThresholdFile(dev, file, v);
    // Thresholds that are neither a file nor a string give VM_NOTHANDLED, which
    // xlatCaptureHalftone takes as a halftone to leave out, not as a failure of the job.
    if (!vmIsType(v, VT_STRING)) return VM_NOTHANDLED;
    return xlatWriteStringData(dev, file, vmStr(v)->chars, size_t(vmStr(v)->h.length));
}

int writeThresholds(XlatDevice* dev, VmValue file, VmDict* d) { return writeThresholdsOf(dev, file, d, SN_Thresholds); }

// The keys of one colour component in halftones of types 2 and 4. The name is the prefix printed
// in the output keys; the integers are system name indexes for the lookups.
struct Component {
    const char* name;
    int frequency, angle, spot, width, height, thresholds;
};
// The order is that of setcolorscreen's operands: red, green, blue, gray. writeColorScreen writes
// the rows as they stand, so moving one would give its screen to another colour.
constexpr Component kComponents[] = {
    {"Red", SN_RedFrequency, SN_RedAngle, SN_RedSpotFunction, SN_RedWidth, SN_RedHeight, SN_RedThresholds},
    {"Green", SN_GreenFrequency, SN_GreenAngle, SN_GreenSpotFunction, SN_GreenWidth, SN_GreenHeight, SN_GreenThresholds},
    {"Blue", SN_BlueFrequency, SN_BlueAngle, SN_BlueSpotFunction, SN_BlueWidth, SN_BlueHeight, SN_BlueThresholds},
    {"Gray", SN_GrayFrequency, SN_GrayAngle, SN_GraySpotFunction, SN_GrayWidth, SN_GrayHeight, SN_GrayThresholds},
};

int writeType2(XlatDevice* dev, VmValue file, VmDict* d) {
    VmContext* ctx = dev->ctx;
    if (int e = text(dev, file, "   <<\n   /HalftoneType 2\n")) return e;
    for (int k = 0; k < 4; ++k) {
        const Component& c = kComponents[k];
        float f, a;
        if (int e = xlatDictGetFloat(ctx, d, c.frequency, &f)) return e;
        if (int e = xlatDictGetFloat(ctx, d, c.angle, &a)) return e;
        // The first component follows the header's line feed. The later ones start with their own,
        // because the spot function before them leaves its line open.
        if (int e = xlatWritef(dev, file, k == 0 ? "   /%sFrequency %g /%sAngle %g\n " : "\n   /%sFrequency %g /%sAngle %g\n",
                               c.name, double(f), c.name, double(a)))
            return e;
        if (int e = writeSpotEntry(dev, file, d, c.spot)) return e;
    }
    VmValue accurate;
    // AccurateScreens is written only when the job gave it, and any value other than true is
    // written as false.
    if (xlatDictGetObject(ctx, d, SN_AccurateScreens, &accurate) == 0)
        if (int e = xlatWritef(dev, file, "\n   /AccurateScreens %s", vmLiteral(accurate) == VM_TRUE ? "true" : "false"))
            return e;
    return text(dev, file, " >> ");
}

int writeType4(XlatDevice* dev, VmValue file, VmDict* d) {
    VmContext* ctx = dev->ctx;
    if (int e = text(dev, file, "   <<\n   /HalftoneType 4\n")) return e;
    for (int k = 0; k < 4; ++k) {
        const Component& c = kComponents[k];
        int32_t w, h;
        if (int e = xlatDictGetInt(ctx, d, c.width, &w)) return e;
        if (int e = xlatDictGetInt(ctx, d, c.height, &h)) return e;
        if (int e = xlatWritef(dev, file, k == 0 ? "   /%sWidth %d /%sHeight %d\n   /%sThresholds "
                                                 : "\n   /%sWidth %d /%sHeight %d\n   /%sThresholds ",
                               c.name, w, c.name, h, c.name))
            return e;
        // A string is written in place and a file as a stream in the output, so the four
        // components need not hold their thresholds in the same form.
        if (int e = writeThresholdsOf(dev, file, d, c.thresholds)) return e;
    }
    return text(dev, file, " >> ");
}

// Level 1: the four screens of setcolorscreen, in its operand order. Only the
// spot function's value goes on the operand stack, never its key.
int writeColorScreen(XlatDevice* dev, VmValue file, VmDict* d) {
    VmContext* ctx = dev->ctx;
    for (int k = 0; k < 4; ++k) {
        const Component& c = kComponents[k];
        float f, a;
        if (int e = xlatDictGetFloat(ctx, d, c.frequency, &f)) return e;
        if (int e = xlatDictGetFloat(ctx, d, c.angle, &a)) return e;
        // Each turn leaves a frequency, an angle and a spot function. With red at 60 and 15 the
        // procedure opens with " { 60 15", and after four turns setcolorscreen finds its twelve
        // operands.
        if (int e = xlatWritef(dev, file, k == 0 ? " { %g %g\n " : "\n%g %g\n", double(f), double(a))) return e;
        if (int e = writeSpotValue(dev, file, d, c.spot)) return e;
    }
    return text(dev, file, " setcolorscreen } ");
}

// Level 1 from a type 5 halftone: its process-colour members, each a screen.
int writeColorScreen5(XlatDevice* dev, VmValue file, VmDict* d) {
    VmContext* ctx = dev->ctx;
    // Cyan, magenta, yellow and black take the places of red, green, blue and gray in the operands
    // of setcolorscreen.
    static constexpr int kInks[] = {SN_Cyan, SN_Magenta, SN_Yellow, SN_Black};
    VmDict* members[4];
    // All four members are looked up before anything is written, so a halftone lacking one of
    // these inks is declined with no partial text in the output.
    for (int k = 0; k < 4; ++k) {
        VmValue m;
        if (xlatDictGetObject(ctx, d, kInks[k], &m) != 0 || !vmIsType(m, VT_DICT)) return VM_NOTHANDLED;
        members[k] = vmDictOf(m);
    }
    if (int e = text(dev, file, " { ")) return e;
    for (int k = 0; k < 4; ++k) {
        float f, a;
        if (int e = xlatDictGetFloat(ctx, members[k], SN_Frequency, &f)) return e;
        if (int e = xlatDictGetFloat(ctx, members[k], SN_Angle, &a)) return e;
        if (int e = xlatWritef(dev, file, k == 0 ? " %g %g\n" : "\n %g %g\n", double(f), double(a))) return e;
        if (int e = writeSpot(dev, file, members[k])) return e;
    }
    return text(dev, file, " setcolorscreen } ");
}

int writeType1(XlatDevice* dev, VmValue file, VmDict* d) {
    VmContext* ctx = dev->ctx;
    float f, a;
    if (int e = xlatDictGetFloat(ctx, d, SN_Frequency, &f)) return e;
    if (int e = xlatDictGetFloat(ctx, d, SN_Angle, &a)) return e;
    if (int e = xlatWritef(dev, file, "   <<\n   /HalftoneType 1\n   /Frequency %g /Angle %g\n", double(f), double(a))) return e;
    VmValue accurate;
    if (xlatDictGetObject(ctx, d, SN_AccurateScreens, &accurate) == 0) {
        const bool on = vmLiteral(accurate) == VM_TRUE;
        if (int e = xlatWritef(dev, file, "   /AccurateScreens %s\n", on ? "true" : "false")) return e;
        // The actual frequency and angle repeat the requested values; nothing is measured here.
        // They are written only with accurate screens on.
        if (on)
            if (int e = xlatWritef(dev, file, "   /ActualFrequency %g /ActualAngle %g\n", double(f), double(a))) return e;
    }
    if (int e = text(dev, file, "   /SpotFunction ")) return e;
    if (int e = writeSpot(dev, file, d)) return e;
    if (int e = writeTransferEntry(dev, file, d)) return e;
    return text(dev, file, " >> ");
}

// Types 3, 6, 10 and 16: a threshold array.
int writeThresholdType(XlatDevice* dev, VmValue file, VmDict* d, int32_t type) {
    VmContext* ctx = dev->ctx;
    int32_t w = 0, h = 0;
    // Type 10 gives its cell as the sides of two squares, under keys of their own; the other types
    // have a width and a height.
    const int wk = type == 10 ? SN_Xsquare : SN_Width, hk = type == 10 ? SN_Ysquare : SN_Height;
    if (int e = xlatDictGetInt(ctx, d, wk, &w)) return e;
    if (int e = xlatDictGetInt(ctx, d, hk, &h)) return e;
    if (type == 3) {
        if (int e = xlatWritef(dev, file, "   <<\n   /HalftoneType 3\n   /Width %d /Height %d\n   /Thresholds ", w, h)) return e;
    } else if (type == 10) {
        if (int e = xlatWritef(dev, file, "   << \n   /HalftoneType 10\n   /Xsquare %d /Ysquare %d\n   /Thresholds ", w, h))
            return e;
    } else {
        if (int e = xlatWritef(dev, file, "   << \n   /HalftoneType %d\n   /Width %d /Height %d\n%s", type, w, h,
                               type == 16 ? " /Thresholds " : "   /Thresholds "))
            return e;
    }
    if (int e = writeThresholds(dev, file, d)) return e;
    if (type == 16) {
        int32_t w2, h2;
        // The second rectangle is written only when both of its sides are present. A Width2 of 8
        // without a Height2 adds nothing.
        if (xlatDictGetInt(ctx, d, SN_Width2, &w2) == 0 && xlatDictGetInt(ctx, d, SN_Height2, &h2) == 0)
            if (int e = xlatWritef(dev, file, "\n   /Width2 %d /Height2 %d", w2, h2)) return e;
    }
    if (int e = writeTransferEntry(dev, file, d)) return e;
    return text(dev, file, " >> ");
}

// The types allowed inside a type 5 halftone. Types 2, 4 and a nested 5 end in E_typecheck, which
// fails the whole dictionary.
int writeMember(XlatDevice* dev, VmValue file, VmDict* d, int32_t type) {
    if (type == 1) return writeType1(dev, file, d);
    if (type == 3 || type == 6 || type == 10 || type == 16) return writeThresholdType(dev, file, d, type);
    return E_typecheck;
}

int writeType5(XlatDevice* dev, VmValue file, VmDict* d) {
    VmContext* ctx = dev->ctx;
    if (int e = text(dev, file, "<< /HalftoneType 5")) return e;
    const VmDictStorage* st = d->storage;
    // The walk goes over the storage's slots, not its entries, so unused ones have to be passed
    // over. Members come out in slot order: dictionaries of equal content but different slot order
    // can give different texts.
    for (uint32_t k = 0; k < st->capacity; ++k) {
        const VmValue key = st->keys[k], value = st->values[k];
        // This also passes over the dictionary's own HalftoneType, whose value is an integer and
        // which the opening text already holds.
        if (!vmIsName(vmLiteral(key)) || nameLength(key) == 0 || !vmIsType(value, VT_DICT)) continue;
        int32_t type;
        // A member without a readable type is left out silently, unlike one of an unsupported
        // type, which is an error.
        if (xlatDictGetInt(ctx, vmDictOf(value), SN_HalftoneType, &type) != 0) continue;
        // Longer names are cut to 127 characters.
        if (int e = xlatWritef(dev, file, "\n   /%.*s ", int(std::min<size_t>(nameLength(key), 127)), nameText(key))) return e;
        if (int e = writeMember(dev, file, vmDictOf(value), type)) return e;
    }
    return text(dev, file, " >> ");
}

// Fits xlatWriteHalftone to the callback of xlatScratchText. The user pointer must lead to a
// VmValue that lives until that call returns.
int writeEntry(XlatDevice* dev, VmValue file, const void* user) {
    return xlatWriteHalftone(dev, file, *static_cast<const VmValue*>(user));
}

}  // namespace

// Chooses the form by the output's level: a dictionary for Level 2 or 3, a procedure for Level 1.
// E_typecheck marks a bad halftone, VM_NOTHANDLED one that the output cannot express.
int xlatWriteHalftone(XlatDevice* dev, VmValue file, VmValue dict) {
    if (!vmIsType(dict, VT_DICT)) return E_typecheck;
    VmDict* d = vmDictOf(dict);
    int32_t type;
    if (int e = xlatDictGetInt(dev->ctx, d, SN_HalftoneType, &type)) return e;
    if (type < 1 || type > 16) return E_typecheck;
    XlatJob* job = dev->job;
    if (job->options & (XLAT_OPT_LEVEL2 | XLAT_OPT_LEVEL3)) {
        // Records which language level the output now needs.
        if (type == 6 || type == 10 || type == 16) job->level3Used = 1;
        else job->level2Used = 1;
        if (type == 1) return writeType1(dev, file, d);
        if (type == 5) return writeType5(dev, file, d);
        if (type == 3 || type == 6 || type == 10 || type == 16) return writeThresholdType(dev, file, d, type);
        if (type == 2) return writeType2(dev, file, d);
        if (type == 4) return writeType4(dev, file, d);
        return E_typecheck;
    }
    if (type == 2) return writeColorScreen(dev, file, d);
    if (type == 5) return writeColorScreen5(dev, file, d);
    // At Level 1 only types 1, 2 and 5 have a form as screens. A threshold array has none, so the
    // printer's halftone stays.
    if (type != 1) return VM_NOTHANDLED;
    float f, a;
    if (int e = xlatDictGetFloat(dev->ctx, d, SN_Frequency, &f)) return e;
    if (int e = xlatDictGetFloat(dev->ctx, d, SN_Angle, &a)) return e;
    // A frequency of 60 and an angle of 45 give " { 60 45", then the spot function and setscreen.
    // It remains a procedure, so the screen is set only when the page runs the entry.
    if (int e = xlatWritef(dev, file, " { %g %g\n", double(f), double(a))) return e;
    if (int e = writeSpot(dev, file, d)) return e;
    return text(dev, file, " setscreen } ");
}

int xlatRegisterHalftone(XlatDevice* dev, VmValue dict, int32_t* index) {
    XlatJob* job = dev->job;
    std::string t;
    // The text is built in full before it is added, so a halftone that fails halfway leaves no
    // entry in the job's list.
    if (int e = xlatScratchText(dev, "ht", writeEntry, &dict, &t)) return e;
    return xlatAddText(dev->ctx, &job->halftones, &job->halftoneCount, &job->halftoneCapacity, t, index);
}

int xlatWriteTranstones(XlatDevice* dev, VmValue file) {
    XlatJob* job = dev->job;
    // With no halftones there is no Transtones at all. Nothing refers to it then, since only
    // registered entries and their selection name it.
    if (job->halftoneCount == 0) return 0;
    // The dictionary is sized with room beyond the halftones, as it also holds defaultspot: 3
    // halftones ask for 7 places.
    int err = xlatWritef(dev, file, "/Transtones %d ^\n", job->halftoneCount + 4);
    if (!err) err = text(dev, file, "/dds { Transtones /defaultspot  currentscreen 3 1 roll p p _ type /dicttype eq \n");
    // If currentscreen gives a halftone dictionary in place of a spot function, its SpotFunction
    // is used. Without one, a round dot of 1 - (x*x + y*y) stands in: 1 at the centre of the cell,
    // 0 at the middle of an edge, -1 in a corner.
    if (!err) err = text(dev, file, "{ /SpotFunction 2 copy known { get } { p p { dup mul exch dup mul add neg 1 add }\n");
    // The procedure is run at once, before the first entry: a halftone dictionary fetches
    // defaultspot while it is being read.
    if (!err) err = text(dev, file, " } ifelse } if put } ;\ndds\n");
    for (int32_t k = 0; k < job->halftoneCount && !err; ++k) {
        // The number is the position in the job's list, the same index that xlatSelectHalftone
        // writes after /HT.
        err = xlatWritef(dev, file, "/HT%d ", k);
        if (!err) err = xlatWriteBytes(dev->ctx, file, job->halftones[k].text, job->halftones[k].length, &job->column);
        if (!err) err = text(dev, file, ";\n");
    }
    return err ? err : text(dev, file, "end\n");
}

int xlatSelectHalftone(XlatDevice* dev) {
    // Also after a Q took the output back to the selection of its q.
    if (dev->halftoneIndex >= 0 && dev->halftoneIndex != dev->written.halftone) {
        if (int e = xlatWritef(dev, dev->pageFile, "Transtones /HT%d get sthftn \n", dev->halftoneIndex)) return e;
        // Recorded only after the write succeeded, so a failed selection is tried again at the
        // next paint.
        dev->written.halftone = dev->halftoneIndex;
    }
    // Cleared also when nothing had to be written, as the output then has the right halftone
    // already or none was captured.
    dev->halftonePending = 0;
    return 0;
}

void xlatForgetHalftone(XlatDevice* dev) {
    if (dev->seenHalftone) objRelease(dev->ctx, dev->seenHalftone);
    // Zeroed so that a second call releases nothing twice.
    dev->seenHalftone = 0;
    dev->halftoneSeen = 0;
}

int xlatCaptureHalftone(XlatDevice* dev, const GsState* gs, DeviceNode* front) {
    XlatJob* job = dev->job;
    if (!job || !job->preserveHalftones || dev->separations || !front || !dev->jobHalftone) return 0;
    VmContext* ctx = dev->ctx;
    if (!ctx->userdict) return E_typecheck;
    const VmValue ready = dictGet(ctx, ctx->userdict, nameFromCString(ctx, "xlatsetupdefaultdevice"));
    // Nothing is captured until this userdict entry is true, so halftones in force before then are
    // not taken for the job's.
    if (vmLiteral(ready) != VM_TRUE || !vmIsType(gs->htDict, VT_DICT)) return 0;
    // The dictionary seen last is a global copy compared by content: the
    // job's may be gone with a restore, its memory holding another since.
    if (dev->halftoneSeen && xlatSameContent(ctx, dev->seenHalftone, gs->htDict)) return 0;
    int32_t index = -1;
    const int r = xlatRegisterHalftone(dev, gs->htDict, &index);
    // VM_NOTHANDLED goes on, so that the dictionary is remembered and not tried again at every
    // paint. Any other error returns before the last copy is dropped.
    if (r && r != VM_NOTHANDLED) return r;
    xlatForgetHalftone(dev);
    int err;
    // No copy and no error is a possible result here, so the value and the error are tested
    // separately.
    dev->seenHalftone = xlatKeepCopy(ctx, gs->htDict, &err);
    if (err) return err;
    // One that cannot be copied is registered again at each paint (found by its text).
    dev->halftoneSeen = dev->seenHalftone ? 1 : 0;
    // A halftone the output cannot carry leaves the printer's.
    if (r == VM_NOTHANDLED) return 0;
    // The index goes to the device below the front layer. If no device takes the control, that is
    // no error.
    const int sent = devForwardControl(ctx, 0x12023, &index, sizeof index, front->next);
    return sent == VM_NOTHANDLED ? 0 : sent;
}
