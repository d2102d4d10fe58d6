// Public-key security: the recipients' envelopes of a written file, opened
// with libcrypto under the test's own certificate and key, give the seed from
// which the test derives the file key and decrypts a string of the file.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "distfixture.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

using disttest::Store;

namespace {

// Writes a small PDF with public-key security for one recipient, then undoes the encryption with
// libcrypto, at compatibility levels 17 and 20. A Recipient's certificate goes into the Recipients
// parameter, and its private key later opens the envelope read back from the file. The opened
// seed, hashed together with the envelope's own bytes, gives the file key, and that key leads to
// the catalog's /Secret string. The parsing, digest and AES helpers are the test's own, so a match
// shows that the written bytes can be decrypted without the writer.
char gOut[] = "%out%pubsec.pdf";

// A fresh RSA key and a self-signed certificate for it.
struct Recipient {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    std::string der;
    Recipient() {
        key = EVP_RSA_gen(2048);
        certificate = X509_new();
        // An early return leaves der empty, which the test asserts against before it uses the key
        // or certificate.
        if (!key || !certificate) return;
        // The version field counts from zero, so 2 means an X.509 v3 certificate.
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        // Both times are offsets in seconds from now, so the certificate is valid for one hour.
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Recipient"), -1, -1,
                                   0);
        X509_set_issuer_name(certificate, name);
        // Signing comes last because the signature covers the fields set above; a later change
        // would invalidate it.
        X509_sign(certificate, key, EVP_sha256());
        unsigned char* bytes = nullptr;
        // Given a null pointer, i2d_X509 allocates the buffer itself, hence the copy into der and
        // the OPENSSL_free.
        const int n = i2d_X509(certificate, &bytes);
        if (n > 0) der.assign(reinterpret_cast<char*>(bytes), size_t(n));
        OPENSSL_free(bytes);
    }
    ~Recipient() {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

// One PDF string at the start of the text (literal or hexadecimal); the bytes after it in rest.
std::string parseString(const std::string& text, size_t* at) {
    std::string out;
    // at is read and written: it ends just past the closing delimiter, or at npos when no string
    // starts here.
    size_t i = *at;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    if (i < text.size() && text[i] == '<') {
        std::string digits;
        for (++i; i < text.size() && text[i] != '>'; ++i)
            if (std::isxdigit(static_cast<unsigned char>(text[i]))) digits += text[i];
        // A missing last digit counts as 0, so <ABC> gives the bytes AB and C0.
        if (digits.size() % 2) digits += '0';
        for (size_t k = 0; k < digits.size(); k += 2) out += char(std::stoi(digits.substr(k, 2), nullptr, 16));
        *at = i + 1;
        return out;
    }
    if (i >= text.size() || text[i] != '(') {
        *at = std::string::npos;
        return out;
    }
    // Depth 1 stands for the opening parenthesis, which is not stored. Balanced inner ones are
    // kept: (a(b)c) gives a(b)c.
    int depth = 1;
    for (++i; i < text.size() && depth > 0; ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            const char d = text[++i];
            if (d >= '0' && d <= '7') {
                int v = 0, k = 0;
                // At most three octal digits belong to one escape, so \0053 is the byte 5 followed
                // by the character 3.
                for (; k < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++k, ++i) v = v * 8 + (text[i] - '0');
                // The digit loop stops one past the escape and the outer loop advances again, so
                // step back or a character is lost.
                --i;
                out += char(v);
            } else if (d == 'n') out += '\n';
            else if (d == 'r') out += '\r';
            else if (d == 't') out += '\t';
            else if (d == 'b') out += '\b';
            else if (d == 'f') out += '\f';
            else if (d == '\n') {}
            else out += d;
        } else if (c == '(') {
            ++depth;
            out += c;
        } else if (c == ')') {
            if (--depth > 0) out += c;
        } else {
            out += c;
        }
    }
    *at = i;
    return out;
}

std::string digest(const EVP_MD* kind, const std::string& bytes) {
    unsigned char out[64];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &n, kind, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string aesDecrypt(const std::string& key, const std::string& data) {
    // The data is a 16-byte IV followed by at least one 16-byte padded block, so fewer than 32
    // bytes cannot be valid.
    if (data.size() < 32) return "<short>";
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    std::string out(data.size(), '\0');
    int n = 0, tail = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The key's length picks AES-256 or AES-128, and the first 16 bytes serve as IV. For the 11
    // bytes of "catalog one" the ciphertext is one block: the update holds it back (n is 0) and
    // the final call strips 5 bytes of padding, giving tail 11.
    const bool ok = EVP_DecryptInit_ex(c, key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr, k, in) == 1 &&
                    EVP_DecryptUpdate(c, o, &n, in + 16, int(data.size() - 16)) == 1 &&
                    EVP_DecryptFinal_ex(c, o + n, &tail) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok ? out.substr(0, size_t(n + tail)) : "<bad>";
}

}  // namespace

TEST(PublicKeySecurity, EnvelopesGiveTheSeedOfTheFileKey) {
    const Recipient recipient;
    ASSERT_FALSE(recipient.der.empty());
    // Level 17 is expected to give AESV2 with a 16-byte key, level 20 AESV3 with a 32-byte key.
    for (const int level : {17, 20}) {
        Store s;
        s.state.outputName = gOut;
        s.state.compatLevel = level;
        distInstallSecurityHooks(&s.state.host);
        // << /Recipients [ [ [ <certificate> ] -4 ] ] >>
        VmString* der = vmNewStringFrom(s.ctx(), recipient.der.data(), recipient.der.size(), 0);
        VmArray* certificates = vmNewArray(s.ctx(), 1, 0);
        VmArray* group = vmNewArray(s.ctx(), 2, 0);
        VmArray* recipients = vmNewArray(s.ctx(), 1, 0);
        VmDict* security = vmNewDict(s.ctx(), 2, 0);
        ASSERT_TRUE(der && certificates && group && recipients && security);
        certificates->elems[0] = vmVal(der);
        group->elems[0] = vmVal(certificates);
        group->elems[1] = vmInt(-4);
        recipients->elems[0] = vmVal(group);
        ASSERT_EQ(dictPut(s.ctx(), security, s.name("Recipients"), vmVal(recipients)), 0);
        ASSERT_EQ(distSetSecurityParam(s.ctx(), &s.state, vmVal(security)), 0);
        objRelease(s.ctx(), vmVal(security));
        DistObject* catalog = s.find("Catalog");
        ASSERT_NE(catalog, nullptr);
        // A known plaintext under a key that is easy to find again in the file's bytes.
        catalog->value = s.eval("<< /Type /Catalog /Secret (catalog one) >>");
        ASSERT_EQ(distWriteObject(s.ctx(), &s.content, catalog), 0);
        ASSERT_EQ(distWriteEndOfFile(s.ctx(), &s.content), 0);
        ASSERT_EQ(distCloseOutput(s.ctx(), &s.state), 0);
        const std::string pdf = s.fileBytes(gOut);
        EXPECT_EQ(pdf.find("catalog one"), std::string::npos);
        // The /Encrypt dictionary.
        const size_t encrypt = pdf.find("/Filter/Adobe.PubSec");
        ASSERT_NE(encrypt, std::string::npos) << pdf;
        // Searching backwards from the filter name finds the header of the object that holds it,
        // so tail covers that one object.
        const size_t objectStart = pdf.rfind(" 0 obj\n", encrypt);
        ASSERT_NE(objectStart, std::string::npos);
        const std::string tail = pdf.substr(objectStart, pdf.find("endobj", encrypt) - objectStart);
        for (const char* entry : {"/SubFilter/adbe.pkcs7.s5", "/StmF/DefaultCryptFilter", "/StrF/DefaultCryptFilter"})
            EXPECT_NE(tail.find(entry), std::string::npos) << entry << tail;
        EXPECT_NE(tail.find(level == 20 ? "/CFM/AESV3" : "/CFM/AESV2"), std::string::npos) << tail;
        size_t at = tail.find("/Recipients[");
        ASSERT_NE(at, std::string::npos) << tail;
        // Skips the 12 characters of "/Recipients[" to stand on the first envelope string.
        at += 12;
        const std::string envelope = parseString(tail, &at);
        ASSERT_FALSE(envelope.empty());
        // Opened with the recipient's key: the 20-byte seed and the permissions.
        const auto* bytes = reinterpret_cast<const unsigned char*>(envelope.data());
        // d2i_PKCS7 advances the pointer it is given, so it works on a copy; envelope must stay
        // whole for the key digest below.
        PKCS7* p7 = d2i_PKCS7(nullptr, &bytes, long(envelope.size()));
        ASSERT_NE(p7, nullptr);
        BIO* out = BIO_new(BIO_s_mem());
        ASSERT_EQ(PKCS7_decrypt(p7, recipient.key, recipient.certificate, out, 0), 1);
        char* opened = nullptr;
        const long openedLength = BIO_get_mem_data(out, &opened);
        ASSERT_EQ(openedLength, 24);
        // opened points into the BIO's own memory, so the seed is copied before BIO_free. The
        // other 4 of the 24 bytes are the permissions.
        const std::string seed(opened, 20);
        BIO_free(out);
        PKCS7_free(p7);
        // The file key from the seed and the envelope; the catalog's string under its object key.
        const size_t keyLength = level == 20 ? 32 : 16;
        // The seed is hashed before the envelope, and the order matters. SHA-1's 20 bytes are cut
        // to 16; SHA-256's 32 are used whole.
        const std::string fileKey =
            digest(keyLength == 16 ? EVP_sha1() : EVP_sha256(), seed + envelope).substr(0, keyLength);
        size_t secret = pdf.find("/Secret");
        const size_t head = pdf.rfind(" 0 obj\n", secret);
        ASSERT_NE(head, std::string::npos);
        // The object number starts after the line break before " 0 obj", and stoi stops at the
        // space.
        const int number = std::stoi(pdf.substr(pdf.rfind('\n', head) + 1));
        std::string objectKey = fileKey;
        // With AESV2 a string has a key of its own object; with AESV3 the file key is used
        // directly.
        if (keyLength == 16) {
            // Low three bytes of the object number, lowest first, then two zero bytes for
            // generation 0. Object 12 adds 0C 00 00 00 00 and "sAlT" to the 16 key bytes, so MD5
            // runs over 25 bytes.
            const std::string salt = fileKey + char(number & 0xFF) + char((number >> 8) & 0xFF) +
                                     char((number >> 16) & 0xFF) + std::string(2, '\0') + "sAlT";
            objectKey = digest(EVP_md5(), salt);
        }
        // Skips the 7 characters of "/Secret"; parseString passes over blanks before the string.
        secret += 7;
        EXPECT_EQ(aesDecrypt(objectKey, parseString(pdf, &secret)), "catalog one") << level;
    }
}
