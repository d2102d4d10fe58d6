// The image encoder's class, its threaded driver and work items, reached by
// the tests and the benchmark for the counters and the two failure seams.
//
// A node other than a path or Glyphs node goes to a driver made for that one
// call: its first walk queues one work item per distinct image key at the
// back of the process pool's queue; after one semaphore signal per item (and
// every item's completion on the shared counter) the second walk puts the
// results in place. The run never returns while an item may still touch the
// encoder: whatever fails (a wait, the first walk, an abort), the driver first
// waits on the completion counter for every queued item.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "imageencoder.h"
#include "kplplatform.h"
#include "threadpool.h"
#include "transformspriv.h"

namespace TulnOrvo {

class CImageEncoderTransform : public CTransformCommon<IImageEncoderTransform> {
    using Base = CTransformCommon<IImageEncoderTransform>;

public:
    class CThreadedImageEncoderDriver;
    class CEncodeWorkItem;

    // Format codes.
    enum : int32_t { eFormatAuto = 0, eFormatJPEG = 1, eFormatPNG = 2, eFormatTIFF = 3 };

    void setUp(const KPL::shared_ptr<ITulnOrvo>& sdk, const KPL::shared_ptr<IAbort>& abort);

    void transform(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMNode>& node, bool* changed,
                   bool walkChildren, const CTransformState& state) override;
    void transformImageUncached(KPL::shared_ptr<KPL::IDOMImage>& out, const KPL::shared_ptr<KPL::IDOMImage>& image,
                                const CTransformState& state) override;

    void setReencodeAllImages(bool on) override;
    void setAllowTiff(bool on) override;
    void setReencodeLaterTiffPages(bool on) override;
    void setImageFormat(int32_t format) override;
    void setMonoImageFormat(int32_t format) override;
    int32_t getMonoImageFormat() const override;
    void setGrayImageFormat(int32_t format) override;
    int32_t getGrayImageFormat() const override;
    void setColorImageFormat(int32_t format) override;
    int32_t getColorImageFormat() const override;
    void setJpegQuality(uint8_t level) override;
    uint8_t getJpegQuality() const override;
    void setTiffCompression(int32_t compression) override;
    void setMonoTiffCompression(int32_t compression) override;
    void setGrayTiffCompression(int32_t compression) override;
    void setColorTiffCompression(int32_t compression) override;

    // Whether the image is re-encoded at all.
    bool needsEncoding(const KPL::shared_ptr<KPL::IDOMImage>& image) const;
    // The format the hook would write the image in (after every rule), for
    // the hook and the tests.
    int32_t chooseFormat(const KPL::shared_ptr<KPL::IImageFrame>& frame, const KPL::shared_ptr<KPL::IDOMImage>& image,
                         int32_t* tiffCompression) const;
    // The encoded image the result cache holds under key, or empty (error 15 on an abort).
    KPL::shared_ptr<KPL::IDOMImage> findCachedResult(const KPL::shared_ptr<KPL::IDOMImage>& image, uint64_t key);

    // Counters over the transform's life.
    struct CCounters {
        std::atomic<uint64_t> driverRuns{0};
        std::atomic<uint64_t> itemsQueued{0};
        std::atomic<uint64_t> itemsFinished{0};
        std::atomic<uint64_t> imagesEncoded{0};
        std::atomic<uint64_t> pixelsEncoded{0};
    };
    CCounters counters;
    // Seams of the tests: every wait on the semaphore fails; every item's
    // encode throws something that is not an SDK error.
    bool failWaitsForTesting = false;
    bool throwInItemsForTesting = false;
    // The pool the drivers queue on instead of the process pool (the
    // benchmark's pools of 1 and 4 threads).
    KPL::shared_ptr<KPL::IThreadPool> threadPoolOverride;

private:
    void requireInitialised() const;
    void checkFormat(int32_t format) const;
    static void checkCompression(int32_t compression);
    template <class T>
    void store(T& field, T value);
    void optionsChanged();

