// The standard security handler (revisions 2 to 6: RC4, AES-128, AES-256)
// and the public-key handler (PKCS#12 credentials, PKCS#7 recipients) over
// libcrypto, as the configuration's PDF open, decrypt and close hooks. The
// password is kept only in the security record; no message, error text or
// trace carries it.
#include <cstring>
#include <vector>

#include "pdfprivate.h"
#include "vmsubsystems.h"

// libcrypto's headers define SN_ macros of their own: the system names used
// here are taken first.
namespace {
// Taken as constants before the includes below, because a macro that libcrypto redefines would
// silently change the value at its point of use.
constexpr int kSnIdentity = SN_Identity;
constexpr int kSnFilter = SN_Filter;
constexpr int kSnEncryptMetadata = SN_EncryptMetadata;
}  // namespace

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <unicode/ustring.h>
#include <unicode/usprep.h>

namespace {

// Fills up passwords shorter than 32 bytes. It is also the text that /U decrypts to at revision 2,
// and part of the digest that /U is checked against from revision 3 on.
const uint8_t kPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                              0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                              0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// CM_IDENTITY does not come from a /CFM name: only the handler's built-in identity filter carries
// it, and it means that data pass through unchanged.
enum CryptMethod : int32_t { CM_NONE = 0, CM_IDENTITY = 1, CM_RC4 = 2, CM_AES128 = 3, CM_AES256 = 4 };

// The key is filled at different times: the public-key handler derives it while reading the
// filter, the standard handler copies the file key in once a password has been accepted.
struct CryptFilter {
    // Stored in literal form, so that a lookup is a plain comparison with the vmLiteral of the
    // name asked for.
    VmValue name;
    uint8_t key[32];
    int32_t keyLength;
    int32_t method;
    // The public-key handler's: the recipient's permissions and /EncryptMetadata.
    int32_t permissions;
    int32_t encryptMetadata;
};

// Allocated zeroed by pdfSecurityOpen and owned by the security record once announce has accepted
// it. stmF and strF point either into filters or at the identity member of this same struct, so a
// Handler must not be copied or moved. Both stay null when no crypt filters were read (V below 4,
// or sub-filters s3 and s4), and objectKey then uses RC4 with the file key.
struct Handler {
    int32_t v, r;
    int32_t subFilter;  // public key: 0 none, 1 adbe.pkcs7.s3, 2 adbe.pkcs7.s4, 3 adbe.pkcs7.s5
    int32_t keyLength;
    uint8_t fileKey[32];
    int32_t fileKeyLength;
    int32_t encryptMetadata;
    // Counts the filters filled so far, not the room allocated; freeHandler wipes that many.
    int32_t filterCount;
    CryptFilter* filters;
    CryptFilter* stmF;
    CryptFilter* strF;
    CryptFilter identity;
    int32_t permissions;
    int32_t owner;
};

// Per-object state of the decrypting layers.
struct ObjectState {
    int32_t method;
    // Created when the initialisation vector is complete, so it is null until then and stays null
    // for RC4 and identity data.
    EVP_CIPHER_CTX* cipher;
    uint8_t key[32];
    int32_t keyLength;
    int32_t ivReceived;
    int32_t blocksDecrypted;  // after the initialisation vector
    // Collects input across calls until 16 bytes are there: first the initialisation vector, then
    // each ciphertext block.
    uint8_t block[16];
    int32_t blockFill;
    uint8_t held[4160];  // one call's output at most: the layer sends no input while output is held
    // Bytes waiting at the front of held; the next call hands them out before it produces anything
    // new.
    int32_t heldCount;
};

// --- Digests and ciphers -----------------------------------------------------------------

bool digest(const EVP_MD* md, const std::vector<std::pair<const uint8_t*, size_t>>& parts, uint8_t* out,
            unsigned* outLength = nullptr) {
    // Hashes the parts one after the other as if they were joined. The result is written only
    // after the last part has been read, so out may be the same buffer as an input, which the
    // repeated MD5 rounds below rely on. The caller provides room for the chosen digest, up to 64
    // bytes for SHA-512.
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (!c) return false;
    bool ok = EVP_DigestInit_ex(c, md, nullptr) == 1;
    for (const auto& p : parts) ok = ok && EVP_DigestUpdate(c, p.first, p.second) == 1;
    unsigned n = 0;
    ok = ok && EVP_DigestFinal_ex(c, out, &n) == 1;
    EVP_MD_CTX_free(c);
    if (outLength) *outLength = n;
    return ok;
}

// Encrypts and decrypts alike, since the keystream is XORed onto the data. Each byte is read
// before it is written, so in and out may be the same buffer. The key length must be above zero
// because it is a divisor. The state starts afresh on every call, so a message has to be passed
// whole; stream data keep an Rc4State instead.
bool rc4(const uint8_t* key, int keyLength, const uint8_t* in, uint8_t* out, int n) {
    // RC4 is small enough to keep here; libcrypto 3 puts it behind the legacy provider.
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = uint8_t(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % keyLength]) & 255;
        std::swap(s[i], s[j]);
    }
    for (int k = 0, i = 0, j = 0; k < n; ++k) {
        i = (i + 1) & 255;
        j = (j + s[i]) & 255;
        std::swap(s[i], s[j]);
        out[k] = in[k] ^ s[(s[i] + s[j]) & 255];
    }
    return true;
}

// One-shot AES without padding (CBC with the IV given, or ECB without one).
bool aesRaw(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, const uint8_t* in, int n, uint8_t* out,
            bool encrypt) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!c) return false;
    int len = 0, fin = 0;
    // With padding off, the final step fails unless n is a multiple of 16, so callers pass whole
    // blocks and get exactly n bytes back.
    bool ok = EVP_CipherInit_ex(c, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 && EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              EVP_CipherUpdate(c, out, &len, in, n) == 1 && EVP_CipherFinal_ex(c, out + len, &fin) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok && len + fin == n;
}

// --- Revisions 2 to 4 ----------------------------------------------------------------------

void padPassword(const uint8_t* pw, int32_t n, uint8_t out[32]) {
    // A longer password counts only by its first 32 bytes. A 5-byte password is followed by the
    // first 27 padding bytes, and an empty one gives the padding itself.
    if (n > 32) n = 32;
    if (n > 0) std::memcpy(out, pw, size_t(n));
    std::memcpy(out + n, kPadding, size_t(32 - n));
}

// The pointers are borrowed from string values that pdfSecurityOpen holds, so they are good only
// until its release step has run.
struct StdParams {
    const uint8_t* o;
    int32_t oLength;
    const uint8_t* u;
    int32_t uLength;
    const uint8_t* oe;
    int32_t oeLength;
    const uint8_t* ue;
    int32_t ueLength;
    int32_t p;
    const uint8_t* id;
    int32_t idLength;
};

bool fileKeyR4(const Handler& h, const StdParams& sp, const uint8_t padded[32], uint8_t key[16]) {
    // The permissions enter the digest low byte first: a /P of -4 gives FC FF FF FF.
    uint8_t pbytes[4] = {uint8_t(sp.p), uint8_t(sp.p >> 8), uint8_t(sp.p >> 16), uint8_t(sp.p >> 24)};
    static const uint8_t ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<std::pair<const uint8_t*, size_t>> parts = {
        {padded, 32}, {sp.o, 32}, {pbytes, 4}, {sp.id, size_t(sp.idLength)}};
    // encryptMetadata starts at 1 and the standard handler reads it only for V 4 and 5, so older
    // files do not get these bytes. It has to be settled before any password is tried, or the key
    // comes out different.
    if (h.r >= 3 && !h.encryptMetadata) parts.push_back({ff, 4});
    uint8_t d[16];
    if (!digest(EVP_md5(), parts, d)) return false;
    // Fifty more rounds, each over the first keyLength bytes of the previous digest only. With a
    // 5-byte key the other 11 bytes are dropped every time.
    if (h.r >= 3)
        for (int i = 0; i < 50; ++i)
            if (!digest(EVP_md5(), {{d, size_t(h.keyLength)}}, d)) return false;
    // The whole digest is handed back; userCheckR4 uses only its first keyLength bytes.
    std::memcpy(key, d, 16);
    return true;
}

