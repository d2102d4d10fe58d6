// PDF strings, plain and encrypted inside an object.
#include <gtest/gtest.h>

#include "standins.h"

#include <openssl/evp.h>

#include <cstring>


using disttest::Fixture;

namespace {

std::string pdfString(Fixture& f, const std::string& bytes, int* error = nullptr) {
    const int e = distWriteString(f.ctx(), &f.content, f.content.file, reinterpret_cast<const uint8_t*>(bytes.data()),
                                  bytes.size());
    if (error) *error = e;
    const std::string text = f.take();
    return e ? "error" : text;
}

TEST(Strings, LiteralOrHexadecimal) {
    Fixture f;
    const struct {
        std::string bytes;
        const char* pdf;
    } cases[] = {
        {"a(b", "(a\\(b)"},
        {"a(b)c", "(a(b)c)"},
        {"a)b(c", "(a\\)b\\(c)"},
        {"\x80\xFF", "<80FF>"},
        {"\x01", "<01>"},
        {"\t", "(\\t)"},
        {"", "()"},
        {"back\\slash", "(back\\\\slash)"},
        {"\b\f\n\r", "(\\b\\f\\n\\r)"},
        // One octal escape among printable bytes stays literal.
        {"abc\x01", "(abc\\001)"},
        {std::string("a\0b", 3), "(a\\000b)"},
    };
    for (const auto& c : cases) EXPECT_EQ(pdfString(f, c.bytes), c.pdf) << c.bytes;
}

TEST(Strings, PdfaTwoLengthLimit) {
    Fixture f;
    f.modes.pdfa = 2;
    EXPECT_EQ(pdfString(f, std::string(32767, 'x')).size(), 32769u);
    int e = 0;
    EXPECT_EQ(pdfString(f, std::string(32768, 'x'), &e), "error");
    EXPECT_EQ(e, E_limitcheck);
    EXPECT_EQ(f.message(), "PDF/A: A PDF string would be too long");
    f.modes.pdfa = 1;
    EXPECT_EQ(pdfString(f, std::string(32768, 'x')).size(), 32770u);
}

// The bytes of a literal or hexadecimal string as written.
std::string unescape(const std::string& pdf) {
    std::string out;
    if (pdf.front() == '<') {
        for (size_t i = 1; i + 1 < pdf.size(); i += 2) out += char(std::stoi(pdf.substr(i, 2), nullptr, 16));
        return out;
    }
    for (size_t i = 1; i + 1 < pdf.size(); ++i) {
        if (pdf[i] != '\\') {
            out += pdf[i];
            continue;
        }
        const char c = pdf[++i];
        if (c >= '0' && c <= '7') {
            out += char(std::stoi(pdf.substr(i, 3), nullptr, 8));
            i += 2;
        } else {
            const char* from = "btnfr";
            const char* to = "\b\t\n\f\r";
            const char* at = std::strchr(from, c);
            out += at ? to[at - from] : c;
        }
    }
    return out;
}

TEST(Strings, EncryptedInsideAnObject) {
    const std::string plain = "Secret (text) \x01\xFE";
    for (int cipher : {1, 2}) {
        Fixture f;
        f.modes.cipher = cipher;
        VmContext* c = f.ctx();
        VmString* s = vmNewStringFrom(c, plain.data(), plain.size(), 0);
        // Object number -2: nothing is encrypted.
        EXPECT_EQ(disttest::writeValue(f, vmVal(s)), "(Secret (text) \\001\\376)");
        const std::string written = disttest::writeValue(f, vmVal(s), 5);
        objRelease(c, vmVal(s));
        const std::string bytes = unescape(written);
        const std::string& key = f.modes.key;
        std::string back;
        if (cipher == 1) {
            // RC4 written out plainly.
            uint8_t st[256];
            for (int k = 0; k < 256; ++k) st[k] = uint8_t(k);
            for (int k = 0, j = 0; k < 256; ++k) {
                j = (j + st[k] + uint8_t(key[k % key.size()])) & 255;
                std::swap(st[k], st[j]);
            }
            int i = 0, j = 0;
            for (char ch : bytes) {
                i = (i + 1) & 255;
                j = (j + st[i]) & 255;
                std::swap(st[i], st[j]);
                back += char(uint8_t(ch) ^ st[(st[i] + st[j]) & 255]);
            }
        } else {
            ASSERT_EQ(bytes.size(), 16u + 32u);
            EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
            ASSERT_EQ(EVP_DecryptInit_ex(x, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                                         reinterpret_cast<const uint8_t*>(bytes.data())),
                      1);
            std::string out(bytes.size(), '\0');
            int n = 0, tail = 0;
            ASSERT_EQ(EVP_DecryptUpdate(x, reinterpret_cast<uint8_t*>(out.data()), &n,
                                        reinterpret_cast<const uint8_t*>(bytes.data()) + 16, int(bytes.size() - 16)),
                      1);
            ASSERT_EQ(EVP_DecryptFinal_ex(x, reinterpret_cast<uint8_t*>(out.data()) + n, &tail), 1);
            EVP_CIPHER_CTX_free(x);
            back = out.substr(0, size_t(n + tail));
        }
        EXPECT_EQ(back, plain) << "cipher " << cipher;
    }
}

}  // namespace
