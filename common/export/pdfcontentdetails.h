// What DOM group nodes carry for PDF content: the marked-content details of
// tagged content and the optional-content membership of optional content.
// The details classes (their tags, properties, visibility and hashing) come
// with the PDF object model's marked-content and optional-content code; the
// DOM only keeps and hands back references to them.
#pragma once

#include <string_view>
#include <type_traits>

#include "kplrcobject.h"
#include "kplstring.h"
#include "kplvector.h"
#include "pdfobjects.h"

namespace TulnOrvo {

class IPDFObject;
class ITulnOrvo;

// A structure element that marked content belongs to (the structure tree
// gives its operations).
class IStructureElementReference : public virtual KPL::IRCObject {
public:
    ~IStructureElementReference() override = default;
    // False for null; true when store identity, number and generation agree.
    virtual bool equals(const KPL::shared_ptr<IStructureElementReference>& other) const = 0;
    // Feeds "ObjectReference", the two store words, the number and the generation.
    virtual void hash(uint64_t& state) const = 0;
};

// The marked content a group stands for (BMC/BDC, MP/DP): plain, artifact
// or structure details. Immutable once made; any thread may read them.
// Errors have the place "tulnorvo\pdfobjects-structure".
class IMarkedContentDetails : public virtual KPL::IRCObject {
public:
    ~IMarkedContentDetails() override = default;
    // The tag (UTF-8, never empty).
    virtual KPL::KPLSysString getTag() const = 0;
    // The property list itself (BDC, DP), or null.
    virtual KPL::shared_ptr<IPDFObject> getProperties() const = 0;
    // Marked by MP or DP.
    virtual bool isPoint() const = 0;

    // Error 16 without a root object or with an empty tag.
    static KPL::shared_ptr<IMarkedContentDetails> create(const KPL::shared_ptr<ITulnOrvo>& root, std::string_view tag,
                                                         const KPL::shared_ptr<IPDFObject>& properties, bool point);
};

// Content tagged Artifact.
class IMarkedContentArtifactDetails : public IMarkedContentDetails {
public:
    // The Type and Subtype names of the properties (a dictionary or stream);
    // empty when absent or no name.
    virtual KPL::KPLSysString getArtifactType() const = 0;
    virtual KPL::KPLSysString getArtifactSubtype() const = 0;

    static KPL::shared_ptr<IMarkedContentArtifactDetails> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                                 std::string_view tag,
                                                                 const KPL::shared_ptr<IPDFObject>& properties,
                                                                 bool point);
};

// Content belonging to a structure element.
class IMarkedContentStructureDetails : public IMarkedContentDetails {
public:
    virtual KPL::shared_ptr<IStructureElementReference> getElementReference() const = 0;

    // Error 16 also without the element reference.
    static KPL::shared_ptr<IMarkedContentStructureDetails> create(
        const KPL::shared_ptr<ITulnOrvo>& root, std::string_view tag, const KPL::shared_ptr<IPDFObject>& properties,
        bool point, const KPL::shared_ptr<IStructureElementReference>& element);
};

class IOptionalContent;
class IOptionalContentGroupReference;

enum eVisibilityPolicy : uint32_t { ePolicyAllOn = 0, ePolicyAnyOn = 1, ePolicyAnyOff = 2, ePolicyAllOff = 3 };
enum eExpressionType : uint32_t { eExpressionGroup = 0, eExpressionNot = 1, eExpressionAnd = 2, eExpressionOr = 3 };
enum eVisibilityResult : uint32_t { eVisibilityVisible = 0, eVisibilityHidden = 1, eVisibilityUndetermined = 2 };

// A visibility expression (the VE array of a membership dictionary). Groups
// are named by their references (store identity, number, generation).
// Hashed through its IHashable side: "VE", the kind, then the group's
// reference or the operands between "IN" and "OU".
class IOptionalContentVisibilityExpression : public virtual KPL::IRCObject {
public:
    // The same type over the same group reference, or over the same operand objects.
    virtual KPL::shared_ptr<IOptionalContentVisibilityExpression> clone() const = 0;
    virtual eExpressionType getType() const = 0;
    // Error 2 for an operator.
    virtual KPL::shared_ptr<IOptionalContentGroupReference> getGroupReference() const = 0;
    // Error 2 for a group.
    virtual KPL::CKPLVector<KPL::shared_ptr<IOptionalContentVisibilityExpression>, 1> getOperands() const = 0;
    // Error 121 for a group the optional content does not hold.
    virtual eVisibilityResult evaluate(const IOptionalContent& optionalContent, uint32_t event) const = 0;

    // Error 16 for a null reference.
    static KPL::shared_ptr<IOptionalContentVisibilityExpression> createGroup(
        const KPL::shared_ptr<IOptionalContentGroupReference>& group);
    // Error 16 for type 0 or above 3, Not without exactly one operand, a null operand.
    static KPL::shared_ptr<IOptionalContentVisibilityExpression> create(
        eExpressionType type, const KPL::CKPLVector<KPL::shared_ptr<IOptionalContentVisibilityExpression>, 1>& operands);
    // The forms a content reader uses: the operands are taken as they are
    // (none may be null).
    static KPL::shared_ptr<IOptionalContentVisibilityExpression> createNot(
        const KPL::shared_ptr<IOptionalContentVisibilityExpression>& operand);
    static KPL::shared_ptr<IOptionalContentVisibilityExpression> createAnd(
        const KPL::CKPLVector<KPL::shared_ptr<IOptionalContentVisibilityExpression>, 1>& operands);
    static KPL::shared_ptr<IOptionalContentVisibilityExpression> createOr(
        const KPL::CKPLVector<KPL::shared_ptr<IOptionalContentVisibilityExpression>, 1>& operands);
};

