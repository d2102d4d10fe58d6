/*
 * Turns a document assembly into PostScript: an options object guarded by a re-entrant lock opens
 * writers, and a writer drives one interpreter job that does the translation. A writer is used in
 * order: init, then beginDocument, writePage and endDocument for a document, then finish; a call
 * out of order fails with KPL_ERR_UNDEFINED. Pages are queued, and a full queue or finish sends
 * them through a chain of transforms and on to the job, which writes to the caller's stream. The
 * job calls back into the writer so that an injector can add PostScript of its own. Options are
 * read when a writer opens, so later changes affect later writers.
 */
#include "psoutput.h"

#include <cmath>
#include <mutex>

#include "configutils.h"
#include "dombrush.h"
#include "domfunction.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompath.h"
#include "kplerror.h"
#include "kplplatform.h"
#include "kplstream.h"
#include "pdfoutput.h"
#include "tulninstanceimpl.h"
#include "tulnorvoimpl.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = "tulnorvo\\psout\\psoutput";

// Being noreturn, it can end a function that returns a value, as in compressionCode, without a
// dummy return after it.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// Forwards the job interface to an interpreter instance and keeps that instance alive. The writer
// knows just the interface, so another factory can put a different job in its place.
class CInterpreterPSOutputJob : public IPSOutputJob {
public:
    explicit CInterpreterPSOutputJob(KPL::shared_ptr<KPL::ITulnInstance> instance) : m_instance(std::move(instance)) {}
    void beginPSOutputJob(const KPL::PSOutputJobOptions& options,
                          const KPL::shared_ptr<KPL::IOutputStream>& stream) override {
        m_instance->beginPSOutputJob(options, stream);
    }
    void countImageUse(const KPL::shared_ptr<KPL::IDOMImageBrush>& brush) override {
        m_instance->countImageUse(brush);
    }
    void translatePage(const KPL::shared_ptr<KPL::IDOMFixedPage>& page) override { m_instance->translatePage(page); }
    void endJob() override { m_instance->endJob(); }

private:
    KPL::shared_ptr<KPL::ITulnInstance> m_instance;
};

// Guards g_factory, which is process-wide and may be swapped while writers are being opened on
// other threads.
std::mutex g_factoryLock;
CPSOutputJobFactory g_factory = &makeInterpreterPSOutputJob;

// Returns a copy, so the factory itself runs outside the lock and a slow one does not block
// setPSOutputJobFactory.
CPSOutputJobFactory currentFactory() {
    std::lock_guard<std::mutex> l(g_factoryLock);
    return g_factory;
}

KPL::KPLSysString lowered(std::string_view text) {
    KPL::KPLSysString copy(text);
    KPL::toLowerInPlace(copy);
    return copy;
}

// "flate", "dct", "lzw", "ccitt" in any case.
uint32_t compressionCode(std::string_view value) {
    const KPL::KPLSysString v = lowered(value);
    // The position is the code: "LZW" is lowered, matches the third entry and gives 2. The order
    // must stay the same as in CPSOutputWriter::compressionName, which turns the code back into a
    // name.
    static const char* const names[] = {"flate", "dct", "lzw", "ccitt"};
    for (uint32_t i = 0; i < 4; ++i)
        if (v == names[i]) return i;
    fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
}

// Parses a downsampling resolution or threshold: "300" gives 300, "0" is allowed, while "-1" and
// "1e39" are refused. The upper bound comes before the cast because converting a double beyond the
// float range is undefined.
float nonNegativeFloat(std::string_view value) {
    const double d = configValueToDouble(value);
    // A NaN would pass a "below 0" test; past the float range it is no number either.
    if (!(d >= 0) || d > 3.4e38) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    return float(d);
}

// The negated comparisons also catch NaN, and infinity needs its own test because it passes them.
// Zero is allowed: a resolution of 0 leaves that image class out of downsampling. The caller hands
// in its line so the error points at the setter.
void checkDownsampling(float resolution, float threshold, int line) {
    if (!(resolution >= 0) || !(threshold >= 0) || std::isinf(resolution) || std::isinf(threshold))
        KPL::throwKPLError(KPL::KPL_ERR_CONFIGURATION, kPlace, line);
}

// The translator's writer as an output stream.
struct CHookWriter {
    XlatWriterContext* context;
    KPL::PSInjectionWrite write;
};

int hookStreamWrite(void* user, const void* buffer, int32_t length) {
    auto* w = static_cast<CHookWriter*>(user);
    if (length < 0) return -1;
    // An empty write succeeds without reaching the translator.
    if (length == 0) return 0;
    // Any non-zero result of the translator's writer becomes -2, apart from the -1 for a negative
    // length.
    return w->write(w->context, static_cast<const uint8_t*>(buffer), length) == 0 ? 0 : -2;
}

}  // namespace

