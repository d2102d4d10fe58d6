// Marked content (BMC, BDC, EMC, MP, DP) as events for the device chain,
// optional-content visibility (groups, membership dictionaries, visibility
// expressions), PDFSetOCCD, and the optional-content device that drops
// painting while an /OC bracket hides it.
#include <cstring>

#include "graphics.h"
#include "pdfcontent.h"
#include "vmsubsystems.h"

namespace {

// A value that is not a name compares unequal, so callers can pass the result of a lookup that
// found nothing and simply take their default branch.
bool nameIs(VmValue v, const char* text) {
    return vmIsName(v) && nameLength(v) == std::strlen(text) && std::memcmp(nameText(v), text, nameLength(v)) == 0;
}

VmValue key(VmContext* ctx, const char* text) { return nameFromCString(ctx, text); }

// Gives the entry with any reference followed, VM_EMPTY when the key is absent, or an error code
// from the resolving. The callers release what they get, so a caller that needs the reference
// itself, to compare object numbers, has to read the raw entry with dictGet instead.
VmValue entry(VmContext* ctx, PdfFile* pf, VmValue dict, const char* k) {
    const VmValue v = dictGet(ctx, vmDictOf(dict), key(ctx, k));
    return v == VM_EMPTY ? v : pdfResolve(ctx, pf, v);
}

// Error codes travel as VmValues too, so they are screened out here; callers hand over whatever a
// lookup or resolve returned without testing it first.
void release(VmContext* ctx, VmValue v) {
    if (vmIsHeap(v) && !vmIsCode(v)) objRelease(ctx, v);
}

// The block of control 0x10902. Its tag and properties are borrowed from the sender and hold good
// for the duration of the call; ocControl checks the block's size against this struct before
// reading it.
struct MarkedEvent {
    int64_t kind;
    VmValue tag;
    VmValue properties;
};

// Bit 0 of the first request word says that some device wants marked content; without it the event
// is dropped at no cost. A chain that does not handle the control is no error for the content
// stream.
int sendEvent(VmContext* ctx, PdfContentState* cs, int kind, VmValue tag, VmValue props) {
    if (!(cs->requests[0] & 1)) return 0;
    MarkedEvent ev{kind, tag, props};
    const int r = pdfControl(ctx, 0x10902, &ev, sizeof ev);
    return r == VM_NOTHANDLED ? 0 : r;
}

// Serves both BDC and DP: the operator's length, set from the last column of kPdfMarkedOperators,
// is 0 for BDC and 1 for DP. The distinction matters because ocControl counts a nesting level for
// BDC but none for the point operator DP.
int opBDC(VmContext* ctx, VmOperator* op) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return E_undefined;
    const VmValue tag = vmArg(ctx, 1), props = vmArg(ctx, 0);
    int r = vmIsName(tag) ? sendEvent(ctx, cs, op->h.length ? SN_DP : SN_BDC, vmLiteral(tag), props) : E_typecheck;
    // The operands stay on the stack until the event has been delivered, since the event borrows
    // them; they are popped after a failure as well.
    vmPop(ctx, 2);
    return r;
}

// Shares the scheme of opBDC, with length 1 meaning MP. VM_EMPTY stands for the properties, which
// these operators do not have.
int opBMC(VmContext* ctx, VmOperator* op) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return E_undefined;
    const VmValue tag = vmArg(ctx, 0);
    int r = vmIsName(tag) ? sendEvent(ctx, cs, op->h.length ? SN_MP : SN_BMC, vmLiteral(tag), VM_EMPTY) : E_typecheck;
    vmPop(ctx, 1);
    return r;
}

int opEMC(VmContext* ctx, VmOperator*) {
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return E_undefined;
    return sendEvent(ctx, cs, SN_EMC, VM_EMPTY, VM_EMPTY);
}

// --- Visibility --------------------------------------------------------------------------

