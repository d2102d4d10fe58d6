// A document's optional content over its groups and configurations (read
// from the object stores the document unpacker fills, edited, packed for
// output); group visibility for an event; visibility expressions and
// memberships.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "kplerror.h"
#include "domgroup.h"
#include "kplhash.h"
#include "objectstore.h"
#include "objectstoredict.h"
#include "ocobjectsimpl.h"
#include "optionalcontent.h"
#include "pdfcontentdetails.h"
#include "pdfobjects.h"
#include "pdfobjectstore.h"
#include "tulnio.h"

namespace TulnOrvo {

namespace {

// A visibility expression nested deeper than this is refused: files make them.
constexpr int kMaxExpressionDepth = 64;

// A stream counts as a dictionary here because it carries one. Null gives false, so callers can
// pass the result of a lookup straight in.
bool isDictionary(const KPL::shared_ptr<IPDFObject>& o) {
    return o && (o->getType() == ePDFDictionary || o->getType() == ePDFStream);
}

// Anything that is not a name, null included, gives the empty string. Callers compare the result
// with fixed names, so a missing or mistyped entry takes the same path as an unknown name.
std::string nameOf(const KPL::shared_ptr<IPDFObject>& o) {
    KPL::KPLSysString s;
    if (o && o->getType() == ePDFName && o->getString(s)) return std::string(s.data(), s.size());
    return {};
}

// Fills out with the object number and generation and leaves it untouched when the result is
// false. The object is not resolved, so callers must pass the raw entry: once resolved, the number
// that names a group is gone.
bool referenceOf(const KPL::shared_ptr<IPDFObject>& o, PDFReferenceId& out) {
    if (!o) return false;
    if (o->getType() == ePDFReference) {
        out = KPL::dynamicCast<IPDFReference>(o)->getReference();
        return true;
    }
    if (o->getType() == ePDFFarReference) {
        // The two store words are dropped here, so far references into different stores with equal
        // number and generation give the same result. Code that must tell such objects apart goes
        // through keyOf instead.
        const PDFFarReferenceId& far = KPL::dynamicCast<IPDFFarReference>(o)->getFarReference();
        out = PDFReferenceId{far.objectNumber, far.generation};
        return true;
    }
    return false;
}

// --- The optional content -------------------------------------------------------------------------------------

const char* const kModelPlace = "tulnorvo\\pdfobjects";

// Neither overload returns, so code after a failed check can use the checked value without an else
// branch. Mind the argument order: this one takes the code and then the line, while the one with a
// text takes the line first and reports the general error code.
[[noreturn]] void modelFail(int code, int line) { KPL::throwKPLError(code, kModelPlace, line); }
[[noreturn]] void modelFail(int line, const char* text) {
    KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kModelPlace, line, text);
}

using Key = std::tuple<uint64_t, uint64_t, int32_t, int32_t>;

// Takes in the store words as well as number and generation, so object 12 0 of one store and
// object 12 0 of another are two keys. As a tuple it has the ordering std::map needs.
Key keyOf(const PDFFarReferenceId& f) { return Key{f.storeWord1, f.storeWord2, f.objectNumber, f.generation}; }

// The identity is read from the concrete reference class, as the public interface is not used for
// it here. A null reference or one of another class fails the cast and throws, so the lookups by
// key accept references made by CPdfObjectReference.
Key keyOfReference(const KPL::shared_ptr<IOptionalContentGroupReference>& r) {
    const auto* internal = dynamic_cast<const CPdfObjectReference<IOptionalContentGroupReference>*>(r.get());
    if (!internal) modelFail(__LINE__, "Internal Error: Could not cast an optional content group reference to internal interface");
    return keyOf(internal->getId());
}

// Identifies a store by the far reference of its root object, the same identity that other objects
// use to point at it. That is what lets initFromStores join separately delivered stores. A null
// store or one without a root reference throws.
Key keyOfStoreRoot(const KPL::shared_ptr<IPDFObjectStore>& store) {
    const KPL::shared_ptr<IPDFFarReference> root = store ? store->getRootReference() : nullptr;
    if (!root) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return keyOf(root->getFarReference());
}

// True for a root that is both reserved and changed. The packing code uses it to rewrite an entry
// even when the reference in it already looks right. A store of another class gives false.
bool dirtyNewRoot(const KPL::shared_ptr<IPDFObjectStore>& store) {
    const auto* impl = dynamic_cast<const CObjectStore*>(store.get());
    return impl && impl->rootIsReserved() && impl->rootIsDirty();
}

using Groups = IOptionalContent::Groups;
using Configurations = IOptionalContent::Configurations;
using OrderEntries = IOptionalContentConfiguration::OrderEntries;

// Keeps the groups in three structures that must change together: m_groups holds the order,
// m_byKey the full identity, m_byId the bare number. m_default must be the same object as one
// entry of m_configurations, since clone, pack and removeConfiguration compare pointers. Methods
// that take m_lock call others that take it too, so the lock has to be re-entrant. initWith and
// initFromStores take no lock and run before the object is handed out.
class COptionalContent : public IOptionalContent, public CObjectStoreDictImplementation, public IOptionalContentPrivate {
public:
    using IOptionalContent::isGroupIgnored;
    using IOptionalContent::isGroupVisible;

    // --- The queries by object number and generation -----------------------------------------------------------
    bool isGroupVisible(const PDFReferenceId& r, uint32_t event) const override {
        KPL::CKPLLock l(m_lock);
        // The queries by number use the default configuration. self() is needed because visible()
        // works through interfaces whose getters are not const.
        return self()->visible(byId(r), event, self()->defaultOrFail());
    }
    bool isGroupIgnored(const PDFReferenceId& r, uint32_t) const override {
        KPL::CKPLLock l(m_lock);
        return self()->ignored(byId(r), self()->defaultForIgnored());
    }
    bool hasGroup(const PDFReferenceId& r) const override {
        KPL::CKPLLock l(m_lock);
        return m_byId.count(r) != 0;
    }
    // Follows the order of m_groups. A number can occur twice, since groups from different stores
    // may share it and insertGroup refuses just an equal full identity.
    KPL::CKPLVector<PDFReferenceId> getGroupIds() const override {
        KPL::CKPLLock l(m_lock);
        KPL::CKPLVector<PDFReferenceId> out;
        for (const auto& g : m_groups) out.push_back(g->getReferenceId());
        return out;
    }

    // --- The object model --------------------------------------------------------------------------------------
    KPL::shared_ptr<IOptionalContent> clone() override {
        KPL::CKPLLock l(m_lock);
        if (!m_root || !m_store || !m_default) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<IPDFObjectStore> store = m_store->clone();
        Groups groups;
        for (const auto& g : m_groups) groups.push_back(g->clone());
        // The default is cloned once, before the loop, and that one copy is placed at its position
        // in the list. Cloning it again there would leave the copy with a default that is not in
        // its own list: edits to it would not show in getConfigurations, and pack would write both
        // objects.
        KPL::shared_ptr<IOptionalContentConfiguration> defaultCopy = m_default->clone();
        Configurations configurations;
        bool sawDefault = false;
        for (const auto& c : m_configurations) {
            if (c.get() == m_default.get()) {
                configurations.push_back(defaultCopy);
                sawDefault = true;
            } else {
                configurations.push_back(c->clone());
            }
        }
        // Reached when m_default is not among m_configurations, which breaks the rule that the
        // default is a member of the list.
        if (!sawDefault) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        auto copy = KPL::makeObject<COptionalContent>();
        copy->initWith(m_root, store, groups, defaultCopy, configurations);
        return copy;
    }

