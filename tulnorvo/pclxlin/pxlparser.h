// The interpreter of one PCL XL session: pages found one at a time by
// scanning the job forward, each page's bytes and its start and end state
// recorded, so that a page asked for again is rebuilt from its own bytes
// (in place when the job can seek, from a temporary copy made while scanning
// when it cannot). Holds the operator dispatcher and the graphics state the
// session, page, path, paint, shape and clip operators work on.
//
// Threads: every public operation holds the parser lock; a source calls in
// holding its own lock first. Errors: 123 with the text and the job position
// ("PCL/XL Processing Error: %1 at stream position %2"), 2402 for font data
// of the wrong form, 104 a page past the session's end, 2 and 11 as given
// below.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "domnode.h"
#include "dompage.h"
#include "kpllock.h"
#include "kplrcobject.h"
#include "kplstream.h"
#include "pvalue.h"
#include "pxlfont.h"
#include "pxlattributes.h"
#include "pxljobsettings.h"
#include "pxllinestate.h"
#include "pxloperators.h"
#include "pxlpaint.h"
#include "pxlpaintpath.h"
#include "pxlpath.h"
#include "pxlrop.h"
#include "pxlstream.h"
#include "ropflattener.h"
#include "tulndocmetadata.h"
#include "tulnpage.h"
#include "tulnpjl.h"

namespace KPL {
class IDOMImage;
class IKPLTempStoreObject;
}

namespace TulnOrvo {

class ITulnOrvo;
class IProgressMonitor;

// The caller's sizes of media names and numbers the built-in table does not
// know: the lower-case name as a wide string, or the MediaSize number.
class IPxlMediaSizeResolver {
public:
    virtual ~IPxlMediaSizeResolver() = default;
    virtual bool resolveMediaSize(const KPL::PValue& media, double& width, double& height) = 0;
};

// Pattern ids are signed 32-bit numbers, whatever data type carried them.
using CPxlRastPatternMap = std::map<int32_t, KPL::shared_ptr<CPxlRastPattern>>;

// What one emboldened font stands for: the DOM font and symbol set by their
// identities (the cache holds both), the character size and the bold value.
// Ordered by their 64-bit hash, then compared whole, so that two requests
// never share a font by the hash alone.
struct CPxlBoldKey {
    uint64_t hash = 0;
    const void* font = nullptr;
    const void* symbolSet = nullptr;
    double size = 0;
    double bold = 0;
    // The hash of the fields above.
    static CPxlBoldKey make(const void* font, const void* symbolSet, double size, double bold);
    bool operator<(const CPxlBoldKey& o) const {
        if (hash != o.hash) return hash < o.hash;
        if (font != o.font) return std::less<const void*>()(font, o.font);
        if (symbolSet != o.symbolSet) return std::less<const void*>()(symbolSet, o.symbolSet);
        if (size != o.size) return size < o.size;
        return bold < o.bold;
    }
};

class CPxlParser : public virtual KPL::IRCObject {
public:
    using Matrix = KPL::CTransformMatrix<double>;
    // The records of the session's state, by the names the parser's operators use.
    using CPxlPath = TulnOrvo::CPxlPath;
    using CPxlPaintSource = TulnOrvo::CPxlPaintSource;
    using CPxlPageSettings = TulnOrvo::CPxlPageSettings;
    using CPxlArcParams = TulnOrvo::CPxlArcParams;
    using CPxlRastPattern = TulnOrvo::CPxlRastPattern;
    // A clip entry is a copy of a path carrying its fill rule and region.
    using CPxlClipEntry = TulnOrvo::CPxlPath;
    using CScanlineRun = TulnOrvo::CScanlineRun;

