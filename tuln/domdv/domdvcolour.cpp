// Colour setting: the interpreter's current colour becomes the builder's DOM
// colour and fill brush, shared through the device's solid-brush cache.
#include "colour.h"
#include "domdvdevice.h"
#include "domdvinstance.h"
#include "graphics.h"
#include "kplerror.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvcolour";
}

void CDomDvInstance::setColour(const GsState* gs) {
    if (!gs) domdvFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    setColourFromRecord(&gs->colour);
}

void CDomDvInstance::setSolidColourFromRecord(const ColourRecord* record) {
    if (!record) domdvFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // The builder must already hold a colour and a brush, as beginPage gives it. This method
    // replaces them and never sets the first ones.
    if (!m_fillBrush || !m_colour || !m_root || !m_device) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    shared_ptr<IDOMColorSpace> space = m_device->getColourSpaceOfColour(record);
    CKPLVector<float> components;
    m_device->getColourComponents(space, record, components);
    // The key is made from the space and its components, so setting the same colour again finds
    // the brush made for it earlier.
    const uint64_t key = CDomDevice::colourKey(space, components);
    // Brushes are matched by key alone.
    if (shared_ptr<IDOMSolidColorBrush> found = m_device->findSolidBrush(key)) {
        // The colour is taken from the brush that was found, which keeps m_colour and m_fillBrush
        // a matching pair.
        m_colour = found->getColor();
        m_fillBrush = found;
        return;
    }
    shared_ptr<IDOMColor> colour = IDOMColor::createFromVector(getFactory(), space, 1.0f, components);
    shared_ptr<IDOMSolidColorBrush> brush = IDOMSolidColorBrush::create(getFactory(), colour, 1.0f);
    if (!brush) domdvFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // The members change only once both objects exist, so a failure above leaves the previous
    // colour and brush in force.
    m_colour = colour;
    m_fillBrush = brush;
    m_device->addSolidBrush(key, brush);
}

}  // namespace TulnOrvo
