// Job tickets: a ticket object holding one job-ticket content node, the node
// interface of the nodes that carry a ticket (content root, document sequence,
// fixed document, fixed page), and the nodes of a ticket's content tree:
//
//   IDOMJobTkContent (14)                 the root: kind, version, namespaces
//     IDOMJobTkNode (15)                  an element of a known kind
//     IDOMJobTkValue (16)                 a typed value
//     IDOMJobTkGenericNode (17)           any other element, with its attributes
//     IDOMJobTkGenericCharacterData (18)  text
//
// Threads: none of these has a lock; a ticket is built by one thread and then
// only read. Errors: place "dom\\domjobtk". Operations that answer false catch
// the SDK errors below them, all but code 1.
#pragma once

#include <cstdint>
#include <string_view>

#include "domnode.h"
#include "kplenum.h"
#include "kplstream.h"
#include "kplstring.h"
#include "pvalue.h"

namespace KPL {

namespace DOMNames {
// The namespaces every ticket may declare (IDOMJobTkContent::addStandardNamespaces).
inline constexpr std::string_view PrintSchemaKeywordsPrefix = "psk";
inline constexpr std::string_view PrintSchemaKeywordsURI =
    "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords";
inline constexpr std::string_view PrintSchemaFrameworkPrefix = "psf";
inline constexpr std::string_view PrintSchemaFrameworkURI =
    "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";
inline constexpr std::string_view XMLSchemaPrefix = "xsd";
inline constexpr std::string_view XMLSchemaURI = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view XMLSchemaInstancePrefix = "xsi";
inline constexpr std::string_view XMLSchemaInstanceURI = "http://www.w3.org/2001/XMLSchema-instance";
// The SDK's own processing parameters (IDOMJobTkContent::setPipelineOptions).
inline constexpr std::string_view PipelinePrefix = "kpl-pipeline";
inline constexpr std::string_view PipelineURI = "urn:orvo-kpl:print-pipeline";
}  // namespace DOMNames

// The kinds of ticket content: a job's, a document's and a page's ticket (2
// has no meaning of its own).
enum EJobTkContentKind : int32_t {
    eJobTkContentJob = 1,
    eJobTkContentDocument = 3,
    eJobTkContentPage = 4,
};

// The creation record of the namespace class (DOMClassOf<IKPLNamespace>): a
// prefix and a URI, both UTF-8.
struct KPLNamespaceData : CClassParams {
    KPLSysString prefix;
    KPLSysString uri;
};

class IDOMJobTkNode;
class IDOMJobTkValue;

// The kinds of IDOMJobTkNode (its node value).
enum EJobTkNodeKind : int32_t {
    eJobTkPrintTicket = 1,
    eJobTkPrintCapabilities = 2,
    eJobTkParameterInit = 3,
    eJobTkParameterRef = 4,
    eJobTkParameterDef = 5,
    eJobTkProperty = 6,
    eJobTkFeature = 7,
    eJobTkOption = 8,
    eJobTkScoredProperty = 9,
    eJobTkValue = 10,
};

// The root of a ticket's content. The namespaces are the ticket's XML
// declarations in declaration order: no two share a prefix or a URI; a prefix
// declared for a URI that is already declared becomes an alias of the prefix
// first declared for it.
class IDOMJobTkContent : public IDOMNode {
public:
    struct Data : CClassParams {
        int32_t contentKind = 0;  // 1 to 4 are the kinds of a complete ticket
        double version = 0;
        int32_t contentInteger = 0;
    };

    // True once the kind is 1 to 4 and the content has children; the kind is
    // then fixed.
    virtual bool isContentKindLocked() const = 0;
    // Ignored while the kind is locked.
    virtual void setContentKind(int32_t kind) = 0;
    virtual int32_t getContentKind() const = 0;
    virtual double getVersion() const = 0;
    virtual void setVersion(double version) = 0;
    // A value kept with the content and handed back unchanged.
    virtual int32_t getContentInteger() const = 0;
    virtual void setContentInteger(int32_t value) = 0;

    virtual uint32_t getNamespaceCount() const = 0;
    // The namespace at the index, null past the end.
    virtual shared_ptr<IKPLNamespace> getNamespace(uint32_t index) const = 0;
    // Empties the declarations; the aliases stay.
    virtual void clearNamespaces() = 0;
    // Declares the namespace. Error 16 for a null namespace, the same
    // declaration twice, a prefix already declared for another URI or a prefix
    // that is an alias.
    virtual void addNamespace(const shared_ptr<IKPLNamespace>& ns) = 0;
    // Makes a namespace through the content's factory and declares it; the
    // namespace then declared for the prefix (the first one of the URI when the
    // prefix became an alias), or null when it cannot be made or declared
    // (error 1 passes).
    virtual shared_ptr<IKPLNamespace> createNamespace(std::string_view prefix, std::string_view uri) = 0;
    // Null when none matches; the prefix may be an alias.
    virtual shared_ptr<IKPLNamespace> findNamespaceByUri(std::string_view uri) const = 0;
    virtual shared_ptr<IKPLNamespace> findNamespaceByPrefix(std::string_view prefix) const = 0;
    // Declares "psk", "psf", "xsd" and "xsi"; addNamespace's errors pass.
    virtual void addStandardNamespaces() = 0;

