// The PNG encoder and frame writer (over libpng).
//
// The file: signature, IHDR, then pHYs (unless 96 x 96 pixels per inch), PLTE
// (Indexed spaces), sRGB (sRGB spaces) or iCCP (sGray and ICC-based spaces),
// the rows without interlacing at zlib level 6 with no row filter, IEND.
// Errors name "common\libpack\pngpack"; libpng's own become error 5 with its
// text, a failed stream write the stream's error.
#pragma once

#include <memory>

#include "domimageproperties.h"
#include "kplimageframe.h"
#include "kplsession.h"
#include "kplstream.h"
#include "packcommon.h"

namespace KPL {

class CPNGImageEncoderClassParams : public Pack::CEncoderClassParams {};  // the properties are not used

class CPNGImageEncoder : public Pack::CStreamEncoder<CPNGImageEncoderClassParams> {
public:
    static constexpr CClassID classID{0x7132af48, 0x02c742d7, 0xac176894, 0x80af3f59};

    // Error 6 when it cannot be allocated; 2603 "Failed to create PNG image encoder".
    static void create(shared_ptr<IImageEncoder>& out, const shared_ptr<ISession>& session,
                       const shared_ptr<IOutputStream>& stream, const shared_ptr<IDOMImageProperties>& properties);

    CClassID getClassID() const override { return classID; }
    void createFrameWriter(shared_ptr<IImageFrameWriter>& out) override;
};

class CPNGImageFrameWriterClassParams : public CClassParams {
public:
    shared_ptr<ISession> session;
    shared_ptr<CPNGImageEncoder> encoder;
};

struct CPNGWriteState;

class CPNGImageFrameWriter : public Pack::CFrameWriterBase {
public:
    static constexpr CClassID classID{0xa34f99cc, 0x9e2e4777, 0xb502a187, 0xe29883d3};

    CPNGImageFrameWriter();
    // Closes the encoder's stream and frees libpng's state.
    ~CPNGImageFrameWriter() override;

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams& record) override;

    void writeScanLine(const uint8_t* row) override;
    void beginWriting() override;
    void flush() override;

private:
    bool acceptsBPC(uint8_t) const override { return true; }  // checked by beginWriting

    shared_ptr<CPNGImageEncoder> m_encoder;
    shared_ptr<ISession> m_session;
    std::unique_ptr<CPNGWriteState> m_png;
    uint32_t m_rowBytes = 0;
    bool m_finished = false;
};

}  // namespace KPL
