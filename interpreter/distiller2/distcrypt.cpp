// Cipher primitives of secured output: RC4 of our own, AES-CBC with the IV in
// front, one-shot AES-256 without padding, SHA digests, random bytes and
// PKCS#7 recipient envelopes over libcrypto. Every library object is
// released on every path.
#include <cstring>

// The interpreter's headers first: libcrypto's object names are macros that clash with its system names.
#include "distprivate.h"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

// --- RC4 -------------------------------------------------------------------------------------

DistRc4* distRc4KeySchedule(VmContext* ctx, const uint8_t* key, size_t length) {
    // An empty key is refused because the schedule takes indexes modulo length; of a key longer
    // than 256 bytes only the first 256 count.
    if (!key || length == 0) return nullptr;
    auto* r = static_cast<DistRc4*>(memAlloc(ctx, sizeof(DistRc4)));
    if (!r) return nullptr;
    for (int k = 0; k < 256; ++k) r->s[k] = uint8_t(k);
    uint8_t j = 0;
    // The key is repeated over all 256 steps. With the key bytes 1, 2 the first step gives j =
    // 0+0+1 = 1 and swaps s[0] with s[1]; the second gives j = 1+0+2 = 3 and swaps s[1] with s[3].
    for (int k = 0; k < 256; ++k) {
        j = uint8_t(j + r->s[k] + key[size_t(k) % length]);
        const uint8_t t = r->s[k];
        r->s[k] = r->s[j];
        r->s[j] = t;
    }
    r->i = r->j = 0;
    return r;
}

// The input is copied to the output and the key stream XORed over it, so the same routine encrypts
// and decrypts. The position stays in the state: successive calls continue one stream, and their
// order matters.
int distRc4Crypt(VmContext*, void* state, uint8_t* out, int64_t* written, int64_t capacity, const uint8_t* in,
                 int64_t length) {
    auto* r = static_cast<DistRc4*>(state);
    *written = 0;
    // Checked before the state moves, so a refused call leaves the key stream where it was.
    if (length > capacity) return E_ioerror;
    // memmove, because the two buffers may overlap; with in == out the bytes are already in place.
    if (out != in && length > 0) std::memmove(out, in, size_t(length));
    uint8_t i = r->i, j = r->j;
    for (int64_t k = 0; k < length; ++k) {
        i = uint8_t(i + 1);
        j = uint8_t(j + r->s[i]);
        const uint8_t t = r->s[i];
        r->s[i] = r->s[j];
        r->s[j] = t;
        // The cast wraps the sum into the table: 200 + 100 = 300 becomes index 44.
        out[k] ^= r->s[uint8_t(r->s[i] + r->s[j])];
    }
    r->i = i;
    r->j = j;
    *written = length;
    return 0;
}