// Returns the factory that was in place so a caller can put it back afterwards. Writers already
// open keep their job, as the factory is asked once, in init. With an empty factory, opening a
// writer fails.
CPSOutputJobFactory setPSOutputJobFactory(CPSOutputJobFactory factory) {
    std::lock_guard<std::mutex> l(g_factoryLock);
    CPSOutputJobFactory previous = std::move(g_factory);
    g_factory = std::move(factory);
    return previous;
}

std::unique_ptr<IPSOutputJob> makeInterpreterPSOutputJob(const KPL::shared_ptr<ITulnOrvo>& root) {
    // The instance is this writer's alone, never one of the shared pool.
    KPL::shared_ptr<KPL::ITulnInstance> instance = KPL::CTulnInstance::create(KPL::shared_ptr<KPL::ISession>(root));
    // Null is not an error here; init turns it into KPL_ERR_UNDEFINED.
    if (!instance) return nullptr;
    return std::make_unique<CInterpreterPSOutputJob>(std::move(instance));
}

// ---------------------------------------------------------------- CPSOutput

KPL::shared_ptr<CPSOutput> CPSOutput::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                             const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    // The root must be this library's own implementation, not merely something with the same
    // interface.
    if (!root || !dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPSOutput> output = KPL::makeObject<CPSOutput>();
    KPL::CKPLLock l(output->m_optionLock);
    // The root has to be stored before setPreset, which creates the default target colour space
    // from it.
    output->m_root = root;
    output->m_monitor = progressMonitor;
    output->setPreset("Preserve");
    return output;
}

KPL::IKPLClassFactory* CPSOutput::getStreamContext() const { return m_root.get(); }

// A copy taken under the lock, so the caller sees one consistent set of options.
CPSOutputOptions CPSOutput::snapshot() {
    KPL::CKPLLock l(m_optionLock);
    return m_options;
}

// Overwrites the fields named below, including the permissions, so settings made before a preset
// are lost while those made after it stand. The injector is left as it was. Callers hold
// m_optionLock.
void CPSOutput::applyPreserve() {
    CPSOutputOptions& o = m_options;
    o.maxAccumulatedPages = 30;
    o.maxImageCacheMB = 150;
    o.streamingOutput = true;
    o.convertAllObjects = true;
    o.ignoreDeviceGray = true;
    o.allowReusableImages = false;
    o.resolution = 600.0f;
    o.colorImageCompression = kPSCompressDCT;
    o.grayImageCompression = kPSCompressDCT;
    o.monoImageCompression = kPSCompressCCITT;
    o.renderedImageCompression = kPSCompressLZW;
    o.jpegQuality = 3;
    // Resolution 0 for the three classes means buildTransformChain adds no downsampler at all; the
    // method matters once a resolution is set.
    o.colorDownsampling = o.grayDownsampling = o.monoDownsampling = CPSDownsampling{0, 0, 2};
    o.targetColorSpace.reset();
    o.targetColorSpace = KPL::IDOMColorSpaceDeviceCMYK::create(m_root.get());
    // A null target must not stay behind unnoticed, since init refuses options without one.
    if (!o.targetColorSpace) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    setAllowedPermissions(0x800);
}

void CPSOutput::setPreset(std::string_view name) {
    // Entered again while create already holds the lock, and applyPreserve takes it once more
    // through setAllowedPermissions, so the lock has to be re-entrant.
    KPL::CKPLLock l(m_optionLock);
    // The name is compared exactly; "preserve" is refused.
    if (name != "Preserve") fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    applyPreserve();
}

void CPSOutput::setAllowedPermissions(uint32_t allowed) {
    KPL::CKPLLock l(m_optionLock);
    m_options.allowedPermissions = allowed;
}

void CPSOutput::setParameter(std::string_view key, std::string_view value) {
    KPL::CKPLLock l(m_optionLock);
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Keys match in any case because they are lowered here. The value goes on unchanged, and
    // whether its case counts depends on the option.
    setParameterLocked(lowered(key), value);
}

