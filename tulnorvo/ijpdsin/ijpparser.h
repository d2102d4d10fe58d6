// The IJPDS record parser: the job's parameter set, its pages, the two
// passes over the records and the collators that order the RIP pages.
//
// The scanning pass reads the job stream: job control (JC2), RIP selection,
// print heads and page lengths (PHR, SPL, PLR), page starts and ends (SDC,
// EOJ) act at once; marks (SPO, SOR, BOX, IBM, CBM, SLF and the text
// records) are kept in the record store of the current page of the current
// RIP. A page start that completes a position on every enabled RIP stops
// the scan and the collator hands the completed pages out. The executing
// pass replays one page's records into its raster.
//
// Errors: error 130 with the message as first parameter and the record's
// position as second: "Unimplemented control code.", "Record is only valid
// during scanning.", "Bad ripNum" (a RIP ID of 16 or more), "RIP has not
// been selected" (a record needing a RIP before any RIP record), "RIP has
// no current page" (a record of a RIP after its EOJ), "Either resolution
// cannot be 0", "Y resolution cannot be 0", "Invalid state on endpage",
// "Page raster too large", "Bitmap too large" (a bitmap above 64 MiB),
// "Fixed file does not exist", "Cannot read record from fixed file", "Bad
// fixed file number.", "Bad fixed file.", "Fixed file nesting too deep"
// (more than 16 levels of fixed files and resources), "Cannot open external
// resource file<name>" (also for a name that is absolute or has a ".."
// segment: resources are read only inside the resource directory), "Cannot
// create IJPDS input stream", "CDR equivalent bit not yet supported",
// "Stride cannot be 0.", "Unknown font type" and the record layer's; error
// 16 for a "collation" or "riprotate" value that is not one of theirs.
// "riprotate" turns stitched and by-RIP pages clockwise.
// Threads: the parser's lock is held for every pass.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "domjobtk.h"
#include "ijpfont.h"
#include "ijppriv.h"
#include "ijpraster.h"
#include "dompage.h"
#include "kpllock.h"
#include "kplstream.h"
#include "tulnpage.h"

namespace TulnOrvo {

// The parameters of an input, shared with its parsers.
class IJPConfig : public virtual KPL::IRCObject {
public:
    static KPL::shared_ptr<IJPConfig> create();
    void set(const std::string& key, const std::string& value) { m_values[key] = value; }
    bool has(const std::string& key) const { return m_values.count(key) != 0; }
    std::string getString(const std::string& key, const std::string& otherwise = std::string()) const;
    bool getBoolean(const std::string& key, bool otherwise = false) const;
    int64_t getInteger(const std::string& key, int64_t otherwise = 0) const;
    std::vector<int64_t> getIntegerList(const std::string& key) const;

    // Decimal as the values are read: leading white space, a sign, digits up to the first other byte.
    static int64_t readInteger(const std::string& text);
    static bool readBoolean(const std::string& text);

private:
    std::map<std::string, std::string> m_values;
};

// One page of a RIP, then of the output.
class IParsedPage : public virtual KPL::IRCObject {
public:
    static KPL::shared_ptr<IParsedPage> create(KPL::IKPLClassFactory* factory, uint32_t width, uint32_t height,
                                               uint16_t resolutionX, uint16_t resolutionY);
    static KPL::shared_ptr<IParsedPage> createNext(KPL::IKPLClassFactory* factory, const IParsedPage& previous);

    double widthUnits() const { return resolutionX ? double(width) / resolutionX * 96 : 0; }
    double heightUnits() const { return resolutionY ? double(height) / resolutionY * 96 : 0; }
    void moveTo(int32_t x, int32_t y);
    void widenExtents();

