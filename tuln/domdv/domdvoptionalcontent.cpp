// The membership of an /OC bracket from the interpreter's PDF objects: an
// OCG reference is a membership of that group alone; an OCMD gives its
// groups, policy (P) and visibility expression (VE). Expressions are
// bounded in depth and in size, so a file's reference loops and shared
// sub-expressions cannot make the walk endless.
#include "domdvoptionalcontent.h"

#include "domdvdevice.h"
#include "pdfobjectaccessor.h"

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

const char* const kPlace = "tuln\\domdv\\domdvdevice";

// The length is compared before the bytes, so a name that merely begins with the text does not
// match. A value that is not a name gives false, which lets callers pass whatever a dictionary
// lookup returned.
bool nameIs(VmValue v, const char* text) {
    return vmIsName(v) && nameLength(v) == std::strlen(text) && std::memcmp(nameText(v), text, nameLength(v)) == 0;
}

// A value pdfResolve handed over, released when it goes.
class Resolved {
public:
    // An absent entry stays VM_EMPTY and is not handed to pdfResolve, so the result of a failed
    // lookup can be wrapped directly.
    Resolved(VmContext* ctx, PdfFile* pf, VmValue v)
        : m_ctx(ctx), m_value(v == VM_EMPTY ? VM_EMPTY : pdfResolve(ctx, pf, v)) {}
    ~Resolved() {
        if (vmIsHeap(m_value) && !vmIsCode(m_value)) objRelease(m_ctx, m_value);
    }
    // A copy would release the same value a second time.
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
    // A code that came back in place of an object reads as VM_EMPTY, so the callers' type tests
    // reject it like an absent value.
    VmValue get() const { return vmIsCode(m_value) ? VM_EMPTY : m_value; }

private:
    VmContext* m_ctx;
    VmValue m_value;
};

// The caller must have checked pdfIsRef: the record is read without a null test.
PDFReferenceId idOf(VmValue reference) {
    const VmPdfRef* r = pdfRefOf(reference);
    return PDFReferenceId{r->objNum, r->gen};
}

// A missing P, a value that is not a name and an unknown name all fall through to AnyOn.
eVisibilityPolicy policyOf(VmValue p) {
    if (nameIs(p, "AllOn")) return ePolicyAllOn;
    if (nameIs(p, "AnyOff")) return ePolicyAnyOff;
    if (nameIs(p, "AllOff")) return ePolicyAllOff;
    return ePolicyAnyOn;
}

// Null when the context has no DOM page. makeOcgReference treats that as an error, while
// getOptionalContentDetails answers it with no membership.
const IOptionalContent* documentOptionalContent(VmContext* ctx) {
    const KPL::OrvoDomPage* page = KPL::orvoDomPageOf(ctx);
    return page ? static_cast<const IOptionalContent*>(page->optionalContent) : nullptr;
}

[[noreturn]] void undefined(int line) { KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, line); }

}  // namespace

// Takes the reference itself and not the object behind it, because a group is identified by object
// number and generation. The two failures carry different codes on purpose: the OCMD branch of
// getOptionalContentDetails turns KPL_ERR_UNDEFINED into a warning, whereas an unknown group
// passes through to that method's outer handler.
KPL::shared_ptr<IOptionalContentGroupReference> CDomDevice::makeOcgReference(VmValue reference) {
    if (!pdfIsRef(reference)) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // The document's groups are references into its object store; a number
    // it holds no group of is 121, which leaves the content without a membership.
    const IOptionalContent* optionalContent = documentOptionalContent(getContext());
    if (!optionalContent) undefined(__LINE__);
    KPL::shared_ptr<IOptionalContentGroupReference> group = groupReferenceOfNumber(optionalContent, idOf(reference));
    if (!group) KPL::throwKPLError(KPL::KPL_ERR_OPTIONAL_CONTENT_GROUP_NOT_FOUND, kPlace, __LINE__);
    return group;
}

