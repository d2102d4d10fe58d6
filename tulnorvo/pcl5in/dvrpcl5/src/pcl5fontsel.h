// The font and text state of the PCL5 emulation: the primary and secondary
// requested fonts with the registry's choice for each, the IDs the font
// management commands address, the text parsing method, transparent print
// data and the underline.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orvofonts.h"

namespace TulnOrvo {

class IPJLParser;

// The job's font defaults from its PJL (the last SET of each counts; a value
// that does not parse leaves the default).
struct Pcl5FontConfig {
    int32_t courierDark = 0;   // COURIER is "dark" (any case)
    uint32_t fontNumber = 0;   // FONTNUMBER; the choice does not use it
    char fontSource[12] = {'I'};  // the internal fonts
    double pitch = 10;         // PITCH, parsed in single precision
    double pointSize = 12;     // PTSIZE
    uint32_t symbolSet = 341;  // SYMSET by name (10U)
    uint32_t lineTermination = 0;  // LINETERMINATION
};
void pcl5PjlFontDefaults(const IPJLParser& pjl, Pcl5FontConfig& config);
// The code of a PJL SYMSET name (exact case); 0 for a name not known.
uint32_t pcl5PjlSymbolSet(std::string_view name);

// The font last installed in the graphics state (the stick font is never one).
struct Pcl5PsFontState {
    char key[32] = {};
    uint32_t keyLength = 0;
    double size = 0;
    double xScale = 0, yScale = 0;
};

struct Pcl5TextState {
    KPL::shared_ptr<CPcl5FontRegistry> registry;
    uint32_t which = 1;  // 1 primary, 2 secondary
    Pcl5FontCriteria fonts[2];
    // The primary font of the default environment: the start-up choice.
    Pcl5FontCriteria defaultFont;
    // Font management.
    uint32_t fontId = 0;
    std::string stringId;
    // Font ids and string ids made aliases of a string id (ESC & n # W
    // operation 1); selection resolves one level.
    std::map<uint16_t, std::string> idAliases;
    std::map<std::string, std::string> stringAliases;
    uint32_t characterCode = 0;
    uint32_t symbolSetId = 0;
    // Text.
    int32_t parsingMethod = 0;
    int32_t textPath = 0;  // 0 horizontal, 1 vertical (ESC & c -1 T)
    bool twoByte = true;  // two-byte text parsing, on by configuration
    bool pendingBackspace = false;
    int32_t lastCharWidth = 3600;
    bool transparent = false;
    // The open text run, and the text-path switches of the font it set, given back at its end.
    bool inTextRun = false;
    bool textPathChanged = false;  // ESC & c # T changed the path
    bool restoreSwitches = false;
    KPL::shared_ptr<CPcl5Font> switchedFont;
    int32_t savedSwitches[2] = {0, 0};
    // A character's blocks being collected, and the request to end them.
    std::vector<uint8_t>* characterBlocks = nullptr;
    bool leaveContinuation = false;
    bool wrap = false;  // end-of-line wrap
    bool hmiUnset = true;  // the page HMI follows the next selected font
    // A choice's state: 0 not installed in the graphics state, 1 installed
    // but since dropped, 2 installed and current (Pcl5SelectedFont::state).
    Pcl5PsFontState psFont;
    // Underline: mode -1 off, 0 fixed, 3 floating.
    int32_t underlineMode = -1;
    bool underlineBusy = false;
    double startX = 0, startY = 0, endX = 0, endY = 0;
    double maxDistance = 0, maxThickness = 0;

    Pcl5FontCriteria& active() { return fonts[which == 2 ? 1 : 0]; }
    Pcl5FontCriteria& font(uint32_t w) { return fonts[w == 2 ? 1 : 0]; }
    Pcl5ResourceId fontKey() const { return makePcl5ResourceId(stringId, uint16_t(fontId)); }
};

// Whether a code prints in a font of the symbol-set type (error 124 for a type above 3).
bool pcl5CharIsPrintable(uint32_t symbolSetType, uint32_t code);

}  // namespace TulnOrvo