    int32_t inputPageNumber = -1;
    int32_t ripNumber = -1;
    // The RIP whose records the page holds; -1 for a blank page of the collator.
    int32_t ownerRip = -1;
    uint16_t resolutionX = 300;
    uint16_t resolutionY = 300;
    uint32_t width = 2550;
    uint32_t height = 3300;
    bool widthSet = true;
    bool heightSet = false;
    // The page's content was begun by a start of page (a RIP's default page never is).
    bool begun = false;
    bool rendered = false;
    // The page's fixed page and page-level metadata are built (getPageContent).
    bool finalised = false;
    uint16_t userOutputSignals = 0;
    uint8_t startRecord[24] = {};
    int32_t originX = 0, originY = 0, positionX = 0, positionY = 0, extentX = 0, extentY = 0;
    int32_t bottomText = 0;
    uint32_t currentFixedFile = 0;
    // Text: the font selected by number, the line step given by the job, the font serial of the record drawn.
    uint32_t fontNumber = 0;
    KPL::shared_ptr<IIJPFont> font;
    int32_t lineStepX = 0, lineStepY = 0;
    bool lineStepSet = false;
    // Text lines leave the text position where it is.
    bool noLineStep = false;
    uint64_t fontSerial = 0;
    KPL::shared_ptr<CIJPFixedFile> store;
    std::vector<int64_t> positions;  // of the stored records in the job
    std::vector<uint64_t> serials;   // the font definition serial when each was read
    KPL::shared_ptr<IRaster> raster;
    // Built by getPageContent, kept until the document resets the page.
    KPL::shared_ptr<KPL::IDOMFixedPage> fixedPage;
    KPL::shared_ptr<CPageLevelMetadata> metadata;
    // Clockwise quarter turns of the drawn raster (RIP rotation of by-RIP pages).
    uint32_t turns = 0;
    // A stitched page: the RIP pages of one position joined, side by side or one below another.
    bool stitched = false;
    bool horizontal = false;
    // A composite page: the RIP pages of one position as the C, M, Y and K of one page.
    bool composite = false;
    std::vector<KPL::shared_ptr<IParsedPage>> parts;
};

using IJPPages = std::vector<KPL::shared_ptr<IParsedPage>>;

class CIJPParser;

// Hands out the ended RIP pages as output pages.
class ICompletedPagesCollator : public virtual KPL::IRCObject {
public:
    // The pages now ready, in output order, and the number of page positions they use.
    virtual void collect(IJPPages& pages, uint32_t& positions, bool morePagesMayFollow) = 0;
    void dumpState();
    void init(CIJPParser& parser);

protected:
    KPL::shared_ptr<IParsedPage> blankPage(int32_t inputPage) const;
    void available(uint32_t& largest, uint32_t& smallest) const;

    CIJPParser* m_parser = nullptr;
    std::vector<std::pair<int32_t, bool>> m_requested;
    bool m_debug = false;
};

class CIJPParser : public virtual KPL::IRCObject {
public:
    struct RipState {
        uint8_t number = 255;
        bool enabled = false;
        uint32_t pagesEnded = 0;
        KPL::shared_ptr<IParsedPage> currentPage;
        IJPPages endedPages;
        std::map<uint32_t, KPL::shared_ptr<CIJPFixedFile>> fixedFiles;
        std::map<uint32_t, KPL::shared_ptr<IIJPFont>> fonts;
        uint32_t nesting = 0;
    };
    // Fixed-file and external-resource execution nests at most this deep.
    static constexpr uint32_t kMaxNesting = 16;

    static KPL::shared_ptr<CIJPParser> create(KPL::IKPLClassFactory* factory,
                                              const KPL::shared_ptr<KPL::IInputStream>& input,
                                              const KPL::shared_ptr<IJPConfig>& parameters);

    // Scanning: reads until a page position is complete or the job ends,
    // appending the pages handed out; false at the end of the job.
    bool processRecords(IJPPages& pages);
    // Plays the page's records into its raster (made when missing).
    void renderPage(IParsedPage& page);
    // Renders the page unless it is rendered and, unless it is finalised,
    // builds its fixed page (the raster as one image) and page-level
    // metadata and drops the raster; returns the fixed page.
    KPL::shared_ptr<KPL::IDOMFixedPage> getPageContent(IParsedPage& page);
    bool isComplete();
    int64_t position() const { return m_position; }

    const RipState& rip(uint32_t i) const { return m_rips[i]; }
    const IJPConfig& parameters() const { return *m_parameters; }
    int32_t highestEnabledRip() const { return m_highestEnabled; }
    int32_t enabledRipCount() const { return m_enabledCount; }
    const int32_t* ripOrder() const { return m_ripOrder; }
    uint32_t positionsConsumed() const { return m_positionsConsumed; }
    uint32_t pagesHandedOut() const { return m_pagesHandedOut; }
    // Clockwise quarter turns of "riprotate"; whether stitching joins side by side.
    uint32_t ripTurns() const { return m_ripTurns; }
    bool stitchHorizontal() const { return m_stitchHorizontal; }
    KPL::IKPLClassFactory* factory() const { return m_factory.get(); }
    // The print ticket every page carries (orvo:PageCopies 1), made once.
    const KPL::shared_ptr<KPL::IDOMJobTk>& pagePrintTicket() const { return m_pagePrintTicket; }

