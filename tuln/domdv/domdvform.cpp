// The form cache: the DOM forms captured for form XObjects, one variant per
// graphics state they were captured under, shared between variants whose
// content the graphics state did not change; and the placing of a cached
// form as a form instance.
#include <cstdlib>
#include <cstring>

#include "domdvdevice.h"
#include "domdvinstance.h"
#include "domglyphs.h"
#include "glyphsclusters.h"
#include "kplerror.h"
#include "kplplatform.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvform";

[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }
[[noreturn]] void failWith(int line, const char* message) { domdvFailWith(KPL_ERR_GENERAL, kPlace, line, message); }

uint64_t formKey(int32_t objectNumber, int32_t generation) {
    return (uint64_t(uint32_t(generation)) << 32) | uint32_t(objectNumber);
}

int32_t intProperty(const IDOMNode& n, const char* name) {
    PValue v;
    if (!n.getProperty(name, v) || v.getTag() != PValue::kInt) return -1;
    return v.getInt();
}

float realProperty(const IDOMNode& n, const char* name) {
    PValue v;
    if (!n.getProperty(name, v) || v.getTag() != PValue::kDouble) return -1.0f;
    return float(v.getDouble());
}

// The structural hash of a function property; false for none.
bool functionHash(const IDOMNode& n, const char* name, uint64_t& hash) {
    PValue v;
    if (!n.getProperty(name, v) || v.getTag() != PValue::kObject) return false;
    auto* h = dynamic_cast<IDOMHashable*>(v.getObject().get());
    hash = 0;
    if (!h || !h->computeHash(hash))
        failWith(__LINE__, "Internal Error: Unable to retrieve or hash funtion property while comparing forms");
    return true;
}

bool isPatternBrush(int32_t type) { return type >= eDOMTilingPatternBrush && type <= eDOMShadingPatternType4567Brush; }

}  // namespace

// --- The cache object ------------------------------------------------------------------------

uint64_t CDomDevice::formCacheBound() {
    const KPLSysString v = kplGetEnv("Q3_PDF_FORMCACHE_COUNT");
    const std::string text(v);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 500;
    // The number taken as an unsigned 32-bit value: its low 32 bits, however long it is.
    uint32_t n = 0;
    for (char c : text) n = n * 10u + uint32_t(c - '0');
    return n > 1 ? n : 500;
}

CDomDevice::CCachedFormCache::CCachedFormCache(uint64_t costLimit) : CKPLCache(costLimit, 0) {}

CDomDevice::CCachedFormCache::~CCachedFormCache() {
    if (m_registry) m_registry->unregisterFormCache(this);
    clear();
}

void CDomDevice::CCachedFormCache::flush() { clear(); }

void CDomDevice::CCachedFormCache::attach(ITulnOrvo* root) {
    auto* registry = dynamic_cast<IFormCacheRegistry*>(root);
    if (!registry) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (m_registry) m_registry->unregisterFormCache(this);
    registry->registerFormCache(this);
    m_registry = registry;
    m_root = shared_ptr<ITulnOrvo>(root);
}

// --- Lookups and insertion ------------------------------------------------------------------