    // The steps depend on their order: setGroupVisibility throws for a group that is not yet held,
    // so addGroup comes first. The new group is then appended at the top level of the default
    // configuration's order, after the existing entries.
    KPL::shared_ptr<IOptionalContentGroup> createGroup(std::string_view name, bool visible) override {
        KPL::CKPLLock l(m_lock);
        if (!m_root) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<IOptionalContentGroup> group = IOptionalContentGroup::createNew(m_root, name);
        addGroup(group);
        setGroupVisibility(group, visible);
        if (!m_default) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        OrderEntries order = m_default->getOrder();
        order.push_back(IOptionalContentConfiguration::COrderEntry::createGroup(group->getReference()));
        m_default->setOrder(order);
        return group;
    }

    // Callers must go on with the returned node. It is the given node when that is a group node
    // without a membership, which then takes the new one directly; otherwise it is a new wrapper
    // group around the node, so a membership already present stays in force inside it.
    KPL::shared_ptr<KPL::IDOMNode> attachGroupToNode(const KPL::shared_ptr<KPL::IDOMNode>& node,
                                                   const KPL::shared_ptr<IOptionalContentGroup>& group) override {
        if (!node || !group) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        if (!m_root) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // The group itself (its identity kept), not the first group of its number.
        const KPL::shared_ptr<IOptionalContentDetails> membership =
            IOptionalContentDetails::createForGroup(m_root, group->getReference(), this);
        if (node->getNodeType() == KPL::eDOMGroupNode) {
            const KPL::shared_ptr<KPL::IDOMGroup> g = KPL::objectCast<KPL::IDOMGroup>(node);
            if (g && !g->getOptionalContentDetails()) {
                g->setOptionalContentDetails(membership);
                return node;
            }
        }
        KPL::IDOMGroup::Data data;
        // The identity matrix, so wrapping does not move or scale the content.
        data.transform = KPL::CTransformMatrix<double>(1, 0, 0, 1, 0, 0);
        const KPL::shared_ptr<KPL::IDOMGroup> wrapper = KPL::createInstance<KPL::IDOMGroup>(getFactory(), &data);
        if (!wrapper) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        wrapper->setOptionalContentDetails(membership);
        // The wrapper must take the node's place before the node is moved into it. After
        // appendChild the node's parent would be the wrapper, and the position among the old
        // siblings would be lost. A node without a parent is simply wrapped, and the caller has to
        // insert the result.
        if (const KPL::shared_ptr<KPL::IDOMNode> parent = node->getParent()) parent->replaceChild(node, wrapper);
        wrapper->appendChild(node);
        return wrapper;
    }

    // A null configuration selects the default one. The group is used as passed and is not looked
    // up among the held groups, unlike in the overload that takes a number.
    bool isGroupVisible(const KPL::shared_ptr<IOptionalContentGroup>& group, eOptionalContentEvent event,
                        const KPL::shared_ptr<IOptionalContentConfiguration>& configuration) override {
        if (!group) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        return visible(*group, event, configuration ? *configuration : defaultOrFail());
    }
    bool isGroupIgnored(const KPL::shared_ptr<IOptionalContentGroup>& group, eOptionalContentEvent,
                        const KPL::shared_ptr<IOptionalContentConfiguration>& configuration) override {
        if (!group) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        return ignored(*group, configuration ? *configuration : defaultForIgnored());
    }

    // Compares the full identity, store words included, whereas the overload for PDFReferenceId
    // compares number and generation. The two can therefore answer differently for a group of the
    // same number from another store.
    bool hasGroup(const KPL::shared_ptr<IOptionalContentGroupReference>& r) override {
        if (!r) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        return findGroup(r) != nullptr;
    }
    KPL::shared_ptr<IOptionalContentGroup> getGroup(const KPL::shared_ptr<IOptionalContentGroupReference>& r) override {
        if (!r) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        KPL::shared_ptr<IOptionalContentGroup> g = findGroup(r);
        if (!g) modelFail(KPL::KPL_ERR_OPTIONAL_CONTENT_GROUP_NOT_FOUND, __LINE__);
        return g;
    }

    // Records the state in the default configuration's ON and OFF lists and keeps the group in one
    // of them. With visible true, the group is appended to ON unless it is there and then removed
    // from OFF; with false the two lists swap roles. Other configurations are left alone.
    void setGroupVisibility(const KPL::shared_ptr<IOptionalContentGroup>& group, bool visible) override {
        if (!group) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        const KPL::shared_ptr<IOptionalContentGroupReference> r = group->getReference();
        if (!findGroup(r) || !m_default) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // Both lambdas edit a local list and hand it back through the setter. They return early
        // when nothing would change, so the setter is not called needlessly and add creates no
        // duplicate.
        auto add = [&](bool on) {
            if (on ? m_default->isInON(r) : m_default->isInOFF(r)) return;
            OptionalContentGroupReferences list = on ? m_default->getON() : m_default->getOFF();
            list.push_back(r);
            on ? m_default->setON(list) : m_default->setOFF(list);
        };
        auto drop = [&](bool on) {
            if (!(on ? m_default->isInON(r) : m_default->isInOFF(r))) return;
            OptionalContentGroupReferences list = on ? m_default->getON() : m_default->getOFF();
            dropReference(list, r);
            on ? m_default->setON(list) : m_default->setOFF(list);
        };
        add(visible);
        drop(!visible);
        // ignored() looks for an intent of the group that is active in the configuration, and an
        // ignored group counts as visible whatever the lists say. Taking over the configuration's
        // own intents lines the two up.
        group->setIntent(m_default->getIntent());
        // Without a usage, visible() returns before it looks at the usage applications, so they
        // cannot override the state just set.
        group->setUsage(nullptr);
    }

    Groups getGroups() override {
        KPL::CKPLLock l(m_lock);
        return m_groups;
    }

    // Brings a group over together with its standing in the source's default configuration: ON,
    // OFF, presence in the order, and usage applications. The group's reference is kept as it is,
    // because the same reference is used to look it up in the source's lists and to enter it in
    // the lists here. A group already held is refused.
    void importGroup(const KPL::shared_ptr<IOptionalContentGroup>& group,
                     const KPL::shared_ptr<IDocument>& source) override {
        if (!group || !source) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        const KPL::shared_ptr<IOptionalContentGroupReference> r = group->getReference();
        if (findGroup(r)) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        insertGroup(group);
        const KPL::shared_ptr<IOptionalContent> theirs = source->getOptionalContent();
        if (!theirs || !m_default) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const KPL::shared_ptr<IOptionalContentConfiguration> s = theirs->getDefaultConfiguration();
        const KPL::shared_ptr<IOptionalContentConfiguration>& d = m_default;
        if (s->isInON(r)) {
            OptionalContentGroupReferences on = d->getON();
            on.push_back(r);
            d->setON(on);
        }
        if (s->isInOFF(r)) {
            OptionalContentGroupReferences off = d->getOFF();
            off.push_back(r);
            d->setOFF(off);
        }
        // The source is searched at every nesting level, but the group is appended at the top
        // level here, so its place under a label or parent in the source is not carried over.
        if (orderContainsGroup(r, s->getOrder(), 0)) {
            OrderEntries order = d->getOrder();
            if (!orderContainsGroup(r, order, 0)) {
                order.push_back(IOptionalContentConfiguration::COrderEntry::createGroup(r));
                d->setOrder(order);
            }
        }
        IOptionalContentConfiguration::Applications list = d->getAS();
        bool appended = false;
        for (const auto& a : s->getAS()) {
            if (!a->containsGroup(r)) continue;
            const KPL::CKPLVector<eOptionalContentCategory, 1> categories = a->getCategory();
            // An application here is reused when its event is equal and it has the categories of
            // the source's one. The search runs over the local list, so it also finds applications
            // that earlier rounds of this loop have appended.
            KPL::shared_ptr<IOptionalContentGroupUsageApplication> target;
            for (const auto& b : list)
                if (b->getEvent() == a->getEvent() && b->hasCategories(categories)) {
                    target = b;
                    break;
                }
            if (target) {
                if (!target->containsGroup(r)) target->addGroup(r);
                continue;
            }
            // The event is checked before an application is created from it. Values outside the
            // range from eEventView to eEventExport, including the 0 that means no event, are
            // refused.
            const eOptionalContentEvent event = a->getEvent();
            if (event < eEventView || event > eEventExport)
                modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
            target = IOptionalContentGroupUsageApplication::createNew(m_root, event);
            target->setCategory(categories, false);
            target->addGroup(r);
            list.push_back(target);
            appended = true;
        }
        // Joining an existing application edits that shared object in place. The list itself needs
        // to be set again just when an application was appended.
        if (appended) d->setAS(list);
    }

