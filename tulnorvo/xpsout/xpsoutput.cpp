// The XPS and OpenXPS outputs and their writer (see xpsoutput.h).
#include "xpsoutput.h"

#include <algorithm>
#include <iterator>
#include <cctype>
#include <cstring>
#include <string>

#include "cffcidsplitter.h"
#include "cffsanitiser.h"
#include "colourconverter.h"
#include "complexcoloursimplifier.h"
#include "configutils.h"
#include "domcolorspace.h"
#include "domfont.h"
#include "domimage.h"
#include "domoutline.h"
#include "dompage.h"
#include "dompagemanagers.h"
#include "domtarget.h"
#include "fontprocessor.h"
#include "fontrenamer.h"
#include "glyphorigintrans.h"
#include "imagemerger.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplimageframe.h"
#include "optionalcontentfixer.h"
#include "pagecropper.h"
#include "patternconverter.h"
#include "softmaskconverter.h"
#include "strokertransform.h"
#include "tulnorvo.h"
#include "assembly.h"
#include "tulnorvoimpl.h"
#include "xpsinput.h"
#include "tulnpage.h"
#include "type3unpacker.h"
#include "doc.h"
#include "domannotation.h"
#include "domclassids.h"
#include "domform.h"
#include "domgroup.h"
#include "kplxmlnames.h"
#include "metadatapacker.h"
#include "page.h"
#include "pdfmetadatastorage.h"
#include "pdfobjects.h"
#include "xpsnamespaces.h"
#include "xpsserializemetadata.h"

