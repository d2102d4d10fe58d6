// The standard security handler: RC4 (revisions 2 and 3), AES-128 (revision 4)
// and AES-256 (revision 6), with user, owner and wrong passwords; strings and
// streams read decrypted.
#include <gtest/gtest.h>

#include <cstring>

#include "pdftest.h"

using pdftest::PdfBuilder;
using pdftest::PdfJob;

namespace {

// What one open of the test document gave. The fields after the error stay empty when the open
// fails, except controls, which is filled either way so that a refused password can be checked by
// what reached the device.
struct Opened {
    std::string error;
    std::string text;    // object 20's string
    std::string data;    // object 21's stream data, decoded
    std::string metadata;  // object 22's: an XML metadata stream
    std::string notXml;    // object 23's: a metadata stream of another subtype
    std::string controls;
};

// The decoded data of a stream object (or the error's code).
std::string streamData(VmContext* ctx, PdfFile* pf, int n) {
    // The reference is built in this frame and is never released; what pdfResolve returns for it
    // is released at the end of the function.
    VmPdfRef r{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, n, 0};
    const VmValue st = pdfResolve(ctx, pf, vmVal(&r));
    std::string out;
    // An object that resolves to something other than a stream gives an empty string, the same
    // result as a stream without data.
    if (pdfIsStream(st)) {
        const VmValue s = pdfReadStreamString(ctx, pf, st, 0, 0);
        // The read returns either a string or an error code in the value itself, so the type must
        // be tested before the characters are touched. A code is written out as "error " and its
        // number, which a test can compare with E_ioerror.
        if (vmIsType(s, VT_STRING)) {
            // Copied by length, not up to a zero byte, since decoded data may hold any byte. The
            // copy has to be made before the string is released.
            out.assign(reinterpret_cast<char*>(vmStr(s)->chars), size_t(vmObj(s)->length));
            objRelease(ctx, s);
        } else {
            out = "error " + std::to_string(int(s));
        }
    }
    // Only heap values carry a reference to give back; an error code or a plain number must not
    // reach objRelease.
    if (vmIsHeap(st)) objRelease(ctx, st);
    return out;
}

// Builds a one-page file encrypted as enc says, opens it through PDFfile and reads the probe
// objects 20 to 23 back while the file is still on the operand stack. The expected texts are
// repeated in the tests, so a change to an object here needs the same change there.
Opened openWith(const pdftest::Encryption& enc, const std::string& password, bool xrefStream = false) {
    PdfBuilder b;
    b.enc = enc;
    b.xrefStream = xrefStream;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>");
    // ENC( ) marks the string for the builder to encrypt; the tests expect the text between the
    // parentheses back.
    b.object(20, "<< /Text ENC(a secret string of some length) >>");
    // 3007 bytes before compression. Decryption has to come before inflating, or the filter gets
    // noise, and the distinct ending shows that the data was read to its last byte.
    b.stream(21, "/Filter /FlateDecode", pdftest::deflate(std::string(3000, 'z') + "the end"));
    // Objects 22 and 23 differ in /Subtype, which decides whether an unencrypted-metadata file
    // leaves the stream as written.
    b.stream(22, "/Type /Metadata /Subtype /XML", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
    b.stream(23, "/Type /Metadata /Subtype /Text", "not XML");
    b.trailer = "/Root 1 0 R";
    PdfJob job;
    job.pushBytes(b.build());
    Opened o;
    // An empty password means no operand at all rather than an empty name. Any other is pasted
    // into a PostScript string, so a password with a backslash or an unbalanced parenthesis would
    // need escaping first.
    std::string code = password.empty() ? "PDFfile" : "(" + password + ") cvn PDFfile";
    job.run(code);
    o.error = job.lastError();
    o.controls = job.controls;
    VmContext* ctx = job.ctx();
    // The operand stack holds the file open: pf is good only until clearStack below, so all
    // reading happens before it.
    if (o.error.empty() && pdfIsFile(vmArg(ctx, 0))) {
        PdfFile* pf = pdfFileOf(vmArg(ctx, 0));
        VmPdfRef r20{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, 20, 0};
        const VmValue d = pdfResolve(ctx, pf, vmVal(&r20));
        if (vmIsType(d, VT_DICT)) {
            // The string belongs to the dictionary and is not released on its own; it is copied
            // out before the dictionary is given back.
            const VmValue s = dictGet(ctx, vmDictOf(d), nameFromCString(ctx, "Text"));
            if (vmIsType(s, VT_STRING)) o.text.assign(reinterpret_cast<char*>(vmStr(s)->chars), size_t(vmObj(s)->length));
        }
        if (vmIsHeap(d)) objRelease(ctx, d);
        o.data = streamData(ctx, pf, 21);
        o.metadata = streamData(ctx, pf, 22);
        o.notXml = streamData(ctx, pf, 23);
    }
    job.job().clearStack();
    return o;
}

// User and owner passwords differ, so a test can tell which check let it in. /P and the metadata
// flag keep the builder's defaults, and a test that needs others sets them on the result. An empty
// cfm goes with V 1 and 2, which have no crypt filters.
pdftest::Encryption make(int v, int r, int bits, const char* cfm) {
    pdftest::Encryption e;
    e.v = v;
    e.r = r;
    e.keyBits = bits;
    e.cfm = cfm;
    e.user = "user";
    e.owner = "owner";
    return e;
}

}  // namespace

TEST(PdfSecurity, EveryRevisionOpensWithItsPasswordsAndDecrypts) {
    const std::string expectData = std::string(3000, 'z') + "the end";
    struct Case {
        const char* name;
        pdftest::Encryption enc;
    } cases[] = {
        {"RC4 40-bit, revision 2", make(1, 2, 40, "")},
        // Revision 2 under V 2: the file key takes /Length, the owner's key 5 bytes.
        {"RC4 128-bit, revision 2", make(2, 2, 128, "")},
        {"RC4 128-bit, revision 3", make(2, 3, 128, "")},
        {"AES-128, revision 4", make(4, 4, 128, "AESV2")},
        {"RC4 crypt filter, revision 4", make(4, 4, 128, "V2")},
        {"AES-256, revision 6", make(5, 6, 256, "AESV3")},
    };
    for (const Case& c : cases) {
        for (const char* pw : {"user", "owner"}) {
            SCOPED_TRACE(std::string(c.name) + " with " + pw);
            // V 4 and 5 are read through a cross-reference stream, V 1 and 2 through a classic
            // table. The wrong password below is tried with a classic table in each case.
            const Opened o = openWith(c.enc, pw, c.enc.v >= 4);
            EXPECT_EQ(o.error, "");
            EXPECT_EQ(o.text, "a secret string of some length");
            // The control log is in hexadecimal: f is control 15, the permissions, and 24 is
            // control 36.
            EXPECT_EQ(o.data, expectData);
            // Permissions and the summary reach the device chain.
            EXPECT_NE(o.controls.find("f 24"), std::string::npos) << o.controls;
        }
        SCOPED_TRACE(c.name);
        const Opened wrong = openWith(c.enc, "wrong");
        EXPECT_EQ(wrong.error, "/invalidaccess");
        EXPECT_NE(wrong.controls.find("26"), std::string::npos) << wrong.controls;
    }
}

// Revision 6's hash ends once the last byte of a round's data is at most the
// rounds done less 32: with the builder's salts these passwords end exactly
// there (the validation hash for the first, the key hash for the second).
TEST(PdfSecurity, Revision6HashesEndingOnTheirBoundOpen) {
    // For example, after 70 rounds a last byte of 38 ends the hash and 39 does not. Code that
    // tested for less than the bound would run one round more and get another hash, so the open
    // would fail. Other salts in the builder would need other passwords.
    for (const char* password : {"user40", "user17"}) {
        SCOPED_TRACE(password);
        pdftest::Encryption e = make(5, 6, 256, "AESV3");
        e.user = password;
        const Opened o = openWith(e, password, true);
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.text, "a secret string of some length");
    }
}

