// The print environments of a PCL5 job: the stack of the settings a macro
// call saves and restores. The default environment lies at the bottom, the
// working environment above it; a macro call pushes a copy of the top, the
// overlay a copy of the default with the top's page geometry. A pop hands
// the media type back and tells the caller whether the page set-up changed
// or only the top margin did. The page set-up string sends an environment's
// set-up to the device, and the device's applied set-up is read back.
//
// Errors: 124 (place "tulnorvo\\pcl5in\\dvrpcl5\\src\\pcl5state") "Unexpected
// MPE save reason", "Unexpected PCL5PrintEnvironmentLink values ", "Print
// environments list is empty ", "Unexpected MPE type ", "Unexpected MPE
// type", "Unexpected macro nest level", "Unexpected print environment link
// slevel", "Unknown reason for set_MPE_from_device", "Contradictory
// passthrough modes", "Expected the page to be empty".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pcl5color.h"
#include "pcl5fontsel.h"
#include "pcl5idcache.h"
#include "pcl5pattern.h"

namespace TulnOrvo {

class COrvoDevice;
struct Pcl5PictureFrame;
struct Hpgl2Environment;

struct PageCtrlInfo {
    int32_t page_size = 26, print_direction = 0, orientation = 0, paper_source = 1, media_type = 0;
    int32_t vmi = 1200, hmi = 720;
    int32_t top_margin = 3600, text_length = 76968, left_margin = 0, right_margin = 56112;
    int32_t custom_page_width = 0, custom_page_height = 0, perforation_skip = 1, line_termination = 0;
    int32_t physical_width = 59520, physical_length = 84168;
    int32_t printable_left = 1200, printable_top = 1200, printable_right = 1200, printable_bottom = 1200;
    int32_t portrait_offset = 1704, landscape_offset = 1416;
    int32_t logical_width = 56112, logical_length = 84168, max_text_length = 80568;
    int32_t pcl_unit = 24;
};


// Turns the margins, the text length and the logical page from the info's print direction to
// degrees, so that they describe the same area of the sheet; print_direction itself is left as it
// is. False, with nothing changed, for a turn that is not 90, 180 or 270 degrees.
bool pcl5PageInfoRotate(PageCtrlInfo& info, int32_t degrees);

struct JobCtrlInfo {
    int32_t copies = 1;
    int32_t duplex = 0;
    // 0 none, 1 long edge, 2 short edge; the device's answer replaces it at the start.
    int32_t binding = 1;
    int32_t reserved1 = 0;
    // Registration offsets, page units.
    double left_registration = 0, top_registration = 0;
    int32_t reserved2 = 1;
    // As last asked for: 1 long edge, 2 short edge.
    int32_t duplex_requested = 0, binding_requested = 1;
};

// The font and text groups: the primary and secondary fonts with their
// choices, the font management ids, the text parsing method, the last
// character's width, end-of-line wrap and whether the HMI follows the font.
struct Pcl5FontEnvironment {
    uint32_t which = 1;
    Pcl5FontCriteria fonts[2];
    uint32_t fontId = 0;
    std::string stringId;
    uint32_t characterCode = 0;
    uint32_t symbolSetId = 0;
    int32_t parsingMethod = 0;
    int32_t lastCharWidth = 3600;
    bool wrap = false;
    bool hmiUnset = true;
};

// The raster graphics record (`rast_info`) of a print environment: the
// settings, the image being read, the pixel format taken from the active
// palette and the seed rows kept from one image to the next.
struct Pcl5RasterReader;
struct RasterGraphicsInfo {
    // A source side never given; 0 is a given side, which leaves no raster area.
    static constexpr int32_t kNotSet = INT32_MIN;
    // An effective side to be worked out at the next start.
    static constexpr int32_t kNotComputed = 987654321;
    // A destination side never given (PCL units).
    static constexpr double kNoDestination = 2147483648.0;
    static constexpr size_t kSeedRows = 8;
    // Where rows start across the raster direction (PCL units): kept from an
    // explicit start for the images started implicitly after it.
    double leftMargin = 0;
    int32_t resolution = 75;
    int32_t presentation = 3;
    int32_t compression = 0;
    int32_t scalingOn = 0;
    // The source size as given (ESC * r # S, T), kNotSet when never given;
    // the effective size the image takes, kNotComputed until a start works it out.
    int32_t width = kNotSet, effWidth = kNotComputed, widthSet = 0;
    int32_t height = kNotSet, effHeight = kNotComputed, heightSet = 0;
    // Destination size (ESC * t # H, V; PCL units).
    double destWidth = kNoDestination;
    bool destWidthSet = false;
    double destHeight = kNoDestination;
    bool destHeightSet = false;
    // Pixel size factors of a scaled start; 0 leaves no area.
    double scaleX = 1, scaleY = 1;
    // The pixel format: colour space, encoding (0 indexed by plane, 1 indexed
    // by pixel, 2 direct by plane, 3 direct by pixel, 4 monochrome), bits per
    // index, components, packed depth and planes.
    uint8_t pixelSpace = 3, pixelEncoding = 4, bitsPerIndex = 1, components = 1, packedDepth = 1, planeCount = 1;
    int32_t imageStarted = 0, rowsDone = 0;
    // The cursor when the image started, and where the image is placed.
    double startX = 0, startY = 0;
    double currentStartX = 0, currentStartY = 0;
    // The image's read context while one is read; not owned.
    Pcl5RasterReader* reader = nullptr;
    // The plane rows of the last image, by plane: the next image's seed rows.
    struct SeedRow {
        std::vector<uint8_t> bytes;  // its capacity is the row's
        int32_t size = 0;
    };
    SeedRow seedRows[kSeedRows];
};
using Pcl5RasterSettings = RasterGraphicsInfo;

// The defaults of a new print environment's record.
void raster_init_info(RasterGraphicsInfo& info);
// Source and destination sides with their set flags, when copy is set.
// Error 124 "RasterGraphicsInfo is NULL" without either record.
void raster_copy_dimensions(RasterGraphicsInfo* target, const RasterGraphicsInfo* source, bool copy);
// Frees the eight stored seed rows.
void raster_free_seed_rows(RasterGraphicsInfo& info);

// The macro ids: the macro ESC & f # X acts on, and the one the overlay runs.
struct Pcl5MacroInfo {
    Pcl5MacroId current, overlay;
};

struct Pcl5PrintEnvironment {
    JobCtrlInfo job;
    PageCtrlInfo page;
    Pcl5FontEnvironment font;
    Pcl5MacroInfo macro;
    RasterGraphicsInfo raster;
    // The picture frame as the environment was pushed.
    std::shared_ptr<const Pcl5PictureFrame> pictureFrame;
    // The HP-GL/2 configuration, label, line and fill groups as the
    // environment was pushed (none before the first plot).
    std::shared_ptr<const Hpgl2Environment> hpgl2;
    Pcl5PrintModel printModel;
    // The area-fill size.
    double rectWidth = 0, rectHeight = 0;
    Pcl5ColorInfo color;
    // The active palette of the environment this one was pushed from, made
    // active again when it is popped; palettes stored meanwhile stay.
    std::shared_ptr<const Pcl5Palette> savedPalette;
};

struct Pcl5EnvironmentLink {
    int32_t slevel = 0;
    // -1 default, 0 working, 1 to 4 macro levels.
    int32_t macroNestLevel = -1;
    // 2 default, 3 working, 4 to 6 macro calls, 7 overlay.
    int32_t linkType = 2;
    Pcl5PrintEnvironment env;
};

class CPcl5PrintEnvironments {
public:
    enum Reason { eWorking = 0, eMacroCall = 1, eOverlay = 2 };
    struct PopResult {
        // The page geometry differs: the caller ejects the page and sets the page up again.
        bool pageChanged = false;
        // Only the top margin differs: the caller restores it as a number of lines.
        bool topMarginChanged = false;
    };