    struct CPxlGraphicsState {
        KPL::shared_ptr<KPL::IDOMNode> target;
        Matrix ctm;
        CPxlRopState rop;
        CPxlPaintSource brush;
        CPxlColorState colors;
        CPxlPaintSource pen;
        CPxlLineState line;
        int32_t halftoneMethod[3] = {0, 1, 2};
        int32_t adaptiveHalftoning[3] = {1, 1, 1};
        int32_t colorTreatment[3] = {1, 1, 1};
        int32_t colorTrapping[3] = {2, 2, 2};
        int32_t neutralAxis[3] = {0, 0, 1};
        CPxlPath path;
        CPxlClipState clip;
        CPxlRastPatternMap patterns;
        // Text: the font and set of SetFont, the character size in user
        // units, and the character attributes.
        KPL::shared_ptr<IPxlFont> font;
        KPL::shared_ptr<IBuiltInSymbolSet> symbolSet;
        double charSize = 0;
        double charAngle = 0;
        KPL::PointTmpl<double> charScale{1, 1};
        KPL::PointTmpl<double> charShear{0, 0};
        double boldValue = 0;
        uint32_t subMode = 0;
        int32_t writingMode = 0;

        void setDefaults(const KPL::shared_ptr<ITulnOrvo>& root);
    };

    // A stream of operators being run; the page's own is the bottom entry.
    // A stored user stream keeps its bytes in a temporary object; nested is
    // set once ExecStream has pushed it.
    struct CPxlUserStream : public virtual KPL::IRCObject {
        KPL::KPLString name;
        KPL::shared_ptr<KPL::IKPLTempStoreObject> storage;
        KPL::shared_ptr<KPL::IRAInputStream> storedData;
        int64_t storedLength = 0;
        bool executing = false;
        bool nested = false;
        KPL::shared_ptr<CPxlStream> reader;
    };
    // Names compare by their 16-bit units as unsigned numbers, a prefix first.
    using CPxlStreamMap = std::map<KPL::KPLString, KPL::shared_ptr<CPxlUserStream>>;

    // Where a page's bytes lie and the state it starts from and ends with.
    struct CPxlPageInfo {
        bool scanned = false;
        KPL::shared_ptr<CPageLevelMetadata> pageMetadata;
        KPL::shared_ptr<KPL::IRAInputStream> dataStream;
        int64_t dataOffset = 0;
        int64_t dataLength = 0;
        int64_t startPosition = 0;
        bool startDataSourceOpen = false, startDataLowByteFirst = true;
        bool endDataSourceOpen = false, endDataLowByteFirst = true;
        CPxlRastPatternMap startSessionPatterns, endSessionPatterns;
        CPxlStreamMap startUserStreams, endUserStreams;
        CPxlPageSettings endPageSettings;
        int64_t startFontGeneration = 0, endFontGeneration = 0;
    };

    struct CStreamHeaderRecord {
        bool known = false;
        CPxlStreamHeader header;
    };

    // jobRandomAccess: the job as a random-access stream in the positions of
    // the pushback stream (null when it cannot seek); the parser reads it only
    // through views of its own. jobView: the view the pushback stream reads,
    // which the parser sets where the job is to be read next.
    static KPL::shared_ptr<CPxlParser> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                              const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                              const KPL::shared_ptr<KPL::IInputPushbackStream>& stream,
                                              const KPL::shared_ptr<KPL::IRAInputStream>& jobRandomAccess,
                                              const KPL::shared_ptr<KPL::IRAInputStream>& jobView,
                                              const KPL::shared_ptr<IPJLParser>& pjl, int32_t resolution,
                                              bool flattenRops, IPxlMediaSizeResolver* mediaSizeResolver,
                                              IPxlAttributeAcceptor* attributeAcceptor,
                                              const CStreamHeaderRecord& inheritedHeader);

    KPL::shared_ptr<KPL::IDOMFixedPage> getPage(uint32_t pageNumber);
    bool pageExists(uint32_t pageNumber);
    KPL::shared_ptr<CPageLevelMetadata> getPageMetadata(uint32_t pageNumber);
    bool scanNextPage();
    int64_t scanToEnd();
    // Error 117 before the session's end is known.
    CStreamHeaderRecord getStreamHeader();
    KPL::shared_ptr<CDocumentLevelMetadata> getDocumentMetadata() const { return m_documentMetadata; }
    bool isComplete() const { return m_complete; }

    // Sets the object-type rendering hints of the top state on a path or
    // glyph-run node; type 0 text, 1 vector, 2 raster.
    void applyObjectTreatment(const KPL::shared_ptr<KPL::IDOMNode>& node, int32_t type, CPxlStream& stream);

