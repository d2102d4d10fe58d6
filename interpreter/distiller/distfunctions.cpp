// The registry of PDF functions made for interpreter objects (tint
// transforms, calculator functions of duotones, sampled spot tints), found
// by the digest of the object, and the writer of sampled and calculator
// functions that reuses an identical function already written.
#include <cstdio>
#include <cstring>

#include "colourops.h"
#include "distpaint.h"
#include "vmcore.h"
#include "vmdigest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// A registry key: a tag byte and a 16-byte digest, as a name.
VmValue registryKey(VmContext* ctx, char tag, const uint8_t digest[16]) {
    // The tag keeps two kinds of key apart in one dictionary: 'k' for the digest of an interpreter
    // object, 'f' for the digest of a function's description and data.
    uint8_t bytes[17];
    bytes[0] = uint8_t(tag);
    std::memcpy(bytes + 1, digest, 16);
    return nameIntern(ctx, bytes, sizeof bytes);
}

// May return an error code in place of a name, so callers test it with vmIsCode before using it as
// a key.
VmValue objectKey(VmContext* ctx, VmValue object) {
    DistMd5 md5;
    distMd5Init(&md5);
    distMd5AddObject(ctx, &md5, object);
    uint8_t digest[16];
    distMd5FinishDigest(&md5, digest);
    return registryKey(ctx, 'k', digest);
}

// Creates the dictionary on first use; later calls find it and return 0 at once.
int registry(VmContext* ctx, DistState* state) {
    if (state->capturedFunctions) return 0;
    state->capturedFunctions = vmNewDict(ctx, 16, 8);
    return state->capturedFunctions ? 0 : E_VMerror;
}

// The array is released here only when the put fails; after a successful put the dictionary holds
// it.
int putFloats(VmContext* ctx, VmDict* d, int key, const float* v, int32_t n) {
    const VmValue a = distRealArray(ctx, v, n);
    if (vmIsCode(a)) return int(a);
    const int e = dictPutSysName(ctx, d, key, a);
    if (e) objRelease(ctx, a);
    return e;
}

}  // namespace

// A lookup neither creates the registry nor reports errors: a missing registry, a failed key and
// an unknown object all give VM_NULL.
VmValue distFindCapturedFunction(VmContext* ctx, DistState* state, VmValue object) {
    if (!state->capturedFunctions) return VM_NULL;
    const VmValue key = objectKey(ctx, object);
    if (vmIsCode(key)) return VM_NULL;
    const VmValue v = dictGet(ctx, state->capturedFunctions, key);
    return vmIsName(vmLiteral(v)) ? v : VM_NULL;
}

int distRegisterCapturedFunction(VmContext* ctx, DistState* state, VmValue object, VmValue refName) {
    if (int e = registry(ctx, state)) return e;
    const VmValue key = objectKey(ctx, object);
    if (vmIsCode(key)) return int(key);
    return dictPut(ctx, state->capturedFunctions, key, refName);
}