    // Registers the group and nothing more. Its state in the configurations and its place in the
    // order are up to the caller; createGroup shows the full sequence.
    void addGroup(const KPL::shared_ptr<IOptionalContentGroup>& group) override {
        if (!group) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        insertGroup(group);
    }

    // Takes the group out of the three group structures and then out of the lists of every
    // configuration, not just the default. The caller must pass the held object itself: the key
    // finds the entry, but the search in m_groups compares pointers.
    void removeGroup(const KPL::shared_ptr<IOptionalContentGroup>& group) override {
        if (!group) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        const KPL::shared_ptr<IOptionalContentGroupReference> r = group->getReference();
        const Key key = keyOfReference(r);
        auto it = m_byKey.find(key);
        if (it == m_byKey.end()) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!it->second) modelFail(__LINE__, "Internal Error: Null optional content group found in lookup map");
        bool found = false;
        for (uint32_t i = 0; i < m_groups.size(); ++i) {
            if (m_groups[i].get() == group.get()) {
                m_groups.erase(i);
                found = true;
                break;
            }
        }
        m_byKey.erase(key);
        // Erasing one entry of m_byId would not be enough. If two groups are both numbered 12 0,
        // the index holds the first; once that is removed, the second must answer for 12 0, and
        // the rebuild puts it there.
        rebuildIdIndex();
        if (!found) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        for (const auto& c : m_configurations) {
            if (c->isInON(r)) {
                OptionalContentGroupReferences on = c->getON();
                dropReference(on, r);
                c->setON(on);
            }
            if (c->isInOFF(r)) {
                OptionalContentGroupReferences off = c->getOFF();
                dropReference(off, r);
                c->setOFF(off);
            }
            KPL::CKPLVector<OptionalContentGroupReferences, 1> radio = c->getRBGroups();
            bool dropped = false;
            // The compound assignment calls dropReference for each inner list even after a hit. A
            // short-circuiting || would leave the group in the radio button groups that follow the
            // first match.
            for (auto& inner : radio) dropped |= dropReference(inner, r);
            if (dropped) c->setRBGroups(radio);
            OptionalContentGroupReferences locked = c->getLocked();
            if (dropReference(locked, r)) c->setLocked(locked);
            // The applications are shared objects, so setGroups on them takes effect without
            // setting the configuration's list again.
            for (const auto& a : c->getAS()) {
                OptionalContentGroupReferences groups = a->getGroups();
                if (dropReference(groups, r)) a->setGroups(groups);
            }
        }
    }

