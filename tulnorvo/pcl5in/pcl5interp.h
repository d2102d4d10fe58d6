// The PCL5 emulation over one job: the byte loop and dispatch of escape
// sequences through the command table, page control (page size,
// orientation, margins, VMI and HMI, units), the cursor and control codes,
// job control (ESC E, copies, duplex, UEL), rectangle fills and raster
// graphics, text in the fonts of the font registry (dvrpcl5/src/pcl5text.cpp),
// drawing on the PCL5 DOM device; HP-GL/2 plots (dvrpcl5/src/hpgl2state.h)
// inside the picture frame.
//
// Errors: 124 "PCL5 Processing Error: %1 at stream position %2".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kplgeometry.h"
#include "kpllock.h"
#include "kplstream.h"
#include "orvodevice.h"
#include "pcl5fontsel.h"
#include "pcl5idcache.h"
#include "pcl5color.h"
#include "pcl5context.h"
#include "pcl5env.h"
#include "pcl5rasterrow.h"
#include "pcl5matrix.h"
#include "pcl5pattern.h"
#include "pcl5scan.h"

namespace TulnOrvo {

// The pages one job may make: every page is held by the input until its
// document ends.
constexpr int32_t kPcl5MaxPages = 100000;

struct Pcl5JobDefaults {
    int32_t pageSize = 26;
    int32_t orientation = 0;
    int32_t copies = 1;
    bool duplex = false;
    bool skipCommandBlocks = false;
    // 1 starts the emulation in its colour parse mode, 0 in the monochrome
    // one, whose commands leave colour alone (the input always asks for 1).
    int32_t colourMode = 1;
    // PCL5 inside a PCL XL job (kinds 1 and 2) needs the PCL XL job's state,
    // which nothing here hands over: only 0, a plain PCL5 part, is taken.
    int32_t passthroughKind = 0;
    // The primary font and line termination a printer reset returns to.
    Pcl5FontConfig font;
    // The permanent fonts and symbol sets one document hands to the next
    // (a CPcl5FontResourceCache), or none.
    KPL::shared_ptr<KPL::IRCObject> fontStore;
    // The permanent macros one job hands to the next (a
    // CPcl5MacroResourceCache), or none.
    KPL::shared_ptr<KPL::IRCObject> macroStore;
    // Asked by the device for page-size codes its table lacks (an
    // IPcl5PageSizeResolver), or none.
    KPL::shared_ptr<KPL::IRCObject> pageSizeResolver;
};

class CHpgl2;

// The picture frame HP-GL/2 draws into, in PCL coordinates (1/7200 inch).
struct Pcl5PictureFrame {
    double anchorX = 0, anchorY = 0, width = 0, height = 0;
    double plotWidth = 0, plotHeight = 0;  // 0 unset
    // The frame's HP-GL/2 defaults (P1 and P2, no window, the pen at the
    // origin) are due at the next plot: a size or anchor command, a page set-up.
    bool changed = true;
};

struct CPCL5Image;
class IAbort;
class IProgressMonitor;
class ITulnOrvo;

class CPcl5Interpreter : private IPcl5ByteSource {
public:
    // The factory is the root object of the parser: error 16 for a factory
    // that is not the SDK's root, or no stream. The constructor runs the
    // emulation's set-up with the parser registered for the thread.
    CPcl5Interpreter(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IInputPushbackStream>& stream,
                     const Pcl5JobDefaults& defaults,
                     const KPL::shared_ptr<IProgressMonitor>& progressMonitor = nullptr);
    ~CPcl5Interpreter();

