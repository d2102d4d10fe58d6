// Save and restore: the state stack follows the interpreter's graphics-state
// nesting. A save makes sure an entry exists for the new level; a restore
// closes every entry of levels and clips that no longer exist, which places
// what they collected in the tree.
#include "domdvdevice.h"
#include "domdvinstance.h"
#include "domdvsaved.h"
#include "graphics.h"
#include "kplerror.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvsaverestore";

[[noreturn]] void fail(int line) { domdvFail(KPL_ERR_UNDEFINED, kPlace, line); }

bool isGStateFamily(const shared_ptr<IDomDvState>& s) {
    const int32_t k = s->getKind();
    return k == eDomDvGState || k == eDomDvClipState;
}

}  // namespace

void CDomDvInstance::saveGState() {
    if (!m_ctx || m_states.empty()) fail(__LINE__);
    GsState* gs = gsCurrent(m_ctx);
    if (!gs || gs->serial < 0) fail(__LINE__);
    ensureGStateEntries(gs);
}

void CDomDvInstance::ensureGStateEntries(const GsState* gs) {
    // Iterative: the levels saved without notice are completed lowest first.
    if (!gs) fail(__LINE__);
    const int32_t topLevel = findTopGState()->getGStateLevel();
    if (int32_t(gs->nesting) < topLevel) fail(__LINE__);
    std::vector<const GsState*> missing;
    for (const GsState* v = domdvRealGState(gs);; v = domdvRealGState(v->saved)) {
        if (!v) fail(__LINE__);
        const int32_t level = int32_t(v->nesting);
        if (level == topLevel) break;
        if (level < topLevel) fail(__LINE__);
        missing.push_back(v);
    }
    for (size_t i = missing.size(); i-- > 0;) pushState(CDomDvGState::create(this, missing[i]));
}

void CDomDvInstance::restoreGState(bool forced, bool clipNotice) {
    if (!m_ctx || m_states.empty()) fail(__LINE__);
    GsState* gs = gsCurrent(m_ctx);
    // The interpreter makes clip shapes when they are first needed.
    if (gs && gs->clip && !gs->clip->shape) clipCurrentShape(m_ctx);
    if (!gs || gs->serial < 0 || !gs->clip || !gs->clip->shape) fail(__LINE__);
    const int32_t level = int32_t(gs->nesting);
    size_t i = m_states.size();
    shared_ptr<IDomDvGState> target;
    while (i-- > 0) {
        shared_ptr<IDomDvGState> g = objectCast<IDomDvGState>(m_states[i]);
        if (g && g->getGStateLevel() == level) {
            target = g;
            break;
        }
    }
    if (!target) fail(__LINE__);
    // A clip restore on the way gave the graphics state a new serial. The
    // interpreter's serial counter is shared by every context of the
    // process, so the level match is what identifies the entry.
    if (target->getGStateId() != gs->serial) target->setGStateId(gs->serial);
    for (;;) {
        const shared_ptr<IDomDvState>& e = m_states[i];
        if (e->getKind() == eDomDvGState) break;
        if (auto* c = dynamic_cast<IDomDvClipState*>(e.get()); c && shapeEqual(c->getClipShape(), gs->clip->shape))
            break;
        if (i == 0) fail(__LINE__);
        --i;
    }
    size_t d = i + 1;
    while (d < m_states.size() && !isGStateFamily(m_states[d])) ++d;
    // A clip notice comes before the graphics-state notice of the same
    // restore, which alone says whether the restore is forced.
    if (clipNotice && !forced)
        for (size_t k = d; k < m_states.size(); ++k) {
            const int32_t kind = m_states[k]->getKind();
            if (kind != eDomDvGState && kind != eDomDvClipState && kind != eDomDvMarkedContentState) return;
        }
    std::vector<shared_ptr<IDomDvMarkedContentState>> continuations;
    while (m_states.size() > d) {
        const shared_ptr<IDomDvState>& top = m_states.back();
        if (!forced) {
            const int32_t k = top->getKind();
            if (k == eDomDvMarkedContentState) {
                auto* mc = dynamic_cast<IDomDvMarkedContentState*>(top.get());
                if (!mc) fail(__LINE__);
                continuations.push_back(mc->makeContinuation());
            } else if (k != eDomDvGState && k != eDomDvClipState) {
                fail(__LINE__);
            }
        } else if (auto* group = dynamic_cast<CDomDvTransGroupState*>(top.get()); group && group->isSoftMask()) {
            group->abandon();
        }
        popState();
    }
    for (size_t c = continuations.size(); c-- > 0;) pushState(continuations[c]);
}

}  // namespace TulnOrvo
