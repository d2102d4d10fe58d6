// The distiller front end: one PostScript or EPS stream to one PDF stream,
// each conversion a job of a fresh interpreter instance. Its settings record,
// the string-keyed options, the Panose database check, the font map and the
// font scanner that fills it.
//
// Threads: the setters, setOptions and setPanoseStream hold the object's
// (re-entrant) lock; distill takes none, so settings must not change during
// a job. Errors: place "tulnorvo\\distiller\\distiller".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "distilltext.h"
#include "kplerror.h"
#include "kpllock.h"
#include "kplrcobject.h"
#include "kplstream.h"
#include "progressmonitor.h"
#include "tulnorvo.h"

namespace TulnOrvo {

// The settings a distilling job reads, in the order of the job's contract.
struct CDistillerSettings {
    KPL::shared_ptr<IProgressMonitor> progressMonitor;
    KPL::shared_ptr<KPL::IInputStream> prologStream;
    KPL::shared_ptr<KPL::IInputStream> epilogStream;
    int32_t pdfVersion = 0x13;
    uint8_t trimToBBox = 0;
    uint8_t cropToBBox = 0;
    uint8_t hiResBBox = 0;
    uint8_t compressPages = 1;
    uint8_t compressObjects = 0;
    uint8_t subsetFonts = 1;
    uint8_t embedFonts = 1;
    uint8_t embedBase14Fonts = 0;
    uint8_t embedDiskBasedCIDFonts = 0;
    uint8_t preserveOverprint = 0;
    uint8_t overprintMode = 1;
    uint8_t preserveHalftone = 0;
    uint8_t preserveUCRAndBG = 0;
    uint8_t opi = 0;
    uint8_t tulnOptimizations = 1;
    uint8_t runPJLProlog = 1;
    uint8_t runDistillerProlog = 1;
    uint8_t autoRotatePages = 0;
    uint8_t ascii85Encode = 0;
    uint8_t linearize = 0;
    uint8_t createJobTicket = 0;
    uint8_t convertCMYKImagesToRGB = 0;
    uint8_t useDeviceDependentColor = 0;
    uint8_t emitViewerPreferences = 0;
    float resolution = 288.0f;
    float colorQFactor = 0.0f;
    float grayQFactor = 0.0f;
    int32_t transfers = 0;  // 0 apply, 1 remove, 2 preserve
    // 0 none, 1 auto, 2 flate, 3 flate with predictor, 4 DCT, 5 LZW, 6 CCITT
    int32_t colorImageCompression = 2;
    int32_t grayImageCompression = 2;
    int32_t monoImageCompression = 6;
    int32_t colorJPEGQuality = 0;  // 0 low, 1 medium, 2 high, 3 user
    int32_t grayJPEGQuality = 0;
    float colorImageResolution = 72.0f;
    int32_t colorDownsampling = 0;  // 0 none, 1 subsample, 2 average, 3 bicubic
    float grayImageResolution = 72.0f;
    int32_t grayDownsampling = 0;
    float monoImageResolution = 72.0f;
    int32_t monoDownsampling = 0;
    KPL::KPLSysString defaultPanoseStyle;
    KPL::shared_ptr<KPL::IInputStream> panoseStream;
    KPL::shared_ptr<CDistillerFontMap> fontMap;
    KPL::KPLSysString fontDevice;
    KPL::KPLSysString resourceDevice;
    uint64_t pageFilterLow = 0;
    uint64_t pageFilterHigh = 0;
    KPL::KPLSysString documentInfo[4] = {"", "", "", "Orvo V8.0.0"};  // author, subject, title, creator
    int32_t thumbnails = 0;  // 0 none, 1 colour, 2 mono
    int32_t permissions = 0;
    KPL::KPLSysString userPassword;
    KPL::KPLSysString ownerPassword;
    uint64_t commentHandler = 0;
};

// The job options the bridge's distill job takes, made from the settings.
KPL::DistillJobOptions distillJobOptionsFrom(const CDistillerSettings& settings);

// The font scanner: the faces of font files entered in a font map under
// their names (and second names).
class CDistillerFonts : public virtual KPL::IRCObject {
public:
    // Error 2 without a font map.
    static KPL::shared_ptr<CDistillerFonts> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                   const KPL::shared_ptr<CDistillerFontMap>& fontMap);
    // Every face of the file into the font map, and into the second map when
    // one is given; a name already there keeps its first entry. Error 11
    // "Error creating font stream from file" or "Unsupported font type".
    void scanFile(std::string_view path, const KPL::shared_ptr<CDistillerFontMap>& second);
    void removeFont(std::string_view name);
    // The names in the file, or with an empty path the names in the map.
    void listFonts(std::string_view path, std::vector<KPL::KPLSysString>& names);

