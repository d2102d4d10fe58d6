// The PDF input job of the instance: the DOM devices, the "domdv" output
// device, opening a PDF from a %kpl% stream, running pages into the device
// and the page queries.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "colourc.h"
#include "colourops.h"
#include "devices.h"
#include "domclassids.h"
#include "domdv.h"
#include "domfont.h"
#include "domadapter.h"
#include "domtext.h"
#include "domimagedata.h"
#include "dombrush.h"
#include "pdfobjectaccessor.h"
#include "pdfoutputtext.h"
#include "xlatjob.h"
#include "distorvo.h"
#include "domsecurity.h"
#include "domform.h"
#include "dompage.h"
#include "base35fonts.h"
#include "forms.h"
#include "graphics.h"
#include "kplerror.h"
#include "kplplatform.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "pagedevice.h"
#include "pdfread.h"
#include "tulndomtempfiles.h"
#include "tulninstanceimpl.h"
#include "vmcore.h"
#include "vmembed.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

const char* const kPlace = "tuln\\tulnpdfjob";

[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

// The largest page the interpreter takes (200 inches), the medium every page
// size fits on.
constexpr float kLargestPage = 14400;

// The "domdv" output device: the DOM device as the chain's base, over a page
// device record at 72 dots per inch whose one medium takes any page size.
VmValue domdvOutputDevice(VmContext* ctx, const char* options) {
    if (!options || std::strcmp(options, "domdv") != 0) return 0;
    if (int e = TulnOrvo::domdvInstall(ctx)) return VmValue(e);
    const VmValue d = pageNewDevice(ctx, 612, 792, 72, 72, 7, 0);
    if (vmIsCode(d)) return d;
    PageDeviceRecord* r = pageRecordOf(d);
    r->pageFlags |= PDF_ROLL_FED | PDF_LARGER_MEDIUM;
    r->media[0].width = r->media[0].height = kLargestPage;
    return d;
}

std::once_flag g_registered;


// Lines of the job's set-up, sent before the file is opened.
const char* const kSetUp =
    "<<\n"
    "   /OutputDevice\n"
    "   (domdv)\n"
    ">> setpagedevice\n"
    "0 setcachelimit\n"
    "<< /UseFauxFonts false >> setuserparams\n"
    "<<\n"
    "   /EnableDownsampling false\n"
    "   /PreserveImageSamples true\n"
    "   /MaxImageMergeItem 0\n"
    "   /DisablePDFFormCache false\n"
    "   /disable1BitImagetoImageMaskOptimization true\n"
    "   /PDFClipBoxName /MediaBox\n"
    "   /OrvoOCMode true\n"
    "   /FloatingPointPDFBBoxes true\n"
    "   /DisablePSXObjects true\n"
    "   /PDFValidateCachedData true\n"
    ">> setuserparams\n"
    "<<\n"
    "   /BeginPage { pop 1 setflat false setstrokeadjust }\n"
    // The page device gives no EndPage of its own: without one no page is transmitted.
    "   /EndPage { exch pop 2 ne }\n"
    ">> setpagedevice\n"
    "<< /Password () /FontResourceDir (%vdxfont%) >> setsystemparams\n"
    "$error /SubstituteFont /vdxsubstitutefont cvx put\n";

const char* const kIntents[4] = {
    "<< /DefaultRenderingIntent /Perceptual >> setuserparams\n",
    "<< /DefaultRenderingIntent /RelativeColorimetric >> setuserparams\n",
    "<< /DefaultRenderingIntent /Saturation >> setuserparams\n",
    "<< /DefaultRenderingIntent /AbsoluteColorimetric >> setuserparams\n",
};

}  // namespace

// The page of the file object on top of the operand stack, or null.
VmValue CTulnInstance::pageDict(uint32_t index, PdfFile** file) {
    VmContext* ctx = m_context;
    if (vmStackCount(ctx) < 1 || !pdfIsFile(vmArg(ctx, 0))) return 0;
    *file = pdfFileOf(vmArg(ctx, 0));
    // A walk of the page tree puts the page objects in place of their
    // references, up to the page it finds: the numbers are noted in page
    // order, before any walk passes them.
    while (m_pageObjects.size() <= index && !m_pageObjectsEnded) {
        int32_t objNum = -1;
        const VmValue page = pdfFindPage(ctx, *file, int32_t(m_pageObjects.size() + 1), &objNum);
        if (vmIsCode(page) || !vmIsType(page, VT_DICT)) {
            if (vmIsHeap(page)) objRelease(ctx, page);
            m_pageObjectsEnded = true;
            break;
        }
        objRelease(ctx, page);
        m_pageObjects.push_back(objNum);
    }
    const VmValue page = pdfFindPage(ctx, *file, int32_t(index + 1), nullptr);
    if (vmIsCode(page)) return 0;
    if (!vmIsType(page, VT_DICT)) {
        if (vmIsHeap(page)) objRelease(ctx, page);
        return 0;
    }
    return page;
}