    // 0 stopped by the UEL, 1 end of data, 2 completed pages wait; the pages
    // completed wait in the device after each result, the last ones with 0 or 1. Error 2
    // without context; takes the parser's lock and registers the parser.
    int32_t parsePages();
    // Completes every soft font with the characters downloaded so far, so
    // that the pages' DOM fonts hold their glyphs. Error 2 without context.
    void finishFonts();
    const KPL::shared_ptr<PCL5Context>& context() const { return m_context; }
    const KPL::shared_ptr<ITulnOrvo>& root() const { return m_root; }
    const KPL::shared_ptr<IProgressMonitor>& progressMonitor() const { return m_progressMonitor; }
    // The progress monitor's abort object; null without monitor.
    const KPL::shared_ptr<IAbort>& abortObject() const { return m_abort; }
    COrvoDevice& device() { return m_device; }
    const PageCtrlInfo& pageInfo() const { return m_page; }
    const JobCtrlInfo& jobInfo() const { return m_job; }
    const CPcl5PrintEnvironments& environments() const { return m_envs; }
    const Pcl5TextState& textState() const { return m_text; }
    // Set when the fonts could not all be chosen again after the store changed.
    bool fontReselectionFailed() const { return m_fontReselectionFailed; }
    Pcl5RasterSettings rasterSettings() const;
    // What an image is made of: its size, samples, colour space and the
    // decode array that maps its samples (two values a component).
    struct RasterDescription {
        int32_t width = 0, height = 0;
        uint8_t bitsPerComponent = 1, components = 1;
        KPL::shared_ptr<KPL::IDOMColorSpace> colorSpace;
        std::vector<float> decode;
    };
    // Of the last raster image made.
    const RasterDescription& rasterDescription() const { return m_raster.description; }
    KPL::PointTmpl<double> cursor() const { return {m_x, m_y}; }
    // PCL space to page space (portrait sheet, page units).
    KPL::CTransformMatrix<double> pclToPage() const { return m_ctm; }
    int32_t copies() const { return m_copies; }
    int32_t pageCount() const { return m_pageCount; }
    uint32_t parseMode() const { return m_parseMode; }
    // Bumped by every change the text layer must notice; 0 once text took it.
    int32_t stateGeneration() const { return m_stateGeneration; }
    // Raster graphics started by ESC * r # A and not ended yet.
    bool rasterInProgress() const { return m_rasterInProgress; }
    // An image of declared height got all its rows: further rows are skipped until raster graphics end.
    bool rasterTrimming() const { return m_rasterTrimming; }
    // The read context of the image being read, else null.
    const Pcl5RasterReader* rasterReader() const { return m_raster.reader; }
    // The print environment's transformations to device space, and what the base matrix gives.
    const Pcl5CtmRecord& ctmRecord() const { return m_ctmRecord; }
    Pcl5DeviceAxes deviceAxes() const { return {m_deviceDpiX, m_deviceDpiY, m_deviceAxes}; }
    const CPcl5ColorState& colorState() const { return m_color; }
    const Pcl5ColorInfo& colorInfo() const { return m_colorInfo; }
    const Pcl5PrintModel& printModel() const { return m_printModel; }
    const CPcl5PatternCache& userPatterns() const { return m_userPatterns; }
    const Pcl5BuiltinPatterns& builtinPatterns() const { return m_builtinPatterns; }
    // A macro with data under the name (an alias is not one).
    bool macroDefined(int32_t id) const;
    bool macroDefined(const std::string& stringId) const;
    const CPcl5MacroCaches& macroCaches() const { return m_macroCaches; }
    const Pcl5MacroId& currentMacroId() const { return m_macroId; }
    const std::string& fontStringId() const { return m_text.stringId; }
    bool macroDefining() const { return m_defining; }
    const Pcl5PictureFrame& pictureFrame() const { return m_frame; }
    // The HP-GL/2 state once a plot was entered, else null.
    const CHpgl2* hpgl2() const { return m_hpgl2.get(); }
    // Where the last plot left its pen (plotter units).
    KPL::PointTmpl<double> hpgl2Pen() const { return m_hpgl2Pen; }

private:
    struct Command {
        uint32_t key = 0;
        uint32_t flags = 0;
        uint8_t kind = 0;
        bool used = false;
    };
    // The record's live copy, with what the image under way needs besides.
    struct Raster : RasterGraphicsInfo {
        bool active = false;
        // No image: a source side of 0, or nothing fits. Rows only move the cursor.
        bool empty = false;
        int32_t skippedRows = 0;  // row transfers of an empty area that move the cursor
        // The image's read context (the record's reader); its restore flag:
        // an explicit start moves the cursor across to the image's margin,
        // and when no transfer carried data, the end puts it back.
        std::unique_ptr<Pcl5RasterReader> readContext;
        double cursorAcross = 0;
        bool rgb = false;  // from the configure-image-data command
        bool cmy = false;  // direct by pixel in CMY: strips in DeviceCMYK
        bool planeCmy = false;  // direct by plane in CMY: the planes are C, M, Y; strips in DeviceCMYK
        bool planeDirect = false;  // direct by plane: rows of 3-bit pixels, one bit a primary, plane 0 first
        double x = 0, y = 0;
        // Rows along the logical x axis, advancing down; else (presentation 3
        // on a page turned a quarter against the sheet) along the sheet's
        // width, advancing along the logical x axis backwards. x and y are
        // then the raster's own: across and along the advance.
        bool follows = true;
        std::vector<uint8_t> seed;
        // Rows decoded and still unstored: a strip, handed to the device's
        // image store once it holds 1 MiB of pixels.
        std::vector<std::vector<uint8_t>> strip;
        int32_t rowCount = 0;     // rows of the image, stored or not
        int32_t storedRows = 0;   // rows handed to the device
        int32_t rowWidth = 0;     // pixels of the widest row seen
        std::shared_ptr<CPCL5Image> image;  // its parameters and paint, made with the first strip
        RasterDescription description;      // made with the image
        // Indexed rows, by pixel or by plane, are kept as indices packed to
        // this depth (1, 2, 4 or 8; 0 when not indexed).
        uint8_t indexDepth = 0;
        uint8_t indexBits = 0;     // indexed by pixel through the palette, else 0
        // By plane: plane i gives bit i of each pixel's index.
        int32_t planes = 1, plane = 0;
        size_t planeExtent = 0;
        std::vector<std::vector<uint8_t>> planeSeeds;
        // The merged row of the last row made, which an empty delta row transfer repeats.
        std::vector<uint8_t> lastMerged;
        size_t lastExtent = 0;
    };

