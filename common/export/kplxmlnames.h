// Interned XML names: one record per distinct text in the process, so that
// names are compared and hashed by the record's address, never by text.
//
// Two tables: the static one holds the standard vocabulary below, filled by
// internStandardXmlNames and then read without a lock; the dynamic one holds
// every other text and is used under one process-wide lock. A text of the
// standard vocabulary never enters the dynamic table.
//
// Records live while a user is registered: the XPS module's set-up (every
// root object) and every XML parser register; when the last user goes, every
// record is released and the standard pointers read null until the next
// pre-interning. Threads: every operation may be called from any thread.
// Errors: only out of memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kplhash.h"
#include "kplhashtable.h"
#include "kplstring.h"

namespace KPL {

// The system's own XPS annotation extension: its namespace and the
// relationship type of its annotation parts (the XPS input and output share them).
inline constexpr const char kSystemAnnotationNamespace[] = "http://schemas.orvo.invalid/xps/2012/01/annotations";
// This spells out kSystemAnnotationNamespace plus "/relationship" instead of deriving it, so a
// change to one must be made in the other as well. The vocabulary list names both constants
// (NsSystemAnnotations and RelSystemAnnotations) and does not repeat their texts, so it follows
// such a change by itself.
inline constexpr const char kSystemAnnotationRelationship[] =
    "http://schemas.orvo.invalid/xps/2012/01/annotations/relationship";

// An interned name: its text, exactly the bytes it was interned with. The
// record's address is the name's identity.
class CKplNameData {
public:
    // Explicit, so that a plain text never turns silently into a record. A record built here
    // outside the tables has an address of its own and compares unequal to the interned record of
    // the same text. Passing the pointer and the size separately keeps zero bytes inside the text
    // and needs no terminator after it.
    explicit CKplNameData(std::string_view text) : m_text(text.data(), text.size()) {}
    // The reference points into the record, so it goes bad when the record is released after the
    // last user leaves. Copy the string if it has to outlive the caller's registration.
    const KPLSysString& getText() const noexcept { return m_text; }
    // The size is taken from the string and not searched for, so a text with a zero byte inside is
    // seen whole. Like the reference from getText, the view is good no longer than the record, and
    // its reader must go by size().
    std::string_view view() const noexcept { return std::string_view(m_text.data(), m_text.size()); }

private:
    // Set by the constructor and changed by no member. It has to stay that way: the tables find a
    // record by the hash and bytes of its text, so an altered text would leave the record filed
    // under its old name while holders of the address still take it for that name.
    KPLSysString m_text;
};

// A table key: bytes and a length (not necessarily zero-terminated).
struct CKplNameKey {
    // Borrowed, not owned. Hashing and comparing read through this pointer, so the bytes behind a
    // key that stays in a table must live, unchanged, as long as its entry. For a lookup they need
    // to last just for the call.
    const char* text;
    // Counted in bytes, not characters: a letter that takes two bytes in UTF-8 adds 2. The length
    // is part of the key, so "Path" (4) and "Path.Clip" (9) are different names although one
    // begins with the other.
    uint32_t length;
};

// Compares keys by content, the opposite of CKplNameAddressTraits, which compares records by
// address. This is the step where text becomes identity: once a text has been looked up here, the
// rest of the code can compare pointers. Both functions must work on the same length and bytes; if
// equal accepted keys that hash differently, one name could get two records.
struct CKplNameKeyTraits {
    // Hashes the bytes and not the pointer, so a key laid over a caller's temporary buffer finds
    // the entry whose key points somewhere else. No case folding or trimming happens first.
    static uint32_t hash(const CKplNameKey& k) noexcept { return hashBytes(k.text, k.length); }
    // An exact byte comparison, so case counts: "FlipX" and "Flipx" stay two names, and the
    // vocabulary lists both. "Path.Data" and "Path.Clip" have the same length, 9, and part at the
    // sixth byte.
    static bool equal(const CKplNameKey& a, const CKplNameKey& b) noexcept {
        // The lengths are compared first, so memcmp never reads past the shorter text. The zero
        // test must come before memcmp as well: an empty string_view may carry a null pointer,
        // which memcmp does not accept even for a size of 0. Two empty keys are therefore equal
        // whatever their pointers are.
        return a.length == b.length && (a.length == 0 || std::memcmp(a.text, b.text, a.length) == 0);
    }
};

// Maps a text to the one record that stands for it. Interning "Path" twice while a user stays
// registered gives the same pointer, which is what makes == on pointers a valid name comparison.
// The static members work on the two process-wide tables, while releaseRecords and the destructor
// act on a single table. Callers borrow the records they get and must not delete them.
class CKplNameTable : public CHashTable<CKplNameKey, CKplNameData*, CKplNameKeyTraits> {
public:
    // Starts empty: constructing a table interns nothing and registers no user. The static table
    // gets its content from internStandardXmlNames, not from here.
    CKplNameTable() : CHashTable(64, 24575.0, nullptr) {}
    // Releases the records the table still maps to.
    ~CKplNameTable();