    // Adds the configuration if it is not listed yet, which keeps the default a member of
    // m_configurations. It is also normalized to the single intent "View" and base state On. This
    // can change what it shows: under base state Off a group in neither list is hidden, and after
    // the switch to On it is visible.
    void setDefaultConfiguration(const KPL::shared_ptr<IOptionalContentConfiguration>& configuration) override {
        if (!configuration) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        addConfiguration(configuration);
        const KPL::CKPLVector<KPL::KPLSysString, 1> intents = configuration->getIntent();
        // Exactly one intent equal to "View" passes; an empty list, another name or "View" beside
        // a second intent is replaced. The setters here run just when a value differs.
        if (!(intents.size() == 1 && intents[0] == "View")) configuration->setIntent("View");
        if (configuration->getBaseState() != eBaseStateOn) configuration->setBaseState(eBaseStateOn);
        m_default = configuration;
    }
    KPL::shared_ptr<IOptionalContentConfiguration> getDefaultConfiguration() override {
        KPL::CKPLLock l(m_lock);
        if (!m_default) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return m_default;
    }
    // Sameness is object identity. Adding the same object again does nothing, while a second
    // object with equal contents becomes a separate entry.
    void addConfiguration(const KPL::shared_ptr<IOptionalContentConfiguration>& configuration) override {
        if (!configuration) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        for (const auto& c : m_configurations)
            if (c.get() == configuration.get()) return;
        m_configurations.push_back(configuration);
    }
    // The default cannot be removed; another one must be made the default first. This also keeps
    // the list from becoming empty. A configuration that is not in the list is an error, not a
    // no-op.
    void removeConfiguration(const KPL::shared_ptr<IOptionalContentConfiguration>& configuration) override {
        KPL::CKPLLock l(m_lock);
        if (configuration.get() == m_default.get()) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        for (uint32_t i = 0; i < m_configurations.size(); ++i) {
            if (m_configurations[i].get() == configuration.get()) {
                m_configurations.erase(i);
                return;
            }
        }
        modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    Configurations getConfigurations() override {
        KPL::CKPLLock l(m_lock);
        if (m_configurations.empty()) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return m_configurations;
    }

    // --- Packing -----------------------------------------------------------------------------------------------
    KPL::shared_ptr<IPDFObjectStore> pack(OptionalContentStoreList& stores) override {
        // Returns the store of the optional content itself and appends the stores it depends on to
        // the caller's list. The pack calls on groups and configurations receive that same list,
        // so what they append comes first, followed by the groups, the other configurations and
        // finally the default.
        KPL::CKPLLock l(m_lock);
        if (!m_root || !m_store || !m_default || m_configurations.empty()) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // The entries are written into a clone, so packing does not alter m_store and can be
        // repeated after further edits.
        KPL::shared_ptr<IPDFObjectStore> result = m_store->clone();
        OptionalContentStoreList groupStores, otherStores;
        for (const auto& g : m_groups) groupStores.push_back(privateOf(g.get())->pack(stores));
        KPL::shared_ptr<IPDFObjectStore> defaultStore = privateOf(m_default.get())->pack(stores);
        // The default goes under "D" and is left out of "Configs". Pointer comparison decides,
        // hence the rule that m_default is the very object in the list.
        for (const auto& c : m_configurations)
            if (c.get() != m_default.get()) otherStores.push_back(privateOf(c.get())->pack(stores));
        writeReferenceArray(result, "OCGs", groupStores);
        const KPL::shared_ptr<IPDFDictionary> d = asDictionaryOrStream(result->getRoot());
        if (!d) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const KPL::shared_ptr<IPDFFarReference> defaultRoot = defaultStore->getRootReference();
        const KPL::shared_ptr<IPDFObject> present = d->get("D");
        // Compares the reference objects, not their contents. "D" is left as it is when it already
        // holds this reference object and the default's store is not new and changed; this avoids
        // marking the root dirty for nothing.
        if (present.get() != defaultRoot.get() || dirtyNewRoot(defaultStore)) {
            d->put("D", defaultRoot);
            result->markRootDirty();
        }
        writeReferenceArray(result, "Configs", otherStores);
        for (const auto& s : groupStores) stores.push_back(s);
        for (const auto& s : otherStores) stores.push_back(s);
        stores.push_back(defaultStore);
        return result;
    }
    // Packs the groups without the configurations. The usages are collected in a separate list so
    // that the group stores come first in the output, whereas pack passes its list straight
    // through and gets the groups' own dependants first.
    void packGroups(OptionalContentStoreList& stores) override {
        KPL::CKPLLock l(m_lock);
        OptionalContentStoreList usages;
        for (const auto& g : m_groups) stores.push_back(privateOf(g.get())->pack(usages));
        for (const auto& s : usages) stores.push_back(s);
    }

    // --- Reading -----------------------------------------------------------------------------------------------
    void initWith(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObjectStore>& store,
                  const Groups& groups, const KPL::shared_ptr<IOptionalContentConfiguration>& defaultConfiguration,
                  const Configurations& configurations) {
        // Expects that defaultConfiguration is one of configurations, which is not checked here.
        // clone is the caller and guarantees it.
        if (!root || !defaultConfiguration || configurations.empty()) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        init(root, store);
        m_groups.clear();
        m_byKey.clear();
        m_byId.clear();
        // Groups go in one at a time through insertGroup, which rebuilds both indexes and refuses
        // a repeated identity.
        for (const auto& g : groups) insertGroup(g);
        m_default = defaultConfiguration;
        m_configurations = configurations;
    }

    // Builds the model from the leaves up: usages and applications are indexed by the identity of
    // their roots, then groups pick up their usage, then configurations pick up their
    // applications. The order is needed because groups and configurations receive the finished
    // objects when they are created.
    void initFromStores(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObjectStore>& store,
                        const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& groupStores,
                        const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& usageStores,
                        const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& applicationStores,
                        const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& configurationStores) {
        if (!root || !store) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        init(root, store);
        // Usage and application stores by the far identity of their roots; a later one wins.
        std::map<Key, KPL::shared_ptr<IOptionalContentGroupUsage>> usages;
        std::map<Key, KPL::shared_ptr<IOptionalContentGroupUsageApplication>> applications;
        for (const auto& s : usageStores) usages[keyOfStoreRoot(s)] = IOptionalContentGroupUsage::create(root, s);
        for (const auto& s : applicationStores) {
            if (!s) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
            applications[keyOfStoreRoot(s)] = applicationOverStore(root, s);
        }
        for (const auto& s : groupStores) {
            const KPL::shared_ptr<IPDFDictionary> d = s ? asDictionaryOrStream(s->getRoot()) : nullptr;
            if (!d) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            KPL::shared_ptr<IOptionalContentGroupUsage> usage;
            // The raw entry is examined, not its resolved value, since the far reference is the
            // key into usages. An absent or directly held entry leaves usage null here, while a
            // reference to a usage store that was not supplied is refused.
            if (const KPL::shared_ptr<IPDFObject> raw = d->get("Usage"); raw && raw->getType() == ePDFFarReference) {
                auto it = usages.find(keyOf(KPL::dynamicCast<IPDFFarReference>(raw)->getFarReference()));
                if (it == usages.end()) modelFail(KPL::KPL_ERR_INVALID_OPTIONAL_CONTENT, __LINE__);
                usage = it->second;
            }
            insertGroup(groupOverStore(root, s, usage));
        }
        const KPL::shared_ptr<IPDFObject> dRaw = getDictionary()->get("D");
        // The default is identified by reference, so a configuration held directly under "D"
        // cannot be matched with a configuration store and is refused.
        if (!dRaw || dRaw->getType() != ePDFFarReference) modelFail(KPL::KPL_ERR_INVALID_OPTIONAL_CONTENT, __LINE__);
        const Key defaultKey = keyOf(KPL::dynamicCast<IPDFFarReference>(dRaw)->getFarReference());
        for (const auto& s : configurationStores) {
            const KPL::shared_ptr<IPDFDictionary> d = s ? asDictionaryOrStream(s->getRoot()) : nullptr;
            if (!d) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            IOptionalContentConfiguration::Applications as;
            // The array itself may be indirect, so it is resolved, but its elements are read raw
            // because their far references are the keys. Elements of another type are skipped; a
            // far reference without a matching application store is an error.
            if (const KPL::shared_ptr<IPDFObject> v = s->resolve(d->get("AS")); v && v->getType() == ePDFArray) {
                auto array = KPL::dynamicCast<IPDFArray>(v);
                for (uint32_t i = 0; i < array->getSize(); ++i) {
                    const KPL::shared_ptr<IPDFObject> e = array->get(i);
                    if (!e || e->getType() != ePDFFarReference) continue;
                    auto it = applications.find(keyOf(KPL::dynamicCast<IPDFFarReference>(e)->getFarReference()));
                    if (it == applications.end()) modelFail(KPL::KPL_ERR_INVALID_OPTIONAL_CONTENT, __LINE__);
                    // Configurations that refer to the same application share one object, so an
                    // edit made through one of them shows in the others.
                    as.push_back(it->second);
                }
            }
            KPL::shared_ptr<IOptionalContentConfiguration> c = IOptionalContentConfiguration::create(root, s, as);
            m_configurations.push_back(c);
            // The default configuration must be among the supplied stores and becomes an entry of
            // the list like the rest, which sets up the identity that pack and clone rely on.
            if (keyOfStoreRoot(s) == defaultKey) m_default = c;
        }
        if (!m_default) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }

private:
    // In insertion order, which fixes the order of "OCGs" when packing and which of several groups
    // with equal numbers counts as the first.
    Groups m_groups;
    // One entry for each group by full identity. Its values are never meant to be null; the
    // lookups throw if one is.
    std::map<Key, KPL::shared_ptr<IOptionalContentGroup>> m_byKey;
    // Content names groups by number and generation; the first group so named
    // answers where the content keeps no identity for the number.
    std::map<PDFReferenceId, KPL::shared_ptr<IOptionalContentGroup>> m_byId;
    // Points at an object that is also in m_configurations.
    KPL::shared_ptr<IOptionalContentConfiguration> m_default;
    Configurations m_configurations;

    // Lets the const queries use the non-const interfaces of groups and configurations. Callers
    // take m_lock first.
    COptionalContent* self() const { return const_cast<COptionalContent*>(this); }

    IOptionalContentGroup& byId(const PDFReferenceId& r) const {
        auto it = m_byId.find(r);
        if (it == m_byId.end()) modelFail(KPL::KPL_ERR_OPTIONAL_CONTENT_GROUP_NOT_FOUND, __LINE__);
        return *it->second;
    }
    IOptionalContentConfiguration& defaultOrFail() {
        if (!m_default) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return *m_default;
    }
    // Differs from defaultOrFail in the error: this one raises the general code with a text, the
    // other KPL_ERR_UNDEFINED.
    IOptionalContentConfiguration& defaultForIgnored() {
        if (!m_default) modelFail(__LINE__, "No default configuration present");
        return *m_default;
    }

    // Crosses from the public interface of a group or configuration to the one that can pack it.
    // The result is a plain pointer that owns nothing, so the object must be kept alive by the
    // lists. An implementation without the private interface throws, as does null.
    template <class T>
    static IOptionalContentPrivate* privateOf(T* object) {
        auto* p = dynamic_cast<IOptionalContentPrivate*>(object);
        if (!p) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return p;
    }

    // Returns null for a group that is not held, so callers can choose between false and an error.
    // A reference that is null or of another class still throws through keyOfReference.
    KPL::shared_ptr<IOptionalContentGroup> findGroup(const KPL::shared_ptr<IOptionalContentGroupReference>& r) {
        auto it = m_byKey.find(keyOfReference(r));
        if (it == m_byKey.end()) return nullptr;
        if (!it->second) modelFail(__LINE__, "Internal Error: Null optional content group found in lookup map");
        return it->second;
    }
    // The single way in for groups, which keeps the list and both indexes in step. The duplicate
    // check runs before anything is changed.
    void insertGroup(const KPL::shared_ptr<IOptionalContentGroup>& group) {
        if (!group) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const KPL::shared_ptr<IOptionalContentGroupReference> r = group->getReference();
        if (findGroup(r)) modelFail(__LINE__, "Attempted to add a group to optional content that is already present");
        m_groups.push_back(group);
        m_byKey[keyOfReference(r)] = group;
        // emplace does nothing when the number is taken, so the first group of a number keeps
        // answering for it. Plain assignment would hand the number to the latest one.
        m_byId.emplace(group->getReferenceId(), group);
    }
    void rebuildIdIndex() {
        m_byId.clear();
        for (const auto& g : m_groups) m_byId.emplace(g->getReferenceId(), g);
    }
    // Removes every match, not just the first, and reports whether there was one so that callers
    // can skip the setter. It runs from the back because an erase shifts the later elements: in A,
    // B, A it erases index 2 and then index 0 without skipping an entry.
    static bool dropReference(OptionalContentGroupReferences& list,
                              const KPL::shared_ptr<IOptionalContentGroupReference>& r) {
        bool dropped = false;
        for (uint32_t i = list.size(); i-- > 0;) {
            if (list[i] && list[i]->equals(r)) {
                list.erase(i);
                dropped = true;
            }
        }
        return dropped;
    }
    // Searches the order tree depth first. Entries for groups are compared and other entries are
    // searched through their children. Callers start at depth 0; level 65 throws, which bounds the
    // recursion for a deeply nested tree.
    static bool orderContainsGroup(const KPL::shared_ptr<IOptionalContentGroupReference>& r,
                                   const OrderEntries& entries, int depth) {
        if (!r) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (depth > 64) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        for (const auto& e : entries) {
            if (!e) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
            if (e->isGroup ? (e->groupReference && e->groupReference->equals(r))
                           : orderContainsGroup(r, e->children, depth + 1))
                return true;
        }
        return false;
    }
    // The key's array of far references to the stores' roots, rewritten
    // only when it differs or a store is new and changed.
    void writeReferenceArray(const KPL::shared_ptr<IPDFObjectStore>& result, std::string_view key,
                             const OptionalContentStoreList& stores) {
        KPL::CKPLVector<KPL::shared_ptr<IPDFObject>, 1> elements;
        bool changed = false;
        for (const auto& s : stores) {
            const KPL::shared_ptr<IPDFFarReference> far = s->getRootReference();
            if (!far) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            elements.push_back(far);
            changed |= dirtyNewRoot(s);
        }
        setArrayEntry(key, elements, result, nullptr, changed);
    }

    // A group is ignored when none of its non-empty intents is active in the configuration. A
    // group without intents is therefore ignored as well. visible() treats ignored groups as
    // shown, while expressions and memberships leave them out of account.
    bool ignored(IOptionalContentGroup& g, IOptionalContentConfiguration& c) {
        for (const KPL::KPLSysString& intent : g.getIntent())
            if (!intent.empty() && c.isIntentActive(intent)) return false;
        return true;
    }

    // Decides in stages: intents, then base state with the ON and OFF lists, then the usage
    // applications for the event. A configuration without intents or an ignored group is visible
    // at once, whatever the lists say.
    bool visible(IOptionalContentGroup& g, uint32_t event, IOptionalContentConfiguration& c) {
        if (configurationHasNoIntents(c) || ignored(g, c)) return true;
        const KPL::shared_ptr<IOptionalContentGroupReference> r = g.getReference();
        const eBaseState b = c.getBaseState();
        bool on;
        // The list that merely repeats the base state is not consulted: with base On just OFF
        // matters, with base Off just ON. With a third base state both count, ON is tried first,
        // and a group in neither list is on.
        if (b != eBaseStateOn && c.isInON(r)) on = true;
        else if (b != eBaseStateOff && c.isInOFF(r)) on = false;
        else on = b != eBaseStateOff;
        const IOptionalContentConfiguration::Applications applications = c.getAS();
        // Event 0 means no event, so the state from the lists stands. With no applications the
        // usage could not change anything either.
        if (event == 0 || applications.empty()) return on;
        // Print and export start from what the view shows.
        if (event != 1) on = visible(g, 1, c);
        const KPL::shared_ptr<IOptionalContentGroupUsage> usage = g.getUsage();
        if (!usage) return on;
        // Applications for other events or without this group are skipped, and an unset usage
        // state leaves the result unchanged. The first Off ends the loop, so Off wins over an On
        // found earlier or one that would follow.
        for (const auto& a : applications) {
            if (uint32_t(a->getEvent()) != event || !a->containsGroup(r)) continue;
            const eUsageState u = usage->getStateForCategories(a->getCategory());
            if (u == eUsageStateUnset) continue;
            on = u == eUsageStateOn;
            if (!on) break;
        }
        return on;
    }
};

// --- Expressions and memberships --------------------------------------------------------

// A group named by reference: 121 when the optional content does not hold it.
bool referenceIgnored(const IOptionalContent& oc, const KPL::shared_ptr<IOptionalContentGroupReference>& r,
                      uint32_t event) {
    // The cast is needed because the overload taking a reference is not const. The null
    // configuration stands for the default one, so memberships and expressions are judged by the
    // default configuration.
    auto& content = const_cast<IOptionalContent&>(oc);
    return content.isGroupIgnored(r, eOptionalContentEvent(event), nullptr);
}

bool referenceVisible(const IOptionalContent& oc, const KPL::shared_ptr<IOptionalContentGroupReference>& r,
                      uint32_t event) {
    auto& content = const_cast<IOptionalContent&>(oc);
    return content.isGroupVisible(r, eOptionalContentEvent(event), nullptr);
}

// Mixes the reference into a running state. A null reference or one that is not hashable throws,
// so an incomplete expression is not hashed as if it were whole.
void hashReference(const KPL::shared_ptr<IOptionalContentGroupReference>& r, uint64_t& state) {
    const auto* h = dynamic_cast<const IHashable*>(r.get());
    if (!h) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    h->hash(state);
}

// One node of an expression tree: either a group, with groupReference set, or an operator with
// operands. The factories fill the public fields before the node is handed out. Evaluation has
// three results, because a group the configuration ignores must neither show nor hide the content.
class CExpression : public IOptionalContentVisibilityExpression, public IHashable {
public:
    mutable std::recursive_mutex lock;
    // Defaults to a group, so createGroup has just the reference to set; the operator factories
    // overwrite it.
    eExpressionType type = eExpressionGroup;
    KPL::shared_ptr<IOptionalContentGroupReference> groupReference;
    KPL::CKPLVector<KPL::shared_ptr<IOptionalContentVisibilityExpression>, 1> operands;