namespace {

// A stream cipher holds no bytes back, so the end adds nothing.
int rc4Finish(VmContext*, void*, uint8_t*, int64_t* written, int64_t) {
    *written = 0;
    return 0;
}

void freeBlock(VmContext* ctx, void* state) {
    if (state) memFree(ctx, state);
}

// --- AES-CBC stream ------------------------------------------------------------------------------

struct AesState {
    // Owned by the state; aesFree releases it.
    EVP_CIPHER_CTX* cipher;
    int progress;  // 0 no IV yet, 1 chosen but not written, 16 written
    uint8_t iv[16];
    // 1: the IV comes from RAND_bytes. 0: it is the first 16 bytes of the input.
    uint8_t randomIv;
    uint8_t noPadding;
    int blockSize;
    int held;  // input bytes short of a whole block
    // Has room for both key sizes; keyLength tells how much of it is used.
    uint8_t key[32];
    int keyLength;
};

// Makes sure an IV is chosen, once: later calls keep the first choice. It fails while an IV due
// from the input has not been read.
bool prepareIv(AesState* a) {
    if (a->progress) return true;
    if (!a->randomIv) return false;
    if (RAND_bytes(a->iv, 16) != 1) return false;
    a->progress = 1;
    return true;
}

bool startCipher(AesState* a) {
    const EVP_CIPHER* kind = a->keyLength == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
    // AesState::iv holds exactly 16 bytes, and the library reads as many as the cipher asks for.
    if (EVP_CIPHER_get_iv_length(kind) != 16) return false;
    if (EVP_EncryptInit_ex(a->cipher, kind, nullptr, a->key, a->iv) != 1) return false;
    // Set after the init, since the context must have its cipher first.
    EVP_CIPHER_CTX_set_padding(a->cipher, a->noPadding ? 0 : 1);
    return true;
}

// The IV settled and written first.
int settleIv(AesState* a, uint8_t** out, int64_t* written, int64_t* capacity, const uint8_t** in, int64_t* length) {
    if (a->progress == 16) return 0;
    if (!a->randomIv && a->progress == 0) {
        // The IV must come whole in the first call; it is not gathered over several calls.
        if (*length < 16) return E_ioerror;
        std::memcpy(a->iv, *in, 16);
        *in += 16;
        *length -= 16;
        // Marks the IV as chosen, so prepareIv accepts it without drawing a random one.
        a->progress = 1;
    }
    if (!prepareIv(a) || !startCipher(a)) return E_ioerror;
    if (*capacity < 16) return E_ioerror;
    // The IV goes out unencrypted in front of the data, where a reader needs it to start
    // decrypting.
    std::memcpy(*out, a->iv, 16);
    *out += 16;
    *written += 16;
    *capacity -= 16;
    a->progress = 16;
    return 0;
}

// settleIv gets the pointers and counts by address, so on the first call the loop starts behind
// the IV in the output and, for an IV from the input, behind it there too.
int aesEncrypt(VmContext*, void* state, uint8_t* out, int64_t* written, int64_t capacity, const uint8_t* in,
               int64_t length) {
    auto* a = static_cast<AesState*>(state);
    *written = 0;
    if (int e = settleIv(a, &out, written, &capacity, &in, &length)) return e;
    while (length > 0) {
        // The library takes an int length, so long input goes through in pieces of at most 2^30
        // bytes.
        const int piece = int(length < (1 << 30) ? length : (1 << 30));
        // Whole blocks of what is held back and this piece come out now.
        const int64_t need = (a->held + piece) / a->blockSize * a->blockSize;
        // EVP_EncryptUpdate knows no output limit, so the room is checked before it writes. With 5
        // bytes held and a piece of 30, 35 / 16 * 16 = 32 bytes come out.
        if (need > capacity) return E_ioerror;
        int got = 0;
        if (EVP_EncryptUpdate(a->cipher, out, &got, in, piece) != 1) return E_ioerror;
        // Follows what the library keeps inside: in the same example 35 % 16 = 3 bytes wait for
        // the next piece.
        a->held = int((a->held + piece) % a->blockSize);
        out += got;
        *written += got;
        capacity -= got;
        in += piece;
        length -= piece;
    }
    return 0;
}

// Ends the stream with the last block. If nothing was encrypted before, a random IV is still
// written first, so empty padded input gives 16 + 16 = 32 bytes.
int aesFinish(VmContext*, void* state, uint8_t* out, int64_t* written, int64_t capacity) {
    auto* a = static_cast<AesState*>(state);
    *written = 0;
    // No input is left at this point; settleIv only needs something to point at.
    const uint8_t* none = nullptr;
    int64_t zero = 0;
    if (a->progress != 16 && !a->randomIv) return E_ioerror;  // never saw its IV
    if (int e = settleIv(a, &out, written, &capacity, &none, &zero)) return e;
    // Padding always adds 1 to 16 bytes, so a full block comes out even when no bytes are held.
    if (capacity < (a->noPadding ? 0 : a->blockSize)) return E_ioerror;
    int got = 0;
    // Without padding the library refuses a partial block, so the whole input must then be a
    // multiple of 16 bytes.
    if (EVP_EncryptFinal_ex(a->cipher, out, &got) != 1) return E_ioerror;
    *written += got;
    return 0;
}

// Output length for a plain length, counting the padding and the IV: 20 gives 20 + 16 - 4 + 16 =
// 48, and 32 gives 32 + 16 + 16 = 64.
int64_t aesLength(VmContext*, void* state, int64_t plain) {
    auto* a = static_cast<AesState*>(state);
    // A random IV is drawn here if need be and kept for the encryption that follows. While an
    // input IV is still unread the answer is -1.
    if (!prepareIv(a) && a->progress == 0) return -1;
    const int64_t b = a->blockSize;
    return plain + b - plain % b + 16;
}

void aesFree(VmContext* ctx, void* state) {
    auto* a = static_cast<AesState*>(state);
    if (!a) return;
    EVP_CIPHER_CTX_free(a->cipher);
    // The key is wiped before its memory goes back to the allocator; OPENSSL_cleanse is not
    // optimised away as a plain memset could be.
    OPENSSL_cleanse(a->key, sizeof a->key);
    memFree(ctx, a);
}

}  // namespace