KPL::shared_ptr<IOptionalContentVisibilityExpression> CDomDevice::parseVisibilityExpression(
    VmValue value, IPdfObjectAccessor* accessor) {
    if (!value || value == VM_EMPTY || !accessor) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // One counter serves the whole walk, while depth is counted per branch. Depth alone would not
    // do: arrays that each name the next one twice double the visits at every level, so 20 levels
    // would already mean about a million.
    int nodes = 0;
    return parseVisibilityExpression(value, *accessor, 0, nodes);
}

KPL::shared_ptr<IOptionalContentVisibilityExpression> CDomDevice::parseVisibilityExpression(
    VmValue value, IPdfObjectAccessor& accessor, int depth, int& nodes) {
    // A file's expression may refer to itself or share its parts: bounded.
    if (depth > kMaxExpressionDepth || ++nodes > kMaxExpressionNodes) undefined(__LINE__);
    CTulnPtr<object> resolved;
    VmValue v = value;
    if (pdfIsRef(value)) {
        // v and the array below are taken from this holder, so it has to stay in scope until the
        // operands are parsed.
        resolved = accessor.resolve(value);
        v = resolved.get();
        if (resolved.empty() || pdfAbsent(v)) undefined(__LINE__);
    }
    // Anything but an array is a leaf and must be a group reference. The unresolved value is
    // passed on, since the resolved object no longer tells its number.
    if (!vmIsType(v, VT_ARRAY)) {
        if (!pdfIsRef(value)) undefined(__LINE__);
        return IOptionalContentVisibilityExpression::createGroup(makeOcgReference(value));
    }
    VmArray* array = vmArr(v);
    const int64_t n = vmObj(v)->length;
    // The length test comes first so that element 0 is not read from an empty array.
    if (n < 1 || !vmIsName(objArrayGet(array, 0))) undefined(__LINE__);
    const VmValue op = objArrayGet(array, 0);
    const eExpressionType type = nameIs(op, "Not") ? eExpressionNot
                                 : nameIs(op, "And") ? eExpressionAnd
                                 : nameIs(op, "Or")  ? eExpressionOr
                                                     : eExpressionGroup;
    // eExpressionGroup doubles as the mark of an unknown operator here; real group leaves have
    // returned above. Not takes exactly one operand, hence a length of 2 with its name. And and Or
    // are accepted with no operands.
    if (type == eExpressionGroup || (type == eExpressionNot && n != 2)) undefined(__LINE__);
    KPL::CKPLVector<KPL::shared_ptr<IOptionalContentVisibilityExpression>, 1> operands;
    // For [/Not [/Or A B]] with references A and B, Not is at depth 0, Or at 1 and the groups at
    // 2, and nodes ends at 4.
    for (int64_t i = 1; i < n; ++i)
        operands.push_back(parseVisibilityExpression(objArrayGet(array, i), accessor, depth + 1, nodes));
    return IOptionalContentVisibilityExpression::create(type, operands);
}