// Do the intents of a group and a configuration match? -1 typecheck.
int intentsMatch(VmContext* ctx, VmValue group, VmValue config) {
    const VmValue view = key(ctx, "View"), all = key(ctx, "All");
    // A missing intent counts as View on either side, so a group and a configuration that both say
    // nothing match.
    if (group == VM_EMPTY) group = view;
    if (config == VM_EMPTY) config = view;
    // Compares literal forms, so an executable name in the array equals its literal counterpart.
    auto holds = [&](VmValue array, VmValue name) {
        for (int32_t i = 0; i < vmObj(array)->length; ++i)
            if (vmLiteral(objArrayGet(vmArr(array), i)) == vmLiteral(name)) return true;
        return false;
    };
    if (vmIsName(group) && vmIsName(config)) return vmLiteral(config) == all || vmLiteral(config) == vmLiteral(group);
    if (vmIsName(group) && vmIsType(config, VT_ARRAY)) return holds(config, group) || holds(config, all);
    // All in the configuration accepts a group with at least one intent; an empty group array
    // matches nothing, not even All.
    if (vmIsType(group, VT_ARRAY) && vmIsName(config))
        return (vmLiteral(config) == all && vmObj(group)->length > 0) || holds(group, config);
    if (vmIsType(group, VT_ARRAY) && vmIsType(config, VT_ARRAY)) {
        if (!vmObj(group)->length || !vmObj(config)->length) return 0;
        for (int32_t i = 0; i < vmObj(config)->length; ++i) {
            const VmValue c = objArrayGet(vmArr(config), i);
            // A configuration element that is not a name ends the comparison with -1, unless an
            // earlier element already matched.
            if (!vmIsName(c)) return -1;
            if (vmLiteral(c) == all || holds(group, c)) return 1;
        }
        return 0;
    }
    return -1;
}

// Sets the visibility to 1 (shown), 0 (hidden) or -1 (the group has no say because its intent does
// not match); the return value is just the error. Groups are told apart by object number, which is
// why the unresolved reference is passed along with the dictionary.
int evalGroup(VmContext* ctx, PdfFile* pf, VmValue ref, VmValue group, int* visibility) {
    *visibility = 1;
    // A group written as a direct dictionary has no object number to look for in the ON and OFF
    // lists, so it stays shown.
    if (!pdfIsRef(ref)) return 0;
    // The host's hook is asked first: VM_NOTHANDLED leaves the group shown without consulting the
    // configuration, another non-zero code is an error, and 0 goes on to the default configuration
    // below.
    if (VmConfig* cfg = ctx->g->config; cfg && cfg->optionalContentHook) {
        const int r = cfg->optionalContentHook(ctx, vmVal(pf), ref);
        if (r == VM_NOTHANDLED) return 0;
        if (r) return r;
    }
    const VmValue config = pf->ocDefault;
    if (!vmIsType(config, VT_DICT)) return 0;
    const VmValue base = entry(ctx, pf, config, "BaseState");
    if (vmIsCode(base)) return int(base);
    if (base != VM_EMPTY && !vmIsName(base)) {
        release(ctx, base);
        return E_typecheck;
    }
    // Any other name, or no BaseState, leaves the starting value at 1.
    if (nameIs(base, "OFF")) *visibility = 0;
    const VmValue ci = entry(ctx, pf, config, "Intent");
    const VmValue gi = vmIsType(group, VT_DICT) ? entry(ctx, pf, group, "Intent") : VM_EMPTY;
    const int match = intentsMatch(ctx, gi, ci);
    release(ctx, ci);
    release(ctx, gi);
    // A malformed intent (-1) is treated like a mismatch (0): the callers skip the group or fall
    // back to visible, and no error is raised.
    if (match <= 0) {
        *visibility = -1;
        return 0;
    }
    // The list read is the one holding the exceptions to the base state. With BaseState OFF the
    // start is 0 and ON is searched: a group of object 12 listed there turns to 1 - 0 = 1, while
    // an unlisted one stays 0.
    const VmValue list = entry(ctx, pf, config, *visibility ? "OFF" : "ON");
    if (vmIsCode(list)) return int(list);
    if (list == VM_EMPTY) return 0;
    int e = 0;
    if (!vmIsType(list, VT_ARRAY)) {
        e = E_typecheck;
    } else {
        for (int32_t i = 0; i < vmObj(list)->length; ++i) {
            const VmValue x = objArrayGet(vmArr(list), i);
            if (!pdfIsRef(x)) {
                e = E_typecheck;
                break;
            }
            // The generation number plays no part in the match. The search stops at the first hit,
            // so a group listed twice is not flipped back.
            if (pdfRefOf(x)->objNum == pdfRefOf(ref)->objNum) {
                *visibility = 1 - *visibility;
                break;
            }
        }
    }
    release(ctx, list);
    return e;
}

