// The optional content of a document (its groups and configurations), as
// renderers carry it to the scene, and the memberships and visibility
// expressions that decide whether optional content shows for an event.
//
// A file's content names a group by the object number and generation of its
// dictionary; memberships and the object model name it by its reference
// (store identity, number, generation). Each object has a lock of its own;
// any thread may query.
// Errors: place "tulnorvo\\pdfobjects"; 16 bad arguments,
// 2 malformed optional content, 121 a group the optional content does not
// hold, 122 a store list that does not fit the optional-content dictionary.
#pragma once

#include <cstdint>
#include <string_view>

#include "kplrcobject.h"
#include "kplstring.h"
#include "kplvector.h"
#include "pdfobjects.h"

namespace KPL {
class IKPLClassFactory;
class IDOMNode;
}

namespace TulnOrvo {

class IPDFObjectStore;

// 0 none, 1 view, 2 print, 3 export.
enum eOptionalContentEvent : uint32_t {
    eEventNone = 0,
    eEventView = 1,
    eEventPrint = 2,
    eEventExport = 3,
};

class ITulnOrvo;
class IDocument;
class IOptionalContentGroupReference;

// The object stores a packing hands out, in the order they were made.
using OptionalContentStoreList = KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>;

// Categories of a usage application (PDF names View .. Language; 0 any other).
enum eOptionalContentCategory : uint32_t {
    eCategoryUnknown = 0,
    eCategoryView = 1,
    eCategoryPrint = 2,
    eCategoryExport = 3,
    eCategoryZoom = 4,
    eCategoryUser = 5,
    eCategoryLanguage = 6,
};
// ON, OFF, or no opinion (absent or another name).
enum eUsageState : uint32_t { eUsageStateOn = 0, eUsageStateOff = 1, eUsageStateUnset = 2 };
enum eBaseState : uint32_t { eBaseStateOn = 0, eBaseStateOff = 1, eBaseStateUnchanged = 2 };
enum eListMode : uint32_t { eListModeAllPages = 0, eListModeVisiblePages = 1 };

// What the writer asks of every optional-content object: its stores made
// ready for output.
class IOptionalContentPrivate {
public:
    virtual ~IOptionalContentPrivate() = default;
    // A copy of the object's store ready for writing; the stores it refers to
    // are appended to the list.
    virtual KPL::shared_ptr<IPDFObjectStore> pack(OptionalContentStoreList& stores) = 0;
    // Only the optional content itself packs anything here.
    virtual void packGroups(OptionalContentStoreList& stores) = 0;
};

// A group's usage dictionary. Getters never fail on malformed values: they
// give the defaults.
class IOptionalContentGroupUsage : public virtual KPL::IRCObject {
public:
    virtual KPL::shared_ptr<IOptionalContentGroupUsage> clone() = 0;
    // An empty language removes Language.
    virtual void setLanguage(std::string_view language, bool preferred) = 0;
    virtual KPL::KPLSysString getLanguage() = 0;
    virtual bool getLanguagePreferred() = 0;
    // State 2 removes the sub-dictionary.
    virtual void setExportState(eUsageState state) = 0;
    virtual eUsageState getExportState() = 0;
    // A maximum below 0 is no upper bound; a minimum below 0 is error 16.
    virtual void setZoom(float minimum, float maximum) = 0;
    virtual void getZoom(float& minimum, float& maximum) = 0;
    virtual void setPrint(eUsageState state, std::string_view subtype) = 0;
    virtual eUsageState getPrintState() = 0;
    virtual KPL::KPLSysString getPrintSubtype() = 0;
    virtual void setViewState(eUsageState state) = 0;
    virtual eUsageState getViewState() = 0;
    virtual void setUser(std::string_view type, const KPL::CKPLVector<KPL::KPLSysString, 1>& names) = 0;
    virtual KPL::CKPLVector<KPL::KPLSysString, 1> getUser(KPL::KPLSysString& type) = 0;
    virtual void setPageElement(std::string_view subtype) = 0;
    virtual KPL::KPLSysString getPageElement() = 0;
    // One OFF wins, an ON makes it ON, nothing gives 2.
    virtual eUsageState getStateForCategories(const KPL::CKPLVector<eOptionalContentCategory, 1>& categories) = 0;

