// Operator definition: the PostScript operator table (procedures registered
// by the subsystems that own them), the PDF content-operator table, host
// operators; the host-hook wrappers; message formatting; fatal stops; the
// small operators currentcontext, inPDFjob, realtime, usertime, rand, rrand
// and srand.
#include <clocale>
#include <locale.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "kplplatform.h"
#include "vmpar.h"
#include "vmprivate.h"

namespace {

// The PostScript operator table, in order, with the variant where it is not 0.
const char* const kPsOperatorTable =
    "=,[,],<<,>>,abs:1,add,addglyph,aload,anchorsearch,and,arc,arcn:1,arct:1,arcto,array,ashow,astore,atan,awidthshow,"
    "begin,bind,bitshift,bytesavailable,cachestatus,ceiling,charpath,checkjobpassword,checkpassword,clear,"
    "cleardictstack,cleartomark,clip,clippath,cliprestore,clipsave,closefile,closepath,colorimage:2,compandadjust,"
    "concat,concatmatrix,copy,copypage:1,cos:4,count,countdictstack,countexecstack,counttomark,cshow,"
    "currentblackgeneration:1,currentcacheparams,currentcmykcolor,currentcolor,currentcolorrendering,"
    "currentcolorscreen,currentcolorspace,currentcolortransfer,currentcontext,currentdash,currentdevparams,"
    "currentdict,currentfile,currentflat,currentfont,currentglobal,currentgray,currentgstate,currenthalftone,"
    "currenthsbcolor:1,currentlinecap,currentlinejoin,currentlinewidth,currentmatrix:2,currentmiterlimit,"
    "currentobjectformat,currentoverprint,currentoverprintmode,currentpacking,currentpagedevice,currentpoint,"
    "currentrgbcolor,currentscreen,currentshared,currentsmoothness,currentstrokeadjust,currentsystemparams,"
    "currenttransfer,currentundercolorremoval:2,currentuserparams,curveto,cvi,cvlit,cvn,cvr,cvrs,cvs,cvx,def,"
    "defaultmatrix,defaultspot,definefont,defineresource,definesfntfontset,defineusername,defineuserobject,"
    "deletefile,dict,dictstack,div,dtransform:1,dup,echo,eexec,end,endjob,eoclip:1,eofill:1,eq,erasepage,exch,exec,"
    "execform,execfunction,execstack,execuserobject,executeonly,exit,exp,file,filenameforall,fileposition,fill,"
    "filter,findfont,findresource,flattenpath,floor:2,flush,flushfile,for,forall,gamma,gcheck,ge:2,get,getinterval,"
    "glyphshow,grestore,grestoreall,gsave,gstate,gt:3,identmatrix:1,idiv,idtransform:3,if,ifelse,image,imagemask:1,"
    "index,ineofill:1,infill,initclip,initgraphics,initmatrix,instroke:2,inueofill:1,inufill,inustroke,internaldict,"
    "invertmatrix,itransform:2,known,kshow,le:1,length,lineto:2,ln:1,load,log,loop,lt,makeblendedfont,makefont:1,"
    "makepattern,mark,matrix,maxlength,mod,moveto,mul,ne:1,neg,newpath,noaccess:1,not,nulldevice,or,packedarray,"
    "pathbbox,pathforall,pop,print,printerrorobject,printobject,put,putinterval,quit,rand,rcheck:4,rcurveto:1,read,"
    "readhexsfnt,readhexstring:1,readline:2,readonly,readstring,realtime,rectclip:1,rectfill,rectstroke,removeall,"
    "removeglyphs,renamefile,repeat,resetfile,resourceforall,resourcestatus:1,restore,reversepath,rlineto:3,"
    "rmoveto:1,roll,rootfont:1,rotate,round:3,rrand,run,save,scale,scalefont,scheck,search,selectfont,serialnumber,"
    "setbbox,setblackgeneration,setcachedevice,setcachedevice2:1,setcachelimit,setcacheparams,setcharwidth,"
    "setcmykcolor:4,setcmykoverprint:32772,setcolor,setcolorrendering,setcolorscreen,setcolorspace,"
    "setcolortransfer,setdash,setdevparams,setfileposition,setflat,setfont,setglobal,setgray:1,setgstate,"
    "sethalftone,sethsbcolor:32771,setlinecap,setlinejoin:1,setlinewidth,setmatrix,setmiterlimit,setobjectformat,"
    "setoverprint,setoverprintmode,setpacking,setpagedevice,setrgbcolor:3,setscreen,setshared,setsmoothness,"
    "setstrokeadjust,setsystemparams,settransfer,setucacheparams,setundercolorremoval:1,setuserparams,"
    "setvmthreshold,show,showpage,sin:3,sqrt:2,srand,status,stop,stopped,store,string:1,stringmatch,stringwidth,"
    "stroke:2,strokepath,sub:1,token,transform,translate,truncate:1,type,uappend,ucache,ucachestatus,ueofill:1,"
    "ufill,undef,undefinefont,undefineresource:2,undefineuserobject,upath,usertime,ustroke,ustrokepath,vmreclaim,"
    "vmstatus,wcheck:2,where,widthshow,write,writehexstring,writeobject,writestring,xcheck,xor,xshow:1,xyshow:3,"
    "yshow:2,stdtinttransform,##_tulnblend_##,resetdefaultspaces,definefontset,##_NDV_##,##_CDV_##:1,"
    "iodeviceinstances,refcnt,displaylistbreak,definecmap,definerearrangedcmap,SpecialRun:1,PDFexec,PDFfile,"
    "PDFpage,PDFpagebbox,PDFpagecropbox:1150,PDFpageartbox:1409,PDFpagetrimbox:1410,PDFpagebleedbox:1411,"
    "PDFpagerotation,PDFpagecount,PDFSetOCCD,devforall,devmount,devdismount,devformat,devstatus,ramsize,inPDFjob,"
    "PDFdefinesfntfontset:1,PDFdefinefontset:1,PDFincrementaloffsets";

// The capacity of Tables::ps. Parsing stops at this many entries even when text remains, so a name
// added to the string needs this number raised with it.
constexpr int kPsOperatorCount = 371;

// One entry of the parsed table. proc stays null until a subsystem registers it, sysName is an
// index into kVmSystemNames or -1, and variant ends up in the length field of the operator
// record's header.
struct TableEntry {
    VmOpProc proc;
    int16_t sysName;
    int32_t variant;
};

// The process-wide registry between the two phases of start-up: the register functions fill in
// procedures here, and vmDefineOperatorTables later turns the filled entries into operator records
// for a context. Nothing here belongs to a context, so several contexts can be defined from the
// same tables.
struct Tables {
    TableEntry ps[kPsOperatorCount];
    int count = 0;
    // The PDF content operators, a table per subsystem that has some.
    const VmOperatorDef* pdf[8] = {};
    // Operators whose names are not system names.
    struct Named {
        // Only the pointer is kept, so the caller's string must live as long as the process goes
        // on defining contexts.
        const char* name;
        VmOpProc proc;
    } named[16] = {};
    Tables() {
        // Every process builds these: one pass over the system names, the last of equal names winning.
        std::unordered_map<std::string_view, int> systemNames;
        systemNames.reserve(size_t(kVmSystemNameCount));
        // The map's keys are views of the name strings, not copies.
        for (int i = 0; i < kVmSystemNameCount; ++i) systemNames[kVmSystemNames[i]] = i;
        const char* p = kPsOperatorTable;
        while (*p && count < kPsOperatorCount) {
            const char* end = p;
            while (*end && *end != ',') ++end;
            // The search is bounded by this entry's end, so a colon in a later entry is not taken
            // for this one's.
            const char* colon = static_cast<const char*>(std::memchr(p, ':', size_t(end - p)));
            const size_t len = size_t((colon ? colon : end) - p);
            const auto found = systemNames.find(std::string_view(p, len));
            const int idx = found == systemNames.end() ? -1 : found->second;
            // atoi stops at the comma by itself. For "abs:1," the name is the 3 characters "abs"
            // and the variant 1; for "add," there is no colon, so the variant is 0.
            int variant = colon ? std::atoi(colon + 1) : 0;
            if (variant == 65535) variant = -1;
            // A name that is not a system name still takes its slot, with index -1, and
            // vmDefineOperatorTables passes over it.
            ps[count++] = TableEntry{nullptr, int16_t(idx), variant};
            p = *end ? end + 1 : end;
        }
    }
};

// Built on the first call, which makes registration possible from any initialisation order; the
// language guarantees a single construction even when threads race to it.
Tables& tables() {
    static Tables t;
    return t;
}

// The "C" locale object, made once and kept for the life of the process. Should newlocale fail,
// this is a null handle, with which uselocale changes nothing, and formatting goes on in the
// thread's current locale.
locale_t cLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

}  // namespace

