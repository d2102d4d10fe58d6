// The PDF input: opens a PDF file or stream as a document assembly of one
// document, through a PDF source over one PDF input job (tulnpdfjob.h). Its
// settings are copied into every source it opens; later changes reach only
// later sources.
//
// Threads: the input takes no lock; callers that change settings while
// another thread opens files serialise the two.
// Errors: 16 at creation for a root that is not the SDK's own, 110 for
// getParameterObject, 19 for a path that is not valid UTF-16, 2 for the
// stream form of open without a root; the source's errors (2300 a file the
// job cannot open, 2301 an encrypted file without a valid password). The
// password never appears in an error text.
#pragma once

#include <cstdint>
#include <string_view>

#include "kplstream.h"
#include "kplvector.h"
#include "tulnio.h"
#include "tulnpdfjob.h"

namespace TulnOrvo {

class IPDFInput : public IInput {
public:
    using CPdfFontInfo = TulnOrvo::CPdfFontInfo;
    using CPdfScannedInk = TulnOrvo::CPdfScannedInk;

    virtual void setPassword(std::string_view utf8Password) = 0;
    virtual void setCertificate(const KPL::shared_ptr<KPL::IRAInputStream>& certificate) = 0;
    virtual void setBlockFontFallback(bool block) = 0;
    virtual void setRemapIdentityType11Fonts(bool remap) = 0;
    // Stored unchecked; a value outside 0..3 fails when a source begins its job (16).
    virtual void setDefaultRenderingIntent(int32_t intent) = 0;
    // An empty name is ignored, and an empty replacement while none was added yet.
    virtual void addBase35FontReplacement(std::string_view fontName, std::string_view replacement) = 0;

    // The fonts of the pages' resources: referenced fonts by generation, then
    // object number, then the direct ones in the order met.
    virtual KPL::CKPLVector<CPdfFontInfo, 1> scanFonts(const KPL::shared_ptr<KPL::IInputStream>& stream,
                                                      const KPL::shared_ptr<IProgressMonitor>& monitor,
                                                      bool makeType3DOMFonts) = 0;
    virtual KPL::CKPLVector<CPdfFontInfo, 1> scanFonts(std::u16string_view path,
                                                      const KPL::shared_ptr<IProgressMonitor>& monitor,
                                                      bool makeType3DOMFonts) = 0;
    virtual KPL::CKPLVector<CPdfFontInfo, 1> scanFonts(std::string_view utf8Path,
                                                      const KPL::shared_ptr<IProgressMonitor>& monitor,
                                                      bool makeType3DOMFonts) = 0;
    // The colorants of pages first to end (exclusive; 0 or past the count: to
    // the last page), ordered by name. Error 15 when the monitor aborts.
    virtual KPL::CKPLVector<CPdfScannedInk, 1> scanInks(const KPL::shared_ptr<KPL::IInputStream>& stream,
                                                       const KPL::shared_ptr<IProgressMonitor>& monitor,
                                                       uint32_t firstPage, uint32_t endPage) = 0;
    virtual KPL::CKPLVector<CPdfScannedInk, 1> scanInks(std::u16string_view path,
                                                       const KPL::shared_ptr<IProgressMonitor>& monitor,
                                                       uint32_t firstPage, uint32_t endPage) = 0;
    virtual KPL::CKPLVector<CPdfScannedInk, 1> scanInks(std::string_view utf8Path,
                                                       const KPL::shared_ptr<IProgressMonitor>& monitor,
                                                       uint32_t firstPage, uint32_t endPage) = 0;

    // Incremental revisions: revision i is the file from its start (any bytes
    // before the header included) to the end of a revision, the newest first. A file
    // without a "%PDF-" header has none. Error 99 "Failed to open PDF,
    // invalid incremental index" for an index not below the count.
    virtual uint32_t getNumIncrementalRevisions(const KPL::shared_ptr<KPL::IInputStream>& stream) = 0;
    virtual uint32_t getNumIncrementalRevisions(std::u16string_view path) = 0;
    virtual uint32_t getNumIncrementalRevisions(std::string_view utf8Path) = 0;
    virtual KPL::shared_ptr<IDocumentAssembly> openIncrementalRevision(const KPL::shared_ptr<KPL::IInputStream>& stream,
                                                                       uint32_t index) = 0;
    virtual KPL::shared_ptr<IDocumentAssembly> openIncrementalRevision(std::u16string_view path, uint32_t index) = 0;
    virtual KPL::shared_ptr<IDocumentAssembly> openIncrementalRevision(std::string_view utf8Path, uint32_t index) = 0;
    virtual KPL::CKPLVector<KPL::shared_ptr<KPL::IRAInputStream>, 1> getIncrementalRevisionStreams(
        const KPL::shared_ptr<KPL::IInputStream>& stream) = 0;
    virtual KPL::CKPLVector<KPL::shared_ptr<KPL::IRAInputStream>, 1> getIncrementalRevisionStreams(
        std::u16string_view path) = 0;
    virtual KPL::CKPLVector<KPL::shared_ptr<KPL::IRAInputStream>, 1> getIncrementalRevisionStreams(
        std::string_view utf8Path) = 0;

    static KPL::shared_ptr<IPDFInput> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                             const KPL::shared_ptr<IProgressMonitor>& progressMonitor);
};

}  // namespace TulnOrvo