    // The node to append in place of a painted one, wrapped for the top
    // state's ROP3, transfer modes and brush: a path node, a glyph run, or
    // the path node of an image. Error 16 for a null node; without a state
    // 123 "Path Fill/Stroke: ...", "Text: ..." or "BeginImage:
    // IllegalOperatorSequence".
    KPL::shared_ptr<KPL::IDOMNode> applyPathRop(const KPL::shared_ptr<KPL::IDOMNode>& node, CPxlStream& stream);
    KPL::shared_ptr<KPL::IDOMNode> applyTextRop(const KPL::shared_ptr<KPL::IDOMNode>& node, CPxlStream& stream);
    KPL::shared_ptr<KPL::IDOMNode> applyImageRop(const KPL::shared_ptr<KPL::IDOMNode>& node, CPxlStream& stream);
    // Of a graphics-state brush record (see isSolidBlackBrush of pxlrop.h).
    static bool isSolidBlackBrush(const CPxlPaintSource& brush) { return TulnOrvo::isSolidBlackBrush(brush.brush); }

    // The pattern of the id from the graphics states (top first), the page,
    // then the session, into found (true); false leaves found as it was.
    bool findRastPattern(int32_t id, KPL::shared_ptr<CPxlRastPattern>& found) const;
    // Drops the entries (an image goes with the last holder of its pattern).
    static void clearRastPatterns(CPxlRastPatternMap& patterns);
    // The newest clip entry; 123 "Trying to get item from empty clip stack" on an empty stack.
    static CPxlPath& clipStackTop(std::vector<CPxlPath>& clips, CPxlStream& stream);

    // The first font of the name alive at the current generation.
    KPL::shared_ptr<IPxlFont> findDownloadedFont(const std::string& name) const;
    // A resident font by name or alias, made once; null for an unknown name.
    KPL::shared_ptr<IPxlFont> findBuiltInFont(const std::string& name);
    // The one line printer font for each of its eight names; null for other names.
    KPL::shared_ptr<IPxlFont> findLinePrinterFont(const std::string& name);
    // Completes the current version of every downloaded font, then the emboldened fonts.
    void completeFonts();
    // The first emboldened font of the key valid at the current generation.
    KPL::shared_ptr<IPxlFont> findEmboldenedFont(const CPxlBoldKey& key) const;
    int64_t getFontGeneration() const { return m_fontGeneration; }

    // The MediaSize number of a lower-case media name; 96 when unknown.
    static uint32_t mediaSizeFromName(std::string_view lowerName) { return pxlMediaSizeFromName(lowerName); }
    // The table's size of a MediaSize number (true); otherwise false with the
    // session's default size, A4 when that has no width or height.
    bool getMediaSize(uint32_t mediaSize, double& width, double& height) const;
    // The job defaults and pjlShortEdge from the PJL settings.
    void applyPjlAttributes(const IPJLParser& pjl) {
        TulnOrvo::applyPjlAttributes(pjl, m_defaultPageSettings, m_pjlShortEdge);
    }