TEST(PdfSecurity, AnEmptyUserPasswordOpensWithoutOne) {
    pdftest::Encryption e = make(4, 4, 128, "AESV2");
    e.user = "";
    // The empty string makes openWith call PDFfile without a password operand; the owner password
    // is still set in the file.
    const Opened o = openWith(e, "");
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.text, "a secret string of some length");
}

TEST(PdfSecurity, MetadataLeftPlainChangesTheKey) {
    pdftest::Encryption e = make(4, 4, 128, "AESV2");
    // The flag is part of what the file key is hashed from. A reader that left it out would get
    // another key and refuse the right password, so opening at all is already the proof.
    e.encryptMetadata = false;
    const Opened o = openWith(e, "user");
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.text, "a secret string of some length");
    // Revision 3 with crypt filters hashes the marker in as well.
    pdftest::Encryption r3 = make(4, 3, 128, "V2");
    r3.encryptMetadata = false;
    // Up to revision 4 the owner password only recovers the user password from /O, and the key is
    // then made from that one, so both ways depend on the marker.
    for (const char* pw : {"user", "owner"}) {
        SCOPED_TRACE(pw);
        const Opened o3 = openWith(r3, pw);
        EXPECT_EQ(o3.error, "");
        EXPECT_EQ(o3.text, "a secret string of some length");
    }
}

