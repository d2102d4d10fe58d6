// Blending colour spaces: the built-in device spaces and profile-based ones
// registered from the colour-management device's profiles, the conversion
// pair, the built-in arithmetic procedures and conversions through the
// device chain (control 0x10A02).
#include <algorithm>
#include <cstring>

#include "colour.h"
#include "devices.h"
#include "band.h"
#include "function.h"
#include "graphics.h"
#include "transparency.h"

namespace {

// Position in roleIndex of the third mark role. transBlendSpaceQueryRoles fills entry i from
// control 0x10A03 + i, so entry 5 is the answer to 0x10A08. usesChain tests this one entry to
// choose between the device chain and the built-in arithmetic.
constexpr int kRoleMarkOther = 5;  // 0x10A08
// Most pixels one conversion call handles. The converters cut a larger count down to this and
// return 0 all the same, so a longer run has to be passed in pieces of at most 1024 pixels.
constexpr int32_t kChunk = 1024;

// Returns a zeroed space that is not yet in any list, or null without memory. Both indices start
// at -2 because -1 stands for an unset role: a search for -1 then cannot match a built-in space,
// and a negative aliasIndex marks a space that borrows from no other.
BlendSpace* newSpace(VmContext* ctx, uint32_t model) {
    auto* s = static_cast<BlendSpace*>(memAllocZero(ctx, sizeof(BlendSpace)));
    if (!s) return nullptr;
    s->model = model;
    s->converterIndex = -2;
    s->aliasIndex = -2;
    return s;
}

// Fills the procedure table by number of colour words alone, so a profile space with 3 words gets
// the RGB set too. transBlendSpaceRegister then replaces the two conversion entries, because plain
// arithmetic knows nothing of a profile.
void giveBuiltInProcedures(BlendSpace* s, int32_t words) {
    switch (words) {
    case 1:
        s->currentColour = transGrayCurrentColour;
        s->imageRow8 = transGrayImageRow8;
        s->imageRow16 = transGrayImageRow16;
        s->setColour = transGraySetColour;
        s->emitLayer8 = transGrayEmitLayer8;
        s->emitLayer16 = transGrayEmitLayer16;
        s->toIntermediate = transGrayToIntermediate;
        s->fromIntermediate = transGrayFromIntermediate;
        s->luminosity = transGrayLuminosity;
        break;
    case 3:
        s->currentColour = transRgbCurrentColour;
        s->imageRow8 = transRgbImageRow8;
        s->imageRow16 = transRgbImageRow16;
        s->setColour = transRgbSetColour;
        s->emitLayer8 = transRgbEmitLayer8;
        s->emitLayer16 = transRgbEmitLayer16;
        s->toIntermediate = transRgbToIntermediate;
        s->fromIntermediate = transRgbFromIntermediate;
        s->luminosity = transRgbLuminosity;
        break;
    case 4:
        s->currentColour = transCmykCurrentColour;
        s->imageRow8 = transCmykImageRow8;
        s->imageRow16 = transCmykImageRow16;
        s->setColour = transCmykSetColour;
        s->emitLayer8 = transCmykEmitLayer8;
        s->emitLayer16 = transCmykEmitLayer16;
        s->toIntermediate = transCmykToIntermediate;
        s->fromIntermediate = transCmykFromIntermediate;
        s->luminosity = transCmykLuminosity;
        break;
    default:
        s->currentColour = transNColourCurrentColour;
        s->imageRow8 = transNColourImageRow8;
        s->imageRow16 = transNColourImageRow16;
        s->setColour = transNColourSetColour;
        s->emitLayer8 = transNColourEmitLayer8;
        s->emitLayer16 = transNColourEmitLayer16;
        // No arithmetic exists for other word counts, so these spaces convert through the device
        // chain whether or not the roles are set.
        s->toIntermediate = transChainToIntermediate;
        s->fromIntermediate = transChainFromIntermediate;
        s->luminosity = transCmykLuminosity;
        break;
    }
}

// True when the third mark role has a profile index and no soft mask is being processed. Inside a
// soft mask the arithmetic is used, which agrees with transConverterIndex answering -1 there.
bool usesChain(const TransState* st) { return st->roleIndex[kRoleMarkOther] > 0 && st->softMaskDepth == 0; }

// A registered space carries its own index. A built-in one holds -2 and takes the index of the
// group role that fits its word count, which can still be -1 when that role is unset.
int32_t indexOf(TransState* st, const BlendSpace* s) {
    if (s->converterIndex > 0) return s->converterIndex;
    return transConverterIndex(st, s->model & 0x1f, 1);
}

// The request starts at the device after the transparency node, so the node does not receive its
// own request. With no device below there is nothing that could convert, and that is reported as a
// configuration error.
int sendRequest(VmContext* ctx, TransState* st, ChainConvertRequest* req) {
    DeviceNode* below = st->node ? st->node->next : nullptr;
    if (!below) return E_configurationerror;
    return devForwardControl(ctx, kControlChainConvert, req, sizeof *req, below);
}

// Turns a premultiplied word into the opaque word seen over white. Alpha 0x8000 is one and a full
// word is 0xfffe, so the uncovered part adds 2 * (0x8000 - a). With a = 0x4000, w = 0x3fff becomes
// 0xbfff, and the full word 0x7fff would reach 0xffff and is held at 0xfffe.
inline int32_t overWhite(int32_t w, uint32_t a) {
    if (a == 0x8000) return w;
    return std::min<int32_t>(w + 2 * (0x8000 - int32_t(a)), 0xfffe);
}
// Takes the white added by overWhite out again after a conversion. With a = 0x4000, 0xbfff returns
// to 0x3fff. A converted value darker than the white share would go negative and is held at 0.
inline int32_t premultiplyAgain(int32_t v, uint32_t a) {
    if (a == 0x8000) return v;
    return std::max<int32_t>(v + 2 * int32_t(a) - 0x10000, 0);
}

}  // namespace

// --- The list --------------------------------------------------------------------------------
int transBlendSpaceInitBuiltins(VmContext* ctx, TransState* st) {
    // A list that already has entries is left alone, so the call can be repeated.
    // transBlendSpaceFreeAll empties the list, and the next call builds it afresh.
    if (st->spaces) return 0;
    const uint32_t order[3] = {4, 1, 3};
    for (uint32_t words : order) {
        BlendSpace* s = newSpace(ctx, words);
        if (!s) return E_VMerror;
        giveBuiltInProcedures(s, int32_t(words));
        s->next = st->spaces;
        st->spaces = s;
        // Indexed by word count, so slots 1, 3 and 4 are filled here and slot 2 stays null. Users
        // of the table have to test the slot, as transBlendSpaceSelectPair does.
        st->builtIn[words] = s;
    }
    // CMYK is the starting choice and stands whenever bit 4 of the flags is set. Without that bit,
    // bit 2 picks Gray, and bit 1 or bit 8 picks RGB. RGB is tested last and wins: flags 3 give
    // Gray first and then RGB, while flags 7 keep CMYK.
    st->defaultSpace = st->builtIn[4];
    const uint8_t f = st->pageModelFlags;
    if ((f & 6) == 2) st->defaultSpace = st->builtIn[1];
    if ((f & 5) == 1 || (f & 12) == 8) st->defaultSpace = st->builtIn[3];
    st->frontSpace = st->defaultSpace;
    return 0;
}