    // Over the store (a new empty dictionary without one); error 16 without root.
    static KPL::shared_ptr<IOptionalContentGroupUsage> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                              const KPL::shared_ptr<IPDFObjectStore>& store);
};

// One optional-content group (an OCG dictionary).
class IOptionalContentGroup : public virtual KPL::IRCObject {
public:
    virtual KPL::shared_ptr<IOptionalContentGroup> clone() = 0;
    // Made once; equal for a group, its clones and a copy of its store.
    virtual KPL::shared_ptr<IOptionalContentGroupReference> getReference() = 0;
    // The object number and generation of the group's dictionary, by which
    // content and renderers name the group.
    virtual PDFReferenceId getReferenceId() = 0;
    virtual void setName(std::string_view name) = 0;
    virtual KPL::KPLSysString getName() = 0;
    // "" and "View" remove Intent.
    virtual void setIntent(std::string_view intent) = 0;
    virtual void setIntent(const KPL::CKPLVector<KPL::KPLSysString, 1>& intents) = 0;
    // Never empty: ["View"] by default.
    virtual KPL::CKPLVector<KPL::KPLSysString, 1> getIntent() = 0;
    virtual void setUsage(const KPL::shared_ptr<IOptionalContentGroupUsage>& usage) = 0;
    virtual KPL::shared_ptr<IOptionalContentGroupUsage> getUsage() = 0;

    // A new group of Type OCG named so; error 16 without root or name.
    static KPL::shared_ptr<IOptionalContentGroup> createNew(const KPL::shared_ptr<ITulnOrvo>& root,
                                                            std::string_view name);
};

using OptionalContentGroupReferences = KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroupReference>, 1>;

// One entry of a configuration's AS array.
class IOptionalContentGroupUsageApplication : public virtual KPL::IRCObject {
public:
    virtual KPL::shared_ptr<IOptionalContentGroupUsageApplication> clone() = 0;
    // View, Print or Export; another value is error 16.
    virtual void setEvent(eOptionalContentEvent event) = 0;
    virtual eOptionalContentEvent getEvent() = 0;
    virtual void setGroups(const OptionalContentGroupReferences& groups) = 0;
    virtual OptionalContentGroupReferences getGroups() = 0;
    // Error 16 for a null reference or one already held.
    virtual void addGroup(const KPL::shared_ptr<IOptionalContentGroupReference>& group) = 0;
    virtual bool containsGroup(const KPL::shared_ptr<IOptionalContentGroupReference>& group) = 0;
    // With checking, a 0 is error 16; without, it is skipped in the written
    // array but kept. Above 6 is always error 16.
    virtual void setCategory(const KPL::CKPLVector<eOptionalContentCategory, 1>& categories,
                               bool checking = true) = 0;
    virtual KPL::CKPLVector<eOptionalContentCategory, 1> getCategory() = 0;
    virtual bool hasCategory(eOptionalContentCategory category) = 0;
    virtual bool hasCategories(const KPL::CKPLVector<eOptionalContentCategory, 1>& categories) = 0;

    // A new application for the event with no categories; error 16 without root.
    static KPL::shared_ptr<IOptionalContentGroupUsageApplication> createNew(const KPL::shared_ptr<ITulnOrvo>& root,
                                                                            eOptionalContentEvent event);
};

// One optional-content configuration (D or an entry of Configs).
class IOptionalContentConfiguration : public virtual KPL::IRCObject {
public:
    // One node of the Order tree: a group, or a list with an optional label.
    class COrderEntry : public virtual KPL::IRCObject {
    public:
        bool isGroup = false;
        KPL::shared_ptr<IOptionalContentGroupReference> groupReference;
        KPL::KPLSysString label;
        KPL::CKPLVector<KPL::shared_ptr<COrderEntry>, 1> children;

