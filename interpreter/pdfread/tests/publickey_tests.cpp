// The public-key security handler over credentials and recipients made with
// libcrypto: every sub-filter with its ciphers, PKCS#12 data of every form
// (legacy ciphers included), the permissions and summary the devices get,
// the refusals, and repair with the credentials.
#include <gtest/gtest.h>

#include <cstring>

#include "pdftest.h"
#include "testbytes.h"
#include "testcrypto.h"

using KPL::test::Pkcs12Form;
using KPL::test::TestIdentity;
using pdftest::PdfBuilder;
using pdftest::PdfJob;

namespace {

// Made on first use and kept for the process, so the credentials and the envelopes of a test
// belong to the same key pair.
const TestIdentity& recipient() {
    static const TestIdentity identity("The recipient");
    return identity;
}
const TestIdentity& stranger() {
    static const TestIdentity identity("Someone else");
    return identity;
}

const char kPassword[] = "s3cr3t-Pa55";
// The top bit is set, so as a signed 32-bit number this is -3900; the tests compare it in that
// form.
constexpr uint32_t kPermissions = 0xFFFFF0C4;

// 20 seed bytes and the permissions, most significant byte first.
std::string seedWith(uint32_t permissions, char fill = 'S') {
    // With the default fill the seed runs from 'S' to 'f', and kPermissions adds the bytes FF F0
    // C4 after a first FF, 24 bytes in all. Another fill gives another seed and so another file
    // key, which lets a test tell which envelope was used.
    std::string s;
    for (int i = 0; i < 20; ++i) s += char(fill + i);
    for (int shift = 24; shift >= 0; shift -= 8) s += char(permissions >> shift);
    return s;
}

// Hexadecimal strings keep the binary envelopes intact inside the dictionary text. The order
// matters, since the file key is hashed over the recipients in the same order.
std::string recipientArray(const std::vector<std::string>& recipients) {
    std::string a = "[";
    for (const std::string& r : recipients) a += "<" + KPL::test::hexOf(r) + "> ";
    return a + "]";
}

// A sub-filter with its cipher: V, the crypt method for the builder, the key
// length in bytes.
struct Kind {
    // The crypt method is empty for s3 and s4, whose dictionaries have no /CF.
    const char* name;
    int subFilter;  // 3, 4 or 5 for adbe.pkcs7.s3 ...
    int v;
    const char* cfm;
    int keyBytes;
};
const Kind kS3{"s3, RC4 40-bit", 3, 1, "", 5};
const Kind kS4{"s4, RC4 128-bit", 4, 2, "", 16};
const Kind kS5Aes128{"s5, AESV2", 5, 4, "AESV2", 16};
const Kind kS5Aes256{"s5, AESV3", 5, 5, "AESV3", 32};

// The /Encrypt dictionary of a public-key file and its file key.
pdftest::Encryption publicKey(const Kind& k, const std::vector<std::string>& recipients, const std::string& seed,
                              bool encryptMetadata = true) {
    // The key material is the 20 seed bytes without the permissions, then the raw bytes of each
    // recipient in array order, then four FF bytes if the metadata stays plain. Any difference
    // from what the reader hashes gives another key, and the file's text would not come back.
    std::string all;
    for (const std::string& r : recipients) all += r;
    const std::string material = seed.substr(0, 20) + all + (encryptMetadata ? "" : "\xff\xff\xff\xff");
    pdftest::Encryption e;
    e.cfm = k.cfm;
    e.encryptMetadata = encryptMetadata;
    // V 5 uses all 32 bytes of SHA-256. The others cut the 20 bytes of SHA-1 down to the key
    // length, 5 bytes for s3 and 16 for s4 and AESV2.
    e.fileKey = (k.v == 5 ? KPL::test::sha256Of(material) : KPL::test::sha1Of(material)).substr(0, size_t(k.keyBytes));
    const std::string list = recipientArray(recipients);
    e.dict = "<< /Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s" + std::to_string(k.subFilter) + " /V " +
             std::to_string(k.v);
    // With s5 the recipients belong to the crypt filter, which both streams and strings name.
    if (k.subFilter == 5)
        e.dict += " /CF << /DefaultCryptFilter << /CFM /" + std::string(k.cfm) + " /Recipients " + list +
                  (encryptMetadata ? "" : " /EncryptMetadata false") +
                  " >> >> /StmF /DefaultCryptFilter /StrF /DefaultCryptFilter >>";
    else
        e.dict += (k.v == 2 ? " /Length 128" : "") + std::string(" /Recipients ") + list + " >>";
    return e;
}

// What the devices were told.
struct Told {
    int64_t permissions = 0;
    bool permissionsSent = false;
    uint32_t flags = 0;
    // The -1 stands for "not told", as 0 and 1 are both real answers.
    int32_t p = 0, v = 0, r = 0, bits = 0, encryptMetadata = -1;
    uint64_t filterName = 0;
};
// The answer hook is a plain function without a pointer of its own, so what it sees is gathered
// here. openWith resets it before each job and copies it out afterwards.
Told g_told;

// Answers 0 for every code, so it merely listens and the default handling of answerControl still
// runs.
int recordSecurity(PdfJob*, int code, void* block, size_t size) {
    if (code == 15 && block && size == sizeof(VmValue)) {
        g_told.permissions = vmIntOf(*static_cast<VmValue*>(block));
        g_told.permissionsSent = true;
    }
    if (code == 36 && block && size >= 32) {
        // The fields are copied out by offset: the filter name in bytes 0 to 7, then six 32-bit
        // values, the last at 28, which is why at least 32 bytes are required.
        const auto* b = static_cast<const uint8_t*>(block);
        std::memcpy(&g_told.filterName, b, 8);
        std::memcpy(&g_told.flags, b + 8, 4);
        std::memcpy(&g_told.p, b + 12, 4);
        std::memcpy(&g_told.v, b + 16, 4);
        std::memcpy(&g_told.r, b + 20, 4);
        std::memcpy(&g_told.bits, b + 24, 4);
        std::memcpy(&g_told.encryptMetadata, b + 28, 4);
    }
    return 0;
}

// Holds copies, so the results outlive the job they came from.
struct Opened {
    std::string error, text, data, metadata, controls, messages, errorInfo;
    Told told;
};

std::string streamText(VmContext* ctx, PdfFile* pf, int n) {
    // The reference is built on the stack for this one lookup and needs no release, unlike what it
    // resolves to.
    VmPdfRef r{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, n, 0};
    const VmValue st = pdfResolve(ctx, pf, vmVal(&r));
    // Failures come back as text, "(none)" for an object that is no stream or "error" with the
    // code for a failed read, so a comparison with the expected data shows what went wrong.
    std::string out = "(none)";
    if (pdfIsStream(st)) {
        const VmValue s = pdfReadStreamString(ctx, pf, st, 0, 0);
        out = vmIsType(s, VT_STRING) ? std::string(reinterpret_cast<char*>(vmStr(s)->chars), size_t(vmObj(s)->length))
                                     : "error " + std::to_string(int(s));
        // Error codes and other values off the heap have nothing to release. Heap values left
        // unreleased would be reported by the job's destructor.
        if (vmIsHeap(s)) objRelease(ctx, s);
    }
    if (vmIsHeap(st)) objRelease(ctx, st);
    return out;
}

const char kSecret[] = "a secret string of some length";
// 3007 bytes; the distinct ending shows that the stream was decrypted and inflated to its last
// byte.
const std::string kData = std::string(3000, 'z') + "the end";
const char kXml[] = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";

// The file's objects: a page, a string (20), a Flate stream (21) and an XML
// metadata stream (22); with object streams the catalog and pages go into one.
PdfBuilder fileOf(const pdftest::Encryption& enc, bool objectStreams = false) {
    PdfBuilder b;
    b.enc = enc;
    b.xrefStream = true;
    auto put = [&](int n, const std::string& body) {
        // Object 5 is then the object stream that holds objects 1 to 3. Objects 20 to 22 stay
        // outside it in either case.
        if (objectStreams) b.compressed(5, n, body);
        else b.object(n, body);
    };
    put(1, "<< /Type /Catalog /Pages 2 0 R >>");
    put(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    put(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>");
    // ENC( ) is notation for the builder, not PDF syntax.
    b.object(20, "<< /Text ENC(" + std::string(kSecret) + ") >>");
    b.stream(21, "/Filter /FlateDecode", pdftest::deflate(kData));
    b.stream(22, "/Type /Metadata /Subtype /XML", kXml);
    b.trailer = "/Root 1 0 R";
    return b;
}

// Opens the bytes with the credentials (none when empty) and the password.
Opened openWith(const std::string& bytes, const std::string& credentials, const std::string& password,
                const std::string& before = "") {
    // Has to come before the job runs, or a refused file would seem to have sent the values of the
    // case before it.
    g_told = Told{};
    PdfJob job;
    job.answer = recordSecurity;
    if (!credentials.empty()) job.putFile("%ram%identity.p12", credentials);
    job.pushBytes(bytes);
    std::string code = before;
    // The operands must lie in the order file, credentials, password, with the password on top.
    // Without credentials the password follows the file directly.
    if (!credentials.empty()) code += "(%ram%identity.p12) cvn ";
    // The password is pasted into a PostScript string, so it must not contain a backslash or an
    // unbalanced parenthesis.
    code += "(" + password + ") cvn PDFfile";
    job.run(code);
    Opened o;
    o.error = job.lastError();
    o.controls = job.controls;
    o.messages = job.messages() + job.job().messages;
    o.errorInfo = job.job().errorEntry("errorinfo");
    o.told = g_told;
    VmContext* ctx = job.ctx();
    // After an error the top of the stack need not be a file, or there may be nothing on it, so
    // the error is checked first. No page is run; the objects are read straight from the opened
    // file.
    if (o.error.empty() && pdfIsFile(vmArg(ctx, 0))) {
        PdfFile* pf = pdfFileOf(vmArg(ctx, 0));
        VmPdfRef r20{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, 20, 0};
        const VmValue d = pdfResolve(ctx, pf, vmVal(&r20));
        if (vmIsType(d, VT_DICT)) {
            const VmValue s = dictGet(ctx, vmDictOf(d), nameFromCString(ctx, "Text"));
            // Copied before the dictionary is released below. The string itself came from the
            // dictionary and is not released here.
            if (vmIsType(s, VT_STRING)) o.text.assign(reinterpret_cast<char*>(vmStr(s)->chars), size_t(vmObj(s)->length));
        }
        if (vmIsHeap(d)) objRelease(ctx, d);
        o.data = streamText(ctx, pf, 21);
        o.metadata = streamText(ctx, pf, 22);
    }
    // Drops the file left on the stack before the job is destroyed.
    job.job().clearStack();
    return o;
}

// Control 38 is 26 in hexadecimal. The spaces around both sides make it match as a whole code,
// also at either end of the list, and not inside "126".
bool toldNotOpened(const Opened& o) { return (" " + o.controls + " ").find(" 26 ") != std::string::npos; }

}  // namespace

TEST(PdfPublicKeySecurity, EverySubFilterOpensWithTheRecipientsCredentials) {
    // Both envelopes are part of the key material, but the seed comes from the second. The first
    // carries another seed and other permissions, so a reader that took its values would fail on
    // the text or on the permissions.
    const std::string credentials = recipient().pkcs12(kPassword);
    struct Case {
        Kind kind;
        bool encryptMetadata;
    } cases[] = {{kS3, true}, {kS4, true}, {kS5Aes128, true}, {kS5Aes256, true}, {kS5Aes256, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind.name) + (c.encryptMetadata ? "" : ", metadata plain"));
        // The first recipient is someone else's: the list is tried in order.
        const std::vector<std::string> recipients = {
            KPL::test::envelopedFor({&stranger()}, seedWith(0xFFFFFFFC, 'x')),
            KPL::test::envelopedFor({&recipient(), &stranger()}, seedWith(kPermissions))};
        const Opened o = openWith(fileOf(publicKey(c.kind, recipients, seedWith(kPermissions), c.encryptMetadata)).build(),
                                  credentials, kPassword);
        // Ends the test at the first file that does not open, as the checks below would then
        // compare empty results.
        ASSERT_EQ(o.error, "") << o.messages;
        EXPECT_EQ(o.text, kSecret);
        EXPECT_EQ(o.data, kData);
        EXPECT_EQ(o.metadata, kXml);
        // The recipient's permissions, and the summary of a public-key handler.
        EXPECT_TRUE(o.told.permissionsSent);
        // The seed holds the permissions as four unsigned bytes while the reader reports a signed
        // number, so -3900 is expected here and in the summary.
        EXPECT_EQ(o.told.permissions, int32_t(kPermissions));
        EXPECT_EQ(o.told.flags & 1u, 1u);
        EXPECT_NE(o.told.filterName, 0u);
        EXPECT_EQ(o.told.p, int32_t(kPermissions));
        EXPECT_EQ(o.told.v, c.kind.v);
        // Revision 2 goes with s3 and 3 with the others, also for the AES kinds.
        EXPECT_EQ(o.told.r, c.kind.subFilter == 3 ? 2 : 3);
        // The summary counts bits: 5 bytes are reported as 40 and 32 as 256.
        EXPECT_EQ(o.told.bits, c.kind.keyBytes * 8);
        EXPECT_EQ(o.told.encryptMetadata, c.encryptMetadata ? 1 : 0);
        EXPECT_FALSE(toldNotOpened(o)) << o.controls;
    }
}

// Key bags and shrouded keys, data and encrypted safes, and the ciphers that
// only the legacy provider has (RC2 for the certificate's safe and for a
// recipient's content).
TEST(PdfPublicKeySecurity, CredentialsOfEveryFormOpenRecipientsOfEveryCipher) {
    // Each case pairs one form of the credentials with one cipher of the envelope. The file itself
    // is s4 throughout, so a failure points to the credentials or the recipient and not to the
    // file's cipher.
    struct Case {
        const char* name;
        Pkcs12Form form;
        const char* cipher;
    } cases[] = {
        {"AES safes, AES-256 recipient", Pkcs12Form::Aes, "AES-256-CBC"},
        {"triple DES key, RC2 certificate, RC2 recipient", Pkcs12Form::Legacy, "RC2-40-CBC"},
        {"plain key bag, triple DES recipient", Pkcs12Form::PlainKey, "DES-EDE3-CBC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> recipients = {
            KPL::test::envelopedFor({&recipient()}, seedWith(kPermissions), c.cipher)};
        const Opened o = openWith(fileOf(publicKey(kS4, recipients, seedWith(kPermissions))).build(),
                                  recipient().pkcs12(kPassword, c.form), kPassword);
        EXPECT_EQ(o.error, "") << o.messages;
        EXPECT_EQ(o.text, kSecret);
        EXPECT_EQ(o.data, kData);
    }
}

TEST(PdfPublicKeySecurity, CredentialsThatDoNotOpenAndMalformedRecipientsAreRefused) {
    const std::string credentials = recipient().pkcs12(kPassword);
    const std::vector<std::string> ours = {KPL::test::envelopedFor({&recipient()}, seedWith(kPermissions))};
    const std::string list = recipientArray(ours);
    // The key is a filler: the builder needs one to encrypt with, but these files are expected to
    // be refused before any object is read.
    auto withDict = [](const std::string& dict) {
        pdftest::Encryption e;
        e.dict = dict;
        e.fileKey = std::string(16, 'k');
        return e;
    };
    // Control 38 is expected where the dictionary is well formed but no recipient could be opened,
    // for want of credentials, a wrong password or an envelope that does not parse. The other
    // cases expect an error without it. The 23 bytes come from dropping the first of the 24, so
    // that envelope opens and its content is then refused.
    struct Case {
        const char* name;
        pdftest::Encryption enc;
        std::string credentials, password;
        const char* error;
        bool notOpened;  // control 38 was sent
    } cases[] = {
        {"wrong PKCS#12 password", publicKey(kS4, ours, seedWith(kPermissions)), credentials, "not-the-password",
         "/invalidaccess", true},
        {"credentials of no recipient", publicKey(kS4, ours, seedWith(kPermissions)), stranger().pkcs12(kPassword),
         kPassword, "/invalidaccess", true},
        {"no credentials", publicKey(kS5Aes256, ours, seedWith(kPermissions)), "", kPassword, "/invalidaccess", true},
        {"credentials that are no PKCS#12 data", publicKey(kS4, ours, seedWith(kPermissions)), "not a PKCS#12 file",
         kPassword, "/invalidaccess", true},
        {"a recipient that is no enveloped data",
         withDict("<< /Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s4 /V 2 /Length 128 /Recipients [<3082000130>] >>"),
         credentials, kPassword, "/invalidaccess", true},
        {"seed data of 23 bytes",
         withDict("<< /Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s4 /V 2 /Length 128 /Recipients " +
                  recipientArray({KPL::test::envelopedFor({&recipient()}, seedWith(kPermissions).substr(1))}) + " >>"),
         credentials, kPassword, "/rangecheck", false},
        {"/Recipients an integer",
         withDict("<< /Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s4 /V 2 /Length 128 /Recipients 7 >>"), credentials,
         kPassword, "/typecheck", false},
        {"a recipient that is no string",
         withDict("<< /Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s3 /V 1 /Recipients [7] >>"), credentials, kPassword,
         "/typecheck", false},
        {"no /Recipients", withDict("<< /Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s4 /V 2 /Length 128 >>"),
         credentials, kPassword, "/invalidaccess", false},
        {"a crypt filter without /Recipients",
         withDict("<< /Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s5 /V 4 /CF << /F << /CFM /AESV2 >> >> /StmF /F "
                  "/StrF /F >>"),
         credentials, kPassword, "/invalidaccess", false},
        {"an unknown sub-filter",
         withDict("<< /Filter /Adobe.PubSec /SubFilter /adbe.x509.rsa_sha1 /V 2 /Recipients " + list + " >>"),
         credentials, kPassword, "/invalidaccess", false},
        {"crypt filters under V 2",
         withDict("<< /Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s5 /V 2 /CF << /F << /CFM /V2 /Recipients " + list +
                  " >> >> /StmF /F /StrF /F >>"),
         credentials, kPassword, "/typecheck", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Opened o = openWith(fileOf(c.enc).build(), c.credentials, c.password);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(toldNotOpened(o), c.notOpened) << o.controls;
        // A refused file must not have sent its permissions to the device.
        EXPECT_FALSE(o.told.permissionsSent);
        // Neither password appears anywhere the failure is told.
        for (const std::string& secret : {std::string(kPassword), c.password}) {
            // The two secrets differ in the first case alone, where the wrong password must stay
            // out of the messages as well.
            EXPECT_EQ(o.messages.find(secret), std::string::npos) << o.messages;
            EXPECT_EQ(o.errorInfo.find(secret), std::string::npos) << o.errorInfo;
        }
    }
}

TEST(PdfPublicKeySecurity, ADamagedFileWithObjectStreamsRepairsWithTheCredentials) {
    const std::vector<std::string> ours = {KPL::test::envelopedFor({&recipient()}, seedWith(kPermissions))};
    // One RC4 and one AES kind, so repair is tried with both ciphers.
    for (const Kind& k : {kS4, kS5Aes128}) {
        SCOPED_TRACE(k.name);
        std::string bytes = fileOf(publicKey(k, ours, seedWith(kPermissions)), true).build();
        // Cutting at the last startxref and pointing it to offset 0, where no cross-reference
        // stream begins, leaves the objects whole but makes the reader search for them.
        const size_t at = bytes.rfind("startxref");
        bytes = bytes.substr(0, at) + "startxref\n0\n%%EOF\n";
        // The trailing space separates this from the PostScript that openWith appends to it.
        const char* repairOn = "<< /RepairBrokenPDF true >> setuserparams ";
        const Opened o = openWith(bytes, recipient().pkcs12(kPassword), kPassword, repairOn);
        EXPECT_EQ(o.error, "") << o.messages;
        EXPECT_EQ(o.text, kSecret);
        EXPECT_EQ(o.data, kData);
        // The object streams cannot be read without them.
        const Opened without = openWith(bytes, "", kPassword, repairOn);
        EXPECT_EQ(without.error, "/invalidaccess");
        EXPECT_TRUE(toldNotOpened(without)) << without.controls;
    }
}
