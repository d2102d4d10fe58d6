// The pattern-cell builder: a tiling pattern's cell captured once into the
// visual of a DOM tiling brush, from the list the interpreter recorded when
// the pattern was made.
#pragma once

#include "domdvinstance.h"

struct DlList;

namespace TulnOrvo {

class CDomPatternDvInstance : public CDomDvInstance {
public:
    // A cell builder whose content space is the pattern space of the device
    // matrix (the one the cell was recorded under); error 16 without device.
    static KPL::shared_ptr<CDomPatternDvInstance> create(const KPL::shared_ptr<CDomDevice>& device,
                                                        const float* deviceMatrix);
    void init(const KPL::shared_ptr<CDomDevice>& device, const float* deviceMatrix);

    EInstanceType getInstanceType() const override { return ePatternCell; }
    // Colours of an uncoloured cell are the pattern's, not the cell's.
    void setColourFromRecord(const ColourRecord* record) override;
    // Pops the cell's state and stores the brush under the pattern id.
    void finishPage() override;

    // The tiling brush over the cell; error 16 for a pattern that is not a tiling pattern.
    void setTilingPattern(const PatternRecord* pattern, const DomDvMatrix& cellMatrix);
    // Plays the recorded list's marks into the cell.
    void playList(const DlList* list);
    const KPL::shared_ptr<KPL::IDOMTilingPatternBrush>& getBrush() const { return m_brush; }

private:
    int32_t m_patternId = -1;
    KPL::shared_ptr<KPL::IDOMTilingPatternBrush> m_brush;
};

}  // namespace TulnOrvo
