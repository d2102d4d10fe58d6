// Page labels (refused values leave the label as it was, clones are
// independent), output intents (the profile taken from the first embedded
// URL only, the ICC version bytes read big-endian, clones share the profile)
// and the copies of the page-level and document-level metadata records.
#include <vector>

#include "domoutline.h"
#include "domclassids.h"
#include "domjobtk.h"
#include "domresources.h"
#include "kplfilespec.h"
#include "pdfinteractive.h"
#include "roottest.h"
#include "tulndocmetadata.h"

namespace TulnOrvo::test {
namespace {

// Style runs up to 5 and the start value from 1 up. The values just outside, 6 and 0, throw
// without being stored, which the getters after them check.
TEST_F(RootTest, PageLabelRefusesValuesOutOfRangeAndClonesIndependently) {
    KPL::shared_ptr<IPageLabel> label = IPageLabel::create(root);
    EXPECT_EQ(label->getStyle(), 0u);
    EXPECT_EQ(std::string(label->getPrefix()), "");
    EXPECT_EQ(label->getStartValue(), 1u);
    label->setStyle(5);
    EXPECT_EQ(errorCodeOf([&] { label->setStyle(6); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(label->getStyle(), 5u);
    label->setStartValue(1);
    for (int32_t bad : {0, -3}) EXPECT_EQ(errorCodeOf([&] { label->setStartValue(bad); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(label->getStartValue(), 1u);
    label->setPrefix("A-");
    label->setStartValue(7);
    // The clone starts with style 5, prefix A- and start 7; giving it the prefix B- must not reach
    // the label it came from.
    KPL::shared_ptr<IPageLabel> copy = label->clone();
    copy->setPrefix("B-");
    EXPECT_EQ(std::string(label->getPrefix()), "A-");
    EXPECT_EQ(std::string(copy->getPrefix()), "B-");
    EXPECT_EQ(copy->getStyle(), 5u);
    EXPECT_EQ(copy->getStartValue(), 7u);
    EXPECT_EQ(errorCodeOf([] { IPageLabel::create(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

class OutputIntentTest : public RootTest {
protected:
    // The vector is static so that its memory outlives the streams made over it. Its 256 equal
    // bytes are no valid ICC profile; the tests ask whether a profile was taken and which one, not
    // what it holds.
    KPL::shared_ptr<KPL::IRAInputStream> profileBytes() {
        static const std::vector<uint8_t> bytes(256, 0x11);
        return KPL::dynamicCast<KPL::IRAInputStream>(
            KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false));
    }
    // Without the stream this is an embedded file that has a name but no data, the case in which
    // the profile search gives up.
    KPL::shared_ptr<KPL::IFileSpec> embedded(bool withStream, const char* name = "p.icc") {
        KPL::IFileSpecAsEmbeddedData::Data record;
        record.fileName = KPL::sysStr(name);
        if (withStream) record.stream = profileBytes();
        return KPL::createInstance<KPL::IFileSpec>(f(), KPL::IFileSpecAsEmbeddedData::classID, &record);
    }
    KPL::shared_ptr<KPL::IFileSpec> link() {
        KPL::IFileSpecAsUrl::Data record;
        record.url = KPL::sysStr("http://example.com/p.icc");
        return KPL::createInstance<KPL::IFileSpec>(f(), KPL::IFileSpecAsUrl::classID, &record);
    }
    // Fixes the values that ValuesAreKeptAndClonesShareTheProfile compares with; a test varies the
    // profile, the URLs and the ICC version.
    KPL::shared_ptr<IOutputIntent> make(const KPL::shared_ptr<KPL::IDOMICCProfile>& profile,
                                        const KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpec>, 1>& urls,
                                        uint32_t version = 0) {
        return IOutputIntent::create(root, "GTS_PDFX", "Coated", "FOGRA39", "http://www.color.org", "info", profile,
                                     std::string_view("0123456789abcdef", 16), {KPL::sysStr("Cyan")}, version,
                                     "CMYK", "name", urls);
    }
};

TEST_F(OutputIntentTest, TheProfileComesFromTheFirstEmbeddedURLOnly) {
    // A web link, then an embedded file with data, then another: the second entry gives it.
    KPL::shared_ptr<KPL::IFileSpec> withData = embedded(true);
    // A null spec from a helper could make the missing profiles below look like the expected
    // result, so the helpers are checked first.
    ASSERT_TRUE(withData && link());
    KPL::shared_ptr<IOutputIntent> fromSecond = make(nullptr, {link(), withData, embedded(true)});
    EXPECT_TRUE(fromSecond->getDestOutputProfile());
    // The first embedded entry has no data: the search stops there.
    EXPECT_FALSE(make(nullptr, {embedded(false), withData})->getDestOutputProfile());
    // With a link alone there is no data to take, and the intent is made all the same, without a
    // profile.
    EXPECT_FALSE(make(nullptr, {link()})->getDestOutputProfile());
    // A given profile is kept whatever the URLs hold.
    KPL::shared_ptr<KPL::IDOMICCProfile> given = fromSecond->getDestOutputProfile();
    // Pointer equality shows that the given object itself is kept, not one rebuilt from the
    // embedded data.
    EXPECT_EQ(make(given, {embedded(true)})->getDestOutputProfile().get(), given.get());
}

TEST_F(OutputIntentTest, ValuesAreKeptAndClonesShareTheProfile) {
    // The version byte 4 goes to the top and 32 (0x20) next to it: 0x04200000, which is 67108864 +
    // 2097152 = 69206016. The line below writes the same number as a sum of byte values.
    KPL::shared_ptr<IOutputIntent> intent = make(nullptr, {link(), embedded(true)}, (4u << 24) | (32u << 16));
    EXPECT_EQ(intent->getICCVersion(), 4u * 16777216u + 32u * 65536u);
    EXPECT_EQ(std::string(intent->getSubtype()), "GTS_PDFX");
    EXPECT_EQ(std::string(intent->getOutputConditionIdentifier()), "FOGRA39");
    EXPECT_EQ(std::string(intent->getCheckSum()).size(), 16u);
    ASSERT_EQ(intent->getColorantTable().size(), 1u);
    EXPECT_EQ(intent->getURLs().size(), 2u);
    KPL::shared_ptr<IOutputIntent> copy = intent->clone();
    // The clone is another object, but both point to one profile, so a change made to the profile
    // would show in both.
    EXPECT_NE(copy.get(), intent.get());
    EXPECT_EQ(copy->getDestOutputProfile().get(), intent->getDestOutputProfile().get());
    EXPECT_EQ(std::string(copy->getProfileName()), "name");
    EXPECT_EQ(copy->getICCVersion(), intent->getICCVersion());
    EXPECT_EQ(errorCodeOf([&] { IOutputIntent::create(nullptr, "", "", "", "", "", nullptr, "", {}, 0, "", "", {}); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
}

// A page record's copy owns a store of its own: same keys, equal objects,
// none shared, so an edit of the copy leaves the source's record alone.
TEST_F(OutputIntentTest, APageRecordCopyHasItsOwnObjectStore) {
    KPL::shared_ptr<CPageLevelMetadata> page = IPageLevelMetadata::create(root);
    page->objectStore = IPDFObjectStore::create(f(), 7);
    KPL::shared_ptr<IPDFDictionary> held = IPDFDictionary::create(f(), 1);
    held->put("Count", IPDFInteger::create(3));
    // The store returns the key under which it holds the object. The copy must answer to that same
    // key, so that a reference taken from the source record can be resolved in the copy too.
    KPL::shared_ptr<IPDFReference> key = page->objectStore->addObject(held);
    KPL::shared_ptr<CPageLevelMetadata> copy = page->clone();
    ASSERT_TRUE(copy->objectStore);
    EXPECT_NE(copy->objectStore.get(), page->objectStore.get());
    ASSERT_TRUE(copy->objectStore->contains(key));
    auto copied = KPL::dynamicCast<IPDFDictionary>(copy->objectStore->resolve(key));
    ASSERT_TRUE(copied);
    // Another object under the same key: the copy is deep, so the put on the copied dictionary
    // below sets 4 there while held keeps 3.
    EXPECT_NE(copied.get(), held.get());
    int32_t count = 0;
    ASSERT_TRUE(copied->get("Count") && copied->get("Count")->getInt(count));
    EXPECT_EQ(count, 3);
    copied->put("Count", IPDFInteger::create(4));
    // count still holds 3 from the read above, so the check of getInt's result matters: a failed
    // read would otherwise pass for the right value.
    ASSERT_TRUE(held->get("Count")->getInt(count));
    EXPECT_EQ(count, 3);
    // A record without a store copies none; one without a root is refused.
    page->objectStore.reset();
    EXPECT_FALSE(page->clone()->objectStore);
    // clone() depends on the root kept in the record itself, so a record that has lost it can no
    // longer be copied.
    page->root.reset();
    EXPECT_EQ(errorCodeOf([&] { page->clone(); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(OutputIntentTest, MetadataCopiesShareLabelsAndCloneTheRest) {
    KPL::shared_ptr<CPageLevelMetadata> page = IPageLevelMetadata::create(root);
    // A box not yet set has width and height -1, which no real box has, so it can be told from an
    // empty one.
    EXPECT_EQ(page->boxes.mediaBox, KPL::RectTmpl<double>(0, 0, -1, -1));
    EXPECT_EQ(page->boxes.artBox, KPL::RectTmpl<double>(0, 0, -1, -1));
    EXPECT_EQ(page->boxes.rotate, 0);
    EXPECT_EQ(page->boxes.userUnit, 1.0f);
    page->pageId = 42;
    page->boxes.cropBox = KPL::RectTmpl<double>(1, 2, 3, 4);
    page->pageLabel = IPageLabel::create(root);
    page->annotations.push_back(makeSquareAnnotation(root, KPL::RectTmpl<double>(4, 8, 12, 16)));
    page->outputIntents.push_back(make(nullptr, {}));
    page->domIds.push_back(9);
    page->jobTicket = KPL::createInstance<KPL::IDOMJobTk>(f(), KPL::DOMClassID::CDOMJobTk);
    ASSERT_TRUE(page->jobTicket);
    KPL::shared_ptr<CPageLevelMetadata> copy = page->clone();
    EXPECT_EQ(copy->pageId, 42u);
    EXPECT_EQ(copy->boxes.cropBox, page->boxes.cropBox);
    // The label is the exception: both records point to one object, so a caller who wants to
    // change the copy's label alone must clone the label first.
    EXPECT_EQ(copy->pageLabel.get(), page->pageLabel.get());
    ASSERT_EQ(copy->annotations.size(), 1u);
    EXPECT_NE(copy->annotations[0].get(), page->annotations[0].get());
    EXPECT_EQ(copy->annotations[0]->getRect(), page->annotations[0]->getRect());
    // The rectangle is given as x, y, width and height: the third number, 12, is the width and not
    // the right edge.
    EXPECT_NEAR(copy->annotations[0]->getRect().width, 12, 1e-9);
    ASSERT_EQ(copy->outputIntents.size(), 1u);
    EXPECT_NE(copy->outputIntents[0].get(), page->outputIntents[0].get());
    ASSERT_EQ(copy->domIds.size(), 1u);
    EXPECT_EQ(copy->domIds[0], 9u);
    EXPECT_TRUE(copy->jobTicket);
    EXPECT_NE(copy->jobTicket.get(), page->jobTicket.get());
    EXPECT_EQ(errorCodeOf([] { IPageLevelMetadata::create(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);

    KPL::shared_ptr<CDocumentLevelMetadata> document = IDocumentLevelMetadata::create(root);
    document->outputIntents.push_back(make(nullptr, {}));
    document->embeddedFiles = IEmbeddedFiles::create(root);
    document->embeddedFiles->addEmbeddedFile(KPL::dynamicCast<KPL::IFileSpecAsEmbeddedData>(embedded(true)));
    document->jobTicket = KPL::createInstance<KPL::IDOMJobTk>(f(), KPL::DOMClassID::CDOMJobTk);
    KPL::shared_ptr<CDocumentLevelMetadata> documentCopy = document->copy();
    ASSERT_EQ(documentCopy->outputIntents.size(), 1u);
    EXPECT_NE(documentCopy->outputIntents[0].get(), document->outputIntents[0].get());
    ASSERT_TRUE(documentCopy->embeddedFiles);
    EXPECT_NE(documentCopy->embeddedFiles.get(), document->embeddedFiles.get());
    EXPECT_EQ(documentCopy->embeddedFiles->getEmbeddedFiles().size(), 1u);
    // Added to the copy alone: it goes to 2 files and the source stays at 1, where a shared tree
    // would show 2 on both sides.
    documentCopy->embeddedFiles->addEmbeddedFile(
        KPL::dynamicCast<KPL::IFileSpecAsEmbeddedData>(embedded(true, "q.icc")));
    EXPECT_EQ(documentCopy->embeddedFiles->getEmbeddedFiles().size(), 2u);
    EXPECT_EQ(document->embeddedFiles->getEmbeddedFiles().size(), 1u);  // independent trees
    EXPECT_NE(documentCopy->jobTicket.get(), document->jobTicket.get());
    EXPECT_EQ(errorCodeOf([] { IDocumentLevelMetadata::create(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);

    // The outline is cloned with its entries; one the clone cannot copy fails the copy.
    document->outline = KPL::IDOMOutline::create(f());
    KPL::shared_ptr<KPL::IDOMOutlineNode> item = KPL::IDOMOutlineNode::create(f());
    // The entry is what lets this node be copied; the node added further down has none.
    item->setValue(KPL::IDOMOutlineEntry::create(f()));
    ASSERT_TRUE(document->outline->getTree()->getRoot()->appendChild(item));
    documentCopy = document->copy();
    ASSERT_TRUE(documentCopy->outline);
    EXPECT_NE(documentCopy->outline.get(), document->outline.get());
    EXPECT_EQ(documentCopy->outline->getTree()->getRoot()->getChildCount(), 1u);
    // The new node hangs below item, not directly below the root, so its failure has to travel up
    // through the levels of the tree to make copy() throw.
    ASSERT_TRUE(item->appendChild(KPL::IDOMOutlineNode::create(f())));  // no entry
    EXPECT_NE(errorCodeOf([&] { document->copy(); }), 0);
}

}  // namespace
}  // namespace TulnOrvo::test
