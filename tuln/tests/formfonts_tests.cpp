// Composite fonts for form fields: the scripts of the field values choose
// the fonts added to the form's default resources, inside a PDF output job.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "domadapter.h"
#include "domcatalog.h"
#include "kpltempstore.h"
#include "pdfoutputtext.h"
#include "domtext.h"
#include "formfonts.h"
#include "pdfmetadatastorage.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"
#include "vmnames.h"

namespace KPL::test {
namespace {

using TulnOrvo::IPDFArray;
using TulnOrvo::IPDFDictionary;
using TulnOrvo::IPDFObject;
using TulnOrvo::IPDFReference;
using TulnOrvo::IPDFString;
using TulnOrvo::PDFReferenceId;

// The W array as text.
std::string widthsText(const shared_ptr<IPDFArray>& a) {
    // Nested arrays come out in brackets through recursion, so a W array reads like "1 [332 313] 5
    // 95 500". The loop condition tests the pointer first, which makes a null array an empty
    // string.
    std::string t;
    for (uint32_t i = 0; a && i < a->getSize(); ++i) {
        const shared_ptr<IPDFObject> o = a->get(i);
        if (!t.empty()) t += ' ';
        // An element that casts to neither an integer nor an array becomes "?", so an unexpected
        // kind of entry shows up in the compared text and is not dropped.
        if (auto n = dynamicCast<TulnOrvo::IPDFInteger>(o)) t += std::to_string(n->getValue());
        else if (auto r = dynamicCast<IPDFArray>(o)) t += "[" + widthsText(r) + "]";
        else t += "?";
    }
    return t;
}

// Gives the bytes of a name or of a string alike, so a comparison through it does not tell /Font
// from (Font). Other kinds of object give "?", which matches no expected value.
std::string text(const shared_ptr<IPDFObject>& o) {
    if (auto n = dynamicCast<TulnOrvo::IPDFName>(o)) return std::string(n->getStringRef().data(), n->getStringRef().size());
    if (auto s = dynamicCast<IPDFString>(o)) return std::string(s->getStringRef().data(), s->getStringRef().size());
    return "?";
}

class FormFontsTest : public BridgeTest {
protected:
    // Declared before the instance because members are initialised in declaration order and the
    // instance takes this object as its session.
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));
    shared_ptr<CPDFMetadataStorage> storage;
    shared_ptr<IPDFDictionary> acroForm, fonts;
    shared_ptr<IPDFArray> fields;
    // The next object number for indirect(). It is not reset by makeStorage, so a test that builds
    // several storages goes on counting.
    int32_t next = 1;

    shared_ptr<IPDFObject> name(const char* t) { return TulnOrvo::IPDFName::create(f(), t); }
    shared_ptr<IPDFDictionary> dict() { return IPDFDictionary::create(f(), 4); }
    // Stores the object under a new number with generation 0. The tests go on changing the object
    // through their own pointer afterwards, for example by appending to fields, and rely on the
    // storage seeing those changes.
    shared_ptr<IPDFReference> indirect(const shared_ptr<IPDFObject>& o) {
        const PDFReferenceId id{next++, 0};
        storage->putIndirectObject(id, o);
        return IPDFReference::create(id);
    }

    // A catalog whose AcroForm (an indirect object) has a DR with an empty
    // font dictionary and no fields.
    void makeStorage() {
        storage = makeObject<CPDFMetadataStorage>();
        CPDFMetadataStorage::Data data;
        data.session = session();
        // A failing ASSERT in this helper returns from the helper alone; the calling test goes on
        // with a half-built storage.
        ASSERT_TRUE(storage->init(data));
        // Gives the storage fresh numbers for the objects that are added to it. Without such a
        // pair no font can be added, as the last storage in HostileFieldsAndRefusals shows. The
        // number lies above those indirect() hands out from 1.
        storage->pushIdPair(1000, 0);
        fonts = dict();
        shared_ptr<IPDFDictionary> dr = dict();
        dr->put("Font", fonts);
        acroForm = dict();
        // DR and its font dictionary are direct objects inside the AcroForm. A font added to them
        // therefore changes the AcroForm object, which is what has to be written again.
        acroForm->put("DR", dr);
        fields = IPDFArray::create(0, false);
        acroForm->put("Fields", indirect(fields));
        shared_ptr<IPDFDictionary> catalog = dict();
        catalog->put("AcroForm", indirect(acroForm));
        storage->setCatalog(catalog);
    }