void tulnRegisterPdfJob() {
    std::call_once(g_registered, [] {
        gsRegister();
        formsRegister();
        colourConverterRegister();
        pdfReadInstall();
        pageRegisterOutputDevice("domdv", domdvOutputDevice);
    });
}

namespace {

int opDoNothing(VmContext*, VmOperator*) { return 0; }

}  // namespace

// Content streams written with a doubled "QQ" run as if it were absent.
void CTulnInstance::registerQQ() {
    const VmValue dict = dictGetSysName(m_context, m_context->g->systemdict, SN_PDFDict);
    if (dict == VM_EMPTY || !vmIsType(dict, VT_DICT))
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal Error: Could not access PDF operator dictionary");
    const VmValue name = nameFromCString(m_context, "QQ");
    if (vmIsCode(name)) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    if (vmDefineOperator(m_context, name, opDoNothing, 0, vmDictOf(dict)) != 0)
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal Error: Could not register workaround operator");
}

// Every job starts with no dictionaries; the PDF input also sets how many it
// keeps: ORVO_PDF_DICTCACHE_COUNT when it is a whole number of at least 1, else 100.
void CTulnInstance::resetDictionaryCache(bool fromEnvironment) {
    m_dictionaryCache.clear();
    if (!fromEnvironment) return;
    uint64_t limit = 100;
    // The whole text is the number: no leading blanks either.
    if (const char* count = std::getenv("ORVO_PDF_DICTCACHE_COUNT");
        count && (std::isdigit(static_cast<unsigned char>(*count)) || *count == '-' || *count == '+')) {
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(count, &end, 10);
        if (*end == 0 && errno == 0 && v >= 1) limit = uint64_t(v);
    }
    m_dictionaryCache.setCostLimit(limit);
}

void CTulnInstance::registerDomDevices() {
    // The transparency, optional-content and colour-conversion filters become
    // pass-throughs: the DOM keeps groups and colour spaces as the file has them.
    if (TulnOrvo::domdvRegisterPassThroughs(m_context) != 0) fail(KPL_ERR_UNDEFINED, __LINE__);
}

shared_ptr<IDOMSecurityInfo> CTulnInstance::getSecurityInfo() {
    requireJob(ePDFInput);
    const OrvoDomPage* page = orvoDomPageOf(m_context);
    if (!page) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error: Orvo private structures missing");
    if (!page->encrypted) return nullptr;
    const OrvoDomPage::Security& s = page->security;
    shared_ptr<IKPLObject> made;
    if (s.flags & 1) {
        IDOMPublicKeyPDFSecurityInfo::Data record;
        record.handlerName = page->securityHandler;
        record.permissions = s.permissions;
        record.version = s.version;
        record.revision = s.revision;
        record.keyLength = s.keyLength;
        record.encryptMetadata = s.encryptMetadata != 0;
        if (m_classFactory) m_classFactory->createInstance(made, DOMClassID::CDOMPublicKeyPDFSecurityInfo, &record);
    } else {
        IDOMStandardPDFSecurityInfo::Data record;
        record.password = sysStr(m_pdfPassword);
        record.permissions = s.permissions;
        record.version = s.version;
        record.revision = s.revision;
        record.keyLength = s.keyLength;
        record.ownerAccess = (s.flags & 2) != 0;  // the owner password opened it
        record.encryptMetadata = s.encryptMetadata != 0;
        if (m_classFactory) m_classFactory->createInstance(made, DOMClassID::IDOMPDFSecurityInfo, &record);
    }
    shared_ptr<IDOMSecurityInfo> info = objectCast<IDOMSecurityInfo>(std::move(made));
    if (!info) fail(KPL_ERR_UNDEFINED, __LINE__);
    return info;
}

bool CTulnInstance::pdfDecryptionFailed() const {
    const OrvoDomPage* page = orvoDomPageOf(m_context);
    return page && page->decryptionFailed;
}