    // The record of the text; never null.
    static CKplNameData* internName(const char* text, uint32_t length);
    // A bare char pointer also arrives here, and its view ends at the first zero byte; pass a
    // sized view for a text that contains zeros. The cast keeps the low 32 bits of the size, so
    // with a 64-bit size_t a view of 4294967300 bytes would be interned as its first 4.
    static CKplNameData* internName(std::string_view text) { return internName(text.data(), uint32_t(text.size())); }
    // The low 32 bits of the length are used.
    static CKplNameData* internString(const KPLSysString& text) { return internName(text.data(), uint32_t(text.size())); }
    // Into the static table; only the pre-interning calls these.
    static CKplNameData* internStatic(const char* text, uint32_t length);
    // The counterpart of internString for the static table. Because that table is later read
    // without a lock, adding to it outside the pre-interning could change it under a reader on
    // another thread.
    static CKplNameData* internStaticString(const KPLSysString& text) {
        return internStatic(text.data(), uint32_t(text.size()));
    }
    // The static (true) or dynamic (false) table; both are made on the first call.
    static CKplNameTable& getTable(bool isStatic);

    // Register before interning and keep the registration for as long as record pointers are held;
    // each call needs one matching unregisterUser. Pointers must not be kept across a moment
    // without users: the same text interned afterwards gets a new record, possibly at another
    // address, so an old pointer is dangling and no longer identifies the name.
    static void registerUser();
    // The last user releases every record of both tables.
    static void unregisterUser();
    // A snapshot: other threads may register or leave right after the read, so the result cannot
    // prove that records will stay alive. A registration of one's own does that.
    static int32_t getUserCount() noexcept;
    // The number of records of the dynamic table (read under its lock).
    static uint32_t getDynamicCount();

