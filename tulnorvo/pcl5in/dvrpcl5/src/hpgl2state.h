// HP-GL/2 inside PCL5 jobs: the plotter state, the scanner over the job's
// bytes, the mnemonic table and the vector core drawing through the PCL5 DOM
// device's painter.
//
// Plotter units are 1/1016 inch with y upwards; the host hands over the
// matrix from plotter units to page units (1/7200 inch of the sheet) made
// from the picture frame and the rotation.
//
// Errors: 124 "PCL5 Processing Error: %1 at stream position %2" with the
// places tulnorvo\pcl5in\dvrpcl5\src\hpgl2<file>.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kplgeometry.h"
#include "orvodevice.h"
#include "orvofonts.h"
#include "orvopaint.h"
#include "pcl5color.h"
#include "pcl5pattern.h"
#include "pcl5scan.h"

namespace TulnOrvo {

struct Pcl5TextState;

struct Hpgl2Config {
    bool scaled = false;
    int32_t scaleType = 0;  // 0 anisotropic, 1 isotropic, 2 point factor
    int32_t rotation = 0;
    double window[4] = {0, 0, 0, 0};
    int32_t windowKind = 0;  // 0 none, 1 user units, 2 plotter units
    KPL::PointTmpl<double> p1, p2;
    double scale[4] = {0, 0, 0, 0};  // xmin, ymin, xmax, ymax, or Xo, Yo, Xfactor, Yfactor
    double left = 0, bottom = 0;  // percent; SC gives 50 each when it gives none
};

struct Hpgl2LineFill {
    int32_t lineType = 999;
    double patternLength = 4;
    int32_t patternMode = 0;  // 0 percent of the P1-P2 distance, 1 millimetres
    double dashOffset = 0;
    uint8_t lineEnd = 1, lineJoin = 1;
    double miterLimit = 5;
    int32_t widthUnits = 0;  // 0 millimetres, 1 percent of the P1-P2 distance
    int32_t pen = 1;
    // UL's patterns for types n and -n: fractions of the pattern length.
    struct UserLineType {
        int32_t count = 0;
        double segments[20] = {};
    } user[8];
    // 1 or 2 solid, 3 hatch, 4 cross-hatch, 10 shading, 11 raster fill,
    // 21 PCL cross-hatch, 22 PCL user pattern.
    int32_t fillType = 1;
    struct Hatch {
        double spacing = 0, angle = 0;  // angle in radians
        uint8_t kind = 0;               // 0 default, 1 user units, 2 plotter units
    } hatch[2];
    // The patterns of fill types 10 to 22 and of screened vectors (SV).
    struct Screen {
        int32_t type = 0;  // 0 none, 1, 2, 21, 22 as the fill types 10, 11, 21, 22
        double level = 50;
        int32_t rasterFill = 1, rasterOption = 0;
        int32_t crossHatch = 1, userPattern = 0;
    };
    Screen fill;
    Screen screen{0, 50, 1, 0, 6, 0};
    int32_t transparency = 1;
    // SM's character, 0 off.
    int32_t symbol = 0;
};

// CR's references: black red, green, blue, then white red, green, blue.
struct Hpgl2ColorRange {
    double black[3] = {0, 0, 0};
    double white[3] = {255, 255, 255};
};

// The label group: the standard and alternate fonts (the stick or arc font,
// or a PCL font of the emulation's registry), the character attributes and
// the label matrices (linear parts, plotter units per label unit; labels are
// drawn about the pen, so no translations).
struct Hpgl2Label {
    struct Font {
        int32_t symbolSet = 277, spacing = 0, style = 0, strokeWeight = 0, typeface = 48;
        double pitch = 9.06, height = 11.5;
        uint32_t excludeBitmap = 0;
        // 0 not chosen yet, 1 the stick or arc font, 2 the PCL font of selected.
        int32_t chosen = 0;
        // Set when the font store changed: the next font command drops the choice, even with the same values.
        bool unconfirmed = false;
        Pcl5SelectedFont selected;
    } font[2];
    int32_t active = 0;  // 0 standard, 1 alternate
    uint8_t origin = 1, textPath = 0, lineFeed = 0, transparent = 0;
    uint8_t directionMode = 0, sizeMode = 0;
    uint8_t bitmapMode = 0, fillMode = 0;
    int32_t edgePen = 0, edgePenGiven = 1;
    double extraChar = 0, extraLine = 0;
    double run = 1, rise = 0;
    double width = 0, height = 0;
    double sizeFactor = 1, slant = 0;
    bool suppressed = false;
    KPL::CTransformMatrix<double> glyph, advance, direction;
    KPL::PointTmpl<double> start;
    // LM: 0 and 2 one byte a code, 1 and 3 two; the row as stored (shifted left by 8).
    uint16_t labelMode = 0, labelRow = 0;
};

// Scale and offset only (kind 1), axes exchanged (kind 2), general (0).
struct Hpgl2Matrix {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    int32_t kind = 1;
};

// The drawing program of a stick (fixed) or arc character in its table:
// false for a code past 255 or a broken index.
bool stickarcCharacter(bool fixed, int32_t code, const uint8_t*& data, size_t& length);

// Symbol mode held off while it lives: chord vertices and edges make no symbols.
struct Hpgl2SymbolOff {
    explicit Hpgl2SymbolOff(int32_t& symbol) : ref(symbol), saved(symbol) { symbol = 0; }
    ~Hpgl2SymbolOff() { ref = saved; }
    Hpgl2SymbolOff(const Hpgl2SymbolOff&) = delete;
    Hpgl2SymbolOff& operator=(const Hpgl2SymbolOff&) = delete;
    int32_t& ref;
    int32_t saved;
};

// The line type LT99 goes back to.
struct Hpgl2SavedLineType {
    bool saved = false;
    int32_t type = 999;
    double length = 4;
    int32_t mode = 0;
    double offset = 0;
};

// The HP-GL/2 groups of a PCL5 print environment: a macro call or the
// overlay saves and restores them with the rest of the environment. The pen
// position, lost mode and the polygon buffer stay with the plot.
struct Hpgl2Environment {
    Hpgl2Config config;
    Hpgl2Label label;
    Hpgl2LineFill lineFill;
    Hpgl2SavedLineType savedLineType;
    KPL::PointTmpl<double> anchor, anchorGiven;
    uint8_t relative = 0, penDown = 0;
    Hpgl2ColorRange colorRange;
    int32_t pixelPlacement = 0;
    Hpgl2Matrix userToPlotter, plotterToUser;
};

// What ended a run of HP-GL/2 for the PCL5 core to carry out.
enum class Hpgl2Exit { None, EnterPcl, Reset, UniversalExit };

class CHpgl2 {
public:
    using Point = KPL::PointTmpl<double>;
    using Matrix = KPL::CTransformMatrix<double>;
    using Handler = int32_t (CHpgl2::*)();

