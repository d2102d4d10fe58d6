// The PCL5 DOM device: the page set-up the emulation asks for through
// set-up strings ("<</PCL5PageSize 2/PCLOrientation 0>>setpagedevice"), the
// page-size table, the current DOM page with its marks, the fills and
// images drawn on it in page units (1/7200 inch), and the completed pages.
//
// Errors: 124 with the message as first parameter (position 0).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "dombrush.h"
#include "domjobtk.h"
#include "domcolor.h"
#include "domfont.h"
#include "domglyphs.h"
#include "domimage.h"
#include "dompage.h"
#include "kplcache.h"
#include "kplrcobject.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "orvofonts.h"
#include "orvoglyphs.h"
#include "pvalue.h"

namespace TulnOrvo {

class COrvoPainter;
class IPcl5Path;
class IPJLParser;
class IProgressMonitor;
class IProgressTick;
struct CPCL5Image;
struct CPCL5ImageStrip;
struct Pcl5PageTicketState;
struct Pcl5PaintRecord;

struct Pcl5PageSizeRow {
    int32_t code;
    double width, height;  // points
    int32_t offset;        // logical page offset, micro-inches
    int32_t margin = 166667;  // printable margin on each side, micro-inches
};
// The 15 rows, in table order.
const Pcl5PageSizeRow* pcl5PageSizes(size_t& count);

// The embedding input's answer for a page-size code the table lacks: the
// code as an integer value, the current width and height in DOM units to
// replace; false leaves them.
class IPcl5PageSizeResolver : public virtual KPL::IRCObject {
public:
    virtual bool resolvePageSize(const KPL::PValue& code, double& width, double& height) = 0;
};

class COrvoDevice {
public:
    // The monitor, when given, hears of every page end (its progress tick's
    // page step); its abort object may stop the gray conversion of a
    // monochrome page.
    explicit COrvoDevice(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<IProgressMonitor>& monitor = nullptr);
    ~COrvoDevice();

    static void tokenizePageDevice(std::string_view text, std::vector<std::string>& tokens);
    static int32_t parsePageDeviceInteger(const std::string& token);
    static bool parsePageDeviceBoolean(const std::string& token);
    void setPageDevice(std::string_view text);
    void setPageSize(int32_t code);
    void setPageLength(int32_t lines);
    int32_t selectPageSizeByLength() const;
    void updatePageGeometry();
    // Asked by updatePageGeometry for codes the table lacks; may be null.
    void setPageSizeResolver(const KPL::shared_ptr<IPcl5PageSizeResolver>& resolver) { m_pageSizeResolver = resolver; }
    // Drops the current page for an empty one of this size in points.
    void beginPage(double widthPoints, double heightPoints);

    // The finished current page joins the completed pages; a new empty page
    // of the same set-up follows.
    void finishPage();
    bool hasCompletedPages() const { return !m_completed.empty(); }
    // The oldest completed page; rotate, when given, takes its "Rotate"
    // property: 90 for a page set up in landscape, else 0.
    KPL::shared_ptr<KPL::IDOMFixedPage> takeCompletedPage(int32_t* rotate = nullptr);
    // The same, with the page's print ticket (orvoticket.h), made when it ended.
    KPL::shared_ptr<KPL::IDOMFixedPage> takeCompletedPage(int32_t* rotate, KPL::shared_ptr<KPL::IDOMJobTk>& ticket);

    // The job's PJL settings of the page tickets (binding, copies, duplex,
    // media source and type, output bin, manual feed).
    void applyPjlAttributes(const IPJLParser& pjl);
    // 0 is error 124 "Invalid number of copies".
    void setCopies(int32_t copies);
    void setDuplex(bool duplex) { m_duplex = duplex; }
    void setTumble(bool tumble) { m_tumble = tumble; }
    void setOutputBin(int32_t bin) { m_outputBin = bin; }
    int32_t copies() const { return m_copies; }
    int32_t outputBin() const { return m_outputBin; }
    // The state the next page's ticket is made of.
    Pcl5PageTicketState ticketState() const;
    // The media-type code of a name, without regard to case (13 for none).
    static int32_t mediaTypeCode(const std::string& name);
    bool pageMarked() const { return m_marked; }