    // The field has a value and nothing else, neither a name nor a field type, so the scan has to
    // find its text by V alone.
    shared_ptr<IPDFDictionary> field(const std::string& utf8) {
        shared_ptr<IPDFDictionary> d = dict();
        d->put("V", IPDFString::createConverted(utf8, false, false));
        return d;
    }

    // A Type 0 font over a descendant of the ordering.
    void addFont(const char* key, const char* encoding, const char* ordering) {
        // The font has no BaseFont, widths or descriptor. Whether it can serve a script has to be
        // decided from its Subtype, its Encoding and the Ordering of its descendant.
        shared_ptr<IPDFDictionary> info = dict();
        info->put("Ordering", IPDFString::create(ordering, false, false));
        shared_ptr<IPDFDictionary> cid = dict();
        cid->put("CIDSystemInfo", info);
        shared_ptr<IPDFArray> d = IPDFArray::create(0, false);
        d->append(indirect(cid));
        shared_ptr<IPDFDictionary> font = dict();
        font->put("Subtype", name("Type0"));
        font->put("Encoding", name(encoding));
        font->put("DescendantFonts", d);
        fonts->put(key, indirect(font));
    }

    // A set makes the comparison independent of the order in which the fonts were added. It says
    // nothing about the values behind the keys.
    std::set<std::string> fontKeys() const {
        std::set<std::string> keys;
        for (uint32_t i = 0; i < fonts->getLength(); ++i)
            if (const shared_ptr<TulnOrvo::IPDFName> k = fonts->getKey(i))
                keys.insert(std::string(k->getStringRef().data(), k->getStringRef().size()));
        return keys;
    }

    // Starts an output job into a temporary stream. The reading end is dropped on return since
    // these tests look at the storage and the instance, not at the bytes written.
    void beginJob() {
        shared_ptr<IRAInputStream> reader;
        session()->getTempStore()->createTempStreams(reader, m_out);
        PDFOutputJobOptions o;
        o.jpegQuality = 3;
        std::string message;
        ASSERT_EQ(errorCodeOf([&] { instance->beginPDFOutputJob(o, m_out); }, &message), 0) << message;
        // A fresh registry shows whether the CMaps were loaded again.
        DomAdapterState* s = domAdapterStateOf(instance->getInterpreterContext());
        ASSERT_NE(s, nullptr);
        // The state holds a raw pointer that owns one reference. The old registry is released
        // before the pointer is overwritten, and detach() hands the new one's reference over;
        // without it the temporary would release the registry at the end of the statement and
        // leave the pointer dangling.
        static_cast<TulnOrvo::CUnicodeCIDMap*>(s->unicodeCIDMap)->release();
        s->unicodeCIDMap = TulnOrvo::CUnicodeCIDMap::create().detach();
    }
    // Asks for one Korean CMap as the sign of the whole load: the table below expects it even
    // where the values need a Japanese font alone. It reads the registry that beginJob put in
    // place, so the tests call it between beginJob and endJob.
    bool cmapsLoaded() {
        VmContext* c = instance->getInterpreterContext();
        auto* registry = static_cast<TulnOrvo::CUnicodeCIDMap*>(domAdapterStateOf(c)->unicodeCIDMap);
        return registry->hasMap(nameFromCString(c, "UniKS-UCS2-H"));
    }
    // The job writes to the stream, so it is ended before the stream is closed.
    void endJob() {
        instance->endJob();
        m_out->close();
    }

private:
    shared_ptr<IOutputStream> m_out;
};

