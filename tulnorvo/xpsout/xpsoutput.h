// The XPS and OpenXPS outputs (format codes 1 and 9): their options, the
// preset "Preserve", and the writer that runs every page through the XPS
// chain and writes it as a fixed page of a package, answering the markup
// serializer's questions (resources, link targets, extension namespaces).
//
// Threads: the option setters hold the output's option lock and every writer
// operation holds the writer's lock.
// Errors: place "tulnorvo\\xpsout\\xpsoutput"; 110 a bad option, value or
// preset, 16 a null argument or a root that is not the SDK's, 2 a call out
// of order, an empty resource or an unknown page, 14 a font whose embedding
// rights forbid embedding, 15 an abort, 114 a source whose permissions
// forbid the writing; 2601 from the image encoder for a JPEG quality outside
// 1 to 5.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <memory>

#include "imageencoder.h"
#include "kpllock.h"
#include "transformchain.h"
#include "tulnio.h"
#include "xpsoutpackage.h"
#include "xpsserialize.h"

namespace KPL {
class IDOMFixedPage;
class IDOMPageAnnotationManager;
}  // namespace KPL

namespace TulnOrvo {

class CMetadataPacker;

struct CXPSOutputOptions {
    uint32_t allowedPermissions = 0;
    bool mergeAdjacentImages = false;
    bool renameFonts = false;
    // Image encoder formats: 0 auto, 1 jpeg, 2 png, 3 tiff.
    int32_t colorImageFormat = 0;
    int32_t grayImageFormat = 0;
    int32_t monoImageFormat = 0;
    // 0 leaves the encoder's own quality.
    int32_t jpegQuality = 0;
    bool preserve = false;
};

// One option: "allowedpermissions", "mergeadjacentimages", "renamefonts",
// "colorimageformat", "grayimageformat", "monoimageformat", "jpegquality";
// keys in any case; error 110 for another key or a bad value (a quality
// outside 0 to 255). The quality's own range is the encoder's to check.
void setXPSOutputParameter(CXPSOutputOptions& options, std::string_view key, std::string_view value);

class CXPSOutputWriter : public IOutputWriter, public KPL::ISerializeCallBack {
public:
    CXPSOutputWriter();
    ~CXPSOutputWriter() override;
    // Checks the source's permissions and opens the package on the stream.
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor,
              const KPL::shared_ptr<IDocumentAssembly>& assembly, const CXPSOutputOptions& options,
              const KPL::shared_ptr<KPL::IOutputStream>& stream, bool openXps);
    // As init, over a copy of the source package: unedited pages stay the
    // copied parts, an edited page is written anew at its index.
    void initFromPackage(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor,
                         const KPL::shared_ptr<IDocumentAssembly>& assembly, const CXPSOutputOptions& options,
                         const KPL::shared_ptr<KPL::IInputStream>& source,
                         const KPL::shared_ptr<KPL::IOutputStream>& stream, bool openXps);

    // A fixed document with its chain; the link names of its pages.
    void beginDocument(const KPL::shared_ptr<IDocument>& document) override;
    // The document-structure part of a document with an outline.
    void endDocument() override;
    // A fixed page: the page's copy through the chain, then its markup.
    void writePage(const KPL::shared_ptr<IPage>& page) override;
    // Core properties and the job ticket, then the package committed.
    void finish() override;

    // KPL::ISerializeCallBack
    void writeResourcePart(const KPL::shared_ptr<KPL::IKPLObject>& resource, KPL::KPLSysString& name,
                           const KPL::KPLSysString& contentType, uint32_t flags) override;
    void getTargetName(void* linkIdentity, KPL::KPLSysString& name) override;
    void getTargetUri(const KPL::shared_ptr<KPL::IRCObject>& target, KPL::KPLSysString& uri) override;
    void getInternalTargetUri(const KPL::shared_ptr<KPL::IRCObject>& target, KPL::KPLSysString& uri) override;
    void getPageUri(int32_t pageNumber, KPL::KPLSysString& uri) override;
    void getPageRectTargetUri(const KPL::shared_ptr<KPL::IRCObject>& target, KPL::KPLSysString& uri) override;
    bool endImageBrushPath(KPL::IOutputStream*) override { return false; }
    void endFixedPageContent(KPL::IOutputStream*) override {}
    int32_t validateNode(KPL::shared_ptr<KPL::IDOMNode>&, uint32_t&) override { return 0; }
    bool getExtensionNamespace(uint32_t index, KPL::KPLSysString& prefix, KPL::KPLSysString& uri) override;
    bool getPreservedAttribute(uint32_t index, KPL::KPLSysString& prefix, KPL::KPLSysString& name) override;
    bool registerAnnotation(const KPL::shared_ptr<KPL::IRCObject>& annotation) override;
    bool registerExtensionAttribute(KPL::KPLSysString& prefix, const KPL::KPLSysString& namespaceUri,
                                    const KPL::KPLSysString& name, const KPL::KPLSysString& value) override;
    KPL::shared_ptr<KPL::IOutputStream> getAnnotationStream() override;
    void addReferencedAnnotation(const KPL::shared_ptr<KPL::IRCObject>& reference,
                                 const KPL::shared_ptr<KPL::IRCObject>& annotation) override;
    KPL::KPLSysString getDocumentStructureNamespace() override;
    KPL::KPLSysString getFixedPageNamespace() override;