    struct Face {
        KPL::KPLSysString name;
        int32_t index = 0;
        int32_t kind = 0;
    };
    // The names of every face of a font file (a face with a second name gives two).
    static std::vector<Face> facesOf(std::string_view path);

private:
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<CDistillerFontMap> m_fontMap;
};

// The 35 standard names and the interpreter's own faces that stand for them.
constexpr size_t kDistillerBuiltInFontCount = 70;
extern const char* const kDistillerBuiltInFonts[kDistillerBuiltInFontCount];

class IDistiller : public virtual KPL::IRCObject {
public:
    virtual void setOptions(std::string_view key, std::string_view value) = 0;
    virtual void setPDFVersion(int32_t code) = 0;
    virtual void setCompressPages(bool on) = 0;
    virtual void setAutoRotatePages(bool on) = 0;
    virtual void setSubsetFonts(bool on) = 0;
    virtual void setEmbedFonts(bool on) = 0;
    virtual void setEmbedBase14Fonts(bool on) = 0;
    virtual void setEmbedDiskBasedCIDFonts(bool on) = 0;
    virtual void setResolution(float resolution) = 0;
    virtual void setTransfers(int32_t code) = 0;
    virtual void setColorImageCompression(int32_t code) = 0;
    virtual void setGrayImageCompression(int32_t code) = 0;
    virtual void setMonoImageCompression(int32_t code) = 0;
    virtual void setColorJPEGQuality(int32_t code) = 0;
    virtual void setColorQFactor(float q) = 0;
    virtual void setGrayJPEGQuality(int32_t code) = 0;
    virtual void setGrayQFactor(float q) = 0;
    virtual void setColorImageDownsampling(int32_t code) = 0;
    virtual void setGrayImageDownsampling(int32_t code) = 0;
    virtual void setMonoImageDownsampling(int32_t code) = 0;
    virtual void setColorImageResolution(float resolution) = 0;
    virtual void setGrayImageResolution(float resolution) = 0;
    virtual void setMonoImageResolution(float resolution) = 0;
    virtual void setConvertCMYKImagesToRGB(bool on) = 0;
    virtual void setPrologStream(const KPL::shared_ptr<KPL::IInputStream>& stream) = 0;
    virtual void setEpilogStream(const KPL::shared_ptr<KPL::IInputStream>& stream) = 0;
    virtual void setDefaultPanoseStyle(std::string_view style) = 0;
    virtual void setPanoseStream(const KPL::shared_ptr<KPL::IInputStream>& stream) = 0;
    virtual void listFonts(std::string_view path, std::vector<KPL::KPLSysString>& names) = 0;
    virtual void addFont(std::string_view path) = 0;
    virtual void addFonts(const std::vector<std::string>& paths) = 0;
    virtual void removeFont(std::string_view name) = 0;
    virtual void setFontDevice(std::string_view device) = 0;
    virtual void setResourceDevice(std::string_view device) = 0;
    virtual void setTrimToBBox(bool on) = 0;
    virtual void setCropToBBox(bool on) = 0;
    virtual void setHiResBBox(bool on) = 0;
    virtual void setCompressObjects(bool on) = 0;
    virtual void setPageFilterLow(uint64_t low) = 0;
    virtual void setPageFilterHigh(uint64_t high) = 0;
    virtual void setPageFilter(uint64_t low, uint64_t high) = 0;
    virtual void setDocumentInfo(uint32_t index, std::string_view text) = 0;
    virtual void setSecurity(std::string_view ownerPassword, std::string_view userPassword, int32_t permissions) = 0;
    virtual void setPreserveOverprint(bool on) = 0;
    virtual void setOverprintMode(bool on) = 0;
    virtual void setPreserveHalftone(bool on) = 0;
    virtual void setOPI(bool on) = 0;
    virtual void setASCII85Encode(bool on) = 0;
    virtual void setLinearize(bool on) = 0;
    virtual void setCreateJobTicket(bool on) = 0;
    virtual void setThumbnails(int32_t code) = 0;
    virtual void setUseDeviceDependentColor(bool on) = 0;
    virtual void setCommentHandler(uint64_t handler) = 0;
    virtual void distill(const KPL::shared_ptr<KPL::IInputStream>& input, const KPL::shared_ptr<KPL::IOutputStream>& output,
                         const KPL::shared_ptr<IProgressMonitor>& progressMonitor) = 0;
    virtual void init(const KPL::shared_ptr<ITulnOrvo>& root) = 0;
    virtual void setSkipEPSPreview(bool on) = 0;
    virtual void setPreserveUCRAndBG(bool on) = 0;
    virtual void setTulnOptimizations(bool on) = 0;
    virtual void setRunPJLProlog(bool on) = 0;
    virtual void setRunDistillerProlog(bool on) = 0;
    virtual void setUELTerminated(bool on) = 0;
    virtual void setEmitViewerPreferences(bool on) = 0;
};