// A single script fixes its own ordering: Katakana alone gives Japan1 although 3 is preferred.
// With two scripts the preferred language decides: Hangul with Hiragana and 1 preferred adds a
// font for each script and also EAF-SimHei, because the ordering becomes GB1 and needs a font too.
TEST_F(FormFontsTest, TheScriptsOfTheFieldValuesChooseTheFonts) {
    struct Case {
        const char* name;
        std::vector<std::string> values;
        const char* existing;  // "" or the encoding of an existing Japan1 font "F1"
        // 0 stands for Japan1, 1 for GB1, 2 for CNS1 and 3 for Korea1. The value 7 has no font
        // information, and the call fails when Han text makes it look there.
        int32_t preferred;
        std::set<std::string> keys;
        const char* ordering;
        // Follows the presence of a composite font, not of an added one: "Latin beside a composite
        // font" adds nothing and still expects the CMaps to be loaded.
        bool cmaps;
        int error;
    };
    const Case cases[] = {
        {"Latin only", {"Hello", "w\xC3\xB6rld"}, "", 0, {}, "", false, 0},
        {"Latin beside a composite font", {"Hello"}, "Identity-H", 0, {"F1"}, "", true, 0},
        {"Hangul alone", {"\xED\x95\x9C\xEA\xB5\xAD"}, "", 0, {"EAF-Batang"}, "Korea1", true, 0},
        {"Hangul and Hiragana, Japanese preferred", {"\xED\x95\x9C", "\xE3\x81\x82"}, "", 0,
         {"EAF-Batang", "EAF-MSGothic"}, "Japan1", true, 0},
        {"Hangul and Hiragana, Chinese preferred", {"\xED\x95\x9C\xE3\x81\x82"}, "", 1,
         {"EAF-Batang", "EAF-MSGothic", "EAF-SimHei"}, "GB1", true, 0},
        {"Katakana alone", {"\xE3\x82\xA2"}, "", 3, {"EAF-MSGothic"}, "Japan1", true, 0},
        {"Han alone takes the preferred language", {"\xE6\x97\xA5\xE6\x9C\xAC"}, "", 2, {"EAF-MingLiU"}, "CNS1", true, 0},
        {"simplified-only Han", {"\xE8\xBF\x99"}, "", 2, {"EAF-SimHei"}, "GB1", true, 0},
        {"a UTF-16 Japan1 font serves", {"\xE3\x81\x82"}, "UniJIS-UTF16-H", 3, {"F1"}, "Japan1", true, 0},
        {"an Identity-H one does not", {"\xE3\x81\x82"}, "Identity-H", 3, {"F1", "EAF-MSGothic"}, "Japan1", true, 0},
        {"a preferred language of none", {"\xE6\x97\xA5"}, "", 7, {}, "", false, KPL_ERR_UNDEFINED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the storage, the font dictionary and the fields, so no font of an earlier case
        // is left. The instance stays the same, which lets the loop also show that one job leaves
        // nothing to the next.
        makeStorage();
        if (*c.existing) addFont("F1", c.existing, "Japan1");
        for (const std::string& v : c.values) fields->append(indirect(field(v)));
        beginJob();
        std::string message;
        EXPECT_EQ(errorCodeOf([&] { instance->prepareForFormFonts(storage.get(), c.preferred); }, &message), c.error)
            << message;
        // Compared after a failure as well: the refused language must leave the dictionary as it
        // was, here empty.
        EXPECT_EQ(fontKeys(), c.keys);
        EXPECT_EQ(instance->getFormTextOrdering(), c.ordering);
        EXPECT_EQ(cmapsLoaded(), c.cmaps);
        endJob();
        // The ordering belongs to the job and has to be empty again after its end.
        EXPECT_EQ(instance->getFormTextOrdering(), "");
    }
}

TEST_F(FormFontsTest, ThePdfOutputJobPreparesThemBeforeItWritesTheForms) {
    makeStorage();
    // The test never calls prepareForFormFonts itself. The font key, the ordering and the loaded
    // CMaps below can only come from the two job calls, and one Hangul value makes them EAF-Batang
    // and Korea1.
    fields->append(indirect(field("\xED\x95\x9C")));
    beginJob();
    std::string message;
    ASSERT_EQ(errorCodeOf([&] { instance->prepareDocumentMetadata(storage); }, &message), 0) << message;
    EXPECT_EQ(errorCodeOf([&] { instance->writeDocumentObjects(storage, false, 0); }, &message), 0) << message;
    EXPECT_EQ(fontKeys(), std::set<std::string>{"EAF-Batang"});
    EXPECT_EQ(instance->getFormTextOrdering(), "Korea1");
    EXPECT_TRUE(cmapsLoaded());
    endJob();
}

TEST_F(FormFontsTest, TheAddedFontAndItsObjects) {
    makeStorage();
    // The value sits on a kid while the parent has no V, so the font appears only if the scan goes
    // down through Kids.
    shared_ptr<IPDFDictionary> kid = field("\xEA\xB0\x80");  // in a field's kids
    shared_ptr<IPDFDictionary> parent = dict();
    shared_ptr<IPDFArray> kids = IPDFArray::create(0, false);
    kids->append(indirect(kid));
    parent->put("Kids", kids);
    fields->append(indirect(parent));
    beginJob();
    instance->prepareForFormFonts(storage.get(), 0);
    // The job is over before the objects are looked at: what was added has to live in the storage
    // and not in the job.
    endJob();
    ASSERT_EQ(fontKeys(), std::set<std::string>{"EAF-Batang"});
    const shared_ptr<IPDFReference> fontRef = dynamicCast<IPDFReference>(fonts->get("EAF-Batang"));
    ASSERT_TRUE(fontRef);
    const shared_ptr<IPDFDictionary> font = dynamicCast<IPDFDictionary>(storage->lookupIndirectObject(fontRef));
    ASSERT_TRUE(font);
    EXPECT_EQ(text(font->get("Type")), "Font");
    EXPECT_EQ(text(font->get("Subtype")), "Type0");
    EXPECT_EQ(text(font->get("BaseFont")), "Batang");
    EXPECT_EQ(text(font->get("Encoding")), "UniKS-UTF16-H");
    const shared_ptr<IPDFArray> descendants = dynamicCast<IPDFArray>(font->get("DescendantFonts"));
    ASSERT_TRUE(descendants && descendants->getSize() == 1);
    const shared_ptr<IPDFReference> cidRef = dynamicCast<IPDFReference>(descendants->get(0));
    const shared_ptr<IPDFDictionary> cid = dynamicCast<IPDFDictionary>(storage->lookupIndirectObject(cidRef));
    ASSERT_TRUE(cid);
    EXPECT_EQ(text(cid->get("Subtype")), "CIDFontType0");
    EXPECT_EQ(dynamicCast<TulnOrvo::IPDFInteger>(cid->get("DW"))->getValue(), 1000);
    const shared_ptr<IPDFDictionary> info = dynamicCast<IPDFDictionary>(cid->get("CIDSystemInfo"));
    ASSERT_TRUE(info);
    EXPECT_EQ(text(info->get("Registry")), "Adobe");
    EXPECT_EQ(text(info->get("Ordering")), "Korea1");
    EXPECT_EQ(dynamicCast<TulnOrvo::IPDFInteger>(info->get("Supplement"))->getValue(), 2);
    // rfind with position 0 tests for a beginning. The Korea1 table starts with the single CIDs 1
    // to 4 of widths 332.031, 312.5, 417.969 and 625; they are rounded to whole numbers and
    // gathered in one array after the first CID. A run of equal widths follows as first, last,
    // width: 5 95 500.
    EXPECT_EQ(widthsText(dynamicCast<IPDFArray>(cid->get("W"))).rfind("1 [332 313 418 625] 5 95 500 ", 0), 0u);
    const shared_ptr<IPDFReference> descriptorRef = dynamicCast<IPDFReference>(cid->get("FontDescriptor"));
    const shared_ptr<IPDFDictionary> d = dynamicCast<IPDFDictionary>(storage->lookupIndirectObject(descriptorRef));
    ASSERT_TRUE(d);
    EXPECT_EQ(text(d->get("FontName")), "Batang");
    // In the PDF font flags the value 4 is the Symbolic bit.
    EXPECT_EQ(dynamicCast<TulnOrvo::IPDFInteger>(d->get("Flags"))->getValue(), 4);
    EXPECT_NEAR(dynamicCast<TulnOrvo::IPDFReal>(d->get("Ascent"))->getValue(), 861.328, 1e-3);
    EXPECT_NEAR(dynamicCast<TulnOrvo::IPDFReal>(d->get("Descent"))->getValue(), -154.297, 1e-3);
    EXPECT_EQ(dynamicCast<TulnOrvo::IPDFInteger>(d->get("StemV"))->getValue(), 115);
    // The three new objects and the AcroForm that holds the font dictionary are written again.
    const std::set<PDFReferenceId>& modified = storage->getModified();
    for (const auto& r : {fontRef, cidRef, descriptorRef}) EXPECT_EQ(modified.count(r->getReference()), 1u);
    const shared_ptr<IPDFReference> acroFormRef = dynamicCast<IPDFReference>(storage->getCatalog()->get("AcroForm"));
    EXPECT_EQ(modified.count(acroFormRef->getReference()), 1u);
    // Exactly four: the parent field, its kid and the Fields array were read but not changed, so
    // they must not be marked.
    EXPECT_EQ(modified.size(), 4u);
}

TEST_F(FormFontsTest, HostileFieldsAndRefusals) {
    // Kids leading back to their own field, and nesting deeper than any form.
    makeStorage();
    shared_ptr<IPDFDictionary> loop = dict();
    shared_ptr<IPDFArray> kids = IPDFArray::create(0, false);
    // The reference has to exist before the Kids array is filled, because the array points back to
    // the dictionary that holds it.
    const shared_ptr<IPDFReference> loopRef = indirect(loop);
    kids->append(loopRef);
    loop->put("Kids", kids);
    fields->append(loopRef);
    // The Hangul value lies under 2000 levels of direct dictionaries. If the scan went all the way
    // down it would report the script, so the empty set below shows that it stops at some depth
    // without an error.
    shared_ptr<IPDFDictionary> deepest = field("\xED\x95\x9C");
    for (int i = 0; i < 2000; ++i) {
        shared_ptr<IPDFDictionary> up = dict();
        shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
        a->append(deepest);
        up->put("Kids", a);
        deepest = up;
    }
    fields->append(deepest);
    std::set<uint32_t> scripts;
    EXPECT_EQ(errorCodeOf([&] { CTulnInstance::scanFormFieldsForUsedScripts(storage.get(), fields, scripts); }), 0);
    // Neither the field that leads to itself nor the value below the depth limit may have added a
    // script.
    EXPECT_TRUE(scripts.empty());
    // A value that is no valid text: a lone high surrogate.
    shared_ptr<IPDFDictionary> bad = dict();
    // The length is given because the text ends in a zero byte, which would otherwise cut it
    // short. FE FF marks UTF-16 in big-endian order, and D8 00 is the first half of a pair whose
    // second half never comes.
    bad->put("V", IPDFString::create(std::string("\xFE\xFF\xD8\x00", 4), false, false));
    shared_ptr<IPDFArray> one = IPDFArray::create(0, false);
    one->append(bad);
    EXPECT_EQ(errorCodeOf([&] { CTulnInstance::scanFormFieldsForUsedScripts(storage.get(), one, scripts); }),
              KPL_ERR_INVALID_UNICODE);
    // A missing storage is reported even though the field array itself is the one that fails with
    // another code above.
    EXPECT_EQ(errorCodeOf([&] { CTulnInstance::scanFormFieldsForUsedScripts(nullptr, one, scripts); }),
              KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { instance->prepareForFormFonts(nullptr, 0); }), KPL_ERR_UNDEFINED);
    // The two refusals have different codes: a missing AcroForm is a bad argument, a missing
    // storage is an undefined state.
    EXPECT_EQ(errorCodeOf([&] { instance->ensureFontsExistForAllCJKCharactersInForms(storage.get(), nullptr, fonts, 0); }),
              KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { instance->ensureFontsExistForAllCJKCharactersInForms(nullptr, acroForm, fonts, 0); }),
              KPL_ERR_UNDEFINED);
    // A storage without a form has nothing to prepare.
    CPDFMetadataStorage::Data data;
    // This storage gets neither a catalog nor a pair of object numbers. The first makes the
    // preparation a success without work, the second makes the insertion of a font fail.
    data.session = session();
    shared_ptr<CPDFMetadataStorage> empty = makeObject<CPDFMetadataStorage>();
    ASSERT_TRUE(empty->init(data));
    EXPECT_EQ(errorCodeOf([&] { instance->prepareForFormFonts(empty.get(), 0); }), 0);
    // No fresh object numbers: the font cannot be added.
    EXPECT_FALSE(createAndInsertFontDictionaryForFontInfo(f(), fonts, empty.get(), compositeFontInfoFor(3)));
    // fonts is still the empty dictionary of makeStorage, so a failed insertion must not leave a
    // key that leads nowhere.
    EXPECT_TRUE(fontKeys().empty());
    // 4 is one past the last language; the next call has a valid language but no factory. Both
    // report failure through the result and not as an error.
    EXPECT_FALSE(ensureFontForLanguageIsPresentInFontsDictionary(f(), fonts, storage.get(), 4));
    EXPECT_FALSE(ensureFontForLanguageIsPresentInFontsDictionary(nullptr, fonts, storage.get(), 0));
}

