// The DOM image filters: their records, checks, creation, hashes and the
// frames they make through the filter packs.
#include <cmath>
#include <string_view>

#include "domimagefilters.h"
#include "dompaint.h"
#include "domutil.h"
#include "imagefilterframes.h"

namespace KPL {

using namespace paint;

namespace {

// The place reported when an existing filter fails to make a frame or a hash. Failures while
// creating a filter carry kResourcesPlace instead, through createFail.
constexpr const char* kFilterPlace = "dom\\domimagefilters";

[[noreturn]] void createFail(int code, int line, const char* text = nullptr) {
    domFail(code, kResourcesPlace, line, text);
}
[[noreturn]] void filterFail(int code, int line, const char* text = nullptr) {
    domFail(code, kFilterPlace, line, text);
}

// The shared part of every filter class: the record as its only state.
// K supplies its interface I, its record's acceptance and its hash.
template <class I, class K>
class CDOMImageFilter : public I {
public:
    using Data = typename I::Data;

    // The id comes from the kind, so the object, its registration and its create function share
    // one constant.
    CClassID getClassID() const override { return K::kClassID; }
    // Takes all settings at once. A record of another type is refused, or accepted and ignored by
    // kinds that need no settings, which then keep their default m_data. A refusal leaves the
    // earlier settings in place, since the copy is the last step.
    bool init(const CClassParams& record) override {
        // The cast tests the record's real type: the parameter is a reference, so a null result
        // means a record made for some other class, not a missing one.
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r) {
            if (K::kAcceptsAnyRecord) return true;
            reportWarningMessage(K::kInitName, "No params! (or incorrect type)");
            return false;
        }
        // The right type with unusable values. The result is false for each kind; kWarnsOnRefusal
        // decides only whether a warning is reported as well.
        if (!K::accepts(*r)) {
            if (K::kWarnsOnRefusal) reportWarningMessage(K::kInitName, "No params! (or incorrect type)");
            return false;
        }
        // A copy is needed because the create functions pass the address of a local record that is
        // gone once they return. Colour spaces, colours and images inside it are held by shared
        // pointer, so the filter shares them with the caller.
        m_data = *r;
        return true;
    }
    // Copies by way of the factory: a new object of the same class id is made from the current
    // record. The class must therefore be registered and the record must be one its kind accepts.
    // A null factory gives false and leaves out empty.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        out.reset();
        return factory && factory->createInstance(out, K::kClassID, &m_data) && out;
    }
    // The new frame is gathered in a local pointer, so source may refer to the very pointer that
    // the caller assigns the result to, as applyFilter does.
    shared_ptr<IImageFrame> createFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source) override {
        shared_ptr<IImageFrame> frame;
        // A false result and an empty frame are treated alike, so callers never receive a null
        // frame from here.
        if (!K::makeFrame(factory, source, frame, m_data) || !frame) filterFail(KPL_ERR_IMAGE_DECODE, K::kFrameLine);
        return frame;
    }
    // Overrides the kinds' accessor where their interface has one.
    const Data& getParameters() const { return m_data; }
    // Starts from 0 and is worked out anew at each call. The kinds mix in their name as text
    // besides the settings; without it the inverter and the deindexer, which have nothing else to
    // hash, would give the same value.
    uint64_t computeFilterHash() const override {
        uint64_t h = 0;
        K::hash(m_data, h);
        return h;
    }

    const Data& data() const { return m_data; }

protected:
    // Holds the defaults of Data until init copies a record in. For filters made without a record,
    // those defaults are the settings in use.
    Data m_data;
};

// The creation function given to registerClass. It ignores both arguments, so a record has to
// reach the object through init, and an object made without one holds default settings.
template <class Filter>
shared_ptr<IKPLObject> makeFilter(const CClassParams*, IKPLClassFactory*) {
    return makeObject<Filter>();
}

// Makes and initialises a filter of class id; error 2 (or `refusal`) when it
// is not made or refuses the record.
template <class I>
shared_ptr<I> makeInitialised(IKPLClassFactory* factory, const CClassID& id, const CClassParams* record, int line,
                              int refusal = KPL_ERR_UNDEFINED, const char* text = nullptr) {
    // A null factory has its own error code. The refusal code and the text apply only when the
    // object was not made or did not accept its record.
    if (!factory) createFail(KPL_ERR_BAD_ARGUMENTS, line);
    shared_ptr<I> filter = createInstance<I>(factory, id, record);
    if (!filter) createFail(refusal, line, text);
    return filter;
}

// The space's hash is taken apart in sh and then folded into h, so tryHashOf never gets at what h
// has gathered so far. A null space is an error here; where a space is optional the caller must
// test it first, as SpotMerger does. The text tells the kinds apart, since the line is the same
// for all of them.
void hashSpace(const shared_ptr<IDOMColorSpace>& space, uint64_t& h, const char* failure) {
    uint64_t sh = 0;
    if (!space || !tryHashOf(space.get(), sh)) filterFail(KPL_ERR_GENERAL, __LINE__, failure);
    hashPod(sh, h);
}
void hashNames(const CKPLVector<KPLSysString>& names, uint64_t& h) {
    // Names go in by list order and an empty list adds nothing, so a caller with several lists
    // hashes a label before each.
    for (const KPLSysString& n : names) hashData64(n.data(), uint32_t(n.size()), &h);
}