    int32_t parseLoop();
    // The position in the job's input of the stream read now.
    int64_t streamPosition() const;
    bool readByte(uint8_t& byte) override;
    void unreadByte(uint8_t byte) override;
    [[noreturn]] void fail(const char* message, int line);

    void buildTable();
    const Command* lookup(uint8_t group, uint8_t parameter, uint8_t termination) const;
    bool handleByte(uint8_t byte);
    bool dispatchEscape(uint8_t c);
    int32_t scanParameterized(uint8_t group, uint8_t& parameter, pcl5_value& value, uint8_t& termination);
    bool runParameterized(uint8_t group, uint8_t parameter, const pcl5_value& value, uint8_t termination);
    bool runTwoChar(uint8_t c);
    // True when every byte arrived.
    bool skipBytes(uint32_t count);
    void readData(uint32_t count, std::vector<uint8_t>& out, size_t keep);
    bool execute(uint32_t key, uint8_t kind, const pcl5_value& value);
    bool textByte(uint8_t byte);
    // The picture frame and HP-GL/2 (dvrpcl5/src/pictureframe.cpp).
    bool pictureFrameCommand(uint32_t key, double value);
    void defaultPictureFrame();
    // The logical page width and the text area's height; a frame of no size is error 124.
    double defaultPictureFrameWidth() const;
    double defaultPictureFrameHeight() const;
    void enterHpgl2(double value);
    void enterPcl(double value);
    // ESC % -12345 X, also when it ends a plot: ignored inside a macro or the overlay.
    void universalExit(double value);
    // Fonts and text (dvrpcl5/src/pcl5text.cpp).
    void initFonts();
    void resetFonts();
    void chooseDefaultFont();
    void storeFonts();
    bool fontCommand(uint32_t key, const pcl5_value& value);
    void designateSymbolSet(uint8_t group, const pcl5_value& value, uint8_t termination);
    void printText(uint8_t byte);
    // A stretch of text bytes is one run: the font, its text path and the HMI are set up at its start.
    bool textRunByte(uint8_t byte);
    bool startTextRun();
    void endTextRun();
    void printCharacter(uint16_t code);
    void drawCharacter(uint16_t code);
    bool selectActiveFont();
    // At a page's end and a page set-up: the fonts (and the HP-GL/2 label
    // fonts) keep their choices and are marked to be installed again in the
    // graphics state before their next character.
    void reevaluateFonts();
    // The active font's choice set as the graphics state's font, and the
    // record of which font is installed.
    void installFont();
    void recordInstalledFont();
    void setHmiFromFont();
    void invalidateFont(uint32_t which);
    // The registry's report that its fonts changed: -1 the set of fonts, else
    // the font of that serial was removed or changed.
    static void fontsChanged(void* self, int32_t id);
    void fontStoreChanged(int32_t id);
    // The choices of that font's serial (-2 every font) dropped in every
    // environment above the default one.
    void invalidateFontsById(int32_t id);
    // The current environment's fonts without a valid choice chosen again.
    bool reselectInvalidFonts();
    // Every font of every environment above the default one unconfirmed:
    // its next characteristic command drops it, even with the same value.
    void resetFontStability();
    void fontCharacteristicRepeated(uint32_t which);
    // A pitch for the font (ESC ( s # H, ESC ) s # H, ESC & k # S).
    void setFontPitch(uint32_t which, double pitch);
    void switchActiveFont(uint32_t which);
    void backspaceText();
    // ESC Y: display functions, to ESC Z.
    void displayFunctions();
    void transparentData(uint32_t count);
    void downloadCharacterBlocks(uint32_t count);
    // A further block of the character being collected.
    void continueCharacter(uint32_t count);
    void startUnderline();
    void updateUnderline(bool forced);
    void drawUnderline();