    // Page-unit rectangle of the portrait sheet; gray 0 black, 1 white.
    void fillRectangle(double x0, double y0, double x1, double y1, double gray);
    // An image placed on the page-unit parallelogram: origin, then the
    // images' x and y axes as page-unit vectors.
    void drawImage(const KPL::shared_ptr<KPL::IDOMImage>& image, double ox, double oy, double xx, double xy, double yx,
                   double yy);
    KPL::IKPLClassFactory* factory() const { return m_factory; }
    // The image store: the bytes LZ4-compressed into the session's temporary
    // store, in objects of about 5 MiB, and a stream that reads them back
    // (in memory without a session's store). Error 124 past 2^31 - 1 bytes.
    KPL::shared_ptr<KPL::IInputStream> storeImageData(const uint8_t* bytes, size_t length);
    // Compressed bytes the store holds.
    uint64_t storedImageBytes() const { return m_storedImageBytes; }
    // The longest run of bytes handed to the store at once.
    size_t largestStoredBlock() const { return m_largestStoredBlock; }
    // Raster images (orvoimage.cpp). True when the image cannot continue the
    // pending one: no pending image, other parameters or paint, or a start
    // other than where the received rows end.
    bool needsNewImage(const CPCL5Image& image) const;
    // Ends the pending image and makes this one pending, unless it continues it.
    void beginImage(const CPCL5Image& image);
    // Error 124 without a pending image.
    void addImageStrip(const CPCL5ImageStrip& strip);
    // Places the pending image on the page (every other mark, a graphics-state
    // change and the page end do so first); nothing without one.
    void endImage();
    const CPCL5Image* pendingImage() const { return m_pendingImage.get(); }
    // 0 drops the override colour; 1 and 2 take the graphics state's colour
    // as the one mask images paint in (each mask takes it when it becomes
    // pending); any other code is only stored.
    void setFillMode(uint8_t mode);
    uint8_t getFillMode() const { return m_fillMode; }
    const KPL::shared_ptr<KPL::IDOMColor>& overrideColor() const { return m_overrideColor; }
    // Images of at most this many pixels are decoded into trivial images:
    // ORVO_PCL5_MAX_TRIVIAL_IMAGE_PIXELS, 4096 when unset.
    uint32_t maxTrivialImagePixels() const { return m_maxTrivialPixels; }
    // Paths, clips, raster operations and the graphics state (orvopaint.h).
    COrvoPainter& painter();
    // Ends the pending glyph run before marks drawn through the painter.
    void flushPendingText() { flushGlyphs(); }
    // The logical page in page units (1/96 inch), which text is clipped to; none while empty.
    void setTextClip(const KPL::RectTmpl<double>& page) { m_textClip = page; }
    const KPL::shared_ptr<KPL::IDOMFixedPage>& currentPage() const { return m_page; }
    void markPage() { m_marked = true; }
    // A page whose flag is clear when it ends is converted to DeviceGray; every page starts in colour.
    void setColorPage(bool color) { m_colorPage = color; }
    bool isColorPage() const { return m_colorPage; }
    const KPL::shared_ptr<KPL::IDOMBrush>& blackBrush() const { return m_black; }
    const KPL::shared_ptr<KPL::IDOMBrush>& whiteBrush() const { return m_white; }
    // One character of a font: its glyph drawn in black with the em of size
    // page units, the glyph's origin at (x, y) and its axes turned by the
    // rotation part of axes (orvodevicetext.cpp).
    // A sideways glyph is turned a quarter left about its origin and raised
    // by the offset (hundredths of the em); it joins only sideways runs. A
    // run keeps one brush, source mode and the painter's raster operation
    // and transparency modes; a character joins none in the opaque source
    // mode or under an operation that reads the destination. A soft font whose DOM font is filled when
    // finalised (the Type 3 fonts of bitmap and Intellifont fonts) comes as
    // the owner: it is finalised before the run goes on the page, so that
    // its glyphs are known.
    void showCharacter(const KPL::shared_ptr<KPL::IDOMFont>& font, uint16_t glyph, char32_t unicode, double size,
                       double x, double y, const KPL::CTransformMatrix<double>& axes, bool sideways = false,
                       double offset = 0, const KPL::shared_ptr<KPL::IDOMBrush>& brush = nullptr,
                       bool opaque = false, const KPL::shared_ptr<IPcl5UnderlyingFont>& owner = nullptr);
    // Characters of the graphics state's current font at its current point
    // (orvodevicetext.cpp), each giving its advance: the font's advance width
    // through the first row of the font matrix (0 for a code the font lacks).
    // showCharacter draws it in the fill brush (flag set: no white cell behind
    // it, as labels ask), appendCharacterPath adds its outline to the current
    // path (a Type 3 font adds none), getCharacterAdvance only measures, and
    // getCharacterBounds gives its box under the font matrix at the current
    // point (an empty box there for a glyph without one). Error 2 without a
    // page or font.
    void showCharacter(uint16_t code, double& dx, double& dy, bool flag);
    void appendCharacterPath(uint16_t code, double& dx, double& dy);
    void getCharacterAdvance(uint16_t code, double& dx, double& dy);
    void getCharacterBounds(KPL::RectTmpl<double>& bounds, uint16_t code);
    // A glyphs node laid on the page (as makeGlyphsNode makes them): its
    // outline added to the current path, whose current point stays. Error 124
    // "Unsupported path segment type in glyph to path conversion" for an arc.
    void addGlyphOutlineToPath(const KPL::shared_ptr<KPL::IDOMGlyphs>& node);
    // The glyphs node one character of showCharacter would start a run with,
    // made on its own (no paint when brush is null); the pending run stays as it is.
    KPL::shared_ptr<KPL::IDOMGlyphs> makeGlyphsNode(const KPL::shared_ptr<KPL::IDOMFont>& font, uint16_t glyph,
                                                    char32_t unicode, double size, double x, double y,
                                                    const KPL::CTransformMatrix<double>& axes, bool sideways = false,
                                                    double offset = 0,
                                                    const KPL::shared_ptr<KPL::IDOMBrush>& brush = nullptr);