// Adds one profile space at the front of the list. A registration that cannot be used is passed
// over with 0, so a return of 0 does not mean that a space was added; transBlendSpaceFind tells.
// Only running out of memory for a space is returned as an error.
int transBlendSpaceRegister(VmContext* ctx, TransState* st, const BlendSpaceRegistration* reg) {
    if (!reg || reg->converterIndex < 0) return 0;
    if (vmThreadMode() == 1 && ctx->workers && (ctx->workers->flags & 0x41) == 0x41) return 0;
    // The count is stored in the low five bits of model and read back with & 0x1f, so 31 is the
    // largest that fits; 32 would read back as 0.
    if (reg->colourWords == 0 || reg->colourWords > 31) return 0;
    // The built-ins have to come first: transBlendSpaceInitBuiltins does nothing once the list has
    // an entry, so a profile space added to an empty list would keep builtIn and defaultSpace from
    // being set.
    if (!st->spaces) {
        const int e = transBlendSpaceInitBuiltins(ctx, st);
        if (e) return e;
    }
    int32_t alias = -1;
    // A length without bytes counts as no profile. Such a space is still registered, with its
    // index and word count only.
    uint32_t L = reg->profile ? reg->profileLength : 0;
    if (L != 0) {
        // The length field of a profile comes from the document; one that disagrees is not registered.
        if (L < 4) return 0;
        const uint8_t* p = reg->profile;
        // The first four bytes hold the profile's total size, high byte first: 00 00 02 0C reads
        // as 0x20C, or 524 bytes.
        const uint32_t field = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        if (field != L) return 0;
        // Looks for a space with the same word count and the same bytes. The cheap length test
        // comes before the comparison of the bytes. An alias has length 0 and so cannot match,
        // which means that a new alias points at a space that owns its bytes and one step is
        // enough to resolve it.
        for (BlendSpace* s = st->spaces; s; s = s->next) {
            if (!(s->model & kBlendSpaceProfile) || blendSpaceWords(s) != int32_t(reg->colourWords)) continue;
            if (s->profileLength != L || !s->profile || std::memcmp(s->profile, p, L) != 0) continue;
            // Same bytes under the same index: the profile is already there and nothing is added.
            if (s->converterIndex == reg->converterIndex) return 0;
            // Same bytes under another index: the new space records that index and, with L set to
            // 0, keeps no copy of its own.
            alias = s->converterIndex;
            L = 0;
            break;
        }
    }
    BlendSpace* s = newSpace(ctx, reg->colourWords | kBlendSpaceProfile);
    if (!s) return E_VMerror;
    s->profileLength = L;
    s->converterIndex = reg->converterIndex;
    s->aliasIndex = alias;
    if (L) {
        // The space owns this copy, and the registration's bytes are not referred to afterwards.
        // transBlendSpacePrune and transBlendSpaceFreeAll release it together with the space.
        s->profile = static_cast<uint8_t*>(memDup(ctx, reg->profile, L));
        // Without memory for the copy the space is dropped before it is linked, and the caller
        // carries on without this profile.
        if (!s->profile) {
            memFree(ctx, s);
            return 0;
        }
    }
    giveBuiltInProcedures(s, int32_t(reg->colourWords));
    // Values described by a profile can only be converted by the device that holds it, so both
    // conversions go through the chain here even for 1, 3 or 4 words. The other procedures stay as
    // chosen by word count.
    s->toIntermediate = transChainToIntermediate;
    s->fromIntermediate = transChainFromIntermediate;
    st->profilesRegistered = 1;
    s->next = st->spaces;
    st->spaces = s;
    return 0;
}

// Sets the roles from a list instead of asking the device. A null list, or an identifier below 1,
// leaves the role at -1; index 0 is thus not a usable profile. Spaces already registered are not
// touched.
void transBlendSpaceSetRoles(TransState* st, const int32_t ids[11]) {
    for (int32_t i = 0; i < 11; ++i) st->roleIndex[i] = ids && ids[i] >= 1 ? ids[i] : -1;
    // Cleared as a whole first, because only the first six entries are filled from the roles
    // below.
    for (int32_t& c : st->converterIndex) c = -1;
    // Group Gray, RGB and other, then mark Gray, RGB and other.
    for (int32_t i = 0; i < 6; ++i) st->converterIndex[i] = st->roleIndex[i];
}

// Asks the device below for the eleven roles. Everything is reset first, so a missing device or an
// unanswered role leaves -1 and not the index of an earlier setup.
void transBlendSpaceQueryRoles(VmContext* ctx, TransState* st, DeviceNode* below) {
    for (int32_t& r : st->roleIndex) r = -1;
    for (int32_t& c : st->converterIndex) c = -1;
    if (!below) return;
    // The colour-management device's answer block: {bytes, size, index, channels}.
    struct Answer {
        const uint8_t* bytes;
        int32_t size;
        int32_t index;
        int32_t channels;
    };
    for (int32_t i = 0; i < 10; ++i) {
        // The index starts at -1, so a device that accepts the control but fills in nothing also
        // leaves the role unset.
        Answer a{nullptr, 0, -1, 0};
        if (devForwardControl(ctx, 0x10A03 + i, &a, sizeof a, below) != 0) continue;
        st->roleIndex[i] = a.index >= 1 ? a.index : -1;
    }
    // The final output has a control of its own and a shorter answer with the index in its first
    // word, which is why it stands outside the loop.
    int32_t final[2] = {-1, 0};
    if (devForwardControl(ctx, 0x10A10, final, sizeof final, below) == 0 && final[0] >= 1) st->roleIndex[10] = final[0];
    // Group Gray, RGB and other, then mark Gray, RGB and other.
    for (int32_t i = 0; i < 6; ++i) st->converterIndex[i] = st->roleIndex[i];
}