int32_t CTulnInstance::beginPDFInputJob(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                        const PdfInputSettings& settings) {
    if (!settings.stream || settings.sourceId == 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // A base-35 assignment names installed fonts: without their map it could reach no page.
    if (settings.base35Fonts && settings.fontFolder.empty()) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_context || m_jobState != eIdle) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_pdfPageCount = 0;
    m_pageObjects.clear();
    m_pageObjectsEnded = false;
    m_accessor = nullptr;
    m_catalog = m_trailer = nullptr;
    setPdfPassword(settings.password);
    OrvoPrivate* p = orvoPrivateOf(m_context);
    if (!p) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error: Orvo private structure missing");
    p->interrupted = 0;
    resetDictionaryCache(true);

    setProgressMonitor(monitor);
    startTuln(nullptr, nullptr);
    // A failure from here leaves the instance idle: its next job reboots the context.
    m_needsReboot = true;
    if (!vmAttachThread(m_context)) {
        reportWarningMessage("KPL::CTulnInstance::beginPDFInputJob", "Could not change owning thread!");
        fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    // The record lives in the restarted context (a reboot frees the earlier one).
    p = orvoPrivateOf(m_context);
    if (!p) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error: Orvo private structure missing");
    freeDomPage();
    void* block = memAllocZero(m_context, sizeof(OrvoDomPage));
    if (!block) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    auto* record = new (block) OrvoDomPage();
    p->domPage = record;
    record->inputStream = settings.stream;
    record->sourceID = settings.sourceId;
    record->remapIdentityType11 = settings.remapIdentityType11 ? 1 : 0;
    record->base35Fonts = settings.base35Fonts;
    const char* noShare = std::getenv("ORVO_PDF_DONT_SHARE_STREAM");
    if (!noShare || !*noShare) {
        shared_ptr<IRAInputStream> shared = IRAInputStream::createShared(m_classFactory, settings.stream);
        if (shared) record->inputStream = shared;
    }
    const char* capture = std::getenv("ORVO_TRANSFORMED_FORM_CAPTURE");
    record->transformedFormCapture = capture && std::strcmp(capture, "enabled") == 0;

    m_pdfResourceLimit = 100000;
    if (const char* limit = std::getenv("Q_PDF_RESOURCE_LIMIT");
        limit && std::isdigit(static_cast<unsigned char>(*limit))) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(limit, &end, 10);
        if (*end == 0 && errno == 0 && v <= 0xFFFFFFFFull) m_pdfResourceLimit = int32_t(uint32_t(v));
    }

    registerDomDevices();
    CKPLFS* fs = getKPLFS();
    if (!fs->setStreamForFile(record->inputStream, "in.pdf")) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (settings.certificate && !fs->setStreamForFile(settings.certificate, "certificate.pfx"))
        fail(KPL_ERR_UNDEFINED, __LINE__);

    sendPostScript(kSetUp);
    // Damaged files are repaired where they can be: the input gives what they still hold.
    sendPostScript("<< /RepairBrokenPDF true >> setuserparams\n");
    if (settings.blockFontFallback) sendPostScript("<< /BlockFontFallback true >> setuserparams\n");
    if (settings.defaultRenderingIntent < 0 || settings.defaultRenderingIntent > 3) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    sendPostScript(kIntents[settings.defaultRenderingIntent]);
    sendPostScript("copyfontstubs\n");
    // The installed fonts, after the built-in ones: a name both give runs the built-in font.
    if (!settings.fontFolder.empty()) installFontMapFonts(settings.fontFolder);

    // The password travels as hexadecimal digits: no character of it needs escaping.
    std::string open = "(%kpl%in.pdf)";
    if (settings.certificate) open += "(%kpl%certificate.pfx) cvn\n";
    open += "<";
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char c : settings.password) {
        open += kHex[c >> 4];
        open += kHex[c & 15];
    }
    open += "> cvn PDFfile\n";
    try {
        sendPostScript(open.c_str());
    } catch (const IKPLError& e) {
        if (e.getErrorCode() != KPL_ERR_INTERNAL_RIP) throw;
        if (pdfDecryptionFailed())
            throwKPLErrorWithMessage(KPL_ERR_PDF_ENCRYPTED, kPlace, __LINE__,
                                     "Error opening encrypted PDF; No valid password provided, and/or incorrect private key");
        throwKPLErrorWithMessage(KPL_ERR_PDF_OPEN, kPlace, __LINE__, "Error opening input PDF stream");
    }
    open.assign(open.size(), '\0');

    sendPostScript("dup PDFpagecount\n");
    if (vmStackCount(m_context) < 2) fail(KPL_ERR_UNDEFINED, __LINE__);
    const VmValue top = vmArg(m_context, 0);
    if (!vmIsInt(top) || vmIntOf(top) < 0 || vmIntOf(top) > 0x7FFFFFFE) fail(KPL_ERR_UNDEFINED, __LINE__);
    const int64_t count = vmIntOf(top);
    vmPop(m_context, 1);
    // The file object stays on the operand stack for the whole job.
    if (!pdfIsFile(vmArg(m_context, 0))) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_pdfPageCount = int32_t(count);
    m_accessor = TulnOrvo::IPdfObjectAccessor::create(m_session, m_context, vmArg(m_context, 0), true);
    if (!m_accessor) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_accessor->setSourceStream(settings.stream);
    registerQQ();
    m_jobState = ePDFInput;
    return m_pdfPageCount;
}

