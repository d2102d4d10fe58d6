// The property store of a DOM image: named settings and facts that the parts
// making, encoding, decoding and painting an image pass to each other (the
// JPEG quality, the TIFF compression, what the JPEG decoder found in a file).
//
// A thread-safe map from a wide-string key to a text value or an object
// reference; booleans and integers are stored as text ("true", "false",
// decimal digits) and read back by parsing. A key keeps its first value for
// the life of the store: later sets under it change nothing. Out arguments are
// written only when a getter answers true. Any thread may use a store; each
// access holds the store's spin lock for one lookup or insertion.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "kplobject.h"
#include "kplstring.h"

namespace KPL {

class IDOMImageProperties : public virtual IKPLObject {
public:
    virtual void setString(const KPLString& key, const KPLString& value) = 0;
    // True when the key holds a text value.
    virtual bool getString(const KPLString& key, KPLString& value) const = 0;
    // "true" or "false".
    virtual void setBool(const KPLString& key, bool value) { setString(key, kplStr(value ? u"true" : u"false")); }
    // True when the key holds text; the value is true only for exactly "true".
    virtual bool getBool(const KPLString& key, bool& value) const {
        KPLString text;
        if (!getString(key, text)) return false;
        value = text == u"true";
        return true;
    }
    // Decimal text.
    virtual void setInt(const KPLString& key, int32_t value) {
        char digits[32];
        const int n = std::snprintf(digits, sizeof digits, "%d", int(value));
        setString(key, KPLString(digits, digits + (n > 0 ? n : 0)));
    }
    // True when the key holds text; the value is its leading decimal number
    // after white space and an optional sign (0 without digits, saturated at
    // the 32-bit limits).
    virtual bool getInt(const KPLString& key, int32_t& value) const {
        KPLString text;
        if (!getString(key, text)) return false;
        value = parseLeadingInt(text);
        return true;
    }
    virtual void setObject(const KPLString& key, const shared_ptr<IRCObject>& object) = 0;
    // True when the key holds an object, copied out with a reference of its own.
    virtual bool getObject(const KPLString& key, shared_ptr<IRCObject>& object) const = 0;


    static int32_t parseLeadingInt(std::u16string_view text) {
        size_t i = 0;
        while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
        int64_t v = 0;
        for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
            v = v * 10 + (text[i] - u'0');
            if (v > int64_t(INT32_MAX) + 1) v = int64_t(INT32_MAX) + 1;  // saturates below
        }
        if (negative) v = -v;
        if (v > INT32_MAX) return INT32_MAX;
        if (v < INT32_MIN) return INT32_MIN;
        return int32_t(v);
    }
};

// The one implementation of the store.
class CDOMImageProperties {
public:
    // A new, empty store. The class factory makes one too, under
    // DOMClassID::CDOMImageProperties; its init and clone refuse.
    static void create(shared_ptr<IDOMImageProperties>& out);
};

// The keys that the codecs read or write.
namespace ImagePropertyKeys {
inline constexpr std::u16string_view JpegQuality = u"jpegQuality";
inline constexpr std::u16string_view CompressionFormat = u"compressionFormat";
inline constexpr std::u16string_view Prediction = u"prediction";
inline constexpr std::u16string_view BigTiff = u"bigTiff";
inline constexpr std::u16string_view WriteICCProfile = u"writeICCProfile";
inline constexpr std::u16string_view ColorTransform = u"ColorTransform";
inline constexpr std::u16string_view HasApp13 = u"HasApp13";
inline constexpr std::u16string_view XpsJpeg = u"XpsJpeg";
// The PNG decoder's alpha verdict: whether one is stored, whether the alpha is
// fully opaque, and the extra-channel kind to report.
inline constexpr std::u16string_view HasAlphaProperties = u"image.m_bHasAlphaProperties";
inline constexpr std::u16string_view ReallyStupidAlpha = u"image.m_reallyStupidAlpha";
inline constexpr std::u16string_view ExtraChannelType = u"image.m_extraChannelType";
}  // namespace ImagePropertyKeys

}  // namespace KPL
