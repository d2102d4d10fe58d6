// The schema tables of the strict filter, and the filter.
#include "kplerror.h"
#include "xmpimpl.h"

namespace KPL {

namespace {

struct CPair {
    const char* key;
    const char* value;
};

// Copies the texts into the map, so the pairs need to live only for the call.
XMPPrefixMap build(std::initializer_list<CPair> pairs) {
    XMPPrefixMap m;
    for (const CPair& p : pairs) m.emplace(KPLSysString(p.key), KPLSysString(p.value));  // the first of a key stays
    return m;
}

// A namespace listed here passes the filter whole: isKnownProperty() looks for the key and does
// not read the property's name. pdf stands in both tables, and as this one is tried first, its
// properties pass by namespace alone. The tables are filled during static initialisation, so
// static initialisers of other source files must not depend on them.
const XMPPrefixMap g_pdfaNamespaces = build({
    {xmpns::rdf, "rdf"},
    {xmpns::pdfaExtension, "pdfaExtension"},
    {xmpns::pdfaid, "pdfaid"},
    {xmpns::pdfuaid, "pdfuaid"},
    {xmpns::pdfaSchema, "pdfaSchema"},
    {xmpns::pdfaProperty, "pdfaProperty"},
    {xmpns::pdfaType, "pdfaType"},
    {xmpns::pdfaField, "pdfaField"},
    {xmpns::pdfxid, "pdfxid"},
    {xmpns::pdf, "pdf"},
    {xmpns::pdfx, "pdfx"},
    {xmpns::pdfe, "pdfe"},
});

// Properties of these namespaces are checked by name as well. The prefix is the one used to build
// keys in buildKnown(), so the two must be spelled alike; a namespace added here without a group
// there would have its properties rejected. The prefix a packet chose plays no part.
const XMPPrefixMap g_standardNamespaces = build({
    {xmpns::crs, "crs"},
    {xmpns::exif, "exif"},
    {xmpns::aux, "aux"},
    {xmpns::pdf, "pdf"},
    {xmpns::photoshop, "photoshop"},
    {xmpns::tiff, "tiff"},
    {xmpns::xmp, "xmp"},
    {xmpns::xmpBJ, "xmpBJ"},
    {xmpns::xmpMM, "xmpMM"},
    {xmpns::xmpRights, "xmpRights"},
    {xmpns::xmpTPg, "xmpTPg"},
    {xmpns::xmpDM, "xmpDM"},
    {xmpns::xmpidq, "xmpidq"},
    {xmpns::dc, "dc"},
});

// Turns each group into keys of the form prefix:name. The names are split at single spaces, and
// adjacent literals are joined by the language, so a literal that is continued must end with a
// space: without it "Brightness " and "CameraProfile" would become one name that matches neither.
// A doubled space would add a key with an empty name.
std::map<KPLSysString, int32_t> buildKnown() {
    static const struct {
        const char* prefix;
        const char* names;
    } groups[] = {
        {"aux", "Lens SerialNumber"},
        {"crs", "AutoBrightness AutoContrast AutoExposure AutoShadows BlueHue BlueSaturation Brightness "
                "CameraProfile ChromaticAberrationB ChromaticAberrationR ColorNoiseReduction Contrast CropAngle "
                "CropBottom CropHeight CropLeft CropRight CropTop CropUnits CropWidth Exposure GreenHue "
                "GreenSaturation HasCrop HasSettings LuminanceSmoothing RawFileName RedHue RedSaturation Saturation "
                "ShadowTint Shadows Sharpness Temperature Tint ToneCurve ToneCurveName Version VignetteAmount "
                "VignetteMidpoint WhiteBalance"},
        {"dc", "contributor coverage creator date description format identifier language publisher relation "
               "rights source subject title type"},
        {"exif", "ApertureValue CFAPattern ColorSpace CompressedBitsPerPixel Contrast CustomRendered "
                 "DateTimeDigitized DateTimeOriginal DeviceSettingDescription DigitalZoomRatio ExifVersion "
                 "ExposureBiasValue ExposureIndex ExposureMode ExposureProgram ExposureTime FNumber FileSource "
                 "Flash FlashEnergy FocalLength FocalLengthIn35mmFilm FocalPlaneResolutionUnit "
                 "FocalPlaneXResolution FocalPlaneYResolution GPSAltitude GPSAltitudeRef GPSAreaInformation GPSDOP "
                 "GPSDestBearing GPSDestBearingRef GPSDestDistance GPSDestDistanceRef GPSDestLatitude "
                 "GPSDestLongitude GPSDifferential GPSImgDirection GPSImgDirectionRef GPSLatitude GPSLongitude "
                 "GPSMapDatum GPSMeasureMode GPSProcessingMethod GPSSatellites GPSSpeed GPSSpeedRef GPSStatus "
                 "GPSTimeStamp GPSTrack GPSTrackRef GPSVersionID GainControl ISOSpeedRatings ImageUniqueID "
                 "LightSource MaxApertureValue MeteringMode OECF PixelXDimension PixelYDimension RelatedSoundFile "
                 "Saturation SceneCaptureType SceneType SensingMethod Sharpness SpatialFrequencyResponse "
                 "SpectralSensitivity SubjectArea SubjectDistance SubjectDistanceRange SubjectLocation UserComment "
                 "WhiteBalance"},
        {"pdf", "Keywords PDFVersion Producer"},
        {"photoshop", "AuthorsPosition CaptionWriter Category City Country Credit DateCreated Headline Instructions "
                      "Source State SupplementalCategories TransmissionReference Urgency"},
        {"tiff", "Artist BitsPerSample Compression Copyright DateTime ImageDescription ImageLength ImageWidth Make "
                 "Model Orientation PhotometricInterpretation PlanarConfiguration PrimaryChromaticities "
                 "ReferenceBlackWhite ResolutionUnit SamplesPerPixel Software TransferFunction WhitePoint "
                 "XResolution YCbCrCoefficients YCbCrPositioning YCbCrSubSampling YResolution"},
        {"xmp", "Advisory BaseURL CreateDate CreatorTool Identifier Label MetadataDate ModifyDate Nickname Rating "
                "Thumbnails"},
        {"xmpBJ", "JobRef"},
        {"xmpDM", "absPeakAudioFilePath album altTapeName altTimecode artist audioChannelType audioCompressor "
                  "audioModDate audioSampleRate audioSampleType beatSpliceParams composer contributedMedia copyright "
                  "duration engineer fileDataRate genre instrument introTime key logComment loop markers "
                  "metadataModDate numberOfBeats outCue projectRef pullDown relativePeakAudioFilePath "
                  "relativeTimestamp releaseDate resampleParams scaleType scene shotDate shotLocation shotName "
                  "speakerPlacement startTimecode stretchMode tapeName tempo timeScaleParams timeSignature "
                  "trackNumber videoAlphaMode videoAlphaPremultipleColor videoAlphaUnityIsTransparent "
                  "videoColorSpace videoCompressor videoFieldOrder videoFrameRate videoFrameSize videoModDate "
                  "videoPixelAspectRatio videoPixelDepth"},
        {"xmpMM", "DerivedFrom DocumentID History InstanceID LastURL ManageTo ManageUI ManagedFrom Manager "
                  "ManagerVariant RenditionClass RenditionOf RenditionParams SaveID VersionID"},
        {"xmpRights", "Certificate Marked Owner UsageTerms WebStatement"},
        {"xmpTPg", "Colorants Fonts MaxPageSize NPages PlateNames"},
        {"xmpidq", "Scheme"},
    };
    std::map<KPLSysString, int32_t> m;
    for (const auto& g : groups) {
        const std::string_view names(g.names);
        // For "Lens SerialNumber" the first end is 4, giving aux:Lens, and at becomes 5. No
        // further space is found, so end becomes the length, 17, giving aux:SerialNumber; at is
        // then 18 and the loop stops.
        for (size_t at = 0; at < names.size();) {
            size_t end = names.find(' ', at);
            if (end == std::string_view::npos) end = names.size();
            KPLSysString key(g.prefix);
            key += ":";
            key.append(names.data() + at, end - at);
            // The value carries no meaning for isKnownProperty(), which asks only whether the key
            // is there. A name listed twice in a group would leave one entry.
            m.emplace(std::move(key), 1);
            at = end + 1;
        }
    }
    return m;
}

const std::map<KPLSysString, int32_t> g_knownProperties = buildKnown();

const char kPlace[] = "common\\support\\xmpparser";
[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

}  // namespace

// The three accessors return the tables themselves, not copies, so the references stay good until
// static objects are destroyed at exit.
const XMPPrefixMap& xmpPdfaNamespaces() { return g_pdfaNamespaces; }
const XMPPrefixMap& xmpStandardNamespaces() { return g_standardNamespaces; }
const std::map<KPLSysString, int32_t>& xmpKnownProperties() { return g_knownProperties; }

}  // namespace KPL

using namespace KPL;

// Decides in two stages: a namespace of the first table is enough by itself, and one of the second
// table also needs its name in the known list. dc with title becomes "dc:title" and is found; dc
// with colour becomes "dc:colour" and is not. A namespace in neither table, or a null node, gives
// false.
bool CXmp::isKnownProperty(const Node& property) {
    if (!property) return false;
    if (g_pdfaNamespaces.count(property->ns)) return true;
    auto it = g_standardNamespaces.find(property->ns);
    if (it == g_standardNamespaces.end()) return false;
    // Built from the table's prefix, not the packet's, so a packet that binds the dc namespace to
    // another prefix is judged the same way.
    KPLSysString qualified = it->second;
    qualified += ":";
    qualified += property->name;
    return g_knownProperties.count(qualified) != 0;
}

// Works on two levels: the children of rdf, whatever their names, and the properties directly
// inside them. What lies below an accepted property is not examined, so structures and arrays stay
// as they are.
void CXmp::filterKnownProperties(const Node& rdf) {
    if (!rdf) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    keepChildren(*rdf, [](CXMPNode& description) {
        // Wraps the child in a temporary reference because isKnownProperty() takes a Node. The
        // count is kept in the node and the list still holds its own reference, so the end of the
        // temporary does not destroy the child.
        keepChildren(description, [](CXMPNode& p) { return isKnownProperty(Node(&p)); });
        // Tested after the properties are filtered, so a description that has just lost its last
        // one goes too. One with dc:title and an unknown property stays with the title; one with
        // the unknown property alone is removed, as is one that had no child elements to begin
        // with.
        return !description.children.empty();
    });
}