    eExpressionType getType() const override { return type; }
    // A shallow copy: the new node has its own operand list, but the operand nodes in it are
    // shared with the original.
    KPL::shared_ptr<IOptionalContentVisibilityExpression> clone() const override {
        std::lock_guard<std::recursive_mutex> l(lock);
        auto copy = KPL::makeObject<CExpression>();
        copy->type = type;
        copy->groupReference = groupReference;
        copy->operands = operands;
        return copy;
    }
    // Valid for group nodes, just as getOperands is valid for operators. Callers must look at
    // getType first, since the wrong one throws.
    KPL::shared_ptr<IOptionalContentGroupReference> getGroupReference() const override {
        std::lock_guard<std::recursive_mutex> l(lock);
        if (type != eExpressionGroup || !groupReference) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return groupReference;
    }
    KPL::CKPLVector<KPL::shared_ptr<IOptionalContentVisibilityExpression>, 1> getOperands() const override {
        std::lock_guard<std::recursive_mutex> l(lock);
        if (type == eExpressionGroup) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return operands;
    }
    uint64_t getHash() const override {
        uint64_t state = 0;
        hash(state);
        return state;
    }
    void hash(uint64_t& state) const override { hashDepth(state, 0); }
    // Applies the same depth limit as evaluation, so that a tree too deep to evaluate is also
    // refused here and cannot exhaust the stack.
    void hashDepth(uint64_t& state, int depth) const {
        if (depth > kMaxExpressionDepth) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        std::lock_guard<std::recursive_mutex> l(lock);
        KPL::hashData64("VE", 2, &state);
        // Copied into a 32-bit variable so that exactly four bytes are hashed, whatever size the
        // enum has.
        const uint32_t kind = type;
        KPL::hashData64(&kind, 4, &state);
        // The group's reference counts too: expressions over two groups must
        // not hash alike.
        if (type == eExpressionGroup) return hashReference(groupReference, state);
        if (operands.empty()) return;
        // The markers around the operands record where a level begins and ends. Without them
        // Or(And(a), b) and Or(And(a, b)) would feed the same sequence of bytes and hash alike.
        KPL::hashData64("IN", 2, &state);
        for (const auto& o : operands) {
            // Operands must be nodes of this class, because the depth has to be passed on.
            // Evaluation is wider and accepts other implementations.
            const auto* e = dynamic_cast<const CExpression*>(o.get());
            if (!e) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            e->hashDepth(state, depth + 1);
        }
        KPL::hashData64("OU", 2, &state);
    }
    eVisibilityResult evaluate(const IOptionalContent& oc, uint32_t event) const override {
        return evaluateDepth(oc, event, 0);
    }
    eVisibilityResult evaluateDepth(const IOptionalContent& oc, uint32_t event, int depth) const {
        if (depth > kMaxExpressionDepth) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        std::lock_guard<std::recursive_mutex> l(lock);
        switch (type) {
            case eExpressionGroup:
                // Undetermined means that this group has no say. Both lookups go to the optional
                // content, so a group it does not hold raises an error instead of a result.
                if (referenceIgnored(oc, groupReference, event)) return eVisibilityUndetermined;
                return referenceVisible(oc, groupReference, event) ? eVisibilityVisible : eVisibilityHidden;
            case eExpressionNot: {
                if (operands.size() != 1) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                const eVisibilityResult r = operandResult(operands[0], oc, event, depth);
                // Negation swaps visible and hidden but keeps undetermined, as otherwise an
                // ignored group would start to count once it stood under a Not.
                return r == eVisibilityUndetermined ? r : r == eVisibilityHidden ? eVisibilityVisible
                                                                                  : eVisibilityHidden;
            }
            case eExpressionAnd:
            case eExpressionOr: {
                if (operands.empty()) return eVisibilityVisible;
                // One hidden operand settles an And and one visible operand settles an Or. The
                // loop returns at that point, so later operands are not evaluated.
                const eVisibilityResult decisive = type == eExpressionAnd ? eVisibilityHidden : eVisibilityVisible;
                bool allUndetermined = true;
                for (const auto& o : operands) {
                    const eVisibilityResult r = operandResult(o, oc, event, depth);
                    if (r == decisive) return r;
                    if (r != eVisibilityUndetermined) allUndetermined = false;
                }
                // Undetermined operands are left out unless there are no others. And(undetermined,
                // visible) is visible and Or(undetermined, hidden) is hidden, while an operator
                // over undetermined operands alone passes that result up.
                if (allUndetermined) return eVisibilityUndetermined;
                return type == eExpressionAnd ? eVisibilityVisible : eVisibilityHidden;
            }
        }
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kModelPlace, __LINE__,
                                      "Internal Error: Unexpected visibility expression type");
    }
    // Nodes of this class carry the depth on, so the limit covers the whole tree. Another
    // implementation is asked through the interface and starts its own count. A null operand
    // throws.
    static eVisibilityResult operandResult(const KPL::shared_ptr<IOptionalContentVisibilityExpression>& o,
                                           const IOptionalContent& oc, uint32_t event, int depth) {
        if (!o) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (const auto* e = dynamic_cast<const CExpression*>(o.get())) return e->evaluateDepth(oc, event, depth + 1);
        return o->evaluate(oc, event);
    }
};