// Registers the profiles behind the roles and then the rest of the set. The roles must already be
// filled by transBlendSpaceQueryRoles or transBlendSpaceSetRoles, since without one role set
// nothing is asked for. Stops at the first error from transBlendSpaceRegister.
int transBlendSpaceRegisterProfiles(VmContext* ctx, TransState* st, DeviceNode* below) {
    if (!below) return 0;
    // The colour-management device's profile block: {bytes, size, index, channels}.
    struct Profile {
        const uint8_t* bytes;
        int32_t size;
        int32_t index;
        int32_t channels;
    };
    // Running total of the profile bytes handed to transBlendSpaceRegister. It also counts those
    // that end as an alias or are refused, so it bounds the comparing as well as the copying.
    uint64_t copied = 0;
    // none: the set knows no such profile (the answer's identifier 0 or
    // less); a query that fails is skipped.
    auto registerIndex = [&](int32_t index, bool* none) -> int {
        // The wanted index goes in with the block and the device's own index comes back in the
        // same field.
        Profile q{nullptr, 0, index, 0};
        *none = false;
        if (devForwardControl(ctx, 0x10A11, &q, sizeof q, below) != 0) return 0;
        *none = q.index <= 0;
        // An answer for another index, or with a channel count outside 1 to 31, is skipped without
        // ending the sweep; only an index of 0 or less sets none.
        if (q.index != index || q.channels <= 0 || q.channels > 31) return 0;
        // This also meets aliases, since each keeps its own converterIndex, so the sweep further
        // down passes over what the roles have already brought in.
        for (const BlendSpace* s = st->spaces; s; s = s->next)
            if (s->converterIndex == index) return 0;  // a role shares it with another
        copied += q.bytes && q.size > 0 ? uint64_t(q.size) : 0;
        const BlendSpaceRegistration r{q.bytes, q.bytes && q.size > 0 ? uint32_t(q.size) : 0, uint32_t(q.channels),
                                       index};
        return transBlendSpaceRegister(ctx, st, &r);
    };
    // The mark roles first, then the group roles, the XYZ profile and the final output.
    static const int8_t kOrder[11] = {3, 4, 5, 6, 7, 8, 0, 1, 2, 9, 10};
    // The order matters for identical profiles: the first one registered owns the bytes and later
    // ones become its aliases, so a mark role's space is the owner where a group role holds the
    // same profile under another index.
    bool none = false, any = false;
    for (int8_t i : kOrder)
        if (st->roleIndex[i] >= 1) {
            any = true;
            if (const int e = registerIndex(st->roleIndex[i], &none)) return e;
        }
    // With no role set the sweep is left out too.
    if (!any) return 0;
    // Every further profile the set holds, up to the first index it does not
    // know; the set may hold a document's profiles: their number and copies
    // are bounded (each is compared with those of its length before it).
    constexpr int32_t kMaxProfiles = 64;
    // 16 MiB. The total is tested before each query, so the last profile taken may carry it past
    // the limit.
    constexpr uint64_t kMaxCopiedBytes = uint64_t(16) << 20;
    for (int32_t index = 1; index <= kMaxProfiles && copied <= kMaxCopiedBytes; ++index) {
        // A query that fails leaves none false and the sweep goes on with the next index. Only an
        // answer that the index is unknown ends it early.
        if (const int e = registerIndex(index, &none)) return e;
        if (none) break;
    }
    return 0;
}

// Returns the space that owns the profile for an index, following an alias to its owner, or null
// when the index is not in the list. The result can therefore carry another converterIndex than
// the one asked for.
BlendSpace* transBlendSpaceFind(VmContext*, TransState* st, int32_t index) {
    BlendSpace* s = st->spaces;
    while (s && s->converterIndex != index) s = s->next;
    if (!s || s->aliasIndex < 0) return s;
    for (BlendSpace* t = st->spaces; t; t = t->next)
        if (t->converterIndex == s->aliasIndex) return t;
    // The alias is there but its owner is not in the list.
    return nullptr;
}

// Sets the two spaces of the following conversions and the width of their intermediate values. The
// arithmetic converters read intermediateCount from the state to know their layout, so the pair
// has to be selected before they are called.
void transBlendSpaceSelectPair(VmContext*, TransState* st, BlendSpace* source, BlendSpace* destination) {
    st->intermediateCount = 3;
    // A device space is replaced by the shared built-in of the same word count. Two device spaces
    // of one kind then become the same pointer, and transChainFromIntermediate recognises equal
    // spaces by pointer.
    if (source && !(source->model & kBlendSpaceProfile)) {
        const int32_t w = blendSpaceWords(source);
        if (w < 5 && st->builtIn[w]) source = st->builtIn[w];
    }
    if (destination && !(destination->model & kBlendSpaceProfile)) {
        const int32_t w = blendSpaceWords(destination);
        if (w < 5 && st->builtIn[w]) destination = st->builtIn[w];
    }
    st->sourceSpace = source;
    st->destinationSpace = destination;
    // Four values per pixel for a four-word destination and three for others, a null destination
    // included.
    st->intermediateCount = destination && (destination->model & 0xff) == 4 ? 4 : 3;
}

// Drops the profile spaces that none of the roles 0 to 9 names. Built-in spaces stay whatever the
// roles say, so the pointers in builtIn remain valid.
void transBlendSpacePrune(VmContext* ctx, TransState* st) {
    BlendSpace* list = st->spaces;
    BlendSpace* head = nullptr;
    // Points at the link to be filled next, so kept spaces are joined in their old order and the
    // first needs no special case.
    BlendSpace** tail = &head;
    while (list) {
        // Read before the space may be freed, and before its link is rewritten by a later one.
        BlendSpace* next = list->next;
        bool used = !(list->model & kBlendSpaceProfile);
        for (int i = 0; i < 10 && !used; ++i)
            if (st->roleIndex[i] == list->converterIndex) used = true;
        if (used) {
            *tail = list;
            tail = &list->next;
        } else {
            // The selected pair may point at the space about to be freed. Clearing it means that a
            // new pair has to be selected before further conversions.
            if (st->sourceSpace == list) st->sourceSpace = nullptr;
            if (st->destinationSpace == list) st->destinationSpace = nullptr;
            memFree(ctx, list->profile);
            memFree(ctx, list);
        }
        list = next;
    }
    *tail = nullptr;
    st->spaces = head;
}

// Releases every space with its profile copy. An alias names its owner by index and holds no
// pointer to the bytes, so each copy is freed once.
void transBlendSpaceFreeAll(VmContext* ctx, TransState* st) {
    while (st->spaces) {
        BlendSpace* next = st->spaces->next;
        memFree(ctx, st->spaces->profile);
        memFree(ctx, st->spaces);
        st->spaces = next;
    }
    // Nothing may reach a freed space until the built-ins are made again.
    for (BlendSpace*& b : st->builtIn) b = nullptr;
    st->defaultSpace = st->frontSpace = nullptr;
    st->sourceSpace = st->destinationSpace = nullptr;
}

// Picks the converter index for a colour family from its low five bits. Entries 0 to 2 are the
// group roles and 3 to 5 the mark roles, each as Gray, RGB and other. A soft mask gets -1, which
// stands for no profile.
int32_t transConverterIndex(TransState* st, uint32_t family, int groupRole) {
    if (st->softMaskDepth > 0) return -1;
    const uint32_t n = family & 0x1f;
    const int32_t* c = st->converterIndex;
    if (groupRole) {
        // Gray falls back on the role for other spaces, while RGB has no fallback. With group
        // entries {-1, 2, 3}, one word gives 3, three words give 2 and four words give 3.
        if (n == 1) return c[0] >= 0 ? c[0] : c[2];
        if (n == 3) return c[1];
        return c[2];
    }
    if (n == 1) return c[3] >= 0 ? c[3] : c[5];
    if (n == 3) return c[4];
    return c[5];
}

// --- Built-in arithmetic ---------------------------------------------------------------------
int transCmykToIntermediate(VmContext* ctx, int32_t count, TransState* st, BlendSpace* src, const uint16_t* w,
                            BlendSpace* dst, int32_t* out, uint32_t a, int bg) {
    if (usesChain(st)) return transChainToIntermediate(ctx, count, st, src, w, dst, out, a, bg);
    const int32_t n = std::min(count, kChunk);
    for (int32_t i = 0; i < n; ++i, w += 4) {
        // The destination has four words as well, so the premultiplied words pass through
        // unchanged.
        if (st->intermediateCount == 4) {
            for (int k = 0; k < 4; ++k) *out++ = w[k];
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            // Nothing is covered at alpha 0, and the division below needs a divisor other than 0.
            if (a == 0) {
                *out++ = 0;
                continue;
            }
            // The words hold the light left, not ink, so black is applied by multiplying: 0xfffe
            // with a black word of 0x7fff at alpha 0x8000 gives 0xfffc, halved to 0x7ffe. The
            // 64-bit product is needed because two words together can pass 31 bits.
            const int32_t f = std::min<int32_t>(int32_t((int64_t(w[k]) * w[3]) / int32_t(a)) >> 1, 0xfffe);
            *out++ = a == 0x8000 ? f : int32_t((int64_t(a) * f) >> 15);
        }
    }
    return 0;
}

