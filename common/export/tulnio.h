// The readers and writers of the SDK, made by format code, and the check an
// output makes that a source document's security settings allow writing it.
//
// Errors: place "tulnorvo\\iofactory"; 100 a format the factory does not
// make, 2 an output format whose maker gives nothing, 16 a null assembly,
// 114 a source document whose permissions forbid the writing.
#pragma once

#include <cstdint>
#include <string_view>

#include "domcolorspace.h"
#include "domimage.h"
#include "domjobtk.h"
#include "dommetadata.h"
#include "domoutline.h"
#include "domsecurity.h"
#include "kplfilespec.h"
#include "kplrcobject.h"
#include "kplstring.h"
#include "kplstream.h"
#include "kplvector.h"
#include "optionalcontent.h"
#include "pdfinteractive.h"
#include "pdfobjects.h"
#include "pdfobjectstore.h"
#include "progressmonitor.h"
#include "tulnpage.h"

namespace TulnOrvo {

class ITulnOrvo;

// The format codes of both factories.
enum EFormat : uint32_t {
    eFormatPDF = 0,
    eFormatXPS = 1,
    eFormatPostScript = 2,
    eFormatEPS = 3,
    eFormatSVG = 4,
    eFormatPCL5 = 5,
    eFormatPCLXL = 6,
    eFormatIJPDS = 7,
    eFormatPPML = 8,
    eFormatOpenXPS = 9,
    eFormatPRN = 10,
};

class IDocument;

// An opened job: its documents and the job-level objects. An assembly over a
// source makes its documents the first time they are asked for, in index
// order; an operation that needs them all (counting, editing, searching,
// copying) makes them all first.
//
// Threads: each operation runs under the assembly's recursive lock; the lock
// order is assembly, then document, then page or source.
// Errors: place "tulnorvo\\assembly"; 105 a document that does not exist,
// 103 an index out of range, 16 a null argument, 2 an inconsistency, 504 a
// document sequence that cannot be made, 505 a DOM id of 0, 102 and 112 a
// DOM id or annotation that no page holds.
class IDocumentAssembly : public virtual KPL::IRCObject {
public:
    virtual uint32_t getNumDocuments() = 0;
    virtual KPL::shared_ptr<IDocument> getDocument(uint32_t index) = 0;
    virtual bool documentExists(uint32_t index) = 0;
    // Before position index (the count appends).
    virtual void insertDocument(const KPL::shared_ptr<IDocument>& document, uint32_t index) = 0;
    // Every entry that is this very document.
    virtual void removeDocument(const KPL::shared_ptr<IDocument>& document) = 0;
    virtual void removeDocumentAt(uint32_t index) = 0;
    virtual void appendDocument(const KPL::shared_ptr<IDocument>& document) = 0;
    virtual KPL::shared_ptr<KPL::IDOMJobTk> getJobTicket() = 0;
    virtual void setJobTicket(const KPL::shared_ptr<KPL::IDOMJobTk>& ticket) = 0;
    virtual void findPageForDOMId(uint64_t domId, uint32_t& documentIndex, uint32_t& pageIndex) = 0;
    virtual KPL::shared_ptr<IAnnotation> findAnnotation(const KPL::shared_ptr<IAnnotationReference>& reference,
                                                        uint32_t& documentIndex, uint32_t& pageIndex) = 0;
    virtual KPL::shared_ptr<IAnnotation> findAnnotation(const KPL::shared_ptr<IAnnotationReference>& reference) = 0;
    // Copies of the documents over the same source and document sequence.
    virtual KPL::shared_ptr<IDocumentAssembly> clone() = 0;
    // The document information ("Title", "Subject", ...), or null.
    virtual KPL::shared_ptr<KPL::IDOMMetadata> getJobMetadata() = 0;
    virtual void setJobMetadata(const KPL::shared_ptr<KPL::IDOMMetadata>& metadata) = 0;
    virtual KPL::shared_ptr<KPL::IInputStream> getJobStream() = 0;
    virtual void setJobStream(const KPL::shared_ptr<KPL::IInputStream>& stream) = 0;
    // The security information of the source document, or null.
    virtual KPL::shared_ptr<KPL::IDOMSecurityInfo> getSecurityInfo() = 0;
    virtual KPL::shared_ptr<KPL::IDOMImage> getThumbnail() = 0;
    virtual void setThumbnail(const KPL::shared_ptr<KPL::IDOMImage>& thumbnail) = 0;
};

// One document of a job: its pages and the document-level objects. A
// document over a source makes its pages the first time they are asked for
// and reads its document-level metadata from the source on first need; the
// first change works on a copy of it.
//
// Threads: each operation runs under the document's recursive lock.
// Errors: place "tulnorvo\\doc"; 104 a page that does not exist, 103 an
// index out of range, 16 a null argument, 2 an inconsistency, 505, 102, 112
// as for the assembly, 6 a root dictionary that cannot be made.
class IDocument : public virtual KPL::IRCObject {
public:
    virtual uint32_t getNumPages() = 0;
    virtual KPL::shared_ptr<IPage> getPage(uint32_t index) = 0;
    virtual bool pageExists(uint32_t index) = 0;
    // The page object itself, before position index (the count appends);
    // sourceDocument, when given, is the document the page comes from.
    virtual void insertPage(const KPL::shared_ptr<IPage>& page, uint32_t index,
                            const KPL::shared_ptr<IDocument>& sourceDocument) = 0;
    virtual void appendPage(const KPL::shared_ptr<IPage>& page, const KPL::shared_ptr<IDocument>& sourceDocument) = 0;
    // Every entry that is this very page.
    virtual void deletePage(const KPL::shared_ptr<IPage>& page) = 0;
    virtual void deletePageAt(uint32_t index) = 0;
    virtual void findPageForDOMId(uint64_t domId, uint32_t& pageIndex) = 0;
    virtual KPL::shared_ptr<IAnnotation> findAnnotation(const KPL::shared_ptr<IAnnotationReference>& reference,
                                                        uint32_t& pageIndex) = 0;
    virtual KPL::shared_ptr<IAnnotation> findAnnotation(const KPL::shared_ptr<IAnnotationReference>& reference) = 0;
    virtual KPL::shared_ptr<KPL::IDOMJobTk> getJobTicket() = 0;
    virtual void setJobTicket(const KPL::shared_ptr<KPL::IDOMJobTk>& ticket) = 0;
    virtual KPL::CKPLVector<KPL::shared_ptr<IOutputIntent>, 1> getOutputIntents() = 0;
    virtual KPL::shared_ptr<IOptionalContent> getOptionalContent() = 0;
    virtual void setOptionalContent(const KPL::shared_ptr<IOptionalContent>& optionalContent) = 0;
    virtual KPL::shared_ptr<IStructure> getStructure() = 0;
    virtual void setStructure(const KPL::shared_ptr<IStructure>& structure) = 0;
    virtual KPL::shared_ptr<KPL::IDOMOutline> getOutline() = 0;
    virtual void setOutline(const KPL::shared_ptr<KPL::IDOMOutline>& outline) = 0;
    virtual KPL::shared_ptr<IForm> getForm() = 0;
    virtual void setForm(const KPL::shared_ptr<IForm>& form) = 0;
    virtual KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>, 1> getEmbeddedFiles() = 0;
    virtual void addEmbeddedFile(const KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>& file) = 0;
    virtual KPL::CKPLVector<KPL::shared_ptr<INamedDestination>, 1> getNamedDestinations() = 0;
    // Replaces the first destination of the same name, else appends.
    virtual void addNamedDestination(const KPL::shared_ptr<INamedDestination>& destination) = 0;
    virtual void setNamedDestinations(const KPL::CKPLVector<KPL::shared_ptr<INamedDestination>, 1>& destinations) = 0;
    virtual KPL::shared_ptr<IThreads> getThreads() = 0;
    virtual KPL::shared_ptr<IDocument> clone() = 0;
    // The object in the document's store, else in the first page store that
    // holds it (storeOut names the store); null when none does.
    virtual KPL::shared_ptr<IPDFObject> resolveReference(const KPL::shared_ptr<IPDFObject>& reference,
                                                         KPL::shared_ptr<IPDFObjectStore>& storeOut) = 0;
    // Made with an empty root dictionary when missing.
    virtual KPL::shared_ptr<IPDFObjectStore> getObjectStore() = 0;
    virtual KPL::shared_ptr<IPDFObject> getPDFObject(const KPL::shared_ptr<IPDFReference>& reference) = 0;
    virtual KPL::shared_ptr<IPDFObject> getTrailer() = 0;

