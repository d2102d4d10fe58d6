// The PDF-to-DOM job without a file and the base-35 fonts its conversion uses.
#include <gtest/gtest.h>

#include <string>

#include "domfont.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"

namespace KPL::test {
namespace {

class PdfToDomTest : public BridgeTest {
protected:
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));
};

TEST_F(PdfToDomTest, TheJobAndItsBase35Fonts) {
    // Outside a PDF-to-DOM job the lookup is undefined.
    EXPECT_EQ(errorCodeOf([&] { instance->findBase35Font("Helvetica"); }), KPL_ERR_UNDEFINED);
    instance->beginPDFToDOMJob(nullptr);
    EXPECT_EQ(instance->getJobState(), CTulnInstance::ePDFToDOM);
    // A second job cannot begin over it.
    EXPECT_EQ(errorCodeOf([&] { instance->beginPDFToDOMJob(nullptr); }), KPL_ERR_UNDEFINED);
    struct Case {
        const char* name;
        int error;
    };
    const Case cases[] = {
        {"No-Such-Font", KPL_ERR_FONT_PROCESSING},
        {"", KPL_ERR_FONT_PROCESSING},
        // Bytes that would end the string reach the operator as a name.
        {"a) pop (b", KPL_ERR_FONT_PROCESSING},
        {"back\\slash\n", KPL_ERR_FONT_PROCESSING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorCodeOf([&] { instance->findBase35Font(c.name); }), c.error);
        EXPECT_EQ(instance->getJobState(), CTulnInstance::ePDFToDOM);
    }
    instance->endJob();
    EXPECT_EQ(instance->getJobState(), CTulnInstance::eIdle);
    EXPECT_EQ(errorCodeOf([&] { instance->findBase35Font("Helvetica"); }), KPL_ERR_UNDEFINED);
}

}  // namespace
}  // namespace KPL::test
