// Readers of the parts of an existing package that the copy needs: content
// types, relationships, the document sequence and fixed documents. Each is
// built in one step from the part's stream and then only read.
#pragma once

#include <map>

#include "kplstream.h"
#include "kplstring.h"
#include "kpluri.h"
#include "kplvector.h"

namespace TulnOrvo {

class CXPSParsedContentTypes {
public:
    // Error 16 without a stream or when it does not open; 1003 for a Default
    // or Override missing an attribute; XML errors pass through.
    explicit CXPSParsedContentTypes(const KPL::shared_ptr<KPL::IInputStream>& stream);
    // The Override of the name, else the Default of its extension; error 1002.
    KPL::KPLSysString getContentType(const KPL::KPLSysString& partName) const;

    std::map<KPL::KPLSysString, KPL::KPLSysString> defaults;
    std::map<KPL::KPLSysString, KPL::KPLSysString> overrides;
};

class CXPSParsedRels {
public:
    struct CRel {
        KPL::KPLSysString target;  // absolute part name
        KPL::KPLSysString type;
    };
    // sourcePart: the name the targets resolve against (empty for the
    // package's own relationships); consumed.
    CXPSParsedRels(const KPL::shared_ptr<KPL::IInputStream>& stream, KPL::KPLSysString& sourcePart);

    KPL::CUri base;
    KPL::CKPLVector<CRel, 1> relationships;
};

class CXPSParsedDocumentSequence {
public:
    CXPSParsedDocumentSequence(const KPL::shared_ptr<KPL::IInputStream>& stream, KPL::KPLSysString& partName,
                               bool openXps);
    KPL::CKPLVector<KPL::KPLSysString, 1> getDocuments() const { return documents; }

    KPL::CUri base;
    KPL::CKPLVector<KPL::KPLSysString, 1> documents;
    bool openXps = false;
};

class CXPSParsedFixedDocument {
public:
    struct CPage {
        KPL::KPLSysString source;  // absolute part name
        KPL::CKPLVector<KPL::KPLSysString, 1> linkTargets;
    };
    CXPSParsedFixedDocument(const KPL::shared_ptr<KPL::IInputStream>& stream, KPL::KPLSysString& partName,
                            bool openXps);

    KPL::CUri base;
    KPL::CKPLVector<CPage, 1> pages;
    bool openXps = false;
};

}  // namespace TulnOrvo