// The user check of revisions 2 to 4; on success the file key is set.
bool userCheckR4(Handler& h, const StdParams& sp, const uint8_t* pw, int32_t n) {
    // Derives the key this password would give and tests whether /U fits it. The caller has made
    // sure that /U and /O hold at least 32 bytes, since fixed lengths are read from both.
    uint8_t padded[32];
    padPassword(pw, n, padded);
    uint8_t key[16];
    if (!fileKeyR4(h, sp, padded, key)) return false;
    const int kn = h.keyLength;
    bool ok;
    if (h.r == 2) {
        uint8_t out[32];
        // At revision 2, /U is the padding string encrypted with the file key, so decrypting it
        // must give the padding back.
        rc4(key, kn, sp.u, out, 32);
        ok = std::memcmp(out, kPadding, 32) == 0;
    } else {
        // From revision 3 on, /U hides the MD5 of the padding and the file identifier, so the same
        // password gives a different /U in a file with another identifier.
        uint8_t expect[16];
        if (!digest(EVP_md5(), {{kPadding, 32}, {sp.id, size_t(sp.idLength)}}, expect)) return false;
        uint8_t buf[32];
        std::memcpy(buf, sp.u, 32);
        // Undoes twenty RC4 passes, each with every key byte XORed with the pass number. The pass
        // with i = 0 uses the key unchanged.
        for (int i = 19; i >= 0; --i) {
            uint8_t k[16];
            for (int j = 0; j < kn; ++j) k[j] = key[j] ^ uint8_t(i);
            rc4(k, kn, buf, buf, 32);
        }
        // Only the first 16 bytes mean anything here; the remainder of the 32-byte /U is filler
        // and must not be compared.
        ok = std::memcmp(buf, expect, 16) == 0;
    }
    // The handler is touched only on success, so a failed owner check leaves nothing behind for
    // the user check that follows.
    if (ok) {
        std::memcpy(h.fileKey, key, size_t(kn));
        h.fileKeyLength = kn;
    }
    return ok;
}

// Uses the owner password to decrypt /O, which yields the padded user password, and then lets
// userCheckR4 decide. A wrong owner password simply gives 32 meaningless bytes that fail there. On
// success the file key is set by that same call.
bool ownerCheckR4(Handler& h, const StdParams& sp, const uint8_t* pw, int32_t n) {
    uint8_t padded[32];
    padPassword(pw, n, padded);
    uint8_t d[16];
    if (!digest(EVP_md5(), {{padded, 32}}, d)) return false;
    // Unlike the rounds in fileKeyR4, these hash all 16 bytes whatever the key length is.
    if (h.r >= 3)
        for (int i = 0; i < 50; ++i)
            if (!digest(EVP_md5(), {{d, 16}}, d)) return false;
    const int kn = h.r == 2 ? 5 : h.keyLength;
    uint8_t user[32];
    std::memcpy(user, sp.o, 32);
    if (h.r == 2) {
        rc4(d, kn, user, user, 32);
    } else {
        // The same twenty-pass scheme as for /U, here with a key made from the owner password.
        for (int i = 19; i >= 0; --i) {
            uint8_t k[16];
            for (int j = 0; j < kn; ++j) k[j] = d[j] ^ uint8_t(i);
            rc4(k, kn, user, user, 32);
        }
    }
    // The recovered value already has its full 32 bytes, so padPassword takes it as it stands.
    return userCheckR4(h, sp, user, 32);
}

// --- Revisions 5 and 6 ---------------------------------------------------------------------

// SASLprep of a UTF-8 password, cut to 127 bytes; false when it cannot be prepared.
bool saslPrep(const uint8_t* pw, int32_t n, std::vector<uint8_t>& out) {
    // Converts to UTF-16, applies the profile and converts back. An empty password is valid and
    // gives an empty result without asking ICU.
    out.clear();
    if (n == 0) return true;
    UErrorCode status = U_ZERO_ERROR;
    // UTF-16 never needs more units than UTF-8 has bytes, so the first buffer is large enough.
    // Preparation can lengthen the text; if it outgrew the second buffer, ICU would report an
    // overflow, which ends in false here.
    std::vector<UChar> in(size_t(n) + 1), prepared(size_t(n) * 4 + 16);
    int32_t inLength = 0;
    u_strFromUTF8(in.data(), int32_t(in.size()), &inLength, reinterpret_cast<const char*>(pw), n, &status);
    if (U_FAILURE(status)) return false;
    UStringPrepProfile* profile = usprep_openByType(USPREP_RFC4013_SASLPREP, &status);
    if (U_FAILURE(status)) return false;
    // Code points unassigned in the profile's Unicode version are let through instead of failing
    // the whole password.
    const int32_t pn = usprep_prepare(profile, in.data(), inLength, prepared.data(), int32_t(prepared.size()),
                                      USPREP_ALLOW_UNASSIGNED, nullptr, &status);
    // Closed before the status is tested, so that a refused password does not leak the profile.
    usprep_close(profile);
    if (U_FAILURE(status)) return false;
    std::vector<char> utf8(size_t(pn) * 4 + 4);
    int32_t un = 0;
    u_strToUTF8(utf8.data(), int32_t(utf8.size()), &un, prepared.data(), pn, &status);
    if (U_FAILURE(status)) return false;
    // The limit counts bytes, not characters, so the cut may fall inside a multi-byte character.
    if (un > 127) un = 127;
    out.assign(utf8.begin(), utf8.begin() + un);
    return true;
}

// The hash of revision 5 (SHA-256) or of revision 6 (algorithm 2.B).
bool hashR6(int32_t r, const std::vector<uint8_t>& pw, const uint8_t* salt, const uint8_t* u48, uint8_t out[32]) {
    // Room for the longest digest the rounds may choose, SHA-512, although the result is 32 bytes.
    uint8_t k[64];
    std::vector<std::pair<const uint8_t*, size_t>> parts = {{pw.data(), pw.size()}, {salt, 8}};
    // Owner hashes also cover the 48 bytes of /U, which ties /O to this particular /U; user hashes
    // pass null.
    if (u48) parts.push_back({u48, 48});
    if (!digest(EVP_sha256(), parts, k)) return false;
    if (r < 6) {
        std::memcpy(out, k, 32);
        return true;
    }
    size_t klen = 32;
    std::vector<uint8_t> k1, e;
    for (int round = 0;; ++round) {
        // One unit is the password, the current digest and, for the owner, /U. A 10-byte password
        // with a 32-byte digest makes 42 bytes, and 64 copies make 2688, which is 168 AES blocks.
        // The 64 copies make any unit length a multiple of 16, so encryption without padding
        // works.
        const size_t unit = pw.size() + klen + (u48 ? 48 : 0);
        k1.resize(unit * 64);
        for (int i = 0; i < 64; ++i) {
            uint8_t* p = k1.data() + unit * size_t(i);
            if (!pw.empty()) std::memcpy(p, pw.data(), pw.size());
            std::memcpy(p + pw.size(), k, klen);
            if (u48) std::memcpy(p + pw.size() + klen, u48, 48);
        }
        e.resize(k1.size());
        // The current digest supplies both the AES key (bytes 0 to 15) and the initialisation
        // vector (bytes 16 to 31).
        if (!aesRaw(EVP_aes_128_cbc(), k, k + 16, k1.data(), int(k1.size()), e.data(), true)) return false;
        // Stands for the first 16 bytes, read as one big number, modulo 3. Since 256 leaves
        // remainder 1, the sum of the bytes has the same remainder: bytes 1 and 2 make 258, and
        // both 258 and 1 + 2 divide by 3, which selects SHA-256.
        int sum = 0;
        for (int i = 0; i < 16; ++i) sum += e[size_t(i)];
        const EVP_MD* md = sum % 3 == 0 ? EVP_sha256() : sum % 3 == 1 ? EVP_sha384() : EVP_sha512();
        unsigned n = 0;
        if (!digest(md, {{e.data(), e.size()}}, k, &n)) return false;
        // The digest length changes from round to round (32, 48 or 64), which is why the unit size
        // is worked out again at the top of the loop.
        klen = n;
        // At least 64 rounds, then until the last byte of E is at most the rounds done less 32.
        const int done = round + 1;
        // After 64 rounds a last byte of up to 32 ends the loop; one of 40 would need at least 72
        // rounds. At 287 rounds the limit is 255, which any byte meets, so the bound on the next
        // line is only a backstop.
        if (done >= 64 && int(e.back()) <= done - 32) break;
        if (round > 1000) return false;
    }
    if (klen < 32) return false;
    // The result is the first 32 bytes, even when the last round used a longer digest.
    std::memcpy(out, k, 32);
    return true;
}

