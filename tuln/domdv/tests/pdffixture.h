// One-page PDF files written from their parts, for the tests of the PDF input job.
#pragma once

#include <string>
#include <vector>

#include "domdump.h"
#include "dompage.h"
#include "optionalcontent.h"
#include "orvojob.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"

namespace KPL::test {

// A one-page file: the page's content and its XObjects, the further objects
// numbered from 5 in the order given.
struct PdfFixture {
    std::string content;
    std::string xobjects;  // entries of the page's /XObject dictionary
    std::string resources;  // further entries of the page's resources
    std::vector<std::string> objects;
    std::string header = "%PDF-1.7\n";
    std::string pageEntries;  // further entries of the page dictionary

    static std::string streamObject(const std::string& entries, const std::string& data) {
        return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
    }
    std::string bytes() const {
        std::vector<std::string> all = {
            "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /XObject << " + xobjects +
                " >> " + resources + " >> /Contents 4 0 R " + pageEntries + " >>",
            streamObject("", content)};
        all.insert(all.end(), objects.begin(), objects.end());
        return pdfWithTable(numberedFromOne(all), "/Root 1 0 R", header);
    }
};

// Runs fixtures through the PDF input job of an instance of its own, one job at a time.
class PdfFixtureTest : public BridgeTest {
protected:
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));

    ~PdfFixtureTest() override { end(); }
    void end() {
        if (m_open) instance->endJob();
        m_open = false;
    }
    bool m_open = false;
    // The document's optional content, handed to each job as the document hands it.
    TulnOrvo::IOptionalContent* optionalContent = nullptr;
    // The job's default rendering intent (0 to 3).
    int32_t defaultRenderingIntent = 1;

    // The fixture's page, in a job that stays open until the next one; the
    // PostScript given (whole lines) runs in the job before the page.
    shared_ptr<IDOMFixedPage> page(const PdfFixture& fixture, const char* before = nullptr) {
        CTulnInstance::PdfInputSettings s;
        s.stream = dynamicCast<IRAInputStream>(memoryStream(fixture.bytes()));
        s.sourceId = 7;
        s.defaultRenderingIntent = defaultRenderingIntent;
        end();
        EXPECT_EQ(instance->beginPDFInputJob(nullptr, s), 1);
        m_open = true;
        if (optionalContent) orvoDomPageOf(instance->getInterpreterContext())->optionalContent = optionalContent;
        if (before) instance->sendPostScript(before);
        shared_ptr<IDOMFixedPage> p;
        std::string text;
        EXPECT_EQ(errorCodeOf([&] { p = instance->getPage(0); }, &text), 0) << text << instance->getMessageLog();
        return p;
    }
    // The dump below the page's content group (the group maps PDF space onto DOM units).
    std::string dump(const PdfFixture& fixture) {
        shared_ptr<IDOMFixedPage> p = page(fixture);
        if (!p) return "(no page)";
        const std::string all(dumpDOMTree(p.get()));
        const size_t at = all.find('\n', all.find("  Group"));
        return at == std::string::npos ? all : all.substr(at + 1);
    }
};

}  // namespace KPL::test
