// The PRN input: plain-file kinds, printer jobs split into parts of each
// language, the TBCP decision, the duplex ticket of PostScript parts and
// discarded pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <fstream>
#include <sstream>
#include <regex>
#include <string>

#include "domdump.h"
#include "assembly.h"
#include "domjobtk.h"
#include "kplerror.h"
#include "kplstring.h"
#include "pcl5input.h"
#include "prninput.h"
#include "psinput.h"
#include "pxlinput.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";
const std::string kUel = E + "%-12345X";
const std::string kBox = E + "*c100a100b0P";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The ticket's node names, depth first.
std::string itemsOf(const KPL::shared_ptr<KPL::IDOMNode>& node) {
    std::string out;
    for (KPL::shared_ptr<KPL::IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling()) {
        if (auto* n = dynamic_cast<KPL::IDOMJobTkNode*>(c.get()))
            out += std::string(KPL::toUTF8SysString(n->getNameString())) + " ";
        else if (auto* v = dynamic_cast<KPL::IDOMJobTkValue*>(c.get()))
            if (v->getValue().getTag() == KPL::PValue::kQName)
                out += std::string(KPL::toUTF8SysString(v->getValue().getQName().toString())) + " ";
        out += itemsOf(c);
    }
    return out;
}

class PrnTest : public RootTest {
protected:
    KPL::shared_ptr<KPL::IInputStream> memory(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        return KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false,
                                                   false);
    }
    KPL::shared_ptr<IDocumentAssembly> openPrn(const std::string& bytes, bool discard = false) {
        KPL::shared_ptr<CPRNInput> input = CPRNInput::create(root, nullptr);
        input->setDiscardPages(discard);
        return input->open(memory(bytes));
    }
    // Each page's DOM dump, documents in order.
    static std::vector<std::string> dumps(const KPL::shared_ptr<IDocumentAssembly>& assembly) {
        std::vector<std::string> out;
        for (uint32_t d = 0; assembly->documentExists(d); ++d) {
            KPL::shared_ptr<IDocument> document = assembly->getDocument(d);
            for (uint32_t p = 0; document->pageExists(p); ++p)
                out.emplace_back(KPL::dumpDOMTree(document->getPage(p)->getContent().get()));
        }
        return out;
    }
    static std::string duplexOf(const KPL::shared_ptr<IDocument>& document) {
        KPL::shared_ptr<KPL::IDOMJobTk> ticket = document->getJobTicket();
        if (!ticket) return "none";
        const std::string dump = itemsOf(ticket->getContent());
        if (dump.find("TwoSidedShortEdge") != std::string::npos) return "short";
        if (dump.find("TwoSidedLongEdge") != std::string::npos) return "long";
        return "other";
    }
    std::vector<std::unique_ptr<std::string>> jobs;
};

TEST_F(PrnTest, PlainFileKinds) {
    struct Case {
        std::string head;
        CPRNSource::PlainKind kind;
    };
    const Case cases[] = {
        {"\x04%!PS-Adobe-3.0\n", CPRNSource::ePlainPostScript},
        {"\xC5\xD0\xD3\xC6\x20\x00", CPRNSource::ePlainEPS},
        {"%PDF-1.7\n", CPRNSource::ePlainPDF},
        {"%!PS-Adobe-3.0 EPSF-3.0\n", CPRNSource::ePlainEPS},
        // Short of the version of EPSF: PostScript.
        {"%!PS-Adobe-3.0 EPSF-3", CPRNSource::ePlainPostScript},
        {"%!PS-Adobe-3.0 EPSF-x.0", CPRNSource::ePlainPostScript},
        {"%!PS-Adobe-3.0\n", CPRNSource::ePlainPostScript},
        {"%!", CPRNSource::ePlainPostScript},
        {"%", CPRNSource::eNotPlain},
        {kUel + "@PJL\r\n", CPRNSource::eNotPlain},
        {"@PJL ENTER LANGUAGE = PCL\r\n", CPRNSource::eNotPlain},
        {") HP-PCL XL;2;0\r\n", CPRNSource::eNotPlain},
    };
    for (const Case& c : cases) {
        const std::string head = c.head.substr(0, 23);
        EXPECT_EQ(CPRNSource::classify(reinterpret_cast<const uint8_t*>(head.data()), head.size()), c.kind) << c.head;
    }
}