// Finds the option by trying the tables in turn, then the single keys at the end; an unknown key
// reaches the last branch and fails. Table keys must be written in lower case, as k has been
// lowered. The lock is held by setParameter.
void CPSOutput::setParameterLocked(const KPL::KPLSysString& k, std::string_view value) {
    CPSOutputOptions& o = m_options;
    // Every value is parsed and checked before any field changes.
    struct BoolField {
        const char* key;
        bool CPSOutputOptions::*field;
    };
    // Flags have no range to check, so they are written straight through a member pointer.
    static const BoolField bools[] = {
        {"streamingoutput", &CPSOutputOptions::streamingOutput},
        {"convertallobjectstotargetcolorspace", &CPSOutputOptions::convertAllObjects},
        {"ignoredevicegrayduringcolorconversion", &CPSOutputOptions::ignoreDeviceGray},
        {"allowreusableimagestreams", &CPSOutputOptions::allowReusableImages},
    };
    for (const BoolField& f : bools)
        if (k == f.key) {
            o.*(f.field) = configValueToBool(value);
            return;
        }
    struct UnsignedField {
        const char* key;
        uint32_t CPSOutputOptions::*field;
    };
    // Written without a range check too: a value that parses as unsigned is accepted, including 0,
    // which for the accumulated pages means a flush after each page.
    static const UnsignedField words[] = {
        {"allowedpermissions", &CPSOutputOptions::allowedPermissions},
        {"maxaccumulatedpages", &CPSOutputOptions::maxAccumulatedPages},
        {"maximagecachemb", &CPSOutputOptions::maxImageCacheMB},
    };
    for (const UnsignedField& f : words)
        if (k == f.key) {
            o.*(f.field) = configValueToUnsigned(value);
            return;
        }
    struct CompressionSetter {
        const char* key;
        void (CPSOutput::*set)(uint32_t);
    };
    // These go through the public setters because the permitted codes differ by image class. "dct"
    // for monoimagecompression is a known name and parses to 1, then setMonoImageCompression
    // refuses it.
    static const CompressionSetter compressions[] = {
        {"colorimagecompression", &CPSOutput::setColorImageCompression},
        {"grayimagecompression", &CPSOutput::setGrayImageCompression},
        {"monoimagecompression", &CPSOutput::setMonoImageCompression},
        {"renderedimagecompression", &CPSOutput::setRenderedImageCompression},
    };
    for (const CompressionSetter& c : compressions)
        if (k == c.key) {
            (this->*(c.set))(compressionCode(value));
            return;
        }
    struct DownsamplingKeys {
        const char* prefix;
        CPSDownsampling CPSOutputOptions::*field;
    };
    static const DownsamplingKeys classes[] = {
        {"colorimagedownsampling", &CPSOutputOptions::colorDownsampling},
        {"grayimagedownsampling", &CPSOutputOptions::grayDownsampling},
        {"monoimagedownsampling", &CPSOutputOptions::monoDownsampling},
    };
    // Splits a key into image class and property: "colorimagedownsamplingthreshold" has the first
    // prefix and leaves "threshold". The prefix alone is too short to match, and an unknown
    // remainder falls through to the final failure.
    for (const DownsamplingKeys& c : classes) {
        const std::string_view prefix(c.prefix);
        if (k.size() <= prefix.size() || std::string_view(k).substr(0, prefix.size()) != prefix) continue;
        const std::string_view rest = std::string_view(k).substr(prefix.size());
        // Sets one property and leaves the other two, unlike the setters, which replace the three
        // together.
        CPSDownsampling& d = o.*(c.field);
        if (rest == "resolution") {
            d.resolution = nonNegativeFloat(value);
            return;
        }
        if (rest == "threshold") {
            d.threshold = nonNegativeFloat(value);
            return;
        }
        if (rest == "method") {
            d.method = int32_t(configValueToDownsampleMethod(value));
            return;
        }
    }
    if (k == "resolution") {
        const double d = configValueToDouble(value);
        // A value past the float range becomes infinity, which setResolution refuses, instead of
        // an undefined cast. A NaN gets through the cast and fails there as well.
        setResolution(d > 3.4e38 ? INFINITY : float(d));
    } else if (k == "jpegquality") {
        const uint32_t q = configValueToUnsigned(value);
        // Tested before the cast to eight bits; otherwise 257 would turn into 1 and pass as a
        // valid level.
        if (q > 255) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        setJPEGQuality(uint8_t(q));
    } else if (k == "targetcolorspace") {
        KPL::IKPLClassFactory* f = m_root.get();
        KPL::shared_ptr<KPL::IDOMColorSpace> space;
        // The names are matched with their exact case, so "srgb" is refused although the key may
        // be written in any case.
        if (value == "sRGB") space = KPL::IDOMColorSpacesRGB::create(f);
        else if (value == "sGray") space = KPL::IDOMColorSpacesGray::create(f);
        else if (value == "DeviceRGB") space = KPL::IDOMColorSpaceDeviceRGB::create(f);
        else if (value == "DeviceCMYK") space = KPL::IDOMColorSpaceDeviceCMYK::create(f);
        else if (value == "DeviceGray") space = KPL::IDOMColorSpaceDeviceGray::create(f);
        else fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        setTargetColorSpace(space);
    } else if (k == "targetprofile") {
        // The value is a file path here, and it is also handed on as the last argument of the
        // profile.
        KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::createFromFile(m_root.get(), value);
        if (!stream) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        setTargetProfile(KPL::IDOMICCProfile::create(m_root.get(), stream, 0, KPL::KPLSysString(value)));
    } else {
        fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    }
}

