// The PDF input job: an interpreter job that reads one PDF file and makes
// DOM fixed pages of its pages (through the interpreter-to-DOM device). The
// PDF source makes one through its root object's class factory (classID
// below) for every start or restart of the interpreter and drives it from
// one thread at a time, under the source's interpreter lock.
//
// Units: page boxes come as the file gives them, in PDF points, normalised
// (x, y the lower-left corner, width and height not negative) and multiplied
// by the page's UserUnit; an absent box is (0, 0, -1, -1).
// Errors: begin raises 2300 for a file the interpreter cannot open, 2301 for
// an encrypted file without a valid password or key, 16 for a rendering
// intent outside 0..3; the other operations raise the interpreter's errors
// (15 for an abort). A password never appears in an error text.
#pragma once

#include <cstdint>

#include "domfont.h"
#include "domform.h"
#include "dommetadata.h"
#include "dompage.h"
#include "domsecurity.h"
#include "kplobject.h"
#include "kplstream.h"
#include "kplvector.h"
#include "pdfobjects.h"
#include "tulnpage.h"

namespace TulnOrvo {

class IProgressMonitor;
class IOptionalContent;
class IStructure;

// One font dictionary met in the pages' resources (for a Type 0 font, the
// descendant's values).
struct CPdfFontInfo {
    bool embedded = false;  // Type 3, or a FontFile, FontFile2 or FontFile3
    bool subset = false;    // a name of more than 7 characters: six capitals A-Z, then "+"
    KPL::KPLSysString subtype;
    KPL::KPLSysString fontName;
    KPL::KPLSysString baseFont;
    uint32_t objectNumber = 0;
    uint32_t generation = 0;
    uint32_t descendantObjectNumber = 0;
    uint32_t descendantGeneration = 0;
    KPL::CKPLVector<uint32_t> pages;  // ascending, no repeats
    KPL::shared_ptr<KPL::IDOMFont> domFont;  // Type 3 fonts, when asked for
    KPL::KPLSysString encoding;
};
// One colorant (Separation or DeviceN name, "All" and "None" left out).
struct CPdfScannedInk {
    KPL::KPLSysString name;
    KPL::CKPLVector<uint32_t> pages;  // ascending, no repeats
};

class IPDFInputJob : public virtual KPL::IKPLObject {
public:
    static constexpr KPL::CClassID classID{0x4f52564f, 0x50444649, 0x4e4a4f42, 0x00000001};

    // What the job is begun with, in the order the input hands it on.
    struct Settings {
        KPL::shared_ptr<IProgressMonitor> progressMonitor;
        KPL::shared_ptr<KPL::IRAInputStream> stream;  // starts at the "%PDF-" header when there is one
        KPL::KPLSysString fontFolder;                 // empty: no font map folder
        uint64_t sourceId = 0;                        // the source's caches key on it
        KPL::KPLSysString password;                   // UTF-8
        KPL::shared_ptr<KPL::IRAInputStream> certificate;
        bool blockFontFallback = false;
        bool remapIdentityType11Fonts = true;
        int32_t defaultRenderingIntent = 1;
        KPL::shared_ptr<KPL::IRCObject> base35FontReplacements;
    };

    // Starts the job over the stream; the page count is known afterwards.
    virtual void begin(const Settings& settings) = 0;
    // Ends the job; the object is not used afterwards.
    virtual void end() = 0;
    virtual int32_t getPageCount() = 0;

    // Null for a file that is not encrypted.
    virtual KPL::shared_ptr<KPL::IDOMSecurityInfo> getSecurityInfo() = 0;
    // The document information in category 1 ("Title", "Subject", ...), the
    // viewer preferences ("NumCopies" an integer, "Duplex" a text, ...) in
    // category 2, "PageMode" and "PageLayout" in 3, the file's facts in 4.
    virtual KPL::shared_ptr<KPL::IDOMMetadata> getDocumentMetadata() = 0;
    // The catalog's "Metadata" stream, decoded; null when there is none.
    virtual KPL::shared_ptr<KPL::IInputStream> getMetadataStream() = 0;

    // The DOM content of page p (0-based, below the page count).
    virtual KPL::shared_ptr<KPL::IDOMFixedPage> getFixedPage(uint32_t page) = 0;
    // Fills rotate, the five boxes and the user unit of page p (units above).
    virtual void getPageBoxes(uint32_t page, PageBoxes& boxes) = 0;
    // The page object's reference; false when the page has none.
    virtual bool getPageReference(uint32_t page, PDFReferenceId& reference) = 0;
    // The appearance forms made for the page's annotations, each with the
    // integer properties "AnnotAPObject" and "AnnotAPGeneration".
    virtual KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMForm>, 1> getAnnotationAppearances(uint32_t page) = 0;
    // Whether the interpreter has used more than its resource limit
    // ("Q_PDF_RESOURCE_LIMIT"): the source then begins a fresh job.
    virtual bool passedResourceLimit() = 0;
    // Hands the document's optional content and structure tree to the
    // interpreter-to-DOM device for the pages made from now on.
    virtual void setDocumentObjects(const KPL::shared_ptr<IOptionalContent>& optionalContent,
                                    const KPL::shared_ptr<IStructure>& structure) = 0;

    // The object the reference names (null when there is none); the document
    // catalog for null. With convertStreams, streams come with their data
    // decoded.
    virtual KPL::shared_ptr<IPDFObject> getObject(const KPL::shared_ptr<IPDFReference>& reference,
                                                  bool convertStreams) = 0;
    // The dictionary the reference names (a stream's comes as the stream),
    // through the instance's cache of resolved dictionaries; null for any
    // other object and for one that is not there.
    virtual KPL::shared_ptr<IPDFDictionary> getDictionary(const KPL::shared_ptr<IPDFReference>& reference) = 0;
    // The value at the end of the null-terminated keys, walked from the
    // referenced object in the interpreter; null where the walk meets no
    // dictionary or no value. No keys: the object itself.
    virtual KPL::shared_ptr<IPDFObject> getObjectAtPath(const KPL::shared_ptr<IPDFReference>& reference,
                                                        const char* const* keys) = 0;
    // Whether the cross-reference data names the object.
    virtual bool objectExists(const KPL::shared_ptr<IPDFReference>& reference) = 0;
    // The number of entries of the cross-reference table (the trailer's
    // Size); 2300 "PDF has invalid XRef /Size" when it is not above 0.
    virtual int32_t getXRefSize() = 0;
    // The trailer dictionary, or null.
    virtual KPL::shared_ptr<IPDFObject> getTrailer() = 0;
    // The pair the reader keeps for the open file, passed on to the metadata store.
    virtual void getFileState(uint64_t& packed, bool& flag) = 0;

    // The scans of the input (IPDFInput, tulnpdfin.h), over the running job; progress
    // goes to the monitor's tick, one step per page.
    virtual void scanFonts(const KPL::shared_ptr<IProgressMonitor>& monitor, bool makeType3DOMFonts,
                           KPL::CKPLVector<CPdfFontInfo, 1>& fonts) = 0;
    virtual void scanInks(const KPL::shared_ptr<IProgressMonitor>& monitor, uint32_t firstPage, uint32_t endPage,
                          KPL::CKPLVector<CPdfScannedInk, 1>& inks) = 0;

    // Without begin: the end offsets of the file's revisions, in file order,
    // counted from the stream's start.
    virtual void getIncrementalOffsets(const KPL::shared_ptr<KPL::IRAInputStream>& stream,
                                       KPL::CKPLVector<uint64_t, 1>& offsets) = 0;
};

}  // namespace TulnOrvo