// A null on either side gives false, so two nulls are not the same group either.
bool sameGroup(const KPL::shared_ptr<IOptionalContentGroupReference>& a,
               const KPL::shared_ptr<IOptionalContentGroupReference>& b) {
    return a && b && a->equals(b);
}

// Says when a piece of content is shown: by an expression if there is one, otherwise by a policy
// over its groups. It also keeps one result for each event, computed in create(), for callers that
// ask without having the optional content at hand.
class COptionalContentDetails : public IOptionalContentDetails, public IHashable {
public:
    // The setters may run beside renderers asking for the visibility.
    mutable std::recursive_mutex lock;
    KPL::shared_ptr<ITulnOrvo> rootObject;
    KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroupReference>, 1> groupReferences;
    eVisibilityPolicy policy = ePolicyAnyOn;
    KPL::shared_ptr<IOptionalContentVisibilityExpression> expression;
    // Held in the order none, View, Export, Print (the order they are hashed in).
    eVisibilityResult cached[4] = {eVisibilityVisible, eVisibilityVisible, eVisibilityVisible, eVisibilityVisible};

    // The results in cached are copied, not computed again, since no optional content is available
    // here. The expression's top node is cloned, but its operands stay shared.
    KPL::shared_ptr<IOptionalContentDetails> clone() const override {
        std::lock_guard<std::recursive_mutex> l(lock);
        auto copy = KPL::makeObject<COptionalContentDetails>();
        copy->rootObject = rootObject;
        copy->groupReferences = groupReferences;
        copy->policy = policy;
        copy->expression = expression ? expression->clone() : nullptr;
        for (int i = 0; i < 4; ++i) copy->cached[i] = cached[i];
        return copy;
    }
    // A group already named is skipped, because a second entry would count twice in evaluate. The
    // stored results are not recomputed here, so isVisible reflects the change when it is given
    // the optional content.
    void addGroupReference(const KPL::shared_ptr<IOptionalContentGroupReference>& reference) override {
        if (!reference) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        std::lock_guard<std::recursive_mutex> l(lock);
        for (const auto& r : groupReferences)
            if (sameGroup(r, reference)) return;
        groupReferences.push_back(reference);
    }
    // Runs from the back so that erasing does not skip an entry, and removes repeated references
    // too, which create() can have taken over unfiltered. Removing a group that is not named is an
    // error.
    void removeGroupReference(const KPL::shared_ptr<IOptionalContentGroupReference>& reference) override {
        if (!reference) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        std::lock_guard<std::recursive_mutex> l(lock);
        bool removed = false;
        for (uint32_t i = groupReferences.size(); i-- > 0;) {
            if (sameGroup(groupReferences[i], reference)) {
                groupReferences.erase(i);
                removed = true;
            }
        }
        if (!removed) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
    KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroupReference>, 1> getGroupReferences() const override {
        std::lock_guard<std::recursive_mutex> l(lock);
        return groupReferences;
    }
    // Values above ePolicyAllOff are refused here, so that evaluate does not run into its default
    // branch later, during rendering.
    void setPolicy(eVisibilityPolicy p) override {
        if (p > ePolicyAllOff) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        std::lock_guard<std::recursive_mutex> l(lock);
        policy = p;
    }
    eVisibilityPolicy getPolicy() const override {
        std::lock_guard<std::recursive_mutex> l(lock);
        return policy;
    }
    void setExpression(const KPL::shared_ptr<IOptionalContentVisibilityExpression>& e) override {
        std::lock_guard<std::recursive_mutex> l(lock);
        expression = e;
    }
    KPL::shared_ptr<IOptionalContentVisibilityExpression> getExpression() const override {
        std::lock_guard<std::recursive_mutex> l(lock);
        return expression;
    }
    uint64_t getHash() const override {
        uint64_t state = 0;
        hash(state);
        return state;
    }
    // Covers the references in their order, the policy, the expression and the stored results. Two
    // memberships over the same groups therefore hash differently when their stored visibility
    // differs or when their groups are listed in another order.
    void hash(uint64_t& state) const override {
        std::lock_guard<std::recursive_mutex> l(lock);
        KPL::hashData64("GroupDetails", 12, &state);
        for (const auto& r : groupReferences) hashReference(r, state);
        const uint32_t p = policy;
        KPL::hashData64(&p, 4, &state);
        if (expression) {
            const auto* e = dynamic_cast<const IHashable*>(expression.get());
            if (!e) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            e->hash(state);
        }
        for (eVisibilityResult r : cached) {
            const uint32_t v = r;
            KPL::hashData64(&v, 4, &state);
        }
    }

    eVisibilityResult evaluate(const IOptionalContent& oc, uint32_t event) const override {
        std::lock_guard<std::recursive_mutex> l(lock);
        if (groupReferences.empty() && !expression) return eVisibilityVisible;
        // An expression takes precedence over the groups and the policy. The depth of -1 makes its
        // top node level 0, the same as a direct call to evaluate. The result can be undetermined,
        // which isVisible treats as shown.
        if (expression) return CExpression::operandResult(expression, oc, event, -1);
        size_t considered = 0, shown = 0;
        for (const auto& r : groupReferences) {
            // Ignored groups are left out of both counts, so they influence neither the "all" nor
            // the "any" policies.
            if (referenceIgnored(oc, r, event)) continue;
            ++considered;
            if (referenceVisible(oc, r, event)) ++shown;
        }
        // With every group ignored nothing remains to hide the content. Without this check AllOn
        // would compare 0 with 0 and show it, but AnyOn would hide it.
        if (considered == 0) return eVisibilityVisible;
        bool visible = false;
        // Take three groups, one ignored, one shown and one hidden: considered is 2 and shown is
        // 1. AllOn then gives hidden, AnyOn visible, AnyOff visible since 1 < 2, and AllOff
        // hidden.
        switch (policy) {
            case ePolicyAllOn: visible = shown == considered; break;
            case ePolicyAnyOn: visible = shown > 0; break;
            case ePolicyAnyOff: visible = shown < considered; break;
            case ePolicyAllOff: visible = shown == 0; break;
            default: modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        }
        return visible ? eVisibilityVisible : eVisibilityHidden;
    }
    // With optional content the answer is computed afresh; without it, the stored result is used.
    // The range check guards that second path, where the event becomes an array index.
    bool isVisible(uint32_t event, const IOptionalContent* oc) const override {
        if (oc) return evaluate(*oc, event) != eVisibilityHidden;
        if (event > 3) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        std::lock_guard<std::recursive_mutex> l(lock);
        return cached[slotOf(event)] != eVisibilityHidden;
    }
    // Takes no lock around its writes, as create() calls it before the membership is handed out.
    // Without optional content all four results are visible. A group that the given optional
    // content lacks makes evaluate throw, and with it the creation.
    void updateCache(const IOptionalContent* oc) {
        for (uint32_t event = 0; event < 4; ++event)
            cached[slotOf(event)] = oc ? evaluate(*oc, event) : eVisibilityVisible;
    }
    // Swaps the last two events: event 2 goes to slot 3 and event 3 to slot 2. Reads and writes
    // must both pass through here, or print and export would trade results. The event must be
    // below 4.
    static uint32_t slotOf(uint32_t event) {
        static constexpr uint32_t kSlots[4] = {0, 1, 3, 2};
        return kSlots[event];
    }
};

using Resolver = KPL::shared_ptr<IPDFObject> (*)(void*, const KPL::shared_ptr<IPDFObject>&);

// A group number of the file, as the optional content's group of that number;
// without one the membership cannot name it (121, as for any group it lacks).
KPL::shared_ptr<IOptionalContentGroupReference> groupOfNumber(const IOptionalContent* oc, const PDFReferenceId& r) {
    // Prefers the reference of the held group, which carries its store identity. A reference built
    // from the number alone would not match that group's key when it comes from a store with
    // non-zero words.
    if (KPL::shared_ptr<IOptionalContentGroupReference> found = groupReferenceOfNumber(oc, r)) return found;
    if (oc) modelFail(KPL::KPL_ERR_OPTIONAL_CONTENT_GROUP_NOT_FOUND, __LINE__);
    // Without optional content nothing is evaluated: the number stands for itself.
    return CPdfObjectReference<IOptionalContentGroupReference>::create(
        PDFFarReferenceId{0, 0, r.objectNumber, r.generation});
}

// Turns a PDF array into an expression tree. For example, [/Or 12 0 R [/Not 13 0 R]] becomes an Or
// over group 12 and a Not over group 13. The raw object is passed down along with the resolver
// because a group is recognized by its reference.
KPL::shared_ptr<IOptionalContentVisibilityExpression> parseExpression(const KPL::shared_ptr<IPDFObject>& raw,
                                                                      Resolver resolve, void* context,
                                                                      const IOptionalContent* oc, int depth) {
    // Also ends the recursion for an array that contains a reference to itself, which would
    // otherwise be followed without end.
    if (depth > kMaxExpressionDepth) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    PDFReferenceId r;
    const KPL::shared_ptr<IPDFObject> value = resolve(context, raw);
    // Both tests are needed: a reference may also lead to a nested array, and a dictionary written
    // in place has no number by which to find its group. The latter falls through to the array
    // check and is refused.
    if (referenceOf(raw, r) && isDictionary(value))
        return IOptionalContentVisibilityExpression::createGroup(groupOfNumber(oc, r));
    if (!value || value->getType() != ePDFArray) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    auto array = KPL::dynamicCast<IPDFArray>(value);
    if (array->getSize() == 0) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const std::string op = nameOf(resolve(context, array->get(0)));
    // eExpressionGroup serves as the mark for an unknown operator, since a group cannot be written
    // as an operator name. The names are matched with exact case.
    const eExpressionType type = op == "Not" ? eExpressionNot : op == "And" ? eExpressionAnd
                                                           : op == "Or"    ? eExpressionOr
                                                                           : eExpressionGroup;
    if (type == eExpressionGroup) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::CKPLVector<KPL::shared_ptr<IOptionalContentVisibilityExpression>, 1> operands;
    // Starts at 1 because element 0 is the operator. An And or Or without operands passes and
    // evaluates to visible; a Not must have exactly one.
    for (uint32_t i = 1; i < array->getSize(); ++i)
        operands.push_back(parseExpression(array->get(i), resolve, context, oc, depth + 1));
    if (type == eExpressionNot && operands.size() != 1) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return IOptionalContentVisibilityExpression::create(type, operands);
}

}  // namespace

