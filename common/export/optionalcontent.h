// The optional content of a document (its groups and configurations), as
// renderers carry it to the scene, and the memberships and visibility
// expressions that decide whether optional content shows for an event.
//
// Groups are named by the object number and generation of their dictionary
// in the source file. Objects are immutable once made; any thread may query.
// Errors: place "tulnorvo\\pdfobjects-optionalcontent"; 16 bad arguments,
// 2 malformed optional content, 121 a group the optional content does not
// hold, 122 a store list that does not fit the optional-content dictionary.
#pragma once

#include <cstdint>

#include "kplrcobject.h"
#include "kplvector.h"
#include "pdfobjects.h"

namespace KPL {
class IKPLClassFactory;
}

namespace TulnOrvo {

class IPDFObjectStore;

// 0 none, 1 view, 2 print, 3 export.
enum eOptionalContentEvent : uint32_t {
    eOptionalContentEventNone = 0,
    eOptionalContentEventView = 1,
    eOptionalContentEventPrint = 2,
    eOptionalContentEventExport = 3,
};

class IOptionalContent : public virtual KPL::IRCObject {
public:
    // Under the default configuration. Error 121 for a group not held.
    virtual bool isGroupVisible(const PDFReferenceId& group, uint32_t event) const = 0;
    // None of the group's intents is active in the default configuration.
    virtual bool isGroupIgnored(const PDFReferenceId& group, uint32_t event) const = 0;
    virtual bool hasGroup(const PDFReferenceId& group) const = 0;
    // In the order of the group stores.
    virtual KPL::CKPLVector<PDFReferenceId> getGroups() const = 0;

    // From the stores the document unpacker fills: the OCProperties copy (its
    // D a far reference to one of the configurations), one store per group,
    // usage dictionary, usage application and configuration, each with that
    // dictionary as its root; a group's Usage and a configuration's AS
    // elements are far references to the usage and application stores.
    // Error 122 when D or such a far reference names no store; 2 for a
    // malformed store or no configuration matching D.
    static KPL::shared_ptr<IOptionalContent> create(
        KPL::IKPLClassFactory* factory, const KPL::shared_ptr<IPDFObjectStore>& optionalContentStore,
        const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& groupStores,
        const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& usageStores,
        const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& usageApplicationStores,
        const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& configurationStores);
};

}  // namespace TulnOrvo