class CDistiller : public IDistiller {
public:
    // Error 16 for a root that is not the SDK's own.
    static KPL::shared_ptr<IDistiller> create(const KPL::shared_ptr<ITulnOrvo>& root);

    void setOptions(std::string_view key, std::string_view value) override;
    void setPDFVersion(int32_t code) override { set(m_settings.pdfVersion, code); }
    void setCompressPages(bool on) override { set(m_settings.compressPages, on); }
    void setAutoRotatePages(bool on) override { set(m_settings.autoRotatePages, on); }
    void setSubsetFonts(bool on) override { set(m_settings.subsetFonts, on); }
    void setEmbedFonts(bool on) override { set(m_settings.embedFonts, on); }
    void setEmbedBase14Fonts(bool on) override { set(m_settings.embedBase14Fonts, on); }
    void setEmbedDiskBasedCIDFonts(bool on) override { set(m_settings.embedDiskBasedCIDFonts, on); }
    void setResolution(float resolution) override;
    void setTransfers(int32_t code) override { set(m_settings.transfers, code); }
    void setColorImageCompression(int32_t code) override { set(m_settings.colorImageCompression, code); }
    void setGrayImageCompression(int32_t code) override { set(m_settings.grayImageCompression, code); }
    void setMonoImageCompression(int32_t code) override { set(m_settings.monoImageCompression, code); }
    void setColorJPEGQuality(int32_t code) override { set(m_settings.colorJPEGQuality, code); }
    void setColorQFactor(float q) override;
    void setGrayJPEGQuality(int32_t code) override { set(m_settings.grayJPEGQuality, code); }
    void setGrayQFactor(float q) override;
    void setColorImageDownsampling(int32_t code) override { set(m_settings.colorDownsampling, code); }
    void setGrayImageDownsampling(int32_t code) override { set(m_settings.grayDownsampling, code); }
    void setMonoImageDownsampling(int32_t code) override { set(m_settings.monoDownsampling, code); }
    void setColorImageResolution(float resolution) override;
    void setGrayImageResolution(float resolution) override;
    void setMonoImageResolution(float resolution) override;
    void setConvertCMYKImagesToRGB(bool on) override { set(m_settings.convertCMYKImagesToRGB, on); }
    void setPrologStream(const KPL::shared_ptr<KPL::IInputStream>& stream) override { set(m_settings.prologStream, stream); }
    void setEpilogStream(const KPL::shared_ptr<KPL::IInputStream>& stream) override { set(m_settings.epilogStream, stream); }
    void setDefaultPanoseStyle(std::string_view style) override;
    void setPanoseStream(const KPL::shared_ptr<KPL::IInputStream>& stream) override;
    void listFonts(std::string_view path, std::vector<KPL::KPLSysString>& names) override;
    void addFont(std::string_view path) override { addFonts({std::string(path)}); }
    void addFonts(const std::vector<std::string>& paths) override;
    void removeFont(std::string_view name) override;
    void setFontDevice(std::string_view device) override { set(m_settings.fontDevice, KPL::KPLSysString(device)); }
    void setResourceDevice(std::string_view device) override {
        set(m_settings.resourceDevice, KPL::KPLSysString(device));
    }
    void setTrimToBBox(bool on) override { set(m_settings.trimToBBox, on); }
    void setCropToBBox(bool on) override { set(m_settings.cropToBBox, on); }
    void setHiResBBox(bool on) override { set(m_settings.hiResBBox, on); }
    void setCompressObjects(bool on) override { set(m_settings.compressObjects, on); }
    void setPageFilterLow(uint64_t low) override { set(m_settings.pageFilterLow, low); }
    void setPageFilterHigh(uint64_t high) override { set(m_settings.pageFilterHigh, high); }
    void setPageFilter(uint64_t low, uint64_t high) override;
    void setDocumentInfo(uint32_t index, std::string_view text) override;
    void setSecurity(std::string_view ownerPassword, std::string_view userPassword, int32_t permissions) override;
    void setPreserveOverprint(bool on) override { set(m_settings.preserveOverprint, on); }
    void setOverprintMode(bool on) override { set(m_settings.overprintMode, on); }
    void setPreserveHalftone(bool on) override { set(m_settings.preserveHalftone, on); }
    void setOPI(bool on) override { set(m_settings.opi, on); }
    void setASCII85Encode(bool on) override { set(m_settings.ascii85Encode, on); }
    void setLinearize(bool on) override { set(m_settings.linearize, on); }
    void setCreateJobTicket(bool on) override { set(m_settings.createJobTicket, on); }
    void setThumbnails(int32_t code) override { set(m_settings.thumbnails, code); }
    void setUseDeviceDependentColor(bool on) override { set(m_settings.useDeviceDependentColor, on); }
    void setCommentHandler(uint64_t handler) override { set(m_settings.commentHandler, handler); }
    void distill(const KPL::shared_ptr<KPL::IInputStream>& input, const KPL::shared_ptr<KPL::IOutputStream>& output,
                 const KPL::shared_ptr<IProgressMonitor>& progressMonitor) override;
    void init(const KPL::shared_ptr<ITulnOrvo>& root) override;
    void setSkipEPSPreview(bool on) override { set(m_skipEPSPreview, on); }
    void setPreserveUCRAndBG(bool on) override { set(m_settings.preserveUCRAndBG, on); }
    void setTulnOptimizations(bool on) override { set(m_settings.tulnOptimizations, on); }
    void setRunPJLProlog(bool on) override { set(m_settings.runPJLProlog, on); }
    void setRunDistillerProlog(bool on) override { set(m_settings.runDistillerProlog, on); }
    void setUELTerminated(bool on) override { set(m_uelTerminated, on); }
    void setEmitViewerPreferences(bool on) override { set(m_settings.emitViewerPreferences, on); }

    // A copy of the settings, for the tests and the job.
    CDistillerSettings getSettings();
    bool isUELTerminated() const { return m_uelTerminated; }
    bool skipsEPSPreview() const { return m_skipEPSPreview; }
    // The interpreter error the last job ended with after writing output (its
    // PDF stands); null when that job ran to its end.
    const KPL::CKPLError* getJobError() const { return m_jobError ? &*m_jobError : nullptr; }
    // The input the job reads, prepared from the two flags.
    KPL::shared_ptr<KPL::IInputStream> prepareInput(const KPL::shared_ptr<KPL::IInputStream>& input);

private:
    template <typename T, typename V>
    void set(T& field, const V& value) {
        KPL::CKPLLock lock(m_lock);
        field = T(value);
    }

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::CKPLCriticalSection m_lock;
    std::optional<KPL::CKPLError> m_jobError;
    KPL::shared_ptr<CDistillerFonts> m_fonts;
    CDistillerSettings m_settings;
    uint8_t m_uelTerminated = 0;
    uint8_t m_skipEPSPreview = 0;
};

}  // namespace TulnOrvo
