/*
 * Collects PDF output options behind a lock and writes assemblies or single pages through an
 * output job with them. CPDFOutput holds the options: presets, string parameters and typed setters
 * end in the same record, which is copied for a writer when one is made. CPDFOutputWriter adjusts
 * its copy to the chosen version and standard, asks the installed factory for a job, and builds
 * the chain of page transforms. Its calls must come in order: init, then beginDocument, writePage
 * and endDocument for a document, then finish. Pages wait in a queue, are transformed and packed
 * in groups, and go to the job one by one; the document's objects follow last.
 */
#include "pdfoutput.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "assembly.h"
#include "configutils.h"
#include "doc.h"
#include "objectstore.h"
#include "domfunction.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompath.h"
#include "dombrush.h"
#include "dompagemanagers.h"
#include "domresources.h"
#include "kplcolormanager.h"
#include "kplerror.h"
#include "kpltempstore.h"
#include "kpltime.h"
#include "kplstream.h"
#include "page.h"
#include "pdfdocencoding.h"
#include "invisibletextglyphrepeater.h"
#include "ttfglyphnamer.h"
#include "tthintprocessor.h"
#include "tulnorvoimpl.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = "tulnorvo\\pdfout\\pdfoutput";

// Marked as not returning, so functions that end in a call to it need no dummy return value. The
// line is passed in by the caller because __LINE__ written here would give the same number for
// every error.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

std::mutex g_factoryLock;
// Replaced as a whole under g_factoryLock. It may be empty after a swap, and init then refuses to
// start with the unsupported error.
CPDFOutputJobFactory g_factory = &makeInterpreterPDFOutputJob;

// Hands out a copy, so the caller runs the factory after the lock is released. Running it under
// this non-recursive mutex would deadlock if the factory itself called setPDFOutputJobFactory.
CPDFOutputJobFactory currentFactory() {
    std::lock_guard<std::mutex> l(g_factoryLock);
    return g_factory;
}

KPL::KPLSysString lowered(std::string_view text) {
    KPL::KPLSysString copy(text);
    KPL::toLowerInPlace(copy);
    return copy;
}

// The position in the list is the code: "Flate" is lowered, matches the second entry and gives 1.
// The order must therefore agree with the kCompress constants and with the list in
// compressionFilterName, which turns the code back into a name.
uint32_t compressionCode(std::string_view value) {
    const KPL::KPLSysString v = lowered(value);
    static const char* const names[] = {"auto", "flate", "dct", "lzw", "rle", "ccitt"};
    for (uint32_t i = 0; i < 6; ++i)
        if (v == names[i]) return i;
    fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
}

// Written so that zero is accepted and a huge value is kept as infinity: "1e39" is above the
// largest float, about 3.4e38, and gives infinity instead of an undefined conversion.
float nonNegativeFloat(std::string_view value) {
    const double d = configValueToDouble(value);
    // A NaN would pass a "below 0" test and reach the downsampler.
    if (!(d >= 0)) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    // Past the float range the narrowing is undefined; such a value means no limit.
    if (d > double(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
    return float(d);
}

// One row ties together the number the typed setter takes, the text the parameter takes, and the
// facts the writer works from. The info holds the header text, major, minor, PDF/A part and PDF/X
// part, where part 0 means the standard is not in play. Rows may share the same info: PDF/A-2b,
// PDF/A-2u and PDF/UA all give 1.7 with PDF/A part 2, so only the code tells them apart, and tests
// on the PDF/A part cover PDF/UA too.
struct CVersionEntry {
    int32_t code;
    const char* name;  // the "pdfversion" value
    CPDFVersionInfo info;
};

const CVersionEntry kVersions[] = {
    {kPDF13, "1.3", {"1.3", 1, 3, 0, 0}},
    {kPDF14, "1.4", {"1.4", 1, 4, 0, 0}},
    {kPDF15, "1.5", {"1.5", 1, 5, 0, 0}},
    {kPDF16, "1.6", {"1.6", 1, 6, 0, 0}},
    {kPDF17, "1.7", {"1.7", 1, 7, 0, 0}},
    {kPDF20, "2.0", {"2.0", 2, 0, 0, 0}},
    {kPDFA1b, "PDF/A-1b", {"1.4", 1, 4, 1, 0}},
    {kPDFA2b, "PDF/A-2b", {"1.7", 1, 7, 2, 0}},
    {kPDFA3b, "PDF/A-3b", {"1.7", 1, 7, 3, 0}},
    {kPDFA2u, "PDF/A-2u", {"1.7", 1, 7, 2, 0}},
    {kPDFUA, "PDF/UA", {"1.7", 1, 7, 2, 0}},
    {kPDFX1a, "PDF/X-1a", {"1.4", 1, 4, 0, 1}},
    {kPDFX4, "PDF/X-4", {"1.6", 1, 6, 0, 4}},
};

// The result points into the static table, so it stays valid for the whole run. An unknown code
// gives null and leaves the choice of error to the caller: pdfVersionInfo reports a configuration
// error, setVersion an unsupported one.
const CVersionEntry* findVersion(int32_t code) {
    for (const CVersionEntry& e : kVersions)
        if (e.code == code) return &e;
    return nullptr;
}

}  // namespace

// Returns the factory that was in place, so a caller can put it back afterwards. A swap affects
// writers whose init runs later; a writer that already has its job keeps it.
CPDFOutputJobFactory setPDFOutputJobFactory(CPDFOutputJobFactory factory) {
    std::lock_guard<std::mutex> l(g_factoryLock);
    CPDFOutputJobFactory previous = std::move(g_factory);
    g_factory = std::move(factory);
    return previous;
}

CPDFVersionInfo pdfVersionInfo(int32_t code) {
    const CVersionEntry* e = findVersion(code);
    if (!e) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    return e->info;
}

// Splits at ';' and lets '\' take the next character literally, so a name may hold either sign.
// The text A\;B;C gives two names, "A;B" and "C".
IPDFOutput::FontNames parseFontNameList(std::string_view text) {
    IPDFOutput::FontNames names;
    KPL::KPLSysString current;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            // A trailing '\' takes nothing and is dropped.
            if (i + 1 < text.size()) current.push_back(text[++i]);
        } else if (c == ';') {
            // Pushed even when empty, so "A;;B" gives three names with an empty one in the middle.
            // Only the end of the text is treated differently: "A;" gives just "A".
            names.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) names.push_back(current);
    return names;
}

// ---------------------------------------------------------------- CPDFOutput

KPL::shared_ptr<CPDFOutput> CPDFOutput::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    // The root must be this library's own implementation, not merely something with the interface;
    // another implementation is refused just as null is.
    if (!root || !dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPDFOutput> output = KPL::makeObject<CPDFOutput>();
    KPL::CKPLLock l(output->m_optionLock);
    // The root has to be in place before the preset, because applyPreserve creates the target
    // colour space from it. The two calls below take m_optionLock again while it is held here,
    // which relies on the lock being re-entrant for the same thread; the preset and parameter code
    // relies on the same thing.
    output->m_root = root;
    output->setProgressMonitor(progressMonitor);
    output->setPreset("Preserve");
    return output;
}

// The pointer is borrowed: it does not keep the root alive by itself.
KPL::IKPLClassFactory* CPDFOutput::getStreamContext() const { return m_root.get(); }

// The tick and the abort flag are fetched once and kept beside the monitor, so writeAssembly can
// copy all three under one lock. A null monitor clears all of them, which turns off both progress
// and cancelling.
void CPDFOutput::setProgressMonitor(const KPL::shared_ptr<IProgressMonitor>& monitor) {
    KPL::CKPLLock l(m_optionLock);
    m_monitor = monitor;
    m_tick = monitor ? monitor->getProgressTick() : nullptr;
    m_abort = monitor ? monitor->getAbort() : nullptr;
}

CPDFOutputOptions CPDFOutput::snapshot() {
    KPL::CKPLLock l(m_optionLock);
    return m_options;
}

// Sets the baseline from which the presets start. The caller must hold m_optionLock, since the
// fields are written directly. Options it does not name, such as the producer, allowedPermissions
// and enableTrueTypeNotdef, keep what was set before. A new option that presets should reset has
// to be added here.
void CPDFOutput::applyPreserve() {
    CPDFOutputOptions& o = m_options;
    o.keyLength = 0;
    o.ownerPassword.clear();
    o.userPassword.clear();
    o.encryptMetadata = false;
    o.forceEmitPageGroup = true;
    o.incrementalOutput = false;
    o.linearize = false;
    o.cjkFormLanguage = 0;
    o.version = kPDF17;
    o.convertAllColors = false;
    o.convertGray = true;
    o.colorDownsampling = o.grayDownsampling = o.monoDownsampling = CPDFDownsampling{};
    o.downsampleMaskedImages = o.useMaskResolution = o.dilateMaskedImages = true;
    o.colorImageCompression = o.grayImageCompression = kCompressAuto;
    o.monoImageCompression = kCompressCCITT;
    o.renderedImageCompression = kCompressFlate;
    // Goes through the setter because the quality also decides chroma subsampling: level 5
    // switches it off.
    setJPEGQuality(5);
    o.reencodeImages = false;
    o.compressPages = o.compressObjects = true;
    o.autoRotatePages = false;
    o.subsetFonts = true;
    o.embedFonts = o.embedBase14Fonts = o.allowRestrictedFonts = false;
    o.embedIdentityCIDFonts = true;
    o.alwaysEmbed.clear();
    o.neverEmbed.clear();
    o.blockNotdefGlyphs = false;
    o.emit30CmapSubtable = true;
    o.maxAccumulatedPages = 30;
    o.renderResolution = 300;
    // Assigned directly and not through setTargetColorSpace, which would clear the output intents.
    // Intents chosen earlier therefore outlive a preset, except PDF/X-4, which does call that
    // setter.
    o.targetColorSpace = KPL::IDOMColorSpaceDeviceRGB::create(m_root.get());
    o.deviceNErrorHandling = o.optionalContentErrorHandling = o.extendedGraphicsStateErrorHandling = 0;
    o.retainEmbeddedFiles = true;
    o.alternateImageErrorHandling = 0;
    o.retainClippedContent = true;
    o.allowOptionalContentUpdateDuringWrite = false;
    o.forceMediaBoxOriginZero = false;
    o.overrideICCMajor = o.overrideICCMinor = 0;
    o.ttfInvalidHints = 0;
    o.validateXMP = true;
    o.ignoreXMP = false;
}

// Names are matched with their case. The name is checked before anything is changed, so an unknown
// one leaves the options as they were. A preset first goes back to the baseline and so undoes
// single settings made earlier: font embedding switched on and followed by "Web" ends up off.
// Callers should choose the preset first and adjust afterwards. The lock is held throughout, so a
// writer cannot copy a half-applied preset.
void CPDFOutput::setPreset(std::string_view name) {
    KPL::CKPLLock l(m_optionLock);
    static const char* const known[] = {"Preserve", "PDF1.3",   "General",  "Print",  "Web",      "PDF/A-1b", "PDF/A-2b",
                                        "PDF/A-3b", "PDF/A-2u", "PDF/UA",   "PDF/X-1a", "PDF/X-4"};
    bool found = false;
    for (const char* k : known) found = found || name == k;
    if (!found) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    // A failing setter would leave a half-applied preset; every value below passes.
    applyPreserve();
    if (name == "Preserve") return;
    if (name == "PDF1.3") {
        m_options.version = kPDF13;
        m_options.convertAllColors = true;
    } else if (name == "General") {
        setEmbedFonts(true);
        setRenderResolution(400);
        // Level 3 also turns chroma subsampling on, as in "Web"; "Print" uses level 4 and leaves
        // it off.
        setJPEGQuality(3);
        setConvertAllColors(true);
        setColorImageDownsampling(400, 500, kDownsampleBicubic);
        setGrayImageDownsampling(400, 500, kDownsampleBicubic);
        setMonoImageDownsampling(800, 1000, kDownsampleSubsample);
    } else if (name == "Print") {
        setVersion(kPDF14);
        setEmbedFonts(true);
        setRenderResolution(600);
        setJPEGQuality(4);
        setColorImageDownsampling(300, 450, kDownsampleBicubic);
        setGrayImageDownsampling(300, 450, kDownsampleBicubic);
        setMonoImageDownsampling(1200, 1800, kDownsampleSubsample);
        setColorImageCompression(kCompressDCT);
        setGrayImageCompression(kCompressDCT);
        setMonoImageCompression(kCompressCCITT);
    } else if (name == "Web") {
        setRenderResolution(600);
        setJPEGQuality(3);
        setColorImageDownsampling(100, 150, kDownsampleBicubic);
        setGrayImageDownsampling(100, 150, kDownsampleBicubic);
        setMonoImageDownsampling(300, 450, kDownsampleSubsample);
        setColorImageCompression(kCompressDCT);
        setGrayImageCompression(kCompressDCT);
        setMonoImageCompression(kCompressCCITT);
        setLinearize(true);
    } else if (name == "PDF/X-1a") {
        // The target colour space is still the baseline's DeviceRGB here. The writer's init puts
        // DeviceCMYK in its place for this standard, unless a grey or CMYK device space has been
        // chosen by then.
        setVersion(kPDFX1a);
        setRetainEmbeddedFiles(false);
    } else if (name == "PDF/X-4") {
        setVersion(kPDFX4);
        // The setter also drops output intents set earlier, so intents for this standard must be
        // given after the preset.
        setTargetColorSpace(KPL::IDOMColorSpaceDeviceCMYK::create(m_root.get()));
        setRetainEmbeddedFiles(false);
    } else {
        // The PDF/A family and PDF/UA.
        setVersion(findVersionByName(name));
        setEmbedFonts(true);
        setRenderResolution(600);
        setJPEGQuality(3);
        setRetainEmbeddedFiles(name == "PDF/A-3b");
        setIgnoreXMP(true);
    }
}