// --- The kinds -------------------------------------------------------------------------------

struct DePremultiplier {
    // What the base expects of a kind, here and in the structs below: a class id, a name for
    // warnings, two policies for records, a line for frame errors, an acceptance test, the frame
    // call and the hash. CDOMImageFilter uses them by name, so a new kind must supply each one.
    static constexpr CClassID kClassID = DOMClassID::CDOMDePremultiplierFilter;
    static constexpr const char* kInitName = "KPL::CDOMDePremultiplierFilter::init";
    // With nothing to set, even a record of another class lets init succeed. The warning policy
    // has no effect here, because accepts is always true.
    static constexpr bool kAcceptsAnyRecord = true, kWarnsOnRefusal = false;
    // Taken inside the kind because __LINE__ in the shared createFrame would be the same for every
    // filter. This way a frame error shows which kind failed.
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMDePremultiplierFilter::Data;
    static bool accepts(const Data&) { return true; }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        return createDePremultiplyImageFrame(f, s, o, d);
    }
    // Without settings the name is the whole input, so all filters of this kind hash alike and
    // callers may treat them as interchangeable.
    static void hash(const Data&, uint64_t& h) { hashText("ImageDePremultiplierFilter", h); }
};

struct BitScaler {
    static constexpr CClassID kClassID = DOMClassID::CDOMImageBitScalerFilter;
    static constexpr const char* kInitName = "KPL::CDOMImageBitScalerFilter::init";
    static constexpr bool kAcceptsAnyRecord = false, kWarnsOnRefusal = false;
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMImageBitScalerFilter::Data;
    // Any depth passes init. Whether a frame can be brought to it is left to
    // createBitScalerImageFrame, whose failure comes back from createFrame as
    // KPL_ERR_IMAGE_DECODE.
    static bool accepts(const Data&) { return true; }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        return createBitScalerImageFrame(f, s, o, d);
    }
    static void hash(const Data& d, uint64_t& h) {
        hashText("BitScalerFilter", h);
        // The depth takes part, so scalers to 8 and to 16 bits do not hash from the same input.
        hashPod(d.bitsPerComponent, h);
    }
};

struct Bleeder {
    static constexpr CClassID kClassID = DOMClassID::CDOMImageBleederFilter;
    static constexpr const char* kInitName = "KPL::CDOMImageBleederFilter::init";
    static constexpr bool kAcceptsAnyRecord = false, kWarnsOnRefusal = true;
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMImageBleederFilter::Data;
    // Zero is the one amount refused, and the refusal is reported as a warning.
    static bool accepts(const Data& d) { return d.amount != 0; }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        // This call takes the bare amount, not the whole record, so a setting added to Data would
        // have to be passed on here as well as hashed below.
        return createImageBleederImageFrame(f, s, o, d.amount);
    }
    static void hash(const Data& d, uint64_t& h) {
        hashText("ImageBleederFilter", h);
        hashPod(d.amount, h);
    }
};

struct ChannelSelector {
    static constexpr CClassID kClassID = DOMClassID::CDOMImageChannelSelectorFilter;
    static constexpr const char* kInitName = "KPL::CDOMImageChannelSelectorFilter::init";
    static constexpr bool kAcceptsAnyRecord = false, kWarnsOnRefusal = false;
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMImageChannelSelectorFilter::Data;
    static bool accepts(const Data&) { return true; }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        // Takes the settings one by one with the output frame last, unlike the kinds that hand
        // over their record.
        return createChannelSelectedImageFrame(f, s, d.mode, d.option, o);
    }
    static void hash(const Data& d, uint64_t& h) {
        hashText("ChannelSelectionFilter", h);
        hashPod(d.mode, h);
        hashPod(d.option, h);
    }
};

struct ColorConverter {
    static constexpr CClassID kClassID = DOMClassID::CDOMImageColorConverterFilter;
    static constexpr const char* kInitName = "KPL::CDOMImageColorConverterFilter::init";
    static constexpr bool kAcceptsAnyRecord = false, kWarnsOnRefusal = true;
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMImageColorConverterFilter::Data;
    // Only the target is required. Neither the intent nor the black point mode is looked at, which
    // is why create checks the range of the latter itself.
    static bool accepts(const Data& d) { return bool(d.target); }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        return createImageColourConverterImageFrame(f, s, o, d);
    }
    // The target space's hash seeds the value; useDefaults takes no part.
    static void hash(const Data& d, uint64_t& h) {
        // The null test covers a filter whose hash is asked for before init has supplied a target;
        // tryHashOf is then never reached.
        if (!d.target || !tryHashOf(d.target.get(), h))
            filterFail(KPL_ERR_GENERAL, __LINE__, "Unable to hash colour space");
        hashText("ImageColorConverterFilter", h);
        hashPod(d.intent, h);
        hashPod(d.blackPointMode, h);
    }
};