// The optional-content membership of a group's content: group references
// with a policy, or an expression. It computes its visibility for each event
// when it is made.
class IOptionalContentDetails : public virtual KPL::IRCObject {
public:
    ~IOptionalContentDetails() override = default;
    // The same root object, reference objects, policy and stored results,
    // and a clone of the expression.
    virtual KPL::shared_ptr<IOptionalContentDetails> clone() const = 0;
    // With optional content: evaluated now; without: the stored result
    // (error 16 for an event above 3). Only Hidden hides.
    virtual bool isVisible(uint32_t event, const IOptionalContent* optionalContent) const = 0;
    // Error 2 for null; a reference equal to one held is not added again.
    // The stored results are not computed again.
    virtual void addGroupReference(const KPL::shared_ptr<IOptionalContentGroupReference>& reference) = 0;
    // Every equal reference goes; error 2 for null, 16 when none is held.
    virtual void removeGroupReference(const KPL::shared_ptr<IOptionalContentGroupReference>& reference) = 0;
    virtual KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroupReference>, 1> getGroupReferences() const = 0;
    // Error 16 above 3, the policy unchanged.
    virtual void setPolicy(eVisibilityPolicy policy) = 0;
    virtual eVisibilityPolicy getPolicy() const = 0;
    // Null falls back to the groups and the policy. The stored results are
    // not computed again.
    virtual void setExpression(const KPL::shared_ptr<IOptionalContentVisibilityExpression>& expression) = 0;
    virtual KPL::shared_ptr<IOptionalContentVisibilityExpression> getExpression() const = 0;
    // Error 121 for a group the optional content does not hold, 2 for a
    // policy above 3.
    virtual eVisibilityResult evaluate(const IOptionalContent& optionalContent, uint32_t event) const = 0;
    // "GroupDetails", the group references, the policy, the expression and
    // the stored results: equal memberships hash alike.
    virtual uint64_t getHash() const = 0;

    // Error 16 without a root object. A group the optional content does not
    // hold is error 121 here, at creation.
    static KPL::shared_ptr<IOptionalContentDetails> create(
        const KPL::shared_ptr<ITulnOrvo>& root,
        const KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroupReference>, 1>& references, eVisibilityPolicy policy,
        const KPL::shared_ptr<IOptionalContentVisibilityExpression>& expression, const IOptionalContent* optionalContent);
    // The membership of one group (none for a null reference), AnyOn, no
    // expression. Error 16 without a root object.
    static KPL::shared_ptr<IOptionalContentDetails> createForGroup(
        const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IOptionalContentGroupReference>& reference,
        const IOptionalContent* optionalContent);
    // The membership an /OC entry names: an OCG (its reference) or an OCMD
    // dictionary with OCGs, P and VE; `resolve` maps a reference to its
    // object, and each group number is the optional content's group of that
    // number (the first one). Error 2 for anything else or a VE nested
    // deeper than 64.
    template <class Resolve>
    static KPL::shared_ptr<IOptionalContentDetails> fromPDF(const KPL::shared_ptr<ITulnOrvo>& root,
                                                            const KPL::shared_ptr<IPDFObject>& entry,
                                                            Resolve&& resolve,
                                                            const IOptionalContent* optionalContent);
    static KPL::shared_ptr<IOptionalContentDetails> fromPDFWith(
        const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObject>& entry,
        KPL::shared_ptr<IPDFObject> (*resolve)(void*, const KPL::shared_ptr<IPDFObject>&), void* context,
        const IOptionalContent* optionalContent);
};

// The group reference the optional content holds under a number: its first
// group of that number, or null (also without optional content).
KPL::shared_ptr<IOptionalContentGroupReference> groupReferenceOfNumber(const IOptionalContent* optionalContent,
                                                                       const PDFReferenceId& number);
// A group reference over the identity (store words, number, generation).
KPL::shared_ptr<IOptionalContentGroupReference> makeGroupReference(const PDFFarReferenceId& identity);
// The root object of optional content (null for none).
KPL::shared_ptr<ITulnOrvo> optionalContentRoot(const IOptionalContent* optionalContent);
// The store identity, number and generation a group reference holds; false
// for a reference of another implementation.
bool groupReferenceIdentity(const KPL::shared_ptr<IOptionalContentGroupReference>& reference,
                            PDFFarReferenceId& identity);

template <class Resolve>
KPL::shared_ptr<IOptionalContentDetails> IOptionalContentDetails::fromPDF(const KPL::shared_ptr<ITulnOrvo>& root,
                                                                          const KPL::shared_ptr<IPDFObject>& entry,
                                                                          Resolve&& resolve,
                                                                          const IOptionalContent* optionalContent) {
    using R = std::remove_reference_t<Resolve>;
    auto thunk = [](void* c, const KPL::shared_ptr<IPDFObject>& o) -> KPL::shared_ptr<IPDFObject> {
        return (*static_cast<R*>(c))(o);
    };
    return fromPDFWith(root, entry, thunk, const_cast<void*>(static_cast<const void*>(&resolve)), optionalContent);
}

}  // namespace TulnOrvo