int transGrayToIntermediate(VmContext* ctx, int32_t count, TransState* st, BlendSpace* src, const uint16_t* w,
                            BlendSpace* dst, int32_t* out, uint32_t a, int bg) {
    if (usesChain(st)) return transChainToIntermediate(ctx, count, st, src, w, dst, out, a, bg);
    const int32_t n = std::min(count, kChunk);
    // The full word at this alpha, that is, premultiplied white: 0xfffe for a = 0x8000 and 0x7fff
    // for a = 0x4000.
    const int32_t A = int32_t((int64_t(a) * 0xfffe) >> 15);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t g = w[i];
        // In four words gray goes into the black word alone, and the other three get A, which
        // stands for no ink. In three words it is repeated.
        if (st->intermediateCount == 4) {
            *out++ = A;
            *out++ = A;
            *out++ = A;
            *out++ = g;
        } else {
            *out++ = g;
            *out++ = g;
            *out++ = g;
        }
    }
    return 0;
}

int transRgbToIntermediate(VmContext* ctx, int32_t count, TransState* st, BlendSpace* src, const uint16_t* w,
                           BlendSpace* dst, int32_t* out, uint32_t a, int bg) {
    if (usesChain(st)) return transChainToIntermediate(ctx, count, st, src, w, dst, out, a, bg);
    const int32_t n = std::min(count, kChunk);
    const int32_t A = int32_t((int64_t(a) * 0xfffe) >> 15);
    for (int32_t i = 0; i < n; ++i, w += 3) {
        const int32_t r = w[0], g = w[1], b = w[2];
        if (st->intermediateCount != 4) {
            *out++ = r;
            *out++ = g;
            *out++ = b;
        } else if (bg) {
            // With bg set the part common to all three is moved into black. The largest word is
            // raised to A, the others by the same amount, and black takes the old largest. Opaque
            // 0x8000, 0x4000, 0 gives d = 0x7ffe and so 0xfffe, 0xbffe, 0x7ffe with black 0x8000.
            // Without bg black stays at A, no ink.
            const int32_t d = A - std::max({r, g, b});
            *out++ = r + d;
            *out++ = g + d;
            *out++ = b + d;
            *out++ = A - d;
        } else {
            *out++ = r;
            *out++ = g;
            *out++ = b;
            *out++ = A;
        }
    }
    return 0;
}

int transCmykFromIntermediate(VmContext* ctx, int32_t count, TransState* st, BlendSpace* src, const int32_t* v,
                              BlendSpace* dst, uint16_t* out, uint32_t a) {
    if (usesChain(st)) return transChainFromIntermediate(ctx, count, st, src, v, dst, out, a);
    const int32_t n = std::min(count, kChunk);
    // The step through v has to match the layout the values were written in, which is the count
    // set by transBlendSpaceSelectPair.
    const int32_t m = st->intermediateCount == 4 ? 4 : 3;
    for (int32_t i = 0; i < n; ++i, v += m) {
        // The values are signed 32-bit and may lie outside a word, so they are clamped before the
        // narrowing, which would wrap them. With three values black becomes premultiplied white,
        // no ink: 0xfffe at alpha 0x8000 and 0x7fff at 0x4000.
        for (int k = 0; k < 3; ++k) *out++ = uint16_t(std::clamp(v[k], 0, 0xffff));
        *out++ = m == 4 ? uint16_t(std::clamp(v[3], 0, 0xffff)) : uint16_t((int64_t(a) * 0x7fff) >> 14);
    }
    return 0;
}

int transGrayFromIntermediate(VmContext* ctx, int32_t count, TransState* st, BlendSpace* src, const int32_t* v,
                              BlendSpace* dst, uint16_t* out, uint32_t a) {
    if (usesChain(st)) return transChainFromIntermediate(ctx, count, st, src, v, dst, out, a);
    const int32_t n = std::min(count, kChunk);
    const int32_t m = st->intermediateCount == 4 ? 4 : 3;
    // A single separation other than Black or Gray sees no ink here.
    bool blank = false;
    // Settled once for the whole run, since it depends only on the output and not on a pixel. A
    // blank run writes 0xfffe, which is no ink, for each pixel.
    if (st->singleSeparationIndex >= 0 && st->singleName != VM_NULL && st->singleName != 0) {
        const char* nm = nameText(st->singleName);
        const bool blackOrGray = nm && (std::strcmp(nm, "Black") == 0 || std::strcmp(nm, "Gray") == 0);
        blank = !blackOrGray || st->processColourants == 0;
    }
    for (int32_t i = 0; i < n; ++i, v += m) {
        // The weights 77, 150 and 29 add up to 256, so the shift by 8 brings the sum back to a
        // word, and 128 rounds it.
        int64_t L = (77 * int64_t(v[0]) + 150 * int64_t(v[1]) + 29 * int64_t(v[2]) + 128) >> 8;
        // With four values the black word darkens the gray. Both factors carry alpha, so one is
        // divided out: 0xfffe with black 0x8000 at alpha 0x8000 gives 0x7fff. A negative product
        // is raised to 0 before the unsigned division, where it would become huge. Alpha 0 gives
        // white in place of a division by 0.
        if (m == 4) L = a == 0 ? 0xfffe : std::min<int64_t>(int64_t(uint64_t(std::max<int64_t>(L * v[3], 0)) / a) >> 1, 0xfffe);
        *out++ = blank ? 0xfffe : uint16_t(std::clamp<int64_t>(L, 0, 0xffff));
    }
    return 0;
}

int transRgbFromIntermediate(VmContext* ctx, int32_t count, TransState* st, BlendSpace* src, const int32_t* v,
                             BlendSpace* dst, uint16_t* out, uint32_t a) {
    if (usesChain(st)) return transChainFromIntermediate(ctx, count, st, src, v, dst, out, a);
    const int32_t n = std::min(count, kChunk);
    const int32_t m = st->intermediateCount == 4 ? 4 : 3;
    for (int32_t i = 0; i < n; ++i, v += m) {
        // Each component is multiplied by black in the way transGrayFromIntermediate does it for
        // its one value. With three values there is no black to apply, and the clamp alone is
        // needed.
        for (int k = 0; k < 3; ++k) {
            if (m == 3) {
                *out++ = uint16_t(std::clamp(v[k], 0, 0xffff));
            } else if (a == 0) {
                *out++ = 0xfffe;
            } else {
                // The product is held at 0 or above before it is cast to unsigned for the
                // division.
                const int64_t x = int64_t(uint64_t(std::max<int64_t>(int64_t(v[3]) * v[k], 0)) / a) >> 1;
                *out++ = uint16_t(std::min<int64_t>(x, 0xfffe));
            }
        }
    }
    return 0;
}

namespace {
// Full words count as exactly one, 0x10000. Without this, opaque white would come out just below
// the full luminosity of 0x8000. The mark 0xffff for a component that is not painted counts as
// full as well.
inline uint32_t lumWord(uint16_t w) { return w >= 0xfffe ? 0x10000u : w; }
}  // namespace