    struct Op {
        Handler handler = nullptr;
        uint8_t flags = 0;
    };

    explicit CHpgl2(COrvoDevice& device);

    // The picture frame in PCL coordinates (1/7200 inch, y downwards) with
    // the matrix from them to page units: its size gives the default P1 and
    // P2, the plot size (0 unset) the plot-size factors, its lower-left
    // corner the plotter origin.
    void setFrame(double anchorX, double anchorY, double width, double height, double plotWidth, double plotHeight,
                  const Matrix& pclToPage);
    // Plotter units to PCL coordinates with the rotation of RO, and to page units.
    const Matrix& working() const { return m_working; }
    const Matrix& plotterToPage() const { return m_plotterToPage; }

    // The emulation's fonts for labels in PCL fonts, its PCL unit (1/7200
    // inch; PCL-font advances are rounded to it), its two-byte switch and
    // its text fonts (a label's PCL font installed uninstalls them).
    void setFonts(const KPL::shared_ptr<CPcl5FontRegistry>& registry, int32_t pclUnit, bool twoByte,
                  Pcl5TextState* text = nullptr);
    // Both label fonts marked as not installed (their choices stay), or,
    // with keepStick, those that are not the stick or arc font.
    void clearInstalledLabelFonts(bool keepStick);
    // The label fonts chosen with the registry's font of that serial (-2:
    // any PCL font) dropped, to be chosen again at their next use; also on
    // the label group of a saved print environment.
    static void dropLabelFonts(Hpgl2Label& label, int32_t serial);
    void dropLabelFonts(int32_t serial) { dropLabelFonts(m_label, serial); }
    // Label fonts without a choice chosen again (the graphics state is left
    // alone): false when one cannot be.
    bool reselectLabelFonts();
    // Both label fonts unconfirmed (their choices stay valid).
    static void unconfirmLabelFonts(Hpgl2Label& label);
    void unconfirmLabelFonts() { unconfirmLabelFonts(m_label); }