    // A new empty document without a source.
    static KPL::shared_ptr<IDocument> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                             const KPL::shared_ptr<IProgressMonitor>& progressMonitor);
};

// An input of one format: opens a file or stream as a document assembly.
class IInput : public virtual KPL::IRCObject {
public:
    virtual KPL::shared_ptr<IDocumentAssembly> open(const KPL::shared_ptr<KPL::IInputStream>& stream) = 0;
    // Error 19 for a path that is not valid UTF-16.
    virtual KPL::shared_ptr<IDocumentAssembly> open(std::u16string_view path) = 0;
    virtual KPL::shared_ptr<IDocumentAssembly> open(std::string_view utf8Path) = 0;
    // A flag of the input's own (inputs without one ignore it).
    virtual void setFlag(bool flag) = 0;
    // The input's own parameter object (error 110 for inputs without one).
    virtual KPL::shared_ptr<KPL::IRCObject> getParameterObject() = 0;

    // The input of the format, from the format's own maker (null passed through).
    static KPL::shared_ptr<IInput> create(const KPL::shared_ptr<ITulnOrvo>& root, uint32_t format,
                                          const KPL::shared_ptr<IProgressMonitor>& progressMonitor);
};

class IOutputWriter;

// An output of one format: options set by key, by preset or by typed
// setter, and writers of an assembly into a stream or a file. The file forms
// open a file stream with the root as context and reach the stream forms
// through this interface.
class IOutput : public virtual KPL::IRCObject {
public:
    virtual void setPreset(std::string_view name) = 0;
    virtual void setParameter(std::string_view key, std::string_view value) = 0;
    virtual void setAllowedPermissions(uint32_t allowed) = 0;
    virtual void writeAssembly(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                               const KPL::shared_ptr<KPL::IOutputStream>& stream) = 0;
    virtual void writeAssemblyToFile(const KPL::shared_ptr<IDocumentAssembly>& assembly, std::u16string_view path);
    virtual void writeAssemblyToFile(const KPL::shared_ptr<IDocumentAssembly>& assembly, std::string_view utf8Path);
    virtual KPL::shared_ptr<IOutputWriter> openWriter(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                                      const KPL::shared_ptr<KPL::IOutputStream>& stream) = 0;
    virtual KPL::shared_ptr<IOutputWriter> openWriterToFile(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                                            std::u16string_view path);
    virtual KPL::shared_ptr<IOutputWriter> openWriterToFile(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                                            std::string_view utf8Path);

protected:
    // The root the file forms open their streams with (null: error 2).
    virtual KPL::IKPLClassFactory* getStreamContext() const = 0;
    static KPL::IKPLClassFactory* streamContextOf(const IOutput& output);

public:
    static KPL::shared_ptr<IOutput> create(const KPL::shared_ptr<ITulnOrvo>& root, uint32_t format,
                                           const KPL::shared_ptr<IProgressMonitor>& progressMonitor);
    // Returns when the assembly may be written: it has no standard security,
    // allowed is 0xFFC, it was opened with owner rights, or one of the
    // permissions named in allowed (PDF P bits 0x4 to 0x800) is granted.
    static void checkSourcePermissions(const KPL::shared_ptr<IDocumentAssembly>& assembly, int32_t allowedPermissions);
};

