// The plain DOM font, the bytes and hashes of font sources, the CID map and
// the registration of the font classes.
#include "domfontimpl.h"
#include "kpllock.h"

namespace KPL {

namespace {
// A chain of fonts used as each other's sources ends here.
constexpr int kMaxSourceDepth = 16;
// The line an unknown font source type is reported at (error texts carry it).
constexpr int kUnknownSourceTypeLine = 58;
}  // namespace

// Follows fonts to their sources in a loop until a source with a stream turns up. Each font passed
// uses one of the 16 rounds, so 15 fonts ending in a stream still resolve, while 16 fonts do not.
shared_ptr<IInputStream> fontSourceStream(const shared_ptr<IDOMFontSource>& start) {
    shared_ptr<IDOMFontSource> source = start;
    for (int depth = 0; depth < kMaxSourceDepth; ++depth) {
        // Checked on every round, so it covers a null argument as well as a null source handed
        // back by a font.
        if (!source) throwKPLErrorWithMessage(KPL_ERR_BAD_FONT, "dom\\domfont", __LINE__, "Font has no Font Source");
        switch (source->getFontSourceType()) {
            case eFontSourceStreamFilter: {
                auto filter = objectCast<IDOMFontSourceStreamFilter>(source);
                // The break leaves only the switch, so an object that lacks the interface its type
                // number promises ends in the "Unknown font source type" error below.
                if (!filter) break;
                return filter->getStream();
            }
            case eFontSourceStream: {
                auto stream = objectCast<IDOMFontSourceFromStream>(source);
                if (!stream) break;
                return stream->getStream();
            }
            case eFontSourceFont: {
                auto font = objectCast<IDOMFont>(source);
                if (!font) break;
                source = font->getFontSource();
                // Goes on with the loop and so passes by the error after the switch.
                continue;
            }
            default: break;
        }
        throwKPLErrorWithMessage(KPL_ERR_BAD_FONT, "dom\\domfont", kUnknownSourceTypeLine, "Unknown font source type");
    }
    // Reached when all the rounds met fonts, as with two fonts that name each other as source.
    throwKPLErrorWithMessage(KPL_ERR_BAD_FONT, "dom\\domfont", __LINE__, "Font sources deeply nested");
}

bool hashFontSource(const shared_ptr<IDOMFontSource>& source, uint64_t& hash) {
    // Fonts hash through their sources; a cycle of fonts is cut by depth.
    thread_local int depth = 0;
    // The count is kept per thread and spans the nested calls: a font's computeHash comes back
    // here with its own source.
    if (depth >= kMaxSourceDepth) return false;
    auto hashable = dynamic_cast<IDOMHashable*>(source.get());
    // A null source ends here too, as the cast of a null pointer gives null.
    if (!hashable) return false;
    ++depth;
    struct Leave {
        // The destructor lowers the count on return and on an exception alike; a missed step would
        // leave the thread with less depth for later hashes.
        ~Leave() { --depth; }
    } leave;
    return hashable->computeHash(hash);
}

shared_ptr<IDOMFontOpenType::CCIDMap> IDOMFontOpenType::CCIDMap::create(const KPLSysString& registry,
                                                                       const KPLSysString& ordering,
                                                                       int32_t supplement,
                                                                       const CKPLVector<uint16_t>& cidToGlyph) {
    shared_ptr<CCIDMap> map = makeObject<CCIDMap>();
    map->registry = registry;
    map->ordering = ordering;
    map->supplement = supplement;
    map->cidToGlyph = cidToGlyph;
    return map;
}

// --- Plain font ---------------------------------------------------------------------

shared_ptr<IKPLObject> CDOMFont::createObject(const CClassParams*, IKPLClassFactory* factory) {
    shared_ptr<CDOMFont> font = makeObject<CDOMFont>();
    // The record is not used here; its data enters through init. The font keeps a plain pointer to
    // the factory and does not own it.
    font->setClassFactory(factory);
    return font;
}

bool CDOMFont::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const IDOMFont::Data*>(&record);
    // A record of another type is refused before any field changes.
    if (!d) return false;
    // A null source is accepted here; getFontSource then throws until one is set.
    m_source = d->fontSource;
    m_fontType = eDOMFontPlain;
    return true;
}

bool CDOMFont::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!factory) return false;
    IDOMFont::Data record;
    // The copy shares the source object with this font.
    record.fontSource = m_source;
    factory->createInstance(out, classID(), &record);
    // Success is read from out alone: no object there means the clone failed.
    return bool(out);
}

void CDOMFont::getCharacterMap(DOMCharacterMap&, uint32_t) {
    throwKPLErrorWithMessage(KPL_ERR_BAD_FONT, "dom\\domfont", __LINE__,
                             "Attempt made to get the character map; invalid operation for this font type");
}

void registerDOMFontClasses(IKPLClassFactory* factory) {
    // A null factory is ignored without an error.
    if (!factory) return;
    factory->registerClass(CDOMFont::classID(), &CDOMFont::createObject);
    factory->registerClass(CDOMFontOpenType::classID(), &CDOMFontOpenType::createObject);
    factory->registerClass(CDOMFontOpenTypeTT::classID(), &CDOMFontOpenTypeTT::createObject);
    factory->registerClass(CDOMFontSourceFromStream::classID(), &CDOMFontSourceFromStream::createObject);
    factory->registerClass(CDOMFontSourceObfuscationConverter::classID(),
                           &CDOMFontSourceObfuscationConverter::createObject);
    // Type 3 and PCL fonts have their own registration functions, called from here so that one
    // call enters all the font classes.
    registerDOMType3FontClass(factory);
    registerDOMPCLFontClasses(factory);
}

}  // namespace KPL