    // The dispatcher: the tag when the operator was accepted, 0 when it is
    // not in the table or may not run here.
    uint32_t executeOperators(CPxlStream& stream, uint32_t tag, bool scanning);

private:
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
              const KPL::shared_ptr<KPL::IInputPushbackStream>& stream,
              const KPL::shared_ptr<KPL::IRAInputStream>& jobRandomAccess,
              const KPL::shared_ptr<KPL::IRAInputStream>& jobView, const KPL::shared_ptr<IPJLParser>& pjl,
              int32_t resolution, bool flattenRops, IPxlMediaSizeResolver* mediaSizeResolver,
              IPxlAttributeAcceptor* attributeAcceptor, const CStreamHeaderRecord& inheritedHeader);
    KPL::shared_ptr<KPL::IDOMFixedPage> processPage(CPxlPageInfo& page, const CPxlPageInfo* previous, bool scanning);
    KPL::shared_ptr<KPL::IDOMFixedPage> processPageBody(CPxlPageInfo& page, const CPxlPageInfo* previous,
                                                        bool scanning);
    bool scanNextPageLocked();
    bool pageExistsLocked(uint32_t pageNumber);
    void appendPage(const CPxlPageInfo& page);
    void runPageLoop(bool scanning);
    // Runs the user streams pushed between pages until their ends.
    void runPushedStreams(bool scanning);
    void popExecStack();
    // Sets the job's reader at a job position (error 11 when it cannot be).
    void seekJob(int64_t position);
    // Gives a job that cannot seek back the bytes of the page whose first
    // meeting failed, from the page's copy; false when it cannot.
    bool unreadPageCopy();

    CPxlGraphicsState& top(CPxlStream& stream, const char* sequenceText);
    CPxlGraphicsState& topOfTwo(CPxlStream& stream, const char* sequenceText);
    void checkUnused(const char* name, CPxlStream& stream);

    // Session, page and graphics state.
    void opBeginSession(CPxlStream& stream);
    void opBeginPage(CPxlStream& stream);
    void opEndPage(CPxlStream& stream);
    void opOpenDataSource(CPxlStream& stream);
    void opPushGS(CPxlStream& stream);
    void opSetHalftoneMethod(CPxlStream& stream, bool scanning) { opRenderingHint(stream, 0x6D, scanning); }
    void opSetAdaptiveHalftoning(CPxlStream& stream, bool scanning) { opRenderingHint(stream, 0x94, scanning); }
    void opSetColorTreatment(CPxlStream& stream, bool scanning) { opRenderingHint(stream, 0x58, scanning); }
    void opSetColorTrapping(CPxlStream& stream, bool scanning) { opRenderingHint(stream, 0x92, scanning); }
    void opSetNeutralAxis(CPxlStream& stream, bool scanning) { opRenderingHint(stream, 0x7E, scanning); }
    // The five hints share one body: each sets its field's three object types.
    void opRenderingHint(CPxlStream& stream, uint32_t tag, bool scanning);
    void opSetPageOrigin(CPxlStream& stream, bool scanning);
    void opSetPageRotation(CPxlStream& stream, bool scanning);
    void opSetPageScale(CPxlStream& stream, bool scanning);
    // Paths.
    void opNewPath(CPxlStream& stream, bool scanning);
    void opLinePath(CPxlStream& stream, bool scanning) { linePath(stream, scanning, false); }
    void opLineRelPath(CPxlStream& stream, bool scanning) { linePath(stream, scanning, true); }
    void opBezierPath(CPxlStream& stream, bool scanning) { bezierPath(stream, scanning, false); }
    void opBezierRelPath(CPxlStream& stream, bool scanning) { bezierPath(stream, scanning, true); }
    void linePath(CPxlStream& stream, bool scanning, bool relative);
    void bezierPath(CPxlStream& stream, bool scanning, bool relative);
    void opArcPath(CPxlStream& stream, bool scanning);
    void opCloseSubPath(CPxlStream& stream, bool scanning);
    void opPaintPath(CPxlStream& stream, bool scanning);
    void opBeginScan(CPxlStream& stream, bool scanning);
    void readPoints(CPxlStream& stream, const char* notOpenText, KPL::CKPLVector<KPL::PointTmpl<double>, 1>& points);
    void appendNode(CPxlStream& stream, const KPL::shared_ptr<KPL::IDOMNode>& placed,
                    const KPL::shared_ptr<KPL::IDOMPathNode>& node);
    // Paint and line state.
    void opSetBrushOrPenSource(CPxlStream& stream, bool scanning, uint32_t tag);
    void opSetColorSpace(CPxlStream& stream);
    void opSetFillMode(CPxlStream& stream, bool scanning) { opLineState(stream, scanning, 0x6E); }
    void opSetLineDash(CPxlStream& stream, bool scanning) { opLineState(stream, scanning, 0x70); }
    void opSetLineCap(CPxlStream& stream, bool scanning) { opLineState(stream, scanning, 0x71); }
    void opSetLineJoin(CPxlStream& stream, bool scanning) { opLineState(stream, scanning, 0x72); }
    void opSetMiterLimit(CPxlStream& stream, bool scanning) { opLineState(stream, scanning, 0x73); }
    void opSetPenWidth(CPxlStream& stream, bool scanning) { opLineState(stream, scanning, 0x7A); }
    void opLineState(CPxlStream& stream, bool scanning, uint32_t tag);
    void opSetCursor(CPxlStream& stream, bool scanning) { setCursor(stream, scanning, false); }
    void opSetCursorRel(CPxlStream& stream, bool scanning) { setCursor(stream, scanning, true); }
    void setCursor(CPxlStream& stream, bool scanning, bool relative);
    // Shapes.
    void opChord(CPxlStream& stream, bool scanning) { opShape(stream, scanning, 0x96); }
    void opChordPath(CPxlStream& stream, bool scanning) { opShape(stream, scanning, 0x97); }
    void opEllipse(CPxlStream& stream, bool scanning) { opShape(stream, scanning, 0x98); }
    void opEllipsePath(CPxlStream& stream, bool scanning) { opShape(stream, scanning, 0x99); }
    void opPie(CPxlStream& stream, bool scanning) { opShape(stream, scanning, 0x9E); }
    void opPiePath(CPxlStream& stream, bool scanning) { opShape(stream, scanning, 0x9F); }
    void opRectangle(CPxlStream& stream, bool scanning) { opShape(stream, scanning, 0xA0); }
    void opRectanglePath(CPxlStream& stream, bool scanning) { opShape(stream, scanning, 0xA1); }
    void opRoundRectangle(CPxlStream& stream, bool scanning) { opShape(stream, scanning, 0xA2); }
    void opRoundRectanglePath(CPxlStream& stream, bool scanning) { opShape(stream, scanning, 0xA3); }
    // The ten share one body: a paint form runs its path form, then PaintPath.
    void opShape(CPxlStream& stream, bool scanning, uint32_t tag);
    void appendShapePath(CPxlStream& stream, uint32_t pathTag);
    // Clips.
    void opSetClipReplace(CPxlStream& stream, bool scanning);
    void opSetClipIntersect(CPxlStream& stream, bool scanning);
    void opSetClipRectangle(CPxlStream& stream, bool scanning);
    void opSetClipToPage(CPxlStream& stream, bool scanning);
    void opSetClipMode(CPxlStream& stream, bool scanning);
    void opSetPathToClip(CPxlStream& stream, bool scanning);
    void getShapeFromPxlPath(const CPxlPath& path, KPL::shared_ptr<KPL::IDOMShape>& shape, CPxlStream& stream);
    // Raster operations.
    void opSetPaintTxMode(CPxlStream& stream, bool scanning) { opRopState(stream, scanning, 0x78); }
    void opSetROP(CPxlStream& stream, bool scanning) { opRopState(stream, scanning, 0x7B); }
    void opSetSourceTxMode(CPxlStream& stream, bool scanning) { opRopState(stream, scanning, 0x7C); }
    void opRopState(CPxlStream& stream, bool scanning, uint32_t tag);
    // Images and raster patterns.
    void opBeginImage(CPxlStream& stream, bool scanning);
    void opBeginRastPattern(CPxlStream& stream);
    KPL::shared_ptr<KPL::IDOMImage> readImageBlocks(CPxlStream& stream, bool pattern, uint32_t depth, uint32_t mapping,
                                                    int64_t width, int64_t height);
    KPL::shared_ptr<KPL::IDOMImage> readImageBlock(CPxlStream& stream, uint32_t depth, uint32_t mapping, int64_t width,
                                                   int64_t blockHeight, uint32_t compression, uint32_t pad,
                                                   int64_t byteLength);
    // Fonts and text.
    void opReadFontHeader(CPxlStream& stream);
    void opReadChar(CPxlStream& stream);
    void opRemoveFont(CPxlStream& stream);
    void opSetFont(CPxlStream& stream, bool scanning);
    void opCharAttribute(CPxlStream& stream, bool scanning, uint32_t tag);
    void opText(CPxlStream& stream, bool scanning);
    void getTextFont(CPxlStream& stream, KPL::shared_ptr<IPxlFont>& font, double& size,
                     KPL::shared_ptr<IBuiltInSymbolSet>& set);
    void showText(CPxlStream& stream, const KPL::shared_ptr<IPxlFont>& font,
                  const KPL::shared_ptr<IBuiltInSymbolSet>& set, double size, const std::vector<uint32_t>& codes,
                  const std::vector<double>& xs, const std::vector<double>& ys, const KPL::PointTmpl<double>& scale,
                  bool pathOnly);
    void opTextPath(CPxlStream& stream, bool scanning);
    void showEmboldenedText(CPxlStream& stream, const KPL::shared_ptr<IPxlFont>& font,
                            const KPL::shared_ptr<IBuiltInSymbolSet>& set, double size,
                            const std::vector<uint32_t>& codes, const std::vector<double>& xs,
                            const std::vector<double>& ys);
    void appendGlyphRunOutlines(CPxlStream& stream, const KPL::shared_ptr<KPL::IDOMGlyphs>& run,
                                const KPL::CTransformMatrix<double>& matrix);
    void appendOutlineToPath(const KPL::shared_ptr<KPL::IDOMPathNode>& outline,
                             const KPL::CTransformMatrix<double>& matrix, CPxlStream& stream);
    // User streams.
    void opBeginStream(CPxlStream& stream);
    void opExecStream(CPxlStream& stream);
    void opRemoveStream(CPxlStream& stream);

    // Operator tag to its entry of the static table, filled at init.
    std::map<uint32_t, const CPxlOperatorEntry*> m_operatorTable;
    CPxlPageSettings m_defaultPageSettings;
    int32_t m_pjlShortEdge = 0;
    CPxlPageSettings m_pageSettings;
    CPxlStreamMap m_streams;
    std::vector<KPL::shared_ptr<CPxlUserStream>> m_execStack;
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    KPL::CKPLCriticalSection m_lock;
    bool m_complete = false;
    int64_t m_sessionEnd = -1;
    KPL::shared_ptr<CPxlStream> m_stream;
    KPL::shared_ptr<KPL::IRAInputStream> m_jobRandomAccess;
    KPL::shared_ptr<KPL::IRAInputStream> m_jobView;
    // Where the session's first page is looked for: just after the stream header.
    int64_t m_sessionStart = 0;
    KPL::shared_ptr<IPJLParser> m_pjlParser;
    bool m_dataSourceOpen = false;
    bool m_dataLowByteFirst = true;
    CPxlStreamHeader m_streamHeader;
    int64_t m_measure = 0;
    double m_unitsPerMeasure[2] = {600, 600};
    KPL::CKPLVector<CPxlPageInfo, 1> m_pageInfos;
    KPL::CKPLVector<unsigned int, 1> m_pageIndex;
    KPL::shared_ptr<CDocumentLevelMetadata> m_documentMetadata;
    CPxlAttributeList m_attributes;
    CPxlRastPatternMap m_pagePatterns;
    CPxlRastPatternMap m_sessionPatterns;
    CPxlPath m_pathBuilder;
    std::vector<CPxlGraphicsState> m_gsStack;
    int64_t m_fontGeneration = 0;
    std::map<std::string, KPL::shared_ptr<IPxlFont>> m_builtInFonts;
    std::multimap<std::string, KPL::shared_ptr<IPxlFont>> m_downloadedFonts;
    std::map<uint32_t, KPL::shared_ptr<IBuiltInSymbolSet>> m_symbolSets;
    KPL::shared_ptr<IBuiltInSymbolSet> m_identitySymbolSet;
    std::multimap<CPxlBoldKey, KPL::shared_ptr<IPxlFont>> m_emboldenedFonts;
    KPL::shared_ptr<IRopFlattenerTransform> m_ropFlattener;
    IPxlMediaSizeResolver* m_mediaSizeResolver = nullptr;
    IPxlAttributeAcceptor* m_attributeAcceptor = nullptr;
    // The copy of the page being met the first time in a job that cannot seek.
    KPL::shared_ptr<KPL::IRAInputStream> m_pageCopyReader;
    KPL::shared_ptr<KPL::IRAOutputStream> m_pageCopyWriter;
    // A job that cannot seek keeps the error of a page whose first meeting
    // failed when its bytes could not be taken back: its reader stands inside that page.
    std::exception_ptr m_lostReader;
};

}  // namespace TulnOrvo