// Declared ahead because operands and expressions call each other for nested arrays.
int evalExpression(VmContext* ctx, PdfFile* pf, VmValue expr, int* visibility, int depth);

// An array is a nested expression, one level deeper; a dictionary is taken as a group. The
// original value v goes to evalGroup, not the resolved one, because the group is recognised by its
// reference.
int evalOperand(VmContext* ctx, PdfFile* pf, VmValue v, int* visibility, int depth) {
    const VmValue r = pdfResolve(ctx, pf, v);
    if (vmIsCode(r)) return int(r);
    int e;
    if (vmIsType(r, VT_ARRAY)) e = evalExpression(ctx, pf, r, visibility, depth + 1);
    else if (vmIsType(r, VT_DICT)) e = evalGroup(ctx, pf, v, r, visibility);
    else e = E_typecheck;
    release(ctx, r);
    return e;
}

// Evaluates a visibility expression, an array of an operator name followed by operands. When no
// operand has a say, *visibility is left as the caller set it: -1 inside another expression, 1
// from evalMembership.
int evalExpression(VmContext* ctx, PdfFile* pf, VmValue expr, int* visibility, int depth) {
    // Bounds the recursion, which also ends an expression that refers to itself. The outermost
    // array has depth 0, so 33 nested levels pass and the next one is a limitcheck.
    if (depth > 32) return E_limitcheck;
    const VmValue a = pdfResolve(ctx, pf, expr);
    if (vmIsCode(a)) return int(a);
    if (pdfAbsent(a)) return 0;
    int e = 0;
    if (!vmIsType(a, VT_ARRAY)) e = E_typecheck;
    else if (vmObj(a)->length < 2) e = E_rangecheck;
    else if (!vmIsName(objArrayGet(vmArr(a), 0))) e = E_typecheck;
    if (e) {
        release(ctx, a);
        return e;
    }
    VmArray* arr = vmArr(a);
    const VmValue op = objArrayGet(arr, 0);
    if (nameIs(op, "Not")) {
        // Starts at "no say", so that negating a group with a mismatched intent yields nothing
        // rather than hidden. Operands after the first are not looked at.
        int v = -1;
        e = evalOperand(ctx, pf, objArrayGet(arr, 1), &v, depth);
        if (!e && v >= 0) *visibility = 1 - v;
    } else if (nameIs(op, "And") || nameIs(op, "Or")) {
        const bool isOr = nameIs(op, "Or");
        // The last operand with a say decides unless an earlier one settles the result. And over
        // 1, -1, 0 keeps 1, skips the second and stops at 0; Or over 0, 0 runs to the end and
        // gives 0.
        int st = -1;
        for (int32_t i = 1; i < arr->h.length && !e; ++i) {
            int v = -1;
            e = evalOperand(ctx, pf, objArrayGet(arr, i), &v, depth);
            if (e || v < 0) continue;
            st = v;
            if ((isOr && v == 1) || (!isOr && v == 0)) break;
        }
        if (!e && st >= 0) *visibility = st;
    } else {
        e = E_rangecheck;
    }
    release(ctx, a);
    return e;
}