struct ColorKey {
    static constexpr CClassID kClassID = DOMClassID::CDOMImageColorKeyFilter;
    static constexpr const char* kInitName = "KPL::CDOMImageColorKeyFilter::init";
    static constexpr bool kAcceptsAnyRecord = false, kWarnsOnRefusal = false;
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMImageColorKeyFilter::Data;
    // The values are taken as pairs, so an empty or odd list is refused: {10, 20, 0, 5} passes and
    // {10, 20, 0} does not. A match with the source's components cannot be tested yet, because the
    // source arrives only with createFrame.
    static bool accepts(const Data& d) { return !d.keyRanges.empty() && d.keyRanges.size() % 2 == 0; }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        return createColourKeyImageFrame(f, s, o, d);
    }
    static void hash(const Data& d, uint64_t& h) {
        hashText("ColourKeyFilter", h);
        // Each bound is hashed in list order, so the same bounds given in another order are a
        // different input.
        for (uint16_t v : d.keyRanges) hashPod(v, h);
    }
};

struct Substitution {
    static constexpr CClassID kClassID = DOMClassID::CDOMImageColorSpaceSubstitutionFilter;
    static constexpr const char* kInitName = "KPL::CDOMImageColorSpaceSubstitutionFilter::init";
    static constexpr bool kAcceptsAnyRecord = false, kWarnsOnRefusal = true;
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMImageColorSpaceSubstitutionFilter::Data;
    // A missing space is the only thing refused, and it is reported as a warning.
    static bool accepts(const Data& d) { return bool(d.space); }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        return createImageSubstituteColourSpaceImageFrame(f, s, d.space, o);
    }
    static void hash(const Data& d, uint64_t& h) {
        // Writes straight into h, as the colour converter does. That works because
        // computeFilterHash passes h as 0, so nothing gathered earlier can be lost; the name has
        // to follow, not lead.
        if (!d.space || !tryHashOf(d.space.get(), h))
            filterFail(KPL_ERR_GENERAL, __LINE__, "Unable to hash colour space");
        hashText("ImageColorSpaceSubstitutionFilter", h);
    }
};

struct Cropper {
    static constexpr CClassID kClassID = DOMClassID::CDOMImageCropperFilter;
    static constexpr const char* kInitName = "KPL::CDOMImageCropperFilter::init";
    static constexpr bool kAcceptsAnyRecord = false, kWarnsOnRefusal = false;
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMImageCropperFilter::Data;
    // Offsets may be 0 but sizes may not, so the smallest crop is 1 by 1 at the origin. Whether
    // the rectangle lies inside the image is not known here, since the source comes only with
    // createFrame.
    static bool accepts(const Data& d) { return d.x >= 0 && d.y >= 0 && d.width > 0 && d.height > 0; }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        return createCropperImageFrame(f, s, o, d);
    }
    static void hash(const Data& d, uint64_t& h) {
        // Position and size go in by a fixed order, so a crop of 10 by 20 and one of 20 by 10 are
        // different inputs.
        hashText("ImageCropper", h);
        hashPod(d.x, h);
        hashPod(d.y, h);
        hashPod(d.width, h);
        hashPod(d.height, h);
    }
};

struct Decode {
    static constexpr CClassID kClassID = DOMClassID::CDOMImageDecodeFilter;
    static constexpr const char* kInitName = "KPL::CDOMImageDecodeFilter::init";
    static constexpr bool kAcceptsAnyRecord = false, kWarnsOnRefusal = false;
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMImageDecodeFilter::Data;
    // Values come in pairs, as in a PDF Decode array: {0, 1} or {1, 0} passes for one component,
    // while {0, 1, 0} or an empty list is refused without a warning.
    static bool accepts(const Data& d) { return !d.decode.empty() && d.decode.size() % 2 == 0; }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        return createDecodeImageFrame(f, s, o, d);
    }
    static void hash(const Data& d, uint64_t& h) {
        hashText("DecodeFilter", h);
        for (float v : d.decode) hashPod(v, h);
    }
};

struct Deindexer {
    static constexpr CClassID kClassID = DOMClassID::CDOMImageDeindexerFilter;
    static constexpr const char* kInitName = "KPL::CDOMImageDeindexerFilter::init";
    // Like the de-premultiplier, this kind has no settings to check, so init succeeds with a
    // record of any class.
    static constexpr bool kAcceptsAnyRecord = true, kWarnsOnRefusal = false;
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMImageDeindexerFilter::Data;
    static bool accepts(const Data&) { return true; }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        return createImageDeindexerImageFrame(f, s, o, d);
    }
    static void hash(const Data&, uint64_t& h) { hashText("ImageDeindexerFilter", h); }
};