void CPSOutput::setResolution(float dpi) {
    KPL::CKPLLock l(m_optionLock);
    // Written as a negated comparison so that NaN fails along with zero and negative values.
    if (!(dpi > 0) || std::isinf(dpi)) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    m_options.resolution = dpi;
}

void CPSOutput::setStreamingOutput(bool on) {
    KPL::CKPLLock l(m_optionLock);
    m_options.streamingOutput = on;
}

// Accepts the device spaces, sRGB, sGray and ICC-based spaces of 1, 3 or 4 components. Other types
// fail before the field changes, so the previous target stays in force.
void CPSOutput::setTargetColorSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) {
    KPL::CKPLLock l(m_optionLock);
    if (!space) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    switch (space->getColorSpaceType()) {
    case KPL::eDOMColorSpaceDeviceRGB:
    case KPL::eDOMColorSpaceDeviceGray:
    case KPL::eDOMColorSpaceDeviceCMYK:
    case KPL::eDOMColorSpacesRGB:
    case KPL::eDOMColorSpacesGray:
    case KPL::eDOMColorSpaceDeviceCMY:
        break;
    case KPL::eDOMColorSpaceICCBased: {
        const uint8_t n = space->getNumComponents();
        if (n != 1 && n != 3 && n != 4) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        break;
    }
    default:
        fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    }
    m_options.targetColorSpace = space;
}

void CPSOutput::setTargetProfile(const KPL::shared_ptr<KPL::IDOMICCProfile>& profile) {
    KPL::CKPLLock l(m_optionLock);
    if (!profile) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    // A null result from create is caught by setTargetColorSpace, which also checks the number of
    // components of the profile's space.
    setTargetColorSpace(KPL::IDOMColorSpaceICCBased::create(m_root.get(), profile, nullptr));
}

// Generates setters for flags that need no check; the macro is undefined again right after its
// last use.
#define PSOUT_FLAG_SETTER(name, field)              \
    void CPSOutput::name(bool on) {                 \
        KPL::CKPLLock l(m_optionLock);              \
        m_options.field = on;                       \
    }
PSOUT_FLAG_SETTER(setConvertAllObjectsToTargetColorSpace, convertAllObjects)
PSOUT_FLAG_SETTER(setIgnoreDeviceGrayDuringColorConversion, ignoreDeviceGray)
PSOUT_FLAG_SETTER(setAllowReusableImageStreams, allowReusableImages)
#undef PSOUT_FLAG_SETTER

void CPSOutput::setInjector(IPSInjector* injector) {
    KPL::CKPLLock l(m_optionLock);
    // A plain pointer with no ownership: the injector must outlive the writers opened with it,
    // since their jobs call it until they end. Null switches injection off.
    m_options.injector = injector;
}

void CPSOutput::setColorImageCompression(uint32_t code) {
    KPL::CKPLLock l(m_optionLock);
    // The bound leaves out CCITT, the one code above LZW: codes 0 to 2 pass and 3 fails.
    if (code > kPSCompressLZW) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    m_options.colorImageCompression = code;
}

void CPSOutput::setGrayImageCompression(uint32_t code) {
    KPL::CKPLLock l(m_optionLock);
    if (code > kPSCompressLZW) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    m_options.grayImageCompression = code;
}

void CPSOutput::setRenderedImageCompression(uint32_t code) {
    KPL::CKPLLock l(m_optionLock);
    // Rendered images take a lossless codec for colour data, so both DCT and CCITT are refused.
    if (code != kPSCompressFlate && code != kPSCompressLZW) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    m_options.renderedImageCompression = code;
}

void CPSOutput::setMonoImageCompression(uint32_t code) {
    KPL::CKPLLock l(m_optionLock);
    // Everything but DCT is allowed here.
    if (code != kPSCompressFlate && code != kPSCompressLZW && code != kPSCompressCCITT)
        fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    m_options.monoImageCompression = code;
}

void CPSOutput::setJPEGQuality(uint8_t level) {
    KPL::CKPLLock l(m_optionLock);
    // The level runs from 1 to 5; the preset uses 3.
    if (level < 1 || level > 5) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    m_options.jpegQuality = level;
}

void CPSOutput::setColorImageDownsampling(float resolution, float threshold, int32_t method) {
    KPL::CKPLLock l(m_optionLock);
    checkDownsampling(resolution, threshold, __LINE__);
    m_options.colorDownsampling = {resolution, threshold, method};
}

void CPSOutput::setGrayImageDownsampling(float resolution, float threshold, int32_t method) {
    KPL::CKPLLock l(m_optionLock);
    checkDownsampling(resolution, threshold, __LINE__);
    m_options.grayDownsampling = {resolution, threshold, method};
}