// Sets the procedure of each entry with this system name; a later registration replaces an earlier
// one. The loop does not stop at the first match, so a name listed twice gets the procedure in
// both entries. False means that the table has no such name. It must run before
// vmDefineOperatorTables, which leaves out entries without a procedure.
bool vmRegisterOperator(int sysName, VmOpProc proc) {
    Tables& t = tables();
    bool found = false;
    for (int i = 0; i < t.count; ++i) {
        if (t.ps[i].sysName == sysName) {
            t.ps[i].proc = proc;
            found = true;
        }
    }
    return found;
}

bool vmRegisterNamedOperator(const char* name, VmOpProc proc) {
    Tables& t = tables();
    for (Tables::Named& n : t.named) {
        // Slots fill from the front and are not emptied, so the first slot that is free or has the
        // same name is the right one: a repeated name replaces its procedure instead of taking a
        // second slot.
        if (n.name && std::strcmp(n.name, name) != 0) continue;
        n.name = name;
        n.proc = proc;
        return true;
    }
    return false;
}

void vmRegisterPdfOperators(const VmOperatorDef* table) {
    Tables& t = tables();
    for (const VmOperatorDef*& slot : t.pdf) {
        // Tables are told apart by address, so registering the same one again changes nothing.
        if (slot == table) return;
        if (!slot) {
            slot = table;
            return;
        }
    }
}