KPL::shared_ptr<IOptionalContent> IOptionalContent::create(
    const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObjectStore>& optionalContentStore,
    const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& groupStores,
    const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& usageStores,
    const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& usageApplicationStores,
    const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& configurationStores) {
    auto oc = KPL::makeObject<COptionalContent>();
    oc->initFromStores(root, optionalContentStore, groupStores, usageStores, usageApplicationStores,
                       configurationStores);
    return oc;
}

KPL::shared_ptr<IOptionalContentVisibilityExpression> IOptionalContentVisibilityExpression::createGroup(
    const KPL::shared_ptr<IOptionalContentGroupReference>& group) {
    if (!group) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto e = KPL::makeObject<CExpression>();
    e->groupReference = group;
    return e;
}

// The checked way to build an operator node: it refuses the group type, which needs createGroup, a
// Not with any count but one, and null operands.
KPL::shared_ptr<IOptionalContentVisibilityExpression> IOptionalContentVisibilityExpression::create(
    eExpressionType type, const KPL::CKPLVector<KPL::shared_ptr<IOptionalContentVisibilityExpression>, 1>& operands) {
    if (type == eExpressionGroup || type > eExpressionOr) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (type == eExpressionNot && operands.size() != 1) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto e = KPL::makeObject<CExpression>();
    e->type = type;
    for (const auto& o : operands) {
        if (!o) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        e->operands.push_back(o);
    }
    return e;
}