// Decides a membership dictionary: by its visibility expression when it has one that is to be
// honoured, otherwise by the policy /P over the groups in /OCGs. With no groups, or none that has
// a say, the content is shown.
int evalMembership(VmContext* ctx, PdfFile* pf, VmValue md, int* visibility) {
    *visibility = 1;
    // The bound lies just under 1.6 so that a version held as a float still passes despite
    // rounding. In older files VE is ignored and P and OCGs decide, unless the parameter is on.
    if ((pf->version >= 1.599f || pdfParamOn(ctx, "OptionalContentInOldPDF"))) {
        const VmValue ve = dictGet(ctx, vmDictOf(md), key(ctx, "VE"));
        if (ve != VM_EMPTY && vmLiteral(ve) != VM_NULL) return evalExpression(ctx, pf, ve, visibility, 0);
    }
    const VmValue p = entry(ctx, pf, md, "P");
    // Policies 0 and 1 ask for groups that are on, 2 and 3 for groups that are off; the
    // single-group case below relies on this order. A missing or unknown P keeps AnyOn.
    int policy = 1;  // AnyOn
    if (nameIs(p, "AllOn")) policy = 0;
    else if (nameIs(p, "AllOff")) policy = 2;
    else if (nameIs(p, "AnyOff")) policy = 3;
    release(ctx, p);
    const VmValue raw = dictGet(ctx, vmDictOf(md), key(ctx, "OCGs"));
    const VmValue ocgs = raw == VM_EMPTY ? raw : pdfResolve(ctx, pf, raw);
    if (vmIsCode(ocgs)) return int(ocgs);
    if (pdfAbsent(ocgs)) return 0;
    int e = 0;
    if (vmIsType(ocgs, VT_DICT)) {
        int v;
        e = evalGroup(ctx, pf, raw, ocgs, &v);
        // With one group, All and Any come to the same thing: a hidden group (v = 0) gives 0 under
        // AllOn and AnyOn, and 1 under AllOff and AnyOff.
        if (!e) *visibility = v < 0 ? 1 : (policy <= 1 ? v : 1 - v);
    } else if (vmIsType(ocgs, VT_ARRAY)) {
        for (int32_t i = 0; i < vmObj(ocgs)->length && !e; ++i) {
            const VmValue el = objArrayGet(vmArr(ocgs), i);
            const VmValue g = pdfResolve(ctx, pf, el);
            if (vmIsCode(g)) {
                e = int(g);
                break;
            }
            // Null elements, such as references to objects that do not exist, are passed over and
            // do not count as hidden groups.
            if (vmLiteral(g) == VM_NULL) continue;
            if (!vmIsType(g, VT_DICT)) {
                release(ctx, g);
                e = E_typecheck;
                break;
            }
            int v;
            e = evalGroup(ctx, pf, el, g, &v);
            release(ctx, g);
            if (e || v < 0) continue;
            bool end = false;
            // The All policies keep the initial 1 until one group breaks the rule. The Any
            // policies fall to 0 at the first group that fails and return to 1 at the first that
            // satisfies them. For AnyOn, groups 0, 0, 1 give 0, 0, then 1 and stop.
            switch (policy) {
            case 0: if (v == 0) *visibility = 0, end = true; break;
            case 1: if (v == 1) *visibility = 1, end = true; else *visibility = 0; break;
            case 2: if (v == 1) *visibility = 0, end = true; break;
            default: if (v == 0) *visibility = 1, end = true; else *visibility = 0; break;
            }
            if (end) break;
        }
    } else {
        e = E_typecheck;
    }
    release(ctx, ocgs);
    return e;
}

// Selects the configuration evalGroup uses from then on, by index or by name from /Configs. When
// nothing there matches, the present default stays and no error is raised; without an open file or
// optional-content properties the operand is just popped.
int opPDFSetOCCD(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue which = vmArg(ctx, 0);
    if (!vmIsName(which) && !vmIsInt(which)) {
        vmPop(ctx, 1);
        return E_typecheck;
    }
    PdfContentState* cs = pdfCurrentState(ctx);
    PdfFile* pf = cs ? pdfStateFile(cs) : nullptr;
    int e = 0;
    if (pf && vmIsType(pf->ocProperties, VT_DICT)) {
        const VmValue configs = entry(ctx, pf, pf->ocProperties, "Configs");
        VmValue chosen = 0;
        if (vmIsCode(configs)) {
            e = int(configs);
        } else if (configs != VM_EMPTY) {
            if (!vmIsType(configs, VT_ARRAY)) e = E_typecheck;
            for (int32_t i = 0; !e && i < vmObj(configs)->length; ++i) {
                // Indexes count from 0. The other entries are skipped unresolved, so a damaged one
                // fails a selection by name that reaches it but not a selection by index.
                if (vmIsInt(which) && i != vmIntOf(which)) continue;
                const VmValue c = pdfResolve(ctx, pf, objArrayGet(vmArr(configs), i));
                if (!vmIsType(c, VT_DICT)) {
                    release(ctx, c);
                    e = E_typecheck;
                    break;
                }
                if (vmIsInt(which)) {
                    chosen = c;
                    break;
                }
                // Files write /Name as a text string, as the format gives it:
                // a string of the operand's characters names it too.
                const VmValue n = dictGet(ctx, vmDictOf(c), key(ctx, "Name"));
                const VmValue w = vmLiteral(which);
                bool same = false;
                if (vmIsName(n)) {
                    same = vmLiteral(n) == w;
                } else if (vmIsType(n, VT_STRING)) {
                    const uint8_t* text = nullptr;
                    const int length = vmStringText(n, &text);
                    same = vmIsName(w) && size_t(length) == size_t(nameLength(w)) &&
                           (length == 0 || std::memcmp(text, nameText(w), size_t(length)) == 0);
                } else if (n != VM_EMPTY) {
                    e = E_typecheck;
                }
                if (same) {
                    chosen = c;
                    break;
                }
                release(ctx, c);
            }
        } else {
            // Without a Configs array the operand is not consulted and the file's default
            // configuration /D is taken; its absence is an ioerror.
            const VmValue d = entry(ctx, pf, pf->ocProperties, "D");
            if (d == VM_EMPTY || vmIsCode(d)) e = E_ioerror;
            else if (!vmIsType(d, VT_DICT)) e = E_typecheck, release(ctx, d);
            else chosen = d;
        }
        release(ctx, configs);
        if (!e && chosen) {
            // The reference held in chosen moves into the file, so it is not released here, while
            // the configuration it replaces is.
            release(ctx, pf->ocDefault);
            pf->ocDefault = chosen;
        } else if (chosen) {
            release(ctx, chosen);
        }
    }
    vmPop(ctx, 1);
    return e;
}

