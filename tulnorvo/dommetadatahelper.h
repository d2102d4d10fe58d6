// DOM annotations from PDF annotation dictionaries: the helper reads a page's
// "Annots" out of a PDF metadata storage and lists one DOM annotation per
// usable entry in the page's annotation manager, with their appearances
// (forms the catalog knows), borders, colours, targets and file-spec
// dictionaries; popups go to their markup annotations and "IRT" becomes
// the reply relation.
//
// Everything read is hostile: a malformed entry gives its warning and skips
// that annotation or value, never the page; walks over "Next" chains, named
// destinations and nested file-spec dictionaries stop at the first object met
// again or at depth 64. Coordinates are taken against the page box (its left
// edge subtracted, flipped against its top edge).
//
// Threads: one caller at a time; the helper locks nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "domannotation.h"
#include "domcatalog.h"
#include "dompage.h"
#include "dompagemanagers.h"
#include "domtarget.h"
#include "kplfilespec.h"
#include "pdfmetadatastorage.h"
#include "pdfobjects.h"

namespace KPL {

class CDOMMetadataHelper {
public:
    using Record = std::unique_ptr<IDOMAnnotation::Data>;
    using Creator = bool (CDOMMetadataHelper::*)(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                                 const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary,
                                                 shared_ptr<TulnOrvo::IPDFReference> pageReference,
                                                 const shared_ptr<IDOMFixedPage>& page);
    // Walks over file data end here.
    static constexpr int kMaxDepth = 64;

    // False, with a warning, without a factory or a catalog; may be called again.
    bool init(IKPLClassFactory* factory, const shared_ptr<CPDFMetadataStorage>& storage,
              const shared_ptr<IDOMCatalog>& catalog);
    // Gives the page its annotation manager with the annotations of Annots
    // from `firstIndex` on. A page that has a manager already is left alone
    // unless `append`. False when the page has no PDF reference or no record
    // in the storage, or when an SDK error stops the page.
    bool addDOMPageAnnotations(const shared_ptr<IDOMFixedPage>& page, bool append, int firstIndex);
    bool resolveInReplyTo(const shared_ptr<IDOMPageAnnotationManager>& manager,
                          const shared_ptr<IDOMAnnotationMarkup>& reply,
                          const shared_ptr<TulnOrvo::IPDFReference>& inReplyTo);

    // Readers. Typed entries are resolved through the storage and kept when of the kind.
    shared_ptr<TulnOrvo::IPDFObject> resolve(const shared_ptr<TulnOrvo::IPDFObject>& value) const;
    shared_ptr<TulnOrvo::IPDFArray> getArray(const shared_ptr<TulnOrvo::IPDFObject>& value) const;
    shared_ptr<TulnOrvo::IPDFDictionary> getDictionary(const shared_ptr<TulnOrvo::IPDFObject>& value) const;
    shared_ptr<TulnOrvo::IPDFName> getName(const shared_ptr<TulnOrvo::IPDFObject>& value) const;
    shared_ptr<TulnOrvo::IPDFString> getString(const shared_ptr<TulnOrvo::IPDFObject>& value) const;
    static std::u16string getTextString(const TulnOrvo::IPDFString& string);
    // The page box (points, y up) maps into DOM units (y down from its top).
    static bool readRect(RectTmpl<double>& out, const shared_ptr<TulnOrvo::IPDFArray>& array,
                         const RectTmpl<double>& pageBox);
    bool createColorFromArray(shared_ptr<IDOMColor>& out, const shared_ptr<TulnOrvo::IPDFArray>& array) const;
    static bool readNumbers(double* out, uint32_t n, const shared_ptr<TulnOrvo::IPDFArray>& array);
    static bool readPoint(double* out, const shared_ptr<TulnOrvo::IPDFArray>& array);
    static bool readVertices(const shared_ptr<TulnOrvo::IPDFArray>& array, const RectTmpl<double>& pageBox,
                             std::vector<double>& out);
    static bool readQuadPoints(const shared_ptr<TulnOrvo::IPDFArray>& array, const RectTmpl<double>& pageBox,
                               std::vector<double>& out);
    bool readBorderArray(shared_ptr<IDOMAnnotationBorder>& out,
                         const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary) const;
    bool readBorderStyle(shared_ptr<IDOMAnnotationBorder>& out,
                         const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary) const;
    bool readBorderEffect(DOMAnnotationBorderEffect& out,
                          const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary) const;
    bool readAppearanceCharacteristics(shared_ptr<IDOMAnnotationWidgetAppearanceCharacteristics>& out,
                                       const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary) const;

    // The common and markup parts of a record.
    bool fillAnnotationCommonPart(const shared_ptr<TulnOrvo::IPDFReference>& pageReference,
                                  const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary,
                                  const shared_ptr<IDOMAnnotation>& annotation, IDOMAnnotation::Data* record);
    bool fillAnnotationMarkupPart(const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary,
                                  IDOMAnnotation::Data* record, CDOMAnnotationVault* vault);