    // A text mark about to take the place of its placeholder in target (the
    // page or a clip group): under the painter's clips and, where its ink
    // passes it, clipped to the logical page. Returns the node to put in the
    // placeholder's place, or null when the mark joined the text clip group
    // just before the placeholder.
    KPL::shared_ptr<KPL::IDOMNode> clipText(const KPL::shared_ptr<KPL::IDOMNode>& node,
                                            const KPL::shared_ptr<KPL::IDOMNode>& target,
                                            const KPL::shared_ptr<KPL::IDOMNode>& placeholder);
    // A pattern brush laid in page units, re-expressed in the space the placement maps to the page.
    KPL::shared_ptr<KPL::IDOMBrush> brushInSpace(const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                                 const KPL::CTransformMatrix<double>& placement);

    // The set-up the core reads back.
    int32_t pageSize() const { return m_pageSize; }
    int32_t orientation() const { return m_orientation; }
    double widthPoints() const { return m_width; }
    double heightPoints() const { return m_height; }
    // Logical page offsets (points), as the table row gave them.
    double offsetA() const { return m_offsets[0]; }
    double offsetB() const { return m_offsets[1]; }
    // The four printable margins and logical page offsets (points); 0 past the fourth.
    double printableMargin(int32_t side) const { return side >= 0 && side < 4 ? m_margins[side] : 0; }
    double logicalOffset(int32_t side) const { return side >= 0 && side < 4 ? m_offsets[side] : 0; }
    bool duplex() const { return m_duplex; }
    bool tumble() const { return m_tumble; }
    int32_t paperSource() const { return m_paperSource; }
    int32_t mediaType() const { return m_mediaType; }
    const std::string& mediaName() const { return m_mediaName; }
    int32_t customWidth() const { return m_customWidth; }
    int32_t customHeight() const { return m_customHeight; }
    int32_t pageLength() const { return m_pageLength; }
    double vmi() const { return m_vmi; }
    // 1/48 inch; a negative one is error 124 "Negative vertical motion index encountered".
    void setVMI(double vmi);
    // Four points; landscape orientations (1 and 3) give each pair swapped.
    void getLogicalPageOffsets(double offsets[4]) const;
    // Four points, as the page size gave them.
    void getPrintableMargins(double margins[4]) const;
    // Stored only: the next page set-up or page takes them.
    void setOrientation(int32_t orientation) { m_orientation = orientation; }
    void setPaperSource(int32_t source) { m_paperSource = source; }
    void setMediaType(int32_t code) { m_mediaType = code; }
    // The code from the media-type table, the name kept as given.
    void setMediaTypeName(const std::string& name);

