// Encrypted files through the PDF input: an AES-256 file that keeps its XML
// metadata unencrypted (written by qpdf, installed by scripts/install-deps.sh)
// opens with its metadata and pages.
#include <cstdlib>
#include <fstream>
#include <string>

#include "domdump.h"
#include "roottest.h"
#include "testbytes.h"
#include "tulnio.h"
#include "tulnpdfin.h"

namespace TulnOrvo::test {
namespace {

const char kXmp[] =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about=''/></rdf:RDF></x:xmpmeta>"
    "<?xpacket end='w'?>";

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

class EncryptedInputTest : public RootTest {
protected:
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = scratch.sub(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    KPL::shared_ptr<IDocumentAssembly> open(const std::string& path, const std::string& password) {
        KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
        dynamic_cast<IPDFInput&>(*input).setPassword(password);
        return input->open(std::string_view(path));
    }
    static std::string pageDump(const KPL::shared_ptr<IDocumentAssembly>& assembly) {
        KPL::shared_ptr<KPL::IDOMFixedPage> content = assembly->getDocument(0)->getPage(0)->getContent();
        return content ? std::string(KPL::dumpDOMTree(content.get())) : "(no content)";
    }
};

TEST_F(EncryptedInputTest, AnAes256FileWithPlainMetadataOpensWithItsMetadataAndPages) {
    const std::string plain = write("plain.pdf", plainFile());
    const std::string encrypted = scratch.sub("encrypted.pdf");
    const std::string command =
        "qpdf --encrypt user owner 256 --cleartext-metadata -- '" + plain + "' '" + encrypted + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command << " (qpdf comes with scripts/install-deps.sh)";
    // The fixture is what it claims: its metadata stands in the file as written.
    ASSERT_NE(KPL::test::readFileBytes(encrypted).find(kXmp), std::string::npos);

    KPL::shared_ptr<IDocumentAssembly> twin = open(plain, "");
    for (const char* password : {"user", "owner"}) {
        SCOPED_TRACE(password);
        KPL::shared_ptr<IDocumentAssembly> assembly;
        std::string text;
        ASSERT_EQ(errorCodeOf([&] { assembly = open(encrypted, password); }, &text), 0) << text;
        EXPECT_EQ(readAll(assembly->getJobStream()), kXmp);
        EXPECT_EQ(pageDump(assembly), pageDump(twin));
    }
    // The password still matters.
    EXPECT_EQ(errorCodeOf([&] { open(encrypted, "wrong"); }), KPL::KPL_ERR_PDF_ENCRYPTED);
}

}  // namespace
}  // namespace TulnOrvo::test
