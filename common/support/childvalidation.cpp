/*
 * Checks that the children of an XML element arrive in a declared order: the expected names are
 * loaded first, then marked as required by position, each child is reported as it is met, and the
 * completeness check runs last, with every breach thrown as a CKPLError.
 */
#include "kplerror.h"
#include "kplxmlparser.h"

namespace KPL {

namespace {

[[noreturn]] void fail(int code, const char* place, int line, const CKplNameData* p0,
                       const CKplNameData* p1 = nullptr) {
    CKPLError e(code, place, line);
    if (p0) e.setParameterUTF8(0, p0->view());
    if (p1) e.setParameterUTF8(1, p1->view());
    throw e;
}

const char kCheckPlace[] = "common\\support\\childvalidation";
const char kCompletePlace[] = "common\\export\\childvalidation";

}  // namespace

void CSequencedValidation::setExpectedChildren(const KplChildValidationEntry* entries, int32_t count) {
    if (!entries) return;
    for (int32_t i = 0; i < count; ++i) m_expected.push_back(Expected{entries[i].child, false, false});
}

void CSequencedValidation::setRequired(int32_t position) {
    // Positions refer to the list built so far, so this must follow setExpectedChildren; a
    // position outside it is ignored.
    if (position < 0 || size_t(position) >= m_expected.size()) return;
    m_expected[size_t(position)].required = true;
    m_hasRequired = true;
}

bool CSequencedValidation::checkChild(int32_t index, CKplNameData*& name) {
    // The scope numbers all its children together: the sequence must come first and unbroken.
    const int32_t expected = m_lastIndex < 0 ? 0 : m_lastIndex + 1;
    if (index != expected) fail(KPL_ERR_XML_BROKEN_SEQUENCE, kCheckPlace, __LINE__, m_parent);
    m_lastIndex = index;
    size_t i = 0;
    for (; i < m_expected.size(); ++i)
        if (m_expected[i].name == name) break;
    // A child outside the list is accepted, but it has already used up its index.
    if (i == m_expected.size()) return true;
    if (m_expected[i].seen) fail(KPL_ERR_XML_REPEATED_CHILD, kCheckPlace, __LINE__, m_parent, name);
    m_expected[i].seen = true;
    // With A, B and C expected, A then C passes, while A after B fails because B is already seen.
    for (size_t j = i + 1; j < m_expected.size(); ++j)
        if (m_expected[j].seen) fail(KPL_ERR_XML_BROKEN_SEQUENCE, kCheckPlace, __LINE__, m_parent);
    return true;
}

bool CSequencedValidation::checkComplete() {
    if (!m_hasRequired) return true;
    for (const Expected& e : m_expected)
        if (e.required && !e.seen) fail(KPL_ERR_XML_MISSING_CHILD, kCompletePlace, __LINE__, m_parent, e.name);
    return true;
}

}  // namespace KPL