    // Page and job control.
    // Reasons of pcl5SetEnvironmentFromDevice: 0 the start, 3 page size, 4 other set-up changes;
    // resetDirection for page size, orientation and page length. Nothing on a
    // marked page; without a set-up the environment's goes to the device when
    // the device's differs.
    void applySetup(const char* setup, int32_t reason, bool resetDirection = false);
    void readBackDevice(int32_t reason);
    void computeLogicalPage();
    void resetMargins(bool full);
    void updateMaxTextLength();
    void setDefaultTextLength();
    // The height of the text area in the orientation's frame.
    int32_t pageTextHeight() const;
    // A length in page units brought to the nearest whole number of PCL units.
    double roundToPclUnits(double length);
    void updateCtm();
    // The device graphics state's transformation as the base matrix, snapped.
    void readBaseMatrix(int32_t reason);
    // The print-direction transformation with the half-dot offset, when the state holds another.
    void installCtm();
    // ESC & a # P: the margins turned into the new direction's frame, positions kept on the sheet.
    void setPrintDirection(int32_t degrees);
    // Positions in PCL space carried from an old print-direction transformation to the current one.
    void carryPositions(const Pcl5Matrix& from);
    // Orientation space to page space, and points between PCL space and orientation space.
    KPL::CTransformMatrix<double> orientationToPage() const;
    KPL::PointTmpl<double> pclToOrientation(KPL::PointTmpl<double> p, bool forward) const;
    // The print environments around macro calls and the overlay (pcl5printenv.cpp).
    void pushEnvironment(int32_t reason);
    void popEnvironment();
    // A failed run: the environments pushed above depth are taken off without touching the page.
    void dropEnvironments(size_t depth);
    // The font state, the raster settings and the picture frame, live outside the environment, copied in and out.
    void saveEnvironment();
    void loadEnvironment();
    // The refresh after a set-up: transformations, the cursor home, the fonts
    // chosen again and the foreground colour in the graphics state.
    void pageSetupChanged();
    void refreshColour();
    // After a page size, orientation or page length: the reference point and the overlay reset, then the refresh.
    void pageFormatChanged();
    void endPage(bool refresh, bool force);
    // ESC & a # G: 0 the next side, 1 a front side, 2 a back side.
    void duplexPageSide(int32_t side);
    void simplexDuplex(int32_t value);
    // Whether a cursor move in raster graphics leaves the cursor where the rows brought it.
    bool rasterMoveStays(uint32_t key, const pcl5_value& v) const;
    void printerReset();
    // Cursor.
    void clampCursor();
    void setX(double x) { m_x = x, clampCursor(); }
    void setY(double y) { m_y = y, clampCursor(); }
    void lineFeed(double step);
    void carriageReturn();
    void home();
    // Drawing.
    void fillRectangle(int32_t pattern);
    // The painter's transformation, paint, logical operation and
    // transparency for the next mark (pcl5marks.cpp).
    void preparePaint(const Pcl5PaintChoice& choice);
    // Raster images paint with the current pattern.
    void prepareRasterPaint();
    // Colour, palettes and the print model (pcl5marks.cpp); false for other keys.
    bool marksCommand(uint32_t key, const pcl5_value& value);
    void resetMarks();
    // The page's colour flag from the print mode, before a mark.
    void applyPrintMode();
    // The paint of text: the foreground colour under a solid pattern, white
    // under the white pattern; other patterns paint it black. The painter
    // takes the print model's raster operation and transparency modes.
    KPL::shared_ptr<KPL::IDOMBrush> textBrush();
    // What the last pattern brush of text was made from.
    struct TextPatternKey {
        const Pcl5PatternEntry* entry = nullptr;
        size_t pixels = 0;
        int32_t width = 0, height = 0, xResolution = 0, yResolution = 0;
        // Held, so that its address is not another colour's.
        KPL::shared_ptr<KPL::IDOMBrush> colour;
        KPL::PointTmpl<double> reference, origin, axis;
        bool background = false;
        bool operator==(const TextPatternKey& o) const {
            return entry == o.entry && pixels == o.pixels && width == o.width && height == o.height &&
                   xResolution == o.xResolution && yResolution == o.yResolution && colour.get() == o.colour.get() &&
                   reference.x == o.reference.x &&
                   reference.y == o.reference.y && origin.x == o.origin.x && origin.y == o.origin.y &&
                   axis.x == o.axis.x && axis.y == o.axis.y && background == o.background;
        }
    };
    TextPatternKey m_textPatternKey;
    KPL::shared_ptr<KPL::IDOMBrush> m_textPattern;
    // Macros (pcl5macro.cpp): ESC & f # Y and ESC & f # X; false for other keys.
    bool macroCommand(uint32_t key, const pcl5_value& value);
    // Closes and drops the definition's storage.
    void releaseRecording();
    void startDefinition();
    void stopDefinition();
    // ESC E inside a definition: the definition ends and its macro goes.
    void discardDefinition();
    // False when the macro's byte loop stopped the job.
    bool runMacro(const Pcl5MacroId& id);
    // ESC & n # W.
    bool alphanumericId(uint32_t count);
    // Permanent macros from and into the job defaults' store.
    void loadPermanentMacros();
    void storePermanentMacros();
    // ESC & n # W operations 2 and 3.
    void selectFontByString(uint32_t which, const std::string& stringId);
    // ESC & n # W operations 1 and 20: the current font id or string id as an
    // alias of the font named by the string, and its removal.
    void associateFontStringId(const std::string& target);
    void deleteFontAssociation();
    // Font selection by ID (ESC ( # X): an unknown key keeps the choice.
    void selectFontByKey(uint32_t which, const Pcl5ResourceId& key, int32_t id);
    void runOverlay();
    void resetMacros();
    static int recordRead(void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd);
    // At the start of an image: how the palette's rows come, by pixel or by plane, and their depth.
    void indexedRaster();
    // A transfer by plane (ESC * b # V) or the row's last plane (ESC * b # W).
    void planeTransfer(const std::vector<uint8_t>& data, bool last);
    // Merges a decoded plane into the read context's merged row.
    void mergePlane(int32_t plane, bool rowTransfer);
    // The read context's merged row becomes the image's row; the next row's planes start from zero.
    void composePlaneRow();
    // Reader mode 0 for an explicit start, 1 (2) for one by a row (plane) transfer of pending bytes.
    void startRaster(int32_t mode, bool explicitStart = false, int32_t readerMode = 0, int32_t pending = 0);
    // A transfer of count bytes reaches the image: the read context takes the count.
    void rasterTransfer(uint32_t count);
    // Error 124 with the raster's place.
    [[noreturn]] void rasterFail(const char* message, int line) const;
    // The record's pixel format from the active palette.
    void rasterPixelFormat();
    // After a transfer: an image of declared height with all its rows trims what follows.
    void rasterImageComplete();
    bool rasterFollowsLogicalPage() const;
    // The room from the image's start to the page's edges in PCL units:
    // across the rows to the logical page's edge (along a turned page's
    // rows, to the sheet's), and down the advance to the page's bottom.
    void rasterRoom(double& width, double& height) const;
    // The same room to the sheet's edges, in raster pixels.
    void physicalWidthHeight(int32_t& width, int32_t& height) const;
    // The effective size of an unscaled start: the source size clipped to
    // the room, or the room when no size was given.
    void fitRasterArea(bool explicitStart);
    // From the raster's own space (x across rows, y along their advance) to the page.
    KPL::CTransformMatrix<double> rasterTransform() const;
    // The pixel size factors of a scaled start (modes 2 and 3).
    void rasterScaling();
    void rasterRow(const std::vector<uint8_t>& data);
    // A row transfer into an empty raster area.
    void skipRasterRow();
    // Completes or drops a row some of whose planes have come.
    void finishPartialPlaneRow();
    // Blank rows up to a declared height.
    void padRasterRows();
    // Ends raster graphics; the image stays pending with the device, so that
    // the next one may continue it (ESC * r B and ESC * r C end it).
    void endRaster();
    // Raster rows (pcl5rasterimage.cpp): a decoded row of this many pixels
    // joins the strip, false when the image has no room for it.
    bool keepRasterRow(std::vector<uint8_t>&& row, int32_t pixels);
    // The strip's rows go to the device as one strip of the image.
    void storeRasterStrip();
    // The graphics-state colour of the pixel encoding: black in the device
    // space, or index 0 of the palette's indexed space.
    void rasterSetupColour();
    // The image's size, samples, colour space and decode array.
    void rasterDescribeImage();
    std::shared_ptr<CPCL5Image> rasterCreateImage(const KPL::shared_ptr<KPL::IDOMBrush>& brush);
    // The active palette as the indexed space of raster indices.
    KPL::shared_ptr<KPL::IDOMColorSpace> rasterIndexedSpace() const;