// Compares with case, as the "pdfversion" parameter does. The PDF/A and PDF/UA preset names are
// spelled exactly like the table's names; a preset that reaches this call under another spelling
// would be refused.
int32_t CPDFOutput::findVersionByName(std::string_view name) {
    for (const CVersionEntry& e : kVersions)
        if (name == e.name) return e.code;
    fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
}

// The mask is not part of the new file's own encryption: init passes it to the check of the
// source's permissions, before the writer does anything else.
void CPDFOutput::setAllowedPermissions(uint32_t allowed) {
    KPL::CKPLLock l(m_optionLock);
    m_options.allowedPermissions = allowed;
}

// Only the key is lowered. The value keeps its case, because passwords, the producer and file
// paths need it; the branches that accept values in any case lower them on their own.
void CPDFOutput::setParameter(std::string_view key, std::string_view value) {
    KPL::CKPLLock l(m_optionLock);
    setParameterLocked(lowered(key), value);
}

// The caller holds m_optionLock and passes a key already in lower case, so the names compared here
// must be lower case too or they can never match. Plain fields are looked up in tables of member
// pointers first; keys with checks or side effects follow. A key found nowhere ends in the
// configuration error on the last line.
void CPDFOutput::setParameterLocked(const KPL::KPLSysString& k, std::string_view value) {
    CPDFOutputOptions& o = m_options;
    auto is = [&](const char* name) { return k == name; };
    struct BoolField {
        const char* key;
        bool CPDFOutputOptions::*field;
    };
    static const BoolField bools[] = {
        {"incrementaloutput", &CPDFOutputOptions::incrementalOutput},
        {"linearize", &CPDFOutputOptions::linearize},
        {"encryptmetadata", &CPDFOutputOptions::encryptMetadata},
        {"compresspages", &CPDFOutputOptions::compressPages},
        {"compressobjects", &CPDFOutputOptions::compressObjects},
        {"autorotatepages", &CPDFOutputOptions::autoRotatePages},
        {"forceemitpagegroup", &CPDFOutputOptions::forceEmitPageGroup},
        {"forcemediaboxoriginzero", &CPDFOutputOptions::forceMediaBoxOriginZero},
        {"retainclippedcontent", &CPDFOutputOptions::retainClippedContent},
        {"allowoptionalcontentupdateduringwrite", &CPDFOutputOptions::allowOptionalContentUpdateDuringWrite},
        {"convertallcolors", &CPDFOutputOptions::convertAllColors},
        {"convertgray", &CPDFOutputOptions::convertGray},
        {"downsamplemaskedimages", &CPDFOutputOptions::downsampleMaskedImages},
        {"usemaskresolutionformaskedimages", &CPDFOutputOptions::useMaskResolution},
        {"dilatemaskedimages", &CPDFOutputOptions::dilateMaskedImages},
        {"jpegchromasubsampling", &CPDFOutputOptions::jpegChromaSubsampling},
        {"reencodeimages", &CPDFOutputOptions::reencodeImages},
        {"subsetfonts", &CPDFOutputOptions::subsetFonts},
        {"embedfonts", &CPDFOutputOptions::embedFonts},
        {"embedbase14fonts", &CPDFOutputOptions::embedBase14Fonts},
        {"embedidentitycidfonts", &CPDFOutputOptions::embedIdentityCIDFonts},
        {"allowrestrictedfonts", &CPDFOutputOptions::allowRestrictedFonts},
        {"blocknotdefglyphs", &CPDFOutputOptions::blockNotdefGlyphs},
        {"emit30cmapsubtableforsymbolictruetypefonts", &CPDFOutputOptions::emit30CmapSubtable},
        {"enabletruetypenotdef", &CPDFOutputOptions::enableTrueTypeNotdef},
        {"retainembeddedfiles", &CPDFOutputOptions::retainEmbeddedFiles},
        {"validatexmp", &CPDFOutputOptions::validateXMP},
        {"ignorexmp", &CPDFOutputOptions::ignoreXMP},
    };
    for (const BoolField& b : bools)
        if (is(b.key)) {
            // The conversion comes before the store, so if it throws, the field keeps its old
            // value. The other tables work the same way.
            o.*b.field = configValueToBool(value);
            return;
        }
    struct UnsignedField {
        const char* key;
        uint32_t CPDFOutputOptions::*field;
    };
    static const UnsignedField unsigneds[] = {
        {"maxaccumulatedpages", &CPDFOutputOptions::maxAccumulatedPages},
        {"allowedpermissions", &CPDFOutputOptions::allowedPermissions},
        {"overridemaximumiccversionmajor", &CPDFOutputOptions::overrideICCMajor},
        {"overridemaximumiccversionminor", &CPDFOutputOptions::overrideICCMinor},
        {"devicenerrorhandling", &CPDFOutputOptions::deviceNErrorHandling},
        {"optionalcontenterrorhandling", &CPDFOutputOptions::optionalContentErrorHandling},
        {"extendedgraphicsstateerrorhandling", &CPDFOutputOptions::extendedGraphicsStateErrorHandling},
        {"alternateimageerrorhandling", &CPDFOutputOptions::alternateImageErrorHandling},
    };
    // These go straight into the options with no range check of their own; what a number means is
    // decided where the field is used.
    for (const UnsignedField& u : unsigneds)
        if (is(u.key)) {
            o.*u.field = configValueToUnsigned(value);
            return;
        }
    struct DownsampleField {
        const char* prefix;
        CPDFDownsampling CPDFOutputOptions::*field;
    };
    static const DownsampleField downsamples[] = {
        {"colorimagedownsampling", &CPDFOutputOptions::colorDownsampling},
        {"grayimagedownsampling", &CPDFOutputOptions::grayDownsampling},
        {"monoimagedownsampling", &CPDFOutputOptions::monoDownsampling},
    };
    // The three prefixes combine with three endings, so "colorimagedownsamplingresolution" and
    // "monoimagedownsamplingmethod" are two of nine keys. Each call changes one member and leaves
    // the other two, unlike the typed setters, which replace all three together.
    for (const DownsampleField& d : downsamples) {
        const KPL::KPLSysString prefix = d.prefix;
        if (is((prefix + "resolution").c_str())) {
            (o.*d.field).resolution = nonNegativeFloat(value);
            return;
        }
        if (is((prefix + "threshold").c_str())) {
            (o.*d.field).threshold = nonNegativeFloat(value);
            return;
        }
        if (is((prefix + "method").c_str())) {
            (o.*d.field).method = configValueToDownsampleMethod(value);
            return;
        }
    }
    // The value is compared with its case, so "PDF/A-1b" is found and "pdf/a-1b" is refused.
    if (is("pdfversion")) {
        for (const CVersionEntry& e : kVersions)
            if (value == e.name) {
                o.version = e.code;
                return;
            }
        fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    }
    if (is("producer")) return setProducer(value);
    // A preset given as a parameter resets the options like a direct call, so in a list of
    // parameters it has to come before the ones that refine it.
    if (is("preset")) return setPreset(value);
    // Only the length is checked here, because the passwords arrive as parameters of their own and
    // may come later. Whether length, passwords, version and standard fit together is decided by
    // fillRecord when a writer starts.
    if (is("keylength")) {
        const uint32_t n = configValueToUnsigned(value);
        if (n != 0 && n != 40 && n != 128 && n != 256) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        o.keyLength = int32_t(n);
        return;
    }
    if (is("permissions")) {
        // Read as a signed number and kept as the same 32 bits, since permission masks are
        // commonly written as negative integers: "-4" is stored as 4294967292.
        o.permissions = uint32_t(configValueToInt(value));
        return;
    }
    if (is("ownerpassword")) {
        o.ownerPassword = KPL::KPLSysString(value);
        return;
    }
    if (is("userpassword")) {
        o.userPassword = KPL::KPLSysString(value);
        return;
    }
    if (is("targetcolorspace")) {
        KPL::IKPLClassFactory* f = m_root.get();
        KPL::shared_ptr<KPL::IDOMColorSpace> space;
        if (value == "sRGB") space = KPL::IDOMColorSpacesRGB::create(f);
        else if (value == "sGray") space = KPL::IDOMColorSpacesGray::create(f);
        else if (value == "DeviceRGB") space = KPL::IDOMColorSpaceDeviceRGB::create(f);
        else if (value == "DeviceCMYK") space = KPL::IDOMColorSpaceDeviceCMYK::create(f);
        else if (value == "DeviceGray") space = KPL::IDOMColorSpaceDeviceGray::create(f);
        else fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        // Uses the setter, so naming a target colour space also clears the output intents given
        // before it.
        return setTargetColorSpace(space);
    }
    if (is("targetprofile")) {
        // The value is a file path here, which is one reason setParameter leaves its case alone.
        KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::createFromFile(m_root.get(), value);
        if (!stream) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        return setTargetProfile(KPL::IDOMICCProfile::create(m_root.get(), stream, 0, KPL::KPLSysString(value)));
    }
    if (is("nonutf8inknamefallbackencoding")) {
        static const char* const names[] = {"Auto", "MacRoman", "Windows1252", "PDFText", "ShiftJIS"};
        // The position in the list is the code that is stored, so new names can only be added at
        // the end without changing existing codes.
        for (uint32_t i = 0; i < 5; ++i)
            if (value == names[i]) return setNonUTF8InkNameFallbackEncoding(i);
        fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    }
    if (is("renderresolution")) {
        const double d = configValueToDouble(value);
        // Truncated toward zero; a value whose truncation falls outside 32 bits (or NaN) has none.
        if (!(d > -1.0 && d < 4294967296.0)) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        // Fractions are cut off, not rounded: 299.9 gives 299, and -0.5 gives 0.
        return setRenderResolution(uint32_t(d));
    }
    if (is("colorimagecompression")) return setColorImageCompression(compressionCode(value));
    if (is("grayimagecompression")) return setGrayImageCompression(compressionCode(value));
    if (is("monoimagecompression")) return setMonoImageCompression(compressionCode(value));
    if (is("renderedimagecompression")) return setRenderedImageCompression(compressionCode(value));
    if (is("jpegquality")) {
        const uint32_t n = configValueToUnsigned(value);
        // Tested on the full number before it is narrowed to eight bits. After narrowing, 256
        // would have become 0 and passed the setter's own check.
        if (n > 5) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        return setJPEGQuality(uint8_t(n));
    }
    if (is("alwaysembed")) {
        o.alwaysEmbed = parseFontNameList(value);
        return;
    }
    if (is("neverembed")) {
        o.neverEmbed = parseFontNameList(value);
        return;
    }
    // The position is the code: "allow" stores 0, for which buildTransformChain adds no hint
    // processor, and the other three are handed to that processor as 1 to 3.
    if (is("ttfinvalidhints")) {
        const KPL::KPLSysString v = lowered(value);
        static const char* const names[] = {"allow", "error", "strip", "stripall"};
        for (uint32_t i = 0; i < 4; ++i)
            if (v == names[i]) {
                o.ttfInvalidHints = i;
                return;
            }
        fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    }
    fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
}

// Generates setters that only take the lock and store the flag. Options that need a check or
// change a second field are written out by hand further down.
#define PDFOUT_FLAG_SETTER(name, field)                \
    void CPDFOutput::name(bool flag) {                 \
        KPL::CKPLLock l(m_optionLock);                 \
        m_options.field = flag;                        \
    }
// The same for 32-bit values. Values are stored without a check, so a setter that needs a range
// must not be generated this way.
#define PDFOUT_WORD_SETTER(name, field)                \
    void CPDFOutput::name(uint32_t value) {            \
        KPL::CKPLLock l(m_optionLock);                 \
        m_options.field = value;                       \
    }

