// Optional content: groups, configurations (BaseState, ON, OFF, Intent, AS)
// and usage, read once from the object stores the document unpacker fills;
// group visibility for an event; visibility expressions and memberships.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>
#include <string>

#include "kplerror.h"
#include "optionalcontent.h"
#include "pdfcontentdetails.h"
#include "pdfobjects.h"
#include "pdfobjectstore.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pdfobjects-optionalcontent";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// A visibility expression nested deeper than this is refused: files make them.
constexpr int kMaxExpressionDepth = 64;

enum class State { Unset, On, Off };

bool isDictionary(const KPL::shared_ptr<IPDFObject>& o) {
    return o && (o->getType() == ePDFDictionary || o->getType() == ePDFStream);
}

std::string nameOf(const KPL::shared_ptr<IPDFObject>& o) {
    KPL::KPLSysString s;
    if (o && o->getType() == ePDFName && o->getString(s)) return std::string(s.data(), s.size());
    return {};
}

bool referenceOf(const KPL::shared_ptr<IPDFObject>& o, PDFReferenceId& out) {
    if (!o) return false;
    if (o->getType() == ePDFReference) {
        out = KPL::dynamicCast<IPDFReference>(o)->getReference();
        return true;
    }
    if (o->getType() == ePDFFarReference) {
        const PDFFarReferenceId& far = KPL::dynamicCast<IPDFFarReference>(o)->getFarReference();
        out = PDFReferenceId{far.objectNumber, far.generation};
        return true;
    }
    return false;
}

// Names of a name or an array of names (other elements skipped); `fallback` when absent.
std::vector<std::string> names(const IPDFObjectStore& store, const KPL::shared_ptr<IPDFObject>& raw,
                               const char* fallback) {
    std::vector<std::string> out;
    const KPL::shared_ptr<IPDFObject> v = store.resolve(raw);
    if (v && v->getType() == ePDFName) {
        out.push_back(nameOf(v));
    } else if (v && v->getType() == ePDFArray) {
        auto array = KPL::dynamicCast<IPDFArray>(v);
        for (uint32_t i = 0; i < array->getSize(); ++i) {
            const std::string n = nameOf(store.resolve(array->get(i)));
            if (!n.empty()) out.push_back(n);
        }
    } else if (fallback) {
        out.push_back(fallback);
    }
    return out;
}

std::vector<PDFReferenceId> references(const IPDFObjectStore& store, const KPL::shared_ptr<IPDFObject>& raw) {
    std::vector<PDFReferenceId> out;
    const KPL::shared_ptr<IPDFObject> v = store.resolve(raw);
    if (!v || v->getType() != ePDFArray) return out;
    auto array = KPL::dynamicCast<IPDFArray>(v);
    for (uint32_t i = 0; i < array->getSize(); ++i) {
        PDFReferenceId r;
        if (referenceOf(array->get(i), r)) out.push_back(r);
    }
    return out;
}

KPL::shared_ptr<IPDFDictionary> dictionaryAt(const IPDFObjectStore& store, const KPL::shared_ptr<IPDFDictionary>& d,
                                             const char* key) {
    const KPL::shared_ptr<IPDFObject> v = store.resolve(d->get(key));
    return isDictionary(v) ? KPL::dynamicCast<IPDFDictionary>(v) : nullptr;
}

State stateAt(const IPDFObjectStore& store, const KPL::shared_ptr<IPDFDictionary>& d, const char* key) {
    if (!d) return State::Unset;
    const std::string n = nameOf(store.resolve(d->get(key)));
    return n == "ON" ? State::On : n == "OFF" ? State::Off : State::Unset;
}

struct Usage {
    State view = State::Unset, print = State::Unset, exportState = State::Unset;
    bool languagePreferred = false;

    // The first OFF wins; an ON makes the result ON.
    State forCategories(const std::vector<std::string>& categories) const {
        State result = State::Unset;
        for (const std::string& c : categories) {
            State s = State::Unset;
            if (c == "View") s = view;
            else if (c == "Print") s = print;
            else if (c == "Export") s = exportState;
            else if (c == "Zoom" || c == "User") s = State::On;
            else if (c == "Language") s = languagePreferred ? State::On : State::Off;
            if (s == State::Off) return State::Off;
            if (s == State::On) result = State::On;
        }
        return result;
    }
};

struct Group {
    PDFReferenceId reference;
    std::vector<std::string> intents;
    bool hasUsage = false;
    Usage usage;
};