    // Runs over the bytes until an escape ends HP-GL/2 or the data ends:
    // 1 normally, 0 when a handler failed.
    int32_t processStream(IPcl5ByteSource& in);
    Hpgl2Exit pendingExit() const { return m_exit; }
    double pendingArgument() const { return m_exitArgument; }
    void clearPendingExit() { m_exit = Hpgl2Exit::None, m_exitArgument = -1; }
    bool macroDefining = false;

    // The groups a print environment keeps, and their return when it is restored.
    Hpgl2Environment environment() const;
    void setEnvironment(const Hpgl2Environment& e);
    // The partial copy: the configuration, line and fill groups and the
    // user-unit matrices of another environment, the rest kept.
    static void copyPartially(Hpgl2Environment& target, const Hpgl2Environment& source);

    // IN (full) and DF; the defaults a new picture frame brings.
    void reset(bool full);
    void pictureFrameChanged();
    void defaultP1P2();
    // Pushes the pen and line attributes to the painter (after a reset and on entry).
    void applyState();
    // Clips the plot to the picture frame and the soft-clip window (on entry).
    void clipToFrame();
    // Ends the run's drawing: pending strokes are stroked.
    void finishDrawing();

    // The pen position (plotter units), kept in step with the path's current point.
    Point penPosition() const;
    void setPenPosition(const Point& p);

    const Hpgl2Config& config() const { return m_config; }
    const Hpgl2LineFill& lineFill() const { return m_lineFill; }
    const Hpgl2Matrix& userToPlotterMatrix() const { return m_userToPlotter; }
    // The selected pen (solid, or through the screened vectors) as the
    // painter's paint; the fill type's paint.
    void applyStrokePaint(bool solid = false);
    void applyFillPaint();
    // Pens are the entries of the PCL5 emulation's active palette.
    double penWidth(int32_t pen) const;
    int32_t penCount() const { return int32_t(m_color->active().entryCount()); }
    // The emulation's palettes and user patterns; a plot on its own draws
    // with a palette of its own, made as IN makes it in colour mode.
    void attachPcl5(CPcl5ColorState* color, const CPcl5PatternCache* userPatterns,
                    const Pcl5BuiltinPatterns* builtins = nullptr);
    const CPcl5ColorState& colorState() const { return *m_color; }
    const Hpgl2ColorRange& colorRange() const { return m_colorRange; }
    const CPcl5PatternCache& rasterFills() const { return m_rasterFills; }
    // The emulation's colour mode: RF's patterns are pen numbers in it, bits outside it.
    void setColourMode(bool on) { m_colourMode = on; }
    // The anchor corner in plotter units again from the form AC gave (on entry).
    void recomputeAnchor();
    // LT's services, also for labels: the line type stored and applied (type
    // 999 solid, or -8 to 8), solid with the type before it kept, and that
    // type back (as its absolute value when asked).
    void setLineType(int32_t type, double length, int32_t mode, double offset);
    void saveAndSetSolid();
    void restoreLineType(bool absolute);
    size_t pendingSymbols() const { return m_symbolPoints.size(); }
    uint8_t plotMode() const { return m_relative; }
    uint8_t penState() const { return m_penDown; }
    int32_t pixelPlacement() const { return m_pixelPlacement; }
    bool pdDotPending() const { return m_pdDot; }
    bool polygonMode() const { return m_polygonMode; }
    Point anchorCorner() const { return m_anchor; }
    uint8_t labelTerminator() const { return m_labelTerminator; }
    uint8_t terminatorMode() const { return m_terminatorMode; }
    const Hpgl2Label& label() const { return m_label; }
    Point carriageReturnPoint() const { return m_carriageReturn; }

