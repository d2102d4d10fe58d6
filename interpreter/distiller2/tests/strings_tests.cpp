// PDF strings, plain and encrypted inside an object.
#include <gtest/gtest.h>

#include "storefixture.h"

#include <openssl/evp.h>

#include <cstring>


using disttest::Fixture;

namespace {

// Writes one string with distWriteString and returns what reached the output. A nonzero result
// comes back as the text "error", with the code itself in *error when the caller passes a pointer.
std::string pdfString(Fixture& f, const std::string& bytes, int* error = nullptr) {
    const int e = distWriteString(f.ctx(), &f.content, f.content.file, reinterpret_cast<const uint8_t*>(bytes.data()),
                                  bytes.size());
    if (error) *error = e;
    // Drained before the error check, so that whatever a failed write left behind cannot show up
    // in the next call's text.
    const std::string text = f.take();
    return e ? "error" : text;
}

// In these cases the shorter spelling is expected and a tie goes to the literal: byte 01 alone is
// <01>, four characters against six, while a tab takes four either way and stays literal. Balanced
// parentheses stay bare.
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
    // 32767 bytes plus the two parentheses make 32769.
    EXPECT_EQ(pdfString(f, std::string(32767, 'x')).size(), 32769u);
    int e = 0;
    EXPECT_EQ(pdfString(f, std::string(32768, 'x'), &e), "error");
    EXPECT_EQ(e, E_limitcheck);
    EXPECT_EQ(f.message(), "PDF/A: A PDF string would be too long");
    // The same length passes in mode 1, so the limit belongs to mode 2 and not to the writer in
    // general.
    f.modes.pdfa = 1;
    EXPECT_EQ(pdfString(f, std::string(32768, 'x')).size(), 32770u);
}

// The bytes of a literal or hexadecimal string as written.
std::string unescape(const std::string& pdf) {
    std::string out;
    // Needs a non-empty string. Both loops stop short of the closing delimiter, and the
    // hexadecimal one expects an even number of digits.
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
            // Octal escapes must have exactly three digits: with \001 the index moves to the last
            // digit and the loop's own step passes it.
            i += 2;
        } else {
            const char* from = "btnfr";
            const char* to = "\b\t\n\f\r";
            const char* at = std::strchr(from, c);
            // Escaped parentheses and backslashes are not in the table and stand for themselves.
            out += at ? to[at - from] : c;
        }
    }
    return out;
}

// The bytes back from a string written encrypted with the fixture's key.
std::string decrypt(int cipher, const std::string& key, const std::string& bytes) {
    std::string back;
    if (cipher == 1) {
        // RC4 written out plainly.
        uint8_t st[256];
        for (int k = 0; k < 256; ++k) st[k] = uint8_t(k);
        for (int k = 0, j = 0; k < 256; ++k) {
            // The key is used as it is, with no per-object derivation, and must not be empty.
            j = (j + st[k] + uint8_t(key[size_t(k) % key.size()])) & 255;
            std::swap(st[k], st[j]);
        }
        int i = 0, j = 0;
        for (char ch : bytes) {
            i = (i + 1) & 255;
            j = (j + st[i]) & 255;
            std::swap(st[i], st[j]);
            back += char(uint8_t(ch) ^ st[(st[i] + st[j]) & 255]);
        }
        return back;
    }
    // The first 16 bytes are the initialization vector and padding adds at least one block, so
    // even an empty text takes 32 bytes and a 16-byte text 48.
    if (bytes.size() < 32 || bytes.size() % 16) return "<bad length " + std::to_string(bytes.size()) + ">";
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    std::string out(bytes.size(), '\0');
    int n = 0, tail = 0;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    const bool ok = EVP_DecryptInit_ex(x, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key.data()), b) == 1 &&
                    EVP_DecryptUpdate(x, reinterpret_cast<uint8_t*>(out.data()), &n, b + 16, int(bytes.size() - 16)) == 1 &&
                    EVP_DecryptFinal_ex(x, reinterpret_cast<uint8_t*>(out.data()) + n, &tail) == 1;
    EVP_CIPHER_CTX_free(x);
    // The final step checks the padding; n + tail is the length without it.
    return ok ? out.substr(0, size_t(n + tail)) : "<undecryptable>";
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
        objRelease(c, vmVal(s));
        // Every length around the block size, inside an object's dictionary.
        for (size_t n : {0, 1, 5, 15, 16, 17, 31, 32, 33, 100}) {
            std::string text;
            for (size_t k = 0; k < n; ++k) text += char('a' + k % 26);
            VmDict* d = vmNewDict(c, 1, 0);
            dictPut(c, d, nameFromCString(c, "T"), vmVal(vmNewStringFrom(c, text.data(), text.size(), 0)));
            const std::string written = disttest::writeValue(f, vmVal(d), 5);
            objRelease(c, vmVal(d));
            // An "error N" result stops here, before the slicing below relies on the length.
            ASSERT_EQ(written.substr(0, 4), "<</T") << written;
            // Six characters go: the four of "<</T" and the closing ">>". "<</T()>>" leaves "()".
            const std::string bytes = unescape(written.substr(4, written.size() - 6));
            EXPECT_EQ(decrypt(cipher, f.modes.key, bytes), text) << "cipher " << cipher << ", " << n << " bytes";
        }
    }
}

}  // namespace
