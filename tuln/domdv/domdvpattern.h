// The pattern-cell builder: a tiling pattern's cell captured as the
// PaintProc paints it, through the "@patterndisplaylist" companion device,
// into the visual of a DOM tiling brush that the device then keeps under the
// pattern's id.
#pragma once

#include "devices.h"
#include "domdvdevice.h"
#include "domdvinstance.h"

namespace TulnOrvo {

class CDomPatternDvInstance : public CDomDvInstance {
public:
    // A cell builder whose content space is the pattern space (the CTM the
    // capture starts under); the enclosing builder, when there is one, is
    // the one the pattern is made for. Error 16 without device.
    static KPL::shared_ptr<CDomPatternDvInstance> create(const KPL::shared_ptr<CDomDevice>& device,
                                                        const KPL::shared_ptr<CDomDvInstance>& enclosing);
    void init(const KPL::shared_ptr<CDomDevice>& device, const KPL::shared_ptr<CDomDvInstance>& enclosing);

    EInstanceType getInstanceType() const override { return ePatternCell; }
    bool ignoresColour() const override;
    // Colours of an uncoloured cell are the pattern's, not the cell's; error
    // 2 before the pattern is known.
    void setColourFromRecord(const ColourRecord* record) override;
    // Likewise the patterns of an uncoloured cell.
    void setPattern(VmValue object) override;
    // Ends the cell's entries and stores the brush under the pattern id.
    void finishPage() override;

    // Control 0x10003: the tiling brush over the cell; error 16 for a
    // pattern that is not a tiling pattern.
    void setTilingPattern(const PatternRecord* pattern);
    const KPL::shared_ptr<KPL::IDOMTilingPatternBrush>& getBrush() const { return m_brush; }

private:
    int32_t m_patternId = -1;
    // The compositing of the mark that uses the pattern: it applies to that
    // mark, not inside the cell, and comes back when the cell ends.
    CDomDevice::CCompositing m_outerCompositing;
    KPL::shared_ptr<KPL::IDOMTilingPatternBrush> m_brush;
    KPL::shared_ptr<CDomDvInstance> m_enclosing;
};

// The cell companion's descriptor ("@patterndisplaylist" in a DOM job).
const DeviceDescriptor& domdvPatternDescriptor();

}  // namespace TulnOrvo