struct DeviceNToBase {
    static constexpr CClassID kClassID = DOMClassID::CDOMImageDeviceNToBaseFilter;
    static constexpr const char* kInitName = "KPL::CDOMImageDeviceNToBaseFilter::init";
    // This kind does have a setting, so a record of another class is refused. Made without a
    // record, the filter uses the default of lookupAllowed.
    static constexpr bool kAcceptsAnyRecord = false, kWarnsOnRefusal = false;
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMImageDeviceNToBaseFilter::Data;
    static bool accepts(const Data&) { return true; }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        return createImageDeviceNToBaseImageFrame(f, s, o, d);
    }
    static void hash(const Data& d, uint64_t& h) {
        hashText("ImageDeviceNToBaseFilter", h);
        // The bool is turned into a byte of 0 or 1, so the hashed input does not depend on how a
        // bool is stored.
        const uint8_t flag = d.lookupAllowed ? 1 : 0;
        hashPod(flag, h);
    }
};

struct Downsampler {
    static constexpr CClassID kClassID = DOMClassID::CDOMImageDownsamplerFilter;
    static constexpr const char* kInitName = "KPL::CDOMImageDownsamplerFilter::init";
    static constexpr bool kAcceptsAnyRecord = false, kWarnsOnRefusal = false;
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMImageDownsamplerFilter::Data;
    static bool accepts(const Data& d) {
        // Comparisons with NaN are false, so such resolutions are refused too. The method is one
        // of 0, 1 and 2. A resolution of 0 is allowed in a record, while create is stricter and
        // wants a horizontal value above 0.
        return d.xResolution >= 0 && d.yResolution >= 0 && d.method >= 0 && d.method <= 2;
    }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        return createImageDownsamplerImageFrame(f, s, o, d);
    }
    static void hash(const Data& d, uint64_t& h) {
        hashText("ImageDownsamplerFilter", h);
        // The resolutions are hashed as stored in the record, after create has replaced a vertical
        // 0 by the horizontal value.
        hashPod(d.xResolution, h);
        hashPod(d.yResolution, h);
        hashPod(d.method, h);
    }
};

struct Inverter {
    static constexpr CClassID kClassID = DOMClassID::CDOMImageInverterFilter;
    static constexpr const char* kInitName = "KPL::CDOMImageInverterFilter::init";
    // Inversion has nothing to set, so any record will do, and the hash below is the name alone.
    static constexpr bool kAcceptsAnyRecord = true, kWarnsOnRefusal = false;
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMImageInverterFilter::Data;
    static bool accepts(const Data&) { return true; }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        return createImageInverterImageFrame(f, s, o, d);
    }
    static void hash(const Data&, uint64_t& h) { hashText("ImageInverterFilter", h); }
};

struct MaskExpander {
    static constexpr CClassID kClassID = DOMClassID::CDOMImageMaskExpanderFilter;
    static constexpr const char* kInitName = "KPL::CDOMImageMaskExpanderFilter::init";
    static constexpr bool kAcceptsAnyRecord = false, kWarnsOnRefusal = false;
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMImageMaskExpanderFilter::Data;
    // The colour must be there, but its space is not examined at this point; a colour without a
    // space shows up when the hash is taken.
    static bool accepts(const Data& d) { return bool(d.color); }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        return createMaskExpanderImageFrame(f, s, o, d);
    }
    // The alpha takes part too: it becomes the expanded image's opacity.
    static void hash(const Data& d, uint64_t& h) {
        // init lets no record without a colour in, so this catches a filter whose hash is asked
        // for before it was initialised.
        if (!d.color) filterFail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image mask expander filter is missing a color");
        hashText("ImageMaskExpanderFilter", h);
        shared_ptr<IDOMColorSpace> space = d.color->getColorSpace();
        // Has to run before the loop: hashSpace fails on a null space, so the component count
        // below is read only from an existing one.
        hashSpace(space, h, "Failed to hash a color space");
        for (uint8_t i = 0; i < space->getNumComponents(); ++i) hashPod(d.color->getComponent(i), h);
        hashPod(d.color->getAlpha(), h);
    }
};

struct MatteRemover {
    static constexpr CClassID kClassID = DOMClassID::CDOMImageMatteRemoverFilter;
    static constexpr const char* kInitName = "KPL::CDOMImageMatteRemoverFilter::init";
    static constexpr bool kAcceptsAnyRecord = false, kWarnsOnRefusal = true;
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMImageMatteRemoverFilter::Data;
    // Matte and mask are needed together; a record with just one of them is refused with a
    // warning.
    static bool accepts(const Data& d) { return d.matte && d.mask; }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        return createMatteRemoverImageFrame(f, s, o, d);
    }
    static void hash(const Data& d, uint64_t& h) {
        // Both hashes are taken into locals before h is touched. A missing object and a failed
        // hash give the same error, whichever of the two it concerns.
        uint64_t matte = 0, mask = 0;
        if (!d.matte || !d.mask || !tryHashOf(d.matte.get(), matte) || !tryHashOf(d.mask.get(), mask))
            filterFail(KPL_ERR_GENERAL, __LINE__, "Failed to hash mask and matte");
        hashText("ImageMatteRemoverFilter", h);
        // The matte goes in before the mask, so exchanging the two values would change the input.
        hashPod(matte, h);
        hashPod(mask, h);
    }
};

