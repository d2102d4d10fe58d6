// The membership of an /OC bracket from the interpreter's PDF objects: an
// OCG reference is a membership of that group alone; an OCMD gives its
// groups, policy (P) and visibility expression (VE). Expressions are
// bounded in depth and in size, so a file's reference loops and shared
// sub-expressions cannot make the walk endless.
#include "domdvoptionalcontent.h"

#include <cmath>
#include <cstring>

#include "kplerror.h"
#include "optionalcontent.h"
#include "pdfinteractive.h"
#include "tulnorvo.h"
#include "orvojob.h"
#include "pdfcontent.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

namespace {

constexpr int kMaxExpressionDepth = 64;
constexpr int kMaxExpressionNodes = 4096;

struct Malformed {};

bool nameIs(VmValue v, const char* text) {
    return vmIsName(v) && nameLength(v) == std::strlen(text) && std::memcmp(nameText(v), text, nameLength(v)) == 0;
}

// A value pdfResolve handed over, released when it goes.
class Resolved {
public:
    Resolved(VmContext* ctx, PdfFile* pf, VmValue v)
        : m_ctx(ctx), m_value(v == VM_EMPTY ? VM_EMPTY : pdfResolve(ctx, pf, v)) {}
    ~Resolved() {
        if (vmIsHeap(m_value) && !vmIsCode(m_value)) objRelease(m_ctx, m_value);
    }
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
    VmValue get() const { return vmIsCode(m_value) ? VM_EMPTY : m_value; }

private:
    VmContext* m_ctx;
    VmValue m_value;
};

PDFReferenceId idOf(VmValue reference) {
    const VmPdfRef* r = pdfRefOf(reference);
    return PDFReferenceId{r->objNum, r->gen};
}

// The document's group of the file's number; 121 when it holds none, which
// leaves the content without a membership.
KPL::shared_ptr<IOptionalContentGroupReference> groupOf(const IOptionalContent* optionalContent, VmValue reference) {
    const PDFReferenceId number = idOf(reference);
    // Without the document's optional content nothing is evaluated: the
    // file's number stands for the group.
    if (!optionalContent) return makeGroupReference(PDFFarReferenceId{0, 0, number.objectNumber, number.generation});
    KPL::shared_ptr<IOptionalContentGroupReference> group = groupReferenceOfNumber(optionalContent, number);
    if (!group) KPL::throwKPLError(KPL::KPL_ERR_OPTIONAL_CONTENT_GROUP_NOT_FOUND);
    return group;
}

class CExpressionReader {
public:
    CExpressionReader(VmContext* ctx, PdfFile* pf, const IOptionalContent* optionalContent)
        : m_ctx(ctx), m_pf(pf), m_optionalContent(optionalContent) {}

    KPL::shared_ptr<IOptionalContentVisibilityExpression> read(VmValue v, int depth) {
        if (depth > kMaxExpressionDepth || ++m_nodes > kMaxExpressionNodes) throw Malformed{};
        if (pdfIsRef(v)) {
            Resolved r(m_ctx, m_pf, v);
            if (vmIsType(r.get(), VT_ARRAY)) return readArray(r.get(), depth);
            if (vmIsType(r.get(), VT_DICT)) return IOptionalContentVisibilityExpression::createGroup(groupOf(m_optionalContent, v));
            throw Malformed{};
        }
        if (vmIsType(v, VT_ARRAY)) return readArray(v, depth);
        throw Malformed{};
    }

private:
    KPL::shared_ptr<IOptionalContentVisibilityExpression> readArray(VmValue a, int depth) {
        VmArray* array = vmArr(a);
        const int64_t n = vmObj(a)->length;
        if (n < 1) throw Malformed{};
        const VmValue op = objArrayGet(array, 0);
        const eExpressionType type = nameIs(op, "Not") ? eExpressionNot
                                     : nameIs(op, "And") ? eExpressionAnd
                                     : nameIs(op, "Or")  ? eExpressionOr
                                                         : eExpressionGroup;
        if (type == eExpressionGroup || (type == eExpressionNot && n != 2)) throw Malformed{};
        KPL::CKPLVector<KPL::shared_ptr<IOptionalContentVisibilityExpression>, 1> operands;
        for (int64_t i = 1; i < n; ++i) operands.push_back(read(objArrayGet(array, i), depth + 1));
        return IOptionalContentVisibilityExpression::create(type, operands);
    }

