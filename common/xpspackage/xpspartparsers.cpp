// The part parsers of the copy from an existing package.
#include "xpspartparsers.h"

#include "kplerror.h"
#include "kplxmlparser.h"
#include "xpsoutpackage.h"

using namespace KPL;

namespace TulnOrvo {

namespace {

// Each parser class passes its own string, together with __LINE__, into its errors, so a failure
// inside the shared runParse still tells which kind of part was being read.
const char kContentTypesPlace[] = "common\\xpspackage\\xpsparsedcontenttypes";
const char kRelsPlace[] = "common\\xpspackage\\xpsparsedrels";
const char kSequencePlace[] = "common\\xpspackage\\xpsparseddocsequence";
const char kDocumentPlace[] = "common\\xpspackage\\xpsparseddocument";

// The value of an unprefixed attribute, or null.
const char* attribute(const KplXMLAttributeList& attributes, std::string_view name) {
    // Names are compared exactly, case included. Null means that the attribute is absent. The
    // returned pointer is the list's own, so the handlers turn the value into a KPLSysString
    // before they return.
    for (const KplXMLAttribute& a : attributes)
        if (!a.qualified && a.localName && a.localName->view() == name) return a.value;
    return nullptr;
}

// A null ns matches no URI, so the handlers skip such an element without an error.
bool inNamespace(const CKplNameData* ns, std::string_view uri) { return ns && ns->view() == uri; }

// The absolute part name of a reference resolved against the base.
KPLSysString absoluteName(const char* reference, const CUri& base) {
    // The handlers call this while the stream is still being parsed, so the base must be set
    // before runParse starts; the constructors do that in their initializer lists.
    CUri resolved{KPLSysString(reference), base};
    return xpsPartPath(resolved);
}

// Runs one parse over the stream with the start handler; the stream is
// closed whatever happens.
void runParse(const shared_ptr<IInputStream>& stream, const KPLSysString& documentName, void* owner,
              KplDefaultStartCallback start, const char* place) {
    // This error is raised before closer exists, so close() is called only on a stream that was
    // opened here.
    if (!stream || !stream->tryOpen()) throwKPLError(KPL_ERR_BAD_ARGUMENTS, place, __LINE__);
    // The guard also runs when a handler or the parser throws. It swallows an IKPLError from
    // close(), because an exception leaving a destructor would end the program. Being declared
    // before table and parser, it is destroyed after them, so the stream is not closed while the
    // parser still exists.
    struct Closer {
        IInputStream* s;
        ~Closer() {
            try {
                s->close();
            } catch (const IKPLError&) {
            }
        }
    } closer{stream.get()};
    CNameSpaceTbl table;
    KplXMLParser parser;
    parser.dispatch = &table;
    // The handlers capture nothing and reach the object under construction through this void
    // pointer. Each must cast it back to exactly the class whose constructor passed this.
    parser.owner = owner;
    parser.notifyAll = true;
    parser.defaultStart = start;
    // A false result becomes an exception, so a constructor never returns with a half-read part.
    if (!parser.parse_stream(stream, documentName, 1)) throwKPLError(KPL_ERR_PART_PROCESSING, place, __LINE__);
}

}  // namespace

// --- Content types -----------------------------------------------------------------

CXPSParsedContentTypes::CXPSParsedContentTypes(const shared_ptr<IInputStream>& stream) {
    runParse(stream, "[Content_Types.xml]", this,
             [](KplXMLParser* parser, CKplNameData* name, CKplNameData* ns,
                const KplXMLAttributeList& attributes) -> int32_t {
                 // Other elements are ignored. A Default or Override is recognised by namespace
                 // and name alone; its parent is not looked at.
                 if (!inNamespace(ns, kOPCContentTypesNamespace) || !name) return 0;
                 auto* self = static_cast<CXPSParsedContentTypes*>(parser->owner);
                 bool isDefault = name->view() == "Default";
                 if (!isDefault && name->view() != "Override") return 0;
                 const char* key = attribute(attributes, isDefault ? "Extension" : "PartName");
                 const char* type = attribute(attributes, "ContentType");
                 if (!key || !type) throwKPLError(KPL_ERR_PART_PROCESSING, kContentTypesPlace, __LINE__);
                 (isDefault ? self->defaults : self->overrides)[xpsToLower(key)] = type;
                 return 0;
             },
             kContentTypesPlace);
}

KPLSysString CXPSParsedContentTypes::getContentType(const KPLSysString& partName) const {
    // The handler stores its keys through xpsToLower as well. Both sides must change together, or
    // lookups miss.
    KPLSysString key = xpsToLower(partName);
    auto o = overrides.find(key);
    if (o != overrides.end()) return o->second;
    size_t dot = key.rfind('.');
    // For "/Documents/1/Pages/2.FPAGE" the extension looked up is "fpage". A name without a dot
    // skips the defaults and ends in the error.
    if (dot != KPLSysString::npos) {
        auto d = defaults.find(key.substr(dot + 1));
        if (d != defaults.end()) return d->second;
    }
    // The error carries the name as the caller spelled it, not the lower-cased key.
    CKPLError e(KPL_ERR_PART_CONTENT_TYPE, kContentTypesPlace, __LINE__);
    e.setParameterUTF8(0, partName);
    throw e;
}

// --- Relationships -------------------------------------------------------------------

CXPSParsedRels::CXPSParsedRels(const shared_ptr<IInputStream>& stream, KPLSysString& sourcePart)
    : base(sourcePart) {
    // The base and this name are both taken before the clear, which empties the caller's string
    // even if the parse then throws.
    KPLSysString documentName = sourcePart + "-relationships";
    sourcePart.clear();
    runParse(stream, documentName, this,
             [](KplXMLParser* parser, CKplNameData* name, CKplNameData* ns,
                const KplXMLAttributeList& attributes) -> int32_t {
                 if (!inNamespace(ns, kOPCRelationshipsNamespace) || !name || name->view() != "Relationship")
                     return 0;
                 auto* self = static_cast<CXPSParsedRels*>(parser->owner);
                 const char* target = attribute(attributes, "Target");
                 const char* type = attribute(attributes, "Type");
                 if (!target || !type) throwKPLError(KPL_ERR_PART_PROCESSING, kRelsPlace, __LINE__);
                 // The target is resolved against the source part, not the relationships part:
                 // with the base /Documents/1/Pages/1.fpage, ../Resources/a.ttf becomes
                 // /Documents/1/Resources/a.ttf.
                 self->relationships.push_back(CRel{absoluteName(target, self->base), type});
                 return 0;
             },
             kRelsPlace);
}

// --- Document sequence -------------------------------------------------------------------

CXPSParsedDocumentSequence::CXPSParsedDocumentSequence(const shared_ptr<IInputStream>& stream, KPLSysString& partName,
                                                       bool openXps_)
    : base(partName), openXps(openXps_) {
    KPLSysString documentName = partName;
    partName.clear();
    runParse(stream, documentName, this,
             [](KplXMLParser* parser, CKplNameData* name, CKplNameData* ns,
                const KplXMLAttributeList& attributes) -> int32_t {
                 auto* self = static_cast<CXPSParsedDocumentSequence*>(parser->owner);
                 // The flag must match the package. With the wrong one no element matches, and
                 // documents stays empty without an error.
                 if (!inNamespace(ns, self->openXps ? kOXPSNamespace : kXPSNamespace) || !name ||
                     name->view() != "DocumentReference")
                     return 0;
                 const char* source = attribute(attributes, "Source");
                 if (!source) throwKPLError(KPL_ERR_PART_PROCESSING, kSequencePlace, __LINE__);
                 // References keep the order of the markup, repeated ones included.
                 self->documents.push_back(absoluteName(source, self->base));
                 return 0;
             },
             kSequencePlace);
}

// --- Fixed document ------------------------------------------------------------------------

CXPSParsedFixedDocument::CXPSParsedFixedDocument(const shared_ptr<IInputStream>& stream, KPLSysString& partName,
                                                 bool openXps_)
    : base(partName), openXps(openXps_) {
    KPLSysString documentName = partName;
    partName.clear();
    runParse(stream, documentName, this,
             [](KplXMLParser* parser, CKplNameData* name, CKplNameData* ns,
                const KplXMLAttributeList& attributes) -> int32_t {
                 auto* self = static_cast<CXPSParsedFixedDocument*>(parser->owner);
                 if (!inNamespace(ns, self->openXps ? kOXPSNamespace : kXPSNamespace) || !name) return 0;
                 if (name->view() == "PageContent") {
                     const char* source = attribute(attributes, "Source");
                     if (!source) throwKPLError(KPL_ERR_PART_PROCESSING, kDocumentPlace, __LINE__);
                     // The page is stored at its start tag, before its link targets are met, so
                     // that pages.back() is the page they belong to.
                     CPage page;
                     page.source = absoluteName(source, self->base);
                     self->pages.push_back(page);
                 } else if (name->view() == "LinkTarget") {
                     const char* target = attribute(attributes, "Name");
                     // A LinkTarget goes to the latest PageContent: after page A, targets x and y,
                     // then page B, A holds x and y and B holds none. One that comes before the
                     // first page has no owner and is an error.
                     if (!target || self->pages.empty())
                         throwKPLError(KPL_ERR_PART_PROCESSING, kDocumentPlace, __LINE__);
                     self->pages.back().linkTargets.push_back(target);
                 }
                 return 0;
             },
             kDocumentPlace);
}

}  // namespace TulnOrvo