struct Permute {
    static constexpr CClassID kClassID = DOMClassID::CDOMImagePermuteFilter;
    static constexpr const char* kInitName = "KPL::CDOMImagePermuteFilter::init";
    static constexpr bool kAcceptsAnyRecord = false, kWarnsOnRefusal = false;
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMImagePermuteFilter::Data;
    // One entry is needed for each component: three for an RGB space, four for CMYK. The space is
    // tested first because the count is read through it.
    static bool accepts(const Data& d) { return d.space && d.order.size() == d.space->getNumComponents(); }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        return createImagePermuteImageFrame(f, s, o, d);
    }
    static void hash(const Data& d, uint64_t& h) {
        // Gives a filter without a space its own message, ahead of the more general failure that
        // hashSpace would report.
        if (!d.space) filterFail(KPL_ERR_GENERAL, __LINE__, "IDOMImagePermuteFilter colorSpace not initialized");
        hashText("IDOMImagePermuteFilter", h);
        hashSpace(d.space, h, "Unable to hash perfmute filter process color space");
        // The entries go in by position, so {0, 1, 2} and {2, 1, 0} over the same space are
        // different inputs.
        for (int8_t i : d.order) hashPod(i, h);
    }
};

struct SpotMerger {
    static constexpr CClassID kClassID = DOMClassID::CDOMImageSpotMergerFilter;
    static constexpr const char* kInitName = "KPL::CDOMImageSpotMergerFilter::init";
    static constexpr bool kAcceptsAnyRecord = false, kWarnsOnRefusal = false;
    static constexpr int kFrameLine = __LINE__;
    using Data = IDOMImageSpotMergerFilter::Data;
    // Every record of the right type passes, so missing spaces and empty lists do not make init
    // fail.
    static bool accepts(const Data&) { return true; }
    static bool makeFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& s, shared_ptr<IImageFrame>& o,
                          const Data& d) {
        return createImageSpotMergerImageFrame(f, s, o, d);
    }
    static void hash(const Data& d, uint64_t& h) {
        constexpr const char* failure = "Unable to hash spot merger process color space";
        hashText("ImageSpotMergerFilter", h);
        // An absent process space adds neither label nor hash and is no error. A space that is
        // present but cannot be hashed does fail.
        if (d.processSpace) {
            hashText("InputProcessSpace", h);
            hashSpace(d.processSpace, h, failure);
        }
        // Conversions count in list order. The output space is optional in each, marked by its
        // label when present, while the two values always go in.
        for (const auto& c : d.conversions) {
            if (c.outputSpace) {
                hashText("OutputProcessSpace", h);
                hashSpace(c.outputSpace, h, failure);
            }
            hashPod(c.value1, h);
            hashPod(c.value2, h);
        }
        // Labels mark where each list begins. Without them the same spot name in the retain list
        // and in the drop list would be the same input, although the filters differ.
        hashText("SpotsToMerge", h);
        const uint8_t merge = d.merge ? 1 : 0;
        hashPod(merge, h);
        // A spot counts with its name and its values, so merging the same colorant with other
        // values gives a different input. The order of the spots matters as well.
        for (const auto& spot : d.spotsToMerge) {
            hashData64(spot.name.data(), uint32_t(spot.name.size()), &h);
            for (float v : spot.values) hashPod(v, h);
        }
        hashText("SpotsToRetain", h);
        hashNames(d.spotsToRetain, h);
        hashText("SpotsToDrop", h);
        hashNames(d.spotsToDrop, h);
    }
};

// These classes add no members of their own. They give each pair of interface and kind a concrete
// type for makeFilter to create; all behaviour sits in CDOMImageFilter and the kind.
class CDOMDePremultiplierFilter : public CDOMImageFilter<IDOMDePremultiplierFilter, DePremultiplier> {};
class CDOMImageBitScalerFilter : public CDOMImageFilter<IDOMImageBitScalerFilter, BitScaler> {};
class CDOMImageBleederFilter : public CDOMImageFilter<IDOMImageBleederFilter, Bleeder> {};
class CDOMImageChannelSelectorFilter : public CDOMImageFilter<IDOMImageChannelSelectorFilter, ChannelSelector> {};
class CDOMImageColorConverterFilter : public CDOMImageFilter<IDOMImageColorConverterFilter, ColorConverter> {};
class CDOMImageColorKeyFilter : public CDOMImageFilter<IDOMImageColorKeyFilter, ColorKey> {};
class CDOMImageColorSpaceSubstitutionFilter
    : public CDOMImageFilter<IDOMImageColorSpaceSubstitutionFilter, Substitution> {};
