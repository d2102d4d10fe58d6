// The code tables of fax (CCITT Group 3 and 4) coding, for the decoder and
// the encoder alike: the modified Huffman run codes of both colours, the
// extended make-up codes both share, the two-dimensional mode codes and EOL.
// Codes are given right-aligned in `bits`, sent most significant bit first.
#pragma once

#include <cstdint>

struct FaxCode {
    uint16_t bits;
    uint8_t length;
};

enum FaxColour : int { kFaxWhite = 0, kFaxBlack = 1 };

// Terminating codes of runs 0 to 63, by colour and run.
extern const FaxCode kFaxTerminating[2][64];
// Make-up codes of runs 64 to 1728 in steps of 64: index run / 64 - 1.
extern const FaxCode kFaxMakeup[2][27];
// Make-up codes of runs 1792 to 2560 in steps of 64, the same for both
// colours: index run / 64 - 28. Longer runs repeat the 2560 code.
extern const FaxCode kFaxExtendedMakeup[13];
constexpr int kFaxLongestMakeup = 2560;

// The two-dimensional modes, in the order of kFaxModes.
enum FaxMode : int {
    kFaxPass,
    kFaxHorizontal,
    kFaxV0,
    kFaxVR1,
    kFaxVR2,
    kFaxVR3,
    kFaxVL1,
    kFaxVL2,
    kFaxVL3,
    kFaxExtension,  // followed by three bits naming the extension (uncompressed mode)
    kFaxModeCount
};
extern const FaxCode kFaxModes[kFaxModeCount];
// The vertical offset a1 - b1 of the vertical modes (0 for the others).
int faxVerticalOffset(FaxMode mode);

constexpr FaxCode kFaxEol = {0x001, 12};
