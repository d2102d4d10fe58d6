// Public-key material of the tests, made with libcrypto: key pairs with
// self-signed certificates, their PKCS#12 files, PKCS#7 enveloped data for
// chosen recipients, and digests.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace KPL::test {

// How a PKCS#12 file keeps its key and certificate.
enum class Pkcs12Form {
    Aes,       // both in safes encrypted with AES-256 (the library's default)
    Legacy,    // the key shrouded with triple DES, the certificate under 40-bit RC2
    PlainKey,  // a key bag and a certificate in plain data safes
};

// An RSA key pair with a self-signed certificate.
class TestIdentity {
public:
    explicit TestIdentity(const std::string& commonName);
    ~TestIdentity();
    TestIdentity(const TestIdentity&) = delete;
    TestIdentity& operator=(const TestIdentity&) = delete;

    std::string pkcs12(const std::string& password, Pkcs12Form form = Pkcs12Form::Aes) const;

    struct Parts;
    const Parts& parts() const { return *m_parts; }

private:
    std::unique_ptr<Parts> m_parts;
};

// The DER PKCS#7 enveloped data of the content for the recipients, with the
// content cipher named as libcrypto names it ("AES-128-CBC", "RC2-40-CBC").
std::string envelopedFor(const std::vector<const TestIdentity*>& recipients, const std::string& content,
                         const char* cipher = "AES-128-CBC");

std::string md5Of(const std::string& bytes);
std::string sha1Of(const std::string& bytes);
std::string sha256Of(const std::string& bytes);

}  // namespace KPL::test