// The operators of the runtime's own Parts.
extern const VmOperatorDef kVmDictOperators[];
extern const VmOperatorDef kVmControlOperators[];
extern const VmOperatorDef kVmMathOperators[];
extern const VmOperatorDef kVmSaveOperators[];
extern const VmOperatorDef kVmBasicOperators[];
extern const VmOperatorDef kVmCompositeOperators[];
extern const VmOperatorDef kVmSmallOperators[];
extern const VmOperatorDef kVmFileOperators[];
extern const VmOperatorDef kVmUserParamOperators[];
extern const VmOperatorDef kVmScanOperators[];
extern const VmOperatorDef kVmPrintOperators[];
extern const VmOperatorDef kVmResourceOperators[];
extern const VmOperatorDef kVmSysParamOperators[];
extern const VmOperatorDef kVmDeviceOperators[];
extern const VmOperatorDef kVmBindOperators[];
extern const VmOperatorDef kVmBinaryTokenOperators[];

// Runs its body once per process, however many contexts are started. Only the name and procedure
// of each definition are passed on: the variant of a PostScript operator comes from
// kPsOperatorTable, not from these tables.
void vmRegisterRuntimeOperators() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const VmOperatorDef* t : {kVmDictOperators, kVmControlOperators, kVmMathOperators, kVmSaveOperators,
                                       kVmBasicOperators, kVmCompositeOperators, kVmSmallOperators, kVmFileOperators,
                                       kVmUserParamOperators, kVmScanOperators, kVmPrintOperators,
                                       kVmResourceOperators, kVmSysParamOperators, kVmDeviceOperators, kVmBindOperators,
                                       kVmBinaryTokenOperators})
            for (const VmOperatorDef* d = t; d->proc; ++d) vmRegisterOperator(d->sysName, d->proc);
    });
}

// Makes an operator record and enters it in dict under the literal form of its name; the record
// carries the same literal name. Answers 0 or an error code.
int vmDefineOperator(VmContext* ctx, VmValue name, VmOpProc proc, int variant, VmDict* dict) {
    VmOperator* op = vmNewOperatorRecord(ctx);
    if (!op) return E_VMerror;
    op->proc = proc;
    op->name = vmLiteral(name);
    op->h.length = variant;
    // The record stays in its page with its two references; the dictionary takes one.
    const int e = dictPut(ctx, dict, vmLiteral(name), vmVal(op));
    if (e) return e;
    return 0;
}