// Reads /O or /U as 32 hash bytes, 8 bytes of salt for checking the password and 8 bytes of salt
// for the key. The first salt proves the password; the second gives an intermediate key that
// unwraps the file key from /OE or /UE. The caller guarantees 48 bytes in both strings and 32 in
// the wrapped one.
bool checkR6(Handler& h, const StdParams& sp, const std::vector<uint8_t>& pw, bool owner) {
    const uint8_t* hashOf = owner ? sp.o : sp.u;
    const uint8_t* u48 = owner ? sp.u : nullptr;
    uint8_t hash[32];
    if (!hashR6(h.r, pw, hashOf + 32, u48, hash)) return false;
    if (std::memcmp(hash, hashOf, 32) != 0) return false;
    uint8_t ik[32];
    // The salt at offset 40 makes this value differ from the hash stored in the file, so the
    // stored hash does not reveal the unwrapping key.
    if (!hashR6(h.r, pw, hashOf + 40, u48, ik)) return false;
    static const uint8_t zero[16] = {};
    const uint8_t* wrapped = owner ? sp.oe : sp.ue;
    if (!aesRaw(EVP_aes_256_cbc(), ik, zero, wrapped, 32, h.fileKey, false)) return false;
    h.fileKeyLength = 32;
    return true;
}

// --- The public-key handler's credentials and recipients ---------------------------------

// A library context of the handler's own with the default and the legacy
// providers: PKCS#12 files and recipients made with RC2 or RC4 need the
// legacy one, which the process's default context need not have loaded.
// Made once; without the legacy module such data fails as unusable.
OSSL_LIB_CTX* cryptoLibrary() {
    // A function-local static is initialised once even when threads race for it. It is not freed,
    // and a null result is kept too, which the callers treat as unusable data.
    static OSSL_LIB_CTX* const library = [] {
        OSSL_LIB_CTX* l = OSSL_LIB_CTX_new();
        // Must be loaded by name: once any provider is loaded explicitly, libcrypto no longer
        // brings in the default one by itself.
        if (l && !OSSL_PROVIDER_load(l, "default")) {
            OSSL_LIB_CTX_free(l);
            return static_cast<OSSL_LIB_CTX*>(nullptr);
        }
        if (l) OSSL_PROVIDER_load(l, "legacy");
        // A failed load of the legacy provider leaves entries in the thread's error queue, which
        // other users of libcrypto could take for their own failure.
        ERR_clear_error();
        return l;
    }();
    return library;
}

// The private key and certificate of the caller's PKCS#12 data; freed with it.
struct Credentials {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    Credentials() = default;
    // Two copies would free the same key and certificate twice.
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    // Both libcrypto functions accept null, so a half-filled object is released correctly after a
    // failed read.
    ~Credentials() {
        EVP_PKEY_free(key);
        X509_free(certificate);
    }
};

// The bags of one safe: as they stand, or decrypted with the password.
STACK_OF(PKCS12_SAFEBAG) * safeBags(PKCS7* safe, const char* password, int passwordLength, OSSL_LIB_CTX* library) {
    // The returned stack belongs to the caller. Null covers a wrong password, damaged data and
    // safes of another type alike; readCredentials passes over such a safe and goes on.
    const int type = OBJ_obj2nid(safe->type);
    if (type == NID_pkcs7_data) return PKCS12_unpack_p7data(safe);
    if (type != NID_pkcs7_encrypted || !safe->d.encrypted || !safe->d.encrypted->enc_data) return nullptr;
    PKCS7_ENC_CONTENT* content = safe->d.encrypted->enc_data;
    if (!content->algorithm || !content->enc_data) return nullptr;
    // Decrypts and parses in one step. The argument 1 asks libcrypto to wipe the decrypted buffer
    // after parsing.
    return static_cast<STACK_OF(PKCS12_SAFEBAG)*>(PKCS12_item_decrypt_d2i_ex(
        content->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), password, passwordLength, content->enc_data, 1, library,
        nullptr));
}

// Reads the first private key (plain or shrouded) and the first certificate
// of PKCS#12 data; false unless both are found.
bool readCredentials(const uint8_t* data, int32_t length, const uint8_t* password, int32_t passwordLength,
                     Credentials& out) {
    // Walks every bag of every safe, because key and certificate usually lie in different ones.
    // Whatever has been found stays in out even when the answer is false, and its destructor frees
    // it.
    OSSL_LIB_CTX* library = cryptoLibrary();
    if (!library || length <= 0) return false;
    const char* pw = passwordLength > 0 ? reinterpret_cast<const char*>(password) : "";
    // The parser advances the pointer it is given, so it gets a copy.
    const unsigned char* p = data;
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(length));
    STACK_OF(PKCS7)* safes = p12 ? PKCS12_unpack_authsafes(p12) : nullptr;
    for (int i = 0; safes && i < sk_PKCS7_num(safes); ++i) {
        STACK_OF(PKCS12_SAFEBAG)* bags = safeBags(sk_PKCS7_value(safes, i), pw, passwordLength, library);
        for (int j = 0; bags && j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag:
                // The first usable key wins. If a bag's key cannot be converted, out.key stays
                // null and a later bag still gets its chance.
                if (!out.key)
                    if (const PKCS8_PRIV_KEY_INFO* info = PKCS12_SAFEBAG_get0_p8inf(bag))
                        out.key = EVP_PKCS82PKEY_ex(info, library, nullptr);
                break;
            case NID_pkcs8ShroudedKeyBag:
                if (!out.key)
                    if (PKCS8_PRIV_KEY_INFO* info = PKCS12_decrypt_skey_ex(bag, pw, passwordLength, library, nullptr)) {
                        out.key = EVP_PKCS82PKEY_ex(info, library, nullptr);
                        // The decrypted key info is a new object and has to be freed here, whereas
                        // the one from a plain key bag belongs to the bag.
                        PKCS8_PRIV_KEY_INFO_free(info);
                    }
                break;
            case NID_certBag:
                // The get1 call returns a reference of its own, so the certificate outlives the
                // bags freed below.
                if (!out.certificate && PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate)
                    out.certificate = PKCS12_SAFEBAG_get1_cert(bag);
                break;
            default: break;
            }
        }
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    PKCS12_free(p12);
    // Failed attempts are expected here, so their entries are removed from the error queue.
    ERR_clear_error();
    return out.key && out.certificate;
}