TEST_F(PrnTest, InputOptions) {
    {
        ScopedEnv env("ORVO_PRNIN_FORCE_TBCP", "TRUE");
        EXPECT_EQ(errorCodeOf([&] { CPRNInput::create(root, nullptr); }), KPL::KPL_ERR_CONFIGURATION);
    }
    EXPECT_EQ(errorCodeOf([&] { CPRNInput::create(nullptr, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    KPL::shared_ptr<CPRNInput> input = CPRNInput::create(root, nullptr);
    EXPECT_EQ(errorCodeOf([&] { input->getParameterObject(); }), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(errorCodeOf([&] { input->open(KPL::shared_ptr<KPL::IInputStream>()); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    KPL::shared_ptr<IInput> made = IInput::create(root, eFormatPRN, nullptr);
    ASSERT_TRUE(dynamic_cast<CPRNInput*>(made.get()));
    KPL::shared_ptr<CDocAssembly> assembly = KPL::dynamicCast<CDocAssembly>(made->open(memory(kUel + "@PJL\r\n")));
    ASSERT_TRUE(assembly);
    EXPECT_EQ(assembly->getSource()->getInputFlag(), 10u);
    // PJL up to the end of the data: no document.
    EXPECT_FALSE(assembly->documentExists(0));

    // The input's flag is its discard switch: a page's content comes once.
    KPL::shared_ptr<IInput> flagged = IInput::create(root, eFormatPRN, nullptr);
    flagged->setFlag(true);
    KPL::shared_ptr<KPL::IInputStream> job = memory(kUel + "@PJL ENTER LANGUAGE = PCL\r\n" + kBox + "\f" + kUel);
    {
        KPL::shared_ptr<ISource> source = KPL::dynamicCast<CDocAssembly>(flagged->open(job))->getSource();
        ASSERT_TRUE(source->getFixedPage(0, 0));
        EXPECT_EQ(errorCodeOf([&] { source->getFixedPage(0, 0); }), KPL::KPL_ERR_GENERAL);
    }
    // The source opened the job's stream and closes it when it goes.
    EXPECT_FALSE(job->isOpen());
}

TEST_F(PrnTest, PartsOfEachLanguageInJobOrder) {
    const std::string pxl = readFile(std::string(ORVO_PXL_JOBS) + "/rectangles.pxl");
    const std::string ps = readFile(std::string(ORVO_PXL_JOBS) + "/two-sessions.ps");
    ASSERT_FALSE(pxl.empty());
    ASSERT_FALSE(ps.empty());
    // The parts opened alone.
    std::vector<std::string> expected = dumps(CPxlInput::create(root, nullptr)->open(memory(pxl)));
    const std::vector<std::string> psAlone = dumps(CPSInput::create(root, false, nullptr)->open(memory(ps)));
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_EQ(psAlone.size(), 2u);
    expected.insert(expected.end(), psAlone.begin(), psAlone.end());

    const std::string job = pxl + kUel + "@PJL ENTER LANGUAGE = POSTSCRIPT\r\n" + ps + kUel;
    KPL::shared_ptr<IDocumentAssembly> assembly = openPrn(job);
    EXPECT_EQ(dumps(assembly), expected);
    // One PCL XL document, then the PostScript one; the job carries no document information.
    EXPECT_TRUE(assembly->documentExists(1));
    EXPECT_FALSE(assembly->documentExists(2));
    KPL::PValue title;
    KPL::shared_ptr<KPL::IDOMMetadata> metadata = assembly->getJobMetadata();
    EXPECT_FALSE(metadata && metadata->getProperty(1, "Title", title));

    // PCL5 parts, one of them HP-GL/2: the plot's box is skipped with the plot.
    const std::string pcl5 = kUel + "@PJL ENTER LANGUAGE = PCL\r\n" + kBox + "\f" + kUel +
                             "@PJL ENTER LANGUAGE = HPGL2\r\nPD;" + kBox + E + "%0A" + kBox + "\f" + kUel +
                             "@PJL ENTER LANGUAGE = PCL\r\n@PJL text\f" + kUel;
    const std::vector<std::string> pages = dumps(openPrn(pcl5));
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0], pages[1]);
}

TEST_F(PrnTest, PermanentPcl5FontsPassToLaterPcl5Parts) {
    // A format 0 bitmap font (12 points, 10 pitch, bound to 8U) and a 16 x 16 dot character at code 65.
    std::string header(64, '\0');
    header[1] = 64;
    header[3] = 1;
    header[15] = char(277 & 0xFF), header[14] = char(277 >> 8);
    header[17] = char(120), header[19] = char(200);
    std::string cell = {4, 0, 14, 1, 0, 0, 0, 0, 0, 16, 0, 16, 0, 16, 0, 120};
    cell += std::string(32, '\xFF');
    const std::string download = E + "*c5D" + E + ")s64W" + header + E + "*c65E" + E + "(s" +
                                 std::to_string(cell.size()) + "W" + cell;
    const std::string pcl = kUel + "@PJL ENTER LANGUAGE = PCL\r\n";
    const std::string print = E + "(5X" + E + "*p300x300YA\f";
    const std::vector<std::string> alone = dumps(openPrn(pcl + download + print + kUel));
    ASSERT_EQ(alone.size(), 1u);
    const std::string ps = readFile(std::string(ORVO_PXL_JOBS) + "/two-sessions.ps");
    ASSERT_FALSE(ps.empty());
    struct Case {
        const char* what;
        std::string between;
        size_t pages;
        bool printed;
    };
    const Case cases[] = {
        {"permanent", E + "*c5F", 1, true},
        {"temporary", "", 1, false},
        {"made permanent, then temporary again", E + "*c5F" + E + "*c4F", 1, false},
        // A PostScript part between the PCL5 parts leaves the store alone.
        {"permanent, a PostScript part between", E + "*c5F" + kUel + "@PJL ENTER LANGUAGE = POSTSCRIPT\r\n" + ps, 3,
         true},
    };
    // The downloaded font is a Type 3 font of its own in each document: its generated name aside, the pages agree.
    auto same = [](const std::string& a, const std::string& b) {
        const std::regex anonymous("Type3Anon-[0-9]+");
        return std::regex_replace(a, anonymous, "Type3Anon") == std::regex_replace(b, anonymous, "Type3Anon");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> pages = dumps(openPrn(pcl + download + c.between + pcl + print + kUel));
        ASSERT_EQ(pages.size(), c.pages);
        EXPECT_EQ(same(pages.back(), alone[0]), c.printed);
    }
    // Each PRN job starts with an empty store.
    dumps(openPrn(pcl + download + E + "*c5F" + kUel));
    const std::vector<std::string> fresh = dumps(openPrn(pcl + print + kUel));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_FALSE(same(fresh[0], alone[0]));
}

TEST_F(PrnTest, PermanentPcl5MacrosPassToLaterPcl5Parts) {
    const std::string pcl = kUel + "@PJL ENTER LANGUAGE = PCL\r\n";
    const std::string define = E + "&f9Y" + E + "&f0X" + E + "*p300x300Y" + E + "*c60a60b0P" + E + "&f1X";
    const std::string run = E + "&f9Y" + E + "&f2X\f";
    struct Case {
        const char* what;
        std::string between;
        bool printed;
    } const cases[] = {
        {"permanent", E + "&f10X", true},
        {"temporary", "", false},
        {"made permanent, then temporary again", E + "&f10X" + E + "&f9X", false},
        {"permanent, then deleted", E + "&f10X" + E + "&f8X", false},
    };
    // The form feed ejects a page whether or not the macro drew on it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> pages = dumps(openPrn(pcl + define + c.between + pcl + run + kUel));
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].find("Path") != std::string::npos, c.printed) << pages[0];
    }
    // Each PRN job starts with an empty store.
    dumps(openPrn(pcl + define + E + "&f10X" + kUel));
    const std::vector<std::string> fresh = dumps(openPrn(pcl + run + kUel));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].find("Path"), std::string::npos);
}

TEST_F(PrnTest, PlainFilesOpenWhole) {
    const std::string ps = readFile(std::string(ORVO_PCL5_JOBS) + "/pages.ps");
    ASSERT_FALSE(ps.empty());
    const std::vector<std::string> alone = dumps(CPSInput::create(root, false, nullptr)->open(memory(ps)));
    ASSERT_EQ(alone.size(), 3u);
    EXPECT_EQ(dumps(openPrn(ps)), alone);
    // 0x04 before the header (a driver's Ctrl-D) is PostScript too, and is dropped.
    EXPECT_EQ(dumps(openPrn("\x04" + ps)), alone);
}

TEST_F(PrnTest, APlainPdfGivesTheJobItsSecurityInformation) {
    const std::string plain = std::string(ORVO_TESTFILES) + "/pdf-suite/radial-shading.pdf";
    const std::string encrypted = testing::TempDir() + "/prn-encrypted.pdf";
    const std::string command =
        "qpdf --encrypt '' owner 256 --modify=none -- '" + plain + "' '" + encrypted + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command << " (qpdf comes with scripts/install-deps.sh)";
    for (const std::string& file : {plain, encrypted}) {
        SCOPED_TRACE(file);
        KPL::shared_ptr<IDocumentAssembly> alone = IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(file));
        KPL::shared_ptr<IDocumentAssembly> prn = IInput::create(root, eFormatPRN, nullptr)->open(std::string_view(file));
        ASSERT_TRUE(prn->documentExists(0));
        EXPECT_EQ(prn->getSecurityInfo() != nullptr, file == encrypted);
        EXPECT_EQ(alone->getSecurityInfo() != nullptr, file == encrypted);
    }
    std::remove(encrypted.c_str());
}