void CTulnInstance::beginPDFOutputJob(const PDFOutputJobOptions& o, const shared_ptr<IOutputStream>& output) {
    if (!m_context) fail(KPL_ERR_UNDEFINED, __LINE__);
    OrvoPrivate* p = orvoPrivateOf(m_context);
    if (!p || m_jobState != eIdle) fail(KPL_ERR_UNDEFINED, __LINE__);
    p->interrupted = 0;
    setProgressMonitor(o.progressMonitor);
    m_jobState = ePDFOutput;
    // The text is the options' alone: its refusals come before the interpreter starts.
    const KPLSysString text = pdfOutputSetupText(o);
    // A restart drops the job records of the context: the adapter state is made after it.
    startTuln(nullptr, nullptr);
    if (!vmAttachThread(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (domMakeAdapterState(m_context, pdfOutputPaintFlags(o)) != 0) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    // Images passed through unchanged reach the distiller as files of "%temp%".
    if (!tulnAttachDomTempFiles(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    DomAdapterState* s = domAdapterStateOf(m_context);
    s->allowRestrictedFonts = o.allowRestrictedFonts ? 1 : 0;
    s->unicodeRequired = o.unicodeRequired ? 1 : 0;
    s->dilateMaskedImages = o.dilateMaskedImages ? 1 : 0;
    // The two switches the distiller's device reads: every mark kept, SDK numbering.
    s->distSwitchA = o.retainClippedContent ? 1 : 0;
    s->distSwitchB = o.incrementalUpdate ? 1 : 0;
    const char* threshold = std::getenv("Q_STALE_FONT_DISCARD_THRESH");
    s->discardThreshold = domStaleFontDiscardThreshold(threshold && std::strlen(threshold) <= 260 ? threshold : "");
    CKPLFS* fs = getKPLFS();
    if (!output || !fs->setStreamForFile(output, "out.pdf")) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The "dist_" requests and the SDK controls are answered by the glue.
    distSdkInstallRequests();
    sendPostScript(text.c_str());
    // The registry is filled once here rather than at a job's first CJK font; a
    // failure only prints its message.
    sendPostScript(kPreloadUnicodeCIDMaps);
}

void CTulnInstance::beginPSOutputJob(const PSOutputJobOptions& o, const shared_ptr<IOutputStream>& output) {
    if (!m_context) fail(KPL_ERR_UNDEFINED, __LINE__);
    OrvoPrivate* p = orvoPrivateOf(m_context);
    if (!p || m_jobState != eIdle) fail(KPL_ERR_UNDEFINED, __LINE__);
    p->interrupted = 0;
    setProgressMonitor(o.progressMonitor);
    m_jobState = ePSOutput;
    const KPLSysString text = psOutputSetupText(o);
    startTuln(nullptr, nullptr);
    if (!vmAttachThread(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (domMakeAdapterState(m_context, DOM_PAINT_PSOUT) != 0) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    domAdapterStateOf(m_context)->allowRestrictedFonts = 1;
    if (domMakeImageTables(m_context, uint64_t(o.imageCacheMB) << 20) != 0) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    CKPLFS* fs = getKPLFS();
    if (!output || !fs->setStreamForFile(output, "out.ps")) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The translator calls no hook that this record does not name.
    if (xlatRecordJobSetup(m_context, o.injectionCallback, o.injectionCallbackUser) != 0)
        fail(KPL_ERR_UNDEFINED, __LINE__);
    sendPostScript(text.c_str());
}

void CTulnInstance::translatePage(const shared_ptr<IDOMFixedPage>& page) {
    if (!m_context || !page || m_jobState != ePSOutput) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!vmAttachThread(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    pushHostObject(page);
    sendPostScript("domprocesspage\n");
    // The reusable images stay while they fit their budget.
    domDropImageDataOverBudget(m_context);
}

void CTulnInstance::countImageUse(const shared_ptr<IDOMImageBrush>& brush) {
    if (!m_classFactory || !m_context || m_jobState != ePSOutput) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (domCountImageUse(m_context, brush) != 0) fail(KPL_ERR_UNDEFINED, __LINE__);
}

bool CTulnInstance::isPDFResourceLimitExceeded() const {
    if (m_pdfResourceLimit == 0) return false;
    if (!m_context || !m_context->g) fail(KPL_ERR_UNDEFINED, __LINE__);
    return uint32_t(m_pdfResourceLimit) < uint32_t(m_context->g->fontsDefined);
}

namespace {

// A file name inside a PostScript string literal: every byte that could end it escaped.
std::string psStringText(std::string_view text) {
    std::string s;
    for (unsigned char c : text) {
        if (c < 32 || c > 126 || c == '(' || c == ')' || c == '\\') {
            char oct[8];
            std::snprintf(oct, sizeof oct, "\\%03o", c);
            s += oct;
        } else {
            s += char(c);
        }
    }
    return s;
}

}  // namespace

void CTulnInstance::deleteFont(std::string_view name, std::string_view fontDirectory,
                               std::string_view cidFontDirectory) {
    if (name.empty()) return;
    if (!m_context || m_jobState != eIdle) fail(KPL_ERR_UNDEFINED, __LINE__);
    OrvoPrivate* p = orvoPrivateOf(m_context);
    if (!p) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error: Orvo private structure missing");
    p->interrupted = 0;
    m_jobState = eDistill;
    // The job returns to idle whatever happens, and the next job starts afresh.
    struct Idle {
        CTulnInstance* self;
        ~Idle() {
            self->m_jobState = eIdle;
            self->m_needsReboot = true;
            if (OrvoPrivate* q = orvoPrivateOf(self->m_context)) q->interrupted = 0;
        }
    } idle{this};
    const std::string fonts(fontDirectory), cidFonts(cidFontDirectory);
    startTuln(fonts.empty() ? nullptr : fonts.c_str(), cidFonts.empty() ? nullptr : cidFonts.c_str());
    if (!vmAttachThread(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    const std::string file = psStringText(name);
    std::string text;
    if (!fonts.empty()) text += "(%font%" + file + ") dup status { pop pop pop pop deletefile }{ pop } ifelse\n";
    if (!cidFonts.empty())
        text += "(%resource%CIDFont/" + file + ") dup status { pop pop pop pop deletefile }{ pop } ifelse\n";
    if (!text.empty()) sendPostScript(text.c_str());
    vmEndInput(m_context);
}

void CTulnInstance::beginPDFToDOMJob(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor) {
    if (!m_context || m_jobState != eIdle) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_pageObjects.clear();
    m_pageObjectsEnded = false;
    resetDictionaryCache(false);
    setProgressMonitor(monitor);
    // The state is the job's from here, whatever fails later.
    m_jobState = ePDFToDOM;
    startTuln(nullptr, nullptr);
    m_needsReboot = true;
    OrvoPrivate* p = orvoPrivateOf(m_context);
    if (!p) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error: Orvo private structure missing");
    p->interrupted = 0;
    freeDomPage();
    void* block = memAllocZero(m_context, sizeof(OrvoDomPage));
    if (!block) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    auto* record = new (block) OrvoDomPage();
    p->domPage = record;
    record->sourceID = generateUniqueID();
    record->transformedFormCapture = 0;
    if (!vmAttachThread(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    registerDomDevices();
    sendPostScript("<</OutputDevice(domdv)>> setpagedevice\n");
}

// The standard fonts are installed under names of their own (the font for Helvetica is not named
// Helvetica): the font answered stands for the name when it is the font the lookup selected for that
// name (the current font, whose FontName it carries), or when the job's base-35 table assigned it.
bool CTulnInstance::standsForBase35Name(std::string_view name, std::string_view fontName) {
    if (fontName.empty()) return false;
    const GsState* gs = gsCurrent(m_context);
    if (gs && vmIsType(gs->font, VT_DICT)) {
        const VmValue own = dictGetSysName(m_context, vmDictOf(gs->font), SN_FontName);
        if (vmIsName(own) && std::string_view(nameText(own), nameLength(own)) == fontName) return true;
    }
    const OrvoDomPage* page = orvoDomPageOf(m_context);
    auto* table = page && page->base35Fonts ? dynamic_cast<IBase35FontProvider*>(page->base35Fonts.get()) : nullptr;
    return table && table->isFontFor(name, fontName);
}

shared_ptr<IDOMFontOpenType> CTulnInstance::findBase35Font(std::string_view name) {
    if (!m_context || m_jobState != ePDFToDOM) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!vmAttachThread(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<TulnOrvo::IPdfObjectAccessor> accessor = TulnOrvo::IPdfObjectAccessor::createForContext(m_session, m_context);
    pushHostObject(accessor);
    // The name travels as a string literal: every byte that could end it is escaped.
    const std::string text = "(" + psStringText(name) + ") cvn OrvoDOMFindBase35Font\n";
    try {
        sendPostScript(text.c_str());
    } catch (const IKPLError& e) {
        // The lookup found no font for the name (the operator refuses names it has none for).
        if (e.getErrorCode() != KPL_ERR_INTERNAL_RIP) throw;
        fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    }
    if (vmStackCount(m_context) < 1) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    const VmValue top = vmArg(m_context, 0);
    IRCObject* object = nullptr;
    if (vmIsType(top, VT_HOST1)) object = reinterpret_cast<OrvoHostObject*>(vmObj(top))->object;
    shared_ptr<IDOMFontOpenType> font(object ? dynamic_cast<IDOMFontOpenType*>(object) : nullptr);
    vmPop(m_context, 1);
    if (!font) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    KPLSysString found = font->getName();
    if (found.empty()) found = font->getPostScriptName(m_classFactory, 0);
    const std::string_view answered(found.data(), found.size());
    if (answered != name && !standsForBase35Name(name, answered)) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    return font;
}

shared_ptr<IDOMFontOpenType> CTulnInstance::getCJKFallbackFont() {
    if (!m_context || m_jobState != ePDFToDOM) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!vmAttachThread(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IKPLTempStore> store = m_session ? m_session->getTempStore() : nullptr;
    shared_ptr<IKPLTempStoreObject> object = store ? store->createTempObject() : nullptr;
    if (!object) fail(KPL_ERR_UNDEFINED, __LINE__);
    CKPLFS* fs = getKPLFS();
    struct Bindings {
        CKPLFS* fs;
        ~Bindings() { fs->clearStreams(); }
    } bindings{fs};
    if (!fs->setStreamForFile(object->createWriter(), "cjkfallback.ttf")) fail(KPL_ERR_UNDEFINED, __LINE__);
    const VmValue in = fsOpenFile(m_context, "%ttfont%n019002g_V8_1.ttf", FM_READ, 0);
    if (vmIsCode(in)) fail(KPL_ERR_UNDEFINED, __LINE__);
    const VmValue out = fsOpenFile(m_context, "%kpl%cjkfallback.ttf", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    if (vmIsCode(out)) {
        fileClose(m_context, vmFileOf(in), 0);
        objRelease(m_context, in);
        fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    int e = fileCopyToFile(m_context, vmFileOf(in), out);
    fileClose(m_context, vmFileOf(in), 0);
    if (fileClose(m_context, vmFileOf(out), 0) < 0 && !e) e = E_ioerror;
    objRelease(m_context, in);
    objRelease(m_context, out);
    if (e) fail(KPL_ERR_UNDEFINED, __LINE__);
    return IDOMFontOpenType::create(m_classFactory, object->createReader());
}

void CTulnInstance::getIncrementalOffsets(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                          const shared_ptr<IRAInputStream>& stream, CKPLVector<uint64_t, 1>& offsets) {
    if (!stream) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_context || m_jobState != eIdle) fail(KPL_ERR_UNDEFINED, __LINE__);
    OrvoPrivate* p = orvoPrivateOf(m_context);
    if (!p) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error: Orvo private structure missing");
    p->interrupted = 0;
    resetDictionaryCache(false);
    setProgressMonitor(monitor);
    startTuln(nullptr, nullptr);
    // Whatever happens, the input ends here and the next job starts afresh.
    m_needsReboot = true;
    if (!vmAttachThread(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    CKPLFS* fs = getKPLFS();
    struct Bindings {
        CKPLFS* fs;
        ~Bindings() { fs->clearStreams(); }
    } bindings{fs};
    if (!fs->setStreamForFile(stream, "in.pdf")) fail(KPL_ERR_UNDEFINED, __LINE__);
    const int64_t depth = vmStackCount(m_context);
    sendPostScript("(%kpl%in.pdf) PDFincrementaloffsets\n");
    if (vmStackCount(m_context) <= depth || !vmIsType(vmArg(m_context, 0), VT_ARRAY)) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The reader lists them oldest first; the caller's first is the newest.
    VmArray* a = vmArr(vmArg(m_context, 0));
    CKPLVector<uint64_t, 1> found;
    const int32_t count = a->h.length;
    if (count < 0) fail(KPL_ERR_UNDEFINED, __LINE__);
    found.resize(uint32_t(count));
    for (int32_t i = 0; i < count; ++i) {
        int64_t v = 0;
        if (!objGetInteger(m_context, objArrayGet(a, i), &v) || v < 0) fail(KPL_ERR_UNDEFINED, __LINE__);
        found[uint32_t(count - 1 - i)] = uint64_t(v);
    }
    vmPop(m_context, 1);
    const int before = m_context->g->hostState;
    m_endingInput = before != HS_ENDED && before != HS_STOPPED;
    vmEndInput(m_context);
    p = orvoPrivateOf(m_context);
    if (p) p->interrupted = 0;
    try {
        checkForErrors(false);
    } catch (...) {
        m_endingInput = false;
        throw;
    }
    m_endingInput = false;
    offsets = std::move(found);
}

void CTulnInstance::requirePdfPage(uint32_t index) const {
    if (!m_context) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!orvoDomPageOf(m_context))
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error: Orvo private structures missing");
    if (m_jobState != ePDFInput) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (index >= uint32_t(m_pdfPageCount)) fail(KPL_ERR_UNDEFINED, __LINE__);
}

bool CTulnInstance::getPageReference(uint32_t index, uint32_t& objectNumber, uint32_t& generation) {
    requirePdfPage(index);
    vmAttachThread(m_context);
    PdfFile* file = nullptr;
    const VmValue page = pageDict(index, &file);
    if (!page) fail(KPL_ERR_UNDEFINED, __LINE__);
    objRelease(m_context, page);
    const int32_t objNum = index < m_pageObjects.size() ? m_pageObjects[index] : -1;
    if (objNum <= 0) return false;
    int kind = 0;
    int64_t position = 0;
    int32_t gen = 0;
    if (pdfXrefEntryInfo(m_context, file, objNum, &kind, &position, &gen) != 0 || kind != 1) gen = 0;
    objectNumber = uint32_t(objNum);
    generation = uint32_t(gen < 0 ? 0 : gen);
    return true;
}

namespace {

// Rotate of the page or its nearest ancestor that has one: an integer, or a
// real taken as the whole number it truncates to; 0 when none is a number.
int32_t inheritedRotate(VmContext* ctx, PdfFile* file, VmValue page) {
    VmValue node = page;
    objAddRef(node);
    int32_t value = 0;
    // A Parent chain that loops ends at this depth.
    for (int depth = 0; depth < 64 && vmIsType(node, VT_DICT); ++depth) {
        const VmValue r = pdfDictGetResolved(ctx, file, vmDictOf(node), SN_Rotate);
        if (vmIsCode(r)) break;
        if (r != VM_EMPTY && vmLiteral(r) != VM_NULL) {
            if (vmIsInt(r)) {
                const int64_t v = vmIntOf(r);
                value = int32_t(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
            } else if (vmIsReal(r)) {
                const float f = vmRealOf(r)->f;
                if (std::isfinite(f) && std::fabs(f) < 2147483520.0f) value = int32_t(f);
            }
            if (vmIsHeap(r)) objRelease(ctx, r);
            break;
        }
        const VmValue parent = pdfDictGetResolved(ctx, file, vmDictOf(node), SN_Parent);
        objRelease(ctx, node);
        node = vmIsCode(parent) ? VM_NULL : parent;
    }
    if (vmIsHeap(node)) objRelease(ctx, node);
    return value;
}

}  // namespace

void CTulnInstance::getPageBoxes(uint32_t index, TulnOrvo::PageBoxes& boxes) {
    requirePdfPage(index);
    vmAttachThread(m_context);
    PdfFile* file = nullptr;
    const VmValue page = pageDict(index, &file);
    if (!page) fail(KPL_ERR_UNDEFINED, __LINE__);
    const float unit = pdfPageUserUnit(m_context, file, page);
    struct Entry {
        int key;
        RectTmpl<double>* box;
    } entries[] = {{SN_MediaBox, &boxes.mediaBox}, {SN_CropBox, &boxes.cropBox},   {SN_BleedBox, &boxes.bleedBox},
                   {SN_TrimBox, &boxes.trimBox},   {SN_ArtBox, &boxes.artBox}};
    int error = 0;
    for (const Entry& e : entries) {
        float b[4];
        bool present = false;
        if (!error) error = pdfPageBoxIfPresent(m_context, file, page, b, e.key, &present);
        if (error || !present) {
            *e.box = RectTmpl<double>(0, 0, -1, -1);
            continue;
        }
        double x0 = b[0], y0 = b[1], x1 = b[2], y1 = b[3];
        if (x0 > x1) std::swap(x0, x1);
        if (y0 > y1) std::swap(y0, y1);
        *e.box = RectTmpl<double>(x0 * unit, y0 * unit, (x1 - x0) * unit, (y1 - y0) * unit);
    }
    // Defaults (a missing MediaBox, a Rotate that is no multiple of 90) are the caller's.
    boxes.rotate = error ? 0 : inheritedRotate(m_context, file, page);
    objRelease(m_context, page);
    if (error) fail(KPL_ERR_UNDEFINED, __LINE__);
    boxes.userUnit = unit;
}

namespace {

// The page run the domdv device turns into a fixed page: its content, or
// (annotation mode) only the appearance streams of its annotations.
void formatPageRun(char (&text)[2048], uint32_t index, bool annotations) {
    const char* const page = annotations ? "  { File << /PageNumber PageNum /WantAllAnnotations true "
                                           "/SkipPageContent true >> PDFpage } stopped Failed\n"
                                         : "  { File PageNum PDFpage } stopped Failed\n";
    const int n = std::snprintf(text, sizeof text,
                  "4 dict begin\n"
                  "  dup /File exch def\n"
                  "  /PageNum %d def\n"
                  "  /Dicts countdictstack def\n"
                  // After an error, reported as the executive would, what the page
                  // left goes: dictionaries it began, and the operands down to its
                  // own save, whose restore brings back the state before it. Made
                  // before the page runs: a restore refuses procedures newer than it.
                  "  /Failed {\n"
                  "    {\n"
                  "      errordict /handleerror get exec\n"
                  "      { countdictstack Dicts gt { end } { exit } ifelse } loop\n"
                  "      { counttomark 0 eq { exit } if dup type /savetype eq { restore } { pop } ifelse } loop\n"
                  "    } if\n"
                  "  } def\n"
                  "  /MediaBox [ File PageNum PDFpagebbox ] def\n"
                  "  MediaBox 0 get MediaBox 2 get gt\n"
                  "  { MediaBox 0 get MediaBox 0 MediaBox 2 get put MediaBox exch 2 exch put } if\n"
                  "  MediaBox 1 get MediaBox 3 get gt\n"
                  "  { MediaBox 1 get MediaBox 1 MediaBox 3 get put MediaBox exch 3 exch put } if\n"
                  "  <<\n"
                  "     /PageSize [ MediaBox 2 get MediaBox 0 get sub\n"
                  "                 MediaBox 3 get MediaBox 1 get sub]\n"
                  "  >> setpagedevice\n"
                  "  gsave\n"
                  "  MediaBox 0 get neg MediaBox 1 get neg translate\n"
                  "  mark\n"
                  "%s"
                  "  cleartomark\n"
                  "  grestore\n"
                  "  showpage\n"
                  "end\n",
                  int(index + 1), page);
    // A cut text would run half a page.
    if (n < 0 || size_t(n) + 1 >= sizeof text) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
}

// Every form of the tree below node, in tree order.
void collectForms(const shared_ptr<IDOMNode>& node, CKPLVector<shared_ptr<IDOMForm>, 1>& out, int depth) {
    if (depth > 4096) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    for (shared_ptr<IDOMNode> child = node->getFirstChild(); child; child = child->getNextSibling()) {
        if (child->getNodeType() == eDOMFormNode)
            if (shared_ptr<IDOMForm> form = objectCast<IDOMForm>(child)) out.push_back(form);
        collectForms(child, out, depth + 1);
    }
}

}  // namespace

shared_ptr<IDOMFixedPage> CTulnInstance::runPage(uint32_t index, bool annotations) {
    requirePdfPage(index);
    vmAttachThread(m_context);
    m_messageLog.clear();
    OrvoDomPage* record = orvoDomPageOf(m_context);
    uint32_t objectNumber = 0, generation = 0;
    if (!getPageReference(index, objectNumber, generation)) objectNumber = generation = 0;
    record->pageObjectNumber = objectNumber;
    record->pageGeneration = generation;
    record->page.reset();
    char text[2048];
    formatPageRun(text, index, annotations);
    sendPostScript(text);
    shared_ptr<IDOMFixedPage> page = std::move(record->page);
    if (!page) fail(KPL_ERR_UNDEFINED, __LINE__);
    return page;
}

shared_ptr<IDOMFixedPage> CTulnInstance::getPage(uint32_t index) { return runPage(index, false); }

CKPLVector<shared_ptr<IDOMForm>, 1> CTulnInstance::getAnnotationForms(uint32_t index) {
    // The page number the run formats must be a positive 32-bit number.
    if (m_context && orvoDomPageOf(m_context) && m_jobState == ePDFInput && int32_t(index + 1) < 0)
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    requirePdfPage(index);
    vmAttachThread(m_context);
    PdfFile* file = nullptr;
    const VmValue page = pageDict(index, &file);
    if (!page) fail(KPL_ERR_UNDEFINED, __LINE__);
    const VmValue annots = pdfResolve(m_context, file, dictGet(m_context, vmDictOf(page), nameFromCString(m_context, "Annots")));
    const bool some = vmIsType(annots, VT_ARRAY) && vmObj(annots)->length > 0;
    if (vmIsHeap(annots)) objRelease(m_context, annots);
    objRelease(m_context, page);
    CKPLVector<shared_ptr<IDOMForm>, 1> forms;
    // A page without annotations runs nothing.
    if (!some) return forms;
    shared_ptr<IDOMFixedPage> fixed = runPage(index, true);
    collectForms(fixed, forms, 0);
    return forms;
}

}  // namespace KPL