// The order of calls matters for one of these: setJPEGQuality overwrites the chroma subsampling
// flag, so setJPEGChromaSubsampling takes effect only when called after it.
PDFOUT_FLAG_SETTER(setIncrementalOutput, incrementalOutput)
PDFOUT_FLAG_SETTER(setLinearize, linearize)
PDFOUT_FLAG_SETTER(setConvertAllColors, convertAllColors)
PDFOUT_FLAG_SETTER(setConvertGray, convertGray)
PDFOUT_FLAG_SETTER(setDownsampleMaskedImages, downsampleMaskedImages)
PDFOUT_FLAG_SETTER(setUseMaskResolutionForMaskedImages, useMaskResolution)
PDFOUT_FLAG_SETTER(setJPEGChromaSubsampling, jpegChromaSubsampling)
PDFOUT_FLAG_SETTER(setReencodeImages, reencodeImages)
PDFOUT_FLAG_SETTER(setCompressPages, compressPages)
PDFOUT_FLAG_SETTER(setCompressObjects, compressObjects)
PDFOUT_FLAG_SETTER(setAutoRotatePages, autoRotatePages)
PDFOUT_FLAG_SETTER(setSubsetFonts, subsetFonts)
PDFOUT_FLAG_SETTER(setEmbedFonts, embedFonts)
PDFOUT_FLAG_SETTER(setEmbedBase14Fonts, embedBase14Fonts)
PDFOUT_FLAG_SETTER(setAllowRestrictedFonts, allowRestrictedFonts)
PDFOUT_FLAG_SETTER(setEmbedIdentityCIDFonts, embedIdentityCIDFonts)
PDFOUT_FLAG_SETTER(setEnableTrueTypeNotdef, enableTrueTypeNotdef)
PDFOUT_FLAG_SETTER(setBlockNotdefGlyphs, blockNotdefGlyphs)
PDFOUT_FLAG_SETTER(setEmit30CmapSubtableForSymbolicTrueTypeFonts, emit30CmapSubtable)
PDFOUT_FLAG_SETTER(setForceEmitPageGroup, forceEmitPageGroup)
PDFOUT_FLAG_SETTER(setForceMediaBoxOriginZero, forceMediaBoxOriginZero)
PDFOUT_FLAG_SETTER(setRetainEmbeddedFiles, retainEmbeddedFiles)
PDFOUT_FLAG_SETTER(setRetainClippedContent, retainClippedContent)
PDFOUT_FLAG_SETTER(setAllowOptionalContentUpdateDuringWrite, allowOptionalContentUpdateDuringWrite)
PDFOUT_FLAG_SETTER(setIgnoreXMP, ignoreXMP)
PDFOUT_FLAG_SETTER(setValidateXMP, validateXMP)
PDFOUT_FLAG_SETTER(setDilateMaskedImages, dilateMaskedImages)
PDFOUT_WORD_SETTER(setRenderResolution, renderResolution)
PDFOUT_WORD_SETTER(setDeviceNErrorHandling, deviceNErrorHandling)
PDFOUT_WORD_SETTER(setOptionalContentErrorHandling, optionalContentErrorHandling)
PDFOUT_WORD_SETTER(setExtendedGraphicsStateErrorHandling, extendedGraphicsStateErrorHandling)
PDFOUT_WORD_SETTER(setAlternateImageErrorHandling, alternateImageErrorHandling)
PDFOUT_WORD_SETTER(setNonUTF8InkNameFallbackEncoding, nonUTF8InkNameFallbackEncoding)

#undef PDFOUT_FLAG_SETTER
#undef PDFOUT_WORD_SETTER

void CPDFOutput::setVersion(int32_t code) {
    KPL::CKPLLock l(m_optionLock);
    // Only codes from the version table get in, so the lookup in the writer's init finds a row for
    // any version set through here.
    if (!findVersion(code)) fail(KPL::KPL_ERR_UNSUPPORTED, __LINE__);
    m_options.version = code;
}

// An empty producer is allowed and makes setDocumentInfoDefaults use the built-in text.
void CPDFOutput::setProducer(std::string_view producer) {
    KPL::CKPLLock l(m_optionLock);
    m_options.producer = KPL::KPLSysString(producer);
}

// The checks come before the first store, so a refused call changes nothing. Length 0 turns
// encryption off and then asks for no password. A non-zero length needs at least one of the two
// passwords, and a 40-bit key is accepted only together with encrypted metadata. Passwords are
// kept as given and converted by fillRecord, because their encoding depends on the key length.
void CPDFOutput::setEncryption(int32_t keyLength, uint32_t permissions, bool encryptMetadata,
                               std::string_view ownerPassword, std::string_view userPassword) {
    KPL::CKPLLock l(m_optionLock);
    if (keyLength != 0 && keyLength != 40 && keyLength != 128 && keyLength != 256)
        fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    if (keyLength != 0 && ownerPassword.empty() && userPassword.empty()) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    if (keyLength == 40 && !encryptMetadata) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    m_options.keyLength = keyLength;
    m_options.permissions = permissions;
    m_options.encryptMetadata = encryptMetadata;
    m_options.ownerPassword = KPL::KPLSysString(ownerPassword);
    m_options.userPassword = KPL::KPLSysString(userPassword);
}

// Recipient sets carry their own permissions, so the common permissions and both passwords are
// cleared. A 40-bit key is not offered. An empty recipient list is accepted here, but with length
// 128 it reaches the password branch of fillRecord, which finds both passwords empty and reports a
// configuration error.
void CPDFOutput::setPublicKeyEncryption(int32_t keyLength, const Recipients& recipients, bool encryptMetadata) {
    KPL::CKPLLock l(m_optionLock);
    if (keyLength != 0 && keyLength != 128 && keyLength != 256) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    m_options.permissions = 0;
    m_options.ownerPassword.clear();
    m_options.userPassword.clear();
    m_options.keyLength = keyLength;
    m_options.recipients = recipients;
    m_options.encryptMetadata = encryptMetadata;
}

// A target space and explicit output intents replace each other: this call forgets the intents and
// also the request to have none. The later of the two calls decides, so intents meant to go with a
// given space must be set after it.
void CPDFOutput::setTargetColorSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) {
    KPL::CKPLLock l(m_optionLock);
    if (!space) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_options.targetColorSpace = space;
    m_options.outputIntents.clear();
    m_options.noOutputIntents = false;
}

void CPDFOutput::setTargetProfile(const KPL::shared_ptr<KPL::IDOMICCProfile>& profile) {
    KPL::CKPLLock l(m_optionLock);
    if (!profile) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The profile is wrapped in an ICC-based space and takes the common path, so a profile clears
    // the output intents as well.
    setTargetColorSpace(KPL::IDOMColorSpaceICCBased::create(m_root.get(), profile, nullptr));
}

// A null intent becomes an empty list, which is a request for no output intents and not a return
// to the default.
void CPDFOutput::setOutputIntent(const KPL::shared_ptr<IOutputIntent>& intent) {
    OutputIntents intents;
    if (intent) intents.push_back(intent);
    setOutputIntents(intents);
}

void CPDFOutput::setOutputIntents(const OutputIntents& intents) {
    KPL::CKPLLock l(m_optionLock);
    for (const auto& intent : intents)
        if (!intent) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_options.outputIntents = intents;
    // Keeps "none wanted" apart from "nothing said". An empty list sets the flag;
    // setTargetColorSpace clears it again and leaves the list empty too.
    m_options.noOutputIntents = intents.empty();
}

namespace {
// The negated comparisons also catch NaN, which would slip through a test for values below zero.
// Zero and infinity pass. The line comes from the caller, so the error points at the setter that
// was used.
void checkDownsampling(float resolution, float threshold, int line) {
    if (!(resolution >= 0) || !(threshold >= 0)) KPL::throwKPLError(KPL::KPL_ERR_CONFIGURATION, kPlace, line);
}
}  // namespace

// The three values are replaced as a set. A resolution of 0 switches downsampling off for this
// kind of image, because buildTransformChain configures only the kinds with a resolution above 0.
void CPDFOutput::setColorImageDownsampling(float resolution, float threshold, uint32_t method) {
    KPL::CKPLLock l(m_optionLock);
    checkDownsampling(resolution, threshold, __LINE__);
    m_options.colorDownsampling = {resolution, threshold, method};
}

void CPDFOutput::setGrayImageDownsampling(float resolution, float threshold, uint32_t method) {
    KPL::CKPLLock l(m_optionLock);
    checkDownsampling(resolution, threshold, __LINE__);
    m_options.grayDownsampling = {resolution, threshold, method};
}

void CPDFOutput::setMonoImageDownsampling(float resolution, float threshold, uint32_t method) {
    KPL::CKPLLock l(m_optionLock);
    checkDownsampling(resolution, threshold, __LINE__);
    m_options.monoDownsampling = {resolution, threshold, method};
}

void CPDFOutput::setColorImageCompression(uint32_t code) {
    KPL::CKPLLock l(m_optionLock);
    // CCITT is a coding for black and white images, so it is refused for colour and, below, for
    // grey. Auto stays as it is for these two kinds and reaches the job under that name.
    if (code > kCompressCCITT || code == kCompressCCITT) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    m_options.colorImageCompression = code;
}

void CPDFOutput::setGrayImageCompression(uint32_t code) {
    KPL::CKPLLock l(m_optionLock);
    if (code > kCompressCCITT || code == kCompressCCITT) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    m_options.grayImageCompression = code;
}

// DCT is refused, since JPEG has no one-bit form. Auto is resolved to CCITT at once, so the writer
// does not see auto for these images when the value came through here.
void CPDFOutput::setMonoImageCompression(uint32_t code) {
    KPL::CKPLLock l(m_optionLock);
    if (code > kCompressCCITT || code == kCompressDCT) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    m_options.monoImageCompression = code == kCompressAuto ? kCompressCCITT : code;
}

// Takes the whole range of codes, including CCITT and DCT, and resolves auto to Flate.
void CPDFOutput::setRenderedImageCompression(uint32_t code) {
    KPL::CKPLLock l(m_optionLock);
    if (code > kCompressCCITT) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    m_options.renderedImageCompression = code == kCompressAuto ? kCompressFlate : code;
}

// Sets two options together: levels 0 to 3 turn chroma subsampling on, 4 and 5 turn it off. A
// caller who wants another combination sets the flag afterwards.
void CPDFOutput::setJPEGQuality(uint8_t level) {
    KPL::CKPLLock l(m_optionLock);
    if (level > 5) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    m_options.jpegQuality = level;
    m_options.jpegChromaSubsampling = level < 4;
}

void CPDFOutput::setAlwaysEmbed(const FontNames& names) {
    KPL::CKPLLock l(m_optionLock);
    m_options.alwaysEmbed = names;
}

void CPDFOutput::setNeverEmbed(const FontNames& names) {
    KPL::CKPLLock l(m_optionLock);
    m_options.neverEmbed = names;
}

// The pair 0 and 0 means no override, and one non-zero number is enough to make the pair count.
// For PDF/X-4 and PDF/A parts 2 and 3 the writer replaces it later.
void CPDFOutput::setOverrideMaximumICCVersion(uint32_t major, uint32_t minor) {
    KPL::CKPLLock l(m_optionLock);
    m_options.overrideICCMajor = major;
    m_options.overrideICCMinor = minor;
}

void CPDFOutput::setPreferredCJKFormLanguage(uint32_t language) {
    KPL::CKPLLock l(m_optionLock);
    // Japanese, Korean, simplified and traditional Chinese, as orderings.
    static const uint32_t orderings[] = {0, 3, 1, 2};
    // Checked before the table is indexed. Languages 0, 1, 2 and 3 are stored as 0, 3, 1 and 2, so
    // Korean, given as 1, is kept as 3 and passed on in that form by finish.
    if (language > 3) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    m_options.cjkFormLanguage = orderings[language];
}

// For callers who feed the pages themselves: they must call beginDocument, writePage, endDocument
// and finish. The writer gets its own copy of the options, so later setters do not touch it. The
// false argument says that the whole assembly is not promised, and this rules out an incremental
// update, which copies the source file.
KPL::shared_ptr<IOutputWriter> CPDFOutput::openWriter(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                                      const KPL::shared_ptr<KPL::IOutputStream>& stream) {
    KPL::shared_ptr<CPDFOutputWriter> writer = KPL::makeObject<CPDFOutputWriter>();
    KPL::shared_ptr<IProgressMonitor> monitor;
    CPDFOutputOptions options;
    {
        KPL::CKPLLock l(m_optionLock);
        options = m_options;
        monitor = m_monitor;
    }
    writer->init(m_root, monitor, assembly, false, options, stream);
    return writer;
}

