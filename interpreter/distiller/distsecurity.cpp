// Secured output: the Security parameter, the choice of handler, revision,
// cipher and key length, the file key and password entries of the standard
// handler (revisions 2, 3, 4 and 6) and of the public-key handler, the
// /Encrypt dictionary, per-object keys and the four default security hooks.
#include <cmath>
#include <cstring>
#include <initializer_list>

// The interpreter's headers first: libcrypto's object names are macros that clash with its system names.
#include "distiller2.h"
#include "diststate.h"
#include "vmdigest.h"
#include "vmnames.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unicode/ustring.h>
#include <unicode/usprep.h>

namespace {

// Used in two ways: pad appends it to short passwords, and distBuildEncryptDict encrypts or hashes
// it to make the user entry of revisions 2 to 4. Changing a byte would change the file key of
// those revisions, so readers could no longer open the file.
const uint8_t kPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                              0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                              0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// One name accepted in a Permissions array, with the bit it sets in the permissions word.
struct Permission {
    const char* name;
    uint32_t value;
};
// The values add up to 3900, or 0xF3C, which is the mask distPermissionsWord applies above
// revision 2. A new entry whose bit lies outside that mask would be dropped there.
const Permission kPermissions[] = {{"CanPrint", 4},
                                   {"CanChange", 8},
                                   {"CanCopy", 16},
                                   {"CanNotes", 32},
                                   {"CanFillInFormFields", 256},
                                   {"CanExtractTextAndGraphics", 512},
                                   {"CanAssemble", 1024},
                                   {"CanPrintHiRes", 2048}};

VmValue key(VmContext* ctx, const char* text) { return nameFromCString(ctx, text); }

VmValue getKey(VmContext* ctx, VmDict* d, const char* text) { return dictGet(ctx, d, key(ctx, text)); }

// An entry set to null is treated the same as one that was left out.
bool absent(VmValue v) { return v == VM_EMPTY || v == VM_NULL; }

const VmString* str(VmValue v) { return vmIsType(v, VT_STRING) ? vmStr(v) : nullptr; }

// The password padded (or cut) to 32 bytes.
void pad(VmValue password, uint8_t out[32]) {
    const VmString* s = str(password);
    // A password that is no string counts as empty, so the padding fills all 32 bytes. A 5-byte
    // password is followed by the first 27 padding bytes, and one of 32 bytes or more takes none.
    const size_t n = s ? (s->h.length < 32 ? size_t(s->h.length) : 32) : 0;
    if (n) std::memcpy(out, s->chars, n);
    std::memcpy(out + n, kPadding, 32 - n);
}

// Hashes the parts in order as one continuous message. Callers may point a part at the digest they
// also pass as out, because the result is stored after all the input has been added.
void md5(const uint8_t* const* parts, const size_t* lengths, int count, uint8_t out[16]) {
    DistMd5 m;
    distMd5Init(&m);
    for (int i = 0; i < count; ++i) distMd5AddBytes(&m, parts[i], lengths[i]);
    distMd5FinishDigest(&m, out);
}

int rc4(VmContext* ctx, const uint8_t* k, size_t n, uint8_t* data, int64_t length) {
    DistRc4* r = distRc4KeySchedule(ctx, k, n);
    if (!r) return E_VMerror;
    int64_t written = 0;
    // Encrypts in place: data is both the source and the destination.
    const int e = distRc4Crypt(ctx, r, data, &written, length, data, length);
    // The schedule is derived from the key, so it is wiped before its memory goes back to the
    // allocator.
    OPENSSL_cleanse(r, sizeof *r);
    memFree(ctx, r);
    return e;
}

// RC4 once, then for revision 3 and above 19 more passes with the key XOR the pass number.
int rc4Passes(VmContext* ctx, const uint8_t* k, size_t n, int32_t r, uint8_t* data, int64_t length) {
    int e = rc4(ctx, k, n, data, length);
    for (int i = 1; !e && r >= 3 && i <= 19; ++i) {
        // Holds 16 bytes, so n must not exceed 16. For the RC4 and AES-128 methods keyLengthUsable
        // refuses longer keys before the file key is made.
        uint8_t x[16];
        for (size_t j = 0; j < n; ++j) x[j] = uint8_t(k[j] ^ i);
        e = rc4(ctx, x, n, data, length);
    }
    return e;
}

// The owner entry of revisions 2 to 4.
int ownerEntry(VmContext* ctx, const DistSecuritySettings& s, uint8_t out[32]) {
    uint8_t padded[32], digest[16];
    // Without an owner password the user password stands in, so the entry can still be made and
    // the user password then also opens the file as owner.
    pad(s.ownerPassword ? s.ownerPassword : s.userPassword, padded);
    const uint8_t* parts[1] = {padded};
    size_t lengths[1] = {32};
    md5(parts, lengths, 1, digest);
    // Each pass hashes the first n bytes, as for the file key: readers derive keys shorter than
    // 16 bytes this way.
    for (int i = 0; s.r >= 3 && i < 50; ++i) {
        // From here the message is the previous digest cut to the key length, no longer the 32
        // padded bytes. With a 5-byte key each pass hashes 5 bytes. Revision 2 skips the loop.
        parts[0] = digest;
        lengths[0] = size_t(s.keyLength);
        md5(parts, lengths, 1, digest);
    }
    // The user password is the plaintext, encrypted under the key hashed from the owner password,
    // so whoever knows the owner password can recover the user password. The result depends on the
    // settings alone, which lets distComputeFileKey and distBuildEncryptDict each compute it and
    // get the same bytes.
    pad(s.userPassword, out);
    return rc4Passes(ctx, digest, size_t(s.keyLength), s.r, out, 32);
}

// Lowest byte first whatever the machine's byte order: a permissions word of -4 becomes FC FF FF
// FF.
void littleEndian(uint32_t v, uint8_t out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(v >> (8 * i));
}

// The file key of revisions 2 to 4 from the user password.
void standardKey(const DistSecuritySettings& s, const uint8_t o[32], const VmString* id, uint8_t out[16]) {
    uint8_t padded[32], p[4], digest[16];
    static const uint8_t kAll[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    pad(s.userPassword, padded);
    littleEndian(uint32_t(s.permissions), p);
    // The order is fixed, since a reader repeats this hash from the O, P and ID values stored in
    // the file. A difference in any of them gives another key. The identifier must therefore exist
    // and stay unchanged once the key is made.
    const uint8_t* parts[5] = {padded, o, p, id->chars, kAll};
    size_t lengths[5] = {32, 32, 4, size_t(id->h.length), 4};
    // The four FF bytes join the hash when metadata stays in clear, so a reader that misses this
    // setting derives the wrong key.
    md5(parts, lengths, (s.r >= 4 && !s.encryptMetadata) ? 5 : 4, digest);
    const size_t n = size_t(s.keyLength);
    for (int i = 0; s.r >= 3 && i < 50; ++i) {
        parts[0] = digest;
        lengths[0] = n;
        md5(parts, lengths, 1, digest);
    }
    // Copies as many bytes as the key is long, at most the 16 of the digest; the rest of out is
    // left untouched.
    std::memcpy(out, digest, n);
}

// --- Revision 6 ----------------------------------------------------------------------------------

// A password prepared by SASLprep, taken as UTF-8 and cut to 127 bytes; false when it cannot be.
bool saslPrep(VmContext* ctx, const VmString* pw, uint8_t out[127], int32_t* length) {
    *length = 0;
    // A missing or empty password is valid and gives length 0 with out unwritten.
    if (!pw || pw->h.length == 0) return true;
    // The limit keeps the buffer sizes below, at most about 12.6 million bytes, within the int32_t
    // lengths passed to ICU.
    if (pw->h.length > (1 << 20)) return false;
    const int32_t n = int32_t(pw->h.length);
    // UTF-16 takes at most one unit a byte; the preparation may grow it by a few units a character.
    const size_t units = size_t(n) + 1, preparedUnits = size_t(n) * 4 + 16, bytes = preparedUnits * 3 + 4;
    auto* in = static_cast<UChar*>(memAlloc(ctx, units * sizeof(UChar)));
    auto* prepared = static_cast<UChar*>(memAlloc(ctx, preparedUnits * sizeof(UChar)));
    auto* utf8 = static_cast<char*>(memAlloc(ctx, bytes));
    bool ok = in && prepared && utf8;
    // ICU calls do nothing once the status holds a failure, so one status runs through the
    // conversion, the preparation and the way back. Malformed UTF-8 or a prohibited character ends
    // as ok being false.
    UErrorCode status = U_ZERO_ERROR;
    int32_t inLength = 0, pn = 0, un = 0;
    if (ok) {
        u_strFromUTF8(in, int32_t(units), &inLength, reinterpret_cast<const char*>(pw->chars), n, &status);
        UStringPrepProfile* profile = U_SUCCESS(status) ? usprep_openByType(USPREP_RFC4013_SASLPREP, &status) : nullptr;
        if (profile) {
            pn = usprep_prepare(profile, in, inLength, prepared, int32_t(preparedUnits), USPREP_ALLOW_UNASSIGNED,
                                nullptr, &status);
            usprep_close(profile);
        }
        if (U_SUCCESS(status)) u_strToUTF8(utf8, int32_t(bytes), &un, prepared, pn, &status);
        ok = U_SUCCESS(status);
    }
    if (ok) {
        // The cut counts bytes after preparation, not characters of the original password.
        if (un > 127) un = 127;
        std::memcpy(out, utf8, size_t(un));
        *length = un;
    }
    if (in) memFree(ctx, in);
    if (prepared) memFree(ctx, prepared);
    if (utf8) {
        OPENSSL_cleanse(utf8, bytes);
        memFree(ctx, utf8);
    }
    return ok;
}

bool aes128CbcNoPad(const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, int length, uint8_t* out) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!c) return false;
    int got = 0, tail = 0;
    int ok = EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key, iv);
    // Without padding the output is as long as the input, so the length must be a multiple of 16.
    // hashR6 meets this by always passing 64 equal copies.
    if (ok == 1) ok = EVP_CIPHER_CTX_set_padding(c, 0);
    if (ok == 1) ok = EVP_EncryptUpdate(c, out, &got, in, length);
    if (ok == 1) ok = EVP_EncryptFinal_ex(c, out + got, &tail);
    EVP_CIPHER_CTX_free(c);
    return ok == 1 && got + tail == length;
}

