// Encrypted files through the PDF input: an AES-256 file that keeps its XML
// metadata unencrypted (written by qpdf, installed by scripts/install-deps.sh)
// opens with its metadata and pages; a public-key file opens with the
// recipient's certificate given to the input, and without one is refused as
// an encrypted file. The security information of the files reaches the
// assembly, and the outputs' permission check decides by it.
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "domdump.h"
#include "domsecurity.h"
#include "pdfbuilder.h"
#include "roottest.h"
#include "testbytes.h"
#include "testcrypto.h"
#include "tulnio.h"
#include "tulnpdfin.h"

namespace TulnOrvo::test {
namespace {

// The packet is matched byte for byte against the raw encrypted file and against the stream the
// assembly returns. Both uses read it as a C string, so it must hold no NUL byte.
const char kXmp[] =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about=''/></rdf:RDF></x:xmpmeta>"
    "<?xpacket end='w'?>";

// The objects name each other by their place in the list: catalog 1, page tree 2, page 3, contents
// 4, info 5, metadata 6. An object put in the middle shifts the later numbers, and the references
// and the trailer must follow.
std::string plainFile() {
    return KPL::test::pdfWithTable(
        KPL::test::numberedFromOne(
            {"<< /Type /Catalog /Pages 2 0 R /Metadata 6 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R >>",
             KPL::test::pdfStream("", "0 0 1 rg 10 10 80 80 re f 1 0 0 RG 5 w 20 20 m 80 80 l S"),
             "<< /Title (Olvand PDF Output Test Suite) >>",
             KPL::test::pdfStream("/Type /Metadata /Subtype /XML", kXmp)}),
        "/Root 1 0 R /Info 5 0 R");
}

// A null stream gives an empty string, so a missing stream shows up as a failed comparison instead
// of a crash. A read result of zero or less ends the loop; what was read until then is returned.
std::string readAll(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    std::string out;
    if (!stream) return out;
    stream->open();
    char buffer[4096];
    for (;;) {
        const int32_t n = stream->read(buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    stream->close();
    return out;
}

// Files go to the scratch directory and are opened by path. Every open makes a new input, so a
// password set for one attempt cannot carry over to the next.
class EncryptedInputTest : public RootTest {
protected:
    // The stream is a temporary that dies at the end of its statement, so the file is flushed and
    // closed before the path is returned to a caller that opens it.
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = scratch.sub(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // The password must be set before the input opens the file; an empty one is passed on as well.
    // The cast is to a reference, so an input that is no IPDFInput throws std::bad_cast instead of
    // going on with a null pointer.
    KPL::shared_ptr<IDocumentAssembly> open(const std::string& path, const std::string& password) {
        KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
        dynamic_cast<IPDFInput&>(*input).setPassword(password);
        return input->open(std::string_view(path));
    }
    // Reduces the first page to text, so two files can be compared without spelling out the
    // expected tree. A page without content gives a fixed text and no null access.
    static std::string pageDump(const KPL::shared_ptr<IDocumentAssembly>& assembly) {
        KPL::shared_ptr<KPL::IDOMFixedPage> content = assembly->getDocument(0)->getPage(0)->getContent();
        return content ? std::string(KPL::dumpDOMTree(content.get())) : "(no content)";
    }
};

TEST_F(EncryptedInputTest, AnAes256FileWithPlainMetadataOpensWithItsMetadataAndPages) {
    const std::string plain = write("plain.pdf", plainFile());
    const std::string encrypted = scratch.sub("encrypted.pdf");
    // The lone -- ends qpdf's encryption options, and the quotes keep paths with spaces whole. Its
    // error output joins the standard output and so lands in the test log. Any non-zero exit fails
    // the test, including the one qpdf uses for warnings.
    const std::string command =
        "qpdf --encrypt user owner 256 --cleartext-metadata -- '" + plain + "' '" + encrypted + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command << " (qpdf comes with scripts/install-deps.sh)";
    // The fixture is what it claims: its metadata stands in the file as written.
    ASSERT_NE(KPL::test::readFileBytes(encrypted).find(kXmp), std::string::npos);

    // The unencrypted file read through the same input supplies the expected page dump.
    KPL::shared_ptr<IDocumentAssembly> twin = open(plain, "");
    for (const char* password : {"user", "owner"}) {
        SCOPED_TRACE(password);
        // Declared outside the lambda because errorCodeOf hands back just the code; the lambda
        // stores the opened assembly here by reference for the checks that follow.
        KPL::shared_ptr<IDocumentAssembly> assembly;
        std::string text;
        ASSERT_EQ(errorCodeOf([&] { assembly = open(encrypted, password); }, &text), 0) << text;
        EXPECT_EQ(readAll(assembly->getJobStream()), kXmp);
        EXPECT_EQ(pageDump(assembly), pageDump(twin));
    }
    // The password still matters.
    EXPECT_EQ(errorCodeOf([&] { open(encrypted, "wrong"); }), KPL::KPL_ERR_PDF_ENCRYPTED);
}

// A one-page file of the public-key handler (sub-filter s4, RC4 128-bit)
// for the recipients, and its unencrypted twin: the same objects, none of
// them holding a string.
struct PublicKeyFile {
    // Both are whole PDF files as bytes, ready for write().
    std::string encrypted, plain;
};
// Builds the key the way a reader must recover it: the seed comes out of a recipient's envelope,
// and the envelopes themselves are hashed with it. The loop therefore fills the hash input and the
// /Recipients array in the same order.
PublicKeyFile publicKeyFile(const std::vector<std::string>& recipients, const std::string& seed) {
    std::string all, list;
    for (const std::string& r : recipients) {
        all += r;
        list += "<" + KPL::test::hexOf(r) + "> ";
    }
    // Just the first 20 bytes of the seed enter the hash; the four permission bytes behind them do
    // not. SHA-1 gives 20 bytes, cut to 16 for the 128-bit key that /Length announces.
    const std::string fileKey = KPL::test::sha1Of(seed.substr(0, 20) + all).substr(0, 16);
    const std::string content = "0 0 1 rg 10 10 80 80 re f 1 0 0 RG 5 w 20 20 m 80 80 l S 0 g 30 60 20 20 re f";
    // Both files come from this one list and differ in the data of stream 4 alone, apart from the
    // added encryption dictionary.
    auto objects = [&](const std::string& data) {
        return std::map<int, std::string>{
            {1, "<< /Type /Catalog /Pages 2 0 R >>"},
            {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
            {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R >>"},
            {4, KPL::test::pdfStream("", data)}};
    };
    PublicKeyFile f;
    f.plain = KPL::test::pdfWithTable(objects(content), "/Root 1 0 R");
    // Object 4, generation 0: the object key of the standard's algorithm 1.
    const std::string objectKey = KPL::test::md5Of(fileKey + std::string("\x04\0\0\0\0", 5)).substr(0, 16);
    std::map<int, std::string> encrypted = objects(KPL::test::rc4(objectKey, content));
    // The encryption dictionary is added after the content was encrypted and stays in clear, since
    // a reader needs it to find the key.
    encrypted[5] = "<< /Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s4 /V 2 /Length 128 /Recipients [" + list + "] >>";
    f.encrypted = KPL::test::pdfWithTable(encrypted, "/Root 1 0 R /Encrypt 5 0 R /ID [<00112233> <00112233>]");
    return f;
}

TEST_F(EncryptedInputTest, APublicKeyFileOpensWithTheRecipientsCertificate) {
    const KPL::test::TestIdentity recipient("The recipient"), stranger("Someone else");
    std::string seed(20, 'S');
    // The permissions follow the seed high byte first: ff ff f0 c4 is 0xFFFFF0C4. Again the length
    // is given explicitly.
    seed += std::string("\xff\xff\xf0\xc4", 4);
    const PublicKeyFile file = publicKeyFile({KPL::test::envelopedFor({&recipient}, seed)}, seed);
    const std::string encrypted = write("public-key.pdf", file.encrypted);
    // An empty pkcs12 leaves the certificate unset. The one password set on the input is also what
    // unlocks the PKCS#12 data, as the refusal with a wrong password shows.
    auto withCertificate = [&](const std::string& pkcs12, const std::string& password) {
        KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
        auto& pdf = dynamic_cast<IPDFInput&>(*input);
        pdf.setPassword(password);
        if (!pkcs12.empty())
            pdf.setCertificate(KPL::dynamicCast<KPL::IRAInputStream>(
                KPL::IInputStream::createFromMemory(f(), pkcs12.data(), int32_t(pkcs12.size()), true, false)));
        return input->open(std::string_view(encrypted));
    };
    const KPL::shared_ptr<IDocumentAssembly> twin = open(write("plain.pdf", file.plain), "");
    KPL::shared_ptr<IDocumentAssembly> assembly;
    std::string text;
    ASSERT_EQ(errorCodeOf([&] { assembly = withCertificate(recipient.pkcs12("pfx-pass"), "pfx-pass"); }, &text), 0)
        << text;
    const std::string dump = pageDump(assembly);
    EXPECT_EQ(dump, pageDump(twin));
    // Two pages without content would compare equal too, so the dump must also show a path.
    EXPECT_NE(dump.find("Path"), std::string::npos) << dump;
    // The recipient's permissions (printing, not bit 1) decide what may be written.
    auto security = KPL::dynamicCast<KPL::IDOMPublicKeyPDFSecurityInfo>(assembly->getSecurityInfo());
    ASSERT_TRUE(security);
    EXPECT_EQ(security->getHandlerName(), "Adobe.PubSec");
    EXPECT_EQ(security->getPermissions(), 0xFFFFF0C4u);
    // The low byte 0xC4 is 1100 0100 in binary: 0x4 (printing) is set and 0x2, which would grant
    // owner access, is clear.
    EXPECT_FALSE(security->hasOwnerAccess());
    // 0xFFFFF0C4 & 0x4 is 4, so printing passes; & 0x8 is 0, so modifying is refused on the next
    // line.
    EXPECT_EQ(errorCodeOf([&] { IOutput::checkSourcePermissions(assembly, 0x4); }), 0);
    EXPECT_EQ(errorCodeOf([&] { IOutput::checkSourcePermissions(assembly, 0x8); }),
              KPL::KPL_ERR_SECURITY_PERMISSIONS);

    // Without a certificate, with another's, or with a wrong password for
    // its PKCS#12 data: an encrypted file that cannot be opened (2301), the
    // password in no text.
    struct Refusal {
        const char* name;
        std::string pkcs12, password;
    } refusals[] = {
        {"no certificate", "", "pfx-pass"},
        {"the certificate of no recipient", stranger.pkcs12("pfx-pass"), "pfx-pass"},
        {"a wrong PKCS#12 password", recipient.pkcs12("pfx-pass"), "not-pfx-pass"},
    };
    // The stranger's data opens with its password, so that row fails on the identity alone, while
    // the last row has the right identity and fails on the password.
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        std::string message;
        EXPECT_EQ(errorCodeOf([&] { withCertificate(r.pkcs12, r.password); }, &message), KPL::KPL_ERR_PDF_ENCRYPTED)
            << message;
        // The wrong password contains "pfx-pass" as well, so this one search covers all three
        // rows.
        EXPECT_EQ(message.find("pfx-pass"), std::string::npos) << message;
    }
}

// A one-page file of the suite under the given encryption.
std::string builtFile(const pdftest::Encryption& enc) {
    // A default Encryption gives the file that serves as the one without security.
    pdftest::PdfBuilder b;
    b.enc = enc;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>");
    b.object(4, "<< /Title ENC(Olvand PDF Output Test Suite) >>");
    b.trailer = "/Root 1 0 R /Info 4 0 R";
    return b.build();
}

TEST_F(EncryptedInputTest, ThePermissionCheckDecidesByTheSourcesSecurity) {
    // Printing only (P 0xFFFFF0C4), at revisions 2 and 3.
    auto printOnly = [](int v, int r, int bits) {
        pdftest::Encryption e;
        e.v = v;
        e.r = r;
        e.keyBits = bits;
        e.user = "user";
        e.owner = "owner";
        // /P is a signed 32-bit number, so 0xFFFFF0C4 is stored as -3900.
        e.p = int32_t(0xFFFFF0C4);
        return e;
    };
    const std::string r3 = write("r3.pdf", builtFile(printOnly(2, 3, 128)));
    const std::string r2 = write("r2.pdf", builtFile(printOnly(1, 2, 40)));
    const std::string plain = write("plain.pdf", builtFile({}));
    // The mask in allowed passes when one of its bits is granted. With 0xF0C4 in the low half,
    // 0x804 passes through 0x4, while 0x800 alone fails at revision 3. At revision 2 the same
    // 0x800 is judged by the printing bit 0x4 and passes.
    const struct {
        const char* name;
        std::string path, password;
        int32_t allowed;
        bool passes;
    } cases[] = {
        {"printing at revision 3", r3, "user", 0x4, true},
        {"high quality needs its own bit from revision 3", r3, "user", 0x800, false},
        {"either of the two", r3, "user", 0x804, true},
        {"modifying", r3, "user", 0x8, false},
        {"form filling", r3, "user", 0x100, false},
        {"nothing allowed", r3, "user", 0, false},
        {"every bit: no check", r3, "user", 0xFFC, true},
        {"the owner may do anything", r3, "owner", 0, true},
        {"the owner, high quality", r3, "owner", 0x800, true},
        {"high quality is printing at revision 2", r2, "user", 0x800, true},
        {"modifying at revision 2", r2, "user", 0x8, false},
        {"a file without security", plain, "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KPL::shared_ptr<IDocumentAssembly> assembly = open(c.path, c.password);
        auto info = KPL::dynamicCast<KPL::IDOMStandardPDFSecurityInfo>(assembly->getSecurityInfo());
        // The uncast pointer is tested here, because a null after the cast could also mean
        // security information of another kind.
        if (c.path == plain) {
            EXPECT_FALSE(assembly->getSecurityInfo());
        } else {
            ASSERT_TRUE(info);
            EXPECT_EQ(info->hasOwnerAccess(), c.password == "owner");
            EXPECT_EQ(info->getPermissions(), 0xFFFFF0C4u);
        }
        EXPECT_EQ(errorCodeOf([&] { IOutput::checkSourcePermissions(assembly, c.allowed); }),
                  c.passes ? 0 : KPL::KPL_ERR_SECURITY_PERMISSIONS);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