// Runs the complete sequence of writer calls for an assembly. The option lock covers only the
// copying, so setters are not blocked during a long job and cannot change it halfway.
void CPDFOutput::writeAssembly(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                               const KPL::shared_ptr<KPL::IOutputStream>& stream) {
    if (!assembly) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<IProgressMonitor> monitor;
    KPL::shared_ptr<IProgressTick> tick;
    KPL::shared_ptr<IAbort> abort;
    CPDFOutputOptions options;
    {
        KPL::CKPLLock l(m_optionLock);
        options = m_options;
        monitor = m_monitor;
        tick = m_tick;
        abort = m_abort;
    }
    auto aborted = [&] { return abort && abort->isAborted(); };
    // The pages are counted beforehand only when someone shows progress. The total has to be known
    // before the first page is written, so this needs a pass of its own, with an abort check for
    // each document.
    if (tick) {
        uint64_t total = 0;
        for (uint32_t i = 0; i < assembly->getNumDocuments(); ++i) {
            if (aborted()) fail(KPL::KPL_ERR_JOB_ABORTED, __LINE__);
            KPL::shared_ptr<IDocument> document = assembly->getDocument(i);
            if (!document) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            total += document->getNumPages();
        }
        tick->setTotal(total);
    }
    KPL::shared_ptr<CPDFOutputWriter> writer = KPL::makeObject<CPDFOutputWriter>();
    writer->init(m_root, monitor, assembly, true, options, stream);
    for (uint32_t i = 0; assembly->documentExists(i); ++i) {
        KPL::shared_ptr<IDocument> document = assembly->getDocument(i);
        writer->beginDocument(document);
        for (uint32_t j = 0; document->pageExists(j); ++j) writer->writePage(document->getPage(j));
        writer->endDocument();
    }
    // Last chance to cancel before the closing objects are written. If this throws, the writer
    // still owns its job, and its destructor ends it.
    if (aborted()) fail(KPL::KPL_ERR_JOB_ABORTED, __LINE__);
    writer->finish();
}

// ---------------------------------------------------------------- CPDFOutputWriter

CPDFOutputWriter::CPDFOutputWriter() = default;

// A job is still held only if finish did not get as far as taking it, for instance after an abort
// or a failed page. It must be ended here, and an exception must not leave the destructor, because
// that would terminate the program; it is reported as a warning instead.
CPDFOutputWriter::~CPDFOutputWriter() {
    if (!m_job) return;
    try {
        m_job->endJob();
    } catch (...) {
        KPL::reportWarningMessage("TulnOrvo::CPDFOutputWriter::~CPDFOutputWriter", "Exception thrown shutting down tuln");
    }
}

// The reverse of compressionCode, so both lists must keep the same order. The check relies on
// CCITT being the last code: one added after it needs a new name and a new limit.
const char* CPDFOutputWriter::compressionFilterName(uint32_t code) {
    static const char* const names[] = {"auto", "flate", "dct", "lzw", "rle", "ccitt"};
    if (code > kCompressCCITT) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    return names[code];
}

// Not used for passwords alone: serializeDocumentInfo sends its text values through here as well.
// Text that cannot be converted raises an error and is not shortened.
KPL::KPLSysString CPDFOutputWriter::passwordToPDFText(std::u16string_view password) {
    KPL::KPLSysString out;
    if (!KPL::u16StringToPDFTextString(password, out)) fail(KPL::KPL_ERR_INVALID_UNICODE, __LINE__);
    return out;
}

// Prepares everything that does not depend on a particular page and starts the job as its last
// step. The options are corrected first, then the record is filled from them, then the transforms
// are built; a change to the options after fillRecord would not reach the job.
void CPDFOutputWriter::init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor,
                            const KPL::shared_ptr<IDocumentAssembly>& assembly, bool wholeAssembly,
                            const CPDFOutputOptions& options, const KPL::shared_ptr<KPL::IOutputStream>& stream) {
    KPL::CKPLLock l(m_lock);
    if (!root || !stream || !assembly) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // A writer whose job is running cannot be initialised again. The failure paths below reset
    // these members, partly so that another attempt is not turned away here.
    if (m_job || m_root || m_session) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_options = options;
    // Comes before the output stream is touched, so a refused source leaves no partial file
    // behind.
    IOutput::checkSourcePermissions(assembly, int32_t(m_options.allowedPermissions));

    // Version and standard.
    m_info = pdfVersionInfo(m_options.version);
    const bool standard = m_info.pdfaPart || m_info.pdfxPart;
    // These standards require the fonts to be in the file, so the caller's embedding choices are
    // overruled and both name lists are dropped; a never-embed entry would contradict the flags.
    // This changes the writer's copy, not the options of the CPDFOutput.
    if (standard) {
        m_options.embedFonts = true;
        m_options.embedBase14Fonts = true;
        m_options.alwaysEmbed.clear();
        m_options.neverEmbed.clear();
    }
    // PDF/X-1a takes no RGB or ICC-based target. The type -1 stands for no space at all and is
    // replaced too: a target of DeviceRGB or null becomes DeviceCMYK, while DeviceGray stays.
    if (m_info.pdfxPart == 1) {
        const auto* space = m_options.targetColorSpace.get();
        const int type = space ? space->getColorSpaceType() : -1;
        if (type != KPL::eDOMColorSpaceDeviceGray && type != KPL::eDOMColorSpaceDeviceCMYK)
            m_options.targetColorSpace = KPL::IDOMColorSpaceDeviceCMYK::create(root.get());
    }
    m_intents = m_options.outputIntents;
    // True only when the caller asked for no intents. An empty list without the flag still leaves
    // room for a default.
    m_noIntents = m_intents.empty() && m_options.noOutputIntents;
    const bool needsProfile = m_info.pdfaPart == 2 || m_info.pdfaPart == 3 || m_info.pdfxPart == 4;
    // The declared output condition and the space colours are rendered into must agree, so the
    // intent's profile becomes the target and overrides the one chosen in the options. The lookup
    // needs m_info and m_intents to be set already, and it throws unless exactly one intent fits
    // the standard.
    if (!m_intents.empty() && needsProfile) {
        KPL::shared_ptr<KPL::IDOMICCProfile> profile = findStandardOutputIntent()->getDestOutputProfile();
        if (!profile)
            KPL::throwKPLErrorWithMessage(m_info.pdfaPart ? KPL::KPL_ERR_PDFA_INCOMPATIBLE : KPL::KPL_ERR_PDFX_INCOMPATIBLE,
                                          kPlace, __LINE__, "Provided Output Intent does not specify a profile");
        m_options.targetColorSpace = KPL::IDOMColorSpaceICCBased::create(root.get(), profile, nullptr);
    }
    m_incremental = false;
    m_incrementalBase.reset();

    // Set before the job is made, because setUpIncrementalUpdate, fillRecord and makeDocumentInfo
    // below read the assembly, stream, monitor and root from these members.
    m_root = root;
    m_assembly = assembly;
    m_monitor = monitor;
    m_abort = monitor ? monitor->getAbort() : nullptr;
    m_stream = stream;
    m_session = root;

    CPDFOutputJobFactory factory = currentFactory();
    if (!factory) {
        m_root.reset();
        m_session.reset();
        m_stream.reset();
        fail(KPL::KPL_ERR_UNSUPPORTED, __LINE__);
    }
    m_job = factory(root);
    if (!m_job) {
        m_root.reset();
        m_session.reset();
        m_stream.reset();
        fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    // Encryption, recipients, linearisation or a writer fed page by page rule an update out, and
    // the file is then written in full. The decision is made before fillRecord, which copies
    // m_incremental and the object stream setting into the job's record.
    try {
        // The update is tried only where the job can end one.
        if (m_options.keyLength == 0 && m_options.recipients.empty() && m_options.incrementalOutput &&
            !m_options.linearize && wholeAssembly && m_job->writesIncrementalUpdates())
            setUpIncrementalUpdate(m_options);
        // Object streams came with PDF 1.5, so 1.3 and 1.4 do without them whatever the options
        // say. It must happen before fillRecord.
        if (m_info.major == 1 && m_info.minor < 5) m_options.compressObjects = false;
        fillRecord();
        makeDocumentInfo();
        // Follows makeDocumentInfo because the packet is brought into line with that information.
        // PDF 1.3 gets no XMP and m_xmp stays null, which is why beginDocument uses the same
        // version test.
        if (m_info.major > 1 || m_info.minor >= 4) makeXmp();
        if (!m_incremental)
            m_record.docInfoPdfmark = KPL::KPLSysString("[") + serializeDocumentInfo(1) + "/DOCINFO pdfmark\n";
    } catch (...) {
        // A refused combination starts no job.
        m_incremental = false;
        m_incrementalBase.reset();
        // Dropped without endJob, since it was never begun; with m_job null the destructor leaves
        // it alone too.
        m_job.reset();
        m_root.reset();
        m_session.reset();
        m_stream.reset();
        throw;
    }
    m_pageCounter = 0;
    m_documentOpen = false;
    m_jobObjectsDone = false;
    buildTransformChain();
    m_linkScanner = ILinkScannerTransform::create(m_root, m_abort);
    m_fontProcessor = IFontProcessorDeferredTransform::create(m_root, m_abort);
    // The processor is here to merge fonts across a group of pages. Whether fonts are subset is
    // left to the job, which gets the caller's choice through the record.
    m_fontProcessor->setSubsetFonts(false);
    m_fontProcessor->setMergeFonts(true);
    // Fonts are held back from the processor only when identity CID fonts are not to be embedded:
    // the never-embed list by name, and without general embedding also restricted and non-embedded
    // fonts.
    if (!m_options.embedIdentityCIDFonts) {
        if (!m_options.neverEmbed.empty()) {
            KPL::CKPLVector<KPL::KPLSysString> names;
            for (const auto& name : m_options.neverEmbed) names.push_back(name);
            m_fontProcessor->setFontsToIgnore(names);
        }
        if (!m_options.embedFonts) {
            m_fontProcessor->setIgnoreRestrictedFonts(true);
            m_fontProcessor->setIgnoreNonEmbeddedFonts(true);
        }
    }
    buildStandardTransforms(m_options);
    m_maxAccumulated = m_options.maxAccumulatedPages;
    m_job->beginPDFOutputJob(m_record, m_stream);
}

namespace {

// "major.minor" of a text property (the PDF input keeps the file's version
// in category 4); false when it is absent, not text or not two numbers.
bool versionProperty(KPL::IDOMMetadata& metadata, int32_t& major, int32_t& minor) {
    KPL::PValue value;
    if (!metadata.getProperty(4, "Version", value) || value.getTag() != KPL::PValue::kString) return false;
    const KPL::KPLSysString text = TulnOrvo::U16StringToUTF8String(value.getString());
    int a = 0, b = 0;
    // Both numbers must be read before either result is written, so on failure the caller's values
    // stay as they were. "1.7" gives 1 and 7, "1" alone fails, and text after the second number is
    // ignored.
    if (std::sscanf(text.c_str(), "%d.%d", &a, &b) != 2) return false;
    major = a;
    minor = b;
    return true;
}

[[noreturn]] void failDamagedSource(int line) {
    KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_UNDEFINED, kPlace, line,
                                  "The source file's last cross-reference section is damaged: it cannot take an "
                                  "incremental update");
}

// The source's last startxref names the section the file information gives,
// and a table ("xref") or a stream object ("n g obj") begins there.
// Reads exactly `length` bytes at `at`; false when the file gives fewer.
bool readAt(KPL::IRAInputStream& file, int64_t at, char* buffer, uint32_t length) {
    if (!file.setPos(at)) return false;
    uint32_t done = 0;
    while (done < length) {
        const int32_t n = file.read(buffer + done, length - done);
        // Zero has to end the loop as well as an error, or a file shorter than expected would keep
        // it running. Short reads are simply continued.
        if (n <= 0) return false;
        done += uint32_t(n);
    }
    return true;
}

// An update ends with a pointer back to the old cross-reference section, so that section must
// really be there. The file's own startxref is compared with the offset the parser recorded, and
// then the bytes at that offset are looked at. A failed read is an I/O error; content that does
// not fit is reported as a damaged source. The read position is left somewhere in the file.
void checkUpdatableSource(KPL::IRAInputStream& file, const CPDFFileInformation& information) {
    if (!file.isOpen()) file.open();
    const int64_t length = file.getLength();
    const int64_t at = information.lastCrossReferenceOffset;
    if (length <= 0 || at <= 0 || at >= length) failDamagedSource(__LINE__);
    // The last startxref stands near the end of a PDF, so 1024 bytes are searched: with a length
    // of 5000 the tail starts at 3976. A shorter file is read from its start.
    const int64_t tailStart = length > 1024 ? length - 1024 : 0;
    std::string tail(size_t(length - tailStart), '\0');
    if (!readAt(file, tailStart, tail.data(), uint32_t(tail.size()))) fail(KPL::KPL_ERR_IO, __LINE__);
    // Searched from the back, because a file that has been updated before holds several of them
    // and only the last one counts.
    const size_t keyword = tail.rfind("startxref");
    if (keyword == std::string::npos) failDamagedSource(__LINE__);
    size_t i = keyword + 9;
    while (i < tail.size() && std::isspace(static_cast<unsigned char>(tail[i]))) ++i;
    int64_t named = 0;
    size_t digits = 0;
    for (; i < tail.size() && std::isdigit(static_cast<unsigned char>(tail[i])) && digits < 19; ++i, ++digits)
        named = named * 10 + (tail[i] - '0');
    if (digits == 0 || named != at) failDamagedSource(__LINE__);
    char head[32] = {};
    // Keeps the read inside the file when the section starts close to its end: with 20 bytes left,
    // 20 are read and not 31.
    const int64_t room = std::min<int64_t>(int64_t(sizeof head - 1), length - at);
    if (!readAt(file, at, head, uint32_t(room))) fail(KPL::KPL_ERR_IO, __LINE__);
    const std::string text(head, size_t(room));
    if (!information.crossReferenceIsStream) {
        if (text.compare(0, 4, "xref") != 0) failDamagedSource(__LINE__);
        return;
    }
    // "n g obj": two numbers and the keyword.
    size_t k = 0;
    // On "12 0 obj" the first pass ends with k at 3 and the second with k at 5, where "obj" is
    // then expected. Both digits and white space are required in each pass, so "12obj" is refused.
    // k stays within the text's length, so the comparison after the loop cannot throw.
    for (int field = 0; field < 2; ++field) {
        const size_t begin = k;
        while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
        if (k == begin) failDamagedSource(__LINE__);
        const size_t gap = k;
        while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
        if (k == gap) failDamagedSource(__LINE__);
    }
    if (text.compare(k, 3, "obj") != 0) failDamagedSource(__LINE__);
}

// Strictly below: 1.7 is below 2.0, and a version is not below itself, so equal versions still
// allow an update and need no change to the catalog.
bool versionBelow(int32_t major, int32_t minor, int32_t otherMajor, int32_t otherMinor) {
    return major < otherMajor || (major == otherMajor && minor < otherMinor);
}

}  // namespace