// The seed data of one recipient string (DER enveloped data) when the
// credentials open it: 1 with the bytes, 0 when they do not.
int openRecipient(const uint8_t* der, int32_t length, const Credentials& c, uint8_t seed[24], int32_t* seedLength) {
    // An answer of 1 means only that the envelope was opened. If its content is not 24 bytes long,
    // seedLength becomes -1, and recipientsKey turns that into a range error instead of trying the
    // next recipient.
    OSSL_LIB_CTX* library = cryptoLibrary();
    if (!library || length <= 0) return 0;
    // Made in the handler's context, so that its content cipher comes from there.
    PKCS7* p7 = PKCS7_new_ex(library, nullptr);
    const unsigned char* p = der;
    if (!p7 || !d2i_PKCS7(&p7, &p, long(length)) || !PKCS7_type_is_enveloped(p7)) {
        PKCS7_free(p7);
        ERR_clear_error();
        return 0;
    }
    // Secure memory: the seed is wiped when the buffer goes.
    BIO* out = BIO_new(BIO_s_secmem());
    const bool opened = out && PKCS7_decrypt(p7, c.key, c.certificate, out, 64) == 1;
    PKCS7_free(p7);
    int answer = 0;
    if (opened) {
        char* bytes = nullptr;
        // The pointer leads into the BIO's own buffer, so the seed must be copied before BIO_free.
        const long n = BIO_get_mem_data(out, &bytes);
        *seedLength = n == 24 ? 24 : -1;
        if (n == 24) std::memcpy(seed, bytes, 24);
        answer = 1;
    }
    BIO_free(out);
    ERR_clear_error();
    return answer;
}

// Marks a recipient set that none of the recipients opens.
constexpr int kNoRecipient = -1;

// The key and permissions of a /Recipients value: SHA-1 (SHA-256 for V 5)
// of the 20 seed bytes, every recipient string in order and, when metadata
// is left plain, four 0xFF bytes. 0, kNoRecipient or an error code.
int recipientsKey(VmValue recipients, const Credentials& c, bool sha256, bool encryptMetadata, uint8_t key[32],
                  int32_t* keyLength, int32_t* permissions) {
    // The collected strings point into the recipients value, so the caller must keep that value
    // until this call has returned.
    if (recipients == VM_EMPTY || pdfAbsent(recipients)) return E_invalidaccess;
    if (vmIsCode(recipients)) return int(recipients);
    std::vector<std::pair<const uint8_t*, size_t>> strings;
    // A single string counts as a set of one recipient.
    if (vmIsType(recipients, VT_STRING)) {
        strings.push_back({vmStr(recipients)->chars, size_t(vmObj(recipients)->length)});
    } else if (vmIsType(recipients, VT_ARRAY)) {
        VmArray* a = vmArr(recipients);
        for (int32_t i = 0; i < a->h.length; ++i) {
            const VmValue s = objArrayGet(a, i);
            // One element of another type refuses the whole set, even if a string before it could
            // have been opened.
            if (!vmIsType(s, VT_STRING)) return E_typecheck;
            strings.push_back({vmStr(s)->chars, size_t(vmObj(s)->length)});
        }
    } else {
        return E_typecheck;
    }
    uint8_t seed[24];
    int32_t seedLength = 0;
    bool opened = false;
    // Tried in order, each at most once.
    for (const auto& [bytes, n] : strings) {
        if (openRecipient(bytes, int32_t(n), c, seed, &seedLength)) {
            opened = true;
            break;
        }
    }
    if (!opened) return kNoRecipient;
    if (seedLength != 24) return E_rangecheck;
    static const uint8_t ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // Of the 24 seed bytes, 20 go into the key and the last four are the permissions, high byte
    // first: FF FF FF FC reads as -4.
    std::vector<std::pair<const uint8_t*, size_t>> parts = {{seed, 20}};
    // All strings are hashed, not just the one that opened, so every recipient arrives at the same
    // key.
    parts.insert(parts.end(), strings.begin(), strings.end());
    if (!encryptMetadata) parts.push_back({ff, 4});
    unsigned n = 0;
    const bool ok = digest(sha256 ? EVP_sha256() : EVP_sha1(), parts, key, &n);
    *permissions = int32_t(uint32_t(seed[20]) << 24 | uint32_t(seed[21]) << 16 | uint32_t(seed[22]) << 8 | seed[23]);
    // Wiped before the digest result is looked at, so that the error exit is covered as well.
    OPENSSL_cleanse(seed, sizeof seed);
    if (!ok) return E_invalidaccess;
    *keyLength = int32_t(n);
    return 0;
}

// --- Reading /Encrypt -----------------------------------------------------------------------

VmValue entry(VmContext* ctx, PdfFile* pf, VmDict* d, const char* key) {
    // Failures come back as a value too: callers test for VM_EMPTY and for codes, and release the
    // result when it is a heap object.
    const VmValue v = dictGet(ctx, d, nameFromCString(ctx, key));
    return v == VM_EMPTY ? v : pdfResolve(ctx, pf, v);
}

bool stringEntry(VmContext* ctx, PdfFile* pf, VmDict* d, const char* key, const uint8_t** p, int32_t* n, VmValue* hold) {
    // hold is set even when the entry is no string, so the caller can release it either way. The
    // returned pointer is valid only as long as hold is.
    const VmValue v = entry(ctx, pf, d, key);
    *hold = v;
    if (!vmIsType(v, VT_STRING)) return false;
    *p = vmStr(v)->chars;
    *n = vmObj(v)->length;
    return true;
}

// An absent /CFM means None; -1 marks an unknown method, which the caller reports.
int methodOf(VmValue cfm) {
    if (pdfAbsent(cfm)) return CM_NONE;
    if (!vmIsName(cfm)) return -1;
    const char* t = nameText(cfm);
    const size_t n = nameLength(cfm);
    // The lengths are compared as well, so V2 cannot match as part of AESV2.
    auto is = [&](const char* s) { return std::strlen(s) == n && std::memcmp(s, t, n) == 0; };
    if (is("None")) return CM_NONE;
    if (is("V2")) return CM_RC4;
    if (is("AESV2")) return CM_AES128;
    if (is("AESV3")) return CM_AES256;
    return -1;
}

// A public-key crypt filter's /EncryptMetadata and the key of its own
// /Recipients, cut to 32 bytes for AES-256 and 16 for the other methods.
int filterRecipients(VmContext* ctx, PdfFile* pf, VmDict* fd, const Handler* h, const Credentials& credentials,
                     CryptFilter& f) {
    const VmValue em = entry(ctx, pf, fd, "EncryptMetadata");
    // Only an explicit false turns this off; an absent entry counts as true.
    f.encryptMetadata = vmLiteral(em) != VM_FALSE;
    if (vmIsHeap(em)) objRelease(ctx, em);
    const VmValue recipients = entry(ctx, pf, fd, "Recipients");
    uint8_t key[32];
    int32_t n = 0;
    const int e = recipientsKey(recipients, credentials, h->v == 5, f.encryptMetadata != 0, key, &n, &f.permissions);
    if (vmIsHeap(recipients)) objRelease(ctx, recipients);
    if (!e) {
        // The digest may be longer than the method needs: the 20 bytes of SHA-1 are cut to 16 for
        // AES-128.
        const int32_t want = f.method == CM_AES256 ? 32 : 16;
        f.keyLength = n < want ? n : want;
        std::memcpy(f.key, key, size_t(f.keyLength));
    }
    OPENSSL_cleanse(key, sizeof key);
    return e;
}