        static KPL::shared_ptr<COrderEntry> create();
        static KPL::shared_ptr<COrderEntry> createGroup(const KPL::shared_ptr<IOptionalContentGroupReference>& group);
        // A deep copy sharing the group references.
        KPL::shared_ptr<COrderEntry> clone() const;
    };
    using OrderEntries = KPL::CKPLVector<KPL::shared_ptr<COrderEntry>, 1>;
    using Applications = KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroupUsageApplication>, 1>;

    virtual KPL::shared_ptr<IOptionalContentConfiguration> clone() = 0;
    virtual void setName(std::string_view name) = 0;
    virtual KPL::KPLSysString getName() = 0;
    virtual void setCreator(std::string_view creator) = 0;
    virtual KPL::KPLSysString getCreator() = 0;
    // 0 to 2; another value is error 2.
    virtual void setBaseState(eBaseState state) = 0;
    virtual eBaseState getBaseState() = 0;
    virtual void setON(const OptionalContentGroupReferences& groups) = 0;
    virtual OptionalContentGroupReferences getON() = 0;
    virtual bool isInON(const KPL::shared_ptr<IOptionalContentGroupReference>& group) = 0;
    virtual void setOFF(const OptionalContentGroupReferences& groups) = 0;
    virtual OptionalContentGroupReferences getOFF() = 0;
    virtual bool isInOFF(const KPL::shared_ptr<IOptionalContentGroupReference>& group) = 0;
    // "View" removes Intent; "" writes an empty name.
    virtual void setIntent(std::string_view intent) = 0;
    virtual void setIntent(const KPL::CKPLVector<KPL::KPLSysString, 1>& intents) = 0;
    virtual KPL::CKPLVector<KPL::KPLSysString, 1> getIntent() = 0;
    // "All" or the intent itself among the intents; error 2 for "".
    virtual bool isIntentActive(std::string_view intent) = 0;
    virtual void setAS(const Applications& applications) = 0;
    virtual Applications getAS() = 0;
    virtual void setOrder(const OrderEntries& entries) = 0;
    virtual OrderEntries getOrder() = 0;
    // 0 or 1; another value is error 16.
    virtual void setListMode(eListMode mode) = 0;
    virtual eListMode getListMode() = 0;
    virtual void setRBGroups(const KPL::CKPLVector<OptionalContentGroupReferences, 1>& groups) = 0;
    virtual KPL::CKPLVector<OptionalContentGroupReferences, 1> getRBGroups() = 0;
    virtual void setLocked(const OptionalContentGroupReferences& groups) = 0;
    virtual OptionalContentGroupReferences getLocked() = 0;

    // Over the store (a new empty dictionary without one) with the AS list;
    // error 16 without root.
    static KPL::shared_ptr<IOptionalContentConfiguration> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                                 const KPL::shared_ptr<IPDFObjectStore>& store,
                                                                 const Applications& applications);
};

class IOptionalContent : public virtual KPL::IRCObject {
public:
    using Groups = KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroup>, 1>;
    using Configurations = KPL::CKPLVector<KPL::shared_ptr<IOptionalContentConfiguration>, 1>;

    // The queries content and renderers make, by object number and
    // generation, under the default configuration. Error 121 for a group not held.
    virtual bool isGroupVisible(const PDFReferenceId& group, uint32_t event) const = 0;
    // None of the group's intents is active in the default configuration.
    virtual bool isGroupIgnored(const PDFReferenceId& group, uint32_t event) const = 0;
    virtual bool hasGroup(const PDFReferenceId& group) const = 0;
    // In group order.
    virtual KPL::CKPLVector<PDFReferenceId> getGroupIds() const = 0;