// Leaves silently when the job does not qualify, and the caller goes on with a full write. It
// throws when an update would be fitting but the source is damaged or cannot be copied. On success
// the source has been copied to the output and m_incremental is set, so what the job writes next
// is appended. The conditions are tested before the stream is opened, because bytes already copied
// could not be taken back.
void CPDFOutputWriter::setUpIncrementalUpdate(CPDFOutputOptions& options) {
    if (!m_assembly || !m_stream) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Only a single document without security settings can be extended in place.
    if (m_assembly->getNumDocuments() != 1 || m_assembly->getSecurityInfo()) return;
    // A standard-conforming file is written anew, as its preparation reaches beyond the parts an
    // update would replace.
    if (m_info.pdfaPart || m_info.pdfxPart) return;
    KPL::shared_ptr<IDocument> first = m_assembly->getDocument(0);
    auto* doc = dynamic_cast<CDoc*>(first.get());
    auto* assembly = dynamic_cast<CDocAssembly*>(m_assembly.get());
    if (!doc || !assembly) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::IDOMMetadata> job = m_assembly->getJobMetadata();
    int32_t major = 0, minor = 0;
    if (!job || !versionProperty(*job, major, minor)) return;
    // Appending cannot lower the version of what is already there: a 1.7 source with 1.6 asked for
    // is written in full.
    if (versionBelow(m_info.major, m_info.minor, major, minor)) return;
    KPL::shared_ptr<ISource> base = assembly->getSource();
    // The bytes to be copied must be those the document came from, or its references would lead
    // into the wrong file.
    if (!base || base->getInputFlag() != 0 || base->getUniqueId() != doc->getSourceIdentity()) return;
    KPL::shared_ptr<KPL::IRAInputStream> file = KPL::dynamicCast<KPL::IRAInputStream>(base->getInputStream());
    // The stream must allow seeking, both for the check of the cross-reference section and for
    // going back to the start before copying.
    if (!file) return;
    KPL::shared_ptr<CDocumentLevelMetadata> metadata = doc->getDocumentLevelMetadata();
    if (!metadata || !metadata->fileInformation) return;
    // An update points back at the source's last section: a file whose
    // section is not where its startxref says would give an update that
    // points at nothing.
    checkUpdatableSource(*file, *metadata->fileInformation);
    // Object streams in the update only where the source's cross-reference
    // is a stream (a table-based file is read by readers that know no streams).
    options.compressObjects = metadata->fileInformation->crossReferenceIsStream;
    m_incrementalBase = base;
    m_incremental = true;
    if (!m_stream->isOpen()) m_stream->open();
    if (!file->isOpen()) file->open();
    // checkUpdatableSource has moved the position, so without this only a part of the file would
    // be copied.
    if (!file->setPos(0)) fail(KPL::KPL_ERR_IO, __LINE__);
    KPL::IInputStream::copyData(*file, *m_stream);
    // A source may end directly after its last marker with no line end; the newline keeps the
    // first appended object on a line of its own.
    if (m_stream->write("\n", 1) != 1) fail(KPL::KPL_ERR_IO, __LINE__);
}

// In a full write this is always true. In an update a page can stay as the copied file has it,
// provided it is unedited and comes from that very file; a page brought in from another source is
// written even if nobody changed it.
bool CPDFOutputWriter::pageNeedsWriting(const KPL::shared_ptr<IPage>& page) {
    if (!m_incremental) return true;
    auto* impl = dynamic_cast<CPage*>(page.get());
    if (!impl) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (impl->isEdited()) return true;
    return !m_incrementalBase || impl->getSourceIdentity() != m_incrementalBase->getUniqueId();
}

void CPDFOutputWriter::raiseCatalogVersion(const KPL::shared_ptr<CDocumentLevelMetadata>& metadata) {
    if (!metadata) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_docInfo) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    int32_t major = 0, minor = 0;
    if (!versionProperty(*m_docInfo, major, minor)) major = minor = 0;
    if (!versionBelow(major, minor, m_info.major, m_info.minor)) return;
    if (!metadata->objectStore) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<IPDFDictionary> catalog = KPL::dynamicCast<IPDFDictionary>(metadata->objectStore->getRoot());
    if (!catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    catalog->put("Version", IPDFName::create(m_root.get(), m_info.text));
    // The entries of this dictionary refer to a base version, which no longer matches once the
    // version is raised.
    catalog->remove("Extensions");
    // The update writes the catalog again only when it is marked.
    metadata->objectStore->markRootDirty();
}

// Translates the corrected options into the job's record and is the place where encryption
// settings are judged together. It throws before the job has begun, so a refused combination costs
// only the cleanup in init.
void CPDFOutputWriter::fillRecord() {
    const CPDFOutputOptions& o = m_options;
    KPL::PDFOutputJobOptions& r = m_record;
    // Started afresh because the name and recipient lists below are appended to; without this a
    // second filling would add to the first.
    r = KPL::PDFOutputJobOptions{};
    r.progressMonitor = m_monitor;
    r.versionCode = o.version;
    r.colorImageCompression = compressionFilterName(o.colorImageCompression);
    r.grayImageCompression = compressionFilterName(o.grayImageCompression);
    r.monoImageCompression = compressionFilterName(o.monoImageCompression);
    r.renderedImageCompression = compressionFilterName(o.renderedImageCompression);
    r.jpegQuality = o.jpegQuality;
    r.jpegChromaSubsampling = o.jpegChromaSubsampling;
    r.reencodeImages = o.reencodeImages;
    r.dilateMaskedImages = o.dilateMaskedImages;
    r.enableTrueTypeNotDef = o.enableTrueTypeNotdef;
    r.blockNotdefGlyphs = o.blockNotdefGlyphs;
    r.emit30CmapSubtable = o.emit30CmapSubtable;
    r.allowRestrictedFonts = o.allowRestrictedFonts;
    r.embedFonts = o.embedFonts;
    r.embedBase14Fonts = o.embedBase14Fonts;
    r.embedIdentityCidFonts = o.embedIdentityCIDFonts;
    r.subsetFonts = o.subsetFonts;
    r.compressPages = o.compressPages;
    r.compressObjects = o.compressObjects;
    r.incrementalUpdate = m_incremental;
    r.autoRotatePages = o.autoRotatePages;
    r.linearize = o.linearize;
    r.forceEmitPageGroup = o.forceEmitPageGroup;
    r.retainClippedContent = o.retainClippedContent;
    // The version facts are the same for PDF/A-2b and PDF/A-2u, so the conformance letter is taken
    // from the second-lowest byte of the code: 0x75 there is 'u' and makes Unicode mappings
    // mandatory.
    const char letter = char((uint32_t(o.version) >> 8) & 0xFF);
    r.unicodeRequired = (m_info.pdfaPart == 2 || m_info.pdfaPart == 3) && (letter == 'u' || letter == 'U');
    const bool atLeast14 = m_info.major > 1 || m_info.minor >= 4;
    // PDF 1.3 has no transparency model, and PDF/A-1 and PDF/X-1a forbid transparency although
    // they are based on 1.4. These are the same cases in which renderTransparency is called for
    // the transform chain.
    r.allowTransparency = atLeast14 && m_info.pdfaPart != 1 && m_info.pdfxPart != 1;
    for (const auto& name : o.alwaysEmbed) r.alwaysEmbed.push_back(name);
    for (const auto& name : o.neverEmbed) r.neverEmbed.push_back(name);

    const bool standard = m_info.pdfaPart || m_info.pdfxPart;
    const bool below15 = m_info.major == 1 && m_info.minor < 5;
    if (o.keyLength != 0 && !o.recipients.empty()) {
        // Encryption and these standards exclude each other, and encryption for recipients is
        // offered from PDF 1.5 on. The length is checked again because the "keylength" parameter
        // accepts 40, which does not fit recipients.
        if (standard || below15) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        if (o.keyLength != 128 && o.keyLength != 256) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        for (const auto& set : o.recipients) {
            KPL::PDFOutputJobOptions::RecipientSet copy;
            for (const auto& certificate : set.certificates) copy.certificates.push_back(certificate);
            copy.permissions = int32_t(set.permissions);
            r.recipients.push_back(std::move(copy));
        }
    } else if (o.keyLength != 0) {
        if (standard) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        // Repeats the checks of setEncryption, because options set through string parameters do
        // not pass through that function.
        if (o.ownerPassword.empty() && o.userPassword.empty()) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        if (o.keyLength == 40 && !o.encryptMetadata) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        // PDF 1.3 knows 40-bit keys only; the longer ones came with 1.4.
        if (m_info.major == 1 && m_info.minor == 3 && o.keyLength > 40) fail(KPL::KPL_ERR_UNSUPPORTED, __LINE__);
        // With a 256-bit key passwords are UTF-8 and go through unchanged. The shorter keys work
        // on PDF text encoding, so the password is converted by way of UTF-16, and characters that
        // cannot be converted raise an error. An empty password stays empty.
        auto convert = [&](const KPL::KPLSysString& password) -> KPL::KPLSysString {
            if (password.empty() || o.keyLength == 256) return password;
            KPL::KPLString wide;
            if (!KPL::convertUTF8SysStringToKPLString(password, wide)) fail(KPL::KPL_ERR_INVALID_UNICODE, __LINE__);
            return passwordToPDFText(wide);
        };
        r.ownerPassword = convert(o.ownerPassword);
        r.userPassword = convert(o.userPassword);
    }
    r.permissions = o.permissions;
    r.keyLength = uint32_t(o.keyLength);
    r.encryptMetadata = o.encryptMetadata;
}

// Keeps the limit in the writer and passes it to the converter, so the converter must exist before
// the first call. While the chain is being built the limit may be set up to three times, by
// version, override and standard, and the last call wins.
void CPDFOutputWriter::setMaximumICCVersion(uint8_t major, uint8_t minor) {
    m_iccMajor = major;
    m_iccMinor = minor;
    m_converter->setMaxICCProfileVersion(major, minor);
}

void CPDFOutputWriter::renderTransparency() {
    // The renderer's annotation switch is its transparency switch: with it,
    // translucent annotations are drawn into their appearances and every
    // transparent mark of the content is flattened with what lies beneath
    // it. The results carry no alpha, which a file without transparency
    // could only keep as a soft mask.
    m_renderer->setRenderTransparency(true);
    m_renderer->setRenderAlpha(false);
}