// AES data are an initialisation vector and whole blocks: the vector alone
// is empty data, less than a vector is no data at all.
TEST(PdfSecurity, AesStreamsOfTheVectorAloneOrLess) {
    for (const char* cfm : {"AESV2", "AESV3"}) {
        SCOPED_TRACE(cfm);
        PdfBuilder b;
        // Compared as std::string, because two char pointers would compare addresses.
        b.enc = std::string(cfm) == "AESV2" ? make(4, 4, 128, cfm) : make(5, 6, 256, cfm);
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Count 0 /Kids [] >>");
        // Written as they stand: the builder encrypts only its own streams.
        b.object(30, "<< /Length 16 >>\nstream\n0123456789abcdef\nendstream");
        // Ten bytes, six short of the 16 that an initialisation vector takes.
        b.object(31, "<< /Length 10 >>\nstream\n0123456789\nendstream");
        b.trailer = "/Root 1 0 R";
        PdfJob job;
        job.pushBytes(b.build());
        job.run("(user) cvn PDFfile");
        // Must hold before the next line, which takes the top operand for a file without testing
        // it.
        ASSERT_EQ(job.lastError(), "");
        PdfFile* pf = pdfFileOf(vmArg(job.ctx(), 0));
        EXPECT_EQ(streamData(job.ctx(), pf, 30), "");
        // The hook's invalidaccess is a read error of the data.
        EXPECT_EQ(streamData(job.ctx(), pf, 31), "error " + std::to_string(E_ioerror));
        job.job().clearStack();
    }
}

