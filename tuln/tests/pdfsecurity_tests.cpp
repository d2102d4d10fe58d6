// The security information of the PDF input job: files of the standard
// handler (RC4 and AES, opened with the user and with the owner password)
// and of the public-key handler give records with the reader's P, V, R,
// key length and owner access; a file that is not encrypted gives none.
#include "domsecurity.h"
#include "pdfbuilder.h"
#include "testcrypto.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"

namespace KPL::test {
namespace {

// Builds the smallest page that still holds both a stream (the content) and a string (the title),
// so an encrypted file has one of each. The encryption is set before the objects are added. With a
// default Encryption the result is a file that is not encrypted.
pdftest::PdfBuilder onePage(const pdftest::Encryption& enc) {
    pdftest::PdfBuilder b;
    b.enc = enc;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R >>");
    b.stream(4, "", "0 0 1 rg 10 10 80 80 re f");
    b.object(5, "<< /Title ENC(Olvand PDF Output Test Suite) >>");
    b.trailer = "/Root 1 0 R /Info 5 0 R";
    return b;
}

// The user and owner passwords are fixed and differ, so a test can tell which one opened the file.
// The tests leave cfm empty for versions 1 and 2 and name a crypt filter method from version 4 on.
pdftest::Encryption standard(int v, int r, int keyBits, const char* cfm, int32_t p, bool encryptMetadata = true) {
    pdftest::Encryption e;
    e.v = v;
    e.r = r;
    e.keyBits = keyBits;
    e.cfm = cfm;
    e.user = "user-pw";
    e.owner = "owner-pw";
    e.p = p;
    e.encryptMetadata = encryptMetadata;
    return e;
}

class PdfSecurityTest : public BridgeTest {
protected:
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));

    // Opens the bytes as a PDF input job, takes the security record and ends the job. The record
    // is handed back after endJob, so callers read it when the job is already gone. Failures are
    // noted with EXPECT because an ASSERT cannot be used in a function that returns a value.
    shared_ptr<IDOMSecurityInfo> securityOf(const std::string& bytes, const std::string& password,
                                            const std::string& certificate = "") {
        CTulnInstance::PdfInputSettings s;
        s.stream = dynamicCast<IRAInputStream>(memoryStream(bytes));
        s.sourceId = 7;
        s.password = password;
        // The certificate stays unset for the standard handler, which needs only the password.
        if (!certificate.empty()) s.certificate = dynamicCast<IRAInputStream>(memoryStream(certificate));
        std::string text;
        int32_t pages = 0;
        EXPECT_EQ(errorCodeOf([&] { pages = instance->beginPDFInputJob(nullptr, s); }, &text), 0) << text;
        EXPECT_EQ(pages, 1);
        // Has to come before endJob: outside a PDF input job this call fails with
        // KPL_ERR_UNDEFINED.
        shared_ptr<IDOMSecurityInfo> info = instance->getSecurityInfo();
        instance->endJob();
        return info;
    }
};

TEST_F(PdfSecurityTest, StandardHandlerFilesGiveTheirRecords) {
    const struct {
        const char* name;
        pdftest::Encryption enc;
        int32_t keyLength;
    } files[] = {
        {"RC4 40-bit, revision 2", standard(1, 2, 40, "", -4), 40},
        {"RC4 128-bit, revision 3", standard(2, 3, 128, "", -3900), 128},
        {"RC4 128-bit, revision 4", standard(4, 4, 128, "V2", -3904), 128},
        {"AES-128, revision 4, plain metadata", standard(4, 4, 128, "AESV2", -3844, false), 128},
        {"AES-256, revision 6", standard(5, 6, 256, "AESV3", -1028), 256},
    };
    for (const auto& f : files) {
        // Built once and opened twice, so the two passwords are tried on the very same bytes.
        const std::string bytes = onePage(f.enc).build();
        for (bool owner : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (owner ? ", owner password" : ", user password"));
            const std::string password = owner ? f.enc.owner : f.enc.user;
            shared_ptr<IDOMSecurityInfo> info = securityOf(bytes, password);
            auto record = dynamicCast<IDOMStandardPDFSecurityInfo>(info);
            ASSERT_TRUE(record);
            EXPECT_FALSE(dynamicCast<IDOMPublicKeyPDFSecurityInfo>(info));
            // Both kinds of record report this class ID, so only the casts above tell them apart.
            EXPECT_EQ(record->getClassID(), DOMClassID::IDOMPDFSecurityInfo);
            EXPECT_EQ(record->getHandlerName(), "Standard");
            EXPECT_EQ(record->getVersion(), f.enc.v);
            EXPECT_EQ(record->getRevision(), f.enc.r);
            EXPECT_EQ(record->getKeyLength(), f.keyLength);
            // The file holds the permissions as a signed number and the record gives the same 32
            // bits unsigned: -4 becomes 0xFFFFFFFC and -3904 becomes 0xFFFFF0C0.
            EXPECT_EQ(record->getPermissions(), uint32_t(f.enc.p));
            EXPECT_EQ(record->getEncryptMetadata(), f.enc.encryptMetadata);
            EXPECT_EQ(record->hasOwnerAccess(), owner);
            EXPECT_EQ(std::string(record->getPassword()), password);
        }
    }
    // An empty user password opens as the user.
    pdftest::Encryption open = standard(2, 3, 128, "", -4);
    // The owner password keeps its value, so opening with an empty password can match the user
    // only.
    open.user = "";
    auto info = dynamicCast<IDOMStandardPDFSecurityInfo>(securityOf(onePage(open).build(), ""));
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->hasOwnerAccess());
    EXPECT_EQ(info->getPassword(), "");
}