class CDOMImageCropperFilter : public CDOMImageFilter<IDOMImageCropperFilter, Cropper> {};
class CDOMImageDecodeFilter : public CDOMImageFilter<IDOMImageDecodeFilter, Decode> {};
class CDOMImageDeindexerFilter : public CDOMImageFilter<IDOMImageDeindexerFilter, Deindexer> {};
class CDOMImageDeviceNToBaseFilter : public CDOMImageFilter<IDOMImageDeviceNToBaseFilter, DeviceNToBase> {};
class CDOMImageDownsamplerFilter : public CDOMImageFilter<IDOMImageDownsamplerFilter, Downsampler> {};
class CDOMImageInverterFilter : public CDOMImageFilter<IDOMImageInverterFilter, Inverter> {};
class CDOMImageMaskExpanderFilter : public CDOMImageFilter<IDOMImageMaskExpanderFilter, MaskExpander> {};
class CDOMImageMatteRemoverFilter : public CDOMImageFilter<IDOMImageMatteRemoverFilter, MatteRemover> {};
class CDOMImagePermuteFilter : public CDOMImageFilter<IDOMImagePermuteFilter, Permute> {};
class CDOMImageSpotMergerFilter : public CDOMImageFilter<IDOMImageSpotMergerFilter, SpotMerger> {};

// The filters without a record are made without running init.
template <class I>
shared_ptr<I> makeUninitialised(IKPLClassFactory* factory, const CClassID& id, int line) {
    if (!factory) createFail(KPL_ERR_BAD_ARGUMENTS, line);
    // Without a record the defaults of Data stay in force. That is enough for the kinds that have
    // nothing to set, and it leaves DeviceNToBase with its default lookup setting.
    shared_ptr<I> filter = createInstance<I>(factory, id);
    if (!filter) createFail(KPL_ERR_UNDEFINED, line);
    return filter;
}

}  // namespace

// --- Creation ------------------------------------------------------------------------------------

shared_ptr<IDOMDePremultiplierFilter> IDOMDePremultiplierFilter::create(IKPLClassFactory* factory) {
    return makeUninitialised<IDOMDePremultiplierFilter>(factory, DePremultiplier::kClassID, __LINE__);
}

shared_ptr<IDOMImageBitScalerFilter> IDOMImageBitScalerFilter::create(IKPLClassFactory* factory,
                                                                      uint8_t bitsPerComponent) {
    Data d;
    d.bitsPerComponent = bitsPerComponent;
    return makeInitialised<IDOMImageBitScalerFilter>(factory, BitScaler::kClassID, &d, __LINE__);
}

shared_ptr<IDOMImageChannelSelectorFilter> IDOMImageChannelSelectorFilter::create(IKPLClassFactory* factory,
                                                                                  int32_t mode, int32_t option) {
    Data d;
    d.mode = mode;
    // Narrowed to one byte: only the low eight bits are kept, so 256 would be stored as 0.
    d.option = uint8_t(option);
    return makeInitialised<IDOMImageChannelSelectorFilter>(factory, ChannelSelector::kClassID, &d, __LINE__);
}

shared_ptr<IDOMImageColorConverterFilter> IDOMImageColorConverterFilter::create(
    IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& target, int32_t intent, int32_t blackPointMode) {
    // The range 0 to 2 is checked here because ColorConverter::accepts looks only at the target. A
    // null target, in turn, is left to init and so ends as KPL_ERR_UNDEFINED, not
    // KPL_ERR_BAD_ARGUMENTS.
    if (blackPointMode < 0 || blackPointMode > 2) createFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data d;
    d.target = target;
    d.intent = intent;
    d.blackPointMode = blackPointMode;
    return makeInitialised<IDOMImageColorConverterFilter>(factory, ColorConverter::kClassID, &d, __LINE__);
}

shared_ptr<IDOMImageColorConverterFilter> IDOMImageColorConverterFilter::createDefault(
    IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& target) {
    Data d;
    d.target = target;
    // The flag travels in the record to createImageColourConverterImageFrame. The intent and the
    // black point mode are left at the record's own defaults.
    d.useDefaults = true;
    return makeInitialised<IDOMImageColorConverterFilter>(factory, ColorConverter::kClassID, &d, __LINE__);
}

shared_ptr<IDOMImageColorKeyFilter> IDOMImageColorKeyFilter::create(IKPLClassFactory* factory,
                                                                    const CKPLVector<uint16_t>& ranges) {
    Data d;
    // The list is not checked here: ColorKey::accepts refuses an empty or odd one, which the
    // caller sees as KPL_ERR_UNDEFINED.
    d.keyRanges = ranges;
    return makeInitialised<IDOMImageColorKeyFilter>(factory, ColorKey::kClassID, &d, __LINE__);
}