// The order of appending is the order in which pages are worked on: glyph names and hints,
// downsampling, rendering, colour conversion, then invisible text. The renderer stands before the
// converter, so the converter sees what rendering produced. General settings come first and those
// of a standard last, because a standard has to overrule the caller's choices.
void CPDFOutputWriter::buildTransformChain() {
    const CPDFOutputOptions& o = m_options;
    m_chain = ITransformChain::create(m_root, m_monitor, {});
    if (!m_chain) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_chain->appendTransform(ITrueTypeGlyphNamerTransform::create(m_root, m_abort));
    if (o.ttfInvalidHints) m_chain->appendTransform(ITrueTypeHintProcessorTransform::create(m_root, o.ttfInvalidHints, m_abort));
    // The transform is left out altogether when no kind of image has a resolution. A kind without
    // one is not configured, so its method and threshold are not passed on.
    if (o.colorDownsampling.resolution > 0 || o.grayDownsampling.resolution > 0 || o.monoDownsampling.resolution > 0) {
        m_downsampler = IImageDownsamplerTransform::create(m_root, m_abort);
        if (o.colorDownsampling.resolution > 0) {
            m_downsampler->setColorImageDownsamplingMethod(o.colorDownsampling.method);
            m_downsampler->setColorImageDownsamplingResolution(o.colorDownsampling.resolution);
            m_downsampler->setColorImageDownsamplingThreshold(o.colorDownsampling.threshold);
        }
        if (o.grayDownsampling.resolution > 0) {
            m_downsampler->setGrayImageDownsamplingMethod(o.grayDownsampling.method);
            m_downsampler->setGrayImageDownsamplingResolution(o.grayDownsampling.resolution);
            m_downsampler->setGrayImageDownsamplingThreshold(o.grayDownsampling.threshold);
        }
        if (o.monoDownsampling.resolution > 0) {
            m_downsampler->setMonoImageDownsamplingMethod(o.monoDownsampling.method);
            m_downsampler->setMonoImageDownsamplingResolution(o.monoDownsampling.resolution);
            m_downsampler->setMonoImageDownsamplingThreshold(o.monoDownsampling.threshold);
        }
        m_downsampler->setDownsampleMaskedImages(o.downsampleMaskedImages);
        m_downsampler->setUseMaskResolutionForMaskedImages(o.useMaskResolution);
        m_chain->appendTransform(m_downsampler);
    }
    // What the file is not to carry as vectors is rasterised: the writer's
    // radial-gradient test and text in fonts whose licence forbids embedding.
    m_renderer = IRendererTransform::create(m_root, m_abort);
    // The renderer receives a bare pointer to this writer and hands it back with each node, so the
    // writer must not go away while the renderer can still run.
    m_renderer->setRenderCallback(&CPDFOutputWriter::radialGradientNeedsRendering, this);
    if (!o.allowRestrictedFonts) m_renderer->setRenderUnembeddableFonts(true);
    m_renderer->setColorSpace(o.targetColorSpace);
    m_renderer->setResolution(o.renderResolution);
    m_renderer->setTrueTypeNotDef(o.enableTrueTypeNotdef);
    m_chain->appendTransform(m_renderer);
    // The colour converter's object classes are its colour-space types; its
    // families are the component counts of ICC-based spaces.
    m_converter = IColorConverterTransform::create(m_root, m_monitor);
    m_converter->setTargetColorSpace(o.targetColorSpace);
    m_converter->setConvertColorSpaceType(7, false);
    auto allTypes = [&](bool on) {
        for (uint32_t type = 0; type <= 10; ++type) m_converter->setConvertColorSpaceType(type, on);
    };
    // The broad switch goes before the single ones, because allTypes overwrites the state of each
    // type it covers. Keep this order when adding an exception.
    if (!o.convertAllColors) {
        allTypes(false);
        m_converter->setConvertColorSpaceType(6, true);
        for (uint8_t count : {1, 3, 4}) m_converter->setConvertICCBasedComponentCount(count, false);
    } else if (!o.convertGray) {
        m_converter->setConvertColorSpaceType(1, false);
        m_converter->setConvertColorSpaceType(4, false);
        m_converter->setConvertICCBasedComponentCount(1, false);
    }
    m_chain->appendTransform(m_converter);
    m_chain->appendTransform(IInvisibleTextUnicodeGlyphRepeater::create(m_root, nullptr));

    if (m_info.major != 1 && m_info.major != 2) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    // The newest ICC profile version allowed follows the PDF version: 4.3 for 2.0, 4.2 for 1.7,
    // 4.1 for 1.6, 4.0 for 1.5, and 2.2 and 2.1 for 1.4 and 1.3.
    if (m_info.major == 2) {
        setMaximumICCVersion(4, 3);
    } else if (m_info.minor >= 7) {
        setMaximumICCVersion(4, 2);
    } else if (m_info.minor == 6) {
        setMaximumICCVersion(4, 1);
    } else if (m_info.minor == 5) {
        setMaximumICCVersion(4, 0);
    } else {
        // Optional content is resolved for printing before anything else sees the page.
        m_fixer = IOptionalContentFixerTransform::create(m_root, m_abort);
        m_fixer->setEvent(1);
        m_chain->prependTransform(m_fixer);
        setMaximumICCVersion(2, m_info.minor <= 3 ? 1 : 2);
        if (m_info.minor <= 3) renderTransparency();
    }
    if (o.overrideICCMajor || o.overrideICCMinor) setMaximumICCVersion(uint8_t(o.overrideICCMajor), uint8_t(o.overrideICCMinor));

    const uint32_t a = m_info.pdfaPart, x = m_info.pdfxPart;
    // Plain PDF is finished here; what follows may freely undo earlier settings for the sake of a
    // standard.
    if (!a && !x) return;
    // Meets PDF/X-1a and PDF/A-1. PDF/X-4 and the later PDF/A parts allow transparency, so their
    // pages keep it.
    if (x != 4 && a < 2) renderTransparency();
    // PDF/X-1a draws text whose font cannot be embedded or subset, or is restricted. The other
    // standards switch this off and also remove the gradient callback, so the test for costly
    // radial gradients does not run for them.
    if (x == 1) {
        m_renderer->setRenderUnembeddableFonts(true);
        m_renderer->setRenderUnsubsettableFonts(true);
        m_renderer->setRenderRestrictedFonts(true);
    } else {
        m_renderer->setRenderUnembeddableFonts(false);
        m_renderer->setRenderUnsubsettableFonts(false);
        m_renderer->setRenderRestrictedFonts(false);
        m_renderer->setRenderCallback(nullptr, this);
    }
    // PDF/X-4 and PDF/A parts 2 and 3 keep colours as they are: conversion is switched off for the
    // types allTypes covers, and the profile limit set above, an override included, is replaced.
    // PDF/A-1 and PDF/X-1a start from the opposite end, with conversion on.
    if (x == 4 || a == 2 || a == 3) {
        setMaximumICCVersion(0, 0);
        allTypes(false);
    } else {
        allTypes(true);
        if (x == 1) {
            if (!o.convertGray) m_converter->setConvertColorSpaceType(1, false);
            if (!o.convertAllColors) {
                m_renderer->setRetainAllSpots(true);
                for (uint32_t type : {1u, 8u, 7u}) m_converter->setConvertColorSpaceType(type, false);
                // Spot spaces keep their inks; an alternate the output refuses (RGB, ICC-based),
                // the space's own or an ink's description, is moved to the target with the inks'
                // full-tint colours converted.
                m_converter->setCheckDeviceNAlternate(true);
                m_converter->setCheckDeviceNColorantSpaces(true);
                m_converter->setPreserveDeviceN(true);
            }
        }
    }
}

namespace {

// Exponential pieces under a stitching function, nested ones included. The
// count stops at the limit, and a walk deeper than any real shading ends, so
// a hostile function tree costs little.
uint32_t countExponentialPieces(const KPL::shared_ptr<KPL::IDOMFunction>& function, uint32_t limit, int depth) {
    if (!function || depth > 64) return 0;
    if (function->getFunctionType() == KPL::eDOMExponentialFunction) return 1;
    auto* stitching = dynamic_cast<KPL::IDOMStitchingFunction*>(function.get());
    if (!stitching) return 0;
    uint32_t count = 0;
    const uint32_t n = stitching->getNumFunctions();
    // Each nested call receives only what is left of the limit: after 60 pieces of 100 the next
    // one may report at most 40. The result therefore does not exceed the limit, and the walk
    // stops as soon as it is reached.
    for (uint32_t i = 0; i < n && count < limit; ++i)
        count += countExponentialPieces(stitching->getFunction(i), limit - count, depth + 1);
    return count;
}

}  // namespace

// Decides whether a node is painted with a radial gradient that would need a very long function in
// the file. It gathers the brushes the node type can have, up to three, and one costly brush is
// enough. Other node types are answered with false at once, as are brushes of other kinds.
bool radialGradientNeedsRendering(ITulnOrvo* root, const KPL::shared_ptr<KPL::IDOMNode>& node) {
    if (!root || !node) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<KPL::IDOMBrush> brushes[3];
    switch (node->getNodeType()) {
    case KPL::eDOMTransparencyGroupNode:
        if (auto* group = dynamic_cast<KPL::IDOMTransparencyGroup*>(node.get())) brushes[0] = group->getSoftMask();
        break;
    case KPL::eDOMGlyphsNode:
        if (auto* glyphs = dynamic_cast<KPL::IDOMGlyphs*>(node.get())) {
            brushes[0] = glyphs->getFill();
            brushes[1] = glyphs->getOpacityMask();
        }
        break;
    case KPL::eDOMPathNode:
        if (auto* path = dynamic_cast<KPL::IDOMPathNode*>(node.get())) {
            brushes[0] = path->getFill();
            brushes[1] = path->getStroke();
            brushes[2] = path->getOpacityMask();
        }
        break;
    default:
        return false;
    }
    constexpr uint32_t kMaxPieces = 100;
    bool haveBounds = false;
    KPL::RectTmpl<double> bounds{};
    for (const auto& brush : brushes) {
        if (!brush || brush->getBrushType() != KPL::eDOMRadialGradientBrush) continue;
        auto* radial = dynamic_cast<KPL::IDOMRadialGradientBrush*>(brush.get());
        if (!radial) continue;
        // A gradient with 101 stops is costly whatever its spread; one with 100 is not refused for
        // its stops alone.
        if (radial->getStops().size() > 100) return true;
        const int32_t spread = radial->getSpreadMethod();
        // Only repeating and reflecting gradients are unrolled into more pieces than they have
        // stops, so the others need no further look.
        if (spread != KPL::eDOMSpreadReflect && spread != KPL::eDOMSpreadRepeat) continue;
        // The bounds are worked out when a brush first needs them and then shared by the node's
        // other brushes.
        if (!haveBounds) {
            bounds = node->getBounds(true, true);
            haveBounds = true;
        }
        // The pieces are counted on the shading that would stand in for the gradient within these
        // bounds, not on the stops. If no such shading can be made, the brush does not count as
        // costly.
        KPL::shared_ptr<KPL::IDOMShadingPatternType3Brush> shading = radial->getEquivalentShadingBrush(root, bounds, true);
        if (shading && countExponentialPieces(shading->getFunction(), kMaxPieces, 0) >= kMaxPieces) return true;
    }
    return false;
}

// Adapter for the renderer's callback, which carries only an untyped pointer. That pointer must be
// the one registered in buildTransformChain, since the cast cannot check it.
bool CPDFOutputWriter::radialGradientNeedsRendering(void* writer, const KPL::shared_ptr<KPL::IDOMNode>& node) {
    if (!writer || !node) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return TulnOrvo::radialGradientNeedsRendering(static_cast<CPDFOutputWriter*>(writer)->m_root.get(), node);
}