TEST_F(PrnTest, TbcpDecision) {
    // The same page, the second TBCP-quoted: 0x01 "M", and a "0" of the page
    // size as 0x01 0x70 (0x70 ^ 0x40). Undecoded that is a name of its own.
    const std::string page = "%!PS\n<< /PageSize [200 200] >> setpagedevice 0 0 100 100 rectfill showpage\n";
    std::string tbcp = std::string("\x01M", 2) + page;
    tbcp.replace(tbcp.find("200"), 3, "2\x01\x70" "0");
    struct Case {
        const char* env;
        std::string body;
        bool decoded;  // a 200-point page
    };
    const Case cases[] = {
        {nullptr, page, true}, {nullptr, tbcp, true}, {"false", page, true},
        {"false", tbcp, false}, {"true", tbcp, true},  {"true", page, true},
    };
    for (const Case& c : cases) {
        ScopedEnv env("ORVO_PRNIN_FORCE_TBCP", c.env ? c.env : "");
        const std::string job = kUel + "@PJL ENTER LANGUAGE = POSTSCRIPT\r\n" + c.body + kUel;
        bool decoded = false;
        try {
            const std::vector<std::string> pages = dumps(openPrn(job));
            decoded = pages.size() == 1 && pages[0].find("size=[266.667 266.667]") != std::string::npos;
        } catch (const KPL::IKPLError&) {
        } catch (...) {
        }
        EXPECT_EQ(decoded, c.decoded) << (c.env ? c.env : "unset") << " " << (c.body == tbcp ? "tbcp" : "plain");
    }
}