struct Application {
    uint32_t event = 0;
    std::set<PDFReferenceId> groups;
    std::vector<std::string> categories;
};

struct Configuration {
    PDFReferenceId reference;
    std::string baseState = "ON";
    // Sets: every group's visibility looks itself up in them, for every bracket drawn.
    std::set<PDFReferenceId> on, off;
    std::vector<std::string> intents;
    std::vector<Application> applications;

    bool isInON(const PDFReferenceId& r) const { return on.count(r) != 0; }
    bool isInOFF(const PDFReferenceId& r) const { return off.count(r) != 0; }
    bool isIntentActive(const std::string& intent) const {
        for (const std::string& i : intents)
            if (i == intent || i == "All") return true;
        return false;
    }
};

uint32_t eventOf(const std::string& name) {
    return name == "View" ? 1 : name == "Print" ? 2 : name == "Export" ? 3 : 0;
}

Usage readUsage(const IPDFObjectStore& store, const KPL::shared_ptr<IPDFDictionary>& u) {
    Usage usage;
    usage.view = stateAt(store, dictionaryAt(store, u, "View"), "ViewState");
    usage.print = stateAt(store, dictionaryAt(store, u, "Print"), "PrintState");
    usage.exportState = stateAt(store, dictionaryAt(store, u, "Export"), "ExportState");
    usage.languagePreferred = stateAt(store, dictionaryAt(store, u, "Language"), "Preferred") == State::On;
    return usage;
}

class COptionalContentImpl : public IOptionalContent {
public:
    std::vector<Group> groups;
    std::map<PDFReferenceId, size_t> groupIndex;
    std::vector<Configuration> configurations;
    size_t defaultConfiguration = 0;

    const Group& group(const PDFReferenceId& r) const {
        auto it = groupIndex.find(r);
        if (it == groupIndex.end()) fail(KPL::KPL_ERR_OPTIONAL_CONTENT_GROUP_NOT_FOUND, __LINE__);
        return groups[it->second];
    }

    bool ignored(const Group& g, const Configuration& c) const {
        for (const std::string& intent : g.intents)
            if (c.isIntentActive(intent)) return false;
        return true;
    }

    bool visible(const Group& g, uint32_t event, const Configuration& c) const {
        if (c.intents.empty() || ignored(g, c)) return true;
        const PDFReferenceId& r = g.reference;
        State s;
        const std::string& b = c.baseState;
        if ((b == "OFF" || b == "Unchanged") && c.isInON(r)) s = State::On;
        else if ((b == "ON" || b == "Unchanged") && c.isInOFF(r)) s = State::Off;
        else s = b == "OFF" ? State::Off : State::On;
        if (event == 0 || c.applications.empty()) return s == State::On;
        // Print and export start from what the view shows.
        if (event != 1) s = visible(g, 1, c) ? State::On : State::Off;
        for (const Application& a : c.applications) {
            if (a.event != event || !a.groups.count(r)) continue;
            if (!g.hasUsage) continue;
            const State u = g.usage.forCategories(a.categories);
            if (u == State::Unset) continue;
            s = u;
            if (u == State::Off) break;
        }
        return s == State::On;
    }

    bool isGroupVisible(const PDFReferenceId& r, uint32_t event) const override {
        return visible(group(r), event, configurations[defaultConfiguration]);
    }
    bool isGroupIgnored(const PDFReferenceId& r, uint32_t) const override {
        return ignored(group(r), configurations[defaultConfiguration]);
    }
    bool hasGroup(const PDFReferenceId& r) const override { return groupIndex.count(r) != 0; }
    KPL::CKPLVector<PDFReferenceId> getGroups() const override {
        KPL::CKPLVector<PDFReferenceId> out;
        for (const Group& g : groups) out.push_back(g.reference);
        return out;
    }
};