KPL::KPLSysString toHexString(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    KPL::KPLSysString out;
    out.reserve(bytes.size() * 2);
    // Read as unsigned, because a byte such as 0xE9 would be negative in a signed char and index
    // outside the digits. It comes out as "e9", and the output is always twice as long as the
    // input.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Works on a clone, so the dates and producer written here do not appear in the assembly's own
// metadata. The defaults come first because they remove old PDF/X keys; writePdfXInfo runs after
// that so its entries are not lost.
void CPDFOutputWriter::makeDocumentInfo() {
    KPL::shared_ptr<KPL::IDOMMetadata> source = m_assembly->getJobMetadata();
    if (source) {
        KPL::shared_ptr<KPL::IKPLObject> copy;
        if (!source->clone(copy, m_root.get())) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        m_docInfo = KPL::dynamicCast<KPL::IDOMMetadata>(copy);
    } else {
        m_docInfo = KPL::IDOMMetadata::create(m_root.get());
    }
    if (!m_docInfo) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    setDocumentInfoDefaults();
    if (m_info.pdfxPart) writePdfXInfo();
    // A PDF/A file may not say it was trapped; PDF/X writes its own keys in its preparation.
    if (!m_info.pdfxPart && m_info.pdfaPart) {
        KPL::PValue trapped;
        if (m_docInfo->getProperty(1, "Trapped", trapped) && !m_docInfo->removeProperty(1, "Trapped"))
            fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
}

// The modification date and producer are replaced each time, since they describe this output. The
// creation date and creator belong to the document and are filled in only where missing; a
// document without dates gets the same moment for both.
void CPDFOutputWriter::setDocumentInfoDefaults() {
    if (!m_docInfo) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::IKPLTime> now = KPL::IKPLTime::create(m_root.get(), nullptr);
    if (!now) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    now->setToCurrentTime();
    auto set = [&](const char* key, const KPL::PValue& value) {
        if (!m_docInfo->setProperty(1, key, value)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    };
    auto has = [&](const char* key) {
        KPL::PValue value;
        return m_docInfo->getProperty(1, key, value);
    };
    const KPL::PValue time{KPL::shared_ptr<KPL::IKPLObject>(now)};
    set("ModDate", time);
    if (!has("CreationDate")) set("CreationDate", time);
    const KPL::KPLSysString producer = m_options.producer.empty() ? KPL::KPLSysString("Orvo V8.0.0") : m_options.producer;
    KPL::KPLString wide;
    if (!KPL::convertUTF8SysStringToKPLString(producer, wide)) fail(KPL::KPL_ERR_INVALID_UNICODE, __LINE__);
    set("Producer", KPL::PValue(wide));
    if (!has("Creator")) set("Creator", KPL::PValue(wide));
    // A source that was PDF/X must not pass its claim on to an output that may be something else.
    for (const char* key : {"GTS_PDFXVersion", "GTS_PDFXConformance"})
        if (has(key) && !m_docInfo->removeProperty(1, key)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

// Starts from the assembly's packet when there is one and it may be used, and otherwise creates an
// empty one. It works on a copy in the session's temporary store, which gives random access and
// leaves the source stream unread.
void CPDFOutputWriter::makeXmp() {
    // The job's own packet (the assembly's job stream) unless ignorexmp asks for a fresh one.
    KPL::shared_ptr<KPL::IInputStream> packet;
    if (!m_options.ignoreXMP) {
        if (KPL::shared_ptr<KPL::IInputStream> source = m_assembly->getJobStream()) {
            KPL::shared_ptr<KPL::IInputStream> copy = KPL::IInputStream::cloneStream(source, m_root.get());
            if (!copy) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            packet = m_session->getTempStore()->makeRandomAccessCopy(copy);
            if (!packet) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        }
    }
    // Made for the standard being written: a PDF/X-1a packet mirrors the Info
    // dictionary's GTS_PDFXVersion, a PDF/X-4 one requires Trapped.
    m_xmp = KPL::IXmp::create(m_root, packet, uint32_t(m_options.version), m_options.validateXMP);
    if (!m_xmp) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The document information has the last word, so the packet and the Info dictionary agree on
    // dates and producer. makeDocumentInfo must have run before.
    m_xmp->updateFromDocumentInfo(m_docInfo);
}

// Builds the key and value pairs of a pdfmark as PostScript. Keys and values are written as hex
// strings, so brackets or backslashes in them need no escaping: the key Title becomes <5469746c65>
// cvn. Properties come in the enumerator's order.
KPL::KPLSysString CPDFOutputWriter::serializeDocumentInfo(uint32_t category) const {
    if (!m_docInfo) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::KPLSysString out;
    out.reserve(2048);
    KPL::shared_ptr<KPL::IInputEnumRC<KPL::KPLSysString>> keys = m_docInfo->getPropertyEnumerator(category);
    if (!keys) return out;
    KPL::KPLSysString key;
    while (keys->next(&key)) {
        KPL::PValue value;
        if (!m_docInfo->getProperty(category, key, value)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::KPLSysString text;
        bool name = false;
        switch (value.getTag()) {
        case KPL::PValue::kString: {
            const KPL::KPLString wide = value.getString();
            // A failed conversion of an empty string is not an error; it simply gives an empty
            // value.
            if (!KPL::convertKPLStringToUTF8(wide, text) && !wide.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            // The Info dictionary holds Trapped as a name, even where the metadata has kept it as
            // text, so cvn must follow its value.
            name = key == "Trapped";
            break;
        }
        case KPL::PValue::kQName: {
            const KPL::KPLString wide = value.getQName().getLocalName();
            if (!KPL::convertKPLStringToUTF8(wide, text) && !wide.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            name = true;
            break;
        }
        case KPL::PValue::kObject: {
            // Dates are the only objects that can be written here; another kind of object is an
            // error and is not passed over.
            auto time = KPL::dynamicCast<KPL::IKPLTime>(value.getKPLObject());
            if (!time) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            text = KPL::sysStr(time->toPDFString(m_info.pdfaPart != 0));
            if (text.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            break;
        }
        default:
            continue;  // numbers and the like have no place in the Info dictionary
        }
        out += "<" + toHexString(key) + "> cvn ";
        // Text strings are re-encoded as PDF text, while names stay in UTF-8.
        if (!name) {
            KPL::KPLString wide;
            if (!KPL::convertUTF8SysStringToKPLString(text, wide)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            text = passwordToPDFText(wide);
        }
        out += "<" + toHexString(text) + "> ";
        if (name) out += "cvn ";
    }
    return out;
}

// Returns the one intent that belongs to the standard and does not return null: none, or a second
// with the same subtype, is an error. Intents with other subtypes may stand in the list and are
// skipped. PDF/A-1 and plain PDF have no subtype here and end in the internal error, so callers
// check the part first.
KPL::shared_ptr<IOutputIntent> CPDFOutputWriter::findStandardOutputIntent() const {
    const char* subtype = nullptr;
    if (m_info.pdfaPart == 2 || m_info.pdfaPart == 3) subtype = "GTS_PDFA1";
    else if (m_info.pdfxPart == 1 || m_info.pdfxPart == 4) subtype = "GTS_PDFX";
    else
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__,
                                      "Internal Error: Unexpected PDF output version when requesting an output intent");
    KPL::shared_ptr<IOutputIntent> found;
    for (const auto& intent : m_intents) {
        if (!intent)
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__,
                                          "Internal Error: Null OutputIntent encountered");
        if (intent->getSubtype() != subtype) continue;
        if (found)
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__,
                                          "Multiple output intents for the same output condition found");
        found = intent;
    }
    if (!found)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__,
                                      "Failed to find an output intent for the current output PDF standard");
    return found;
}

// Turns an intent into a dictionary and places its profile in the object store. The text entries
// are left out when empty, and without a profile there is no DestOutputProfile.
KPL::shared_ptr<IPDFDictionary> CPDFOutputWriter::makeOutputIntentDict(const KPL::shared_ptr<IOutputIntent>& intent,
                                                                       const KPL::shared_ptr<IPDFObjectStore>& store) {
    if (!intent || !store || !m_root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::IKPLClassFactory* factory = m_root.get();
    const KPL::KPLSysString subtype = intent->getSubtype();
    const KPL::KPLSysString condition = intent->getOutputCondition();
    const KPL::KPLSysString identifier = intent->getOutputConditionIdentifier();
    const KPL::KPLSysString registry = intent->getRegistryName();
    const KPL::KPLSysString info = intent->getInfo();
    const KPL::shared_ptr<KPL::IDOMICCProfile> profile = intent->getDestOutputProfile();
    KPL::shared_ptr<IPDFFarReference> profileReference;
    if (profile) {
        const uint8_t components = KPL::IColorManager::create(factory)->getNumComponents(profile);
        // The component count decides the fallback device space. Profiles with a different number,
        // two for example, have none and are refused.
        const char* alternate = components == 1   ? "DeviceGray"
                                : components == 3 ? "DeviceRGB"
                                : components == 4 ? "DeviceCMYK"
                                                  : nullptr;
        if (!alternate) fail(KPL::KPL_ERR_UNSUPPORTED, __LINE__);
        KPL::shared_ptr<KPL::IInputStream> data = profile->getStream();
        if (!data) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__, "Unable to get profile stream");
        KPL::shared_ptr<KPL::IRAInputStream> copy = m_session->getTempStore()->makeRandomAccessCopy(data);
        KPL::shared_ptr<IPDFStream> stream = IPDFStream::create(factory, copy, 2);
        if (!stream) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        stream->put("N", IPDFInteger::create(components));
        stream->put("Alternate", IPDFName::create(factory, alternate));
        const auto* hashable = dynamic_cast<const IHashable*>(stream.get());
        if (!hashable) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const uint64_t hash = hashable->getHash();
        // Streams are recognised by their hash, taken after N and Alternate have been entered.
        // When several intents use the same profile, it is stored once and the others refer to it.
        auto known = m_profileStreams.find(hash);
        if (known != m_profileStreams.end()) {
            profileReference = known->second;
        } else {
            KPL::shared_ptr<IPDFReference> reference = store->addObject(stream);
            profileReference = store->getFarReference(reference);
            if (!profileReference) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            m_profileStreams[hash] = profileReference;
        }
    }
    KPL::shared_ptr<IPDFDictionary> dictionary = IPDFDictionary::create(factory, 7);
    if (!dictionary) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    dictionary->put("Type", IPDFName::create(factory, "OutputIntent"));
    dictionary->put("S", IPDFName::create(factory, subtype));
    if (profileReference) dictionary->put("DestOutputProfile", profileReference);
    auto putString = [&](const char* key, const KPL::KPLSysString& value) {
        if (!value.empty()) dictionary->put(key, IPDFString::create(value, false, false));
    };
    putString("OutputCondition", condition);
    putString("OutputConditionIdentifier", identifier);
    putString("RegistryName", registry);
    // This text may hold more than plain ASCII, so it is converted to PDF text; the entries above
    // are written byte for byte.
    if (!info.empty()) {
        KPL::KPLString wide;
        KPL::KPLSysString text;
        if (!KPL::convertUTF8SysStringToKPLString(info, wide) || !KPL::u16StringToPDFTextString(wide, text))
            fail(KPL::KPL_ERR_INVALID_UNICODE, __LINE__);
        dictionary->put("Info", IPDFString::create(text, false, false));
    }
    return dictionary;
}

// Describes the target colour space when the caller has given no intent. sRGB and the manager's
// default CMYK profile get the names of well-known printing conditions; another profile is
// identified by its own description, which then serves as both identifier and info. A space for
// which no profile can be found is an error.
KPL::shared_ptr<IPDFDictionary> CPDFOutputWriter::makeDefaultOutputIntents(
    const KPL::shared_ptr<KPL::IDOMColorSpace>& space, std::string_view subtype,
    const KPL::shared_ptr<IPDFObjectStore>& store) {
    if (!space || subtype.empty() || !store || !m_root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::IKPLClassFactory* factory = m_root.get();
    KPL::shared_ptr<KPL::IColorManager> manager = KPL::IColorManager::create(factory);
    // The device spaces are what the manager converts them as.
    KPL::shared_ptr<KPL::IDOMColorSpace> equivalent = manager->getEffectiveColorSpace(space);
    KPL::shared_ptr<KPL::IDOMICCProfile> profile = equivalent ? manager->getICCProfile(equivalent) : nullptr;
    if (!profile) fail(KPL::KPL_ERR_UNSUPPORTED, __LINE__);
    // The ICC registry's address names the registry of the standard conditions.
    static constexpr const char* kRegistry = "http://www.color.org";
    KPL::KPLSysString condition, identifier, registry, info;
    const KPL::shared_ptr<KPL::IDOMICCProfile> defaultCMYK = manager->getDefaultCMYKProfile();
    if (equivalent->getColorSpaceType() == KPL::eDOMColorSpacesRGB) {
        condition = identifier = "sRGB IEC61966-2.1";
        // Comparing hashes as well as pointers recognises the default profile when it has been
        // loaded a second time.
        registry = kRegistry;
    } else if (defaultCMYK && (profile == defaultCMYK || profile->getHash() == defaultCMYK->getHash())) {
        condition = "CGATS TR 001 (SWOP)";
        identifier = "CGATS TR 001";
        registry = kRegistry;
    } else {
        KPL::KPLSysString description;
        manager->getProfileDescription(KPL::IDOMColorSpaceICCBased::create(factory, profile, nullptr), description);
        identifier = info = description;
    }
    KPL::shared_ptr<IOutputIntent> intent =
        IOutputIntent::create(m_root, subtype, condition, identifier, registry, info, profile, "", {}, 0, "", "", {});
    return makeOutputIntentDict(intent, store);
}

// Keeps the order of the list. An empty list is an error, so callers decide beforehand whether the
// entry is wanted.
KPL::shared_ptr<IPDFArray> CPDFOutputWriter::makeOutputIntentsArray(const IPDFOutput::OutputIntents& intents,
                                                                    const KPL::shared_ptr<IPDFObjectStore>& store) {
    if (intents.empty() || !store) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<IPDFArray> array = IPDFArray::create(0, false);
    for (const auto& intent : intents) array->append(makeOutputIntentDict(intent, store));
    return array;
}

// Also refuses calls after finish, which clears these three members. The caller's line is handed
// in so that the error shows which step was out of place.
void CPDFOutputWriter::checkStarted(int line) {
    if (!m_job || !m_root || !m_session) fail(KPL::KPL_ERR_UNDEFINED, line);
}

void CPDFOutputWriter::checkAbort(int line) {
    if (m_abort && m_abort->isAborted()) fail(KPL::KPL_ERR_JOB_ABORTED, line);
}

// The first document also supplies the parts of the file that exist once: catalog, XMP, outline
// and structure. Later documents add only their pages and, under a standard, what
// beginStandardDocument does for them.
void CPDFOutputWriter::beginDocument(const KPL::shared_ptr<IDocument>& document) {
    KPL::CKPLLock l(m_lock);
    if (!document) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    checkStarted(__LINE__);
    if (!m_assembly || m_documentOpen) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    checkAbort(__LINE__);
    m_documentOpen = true;
    if (m_fixer) m_fixer->setOptionalContent(document->getOptionalContent());
    if (m_info.pdfaPart || m_info.pdfxPart) beginStandardDocument(document);
    if (!m_jobObjectsDone) {
        m_jobObjectsDone = true;
        auto* doc = dynamic_cast<CDoc*>(document.get());
        if (!doc) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // The changes below, such as a new object store or the version entry, are made on a copy
        // of the metadata record and not on the one the document holds.
        KPL::shared_ptr<CDocumentLevelMetadata> metadata = doc->getDocumentLevelMetadata()->copy();
        if (m_options.allowOptionalContentUpdateDuringWrite) metadata->optionalContent = document->getOptionalContent();
        KPL::shared_ptr<IStructure> structure = metadata->structure;
        // The steps below expect a store with a catalog as its root. A document without a store
        // gets a new one, and a store without a root gets an empty catalog under a freshly
        // reserved reference.
        if (!metadata->objectStore) {
            metadata->objectStore = createStoreWithEmptyRoot(m_root);
        } else if (auto* store = dynamic_cast<CObjectStore*>(metadata->objectStore.get()); store && !store->hasRoot()) {
            KPL::shared_ptr<IPDFDictionary> catalog = IPDFDictionary::create(m_root.get(), 0);
            if (!catalog) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
            KPL::shared_ptr<IPDFReference> reference;
            store->reserveReference(reference);
            store->setRoot(catalog, reference);
        }
        if (m_incremental) raiseCatalogVersion(metadata);
        // The packet must state exactly what the output is: claims taken over from the source are
        // removed, and those of the chosen standard are written. This happens before
        // packDocumentStart, which is given the packet.
        if (m_info.major > 1 || m_info.minor >= 4) {
            if (!m_xmp) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            if (m_info.pdfaPart) {
                prepareForPdfA(metadata);
                writePdfAIdentification();
            } else {
                m_xmp->removePDFAIdentification();
                m_xmp->removePDFUAIdentification();
            }
            if (m_info.pdfxPart) updateXmpForPdfX();
            else m_xmp->removePDFXIdentification();
        }
        if (m_info.pdfxPart) prepareForPdfX(metadata);
        // The outline is packed under every standard: PDF/A keeps bookmarks (their
        // actions are checked at finish). UTF-8 text strings are PDF 2.0's: older
        // readers take their bytes for PDFDocEncoding.
        m_packer.packDocumentStart(m_root, metadata, m_docInfo, m_xmp, true, m_info.major == 2);
        // References into the file the update extends stay references to it.
        if (m_incremental && m_incrementalBase) fillBaseFileObjects(*m_packer.getStorage(), *m_incrementalBase);
        // The job sees the metadata only once it is completely packed, and before the first page
        // is distilled.
        m_job->prepareDocumentMetadata(m_packer.getStorage());
        m_markedContent = IMarkedContentScanner::create(m_root, structure, m_abort);
    }
    checkAbort(__LINE__);
}

// Only queues a clone of the page; errors in a page may therefore show up in a later call or in
// finish.
void CPDFOutputWriter::writePage(const KPL::shared_ptr<IPage>& page) {
    if (!page) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    checkStarted(__LINE__);
    if (!m_documentOpen) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_queue.push_back(page->clone());
    // The page has been added already, so a limit of 0 flushes after every page, as does 1; with 0
    // the font processor is skipped as well. A limit of 30 collects pages in groups of 30.
    if (m_queue.size() >= m_maxAccumulated) flushPages();
    checkAbort(__LINE__);
}

// Runs in two passes, because a font can only be merged when its use on the whole group is known,
// while pages have to reach the job in order.
void CPDFOutputWriter::flushPages() {
    // The font processor and the colourant scanner see every page of the
    // group before any is written. The scanner runs also for pages written
    // one at a time: the colour member needs each page's colourants.
    const bool standard = m_info.pdfaPart || m_info.pdfxPart;
    const bool fonts = m_maxAccumulated != 0 && m_fontProcessor;
    if ((fonts || standard) && !m_queue.empty()) {
        for (const auto& page : m_queue) {
            // A page that stays as the source has it is not loaded, so a small change to a long
            // file costs little.
            if (!pageNeedsWriting(page)) continue;
            if (!page->isLoaded()) page->getContent();
            if (standard) scanPageForStandard(page);
            if (fonts) m_fontProcessor->transformPage(page, true, false);
        }
        // Must come after the last page of the group and before the first is emitted, since the
        // merged fonts are settled here.
        if (fonts) m_fontProcessor->finaliseFonts();
    }
    // Pages already emitted stay in the job when one fails; the rest stay queued.
    while (!m_queue.empty()) {
        KPL::shared_ptr<IPage> page = m_queue.front();
        emitPage(page);
        m_queue.erase(0);
        // The local pointer keeps the page alive after it has left the queue. Releasing the
        // content page by page keeps memory tied to the size of a group and not to the whole
        // document.
        page->releaseContent();
    }
}

// Takes one page through preparation, transforms, packing and output. m_pageCounter is both the
// number of pages done and the index of the page's packed record, so it moves only when a page is
// finished; a page that fails is tried again under the same index.
void CPDFOutputWriter::emitPage(const KPL::shared_ptr<IPage>& page) {
    auto* impl = dynamic_cast<CPage*>(page.get());
    if (!impl) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const bool write = pageNeedsWriting(page);
    if (m_info.pdfaPart) prepareForPdfAPage(page);
    else if (m_info.pdfxPart) preparePageForPdfX(page);
    if (m_chain) m_chain->transformPage(page, write, true);
    KPL::shared_ptr<CPageLevelMetadata> metadata = impl->getWritablePageLevelMetadata();
    float unit = 1.0f;
    if (write) {
        if (m_options.forceMediaBoxOriginZero) {
            metadata->boxes.mediaBox.x = 0;
            metadata->boxes.mediaBox.y = 0;
        }
        // The user unit entry exists from PDF 1.6 on, so the page is told when an older version is
        // being written.
        const bool upTo15 = m_info.major == 1 && m_info.minor <= 5;
        unit = page->getUserUnit(upTo15);
        metadata->boxes.userUnit = unit;
    }
    // A page whose painting failed is retried at the next flush with the
    // record it was packed into then.
    if (m_packer.getFixedPageCount() <= m_pageCounter)
        m_packer.packPage(metadata, m_options.allowOptionalContentUpdateDuringWrite);
    if (m_pageCounter >= m_packer.getFixedPageCount()) fail(KPL::KPL_ERR_VECTOR_ACCESS, __LINE__);
    KPL::shared_ptr<KPL::IDOMFixedPage> record = m_packer.getFixedPage(m_pageCounter);
    if (!record) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    auto reference = KPL::dynamicCast<IPDFReference>(record->getSourceReference());
    if (!reference) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The storage counts pages from 1, the packer's records from 0.
    m_packer.getStorage()->setCurrentPage(int32_t(m_pageCounter) + 1, reference->getReference());
    // The job takes the page it writes from the output's record: without it
    // the page's annotations and entries never join the page in the file.
    m_packer.getStorage()->setCurrentOutputPage(reference->getReference());
    if (!write) {
        // The page stays as the copied source file has it.
        if (m_linkScanner) m_linkScanner->skipPage();
        // The page still takes up a number, or the records of the following pages would be off by
        // one.
        ++m_pageCounter;
        return;
    }

    KPL::shared_ptr<KPL::IDOMFixedPage> content = page->edit();
    if (!m_incremental && !metadata->annotations.empty())
        if (KPL::shared_ptr<KPL::IDOMPageAnnotationManager> manager = record->getAnnotationManager())
            content->setAnnotationManager(manager);
    // The scanners look at the page before the user unit scaling below and before the transforms
    // of a standard.
    if (m_linkScanner) m_linkScanner->transformPage(page, true, false);
    IMarkedContentScanner::FarReferences farReferences;
    if (m_markedContent) {
        m_markedContent->transformPage(page, true, true);
        m_packer.addMarkedContentReferences(m_markedContent->takeFormReferences());
        farReferences = m_markedContent->takeFarReferences();
    }
    // The scanner may have rewritten the key; the page's own value otherwise.
    KPL::PValue parents;
    const bool hasParents = content->getProperty("StructParents", parents) && parents.getTag() == KPL::PValue::kInt;
    // The value -1 says that the page has no key into the structure tree. It is set in either
    // case, so a value packed earlier does not linger.
    m_packer.setPageStructParents(m_pageCounter, hasParents ? parents.getInt() : -1);
    if (m_markedContent && metadata->objectStore) m_packer.packMarkedContentObjects(metadata->objectStore, farReferences);
    // The unit is stored with the page and multiplies its size on display, so the content has to
    // shrink by the same factor. With a unit of 2 the scale is 0.5 and a width of 1200 becomes
    // 600. The children are moved into one scaled group, which leaves their own matrices
    // untouched.
    if (unit != 1.0f) {
        const double s = 1.0 / unit;
        KPL::shared_ptr<KPL::IDOMGroup> group =
            KPL::IDOMGroup::create(m_root.get(), KPL::CTransformMatrix<double>(s, 0, 0, s, 0, 0), nullptr);
        while (KPL::shared_ptr<KPL::IDOMNode> child = content->extractChild(nullptr)) group->appendChild(child);
        content->appendChild(group);
        content->setWidth(content->getWidth() / unit);
        content->setHeight(content->getHeight() / unit);
    }
    if (m_info.pdfaPart || m_info.pdfxPart) applyStandardTransforms(content);
    // Divided by the unit as well, so the origin is in the same measure as the scaled content: 100
    // with a unit of 2 is passed as 50.
    content->setProperty("MediaBoxOriginX", KPL::PValue(metadata->boxes.mediaBox.x / unit));
    content->setProperty("MediaBoxOriginY", KPL::PValue(metadata->boxes.mediaBox.y / unit));
    m_job->distillPage(content);
    ++m_pageCounter;
}

// Ends the document without writing anything; pages still queued go out with a later flush or in
// finish.
void CPDFOutputWriter::endDocument() {
    KPL::CKPLLock l(m_lock);
    checkStarted(__LINE__);
    if (!m_documentOpen) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    checkAbort(__LINE__);
    m_documentOpen = false;
}

// The queued pages go first, since packing the document's end needs the links and structure found
// on them. If no document was ever begun, there is nothing to pack and the closing calls run
// alone.
void CPDFOutputWriter::finish() {
    KPL::CKPLLock l(m_lock);
    checkStarted(__LINE__);
    if (m_documentOpen) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    flushPages();
    if (m_jobObjectsDone) {
        // Under PDF/X the collected links are not handed over, so they do not reach the file.
        if (!m_info.pdfxPart && m_linkScanner) m_packer.setLinkInfo(m_linkScanner->getLinks(), m_linkScanner->getTargets());
        // The files associated files name are written with the document.
        if (m_associatedTarget) m_packer.setAssociatedFileStore(m_associatedTarget);
        m_associatedTarget.reset();
        m_associatedSource.reset();
        m_packer.packDocumentEnd();
        finishCatalog();
    }
    m_job->writeDocumentObjects(m_packer.getStorage(), m_incremental, int32_t(m_options.cjkFormLanguage));
    // Taken out of the member before it is ended. If endJob throws, the destructor finds no job
    // and does not end it a second time.
    std::unique_ptr<IPDFOutputJob> job = std::move(m_job);
    job->endJob();
    // Closed only after endJob, which may still write to it. Clearing the remaining members makes
    // further calls on this writer fail in checkStarted.
    m_stream->close();
    m_stream.reset();
    m_root.reset();
    m_session.reset();
}

}  // namespace TulnOrvo