int vmDefineSystemOperator(VmContext* ctx, VmValue name, VmOpProc proc, int variant) {
    return vmDefineOperator(ctx, name, proc, variant, ctx->g->systemdict);
}

// Fills systemdict, then pdfDict, from the registered tables. It stops at the first failure with
// -1, and what was defined up to then stays in the dictionaries. Both dictionaries have to exist
// before the call.
int vmDefineOperatorTables(VmContext* ctx) {
    Tables& t = tables();
    for (int i = 0; i < t.count; ++i) {
        const TableEntry& e = t.ps[i];
        // No procedure means that no subsystem registered this operator, and a negative index that
        // its name is unknown; neither is an error, and the name is simply not defined.
        if (!e.proc || e.sysName < 0) continue;
        if (vmDefineSystemOperator(ctx, nameSystem(ctx, e.sysName), e.proc, e.variant) != 0) return -1;
    }
    for (const Tables::Named& n : t.named) {
        // Named slots are filled without gaps, so the first empty one ends the list.
        if (!n.name) break;
        const VmValue name = nameFromCString(ctx, n.name);
        if (vmIsCode(name) || vmDefineSystemOperator(ctx, name, n.proc, 0) != 0) return -1;
    }
    if (!ctx->g->pdfDict) return -1;
    for (const VmOperatorDef* table : t.pdf)
        for (const VmOperatorDef* d = table; d && d->proc; ++d)
            if (vmDefineOperator(ctx, nameSystem(ctx, d->sysName), d->proc, d->variant == 65535 ? -1 : d->variant,
                                 ctx->g->pdfDict) != 0)
                return -1;
    return 0;
}

// Enters a host procedure in systemdict, with an optional value attached for it to find in the
// record's arg field. Unlike the table operators, its record is a block allocated on its own, so
// the whole header is set here. Answers 0 or an error code.
int vmDefineHostOperator(VmContext* ctx, const char* name, VmOpProc proc, VmValue attached) {
    if (!ctx || !name || !ctx->g || !ctx->g->systemdict) return E_unregistered;
    const VmValue n = nameFromCString(ctx, name);
    if (vmIsCode(n)) return int(n);
    auto* op = static_cast<VmOperator*>(vmAllocBlock(ctx, sizeof(VmOperator), 8));
    if (!op) return E_VMerror;
    op->h = VmObject{1, A_XOPER | A_GLOBAL | A_READ | A_EXEC, VT_OPERATOR, 0, 0, 0};
    op->proc = proc;
    op->name = n;
    op->arg = VM_NULL;
    // A heap value is shared with the caller, so the record takes its own reference and marks that
    // with perType 2. An immediate value is stored as it is, and a zero value leaves VM_NULL in
    // place.
    if (vmIsHeap(attached)) {
        objAddRef(attached);
        op->arg = attached;
        op->h.perType = 2;
    } else if (attached) {
        op->arg = attached;
    }
    const int e = dictPut(ctx, ctx->g->systemdict, n, vmVal(op));
    // The block began with a count of 1; dropping that reference gives it up when the dictionary
    // did not accept it.
    if (e) objRelease(ctx, vmVal(op));
    return e;
}

// Answers 0 whether or not the name was defined, so it can be called for an operator that was
// never entered.
int vmUndefineHostOperator(VmContext* ctx, const char* name) {
    if (!ctx || !name || !ctx->g->systemdict) return 0;
    const VmValue n = nameFromCString(ctx, name);
    if (!vmIsCode(n)) dictUndef(ctx, ctx->g->systemdict, n);
    return 0;
}

// --- Formatting and messages -------------------------------------------------------------------

int osVsnprintf(VmContext*, char* buffer, size_t size, const char* format, va_list args) {
    // uselocale switches the calling thread only, so other threads keep their locale. Under "C" a
    // real has a point as its decimal sign; a host locale could otherwise turn 1.5 into "1,5". The
    // old locale must be put back before any return.
    locale_t old = uselocale(cLocale());
    const int n = std::vsnprintf(buffer, size, format, args);
    uselocale(old);
    if (n < 0) return E_ioerror;
    // The count from vsnprintf leaves out the closing zero, so a count equal to size is already a
    // truncation: 16 characters for a 16-byte buffer leave 15 and the zero, and the answer is
    // E_rangecheck. Success answers 0, not the length.
    if (size_t(n) >= size) return E_rangecheck;
    return 0;
}