KPL::shared_ptr<IPDFDictionary> rootDictionary(const KPL::shared_ptr<IPDFObjectStore>& store) {
    if (!store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFObject> root = store->getRoot();
    if (!isDictionary(root)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return KPL::dynamicCast<IPDFDictionary>(root);
}

PDFReferenceId rootIdentity(const KPL::shared_ptr<IPDFObjectStore>& store) {
    const KPL::shared_ptr<IPDFFarReference> far = store->getRootReference();
    if (!far) return PDFReferenceId{};
    return PDFReferenceId{far->getFarReference().objectNumber, far->getFarReference().generation};
}

using FarKey = std::tuple<uint64_t, uint64_t, int32_t, int32_t>;

FarKey farKey(const KPL::shared_ptr<IPDFObject>& object) {
    const PDFFarReferenceId& f = KPL::dynamicCast<IPDFFarReference>(object)->getFarReference();
    return FarKey{f.storeWord1, f.storeWord2, f.objectNumber, f.generation};
}

FarKey farKey(const KPL::shared_ptr<IPDFObjectStore>& store) {
    if (!store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFFarReference> root = store->getRootReference();
    if (!root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return farKey(root);
}

// --- Expressions and memberships --------------------------------------------------------

class CExpression : public IOptionalContentVisibilityExpression {
public:
    eExpressionType type = eExpressionGroup;
    PDFReferenceId group;
    std::vector<KPL::shared_ptr<IOptionalContentVisibilityExpression>> operands;

    eExpressionType getType() const override { return type; }
    eVisibilityResult evaluate(const IOptionalContent& oc, uint32_t event) const override {
        switch (type) {
            case eExpressionGroup:
                if (oc.isGroupIgnored(group, event)) return eVisibilityUndetermined;
                return oc.isGroupVisible(group, event) ? eVisibilityVisible : eVisibilityHidden;
            case eExpressionNot: {
                if (operands.size() != 1) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                const eVisibilityResult r = operands[0]->evaluate(oc, event);
                return r == eVisibilityUndetermined ? r : r == eVisibilityHidden ? eVisibilityVisible
                                                                                  : eVisibilityHidden;
            }
            case eExpressionAnd:
            case eExpressionOr: {
                if (operands.empty()) return eVisibilityVisible;
                const eVisibilityResult decisive = type == eExpressionAnd ? eVisibilityHidden : eVisibilityVisible;
                bool allUndetermined = true;
                for (const auto& o : operands) {
                    const eVisibilityResult r = o->evaluate(oc, event);
                    if (r == decisive) return r;
                    if (r != eVisibilityUndetermined) allUndetermined = false;
                }
                if (allUndetermined) return eVisibilityUndetermined;
                return type == eExpressionAnd ? eVisibilityVisible : eVisibilityHidden;
            }
        }
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__,
                                      "Internal Error: Unexpected visibility expression type");
    }
};

class CMembership : public COptionalContentMembership {
public:
    std::vector<PDFReferenceId> groups;
    eVisibilityPolicy policy = ePolicyAnyOn;
    KPL::shared_ptr<IOptionalContentVisibilityExpression> expression;
    eVisibilityResult cached[4] = {eVisibilityVisible, eVisibilityVisible, eVisibilityVisible, eVisibilityVisible};

    eVisibilityResult evaluate(const IOptionalContent& oc, uint32_t event) const override {
        if (expression) return expression->evaluate(oc, event);
        if (groups.empty()) return eVisibilityVisible;
        size_t considered = 0, shown = 0;
        for (const PDFReferenceId& g : groups) {
            if (oc.isGroupIgnored(g, event)) continue;
            ++considered;
            if (oc.isGroupVisible(g, event)) ++shown;
        }
        if (considered == 0) return eVisibilityVisible;
        bool visible = false;
        switch (policy) {
            case ePolicyAllOn: visible = shown == considered; break;
            case ePolicyAnyOn: visible = shown > 0; break;
            case ePolicyAnyOff: visible = shown < considered; break;
            case ePolicyAllOff: visible = shown == 0; break;
            default: fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        }
        return visible ? eVisibilityVisible : eVisibilityHidden;
    }
    bool isVisible(uint32_t event, const IOptionalContent* oc) const override {
        if (oc) return evaluate(*oc, event) != eVisibilityHidden;
        if (event > 3) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        return cached[event] != eVisibilityHidden;
    }
    KPL::CKPLVector<PDFReferenceId> getGroupReferences() const override {
        KPL::CKPLVector<PDFReferenceId> out;
        for (const PDFReferenceId& g : groups) out.push_back(g);
        return out;
    }
    eVisibilityPolicy getPolicy() const override { return policy; }
};

using Resolver = KPL::shared_ptr<IPDFObject> (*)(void*, const KPL::shared_ptr<IPDFObject>&);

KPL::shared_ptr<IOptionalContentVisibilityExpression> parseExpression(const KPL::shared_ptr<IPDFObject>& raw,
                                                                      Resolver resolve, void* context, int depth) {
    if (depth > kMaxExpressionDepth) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    PDFReferenceId r;
    const KPL::shared_ptr<IPDFObject> value = resolve(context, raw);
    if (referenceOf(raw, r) && isDictionary(value)) return IOptionalContentVisibilityExpression::createGroup(r);
    if (!value || value->getType() != ePDFArray) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    auto array = KPL::dynamicCast<IPDFArray>(value);
    if (array->getSize() == 0) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const std::string op = nameOf(resolve(context, array->get(0)));
    const eExpressionType type = op == "Not" ? eExpressionNot : op == "And" ? eExpressionAnd
                                                           : op == "Or"    ? eExpressionOr
                                                                           : eExpressionGroup;
    if (type == eExpressionGroup) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::CKPLVector<KPL::shared_ptr<IOptionalContentVisibilityExpression>, 1> operands;
    for (uint32_t i = 1; i < array->getSize(); ++i)
        operands.push_back(parseExpression(array->get(i), resolve, context, depth + 1));
    if (type == eExpressionNot && operands.size() != 1) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return IOptionalContentVisibilityExpression::create(type, operands);
}

}  // namespace

KPL::shared_ptr<IOptionalContent> IOptionalContent::create(
    KPL::IKPLClassFactory*, const KPL::shared_ptr<IPDFObjectStore>& optionalContentStore,
    const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& groupStores,
    const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& usageStores,
    const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& usageApplicationStores,
    const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& configurationStores) {
    if (!optionalContentStore) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    auto oc = KPL::makeObject<COptionalContentImpl>();
    // Usage and application stores by the far identity of their roots; a later one wins.
    std::map<FarKey, KPL::shared_ptr<IPDFObjectStore>> usages, applications;
    for (const auto& store : usageStores) usages[farKey(store)] = store;
    for (const auto& store : usageApplicationStores) applications[farKey(store)] = store;
    for (const KPL::shared_ptr<IPDFObjectStore>& store : groupStores) {
        const KPL::shared_ptr<IPDFDictionary> d = rootDictionary(store);
        Group g;
        g.reference = rootIdentity(store);
        g.intents = names(*store, d->get("Intent"), "View");
        if (const KPL::shared_ptr<IPDFObject> raw = d->get("Usage"); raw && raw->getType() == ePDFFarReference) {
            auto it = usages.find(farKey(raw));
            if (it == usages.end()) fail(KPL::KPL_ERR_INVALID_OPTIONAL_CONTENT, __LINE__);
            g.hasUsage = true;
            g.usage = readUsage(*it->second, rootDictionary(it->second));
        }
        if (oc->groupIndex.count(g.reference))
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__,
                                          "Attempted to add a group to optional content that is already present");
        oc->groupIndex[g.reference] = oc->groups.size();
        oc->groups.push_back(std::move(g));
    }
    const KPL::shared_ptr<IPDFObject> d = rootDictionary(optionalContentStore)->get("D");
    if (!d || d->getType() != ePDFFarReference) fail(KPL::KPL_ERR_INVALID_OPTIONAL_CONTENT, __LINE__);
    const FarKey defaultKey = farKey(d);
    bool haveDefault = false;
    for (const KPL::shared_ptr<IPDFObjectStore>& store : configurationStores) {
        const KPL::shared_ptr<IPDFDictionary> dictionary = rootDictionary(store);
        const KPL::shared_ptr<IPDFDictionary>& d = dictionary;
        Configuration c;
        c.reference = rootIdentity(store);
        const std::string base = nameOf(store->resolve(d->get("BaseState")));
        if (base == "OFF" || base == "Unchanged") c.baseState = base;
        for (const PDFReferenceId& r : references(*store, d->get("ON"))) c.on.insert(r);
        for (const PDFReferenceId& r : references(*store, d->get("OFF"))) c.off.insert(r);
        c.intents = names(*store, d->get("Intent"), "View");
        const KPL::shared_ptr<IPDFObject> as = store->resolve(d->get("AS"));
        if (as && as->getType() == ePDFArray) {
            auto array = KPL::dynamicCast<IPDFArray>(as);
            for (uint32_t i = 0; i < array->getSize(); ++i) {
                const KPL::shared_ptr<IPDFObject> raw = array->get(i);
                if (!raw || raw->getType() != ePDFFarReference) continue;
                auto it = applications.find(farKey(raw));
                if (it == applications.end()) fail(KPL::KPL_ERR_INVALID_OPTIONAL_CONTENT, __LINE__);
                const IPDFObjectStore& as = *it->second;
                const KPL::shared_ptr<IPDFDictionary> ad = rootDictionary(it->second);
                Application a;
                a.event = eventOf(nameOf(as.resolve(ad->get("Event"))));
                for (const PDFReferenceId& r : references(as, ad->get("OCGs"))) a.groups.insert(r);
                a.categories = names(as, ad->get("Category"), nullptr);
                c.applications.push_back(std::move(a));
            }
        }
        if (farKey(store) == defaultKey) {
            oc->defaultConfiguration = oc->configurations.size();
            haveDefault = true;
        }
        oc->configurations.push_back(std::move(c));
    }
    if (!haveDefault) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return oc;
}

KPL::shared_ptr<IOptionalContentVisibilityExpression> IOptionalContentVisibilityExpression::createGroup(
    const PDFReferenceId& group) {
    if (group.objectNumber < 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto e = KPL::makeObject<CExpression>();
    e->group = group;
    return e;
}

KPL::shared_ptr<IOptionalContentVisibilityExpression> IOptionalContentVisibilityExpression::create(
    eExpressionType type, const KPL::CKPLVector<KPL::shared_ptr<IOptionalContentVisibilityExpression>, 1>& operands) {
    if (type == eExpressionGroup || type > eExpressionOr) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (type == eExpressionNot && operands.size() != 1) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto e = KPL::makeObject<CExpression>();
    e->type = type;
    for (const auto& o : operands) {
        if (!o) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        e->operands.push_back(o);
    }
    return e;
}

KPL::shared_ptr<COptionalContentMembership> COptionalContentMembership::create(
    const KPL::CKPLVector<PDFReferenceId>& groups, eVisibilityPolicy policy,
    const KPL::shared_ptr<IOptionalContentVisibilityExpression>& expression, const IOptionalContent* optionalContent) {
    if (policy > ePolicyAllOff) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto m = KPL::makeObject<CMembership>();
    for (const PDFReferenceId& g : groups)
        if (std::find(m->groups.begin(), m->groups.end(), g) == m->groups.end()) m->groups.push_back(g);
    m->policy = policy;
    m->expression = expression;
    if (optionalContent) {
        // Stored by event: none, view, print, export.
        for (uint32_t event = 0; event < 4; ++event) m->cached[event] = m->evaluate(*optionalContent, event);
    }
    return m;
}

KPL::shared_ptr<COptionalContentMembership> COptionalContentMembership::fromPDFWith(
    const KPL::shared_ptr<IPDFObject>& entry, Resolver resolve, void* context, const IOptionalContent* optionalContent) {
    if (!entry || !resolve) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::shared_ptr<IPDFObject> value = resolve(context, entry);
    if (!isDictionary(value)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    auto d = KPL::dynamicCast<IPDFDictionary>(value);
    const std::string type = nameOf(resolve(context, d->get("Type")));
    KPL::CKPLVector<PDFReferenceId> groups;
    if (type == "OCG") {
        PDFReferenceId r;
        if (!referenceOf(entry, r)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        groups.push_back(r);
        return create(groups, ePolicyAnyOn, nullptr, optionalContent);
    }
    if (type != "OCMD") fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFObject> rawGroups = d->get("OCGs");
    PDFReferenceId r;
    if (referenceOf(rawGroups, r) && isDictionary(resolve(context, rawGroups))) {
        groups.push_back(r);
    } else if (const KPL::shared_ptr<IPDFObject> list = resolve(context, rawGroups);
               list && list->getType() == ePDFArray) {
        auto array = KPL::dynamicCast<IPDFArray>(list);
        for (uint32_t i = 0; i < array->getSize(); ++i)
            if (referenceOf(array->get(i), r)) groups.push_back(r);
    }
    const std::string p = nameOf(resolve(context, d->get("P")));
    const eVisibilityPolicy policy = p == "AllOn" ? ePolicyAllOn : p == "AnyOff" ? ePolicyAnyOff
                                                             : p == "AllOff" ? ePolicyAllOff
                                                                             : ePolicyAnyOn;
    KPL::shared_ptr<IOptionalContentVisibilityExpression> expression;
    if (const KPL::shared_ptr<IPDFObject> ve = d->get("VE")) expression = parseExpression(ve, resolve, context, 0);
    return create(groups, policy, expression, optionalContent);
}

}  // namespace TulnOrvo