void CPSOutput::setMonoImageDownsampling(float resolution, float threshold, int32_t method) {
    KPL::CKPLLock l(m_optionLock);
    checkDownsampling(resolution, threshold, __LINE__);
    m_options.monoDownsampling = {resolution, threshold, method};
}

// Hands the caller a writer to feed page by page. The lock is held through init, so the writer
// sees one consistent set of options, and a failure there comes out as an exception with no writer
// returned.
KPL::shared_ptr<IOutputWriter> CPSOutput::openWriter(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                                     const KPL::shared_ptr<KPL::IOutputStream>& stream) {
    if (!assembly) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_optionLock);
    KPL::shared_ptr<CPSOutputWriter> writer = KPL::makeObject<CPSOutputWriter>();
    writer->init(m_root, m_monitor, assembly, m_options, stream);
    return writer;
}

// Writes the whole assembly in one call, using the same writer a caller would get from openWriter.
// The lock covers just the set-up, so other threads can change options while the pages are
// written.
void CPSOutput::writeAssembly(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                              const KPL::shared_ptr<KPL::IOutputStream>& stream) {
    if (!assembly) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPSOutputWriter> writer = KPL::makeObject<CPSOutputWriter>();
    KPL::shared_ptr<IAbort> abort;
    KPL::shared_ptr<IProgressTick> tick;
    {
        KPL::CKPLLock l(m_optionLock);
        writer->init(m_root, m_monitor, assembly, m_options, stream);
        if (m_monitor) {
            abort = m_monitor->getAbort();
            tick = m_monitor->getProgressTick();
        }
    }
    auto checkAbort = [&](int line) {
        if (abort && abort->isAborted()) fail(KPL::KPL_ERR_JOB_ABORTED, line);
    };
    checkAbort(__LINE__);
    // Adds up the pages of the documents beforehand, so progress has a total before the first
    // page: documents of 3 and 5 pages give 8.
    if (tick) {
        uint64_t total = 0;
        for (uint32_t i = 0; assembly->documentExists(i); ++i) total += assembly->getDocument(i)->getNumPages();
        tick->setTotal(total);
    }
    checkAbort(__LINE__);
    for (uint32_t i = 0; assembly->documentExists(i); ++i) {
        KPL::shared_ptr<IDocument> document = assembly->getDocument(i);
        writer->beginDocument(document);
        for (uint32_t j = 0; document->pageExists(j); ++j) writer->writePage(document->getPage(j));
        writer->endDocument();
    }
    checkAbort(__LINE__);
    writer->finish();
    // An abort that arrives while finish is running is still reported, even though the output has
    // been written by then.
    checkAbort(__LINE__);
}

// ---------------------------------------------------------------- CPSOutputWriter

CPSOutputWriter::~CPSOutputWriter() {
    // Null after finish or a failed init, in which case there is nothing to end.
    if (!m_job) return;
    // An exception must not leave a destructor, as that would end the process, so a failing endJob
    // becomes a warning. It runs in the destructor body because the job may still call back into
    // this writer, whose members are intact here.
    try {
        m_job->endJob();
    } catch (...) {
        KPL::reportWarningMessage("TulnOrvo::CPSOutputWriter::~CPSOutputWriter", "Exception thrown shutting down tuln");
    }
}

const char* CPSOutputWriter::compressionName(uint32_t code) {
    static const char* const names[] = {"flate", "dct", "lzw", "ccitt"};
    // Keeps the index inside the table, whatever the options hold.
    if (code > kPSCompressCCITT) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    return names[code];
}

// Takes the environment value when it is a number of 0 or more. A missing or negative value gives
// 20, while 0 is passed on as it is.
uint32_t CPSOutputWriter::rasterReuseCacheSize() {
    int value = 0;
    if (kplGetEnvInt("ORVO_PSOUTPUT_RASTER_IMAGE_REUSE_CACHE_SIZE", value) && value >= 0) return uint32_t(value);
    return 20;
}