TEST_F(PrnTest, DuplexTicketOfPostScriptParts) {
    const std::string page = "%!PS\n0 0 100 100 rectfill showpage\n";
    struct Case {
        const char* pjl;
        const char* duplex;
    };
    const Case cases[] = {
        {"", "none"},
        {"@PJL SET DUPLEX = ON\r\n", "long"},
        {"@PJL SET DUPLEX = ON\r\n@PJL SET BINDING = SHORTEDGE\r\n", "short"},
        {"@PJL SET DUPLEX = ON\r\n@PJL SET BINDING = LONGEDGE\r\n", "long"},
        {"@PJL SET DUPLEX = OFF\r\n@PJL SET BINDING = SHORTEDGE\r\n", "none"},
    };
    for (const Case& c : cases) {
        const std::string job = kUel + c.pjl + "@PJL ENTER LANGUAGE = POSTSCRIPT\r\n" + page + kUel;
        KPL::shared_ptr<IDocumentAssembly> assembly = openPrn(job);
        ASSERT_TRUE(assembly->documentExists(0)) << c.pjl;
        EXPECT_EQ(duplexOf(assembly->getDocument(0)), c.duplex) << c.pjl;
    }
}

TEST_F(PrnTest, DiscardedPages) {
    const std::string job = kUel + "@PJL ENTER LANGUAGE = PCL\r\n" + kBox + "\f" + kBox + "\f" + kUel;
    for (bool discard : {false, true}) {
        KPL::shared_ptr<CDocAssembly> assembly = KPL::dynamicCast<CDocAssembly>(openPrn(job, discard));
        KPL::shared_ptr<ISource> source = assembly->getSource();
        ASSERT_TRUE(source->getFixedPage(0, 0));
        if (!discard) {
            EXPECT_TRUE(source->getFixedPage(0, 0));
            continue;
        }
        try {
            source->getFixedPage(0, 0);
            ADD_FAILURE() << "a discarded page was handed out again";
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_GENERAL);
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str()),
                      "Attempted to request a page which has been discarded");
        }
        EXPECT_TRUE(source->getPageLevelMetadata(0, 0));
        // The PCL5 part discards too; its later pages still come once each.
        EXPECT_TRUE(source->getFixedPage(0, 1));
        EXPECT_EQ(errorCodeOf([&] { source->getFixedPage(0, 1); }), KPL::KPL_ERR_GENERAL);
        EXPECT_EQ(errorCodeOf([&] { source->getFixedPage(0, 2); }), KPL::KPL_ERR_PAGE_NOT_FOUND);
        EXPECT_EQ(errorCodeOf([&] { source->getFixedPage(1, 0); }), KPL::KPL_ERR_DOCUMENT_NOT_FOUND);
    }
}