    // The scanner (hpgl2scan.cpp), public for its tests.
    void attach(IPcl5ByteSource* in);
    int32_t lookAhead() const { return m_la; }
    int32_t scanNumber(double& out);
    int32_t scanInt16(int32_t& out);
    int32_t scanReal16(double& out);
    int32_t scanInt(int32_t& out);
    int32_t scanPair(double& x, double& y);
    int32_t scanSeparator();
    int32_t scanTerminator(uint8_t& out);
    int32_t skipComma();
    int32_t skipParameters();
    int32_t scanComment();
    // Measures (advance in plotter units through the glyph matrix), draws
    // at the current point or outlines into the current path one character
    // of the stick (fixed) or arc font of the size in plotter units
    // (stickarc.cpp): 1, or 0 for a broken program.
    static constexpr int32_t kDoShow = 0, kDoStringWidth = 1, kDoCharPath = 2;
    int32_t stickarcPlotChar(int32_t code, const Matrix& glyph, bool fixed, int32_t mode, double size,
                             Point& advance);
    // The table (hpgl2dispatch.cpp): the record of a mnemonic or null.
    const Op* findOp(uint8_t first, uint8_t second) const;
    static uint32_t lookupMnemonic(uint8_t first, uint8_t second);

private:
    friend struct Hpgl2Registration;
    [[noreturn]] void fail(const char* place, const char* message, int line) const;
    void advance();
    bool nextByte(int32_t& c);
    void registerMnemonics();
    int32_t scanMnemonic(const Op*& op);
    int32_t executeOp(const Op& op);

    // Configuration (hpgl2config.cpp).
    void frameSizePlotter(double& w, double& h) const;
    void plotSizeFactors(double& fx, double& fy) const;
    void computeScaling();
    void setScaling(bool on);
    double p1p2Distance() const;
    void applyWindow();
    int32_t opIN();
    int32_t opDF();
    int32_t opIP();
    int32_t opIR();
    int32_t opIW();
    int32_t opRO();
    int32_t opSC();
    int32_t opCO();

    // Pens and lines (hpgl2linefill.cpp).
    int32_t wrapPen(int32_t pen) const;
    double penWidthPlotter() const;
    void applyPenWidth();
    // PW's form: a bad width of the selected pen waits until the pen draws.
    void applyPenWidthWhenDrawn();
    void applyTransparency();
    void setPenColor();
    void setColorOfPen(int32_t pen);
    // The paint of a pattern (none: the solid colour) placed at the anchor
    // corner; own colours for a coloured cell, else the current colour.
    void setPatternPaint(const Pcl5PatternEntry* pattern, bool ownColors);
    void paintScreen(const Hpgl2LineFill::Screen& screen);
    void applyLineAttributes();
    int32_t opTR();
    int32_t opSV();
    int32_t opRF();
    int32_t opSM();
    // A symbol-mode character centred on the current point in the stick or arc font.
    void drawSymbol(int32_t code);
    void drawSymbols();
    int32_t screenCommand(Hpgl2LineFill::Screen& screen, int32_t type);
    // Pens and palettes (hpgl2misc.cpp).
    int32_t opNP();
    int32_t opPC();
    int32_t opCR();
    void mapColor(const double in[3], double out[3]) const;
    int32_t opSP();
    int32_t opPW();
    int32_t opWU();
    int32_t opLA();
    int32_t opLT();
    int32_t opFT();
    int32_t opUL();
    int32_t opAC();
    void freezeHatchSpacing();
    void hatchFill(const KPL::shared_ptr<IPcl5Path>& path, int32_t method);
    // A patterned line type's pattern length in plotter units.
    double patternLengthPlotter() const;
    // 1 drawn, 2 spacing below the pen width, 3 too many lines.
    int32_t hatchBox(const Point& lo, const Point& hi);