int osSnprintf(VmContext* ctx, char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = osVsnprintf(ctx, buffer, size, format, args);
    va_end(args);
    return r;
}

int osMessagef(VmContext* ctx, const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    locale_t old = uselocale(cLocale());
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    uselocale(old);
    va_end(args);
    if (n < 0) return -1;
    // A long message is cut, not refused: a text of 600 characters is sent as its first 511. The
    // length answered is the cut one, and it is the same when no message hook is set.
    const int len = n < int(sizeof buf) ? n : int(sizeof buf) - 1;
    osWriteMessage(ctx, buf, len);
    return len;
}

// Without a hook the text is dropped silently. The text goes with an explicit length, which is
// what the hook should go by.
void osWriteMessage(VmContext* ctx, const char* text, int32_t length) {
    if (!ctx || !ctx->g || !ctx->g->config || !ctx->g->config->messageHook) return;
    ctx->g->config->messageHook(ctx, text, length, ctx->g->config);
}

void osHostWriteOutput(VmContext* ctx, const char* data, int32_t length) {
    if (!ctx || !ctx->g || !ctx->g->config || !ctx->g->config->outputHook) return;
    ctx->g->config->outputHook(ctx, data, length, ctx->g->config);
}

void osHostRenderPoll(VmContext* ctx) {
    if (ctx && ctx->g && ctx->g->config && ctx->g->config->renderPollHook)
        ctx->g->config->renderPollHook(ctx, ctx->g->config);
}

// The restricted check comes first and does not depend on a configuration or a hook being present.
void osHostPoll(VmContext* ctx) {
    if (ctx && ctx->g && ctx->g->restricted > 0) vmRestrictedCheck(ctx);
    if (ctx && ctx->g && ctx->g->config && ctx->g->config->pollHook) ctx->g->config->pollHook(ctx, ctx->g->config);
}

void osHostNotifyState(VmContext* ctx, int state) {
    if (ctx && ctx->g && ctx->g->config && ctx->g->config->stateHook)
        ctx->g->config->stateHook(ctx, state, ctx->g->config);
}

// The hooks that must give an answer report E_invalidaccess when the host has not set them,
// whereas the notifications around them just do nothing.
int osHostOpenRequest(VmContext* ctx, void* request) {
    if (!ctx || !ctx->g || !ctx->g->config || !ctx->g->config->streamRequestHook) return E_invalidaccess;
    return ctx->g->config->streamRequestHook(ctx, request);
}

int osHostPdfFileOpen(VmContext* ctx, void* hostArea) {
    if (!ctx || !ctx->g || !ctx->g->config || !ctx->g->config->pdfFileOpenHook) return E_invalidaccess;
    return ctx->g->config->pdfFileOpenHook(ctx, hostArea);
}

void osHostPdfFileClose(VmContext* ctx, void* hostArea) {
    if (ctx && ctx->g && ctx->g->config && ctx->g->config->pdfFileCloseHook)
        ctx->g->config->pdfFileCloseHook(ctx, hostArea);
}

// Without a hook *result is left untouched, so the caller must give it a value beforehand. A
// context without a reservation reports a size of 0.
void osHostMemoryBudget(VmContext* ctx, int32_t contexts, int64_t* result) {
    if (!ctx || !ctx->g || !ctx->g->config || !ctx->g->config->memoryBudgetHook) return;
    VmSegReservation* r = vmReservationOf(ctx);
    ctx->g->config->memoryBudgetHook(ctx, r ? int64_t(r->size) : 0, contexts, result);
}