// The width tables are constant data, so this test needs neither the fixture nor a job.
TEST(FormFontWidths, TheTablesBeginWithTheirGivenEntriesAndAscend) {
    struct Case {
        int32_t language;
        std::vector<CIDWidthEntry> first;
    };
    const Case cases[] = {
        {0, {{1, 95, 500}, {97, 97, 500}, {99, 105, 500}, {107, 107, 500}}},
        {1, {{1, 95, 500}, {668, 694, 500}}},
        {2, {{1, 97, 500}}},
        {3, {{1, 1, 332.031f}, {2, 2, 312.5f}, {3, 3, 417.969f}, {4, 4, 625}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        const CompositeFontInfo* info = compositeFontInfoFor(c.language);
        ASSERT_NE(info, nullptr);
        // Checked before the loop indexes the table, since a shorter one would be read past its
        // end.
        ASSERT_GE(info->widthCount, c.first.size());
        for (size_t i = 0; i < c.first.size(); ++i) {
            // The widths are compared exactly: the table has to hold the same float values as the
            // literals above.
            EXPECT_EQ(info->widths[i].first, c.first[i].first);
            EXPECT_EQ(info->widths[i].last, c.first[i].last);
            EXPECT_EQ(info->widths[i].width, c.first[i].width);
        }
        for (size_t i = 0; i < info->widthCount; ++i) {
            // Each range must be in order and must begin after the end of the one before. 1 to 95
            // followed by 97 to 97 passes; a second range beginning at 95 would overlap and fail.
            EXPECT_LE(info->widths[i].first, info->widths[i].last);
            if (i) { EXPECT_GT(info->widths[i].first, info->widths[i - 1].last); }
        }
    }
    // CNS1's CID 115 is half-width; the ranges of CJK CIDs past the Latin
    // ones are not (CID 14000 of Japan1, the Hiragana a of 843).
    auto widthOf = [](int32_t language, int32_t cid) {
        const CompositeFontInfo* info = compositeFontInfoFor(language);
        for (size_t i = 0; i < info->widthCount; ++i)
            if (info->widths[i].first <= cid && cid <= info->widths[i].last) return info->widths[i].width;
        // A CID in no range has the default width, the same 1000 that the font dictionary carries
        // as DW.
        return 1000.0f;
    };
    // Looks up single CIDs: 115 must lie in a range of width 500, while 843 and 231 of Japan1 must
    // fall outside the half-width ranges.
    EXPECT_EQ(widthOf(2, 115), 500.0f);
    EXPECT_EQ(widthOf(0, 843), 1000.0f);
    EXPECT_EQ(widthOf(0, 231), 1000.0f);
    // The valid languages are 0 to 3; the neighbours on both sides give null.
    EXPECT_EQ(compositeFontInfoFor(-1), nullptr);
    EXPECT_EQ(compositeFontInfoFor(4), nullptr);
}

}  // namespace
}  // namespace KPL::test