    const KPL::shared_ptr<ITransformChain>& transformChain() const { return m_chain; }
    const KPL::shared_ptr<IXPSPackage>& package() const { return m_package; }
    // The part the serializer writes into (relative names are taken from it).
    void setBasePart(const KPL::shared_ptr<IXPSPart>& part) { m_base = part; }
    size_t pendingAnnotationCount() const { return m_referencedAnnotations.size(); }
    // The current document's local metadata packer (null outside a document
    // or over a source package).
    CMetadataPacker* metadataPacker() const { return m_packer.get(); }

private:
    struct CStoredResource {
        KPL::shared_ptr<IXPSPart> part;
        KPL::shared_ptr<KPL::IInputStream> data;
        KPL::KPLSysString contentType;
    };
    struct CRegister {
        std::map<const void*, KPL::shared_ptr<IXPSPart>> byIdentity;
        std::multimap<uint64_t, CStoredResource> byHash;
        // Keeps the resources whose identity is a key.
        std::vector<KPL::shared_ptr<KPL::IKPLObject>> held;
    };
    struct CLinkName {
        KPL::shared_ptr<IXPSFixedPagePart> part;  // the part of the page the anchor is on
        KPL::KPLSysString name;
    };

    void start(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor,
               const KPL::shared_ptr<IDocumentAssembly>& assembly, const CXPSOutputOptions& options, bool openXps);
    void buildChain();
    void checkStarted(int line);
    void checkAbort(int line);
    [[noreturn]] void raise(int code, int line) const;
    // The part of the document's page number (from 1): over a source
    // package the page's own; otherwise made on first use, after the parts
    // written so far, and moved to its place when that page is written.
    KPL::shared_ptr<IXPSFixedPagePart> pagePart(uint32_t pageNumber);
    // The document's page number (from 1) of a page handed to writePage; 0
    // when the page is none of the document's.
    uint32_t documentPageNumber(const KPL::shared_ptr<IPage>& page);
    // The content's link values as anchors on the part; values already named
    // keep their page.
    void addLinkTargets(const KPL::shared_ptr<IXPSFixedPagePart>& part,
                        const KPL::shared_ptr<KPL::IDOMFixedPage>& content);
    // The part's name as the markup of the base part refers to it.
    KPL::KPLSysString referenceTo(const KPL::shared_ptr<IXPSPart>& part, bool absolute) const;
    // Empty once the document's pages are done and the part was not written.
    KPL::KPLSysString pageTargetUri(const KPL::shared_ptr<IXPSFixedPagePart>& part,
                                    const KPL::KPLSysString& fragment) const;
    KPL::shared_ptr<IXPSPart> storeResource(const KPL::shared_ptr<KPL::IKPLObject>& resource,
                                            const KPL::KPLSysString& contentType, uint32_t flags);
    void relate(const KPL::shared_ptr<IXPSPart>& from, const KPL::shared_ptr<IXPSPart>& to, const char* type);
    void writePrintTicket(const KPL::shared_ptr<KPL::IDOMJobTk>& ticket, const KPL::shared_ptr<IXPSPart>& owner);
    const char* relationshipType(const char* name) const;
    // The page's annotations as marked canvases appended to the content:
    // false (nothing appended) when the manager holds none.
    bool appendAnnotationCanvases(const KPL::shared_ptr<KPL::IDOMFixedPage>& content,
                                  const KPL::shared_ptr<KPL::IDOMPageAnnotationManager>& manager);
    // Opens the page's annotations part with its root element, and the
    // document's form dictionary in the first part of a document.
    void openAnnotationsPart(const KPL::shared_ptr<IXPSFixedPagePart>& page);
    // The annotations handed back and left unwritten, then the root closed.
    void closeAnnotationsPart(int32_t pageNumber);
    void writeAnnotationStream(std::string_view text);

    KPL::CKPLCriticalSection m_lock;
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_monitor;
    KPL::shared_ptr<IAbort> m_abort;
    KPL::shared_ptr<IDocumentAssembly> m_assembly;
    CXPSOutputOptions m_options;
    bool m_openXps = false;
    KPL::shared_ptr<IXPSPackage> m_package;
    KPL::shared_ptr<ITransformChain> m_chain;