    // The default environment, then the working environment above it.
    explicit CPcl5PrintEnvironments(const Pcl5PrintEnvironment& defaults = Pcl5PrintEnvironment());

    // The top environment, always at the same address: the emulation keeps
    // references to its groups across pushes and pops.
    Pcl5PrintEnvironment& current() { return m_top.env; }
    const Pcl5PrintEnvironment& current() const { return m_top.env; }
    const Pcl5PrintEnvironment& defaults() const { return m_below.empty() ? m_top.env : m_below.front().env; }
    const Pcl5EnvironmentLink& top() const { return m_top; }
    // The environment a pop returns to (the top itself when there is none).
    const Pcl5PrintEnvironment& below() const { return m_below.empty() ? m_top.env : m_below.back().env; }
    size_t depth() const { return m_below.size() + 1; }
    // The default environment takes the working environment's settings (the
    // start of a job, once the device has been read back).
    void setDefaultsFromCurrent();

    void push(int32_t reason);
    // What a pop would report, with its checks; nothing changes.
    PopResult popResult() const;
    PopResult pop();
    // The print-state part of ESC E: the working environment becomes the default again.
    void reset();
    // Every environment above the default one, from the top down.
    template <class F>
    void forEachAboveDefault(F&& visit) {
        visit(m_top);
        for (size_t i = m_below.size(); i-- > 1;) visit(m_below[i]);
    }

private:
    // The links under the top, the default first.
    std::vector<Pcl5EnvironmentLink> m_below;
    Pcl5EnvironmentLink m_top;
};

// The page set-up string of the environment.
std::string pcl5PageSetupString(const Pcl5PrintEnvironment& env);
// Sends the page set-up string unless the device matches already (false).
bool pcl5SendEnvironmentToDevice(COrvoDevice& device, const Pcl5PrintEnvironment& env);

// What reading the device back changed.
struct Pcl5DeviceReadBack {
    bool sizeChanged = false, orientationChanged = false;
    // The logical page is to be set from the device (full for reasons 0 and 1).
    bool logicalPage = false, logicalPageFull = false;
    // The margins are to be reset (reason 3).
    bool resetMargins = false;
};
// Reasons: 0 start of a job, 1 start in PCL XL passthrough, 2 passthrough
// set-up change, 3 page size or length command, 4 any other set-up change.
Pcl5DeviceReadBack pcl5SetEnvironmentFromDevice(const COrvoDevice& device, Pcl5PrintEnvironment& env, int32_t reason,
                                                bool passthrough);

}  // namespace TulnOrvo