shared_ptr<IDOMImageColorSpaceSubstitutionFilter> IDOMImageColorSpaceSubstitutionFilter::create(
    IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& space) {
    // init would refuse a null space too, but as KPL_ERR_UNDEFINED; testing it first reports a bad
    // argument.
    if (!factory || !space) createFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data d;
    d.space = space;
    return makeInitialised<IDOMImageColorSpaceSubstitutionFilter>(factory, Substitution::kClassID, &d, __LINE__);
}

shared_ptr<IDOMImageCropperFilter> IDOMImageCropperFilter::create(IKPLClassFactory* factory,
                                                                  const RectTmpl<int32_t>& rect) {
    // The same limits as in Cropper::accepts, tested early so that a bad rectangle is an argument
    // error. What remains for KPL_ERR_DOM_CREATE below is a filter that could not be made, for
    // example because its class is not registered.
    if (!factory || rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0)
        createFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data d;
    d.x = rect.x;
    d.y = rect.y;
    d.width = rect.width;
    d.height = rect.height;
    return makeInitialised<IDOMImageCropperFilter>(factory, Cropper::kClassID, &d, __LINE__, KPL_ERR_DOM_CREATE,
                                                   "Failed to create/initialize IDOMImageCropperFilter");
}

shared_ptr<IDOMImageDecodeFilter> IDOMImageDecodeFilter::create(IKPLClassFactory* factory,
                                                                const CKPLVector<float>& decode) {
    Data d;
    // As with the colour key, an empty or odd list is refused in init and comes back as
    // KPL_ERR_UNDEFINED.
    d.decode = decode;
    return makeInitialised<IDOMImageDecodeFilter>(factory, Decode::kClassID, &d, __LINE__);
}

shared_ptr<IDOMImageDeindexerFilter> IDOMImageDeindexerFilter::create(IKPLClassFactory* factory) {
    return makeUninitialised<IDOMImageDeindexerFilter>(factory, Deindexer::kClassID, __LINE__);
}

shared_ptr<IDOMImageDeviceNToBaseFilter> IDOMImageDeviceNToBaseFilter::create(IKPLClassFactory* factory) {
    // The lookup setting cannot be chosen through this call. A caller who needs another value has
    // to make the filter by class id with a record.
    return makeUninitialised<IDOMImageDeviceNToBaseFilter>(factory, DeviceNToBase::kClassID, __LINE__);
}

shared_ptr<IDOMImageDownsamplerFilter> IDOMImageDownsamplerFilter::create(IKPLClassFactory* factory,
                                                                          double xResolution, double yResolution,
                                                                          int32_t method) {
    // Written as !(x > 0) so that NaN is refused along with 0 and negative values. The vertical
    // resolution may be 0, which has a meaning of its own below.
    if (!factory || !(xResolution > 0) || yResolution < 0) createFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data d;
    d.xResolution = xResolution;
    // A vertical 0 means the same as the horizontal: 300 and 0 are stored as 300 and 300. The
    // record, and with it the hash, then equals that of a filter made with both values given.
    d.yResolution = yResolution == 0 ? xResolution : yResolution;
    // Not checked here: a method outside 0 to 2 is refused by Downsampler::accepts and ends as
    // KPL_ERR_UNDEFINED.
    d.method = method;
    return makeInitialised<IDOMImageDownsamplerFilter>(factory, Downsampler::kClassID, &d, __LINE__);
}

shared_ptr<IDOMImageInverterFilter> IDOMImageInverterFilter::create(IKPLClassFactory* factory) {
    return makeUninitialised<IDOMImageInverterFilter>(factory, Inverter::kClassID, __LINE__);
}

shared_ptr<IDOMImageMaskExpanderFilter> IDOMImageMaskExpanderFilter::create(IKPLClassFactory* factory,
                                                                            const shared_ptr<IDOMColor>& color) {
    // The colour is tested here so that its absence is an argument error and not a refusal from
    // init.
    if (!factory || !color) createFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data d;
    d.color = color;
    return makeInitialised<IDOMImageMaskExpanderFilter>(factory, MaskExpander::kClassID, &d, __LINE__);
}

shared_ptr<IDOMImageMatteRemoverFilter> IDOMImageMatteRemoverFilter::create(IKPLClassFactory* factory,
                                                                            const shared_ptr<IDOMColor>& matte,
                                                                            const shared_ptr<IDOMImage>& mask) {
    if (!factory || !matte || !mask) createFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data d;
    d.matte = matte;
    // The filter keeps the mask image itself by shared pointer, so the mask stays alive as long as
    // the filter does.
    d.mask = mask;
    return makeInitialised<IDOMImageMatteRemoverFilter>(factory, MatteRemover::kClassID, &d, __LINE__);
}