// The crypt filters of V 4 and 5; with credentials (the public-key handler)
// each filter opens its own recipients for its key.
int readCryptFilters(VmContext* ctx, PdfFile* pf, VmDict* enc, Handler* h, const Credentials* credentials) {
    // Fills the filter table first and resolves /StrF and /StmF by name afterwards. An error
    // leaves a partly filled handler, which the caller frees.
    const VmValue cf = entry(ctx, pf, enc, "CF");
    if (cf == VM_EMPTY) return E_invalidaccess;
    if (vmIsCode(cf)) return int(cf);
    if (!vmIsType(cf, VT_DICT)) {
        if (vmIsHeap(cf)) objRelease(ctx, cf);
        return E_typecheck;
    }
    VmDictStorage* st = vmDictOf(cf)->storage;
    if (st->count == 0) {
        objRelease(ctx, cf);
        return E_rangecheck;
    }
    // Sized by the number of entries, while the loop below walks the whole capacity of the table,
    // where unused slots are skipped. One allocation is enough, so pointers to its elements stay
    // valid.
    h->filters = static_cast<CryptFilter*>(memAllocZero(ctx, sizeof(CryptFilter) * st->count));
    if (!h->filters) {
        objRelease(ctx, cf);
        return E_VMerror;
    }
    int e = 0;
    for (uint32_t i = 0; i < st->capacity && !e; ++i) {
        const VmValue key = st->keys[i];
        if (key == VM_EMPTY || key == VM_NULL) continue;
        const VmValue fd = pdfResolve(ctx, pf, st->values[i]);
        if (!vmIsName(key) || !vmIsType(fd, VT_DICT)) {
            // An error code from resolving goes on as it is; any other value that is no dictionary
            // is a type error.
            e = vmIsCode(fd) ? int(fd) : E_typecheck;
        } else {
            const VmValue cfm = entry(ctx, pf, vmDictOf(fd), "CFM");
            const int m = methodOf(cfm);
            if (m < 0) {
                vmSetErrorInfo(ctx, nameFromCString(ctx, "CFM"), cfm);
                e = E_invalidaccess;
            } else {
                // Counted before its key is derived, so that freeHandler wipes this entry even if
                // the next steps fail.
                CryptFilter& f = h->filters[h->filterCount++];
                f.name = vmLiteral(key);
                f.method = m;
                f.encryptMetadata = 1;
                if (credentials) e = filterRecipients(ctx, pf, vmDictOf(fd), h, *credentials, f);
            }
            if (vmIsHeap(cfm)) objRelease(ctx, cfm);
        }
        if (vmIsHeap(fd)) objRelease(ctx, fd);
    }
    objRelease(ctx, cf);
    if (e) return e;
    // An absent name and /Identity both select the built-in filter. Identity is tested before the
    // table, so a /CF entry of that name is not picked. A name found in neither place is refused.
    auto choose = [&](const char* key, CryptFilter** out) {
        const VmValue v = entry(ctx, pf, enc, key);
        int k = 0;
        if (pdfAbsent(v)) {
            *out = &h->identity;
        } else if (!vmIsName(v)) {
            k = E_typecheck;
        } else if (nameSystemIndex(ctx, vmLiteral(v)) == kSnIdentity) {
            *out = &h->identity;
        } else {
            *out = nullptr;
            for (int32_t i = 0; i < h->filterCount; ++i)
                if (h->filters[i].name == vmLiteral(v)) *out = &h->filters[i];
            if (!*out) k = E_invalidaccess;
        }
        if (vmIsHeap(v)) objRelease(ctx, v);
        return k;
    };
    if ((e = choose("StrF", &h->strF))) return e;
    return choose("StmF", &h->stmF);
}

// Frees the state; its keys are wiped first.
void freeHandler(VmContext* ctx, Handler* h) {
    if (!h) return;
    // The filter keys go first, because wiping the handler also erases the pointer to them.
    if (h->filters) OPENSSL_cleanse(h->filters, sizeof(CryptFilter) * size_t(h->filterCount));
    memFree(ctx, h->filters);
    OPENSSL_cleanse(h, sizeof *h);
    memFree(ctx, h);
}

int intEntry(VmContext* ctx, PdfFile* pf, VmDict* d, const char* key, int64_t* out, bool* present) {
    // An absent entry returns 0 with present false and leaves out untouched, so the caller's
    // starting value stands. An error code takes precedence over present.
    const VmValue v = entry(ctx, pf, d, key);
    *present = v != VM_EMPTY;
    if (vmIsCode(v)) return int(v);
    if (!*present) return 0;
    const bool ok = pdfIntValue(v, out);
    if (vmIsHeap(v)) objRelease(ctx, v);
    return ok ? 0 : E_typecheck;
}

// Tells the device chain: 38 wrong password, 15 permissions, 36 the summary.
int deviceControl(VmContext* ctx, int code, void* block, size_t size) {
    // Without a device hook the answer is 0, which callers read as consent.
    return vmSubsystems().devControl ? vmSubsystems().devControl(ctx, code, block, size) : 0;
}

// The code of a /SubFilter name; 0 for any other value.
int32_t subFilterCode(VmValue v) {
    if (!vmIsName(v)) return 0;
    static const char* const kNames[3] = {"adbe.pkcs7.s3", "adbe.pkcs7.s4", "adbe.pkcs7.s5"};
    // The index plus one is the code: adbe.pkcs7.s4 at index 1 gives 2, leaving 0 free for unknown
    // names.
    for (int32_t i = 0; i < 3; ++i)
        if (nameLength(v) == std::strlen(kNames[i]) && std::memcmp(nameText(v), kNames[i], nameLength(v)) == 0) return i + 1;
    return 0;
}

// Credentials that do not open the file: the devices are told (control 38).
int notOpened(VmContext* ctx) {
    const int answer = deviceControl(ctx, 38, nullptr, 0);
    // A nonzero answer from the device replaces the general error.
    return answer ? answer : E_invalidaccess;
}

// The public-key handler's keys: the caller's PKCS#12 data opened with the
// password, then the /Recipients of the /Encrypt dictionary (sub-filters s3
// and s4) or those of each crypt filter.
int openPublicKey(VmContext* ctx, PdfSecurity* sec, VmDict* enc, Handler* h) {
    PdfFile* pf = sec->file;
    Credentials credentials;
    // Missing data, a wrong password and a file without key or certificate all end in the same
    // answer.
    if (!vmIsType(sec->certData, VT_STRING) ||
        !readCredentials(vmStr(sec->certData)->chars, vmObj(sec->certData)->length, sec->password, sec->passwordLength,
                         credentials))
        return notOpened(ctx);
    int e;
    if (h->subFilter == 1 || h->subFilter == 2) {
        const VmValue recipients = entry(ctx, pf, enc, "Recipients");
        uint8_t key[32];
        int32_t n = 0;
        // Metadata is passed as encrypted, so no FF bytes join this digest; for the other
        // sub-filters each crypt filter decides that for itself.
        e = recipientsKey(recipients, credentials, h->v == 5, true, key, &n, &h->permissions);
        if (vmIsHeap(recipients)) objRelease(ctx, recipients);
        if (!e) {
            // The digest is cut to the key length of the file: the 20 bytes of SHA-1 become 16 for
            // a /Length of 128 and 5 for V 1.
            h->fileKeyLength = n < h->keyLength ? n : h->keyLength;
            std::memcpy(h->fileKey, key, size_t(h->fileKeyLength));
        }
        OPENSSL_cleanse(key, sizeof key);
    } else {
        // Sub-filter s5, or none, keeps its recipients in the crypt filters, which exist only for
        // V 4 and 5.
        if (h->v != 4 && h->v != 5) return E_typecheck;
        e = readCryptFilters(ctx, pf, enc, h, &credentials);
        if (!e) {
            // The stream filter's recipient data speak for the file, else the first filter's.
            const CryptFilter* f = h->stmF != &h->identity ? h->stmF : h->strF != &h->identity ? h->strF : h->filters;
            // The permissions, metadata flag and key length of the chosen filter become the
            // file's. Decryption through a named filter still uses that filter's own key.
            if (f && h->filterCount) {
                h->permissions = f->permissions;
                h->encryptMetadata = f->encryptMetadata;
                h->fileKeyLength = f->keyLength < h->keyLength ? f->keyLength : h->keyLength;
                std::memcpy(h->fileKey, f->key, size_t(h->fileKeyLength));
            }
        }
    }
    // The marker may come from the /Encrypt recipients or from any crypt filter.
    return e == kNoRecipient ? notOpened(ctx) : e;
}