// Writes the text with each line end, be it CR, LF or the pair, as one CR LF. For "a\r\nb\n" it
// writes "a", CR LF, "b", CR LF; the LF after the CR is skipped, or the first line would be
// followed by an empty one.
void osConsoleWrite(VmContext*, int handle, const char* data, int32_t length) {
    int32_t start = 0;
    for (int32_t i = 0; i < length; ++i) {
        if (data[i] == '\r' || data[i] == '\n') {
            if (i > start) (void)!::write(handle, data + start, size_t(i - start));
            (void)!::write(handle, "\r\n", 2);
            if (data[i] == '\r' && i + 1 < length && data[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (length > start) (void)!::write(handle, data + start, size_t(length - start));
}

[[noreturn]] void osPanic(VmContext* ctx, const char* message) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, "Tuln panic: %s\n", message ? message : "");
    // The message goes straight to descriptor 1, past the stdio buffer, so text still waiting in
    // that buffer has to go out first to keep the order.
    std::fflush(stdout);
    (void)!::write(1, buf, std::strlen(buf));
    if (ctx && ctx->g && ctx->g->config && ctx->g->config->panicHook) ctx->g->config->panicHook(ctx);
    // _Exit runs no exit handlers or static destructors, which could touch state that is no longer
    // consistent.
    std::_Exit(1);
}

namespace {
// The thread of the first fatal stop (0: none yet).
std::atomic<uint64_t> gFatalThread{0};
// Only the first fatal stop reports; a later one on another thread ends its
// thread (the first one's own hook may stop again: it goes on).
void claimFatal() {
    const uint64_t self = kplGetCurrentThreadId();
    uint64_t none = 0;
    // A failed exchange stores the holder's thread id in none. So there are three cases: the slot
    // was free and is now ours; it holds our own id and we go on; it holds another id and this
    // thread ends.
    if (!gFatalThread.compare_exchange_strong(none, self) && none != self) kplExitThread(-1);
}
}  // namespace

[[noreturn]] void osFatal(VmContext* ctx, const char* message) {
    claimFatal();
    // The default hook is osPanic, which reports and ends with status 1.
    if (ctx && ctx->g && ctx->g->config && ctx->g->config->fatalHook) ctx->g->config->fatalHook(ctx, message);
    // Reached when there is no hook or the hook returns. _Exit does not flush stdio, hence the
    // flush; the parent process sees the status -1 as 255.
    std::fflush(stdout);
    std::_Exit(-1);
}

// Like osFatal, but the hook gets the code as decimal text. The longest 32-bit value,
// "-2147483648", takes 12 bytes with its zero and fits. The code is not the exit status.
[[noreturn]] void parFatalExit(VmContext* ctx, int code) {
    claimFatal();
    char text[16];
    std::snprintf(text, sizeof text, "%d", code);
    if (ctx && ctx->g && ctx->g->config && ctx->g->config->fatalHook) ctx->g->config->fatalHook(ctx, text);
    std::fflush(stdout);
    std::_Exit(-1);
}

int osIsFinite(double v) { return std::isfinite(v) ? 1 : 0; }

int32_t osRealTime(VmContext* ctx, int reset) {
    const int64_t now = int64_t(kplGetPerformanceCounter() / 1000000u);
    // A start of 0 stands for a clock that has not been started, so the first call starts it and
    // answers 0, as does a call with a negative reset.
    if (reset < 0 || !ctx->g->osTimeStart) ctx->g->osTimeStart = now;
    const int64_t month = int64_t(31) * 86400000;
    return int32_t((now - ctx->g->osTimeStart) % month);
}

// The fixed clock wins over everything, and mode is then ignored, so the start time is not reset
// either. The realtime operator calls osRealTime directly and does not see the fixed value.
int32_t osElapsedMilliseconds(VmContext* ctx, int mode) {
    if (ctx->g->clockFixed) return ctx->g->clockFixedValue;
    return osRealTime(ctx, mode);
}

void osSetFixedClock(VmContext* ctx, int fixed, int32_t value) {
    ctx->g->clockFixed = fixed ? 1 : 0;
    ctx->g->clockFixedValue = value;
}

// An additive generator over 31 words in which each new value is the sum, modulo 2^32, of the
// values 31 and 3 places before it. The words run from the oldest at index 30 to the newest at
// index 0. They are renewed as a block and handed out from 30 down to 0; randomNext is the index
// of the next one, or -1 when the block is used up.
int32_t vmRandomNext(VmContext* ctx) {
    uint32_t* s = ctx->g->randomWords;
    if (ctx->g->randomNext < 0) {
        s[30] += s[2];
        s[29] += s[1];
        s[28] += s[0];
        // The loop must run downwards: s[k + 3] has to be renewed already when s[k] uses it. The
        // three sums above it come first because their partners still belong to the old block.
        for (int k = 27; k >= 0; --k) s[k] += s[k + 3];
        ctx->g->randomNext = 30;
    }
    // Dropping the lowest bit gives a result from 0 to 2147483647.
    return int32_t(s[ctx->g->randomNext--] >> 1);
}

void vmRandomSeed(VmContext* ctx, uint32_t seed) {
    uint32_t* s = ctx->g->randomWords;
    uint32_t x = seed;
    s[30] = x;
    for (int k = 29; k >= 0; --k) {
        x = x * 1103515145u + 12345u;
        s[k] = x;
    }
    // Marks the block as used up, so the first draw mixes the seed words instead of handing them
    // out. The 310 draws below are ten whole blocks of 31, after which the index is -1 again.
    ctx->g->randomNext = -1;
    for (int i = 0; i < 310; ++i) vmRandomNext(ctx);
}

int32_t osUserTime(VmContext* ctx) {
    uint64_t user = 0, sys = 0;
    // When the process times cannot be had, the real time stands in; the argument 0 keeps the
    // running start time.
    if (!kplGetProcessTimes(user, sys)) return osRealTime(ctx, 0);
    return int32_t((user / 1000) % (uint64_t(31) * 86400000));
}

// --- Small operators ----------------------------------------------------------------------

namespace {

int opCurrentcontext(VmContext* ctx, VmOperator*) { return vmPush(ctx, vmInt(ctx->number)); }

int opInPDFjob(VmContext* ctx, VmOperator*) { return vmPush(ctx, vmBool(ctx->g->pdfJob != 0)); }

int pushInt(VmContext* ctx, int64_t v) {
    VmValue w;
    const int e = vmMakeInteger(ctx, v, &w);
    if (e) return e;
    const int r = vmPush(ctx, w);
    // The integer may be an object of its own, so a push that fails must give it up here.
    if (r) objRelease(ctx, w);
    return r;
}

int opRealtime(VmContext* ctx, VmOperator*) { return pushInt(ctx, osRealTime(ctx, 0)); }

int opUsertime(VmContext* ctx, VmOperator*) {
    // The cast comes before the sums so that they are made in 64 bits.
    return pushInt(ctx, int64_t(osUserTime(ctx)) + ctx->g->cpuAccumulated - ctx->g->cpuBase);
}

// Steps the seed modulo 2^32 and pushes a value mixed from its low 31 bits, so the result is never
// negative. From a seed of 0 the new seed is 907633129, shifted right by 10 it is 886360, and the
// exclusive or of the two, 907339697, is pushed. This state is separate from the words of
// vmRandomNext.
int opRand(VmContext* ctx, VmOperator*) {
    uint32_t seed = uint32_t(ctx->g->randomSeed);
    seed = 907633129u - seed * 1043968403u;
    ctx->g->randomSeed = int32_t(seed);
    const uint32_t s = seed & 0x7FFFFFFFu;
    return pushInt(ctx, int64_t(s ^ (s >> 10)));
}

// Pushes the whole seed, not the last result of rand; all 32 bits are kept, so it can be negative.
int opRrand(VmContext* ctx, VmOperator*) { return pushInt(ctx, ctx->g->randomSeed); }

int opSrand(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    int32_t s;
    // The operand is checked and converted before anything changes: after a typecheck it is still
    // on the stack and the seed is as before.
    if (!vmIsNumber(v) || !objGetIntRounded(v, &s)) return E_typecheck;
    ctx->g->randomSeed = s;
    vmPop(ctx, 1);
    return 0;
}

}  // namespace

// The null procedure ends the table, since vmRegisterRuntimeOperators walks it without a count.
extern const VmOperatorDef kVmSmallOperators[] = {
    {opCurrentcontext, SN_currentcontext, 0}, {opInPDFjob, SN_inPDFjob, 0}, {opRealtime, SN_realtime, 0},
    {opUsertime, SN_usertime, 0},             {opRand, SN_rand, 0},         {opRrand, SN_rrand, 0},
    {opSrand, SN_srand, 0},                   {nullptr, 0, 0},
};
