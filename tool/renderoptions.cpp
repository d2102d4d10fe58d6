/*
 * Turns the command line into the settings of a run and checks the output name before it is used.
 * Parsing takes the source and output paths from the front of the argument queue, sets the
 * defaults, then applies the key=value options in order, so a later option overrides an earlier
 * one. A refused option prints its reason and the usage and makes parsing return false, while an
 * unsupported file type or a bad output pattern throws. The SDK root has to be set beforehand,
 * because the default process space is created through its class factory. Output names are built
 * by a formatter that accepts checked patterns.
 */
#include "renderoptions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "domresources.h"
#include "kplerror.h"
#include "kplnumbers.h"
#include "kplstream.h"
#include "toolconsole.h"

namespace {

// Passed with the line number to the error helpers, to say where an error was raised.
constexpr const char* kPlace = "tool\\renderoptions";

// The 44 lines after the first, each with its line end.
constexpr std::string_view kUsageBody = R"USAGE(Where: 
 <source file>                       Path to any input file supported by Orvo
 <output file | file pattern | none> Can either be a PDF file, "none", or a printf style pattern
                                     for a PNG, JPEG or TIFF where %u is replaced with the page
                                     number (starting from 1).
                                     For example:
                                       - "out.pdf", where each page will be rendered
                                         into images within a single pdf "out.pdf".
                                       - "out%u.png", where each page will be rendered
                                         into a series of PNG files (out1.png, out2.png etc.
                                       - "out%u.tif", where each page will be rendered
                                         into a series of TIFF files (out1.tif, out2.tif etc.
                                       - "out%u.jpg", where each page will be rendered
                                         into a series of JPEG files (out1.jpg, out2.jpg etc.
                                     Here, PNG only supports RGB formats. JPEG only supports 8-bit results.
                                     Specifying "none" as the file name results in rendering only with no output.
 [ key=value ... ]                   A trailing series of key/value pairs can be provided,
                                     Supported options are:
                                       - res=<integral resolution for x & y axes>
                                       - xres=<integral resolution for x axis>
                                       - yres=<integral resolution for y axis>
                                       - depth=<8 | 16>
                                       - alpha=<true | false>
                                       - overprintpreview=<true | false> (cannot be used with alpha)
                                       - aafactor=<1 | 2 | 3 | 4>
                                       - bigtiff=<true | false>
                                       - use16bitinternalrendering=<true | false>
                                         If true, then all intermediate rendering is performed using 16-bit
                                         depth before being downconverted to 8-bit before being copied from
                                         the GPU. The default is false.
                                       - processspace=<gray | rgb | cmyk>
                                       - processprofile=<path to a gray, RGB or CMYK ICC profile>
                                       - useoutputintent=<true | false>
                                         If true, and the input has a PDF CMYK output intent, then the output
                                         intent will be used as the process space, and if the final space is
                                         CMYK, then this intent will be use as the final space.
                                       - finalspace=<gray | rgb | cmyk>
                                       - finalprofile=<path to a gray, RGB or CMYK ICC profile>
                                       - optionalcontentevent=<none | view | print | export>
                                       - threadspergpu=<integer> The number of tile threads to use per GPU. The default is 1.
                                       - useallgpus=<true | false> If true, multiple renderers will be used for
                                         different pages if multiple GPUS are present. The default is false.
                                       - excludeintegratedgpus=<true | false> If true, integrated GPUs will not be used for
                                         usallgpus. The default is true.
)USAGE";

// Changes the letters A to Z alone and ignores the locale, so the bytes of a UTF-8 name stay as
// they are.
void toLowerASCII(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
}

std::string lowered(std::string_view s) {
    std::string out(s);
    toLowerASCII(out);
    return out;
}

// A whole value read as a signed decimal integer (leading white space and a
// sign taken by strtol); false for anything else and for values beyond long.
bool parseNumber(std::string_view value, long& out) {
    if (value.empty()) return false;
    const std::string text(value);
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    const long n = std::strtol(text.c_str(), &end, 10);
    // The end pointer has to reach the end of the text: "150" passes, while "150dpi" stops at the
    // d and is refused.
    if (errno == ERANGE || end != text.c_str() + text.size()) return false;
    out = n;
    return true;
}

// The low 8 bits of a number.
uint8_t low8(long n) { return uint8_t(static_cast<unsigned long>(n) & 0xFFu); }

// Takes the two exact words. Option values arrive in lower case from parse, so "True" on the
// command line works too; on a refusal out keeps its value.
bool parseBoolean(std::string_view value, bool& out) {
    if (value == "true") {
        out = true;
        return true;
    }
    if (value == "false") {
        out = false;
        return true;
    }
    return false;
}

bool parseResolution(std::string_view value, uint32_t& out) {
    long n = 0;
    // A resolution past 32 bits would wrap into a small one.
    if (!parseNumber(value, n) || n < 1 || static_cast<unsigned long>(n) > UINT32_MAX) return false;
    out = uint32_t(n);
    return true;
}

// Values that name files keep their case: the file system is case-sensitive.
bool isPathKey(std::string_view key) { return key == "processprofile" || key == "finalprofile"; }

// Why setOption refused a value of the key; the key alone tells it.
std::string_view refusalReason(std::string_view key) {
    // This table and the list of booleans below repeat the keys that setOption knows. A key added
    // there but not here would have its bad values reported as an unknown option.
    static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
        {"res", "the resolution must be a whole number of dots per inch from 1 to 4294967295"},
        {"xres", "the resolution must be a whole number of dots per inch from 1 to 4294967295"},
        {"yres", "the resolution must be a whole number of dots per inch from 1 to 4294967295"},
        {"aafactor", "the anti-alias factor must be 1, 2, 3 or 4"},
        {"depth", "the depth must be 8 or 16"},
        {"threadspergpu", "the threads per GPU must be a whole number from 1 to 255"},
        {"processspace", "the process space must be gray, rgb or cmyk"},
        {"finalspace", "the final space must be gray, rgb or cmyk"},
        {"optionalcontentevent", "the optional content event must be none, view, print or export"},
    };
    for (const auto& [name, reason] : kReasons)
        if (key == name) return reason;
    static constexpr std::string_view kBooleans[] = {"alpha", "use16bitinternalrendering", "overprintpreview",
                                                     "bigtiff", "useoutputintent", "useallgpus",
                                                     "excludeintegratedgpus"};
    for (std::string_view name : kBooleans)
        if (key == name) return "the value must be true or false";
    // Reached for a key that setOption does not know; the two profile keys, also missing above, do
    // not get this far because setOption does not refuse their values.
    return "there is no option of that name";
}

// The line before the usage that says which argument was refused and why.
void printRefusal(FILE* err, std::string_view argument, std::string_view reason) {
    // For the argument "depth=12" the line reads: Refused option 'depth=12': the depth must be 8
    // or 16.
    writeText(err, "Refused option '");
    writeText(err, argument);
    writeText(err, "': ");
    writeText(err, reason);
    writeText(err, "\n");
}

std::string_view extensionOf(std::string_view path) {
    // A path of one or two characters throws here, before the search for a dot.
    if (path.size() < 3) throw std::length_error("Cannot determine file extension for path " + std::string(path));
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return std::string_view();
    // The result starts with the last dot, so "a.b.pdf" gives ".pdf". It is a view into the
    // caller's path and is valid only as long as that text is.
    return path.substr(dot);
}

}  // namespace

KPL::IKPLClassFactory* CRenderOptions::factory() const {
    // A missing root and a root without a factory end in the same error, so callers may use the
    // pointer without a test.
    KPL::IKPLClassFactory* f = root ? root->getClassFactory() : nullptr;
    if (!f) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return f;
}

bool CRenderOptions::parse(FILE* err) {
    // Both paths are required; this is tested before either is taken, so with fewer than two
    // arguments the queue is left untouched.
    if (pendingArguments.size() < 2) {
        printUsage(err, programName);
        return false;
    }
    sourcePath = pendingArguments.front();
    pendingArguments.pop_front();
    // Throws for an unsupported extension, in which case neither the usage nor a refusal is
    // printed here.
    inputFormat = getInputType(sourcePath);
    outputPath = pendingArguments.front();
    pendingArguments.pop_front();
    // The word "none" is tested first because it has no extension and getRenderType would throw
    // for it. The comparison is case-sensitive.
    renderType = outputPath == "none" ? int32_t(eRenderNone) : getRenderType(outputPath);
    // These three types write a file per page through a pattern. A PDF output path is a plain
    // name, so a percent sign in it is not checked.
    if (renderType == eRenderTIFF || renderType == eRenderPNG || renderType == eRenderJPEG)
        checkOutputPattern(outputPath);

    // All defaults are set before the first option is read, so values left in the object from
    // before do not leak into this run.
    xResolution = yResolution = 150;
    depth = 8;
    bigTiff = false;
    // First use of the factory in this method: without a root, parsing throws here even when no
    // colour option is given.
    processColorSpace = KPL::IDOMColorSpaceDeviceRGB::create(factory());
    // Left null unless finalspace or finalprofile is given.
    finalColorSpace.reset();
    useOutputIntent = false;
    overprintPreview = false;
    antiAliasFactor = 1;
    alpha = false;
    use16BitInternalRendering = false;
    optionalContentEvent = 0;
    useAllGpus = false;
    excludeIntegratedGpus = true;
    threadsPerGpu = 1;

    while (!pendingArguments.empty()) {
        // Moved out before the pop destroys the element. The argument keeps its original case, so
        // a refusal quotes it as it was typed.
        const std::string argument = std::move(pendingArguments.front());
        pendingArguments.pop_front();
        // Split at the first equals sign, so a profile path may contain others:
        // "finalprofile=/a=b.icc" has the value "/a=b.icc".
        const size_t equals = argument.find('=');
        if (equals == std::string::npos) {
            printRefusal(err, argument, "an option is written key=value");
            printUsage(err, programName);
            return false;
        }
        // Keys are matched in lower case, so "Res=300" and "res=300" mean the same.
        const std::string key = lowered(std::string_view(argument).substr(0, equals));
        std::string value = argument.substr(equals + 1);
        // Must follow the key, which decides whether the value is a path whose case has to
        // survive.
        if (!isPathKey(key)) toLowerASCII(value);
        if (!setOption(key, value)) {
            printRefusal(err, argument, refusalReason(key));
            printUsage(err, programName);
            return false;
        }
    }
    return true;
}

// Applies one option and returns false for an unknown key or a refused value. It expects key and
// value as parse prepares them, since its comparisons are case-sensitive.
bool CRenderOptions::setOption(std::string_view key, std::string_view value) {
    long n = 0;
    if (key == "res") {
        uint32_t r = 0;
        if (!parseResolution(value, r)) return false;
        // Sets both axes, so order matters: "res=300 yres=600" gives 300 by 600, while "yres=600
        // res=300" gives 300 by 300.
        xResolution = yResolution = r;
        return true;
    }
    if (key == "xres") return parseResolution(value, xResolution);
    if (key == "yres") return parseResolution(value, yResolution);
    if (key == "aafactor") {
        if (!parseNumber(value, n)) return false;
        antiAliasFactor = low8(n);
        return antiAliasFactor >= 1 && antiAliasFactor <= 4;
    }
    if (key == "depth") {
        if (!parseNumber(value, n)) return false;
        depth = low8(n);
        return depth == 8 || depth == 16;
    }
    if (key == "threadspergpu") {
        if (!parseNumber(value, n)) return false;
        threadsPerGpu = low8(n);
        // With zero threads runThreadedMode would start no worker, and the queued pages would stay
        // unrendered.
        return threadsPerGpu != 0;
    }
    if (key == "alpha") return parseBoolean(value, alpha);
    if (key == "use16bitinternalrendering") return parseBoolean(value, use16BitInternalRendering);
    if (key == "overprintpreview") return parseBoolean(value, overprintPreview);
    if (key == "bigtiff") return parseBoolean(value, bigTiff);
    if (key == "useoutputintent") return parseBoolean(value, useOutputIntent);
    if (key == "useallgpus") return parseBoolean(value, useAllGpus);
    if (key == "excludeintegratedgpus") return parseBoolean(value, excludeIntegratedGpus);
    // processspace and processprofile write the same field, as finalspace and finalprofile do
    // below, so the last one given wins.
    if (key == "processspace") return setColorSpace(value, processColorSpace);
    if (key == "finalspace") return setColorSpace(value, finalColorSpace);
    if (key == "processprofile") {
        processColorSpace = profileSpace(value);
        return true;
    }
    if (key == "finalprofile") {
        finalColorSpace = profileSpace(value);
        return true;
    }
    if (key == "optionalcontentevent") {
        // The position in this list is the stored code: "print" gives 2. Reordering the words
        // would change what the options mean to the code that reads the field.
        static constexpr std::string_view kEvents[] = {"none", "view", "print", "export"};
        for (int32_t i = 0; i < 4; ++i) {
            if (value == kEvents[i]) {
                optionalContentEvent = i;
                return true;
            }
        }
        return false;
    }
    return false;
}

// Replaces the space for one of the three known names and leaves it alone otherwise, so a refused
// value does not clear an earlier choice.
bool CRenderOptions::setColorSpace(std::string_view value, KPL::shared_ptr<KPL::IDOMColorSpace>& space) const {
    if (value == "gray") {
        space = KPL::IDOMColorSpaceDeviceGray::create(factory());
    } else if (value == "rgb") {
        space = KPL::IDOMColorSpaceDeviceRGB::create(factory());
    } else if (value == "cmyk") {
        space = KPL::IDOMColorSpaceDeviceCMYK::create(factory());
    } else {
        return false;
    }
    return true;
}

// Builds a colour space from an ICC profile file: the file is opened as a stream, the stream
// becomes a profile, and the profile becomes the space.
KPL::shared_ptr<KPL::IDOMColorSpace> CRenderOptions::profileSpace(std::string_view path) const {
    KPL::IKPLClassFactory* f = factory();
    KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::createFromFile(f, path);
    KPL::shared_ptr<KPL::IDOMICCProfile> profile = KPL::IDOMICCProfile::create(f, stream, 0, KPL::KPLSysString());
    return KPL::IDOMColorSpaceICCBased::create(f, profile, nullptr);
}

void printUsage(FILE* err, std::string_view programName) {
    writeText(err, "Usage: ");
    writeText(err, programName);
    writeText(err, " <source file> <output file or file pattern> [ key=value ... ]\n");
    // The body is one raw string literal, so its line breaks and indentation reach the user
    // exactly as they stand there.
    writeText(err, kUsageBody);
}

// Chooses the input format by the extension alone, without opening the file. The comparison
// ignores case, so "A.PDF" gives 0.
int32_t getInputType(std::string_view path) {
    static constexpr std::pair<std::string_view, int32_t> kTypes[] = {
        {".pdf", 0}, {".xps", 1}, {".ps", 2},  {".eps", 3},  {".svg", 4},  {".pcl", 5},
        {".pxl", 6}, {".ijp", 7}, {".zip", 8}, {".oxps", 9}, {".prn", 10},
    };
    const std::string ext = lowered(extensionOf(path));
    if (!ext.empty())
        for (const auto& [name, code] : kTypes)
            if (ext == name) return code;
    // Covers both a path without a dot and an extension that is not in the table.
    throw std::invalid_argument("Unsupported file type for path " + std::string(path));
}

// The extension has to match as a whole: "out%u.TIF" is a TIFF, while ".tiff" and ".jpeg" are not
// in the table and throw.
int32_t getRenderType(std::string_view path) {
    static constexpr std::pair<std::string_view, int32_t> kTypes[] = {
        {".pdf", eRenderPDF}, {".tif", eRenderTIFF}, {".png", eRenderPNG}, {".jpg", eRenderJPEG}};
    const std::string ext = lowered(extensionOf(path));
    if (!ext.empty())
        for (const auto& [name, code] : kTypes)
            if (ext == name) return code;
    throw std::invalid_argument("Unsupported render file type for path " + std::string(path));
}

// Walks the pattern as printf would. The formatter gets a single unsigned argument, so a second
// conversion, or one such as %s, would read an argument that is missing or of the wrong type,
// which is undefined behaviour.
void checkOutputPattern(std::string_view pattern) {
    bool haveNumber = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        const size_t start = i++;
        // "%%" prints a percent sign and uses no argument, so it may occur any number of times; i
        // now stands on its second character and the loop steps past it.
        if (i < pattern.size() && pattern[i] == '%') continue;
        while (i < pattern.size() && std::string_view("-+ #0").find(pattern[i]) != std::string_view::npos) ++i;
        while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') ++i;
        // For "%03u" the flag loop takes the 0, the width loop the 3, and u is accepted here. A
        // precision or a length, as in "%.3u" or "%lu", stops at the dot or the l and is refused.
        const bool isNumber = i < pattern.size() && std::string_view("uoxX").find(pattern[i]) != std::string_view::npos;
        // The text quoted in the error. When the pattern ends inside the conversion there is no
        // last character to include, so "out%5" quotes "%5".
        const std::string conversion(pattern.substr(start, i < pattern.size() ? i - start + 1 : i - start));
        if (!isNumber || haveNumber) {
            throwToolError(kPlace, __LINE__,
                           std::string(haveNumber && isNumber ? "A second conversion \"" : "The conversion \"") +
                               conversion + "\" cannot be used in the output pattern \"" + std::string(pattern) +
                               "\": it may hold \"%%\" and one conversion of the page number (u, o, x or X, "
                               "with flags and a width)");
        }
        // From here on another number conversion is an error: "%u-%u.png" is refused at its second
        // %u.
        haveNumber = true;
    }
}

