// The comment and page-selection operators of distill jobs.
#include "distcomments.h"

#include <cstring>
#include <new>
#include <string>

#include "kplerror.h"
#include "orvojob.h"
#include "vmcore.h"
#include "vmnames.h"

namespace DeziRoze {

using KPL::KPLSysString;

// The references released here are the ones opBegin took with objAddRef. Entries that opEnd hands
// back to the dictionary are erased from the map beforehand, so they are not released twice.
void CDistCommentHandler::clear(VmContext* ctx) {
    for (auto& [name, value] : m_saved) objRelease(ctx, value);
    m_saved.clear();
}

namespace {

const char* const kBegin = "OrvoBeginCommentDict";
const char* const kGet = "OrvoGetComment";
const char* const kEnd = "OrvoEndCommentDict";
const char* const kPageWanted = "OrvoIsPageWanted";
const char* const kSkipRest = "OrvoSkipRestOfJob";

// The handler of the operator's attached host object, or null.
CDistCommentHandler* handlerOf(VmOperator* op) {
    // The type check has to come before the cast, because reinterpret_cast checks nothing itself.
    // A handler with a null callback counts as no handler, so the operators can use callback()
    // without a test of their own.
    if (!op || !vmIsType(op->arg, VT_HOST1)) return nullptr;
    auto* host = reinterpret_cast<KPL::OrvoHostObject*>(vmObj(op->arg));
    auto* h = host->object ? dynamic_cast<CDistCommentHandler*>(host->object) : nullptr;
    return h && h->callback() ? h : nullptr;
}

// An SDK error of the callback goes to the message output; the operator answers undefined.
int reportError(VmContext* ctx, const char* text) {
    const size_t n = std::strlen(text);
    osWriteMessage(ctx, text, int32_t(n));
    osWriteMessage(ctx, "\n", 1);
    return E_undefined;
}

// The top of the dictionary stack sits at ddepth - 1, so an empty stack must be caught first. The
// begin and end operators turn null into E_typecheck.
VmDict* currentDict(VmContext* ctx) {
    if (ctx->ddepth == 0) return nullptr;
    VmDict* d = ctx->dstack[ctx->ddepth - 1];
    return d && d->h.type == VT_DICT ? d : nullptr;
}

// The name of a key without its first character; keys of one character or none are skipped (0).
VmValue commentName(VmContext* ctx, const KPLSysString& key) {
    // The result is 0, an error code or a name, and callers test for them in that order. The 7
    // characters of "%%Title" become the 6-character name "%Title".
    if (key.size() <= 1) return 0;
    return nameIntern(ctx, key.data() + 1, key.size() - 1);
}

// For "%%Title" this defines the procedure { /%Title OrvoGetComment } under the name "%Title" in
// the current dictionary. The value it hides is kept in the handler, for opGet to run and opEnd to
// put back.
int opBegin(VmContext* ctx, VmOperator* op) {
    if (!ctx) return E_unregistered;
    CDistCommentHandler* h = handlerOf(op);
    VmDict* dict = currentDict(ctx);
    if (!h || !dict) return E_typecheck;
    std::vector<KPLSysString> keys;
    try {
        keys = h->callback()->getCommentKeys();
    } catch (const KPL::IKPLError& e) {
        return reportError(ctx, e.what());
    }
    const VmValue get = nameFromCString(ctx, kGet);
    if (vmIsCode(get)) return int(get);
    for (const KPLSysString& key : keys) {
        const VmValue name = commentName(ctx, key);
        if (name == 0) continue;
        if (vmIsCode(name)) return int(name);
        VmArray* proc = vmNewArray(ctx, 2, vmAllocGlobal(ctx));
        if (!proc) return E_VMerror;
        proc->elems[0] = vmLiteral(name);
        // The executable bit makes the interpreter run this element, while the literal name before
        // it is merely pushed. That is why opGet finds the name on top of the stack and the
        // comment string beneath it.
        proc->elems[1] = get | VM_EXECBIT;
        proc->h.attrs |= A_EXEC | A_XARRAY;
        const VmValue procValue = vmVal(proc);
        const VmValue earlier = dictGet(ctx, dict, vmLiteral(name));
        // A name is saved once. If a key comes twice, the second lookup finds the procedure stored
        // a moment ago, and saving that would lose the real earlier value and make opGet run
        // itself.
        if (earlier != VM_EMPTY && !h->saved().count(vmLiteral(name))) {
            objAddRef(earlier);
            h->saved()[vmLiteral(name)] = earlier;
        }
        if (int e = dictPut(ctx, dict, vmLiteral(name), procValue)) {
            // dictPut takes over the reference when it succeeds, so the procedure has to be
            // released here on failure.
            objRelease(ctx, procValue);
            return e;
        }
    }
    return 0;
}

int opGet(VmContext* ctx, VmOperator* op) {
    if (!ctx) return E_unregistered;
    CDistCommentHandler* h = handlerOf(op);
    if (!h) return E_typecheck;
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    const VmValue name = vmArg(ctx, 0), text = vmArg(ctx, 1);
    if (!vmIsName(name) || !vmIsType(text, VT_STRING)) return E_typecheck;
    const VmString* s = vmStr(text);
    // The callback sees the text before any earlier definition runs. If it throws, both operands
    // are still on the stack when the error is returned.
    try {
        h->callback()->handleComment(KPLSysString(reinterpret_cast<const char*>(s->chars), size_t(s->h.length)));
    } catch (const KPL::IKPLError& e) {
        return reportError(ctx, e.what());
    }
    const auto it = h->saved().find(vmLiteral(name));
    if (it != h->saved().end() && it->second != VM_EMPTY) {
        // The earlier definition runs with the string as its operand.
        objAddRef(it->second);
        // The value takes the slot of the name, which leaves the string directly below it for
        // opExec. The reference added above goes with the stack slot, and the map keeps its own
        // for the next comment of this name.
        vmArg(ctx, 0) = it->second;
        return opExec(ctx, op);
    }
    vmPop(ctx, 2);
    return 0;
}

// The keys are asked for again, not remembered from opBegin. Names are restored properly if the
// callback gives the same list both times and the same dictionary is current.
int opEnd(VmContext* ctx, VmOperator* op) {
    if (!ctx) return E_unregistered;
    CDistCommentHandler* h = handlerOf(op);
    VmDict* dict = currentDict(ctx);
    if (!h || !dict) return E_typecheck;
    std::vector<KPLSysString> keys;
    try {
        keys = h->callback()->getCommentKeys();
    } catch (const KPL::IKPLError& e) {
        h->clear(ctx);
        return reportError(ctx, e.what());
    }
    int result = 0;
    for (const KPLSysString& key : keys) {
        const VmValue name = commentName(ctx, key);
        if (name == 0) continue;
        if (vmIsCode(name)) {
            result = int(name);
            break;
        }
        const VmValue literal = vmLiteral(name);
        const auto it = h->saved().find(literal);
        if (it != h->saved().end() && it->second != VM_EMPTY) {
            const VmValue value = it->second;
            // The map's reference passes to the dictionary, so the entry goes first; otherwise
            // clear would release the value again.
            h->saved().erase(it);
            if (int e = dictPut(ctx, dict, literal, value)) {
                objRelease(ctx, value);
                result = e;
                break;
            }
        } else {
            if (it != h->saved().end()) h->saved().erase(it);
            const int e = dictUndef(ctx, dict, literal);
            // A name that is already gone is the state wanted here, so E_undefined does not count
            // as a failure.
            if (e && e != E_undefined) {
                result = e;
                break;
            }
        }
    }
    // This also runs after the loop broke off, and releases the values that were not put back.
    h->clear(ctx);
    return result;
}

int opPageWanted(VmContext* ctx, VmOperator*) {
    if (!ctx) return E_unregistered;
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    int64_t page = 0;
    if (!objGetInteger(ctx, vmArg(ctx, 0), &page)) return E_typecheck;
    bool wanted = false;
    if (KPL::OrvoPrivate* p = KPL::orvoPrivateOf(ctx)) {
        const uint64_t n = uint64_t(page);
        wanted = true;
        // A bound of 0 means no bound. With firstPage 2 and lastPage 5, page 1 gives false, page 5
        // gives true, and page 6 gives false and sets stopRequested, which opSkipRest then
        // reports.
        if (p->firstPage && n < p->firstPage) wanted = false;
        if (p->lastPage && n > p->lastPage) {
            wanted = false;
            p->stopRequested = 1;
        }
    }
    // The answer reuses the operand's slot, so the stack depth stays the same; the operand must be
    // released before it is overwritten.
    objRelease(ctx, vmArg(ctx, 0));
    vmArg(ctx, 0) = vmBool(wanted);
    return 0;
}

int opSkipRest(VmContext* ctx, VmOperator*) {
    if (!ctx) return E_unregistered;
    const KPL::OrvoPrivate* p = KPL::orvoPrivateOf(ctx);
    return vmPush(ctx, vmBool(p && p->stopRequested));
}

}  // namespace

bool installCommentOperators(VmContext* ctx, const KPL::shared_ptr<IDistCommentCallback>& callback) {
    if (!ctx || !callback) return false;
    auto* host = static_cast<KPL::OrvoHostObject*>(memAllocZero(ctx, sizeof(KPL::OrvoHostObject)));
    if (!host) return false;
    host->h = VmObject{1, A_GLOBAL, VT_HOST1, 0, 0, int32_t(sizeof(KPL::OrvoHostObject))};
    try {
        auto* handler = new KPL::CRCObjectSingle<CDistCommentHandler>(callback);
        handler->addRef();
        host->object = handler;
    } catch (const std::bad_alloc&) {
        // No operator refers to the block yet, so it can be freed directly instead of through its
        // reference count.
        memFree(ctx, host);
        return false;
    }
    const VmValue attached = vmVal(host);
    bool ok = true;
    struct Op {
        const char* name;
        VmOpProc proc;
    };
    for (const Op& o : {Op{kBegin, opBegin}, Op{kGet, opGet}, Op{kEnd, opEnd}})
        if (vmDefineHostOperator(ctx, o.name, o.proc, attached) != 0) {
            ok = false;
            break;
        }
    // The operators hold the object now (each its own reference).
    objRelease(ctx, attached);
    return ok;
}

bool installPageSelectionOperators(VmContext* ctx) {
    if (!ctx) return false;
    // No host object is attached, since both procedures ignore their operator argument and find
    // the job record through the context. If the first definition fails, the second is not tried.
    return vmDefineHostOperator(ctx, kPageWanted, opPageWanted, 0) == 0 &&
           vmDefineHostOperator(ctx, kSkipRest, opSkipRest, 0) == 0;
}

bool removeJobOperators(VmContext* ctx) {
    if (!ctx) return false;
    for (const char* name : {kPageWanted, kSkipRest, kBegin, kEnd})
        if (vmUndefineHostOperator(ctx, name) != 0) return false;
    return true;
}

}  // namespace DeziRoze