bool CDomDevice::isFormCached(int32_t objectNumber, int32_t generation, uint64_t hash) {
    // Object number 0 is no form and hash 0 no graphics state.
    if (objectNumber == 0 || hash == 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CCachedForm> entry;
    if (!m_formCache.find(formKey(objectNumber, generation), entry)) return false;
    if (!entry) failWith(__LINE__, "Internal Error: NULL entry in cached forms list");
    for (const CCachedForm::CGStateForm& v : entry->variants)
        if (v.hash == hash) return true;
    return false;
}

shared_ptr<IDOMForm> CDomDevice::getCachedForm(int32_t objectNumber, int32_t generation, uint64_t hash) {
    if (objectNumber == 0 || hash == 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CCachedForm> entry;
    if (m_formCache.find(formKey(objectNumber, generation), entry) && entry) {
        for (const CCachedForm::CGStateForm& v : entry->variants) {
            if (v.hash != hash) continue;
            if (!v.form) failWith(__LINE__, "Internal Error: NULL entry found in cached forms list");
            return v.form;
        }
    }
    failWith(__LINE__, "Failed to find form in cache");
}

void CDomDevice::cacheForm(int32_t objectNumber, int32_t generation, uint64_t hash, int32_t contextClass,
                           const shared_ptr<IDOMForm>& form) {
    if (objectNumber <= 0 || generation < 0 || hash == 0 || !form) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint64_t key = formKey(objectNumber, generation);
    shared_ptr<CCachedForm> entry;
    if (!m_formCache.find(key, entry)) {
        shared_ptr<CCachedForm> fresh = makeObject<CCachedForm>();
        fresh->variants.push_back({form, hash, contextClass, false});
        m_formCache.add(key, fresh, 1);
        return;
    }
    if (!entry) failWith(__LINE__, "Internal Error: NULL entry in cached forms list");
    // Entries are never changed in place: the variants go on a copy.
    shared_ptr<CCachedForm> next = makeObject<CCachedForm>();
    next->variants = entry->variants;
    shared_ptr<IDOMForm> use = form;
    bool lent = false;
    for (const CCachedForm::CGStateForm& v : entry->variants) {
        if (v.reused || !v.form) continue;
        if (formsMatch(v.form, v.contextClass, form, contextClass)) {
            use = v.form;
            lent = true;
            break;
        }
    }
    next->variants.push_back({use, hash, contextClass, lent});
    uint64_t distinct = 0;
    for (const CCachedForm::CGStateForm& v : next->variants) distinct += v.reused ? 0 : 1;
    m_formCache.remove(key);
    const uint64_t limit = m_formCache.getCostLimit();
    if (limit != 0 && limit < distinct) {
        next->variants.clear();
        next->variants.push_back({form, hash, contextClass, false});
        distinct = 1;
    }
    m_formCache.add(key, next, distinct);
}

// --- Comparing captures -----------------------------------------------------------------------

namespace {

struct CMatcher {
    int32_t c1, c2;

    bool brushes(const shared_ptr<IDOMBrush>& a, const shared_ptr<IDOMBrush>& b) const {
        if (a == b) return true;
        if (!a || !b) return false;
        if (a->getBrushType() != b->getBrushType() || a->getOpacity() != b->getOpacity()) return false;
        if (isPatternBrush(a->getBrushType())) return !((c1 | c2) & 1);
        auto* ha = dynamic_cast<IDOMHashable*>(a.get());
        auto* hb = dynamic_cast<IDOMHashable*>(b.get());
        uint64_t x = 0, y = 0;
        return ha && hb && ha->computeHash(x) && hb->computeHash(y) && x == y;
    }
    bool masks(const shared_ptr<IDOMBrush>& a, const shared_ptr<IDOMBrush>& b) const {
        if (a == b) return true;
        if (!a || !b) return false;
        return !((c1 | c2) & 2);
    }
    bool properties(const IDOMNode& a, const IDOMNode& b) const {
        if (intProperty(a, "AlphaIsShape") != intProperty(b, "AlphaIsShape")) return false;
        for (const char* name : {"UCR", "BG", "TR0", "TR1", "TR2", "TR3"}) {
            uint64_t x = 0, y = 0;
            const bool hx = functionHash(a, name, x), hy = functionHash(b, name, y);
            if (hx != hy || x != y) return false;
        }
        return realProperty(a, "Flatness") == realProperty(b, "Flatness") &&
               realProperty(a, "Smoothness") == realProperty(b, "Smoothness");
    }
    bool paths(const IDOMPathNode& a, const IDOMPathNode& b) const {
        if (a.getBlendMode() != b.getBlendMode() || !brushes(a.getFill(), b.getFill()) ||
            !brushes(a.getStroke(), b.getStroke()) || !masks(a.getOpacityMask(), b.getOpacityMask()))
            return false;
        if (a.getStroke()) {
            if (a.getStrokeThickness() != b.getStrokeThickness() ||
                a.getStrokeEndLineCap() != b.getStrokeEndLineCap() ||
                a.getStrokeDashCap() != b.getStrokeDashCap() ||
                a.getStrokeStartLineCap() != b.getStrokeStartLineCap() ||
                a.getStrokeLineJoin() != b.getStrokeLineJoin() ||
                a.getStrokeMiterLimit() != b.getStrokeMiterLimit() || a.isDashed() != b.isDashed())
                return false;
            if (a.isDashed()) {
                if (a.getStrokeDashOffset() != b.getStrokeDashOffset()) return false;
                const DOMDashArray da = a.getStrokeDashArray(), db = b.getStrokeDashArray();
                if (da.size() != db.size()) return false;
                for (uint32_t i = 0; i < da.size(); ++i)
                    if (da[i] != db[i]) return false;
            }
        }
        return a.getFillOverprint() == b.getFillOverprint() && a.getStrokeOverprint() == b.getStrokeOverprint() &&
               a.getOverprintMode() == b.getOverprintMode() && a.getMiterStyle() == b.getMiterStyle() &&
               a.getRenderingIntent() == b.getRenderingIntent() &&
               a.getBlackPointCompensation() == b.getBlackPointCompensation();
    }
    bool glyphs(const IDOMGlyphs& a, const IDOMGlyphs& b) const {
        if (a.getFont().get() != b.getFont().get() || a.getUnicodeString() != b.getUnicodeString()) return false;
        shared_ptr<IGlyphsClusters> ca = a.getClusters(), cb = b.getClusters();
        if (bool(ca) != bool(cb)) return false;
        if (ca) {
            KPLString ua, ub;
            KPLSysString ia, ib;
            ca->getUnicodeStringAndIndices(ua, ia);
            cb->getUnicodeStringAndIndices(ub, ib);
            if (ua != ub || ia != ib) return false;
        }
        return a.getBlendMode() == b.getBlendMode() && brushes(a.getFill(), b.getFill()) &&
               masks(a.getOpacityMask(), b.getOpacityMask()) && a.getOverprint() == b.getOverprint() &&
               a.getOverprintMode() == b.getOverprintMode() && a.getRenderingIntent() == b.getRenderingIntent() &&
               a.getBlackPointCompensation() == b.getBlackPointCompensation();
    }
    // The node pair by its own attributes (children apart).
    bool node(const IDOMNode& a, const IDOMNode& b) const {
        if (a.getNodeType() != b.getNodeType() || !properties(a, b)) return false;
        if (auto* ta = dynamic_cast<const IDOMTransparencyGroup*>(&a)) {
            auto* tb = dynamic_cast<const IDOMTransparencyGroup*>(&b);
            return tb && ta->getBlendMode() == tb->getBlendMode() && ta->getOpacity() == tb->getOpacity() &&
                   masks(ta->getSoftMask(), tb->getSoftMask()) && ta->getRenderingIntent() == tb->getRenderingIntent() &&
                   ta->getBlackPointCompensation() == tb->getBlackPointCompensation();
        }
        if (auto* ca = dynamic_cast<const IDOMCharPathGroup*>(&a)) {
            auto* cb = dynamic_cast<const IDOMCharPathGroup*>(&b);
            if (!cb || ca->getCharPathType() != cb->getCharPathType()) return false;
            if (ca->getCharPathType() != 0) {
                shared_ptr<IDOMNode> fa = ca->getClippedContent(), fb = cb->getClippedContent();
                if (!fa || !fb) return !fa && !fb;
                return node(*fa, *fb);
            }
            auto* sa = dynamic_cast<const IDOMPathNode*>(ca->getStrokePaths().get());
            auto* sb = dynamic_cast<const IDOMPathNode*>(cb->getStrokePaths().get());
            if (!sa || !sb) failWith(__LINE__, "NULL stroke charpath group stroke paths!");
            return paths(*sa, *sb);
        }
        if (auto* ga = dynamic_cast<const IDOMGlyphs*>(&a)) {
            auto* gb = dynamic_cast<const IDOMGlyphs*>(&b);
            return gb && glyphs(*ga, *gb);
        }
        if (auto* pa = dynamic_cast<const IDOMPathNode*>(&a)) {
            auto* pb = dynamic_cast<const IDOMPathNode*>(&b);
            return pb && paths(*pa, *pb);
        }
        if (auto* fa = dynamic_cast<const IDOMFormInstance*>(&a)) {
            auto* fb = dynamic_cast<const IDOMFormInstance*>(&b);
            shared_ptr<IDOMForm> x = fa->getForm(), y = fb ? fb->getForm() : nullptr;
            return x && y && x->getUniqueID() == y->getUniqueID();
        }
        return true;
    }
};

}  // namespace

bool CDomDevice::formsMatch(const shared_ptr<IDOMNode>& a, int32_t contextA, const shared_ptr<IDOMNode>& b,
                            int32_t contextB) {
    if (!a || !b) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const CMatcher m{contextA, contextB};
    // Iterative over the pair of trees: both are walked in the same order.
    std::vector<std::pair<shared_ptr<IDOMNode>, shared_ptr<IDOMNode>>> pending{{a, b}};
    while (!pending.empty()) {
        auto [x, y] = std::move(pending.back());
        pending.pop_back();
        if (!m.node(*x, *y)) return false;
        shared_ptr<IDOMNode> cx = x->getFirstChild(), cy = y->getFirstChild();
        for (; cx && cy; cx = cx->getNextSibling(), cy = cy->getNextSibling()) pending.emplace_back(cx, cy);
        if (cx || cy) return false;
    }
    return true;
}

// --- Placing a cached form -------------------------------------------------------------------------

void CDomDvInstance::paintCachedForm(int32_t objectNumber, int32_t generation, uint64_t hash) {
    if (objectNumber < 0 || generation < 0 || hash == 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_device || !m_root) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMForm> form = m_device->getCachedForm(objectNumber, generation, hash);
    shared_ptr<IDOMFormInstance> node = IDOMFormInstance::create(getFactory(), form, getCurrentMatrix());
    if (!node) fail(KPL_ERR_DOM_CREATE, __LINE__);
    if (m_states.empty()) fail(KPL_ERR_UNDEFINED, __LINE__);
    currentContainer()->appendChild(node);
}

}  // namespace TulnOrvo
