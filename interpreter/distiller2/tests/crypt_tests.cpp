// RC4, AES, SHA and the PKCS#7 recipient envelopes against known answers.
#include <gtest/gtest.h>

#include "storefixture.h"
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>


using disttest::Fixture;

namespace {

// Two lowercase digits per byte, leading zero kept, so results compare directly with the vectors
// written below: the byte 7 becomes "07".
std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}
// Reading the characters as uint8_t keeps bytes of 0x80 and above from being sign-extended where
// char is signed.
std::string hex(const std::string& s) { return hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
// Takes the digits in pairs, "2b7e" giving the bytes 0x2b 0x7e. The i + 1 bound drops an odd last
// digit. A pair that does not start with a hex digit makes std::stoi throw.
std::string unhex(const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// The length is passed along, so keys and DER data containing zero bytes are not cut short. The
// tests release the result themselves unless they store it in an array.
VmString* str(VmContext* ctx, const std::string& s) { return vmNewStringFrom(ctx, s.data(), s.size(), 0); }

// The stream cipher through its record, in pieces of the given sizes.
std::string run(VmContext* ctx, DistCipher& c, const std::string& in, std::vector<size_t> pieces) {
    // The 64 spare bytes leave room for output longer than the input: a 16-byte IV in front and a
    // padding block of up to 16 bytes at the end.
    std::string out(in.size() + 64, '\0');
    int64_t total = 0;
    size_t at = 0;
    // The pieces must not add up to more than in.size(), since the sum is not checked. Input and
    // output advance separately because a block cipher may hold back part of a piece and write it
    // in a later call.
    for (size_t n : pieces) {
        int64_t w = 0;
        EXPECT_EQ(c.encrypt(ctx, c.state, reinterpret_cast<uint8_t*>(out.data()) + total, &w, int64_t(out.size()) - total,
                            reinterpret_cast<const uint8_t*>(in.data()) + at, int64_t(n)),
                  0);
        total += w;
        at += n;
    }
    // Finishing can still produce output, such as the padding block, so its count is added before
    // the buffer is trimmed. With no pieces at all this is the only call made.
    int64_t w = 0;
    EXPECT_EQ(c.finish(ctx, c.state, reinterpret_cast<uint8_t*>(out.data()) + total, &w, int64_t(out.size()) - total), 0);
    return out.substr(0, size_t(total + w));
}

TEST(Rc4, Rfc6229KeyStreamAcrossTwoCalls) {
    Fixture f;
    VmContext* ctx = f.ctx();
    const struct {
        const char* key;
        const char* first32;
    } cases[] = {
        {"0102030405", "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
        {"0102030405060708", "97ab8a1bf0afb96132f2f67258da15a88263efdb45c4a18684ef87e6b19e5b09"},
        {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
    };
    for (const auto& c : cases) {
        VmString* key = str(ctx, unhex(c.key));
        DistCipher cipher;
        ASSERT_EQ(distRc4CipherInit(ctx, &cipher, key), 0);
        // A null outputLength marks a cipher that has no length function; the AES record, by
        // contrast, has one that is called below.
        EXPECT_EQ(cipher.outputLength, nullptr);
        // Encrypting 32 zero bytes yields the bare key stream, since x ^ 0 = x. The 5 and 27 byte
        // pieces match the vector only if the cipher keeps its position between calls.
        EXPECT_EQ(hex(run(ctx, cipher, std::string(32, '\0'), {5, 27})), c.first32) << c.key;
        distCipherFree(ctx, &cipher);
        objRelease(ctx, vmVal(key));
    }
}

TEST(Rc4, AgreesWithAPlainImplementation) {
    Fixture f;
    VmContext* ctx = f.ctx();
    std::string key = "Key of 13 byte", text;
    // 31 is odd, so the text runs through all 256 byte values before it repeats, bytes above 127
    // included.
    for (int i = 0; i < 1000; ++i) text += char(i * 31 + 7);
    uint8_t s[256];
    for (int k = 0; k < 256; ++k) s[k] = uint8_t(k);
    // Key schedule: the key is repeated over the 256 entries, and & 255 keeps j a valid index.
    for (int k = 0, j = 0; k < 256; ++k) {
        j = (j + s[k] + uint8_t(key[size_t(k) % key.size()])) & 255;
        std::swap(s[k], s[j]);
    }
    std::string expected;
    // One key stream byte per text byte. The swap has to come before the output lookup, and i and
    // j carry on from one byte to the next.
    for (int n = 0, i = 0, j = 0; n < int(text.size()); ++n) {
        i = (i + 1) & 255;
        j = (j + s[i]) & 255;
        std::swap(s[i], s[j]);
        expected += char(uint8_t(text[size_t(n)]) ^ s[(s[i] + s[j]) & 255]);
    }
    DistRc4* r = distRc4KeySchedule(ctx, reinterpret_cast<const uint8_t*>(key.data()), key.size());
    ASSERT_TRUE(r);
    std::string out = text;
    int64_t w = 0;
    // In place, in two calls.
    distRc4Crypt(ctx, r, reinterpret_cast<uint8_t*>(out.data()), &w, 300, reinterpret_cast<const uint8_t*>(out.data()),
                 300);
    // The second call continues with the same r, so its 700 bytes must match positions 300 to 999
    // of a key stream generated in one go.
    distRc4Crypt(ctx, r, reinterpret_cast<uint8_t*>(out.data()) + 300, &w, 700,
                 reinterpret_cast<const uint8_t*>(out.data()) + 300, 700);
    memFree(ctx, r);
    EXPECT_EQ(out, expected);
    // An empty key gives no schedule: the result is null, so a caller has to test it before
    // encrypting.
    EXPECT_EQ(distRc4KeySchedule(ctx, nullptr, 0), nullptr);
}

// Two 16-byte blocks, so the tests without padding can use it whole.
const char* kPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";
const char* kIv = "000102030405060708090a0b0c0d0e0f";

TEST(Aes, Sp80038aCbcWithTheIvInFront) {
    Fixture f;
    VmContext* ctx = f.ctx();
    const struct {
        const char* key;
        const char* cipher;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
    };
    for (const auto& c : cases) {
        VmString* key = str(ctx, unhex(c.key));
        DistCipher cipher;
        ASSERT_EQ(distAesCipherInit(ctx, &cipher, key, DIST_AES_IV_FROM_INPUT | DIST_AES_NO_PADDING), 0);
        // The pieces cut across block borders. The first 20 bytes hold the IV and 4 bytes of text,
        // the next 3 still leave the block incomplete at 7, and the last 25 complete both blocks.
        // The IV is expected in the output as well, ahead of the ciphertext.
        EXPECT_EQ(hex(run(ctx, cipher, unhex(std::string(kIv) + kPlain), {20, 3, 25})), std::string(kIv) + c.cipher);
        distCipherFree(ctx, &cipher);
        // With padding: one more block, the IV still in front.
        ASSERT_EQ(distAesCipherInit(ctx, &cipher, key, DIST_AES_IV_FROM_INPUT), 0);
        const std::string padded = run(ctx, cipher, unhex(std::string(kIv) + kPlain), {48});
        // 16 bytes of IV, 32 of ciphertext and 16 of padding. Text that already ends on a block
        // border still gets a full padding block, so that the padding can be removed without
        // ambiguity.
        EXPECT_EQ(padded.size(), 64u);
        EXPECT_EQ(hex(padded.substr(0, 48)), std::string(kIv) + c.cipher);
        distCipherFree(ctx, &cipher);
        objRelease(ctx, vmVal(key));
    }
}

TEST(Aes, RandomIvLengthsAndTheEmptyStream) {
    Fixture f;
    VmContext* ctx = f.ctx();
    VmString* key = str(ctx, "0123456789abcdef");
    DistCipher cipher;
    ASSERT_EQ(distAesCipherInit(ctx, &cipher, key, 0), 0);
    // The length counts the IV and the padding: 0 bytes give 16 + 16, 16 bytes give 16 + 32, and
    // 17 bytes also give 16 + 32, because the padding fills up the second block.
    EXPECT_EQ(cipher.outputLength(ctx, cipher.state, 0), 32);
    EXPECT_EQ(cipher.outputLength(ctx, cipher.state, 16), 48);
    EXPECT_EQ(cipher.outputLength(ctx, cipher.state, 17), 48);
    // No encrypt call takes place here, so finish alone must deliver both the IV and the padding
    // block.
    const std::string empty = run(ctx, cipher, "", {});
    ASSERT_EQ(empty.size(), 32u);
    distCipherFree(ctx, &cipher);
    // The written IV and the key decrypt the padding block back to nothing.
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_DecryptInit_ex(x, EVP_aes_128_cbc(), nullptr, key->chars,
                                 reinterpret_cast<const uint8_t*>(empty.data())),
              1);
    uint8_t out[32];
    int n = 0, tail = 0;
    // With padding on, OpenSSL holds back the last block until the final call, which checks the
    // padding and strips it. For a block of nothing but padding both counts are 0.
    EXPECT_EQ(EVP_DecryptUpdate(x, out, &n, reinterpret_cast<const uint8_t*>(empty.data()) + 16, 16), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(x, out + n, &tail), 1);
    EXPECT_EQ(n + tail, 0);
    EVP_CIPHER_CTX_free(x);
    // An IV taken from input that never comes fails; a key of another size is refused.
    ASSERT_EQ(distAesCipherInit(ctx, &cipher, key, DIST_AES_IV_FROM_INPUT), 0);
    uint8_t buf[64];
    int64_t w = 0;
    // Only 8 of the 16 IV bytes are offered, and the error comes from this encrypt call itself,
    // not from finish.
    EXPECT_EQ(cipher.encrypt(ctx, cipher.state, buf, &w, 64, buf, 8), E_ioerror);
    distCipherFree(ctx, &cipher);
    VmString* bad = str(ctx, "short");
    // The 5-byte key is refused at init, and no distCipherFree follows the refusal.
    EXPECT_EQ(distAesCipherInit(ctx, &cipher, bad, 0), E_rangecheck);
    objRelease(ctx, vmVal(bad));
    objRelease(ctx, vmVal(key));
}

TEST(Aes, OneShotWithoutPadding) {
    const std::string key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const std::string plain = unhex(kPlain);
    uint8_t out[32];
    // The length goes in through n and is read back from it as the output size, so it is set again
    // before each call.
    int64_t n = 32;
    // The second argument picks the mode: 0 for ECB, 1 for CBC.
    ASSERT_EQ(distAes256NoPad(reinterpret_cast<const uint8_t*>(key.data()), 0,
                              reinterpret_cast<const uint8_t*>(plain.data()), out, &n),
              0);
    // SP 800-38A F.1.5, ECB-AES256.
    EXPECT_EQ(hex(out, size_t(n)), "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870");
    // CBC with a zero IV: the first block equals ECB, the second is chained.
    n = 32;
    ASSERT_EQ(distAes256NoPad(reinterpret_cast<const uint8_t*>(key.data()), 1,
                              reinterpret_cast<const uint8_t*>(plain.data()), out, &n),
              0);
    EXPECT_EQ(hex(out, 16), "f3eed1bdb5d2a03c064b5a7e3db181f8");
    EXPECT_NE(hex(out + 16, 16), "591ccb10d410ed26dc5ba74a31362870");
    // 17 is not a multiple of 16, and without padding there is nothing to fill the second block
    // with.
    n = 17;
    EXPECT_EQ(distAes256NoPad(reinterpret_cast<const uint8_t*>(key.data()), 1,
                              reinterpret_cast<const uint8_t*>(plain.data()), out, &n),
              E_invalidaccess);
}

TEST(Digests, Fips180Vectors) {
    const std::string abc = "abc";
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // The types 1 to 4 select SHA-1, SHA-256, SHA-384 and SHA-512, with digests of 20, 32, 48 and
    // 64 bytes. The 64-byte buffers below fit the longest.
    const struct {
        int type;
        const std::string* text;
        const char* digest;
    } cases[] = {
        {1, &abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {2, &abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {3, &abc, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {4, &abc,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80"
         "e2a9ac94fa54ca49f"},
        {1, &two, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {2, &two, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        uint8_t out[64];
        ASSERT_EQ(distDigestList(reinterpret_cast<const uint8_t*>(c.text->data()), c.text->size(), c.type, out), 0);
        // Half the length of the hex text is the digest size, so the unused tail of the buffer is
        // left out of the comparison.
        EXPECT_EQ(hex(out, std::strlen(c.digest) / 2), c.digest) << c.type;
        // The same in blocks.
        const uint8_t* blocks[] = {reinterpret_cast<const uint8_t*>(c.text->data()),
                                   reinterpret_cast<const uint8_t*>(c.text->data()) + 1, nullptr};
        // The list of blocks ends at its null pointer; lengths has no end mark of its own. "abc"
        // is hashed as "a" and "bc", which must give the same digest as the whole.
        const size_t lengths[] = {1, c.text->size() - 1};
        uint8_t again[64];
        ASSERT_EQ(distDigestBlocks(blocks, lengths, c.type, again), 0);
        EXPECT_EQ(hex(again, std::strlen(c.digest) / 2), c.digest);
    }
    uint8_t out[64];
    // 5 and 0 lie just outside the valid types on either side.
    EXPECT_EQ(distDigestList(reinterpret_cast<const uint8_t*>("x"), 1, 5, out), E_invalidaccess);
    EXPECT_EQ(distDigestList(reinterpret_cast<const uint8_t*>("x"), 1, 0, out), E_invalidaccess);
}

TEST(Random, BytesOfTheCountAsked) {
    Fixture f;
    VmString* a = distRandomBytes(f.ctx(), 32);
    VmString* b = distRandomBytes(f.ctx(), 32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->h.length, 32);
    // Two draws of 32 random bytes being equal is too unlikely to matter, so a match means the
    // generator repeats itself.
    EXPECT_NE(std::string(reinterpret_cast<char*>(a->chars), 32), std::string(reinterpret_cast<char*>(b->chars), 32));
    objRelease(f.ctx(), vmVal(a));
    objRelease(f.ctx(), vmVal(b));
    // A count of 0 is valid and gives an empty string, while a negative count gives null.
    VmString* none = distRandomBytes(f.ctx(), 0);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->h.length, 0);
    objRelease(f.ctx(), vmVal(none));
    EXPECT_EQ(distRandomBytes(f.ctx(), -1), nullptr);
}

// A key pair and a self-signed certificate made for the test.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Identity() {
        key = EVP_RSA_gen(2048);
        cert = X509_new();
        // PKCS#7 names a recipient by issuer and serial number, so the certificate needs both.
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        // Valid for one hour from its creation, ample for a test run.
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        // This points into the certificate, so the entry added next changes the subject in place.
        // The issuer is then set to the same name, as befits a self-signed certificate.
        X509_NAME* n = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("recipient"), -1, -1, 0);
        X509_set_issuer_name(cert, n);
        // Signing comes last because the signature covers the fields set above; a later change
        // would invalidate it.
        X509_sign(cert, key, EVP_sha256());
    }
    // The certificate keeps its own hold on the public key, so both objects are freed here. A copy
    // of an Identity would free them twice.
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // Given a null pointer, i2d_X509 allocates the buffer itself; the bytes are copied out before
    // it is freed.
    std::string der() const {
        unsigned char* p = nullptr;
        const int n = i2d_X509(cert, &p);
        std::string s(reinterpret_cast<char*>(p), size_t(n));
        OPENSSL_free(p);
        return s;
    }
};

// A file that cannot be opened reads as an empty string, which then shows up as a failed
// comparison in the caller.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Envelopes, OpenWithTheRecipientsKey) {
    Fixture f;
    VmContext* ctx = f.ctx();
    Identity id;
    ASSERT_TRUE(id.key && id.cert);
    // The process id keeps test processes running at the same time out of each other's files.
    const std::string dir = "/tmp/distenv-" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    FILE* k = std::fopen((dir + "/key.pem").c_str(), "w");
    // No cipher is given, so the key is written unencrypted and the openssl command below needs no
    // passphrase.
    PEM_write_PrivateKey(k, id.key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(k);
    FILE* c = std::fopen((dir + "/cert.pem").c_str(), "w");
    PEM_write_X509(c, id.cert);
    std::fclose(c);

    const std::string seed = "0123456789ABCDEFGHIJ";
    for (int bits : {128, 256}) {
        // [ [ [ cert ] -3904 ] ]: the permissions as an integer with the low bit clear.
        VmArray* certs = vmNewArray(ctx, 1, 0);
        // The new string is stored without a release of its own. The same goes for certs and
        // group: only recipients is released at the end of the round.
        certs->elems[0] = vmVal(str(ctx, id.der()));
        VmArray* group = vmNewArray(ctx, 2, 0);
        group->elems[0] = vmVal(certs);
        // As 32 bits, -3904 is fffff0c0. Setting the lowest bit gives fffff0c1, the four bytes
        // expected after the 20 of the seed.
        group->elems[1] = vmInt(-3904);
        VmArray* recipients = vmNewArray(ctx, 1, 0);
        recipients->elems[0] = vmVal(group);
        VmString* s = str(ctx, seed);
        const VmValue out = distSealSeedForRecipients(ctx, recipients, vmVal(s), bits);
        ASSERT_TRUE(vmIsType(out, VT_ARRAY)) << out;
        // One group of recipients gives one envelope.
        ASSERT_EQ(vmArr(out)->h.length, 1);
        // The envelope belongs to the array in out, so it is written to the file before out is
        // released.
        VmString* env = vmStr(objArrayGet(vmArr(out), 0));
        {
            std::ofstream o(dir + "/env.der", std::ios::binary);
            o.write(reinterpret_cast<const char*>(env->chars), env->h.length);
        }
        // Decrypting with the openssl program checks the envelope independently of the code that
        // sealed it. Its error output is kept in a file so that a failed assertion can show it.
        const std::string cmd = "openssl cms -decrypt -inform DER -binary -in " + dir + "/env.der -recip " + dir +
                                "/cert.pem -inkey " + dir + "/key.pem -out " + dir + "/seed.bin 2>" + dir + "/err.txt";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(dir + "/err.txt");
        // The seed, then -3904 most significant first with its lowest bit set.
        EXPECT_EQ(hex(slurp(dir + "/seed.bin")), hex(seed) + "fffff0c1") << bits;
        // This prints the structure of the envelope without decrypting it, which reveals the
        // content cipher: bits must select AES-128 or AES-256.
        const std::string info = "openssl cms -cmsout -print -inform DER -in " + dir + "/env.der > " + dir + "/info.txt";
        ASSERT_EQ(std::system(info.c_str()), 0);
        EXPECT_NE(slurp(dir + "/info.txt").find(bits == 256 ? "aes-256-cbc" : "aes-128-cbc"), std::string::npos);
        objRelease(ctx, out);
        // A 19-byte seed and malformed recipients are typecheck.
        VmString* shortSeed = str(ctx, seed.substr(0, 19));
        // The recipients are the ones just accepted, so the missing seed byte is the only
        // difference.
        EXPECT_EQ(distSealSeedForRecipients(ctx, recipients, vmVal(shortSeed), bits), VmValue(E_typecheck));
        objRelease(ctx, vmVal(shortSeed));
        objRelease(ctx, vmVal(s));
        objRelease(ctx, vmVal(recipients));
    }
    const VmValue seedValue = vmVal(str(ctx, seed));
    // In order: a group that is no array, a string that is no certificate, an empty certificate
    // list, an integer in place of a certificate, a name in place of the permissions, and a group
    // without permissions.
    const char* malformed[] = {"[ 1 ]", "[ [ [ (not a certificate) ] 4 ] ]", "[ [ [ ] 4 ] ]", "[ [ [ 1 ] 4 ] ]",
                               "[ [ [ (x) ] /four ] ]", "[ [ [ (x) ] ] ]"};
    for (const char* code : malformed) {
        const VmValue r = f.eval(code);
        // The function returns its errors through the same VmValue as its result, hence the cast
        // of the error code for the comparison.
        EXPECT_EQ(distSealSeedForRecipients(ctx, vmArr(r), seedValue, 128), VmValue(E_typecheck)) << code;
        objRelease(ctx, r);
    }
    objRelease(ctx, seedValue);
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
