// The PPML job model and its parser: the job (the PPML element), its document
// sets (JOB elements), documents, pages and marks, the objects and sources a
// mark draws, reusable objects with their occurrences and scopes, the
// resources each level requires and the format table of the MIME types.
//
// The entry is read with the SDK's XML reader (no document type, no
// entities); element and attribute names are matched by local name.
// Data of EXTERNAL_DATA and EXTERNAL_DATA_ARRAY is read only from the
// package's own entries, resolved against the PPML entry's name.
//
// Errors: place "tulnorvo\\ppmlin\\ppmlparse"; 99 "invalid PPML file" for a
// model the reader refuses (too deep, too large, a bad DocumentCopies), 99
// "invalid PPML stream" for data that cannot be read or a reference that
// leaves the package, 99 "unsupported PPML Resource type" for a required
// resource that is not page-description data; the XML reader's errors.
// Threads: one thread at a time per parser.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kplobject.h"
#include "kplstream.h"
#include "kplzip.h"

namespace TulnOrvo {
class IDocument;
}

// A VIEW: its CLIP_RECT (llx, lly, urx, ury; all zero for none) and TRANSFORM.
struct PPMLView {
    double clip[4] = {0, 0, 0, 0};
    double matrix[6] = {1, 0, 0, 1, 0, 0};
};

struct PPMLDataItem {
    enum Kind { eInternal, eExternal, eExternalArray };
    Kind kind = eInternal;
    std::string text;  // INTERNAL_DATA's character data
    std::string src;   // the reference of an external item
    uint32_t index = 0;
};

// A SOURCE: what a mark draws.
struct PPMLSourceRecord {
    std::string format;
    double dimensions[2] = {0, 0};
    double clippingBox[4] = {0, 0, 0, 0};
    std::vector<PPMLDataItem> items;
    // The Index of an EXTERNAL_DATA_ARRAY, 0 when absent.
    uint32_t index = 0;
};

struct PPMLObject {
    double position[2] = {0, 0};
    PPMLView view;
    PPMLSourceRecord source;
};

struct PPMLOccurrence {
    std::string name;
    int32_t scope = 6;
    std::string overwrite;
    double weight = 0;
    PPMLView view;
};

struct PPMLReusable {
    PPMLObject object;
    PPMLView view;
    std::vector<PPMLOccurrence> occurrences;
};

// One occurrence name defined at a level.
struct PPMLDefinition {
    int32_t scope = 6;
    const PPMLReusable* reusable = nullptr;
    const PPMLOccurrence* occurrence = nullptr;
};
using PPMLDefinitionMap = std::map<std::string, PPMLDefinition, std::less<>>;

struct PPMLMark {
    double position[2] = {0, 0};
    PPMLView view;
    bool hasObject = false;
    PPMLObject object;
    std::string occurrenceRef;
    bool segmentRef = false;
    // Definitions met in the page since the mark before.
    PPMLDefinitionMap definitions;
};

struct PPMLBoxes {
    bool hasTrim = false, hasBleed = false;
    double trim[4] = {0, 0, 0, 0};
    double bleed[4] = {0, 0, 0, 0};
};

struct PPMLPage {
    PPMLBoxes boxes;
    std::vector<PPMLMark> marks;
    // Definitions after the page's last mark.
    PPMLDefinitionMap definitions;
    std::vector<PPMLSourceRecord> resources;
};

struct PPMLDocument {
    PPMLBoxes boxes;
    bool hasDimensions = false;
    double dimensions[2] = {0, 0};
    uint32_t copies = 1;
    std::vector<PPMLPage> pages;
    PPMLDefinitionMap definitions;
    std::vector<PPMLSourceRecord> resources;
};

struct PPMLDocumentSet {
    PPMLBoxes boxes;
    std::vector<PPMLDocument> documents;
    PPMLDefinitionMap definitions;
    std::vector<PPMLSourceRecord> resources;
};

struct PPMLJob {
    PPMLBoxes boxes;
    std::vector<PPMLDocumentSet> sets;
    PPMLDefinitionMap definitions;
    std::vector<PPMLSourceRecord> resources;
    // Every reusable object of the job, owned here so definitions can point at them.
    std::vector<std::unique_ptr<PPMLReusable>> reusables;
};

// The MIME type's code: 1 PostScript, 2 EPS, 3 PDF, 4 PCL5, 5 PCL XL, 6 MO:DCA,
// 7 TIFF, 8 JPEG, 9 GIF, 10 PNG, 11 SVG, 0 anything else.
int32_t ppmlFormatCode(std::string_view mime);
// True for the page-description codes 1 to 6.
bool ppmlIsPageDescription(int32_t code);
// The scope value of an OCCURRENCE, compared without regard to case.
int32_t ppmlScopeOf(std::string_view text);

class CParsePPML;

// The record of one page the parser hands to the processor.
struct PPMLParams {
    TulnOrvo::IDocument* targetDocument = nullptr;
    double trimBox[4] = {0, 0, 0, 0};
    double bleedBox[4] = {0, 0, 0, 0};
    KPL::IZip* zip = nullptr;
    const PPMLJob* job = nullptr;
    const PPMLDocumentSet* documentSet = nullptr;
    const PPMLDocument* document = nullptr;
    const PPMLPage* page = nullptr;
    // Positions of the current level in its parent, for the definition walks.
    uint32_t setIndex = 0, documentIndex = 0, pageIndex = 0;
    CParsePPML* parser = nullptr;

    // The data of the resources required at job, set, document and page
    // level, in that order, of the given page-description format (0: any).
    void collectRequiredResources(std::vector<uint8_t>& out, int32_t format) const;
};

class IPPMLProcessor {
public:
    virtual ~IPPMLProcessor() = default;
    virtual void processPage(PPMLParams& params) = 0;
};

class CParsePPML {
public:
    // Largest data a source may give (bytes).
    static constexpr uint64_t kMaxSourceBytes = uint64_t(256) << 20;
    static constexpr uint32_t kMaxDocumentCopies = 10000;

    CParsePPML() = default;

    // Reads the job model from the entry; entryName is the PPML entry's name
    // in the package, the base of its external references.
    void read(const KPL::shared_ptr<KPL::IInputStream>& entry, std::string_view entryName);
    const PPMLJob& job() const { return m_job; }
    uint32_t documentCount() const;

    // Every page of the document (0-based over the whole job), repeated
    // copies times, handed to the callback with the record filled.
    void parse(IPPMLProcessor& processor, PPMLParams& params, uint32_t documentIndex,
               const std::function<void(PPMLParams&)>& callback, uint32_t copies);
    // The document's DocumentCopies (error 105 for a document the job lacks).
    uint32_t documentCopies(uint32_t documentIndex) const;

    // The bytes of a source: of one item, or of every item in order.
    void readItem(KPL::IZip* zip, const PPMLDataItem& item, std::vector<uint8_t>& out) const;
    void readSource(KPL::IZip* zip, const PPMLSourceRecord& source, std::vector<uint8_t>& out) const;
    // The package entry an external reference names; error 99 "invalid PPML
    // stream" for one that leaves the package.
    std::string resolveReference(std::string_view src) const;

private:
    PPMLJob m_job;
    std::string m_entryName;
};