    KPL::IKPLClassFactory* m_factory;
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    KPL::shared_ptr<IAbort> m_abort;
    KPL::CKPLCriticalSection m_lock;
    // The emulation's record, made first and dropped last.
    KPL::shared_ptr<PCL5Context> m_context;
    KPL::shared_ptr<KPL::IInputPushbackStream> m_stream;
    Pcl5JobDefaults m_defaults;
    COrvoDevice m_device;
    // The command table's buckets, a block of the context's allocation list.
    Command* m_table = nullptr;
    // Scanner state.
    bool m_combined = false, m_deferred = false, m_stop = false;
    bool m_inputEnded = false;
    // The job's permanent resources went to the stores at its end.
    bool m_resourcesStored = false;
    uint8_t m_savedGroup = 0, m_savedParameter = 0, m_savedTermination = 0;
    pcl5_value m_savedValue;
    uint32_t m_parseMode = kPcl5ModeColour, m_savedMode = 0;
    // State.
    // The print environments: commands work on the groups of the top one,
    // which stays at one address, through these references.
    CPcl5PrintEnvironments m_envs;
    PageCtrlInfo& m_page = m_envs.current().page;
    JobCtrlInfo& m_job = m_envs.current().job;
    int32_t& m_copies = m_job.copies;
    // The transformations of the page over the device's base matrix (to device pixels), and the
    // same over the identity for the layers that work in page units: m_ctm is the print-direction
    // one of those (PCL space to page space).
    Pcl5CtmRecord m_ctmRecord;
    Pcl5CtmRecord m_pageCtm;
    // Of the base matrix: device units per inch along the device axes, and their quadrant.
    int32_t m_deviceDpiX = 0, m_deviceDpiY = 0, m_deviceAxes = 0;
    KPL::CTransformMatrix<double> m_ctm;
    double m_x = 0, m_y = 0;
    bool m_cursorSet = false;
    std::vector<KPL::PointTmpl<double>> m_cursorStack;
    int32_t m_pageCount = 0, m_sideCount = 1;
    // The text layer installs its transformation again while either is set.
    int32_t m_stateGeneration = 1;
    bool m_ctmChanged = true;
    bool m_rasterInProgress = false;
    bool m_rasterTrimming = false;
    double& m_rectWidth = m_envs.current().rectWidth;
    double& m_rectHeight = m_envs.current().rectHeight;
    Raster m_raster;
    Pcl5TextState m_text;
    CPcl5ColorState m_color;
    Pcl5ColorInfo& m_colorInfo = m_envs.current().color;
    Pcl5PrintModel& m_printModel = m_envs.current().printModel;
    CPcl5PatternCache m_userPatterns;
    // The built-in shading and cross-hatch patterns, registered with the caches.
    Pcl5BuiltinPatterns m_builtinPatterns;
    int32_t m_printMode = 0;  // 1 monochrome
    // The mode ESC & b 0 M goes back to.
    int32_t m_defaultPrintMode = 0;
    CPcl5MacroCaches m_macroCaches;
    // The macro ids of the top environment.
    Pcl5MacroId& m_macroId = m_envs.current().macro.current;
    Pcl5MacroId& m_overlayId = m_envs.current().macro.overlay;
    Pcl5CacheEntry* m_definingEntry = nullptr;
    int32_t m_macroDepth = 0;
    bool m_overlay = false, m_overlayRunning = false, m_defining = false;
    // Set while the rest of the sequence that started a definition runs: it is not recorded.
    bool m_recordingSuspended = false;
    // The current macro id once the starting sequence has ended; -1 before.
    int32_t m_macroStartId = -1;
    // How the innermost running macro was started: 0 none, 1 call, 2 execute, 3 overlay.
    int32_t m_macroRunMode = 0;
    // The definition's storage: a temporary reader and writer pair, and the bytes written.
    KPL::shared_ptr<KPL::IRAInputStream> m_recordReader;
    KPL::shared_ptr<KPL::IOutputStream> m_recordWriter;
    uint64_t m_recordedLength = 0;
    // The input under the recording filter, once a definition made one.
    KPL::shared_ptr<KPL::IInputPushbackStream> m_recordSource;
    // The filter itself, and the job's position where it was put over the input: it counts from there.
    KPL::shared_ptr<KPL::IInputPushbackStream> m_recordFilter;
    int64_t m_recordBase = 0;
    Pcl5PictureFrame m_frame;
    std::shared_ptr<CHpgl2> m_hpgl2;
    bool m_hpgl2Running = false;
    bool m_fontReselectionFailed = false;
    KPL::PointTmpl<double> m_hpgl2Pen;  // where the last plot left its pen
};

}  // namespace TulnOrvo