shared_ptr<IDOMImagePermuteFilter> IDOMImagePermuteFilter::create(IKPLClassFactory* factory,
                                                                  const shared_ptr<IDOMColorSpace>& space,
                                                                  const CKPLVector<int8_t>& order) {
    // The space is tested before the size comparison, which dereferences it. An order of two
    // entries for a three-component space is an argument error.
    if (!factory || !space || order.size() != space->getNumComponents()) createFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data d;
    d.space = space;
    d.order = order;
    // A filter that cannot be made is reported as KPL_ERR_DOM_CREATE here, not as the default
    // KPL_ERR_UNDEFINED.
    return makeInitialised<IDOMImagePermuteFilter>(factory, Permute::kClassID, &d, __LINE__, KPL_ERR_DOM_CREATE);
}

shared_ptr<IDOMImageSpotMergerFilter> IDOMImageSpotMergerFilter::create(
    IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& processSpace,
    const shared_ptr<IDOMColorSpace>& outputSpace, bool merge,
    const CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo, 1>& spotsToMerge,
    const CKPLVector<KPLSysString>& spotsToRetain, const CKPLVector<KPLSysString>& spotsToDrop, int32_t value1,
    int32_t value2) {
    // The case of one conversion: the output space and the two values become a list of one entry,
    // and createVariant does the rest, the factory check included. outputSpace may be null, as the
    // hash skips it then.
    CKPLVector<CProcessConversion> conversions;
    CProcessConversion c;
    c.outputSpace = outputSpace;
    c.value1 = value1;
    c.value2 = value2;
    conversions.push_back(c);
    return createVariant(factory, processSpace, merge, spotsToMerge, spotsToRetain, spotsToDrop, conversions);
}

shared_ptr<IDOMImageSpotMergerFilter> IDOMImageSpotMergerFilter::createVariant(
    IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& processSpace, bool merge,
    const CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo, 1>& spotsToMerge,
    const CKPLVector<KPLSysString>& spotsToRetain, const CKPLVector<KPLSysString>& spotsToDrop,
    const CKPLVector<CProcessConversion>& conversions) {
    Data d;
    d.processSpace = processSpace;
    d.merge = merge;
    d.spotsToMerge = spotsToMerge;
    d.spotsToRetain = spotsToRetain;
    d.spotsToDrop = spotsToDrop;
    d.conversions = conversions;
    // A default conversion takes the place of an empty list, so a filter made through this call
    // always carries at least one entry.
    if (d.conversions.empty()) d.conversions.push_back(CProcessConversion());
    // Every record of this kind is accepted, so the error and its text stand for a filter that
    // could not be made. A null factory is still reported as a bad argument.
    return makeInitialised<IDOMImageSpotMergerFilter>(factory, SpotMerger::kClassID, &d, __LINE__, KPL_ERR_GENERAL,
                                                      "Failed to create/initialise IDOMImageSpotMergerFilter");
}

// Ties each class id to the function that makes its filter. This must run before any create or
// clone, since both go through the factory by id, and the factory must be non-null. A new kind
// needs its line here as well as its struct and class; without the line its creation fails.
void registerImageFilterClasses(IKPLClassFactory* factory) {
    factory->registerClass(DePremultiplier::kClassID, &makeFilter<CDOMDePremultiplierFilter>);
    factory->registerClass(BitScaler::kClassID, &makeFilter<CDOMImageBitScalerFilter>);
    factory->registerClass(Bleeder::kClassID, &makeFilter<CDOMImageBleederFilter>);
    factory->registerClass(ChannelSelector::kClassID, &makeFilter<CDOMImageChannelSelectorFilter>);
    factory->registerClass(ColorConverter::kClassID, &makeFilter<CDOMImageColorConverterFilter>);
    factory->registerClass(ColorKey::kClassID, &makeFilter<CDOMImageColorKeyFilter>);
    factory->registerClass(Substitution::kClassID, &makeFilter<CDOMImageColorSpaceSubstitutionFilter>);
    factory->registerClass(Cropper::kClassID, &makeFilter<CDOMImageCropperFilter>);
    factory->registerClass(Decode::kClassID, &makeFilter<CDOMImageDecodeFilter>);
    factory->registerClass(Deindexer::kClassID, &makeFilter<CDOMImageDeindexerFilter>);
    factory->registerClass(DeviceNToBase::kClassID, &makeFilter<CDOMImageDeviceNToBaseFilter>);
    factory->registerClass(Downsampler::kClassID, &makeFilter<CDOMImageDownsamplerFilter>);
    factory->registerClass(Inverter::kClassID, &makeFilter<CDOMImageInverterFilter>);
    factory->registerClass(MaskExpander::kClassID, &makeFilter<CDOMImageMaskExpanderFilter>);
    factory->registerClass(MatteRemover::kClassID, &makeFilter<CDOMImageMatteRemoverFilter>);
    factory->registerClass(Permute::kClassID, &makeFilter<CDOMImagePermuteFilter>);
    factory->registerClass(SpotMerger::kClassID, &makeFilter<CDOMImageSpotMergerFilter>);
}

}  // namespace KPL