    VmContext* m_ctx;
    PdfFile* m_pf;
    const IOptionalContent* m_optionalContent;
    int m_nodes = 0;
};

eVisibilityPolicy policyOf(VmValue p) {
    if (nameIs(p, "AllOn")) return ePolicyAllOn;
    if (nameIs(p, "AnyOff")) return ePolicyAnyOff;
    if (nameIs(p, "AllOff")) return ePolicyAllOff;
    return ePolicyAnyOn;
}

KPL::shared_ptr<IOptionalContentDetails> membershipOf(VmContext* ctx, PdfFile* pf, VmValue raw,
                                                      const IOptionalContent* optionalContent,
                                                      const KPL::shared_ptr<ITulnOrvo>& root) {
    if (!root) return nullptr;
    Resolved value(ctx, pf, raw);
    if (!vmIsType(value.get(), VT_DICT)) return nullptr;
    VmDict* dict = vmDictOf(value.get());
    KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroupReference>, 1> groups;
    Resolved type(ctx, pf, dictGetSysName(ctx, dict, SN_Type));
    if (!nameIs(type.get(), "OCMD")) {
        // A group given directly, without a reference, cannot be named: it has no membership.
        if (!pdfIsRef(raw)) return nullptr;
        groups.push_back(groupOf(optionalContent, raw));
        return IOptionalContentDetails::create(root, groups, ePolicyAnyOn, nullptr, optionalContent);
    }
    const VmValue rawGroups = dictGetSysName(ctx, dict, SN_OCGs);
    if (rawGroups != VM_EMPTY) {
        Resolved resolved(ctx, pf, rawGroups);
        const VmValue g = resolved.get();
        if (vmIsType(g, VT_ARRAY)) {
            for (int64_t i = 0; i < vmObj(g)->length; ++i) {
                const VmValue e = objArrayGet(vmArr(g), i);
                if (pdfIsRef(e)) groups.push_back(groupOf(optionalContent, e));
            }
        } else if (pdfIsRef(rawGroups) && vmIsType(g, VT_DICT)) {
            groups.push_back(groupOf(optionalContent, rawGroups));
        } else if (!pdfAbsent(g)) {
            throw Malformed{};
        }
    }
    Resolved p(ctx, pf, dictGetSysName(ctx, dict, SN_P));
    KPL::shared_ptr<IOptionalContentVisibilityExpression> expression;
    const VmValue ve = dictGetSysName(ctx, dict, SN_VE);
    if (ve != VM_EMPTY && !pdfAbsent(ve)) expression = CExpressionReader(ctx, pf, optionalContent).read(ve, 0);
    return IOptionalContentDetails::create(root, groups, policyOf(p.get()), expression, optionalContent);
}

}  // namespace

KPL::shared_ptr<IOptionalContentDetails> domdvOptionalContentMembership(VmContext* ctx, VmValue properties,
                                                                        const KPL::shared_ptr<ITulnOrvo>& root) {
    PdfContentState* cs = ctx ? pdfCurrentState(ctx) : nullptr;
    if (!cs || pdfAbsent(properties)) return nullptr;
    PdfFile* pf = pdfStateFile(cs);
    VmValue raw = properties;
    if (vmIsName(raw)) {
        raw = pdfFindResource(ctx, cs->resources, PDFR_PROPERTIES, vmLiteral(raw));
        if (raw == VM_EMPTY) return nullptr;
    }
    const KPL::OrvoDomPage* page = KPL::orvoDomPageOf(ctx);
    const auto* optionalContent = page ? static_cast<const IOptionalContent*>(page->optionalContent) : nullptr;
    try {
        return membershipOf(ctx, pf, raw, optionalContent, root);
    } catch (const Malformed&) {
        KPL::reportWarningMessage("TulnOrvo::domdvOptionalContentMembership",
                                  "Malformed optional content membership: the content is always shown");
        return nullptr;
    } catch (const KPL::IKPLError& e) {
        if (e.getErrorCode() == KPL::KPL_ERR_OPTIONAL_CONTENT_GROUP_NOT_FOUND) return nullptr;
        throw;
    }
}

int32_t domdvMarkedContentId(VmContext* ctx, VmValue properties,
                             const std::function<void(VmValue dictionary)>& withDictionary) {
    PdfContentState* cs = ctx ? pdfCurrentState(ctx) : nullptr;
    if (!cs || pdfAbsent(properties)) return -1;
    PdfFile* pf = pdfStateFile(cs);
    VmValue raw = properties;
    if (vmIsName(raw)) {
        raw = pdfFindResource(ctx, cs->resources, PDFR_PROPERTIES, vmLiteral(raw));
        if (raw == VM_EMPTY) return -1;
    }
    Resolved value(ctx, pf, raw);
    if (!vmIsType(value.get(), VT_DICT)) return -1;
    Resolved id(ctx, pf, dictGet(ctx, vmDictOf(value.get()), nameFromCString(ctx, "MCID")));
    int32_t mcid = -1;
    const VmValue v = id.get();
    if (vmIsInt(v)) {
        mcid = vmIntOf(v);
    } else if (vmIsNumber(v)) {
        float f = 0;
        // Rounded halves away from zero; a value no MCID can be names none.
        if (objGetFloat(v, &f) && std::isfinite(f) && std::fabs(f) < 2.0e9f) mcid = int32_t(std::lround(f));
    }
    if (withDictionary) withDictionary(value.get());
    return mcid < 0 ? -1 : mcid;
}

}  // namespace TulnOrvo