    // The first IDOMJobTkNode of the kind and name below the content, depth
    // first in document order; null when there is none.
    virtual shared_ptr<IDOMJobTkNode> findNode(int32_t kind, const CQName& name) const = 0;
    // Finds or appends the ParameterInit (kind 3) of the name and sets the
    // value of its Value child (made when missing; error 2 for an empty value
    // or when no node can be made); then sets the content integer to 1.
    virtual void setParameterInit(const shared_ptr<IKPLNamespace>& ns, std::u16string_view name,
                                  const PValue& value) = 0;
    // Finds or appends the Feature (kind 7) of the name and names its Option
    // (kind 8, its first child, made when missing); then sets the content
    // integer to 1. Error 2 when no node can be made.
    virtual void setFeatureOption(const shared_ptr<IKPLNamespace>& ns, std::u16string_view feature,
                                  const CQName& option) = 0;

    // The first child as a ticket node; null when it is of another kind.
    virtual shared_ptr<IDOMJobTkNode> getRootNode() const = 0;
    // The namespaces in declaration order (a snapshot).
    virtual shared_ptr<IInputEnumRC<shared_ptr<IKPLNamespace>>> getNamespaceEnumerator() const = 0;
    // The name in the namespace declared for the URI; empty when none is.
    virtual CQName makeQName(std::u16string_view localName, std::string_view uri) const = 0;
    // findNode by local name and URI; null when the URI is not declared.
    virtual shared_ptr<IDOMJobTkNode> findNodeByName(int32_t kind, std::u16string_view localName,
                                                     std::string_view uri) const = 0;
    // A parser name ("URI|local"), split at its last "|"; empty without one.
    virtual CQName qnameFromXMLName(std::string_view name) const = 0;
    // A prefixed name ("prefix:local"), the prefix looked up among the
    // declarations (aliases too); empty without a ":".
    virtual CQName qnameFromPrefixedName(std::string_view name) const = 0;

    // Reads Print Schema markup into the ticket: its namespace declarations,
    // each Feature's Option and each ParameterInit's Value (a Value under an
    // Option is stored as a ParameterInit named after its Feature). False
    // for a file that does not open, a stream longer than 2^31 - 1 bytes or
    // markup that is not well formed; what was read before stays. External
    // entities are never loaded. Errors of the stream pass through.
    virtual bool loadFromFile(std::string_view utf8Path) = 0;
    virtual bool loadFromStream(const shared_ptr<IRAInputStream>& stream) = 0;
    // Records an output option string ("level3;flate_c;jpegquality_c=75",
    // "\\" escaping the next character) as Features and ParameterInits of the
    // pipeline namespace, declared with the prefix "kpl-pipeline" when
    // missing. False only when that declaration fails.
    virtual bool setPipelineOptions(std::string_view options) = 0;

    // The names other parts of the SDK use: the kind is the ticket's scope
    // (document tickets 3, page tickets 4), the content integer its modified
    // flag.
    bool isValid() const { return isContentKindLocked(); }
    void setScope(int32_t scope) { setContentKind(scope); }
    int32_t getScope() const { return getContentKind(); }
    void setModified(int32_t modified) { setContentInteger(modified); }
    int32_t getModified() const { return getContentInteger(); }
    shared_ptr<IDOMJobTkNode> getFirstNode() const;
    shared_ptr<IInputEnumRC<shared_ptr<IKPLNamespace>>> getNamespaces() const { return getNamespaceEnumerator(); }
    shared_ptr<IKPLNamespace> declareNamespace(std::string_view prefix, std::string_view uri) {
        return createNamespace(prefix, uri);
    }
    shared_ptr<IKPLNamespace> findNamespaceByURI(std::string_view uri) const { return findNamespaceByUri(uri); }
    void declareStandardNamespaces() { addStandardNamespaces(); }
};

// An element of a kind the ticket model knows. Its value says which kind
// (1 PrintTicket, 2 PrintCapabilities, 3 ParameterInit, 4 ParameterRef,
// 5 ParameterDef, 6 Property, 7 Feature, 8 Option, 9 ScoredProperty, 10 Value;
// 0 not set).
class IDOMJobTkNode : public IDOMNode {
public:
    struct Data : CClassParams {
        CQName name;
        int32_t nodeValue = 0;
    };

    virtual void setName(const CQName& name) = 0;
    virtual CQName getName() const = 0;
    // "prefix:local", or the local name alone.
    virtual KPLString getNameString() const = 0;
    // Set once: error 2 when a value other than 0 is stored already.
    virtual void setNodeValueOnce(int32_t value) = 0;
    virtual int32_t getNodeValue() const = 0;