// --- The optional-content device -----------------------------------------------------------

struct OcState {
    // Count of open BMC and BDC brackets, hidden or not.
    uint32_t depth;
    // The depth at which the hiding bracket was opened; 0 means painting is shown. Brackets are
    // counted before this is set, so a hiding bracket has a depth of at least 1.
    uint32_t hiddenDepth;
    // The three request words of the devices below, as they stood before this device added its own
    // wishes; they decide which controls are passed down.
    uint32_t lower[3];
};

OcState* ocOf(DeviceNode* node) { return static_cast<OcState*>(node->priv); }

// While hidden, painting reports success without reaching the next device, so the content stream
// carries on as if it had painted.
int ocFill(VmContext* ctx, DeviceNode* node) { return ocOf(node)->hiddenDepth ? 0 : devForwardFill(ctx, node->next); }
int ocStroke(VmContext* ctx, DeviceNode* node) {
    return ocOf(node)->hiddenDepth ? 0 : devForwardStroke(ctx, node->next);
}
int ocGlyphMasks(VmContext* ctx, const void* g, int n, DeviceNode* node) {
    return ocOf(node)->hiddenDepth ? 0 : devForwardGlyphMasks(ctx, g, n, node->next);
}
// A visible run goes on to the device that takes text; a hidden one is refused, and its glyphs,
// shown as masks, end here.
int ocShowGlyphs(VmContext* ctx, GlyphRun* run, DeviceNode* node) {
    return ocOf(node)->hiddenDepth ? 0 : devForwardShowGlyphs(ctx, run, node->next);
}
// A hidden image is declined with VM_NOTHANDLED, unlike the other painting calls, which answer 0.
int ocImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    return ocOf(node)->hiddenDepth ? VM_NOTHANDLED : devForwardImageBegin(ctx, image, node->next);
}
int ocImageEnd(VmContext* ctx, DeviceNode* node) {
    return ocOf(node)->hiddenDepth ? 0 : devForwardImageEnd(ctx, node->next);
}

// The state starts zeroed: no open brackets, nothing hidden, and no requests from below until
// control 0x10981 or an existing copy of the device supplies them.
int ocOpen(VmContext* ctx, DeviceNode* node) {
    auto* s = static_cast<OcState*>(memAllocZero(ctx, sizeof(OcState)));
    if (!s) return E_VMerror;
    // A copy pushed over a form or pattern capture starts shown, with what
    // the devices below the first one want.
    for (DeviceNode* n = devHead(ctx); n; n = n->next)
        if (n != node && n->desc && n->desc->open == ocOpen && n->priv) {
            std::memcpy(s->lower, ocOf(n)->lower, sizeof s->lower);
            break;
        }
    node->priv = s;
    return 0;
}

int ocClose(VmContext* ctx, DeviceNode* node) {
    memFree(ctx, node->priv);
    node->priv = nullptr;
    return 0;
}

