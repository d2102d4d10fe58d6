// The tool's command line: the options record, how the arguments fill it,
// the usage text and the extension tables that choose the input format and
// the render type.
//
// Errors: parse prints the usage and answers false for a refused command
// line; unusable extensions are std::length_error / std::invalid_argument;
// an output pattern with a conversion other than one unsigned integer is SDK
// error 99; colour spaces and ICC profiles raise the SDK's own errors.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>

#include "domcolorspace.h"
#include "toolsdk.h"

// Render types, chosen by the output path.
enum ERenderType : int32_t {
    eRenderPDF = 0,
    eRenderTIFF = 1,
    eRenderPNG = 2,
    eRenderJPEG = 3,
    eRenderNone = 4,
};

class CRenderOptions {
public:
    KPL::shared_ptr<IToolRoot> root;
    std::string programName;
    std::string sourcePath;  // UTF-8, as given
    int32_t inputFormat = 0;
    std::string outputPath;  // a file, a printf pattern or "none"
    int32_t renderType = eRenderNone;
    bool bigTiff = false;
    uint32_t xResolution = 150;  // dots per inch
    uint32_t yResolution = 150;
    uint8_t depth = 8;
    KPL::shared_ptr<KPL::IDOMColorSpace> processColorSpace;
    bool useOutputIntent = false;
    KPL::shared_ptr<KPL::IDOMColorSpace> finalColorSpace;  // none: the process space
    bool overprintPreview = false;
    uint8_t antiAliasFactor = 1;
    bool alpha = false;
    bool use16BitInternalRendering = false;
    int32_t optionalContentEvent = 0;  // 0 none, 1 view, 2 print, 3 export
    uint32_t threadsPerGpu = 1;
    bool useAllGpus = false;
    bool excludeIntegratedGpus = true;
    std::deque<std::string> pendingArguments;  // UTF-8, taken from the front

    // Consumes the pending arguments; false after the usage was written to err
    // (after a line naming the refused argument and why, when one was refused).
    bool parse(FILE* err);
    // One option; key and value as the command line gives them after the
    // lower-casing. False for an unknown key or a refused value.
    bool setOption(std::string_view key, std::string_view value);

private:
    KPL::IKPLClassFactory* factory() const;
    bool setColorSpace(std::string_view value, KPL::shared_ptr<KPL::IDOMColorSpace>& space) const;
    KPL::shared_ptr<KPL::IDOMColorSpace> profileSpace(std::string_view path) const;
};

void printUsage(FILE* err, std::string_view programName);
// The input format code of the source path's extension.
int32_t getInputType(std::string_view path);
// The render type (0 to 3) of the output path's extension.
int32_t getRenderType(std::string_view path);

// Refuses (SDK error 99) an output pattern with any conversion but "%%" and
// at most one unsigned integer conversion (u, o, x or X) with flags and width.
void checkOutputPattern(std::string_view pattern);
// The file name of a page: the pattern formatted with the page number, at
// most 259 bytes (SDK error 2 beyond).
std::string formatOutputName(const std::string& pattern, uint32_t pageNumber);
// Refuses (SDK error 99, with the system's reason) an output pattern whose
// first page would go to a folder that does not exist or cannot be written.
void checkOutputFolder(const std::string& pattern);
// The system's text for an errno value.
std::string systemErrorText(int error);