// The hash of revision 6 over a prepared password, an 8-byte salt and the 48-byte user entry or none.
bool hashR6(VmContext* ctx, const uint8_t* pw, int32_t pwLength, const uint8_t* salt, const uint8_t* u48,
            uint8_t out[32]) {
    uint8_t k[64];
    // The list ends at the first null pointer. With no user entry the hash covers the password and
    // salt, and with one its 48 bytes follow.
    const uint8_t* blocks[4] = {pw, salt, u48, nullptr};
    size_t lengths[3] = {size_t(pwLength), 8, 48};
    if (distDigestBlocks(blocks, lengths, 2, k)) return false;
    size_t kLength = 32;
    // Room for the longest K, the 64 bytes of SHA-512, and for a user entry whether or not there
    // is one. A 127-byte password needs 64 * 239 = 15296 bytes.
    const size_t most = 64 * (size_t(pwLength) + 64 + 48);
    auto* k1 = static_cast<uint8_t*>(memAlloc(ctx, most));
    auto* e = static_cast<uint8_t*>(memAlloc(ctx, most));
    bool ok = k1 && e;
    for (int round = 0; ok; ++round) {
        // 64 copies of the password, K and the user entry, encrypted under K.
        size_t at = 0;
        for (int c = 0; c < 64; ++c) {
            std::memcpy(k1 + at, pw, size_t(pwLength));
            at += size_t(pwLength);
            std::memcpy(k1 + at, k, kLength);
            at += kLength;
            if (u48) {
                std::memcpy(k1 + at, u48, 48);
                at += 48;
            }
        }
        // The first 16 bytes of K are the key and the next 16 the initial vector. K is never
        // shorter than 32 bytes, so both are always there.
        if (!aes128CbcNoPad(k, k + 16, k1, int(at), e)) {
            ok = false;
            break;
        }
        unsigned sum = 0;
        // The first 16 output bytes stand for one big-endian number modulo 3. Because 256 leaves
        // remainder 1 when divided by 3, the plain sum of the bytes has the same remainder.
        for (int i = 0; i < 16; ++i) sum += e[i];
        const int type = int(sum % 3) + 2;  // SHA-256, SHA-384, SHA-512
        ok = distDigestList(e, at, type, k) == 0;
        kLength = type == 2 ? 32 : type == 3 ? 48 : 64;
        // At least 64 rounds are run. At round 63 the loop ends if the last encrypted byte is 32
        // or less, at round 64 if it is 33 or less, and so on. By round 286 the bound is 255, so
        // the loop always ends.
        if (round >= 63 && e[at - 1] <= unsigned(round + 1 - 32)) break;
    }
    // K may be 48 or 64 bytes long by now; the result is its first 32. Writing it this late lets
    // out and salt lie in the same entry, as putR6Entries has them.
    if (ok) std::memcpy(out, k, 32);
    OPENSSL_cleanse(k, sizeof k);
    if (k1) {
        OPENSSL_cleanse(k1, most);
        memFree(ctx, k1);
    }
    if (e) memFree(ctx, e);
    return ok;
}