    KPL::shared_ptr<IDocument> m_document;
    KPL::shared_ptr<IXPSFixedDocumentPart> m_documentPart;
    // The document's parts in their order: the pages written, in the order
    // written, then parts made for link targets on pages not written yet.
    std::vector<KPL::shared_ptr<IXPSFixedPagePart>> m_pageParts;
    // The part of each document page number (from 1) that has one, and the parts written.
    std::map<uint32_t, KPL::shared_ptr<IXPSFixedPagePart>> m_numberedParts;
    std::set<const IXPSFixedPagePart*> m_writtenParts;
    // The parts that name their page's number as a link target.
    std::set<const IXPSFixedPagePart*> m_pageTargetNames;
    // The document's pages by identity and by page identifier, filled on first use.
    std::map<const IPage*, uint32_t> m_pageNumbers;
    std::map<uint64_t, uint32_t> m_pageIdNumbers;
    bool m_pageNumbersRead = false;
    // Over a source package: the next source document, and which pages of
    // the current one are written anew.
    bool m_fromPackage = false;
    uint32_t m_sourceDocument = 0;
    std::vector<bool> m_rewrite;
    uint32_t m_documentPageCount = 0;
    uint32_t m_pagesWritten = 0;
    // Set from endDocument's removal of unwritten pages' parts: no more are made.
    bool m_pagePartsClosed = false;
    KPL::shared_ptr<IXPSPart> m_base;
    std::map<const void*, CLinkName> m_linkNames;

    CRegister m_registers[2];
    std::set<std::pair<const void*, const void*>> m_related;

    // Extension registration of the page being written.
    bool m_registrationOpen = false;
    std::vector<KPL::KPLSysString> m_namespaces;
    std::vector<std::pair<uint32_t, KPL::KPLSysString>> m_attributes;

    std::set<const void*> m_annotations;
    std::vector<KPL::shared_ptr<KPL::IRCObject>> m_annotationsHeld;
    std::vector<std::pair<KPL::shared_ptr<KPL::IRCObject>, KPL::shared_ptr<KPL::IRCObject>>> m_referencedAnnotations;
    KPL::shared_ptr<KPL::IOutputStream> m_annotationStream;
    KPL::shared_ptr<IXPSPart> m_annotationPart;
    std::unique_ptr<CMetadataPacker> m_packer;
    bool m_formsWritten = false;
    int32_t m_nextAnnotationId = 0;

    bool m_started = false;
    bool m_documentOpen = false;
    bool m_finished = false;
};

class CXPSOutput : public IOutput {
public:
    // Error 16 unless the root is the SDK's root object.
    static KPL::shared_ptr<CXPSOutput> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                              const KPL::shared_ptr<IProgressMonitor>& progressMonitor);
    static KPL::shared_ptr<CXPSOutput> createOpenXps(const KPL::shared_ptr<ITulnOrvo>& root,
                                                     const KPL::shared_ptr<IProgressMonitor>& progressMonitor);

    // "Preserve" only: merged adjacent images, the image encoder with its
    // defaults and the soft-mask converter at 150 dpi.
    void setPreset(std::string_view name) override;
    void setParameter(std::string_view key, std::string_view value) override;
    void setAllowedPermissions(uint32_t allowed) override;
    void writeAssembly(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                       const KPL::shared_ptr<KPL::IOutputStream>& stream) override;
    KPL::shared_ptr<IOutputWriter> openWriter(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                              const KPL::shared_ptr<KPL::IOutputStream>& stream) override;
    using IOutput::openWriterToFile;
    using IOutput::writeAssemblyToFile;

    // A new package over the stream holding every document and page.
    void writeNewPackage(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                         const KPL::shared_ptr<KPL::IOutputStream>& stream);
    // An assembly read from a package of this flavour rewritten: pages not
    // edited since they were read keep their stored parts. Error 16 for an
    // assembly that was not read from an XPS package.
    void writeFromExistingPackage(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                  const KPL::shared_ptr<KPL::IOutputStream>& stream);

    bool isOpenXps() const { return m_openXps; }
    CXPSOutputOptions snapshot();

protected:
    KPL::IKPLClassFactory* getStreamContext() const override;

private:
    void drive(const KPL::shared_ptr<IDocumentAssembly>& assembly, const KPL::shared_ptr<IOutputWriter>& writer);
    void setUp(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor,
               bool openXps);

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_monitor;
    bool m_openXps = false;
    KPL::CKPLCriticalSection m_optionLock;
    CXPSOutputOptions m_options;
    // Checks the quality the way the chain's encoder will take it.
    KPL::shared_ptr<IImageEncoderTransform> m_encoderProbe;
};

}  // namespace TulnOrvo
