// Font-map fonts: installed font files handed to the interpreter as font
// resources of the "%vdxfont%" device, each next to the small program that
// defines its font when the interpreter first asks for the name.
#include <string>

#include "distilltext.h"
#include "fontmap.h"
#include "kplerror.h"
#include "kplfs.h"
#include "kplsession.h"
#include "kpltempstore.h"
#include "tulninstanceimpl.h"
#include "vmcore.h"

namespace KPL {

namespace {

const char* const kPlace = "tuln\\fontmapfonts";

[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

// The faces' character maps, (3, 10) before (3, 1).
const char* const kEnumCMaps =
    "    /EnumCMaps\n    {\n      [16#3000A 16#30001] \n      {\n        1 index 1 index known { exch pop exit }{ pop } ifelse\n"
    "      } forall\n    } bind\n";

}  // namespace

// The program takes one of three shapes: a PFB file run through a decode filter, a CIDFont when
// VDXFontCIDSystemInfo is defined, or else the ROM font of that name, with the installed file as a
// plain Font if there is none.
std::string CTulnInstance::fontFileResourceText(std::string_view name, int32_t face, bool pfb) {
    // Hex digits need no escaping in a PostScript string or file name, whatever the font name
    // holds. A name "AB" becomes 4142, used both in the file name and in "<4142> cvn".
    const std::string hex = lowerHexOf(name);
    const std::string file = "%vdxfont%" + hex;
    const std::string rom = psLiteralBody("%font%" + std::string(name));
    // The old allocation mode stays on the operand stack until the closing setglobal takes it, so
    // the code between must leave the stack balanced.
    std::string t = "currentglobal true setglobal\n";
    if (pfb) {
        t += "(" + file + ") (r) file /PFBDecode filter cvx exec\n";
        return t + "setglobal\n";
    }
    const std::string index = face >= 0 ? std::to_string(face) : std::string();
    // where leaves the dictionary that holds the key below the name and the new mark; "3 -1 roll"
    // lifts it out to fetch the value for /CIDSystemInfo.
    t += "/VDXFontCIDSystemInfo where\n{\n  <" + hex + "> cvn\n  <<\n    3 -1 roll /VDXFontCIDSystemInfo get\n"
         "    /CIDSystemInfo exch\n    /File (" + file + ")\n    /CIDFont true\n";
    if (face >= 0) t += "    /Index " + index + "\n";
    t += kEnumCMaps;
    t += "  >> definesfntfontset 0 get /CIDFont defineresource pop\n}\n{\n";
    // A successful status leaves four values besides its true, hence the four pops before the ROM
    // font is run.
    t += "  (" + rom + ") status\n  {\n    pop pop pop pop\n    (" + rom + ") run\n  }\n  {\n    <" + hex +
         "> cvn\n    <<\n      /File (" + file + ")\n      /CIDSystemInfo null\n";
    if (face >= 0) t += "      /Index " + index + "\n";
    t += kEnumCMaps;
    t += "    >> definesfntfontset 0 get /Font defineresource pop\n  } ifelse\n} ifelse\n";
    return t + "setglobal\n";
}

void CTulnInstance::defineFontFileResource(CKPLFS& fs, std::string_view name, std::string_view path, int32_t face,
                                           bool pfb) {
    const std::string text = fontFileResourceText(name, face, pfb);
    shared_ptr<IKPLTempStore> store = m_session ? m_session->getTempStore() : nullptr;
    if (!store) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    store->createTempStreams(reader, writer);
    if (!reader || !writer) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The whole program is written and the writer closed before the reader is bound, so no open of
    // the name can meet a partial text.
    writer->open();
    writer->completeWriteOrThrow(text.data(), uint32_t(text.size()));
    writer->flush();
    writer->close();
    // Two bindings belong together: the plain name leads to the program, and the hex name to the
    // font file that the program's /File entry opens.
    if (!fs.setStreamForFile(reader, name)) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IInputStream> font = IInputStream::createFromFile(m_classFactory, path);
    if (!font || !fs.setStreamForFile(font, lowerHexOf(name))) fail(KPL_ERR_UNDEFINED, __LINE__);
}

void CTulnInstance::installFontMapFonts(std::string_view fontFolder) {
    std::string path(fontFolder);
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    path += "FontMap";
    CFontMap map(m_classFactory, path, false);
    CKPLFS* fs = m_context ? kplfsOfDevice(fsFindDevice(m_context, "%vdxfont%")) : nullptr;
    if (!fs) fail(KPL_ERR_UNDEFINED, __LINE__);
    for (const auto& [name, entry] : map.names()) defineFontFileResource(*fs, name, entry.path, entry.face, false);
}

}  // namespace KPL