// Checks the key length against the revision and cipher: such files could not be opened.
int keyLengthUsable(const DistSecuritySettings& s) {
    // With no password and no recipients nothing gets encrypted, so an odd key length does no harm
    // and is let through.
    if (!s.userPassword && !s.ownerPassword && !s.recipients) return 0;
    // Revision 2 takes 40-bit keys only. A KeyLength of 128 at a level below 14 keeps revision 2
    // with 16 bytes and is refused here.
    if (s.r == 2 && s.keyLength > 5) return E_rangecheck;
    if (s.method == 2 && s.keyLength != 16) return E_rangecheck;
    if (s.method == 4 && s.keyLength != 32) return E_rangecheck;
    if (s.method == 1 && (s.keyLength > 16 || s.keyLength < 5)) return E_rangecheck;
    return 0;
}

int putName(VmContext* ctx, VmDict* d, const char* k, const char* v) { return dictPut(ctx, d, key(ctx, k), key(ctx, v)); }
int putInt(VmContext* ctx, VmDict* d, const char* k, int32_t v) { return dictPut(ctx, d, key(ctx, k), vmInt(v)); }
// Stores a copy of the bytes. Once dictPut succeeds the dictionary holds the string, so it is
// released here on failure alone.
int putBytes(VmContext* ctx, VmDict* d, const char* k, const uint8_t* bytes, size_t n) {
    VmString* s = vmNewStringFrom(ctx, bytes, n, 8);
    if (!s) return E_VMerror;
    const int e = dictPut(ctx, d, key(ctx, k), vmVal(s));
    // Rounds down for negative values too, where plain division would round towards zero: -1 bit
    // gives -1 byte and 47 bits give 5.
    if (e) objRelease(ctx, vmVal(s));
    return e;
}
// Takes over v whatever happens: the dictionary holds it on success and it is released on failure.
// The caller must not release v after this call.
int putDict(VmContext* ctx, VmDict* d, const char* k, VmDict* v) {
    const int e = dictPut(ctx, d, key(ctx, k), vmVal(v));
    if (e) objRelease(ctx, vmVal(v));
    return e;
}

const char* methodName(int method) { return method == 4 ? "AESV3" : method == 2 ? "AESV2" : "V2"; }

// Reads the kept dictionary against the level in force, not the requested one that
// distCheckSecurityParams uses. With no dictionary kept the settings hold neither passwords nor
// recipients.
int readKept(VmContext* ctx, DistState* state, DistSecuritySettings* s) {
    return distReadSecurityParams(ctx, state, state->securityDict, 0, s);
}

// --- The default hooks ---------------------------------------------------------------------------