// Follows marked-content events to keep the hidden state, puts a copy of the device over new
// captures, and merges its own requests with those from below. Controls it does not know go down
// unchanged.
int ocControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    OcState* s = ocOf(node);
    if (code == 0x10902) {
        // Devices below see the event first, and just when they asked for it; an error from them
        // stops the handling before the bracket is counted.
        if (s->lower[0] & 1) {
            const int r = devForwardControl(ctx, code, block, size, node->next);
            if (r && r != VM_NOTHANDLED) return r;
        }
        if (size != sizeof(MarkedEvent)) return E_VMerror;
        auto* ev = static_cast<MarkedEvent*>(block);
        if (ev->kind == SN_BMC) {
            ++s->depth;
        } else if (ev->kind == SN_BDC) {
            ++s->depth;
            PdfContentState* cs = pdfCurrentState(ctx);
            // Inside a hidden bracket nothing is evaluated, as an inner group cannot make content
            // visible again. That also keeps hiddenDepth at the outermost hiding bracket.
            if (!s->hiddenDepth && cs && nameIs(ev->tag, "OC") && vmIsName(ev->properties)) {
                PdfFile* pf = pdfStateFile(cs);
                if (vmIsType(pf->ocProperties, VT_DICT)) {
                    const VmValue p = pdfFindResource(ctx, cs->resources, PDFR_PROPERTIES, vmLiteral(ev->properties));
                    if (p != VM_EMPTY) {
                        int v = 1;
                        if (const int e = ocEvalObject(ctx, pf, p, &v)) return e;
                        if (v == 0) s->hiddenDepth = s->depth;
                    }
                }
            }
        } else if (ev->kind == SN_EMC) {
            // A surplus EMC is ignored, which keeps the unsigned depth from wrapping around.
            if (s->depth) {
                --s->depth;
                // Painting resumes when the hiding bracket itself closes. If it opened at depth 3,
                // an inner bracket ending brings 4 down to 3 and stays hidden; the next EMC gives
                // 2 and clears it.
                if (s->depth < s->hiddenDepth) s->hiddenDepth = 0;
            }
        }
        return 0;
    }
    if (code == 0x10001 || code == 0x10003) {
        // A form or pattern capture went on top: what it records is filtered
        // by a copy of this device over it.
        const int r = devForwardControl(ctx, code, block, size, node->next);
        if (r && r != VM_NOTHANDLED) return r;
        DeviceNode* head = devHead(ctx);
        // The device on top is already of this kind, so a second copy would filter the same
        // painting twice.
        if (head && head->desc && head->desc->open == ocOpen) return r;
        if (const int e = devPush(ctx, node->desc)) return e;
        return r;
    }
    if (code == 0x10903) {
        const int32_t name = *static_cast<int32_t*>(block);
        // Do is refused as a whole while hidden, so that the XObject need not be run just to have
        // its painting dropped.
        if (name == SN_Do && s->hiddenDepth) return VM_NOTHANDLED;
        return s->lower[2] ? devForwardControl(ctx, code, block, size, node->next) : 0;
    }
    if (code == 0x10981) {
        if (size != 12) return E_VMerror;
        // The devices below fill in their words first. They are saved before this device adds its
        // bits, so that lower keeps what the others want and events nobody below asked for are not
        // forwarded.
        const int r = devForwardControl(ctx, code, block, size, node->next);
        auto* w = static_cast<uint32_t*>(block);
        std::memcpy(s->lower, w, 12);
        // Asks for marked-content events, without which sendEvent would send none and nothing
        // could ever be hidden.
        w[0] |= 1;
        w[2] |= 4;
        return r == VM_NOTHANDLED ? 0 : r;
    }
    return devForwardControl(ctx, code, block, size, node->next);
}

DeviceDescriptor makeOcDescriptor() {
    DeviceDescriptor d{};
    d.name = "@pdf_optional_content";
    // DEV_TEXT_RUNS_THROUGH: a visible run goes on whole to the device that takes text.
    d.flags = DEV_DEPTH_AWARE | DEV_PATTERN_REMOVED | DEV_TEXT_RUNS_THROUGH;
    d.fill = ocFill;
    d.showGlyphs = ocShowGlyphs;
    d.stroke = ocStroke;
    d.glyphMasks = ocGlyphMasks;
    d.imageBegin = ocImageBegin;
    d.imageEnd = ocImageEnd;
    d.open = ocOpen;
    d.close = ocClose;
    d.control = ocControl;
    return d;
}