    // Forgets and frees every record.
    void releaseRecords() noexcept;
};

// The standard vocabulary, in pre-interning order.
#define KPL_STANDARD_XML_NAMES(X) \
    X(NsXps, "http://schemas.microsoft.com/xps/2005/06") \
    X(RelXpsFixedRepresentation, "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation") \
    X(RelXpsRequiredResource, "http://schemas.microsoft.com/xps/2005/06/required-resource") \
    X(RelXpsRestrictedFont, "http://schemas.microsoft.com/xps/2005/06/restricted-font") \
    X(RelXpsPrintTicket, "http://schemas.microsoft.com/xps/2005/06/printticket") \
    X(RelXpsAnnotations, "http://schemas.microsoft.com/xps/2005/06/annotations") \
    X(RelXpsDocumentStructure, "http://schemas.microsoft.com/xps/2005/06/documentstructure") \
    X(RelXpsResourceDictionaryKey, "http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key") \
    X(RelXpsSignatureDefinitions, "http://schemas.microsoft.com/xps/2005/06/signature-definitions") \
    X(RelXpsStoryFragments, "http://schemas.microsoft.com/xps/2005/06/story-fragments") \
    X(NsOxps, "http://schemas.openxps.org/oxps/v1.0") \
    X(RelOxpsFixedRepresentation, "http://schemas.openxps.org/oxps/v1.0/fixedrepresentation") \
    X(RelOxpsRequiredResource, "http://schemas.openxps.org/oxps/v1.0/required-resource") \
    X(RelOxpsRestrictedFont, "http://schemas.openxps.org/oxps/v1.0/restricted-font") \
    X(RelOxpsPrintTicket, "http://schemas.openxps.org/oxps/v1.0/printticket") \
    X(RelOxpsAnnotations, "http://schemas.openxps.org/oxps/v1.0/annotations") \
    X(RelOxpsDocumentStructure, "http://schemas.openxps.org/oxps/v1.0/documentstructure") \
    X(RelOxpsResourceDictionaryKey, "http://schemas.openxps.org/oxps/v1.0/resourcedictionary-key") \
    X(RelOxpsSignatureDefinitions, "http://schemas.openxps.org/oxps/v1.0/signature-definitions") \
    X(RelOxpsStoryFragments, "http://schemas.openxps.org/oxps/v1.0/story-fragments") \
    X(NsOpcRelationships, "http://schemas.openxmlformats.org/package/2006/relationships") \
    X(RelOpcCoreProperties, "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties") \
    X(RelOpcThumbnail, "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail") \
    X(NsOpcContentTypes, "http://schemas.openxmlformats.org/package/2006/content-types") \
    X(NsOpcCoreProperties, "http://schemas.openxmlformats.org/package/2006/metadata/core-properties") \
    X(NsMarkupCompatibility, "http://schemas.openxmlformats.org/markup-compatibility/2006") \
    X(NsXml, "http://www.w3.org/XML/1998/namespace") \
    X(NsXmlSchema, "http://www.w3.org/2001/XMLSchema") \
    X(NsXmlSchemaInstance, "http://www.w3.org/2001/XMLSchema-instance") \
    X(NsPrintSchemaFramework, "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework") \
    X(NsPrintSchemaKeywords, "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords") \
    X(NsPrinterDriver, "http://schemas.microsoft.com/windows/2003/08/printing/oemdriverpt/Printer") \
    X(NsDublinCore, "http://purl.org/dc/elements/1.1/") \
    X(NsDublinCoreTerms, "http://purl.org/dc/terms/") \
    X(NsSystemAnnotations, kSystemAnnotationNamespace) \
    X(RelSystemAnnotations, kSystemAnnotationRelationship) \
    X(Annotations, "Annotations") \
    X(DocumentForms, "DocumentForms") \
    X(Annotation, "Annotation") \
    X(Fields, "Fields") \
    X(Field, "Field") \
    X(AppearanceStates, "AppearanceStates") \
    X(AppearanceState, "AppearanceState") \
    X(Relationships, "Relationships") \
    X(Relationship, "Relationship") \
    X(Id, "Id") \
    X(Target, "Target") \
    X(TargetMode, "TargetMode") \
    X(Type, "Type") \
    X(FixedDocumentSequence, "FixedDocumentSequence") \
    X(DocumentReference, "DocumentReference") \
    X(FixedDocument, "FixedDocument") \
    X(Source, "Source") \
    X(PageContent, "PageContent") \
    X(PageContent_LinkTargets, "PageContent.LinkTargets") \
    X(LinkTarget, "LinkTarget") \
    X(FixedPage, "FixedPage") \
    X(FixedPage_Resources, "FixedPage.Resources") \
    X(FixedPage_NavigateUri, "FixedPage.NavigateUri") \
    X(PathGeometry, "PathGeometry") \
    X(PathGeometry_Transform, "PathGeometry.Transform") \
    X(PathFigure, "PathFigure") \
    X(Figures, "Figures") \
    X(PolyLineSegment, "PolyLineSegment") \
    X(ArcSegment, "ArcSegment") \
    X(PolyBezierSegment, "PolyBezierSegment") \
    X(PolyQuadraticBezierSegment, "PolyQuadraticBezierSegment") \
    X(ResourceDictionary, "ResourceDictionary") \
    X(Key, "Key") \
    X(CtRelationships, "application/vnd.openxmlformats-package.relationships+xml") \
    X(CtPrintTicket, "application/vnd.ms-printing.printticket+xml") \
    X(CtDocumentStructure, "application/vnd.ms-package.xps-documentstructure+xml") \
    X(CtCoreProperties, "application/vnd.openxmlformats-package.core-properties+xml") \
    X(CtOpenType, "application/vnd.ms-opentype") \
    X(CtObfuscatedOpenType, "application/vnd.ms-package.obfuscated-opentype") \
    X(CtJpeg, "image/jpeg") \
    X(CtGif, "image/gif") \
    X(CtPng, "image/png") \
    X(CtTiff, "image/tiff") \
    X(CtHdPhoto, "image/vnd.ms-photo") \
    X(CtIccProfile, "application/vnd.ms-color.iccprofile") \
    X(CtResourceDictionary, "application/vnd.ms-package.xps-resourcedictionary+xml") \
    X(CtFixedDocumentSequence, "application/vnd.ms-package.xps-fixeddocumentsequence+xml") \
    X(CtFixedDocument, "application/vnd.ms-package.xps-fixeddocument+xml") \
    X(CtFixedPage, "application/vnd.ms-package.xps-fixedpage+xml") \
    X(Canvas, "Canvas") \
    X(Canvas_Resources, "Canvas.Resources") \
    X(Canvas_Clip, "Canvas.Clip") \
    X(Canvas_OpacityMask, "Canvas.OpacityMask") \
    X(Canvas_RenderTransform, "Canvas.RenderTransform") \
    X(RenderOptions_EdgeMode, "RenderOptions.EdgeMode") \
    X(Aliased, "Aliased") \
    X(Path, "Path") \
    X(Path_Clip, "Path.Clip") \
    X(Path_Data, "Path.Data") \
    X(Path_Fill, "Path.Fill") \
    X(Path_Stroke, "Path.Stroke") \
    X(Path_OpacityMask, "Path.OpacityMask") \
    X(Path_RenderTransform, "Path.RenderTransform") \
    X(SnapsToDevicePixels, "SnapsToDevicePixels") \
    X(Stroke, "Stroke") \
    X(StrokeDashArray, "StrokeDashArray") \
    X(StrokeDashCap, "StrokeDashCap") \
    X(StrokeDashOffset, "StrokeDashOffset") \
    X(StrokeEndLineCap, "StrokeEndLineCap") \
    X(StrokeLineJoin, "StrokeLineJoin") \
    X(StrokeMiterLimit, "StrokeMiterLimit") \
    X(StrokeStartLineCap, "StrokeStartLineCap") \
    X(StrokeThickness, "StrokeThickness") \
    X(StyleSimulations, "StyleSimulations") \
    X(BleedBox, "BleedBox") \
    X(ContentBox, "ContentBox") \
    X(Height, "Height") \
    X(Width, "Width") \
    X(FillRule, "FillRule") \
    X(IsClosed, "IsClosed") \
    X(IsFilled, "IsFilled") \
    X(IsStroked, "IsStroked") \
    X(IsLargeArc, "IsLargeArc") \
    X(Point, "Point") \
    X(Points, "Points") \
    X(Size, "Size") \
    X(StartPoint, "StartPoint") \
    X(Clip, "Clip") \
    X(Data, "Data") \
    X(RenderTransform, "RenderTransform") \
    X(Transform, "Transform") \
    X(MatrixTransform, "MatrixTransform") \
    X(Matrix, "Matrix") \
    X(Color, "Color") \
    X(Opacity, "Opacity") \
    X(OpacityMask, "OpacityMask") \
    X(Miter, "Miter") \
    X(Bevel, "Bevel") \
    X(Round, "Round") \
    X(Flat, "Flat") \
    X(Triangle, "Triangle") \
    X(Square, "Square") \
    X(Fill, "Fill") \
    X(SolidColorBrush, "SolidColorBrush") \
    X(Glyphs, "Glyphs") \
    X(Glyphs_Clip, "Glyphs.Clip") \
    X(Glyphs_Fill, "Glyphs.Fill") \
    X(Glyphs_OpacityMask, "Glyphs.OpacityMask") \
    X(Glyphs_RenderTransform, "Glyphs.RenderTransform") \
    X(BidiLevel, "BidiLevel") \
    X(CaretStops, "CaretStops") \
    X(DeviceFontName, "DeviceFontName") \
    X(FontRenderingEmSize, "FontRenderingEmSize") \
    X(FontUri, "FontUri") \
    X(Indices, "Indices") \
    X(IsSideways, "IsSideways") \
    X(OriginX, "OriginX") \
    X(OriginY, "OriginY") \
    X(UnicodeString, "UnicodeString") \
    X(ImageBrush, "ImageBrush") \
    X(ImageBrush_Transform, "ImageBrush.Transform") \
    X(ImageSource, "ImageSource") \
    X(TileMode, "TileMode") \
    X(Viewbox, "Viewbox") \
    X(ViewboxUnits, "ViewboxUnits") \
    X(Viewport, "Viewport") \
    X(ViewportUnits, "ViewportUnits") \
    X(Tile, "Tile") \
    X(FlipY, "FlipY") \
    X(Flipy, "Flipy") \
    X(FlipX, "FlipX") \
    X(Flipx, "Flipx") \
    X(FlipXY, "FlipXY") \
    X(Flipxy, "Flipxy") \
    X(None, "None") \
    X(LinearGradientBrush, "LinearGradientBrush") \
    X(LinearGradientBrush_Transform, "LinearGradientBrush.Transform") \
    X(LinearGradientBrush_GradientStops, "LinearGradientBrush.GradientStops") \
    X(RadialGradientBrush, "RadialGradientBrush") \
    X(RadialGradientBrush_Transform, "RadialGradientBrush.Transform") \
    X(RadialGradientBrush_GradientStops, "RadialGradientBrush.GradientStops") \
    X(GradientStops, "GradientStops") \
    X(GradientStop, "GradientStop") \
    X(Center, "Center") \
    X(ColorInterpolationMode, "ColorInterpolationMode") \
    X(EndPoint, "EndPoint") \
    X(GradientOrigin, "GradientOrigin") \
    X(MappingMode, "MappingMode") \
    X(Offset, "Offset") \
    X(RadiusX, "RadiusX") \
    X(RadiusY, "RadiusY") \
    X(SpreadMethod, "SpreadMethod") \
    X(SweepDirection, "SweepDirection") \
    X(RotationAngle, "RotationAngle") \
    X(Clockwise, "Clockwise") \
    X(Counterclockwise, "Counterclockwise") \
    X(Types, "Types") \
    X(Default, "Default") \
    X(Override, "Override") \
    X(ContentType, "ContentType") \
    X(Extension, "Extension") \
    X(PartName, "PartName") \
    X(Pad, "Pad") \
    X(Reflect, "Reflect") \
    X(Repeat, "Repeat") \
    X(ScRgbLinearInterpolation, "ScRgbLinearInterpolation") \
    X(SRgbLinearInterpolation, "SRgbLinearInterpolation") \
    X(BoldSimulation, "BoldSimulation") \
    X(ItalicSimulation, "ItalicSimulation") \
    X(BoldItalicSimulation, "BoldItalicSimulation") \
    X(PrintTicket, "PrintTicket") \
    X(PrintCapabilities, "PrintCapabilities") \
    X(ParameterDef, "ParameterDef") \
    X(ParameterRef, "ParameterRef") \
    X(ParameterInit, "ParameterInit") \
    X(Property, "Property") \
    X(Feature, "Feature") \
    X(Option, "Option") \
    X(ScoredProperty, "ScoredProperty") \
    X(Value, "Value") \
    X(lc_version, "version") \
    X(lc_name, "name") \
    X(lc_type, "type") \
    X(lc_integer, "integer") \
    X(lc_decimal, "decimal") \
    X(lc_string, "string") \
    X(QName, "QName") \
    X(lc_lang, "lang") \
    X(lc_space, "space") \
    X(lc_base, "base") \
    X(Name, "Name") \
    X(AutomationProperties_Name, "AutomationProperties.Name") \
    X(AutomationProperties_HelpText, "AutomationProperties.HelpText") \
    X(NonZero, "NonZero") \
    X(EvenOdd, "EvenOdd") \
    X(Visual, "Visual") \
    X(Visual_Visual, "Visual.Visual") \
    X(VisualBrush, "VisualBrush") \
    X(VisualBrush_Transform, "VisualBrush.Transform") \
    X(VisualBrush_Visual, "VisualBrush.Visual") \
    X(Absolute, "Absolute") \
    X(AlternateContent, "AlternateContent") \
    X(Choice, "Choice") \
    X(Fallback, "Fallback") \
    X(Ignorable, "Ignorable") \
    X(MustUnderstand, "MustUnderstand") \
    X(PreserveElements, "PreserveElements") \
    X(PreserveAttributes, "PreserveAttributes") \
    X(ProcessContent, "ProcessContent") \
    X(Requires, "Requires") \
    X(DocumentStructure, "DocumentStructure") \
    X(DocumentStructure_Outline, "DocumentStructure.Outline") \
    X(DocumentOutline, "DocumentOutline") \
    X(OutlineEntry, "OutlineEntry") \
    X(OutlineLevel, "OutlineLevel") \
    X(OutlineTarget, "OutlineTarget") \
    X(Description, "Description") \
    X(Story, "Story") \
    X(StoryName, "StoryName") \
    X(StoryFragmentReference, "StoryFragmentReference") \
    X(FragmentName, "FragmentName") \
    X(FragmentType, "FragmentType") \
    X(Page, "Page") \
    X(StoryFragments, "StoryFragments") \
    X(StoryFragment, "StoryFragment") \
    X(StoryBreak, "StoryBreak") \
    X(SectionStructure, "SectionStructure") \
    X(ParagraphStructure, "ParagraphStructure") \
    X(ListStructure, "ListStructure") \
    X(TableStructure, "TableStructure") \
    X(FigureStructure, "FigureStructure") \
    X(TableRowGroupStructure, "TableRowGroupStructure") \
    X(TableRowStructure, "TableRowStructure") \
    X(TableCellStructure, "TableCellStructure") \
    X(RowSpan, "RowSpan") \
    X(ColumnSpan, "ColumnSpan") \
    X(ListItemStructure, "ListItemStructure") \
    X(Marker, "Marker") \
    X(NamedElement, "NamedElement") \
    X(NameReference, "NameReference") \
    X(lc_coreProperties, "coreProperties") \
    X(lc_category, "category") \
    X(lc_contentStatus, "contentStatus") \
    X(lc_contentType, "contentType") \
    X(lc_keywords, "keywords") \
    X(lc_lastModifiedBy, "lastModifiedBy") \
    X(lc_lastPrinted, "lastPrinted") \
    X(lc_revision, "revision") \
    X(lc_creator, "creator") \
    X(lc_description, "description") \
    X(lc_identifier, "identifier") \
    X(lc_language, "language") \
    X(lc_subject, "subject") \
    X(lc_title, "title") \
    X(lc_created, "created") \
    X(lc_modified, "modified")

// Numbers the vocabulary from 0 in list order: NsXps is 0, RelXpsFixedRepresentation 1. The values
// index both arrays below, so a name inserted in the middle shifts all later ones, and code built
// with the old numbers would pick wrong names. Being scoped, the enum keeps common words such as
// None, Path and Size out of the namespace.
enum class EXmlName : uint32_t {
// Keeps the identifier and drops the text, so X(Path_Clip, "Path.Clip") becomes "Path_Clip,". The
// identifier has to be a valid C++ name, hence the underscore for the dot. The comma after the
// last entry leads on to Count, so no entry may itself be called Count.
#define KPL_XML_NAME_ENUM(id, text) id,
    KPL_STANDARD_XML_NAMES(KPL_XML_NAME_ENUM)
#undef KPL_XML_NAME_ENUM
    Count
};
// Count stands one past the last name, so its value is the number of entries. It sizes the arrays
// and is not a name: using it as an index would read past their end.
inline constexpr uint32_t kStandardXmlNameCount = uint32_t(EXmlName::Count);

// The texts of the vocabulary, by EXmlName.
extern const char* const g_standardXmlNameTexts[kStandardXmlNameCount];
// The pre-interned records, stored (the same record again on every later
// run) by internStandardXmlNames; null before the first run and after the
// last user left.
extern std::atomic<CKplNameData*> g_standardXmlNames[kStandardXmlNameCount];

// Gives the record to compare parsed names against by pointer. Without pre-interning the result is
// null, and since null also stands for "no namespace" in the parser's tables, a name without a
// namespace would then seem to match. The argument is not range-checked, so it must be a real
// entry, below Count.
inline CKplNameData* xmlName(EXmlName n) noexcept {
    // The acquire order pairs with a release store of the pointer: a thread that sees the record's
    // address then also sees its finished text. A relaxed load would not give that guarantee. The
    // cast is needed because a scoped enum does not convert to an index by itself.
    return g_standardXmlNames[uint32_t(n)].load(std::memory_order_acquire);
}

// Interns the vocabulary into the static table (the first run builds it) and
// stores every record in its pointer; true.
bool internStandardXmlNames();

}  // namespace KPL
