// The page-labelling scheme of a document: ranges read from the PageLabels
// number tree of a store, and the tree written back from ranges set one by one.
#include <map>

#include "kplerror.h"
#include "objectstoredict.h"
#include "pdfinteractive.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pdfobjects";
const char* const kAddFunction = "TulnOrvo::CPageLabels::addPageLabel";
// Callers pass __LINE__ themselves: written in here, it would report this function's line instead
// of that of the failing check.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }
[[noreturn]] void failGeneral(int line, std::string_view text) {
    KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

// A name's position plus one is its style number, so "D" is 1 and "a" is 5, with 0 left to mean no
// style. styleFromName and nameFromStyle both count on this order and on there being five entries.
const char* const kStyleNames[] = {"D", "R", "r", "A", "a"};

// Keeps one label per range start and works out the label of any other page from the nearest start
// at or before it. A bound store is read on the first getPageLabel; createPageLabelsDictionary
// works on the map as it stands.
class CPageLabels : public IPageLabels, public CObjectStoreDictImplementation {
public:
    explicit CPageLabels(const KPL::shared_ptr<ITulnOrvo>& root) : m_rootOnly(root) {}

    // With a null store nothing is bound and m_loaded stays as it was, so a fresh object answers
    // from the map alone. init takes m_lock again, so the lock has to allow re-entry by the same
    // thread.
    void bind(const KPL::shared_ptr<IPDFObjectStore>& store) {
        KPL::CKPLLock l(m_lock);
        if (store) {
            init(m_rootOnly, store);
            m_loaded = false;
        }
    }

    // Replaces a range that already starts at this page. Null is refused because getPageLabel
    // dereferences the stored labels unchecked.
    void setPageLabel(uint32_t pageIndex, const KPL::shared_ptr<IPageLabel>& label) override {
        if (!label) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        m_ranges[pageIndex] = label;
    }

    KPL::shared_ptr<IPageLabel> getPageLabel(uint32_t pageIndex) override {
        if (!m_loaded) load();
        // upper_bound finds the first range that starts after the page, so the one before it
        // covers the page. With ranges at 0 and 5, page 7 steps back from end() to 5. If every
        // range starts later, or there is none, the result is null.
        auto it = m_ranges.upper_bound(pageIndex);
        if (it == m_ranges.begin()) return nullptr;
        --it;
        // The start value is moved to the asked page on a clone, so the stored range keeps its
        // own. A range at 5 that starts at 3 gives page 7 the value 7 + 3 - 5 = 5.
        KPL::shared_ptr<IPageLabel> copy = it->second->clone();
        if (pageIndex != it->first) {
            // 32-bit arithmetic: a value past the positive range is refused by the label.
            const uint32_t start = pageIndex + copy->getStartValue() - it->first;
            copy->setStartValue(int32_t(start));
        }
        return copy;
    }

    KPL::shared_ptr<IPDFDictionary> createPageLabelsDictionary() override {
        if (m_ranges.empty()) return nullptr;
        // PDF wants a range at page 0, so pages ahead of the first range get decimal numbering.
        // The added range stays in m_ranges after the call.
        if (m_ranges.begin()->first != 0) {
            KPL::shared_ptr<IPageLabel> decimal = IPageLabel::create(m_rootOnly);
            decimal->setStyle(IPageLabel::eDecimal);
            setPageLabel(0, decimal);
        }
        KPL::CKPLVector<KPL::shared_ptr<IPDFObject>, 1> nums;
        uint32_t previousIndex = 0;
        KPL::shared_ptr<IPageLabel> previous;
        uint32_t kept = 0;
        KPL::shared_ptr<IPageLabel> onlyLabel;
        uint32_t onlyIndex = 0;
        // The map runs in ascending page order, which is the key order a Nums array needs.
        // previous stays at the last range written, not the last one seen, because a dropped range
        // merely continued that one.
        for (const auto& [index, label] : m_ranges) {
            if (!label) failGeneral(__LINE__, "Failed to create PageLabels dictionary");
            KPL::shared_ptr<IPDFDictionary> d = createRangeDictionary(previousIndex, previous, index, label);
            if (!d) continue;
            nums.push_back(IPDFInteger::create(int32_t(index)));
            nums.push_back(d);
            previousIndex = index;
            previous = label;
            if (++kept == 1) {
                onlyLabel = label;
                onlyIndex = index;
            }
        }
        // The first range has no predecessor and is kept whatever it holds, so a single kept range
        // is the one at page 0.
        if (kept == 1) {
            if (onlyIndex != 0 || !onlyLabel) failGeneral(__LINE__, "Failed to create PageLabels dictionary");
            // One decimal range from 1 without a prefix is plain page numbering.
            if (onlyLabel->getStyle() == IPageLabel::eDecimal && onlyLabel->getPrefix().empty() &&
                onlyLabel->getStartValue() == 1)
                return nullptr;
        }
        KPL::shared_ptr<IPDFDictionary> out = IPDFDictionary::create(m_rootOnly.get(), 1);
        out->put("Nums", IPDFArray::createFromVector(nums, false));
        return out;
    }

    // A wrong object type throws, while an unknown style or a start below 1 gives a warning and
    // leaves the map unchanged. An S, P or St entry of another type is passed over.
    void addPageLabel(uint32_t pageIndex, const KPL::shared_ptr<IPDFObject>& object) override {
        if (!object) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!getStore()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const KPL::shared_ptr<IPDFDictionary> d = asDictionaryOrStream(getStore()->resolve(object));
        // asDictionaryOrStream lets streams through as well, so the type is tested again here.
        if (!d || d->getType() != ePDFDictionary) failGeneral(__LINE__, "Invalid PageLabels dictionary");
        KPL::shared_ptr<IPageLabel> label = IPageLabel::create(m_rootOnly);
        if (const KPL::shared_ptr<IPDFObject> s = getStore()->resolve(d->get("S")); s && s->getType() == ePDFName) {
            const uint32_t style = styleFromName(static_cast<const IPDFName*>(s.get())->getStringRef());
            if (style == 0) {
                KPL::reportWarningMessage(kAddFunction, "Invalid Page label style");
                return;
            }
            label->setStyle(style);
        }
        if (const KPL::shared_ptr<IPDFObject> p = getStore()->resolve(d->get("P")); p && p->getType() == ePDFString)
            label->setPrefix(static_cast<const IPDFString*>(p.get())->getUTF8Text());
        if (const KPL::shared_ptr<IPDFObject> st = getStore()->resolve(d->get("St"));
            st && st->getType() == ePDFInteger) {
            const int32_t value = static_cast<const IPDFInteger*>(st.get())->getValue();
            if (value <= 0) {
                KPL::reportWarningMessage(kAddFunction, "Invalid Page label number");
                return;
            }
            label->setStartValue(value);
        }
        setPageLabel(pageIndex, label);
    }

    static uint32_t styleFromName(std::string_view name) {
        for (uint32_t i = 0; i < 5; ++i)
            if (name == kStyleNames[i]) return i + 1;
        return 0;
    }

    KPL::shared_ptr<IPDFName> nameFromStyle(uint32_t style) const {
        if (style < 1 || style > 5) failGeneral(__LINE__, "Invalid Page label style");
        return IPDFName::create(m_rootOnly.get(), kStyleNames[style - 1]);
    }

    // Returns null for a range that adds nothing. After decimal from 1 at page 0, a decimal range
    // at 5 starting at 6 is dropped, as 5 + 1 - 0 = 6. Without a style no number is shown, so the
    // start value is neither compared nor written.
    KPL::shared_ptr<IPDFDictionary> createRangeDictionary(uint32_t previousIndex,
                                                          const KPL::shared_ptr<IPageLabel>& previous, uint32_t index,
                                                          const KPL::shared_ptr<IPageLabel>& label) const {
        const uint32_t style = label->getStyle();
        const KPL::KPLSysString prefix = label->getPrefix();
        const uint32_t start = label->getStartValue();
        if (previous && style == previous->getStyle() && prefix == previous->getPrefix()) {
            // The range merely goes on numbering where the one before left off.
            if (style == 0 || index + previous->getStartValue() - previousIndex == start) return nullptr;
        }
        KPL::shared_ptr<IPDFDictionary> d = IPDFDictionary::create(m_rootOnly.get(), 3);
        if (style != 0) {
            d->put("S", nameFromStyle(style));
            if (start != 1) d->put("St", IPDFInteger::create(int32_t(start)));
        }
        if (!prefix.empty()) d->put("P", IPDFString::createConverted(prefix, false, false));
        return d;
    }

private:
    void load() {
        // m_loaded turns true only at the end, so a load that threw is run again by the next
        // getPageLabel; clearing first drops what the broken run left.
        m_ranges.clear();
        const KPL::shared_ptr<IPDFDictionary> tree = getDictionary();
        forEachNumberTreeEntry(tree, [](CObjectStoreDictImplementation& object, int32_t key,
                                        const KPL::shared_ptr<IPDFObject>& value) {
            auto* self = dynamic_cast<CPageLabels*>(&object);
            if (!value || !self) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
            if (key < 0) return;
            self->addPageLabel(uint32_t(key), value);
        });
        m_loaded = true;
    }

    // Kept apart from the base class's root, which init sets only together with a store; labels
    // are created from this one even when no store is bound.
    KPL::shared_ptr<ITulnOrvo> m_rootOnly;
    std::map<uint32_t, KPL::shared_ptr<IPageLabel>> m_ranges;
    bool m_loaded = true;
};

}  // namespace

KPL::shared_ptr<IPageLabels> IPageLabels::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                 const KPL::shared_ptr<IPDFObjectStore>& store) {
    if (!root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPageLabels> labels = KPL::makeObject<CPageLabels>(root);
    labels->bind(store);
    return labels;
}

}  // namespace TulnOrvo