// Divides alpha out, with 0x8000 as full luminosity: an opaque full word gives 0x10000 * 0x4000 /
// 0x8000 = 0x8000. Alpha 0 has no colour and gives 0.
int transGrayLuminosity(VmContext*, TransState*, const uint16_t* w, uint32_t* out, uint32_t a) {
    *out = a == 0 ? 0 : uint32_t((uint64_t(lumWord(w[0])) * 0x4000) / a);
    return 0;
}

int transRgbLuminosity(VmContext*, TransState*, const uint16_t* w, uint32_t* out, uint32_t a) {
    if (a == 0) {
        *out = 0;
        return 0;
    }
    // The weights 1856, 4928 and 9600 are 64 times 29, 77 and 150 and add up to 0x4000, so the sum
    // already has the scale transGrayLuminosity divides by a. Adding 8192 and clearing the low 14
    // bits rounds it to a whole word. White at alpha 0x8000 gives 0x8000.
    const uint64_t s = (1856ull * lumWord(w[2]) + 4928ull * lumWord(w[0]) + 9600ull * lumWord(w[1]) + 8192) & ~0x3fffull;
    *out = uint32_t(s / a);
    return 0;
}

int transCmykLuminosity(VmContext*, TransState*, const uint16_t* w, uint32_t* out, uint32_t a) {
    if (a == 0) {
        *out = 0;
        return 0;
    }
    // The shift by 10 takes out the weights' 256 and a further 4, so white gives 0x4000.
    // Multiplied by a full black word and divided by an alpha of 0x8000 that is 0x8000 again.
    const uint64_t l = (29ull * lumWord(w[2]) + 77ull * lumWord(w[0]) + 150ull * lumWord(w[1]) + 128) >> 10;
    *out = uint32_t((uint64_t(lumWord(w[3])) * l) / a);
    return 0;
}

// Writes one run of layer pixels as plain samples without alpha words or headers. Pixel words hold
// light from 0 to 0xfffe. Subtractive output is their complement, so that 0 means no ink. The
// caller provides room for pixels * P samples of the given size.
void transEmitRowSamples(const CompositeLayer* layer, int32_t P, int32_t extra, int32_t pixels, int subtractive, int bits,
                         void* out) {
    // With per-pixel headers four words stand before each pixel's colour. The first header is
    // skipped here and the later ones by the step, which also covers the extra words after the
    // colour.
    const auto* px = reinterpret_cast<const uint16_t*>(layer->pixelBase) + (layer->perPixelHeaders ? 4 : 0);
    const int32_t step = P + extra + (layer->perPixelHeaders ? 4 : 0);
    auto* o8 = static_cast<uint8_t*>(out);
    auto* o16 = static_cast<uint16_t*>(out);
    for (int32_t i = 0; i < pixels; ++i, px += step)
        for (int32_t k = 0; k < P; ++k) {
            // A full word is 0xfffe, but a full 16-bit sample is 0xffff, so that value is mapped
            // by hand: to 0xffff, or to 0 when subtractive. A middle word 0x8000 gives 0x80 or
            // 0x7f in 8 bits, and 0x8000 or 0x7fff in 16.
            const uint16_t w = px[k];
            if (bits == 8)
                *o8++ = subtractive ? uint8_t(~(w >> 8)) : uint8_t(w >> 8);
            else if (subtractive)
                *o16++ = w == 0xfffe ? 0 : uint16_t(~w);
            else
                *o16++ = w == 0xfffe ? 0xffff : w;
        }
}

// --- Through the device chain ------------------------------------------------------------------
int transChainToIntermediate(VmContext* ctx, int32_t count, TransState* st, BlendSpace* src, const uint16_t* words,
                             BlendSpace* dst, int32_t* out, uint32_t a, int) {
    const int32_t n = std::min(count, kChunk);
    if (n <= 0) return 0;
    // The layout follows the word counts of the two spaces here, not intermediateCount as in the
    // arithmetic converters.
    const int32_t sw = blendSpaceWords(src), dw = blendSpaceWords(dst);
    auto* in = static_cast<uint16_t*>(memAlloc(ctx, size_t(n) * size_t(sw) * 2));
    auto* back = static_cast<uint16_t*>(memAlloc(ctx, size_t(n) * size_t(dw) * 2));
    // Either allocation may have failed, so both pointers are released, null or not.
    if (!in || !back) {
        memFree(ctx, in);
        memFree(ctx, back);
        return E_VMerror;
    }
    // The device converts opaque colours and knows no alpha, so the words are first laid over
    // white; the same white is taken out of the result below.
    for (int32_t i = 0; i < n * sw; ++i) in[i] = uint16_t(overWhite(words[i], a));
    ChainConvertRequest req{};
    req.sourceModel = src->model & 0x1f;
    req.sourceIndex = indexOf(st, src);
    req.sourceSamples = in;
    req.sourceBits = 16;
    req.destinationModel = dst->model & 0x1f;
    req.destinationIndex = indexOf(st, dst);
    req.destinationSamples = back;
    req.destinationBits = 16;
    req.flags = 0;
    req.pixelCount = uint64_t(n);
    const int e = sendRequest(ctx, st, &req);
    // The results reach out only when the request succeeded, so a failure leaves the caller's
    // values as they were.
    if (!e)
        for (int32_t i = 0; i < n * dw; ++i) out[i] = premultiplyAgain(back[i], a);
    memFree(ctx, in);
    memFree(ctx, back);
    return e;
}

int transChainFromIntermediate(VmContext* ctx, int32_t count, TransState* st, BlendSpace* src, const int32_t* values,
                               BlendSpace* dst, uint16_t* out, uint32_t a) {
    const int32_t n = std::min(count, kChunk);
    if (n <= 0) return 0;
    const int32_t sw = blendSpaceWords(src), dw = blendSpaceWords(dst);
    // Equal spaces need no request. The values are cut to their low 16 bits and not clamped, and
    // nothing is copied when the caller works in place.
    if (src == dst) {
        if (static_cast<const void*>(values) != static_cast<const void*>(out))
            for (int32_t i = 0; i < n * dw; ++i) out[i] = uint16_t(values[i] & 0xffff);
        return 0;
    }
    auto* in = static_cast<uint16_t*>(memAlloc(ctx, size_t(n) * size_t(sw) * 2));
    if (!in) return E_VMerror;
    for (int32_t i = 0; i < n * sw; ++i) in[i] = uint16_t(overWhite(int32_t(values[i] & 0xffff), a));
    ChainConvertRequest req{};
    req.sourceModel = src->model & 0x1f;
    req.sourceIndex = indexOf(st, src);
    req.sourceSamples = in;
    req.sourceBits = 16;
    req.destinationModel = dst->model & 0x1f;
    req.destinationIndex = indexOf(st, dst);
    // The device writes straight into the caller's buffer, so no second scratch buffer is needed
    // and the alpha step afterwards works in place.
    req.destinationSamples = out;
    req.destinationBits = 16;
    req.pixelCount = uint64_t(n);
    const int e = sendRequest(ctx, st, &req);
    memFree(ctx, in);
    // Opaque words were not changed by overWhite, so there is nothing to take out.
    if (e || a == 0x8000) return e;
    for (int32_t i = 0; i < n * dw; ++i) out[i] = uint16_t(premultiplyAgain(out[i], a));
    return 0;
}