namespace {

// Copies the operands without the checks of create(). A null operand is therefore reported later,
// when the expression is hashed or when evaluation reaches it.
KPL::shared_ptr<IOptionalContentVisibilityExpression> operatorOver(
    eExpressionType type, const KPL::CKPLVector<KPL::shared_ptr<IOptionalContentVisibilityExpression>, 1>& operands) {
    auto e = KPL::makeObject<CExpression>();
    e->type = type;
    for (const auto& o : operands) e->operands.push_back(o);
    return e;
}

}  // namespace

// Wrapping the one operand in a list meets the rule that a Not has exactly one.
KPL::shared_ptr<IOptionalContentVisibilityExpression> IOptionalContentVisibilityExpression::createNot(
    const KPL::shared_ptr<IOptionalContentVisibilityExpression>& operand) {
    KPL::CKPLVector<KPL::shared_ptr<IOptionalContentVisibilityExpression>, 1> operands;
    operands.push_back(operand);
    return operatorOver(eExpressionNot, operands);
}

KPL::shared_ptr<IOptionalContentVisibilityExpression> IOptionalContentVisibilityExpression::createAnd(
    const KPL::CKPLVector<KPL::shared_ptr<IOptionalContentVisibilityExpression>, 1>& operands) {
    return operatorOver(eExpressionAnd, operands);
}

KPL::shared_ptr<IOptionalContentVisibilityExpression> IOptionalContentVisibilityExpression::createOr(
    const KPL::CKPLVector<KPL::shared_ptr<IOptionalContentVisibilityExpression>, 1>& operands) {
    return operatorOver(eExpressionOr, operands);
}

KPL::shared_ptr<IOptionalContentDetails> IOptionalContentDetails::create(
    const KPL::shared_ptr<ITulnOrvo>& root,
    const KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroupReference>, 1>& references, eVisibilityPolicy policy,
    const KPL::shared_ptr<IOptionalContentVisibilityExpression>& expression, const IOptionalContent* optionalContent) {
    if (!root) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto m = KPL::makeObject<COptionalContentDetails>();
    m->rootObject = root;
    m->groupReferences = references;
    m->policy = policy;
    m->expression = expression;
    // Must come last, since it evaluates the membership through the fields set above.
    m->updateCache(optionalContent);
    return m;
}

// With a single group, AnyOn follows the state of that group. A null reference gives a membership
// without groups, which evaluates to visible.
KPL::shared_ptr<IOptionalContentDetails> IOptionalContentDetails::createForGroup(
    const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IOptionalContentGroupReference>& reference,
    const IOptionalContent* optionalContent) {
    KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroupReference>, 1> references;
    if (reference) references.push_back(reference);
    return create(root, references, ePolicyAnyOn, nullptr, optionalContent);
}

// Accepts the two kinds of dictionary content can point at: a group itself ("OCG") or a membership
// over groups ("OCMD"). Other types are refused. The entry must be passed unresolved, because a
// group's dictionary does not hold its own number.
KPL::shared_ptr<IOptionalContentDetails> IOptionalContentDetails::fromPDFWith(
    const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObject>& entry, Resolver resolve, void* context,
    const IOptionalContent* optionalContent) {
    if (!root || !entry || !resolve) modelFail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::shared_ptr<IPDFObject> value = resolve(context, entry);
    if (!isDictionary(value)) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    auto d = KPL::dynamicCast<IPDFDictionary>(value);
    const std::string type = nameOf(resolve(context, d->get("Type")));
    KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroupReference>, 1> groups;
    PDFReferenceId r;
    if (type == "OCG") {
        // A group dictionary written in place cannot be matched with a held group, so a reference
        // is required.
        if (!referenceOf(entry, r)) modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        groups.push_back(groupOfNumber(optionalContent, r));
        return create(root, groups, ePolicyAnyOn, nullptr, optionalContent);
    }
    if (type != "OCMD") modelFail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFObject> rawGroups = d->get("OCGs");
    // "OCGs" may be one group or an array of them, and either can be behind a reference. What the
    // reference resolves to decides: a dictionary is the group itself, an array is walked. Array
    // elements that are not references, such as null, are skipped.
    if (referenceOf(rawGroups, r) && isDictionary(resolve(context, rawGroups))) {
        groups.push_back(groupOfNumber(optionalContent, r));
    } else if (const KPL::shared_ptr<IPDFObject> list = resolve(context, rawGroups);
               list && list->getType() == ePDFArray) {
        auto array = KPL::dynamicCast<IPDFArray>(list);
        for (uint32_t i = 0; i < array->getSize(); ++i)
            if (referenceOf(array->get(i), r)) groups.push_back(groupOfNumber(optionalContent, r));
    }
    const std::string p = nameOf(resolve(context, d->get("P")));
    // A missing or unknown name falls back to AnyOn.
    const eVisibilityPolicy policy = p == "AllOn" ? ePolicyAllOn : p == "AnyOff" ? ePolicyAnyOff
                                                             : p == "AllOff" ? ePolicyAllOff
                                                                             : ePolicyAnyOn;
    KPL::shared_ptr<IOptionalContentVisibilityExpression> expression;
    // The groups above are read even if an expression follows and will take precedence, so a
    // number in "OCGs" that the optional content lacks is an error in that case too.
    if (const KPL::shared_ptr<IPDFObject> ve = d->get("VE"))
        expression = parseExpression(ve, resolve, context, optionalContent, 0);
    return create(root, groups, policy, expression, optionalContent);
}

// Finds the reference for a number as it stands in a file. Null means that there is no optional
// content or no such group; groupOfNumber turns the second case into an error.
KPL::shared_ptr<IOptionalContentGroupReference> groupReferenceOfNumber(const IOptionalContent* optionalContent,
                                                                       const PDFReferenceId& number) {
    if (!optionalContent) return nullptr;
    if (dynamic_cast<const COptionalContent*>(optionalContent)) {
        auto& oc = const_cast<IOptionalContent&>(*optionalContent);
        // getGroups returns a copy of the list, so the loop runs without holding the lock. It
        // takes the first match in list order, the same group that m_byId would give.
        for (const auto& g : oc.getGroups())
            if (g && g->getReferenceId() == number) return g->getReference();
        return nullptr;
    }
    // Optional content of another kind answers by number: the reference
    // carries the number alone.
    if (!optionalContent->hasGroup(number)) return nullptr;
    return CPdfObjectReference<IOptionalContentGroupReference>::create(
        PDFFarReferenceId{0, 0, number.objectNumber, number.generation});
}

KPL::shared_ptr<IOptionalContentGroupReference> makeGroupReference(const PDFFarReferenceId& identity) {
    return CPdfObjectReference<IOptionalContentGroupReference>::create(identity);
}

// Crosses from the interface to the store-backed base class. Null comes back for a null pointer
// and for an implementation without that base, so callers must check.
KPL::shared_ptr<ITulnOrvo> optionalContentRoot(const IOptionalContent* optionalContent) {
    const auto* own = dynamic_cast<const CObjectStoreDictImplementation*>(optionalContent);
    return own ? own->getRootObject() : nullptr;
}

// The reverse of makeGroupReference. For null or a reference of another class it returns false and
// leaves identity unchanged, where keyOfReference would throw.
bool groupReferenceIdentity(const KPL::shared_ptr<IOptionalContentGroupReference>& reference,
                            PDFFarReferenceId& identity) {
    const auto* internal = dynamic_cast<const CPdfObjectReference<IOptionalContentGroupReference>*>(reference.get());
    if (!internal) return false;
    identity = internal->getId();
    return true;
}

}  // namespace TulnOrvo
