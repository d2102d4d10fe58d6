// The root object's access to the installed fonts: the font map file in the
// cache directory, brought up to date once per root object, and looked up
// anew for each query.
#include <string>

#include "domfont.h"
#include "fontmap.h"
#include "kplerror.h"
#include "kplstream.h"
#include "tulnorvoimpl.h"

namespace TulnOrvo {

namespace {
const char* const kPlace = "tulnorvo\\systemfonts";
}  // namespace

void CTulnOrvo::ensureFontMapReady() {
    KPL::CKPLLock l(m_fontMapLock);
    if (m_fontMapPath.empty()) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (m_fontMapReady) return;
    KPL::CFontMap map(this, m_fontMapPath, false);
    map.scanFontFolders();
    map.writeMapFile();
    m_fontMapReady = true;
}

std::string CTulnOrvo::getFontMapPath() {
    ensureFontMapReady();
    return m_fontMapPath;
}

bool CTulnOrvo::hasFont(std::string_view name) {
    ensureFontMapReady();
    if (m_fontMapPath.empty()) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const KPL::CFontMap map(this, m_fontMapPath, false);
    return map.find(std::string(name)) != nullptr;
}

void CTulnOrvo::findFont(std::string_view name, KPL::shared_ptr<KPL::IDOMFontSource>& source, uint32_t& index) {
    ensureFontMapReady();
    if (m_fontMapPath.empty()) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    std::string path;
    int32_t face = 0;
    {
        const KPL::CFontMap map(this, m_fontMapPath, false);
        const KPL::CFontMap::Entry* entry = map.find(std::string(name));
        if (!entry) KPL::throwKPLError(KPL::KPL_ERR_FONT_NOT_FOUND, kPlace, __LINE__);
        path = entry->path;
        face = entry->face;
    }
    KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::createFromFile(this, path);
    source = KPL::IDOMFontOpenType::create(this, stream);
    index = face < 0 ? 0u : uint32_t(face);
}

}  // namespace TulnOrvo