    // Vectors (hpgl2vector.cpp).
    Matrix pathMatrix() const;
    IPcl5Path& path();
    // The painter's colour as one gray component: 0 black, 1 white.
    void setGray(double gray);
    void userToPlotter(Point& p, bool relative) const;
    void plotterToUser(Point& p, bool relative) const;
    void lineTo(const Point& p);
    void moveTo(const Point& p);
    void curveTo(const Point& c1, const Point& c2, const Point& end);
    Point currentPoint() const;
    void strokePath();
    // Dot mode (line type 0): round dots of the pen's width at both ends of every drawn vector.
    void strokeEndDots(const IPcl5Path& p);
    bool finishCommand();
    void endCommand();
    void drawPdDot();
    int32_t plotPoints();
    int32_t opPA();
    int32_t opPR();
    int32_t opPU();
    int32_t opPD();
    int32_t opMC();
    int32_t opPP();
    Point currentPathPoint() const;
    // Polygon mode (hpgl2polygon.cpp, polygon_buffer_impl.cpp).
    void bufferReset();
    void bufferLineTo(const Point& p, bool absolute, bool penDown);
    void bufferMoveTo(const Point& p, bool absolute);
    void bufferCurveTo(const Point& c1, const Point& c2, const Point& end, bool absolute, bool penDown);
    void bufferClose();
    Point bufferCurrentPoint() const;
    void polygonBegin(const Point& first);
    void polygonEnd();
    void edgeBuffer();
    // The plain white area under an opaque screen or fill pattern (TR 0, ROP 252 or 240).
    bool underlayWanted(int32_t type) const;
    void whiteUnderlay(const std::function<void()>& draw, bool fill);
    void fillBuffer(int32_t method);
    int32_t rectangle(bool relative, bool fill, bool edgeRequiresNumber);
    int32_t wedge(bool fill);
    int32_t opPM();
    int32_t opEP();
    int32_t opFP();
    int32_t opEA();
    int32_t opER();
    int32_t opRA();
    int32_t opRR();
    int32_t opEW();
    int32_t opWG();
    int32_t opRQ();
    // Labels (hpgl2fonts.cpp).
    int32_t opDT();
    int32_t opLB();
    int32_t opCP();
    int32_t opSD();
    int32_t opAD();
    int32_t opSS();
    int32_t opSA();
    int32_t opTD();
    int32_t opLO();
    int32_t opDV();
    int32_t opDI();
    int32_t opDR();
    int32_t opSI();
    int32_t opSR();
    int32_t opSL();
    int32_t opES();
    int32_t opSB();
    int32_t opCF();
    int32_t opFI();
    int32_t opFN();
    int32_t opLM();
    int32_t fontCommand(int32_t which);
    int32_t fontPairs(Hpgl2Label::Font& f);
    int32_t fontById(int32_t which);
    int32_t directionCommand(uint8_t mode);
    void labelDefaults();
    // Makes the active font valid and installed: false when no font can be had.
    bool selectLabelFont();
    // A choice for a font without one: the stick or arc font, or a PCL font.
    bool chooseLabel(Hpgl2Label::Font& f);
    // The active label font recorded as the installed one.
    void recordInstalledLabelFont();
    // The registry's best PCL font for the font's characteristics.
    bool chooseLabelFont(const Hpgl2Label::Font& f, Pcl5SelectedFont& chosen);
    // The fixed-spacing stick font, any PCL font, a PCL bitmap font.
    bool labelFixed() const;
    bool labelPcl() const { return m_label.font[m_label.active].chosen == 2; }
    bool labelBitmap() const;
    bool fixedGlyphs() const { return m_label.bitmapMode == 1 || labelBitmap(); }
    KPL::shared_ptr<CPcl5Font> labelPclFont();
    double labelSizePoints() const;
    void labelMatrices();
    // A character's cell from its origin (plotter units, y upwards, before
    // the label matrices): left, bottom, right, top.
    struct Cell {
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    };
    Cell cell(int32_t code) const;
    // A PCL font's character: its glyph drawn at the current point, or its
    // outline added to the current path through the glyph matrix (the
    // device's for scalable fonts, the contours for Intellifont ones).
    bool pclOutline(int32_t code, std::vector<std::vector<Point>>& contours);
    void pclShow(int32_t code, bool outline = false);
    void pclCharPath(const std::vector<std::vector<Point>>& contours);
    void pclCharacter(int32_t code);
    // Label metrics in plotter units before the label matrices.
    double charAdvance(int32_t code) const;
    double cellWidth(int32_t code) const;
    double cellHeight() const;
    double lineStep() const;
    double charStep() const;
    double spaceWidth() const;
    void labelMove(const Point& v, const Matrix& m);
    void lineFeed(double lines);
    void tabOrBackspace(bool tab);
    size_t nextLabel(std::vector<int32_t>& codes, bool& continues, int32_t& pending);
    // A symbol is one character on the pen, without label origin and character moves.
    void printChunk(const std::vector<int32_t>& codes, bool symbol = false);
    // Polyline encoded.
    bool peDigit(int32_t c, bool sevenBit, int32_t& value, bool& last) const;
    bool peNumber(bool sevenBit, int32_t& out);
    int32_t opPE();
    // Arcs, circles and curves.
    void arc(Point centre, double chord, double sweep, bool close, bool stroke, int32_t policy);
    int32_t opAA();
    int32_t opAR();
    int32_t arcCommand(bool relative);
    int32_t opCI();
    void straightTo(const Point& end);
    void arcThreePoint(const Point& inter, const Point& end, double chord);
    int32_t threePointCommand(bool relative);
    int32_t opAT();
    int32_t opRT();
    int32_t opBZ();
    int32_t opBR();
    int32_t bezier(bool relative);