// --- The graphics state's colour as pixel words -------------------------------------------------
namespace {

// Chooses which device words are read for the current colour, and in emitLayer the number of
// components and the polarity of the samples.
enum ColourSet { CS_GRAY, CS_RGB, CS_CMYK, CS_NCOLOUR };

// Points into the live graphics state, so it follows later changes of the colour. Null without a
// graphics state.
const ColourRecord* currentColourRecord(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    return gs ? &gs->colour : nullptr;
}

// Whether the colour goes through the colour-management device below.
bool colourTakesChain(const TransState* st, const ColourRecord* c, ColourSet set) {
    if (!usesChain(st)) return false;
    const uint32_t f = c->family;
    if (f & 0x800) return false;
    // A DeviceN colour takes the chain only when all its colorants are process ones and the caller
    // works in CMYK or n-colour words.
    if (f & 0x400) {
        if (set == CS_GRAY || set == CS_RGB || !c->allProcess) return false;
    }
    // A family with bit 0x80 and no profile index goes down only under pageFlag0. In that case
    // transChainCurrentColour sends it as three components.
    return c->profileIndex > 0 || !(f & 0x80) || st->pageFlag0;
}

// Premultiplies a word: 0xfffe at a = 0x4000 gives 0x7fff. At 0x8000 the word is returned as it
// is, which the multiplication would give too.
inline uint16_t scaled(uint32_t w, uint32_t a) { return a == 0x8000 ? uint16_t(w) : uint16_t((uint64_t(w) * a) >> 15); }

// Copies n words premultiplied by a and returns 1 when some component is not to be painted. Such a
// component is written as 0xffff, a value outside the colour range, whose top is 0xfffe.
int wordsOut(const uint16_t* in, int n, uint32_t family, uint16_t* out, uint32_t a, bool cmykMarks) {
    int unpainted = 0;
    for (int k = 0; k < n; ++k) {
        const uint32_t w = in[k];
        const bool marked = cmykMarks && k < 4 && (family & (0x100000u << k));
        // The mark is passed on as it stands. Scaled by alpha it would turn into an ordinary
        // colour word.
        if (w == 0xffff) {
            out[k] = 0xffff;
            unpainted = 1;
            continue;
        }
        const uint64_t product = uint64_t(w) * a;
        const uint16_t v = scaled(w, a);
        // Family bits from 0x100000 upwards mark the four process components one by one. A marked
        // component without ink is not painted: with bit 0x100000 set, an opaque first word of
        // 0xfffe becomes 0xffff. The test is made on the scaled word, so it holds only for opaque
        // colour.
        if (marked && v == 0xfffe) {
            out[k] = 0xffff;
            unpainted = 1;
            continue;
        }
        if (a != 0x8000 && product > 0x7fff7fffu) unpainted = 1;
        out[k] = v;
    }
    return unpainted;
}

// Common part of the current colour procedures. Returns 1 when a component is left unpainted.
// Without a graphics state it returns 0 and out keeps its contents, so the caller should not count
// on the words being set.
int colourWords(VmContext* ctx, TransState* st, uint16_t* out, uint32_t a, ColourSet set) {
    const ColourRecord* c = currentColourRecord(ctx);
    if (!c) return 0;
    if (colourTakesChain(st, c, set)) return transChainCurrentColour(ctx, st, out, a);
    const uint16_t* dv = c->deviceValues;
    switch (set) {
    case CS_GRAY: out[0] = scaled(dv[DV_GRAY], a); return 0;
    case CS_RGB: return wordsOut(dv + DV_RED, 3, c->family, out, a, false);
    // CMYK and n-colour read the same four device words; they differ in that only CMYK honours the
    // family's marks.
    case CS_CMYK: return wordsOut(dv + DV_CYAN, 4, c->family, out, a, true);
    default: return wordsOut(dv + DV_CYAN, 4, c->family, out, a, false);
    }
}

}  // namespace

int transGrayCurrentColour(VmContext* ctx, TransState* st, uint16_t* out, uint32_t a) {
    // The result is dropped: one gray word has no separate components to leave unpainted, so this
    // procedure reports 0 even after the chain was used.
    colourWords(ctx, st, out, a, CS_GRAY);
    return 0;
}
int transRgbCurrentColour(VmContext* ctx, TransState* st, uint16_t* out, uint32_t a) {
    return colourWords(ctx, st, out, a, CS_RGB);
}
int transCmykCurrentColour(VmContext* ctx, TransState* st, uint16_t* out, uint32_t a) {
    return colourWords(ctx, st, out, a, CS_CMYK);
}
int transNColourCurrentColour(VmContext* ctx, TransState* st, uint16_t* out, uint32_t a) {
    return colourWords(ctx, st, out, a, CS_NCOLOUR);
}

// Converts the current colour into the words of the current group's space, or of the default space
// when the group has none. Every early return of 0 except that for matching profiles leaves out
// untouched.
int transChainCurrentColour(VmContext* ctx, TransState* st, uint16_t* out, uint32_t a) {
    const ColourRecord* c = currentColourRecord(ctx);
    const BlendSpace* groupSpace = st->currentGroup && st->currentGroup->blendSpace ? st->currentGroup->blendSpace
                                                                                     : st->defaultSpace;
    if (!c || !groupSpace) return 0;
    uint32_t f = c->family;
    // An all-process DeviceN colour holds the group's own colorants: its
    // profile (its alternate's) does not describe those values.
    const bool processColorants = (f & 0x400) && c->allProcess;
    // The colour's component count is replaced by that of the group, and further down its profile
    // by the group's index, so that both sides match.
    if (processColorants) f = (f & ~0x1fu) | (groupSpace->model & 0x1f);
    // Clears bits 2 to 4 of the count and sets the lowest two, so any count becomes 3: 1 and 4
    // both give 3. The RGB device words are then the ones sent.
    if ((f & 0x80) && st->pageFlag0) f = (f & ~0x1cu) | 3;
    const uint32_t n = f & 0x1f;
    const uint16_t* dv = c->deviceValues;
    const uint16_t* in = n == 3 ? dv + DV_RED : n == 4 ? dv + DV_CYAN : dv + DV_GRAY;
    const int32_t dstIndex = indexOf(st, groupSpace);
    const int32_t own = processColorants ? dstIndex : c->profileIndex;
    const int32_t dw = blendSpaceWords(groupSpace);
    // The same profile on both sides needs no conversion, and the words are only premultiplied.
    // Those past the fourth, or past the colour's own count, get 0xfffe. An unset index does not
    // count as a match.
    if (dstIndex == own && own > 0) {
        for (int32_t k = 0; k < dw; ++k) out[k] = k < int32_t(n) && k < 4 ? scaled(in[k], a) : 0xfffe;
        return 0;
    }
    uint16_t back[32];
    // The bound of the local buffer, tested before the device is handed it.
    if (dw > 32) return 0;
    ChainConvertRequest req{};
    req.sourceModel = n;
    req.sourceIndex = own;
    req.sourceSamples = in;
    req.sourceBits = 16;
    req.destinationModel = uint32_t(dw);
    req.destinationIndex = dstIndex;
    req.destinationSamples = back;
    req.destinationBits = 16;
    req.pixelCount = 1;
    // Flag 16 goes out only when the user parameter is on and both overprint bits of the state are
    // set; one bit alone is not enough.
    if (upBool(ctx, UPB_SimulateOverprint) && (st->graphicsOverprint & 0x101) == 0x101) req.flags = 16;
    // A failing request leaves the words as they were.
    if (sendRequest(ctx, st, &req) != 0) return 0;
    // Uses the record's own family and not the adjusted f, because the component marks are in its
    // upper bits.
    return wordsOut(back, dw, c->family, out, a, true);
}