// A writer of one file: documents and their pages handed over one by one,
// in the order beginDocument, writePage..., endDocument, and finish once.
class IOutputWriter : public virtual KPL::IRCObject {
public:
    virtual void beginDocument(const KPL::shared_ptr<IDocument>& document) = 0;
    virtual void endDocument() = 0;
    virtual void writePage(const KPL::shared_ptr<IPage>& page) = 0;
    virtual void finish() = 0;
};

// The PDF output (format code 0): its typed setters in slot order. The PDF
// version codes: 0x13 to 0x17 and 0x20, or a standard (family letter in bits
// 20-27, part in 16-19, conformance letter in 8-15, base version below).
class IPDFOutput : public IOutput {
public:
    // One set of public-key recipients: their certificates and the
    // permissions granted to them.
    struct CPDFRecipientsInfo {
        KPL::CKPLVector<KPL::shared_ptr<KPL::IRAInputStream>, 1> certificates;
        uint32_t permissions = 0;
    };
    using Recipients = KPL::CKPLVector<CPDFRecipientsInfo, 1>;
    using OutputIntents = KPL::CKPLVector<KPL::shared_ptr<IOutputIntent>, 1>;
    using FontNames = KPL::CKPLVector<KPL::KPLSysString, 1>;

    virtual void setVersion(int32_t code) = 0;
    virtual void setProducer(std::string_view producer) = 0;
    virtual void setIncrementalOutput(bool flag) = 0;
    virtual void setLinearize(bool flag) = 0;
    virtual void setEncryption(int32_t keyLength, uint32_t permissions, bool encryptMetadata,
                               std::string_view ownerPassword, std::string_view userPassword) = 0;
    virtual void setPublicKeyEncryption(int32_t keyLength, const Recipients& recipients, bool encryptMetadata) = 0;
    virtual void setTargetColorSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) = 0;
    virtual void setTargetProfile(const KPL::shared_ptr<KPL::IDOMICCProfile>& profile) = 0;
    virtual void setOutputIntent(const KPL::shared_ptr<IOutputIntent>& intent) = 0;
    virtual void setOutputIntents(const OutputIntents& intents) = 0;
    virtual void setConvertAllColors(bool flag) = 0;
    virtual void setConvertGray(bool flag) = 0;
    virtual void setColorImageDownsampling(float resolution, float threshold, uint32_t method) = 0;
    virtual void setGrayImageDownsampling(float resolution, float threshold, uint32_t method) = 0;
    virtual void setMonoImageDownsampling(float resolution, float threshold, uint32_t method) = 0;
    virtual void setDownsampleMaskedImages(bool flag) = 0;
    virtual void setUseMaskResolutionForMaskedImages(bool flag) = 0;
    virtual void setRenderResolution(uint32_t dpi) = 0;
    virtual void setColorImageCompression(uint32_t code) = 0;
    virtual void setGrayImageCompression(uint32_t code) = 0;
    virtual void setMonoImageCompression(uint32_t code) = 0;
    virtual void setRenderedImageCompression(uint32_t code) = 0;
    virtual void setJPEGQuality(uint8_t level) = 0;
    virtual void setJPEGChromaSubsampling(bool flag) = 0;
    virtual void setReencodeImages(bool flag) = 0;
    virtual void setCompressPages(bool flag) = 0;
    virtual void setCompressObjects(bool flag) = 0;
    virtual void setAutoRotatePages(bool flag) = 0;
    virtual void setSubsetFonts(bool flag) = 0;
    virtual void setEmbedFonts(bool flag) = 0;
    virtual void setEmbedBase14Fonts(bool flag) = 0;
    virtual void setAlwaysEmbed(const FontNames& names) = 0;
    virtual void setNeverEmbed(const FontNames& names) = 0;
    virtual void setAllowRestrictedFonts(bool flag) = 0;
    virtual void setEmbedIdentityCIDFonts(bool flag) = 0;
    virtual void setEnableTrueTypeNotdef(bool flag) = 0;
    virtual void setBlockNotdefGlyphs(bool flag) = 0;
    virtual void setEmit30CmapSubtableForSymbolicTrueTypeFonts(bool flag) = 0;
    virtual void setForceEmitPageGroup(bool flag) = 0;
    virtual void setForceMediaBoxOriginZero(bool flag) = 0;
    virtual void setOverrideMaximumICCVersion(uint32_t major, uint32_t minor) = 0;
    virtual void setDeviceNErrorHandling(uint32_t mask) = 0;
    virtual void setOptionalContentErrorHandling(uint32_t mask) = 0;
    virtual void setExtendedGraphicsStateErrorHandling(uint32_t mask) = 0;
    virtual void setAlternateImageErrorHandling(uint32_t mask) = 0;
    virtual void setNonUTF8InkNameFallbackEncoding(uint32_t code) = 0;
    virtual void setPreferredCJKFormLanguage(uint32_t language) = 0;
    virtual void setRetainEmbeddedFiles(bool flag) = 0;
    virtual void setRetainClippedContent(bool flag) = 0;
    virtual void setAllowOptionalContentUpdateDuringWrite(bool flag) = 0;
    virtual void setIgnoreXMP(bool flag) = 0;
    virtual void setValidateXMP(bool flag) = 0;
    virtual void setDilateMaskedImages(bool flag) = 0;
};

}  // namespace TulnOrvo
