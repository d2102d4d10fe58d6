// MD5 (RFC 1321) over bytes and over the contents of interpreter objects.
// Equal contents give equal digests within one run: dictionaries whose keys
// are all names are fed in byte order of the key texts, a composite met again
// (a cycle or shared part) is fed as its number in order of first meeting, and
// the walk keeps its own stack, so nesting of any depth is fed whole.
// Used for cache keys (the CIE warp cache), the distiller and the ICC
// profile writer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmtypes.h"

struct DistMd5 {
    uint32_t state[4];  // A, B, C, D
    uint32_t bits[2];   // message length in bits, low word first
    uint8_t buffer[64];
};

void distMd5Init(DistMd5* md5);
// The compression function on one 64-byte block (the state words only).
void distMd5Transform(DistMd5* md5, const uint8_t block[64]);
void distMd5Update(DistMd5* md5, const void* bytes, size_t count);
// As distMd5Update, but nothing for a null context, null bytes or no bytes.
void distMd5AddBytes(DistMd5* md5, const void* bytes, size_t count);
// Finishes into 16 bytes (A, B, C, D, least significant byte first) and zeroes the context.
void distMd5FinishDigest(DistMd5* md5, uint8_t out[16]);
inline void distMd5Final(DistMd5* md5, uint8_t out[16]) { distMd5FinishDigest(md5, out); }

// A new context in interpreter memory, initialised; null when memory is short.
DistMd5* distMd5New(VmContext* ctx);
// Feeds the contents of a value into the digest; it cannot fail. Answers the
// number of values fed (the walk's work, at most the object's size).
size_t distMd5AddObject(VmContext* ctx, DistMd5* md5, VmValue v);
// Finishes into a new 16-byte string (in the current allocation mode) and
// frees the context: the string, or VmValue(E_VMerror) when the context is
// null or no string can be made.
VmValue distMd5FinishToString(VmContext* ctx, DistMd5* md5);
// The digest of a value's contents as a new 16-byte string; VM_NULL when no
// context can be made; VmValue(E_VMerror) when the string cannot be made.
VmValue distObjectDigest(VmContext* ctx, VmValue v);
// The same whatever VM the value and its parts live in (a global copy of a
// local value digests alike).
VmValue distContentDigest(VmContext* ctx, VmValue v);