    COrvoDevice& m_device;
    IPcl5ByteSource* m_in = nullptr;
    int32_t m_la = -1;
    std::vector<Op> m_table;
    uint16_t m_cachedKey = 0;
    const Op* m_cachedOp = nullptr;
    Hpgl2Exit m_exit = Hpgl2Exit::None;
    double m_exitArgument = -1;

    Hpgl2Config m_config;
    Hpgl2LineFill m_lineFill;
    Hpgl2Matrix m_userToPlotter, m_plotterToUser;
    CPcl5ColorState m_ownColor;
    CPcl5ColorState* m_color = &m_ownColor;
    const CPcl5PatternCache* m_userPatterns = nullptr;
    // The emulation's shading and cross-hatch caches (none: the set of work without one).
    const Pcl5BuiltinPatterns* m_builtins = &pcl5DefaultBuiltinPatterns();
    // RF's patterns by index 1 to 8.
    CPcl5PatternCache m_rasterFills;
    Hpgl2ColorRange m_colorRange;
    // The points a plotting command reached while symbol mode is on.
    std::vector<Point> m_symbolPoints;
    Hpgl2SavedLineType m_savedLineType;
    uint8_t m_relative = 0, m_penDown = 0;
    int32_t m_pixelPlacement = 0;
    double m_hatchAngle = 0;
    // The anchor corner of hatching: in plotter units and as AC gave it.
    Point m_anchor, m_anchorGiven;
    uint8_t m_labelTerminator = 3, m_terminatorMode = 1;
    Hpgl2Label m_label;
    KPL::shared_ptr<CPcl5FontRegistry> m_registry;
    Pcl5TextState* m_text = nullptr;
    int32_t m_pclUnit = 24;
    bool m_twoByte = false;
    bool m_colourMode = true;
    // The cells of the PCL font last measured, by code.
    mutable std::string m_cellFont;
    mutable std::vector<std::pair<int32_t, Cell>> m_cells;
    bool m_frameClipped = false, m_windowClipped = false;
    bool m_polygonMode = false, m_subpathOpen = false;
    uint8_t m_polygonPen = 99;
    KPL::shared_ptr<IPcl5Path> m_buffer;
    bool m_lost = false, m_pdDot = false, m_strokePending = false;
    // The selected pen's stored width is bad and not yet applied.
    bool m_penWidthPending = false;
    Point m_carriageReturn;
    void applyRotation();
    double m_frameWidth = 0, m_frameHeight = 0, m_plotWidth = 0, m_plotHeight = 0;
    Matrix m_base{7200.0 / 1016, 0, 0, -7200.0 / 1016, 0, 0}, m_pclToPage;
    Matrix m_working = m_base, m_plotterToPage = m_base;
};

}  // namespace TulnOrvo