// Gives the file name of a page: "out%03u.png" with page 7 becomes "out007.png", and "%%" becomes
// a single percent sign.
std::string formatOutputName(const std::string& pattern, uint32_t pageNumber) {
    // Only a checked pattern is handed to the formatter.
    checkOutputPattern(pattern);
    char name[260];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The compiler cannot check a pattern known only at run time, so its warning is switched off
    // around this call; the check above takes its place.
    kplSnprintf(name, sizeof(name), pattern.c_str(), pageNumber);
#pragma GCC diagnostic pop
    return std::string(name);
}

std::string systemErrorText(int error) {
    char text[256];
    // The GNU form of strerror_r returns a pointer that may lead to a fixed string instead of the
    // buffer, so the returned pointer is used and not text. Copying it into the string also frees
    // the result from the local buffer.
    return strerror_r(error, text, sizeof text);
}

void checkOutputFolder(const std::string& pattern) {
    // Page 1 stands for all pages. If the conversion is in a folder name, as in "p%u/a.png", the
    // folder tested is "p1".
    const std::string name = formatOutputName(pattern, 1);
    const size_t slash = name.rfind('/');
    // "a.png" gives the current folder, "/a.png" the root, and "x/y/a.png" gives "x/y". The root
    // is a case of its own because the text before its slash is empty.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    struct stat status;
    // Stays 0 when the tests pass; otherwise it holds the first failure, in the order existence,
    // being a folder, and permission. ENOTDIR is set by hand because stat has succeeded there and
    // errno says nothing. Creating a file in a folder needs both write and search permission,
    // hence the two access flags.
    int error = 0;
    if (::stat(folder.c_str(), &status) != 0)
        error = errno;
    else if (!S_ISDIR(status.st_mode))
        error = ENOTDIR;
    else if (::access(folder.c_str(), W_OK | X_OK) != 0)
        error = errno;
    if (error) {
        throwToolError(kPlace, __LINE__,
                       "The output folder \"" + folder + "\" of \"" + pattern +
                           "\" cannot be written: " + systemErrorText(error));
    }
}