// outputLength stays null: RC4 output is as long as its input. A null or empty key leaves no state
// and is reported as E_VMerror, like a failed allocation.
int distRc4CipherInit(VmContext* ctx, DistCipher* out, VmString* key) {
    std::memset(out, 0, sizeof *out);
    out->state = key ? distRc4KeySchedule(ctx, key->chars, size_t(key->h.length)) : nullptr;
    out->encrypt = distRc4Crypt;
    out->finish = rc4Finish;
    out->release = freeBlock;
    return out->state ? 0 : E_VMerror;
}

int distAesCipherInit(VmContext* ctx, DistCipher* out, VmString* key, int flags) {
    // Cleared first, so that after a failure distCipherFree finds no state to release.
    std::memset(out, 0, sizeof *out);
    if (!key || (key->h.length != 16 && key->h.length != 32)) return E_rangecheck;
    // The zeroed block starts with no IV chosen (progress 0) and no bytes held.
    auto* a = static_cast<AesState*>(memAllocZero(ctx, sizeof(AesState)));
    if (!a) return E_VMerror;
    a->cipher = EVP_CIPHER_CTX_new();
    if (!a->cipher) {
        memFree(ctx, a);
        return E_VMerror;
    }
    a->keyLength = key->h.length;
    std::memcpy(a->key, key->chars, size_t(a->keyLength));
    a->randomIv = (flags & DIST_AES_IV_FROM_INPUT) ? 0 : 1;
    a->noPadding = (flags & DIST_AES_NO_PADDING) ? 1 : 0;
    a->blockSize = 16;
    out->state = a;
    out->outputLength = aesLength;
    out->encrypt = aesEncrypt;
    out->finish = aesFinish;
    out->release = aesFree;
    return 0;
}

// Takes null, and a second call does nothing because the state pointer is cleared.
void distCipherFree(VmContext* ctx, DistCipher* cipher) {
    if (cipher && cipher->release && cipher->state) cipher->release(ctx, cipher->state);
    if (cipher) cipher->state = nullptr;
}

// Encrypts whole blocks in one go, with a 32-byte key, in CBC or ECB mode. No IV is written, so
// the output is as long as the input; length is read and then set. The upper limit keeps the
// length within an int.
int distAes256NoPad(const uint8_t* key, int cbc, const uint8_t* in, uint8_t* out, int64_t* length) {
    if (!key || !in || !out || !length || *length < 0 || *length % 16 || *length > (int64_t(1) << 30))
        return E_invalidaccess;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!c) return E_invalidaccess;
    static const uint8_t kZeroIv[16] = {};
    int ok = EVP_EncryptInit_ex(c, cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb(), nullptr, key, cbc ? kZeroIv : nullptr);
    int got = 0, tail = 0;
    // With padding on, the final call would add a block of 16 bytes behind the caller's buffer.
    if (ok == 1) ok = EVP_CIPHER_CTX_set_padding(c, 0);
    if (ok == 1) ok = EVP_EncryptUpdate(c, out, &got, in, int(*length));
    if (ok == 1) ok = EVP_EncryptFinal_ex(c, out + got, &tail);
    EVP_CIPHER_CTX_free(c);
    if (ok != 1) return E_invalidaccess;
    *length = got + tail;
    return 0;
}