// Tells the devices the permissions (control 15) and the summary (control
// 36), then keeps the handler; on a device's refusal the handler goes.
int announce(VmContext* ctx, PdfSecurity* sec, Handler* h, uint64_t filterName, uint32_t flags, int32_t p) {
    // Takes over the handler: on refusal it has already been freed, so the caller returns this
    // result directly and must not free it again.
    VmValue permsValue = vmInt(h->permissions);
    int e = deviceControl(ctx, 15, &permsValue, sizeof permsValue);
    // The devices receive this block by address and size, so the order and width of its fields are
    // part of the interface. The key length is given in bits.
    struct {
        uint64_t filterName;
        uint32_t flags;
        int32_t p, v, r, bits, encryptMetadata;
    } summary{filterName, flags, p, h->v, h->r, h->keyLength * 8, h->encryptMetadata};
    if (!e) e = deviceControl(ctx, 36, &summary, sizeof summary);
    if (e) {
        freeHandler(ctx, h);
        return e;
    }
    sec->handler = h;
    sec->plainMetadata = h->encryptMetadata ? 0 : 1;
    return 0;
}

}  // namespace

// Works out version and key length, proves the password or credentials, then announces the result.
// Once the handler is allocated, every exit must either free it or hand it to announce. Nothing is
// stored in the security record until announce succeeds.
int pdfSecurityOpen(VmContext* ctx, void* area) {
    auto* sec = static_cast<PdfSecurity*>(area);
    PdfFile* pf = sec->file;
    if (!vmIsType(sec->encrypt, VT_DICT)) return E_invalidaccess;
    VmDict* enc = vmDictOf(sec->encrypt);
    const VmValue filter = pdfDictGetResolved(ctx, pf, enc, kSnFilter);
    if (filter == VM_EMPTY) return E_invalidaccess;
    if (vmIsCode(filter)) return int(filter);
    const bool standard = vmIsName(filter) && std::strcmp(nameText(filter), "Standard") == 0;
    // Any other /Filter is the public-key handler's; the devices learn its name.
    const uint64_t filterName = !standard && vmIsName(filter) ? uint64_t(vmLiteral(filter)) : 0;
    if (vmIsHeap(filter)) objRelease(ctx, filter);
    auto* h = static_cast<Handler*>(memAllocZero(ctx, sizeof(Handler)));
    if (!h) return E_VMerror;
    // Set here because zeroed memory would mean CM_NONE, while stmF and strF may point at this
    // filter without it ever appearing in /CF.
    h->identity.method = CM_IDENTITY;
    h->encryptMetadata = 1;
    int e = 0;
    // Frees the handler and passes the code through, so an error exit is a single return.
    auto fail = [&](int code) {
        freeHandler(ctx, h);
        return code;
    };
    int64_t v = 0, r = 0, length = 0, p = 0;
    bool present;
    if ((e = intEntry(ctx, pf, enc, "V", &v, &present))) return fail(e);
    if (!present) v = 0;
    // A /SubFilter this handler does not know is refused, whichever handler.
    const VmValue sf = entry(ctx, pf, enc, "SubFilter");
    if (vmIsCode(sf)) return fail(int(sf));
    if (sf != VM_EMPTY) {
        h->subFilter = subFilterCode(sf);
        if (vmIsHeap(sf)) objRelease(ctx, sf);
        if (!h->subFilter) return fail(E_invalidaccess);
    }
    if ((e = intEntry(ctx, pf, enc, "Length", &length, &present))) return fail(e);
    if (v == 1) {
        h->keyLength = 5;
    } else if (v == 2 || v == 4) {
        if (present) {
            // /Length is in bits: 128 gives 16 bytes and 40 gives 5, while 100 is refused because
            // it is no whole number of bytes.
            if (length % 8 || length < 40 || length > 128) return fail(E_rangecheck);
            h->keyLength = int32_t(length / 8);
        } else {
            h->keyLength = v == 4 ? 16 : 5;
        }
    } else if (v == 5) {
        // V 5 has one key size only, so /Length may be left out but may not say anything else.
        if (present && length != 256) return fail(E_rangecheck);
        h->keyLength = 32;
    } else {
        return fail(E_invalidaccess);
    }
    h->v = int32_t(v);
    if (!standard) {
        // The public-key handler does not read /R; this value is only reported in the summary.
        h->r = h->subFilter == 1 ? 2 : 3;
        if ((e = openPublicKey(ctx, sec, enc, h))) return fail(e);
        return announce(ctx, sec, h, filterName, 1, h->permissions);
    }
    if (v >= 4) {
        // No keys yet: they are copied into the filters at the end, once the password has produced
        // the file key.
        if ((e = readCryptFilters(ctx, pf, enc, h, nullptr))) return fail(e);
        const VmValue em = pdfDictGetResolved(ctx, pf, enc, kSnEncryptMetadata);
        h->encryptMetadata = vmLiteral(em) != VM_FALSE;
        if (vmIsHeap(em)) objRelease(ctx, em);
    }
    if ((e = intEntry(ctx, pf, enc, "R", &r, &present))) return fail(e);
    if (!present) return fail(E_typecheck);
    h->r = int32_t(r);
    if ((e = intEntry(ctx, pf, enc, "P", &p, &present))) return fail(e);
    if (!present) return fail(E_invalidaccess);

    StdParams sp{};
    // Keeps the low 32 bits, so a file that writes the permissions unsigned, as 4294967292, gives
    // the same -4 as one that writes them signed.
    sp.p = int32_t(p);
    // The last three may never be fetched; they start at zero so that release can pass over them.
    VmValue holdO, holdU, holdOE = 0, holdUE = 0, holdPerms = 0;
    const bool haveO = stringEntry(ctx, pf, enc, "O", &sp.o, &sp.oLength, &holdO);
    const bool haveU = stringEntry(ctx, pf, enc, "U", &sp.u, &sp.uLength, &holdU);
    auto release = [&] {
        for (VmValue x : {holdO, holdU, holdOE, holdUE, holdPerms})
            if (x && vmIsHeap(x)) objRelease(ctx, x);
    };
    // Without an identifier the length stays 0 and the digests simply cover no identifier bytes.
    if (vmIsType(sec->fileId, VT_STRING)) {
        sp.id = vmStr(sec->fileId)->chars;
        sp.idLength = vmObj(sec->fileId)->length;
    }
    const uint8_t* pw = sec->password;
    const int32_t pwn = sec->passwordLength;
    bool opened = false, owner = false;
    if (h->r <= 4) {
        // The checks read a fixed 32 bytes from each string, so shorter ones must be stopped here.
        if (!haveO || !haveU || sp.oLength < 32 || sp.uLength < 32) {
            release();
            return fail(E_typecheck);
        }
        // The owner is tried first, so a password that fits both gets owner rights.
        if (ownerCheckR4(*h, sp, pw, pwn)) opened = owner = true;
        else if (userCheckR4(*h, sp, pw, pwn)) opened = true;
    } else {
        // The owner check needs /O, /U and /OE, the user check /U and /UE:
        // /UE is looked at only when the owner check fails.
        const bool haveOE = stringEntry(ctx, pf, enc, "OE", &sp.oe, &sp.oeLength, &holdOE);
        // Both salts lie in bytes 32 to 47, and the owner hash covers 48 bytes of /U; anything
        // shorter would be read past its end.
        if (!haveO || !haveU || !haveOE || sp.oLength < 48 || sp.uLength < 48 || sp.oeLength < 32) {
            release();
            return fail(E_typecheck);
        }
        std::vector<uint8_t> prepared;
        // A password that cannot be prepared fails both checks, yet a missing /UE is still
        // reported as a type error.
        const bool prepares = saslPrep(pw, pwn, prepared);
        if (prepares && checkR6(*h, sp, prepared, true)) opened = owner = true;
        if (!opened) {
            const bool haveUE = stringEntry(ctx, pf, enc, "UE", &sp.ue, &sp.ueLength, &holdUE);
            if (!haveUE || sp.ueLength < 32) {
                release();
                return fail(E_typecheck);
            }
            if (prepares && checkR6(*h, sp, prepared, false)) opened = true;
        }
        // /Perms is a copy of the permissions encrypted with the file key. Its decrypted form must
        // hold adb at bytes 9 to 11, and its first four bytes, low byte first, must equal /P: FC
        // FF FF FF matches -4. A /P changed without knowledge of the key is caught this way.
        if (opened && v == 5) {
            const uint8_t* perms;
            int32_t permsLength;
            if (!stringEntry(ctx, pf, enc, "Perms", &perms, &permsLength, &holdPerms) || permsLength != 16) {
                release();
                return fail(E_typecheck);
            }
            uint8_t plain[16];
            const bool ok = aesRaw(EVP_aes_256_ecb(), h->fileKey, nullptr, perms, 16, plain, false) &&
                            std::memcmp(plain + 9, "adb", 3) == 0 &&
                            int32_t(uint32_t(plain[0]) | uint32_t(plain[1]) << 8 | uint32_t(plain[2]) << 16 |
                                    uint32_t(plain[3]) << 24) == sp.p;
            if (!ok) {
                release();
                return fail(E_invalidaccess);
            }
        }
    }
    // Nothing after this point may use the pointers in sp; sp.p is a plain number and stays
    // usable.
    release();
    if (!opened) {
        freeHandler(ctx, h);
        const int answer = deviceControl(ctx, 38, nullptr, 0);
        return answer ? answer : E_invalidaccess;
    }
    h->owner = owner ? 1 : 0;
    // For the owner all permission bits are set, while the summary below still carries the /P of
    // the file.
    h->permissions = owner ? -1 : sp.p;
    // With the standard handler all crypt filters share the file key and differ only in method.
    for (int32_t i = 0; i < h->filterCount; ++i) {
        std::memcpy(h->filters[i].key, h->fileKey, size_t(h->fileKeyLength));
        h->filters[i].keyLength = h->fileKeyLength;
    }
    return announce(ctx, sec, h, 0, owner ? 2 : 0, sp.p);
}