VmValue encryptDictHook(VmContext* ctx, DistState* state, void*) { return distBuildEncryptDict(ctx, state); }
int securityHook(VmContext* ctx, DistState* state, void*, VmValue* handler) {
    return distComputeFileKey(ctx, state, handler);
}
int metadataHook(VmContext* ctx, DistState* state, void*) { return distMetadataEncrypted(ctx, state); }
int paramsHook(VmContext* ctx, DistState* state, VmValue dict, void*) { return distCheckSecurityParams(ctx, state, dict); }

}  // namespace

// The functions here call these hooks through state->host and test each for null first, so a host
// may replace or clear one without touching the rest.
void distInstallSecurityHooks(distHostInterface* host) {
    host->encryptDict = encryptDictHook;
    host->security = securityHook;
    host->encryptMetadata = metadataHook;
    host->securityParams = paramsHook;
}

int distSetSecurityParam(VmContext* ctx, DistState* state, VmValue value) {
    // An absent value leaves an earlier Security dictionary in place; it does not clear it.
    if (absent(value)) return 0;
    if (!vmIsType(value, VT_DICT)) return E_typecheck;
    // Once the handler has been asked for, the file's security is settled.
    if (state->securityAsked) return E_invalidaccess;
    if (state->host.securityParams) {
        // The check runs before anything is replaced, so a refused dictionary leaves the earlier
        // settings as they were.
        const int e = state->host.securityParams(ctx, state, value, state->host.userData);
        if (e) return e;
    }
    // A deep copy keeps later changes to the caller's dictionary out of the settings, which are
    // read again for the key, the cipher and the /Encrypt dictionary and must agree each time.
    const VmValue copy = objDeepCopy(ctx, value);
    if (vmIsCode(copy)) return int(copy);
    if (state->securityDict) objRelease(ctx, state->securityDict);
    state->securityDict = copy;
    return 0;
}

int distPermissionsWord(VmValue value, int32_t r, int32_t* out) {
    uint32_t bits = 0;
    if (absent(value)) {
        for (const Permission& p : kPermissions) bits |= p.value;
    } else if (vmIsInteger(value)) {
        bits = uint32_t(vmIntValue(value));
    } else if (vmIsReal(value)) {
        const double d = std::round(double(vmRealOf(value)->f));  // half away from zero
        // Accepts both the signed and the unsigned reading of a 32-bit word. The test is written
        // in the negative so that NaN, which fails every comparison, is refused as well.
        if (!(d >= -2147483648.0 && d < 4294967296.0)) return E_rangecheck;
        bits = uint32_t(int64_t(d));
    } else if (vmIsType(value, VT_ARRAY)) {
        VmArray* a = vmArr(value);
        // Names that match no entry are ignored, while an element that is not a name is an error.
        // An empty array grants nothing.
        for (int64_t i = 0; i < a->h.length; ++i) {
            const VmValue n = objArrayGet(a, i);
            if (!vmIsName(n)) return E_typecheck;
            const size_t length = size_t(nameLength(n));
            for (const Permission& p : kPermissions)
                if (std::strlen(p.name) == length && std::memcmp(p.name, nameText(n), length) == 0) bits |= p.value;
        }
    } else {
        return E_typecheck;
    }
    *out = r == 2 ? int32_t(0xFFFFFFC0u | (bits & 0x3Cu)) : int32_t(0xFFFFF0C0u | (bits & 0xF3Cu));
    return 0;
}

// Turns a Security dictionary into settings. Level, metadata and key length each adjust the
// version and revision in turn, so the order of the steps matters: later ones overrule earlier
// ones. The password and recipient values in out are borrowed from dict and last as long as it
// does.
int distReadSecurityParams(VmContext* ctx, DistState* state, VmValue dict, int requested, DistSecuritySettings* out) {
    *out = DistSecuritySettings{};
    out->encryptMetadata = 1;
    if (!vmIsType(dict, VT_DICT)) return 0;
    VmDict* d = vmDictOf(dict);
    const VmValue owner = getKey(ctx, d, "OwnerPassword");
    const VmValue user = getKey(ctx, d, "UserPassword");
    const VmValue length = getKey(ctx, d, "KeyLength");
    const VmValue metadata = getKey(ctx, d, "EncryptMetadata");
    const VmValue recipients = getKey(ctx, d, "Recipients");
    if (!absent(recipients) && !vmIsType(recipients, VT_ARRAY)) return E_typecheck;
    const int32_t level = requested ? distLevelRequested(state) : distLevel(state);
    out->level = level;
    // Metadata left unencrypted needs crypt filters, so it is honoured above level 1.4 only.
    const bool metadataOff = vmLiteral(metadata) == VM_FALSE && level > 14;
    if (!metadataOff && level < 14) out->v = 1, out->r = 2;
    else if (level <= 15) out->v = 2, out->r = 3;
    else if (level > 17) out->v = 5, out->r = 6;
    else out->v = 4, out->r = 4;
    // Overrides the choice by level: crypt filters need version 4, even at a level above 17 that
    // would otherwise get revision 6.
    if (metadataOff) out->v = 4, out->r = 4;
    out->encryptMetadata = metadataOff ? 0 : 1;
    if (!vmIsInteger(length)) {
        out->keyLength = out->r == 2 ? 5 : out->r == 6 ? 32 : 16;
    } else {
        const int64_t bits = vmIntValue(length);
        const int64_t bytes = bits >= 0 ? bits / 8 : -((-bits + 7) / 8);
        // Zero, negative and up to 47 bits all end as the 5-byte key of revision 2. With metadata
        // in clear, version 4 stays and the key is raised to 16 bytes instead.
        if (bytes <= 5) {
            out->keyLength = 5;
            if (!metadataOff) out->v = 1, out->r = 2;
            else out->keyLength = 16;
        } else if (bytes == 32) {
            // 256 bits select revision 6 at any level, even when metadata is left in clear.
            out->keyLength = 32;
            out->v = 5, out->r = 6;
        } else {
            out->keyLength = bytes > 64 ? 64 : int32_t(bytes);  // refused by the key-length check
        }
    }
    // Codes used throughout: 1 is RC4, 2 is AES with a 16-byte key, 4 is AES with a 32-byte key.
    // Version 4 at level 15 still means RC4, through a crypt filter.
    out->method = out->v == 5 ? 4 : (out->v == 4 && level > 15) ? 2 : 1;
    if (!absent(recipients)) out->recipients = recipients;
    if (!absent(owner) && !vmIsType(owner, VT_STRING)) return E_typecheck;
    if (!absent(user) && !vmIsType(user, VT_STRING)) return E_typecheck;
    out->ownerPassword = absent(owner) ? 0 : owner;
    out->userPassword = absent(user) ? 0 : user;
    // Without a password the Permissions entry is not looked at, so a wrong type in it goes
    // unreported, also when there are recipients.
    if (!out->ownerPassword && !out->userPassword) return 0;
    return distPermissionsWord(getKey(ctx, d, "Permissions"), out->r, &out->permissions);
}