    // Decodes bitmap data into rows: run-length coded words (coding 1) in
    // 32-bit rows, plain bytes in 16-bit rows; data may come in pieces.
    struct BitmapLoader {
        void init(uint32_t width, uint32_t height, uint32_t coding);
        void load(const uint8_t* data, uint32_t length);
        KPL::shared_ptr<IRaster> raster(uint32_t resolutionX, uint32_t resolutionY) const;
        uint32_t width = 0, height = 0, rowBytes = 0, coding = 0;
        std::vector<uint8_t> bits;
        size_t written = 0;
        uint32_t row = 0, column = 0;
        bool initialized = false;
        // The character continues in later records: plain rows grow to take them.
        bool grow = false;
    };

    // Draws one line of codes with the page's current font at its text position.
    static void drawTextLine(IParsedPage& page, const uint8_t* codes, uint32_t length);

private:
    struct CharacterBuilder {
        bool started = false;
        IJPGlyph glyph;
        BitmapLoader loader;
    };

    bool parseRecord(uint8_t* record, bool scanning, IParsedPage* replayed);
    void storeRecord(const uint8_t* record);
    RipState& currentRip();
    IParsedPage& currentPage();
    void selectRip(const uint8_t* record);
    void jobControl(const uint8_t* record);
    bool endPage(RipState& rip);
    bool startPage(const uint8_t* record);
    void setPrintHeads(const uint8_t* record);
    void setPageLength(uint32_t length, bool checkResolution);
    void drawBox(IParsedPage& page, const uint8_t* record);
    void drawBitmap(IParsedPage& page, const uint8_t* record, uint32_t dataOffset, uint32_t algorithm);
    void defineFixedFiles(const uint8_t* record);
    void runFixedFileRecords(IParsedPage& page, uint32_t number, uint32_t skip, uint32_t count);
    void callFixedFile(IParsedPage& page, const uint8_t* record);
    void runResource(IParsedPage& page, const uint8_t* record);
    void enterNesting(RipState& rip);
    void rewindFixedFiles(RipState& rip);
    void defineFont(const uint8_t* record);
    // Adds one character's data; true when the character is complete and was added to its font.
    void buildCharacter(const uint8_t* definition, const uint8_t* record);
    void selectFont(IParsedPage& page, uint32_t number);
    void collectCompletedPages(IJPPages& pages, bool morePagesMayFollow);
    void renderStitched(IParsedPage& page);
    void renderComposite(IParsedPage& page);
    void fitToContent(IParsedPage& page);
    void createCollator();
    KPL::shared_ptr<KPL::IDOMJobTk> createPagePrintTicket();
    void trace(const uint8_t* record);

    KPL::shared_ptr<KPL::IKPLClassFactory> m_factory;
    KPL::shared_ptr<IJPConfig> m_parameters;
    KPL::shared_ptr<IJPDataBundle> m_bundle;
    KPL::shared_ptr<KPL::IDOMJobTk> m_pagePrintTicket;
    KPL::CKPLCriticalSection m_lock;
    bool m_done = false;
    bool m_trace = false;
    bool m_suppressTrace = false;
    uint64_t m_fontSerial = 0;
    CharacterBuilder m_builder;
    // The record that ended a font definition, handled next.
    bool m_pending = false;
    int64_t m_pendingPosition = -1;
    uint8_t m_pendingRecord[kIJPRecordBufferSize] = {};
    std::string m_resourceDirectory;
    int64_t m_position = -1;
    RipState m_rips[16];
    RipState* m_current = nullptr;
    int32_t m_ripOrder[16] = {};
    int32_t m_highestEnabled = -1;
    int32_t m_enabledCount = 0;
    int32_t m_nextOrderIndex = 0;
    KPL::shared_ptr<ICompletedPagesCollator> m_collator;
    bool m_collateByRip = false;
    uint32_t m_ripTurns = 0;
    bool m_stitchHorizontal = false;
    uint32_t m_positionsConsumed = 0;
    uint32_t m_pagesHandedOut = 0;
};

}  // namespace TulnOrvo