// Checks, then records the options, then builds the job and the chain, and starts the job last.
// Nothing is written to the stream by the writer itself before that start.
void CPSOutputWriter::init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor,
                           const KPL::shared_ptr<IDocumentAssembly>& assembly, const CPSOutputOptions& options,
                           const KPL::shared_ptr<KPL::IOutputStream>& stream) {
    KPL::CKPLLock l(m_lock);
    if (!root || !stream || !assembly || !options.targetColorSpace) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Refuses a second init on a writer that is already in use.
    if (m_job || m_root || m_session) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Stands before any state is stored, so a source whose permissions do not allow the output
    // leaves the writer untouched.
    IOutput::checkSourcePermissions(assembly, int32_t(options.allowedPermissions));

    // The record first: a refused option starts nothing.
    KPL::PSOutputJobOptions record;
    record.progressMonitor = monitor;
    record.resolution = options.resolution;
    // compressionName throws on an unknown code, which is why these lines come before the members
    // are set.
    record.colorImageCompression = compressionName(options.colorImageCompression);
    record.grayImageCompression = compressionName(options.grayImageCompression);
    record.monoImageCompression = compressionName(options.monoImageCompression);
    record.renderedImageCompression = compressionName(options.renderedImageCompression);
    record.imageCacheMB = options.maxImageCacheMB;
    record.jpegQuality = options.jpegQuality;
    record.streamable = options.streamingOutput ? 1 : 0;
    record.reusableImages = options.allowReusableImages ? 1 : 0;
    record.injectionCallback = &CPSOutputWriter::injectionCallback;
    // The job keeps this raw pointer for its callbacks, so the writer must stay at its address
    // until the job has ended or been destroyed.
    record.injectionCallbackUser = this;

    m_root = root;
    m_session = root;
    m_assembly = assembly;
    m_injector = options.injector;
    m_stream = stream;
    m_maxAccumulated = options.maxAccumulatedPages;
    // With an image cache of 0 MB the use counts are skipped, which spares preparePage a walk over
    // the page tree.
    m_countImages = options.maxImageCacheMB > 0;
    m_monitor = monitor;
    m_abort = monitor ? monitor->getAbort() : nullptr;
    m_record = record;
    try {
        CPSOutputJobFactory factory = currentFactory();
        // May return null as well as throw; both ways end in shutDown below.
        if (factory) m_job = factory(root);
        if (!m_job) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        buildTransformChain(options);
    } catch (...) {
        // The job has not begun yet, so it is dropped without endJob. With m_job null the
        // destructor does nothing.
        shutDown();
        throw;
    }
    // From here the destructor ends the job should anything fail.
    m_job->beginPSOutputJob(m_record, m_stream);
}

// The order of the steps matters: optional content and cropping come first so that later steps do
// not work on what they remove, and colour conversion comes last so that it also sees what the
// renderer produced.
void CPSOutputWriter::buildTransformChain(const CPSOutputOptions& o) {
    m_chain = ITransformChain::create(m_root, m_monitor, {});
    if (!m_chain) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Optional content as printed; beginDocument gives it the document's.
    m_fixer = IOptionalContentFixerTransform::create(m_root, m_abort);
    m_fixer->setEvent(1);
    m_chain->appendTransform(m_fixer);
    m_chain->appendTransform(IPageCropperTransform::create(m_root, m_abort));
    // One class with a resolution above 0 is enough to add the step. Classes at 0 are not
    // configured on it.
    if (o.colorDownsampling.resolution > 0 || o.grayDownsampling.resolution > 0 || o.monoDownsampling.resolution > 0) {
        m_downsampler = IImageDownsamplerTransform::create(m_root, m_abort);
        if (o.colorDownsampling.resolution > 0) {
            m_downsampler->setColorImageDownsamplingMethod(uint32_t(o.colorDownsampling.method));
            m_downsampler->setColorImageDownsamplingResolution(o.colorDownsampling.resolution);
            m_downsampler->setColorImageDownsamplingThreshold(o.colorDownsampling.threshold);
        }
        if (o.grayDownsampling.resolution > 0) {
            m_downsampler->setGrayImageDownsamplingMethod(uint32_t(o.grayDownsampling.method));
            m_downsampler->setGrayImageDownsamplingResolution(o.grayDownsampling.resolution);
            m_downsampler->setGrayImageDownsamplingThreshold(o.grayDownsampling.threshold);
        }
        if (o.monoDownsampling.resolution > 0) {
            m_downsampler->setMonoImageDownsamplingMethod(uint32_t(o.monoDownsampling.method));
            m_downsampler->setMonoImageDownsamplingResolution(o.monoDownsampling.resolution);
            m_downsampler->setMonoImageDownsamplingThreshold(o.monoDownsampling.threshold);
        }
        m_chain->appendTransform(m_downsampler);
    }
    m_renderer = IRendererTransform::create(m_root, m_abort);
    // The renderer gets the same target as the converter, so rendered pixels are made in the space
    // the output wants.
    m_renderer->setColorSpace(o.targetColorSpace);
    // The renderer asks mustRasterise about nodes and passes this writer back as the user pointer.
    m_renderer->setRenderCallback(&CPSOutputWriter::mustRasterise, this);
    m_renderer->setRenderRestrictedFonts(true);
    // PostScript has no transparency: translucent marks, soft masks and
    // blend modes become pixels, or they would be painted opaque and Normal.
    m_renderer->setRenderTransparency(true);
    m_renderer->setRenderAlpha(false);
    // The resolution was checked above 0 and finite; the renderer takes whole dots.
    m_renderer->setResolution(o.resolution >= 4294967295.0f ? 4294967295u : uint32_t(o.resolution));
    m_renderer->setRenderedImageCacheSize(rasterReuseCacheSize());
    m_chain->appendTransform(m_renderer);
    // The colour converter's object classes are its colour-space types; its
    // families are the component counts of ICC-based spaces.
    m_converter = IColorConverterTransform::create(m_root, m_monitor);
    m_converter->setTargetColorSpace(o.targetColorSpace);
    // With full conversion off, types 0 to 9 are switched off and type 6 alone is switched back
    // on, then the ICC families of 1, 3 and 4 components are switched off too. The grey option has
    // no effect in this branch, as type 1 is off already.
    if (!o.convertAllObjects) {
        for (uint32_t type = 0; type <= 9; ++type) m_converter->setConvertColorSpaceType(type, false);
        m_converter->setConvertColorSpaceType(6, true);
        for (uint8_t count : {1, 3, 4}) m_converter->setConvertICCBasedComponentCount(count, false);
    } else if (o.ignoreDeviceGray) {
        m_converter->setConvertColorSpaceType(1, false);
    }
    // Type 7 stays unconverted whichever branch was taken, so this line must come after both.
    m_converter->setConvertColorSpaceType(7, false);
    m_chain->appendTransform(m_converter);
}