    // The nearest enclosing content; null outside one.
    virtual shared_ptr<IDOMJobTkContent> getContent() const = 0;
    // The value of the node: its first child when that is a value node; for
    // a ParameterRef first child, the value of the ParameterInit of its name
    // in the content. Null otherwise.
    virtual shared_ptr<IDOMJobTkValue> getValue() const = 0;
    // The first ticket node of the kind and name below this one, depth first.
    virtual shared_ptr<IDOMJobTkNode> findChild(int32_t kind, const CQName& name) const = 0;
    // findChild with the name made on the content; null when the URI is not
    // declared there (no search then).
    virtual shared_ptr<IDOMJobTkNode> findChildByName(int32_t kind, std::u16string_view localName,
                                                      std::string_view uri) const = 0;

    // The names other parts of the SDK use: the node value is the kind.
    KPLString getNameText() const { return getNameString(); }
    void setKind(int32_t kind) { setNodeValueOnce(kind); }
    int32_t getKind() const { return getNodeValue(); }
    shared_ptr<IDOMJobTkNode> findNode(int32_t kind, const CQName& name) const { return findChild(kind, name); }
    shared_ptr<IDOMJobTkNode> findNodeByName(int32_t kind, std::u16string_view localName, std::string_view uri) const {
        return findChildByName(kind, localName, uri);
    }
};

class IDOMJobTkValue : public IDOMNode {
public:
    struct Data : CClassParams {
        PValue value;
    };

    virtual bool hasValue() const = 0;
    // Error 2 for an empty value (the old one stays).
    virtual void setValue(const PValue& value) = 0;
    virtual PValue getValue() const = 0;
};

// An element the ticket model does not know, kept with its attributes (in the
// order added) so that it can be written back.
class IDOMJobTkGenericNode : public IDOMNode {
public:
    struct Data : CClassParams {
        CQName name;
    };

    virtual CQName getName() const = 0;
    virtual void addAttribute(const CQName& name, std::string_view value) = 0;
    virtual uint32_t getAttributeCount() const = 0;
    // The value of the attribute at the index, its name into `name`; error 16
    // when the index is not below the count.
    virtual KPLSysString getAttribute(uint32_t index, CQName& name) const = 0;
};

// Text of an element the ticket model does not know.
class IDOMJobTkGenericCharacterData : public IDOMNode {
public:
    struct Data : CClassParams {
        KPLString text;
    };

    virtual KPLString getText() const = 0;
    virtual void setText(std::u16string_view text) = 0;
    // Text delivered in parts accumulates.
    virtual void appendText(std::u16string_view text) = 0;
};

// Made by the class factory from its class identifier, with no record.
// Thread-safety: none of its own; a ticket belongs to one owner.
class IDOMJobTk : public virtual IKPLObject {
public:
    // A plain back reference to the owning node (not counted). The owner
    // clears it when it dies.
    virtual void setOwner(IDOMNode* owner) = 0;
    virtual IDOMNode* getOwner() const = 0;
    virtual shared_ptr<IDOMJobTkContent> getContent() const = 0;
    virtual void setContent(const shared_ptr<IDOMJobTkContent>& content) = 0;

    // The first node of the kind and name in the ticket that applies at the
    // owner, else in the tickets of the owners above it, nearest first. A
    // ticket without content of its own speaks with the nearest owner's
    // above that has one.
    virtual shared_ptr<IDOMJobTkNode> findNode(int32_t kind, const CQName& name) const = 0;
    // findNode with the name made on that content; null when the URI is not declared.
    virtual shared_ptr<IDOMJobTkNode> findNodeByName(int32_t kind, std::u16string_view localName,
                                                     std::string_view uri) const = 0;
    // The content that applies at the owner: content (a copy of this
    // ticket's when empty) merged over the tickets of the owners above, the
    // nearest level winning for each top-level named node; generic nodes of
    // the lower levels are left out. The walk stops below the content root
    // unless passContentRoot. False without an owner.
    virtual bool getMergedContent(shared_ptr<IDOMJobTkContent>& content, bool passContentRoot) const = 0;
    // A new content with this one's settings and declarations holding copies
    // of the top-level nodes named in the URI's namespace; false when the
    // URI is not declared.
    virtual bool copyNamespaceNodes(std::string_view uri, shared_ptr<IDOMJobTkContent>& out) const = 0;
};

class IDOMJobTkOwner : public IDOMNode {
public:
    virtual shared_ptr<IDOMJobTk> getJobTicket() const = 0;
    // Stores the ticket and, when it is not null, makes this node its owner.
    virtual void setJobTicket(const shared_ptr<IDOMJobTk>& ticket) = 0;
};

// The ticket of a node that carries one, else null.
shared_ptr<IDOMJobTk> getJobTicket(const shared_ptr<IDOMNode>& node);
// A new ticket (made through the factory) over a completed deep copy of the
// ticket's content; null for a null ticket or when nothing can be made.
shared_ptr<IDOMJobTk> cloneJobTicket(const shared_ptr<IDOMJobTk>& ticket, IKPLClassFactory* factory);

}  // namespace KPL
