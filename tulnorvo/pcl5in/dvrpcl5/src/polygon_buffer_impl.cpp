// The HP-GL/2 polygon buffer: a path of its own, in plotter units, that
// polygon mode sends its moves, lines and curves into (see hpgl2state.h).
#include "hpgl2state.h"

namespace TulnOrvo {

void CHpgl2::bufferReset() {
    m_buffer = IPcl5Path::create(m_device.factory());
    m_subpathOpen = false;
}

void CHpgl2::bufferLineTo(const Point& p, bool absolute, bool penDown) {
    if (!m_buffer) bufferReset();
    // The first point of a subpath opens it, drawn or not.
    if (!m_subpathOpen || !m_buffer->hasCurrentPoint()) {
        if (!absolute && !m_buffer->hasCurrentPoint()) m_buffer->moveTo(currentPathPoint(), pathMatrix(), true);
        m_buffer->moveTo(p, pathMatrix(), absolute);
        m_subpathOpen = true;
        return;
    }
    m_buffer->lineTo(p, pathMatrix(), absolute, penDown);
}

void CHpgl2::bufferMoveTo(const Point& p, bool absolute) {
    if (!m_buffer) bufferReset();
    if (!absolute && !m_buffer->hasCurrentPoint()) m_buffer->moveTo(currentPathPoint(), pathMatrix(), true);
    m_buffer->moveTo(p, pathMatrix(), absolute);
}

void CHpgl2::bufferCurveTo(const Point& c1, const Point& c2, const Point& end, bool absolute, bool penDown) {
    if (!m_buffer || !m_buffer->hasCurrentPoint()) bufferMoveTo(currentPathPoint(), true);
    m_buffer->curveTo(c1, c2, end, pathMatrix(), absolute, penDown);
    m_subpathOpen = true;
}

void CHpgl2::bufferClose() {
    if (!m_subpathOpen || !m_buffer || !m_buffer->hasCurrentPoint()) return;
    m_buffer->closePath();
    m_subpathOpen = false;
}

CHpgl2::Point CHpgl2::bufferCurrentPoint() const {
    if (!m_buffer || !m_buffer->hasCurrentPoint()) return currentPathPoint();
    return m_buffer->getCurrentPoint(pathMatrix());
}

}  // namespace TulnOrvo