    bool allowTiff = true;
    bool reencodeLaterTiffPages = true;
    bool reencodeAllImages = false;
    uint8_t jpegQuality = 3;
    int32_t colorFormat = eFormatAuto;
    int32_t grayFormat = eFormatAuto;
    int32_t monoFormat = eFormatAuto;
    int32_t colorTiffCompression = 6;
    int32_t grayTiffCompression = 6;
    int32_t monoTiffCompression = 4;
};

// What a driver's items share with it: the count of items that finished
// (each marks it last, after its signal) and a stop flag that keeps items
// that have not started from encoding once the run has failed.
struct CEncodeCompletion {
    std::mutex lock;
    std::condition_variable finishedChanged;
    uint64_t finished = 0;
    std::atomic<bool> stop{false};

    void markFinished();
    void waitFor(uint64_t count);
};

class CImageEncoderTransform::CEncodeWorkItem : public KPL::ITPWorkItem {
public:
    // Error 16 for a null encoder, image, semaphore or completion record.
    static KPL::shared_ptr<CEncodeWorkItem> create(CImageEncoderTransform* encoder,
                                                   const KPL::shared_ptr<KPL::IDOMImage>& image,
                                                   const CTransformState& state, KPLSemaphore semaphore,
                                                   const std::shared_ptr<CEncodeCompletion>& completion);
    void run() override;
    bool hasFailed() const override { return failed; }
    // The encode raised the panic error, which the run passes on.
    bool hasPanicked() const { return panicked; }
    bool wasAborted() const override { return aborted; }
    bool isAborted() const { return aborted; }
    const KPL::shared_ptr<KPL::IDOMImage>& getResult() const { return result; }

private:
    CImageEncoderTransform* encoder = nullptr;  // outlives the item's run
    KPL::shared_ptr<KPL::IDOMImage> image;
    CTransformState state;
    KPL::shared_ptr<KPL::IDOMImage> result;
    KPLSemaphore doneSemaphore = nullptr;
    std::shared_ptr<CEncodeCompletion> completion;
    bool failed = false;
    bool aborted = false;
    bool panicked = false;
    // Taken by whichever thread runs the item first: one that the pool took
    // while refusing to start a worker is run by the driver itself.
    std::atomic<bool> claimed{false};
};

class CImageEncoderTransform::CThreadedImageEncoderDriver : public CTransformCommon<ITransform> {
    using Base = CTransformCommon<ITransform>;

public:
    // Error 16 for a null encoder, 2 without semaphore or thread pool.
    static KPL::shared_ptr<CThreadedImageEncoderDriver> create(CImageEncoderTransform* encoder);
    ~CThreadedImageEncoderDriver() override;

    void run(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMNode>& node, bool* changed,
             bool walkChildren, const CTransformState& state);
    void transformImageUncached(KPL::shared_ptr<KPL::IDOMImage>& out, const KPL::shared_ptr<KPL::IDOMImage>& image,
                                const CTransformState& state) override;
    // A masked brush whose mask folds into one image (the brush's simplified
    // brush) goes on as that image brush, so the one image is encoded;
    // any other takes the template's road.
    void transformMaskedBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, const KPL::shared_ptr<KPL::IDOMMaskedBrush>& brush,
                              const CTransformState& state) override;

private:
    void setCollecting(bool on);
    // Waits until every queued item has finished, then destroys the semaphore.
    void settle(bool failing);

    KPL::shared_ptr<KPL::IThreadPool> threadPool;
    CImageEncoderTransform* encoder = nullptr;
    bool collecting = false;
    std::map<uint64_t, KPL::shared_ptr<CEncodeWorkItem>> workItems;
    KPLSemaphore doneSemaphore = nullptr;
    std::shared_ptr<CEncodeCompletion> completion;
    uint64_t queued = 0;
};

}  // namespace TulnOrvo