// --- Finished layers as image rows ------------------------------------------------------------
namespace {

// Sends a finished layer to the node as an image, one row at a time, between an image begin and an
// image end. The caller's image record is changed on the way: it describes the last row sent when
// this returns, and its data then points at the row buffer.
int emitLayer(VmContext* ctx, CompositeLayer* layer, BlendImageArgs* args, int32_t extra, DeviceNode* node, int bits,
              ColourSet set) {
    if (!layer || !args || !args->image || args->width <= 0 || args->height <= 0) return E_rangecheck;
    ImageRecord* image = args->image;
    int32_t P;
    switch (set) {
    case CS_GRAY: P = 1; break;
    case CS_RGB: P = 3; break;
    case CS_CMYK: P = 4; break;
    default: P = args->processCount; break;
    }
    if (P <= 0 || P > kMaxColourWords || extra < 0) return E_rangecheck;
    // The three device sets describe their own samples. For n-colour the image keeps the colour it
    // came with.
    if (set != CS_NCOLOUR && image->colour) image->colour->family = uint32_t(P) | 0x1000;
    image->components = P;
    image->firstRow = 0;
    const size_t rowBytes = size_t(args->width) * size_t(P) * size_t(bits / 8);
    // The row size is stored in the image record as a signed 32-bit number.
    if (rowBytes > 0x7fffffff) return E_limitcheck;
    // The compositor's scratch row when it is wide enough, else a row of its own.
    const bool own = !args->rowBuffer || args->rowBufferBytes < rowBytes;
    auto* row = own ? static_cast<uint8_t*>(memAlloc(ctx, rowBytes)) : args->rowBuffer;
    if (!row) return E_VMerror;
    int r = devForwardImageBegin(ctx, image, node);
    // No image was begun, so there is no image end to send, only the row to release. VM_NOTHANDLED
    // here counts as success with nothing drawn.
    if (r) {
        if (own) memFree(ctx, row);
        return r == VM_NOTHANDLED ? 0 : r;
    }
    const bool subtractive = set == CS_CMYK || set == CS_NCOLOUR;
    // Pixel size in 16-bit words. It has to agree with the step in transEmitRowSamples, or rows
    // after the first would start inside a pixel.
    const int32_t step = P + extra + (layer->perPixelHeaders ? 4 : 0);
    int failure = 0;
    for (int32_t y = 0; y < args->height && !failure; ++y) {
        // A uniform layer repeats its embedded colour.
        if (layer->uniform) {
            const uint16_t* c = pnColour(&layer->node);
            for (int32_t x = 0; x < args->width; ++x)
                for (int32_t k = 0; k < P; ++k) {
                    const uint16_t w = c[k];
                    const size_t at = size_t(x) * size_t(P) + size_t(k);
                    if (bits == 8)
                        row[at] = subtractive ? uint8_t(~(w >> 8)) : uint8_t(w >> 8);
                    else
                        reinterpret_cast<uint16_t*>(row)[at] =
                            subtractive ? (w == 0xfffe ? 0 : uint16_t(~w)) : (w == 0xfffe ? 0xffff : w);
                }
        } else {
            // A copy of the record with its base moved to row y, so the layer itself stays
            // unchanged; the pixels are shared. With 100 pixels of 4 + 1 + 4 words, row 2 starts 2
            // * 100 * 9 * 2 = 3600 bytes in.
            CompositeLayer shifted = *layer;
            shifted.pixelBase = layer->pixelBase + size_t(y) * size_t(args->width) * size_t(step) * 2;
            transEmitRowSamples(&shifted, P, extra, args->width, subtractive ? 1 : 0, bits, row);
        }
        image->data = row;
        image->rowBytes = int32_t(rowBytes);
        // Each call passes a single row, and firstRow tells the device where it belongs.
        image->firstRow = y;
        image->rowCount = 1;
        image->hasData = 1;
        failure = devForwardImageData(ctx, image, node);
    }
    // Sent after a failed row too, so that the begun image is closed. The row's failure is the one
    // reported in preference to an error from here.
    const int end = devForwardImageEnd(ctx, node);
    if (own) memFree(ctx, row);
    return failure ? failure : end;
}

}  // namespace

// The emit procedures of all colour sets only fix the sample size and the set; emitLayer does the
// work.
int transGrayEmitLayer8(VmContext* c, CompositeLayer* l, BlendImageArgs* a, int32_t e, DeviceNode* n) {
    return emitLayer(c, l, a, e, n, 8, CS_GRAY);
}
int transGrayEmitLayer16(VmContext* c, CompositeLayer* l, BlendImageArgs* a, int32_t e, DeviceNode* n) {
    return emitLayer(c, l, a, e, n, 16, CS_GRAY);
}
int transRgbEmitLayer8(VmContext* c, CompositeLayer* l, BlendImageArgs* a, int32_t e, DeviceNode* n) {
    return emitLayer(c, l, a, e, n, 8, CS_RGB);
}
int transRgbEmitLayer16(VmContext* c, CompositeLayer* l, BlendImageArgs* a, int32_t e, DeviceNode* n) {
    return emitLayer(c, l, a, e, n, 16, CS_RGB);
}
int transCmykEmitLayer8(VmContext* c, CompositeLayer* l, BlendImageArgs* a, int32_t e, DeviceNode* n) {
    return emitLayer(c, l, a, e, n, 8, CS_CMYK);
}
int transCmykEmitLayer16(VmContext* c, CompositeLayer* l, BlendImageArgs* a, int32_t e, DeviceNode* n) {
    return emitLayer(c, l, a, e, n, 16, CS_CMYK);
}
int transNColourEmitLayer8(VmContext* c, CompositeLayer* l, BlendImageArgs* a, int32_t e, DeviceNode* n) {
    return emitLayer(c, l, a, e, n, 8, CS_NCOLOUR);
}
int transNColourEmitLayer16(VmContext* c, CompositeLayer* l, BlendImageArgs* a, int32_t e, DeviceNode* n) {
    return emitLayer(c, l, a, e, n, 16, CS_NCOLOUR);
}

// --- Pixel words back to the graphics state's colour -----------------------------------------------
int transGraySetColour(VmContext* ctx, TransState*, const uint16_t* w) {
    GsState* gs = gsCurrent(ctx);
    if (!gs) return 0;
    uint16_t* dv = gs->colour.deviceValues;
    // All representations of the colour are set together, so that a later reader of any of them
    // sees the same gray. In CMYK it is black alone, with 0xfffe as no ink in the other three.
    dv[DV_GRAY] = dv[DV_RED] = dv[DV_GREEN] = dv[DV_BLUE] = w[0];
    dv[DV_CYAN] = dv[DV_MAGENTA] = dv[DV_YELLOW] = 0xfffe;
    dv[DV_BLACK] = w[0];
    // Replaces the whole family word, so component marks and other flags of the earlier colour are
    // gone.
    gs->colour.family = 1;
    return 0;
}