// --- Digests and random bytes --------------------------------------------------------------------

namespace {
const EVP_MD* digestKind(int type, unsigned* size) {
    switch (type) {
    case 1: *size = 20; return EVP_sha1();
    case 2: *size = 32; return EVP_sha256();
    case 3: *size = 48; return EVP_sha384();
    case 4: *size = 64; return EVP_sha512();
    default: return nullptr;
    }
}
}  // namespace

// The list of blocks ends at its first null pointer, and lengths runs parallel to it. The out
// buffer must hold the digest of the chosen type, 20 to 64 bytes. A null list gives the digest of
// no data.
int distDigestBlocks(const uint8_t* const* blocks, const size_t* lengths, int type, uint8_t* out) {
    unsigned expected = 0;
    const EVP_MD* kind = digestKind(type, &expected);
    if (!kind || !out) return E_invalidaccess;
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    if (!m) return E_invalidaccess;
    int ok = EVP_DigestInit_ex(m, kind, nullptr);
    for (size_t k = 0; ok == 1 && blocks && blocks[k]; ++k) ok = EVP_DigestUpdate(m, blocks[k], lengths[k]);
    unsigned size = 0;
    if (ok == 1) ok = EVP_DigestFinal_ex(m, out, &size);
    EVP_MD_CTX_free(m);
    return ok == 1 && size == expected ? 0 : E_invalidaccess;
}

int distDigestList(const uint8_t* data, size_t length, int type, uint8_t* out) {
    static const uint8_t kNone = 0;
    // Null data counts as empty whatever length says.
    const uint8_t* blocks[2] = {data ? data : &kNone, nullptr};
    const size_t lengths[1] = {data ? length : 0};
    return distDigestBlocks(blocks, lengths, type, out);
}

// Returns a new string that the caller owns, or null on a bad count or a failure. The limit keeps
// count within the int that RAND_bytes takes.
VmString* distRandomBytes(VmContext* ctx, int64_t count) {
    if (count < 0 || count > (int64_t(1) << 30)) return nullptr;
    VmString* s = vmNewString(ctx, count, 8);
    if (!s) return nullptr;
    if (count > 0 && RAND_bytes(s->chars, int(count)) != 1) {
        objRelease(ctx, vmVal(s));
        return nullptr;
    }
    return s;
}

// --- Recipient envelopes ---------------------------------------------------------------------------

