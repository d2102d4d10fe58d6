// HP-GL/2 labels: the label terminator (DT) and LB, whose text is read up
// to the terminator so that its bytes are never taken as mnemonics (see
// hpgl2state.h).
#include "hpgl2state.h"

namespace TulnOrvo {

int32_t CHpgl2::opDT() {
    if (m_la == ';') {
        m_labelTerminator = 3;
        m_terminatorMode = 1;
        return 1;
    }
    // NUL, LF and ESC are no terminators.
    while (m_la == 0 || m_la == '\n' || m_la == 0x1B) advance();
    if (m_la < 0) return 1;
    m_labelTerminator = uint8_t(m_la);
    advance();
    if (scanSeparator()) {
        if (m_la == '0') m_terminatorMode = 0;
        if (m_la == '1') m_terminatorMode = 1;
        if (m_la >= 0) advance();
    }
    return 1;
}

int32_t CHpgl2::opLB() {
    // The text runs to the terminator or the end of the data.
    while (m_la >= 0 && m_la != m_labelTerminator) advance();
    if (m_la >= 0) advance();
    return 1;
}

}  // namespace TulnOrvo
