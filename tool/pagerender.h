// One page of the image modes: rendered on the GPU into a frame buffer and,
// unless the render type is none, written as one PNG, TIFF or JPEG file.
// Every worker of the threaded mode runs these steps in this order: prepare,
// render, releasePage, write; the single-threaded mode takes the image after
// releasePage and hands it to its writer thread (pagewriter.h), which names
// and writes the file as write does.
//
// Errors: a page whose pixel size or row stride does not fit 32 bits (or
// that has no pixels) is SDK error 99 before its buffer is allocated; JPEG
// with alpha or 16-bit depth is error 99; the rest are the SDK's own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "renderoptions.h"
#include "toolsdk.h"

// The page's spot colorants for overprint preview: the inks of the content
// in the final space, process inks and "All" and "None" left out.
void getSpotColorants(KPL::IKPLClassFactory* root, const KPL::shared_ptr<KPL::IDOMFixedPage>& content,
                      const KPL::shared_ptr<KPL::IDOMColorSpace>& finalSpace,
                      KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo, 1>& colorants);

struct CPagePixels {
    uint32_t width = 0;
    uint32_t height = 0;
};
// The crop box (1/96 inch) at the two resolutions, rounded half away from
// zero; error 99 when a side is 0 or does not fit 32 bits.
CPagePixels getPagePixelSize(const KPL::RectTmpl<double>& cropBox, uint32_t xResolution, uint32_t yResolution);

// Quarter turns clockwise (0 to 3) from the content's "Rotate"; an angle that
// is no multiple of 90, or no integer, turns nothing.
uint32_t quarterTurnsOf(const KPL::IDOMFixedPage& content);
// The page's space turned clockwise by the quarter turns, the frame's top left
// corner (after the turn) at the origin.
KPL::CTransformMatrix<double> turnMatrix(const KPL::RectTmpl<double>& frame, uint32_t quarterTurns);
// The box with its width and height exchanged for an odd count of quarter turns.
KPL::RectTmpl<double> turnedBox(const KPL::RectTmpl<double>& box, uint32_t quarterTurns);
// A new page of the frame turned clockwise by the quarter turns, holding a
// copy of the content turned with it (turnMatrix); the content is not
// changed. Error 16 without factory or content.
KPL::shared_ptr<KPL::IDOMFixedPage> turnedContent(KPL::IKPLClassFactory* factory,
                                                  const KPL::shared_ptr<KPL::IDOMFixedPage>& content,
                                                  const KPL::RectTmpl<double>& frame, uint32_t quarterTurns);

// Colour channels of the final space (the process space when none) plus alpha.
uint8_t countChannels(const CRenderOptions& options);

// Frame buffers kept for later pages of the same byte size, so that a page
// neither allocates nor first touches a fresh block. The renderer writes
// every byte of a page, so a kept buffer needs no clearing. Holds at most two
// (the page being rendered and the one being written); a page of another
// size drops them. Any thread may call.
class CPageBuffers {
public:
    // A kept buffer of exactly size bytes, else a new one (not cleared).
    std::unique_ptr<uint8_t[]> take(size_t size);
    void give(std::unique_ptr<uint8_t[]> buffer, size_t size);

private:
    static constexpr size_t kKept = 2;
    std::mutex m_mutex;
    std::vector<std::pair<size_t, std::unique_ptr<uint8_t[]>>> m_kept;
};

// A rendered page: its pixels, rows from the top.
struct CPageImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rowStride = 0;
    size_t size = 0;  // bytes of the buffer
    std::unique_ptr<uint8_t[]> buffer;
};

// The file name of a page for an image render type, after the refusals that
// come before any file is made (JPEG with alpha or 16-bit depth).
std::string pageFileName(const CRenderOptions& options, uint32_t pageNumber);
// Writes the page's file under that name. When the file itself failed (a full
// disk, a folder gone), the file stream's error, which names the file and the
// system's reason, is raised rather than the encoder's.
void writePageFile(const CRenderOptions& options, const std::string& name, uint32_t width, uint32_t height,
                   uint32_t rowStride, const uint8_t* rows);

class CPageRender {
public:
    // Buffers, when given, must outlive the page render.
    CPageRender(const CRenderOptions& options, IToolPage& page, KPL::shared_ptr<KPL::IDOMFixedPage> content,
                CPageBuffers* buffers = nullptr);
    ~CPageRender();
    CPageRender(const CPageRender&) = delete;
    CPageRender& operator=(const CPageRender&) = delete;

    // The colorant list, the pixel size, the row stride and the frame buffer.
    // A page whose content's "Rotate" is a multiple of 90 is rendered turned
    // clockwise by it (its pixel size turned with it), as it is shown.
    void prepare();
    // Fills the render request and renders the page into the buffer.
    void render(IToolRenderer& renderer, const KPL::shared_ptr<KPL::IRCObject>& optionalContent);
    // Drops the page's content and edits (before the file is written).
    void releasePage();
    // The file of the page named by the output pattern; nothing for render type none.
    void write(uint32_t pageNumber);
    // Hands the rendered pixels over (the render keeps no buffer).
    CPageImage takeImage();

    uint32_t getWidth() const { return m_pixels.width; }
    uint32_t getHeight() const { return m_pixels.height; }
    uint32_t getRowStride() const { return m_rowStride; }
    const uint8_t* getBuffer() const { return m_buffer.get(); }

private:
    const CRenderOptions& m_options;
    IToolPage& m_page;
    KPL::shared_ptr<KPL::IDOMFixedPage> m_content;
    CPageBuffers* m_buffers;
    KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo, 1> m_colorants;
    KPL::RectTmpl<double> m_cropBox;
    uint32_t m_quarterTurns = 0;  // clockwise, from the content's "Rotate"
    CPagePixels m_pixels;
    uint32_t m_rowStride = 0;
    size_t m_size = 0;
    std::unique_ptr<uint8_t[]> m_buffer;
};