// Control 15 carries the effective permissions: /P for the user, -1 for the
// owner; control 36's flags say an owner opened it.
TEST(PdfSecurity, TheOwnerGetsEveryPermission) {
    // The starting values match no expected result (-1 or -3900, 2 or 0), so a control that never
    // arrives fails the test.
    struct Seen {
        int64_t permissions = 0;
        uint32_t flags = 99;
    };
    // Static, so that the callback can write to it without capturing anything. It therefore
    // outlives each pass and is reset before the next open.
    static Seen seen;
    for (const char* pw : {"user", "owner"}) {
        SCOPED_TRACE(pw);
        PdfBuilder b;
        b.enc = make(2, 3, 128, "");
        b.enc.p = -3900;
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Count 0 /Kids [] >>");
        b.trailer = "/Root 1 0 R";
        PdfJob job;
        seen = Seen{};
        // Both blocks are checked for their size before they are read. The flags are four bytes at
        // offset 8 of control 36's block, copied with memcpy so that no alignment is assumed.
        job.answer = [](PdfJob*, int code, void* block, size_t size) {
            if (code == 0x0f && size == sizeof(VmValue)) seen.permissions = vmIntValue(*static_cast<VmValue*>(block));
            if (code == 0x24 && size == 32) std::memcpy(&seen.flags, static_cast<uint8_t*>(block) + 8, 4);
            return 0;
        };
        job.pushBytes(b.build());
        job.run(std::string("(") + pw + ") cvn PDFfile");
        EXPECT_EQ(job.lastError(), "");
        const bool owner = std::string(pw) == "owner";
        EXPECT_EQ(seen.permissions, owner ? -1 : -3900);
        EXPECT_EQ(seen.flags, owner ? 2u : 0u);
        job.job().clearStack();
    }
}

// Revision 6: the owner check reads /O, /U and /OE; /UE only the user check.
TEST(PdfSecurity, TheOwnerOpensWithoutUE) {
    PdfBuilder b;
    b.enc = make(5, 6, 256, "AESV3");
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 0 /Kids [] >>");
    b.trailer = "/Root 1 0 R";
    std::string bytes = b.build();
    const size_t ue = bytes.find("/UE <");
    ASSERT_NE(ue, std::string::npos);
    // The new key is as long as the old one, so every offset in the cross-reference table stays
    // right and only the lookup of /UE fails.
    bytes.replace(ue, 3, "/XE");
    for (const auto& [pw, error] : {std::pair<const char*, const char*>{"owner", ""}, {"user", "/typecheck"}}) {
        SCOPED_TRACE(pw);
        PdfJob job;
        job.pushBytes(bytes);
        job.run(std::string("(") + pw + ") cvn PDFfile");
        EXPECT_EQ(job.lastError(), error);
        job.job().clearStack();
    }
}

// Revision 5 and 6: /Perms must decrypt to "adb" and /P after the password checks.
TEST(PdfSecurity, AWrongPermsStringIsRefused) {
    PdfBuilder b;
    b.enc = make(5, 6, 256, "AESV3");
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 0 /Kids [] >>");
    b.trailer = "/Root 1 0 R";
    const std::string sound = b.build();
    const size_t at = sound.find("/Perms <") + 8;
    // If the key is missing, find gives npos and adding 8 wraps round; the same sum on the
    // right-hand side catches that.
    ASSERT_NE(at, std::string::npos + 8);
    // Each damaged file keeps the length of the sound one. The changed digit is always a different
    // one: 0 becomes 1, anything else 0. The short string is "00>" and 30 blanks, 33 characters,
    // which replace 32 digits and their closing bracket.
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"sound", sound, ""},
        {"a changed byte", sound.substr(0, at) + (sound[at] == '0' ? "1" : "0") + sound.substr(at + 1), "/invalidaccess"},
        {"too short", sound.substr(0, at) + "00>" + std::string(30, ' ') + sound.substr(sound.find('>', at) + 1), "/typecheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With equal lengths the table's offsets still hold, so an error comes from /Perms and not
        // from a misplaced object.
        ASSERT_EQ(c.bytes.size(), sound.size());
        PdfJob job;
        job.pushBytes(c.bytes);
        job.run("(user) cvn PDFfile");
        EXPECT_EQ(job.lastError(), c.error);
        job.job().clearStack();
    }
}