TEST_F(PrnTest, TruncatedJobsEndWithAnErrorOrPages) {
    const std::string pxl = readFile(std::string(ORVO_PXL_JOBS) + "/rectangles.pxl");
    const std::string pcl = readFile(std::string(ORVO_PCL5_JOBS) + "/rectangles.pcl");
    const std::string job = pxl + pcl + kUel + "@PJL ENTER LANGUAGE = PDF\r\n%PDF-1.4\n" + kUel + "@PJL";
    for (size_t n = 1; n < job.size(); n += 13) {
        try {
            dumps(openPrn(job.substr(0, n)));
        } catch (const KPL::IKPLError&) {
        }
    }
}

// A PostScript part that fails after a page keeps its pages, the parts after
// it are still read, and the input raises the first such error with its
// command; a job opened next by the same input starts without one.
TEST_F(PrnTest, APostScriptPartFailingAfterAPageKeepsThePagesAndTheError) {
    const std::string page = "%!PS\n0 0 100 100 rectfill showpage\n";
    const std::string ps = kUel + "@PJL ENTER LANGUAGE = POSTSCRIPT\r\n";
    const std::string pcl = kUel + "@PJL ENTER LANGUAGE = PCL\r\n" + kBox + "\f" + kUel;
    const std::vector<std::string> pclAlone = dumps(openPrn(pcl));
    ASSERT_EQ(pclAlone.size(), 1u);
    struct Case {
        const char* what;
        std::string job;
        size_t pages;
        const char* command;  // null: no error
    };
    const Case cases[] = {
        {"an error after the page, a PCL5 part after it", ps + page + "/foo undefinedop\n" + pcl, 2, "undefinedop"},
        {"no error", ps + page + pcl, 2, nullptr},
        {"two failing parts: the first error", ps + page + "/foo undefinedop\n" + ps + page + "1 moveto\n" + pcl, 3,
         "undefinedop"},
        {"an error in the second part only", ps + page + ps + page + "1 moveto\n" + pcl, 3, "moveto"},
        {"a plain PostScript file", page + "/foo undefinedop\n", 1, "undefinedop"},
        {"a plain PostScript file without error", page, 1, nullptr},
    };
    KPL::shared_ptr<CPRNInput> input = CPRNInput::create(root, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KPL::shared_ptr<IDocumentAssembly> assembly = input->open(memory(c.job));
        std::vector<std::string> pages;
        std::string text;
        ASSERT_EQ(errorCodeOf([&] { pages = dumps(assembly); }, &text), 0) << text;
        ASSERT_EQ(pages.size(), c.pages);
        if (c.pages > 1) {
            EXPECT_EQ(pages.back(), pclAlone[0]);
        }
        const int error = errorCodeOf([&] { input->throwJobError(); }, &text);
        if (!c.command) {
            EXPECT_EQ(error, 0) << text;
            continue;
        }
        EXPECT_EQ(error, KPL::KPL_ERR_INTERNAL_RIP);
        EXPECT_NE(text.find(std::string("OffendingCommand: ") + c.command), std::string::npos) << text;
    }
    // A part that fails before any page fails the request that reaches it.
    EXPECT_EQ(errorCodeOf([&] { dumps(input->open(memory(ps + "%!PS\n/foo undefinedop\n" + pcl))); }),
              KPL::KPL_ERR_INTERNAL_RIP);
}

}  // namespace
}  // namespace TulnOrvo::test