namespace TulnOrvo {

namespace {

// Goes into the errors raised here together with the line passed by the caller, which tells apart
// the many raises that share one error code.
const char* const kPlace = "tulnorvo\\xpsout\\xpsoutput";

// Being noreturn lets a function such as imageFormatWord end on this call without a return value
// after it. CXPSOutputWriter::raise forwards here too.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// Both prefixes end in a slash because relationshipType appends a bare name such as "printticket"
// directly. The namespace getters at the end of the writer return their own literals, since the
// fixed page namespace has no trailing slash.
const char kXPSRelPrefix[] = "http://schemas.microsoft.com/xps/2005/06/";
const char kOXPSRelPrefix[] = "http://schemas.openxps.org/oxps/v1.0/";
const char kCorePropertiesType[] = "application/vnd.openxmlformats-package.core-properties+xml";
const char kCorePropertiesRel[] =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";
const char kPrintTicketType[] = "application/vnd.ms-printing.printticket+xml";
const char kDocumentStructureType[] = "application/vnd.ms-package.xps-documentstructure+xml";

// Works on a copy, so the caller's view is untouched. It is applied to parameter keys and not to
// values, so image format words must arrive in lower case.
std::string lowered(std::string_view text) {
    std::string k(text);
    // The cast is needed because std::tolower is undefined for negative arguments, which a plain
    // char holding a byte above 127 can be.
    for (char& c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

// The position of a word in the table is the stored format number: "auto" gives 0 and "png" gives
// 2. Reordering the words would change what buildChain hands to the encoder, and setPreset relies
// on 0 being "auto". An unknown word raises a configuration error.
int32_t imageFormatWord(std::string_view value) {
    static const char* const kWords[] = {"auto", "jpeg", "png", "tiff"};
    for (int32_t i = 0; i < 4; ++i)
        if (value == kWords[i]) return i;
    fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
}

// Collects written bytes (the encoded form of a raw image).
int appendTo(void* user, const void* buffer, int32_t length) {
    // A negative length would turn into a huge size_t in the append below, so it is refused with
    // the failure result first.
    if (length < 0) return -1;
    static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), size_t(length));
    return 0;
}

// The running hash and length of a stream's bytes, read through a clone.
bool hashStream(const KPL::shared_ptr<KPL::IInputStream>& stream, KPL::IKPLClassFactory* factory, uint64_t& hash,
                uint64_t& length) {
    // Reading a clone leaves the caller's stream unopened and its position unmoved. The result
    // counts only when true is returned: a read error after the first block leaves a partial hash
    // and length behind.
    KPL::shared_ptr<KPL::IInputStream> clone = KPL::IInputStream::cloneStream(stream, factory);
    if (!clone || !clone->tryOpen()) return false;
    hash = 0;
    length = 0;
    char buffer[65536];
    for (;;) {
        const int32_t n = clone->read(buffer, sizeof buffer);
        if (n < 0) {
            clone->close();
            return false;
        }
        // Zero bytes read means the end. An empty stream therefore returns true with a length of
        // 0, which storeResource rejects itself.
        if (n == 0) break;
        KPL::hashData64(buffer, uint32_t(n), &hash);
        length += uint64_t(n);
    }
    clone->close();
    return true;
}

// Whether two streams hold the same bytes.
bool sameBytes(const KPL::shared_ptr<KPL::IInputStream>& a, const KPL::shared_ptr<KPL::IInputStream>& b,
               KPL::IKPLClassFactory* factory) {
    // Settles the matter when two resources share a hash. A stream that can't be cloned, opened or
    // read makes the answer false, which costs a duplicate part but does not merge different data.
    KPL::shared_ptr<KPL::IInputStream> x = KPL::IInputStream::cloneStream(a, factory);
    KPL::shared_ptr<KPL::IInputStream> y = KPL::IInputStream::cloneStream(b, factory);
    if (!x || !y || !x->tryOpen()) return false;
    if (!y->tryOpen()) {
        x->close();
        return false;
    }
    // The two buffers take 64 KB together, so they are kept off the stack. One pair per thread
    // lets writers on different threads compare at the same time.
    static thread_local char bx[32768], by[32768];
    bool same = true;
    for (;;) {
        const int32_t n = x->read(bx, sizeof bx);
        if (n < 0) {
            same = false;
            break;
        }
        if (n == 0) {
            // The first stream has ended, so the second must be at its end too. If it still yields
            // a byte, or its read fails, the result isn't 0 and the streams differ.
            same = y->read(by, 1) == 0;
            break;
        }
        // The first read may return fewer bytes than asked, so the second stream is asked for
        // exactly that many. This keeps both at the same offset, and a shorter second stream shows
        // up as a failed completeRead.
        if (!y->completeRead(by, uint32_t(n)) || std::memcmp(bx, by, size_t(n)) != 0) {
            same = false;
            break;
        }
    }
    x->close();
    y->close();
    return same;
}

}  // namespace

// Changes one option per call. The key is matched without regard to case, and an unknown key or a
// value that can't be converted raises a configuration error. The conversion runs before the
// assignment, so a refused value leaves the options as they were.
void setXPSOutputParameter(CXPSOutputOptions& options, std::string_view key, std::string_view value) {
    const std::string k = lowered(key);
    if (k == "allowedpermissions") {
        options.allowedPermissions = configValueToUnsigned(value);
    } else if (k == "mergeadjacentimages") {
        options.mergeAdjacentImages = configValueToBool(value);
    } else if (k == "renamefonts") {
        options.renameFonts = configValueToBool(value);
    } else if (k == "colorimageformat") {
        options.colorImageFormat = imageFormatWord(value);
    } else if (k == "grayimageformat") {
        options.grayImageFormat = imageFormatWord(value);
    } else if (k == "monoimageformat") {
        options.monoImageFormat = imageFormatWord(value);
    } else if (k == "jpegquality") {
        // A whole number that fits the encoder's byte; its own range is the encoder's.
        if (value.empty() || value.size() > 3) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        // Between one and three characters reach this loop, so the sum can't pass 999 or overflow.
        // For "085" it goes 0, 8, 85. Signs and blanks are refused as non-digits.
        int32_t quality = 0;
        for (char c : value) {
            if (c < '0' || c > '9') fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
            quality = quality * 10 + (c - '0');
        }
        // Values from 256 to 999 pass the digit test but would be cut by the uint8_t casts in
        // setParameter and buildChain: 300 would arrive at the encoder as 44.
        if (quality > 255) fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
        options.jpegQuality = quality;
    } else {
        fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    }
}

// ---------------------------------------------------------------- CXPSOutput

namespace {
// An ITulnOrvo that is not a CTulnOrvo is refused as well as a null one, and both factories call
// this before they create an object.
void checkRoot(const KPL::shared_ptr<ITulnOrvo>& root) {
    if (!root || !dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
}
}  // namespace

KPL::shared_ptr<CXPSOutput> CXPSOutput::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    checkRoot(root);
    KPL::shared_ptr<CXPSOutput> output = KPL::makeObject<CXPSOutput>();
    output->setUp(root, progressMonitor, false);
    return output;
}

KPL::shared_ptr<CXPSOutput> CXPSOutput::createOpenXps(const KPL::shared_ptr<ITulnOrvo>& root,
                                                      const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    checkRoot(root);
    KPL::shared_ptr<CXPSOutput> output = KPL::makeObject<CXPSOutput>();
    output->setUp(root, progressMonitor, true);
    return output;
}

// Takes no lock, as the factories call it before the new output is handed to anyone. The root, the
// monitor and the format are not changed by the setters that follow.
void CXPSOutput::setUp(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor,
                       bool openXps) {
    m_root = root;
    m_monitor = monitor;
    m_openXps = openXps;
}

// The pointer is borrowed from m_root, so it is good for as long as this output holds its root.
KPL::IKPLClassFactory* CXPSOutput::getStreamContext() const { return m_root.get(); }

// Returns a copy taken under the option lock. A writer is started with that copy, so changing a
// parameter afterwards affects writers opened later and not one already at work.
CXPSOutputOptions CXPSOutput::snapshot() {
    KPL::CKPLLock l(m_optionLock);
    return m_options;
}

// Knows the single name "Preserve", compared with case, unlike parameter keys. It overwrites the
// merge, image format and quality options, but leaves the allowed permissions and font renaming as
// they were set.
void CXPSOutput::setPreset(std::string_view name) {
    if (name != "Preserve") fail(KPL::KPL_ERR_CONFIGURATION, __LINE__);
    KPL::CKPLLock l(m_optionLock);
    // Makes buildChain add the soft mask converter. No parameter key sets this flag, so the preset
    // is the way to turn it on.
    m_options.preserve = true;
    m_options.mergeAdjacentImages = true;
    // The encoder's defaults.
    m_options.colorImageFormat = m_options.grayImageFormat = m_options.monoImageFormat = 0;
    // Zero tells buildChain not to set a quality at all, so the encoder keeps its own.
    m_options.jpegQuality = 0;
}

// Edits a copy and stores it in the last step. A bad key, a bad value or a quality the encoder
// refuses throws before that, and the previous options stay in force.
void CXPSOutput::setParameter(std::string_view key, std::string_view value) {
    KPL::CKPLLock l(m_optionLock);
    CXPSOutputOptions options = m_options;
    setXPSOutputParameter(options, key, value);
    if (lowered(key) == "jpegquality") {
        // An encoder kept just for checking: its setter gets the new quality now, so a value it
        // refuses fails here and not when the first document builds its chain. It is made on first
        // use and reused under the same lock.
        if (!m_encoderProbe) m_encoderProbe = IImageEncoderTransform::create(m_root, nullptr);
        if (!m_encoderProbe) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (m_encoderProbe->getJpegQuality() != uint8_t(options.jpegQuality))
            m_encoderProbe->setJpegQuality(uint8_t(options.jpegQuality));
    }
    m_options = options;
}

void CXPSOutput::setAllowedPermissions(uint32_t allowed) {
    KPL::CKPLLock l(m_optionLock);
    m_options.allowedPermissions = allowed;
}

// The caller of the returned writer must follow the order that drive uses: beginDocument,
// writePage for the pages, endDocument, and finish after the last document. Other orders raise an
// error.
KPL::shared_ptr<IOutputWriter> CXPSOutput::openWriter(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                                      const KPL::shared_ptr<KPL::IOutputStream>& stream) {
    KPL::shared_ptr<CXPSOutputWriter> writer = KPL::makeObject<CXPSOutputWriter>();
    writer->init(m_root, m_monitor, assembly, snapshot(), stream, m_openXps);
    return writer;
}

// Runs a whole assembly through a writer, for new and copied packages alike. Pages are passed in
// document order, which a copied package depends on because its writer matches pages by position.
// An empty assembly goes straight to finish.
void CXPSOutput::drive(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                       const KPL::shared_ptr<IOutputWriter>& writer) {
    for (uint32_t i = 0; assembly->documentExists(i); ++i) {
        KPL::shared_ptr<IDocument> document = assembly->getDocument(i);
        if (!document) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        writer->beginDocument(document);
        // Pages are fetched one at a time, so this loop holds no list of them. A null page is
        // refused by writePage.
        for (uint32_t j = 0; document->pageExists(j); ++j) writer->writePage(document->getPage(j));
        writer->endDocument();
    }
    writer->finish();
}

void CXPSOutput::writeNewPackage(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                 const KPL::shared_ptr<KPL::IOutputStream>& stream) {
    if (!assembly) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    drive(assembly, openWriter(assembly, stream));
}

// Needs an assembly that was read from an XPS source, because that source's own input stream is
// the base of the result. Other assemblies are refused as bad arguments. Pages not edited since
// reading keep their copied parts, and edited ones are written anew.
void CXPSOutput::writeFromExistingPackage(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                          const KPL::shared_ptr<KPL::IOutputStream>& stream) {
    auto* read = dynamic_cast<CDocAssembly*>(assembly.get());
    if (!read) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto* source = dynamic_cast<CXPSSource*>(read->getSource().get());
    if (!source) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<KPL::IInputStream> package = source->getInputStream();
    if (!package) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<CXPSOutputWriter> writer = KPL::makeObject<CXPSOutputWriter>();
    writer->initFromPackage(m_root, m_monitor, assembly, snapshot(), package, stream, m_openXps);
    drive(assembly, writer);
}

// Takes the new package route even when the assembly was read from XPS. Copying parts from the
// source has to be asked for through writeFromExistingPackage.
void CXPSOutput::writeAssembly(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                               const KPL::shared_ptr<KPL::IOutputStream>& stream) {
    writeNewPackage(assembly, stream);
}

// ---------------------------------------------------------------- CXPSOutputWriter

CXPSOutputWriter::CXPSOutputWriter() = default;
CXPSOutputWriter::~CXPSOutputWriter() = default;

void CXPSOutputWriter::raise(int code, int line) const { fail(code, line); }

// The result points into a string kept per thread and is overwritten by the next call on that
// thread. Use it at once, as the callers here do, and don't hold two results together.
const char* CXPSOutputWriter::relationshipType(const char* name) const {
    static thread_local std::string type;
    type = std::string(m_openXps ? kOXPSRelPrefix : kXPSRelPrefix) + name;
    return type.c_str();
}

// The part of starting that init and initFromPackage share, run with the writer's lock held by
// them. It does not set m_started: they do so once the package exists, so a writer whose package
// failed is still refused by checkStarted.
void CXPSOutputWriter::start(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor,
                             const KPL::shared_ptr<IDocumentAssembly>& assembly, const CXPSOutputOptions& options,
                             bool openXps) {
    if (!root || !assembly) raise(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // A writer serves one package. A second init would replace the assembly and options under
    // documents already written.
    if (m_started) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Nothing is written for a source that forbids it.
    IOutput::checkSourcePermissions(assembly, int32_t(options.allowedPermissions));
    m_root = root;
    m_monitor = monitor;
    // Stays null without a monitor, and checkAbort then does nothing.
    m_abort = monitor ? monitor->getAbort() : nullptr;
    m_assembly = assembly;
    m_options = options;
    m_openXps = openXps;
}

void CXPSOutputWriter::init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor,
                            const KPL::shared_ptr<IDocumentAssembly>& assembly, const CXPSOutputOptions& options,
                            const KPL::shared_ptr<KPL::IOutputStream>& stream, bool openXps) {
    KPL::CKPLLock l(m_lock);
    if (!stream) raise(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    start(root, monitor, assembly, options, openXps);
    // The root doubles as the session of the package, and the package writes to the given stream.
    m_package = CXPSPackage::create(KPL::shared_ptr<KPL::ISession>(root.get()), openXps, stream);
    if (!m_package) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_started = true;
}

void CXPSOutputWriter::initFromPackage(const KPL::shared_ptr<ITulnOrvo>& root,
                                       const KPL::shared_ptr<IProgressMonitor>& monitor,
                                       const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                       const CXPSOutputOptions& options,
                                       const KPL::shared_ptr<KPL::IInputStream>& source,
                                       const KPL::shared_ptr<KPL::IOutputStream>& stream, bool openXps) {
    KPL::CKPLLock l(m_lock);
    if (!stream || !source) raise(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    start(root, monitor, assembly, options, openXps);
    m_package =
        CXPSPackage::createFromPackage(KPL::shared_ptr<KPL::ISession>(root.get()), openXps, source, stream, false);
    if (!m_package) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Switches the rest of the writer to copy mode: page parts are found by position, unedited
    // pages are skipped, and no annotation packer, outline, core properties or document ticket is
    // written.
    m_fromPackage = true;
    m_started = true;
}

// Refuses calls before a successful init and after finish. The line is the caller's, so the error
// points at the method that was called out of order.
void CXPSOutputWriter::checkStarted(int line) {
    if (!m_started || m_finished) raise(KPL::KPL_ERR_UNDEFINED, line);
}

// Asked at the start of beginDocument and writePage and in finish before the commit. Inside a
// page, the transforms have to watch m_abort themselves, which is why buildChain hands it to them.
void CXPSOutputWriter::checkAbort(int line) {
    if (m_abort && m_abort->isAborted()) raise(KPL::KPL_ERR_JOB_ABORTED, line);
}

// Builds the transforms that turn a page into content the markup can express. The chain is made
// anew for each document because the optional content fixer holds that document's settings. It
// must run after m_document is set, and the order of the steps counts, since each works on what
// the ones before it left.
void CXPSOutputWriter::buildChain() {
    const CXPSOutputOptions& o = m_options;
    m_chain = ITransformChain::create(m_root, m_monitor, {});
    if (!m_chain) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (o.mergeAdjacentImages) m_chain->appendTransform(IImageMergerTransform::create(m_root, m_abort));
    KPL::shared_ptr<IOptionalContentFixerTransform> fixer = IOptionalContentFixerTransform::create(m_root, m_abort);
    fixer->setEvent(0);
    if (m_document) fixer->setOptionalContent(m_document->getOptionalContent());
    m_chain->appendTransform(fixer);
    // Glyphs of Type 3 fonts have no XPS form: the markup would refuse the
    // page. Their procedures become ordinary content for the transforms after.
    m_chain->appendTransform(IType3UnpackerTransform::create(m_root, m_abort));
    m_chain->appendTransform(IComplexColorSimplifierTransform::create(m_root, m_abort));
    KPL::shared_ptr<IColorConverterTransform> converter = IColorConverterTransform::create(m_root, m_monitor);
    // The colours are brought to sRGB before the image encoder is reached, so it encodes images
    // that the converter has already handled.
    converter->setTargetColorSpace(KPL::IDOMColorSpacesRGB::create(m_root.get()));
    m_chain->appendTransform(converter);
    KPL::shared_ptr<IImageEncoderTransform> encoder = IImageEncoderTransform::create(m_root, m_abort);
    encoder->setColorImageFormat(o.colorImageFormat);
    encoder->setGrayImageFormat(o.grayImageFormat);
    encoder->setMonoImageFormat(o.monoImageFormat);
    // A quality of 0 means none was chosen. Setting it is also skipped when the encoder already
    // has the wanted value.
    if (o.jpegQuality && encoder->getJpegQuality() != uint8_t(o.jpegQuality))
        encoder->setJpegQuality(uint8_t(o.jpegQuality));
    m_chain->appendTransform(encoder);
    KPL::shared_ptr<IPatternConverterTransform> patterns = IPatternConverterTransform::create(m_root, m_abort);
    // Axial and radial shadings are left alone because XPS has linear and radial gradient brushes.
    // The other kinds are left to this transform.
    patterns->setConvertAxialShadings(false);
    patterns->setConvertRadialShadings(false);
    m_chain->appendTransform(patterns);
    KPL::shared_ptr<IStrokerTransform> stroker = IStrokerTransform::create(m_root, m_abort);
    stroker->setStrokeAll(false);
    stroker->setStrokeMiterLimitMode(1, true);
    stroker->setMiterThreshold(10.0f);
    m_chain->appendTransform(stroker);
    m_chain->appendTransform(ICFFSanitizerTransform::create(m_root, m_abort));
    m_chain->appendTransform(ICFFCIDSplitterTransform::create(m_root, m_abort));
    m_chain->appendTransform(IGlyphOriginZeroerTransform::create(m_root, m_abort));
    if (o.renameFonts) m_chain->appendTransform(IFontRenamerTransform::create(m_root, nullptr));
    m_chain->appendTransform(IFontProcessorTransform::create(m_root, m_abort));
    // Added for the "Preserve" preset alone. It sits just before the cropper, which closes the
    // chain.
    if (o.preserve) {
        KPL::shared_ptr<ISoftMaskConverterTransform> masks = ISoftMaskConverterTransform::create(m_root, m_abort);
        masks->setResolution(150);
        m_chain->appendTransform(masks);
    }
    m_chain->appendTransform(IPageCropperTransform::create(m_root, m_abort));
}

// Finds the part of a page by its number in the document, counted from 1. In a copied package,
// page 3 is simply entry 2 of the list built by beginDocument. In a new package the part is made
// on first request, so a link can name a page that has not been written yet.
KPL::shared_ptr<IXPSFixedPagePart> CXPSOutputWriter::pagePart(uint32_t pageNumber) {
    if (!m_documentPart || pageNumber == 0) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (m_fromPackage) {
        if (pageNumber > m_pageParts.size()) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return m_pageParts[pageNumber - 1];
    }
    auto known = m_numberedParts.find(pageNumber);
    if (known != m_numberedParts.end()) return known->second;
    KPL::shared_ptr<IXPSFixedPagePart> part = m_documentPart->addPage(nullptr);
    if (!part) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Parts are appended in order of request, not of page number. If page 5 is asked for before
    // page 2, it stands first here and in the document part until writePage moves it. Both lists
    // must change together.
    m_pageParts.push_back(part);
    m_numberedParts[pageNumber] = part;
    return part;
}

// Gives the number of a page within the open document, counted from 1, or 0 when it is not one of
// its pages. writePage takes 0 as a sign to give the page a part of its own.
uint32_t CXPSOutputWriter::documentPageNumber(const KPL::shared_ptr<IPage>& page) {
    if (!page || !m_document) return 0;
    if (!m_pageNumbersRead) {
        // Page objects and identifiers only: no page content is loaded.
        m_pageNumbersRead = true;
        for (uint32_t i = 0; i < m_documentPageCount && m_document->pageExists(i); ++i) {
            KPL::shared_ptr<IPage> p = m_document->getPage(i);
            if (!p) continue;
            // emplace keeps the first entry, so an object or identifier that occurs twice maps to
            // its earliest page number.
            m_pageNumbers.emplace(p.get(), i + 1);
            if (const uint64_t id = p->getPageId()) m_pageIdNumbers.emplace(id, i + 1);
        }
    }
    // The object itself is tried first. The identifier catches a page handed over as a different
    // object, and an identifier of 0 counts as none and matches nothing.
    auto byObject = m_pageNumbers.find(page.get());
    if (byObject != m_pageNumbers.end()) return byObject->second;
    const uint64_t id = page->getPageId();
    auto byId = id ? m_pageIdNumbers.find(id) : m_pageIdNumbers.end();
    return byId != m_pageIdNumbers.end() ? byId->second : 0;
}

// Gives a relative name in OpenXPS when a base part is set and the caller did not ask for an
// absolute one, and the full part name otherwise. The result depends on m_base, so the base must
// be the part in which the name will stand.
KPL::KPLSysString CXPSOutputWriter::referenceTo(const KPL::shared_ptr<IXPSPart>& part, bool absolute) const {
    if (!absolute && m_openXps && m_base) return part->getRelativeURI(m_base->getURI());
    return part->getURI().getText();
}

// Joins a page part's name and an anchor, as in a part name followed by "#n4096". An empty result
// means there is nothing to link to.
KPL::KPLSysString CXPSOutputWriter::pageTargetUri(const KPL::shared_ptr<IXPSFixedPagePart>& part,
                                                  const KPL::KPLSysString& fragment) const {
    if (!part) return "";
    // Once endDocument has closed the page parts, those that were not written have been removed
    // from a new package, and a link to one would dangle. Before that, an unwritten part is
    // accepted because its page may still come.
    if (m_pagePartsClosed && !m_fromPackage && !m_writtenParts.count(part.get())) return "";
    return referenceTo(part, false) + "#" + fragment;
}

// Remembers the pair of parts, so a resource used many times on a page gets one relationship. The
// type is not in the key: a second type between the same two parts would be dropped.
void CXPSOutputWriter::relate(const KPL::shared_ptr<IXPSPart>& from, const KPL::shared_ptr<IXPSPart>& to,
                              const char* type) {
    if (!m_related.insert({from.get(), to.get()}).second) return;
    from->addRelationship(CXPSRelationship::create(to, type, ""));
}

// Does nothing without a ticket or an owner, so callers pass on whatever the job, document or page
// has. The part's stream is released before the owner is related to it.
void CXPSOutputWriter::writePrintTicket(const KPL::shared_ptr<KPL::IDOMJobTk>& ticket,
                                        const KPL::shared_ptr<IXPSPart>& owner) {
    if (!ticket || !owner) return;
    KPL::shared_ptr<IXPSPart> part = m_package->addResourcePart("/Resources/", kPrintTicketType, nullptr, true);
    KPL::serializePrintTicket(ticket, part->getOutputStream());
    part->releaseOutputStream();
    owner->addRelationship(CXPSRelationship::create(part, relationshipType("printticket"), ""));
}

// Resets the state kept per document, pairs the document with its part, builds the transform chain
// and names the anchors known so far. Links and page numbers refer to the open document, so the
// old tables must be gone before the first callback arrives.
void CXPSOutputWriter::beginDocument(const KPL::shared_ptr<IDocument>& document) {
    KPL::CKPLLock l(m_lock);
    if (!document) raise(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    checkStarted(__LINE__);
    if (m_documentOpen) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    checkAbort(__LINE__);
    m_document = document;
    m_pageParts.clear();
    m_numberedParts.clear();
    m_writtenParts.clear();
    m_pageTargetNames.clear();
    m_pageNumbers.clear();
    m_pageIdNumbers.clear();
    m_pageNumbersRead = false;
    m_pagePartsClosed = false;
    m_rewrite.clear();
    if (m_fromPackage) {
        // The source's documents in order; an edited page's part makes way
        // for a new one at its index.
        KPL::shared_ptr<IXPSDocumentSequencePart> sequence = m_package->getDocumentSequence();
        if (m_sourceDocument >= sequence->getDocumentCount()) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
        m_documentPart = sequence->getDocument(m_sourceDocument++);
        // Pages are matched to copied parts by index alone, so a different page count would put
        // content into the wrong parts.
        if (m_documentPart->getPageCount() != document->getNumPages()) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
        for (uint32_t i = 0; i < m_documentPart->getPageCount(); ++i) {
            KPL::shared_ptr<IPage> page = document->getPage(i);
            // A missing page counts as edited, so it gets an empty new part and not the source's
            // content.
            const bool edited = !page || page->isEdited();
            if (edited) {
                // Removing and inserting at the same index keeps the count and the positions of
                // the later pages, which this loop and m_pageParts rely on.
                m_documentPart->removePage(i);
                m_documentPart->insertPage(i);
            }
            m_pageParts.push_back(m_documentPart->getPage(i));
            // Kept in step with m_pageParts. writePage reads it by the number of pages written so
            // far, and getPageUri reads it to tell copied pages from new ones.
            m_rewrite.push_back(edited);
        }
    } else {
        m_documentPart = m_package->getDocumentSequence()->addDocument();
    }
    if (!m_documentPart) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_linkNames.clear();
    m_pagesWritten = 0;
    m_documentPageCount = document->getNumPages();
    m_referencedAnnotations.clear();
    m_formsWritten = false;
    // Annotation numbers start again in each document. The first canvas gets 1, as the counter is
    // raised before use.
    m_nextAnnotationId = 0;
    m_packer.reset();
    if (!m_fromPackage) {
        // A packer of the writer's own: the document's annotations and form
        // as one PDF storage, nothing of its DOM metadata, XMP or outline.
        if (auto* doc = dynamic_cast<CDoc*>(document.get())) {
            KPL::shared_ptr<CDocumentLevelMetadata> source = doc->getDocumentLevelMetadata();
            // The packer works on a copy, so adding an object store here does not reach the
            // document's own metadata.
            KPL::shared_ptr<CDocumentLevelMetadata> metadata = source ? source->copy() : nullptr;
            if (metadata) {
                if (!metadata->objectStore) metadata->objectStore = createStoreWithEmptyRoot(m_root);
                m_packer = std::make_unique<CMetadataPacker>();
                m_packer->packDocumentStart(m_root, metadata, nullptr, nullptr, false, false);
            }
        }
    }
    // Needs m_document, which was set above, for its optional content.
    buildChain();
    if (!m_fromPackage) writePrintTicket(document->getJobTicket(), m_documentPart);
    // Every link value of a page names an anchor on that page's part (copied
    // pages keep their own). Only pages in memory are asked now: loading every
    // page would read (and fail on) pages never written; the others name
    // their anchors when they are written.
    for (uint32_t i = 0; i < m_documentPageCount && document->pageExists(i); ++i) {
        // A copied page already has its anchors, and its part is not written again.
        if (m_fromPackage && !m_rewrite[i]) continue;
        KPL::shared_ptr<IPage> page = document->getPage(i);
        if (!page || !page->isLoaded()) continue;
        // Asking for the part creates it in a new package. writePage later finds it by page
        // number, and endDocument removes it if the page was not written.
        addLinkTargets(pagePart(i + 1), page->getContent());
    }
    // Set last, so that if a step above throws, writePage and endDocument refuse to go on with a
    // half prepared document.
    m_documentOpen = true;
}

// Gives each link value of the content an anchor on the part and records it for getTargetName and
// getTargetUri. A value of 4096 becomes "n4096": the letter is there because an XML name can't
// start with a digit.
void CXPSOutputWriter::addLinkTargets(const KPL::shared_ptr<IXPSFixedPagePart>& part,
                                      const KPL::shared_ptr<KPL::IDOMFixedPage>& content) {
    KPL::shared_ptr<KPL::IDOMPageLinkManager> links = content ? content->getLinkManager() : nullptr;
    if (!links || !links->getValueCount()) return;
    KPL::shared_ptr<KPL::IInputEnumRC<uint64_t>> values = links->getValues();
    uint64_t value = 0;
    while (values && values->getNext(&value)) {
        // The value is the address-sized identity by which link targets are looked up later. It
        // serves as a key and is not dereferenced.
        const void* identity = reinterpret_cast<const void*>(uintptr_t(value));
        // A value that already has a name keeps it and its part. Pages in memory are asked in
        // beginDocument and again in writePage, and this check keeps the second call from adding
        // the anchor twice.
        if (m_linkNames.count(identity)) continue;
        KPL::KPLSysString name = "n" + KPL::KPLSysString(std::to_string(value).c_str());
        part->addLinkTarget(name);
        m_linkNames[identity] = CLinkName{part, name};
    }
}

// Writes one page: copies it, adds its annotations as canvases, finds and places its part, runs
// the chain and serialises the result. The serialiser calls back into this writer for resources,
// links and annotations, so the base part, link names and namespaces must be in place first.
void CXPSOutputWriter::writePage(const KPL::shared_ptr<IPage>& page) {
    if (!page) raise(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    checkStarted(__LINE__);
    if (!m_documentOpen) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    checkAbort(__LINE__);
    if (m_fromPackage) {
        if (m_pagesWritten >= m_rewrite.size()) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // An unedited page stays the copied part.
        if (!m_rewrite[m_pagesWritten]) {
            // Still counted, because the next page is matched to its rewrite flag and part by this
            // number.
            ++m_pagesWritten;
            return;
        }
    }
    // The chain edits a copy: the caller's page stays as it was.
    KPL::shared_ptr<IPage> copy = page->clone();
    if (!copy) raise(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    // The page's annotations as marked canvases, before the chain, so their
    // appearances are made fit for the markup like the rest of the page.
    bool annotations = false;
    if (m_packer) {
        auto* impl = dynamic_cast<CPage*>(page.get());
        // The packer's record is fetched by index below, so it is asked just while its page count
        // equals the number of pages written. The metadata comes from the caller's page, while the
        // canvases go into the copy.
        if (impl && m_packer->getFixedPageCount() == m_pagesWritten) {
            m_packer->packPage(impl->getPageLevelMetadata(), false);
            KPL::shared_ptr<KPL::IDOMFixedPage> record = m_packer->getFixedPage(m_pagesWritten);
            KPL::shared_ptr<KPL::IDOMPageAnnotationManager> manager = record ? record->getAnnotationManager() : nullptr;
            if (manager && manager->getAnnotationCount()) annotations = appendAnnotationCanvases(copy->edit(), manager);
        }
    }
    // Counted from 1 in the order of writing. It can differ from the page's number in the document
    // when pages are written in another order or left out.
    const uint32_t ordinal = m_pagesWritten + 1;
    KPL::shared_ptr<IXPSFixedPagePart> part;
    if (m_fromPackage) {
        part = pagePart(ordinal);
    } else {
        // The part of the document's page (links may have made it already),
        // moved to the place the page is written at; a page written again,
        // or none of the document's, takes a part of its own.
        const uint32_t number = documentPageNumber(page);
        if (number) part = pagePart(number);
        // A part takes content once. Writing the same page a second time therefore adds a new
        // part, as does a page with no number in this document.
        if (!part || m_writtenParts.count(part.get())) {
            part = m_documentPart->addPage(nullptr);
            if (!part) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
            m_pageParts.push_back(part);
        }
        const auto at = std::find(m_pageParts.begin(), m_pageParts.end(), part);
        if (at == m_pageParts.end()) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const uint32_t from = uint32_t(at - m_pageParts.begin());
        // The written parts fill the first m_pagesWritten places, and this part belongs right
        // after them. If links made parts for pages 1 and 2 and page 2 is written first, it moves
        // from index 1 to 0 and page 1's part slides to index 1. The document part and m_pageParts
        // get the same move, or later indexes would disagree.
        if (from != m_pagesWritten) {
            m_documentPart->movePage(from, m_pagesWritten);
            m_pageParts.erase(at);
            m_pageParts.insert(m_pageParts.begin() + m_pagesWritten, part);
        }
        m_writtenParts.insert(part.get());
    }
    // Must come before serialising, when getTargetName asks for the anchors. This is where a page
    // that was not in memory at beginDocument gets its names.
    addLinkTargets(part, copy->getContent());
    m_chain->transformPage(copy, true, false);
    KPL::shared_ptr<KPL::IDOMFixedPage> content = copy->getContent();
    if (!content) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Relative names are taken from this part, and writeResourcePart raises an error when no base
    // is set.
    m_base = part;
    const KPL::shared_ptr<KPL::ISession> session(m_root.get());

    // Extension namespaces are gathered afresh for each page, so a page lists just those found in
    // its own content.
    m_namespaces.clear();
    m_attributes.clear();
    m_registrationOpen = true;
    try {
        // A first walk over the content, which reports extension attributes through
        // registerExtensionAttribute while registration is open. The serialiser in the next step
        // can then ask for the full list by index before it writes an attribute.
        KPL::collectXPSExtensions(session, content, this, 0, 0);
    } catch (...) {
        m_registrationOpen = false;
        throw;
    }
    m_registrationOpen = false;

    try {
        // The annotations part has to be open before the page is serialised, because
        // getAnnotationStream raises an error without it.
        if (annotations) openAnnotationsPart(part);
        KPL::serializeNodeToXPS(session, content, part->getOutputStream(), this, KPL::kXPSSerializeAnnotations,
                                int32_t(ordinal));
        if (annotations) closeAnnotationsPart(int32_t(ordinal));
    } catch (const KPL::IKPLError& e) {
        // Drops the half written annotations part, so that a later callback can't append to it.
        m_annotationStream.reset();
        m_annotationPart.reset();
        // A brush the markup has no form for fails the document: say where and what.
        if (e.getErrorCode() != KPL::KPL_ERR_GENERAL || e.getParameter(0) != u"Unsupported brush type!") throw;
        const std::string kind = KPL::toUTF8SysString(e.getParameter(1)).c_str();
        KPL::CKPLError named(KPL::KPL_ERR_GENERAL, kPlace, __LINE__);
        named.setParameterUTF8(0, "Unsupported brush type! Page " + std::to_string(ordinal) + " has a " +
                                      (kind.empty() ? std::string("unknown") : kind) +
                                      " brush, which the XPS output does not take");
        throw named;
    } catch (...) {
        m_annotationStream.reset();
        m_annotationPart.reset();
        throw;
    }
    // Released after the annotations are closed, when nothing more is added to the page's markup.
    part->releaseOutputStream();
    // The ticket is taken from the caller's page, not from the transformed copy.
    writePrintTicket(page->getJobTicket(), part);
    copy->releaseContent();
    m_base.reset();
    ++m_pagesWritten;
}

// Settles which page parts remain, then writes the outline, whose links depend on that. It is also
// the point where the chain and packer of the document are let go. It does not look at the abort
// flag, but finish does.
void CXPSOutputWriter::endDocument() {
    KPL::CKPLLock l(m_lock);
    checkStarted(__LINE__);
    if (!m_documentOpen) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Parts made for link targets on pages that were not written go again;
    // the outline's links to those pages then point nowhere.
    while (!m_fromPackage && m_pageParts.size() > m_pagesWritten) {
        // Written parts come first, so the unwritten ones are exactly the tail. With five parts
        // and three written pages, indexes 4 and 3 go, last first, so the remaining indexes stay
        // right.
        m_documentPart->removePage(uint32_t(m_pageParts.size() - 1));
        m_pageParts.pop_back();
    }
    // Forgets the numbers of the removed parts. From here on getPageUri looks up this map and does
    // not create parts, so an outline entry for such a page gets an empty reference.
    for (auto it = m_numberedParts.begin(); it != m_numberedParts.end();)
        it = m_writtenParts.count(it->second.get()) ? std::next(it) : m_numberedParts.erase(it);
    m_pagePartsClosed = true;
    KPL::shared_ptr<KPL::IDOMOutline> outline = m_fromPackage ? nullptr : m_document->getOutline();
    if (outline) {
        // The outline markup needs a language; an outline read without one
        // (every PDF without /Lang) would lose all its entries.
        std::u16string language;
        // The language "und", for undetermined, is set on a clone, so the document's own outline
        // is not changed. If cloning or setting fails, the outline is written as it is.
        if (!outline->getLanguage(language) || language.empty()) {
            KPL::shared_ptr<KPL::IKPLObject> copy;
            if (outline->clone(copy, m_root.get()))
                if (auto undetermined = KPL::dynamicCast<KPL::IDOMOutline>(copy))
                    if (undetermined->setLanguage(u"und")) outline = undetermined;
        }
        KPL::shared_ptr<IXPSPart> part =
            m_package->addResourcePart("/Structure/", kDocumentStructureType, nullptr, true);
        // The outline's page references stand in this part, so relative names must be taken from
        // it and not from a page.
        m_base = part;
        KPL::serializeDocumentStructure(outline, part->getOutputStream(), this);
        part->releaseOutputStream();
        m_base.reset();
        m_documentPart->addRelationship(CXPSRelationship::create(part, relationshipType("documentstructure"), ""));
    }
    m_documentOpen = false;
    m_pagePartsClosed = false;
    m_document.reset();
    m_chain.reset();
    m_packer.reset();
    m_referencedAnnotations.clear();
}

// Completes the package. It requires that the last document was ended, and afterwards checkStarted
// refuses further calls. If a step throws before the end, the writer is not marked as finished.
void CXPSOutputWriter::finish() {
    KPL::CKPLLock l(m_lock);
    checkStarted(__LINE__);
    if (m_documentOpen) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    checkAbort(__LINE__);
    if (m_fromPackage) {
        // The copied package keeps its own core properties and tickets.
        m_package->commit();
        m_finished = true;
        return;
    }
    // The job's ticket belongs to the document sequence, above the tickets that beginDocument and
    // writePage attach to documents and pages.
    writePrintTicket(m_assembly->getJobTicket(), m_package->getDocumentSequence());
    KPL::shared_ptr<IXPSPart> core = m_package->addResourcePart("/docProps/", kCorePropertiesType, nullptr, true);
    if (!KPL::serializeCoreProperties(m_assembly->getJobMetadata(), core->getOutputStream(), m_root.get()))
        raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    core->releaseOutputStream();
    // The core properties hang on the package itself, not on a document. Their part and
    // relationship must exist before the commit in the next step.
    m_package->addRelationship(CXPSRelationship::create(core, kCorePropertiesRel, ""));
    m_package->commit();
    m_finished = true;
}

// ---------------------------------------------------------------- annotations

namespace {

// Bound to its namespace on the root element that openAnnotationsPart writes. The other elements
// of the part, and those from serializeMetadata, must use the same prefix to be well formed.
const char kPrefix[] = "wbav1";

// Makes an empty canvas with a transform. The caller adds the property that marks its role, and a
// failed allocation raises an error, so the result needs no null check.
KPL::shared_ptr<KPL::IDOMCanvas> markedCanvas(KPL::IKPLClassFactory* factory,
                                              const KPL::CTransformMatrix<double>& transform) {
    KPL::IDOMCanvas::Data d;
    d.transform = transform;
    KPL::shared_ptr<KPL::IDOMCanvas> canvas = KPL::createInstance<KPL::IDOMCanvas>(factory, KPL::DOMClassID::CDOMCanvas, &d);
    if (!canvas) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    return canvas;
}

const char* xmlNameText(KPL::EXmlName name) { return KPL::g_standardXmlNameTexts[uint32_t(name)]; }

// The annotation dictionary's own entries that its Annotation element carries.
const KPL::CMetadataSerializer::CSkipEntry kAnnotationSkips[] = {
    {"AP", 0, 0}, {"Parent", -1, 1}, {"Rect", 0, 0}, {"StructParent", 0, 0},
    {"SubType", 0, 0}, {"Type", 0, 0}, {"Rotate", 0, 0},
};
// The form dictionary's: its parents, its own type, and the form's default
// resources other than fonts.
const KPL::CMetadataSerializer::CSkipEntry kFormSkips[] = {
    {"Parent", -1, 0},   {"StructParent", 0, 0}, {"Type", 0, 0},    {"Encoding", 1, 0},
    {"ExtGState", 1, 0}, {"ColorSpace", 1, 0},   {"Pattern", 1, 0}, {"Shading", 1, 0},
    {"XObject", 1, 0},   {"ProcSet", 1, 0},      {"Properties", 1, 0},
};

}  // namespace

// Adds one container canvas to the page, holding a canvas per annotation. Within that comes a
// group per appearance type, then a canvas per state, then the drawn content. The properties set
// on each level are what marks it. The result says whether anything was added, and writePage opens
// an annotations part on that ground.
bool CXPSOutputWriter::appendAnnotationCanvases(const KPL::shared_ptr<KPL::IDOMFixedPage>& content,
                                                const KPL::shared_ptr<KPL::IDOMPageAnnotationManager>& manager) {
    if (!content || !manager || !manager->getAnnotationCount()) return false;
    KPL::IKPLClassFactory* factory = m_root.get();
    KPL::shared_ptr<KPL::IDOMCanvas> container = markedCanvas(factory, KPL::CTransformMatrix<double>());
    container->setProperty("Annotation", KPL::PValue(u"Annotations"));
    KPL::shared_ptr<KPL::IKPLCollectionEnum<KPL::shared_ptr<KPL::IDOMAnnotation>>> list = manager->getAnnotations();
    KPL::shared_ptr<KPL::IDOMAnnotation> annotation;
    bool any = false;
    while (list && list->getNext(&annotation)) {
        if (!annotation) continue;
        const KPL::RectTmpl<double> rect = annotation->getRect();
        KPL::shared_ptr<KPL::IDOMCanvas> canvas = markedCanvas(factory, KPL::CTransformMatrix<double>());
        canvas->setProperty("Annotation", KPL::PValue(KPL::shared_ptr<KPL::IKPLObject>(annotation.get())));
        canvas->setProperty("AnnotationID", KPL::PValue(int32_t(++m_nextAnnotationId)));
        KPL::shared_ptr<KPL::IDOMAnnotationAppearanceManager> appearances = annotation->getAppearanceManager();
        for (uint32_t type = 0; appearances && type < 3; ++type) {
            // Types without an appearance get no group. An annotation with none at all still gets
            // its canvas and number, so it is not lost.
            if (!appearances->getAppearanceCount(type)) continue;
            KPL::shared_ptr<KPL::IDOMCanvas> group = markedCanvas(factory, KPL::CTransformMatrix<double>());
            group->setProperty("Annotation", KPL::PValue(int32_t(type)));
            KPL::shared_ptr<KPL::IDOMAnnotationAppearanceManager::Enumerator> states = appearances->getAppearances(type);
            KPL::DOMAnnotationStateAppearance state;
            while (states && states->getNext(&state)) {
                // The state canvas stands at the rectangle's corner; the
                // form's bounds are fitted to the rectangle inside it.
                KPL::shared_ptr<KPL::IDOMCanvas> stateCanvas =
                    markedCanvas(factory, KPL::CTransformMatrix<double>(1, 0, 0, 1, rect.x, rect.y));
                stateCanvas->setProperty("AnnotationState", KPL::PValue(KPL::KPLSysString(state.state.c_str())));
                KPL::shared_ptr<KPL::IDOMForm> form = state.appearance ? state.appearance->getForm() : nullptr;
                // A state whose form is missing or empty keeps its canvas, just without content,
                // so the state's name is still recorded.
                if (form && form->hasChildren()) {
                    KPL::CTransformMatrix<double> c = form->getTransform();
                    const KPL::RectTmpl<double> box = form->getBounds(true, true);
                    // Without a positive size on both sides there is no scale to compute, and a
                    // zero box would divide by zero. The form then keeps its own transform.
                    if (box.width > 0 && box.height > 0 && rect.width > 0 && rect.height > 0) {
                        const double sx = rect.width / box.width, sy = rect.height / box.height;
                        // Moves the box's corner to the origin and scales it to the rectangle.
                        // With a box at 10,20 of 100 by 50 and a rectangle of 200 by 100, both
                        // scales are 2 and the shift is -20,-40, so the corner lands on 0,0 and
                        // the far corner 110,70 on 200,100. The state canvas then adds the
                        // rectangle's position.
                        c.postMultiply(KPL::CTransformMatrix<double>(sx, 0, 0, sy, -box.x * sx, -box.y * sy));
                    }
                    KPL::shared_ptr<KPL::IDOMGroup> inner = KPL::IDOMGroup::create(factory, c, nullptr);
                    if (!inner) raise(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
                    // The children are cloned rather than moved, so the form stays whole for the
                    // annotation that owns it.
                    for (KPL::shared_ptr<KPL::IDOMNode> child = form->getFirstChild(); child; child = child->getNextSibling())
                        child->cloneDeepInto(factory, inner);
                    stateCanvas->appendChild(inner);
                }
                group->appendChild(stateCanvas);
            }
            canvas->appendChild(group);
        }
        container->appendChild(canvas);
        any = true;
    }
    // The container is attached at the very end, so a page whose list yields no annotation stays
    // unchanged.
    if (any) content->appendChild(container);
    return any;
}

// A missing stream and an incomplete write both raise an I/O error, so the callers don't check
// each piece of markup.
void CXPSOutputWriter::writeAnnotationStream(std::string_view text) {
    if (!m_annotationStream || !m_annotationStream->completeWrite(text.data(), uint32_t(text.size())))
        raise(KPL::KPL_ERR_IO, __LINE__);
}

// Creates the page's annotations part, relates the page to it and writes the root element's start
// tag, which closeAnnotationsPart ends. The first such part of a document also carries the form
// dictionary.
void CXPSOutputWriter::openAnnotationsPart(const KPL::shared_ptr<IXPSFixedPagePart>& page) {
    m_annotationPart = m_package->addResourcePart("/Annotations/", KPL::kXPSMakerAnnotationsContentType, nullptr, true);
    if (!m_annotationPart) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_annotationStream = m_annotationPart->getOutputStream();
    page->addRelationship(CXPSRelationship::create(m_annotationPart, KPL::kSystemAnnotationRelationship, ""));
    writeAnnotationStream(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<") + kPrefix + ":" +
                          xmlNameText(KPL::EXmlName::Annotations) + " xmlns:" + kPrefix + "=\"" +
                          KPL::kXPSMakerAnnotationNamespace + "\">\n");
    if (m_formsWritten || !m_packer) return;
    // Set before the form is looked up, so a document without one is not searched again on its
    // later pages.
    m_formsWritten = true;
    KPL::CPDFMetadataStorage* storage = m_packer->getStorage().get();
    KPL::shared_ptr<IPDFDictionary> catalog = storage ? storage->getCatalog() : nullptr;
    KPL::shared_ptr<IPDFObject> form = catalog ? catalog->get("AcroForm") : nullptr;
    KPL::shared_ptr<IPDFObject> resolved = form ? storage->resolveIndirectObject(form) : nullptr;
    if (!resolved || resolved->getType() != ePDFDictionary) return;
    const char* forms = xmlNameText(KPL::EXmlName::DocumentForms);
    writeAnnotationStream(std::string("\t<") + kPrefix + ":" + forms + ">\n");
    // The form is passed as found in the catalog, possibly a reference. The resolved object serves
    // just to make sure that it is a dictionary.
    KPL::serializeMetadata(m_root.get(), this, storage, form, kFormSkips, uint16_t(std::size(kFormSkips)), {}, 1,
                           m_annotationStream, kPrefix);
    writeAnnotationStream(std::string("\t</") + kPrefix + ":" + forms + ">\n");
}

// Writes the annotations that others referred to, ends the root element and releases the part. It
// must run while the stream is open, after the page was serialised, since that is when references
// are collected.
void CXPSOutputWriter::closeAnnotationsPart(int32_t pageNumber) {
    KPL::CPDFMetadataStorage* storage = m_packer ? m_packer->getStorage().get() : nullptr;
    // Annotations named by others (popups, parents, merged fields): each
    // once, here unless it belongs to a page still to be written. Writing
    // one may hand back more; each dictionary is written at most once.
    std::vector<std::pair<KPL::shared_ptr<KPL::IRCObject>, KPL::shared_ptr<KPL::IRCObject>>> later;
    // The list can grow while it is walked, because serialising an entry may call
    // addReferencedAnnotation. That is why the size is read on each turn and the entry is copied:
    // growth may move the elements.
    for (size_t i = 0; storage && i < m_referencedAnnotations.size(); ++i) {
        const auto entry = m_referencedAnnotations[i];
        KPL::shared_ptr<IPDFDictionary> dict = KPL::dynamicCast<IPDFDictionary>(entry.second);
        if (!dict || m_annotations.count(entry.second.get())) continue;
        if (KPL::shared_ptr<IPDFReference> p = KPL::dynamicCast<IPDFReference>(dict->get("P"))) {
            const auto& order = storage->getPageOrder();
            // The page named by "P" is not in the storage's page order yet, so the entry waits for
            // a later page's part. An entry without such a reference is written here.
            if (std::find(order.begin(), order.end(), p->getReference()) == order.end()) {
                later.push_back(entry);
                continue;
            }
        }
        // Registered before it is serialised, so an annotation that leads back to itself is not
        // written a second time.
        registerAnnotation(entry.second);
        KPL::KPLSysString type, name;
        KPL::shared_ptr<IPDFObject> subtype = dict->get("Subtype");
        // An annotation without a readable subtype is still written, under the type "Unsupported".
        // One without its own name gets a name made from its reference.
        if (!subtype || !subtype->getString(type)) type = "Unsupported";
        KPL::shared_ptr<IPDFObject> nm = dict->get("NM");
        KPL::shared_ptr<IPDFObject> reference = KPL::dynamicCast<IPDFObject>(entry.first);
        if (!nm || !nm->getString(name)) name = KPL::CMetadataSerializer::makeAnnotationName(reference);
        writeAnnotationStream(std::string("\t<") + kPrefix + ":Annotation Type=\"" +
                              KPL::xmlEscapeText(type, false).c_str() + "\" Name=\"" +
                              KPL::xmlEscapeText(name, false).c_str() + "\" PageNumber=\"" +
                              std::to_string(pageNumber) + "\">\n\t\t<" + kPrefix + ":Fields>\n");
        KPL::serializeMetadata(m_root.get(), this, storage, reference ? reference : KPL::shared_ptr<IPDFObject>(dict.get()), kAnnotationSkips,
                               uint16_t(std::size(kAnnotationSkips)), {}, 2, m_annotationStream, kPrefix);
        writeAnnotationStream(std::string("\t\t</") + kPrefix + ":Fields>\n\t</" + kPrefix + ":Annotation>\n");
    }
    // The postponed entries replace the list, to be tried again when the next annotations part
    // closes. Those handled here are gone from it.
    m_referencedAnnotations = std::move(later);
    writeAnnotationStream(std::string("</") + kPrefix + ":" + xmlNameText(KPL::EXmlName::Annotations) + ">\n");
    m_annotationStream.reset();
    m_annotationPart->releaseOutputStream();
    m_annotationPart.reset();
}

// ---------------------------------------------------------------- callback

KPL::shared_ptr<IXPSPart> CXPSOutputWriter::storeResource(const KPL::shared_ptr<KPL::IKPLObject>& resource,
                                                          const KPL::KPLSysString& contentType, uint32_t flags) {
    // Flags with a bit of 0x30 use a register of their own. The two don't look into each other, so
    // a resource used both ways is stored once in each.
    CRegister& reg = m_registers[(flags & 0x30) ? 1 : 0];
    auto known = reg.byIdentity.find(resource.get());
    if (known != reg.byIdentity.end()) return known->second;

    KPL::IKPLClassFactory* factory = m_root.get();
    KPL::shared_ptr<KPL::IInputStream> data;
    KPL::KPLSysString type = contentType;
    if (auto* font = dynamic_cast<KPL::IDOMFont*>(resource.get())) {
        // A font that forbids embedding stops the output with an error of its own; it is not left
        // out or replaced without notice.
        if (auto* openType = dynamic_cast<KPL::IDOMFontOpenType*>(font))
            if (openType->isEmbeddingRestricted(0)) raise(KPL::KPL_ERR_FONT_EMBEDDING, __LINE__);
        data = font->getFontStream();
    } else if (auto* image = dynamic_cast<KPL::IDOMImage*>(resource.get());
               image && (image->isRawImage() || contentType == "image/kpl-raw")) {
        // Raw samples are no XPS image: PNG for gray or RGB without extra
        // channels, TIFF for the rest.
        const KPL::shared_ptr<KPL::ISession> session(m_root.get());
        KPL::shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(factory);
        if (!frame) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<KPL::IDOMColorSpace> space = frame->getColorSpace();
        const uint8_t components = space ? space->getNumComponents() : 0;
        // One or three components without an extra channel go to PNG. A four component CMYK frame,
        // or one without a colour space and so with 0 components, becomes TIFF.
        const bool png = (components == 1 || components == 3) && !frame->hasExtraChannel();
        std::string bytes;
        KPL::shared_ptr<KPL::IOutputStream> out = KPL::IOutputStream::createToUserStream(factory, &appendTo, &bytes);
        if (!out) raise(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        out->open();
        if (png)
            KPL::IDOMPNGImage::encodeImage(session, frame, out);
        else
            KPL::IDOMTIFFImage::encodeImage(session, frame, out, 0, 0, false);
        out->close();
        if (bytes.empty() || bytes.size() > size_t(INT32_MAX)) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
        data = KPL::IInputStream::createFromMemory(factory, bytes.data(), int32_t(bytes.size()), true, false);
        // The content type must follow the new encoding, as it names the part's type and takes
        // part in the search for equal data.
        type = png ? "image/png" : "image/tiff";
    } else if (auto* r = dynamic_cast<KPL::IDOMResource*>(resource.get())) {
        data = r->getStream();
    }
    if (!data) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    uint64_t hash = 0, length = 0;
    if (!hashStream(data, factory, hash, length) || length == 0) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The length is mixed into the hash, so two streams must agree in both to meet in one bucket.
    // The bytes are still compared below, because equal hashes don't prove equal data.
    KPL::hashValue64(length, &hash);

    KPL::shared_ptr<IXPSPart> part;
    auto range = reg.byHash.equal_range(hash);
    for (auto it = range.first; it != range.second && !part; ++it)
        if (it->second.contentType == type && sameBytes(it->second.data, data, factory)) part = it->second.part;
    if (!part) {
        // The package gets a clone, while the register keeps the data stream to compare later
        // resources with.
        KPL::shared_ptr<KPL::IInputStream> stored = KPL::IInputStream::cloneStream(data, factory);
        if (!stored) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
        part = m_package->addResourcePart("/Resources/", type, stored, true);
        if (!part) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
        reg.byHash.insert({hash, CStoredResource{part, data, type}});
    }
    reg.byIdentity[resource.get()] = part;
    // Holds the resource as long as the register lives. The identity table is keyed by address,
    // and if an object were freed, a new one at the same address would be taken for it.
    reg.held.push_back(resource);
    return part;
}

// Gives the serialiser the name under which the markup refers to a resource, and records that the
// part using it requires it. It raises an error when no part is being written, since a relative
// name would have no base.
void CXPSOutputWriter::writeResourcePart(const KPL::shared_ptr<KPL::IKPLObject>& resource, KPL::KPLSysString& name,
                                         const KPL::KPLSysString& contentType, uint32_t flags) {
    name.clear();
    if (!resource) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (!m_base) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<IXPSPart> part = storeResource(resource, contentType, flags);
    // Resources of the shared register come from the annotations part while
    // one is open (appearances, sounds, files): it uses them, and relative
    // names are taken from it.
    KPL::shared_ptr<IXPSPart> user = (flags & 0x30) && m_annotationPart ? m_annotationPart : m_base;
    relate(user, part, relationshipType("required-resource"));
    const KPL::shared_ptr<IXPSPart> saved = m_base;
    // referenceTo reads m_base, so the base is switched to the using part for this one call and
    // put back after it. The flag 0x4 asks for the full name in either format.
    m_base = user;
    name = referenceTo(part, (flags & 0x4) != 0);
    m_base = saved;
}

// An empty name tells the serialiser that the identity has no anchor in this document.
void CXPSOutputWriter::getTargetName(void* linkIdentity, KPL::KPLSysString& name) {
    name.clear();
    auto it = m_linkNames.find(linkIdentity);
    if (it != m_linkNames.end()) name = it->second.name;
}

// Leaves the reference empty for targets that are not internal or whose anchor is not known. A
// page that was not in memory at beginDocument names its anchors when it is written, so links to
// it are found from then on.
void CXPSOutputWriter::getTargetUri(const KPL::shared_ptr<KPL::IRCObject>& target, KPL::KPLSysString& uri) {
    uri.clear();
    auto* internal = dynamic_cast<KPL::IDOMInternalTarget*>(target.get());
    if (!internal) return;
    auto it = m_linkNames.find(internal->getTarget());
    if (it == m_linkNames.end()) return;
    uri = pageTargetUri(it->second.part, it->second.name);
}

void CXPSOutputWriter::getInternalTargetUri(const KPL::shared_ptr<KPL::IRCObject>& target, KPL::KPLSysString& uri) {
    getTargetUri(target, uri);
}

// Gives the reference to a whole page of the open document. While pages are being written, asking
// for one that is still to come creates its part, which writePage later fills. A number outside
// the document raises an error.
void CXPSOutputWriter::getPageUri(int32_t pageNumber, KPL::KPLSysString& uri) {
    uri.clear();
    if (!m_package || !m_documentPart || pageNumber < 1 || uint32_t(pageNumber) > m_documentPageCount)
        raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The part the document's page was written in; once the document's
    // pages are done, a page not written has none.
    KPL::shared_ptr<IXPSFixedPagePart> part;
    if (m_fromPackage || !m_pagePartsClosed) {
        part = pagePart(uint32_t(pageNumber));
    } else {
        auto it = m_numberedParts.find(uint32_t(pageNumber));
        if (it == m_numberedParts.end()) return;
        part = it->second;
    }
    // The number names the page in the fixed document, so readers find the fragment.
    const KPL::KPLSysString name(std::to_string(pageNumber).c_str());
    uri = pageTargetUri(part, name);
    // A page copied from the source package keeps the source's names.
    const bool copied = m_fromPackage && (uint32_t(pageNumber) > m_rewrite.size() || !m_rewrite[pageNumber - 1]);
    // The anchor is added once per part, however many links lead to the page. An empty reference
    // adds none.
    if (!uri.empty() && !copied && m_pageTargetNames.insert(part.get()).second) part->addLinkTarget(name);
}

// Turns a page rectangle target into the reference of its page; the rectangle itself is not part
// of the result. A target in another document gives an empty reference, as page numbers here count
// within the open one.
void CXPSOutputWriter::getPageRectTargetUri(const KPL::shared_ptr<KPL::IRCObject>& target, KPL::KPLSysString& uri) {
    uri.clear();
    auto* rect = dynamic_cast<KPL::IDOMPageRectTarget*>(target.get());
    if (!rect || !m_assembly || !m_document) return;
    try {
        // The page's own identifier first, then the identifiers of its content.
        const uint64_t id = rect->getPage();
        // An identifier of 0 skips this search, since 0 stands for a page without one.
        for (uint32_t i = 0; id && i < m_documentPageCount && m_document->pageExists(i); ++i) {
            KPL::shared_ptr<IPage> page = m_document->getPage(i);
            if (page && page->getPageId() == id) {
                getPageUri(int32_t(i + 1), uri);
                return;
            }
        }
        uint32_t documentIndex = 0, pageIndex = 0;
        m_assembly->findPageForDOMId(id, documentIndex, pageIndex);
        if (m_assembly->getDocument(documentIndex).get() != m_document.get()) return;
        getPageUri(int32_t(pageIndex + 1), uri);
    } catch (const KPL::IKPLError& e) {
        // A target that can't be found is no reason to fail the page, so the link just stays
        // empty. A panic is passed on, as are exceptions that are not KPL errors.
        if (e.getErrorCode() == KPL::KPL_ERR_PANIC) throw;
        uri.clear();
    }
}

// Lists the page's namespaces by index until it returns false. The prefix comes from the position,
// so entry 0 is "ext0", and the order must not change between the collecting walk and the end of
// the page.
bool CXPSOutputWriter::getExtensionNamespace(uint32_t index, KPL::KPLSysString& prefix, KPL::KPLSysString& uri) {
    if (index >= m_namespaces.size()) return false;
    prefix = "ext" + KPL::KPLSysString(std::to_string(index).c_str());
    uri = m_namespaces[index];
    return true;
}

// The first member of the pair is the index of the namespace, so the prefix agrees with the one
// from getExtensionNamespace.
bool CXPSOutputWriter::getPreservedAttribute(uint32_t index, KPL::KPLSysString& prefix, KPL::KPLSysString& name) {
    if (index >= m_attributes.size()) return false;
    prefix = "ext" + KPL::KPLSysString(std::to_string(m_attributes[index].first).c_str());
    name = m_attributes[index].second;
    return true;
}

// Works in two phases. During the collecting walk it records the namespace and the attribute and
// leaves the prefix alone. While the page is serialised it looks up the prefix, and returns false
// for a namespace that was not collected, as its prefix would be undeclared.
bool CXPSOutputWriter::registerExtensionAttribute(KPL::KPLSysString& prefix, const KPL::KPLSysString& namespaceUri,
                                                  const KPL::KPLSysString& name, const KPL::KPLSysString&) {
    auto found = std::find(m_namespaces.begin(), m_namespaces.end(), namespaceUri);
    if (m_registrationOpen) {
        if (found == m_namespaces.end()) {
            m_namespaces.push_back(namespaceUri);
            // push_back may move the elements and invalidate the iterator, so it is taken again
            // before the index is computed from it.
            found = m_namespaces.end() - 1;
        }
        const uint32_t index = uint32_t(found - m_namespaces.begin());
        if (std::find(m_attributes.begin(), m_attributes.end(), std::make_pair(index, name)) == m_attributes.end())
            m_attributes.emplace_back(index, name);
        return true;
    }
    if (found == m_namespaces.end()) return false;
    prefix = "ext" + KPL::KPLSysString(std::to_string(found - m_namespaces.begin()).c_str());
    return true;
}

// Returns true when the annotation was registered before, and false for a new one, which the
// caller then writes. Null also gives false and records nothing.
bool CXPSOutputWriter::registerAnnotation(const KPL::shared_ptr<KPL::IRCObject>& annotation) {
    if (!annotation) return false;
    if (!m_annotations.insert(annotation.get()).second) return true;
    // The set holds bare addresses and is not cleared between documents. Keeping the object alive
    // stops another annotation from getting its address and being skipped as already written.
    m_annotationsHeld.push_back(annotation);
    return false;
}

KPL::shared_ptr<KPL::IOutputStream> CXPSOutputWriter::getAnnotationStream() {
    if (!m_annotationStream) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_annotationStream;
}

void CXPSOutputWriter::addReferencedAnnotation(const KPL::shared_ptr<KPL::IRCObject>& reference,
                                               const KPL::shared_ptr<KPL::IRCObject>& annotation) {
    if (!annotation) raise(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // A direct annotation is written where it stands, inside the dictionary
    // that holds it; failing here would fail the page over a valid file.
    if (!reference) return;
    // Just queued here. closeAnnotationsPart sorts out duplicates and entries that belong to a
    // later page.
    m_referencedAnnotations.emplace_back(reference, annotation);
}

KPL::KPLSysString CXPSOutputWriter::getDocumentStructureNamespace() {
    return m_openXps ? "http://schemas.openxps.org/oxps/v1.0/documentstructure"
                     : "http://schemas.microsoft.com/xps/2005/06/documentstructure";
}

// Has no trailing slash, unlike the relationship prefix of the same format. Namespace names are
// compared character by character, so the two can't stand in for each other.
KPL::KPLSysString CXPSOutputWriter::getFixedPageNamespace() {
    return m_openXps ? "http://schemas.openxps.org/oxps/v1.0" : "http://schemas.microsoft.com/xps/2005/06";
}

}  // namespace TulnOrvo