    // A pattern cell's DOM image, put in the record: kind 4 only (else error
    // 99 "Invalid pattern type"); length bytes hold rowLength x height. With
    // a colour count N every byte is an index reduced to the palette: v mod
    // N, or with wrap 0 kept and the others wrapped into 1 .. N - 1. Cells of
    // equal size, resolutions, space, depth, bytes and count share one image
    // through a cache of 100 (the wrap flag is not part of the key).
    KPL::shared_ptr<KPL::IDOMImage> makePatternImage(Pcl5PaintRecord& record, const uint8_t* bytes, size_t length,
                                                     uint8_t bitsPerComponent, uint32_t rowLength,
                                                     const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                                     uint32_t colours, bool wrap);
    size_t cachedPatternImages() const { return m_patternImages.getCount(); }

private:
    KPL::shared_ptr<KPL::IDOMBrush> grayBrush(double gray);
    KPL::shared_ptr<KPL::IDOMPathGeometry> unitSquare() const;
    void placeImage(const KPL::shared_ptr<KPL::IDOMImage>& image, const KPL::CTransformMatrix<double>& placement,
                    const KPL::shared_ptr<KPL::IDOMBrush>& paint);
    // A 1-bit mask whose ones take the paint.
    void placeStencil(const KPL::shared_ptr<KPL::IDOMImage>& mask, const KPL::CTransformMatrix<double>& placement,
                      const KPL::shared_ptr<KPL::IDOMBrush>& paint);

    KPL::IKPLClassFactory* m_factory;
    KPL::shared_ptr<IProgressTick> m_pageTick;
    KPL::shared_ptr<IProgressMonitor> m_converterMonitor;
    KPL::shared_ptr<KPL::IDOMFixedPage> m_page;
    bool m_marked = false;
    std::deque<std::pair<KPL::shared_ptr<KPL::IDOMFixedPage>, int32_t>> m_completed;
    int32_t m_pageSize = 26;
    int32_t m_orientation = 0;
    int32_t m_paperSource = 7;  // automatic selection
    int32_t m_mediaType = 0;
    std::string m_mediaName = "plain";
    bool m_duplex = false, m_tumble = false;
    int32_t m_pageLength = -1;
    double m_vmi = 8;
    int32_t m_customWidth = 3500, m_customHeight = 7000;  // decipoints
    double m_width = 595.2755905511812, m_height = 841.8897637795276;
    double m_offsets[4] = {17.040024, 17.040024, 0, 0};
    double m_margins[4] = {12.000024, 12.000024, 12.000024, 12.000024};
    KPL::shared_ptr<IPcl5PageSizeResolver> m_pageSizeResolver;
    KPL::shared_ptr<KPL::IDOMBrush> m_black, m_white;
    std::unique_ptr<COrvoPainter> m_painter;
    KPL::shared_ptr<KPL::IKPLTempStoreObject> m_imageObject;
    KPL::shared_ptr<KPL::IRAOutputStream> m_imageWriter;
    uint64_t m_storedImageBytes = 0;
    size_t m_largestStoredBlock = 0;
    std::unique_ptr<CPCL5Image> m_pendingImage;
    uint8_t m_fillMode = 0;
    KPL::shared_ptr<KPL::IDOMColor> m_overrideColor;
    uint32_t m_maxTrivialPixels = 4096;
    int32_t m_copies = 1, m_outputBin = 1;
    bool m_colorPage = true;
    std::deque<KPL::shared_ptr<KPL::IDOMJobTk>> m_completedTickets;
    // Pattern cells by content.
    KPL::CKPLCache<KPL::shared_ptr<KPL::IDOMImage>> m_patternImages{100};
    void flushGlyphs();
    void drawCharacter(uint16_t code, double& dx, double& dy, bool outline, bool flag);
    KPL::RectTmpl<double> m_textClip{0, 0, -1, -1};
    // Characters along one baseline become one glyph run (orvoglyphs.h). The
    // painter's clips a run was started under, and the transform of the clip
    // group it goes in from page units.
    KPL::shared_ptr<IGlyphsAccumulator> m_glyphs;
    std::vector<KPL::shared_ptr<IPcl5Path>> m_textClips;
    KPL::CTransformMatrix<double> m_textFromPage;
};

}  // namespace TulnOrvo