// Finds or writes a function of type 0 or 4 and returns its reference name. *refName stays VM_NULL
// on every error. Each call computes the digest; only the first with a given content writes an
// object.
int distMakeFunction(VmContext* ctx, DistContent* content, const DistFunctionSpec* fdesc, const uint8_t* data,
                     size_t length, VmValue key, VmValue* refName) {
    *refName = VM_NULL;
    if (fdesc->type != 0 && fdesc->type != 4) return E_rangecheck;
    DistState* state = content->job;
    if (int e = registry(ctx, state)) return e;
    // Equal descriptions and data give one function object.
    DistMd5 md5;
    // Everything that varies in the written object must enter the digest, or two different
    // functions would share one object. BitsPerSample is fixed at 8 below and can be left out.
    distMd5Init(&md5);
    distMd5Update(&md5, &fdesc->type, sizeof fdesc->type);
    distMd5AddBytes(&md5, fdesc->domain, size_t(fdesc->domainCount) * sizeof(float));
    distMd5AddBytes(&md5, fdesc->range, size_t(fdesc->rangeCount) * sizeof(float));
    distMd5AddBytes(&md5, fdesc->size, size_t(fdesc->sizeCount) * sizeof(int32_t));
    distMd5AddBytes(&md5, data, length);
    uint8_t digest[16];
    distMd5FinishDigest(&md5, digest);
    const VmValue fkey = registryKey(ctx, 'f', digest);
    if (vmIsCode(fkey)) return int(fkey);
    VmValue ref = dictGet(ctx, state->capturedFunctions, fkey);
    if (!vmIsName(vmLiteral(ref))) {
        DistObject* o = nullptr;
        VmDict* d = nullptr;
        VmValue file = 0;
        int e = distNewStreamObject(ctx, state, &o, 8, &d, &file);
        if (!e) e = dictPutSysName(ctx, d, SN_FunctionType, vmInt(fdesc->type));
        if (!e) e = putFloats(ctx, d, SN_Domain, fdesc->domain, fdesc->domainCount);
        if (!e) e = putFloats(ctx, d, SN_Range, fdesc->range, fdesc->rangeCount);
        // Size and BitsPerSample describe a sample table, so a type 4 calculator function goes
        // without them.
        if (!e && fdesc->type == 0) {
            e = distPutIntArraySys(ctx, d, SN_Size, fdesc->size, fdesc->sizeCount);
            if (!e) e = dictPutSysName(ctx, d, SN_BitsPerSample, vmInt(8));
        }
        if (!e && length) e = fileWriteBytes(ctx, file, data, int64_t(length));
        if (!e) e = distWriteObject(ctx, content, o);
        if (e) return e;
        // The reference is registered only after the object was written, so a failed write leaves
        // no entry for a later call to reuse.
        ref = distObjectRefName(ctx, state, o);
        if (vmIsCode(ref)) return int(ref);
        if (int x = dictPut(ctx, state->capturedFunctions, fkey, ref)) return x;
    }
    // Also files the reference under the caller's object, even when the function was found and not
    // written. Several objects can thus lead to one function, and distFindCapturedFunction finds
    // it without building the data again.
    if (key && key != VM_NULL)
        if (int e = distRegisterCapturedFunction(ctx, state, key, ref)) return e;
    *refName = ref;
    return 0;
}

// Gives VM_EMPTY both when the enclosing dictionary can't be had and when the entry is not a
// dictionary, so callers need a single test.
VmValue distCustomColours(VmContext* ctx) {
    VmDict* tarvik = nullptr;
    if (distTarvikDict(ctx, &tarvik)) return VM_EMPTY;
    const VmValue cc = dictGet(ctx, tarvik, nameFromCString(ctx, "CustomColours"));
    return vmIsType(cc, VT_DICT) ? cc : VM_EMPTY;
}

// Returns the same name each time for the same pattern value and a new one for an unseen value.
// Failures come back as an error code in the result.
VmValue distPatternResourceName(VmContext* ctx, DistState* state, VmValue pattern) {
    if (!state->patternNames) {
        state->patternNames = vmNewDict(ctx, 8, 8);
        if (!state->patternNames) return VmValue(E_VMerror);
    }
    // The key is made of the raw bytes of the value, not of the pattern's content, so two equal
    // patterns held as separate objects get two names.
    const VmValue key = nameIntern(ctx, &pattern, sizeof pattern);
    if (vmIsCode(key)) return key;
    const VmValue known = dictGet(ctx, state->patternNames, key);
    if (vmIsName(known)) return known;
    char text[24];
    std::snprintf(text, sizeof text, "PT%d", state->patternCounter);
    const VmValue name = nameFromCString(ctx, text);
    if (vmIsCode(name)) return name;
    if (int e = dictPut(ctx, state->patternNames, key, name)) return VmValue(e);
    // Raised only after the name is stored, so a failed put does not use up a number. With the
    // counter at 3 this call gives "PT3" and the next new pattern "PT4".
    ++state->patternCounter;
    return name;
}

int distPatternIsColoured(VmContext*, VmValue pattern) {
    const PatternInstanceHead* p = nullptr;
    if (vmIsType(pattern, VT_PATTERN)) p = reinterpret_cast<const PatternInstanceHead*>(vmObj(pattern));
    else if (vmIsType(pattern, VT_DICT)) p = colourPatternInstance(pattern);
    // A pattern counts as coloured unless it is a tiling pattern (type 1) with paint type 2, the
    // uncoloured kind. A value without a pattern instance also counts as coloured.
    return !p || p->patternType != 1 || p->paintType != 2;
}