    // The object model. A null configuration means the default one.
    virtual KPL::shared_ptr<IOptionalContent> clone() = 0;
    virtual KPL::shared_ptr<IOptionalContentGroup> createGroup(std::string_view name, bool visible) = 0;
    // Makes the node content of the group: a plain group node without details
    // takes the membership itself; any other node is wrapped in a new group
    // node that does and takes its place. The node carrying it is returned.
    virtual KPL::shared_ptr<KPL::IDOMNode> attachGroupToNode(const KPL::shared_ptr<KPL::IDOMNode>& node,
                                                           const KPL::shared_ptr<IOptionalContentGroup>& group) = 0;
    virtual bool isGroupVisible(const KPL::shared_ptr<IOptionalContentGroup>& group, eOptionalContentEvent event,
                                const KPL::shared_ptr<IOptionalContentConfiguration>& configuration) = 0;
    virtual bool isGroupIgnored(const KPL::shared_ptr<IOptionalContentGroup>& group, eOptionalContentEvent event,
                                const KPL::shared_ptr<IOptionalContentConfiguration>& configuration) = 0;
    // The same for the group a reference names (error 121 when not held).
    virtual bool isGroupVisible(const KPL::shared_ptr<IOptionalContentGroupReference>& group,
                                eOptionalContentEvent event,
                                const KPL::shared_ptr<IOptionalContentConfiguration>& configuration) {
        return isGroupVisible(getGroup(group), event, configuration);
    }
    virtual bool isGroupIgnored(const KPL::shared_ptr<IOptionalContentGroupReference>& group,
                                eOptionalContentEvent event,
                                const KPL::shared_ptr<IOptionalContentConfiguration>& configuration) {
        return isGroupIgnored(getGroup(group), event, configuration);
    }
    virtual bool hasGroup(const KPL::shared_ptr<IOptionalContentGroupReference>& group) = 0;
    // Error 121 when not held.
    virtual KPL::shared_ptr<IOptionalContentGroup> getGroup(
        const KPL::shared_ptr<IOptionalContentGroupReference>& group) = 0;
    // The group's state in the default configuration, for every event.
    virtual void setGroupVisibility(const KPL::shared_ptr<IOptionalContentGroup>& group, bool visible) = 0;
    virtual Groups getGroups() = 0;
    // A group of another document, with its state there carried over.
    virtual void importGroup(const KPL::shared_ptr<IOptionalContentGroup>& group,
                             const KPL::shared_ptr<IDocument>& source) = 0;
    // Error 99 for a group already held.
    virtual void addGroup(const KPL::shared_ptr<IOptionalContentGroup>& group) = 0;
    // The group and every mention of it in the configurations but Order.
    virtual void removeGroup(const KPL::shared_ptr<IOptionalContentGroup>& group) = 0;
    // Made the default with the intent View and base state ON, added when absent.
    virtual void setDefaultConfiguration(const KPL::shared_ptr<IOptionalContentConfiguration>& configuration) = 0;
    virtual KPL::shared_ptr<IOptionalContentConfiguration> getDefaultConfiguration() = 0;
    virtual void addConfiguration(const KPL::shared_ptr<IOptionalContentConfiguration>& configuration) = 0;
    // Error 16 for the default, 2 for one not held.
    virtual void removeConfiguration(const KPL::shared_ptr<IOptionalContentConfiguration>& configuration) = 0;
    virtual Configurations getConfigurations() = 0;

    // From the stores the document unpacker fills: the OCProperties copy (its
    // D a far reference to one of the configurations), one store per group,
    // usage dictionary, usage application and configuration, each with that
    // dictionary as its root; a group's Usage and a configuration's AS
    // elements are far references to the usage and application stores.
    // Error 122 when D or such a far reference names no store; 2 for a
    // malformed store or no configuration matching D.
    static KPL::shared_ptr<IOptionalContent> create(
        const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObjectStore>& optionalContentStore,
        const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& groupStores,
        const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& usageStores,
        const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& usageApplicationStores,
        const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& configurationStores);
};

}  // namespace TulnOrvo
