// The PCL5 and PCL XL fonts over a TrueType font: kinds, records, symbol
// sets and the default font names.
#include "dombase.h"
#include "domclassids.h"
#include "domfont.h"
#include "fonttesthelpers.h"
#include "kplstreamclasses.h"

namespace KPL::test {
namespace {

class PCLFontTest : public ::testing::Test {
protected:
    PCLFontTest() {
        m_factory = createClassFactory();
        registerStreamClasses(m_factory.get());
        registerDOMClasses(m_factory.get());
    }
    IKPLClassFactory* f() const { return m_factory.get(); }

    template <class I>
    shared_ptr<I> font(const CClassID& id) {
        typename I::Data d;
        IDOMFontSourceFromStream::Data source;
        source.stream = memoryStream(readFile(dejaVuSans()));
        source.name = "DejaVuSans";
        d.fontSource = createInstance<IDOMFontSourceFromStream>(f(), DOMClassID::CDOMFontSourceFromStream, &source);
        return createInstance<I>(f(), id, &d);
    }
    shared_ptr<IKPLClassFactory> m_factory;
};

TEST_F(PCLFontTest, KindsAndRecordsOverATrueTypeFont) {
    auto pcl5 = font<IDOMFontPCL5>(DOMClassID::CDOMFontPCL5);
    auto pclxl = font<IDOMFontPCLXL>(DOMClassID::CDOMFontPCLXL);
    ASSERT_TRUE(pcl5 && pclxl);
    EXPECT_EQ(pcl5->getFontType(), eDOMFontPCL5);
    EXPECT_EQ(pclxl->getFontType(), eDOMFontOpenType);
    EXPECT_EQ(pcl5->getClassID(), DOMClassID::CDOMFontPCL5);
    EXPECT_EQ(pclxl->getClassID(), DOMClassID::CDOMFontPCLXL);
    EXPECT_EQ(pcl5->getPCL5Value(), 0);
    EXPECT_EQ(pclxl->getPCLXLValue(), 0);
    // The TrueType layer below them works as for any TrueType font.
    for (IDOMFontOpenTypeTT* f : {static_cast<IDOMFontOpenTypeTT*>(pcl5.get()), static_cast<IDOMFontOpenTypeTT*>(pclxl.get())}) {
        EXPECT_EQ(f->getFontFormat(), eFontFormatTrueType);
        DOMCharacterMap map;
        f->getCharacterMap(map, 0);
        EXPECT_NE(map.count('A'), 0u);
        EXPECT_TRUE(f->getFontTrueTypeGlyphAccessor(0, false));
    }
    // Each takes its own record only.
    IDOMFontOpenTypeTT::Data tt;
    IDOMFontPCLXL::Data xl;
    IDOMFontPCL5::Data five;
    EXPECT_FALSE(pcl5->init(tt));
    EXPECT_FALSE(pcl5->init(xl));
    EXPECT_FALSE(pclxl->init(five));
    EXPECT_FALSE(createInstance<IDOMFontPCL5>(f(), DOMClassID::CDOMFontPCL5, &tt));
    // A copy is the same kind of font.
    auto copy = cloneAs<IDOMFontPCL5>(pcl5, f());
    EXPECT_EQ(copy->getFontType(), eDOMFontPCL5);
    EXPECT_EQ(copy->getFontFormat(), eFontFormatTrueType);
    auto xlCopy = cloneAs<IDOMFontPCLXL>(pclxl, f());
    EXPECT_EQ(xlCopy->getFontType(), eDOMFontOpenType);
}

TEST_F(PCLFontTest, SymbolSetStrings) {
    auto pcl5 = font<IDOMFontPCL5>(DOMClassID::CDOMFontPCL5);
    const struct {
        uint16_t symbolSet;
        std::string text;
    } cases[] = {
        {277, "8U"},       // 8 x 32 + ('U' - 64)
        {14, "0N"},        // 0 x 32 + ('N' - 64)
        {0, "0@"},         // a new font: the digit 0 and character 64
        {341, "10U"},      // 10U
        {65535, "2047_"},  // the largest value
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(pcl5->setSymbolSet(c.symbolSet));
        EXPECT_EQ(pcl5->getSymbolSet(), c.symbolSet);
        KPLSysString text = "old";
        EXPECT_TRUE(pcl5->getSymbolSetString(text));
        EXPECT_EQ(std::string(text), c.text);
    }
    KPLSysString fresh;
    EXPECT_TRUE(font<IDOMFontPCL5>(DOMClassID::CDOMFontPCL5)->getSymbolSetString(fresh));
    EXPECT_EQ(std::string(fresh), "0@");
}

TEST_F(PCLFontTest, DefaultNamesAndTheHeader) {
    auto pcl5 = font<IDOMFontPCL5>(DOMClassID::CDOMFontPCL5);
    auto pclxl = font<IDOMFontPCLXL>(DOMClassID::CDOMFontPCLXL);
    // Determining the header (on the first name request) sets the symbol set to 0.
    pcl5->setSymbolSet(277);
    KPLSysString name;
    ASSERT_TRUE(pcl5->getPCLFontName(name));
    EXPECT_EQ(std::string(name), std::string("PCL5Font\t   ", 12));
    EXPECT_EQ(name.size(), 12u);
    EXPECT_EQ(pcl5->getSymbolSet(), 0);
    // Once determined, the header stays.
    pcl5->setSymbolSet(277);
    EXPECT_TRUE(pcl5->determineHeader());
    ASSERT_TRUE(pcl5->getPCLFontName(name));
    EXPECT_EQ(pcl5->getSymbolSet(), 277);
    ASSERT_TRUE(pclxl->getPCLFontName(name));
    EXPECT_EQ(std::string(name), "PCLXLFont       ");
    EXPECT_EQ(name.size(), 16u);
}

}  // namespace
}  // namespace KPL::test