// Drops the job without calling endJob; finish has ended it by then, and init calls this before
// the job begins. The job goes first because it may refer to the stream and the chain's owner.
// With these members null, checkOpen refuses later calls.
void CPSOutputWriter::shutDown() {
    m_job.reset();
    m_chain.reset();
    m_fixer.reset();
    m_downsampler.reset();
    m_renderer.reset();
    m_converter.reset();
    m_stream.reset();
    m_root.reset();
    m_session.reset();
}

// Static because the renderer takes a plain function and a user pointer; the pointer is the writer
// given in buildTransformChain.
bool CPSOutputWriter::mustRasterise(void* writer, const KPL::shared_ptr<KPL::IDOMNode>& node) {
    if (!writer || !node) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return radialGradientNeedsRendering(static_cast<CPSOutputWriter*>(writer)->m_root.get(), node);
}

// Called by the job at fixed points of the output. It wraps the translator's write function in a
// stream and hands that to the matching injector method. Returns 0 when the event was handled, 1
// for an unknown event and -1 after an error.
int CPSOutputWriter::injectionCallback(void* user, int32_t event, int32_t page, XlatWriterContext* context,
                                       KPL::PSInjectionWrite write) {
    if (!user || !context || !write) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto* self = static_cast<CPSOutputWriter*>(user);
    try {
        // Lives on the stack together with the stream over it, so an injector must not keep the
        // stream after its method returns.
        CHookWriter hook{context, write};
        KPL::shared_ptr<KPL::IOutputStream> stream =
            KPL::IOutputStream::createToUserStream(self->m_root.get(), &hookStreamWrite, &hook);
        stream->open();
        IPSInjector* h = self->m_injector;
        // Events outside a page may carry a negative number; it becomes 0 instead of wrapping
        // round to a huge index.
        const uint32_t index = page < 0 ? 0u : uint32_t(page);
        switch (event) {
        // The injector is optional: without one the event still counts as handled.
        case 0: if (h) h->writeJobStart(stream); break;
        case 1: if (h) h->writeDocumentStart(stream); break;
        case 2: if (h) h->writeSetupStart(stream); break;
        case 3: if (h) h->writeSetupEnd(stream); break;
        case 4: if (h) h->writePageSetupStart(index, stream); break;
        case 5: if (h) h->writePageSetupEnd(index, stream); break;
        case 6: if (h) h->writePageEnd(index, stream); break;
        case 7: if (h) h->writeJobEnd(stream); break;
        default: return 1;
        }
        stream->close();
    } catch (const KPL::CKPLError& e) {
        // Error code 1 passes through to the caller unchanged; other library errors become a
        // return value.
        if (e.getErrorCode() == 1) throw;
        return -1;
    }
    return 0;
}

// True use of a writer lies between init and finish. The job is tested too because finish takes it
// away before shutDown clears the rest.
void CPSOutputWriter::checkOpen(int line) {
    if (!m_job || !m_root || !m_session) fail(KPL::KPL_ERR_UNDEFINED, line);
}

void CPSOutputWriter::checkAbort(int line) {
    if (m_abort && m_abort->isAborted()) fail(KPL::KPL_ERR_JOB_ABORTED, line);
}