// Null means the content has no membership. The value is kept beside its resolved form throughout:
// the resolved form tells an OCMD from a group, the reference names the group.
KPL::shared_ptr<IOptionalContentDetails> CDomDevice::getOptionalContentDetails(VmValue value) {
    if (!value || value == VM_EMPTY) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (!hasObjectAccessor()) undefined(__LINE__);
    IPdfObjectAccessor& accessor = getObjectAccessor();
    const IOptionalContent* optionalContent = documentOptionalContent(getContext());
    if (!optionalContent) return nullptr;
    VmContext* ctx = getContext();
    const KPL::shared_ptr<ITulnOrvo>& root = getRootObject();
    try {
        CTulnPtr<object> resolved;
        VmValue v = value;
        if (pdfIsRef(value)) {
            resolved = accessor.resolve(value);
            v = resolved.get();
            if (resolved.empty() || pdfAbsent(v)) return nullptr;
        }
        if (vmIsType(v, VT_DICT)) {
            VmDict* dict = vmDictOf(v);
            CTulnPtr<object> type = accessor.getDictEntry(v, SN_Type);
            if (nameIs(type.get(), "OCMD")) {
                KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroupReference>, 1> groups;
                KPL::shared_ptr<IOptionalContentVisibilityExpression> expression;
                // A malformed membership is reported and leaves the content
                // shown: refusing it would lose the whole page.
                try {
                    // The entry is read twice: raw, to name a single group by its reference, and
                    // through the accessor, to learn whether it is an array or a dictionary.
                    const VmValue rawGroups = dictGetSysName(ctx, dict, SN_OCGs);
                    CTulnPtr<object> g = accessor.getDictEntry(v, SN_OCGs);
                    if (vmIsType(g.get(), VT_ARRAY)) {
                        for (int64_t i = 0; i < vmObj(g.get())->length; ++i) {
                            const VmValue e = objArrayGet(vmArr(g.get()), i);
                            // Elements that are not references, such as null, are skipped without
                            // making the membership malformed.
                            if (pdfIsRef(e)) groups.push_back(makeOcgReference(e));
                        }
                    } else if (pdfIsRef(rawGroups) && vmIsType(g.get(), VT_DICT)) {
                        groups.push_back(makeOcgReference(rawGroups));
                    } else if (!g.empty() && !pdfAbsent(g.get())) {
                        // An OCGs entry of another kind is malformed and ends in the warning
                        // below; an absent one just leaves the list empty.
                        undefined(__LINE__);
                    }
                    const VmValue ve = dictGetSysName(ctx, dict, SN_VE);
                    if (ve != VM_EMPTY && !pdfAbsent(ve)) {
                        CTulnPtr<object> resolvedVe = accessor.resolve(ve);
                        // A VE that does not resolve to an array is ignored, and the groups and
                        // policy still stand. The parser gets the raw value and resolves it again
                        // itself.
                        if (vmIsType(resolvedVe.get(), VT_ARRAY)) expression = parseVisibilityExpression(ve, &accessor);
                    }
                } catch (const KPL::IKPLError& e) {
                    // Only KPL_ERR_UNDEFINED counts as malformed. A group that is not found goes
                    // on to the outer handler, which gives no membership without a warning.
                    if (e.getErrorCode() != KPL::KPL_ERR_UNDEFINED) throw;
                    KPL::reportWarningMessage("TulnOrvo::CDomDevice::getOptionalContentDetails",
                                              "Malformed optional content membership: the content is always shown");
                    return nullptr;
                }
                CTulnPtr<object> p = accessor.getDictEntry(v, SN_P);
                return IOptionalContentDetails::create(root, groups, policyOf(p.get()), expression, optionalContent);
            }
        }
        // A group given directly, without a reference, cannot be named: it has no membership.
        if (!pdfIsRef(value)) return nullptr;
        KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroupReference>, 1> groups;
        // Whatever the reference leads to, if it is not an OCMD it is tried as a group, and
        // makeOcgReference decides by its number. With one group the policy AnyOn simply follows
        // that group.
        groups.push_back(makeOcgReference(value));
        return IOptionalContentDetails::create(root, groups, ePolicyAnyOn, nullptr, optionalContent);
    } catch (const KPL::IKPLError& e) {
        if (e.getErrorCode() == KPL::KPL_ERR_OPTIONAL_CONTENT_GROUP_NOT_FOUND) return nullptr;
        throw;
    }
}

KPL::shared_ptr<IOptionalContentDetails> domdvOptionalContentMembership(VmContext* ctx, VmValue properties,
                                                                        CDomDevice& device) {
    // Names are the content's Properties resources: without content there are none.
    PdfContentState* cs = ctx ? pdfCurrentState(ctx) : nullptr;
    if (!cs || pdfAbsent(properties)) return nullptr;
    VmValue raw = properties;
    // Only a name is looked up; a dictionary or reference, as from an XObject's /OC entry, goes on
    // as it is.
    if (vmIsName(raw)) {
        raw = pdfFindResource(ctx, cs->resources, PDFR_PROPERTIES, vmLiteral(raw));
        if (raw == VM_EMPTY) return nullptr;
    }
    return device.getOptionalContentDetails(raw);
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
    // Holds the dictionary until the function returns, which keeps it alive during the
    // withDictionary call.
    Resolved value(ctx, pf, raw);
    // Without a dictionary the callback is not called at all.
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
    // Negative numbers in the file are folded into the one value that means none.
    return mcid < 0 ? -1 : mcid;
}

}  // namespace TulnOrvo