void pdfSecurityClose(VmContext* ctx, void* area) {
    auto* sec = static_cast<PdfSecurity*>(area);
    freeHandler(ctx, static_cast<Handler*>(sec->handler));
    // Cleared so that a second close finds nothing to free.
    sec->handler = nullptr;
    sec->plainMetadata = 0;
}

namespace {

void freeState(VmContext* ctx, ObjectState* s) {
    if (!s) return;
    // The context goes first, because the memset below erases the pointer to it.
    if (s->cipher) EVP_CIPHER_CTX_free(s->cipher);
    std::memset(s, 0, sizeof *s);
    memFree(ctx, s);
}

// The method and object key of one object (algorithm 1 of the standard).
int objectKey(VmContext* ctx, Handler* h, bool stream, VmValue cryptName, int32_t objNum, int32_t gen, ObjectState* s) {
    // Picks the filter, then derives the key for this one object. A stream may name its own crypt
    // filter, which overrides the default; strings use strF.
    const CryptFilter* f = nullptr;
    if (stream && vmIsName(cryptName)) {
        if (nameSystemIndex(ctx, vmLiteral(cryptName)) == kSnIdentity) f = &h->identity;
        else {
            for (int32_t i = 0; i < h->filterCount; ++i)
                if (h->filters[i].name == vmLiteral(cryptName)) f = &h->filters[i];
            // An unknown filter name is an error and does not fall back to the default, which
            // would decrypt with the wrong method.
            if (!f) return E_invalidaccess;
        }
    } else {
        f = stream ? h->stmF : h->strF;
    }
    int32_t method;
    const uint8_t* key;
    int32_t n;
    if (f) {
        method = f->method;
        key = f == &h->identity ? h->fileKey : f->key;
        n = f == &h->identity ? h->fileKeyLength : f->keyLength;
    } else {
        method = CM_RC4;
        key = h->fileKey;
        n = h->fileKeyLength;
    }
    s->method = method;
    if (method == CM_IDENTITY) return 0;
    // AES-256 uses the key as it is, without mixing in the object number.
    if (method == CM_AES256) {
        std::memcpy(s->key, key, size_t(n));
        s->keyLength = n;
        return 0;
    }
    // Three low bytes of the object number and two of the generation: object 10, generation 0
    // gives 0A 00 00 00 00. The four letters are added for AES-128 only, hence the lengths 9 and 5
    // below.
    uint8_t salt[9] = {uint8_t(objNum), uint8_t(objNum >> 8), uint8_t(objNum >> 16), uint8_t(gen), uint8_t(gen >> 8),
                       's', 'A', 'l', 'T'};
    uint8_t d[16];
    if (!digest(EVP_md5(), {{key, size_t(n)}, {salt, method == CM_AES128 ? size_t(9) : size_t(5)}}, d))
        return E_invalidaccess;
    std::memcpy(s->key, d, 16);
    // Five bytes longer than the file key but at most 16: a 5-byte key gives 10, a 16-byte key
    // stays at 16.
    s->keyLength = n + 5 > 16 ? 16 : n + 5;
    return 0;
}

// Writes to the caller's buffer until it is full and parks the remainder in held. Once something
// is parked the buffer has no room left, so later output queues up behind it and the order is
// kept.
struct Out {
    uint8_t* out;
    int32_t room;
    int32_t written;
    ObjectState* s;
    void put(const uint8_t* p, int32_t n) {
        while (n > 0 && written < room) {
            out[written++] = *p++;
            --n;
        }
        if (n > 0) {
            std::memcpy(s->held + s->heldCount, p, size_t(n));
            s->heldCount += n;
        }
    }
};

// RC4 state kept across calls: the cipher context stands in for it.
struct Rc4State {
    // Lies directly behind the ObjectState in the same allocation and is reached as s + 1.
    uint8_t s[256];
    // Eight bits wide, so both wrap from 255 to 0 by themselves; they start at 0 because the
    // allocation is zeroed.
    uint8_t i, j;
};

}  // namespace

