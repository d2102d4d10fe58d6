// Reading an XPS or OpenXPS package: its parts and their content types,
// relationships, the fixed representation, the document sequence, fixed
// documents and fixed pages (size and boxes), print tickets and core
// properties. Parts are parsed as streams; only print tickets are read whole.
//
// Threads: one thread reads a package. Errors (place
// "tulnorvo\\xpsin\\xpspackage"): 1001 no zip archive, 1002 a part without
// content type, 1003 a part that cannot be read or has the wrong content
// type, 1030 a missing part, 1013 an invalid part name, with the part's name;
// the parser's errors pass.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "domjobtk.h"
#include "domnode.h"
#include "dommetadata.h"
#include "kplrcobject.h"
#include "kplstream.h"
#include "kplzip.h"
#include "xpspage.h"
#include "xpsparts.h"

namespace KPL {

class CXPSPackage : public IXPSPartSource {
public:
    struct Relationship {
        std::string type;
        std::string target;  // resolved part name
    };
    // What a FixedPage element gives (DOM units; boxes unset when absent).
    struct PageInfo {
        double width = 0;
        double height = 0;
        RectTmpl<double> contentBox{0, 0, -1, -1};
        RectTmpl<double> bleedBox{0, 0, -1, -1};
        std::vector<shared_ptr<IDOMNode>> content;  // the page's top-level nodes in order
    };

    explicit CXPSPackage(IKPLClassFactory* factory);
    // Opens the archive, reads the content types and the package
    // relationships and finds the fixed representation.
    void open(const shared_ptr<IInputStream>& stream);

    bool isOpenXps() const { return m_openXps; }
    const std::string& sequencePartName() const { return m_sequencePart; }

    // The parts (pieces in order) of a part name; empty when missing.
    std::vector<shared_ptr<IXPSPart>> getParts(std::string_view partName);
    bool getContentType(std::string_view partName, std::string& out) const;
    // The relationships of a part ("/" for the package's); none without a relationships part.
    std::vector<Relationship> getRelationships(std::string_view partName);

    // The document sequence with its documents (no pages yet).
    std::unique_ptr<XPSJobNode> readDocumentSequence();
    // The document's pages, from its fixed document part.
    void readFixedDocument(XPSJobNode& document);
    PageInfo readFixedPage(std::string_view pagePart);
    // The FixedPage markup of the parts (pieces in order) of one page part,
    // in the flavour's namespace; what readFixedPage reads once the part is found.
    // The parts the markup refers to come from source (none when null); the
    // fonts, images and profiles made go into shared (the page's own when null).
    static PageInfo readFixedPageParts(IKPLClassFactory* factory, bool openXps,
                                       const std::vector<shared_ptr<IXPSPart>>& parts, std::string_view pagePart,
                                       IXPSPartSource* source = nullptr, XPSSharedResources* shared = nullptr);
    // A part the markup refers to, with its content type (empty when it has none).
    std::vector<shared_ptr<IXPSPart>> findResourcePart(std::string_view partName, std::string& contentType) override;
    // The print ticket a part's relationships name, as a ticket of the kind
    // (1 job, 3 document, 4 page); null when there is none.
    shared_ptr<IDOMJobTk> readPrintTicket(std::string_view partName, int32_t contentKind);
    // The core properties into category 0 and Title and Subject into category 1.
    void readCoreProperties(IDOMMetadata& metadata);

    // Key under which part names are compared: no leading "/", escapes
    // decoded, ASCII lower case.
    static std::string partKey(std::string_view partName);

private:
    struct PartEntry {
        std::string name;  // as stored, with a leading "/"
        std::string wholeEntry;
        std::vector<std::pair<int32_t, std::string>> pieces;  // number, entry name
        bool broken = false;  // pieces with a gap or no last piece
    };
    void indexEntries();
    void readContentTypes();
    // The part's parts after checking it exists with the content type.
    std::vector<shared_ptr<IXPSPart>> requirePart(std::string_view partName, EXmlName contentType);
    void parseWhole(CXPSPartParser& parser, const std::vector<shared_ptr<IXPSPart>>& parts,
                    std::string_view partName, void* user, XPSJobNode* node);

    IKPLClassFactory* m_factory;
    shared_ptr<IZip> m_zip;
    std::map<std::string, PartEntry> m_parts;  // by partKey
    std::map<std::string, std::string> m_defaults;   // extension (lower case) to content type
    std::map<std::string, std::string> m_overrides;  // partKey to content type
    bool m_openXps = false;
    CKplNameData* m_ns = nullptr;
    std::string m_sequencePart;
    std::string m_corePropertiesPart;
    XPSSharedResources m_shared;  // what the pages read so far made
};

}  // namespace KPL