// /EncryptMetadata false: XML metadata streams are read as written, every
// other stream (a metadata stream of another subtype too) decrypted.
TEST(PdfSecurity, MetadataLeftPlainIsReadAsWritten) {
    struct Case {
        const char* name;
        pdftest::Encryption enc;
    } cases[] = {
        {"RC4 crypt filter", make(4, 4, 128, "V2")},
        {"AES-128", make(4, 4, 128, "AESV2")},
        {"AES-256", make(5, 6, 256, "AESV3")},
    };
    for (Case& c : cases) {
        // The expected text is the same both times, reached in two ways: with false the XML stream
        // must be passed through untouched, with true it must be decrypted.
        for (bool encryptMetadata : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (encryptMetadata ? ", metadata encrypted" : ", metadata plain"));
            c.enc.encryptMetadata = encryptMetadata;
            const Opened o = openWith(c.enc, "user", true);
            EXPECT_EQ(o.error, "");
            EXPECT_EQ(o.data, std::string(3000, 'z') + "the end");
            EXPECT_EQ(o.metadata, "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
            EXPECT_EQ(o.notXml, "not XML");
        }
    }
}

TEST(PdfSecurity, MalformedEncryptionIsRefused) {
    // Nearly every row also has an /O and /U of one byte, which alone give typecheck. Rows that
    // expect rangecheck or invalidaccess therefore also fix the order: their check has to come
    // before the length of /O is looked at. A key length of 44, for instance, is refused as no
    // multiple of 8.
    struct Case {
        const char* name;
        const char* encrypt;
        const char* error;
    } cases[] = {
        {"V 3", "<< /Filter /Standard /V 3 /R 3 /O <00> /U <00> /P -4 >>", "/invalidaccess"},
        {"V 6", "<< /Filter /Standard /V 6 /R 6 /O <00> /U <00> /P -4 >>", "/invalidaccess"},
        {"no /Filter", "<< /V 1 /R 2 /O <00> /U <00> /P -4 >>", "/invalidaccess"},
        {"short /O", "<< /Filter /Standard /V 1 /R 2 /O <00> /U <00> /P -4 >>", "/typecheck"},
        {"odd key length", "<< /Filter /Standard /V 2 /R 3 /Length 44 /O <00> /U <00> /P -4 >>", "/rangecheck"},
        {"unknown crypt method",
         "<< /Filter /Standard /V 4 /R 4 /CF << /A << /CFM /Magic >> >> /StmF /A /StrF /A /O <00> /U <00> /P -4 >>",
         "/invalidaccess"},
        {"public-key handler", "<< /Filter /Adobe.PubSec /V 1 /R 2 >>", "/invalidaccess"},
        {"an unknown /SubFilter", "<< /Filter /Standard /SubFilter /Other /V 1 /R 2 /O <00> /U <00> /P -4 >>",
         "/invalidaccess"},
        {"a /SubFilter not a name", "<< /Filter /Standard /SubFilter 5 /V 1 /R 2 /O <00> /U <00> /P -4 >>",
         "/invalidaccess"},
        {"/CF absent", "<< /Filter /Standard /V 4 /R 4 /O <00> /U <00> /P -4 >>", "/invalidaccess"},
        {"/CF not a dictionary", "<< /Filter /Standard /V 4 /R 4 /CF 5 /O <00> /U <00> /P -4 >>", "/typecheck"},
        {"/CF empty", "<< /Filter /Standard /V 4 /R 4 /CF << >> /O <00> /U <00> /P -4 >>", "/rangecheck"},
        {"a crypt filter not a dictionary", "<< /Filter /Standard /V 4 /R 4 /CF << /A 5 >> /O <00> /U <00> /P -4 >>",
         "/typecheck"},
        {"/StmF of no filter",
         "<< /Filter /Standard /V 4 /R 4 /CF << /A << /CFM /V2 >> >> /StmF /B /O <00> /U <00> /P -4 >>", "/invalidaccess"},
        {"/StrF not a name",
         "<< /Filter /Standard /V 4 /R 4 /CF << /A << /CFM /V2 >> >> /StrF 5 /O <00> /U <00> /P -4 >>", "/typecheck"},
        {"/V not an integer", "<< /Filter /Standard /V /One /R 2 /O <00> /U <00> /P -4 >>", "/typecheck"},
        {"/R absent", "<< /Filter /Standard /V 1 /O <00> /U <00> /P -4 >>", "/typecheck"},
        {"/Length not an integer", "<< /Filter /Standard /V 2 /R 3 /Length /L /O <00> /U <00> /P -4 >>", "/typecheck"},
        {"V 5 /Length not 256", "<< /Filter /Standard /V 5 /R 6 /Length 128 /O <00> /U <00> /P -4 >>", "/rangecheck"},
        {"/P absent", "<< /Filter /Standard /V 1 /R 2 /O <00> /U <00> >>", "/invalidaccess"},
        {"/P not an integer", "<< /Filter /Standard /V 1 /R 2 /O <00> /U <00> /P (p) >>", "/typecheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfBuilder b;
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Count 0 /Kids [] >>");
        b.object(9, c.encrypt);
        // The builder's own encryption stays off; the trailer names object 9 directly, so the
        // dictionary reaches the reader exactly as the row has it.
        b.trailer = "/Root 1 0 R /Encrypt 9 0 R";
        PdfJob job;
        job.pushBytes(b.build());
        job.run("(pw) cvn PDFfile");
        EXPECT_EQ(job.lastError(), c.error);
    }
    // Without /ID the file cannot be decrypted.
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 0 /Kids [] >>");
    b.object(9, "<< /Filter /Standard /V 1 /R 2 /O <00> /U <00> /P -4 >>");
    b.trailer = "/Root 1 0 R /Encrypt 9 0 R";
    std::string bytes = b.build();
    const size_t id = bytes.find("/ID [");
    // Renamed at equal length to keep the offsets. The dictionary is that of the "short /O" row,
    // so invalidaccess instead of typecheck shows that the missing /ID is noticed first.
    bytes.replace(id, 3, "/XX");
    PdfJob job;
    job.pushBytes(bytes);
    job.run("PDFfile");
    EXPECT_EQ(job.lastError(), "/invalidaccess");
}

TEST(PdfSecurity, ThePasswordAppearsInNoMessage) {
    PdfJob job;
    job.pushBytes("%PDF-1.4\nnot really\n");
    job.run("(sesame-4711) cvn PDFfile");
    // Only the start of the password is searched for, so a message that held just part of it would
    // be found too.
    EXPECT_EQ(job.messages().find("sesame"), std::string::npos) << job.messages();
    EXPECT_EQ(job.job().messages.find("sesame"), std::string::npos);
}

namespace {
int gClosed = 0;
// The hook that was installed before the test; countClose passes each call on to it, so the file's
// own clean-up still happens. Null when there was none.
void (*gClose)(VmContext*, void*) = nullptr;
void countClose(VmContext* ctx, void* area) {
    ++gClosed;
    if (gClose) gClose(ctx, area);
}
}  // namespace

TEST(PdfSecurity, TheHostHearsOfEveryFileThatIsDestroyed) {
    struct Case {
        const char* name;
        bool encrypted;
    };
    for (const Case& c : {Case{"plain", false}, Case{"encrypted", true}}) {
        PdfBuilder b;
        if (c.encrypted) b.enc = make(4, 4, 128, "AESV2");
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
        b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>");
        b.trailer = "/Root 1 0 R";
        PdfJob job;
        VmConfig* cfg = job.ctx()->g->config;
        // Saved before it is replaced: taken afterwards, it would be countClose itself, which
        // would then call itself without end.
        gClose = cfg->pdfFileCloseHook;
        cfg->pdfFileCloseHook = countClose;
        gClosed = 0;
        job.pushBytes(b.build());
        // The pop drops the last reference, so the file is destroyed during the run and the count
        // can be checked straight after it.
        job.run(c.encrypted ? "(user) cvn PDFfile pop" : "PDFfile pop");
        EXPECT_EQ(job.lastError(), "") << c.name;
        EXPECT_EQ(gClosed, 1) << c.name;
        // Put back while the job still exists, so nothing closed during its destruction is
        // counted, and the next pass saves the real hook again.
        cfg->pdfFileCloseHook = gClose;
    }
}