namespace {

// One envelope for the certificates of a group; the DER bytes as a new string.
VmValue sealOne(VmContext* ctx, VmArray* certificates, const uint8_t* message, int keyBits) {
    if (certificates->h.length < 1) return VmValue(E_typecheck);
    STACK_OF(X509)* stack = sk_X509_new_null();
    if (!stack) return VmValue(E_VMerror);
    // 0 means no error so far; each later stage runs only while it is 0, and all of them reach the
    // releases at the end.
    VmValue result = 0;
    for (int64_t k = 0; !result && k < certificates->h.length; ++k) {
        const VmValue c = objArrayGet(certificates, k);
        if (!vmIsType(c, VT_STRING)) {
            result = VmValue(E_typecheck);
            break;
        }
        // d2i_X509 moves the pointer it is given, so it gets a local copy.
        const unsigned char* der = vmStr(c)->chars;
        X509* x = d2i_X509(nullptr, &der, vmStr(c)->h.length);
        if (!x) result = VmValue(E_typecheck);
        else if (!sk_X509_push(stack, x)) {
            // A certificate that did not get onto the stack is not freed with it.
            X509_free(x);
            result = VmValue(E_VMerror);
        }
    }
    BIO* in = nullptr;
    PKCS7* envelope = nullptr;
    if (!result) {
        in = BIO_new_mem_buf(message, 24);
        if (!in) result = VmValue(E_VMerror);
    }
    if (!result) {
        // PKCS7_BINARY keeps the message bytes as they are; without it they would be converted as
        // text.
        envelope = PKCS7_encrypt(stack, in, keyBits == 256 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), PKCS7_BINARY);
        if (!envelope) result = VmValue(E_typecheck);
    }
    if (!result) {
        unsigned char* der = nullptr;
        // With a null pointer the library allocates the DER buffer itself; it is copied into a VM
        // string and freed below.
        const int n = i2d_PKCS7(envelope, &der);
        if (n <= 0 || !der) result = VmValue(E_ioerror);
        else {
            VmString* s = vmNewStringFrom(ctx, der, size_t(n), 8);
            result = s ? vmVal(s) : VmValue(E_VMerror);
        }
        OPENSSL_free(der);
    }
    PKCS7_free(envelope);
    BIO_free(in);
    sk_X509_pop_free(stack, X509_free);
    return result;
}

}  // namespace

// Each recipient group is an array of two: its certificates and its permission number. The result
// has one sealed envelope per group, in the same order; the first error ends the work.
VmValue distSealSeedForRecipients(VmContext* ctx, VmArray* recipients, VmValue seed, int keyBits) {
    if (!recipients || !vmIsType(seed, VT_STRING) || vmStr(seed)->h.length != 20) return VmValue(E_typecheck);
    VmArray* out = vmNewArray(ctx, recipients->h.length, 8);
    if (!out) return VmValue(E_VMerror);
    for (int64_t k = 0; k < recipients->h.length; ++k) {
        const VmValue group = objArrayGet(recipients, k);
        VmValue r = 0;
        if (!vmIsType(group, VT_ARRAY) || vmArr(group)->h.length != 2) r = VmValue(E_typecheck);
        // After a failed check nothing is read from the group, which may not even be an array.
        const VmValue certs = r ? 0 : objArrayGet(vmArr(group), 0);
        const VmValue perms = r ? 0 : objArrayGet(vmArr(group), 1);
        if (!r && (!vmIsType(certs, VT_ARRAY) || !vmIsNumber(perms))) r = VmValue(E_typecheck);
        if (!r) {
            int64_t p = 0;
            if (vmIsInteger(perms)) p = vmIntValue(perms);
            else {
                const double d = double(vmRealOf(perms)->f);
                // The range test comes before the conversion, since converting a real that int64_t
                // cannot hold is undefined; a NaN fails it too and gives 0.
                p = (d > -4e9 && d < 4e9) ? int64_t(d) : 0;
            }
            uint8_t message[24];
            std::memcpy(message, vmStr(seed)->chars, 20);
            // The low 32 bits go behind the seed, high byte first and with the lowest bit set: -44
            // is FFFFFFD4 and is stored as FF FF FF D5.
            const uint32_t bits = uint32_t(p);
            message[20] = uint8_t(bits >> 24);
            message[21] = uint8_t(bits >> 16);
            message[22] = uint8_t(bits >> 8);
            message[23] = uint8_t(bits | 1);
            r = sealOne(ctx, vmArr(certs), message, keyBits);
            // The message contains the seed, so it does not stay on the stack.
            OPENSSL_cleanse(message, sizeof message);
        }
        if (vmIsCode(r)) {
            objRelease(ctx, vmVal(out));
            return r;
        }
        // No extra count is taken: the new string's own passes to the array.
        out->elems[k] = r;
    }
    return vmVal(out);
}
