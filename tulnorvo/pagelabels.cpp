// Page labels: the numbering style, prefix and start value of a page range.
#include "kplerror.h"
#include "kpllock.h"
#include "pdfinteractive.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pagelabels";

class CPageLabel : public IPageLabel {
public:
    explicit CPageLabel(const KPL::shared_ptr<ITulnOrvo>& root) : m_root(root) {}

    uint32_t getStyle() override {
        KPL::CKPLLock l(m_lock);
        return m_style;
    }
    void setStyle(uint32_t style) override {
        KPL::CKPLLock l(m_lock);
        if (style > eLowerLetters) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        m_style = style;
    }
    KPL::KPLSysString getPrefix() override {
        KPL::CKPLLock l(m_lock);
        return m_prefix;
    }
    void setPrefix(std::string_view utf8Prefix) override {
        KPL::CKPLLock l(m_lock);
        m_prefix = KPL::sysStr(utf8Prefix);
    }
    uint32_t getStartValue() override {
        KPL::CKPLLock l(m_lock);
        return m_startValue;
    }
    void setStartValue(int32_t value) override {
        KPL::CKPLLock l(m_lock);
        if (value <= 0) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        m_startValue = uint32_t(value);
    }
    KPL::shared_ptr<IPageLabel> clone() override {
        KPL::CKPLLock l(m_lock);
        KPL::shared_ptr<CPageLabel> copy = KPL::makeObject<CPageLabel>(m_root);
        copy->m_style = m_style;
        copy->m_prefix = m_prefix;
        copy->m_startValue = m_startValue;
        return copy;
    }

private:
    KPL::shared_ptr<ITulnOrvo> m_root;
    uint32_t m_style = eNone;
    KPL::KPLSysString m_prefix;
    uint32_t m_startValue = 1;
    KPL::CKPLCriticalSection m_lock;
};

}  // namespace

KPL::shared_ptr<IPageLabel> IPageLabel::create(const KPL::shared_ptr<ITulnOrvo>& root) {
    if (!root) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    return KPL::makeObject<CPageLabel>(root);
}

}  // namespace TulnOrvo