// Documents do not nest: a second call before endDocument fails. An abort is tested after the
// document is set, so it leaves the document open.
void CPSOutputWriter::beginDocument(const KPL::shared_ptr<IDocument>& document) {
    KPL::CKPLLock l(m_lock);
    if (!document) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    checkOpen(__LINE__);
    if (m_document || !m_assembly) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_document = document;
    if (m_fixer) m_fixer->setOptionalContent(document->getOptionalContent());
    checkAbort(__LINE__);
}

void CPSOutputWriter::writePage(const KPL::shared_ptr<IPage>& page) {
    KPL::CKPLLock l(m_lock);
    if (!page) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    checkOpen(__LINE__);
    if (!m_document) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The queue holds a clone of the page, so releasing content in flushPages acts on that clone.
    m_queue.push_back(page->clone());
    // With a limit of 30, the thirtieth page triggers the flush. A limit of 0 works like 1,
    // because the queue holds a page by now.
    if (m_queue.size() >= m_maxAccumulated) flushPages();
    checkAbort(__LINE__);
}

void CPSOutputWriter::endDocument() {
    KPL::CKPLLock l(m_lock);
    checkOpen(__LINE__);
    if (!m_document) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    checkAbort(__LINE__);
    m_document.reset();
}

// Gives the page as the job should paint it: a copy run through the chain, with its image uses
// reported to the job. The abort is tested between the steps because each can take long on a heavy
// page.
KPL::shared_ptr<KPL::IDOMFixedPage> CPSOutputWriter::preparePage(const KPL::shared_ptr<KPL::IDOMFixedPage>& content) {
    if (!content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The chain works on a deep copy, so the page's own content stays as it was.
    KPL::shared_ptr<KPL::IDOMFixedPage> copy = KPL::objectCast<KPL::IDOMFixedPage>(content->cloneDeep(m_root.get()));
    if (!copy) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    checkAbort(__LINE__);
    KPL::shared_ptr<KPL::IDOMFixedPage> prepared = KPL::objectCast<KPL::IDOMFixedPage>(m_chain->transform(copy));
    if (!prepared) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    checkAbort(__LINE__);
    // Counted after the chain has run, since these are the brushes translatePage will be given;
    // images that the chain dropped or replaced would give wrong counts.
    if (m_countImages) {
        // Carries the job through the user pointer, because the callback is a lambda without
        // captures.
        struct Walk {
            IPSOutputJob* job;
        } walk{m_job.get()};
        prepared->walkTree(
            [](void* user, const KPL::shared_ptr<KPL::IDOMNode>& node) {
                // Counts images where they fill a path; other nodes are passed over.
                if (auto path = KPL::objectCast<KPL::IDOMPathNode>(node))
                    if (auto brush = KPL::objectCast<KPL::IDOMImageBrush>(path->getFill()))
                        static_cast<Walk*>(user)->job->countImageUse(brush);
                return true;
            },
            &walk, true, true);
        checkAbort(__LINE__);
    }
    return prepared;
}

void CPSOutputWriter::flushPages() {
    // Every page of the batch is prepared before any is painted, so that
    // the image-use counts cover the whole batch.
    const size_t n = m_queue.size();
    std::vector<bool> loaded(n);
    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> prepared(n);
    for (size_t i = 0; i < n; ++i) {
        // Noted before getContent, which can load the page, so that content loaded just for this
        // batch can be told from content that was there before.
        loaded[i] = m_queue[i]->isLoaded();
        prepared[i] = preparePage(m_queue[i]->getContent());
    }
    for (size_t i = 0; i < n; ++i) {
        checkAbort(__LINE__);
        m_job->translatePage(prepared[i]);
        checkAbort(__LINE__);
        // Frees the prepared tree as soon as it is painted, so memory falls while the batch goes
        // on.
        prepared[i].reset();
        // The front of the queue is page i, as one page is erased per turn: at i = 2 two are gone
        // and the third stands at 0. Content that was loaded beforehand is left alone.
        if (!loaded[i]) m_queue[0]->releaseContent();
        m_queue.erase(0);
    }
    checkAbort(__LINE__);
    m_queue.clear();
}

// Ends the output and closes the stream; the writer cannot be used afterwards. Fails while a
// document is still open.
void CPSOutputWriter::finish() {
    KPL::CKPLLock l(m_lock);
    checkOpen(__LINE__);
    if (m_document) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    checkAbort(__LINE__);
    // Paints the pages left over from a batch that did not fill up. With a limit of 30, a job of
    // 70 pages has 10 left here; an empty queue does nothing.
    flushPages();
    // Moved out first, so that the destructor does not call endJob a second time if this call
    // throws.
    std::unique_ptr<IPSOutputJob> job = std::move(m_job);
    job->endJob();
    checkAbort(__LINE__);
    // Comes after endJob, which can still write, for instance what an injector adds at the job's
    // end.
    m_stream->close();
    shutDown();
}

}  // namespace TulnOrvo