int distCryptMethod(VmContext* ctx, DistState* state) {
    DistSecuritySettings s;
    // A failure gives 0, which is no cipher code, and distObjectCryptContext answers it with an
    // error.
    if (readKept(ctx, state, &s)) return 0;
    return s.method;
}

int distCheckSecurityParams(VmContext* ctx, DistState* state, VmValue dict) {
    DistSecuritySettings s;
    const int e = distReadSecurityParams(ctx, state, dict, 1, &s);
    return e ? e : keyLengthUsable(s);
}

int distMetadataEncrypted(VmContext* ctx, DistState* state) {
    DistSecuritySettings s;
    // If the settings cannot be read, metadata counts as encrypted.
    if (readKept(ctx, state, &s)) return 1;
    return s.encryptMetadata;
}

// Success with out left at 0 means the file is not secured. Otherwise out receives a new string of
// keyLength bytes that the caller must release or keep.
int distComputeFileKey(VmContext* ctx, DistState* state, VmValue* out) {
    *out = 0;
    DistSecuritySettings s;
    int e = readKept(ctx, state, &s);
    if (!e) e = keyLengthUsable(s);
    if (e) return e;
    const size_t n = size_t(s.keyLength);
    uint8_t k[32];
    // Recipients come first: when they are given, the passwords play no part in the key.
    if (s.recipients) {
        if (s.method != 2 && s.method != 4) return E_undefined;
        // Seed and envelopes are made once and kept. The key hashes these exact bytes and
        // distSetupPublicKeySecurity writes the same envelopes, so sealing again between the two
        // would leave a file its recipients cannot open.
        if (!state->pubSecSeed) {
            VmString* seed = distRandomBytes(ctx, 20);
            if (!seed) return E_VMerror;
            state->pubSecSeed = vmVal(seed);
        }
        if (!state->pubSecEnvelopes) {
            const VmValue envelopes =
                distSealSeedForRecipients(ctx, vmArr(s.recipients), state->pubSecSeed, s.keyLength * 8);
            if (vmIsCode(envelopes)) return int(envelopes);
            state->pubSecEnvelopes = envelopes;
        }
        VmArray* list = vmArr(state->pubSecEnvelopes);
        const int64_t count = list->h.length;
        if (count > 65536) return E_limitcheck;
        // Three more than the envelopes: the seed, the optional FF bytes and the closing null. The
        // null needs no length, so the other array has two more.
        auto** blocks = static_cast<const uint8_t**>(memAlloc(ctx, size_t(count + 3) * sizeof(uint8_t*)));
        auto* lengths = static_cast<size_t*>(memAlloc(ctx, size_t(count + 2) * sizeof(size_t)));
        static const uint8_t kAll[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        if (blocks && lengths) {
            int at = 0;
            blocks[at] = vmStr(state->pubSecSeed)->chars;
            lengths[at++] = 20;
            for (int64_t i = 0; i < count; ++i) {
                const VmString* envelope = vmStr(objArrayGet(list, i));
                blocks[at] = envelope->chars;
                lengths[at++] = size_t(envelope->h.length);
            }
            if (!s.encryptMetadata) {
                blocks[at] = kAll;
                lengths[at++] = 4;
            }
            blocks[at] = nullptr;
            uint8_t digest[32];
            // The digest has to cover the key: kind 1 serves 16-byte keys, and kind 2, SHA-256,
            // gives the full 32 bytes.
            e = distDigestBlocks(blocks, lengths, n == 16 ? 1 : 2, digest);
            std::memcpy(k, digest, n);
        } else {
            e = E_VMerror;
        }
        memFree(ctx, blocks);
        memFree(ctx, lengths);
        if (e) return e;
    } else if (!s.userPassword && !s.ownerPassword) {
        return 0;
    } else if (s.r == 6) {
        // The key is random and independent of the passwords; putR6Entries wraps it under them. A
        // second call would give a different key, so the first result has to be the one kept.
        VmString* random = distRandomBytes(ctx, 32);
        if (!random) return E_VMerror;
        *out = vmVal(random);
        return 0;
    } else {
        // The key hashes the file identifier: make it now rather than write the file unsecured.
        e = distMakeFileId(ctx, state);
        if (e) return e;
        uint8_t o[32];
        e = ownerEntry(ctx, s, o);
        if (e) return e;
        // The owner entry is part of the hash, so it has to be computed first.
        standardKey(s, o, vmStr(state->fileId), k);
    }
    VmString* result = vmNewStringFrom(ctx, k, n, 8);
    OPENSSL_cleanse(k, sizeof k);
    if (!result) return E_VMerror;
    *out = vmVal(result);
    return 0;
}

// Returns a new dictionary or an error code in the same value, to be told apart with vmIsCode.
// distComputeFileKey must have run before, since it creates the envelopes; otherwise the answer is
// E_undefined.
VmValue distSetupPublicKeySecurity(VmContext* ctx, DistState* state) {
    DistSecuritySettings s;
    int e = readKept(ctx, state, &s);
    if (e) return VmValue(e);
    if ((s.method != 2 && s.method != 4) || !vmIsType(state->pubSecEnvelopes, VT_ARRAY)) return VmValue(E_undefined);
    VmArray* source = vmArr(state->pubSecEnvelopes);
    VmArray* envelopes = vmNewArray(ctx, source->h.length, 8);
    VmDict* d = vmNewDict(ctx, 8, 8);
    VmDict* cf = vmNewDict(ctx, 1, 8);
    VmDict* filter = vmNewDict(ctx, 4, 8);
    if (!envelopes || !d || !cf || !filter) {
        for (VmValue v : {vmVal(envelopes), vmVal(d), vmVal(cf), vmVal(filter)})
            if (v) objRelease(ctx, v);
        return VmValue(E_VMerror);
    }
    for (int64_t i = 0; i < source->h.length; ++i) {
        envelopes->elems[i] = objArrayGet(source, i);
        // The new array shares the envelope strings with the kept one, so each needs its own
        // reference.
        objAddRef(envelopes->elems[i]);
    }
    e = putName(ctx, filter, "CFM", methodName(s.method));
    if (!e) {
        e = dictPut(ctx, filter, key(ctx, "Recipients"), vmVal(envelopes));
        if (e) objRelease(ctx, vmVal(envelopes));
    } else {
        objRelease(ctx, vmVal(envelopes));
    }
    if (!e) e = dictPut(ctx, filter, key(ctx, "EncryptMetadata"), vmBool(s.encryptMetadata != 0));
    if (!e) e = putInt(ctx, filter, "Length", s.keyLength * 8);
    // putDict releases the filter itself if it fails, so the else branch covers just the case of
    // an earlier error where it is not called. The same holds for cf below. Either way each
    // dictionary is released once.
    if (!e) e = putDict(ctx, cf, "DefaultCryptFilter", filter);
    else objRelease(ctx, vmVal(filter));
    if (!e) e = putName(ctx, d, "Filter", "Adobe.PubSec");
    if (!e) e = putName(ctx, d, "SubFilter", "adbe.pkcs7.s5");
    if (!e) e = putInt(ctx, d, "V", s.v);
    if (!e) e = putInt(ctx, d, "Length", s.keyLength * 8);
    if (!e) e = putDict(ctx, d, "CF", cf);
    else objRelease(ctx, vmVal(cf));
    if (!e) e = putName(ctx, d, "StmF", "DefaultCryptFilter");
    if (!e) e = putName(ctx, d, "StrF", "DefaultCryptFilter");
    if (e) {
        objRelease(ctx, vmVal(d));
        return VmValue(e);
    }
    return vmVal(d);
}

namespace {

// U, UE, O, OE and Perms of revision 6 into the dictionary.
int putR6Entries(VmContext* ctx, const DistSecuritySettings& s, const VmString* fileKey, VmDict* d) {
    // Revision 6 wraps exactly these 32 bytes, so a key of any other length cannot be used.
    if (!fileKey || fileKey->h.length != 32) return E_invalidaccess;
    uint8_t user[127], owner[127];
    int32_t userLength = 0, ownerLength = 0;
    if (!saslPrep(ctx, str(s.userPassword), user, &userLength)) return E_invalidaccess;
    if (!saslPrep(ctx, str(s.ownerPassword ? s.ownerPassword : s.userPassword), owner, &ownerLength))
        return E_invalidaccess;
    // Validation and key salts of the user entry, then of the owner entry.
    VmString* salts = distRandomBytes(ctx, 32);
    if (!salts) return E_VMerror;
    uint8_t u[48], ue[32], o[48], oe[32], hash[32], perms[16];
    // Each 48-byte entry is a 32-byte hash, an 8-byte validation salt at 32 and an 8-byte key salt
    // at 40. The salts go in first because the hashes read them from there.
    std::memcpy(u + 32, salts->chars, 16);
    std::memcpy(o + 32, salts->chars + 16, 16);
    objRelease(ctx, vmVal(salts));
    int64_t length = 32;
    // The hash with the validation salt lets a reader test the password. The one with the key salt
    // encrypts the file key into UE, so it must not appear in the file itself.
    bool ok = hashR6(ctx, user, userLength, u + 32, nullptr, u) &&
              hashR6(ctx, user, userLength, u + 40, nullptr, hash) &&
              distAes256NoPad(hash, 1, fileKey->chars, ue, &length) == 0;
    length = 32;
    // The owner hashes take in all 48 bytes of the user entry, so u must be complete by now.
    ok = ok && hashR6(ctx, owner, ownerLength, o + 32, u, o) && hashR6(ctx, owner, ownerLength, o + 40, u, hash) &&
         distAes256NoPad(hash, 1, fileKey->chars, oe, &length) == 0;
    if (ok) {
        // Encrypted under the file key, this block lets a reader check that P and the metadata
        // setting were not altered: the word, four FF bytes, T or F, the mark adb and four varying
        // bytes.
        littleEndian(uint32_t(s.permissions), perms);
        std::memset(perms + 4, 0xFF, 4);
        perms[8] = s.encryptMetadata ? 'T' : 'F';
        perms[9] = 'a';
        perms[10] = 'd';
        perms[11] = 'b';
        littleEndian(uint32_t(osElapsedMilliseconds(ctx, 0)) ^ uint32_t(vmRandomNext(ctx)), perms + 12);
        length = 16;
        ok = distAes256NoPad(fileKey->chars, 0, perms, perms, &length) == 0;
    }
    OPENSSL_cleanse(hash, sizeof hash);
    OPENSSL_cleanse(user, sizeof user);
    OPENSSL_cleanse(owner, sizeof owner);
    if (!ok) return E_invalidaccess;
    int e = putBytes(ctx, d, "O", o, 48);
    if (!e) e = putBytes(ctx, d, "U", u, 48);
    if (!e) e = putBytes(ctx, d, "OE", oe, 32);
    if (!e) e = putBytes(ctx, d, "UE", ue, 32);
    if (!e) e = putBytes(ctx, d, "Perms", perms, 16);
    return e;
}

}  // namespace

VmValue distBuildEncryptDict(VmContext* ctx, DistState* state) {
    DistSecuritySettings s;
    int e = readKept(ctx, state, &s);
    if (e) return VmValue(e);
    if (s.recipients) return distSetupPublicKeySecurity(ctx, state);
    if (!s.userPassword && !s.ownerPassword) return 0;
    // The entries below need the file key, so it is requested now if nothing has done so. That
    // also settles the security for later distSetSecurityParam calls.
    if (!state->fileKey && !state->securityAsked) distHasSecurity(ctx, state);
    if (state->securityError) return VmValue(state->securityError);
    const VmString* fileKey = str(state->fileKey);
    // The dictionary announces the key length from the settings, so a key of another length would
    // leave readers deriving the wrong one.
    if (!fileKey || fileKey->h.length != s.keyLength) return VmValue(s.r == 6 ? E_invalidaccess : E_undefined);
    VmDict* d = vmNewDict(ctx, s.r == 6 ? 13 : s.r == 4 ? 10 : 4, 8);
    if (!d) return VmValue(E_VMerror);
    e = putName(ctx, d, "Filter", "Standard");
    if (!e) e = putInt(ctx, d, "V", s.v);
    // Version 1 implies 40 bits and gets no Length. For the others it is in bits: a 16-byte key
    // gives 128.
    if (!e && s.v > 1) e = putInt(ctx, d, "Length", s.keyLength * 8);
    if (!e) e = putInt(ctx, d, "R", s.r);
    if (!e) e = putInt(ctx, d, "P", s.permissions);
    if (!e && s.r == 6) {
        e = putR6Entries(ctx, s, fileKey, d);
    } else if (!e) {
        uint8_t o[32], u[32];
        e = ownerEntry(ctx, s, o);
        if (!e && s.r == 2) {
            // In revision 2 the user entry is the padding encrypted once under the file key. A
            // reader decrypts it and compares to test a password.
            std::memcpy(u, kPadding, 32);
            e = rc4Passes(ctx, fileKey->chars, size_t(s.keyLength), 2, u, 32);
        } else if (!e) {
            const VmString* id = str(state->fileId);
            if (!id) e = E_undefined;
            const uint8_t* parts[2] = {kPadding, id ? id->chars : kPadding};
            size_t lengths[2] = {32, id ? size_t(id->h.length) : 0};
            if (!e) {
                md5(parts, lengths, 2, u);
                // From revision 3 on, 16 bytes carry the check: the hash of padding and file
                // identifier after 20 RC4 passes. The other half is filler that brings the entry
                // to 32 bytes, so it is not encrypted.
                std::memset(u + 16, 0, 16);
                e = rc4Passes(ctx, fileKey->chars, size_t(s.keyLength), s.r, u, 16);
            }
        }
        if (!e) e = putBytes(ctx, d, "O", o, 32);
        if (!e) e = putBytes(ctx, d, "U", u, 32);
    }
    if (!e && s.r >= 4) {
        VmDict* cf = vmNewDict(ctx, 1, 8);
        VmDict* std = vmNewDict(ctx, 3, 8);
        if (!cf || !std) {
            if (cf) objRelease(ctx, vmVal(cf));
            if (std) objRelease(ctx, vmVal(std));
            e = E_VMerror;
        }
        if (!e) e = putInt(ctx, std, "Length", state->cryptFilterLengthInBytes ? s.keyLength : s.keyLength * 8);
        if (!e) e = putName(ctx, std, "AuthEvent", "DocOpen");
        if (!e) e = putName(ctx, std, "CFM", methodName(s.method));
        if (!e) e = putDict(ctx, cf, "StdCF", std);
        else if (std) objRelease(ctx, vmVal(std));
        if (!e) e = putDict(ctx, d, "CF", cf);
        else if (cf) objRelease(ctx, vmVal(cf));
        if (!e) e = putName(ctx, d, "StmF", "StdCF");
        if (!e) e = putName(ctx, d, "StrF", "StdCF");
        // Written only when metadata stays in clear, because readers take a missing entry as true.
        if (!e && !s.encryptMetadata) e = dictPut(ctx, d, key(ctx, "EncryptMetadata"), VM_FALSE);
    }
    if (e) {
        objRelease(ctx, vmVal(d));
        return VmValue(e);
    }
    return vmVal(d);
}

int distHasSecurity(VmContext* ctx, DistState* state) {
    // Returns before marking the security as asked for, so the flag alone does not settle it.
    if (state->jobFlags & DIST_JOB_NO_SECURITY) return 0;
    if (!state->securityAsked) {
        // Set before the call so that the hook runs once, even if it gets back here or fails. A
        // second run could bring a different random key after objects were already encrypted with
        // the first.
        state->securityAsked = 1;
        if (state->host.security) {
            VmValue handler = 0;
            const int e = state->host.security(ctx, state, state->host.userData, &handler);
            if (e) state->securityError = e;
            else if (vmIsType(handler, VT_STRING)) state->fileKey = handler;
            else if (handler) objRelease(ctx, handler);
        }
    }
    // A failed set-up answers yes, so that every encryption fails with its error instead of writing in the clear.
    return state->securityError || state->fileKey ? 1 : 0;
}

// Makes the cipher for the strings and streams of one object. On success the caller owns it and
// ends it with distEndObjectCrypt; on failure out stays null.
int distObjectCryptContext(VmContext* ctx, DistState* state, int32_t objectNumber, DistCipher** out) {
    *out = nullptr;
    if (!distHasSecurity(ctx, state)) return E_undefined;
    if (state->securityError) return state->securityError;
    const VmString* fileKey = vmStr(state->fileKey);
    const int method = distCryptMethod(ctx, state);
    if (method != 1 && method != 2 && method != 4) return E_undefined;
    uint8_t objectKey[32];
    size_t n = size_t(fileKey->h.length);
    if (method == 4) {
        if (n != 32) return E_undefined;
        // AES with a 32-byte key uses the file key as it is for every object, so the object number
        // does not matter here.
        std::memcpy(objectKey, fileKey->chars, 32);
    } else {
        if (n > 16) return E_undefined;
        // Three low bytes of the object number, then two zero bytes for the generation. Object 300
        // gives 2C 01 00 00 00. The last four bytes are hashed for AES alone, so the length is 9
        // there and 5 for RC4.
        uint8_t tail[9] = {uint8_t(objectNumber), uint8_t(objectNumber >> 8), uint8_t(objectNumber >> 16), 0, 0,
                           's', 'A', 'l', 'T'};
        const uint8_t* parts[2] = {fileKey->chars, tail};
        size_t lengths[2] = {n, size_t(method == 2 ? 9 : 5)};
        uint8_t digest[16];
        md5(parts, lengths, 2, digest);
        // Five bytes longer than the file key, up to the 16 of the digest: a 5-byte key gives 10
        // bytes and a 16-byte key stays at 16.
        n = n + 5 < 16 ? n + 5 : 16;
        std::memcpy(objectKey, digest, n);
    }
    VmString* k = vmNewStringFrom(ctx, objectKey, n, 8);
    OPENSSL_cleanse(objectKey, sizeof objectKey);
    if (!k) return E_VMerror;
    // Zeroed so that distCipherFree can run on it even when the set-up below stops early.
    auto* cipher = static_cast<DistCipher*>(memAllocZero(ctx, sizeof(DistCipher)));
    int e = cipher ? 0 : E_VMerror;
    if (!e) e = method == 1 ? distRc4CipherInit(ctx, cipher, k) : distAesCipherInit(ctx, cipher, k, 0);
    // The key string is wiped and released whether or not the cipher was set up.
    OPENSSL_cleanse(k->chars, size_t(k->h.length));
    objRelease(ctx, vmVal(k));
    if (e) {
        if (cipher) {
            distCipherFree(ctx, cipher);
            memFree(ctx, cipher);
        }
        return e;
    }
    *out = cipher;
    return 0;
}

void distEndObjectCrypt(VmContext* ctx, DistCipher* cipher) {
    // Null is accepted, so a caller can end an object that never got a cipher.
    if (!cipher) return;
    distCipherFree(ctx, cipher);
    memFree(ctx, cipher);
}

int distWriteEncryptDict(VmContext* ctx, DistContent* content, DistObject** out) {
    DistState* state = content->job;
    *out = state->encryptRecord;
    if (*out || !state->host.encryptDict) return 0;
    const VmValue d = state->host.encryptDict(ctx, state, state->host.userData);
    if (vmIsCode(d)) return int(d);
    if (!vmIsType(d, VT_DICT)) {
        if (d) objRelease(ctx, d);
        return 0;
    }
    DistObject* record = distNewObject(ctx, state);
    if (!record) {
        objRelease(ctx, d);
        return E_VMerror;
    }
    distSetObjectKind(record, DIST_KIND_ENCRYPT);
    // The dictionary must stay readable, since a reader needs its entries to work out the key
    // before it can decrypt anything.
    record->flags |= DIST_OBJ_NO_ENCRYPT | DIST_OBJ_DIRECT;
    if (record->value) objRelease(ctx, record->value);
    // The record takes over the reference to d, so d is not released separately from here on.
    record->value = d;
    const int e = distWriteObject(ctx, content, record);
    if (e) return e;
    // Remembered only after the write succeeded, so a failed write is not taken for a finished one
    // by a later call.
    state->encryptRecord = record;
    *out = record;
    return 0;
}