const DeviceDescriptor kOcDevice = makeOcDescriptor();

// A name that nothing registered finds the "@bad" device: none for the reader.
const void* findDescriptor(VmContext* ctx, const char* name) {
    const DeviceDescriptor* d = devFindDescriptor(ctx, name);
    // Pointer equality with the "@bad" descriptor is how an unknown name is recognised, as the
    // lookup returns that one instead of a null pointer.
    if (d == devFindDescriptor(ctx, "@bad")) return nullptr;
    // A registration under another name is a copy: callers know "@null" by the one it copies.
    if ((d->flags & DEV_NULL) && std::strcmp(d->name, "@null") == 0) return devFindDescriptor(ctx, "@null");
    return d;
}

}  // namespace

// Visibility of an /OC value, either a group or a membership dictionary. An absent value or a
// dictionary of another Type counts as visible. The value is passed on unresolved to evalGroup,
// which needs the reference.
int ocEvalObject(VmContext* ctx, PdfFile* pf, VmValue value, int* visibility) {
    *visibility = 1;
    if (pdfAbsent(value)) return 0;
    const VmValue d = pdfResolve(ctx, pf, value);
    if (vmIsCode(d)) return int(d);
    if (!vmIsType(d, VT_DICT)) {
        release(ctx, d);
        return E_typecheck;
    }
    const VmValue type = dictGetSysName(ctx, vmDictOf(d), SN_Type);
    int e = 0;
    if (nameIs(type, "OCG")) e = evalGroup(ctx, pf, value, d, visibility);
    else if (nameIs(type, "OCMD")) e = evalMembership(ctx, pf, d, visibility);
    // Callers expect 0 or 1, so a group that has no say is shown.
    if (*visibility < 0) *visibility = 1;
    release(ctx, d);
    return e;
}

// Opens or closes an /OC bracket around an object that carries its own optional-content entry.
// *sent becomes 1 when the opening event went out; the closing call does not check this, so the
// caller must make it just for brackets that were sent, or it would close one belonging to the
// content stream.
int pdfSendOptionalContentBracket(VmContext* ctx, PdfContentState* cs, VmValue oc, bool begin, int32_t* sent) {
    if (sent) *sent = 0;
    if (!cs || !(cs->requests[0] & 1)) return 0;
    if (!begin) return sendEvent(ctx, cs, SN_EMC, VM_EMPTY, VM_EMPTY);
    if (oc == VM_EMPTY || !pdfParamOn(ctx, "OrvoOCMode")) return 0;
    const int r = sendEvent(ctx, cs, SN_BDC, key(ctx, "OC"), oc);
    if (r == 0 && sent) *sent = 1;
    return r;
}

// Pushes the filtering device when the file has a default configuration, is of version 1.5 or
// later (or old files are allowed by parameter), and OptionalContent is on. Otherwise it returns 0
// and painting stays unfiltered.
int pdfPushOptionalContentDevice(VmContext* ctx, PdfFile* pf) {
    if (!vmIsType(pf->ocDefault, VT_DICT)) return 0;
    if (!(pf->version >= 1.499f || pdfParamOn(ctx, "OptionalContentInOldPDF"))) return 0;
    if (!pdfParamOn(ctx, "OptionalContent")) return 0;
    const DeviceDescriptor* d = devFindDescriptor(ctx, "@pdf_optional_content");
    // When the device's name has been made to lead to "@null", pushing it would discard the whole
    // page, so nothing is pushed.
    if (d == devFindDescriptor(ctx, "@null")) return 0;
    return devPush(ctx, d);
}

// The last column tells the shared handlers which operator they serve: 0 for the bracket form, 1
// for the point form. The null entry ends the table.
const VmOperatorDef kPdfMarkedOperators[] = {
    {opBMC, SN_BMC, 0}, {opBMC, SN_MP, 1}, {opBDC, SN_BDC, 0}, {opBDC, SN_DP, 1}, {opEMC, SN_EMC, 0}, {nullptr, 0, 0},
};

// The device has to be registered here before pdfPushOptionalContentDevice can find it by name.
void pdfMarkedInstall() {
    devAddBuiltin(&kOcDevice);
    vmRegisterOperator(SN_PDFSetOCCD, opPDFSetOCCD);
    pdfFindDescriptorHook = findDescriptor;
}