int transRgbSetColour(VmContext* ctx, TransState*, const uint16_t* w) {
    GsState* gs = gsCurrent(ctx);
    if (!gs) return 0;
    uint16_t* dv = gs->colour.deviceValues;
    const uint16_t r = w[0], g = w[1], b = w[2];
    dv[DV_GRAY] = uint16_t((77 * uint32_t(r) + 150 * uint32_t(g) + 29 * uint32_t(b) + 128) >> 8);
    dv[DV_RED] = r;
    dv[DV_GREEN] = g;
    dv[DV_BLUE] = b;
    // The largest word becomes black and the others are raised by the same amount, as
    // transRgbToIntermediate does with bg set. The words 0x8000, 0x4000, 0 give cyan 0xfffe,
    // magenta 0xbffe, yellow 0x7ffe and black 0x8000. No sum passes 0xfffe, since no word is
    // larger than m.
    const uint16_t m = std::max({r, g, b});
    dv[DV_CYAN] = uint16_t(r + 0xfffe - m);
    dv[DV_MAGENTA] = uint16_t(g + 0xfffe - m);
    dv[DV_YELLOW] = uint16_t(b + 0xfffe - m);
    dv[DV_BLACK] = m;
    gs->colour.family = 0x1003;
    return 0;
}

int transCmykSetColour(VmContext* ctx, TransState* st, const uint16_t* w) {
    GsState* gs = gsCurrent(ctx);
    if (!gs) return 0;
    uint16_t samples[4], rgb[4] = {0, 0, 0, 0};
    // Pixel words hold light and the renderer's samples hold ink, hence the complement.
    for (int k = 0; k < 4; ++k) samples[k] = uint16_t(~w[k]);
    uint64_t flags = 0;
    int e = renderSamplesToRGB(ctx, reinterpret_cast<const uint8_t*>(samples), &gs->colour, 1, rgb, nullptr, &flags, 16);
    if (e) return e;
    uint16_t* dv = gs->colour.deviceValues;
    // Brings the samples from a range up to 0xffff to words up to 0xfffe, so a full sample does
    // not become the mark 0xffff.
    for (int k = 0; k < 3; ++k) dv[DV_RED + k] = uint16_t((uint32_t(rgb[k]) * 0xfffe) / 0xffff);
    // The gray word from the output's single colourant, or from the RGB words without one.
    uint16_t gray = uint16_t((77 * uint32_t(dv[DV_RED]) + 150 * uint32_t(dv[DV_GREEN]) + 29 * uint32_t(dv[DV_BLUE]) + 128) >> 8);
    if (st->singleName != VM_NULL && st->singleName != 0) {
        int32_t status = 0;
        uint16_t g16 = gray;
        e = renderSamplesToSeparation(ctx, &status, reinterpret_cast<const uint8_t*>(samples), &gs->colour, 1, &g16,
                                      st->singleName, 4, 16);
        if (e) return e;
        // A status other than 0 keeps the gray worked out from the RGB words.
        if (status == 0) gray = g16;
    }
    dv[DV_GRAY] = gray;
    for (int k = 0; k < 4; ++k) dv[DV_CYAN + k] = w[k];
    // Set last, so both renderer calls get the colour record with its earlier family. An error
    // from the second call returns before this, with the RGB words already replaced.
    gs->colour.family = 4;
    return 0;
}

int transNColourSetColour(VmContext* ctx, TransState*, const uint16_t* w) {
    GsState* gs = gsCurrent(ctx);
    if (!gs) return 0;
    ColourRecord& c = gs->colour;
    // At most four words go into familyValues, whatever the number of components.
    const int n = std::min<int>(colourComponentCount(&c), 4);
    for (int k = 0; k < n; ++k) c.familyValues[k] = w[k];
    // The full set of tints is kept only where the record has an array for it. Here w has to hold
    // colorantCount words, which can be more than the four above.
    if (c.tints16)
        for (int k = 0; k < c.colorantCount; ++k) c.tints16[k] = w[k];
    return 0;
}

// --- The tint short cut of Separation image rows ----------------------------------------------
int transTintRowShortcut(VmContext* ctx, VmValue space, int32_t components, int32_t bits, const uint8_t* row,
                         int32_t pixels, void* out) {
    // The return values run against the usual sense: 0 means that the shortcut does not apply and
    // out is untouched, VM_NOTHANDLED that out holds the finished row. Anything else is an error.
    if (!vmIsType(space, VT_ARRAY) || !row || !out || pixels <= 0 || components <= 0 || (bits != 8 && bits != 16))
        return 0;
    VmArray* a = vmArr(space);
    // A Separation space has four entries: the family name, the colorant, the alternative space
    // and the tint transform. The colorant's name plays no part here.
    if (!a->storage || a->storage->count != 4) return 0;
    if (vmLiteral(objArrayGet(a, 0)) != nameFromCString(ctx, "Separation")) return 0;
    if (vmLiteral(objArrayGet(a, 2)) != nameFromCString(ctx, "DeviceCMYK")) return 0;
    const VmValue tint = objArrayGet(a, 3);
    // Only a procedure of the exact form { dictionary execfunction } can be replaced by calling
    // the function directly. Other procedures would have to be executed.
    if (!vmIsType(tint, VT_ARRAY) || !(vmObj(tint)->attrs & A_EXEC)) return 0;
    VmArray* proc = vmArr(tint);
    if (!proc->storage || proc->storage->count != 2) return 0;
    const VmValue dict = objArrayGet(proc, 0);
    const VmValue op = objArrayGet(proc, 1);
    // The executable name execfunction after a function dictionary.
    if (!vmIsName(op) || !(op & VM_EXECBIT) || vmLiteral(op) != nameFromCString(ctx, "execfunction")) return 0;
    if (!vmIsType(dict, VT_DICT) || funcCreate(ctx, dict) != 0) return 0;
    FuncRecord* f = funcOf(ctx, dict);
    // Type 4 functions are left out. The function must take the one tint and give exactly one
    // value per output component, since its results are written out as they come.
    if (!f || f->type == 4 || f->m != 1 || f->n != components) return 0;
    auto* buffer = static_cast<float*>(memAlloc(ctx, sizeof(float) * size_t(1 + components)));
    if (!buffer) return E_VMerror;
    // One buffer serves both sides: the tint in the first float and the results from the second
    // on.
    FuncArgs args{buffer, buffer + 1};
    auto* o8 = static_cast<uint8_t*>(out);
    auto* o16 = static_cast<uint16_t*>(out);
    const auto* r16 = reinterpret_cast<const uint16_t*>(row);
    for (int32_t i = 0; i < pixels; ++i) {
        // Brings the sample to 0 to 1. A full 16-bit word is 65534, so 65535 would come out
        // slightly above 1 and is held there.
        buffer[0] = bits == 8 ? float(row[i]) / 255.0f : std::min(float(r16[i]) / 65534.0f, 1.0f);
        // A pixel whose evaluation fails gets 0 in every component, and the row goes on.
        if (funcEvaluate(ctx, f, &args) != 0)
            for (int32_t k = 0; k < components; ++k) buffer[1 + k] = 0;
        for (int32_t k = 0; k < components; ++k) {
            // Results outside 0 to 1 would not fit the sample. The conversion cuts off and does
            // not round: 0.5 gives 127 in 8 bits and 0x7fff in 16.
            const float y = std::clamp(buffer[1 + k], 0.0f, 1.0f);
            if (bits == 8)
                o8[size_t(i) * size_t(components) + size_t(k)] = uint8_t(int(y * 255));
            else
                o16[size_t(i) * size_t(components) + size_t(k)] = uint16_t(int(y * 0xfffe));
        }
    }
    memFree(ctx, buffer);
    return VM_NOTHANDLED;
}
