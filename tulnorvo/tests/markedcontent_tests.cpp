// Marked-content details: creation checks, the artifact type and subtype
// read from the properties as stored, and the structure element they keep.
#include "pdfcontentdetails.h"
#include "pdfobjects.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// A structure element equal to itself alone. hash() leaves its value untouched, which is allowed
// because equal elements then still hash alike.
class CElement : public IStructureElementReference {
public:
    bool equals(const KPL::shared_ptr<IStructureElementReference>& other) const override { return other.get() == this; }
    void hash(uint64_t&) const override {}
};

// A null argument leaves its key out, so a list can have a Type without a Subtype.
KPL::shared_ptr<IPDFDictionary> properties(KPL::IKPLClassFactory* f, const KPL::shared_ptr<IPDFObject>& type,
                                           const KPL::shared_ptr<IPDFObject>& subtype) {
    KPL::shared_ptr<IPDFDictionary> d = IPDFDictionary::create(f, 4);
    if (type) d->put("Type", type);
    if (subtype) d->put("Subtype", subtype);
    return d;
}

TEST_F(RootTest, MarkedContentDetailsCreationAndValues) {
    // Two preconditions of create: a tag that is not empty, and a root. The property list may be
    // null, as the Span details below show.
    EXPECT_EQ(errorCodeOf([&] { IMarkedContentDetails::create(root, "", nullptr, false); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { IMarkedContentDetails::create(nullptr, "P", nullptr, false); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
    KPL::shared_ptr<IMarkedContentDetails> plain = IMarkedContentDetails::create(root, "Span", nullptr, true);
    EXPECT_EQ(std::string(plain->getTag()), "Span");
    EXPECT_FALSE(plain->getProperties());
    EXPECT_TRUE(plain->isPoint());

    KPL::IKPLClassFactory* factory = f();
    const KPL::shared_ptr<IPDFDictionary> header =
        properties(factory, IPDFName::create(factory, "Pagination"), IPDFName::create(factory, "Header"));
    KPL::shared_ptr<IMarkedContentArtifactDetails> artifact =
        IMarkedContentArtifactDetails::create(root, "Artifact", header, false);
    EXPECT_EQ(artifact->getProperties().get(), header.get());  // the list itself, not a copy
    EXPECT_EQ(std::string(artifact->getArtifactType()), "Pagination");
    EXPECT_EQ(std::string(artifact->getArtifactSubtype()), "Header");
    EXPECT_FALSE(artifact->isPoint());
    // Without a property list the type and subtype are empty strings, not an error.
    KPL::shared_ptr<IMarkedContentArtifactDetails> bare = IMarkedContentArtifactDetails::create(root, "Artifact", nullptr, false);
    EXPECT_EQ(std::string(bare->getArtifactType()), "");
    EXPECT_EQ(std::string(bare->getArtifactSubtype()), "");
    // Type holds the right text here, but as a PDF string. A name is what counts as the type, so
    // the result is empty rather than converted.
    KPL::shared_ptr<IMarkedContentArtifactDetails> stringType = IMarkedContentArtifactDetails::create(
        root, "Artifact", properties(factory, IPDFString::create("Pagination", false, false), nullptr), false);
    EXPECT_EQ(std::string(stringType->getArtifactType()), "");

    // Tag and root are good, and a null property list is accepted by the plain details above, so
    // the refusal comes from the missing element.
    EXPECT_EQ(errorCodeOf([&] { IMarkedContentStructureDetails::create(root, "P", nullptr, false, nullptr); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
    KPL::shared_ptr<IStructureElementReference> element = KPL::makeObject<CElement>();
    KPL::shared_ptr<IMarkedContentStructureDetails> structure =
        IMarkedContentStructureDetails::create(root, "P", header, false, element);
    // The details hand back the very object they were given, not a copy.
    EXPECT_EQ(structure->getElementReference().get(), element.get());
    EXPECT_EQ(std::string(structure->getTag()), "P");
}

}  // namespace
}  // namespace TulnOrvo::test
