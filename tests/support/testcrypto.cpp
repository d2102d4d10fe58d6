/*
 * Makes keys, certificates, PKCS#12 files, enveloped data and digests with libcrypto, working in
 * one private library context that is set up on first use. A TestIdentity owns its key and
 * certificate through Parts; pkcs12 packs both into a file, while envelopedFor borrows just the
 * recipients' certificates. The failures checked for are thrown as std::runtime_error.
 */
#include "testcrypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace KPL::test {

namespace {

// The tests' own library context: the legacy ciphers without touching the
// process's default context, which the code under test must not rely on.
OSSL_LIB_CTX* library() {
    // Set up once and not freed, so identities can use it until the process ends. Loading a
    // provider explicitly turns off libcrypto's automatic fallback to the default one, so both are
    // loaded by name.
    static OSSL_LIB_CTX* const l = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (!c || !OSSL_PROVIDER_load(c, "default") || !OSSL_PROVIDER_load(c, "legacy"))
            throw std::runtime_error("libcrypto's default and legacy providers are needed");
        return c;
    }();
    return l;
}

[[noreturn]] void failed(const char* what) {
    // Empties the thread's error queue, so that code under test does not come upon errors left by
    // a helper.
    ERR_clear_error();
    throw std::runtime_error(std::string("libcrypto: ") + what);
}

std::string digestOf(const char* name, const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_MD* md = EVP_MD_fetch(library(), name, nullptr);
    const bool ok = md && EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr) == 1;
    // Released before the check, since failed() throws; the free function accepts null.
    EVP_MD_free(md);
    if (!ok) failed(name);
    return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

// Defined here to keep libcrypto's types out of the header. The identity's destructor is defaulted
// in this file for the same reason: unique_ptr needs the complete type to delete it.
struct TestIdentity::Parts {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    ~Parts() {
        EVP_PKEY_free(key);
        X509_free(certificate);
    }
};

TestIdentity::TestIdentity(const std::string& commonName) : m_parts(std::make_unique<Parts>()) {
    Parts& p = *m_parts;
    p.key = EVP_PKEY_Q_keygen(library(), nullptr, "RSA", size_t(1024));
    p.certificate = X509_new_ex(library(), nullptr);
    // m_parts is already constructed, so a throw here still frees whichever of the two was made.
    if (!p.key || !p.certificate) failed("key or certificate");
    // Enveloped data names a recipient by issuer and serial number, so distinct serials tell apart
    // identities that share a common name.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(p.certificate), serial++);
    // The field counts from zero: 2 means X.509 version 3.
    X509_set_version(p.certificate, 2);
    X509_gmtime_adj(X509_getm_notBefore(p.certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(p.certificate), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(p.certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(p.certificate, name);
    if (X509_set_pubkey(p.certificate, p.key) != 1 || X509_sign(p.certificate, p.key, EVP_sha256()) <= 0)
        failed("self-signed certificate");
}

TestIdentity::~TestIdentity() = default;

std::string TestIdentity::pkcs12(const std::string& password, Pkcs12Form form) const {
    int keyNid = 0, certNid = 0;  // 0: the library's default
    if (form == Pkcs12Form::Legacy) {
        keyNid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
        certNid = NID_pbe_WithSHA1And40BitRC2_CBC;
    } else if (form == Pkcs12Form::PlainKey) {
        // -1 turns encryption off for both; the password still keys the file's integrity check.
        keyNid = certNid = -1;
    }
    PKCS12* p12 = PKCS12_create_ex(password.c_str(), "test", m_parts->key, m_parts->certificate, nullptr, keyNid,
                                   certNid, 0, 0, 0, library(), nullptr);
    if (!p12) failed("PKCS#12 file");
    // With a null pointer, i2d allocates the buffer itself; it is copied and must then be released
    // with OPENSSL_free.
    unsigned char* der = nullptr;
    const int n = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    if (n <= 0) failed("PKCS#12 encoding");
    std::string out(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    return out;
}

std::string envelopedFor(const std::vector<const TestIdentity*>& recipients, const std::string& content,
                         const char* cipherName) {
    STACK_OF(X509)* certificates = sk_X509_new_null();
    // The stack only borrows the certificates: sk_X509_free below releases the stack and leaves
    // them to their identities.
    for (const TestIdentity* r : recipients) sk_X509_push(certificates, r->parts().certificate);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(library(), cipherName, nullptr);
    BIO* in = BIO_new_mem_buf(content.data(), int(content.size()));
    // PKCS7_BINARY keeps the content byte for byte; without it line ends would be converted as for
    // MIME text.
    PKCS7* p7 = cipher && in ? PKCS7_encrypt_ex(certificates, in, cipher, PKCS7_BINARY, library(), nullptr) : nullptr;
    BIO_free(in);
    EVP_CIPHER_free(cipher);
    sk_X509_free(certificates);
    if (!p7) failed("enveloped data");
    unsigned char* der = nullptr;
    const int n = i2d_PKCS7(p7, &der);
    PKCS7_free(p7);
    if (n <= 0) failed("enveloped data encoding");
    std::string out(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    return out;
}

std::string md5Of(const std::string& bytes) { return digestOf("MD5", bytes); }
std::string sha1Of(const std::string& bytes) { return digestOf("SHA1", bytes); }
std::string sha256Of(const std::string& bytes) { return digestOf("SHA256", bytes); }

}  // namespace KPL::test