    // File-spec dictionaries.
    bool findFileSpecString(const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary,
                            shared_ptr<TulnOrvo::IPDFDictionary>& found, std::string& key,
                            shared_ptr<TulnOrvo::IPDFString>& name) const;
    shared_ptr<IFileSpec> createFileSpecFromDict(const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary) const;
    shared_ptr<IFileSpec> createFileSpecFromDictEntry(const std::string& key, const TulnOrvo::IPDFString& name,
                                                      const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary) const;

    // Actions, destinations and targets.
    bool createTargetFromEntry(shared_ptr<IDOMTarget>& out, const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary,
                               std::string_view key);
    bool createIDOMTargetFromAction(shared_ptr<IDOMTarget>& out, const shared_ptr<TulnOrvo::IPDFDictionary>& action);
    bool addActionTargets(const shared_ptr<IDOMActionArray>& actions, const shared_ptr<TulnOrvo::IPDFObject>& value);
    bool createTargetFromDestination(shared_ptr<IDOMTarget>& out, const shared_ptr<TulnOrvo::IPDFObject>& value);

    // The creators, one a supported subtype.
    bool createAnnotationText(shared_ptr<IDOMAnnotation>&, Record&, const shared_ptr<TulnOrvo::IPDFDictionary>&,
                              shared_ptr<TulnOrvo::IPDFReference>, const shared_ptr<IDOMFixedPage>&);
#define KPL_HELPER_CREATOR(Name)                                                                              \
    bool createAnnotation##Name(shared_ptr<IDOMAnnotation>&, Record&, const shared_ptr<TulnOrvo::IPDFDictionary>&, \
                                shared_ptr<TulnOrvo::IPDFReference>, const shared_ptr<IDOMFixedPage>&);
    KPL_HELPER_CREATOR(Caret)
    KPL_HELPER_CREATOR(Circle)
    KPL_HELPER_CREATOR(FileAttachment)
    KPL_HELPER_CREATOR(FreeText)
    KPL_HELPER_CREATOR(Highlight)
    KPL_HELPER_CREATOR(Ink)
    KPL_HELPER_CREATOR(Line)
    KPL_HELPER_CREATOR(Link)
    KPL_HELPER_CREATOR(Movie)
    KPL_HELPER_CREATOR(Polygon)
    KPL_HELPER_CREATOR(PolyLine)
    KPL_HELPER_CREATOR(Popup)
    KPL_HELPER_CREATOR(PrinterMark)
    KPL_HELPER_CREATOR(RichMedia)
    KPL_HELPER_CREATOR(Sound)
    KPL_HELPER_CREATOR(Square)
    KPL_HELPER_CREATOR(Squiggly)
    KPL_HELPER_CREATOR(Stamp)
    KPL_HELPER_CREATOR(StrikeOut)
    KPL_HELPER_CREATOR(TrapNet)
    KPL_HELPER_CREATOR(Underline)
    KPL_HELPER_CREATOR(Watermark)
    KPL_HELPER_CREATOR(Widget)
    KPL_HELPER_CREATOR(Redaction)
#undef KPL_HELPER_CREATOR

private:
    void registerAnnotationCreators();
    RectTmpl<double> pageBoxOf(const shared_ptr<TulnOrvo::IPDFReference>& page,
                               const shared_ptr<IDOMFixedPage>& fixedPage) const;
    bool createShape(const CClassID& id, shared_ptr<IDOMAnnotation>& annotation, Record& record,
                     const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary);
    bool createTextMarkup(const CClassID& id, const char* function, const char* message,
                          shared_ptr<IDOMAnnotation>& annotation, Record& record,
                          const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary,
                          shared_ptr<TulnOrvo::IPDFReference> pageReference, const shared_ptr<IDOMFixedPage>& page);
    bool createMedia(const CClassID& id, shared_ptr<IDOMAnnotation>& annotation, Record& record,
                     const shared_ptr<IFileSpec>& media);
    bool readRectDifferences(DOMAnnotationRectDifferences& out,
                             const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary) const;
    bool readLineEndings(std::string& start, std::string& end,
                         const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary) const;
    bool findFileSpecStringAt(const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary,
                              shared_ptr<TulnOrvo::IPDFDictionary>& found, std::string& key,
                              shared_ptr<TulnOrvo::IPDFString>& name, std::set<const void*>& seen, int depth) const;
    bool addActionTargetsAt(const shared_ptr<IDOMActionArray>& actions, const shared_ptr<TulnOrvo::IPDFObject>& value,
                            int depth);
    bool targetFromDestinationAt(shared_ptr<IDOMTarget>& out, const shared_ptr<TulnOrvo::IPDFObject>& value,
                                 int depth);
    bool targetFromEntryAt(shared_ptr<IDOMTarget>& out, const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary,
                           std::string_view key, int depth);

    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<CPDFMetadataStorage> m_storage;
    shared_ptr<IDOMCatalog> m_catalog;
    std::unordered_map<std::string, Creator> m_creators;
    // Objects of the action chain or destination walk under way: files link them in cycles.
    std::set<const void*> m_walking;
};

}  // namespace KPL