// The decrypt hook: strings in place (kind 34), stream data in calls (kind 29).
int pdfSecurityDecrypt(VmContext* ctx, void* request) {
    // Both request types begin with this number, which tells which of them the pointer leads to.
    const int32_t kind = *static_cast<int32_t*>(request);
    if (kind == 34) {
        auto* q = static_cast<VmPdfDecryptRequest*>(request);
        auto* sec = static_cast<PdfSecurity*>(q->decryption);
        auto* h = sec ? static_cast<Handler*>(sec->handler) : nullptr;
        if (!h) return E_invalidaccess;
        ObjectState s{};
        if (const int e = objectKey(ctx, h, false, 0, q->objNum, q->gen, &s)) return e;
        if (s.method == CM_IDENTITY) return 0;
        if (s.method == CM_AES128 || s.method == CM_AES256) {
            // The first 16 bytes are the initialisation vector. A vector alone stands for an empty
            // string.
            if (q->length < 16) return E_invalidaccess;
            const int n = q->length - 16;
            if (n == 0) {
                q->length = 0;
                return 0;
            }
            if (n % 16) return E_invalidaccess;
            // Decrypts into a separate buffer, so a failure leaves the caller's string as it was.
            std::vector<uint8_t> out(size_t(n) + 16);
            EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
            int a = 0, b = 0;
            const bool ok = c &&
                            EVP_DecryptInit_ex(c, s.method == CM_AES128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr,
                                               s.key, q->data) == 1 &&
                            EVP_DecryptUpdate(c, out.data(), &a, q->data + 16, n) == 1 &&
                            EVP_DecryptFinal_ex(c, out.data() + a, &b) == 1;
            if (c) EVP_CIPHER_CTX_free(c);
            if (!ok) return E_invalidaccess;
            // The text moves to the front of the string and the length shrinks by vector and
            // padding: 48 bytes holding a 20-byte text become 20.
            std::memcpy(q->data, out.data(), size_t(a + b));
            q->length = a + b;
            return 0;
        }
        rc4(s.key, s.keyLength, q->data, q->data, q->length);
        return 0;
    }
    if (kind != 29) return E_invalidaccess;
    auto* q = static_cast<VmStreamRequest*>(request);
    auto* sec = static_cast<PdfSecurity*>(q->security);
    auto* h = sec ? static_cast<Handler*>(sec->handler) : nullptr;
    if (!h) return E_invalidaccess;
    auto* s = static_cast<ObjectState*>(q->state);
    // The first call for a stream creates the state, and later calls find it in the request.
    if (!s) {
        s = static_cast<ObjectState*>(memAllocZero(ctx, sizeof(ObjectState) + sizeof(Rc4State)));
        if (!s) return E_VMerror;
        q->state = s;
        if (const int e = objectKey(ctx, h, true, q->cryptName, q->objNum, q->gen, s)) {
            freeState(ctx, s);
            // The request must not keep a pointer to freed memory, since the next call would take
            // it for a live state.
            q->state = nullptr;
            return e;
        }
        // The key schedule runs once per stream; later calls continue from the stored i, j and
        // table.
        if (s->method != CM_IDENTITY && s->method != CM_AES128 && s->method != CM_AES256) {
            auto* r4 = reinterpret_cast<Rc4State*>(s + 1);
            for (int i = 0; i < 256; ++i) r4->s[i] = uint8_t(i);
            for (int i = 0, j = 0; i < 256; ++i) {
                j = (j + r4->s[i] + s->key[i % s->keyLength]) & 255;
                std::swap(r4->s[i], r4->s[j]);
            }
        }
    }
    Out o{q->out, q->outRoom, 0, s};
    // Held-back output first.
    if (s->heldCount) {
        const int32_t n = s->heldCount < o.room ? s->heldCount : o.room;
        std::memcpy(o.out, s->held, size_t(n));
        o.written = n;
        // Moves what still does not fit to the front, so held always starts with the oldest byte.
        std::memmove(s->held, s->held + n, size_t(s->heldCount - n));
        s->heldCount -= n;
    }
    int e = 0;
    const uint8_t* in = q->in;
    int32_t count = q->inCount;
    if (s->method == CM_IDENTITY) {
        o.put(in, count);
    } else if (s->method == CM_AES128 || s->method == CM_AES256) {
        // Input may arrive in pieces of any size. If 10 bytes come first and then 30, six of the
        // 30 complete the vector, 16 are decrypted and 8 wait in block for the next call.
        while (count > 0 && !e) {
            const int32_t take = 16 - s->blockFill < count ? 16 - s->blockFill : count;
            std::memcpy(s->block + s->blockFill, in, size_t(take));
            s->blockFill += take;
            in += take;
            count -= take;
            if (s->blockFill < 16) break;
            s->blockFill = 0;
            // The first full block is the initialisation vector: it starts the cipher and produces
            // no output.
            if (!s->ivReceived) {
                s->cipher = EVP_CIPHER_CTX_new();
                if (!s->cipher || EVP_DecryptInit_ex(s->cipher, s->method == CM_AES128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(),
                                                     nullptr, s->key, s->block) != 1)
                    e = E_invalidaccess;
                s->ivReceived = 1;
                continue;
            }
            uint8_t plain[32];
            int n = 0;
            ++s->blocksDecrypted;
            // With padding on, libcrypto holds back the latest block because it might be the last,
            // so output lags one block behind and the final step below releases the end.
            if (EVP_DecryptUpdate(s->cipher, plain, &n, s->block, 16) != 1) e = E_invalidaccess;
            else o.put(plain, n);
        }
        if (!e && !q->more) {
            // A stream without any bytes is accepted as empty.
            if (!s->ivReceived) {
                // Less than an initialisation vector: no data at all.
                if (s->blockFill) e = E_invalidaccess;
            } else if (s->blockFill) {
                // Ciphertext that ends inside a block cannot be valid.
                e = E_invalidaccess;
            } else if (s->blocksDecrypted == 0) {
                // The vector alone: empty data, with no padding to remove.
            } else {
                uint8_t plain[32];
                int n = 0;
                // Checks and strips the padding; a wrong key usually shows up here.
                if (EVP_DecryptFinal_ex(s->cipher, plain, &n) != 1) e = E_invalidaccess;
                else o.put(plain, n);
            }
        }
    } else {
        auto* r4 = reinterpret_cast<Rc4State*>(s + 1);
        // Works in pieces of up to 256 bytes, so that each can be divided between the caller's
        // buffer and held.
        uint8_t buf[256];
        while (count > 0) {
            const int32_t n = count < 256 ? count : 256;
            for (int32_t k = 0; k < n; ++k) {
                r4->i = uint8_t(r4->i + 1);
                r4->j = uint8_t(r4->j + r4->s[r4->i]);
                std::swap(r4->s[r4->i], r4->s[r4->j]);
                buf[k] = in[k] ^ r4->s[uint8_t(r4->s[r4->i] + r4->s[r4->j])];
            }
            // RC4 output is held back only as far as the room allows.
            const int32_t fits = o.room - o.written < n ? o.room - o.written : n;
            std::memcpy(o.out + o.written, buf, size_t(fits));
            o.written += fits;
            if (fits < n) {
                std::memcpy(s->held + s->heldCount, buf + fits, size_t(n - fits));
                s->heldCount += n - fits;
            }
            in += n;
            count -= n;
        }
    }
    q->written = o.written;
    // Tells the caller that output is still waiting, even if all input has been taken.
    q->held = s->heldCount > 0;
    // The state goes on an error, or when the input has ended and nothing is held back; until then
    // it stays in the request.
    if (e || (!q->more && !s->heldCount)) {
        freeState(ctx, s);
        q->state = nullptr;
    }
    return e;
}

// These functions are reached through the configuration, so the hooks must be set before a
// protected document is opened.
void pdfInstallSecurityHandler(VmConfig* cfg) {
    cfg->pdfFileOpenHook = pdfSecurityOpen;
    cfg->streamRequestHook = pdfSecurityDecrypt;
    cfg->pdfFileCloseHook = pdfSecurityClose;
}

int pdfSecurityHookOpen(VmContext* ctx, PdfSecurity* sec) { return osHostPdfFileOpen(ctx, sec); }
void pdfSecurityHookClose(VmContext* ctx, PdfSecurity* sec) {
    // handler is set only after a successful open, so a refused document does not reach the close
    // hook.
    if (sec->handler) osHostPdfFileClose(ctx, sec);
}