TEST_F(PdfSecurityTest, AFileThatIsNotEncryptedGivesNone) {
    // The helper also checks that the job opens and has one page, so an empty result here does not
    // come from a failed open.
    EXPECT_FALSE(securityOf(onePage({}).build(), ""));
    // Outside the PDF input job there is nothing to ask.
    EXPECT_EQ(errorCodeOf([&] { instance->getSecurityInfo(); }), KPL_ERR_UNDEFINED);
}

// 20 seed bytes and the permissions, most significant byte first.
std::string seedWith(uint32_t permissions) {
    std::string s;
    for (int i = 0; i < 20; ++i) s += char('S' + i);
    // The cast keeps the low 8 bits of each shift: 0xFFFFF0C4 gives FF FF F0 C4. With the 20 bytes
    // from 'S' to 'f' the seed is 24 bytes long.
    for (int shift = 24; shift >= 0; shift -= 8) s += char(permissions >> shift);
    return s;
}

// Each file is encrypted to one recipient, and the test works out the file key itself. The
// permissions travel only inside the envelope, so the reader must open it with the recipient's
// credentials to report them.
TEST_F(PdfSecurityTest, PublicKeyFilesGiveTheirRecords) {
    const TestIdentity recipient("The recipient");
    const std::string credentials = recipient.pkcs12("pfx-pass");
    const struct {
        const char* name;
        int subFilter, v;
        const char* cfm;
        int keyBytes;
        uint32_t permissions;
        bool encryptMetadata;
        int32_t revision, keyLength;
        bool owner;
    } files[] = {
        {"s4, RC4 128-bit", 4, 2, "", 16, 0xFFFFF0C4, true, 3, 128, false},
        {"s4 with bit 1 granted", 4, 2, "", 16, 0xFFFFF0C6, true, 3, 128, true},
        {"s5, AES-256, plain metadata", 5, 5, "AESV3", 32, 0xFFFFFFFC, false, 3, 256, false},
        {"s3, RC4 40-bit", 3, 1, "", 5, 0xFFFFF0C4, true, 2, 40, false},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string seed = seedWith(f.permissions);
        // Made once, since the same bytes must go both into the file and into the key hash; a
        // second envelope for the same seed could differ.
        const std::string recipientData = envelopedFor({&recipient}, seed);
        const std::string list = "[<" + hexOf(recipientData) + ">]";
        pdftest::Encryption e;
        e.cfm = f.cfm;
        e.encryptMetadata = f.encryptMetadata;
        // The key is hashed from the 20 seed bytes without the permissions, then the envelope,
        // then four FF bytes if the metadata stays plain. Version 5 uses SHA-256 and the others
        // SHA-1, cut to the key size: 16 of the 20 SHA-1 bytes for 128 bits, 5 for 40 bits.
        const std::string material = seed.substr(0, 20) + recipientData + (f.encryptMetadata ? "" : "\xff\xff\xff\xff");
        e.fileKey = (f.v == 5 ? sha256Of(material) : sha1Of(material)).substr(0, size_t(f.keyBytes));
        e.dict = "<< /Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s" + std::to_string(f.subFilter) + " /V " +
                 std::to_string(f.v);
        // With subfilter s5 the recipients and the metadata switch sit in the crypt filter; with
        // s3 and s4 the recipients sit in the encryption dictionary itself.
        if (f.subFilter == 5)
            e.dict += " /CF << /DefaultCryptFilter << /CFM /" + std::string(f.cfm) + " /Recipients " + list +
                      (f.encryptMetadata ? "" : " /EncryptMetadata false") +
                      " >> >> /StmF /DefaultCryptFilter /StrF /DefaultCryptFilter >>";
        else
            e.dict += (f.v == 2 ? " /Length 128" : "") + std::string(" /Recipients ") + list + " >>";
        shared_ptr<IDOMSecurityInfo> info = securityOf(onePage(e).build(), "pfx-pass", credentials);
        auto pk = dynamicCast<IDOMPublicKeyPDFSecurityInfo>(info);
        ASSERT_TRUE(pk);
        EXPECT_EQ(pk->getClassID(), DOMClassID::IDOMPDFSecurityInfo);
        EXPECT_EQ(pk->getHandlerName(), "Adobe.PubSec");
        EXPECT_EQ(pk->getVersion(), f.v);
        // The dictionary written above has no /R, so this number is the reader's own: 2 for
        // version 1, and 3 for versions 2 and 5.
        EXPECT_EQ(pk->getRevision(), f.revision);
        EXPECT_EQ(pk->getKeyLength(), f.keyLength);
        EXPECT_EQ(pk->getPermissions(), f.permissions);
        EXPECT_EQ(pk->getEncryptMetadata(), f.encryptMetadata);
        // Owner access follows the bit of value 0x2 in the permissions: 0xFFFFF0C6 has it,
        // 0xFFFFF0C4 and 0xFFFFFFFC do not.
        EXPECT_EQ(pk->hasOwnerAccess(), f.owner);
        EXPECT_EQ(pk->getPassword(), "");  // the PKCS#12 password is nobody's business
    }
}

}  // namespace
}  // namespace KPL::test
