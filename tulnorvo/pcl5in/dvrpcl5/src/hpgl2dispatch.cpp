// The HP-GL/2 mnemonic table and main loop (see hpgl2state.h).
#include "hpgl2state.h"
#include "kplerror.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\hpgl2dispatch";

// kPoly and kLost name the states in which a command may still run: polygon mode and a lost
// position. kDropDot discards a waiting pen-down dot instead of drawing it, and kDirect runs the
// handler without touching the dot. PU's 3 is kPoly | kLost, so it runs in both states and draws
// the dot; PA's 7 also runs in both but drops it.
constexpr uint8_t kPoly = 1, kLost = 2, kDropDot = 4, kDirect = 8;

[[noreturn]] void raise(const char* place, const char* message, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_PCL5, place, line);
    e.setParameterUTF8(0, message);
    e.setParameterInt64(1, 0);
    throw e;
}

bool isLetter(int32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
uint8_t upper(int32_t c) { return uint8_t(c >= 'a' && c <= 'z' ? c - 32 : c); }

}  // namespace

struct Hpgl2Registration {
    const char* name;
    CHpgl2::Handler handler;
    uint8_t flags;
};

CHpgl2::CHpgl2(COrvoDevice& device) : m_device(device) {
    registerMnemonics();
    m_ownColor.makeHpgl2Palette(3, 0.35);
}

// Both characters must lie in 0x40 to 0x5F, where the low five bits tell them apart, so different
// pairs get different indexes from 0 to 1023. IN is 0x49 and 0x4E, which gives 288 | 14 = 302.
// Lower-case letters throw here, so case has to be folded first.
uint32_t CHpgl2::lookupMnemonic(uint8_t first, uint8_t second) {
    if (first < 0x40 || first > 0x5F) raise(kPlace, "HPGL2 first op char invalid?", __LINE__);
    if (second < 0x40 || second > 0x5F) raise(kPlace, "HPGL2 second op char invalid?", __LINE__);
    return ((uint32_t(first) << 5) & 0x3FF) | (second & 0x1F);
}

void CHpgl2::registerMnemonics() {
    static const Hpgl2Registration kOps[] = {
        {"CO", &CHpgl2::opCO, 11}, {"DF", &CHpgl2::opDF, 3}, {"IN", &CHpgl2::opIN, 3},
        {"IP", &CHpgl2::opIP, 2},  {"IR", &CHpgl2::opIR, 2}, {"IW", &CHpgl2::opIW, 2},
        {"RO", &CHpgl2::opRO, 2},  {"SC", &CHpgl2::opSC, 2}, {"AA", &CHpgl2::opAA, 5},
        {"AR", &CHpgl2::opAR, 5},  {"AT", &CHpgl2::opAT, 5}, {"RT", &CHpgl2::opRT, 5},  {"BR", &CHpgl2::opBR, 5}, {"BZ", &CHpgl2::opBZ, 5},
        {"CI", &CHpgl2::opCI, 5},  {"PA", &CHpgl2::opPA, 7}, {"PD", &CHpgl2::opPD, 7},
        {"PR", &CHpgl2::opPR, 5},  {"PU", &CHpgl2::opPU, 3}, {"LA", &CHpgl2::opLA, 2},
        {"LT", &CHpgl2::opLT, 2},  {"FT", &CHpgl2::opFT, 6},  {"UL", &CHpgl2::opUL, 2},  {"DT", &CHpgl2::opDT, 2}, {"AC", &CHpgl2::opAC, 2}, {"LB", &CHpgl2::opLB, 0},
        {"CP", &CHpgl2::opCP, 0},  {"SD", &CHpgl2::opSD, 2}, {"AD", &CHpgl2::opAD, 2},
        {"SS", &CHpgl2::opSS, 2},  {"SA", &CHpgl2::opSA, 2}, {"TD", &CHpgl2::opTD, 2},
        {"LO", &CHpgl2::opLO, 0},  {"DV", &CHpgl2::opDV, 2}, {"DI", &CHpgl2::opDI, 2},
        {"DR", &CHpgl2::opDR, 2},  {"SI", &CHpgl2::opSI, 2}, {"SR", &CHpgl2::opSR, 2},
        {"SL", &CHpgl2::opSL, 2},  {"ES", &CHpgl2::opES, 2},
        {"FI", &CHpgl2::opFI, 0},  {"FN", &CHpgl2::opFN, 0}, {"LM", &CHpgl2::opLM, 2},
        {"SB", &CHpgl2::opSB, 2},  {"CF", &CHpgl2::opCF, 2}, {"RQ", &CHpgl2::opRQ, 4},  {"PW", &CHpgl2::opPW, 2}, {"SP", &CHpgl2::opSP, 10},
        {"WU", &CHpgl2::opWU, 2},  {"MC", &CHpgl2::opMC, 2}, {"PP", &CHpgl2::opPP, 2},
        {"EA", &CHpgl2::opEA, 4},  {"EP", &CHpgl2::opEP, 4}, {"ER", &CHpgl2::opER, 4},
        {"EW", &CHpgl2::opEW, 4},  {"FP", &CHpgl2::opFP, 4}, {"PM", &CHpgl2::opPM, 7},
        {"PE", &CHpgl2::opPE, 5},  {"RA", &CHpgl2::opRA, 4},  {"RR", &CHpgl2::opRR, 4}, {"WG", &CHpgl2::opWG, 4},
        // Pens, palettes and screens.
        {"NP", &CHpgl2::opNP, 0},  {"PC", &CHpgl2::opPC, 0}, {"CR", &CHpgl2::opCR, 0},
        {"TR", &CHpgl2::opTR, 2},  {"SV", &CHpgl2::opSV, 2}, {"RF", &CHpgl2::opRF, 2},
        {"SM", &CHpgl2::opSM, 2},
    };
    // Assigning the table invalidates pointers into it, which is why m_cachedOp is set again once
    // the entries are in place.
    m_table.assign(1024, Op());
    for (const Hpgl2Registration& r : kOps) {
        const uint32_t index = lookupMnemonic(uint8_t(r.name[0]), uint8_t(r.name[1]));
        // Two different upper-case mnemonics cannot share an index, so this fires when the same
        // name is listed twice.
        if (m_table[index].handler) fail(kPlace, "Seems we have a hash clash! This should not be possible.", __LINE__);
        m_table[index] = Op{r.handler, r.flags};
    }
    // The cache starts with a real entry so that scanMnemonic can compare keys without a null
    // test.
    m_cachedKey = uint16_t('I' << 8 | 'N');
    m_cachedOp = &m_table[lookupMnemonic('I', 'N')];
}

// The range is tested before the lookup because lookupMnemonic throws outside it, whereas a
// strange pair in the input is just an unknown command. The pointer returned leads into m_table
// and holds until the table is assigned again.
const CHpgl2::Op* CHpgl2::findOp(uint8_t first, uint8_t second) const {
    const uint8_t a = upper(first), b = upper(second);
    if (a < 0x40 || a > 0x5F || b < 0x40 || b > 0x5F) return nullptr;
    const Op& op = m_table[lookupMnemonic(a, b)];
    return op.handler ? &op : nullptr;
}

// Returns 0 if the lookahead is no letter and nothing was consumed, 1 if one letter was consumed
// without finding a command, and 2 if op is set and m_la holds the first byte after the mnemonic.
int32_t CHpgl2::scanMnemonic(const Op*& op) {
    op = nullptr;
    if (!isLetter(m_la)) return 0;
    const uint8_t first = upper(m_la);
    int32_t second = -1;
    if (!nextByte(second)) {
        m_la = -1;
        return 1;
    }
    // The second byte becomes the lookahead, so an ESC right after a single letter is still seen
    // by processStream.
    if (!isLetter(second)) {
        m_la = second;
        return 1;
    }
    const uint16_t key = uint16_t(first << 8 | upper(second));
    // A run of the same command reuses the last entry and skips the table.
    const Op* found = key == m_cachedKey ? m_cachedOp : findOp(first, uint8_t(second));
    if (!found) {
        // An unknown pair slides on by one letter.
        m_la = upper(second);
        return 1;
    }
    m_cachedKey = key;
    m_cachedOp = found;
    op = found;
    advance();
    return 2;
}

// Returns the handler's result, where 0 makes processStream stop. While a macro is being defined
// nothing runs, and the caller's loop passes over the parameters.
int32_t CHpgl2::executeOp(const Op& op) {
    if (macroDefining) return 1;
    const uint8_t mode = uint8_t((m_polygonMode ? kPoly : 0) | (m_lost ? kLost : 0));
    Handler handler = op.handler;
    uint8_t flags = op.flags;
    // Each state now in force needs its bit in the flags. In polygon mode SP, whose 10 lacks
    // kPoly, is replaced by skipParameters, and a waiting dot is then dropped; with neither state
    // set the test passes for any flags.
    if ((flags & mode) == mode) {
        if (flags & kDirect) return (this->*handler)();
    } else {
        handler = &CHpgl2::skipParameters;
        flags = kDropDot;
    }
    if (m_pdDot) {
        if (!(flags & kDropDot)) drawPdDot();
        m_pdDot = false;
    }
    return (this->*handler)();
}

int32_t CHpgl2::opCO() { return scanComment(); }

// Returns 0 when a handler asked to stop and 1 otherwise; the reason for leaving by an escape is
// kept in m_exit and m_exitArgument.
int32_t CHpgl2::processStream(IPcl5ByteSource& in) {
    clearPendingExit();
    attach(&in);
    m_cachedKey = uint16_t('I' << 8 | 'N');
    m_cachedOp = &m_table[lookupMnemonic('I', 'N')];
    int32_t result = 1;
    for (;;) {
        const Op* op = nullptr;
        const int32_t scanned = scanMnemonic(op);
        if (scanned == 2) {
            if (!executeOp(*op)) {
                // The scanner reads one byte ahead, so that byte goes back to the source for
                // whoever reads on.
                if (m_la >= 0) in.unreadByte(uint8_t(m_la));
                result = 0;
                break;
            }
            // What the handler left of its parameters.
            uint8_t t = 0;
            while (!scanTerminator(t)) {
                const int32_t before = m_la;
                double v = 0;
                const int32_t n = scanNumber(v);
                const int32_t s = scanSeparator();
                if (!n && !s && m_la == before) {
                    // Neither a number nor a separator: a stray byte.
                    advance();
                }
            }
            continue;
        }
        if (m_la < 0) break;
        if (m_la != 0x1B) {
            // With scanned at 1 a letter was already consumed and m_la has not been looked at yet,
            // so advancing here would lose a byte.
            if (scanned == 0) advance();
            continue;
        }
        // An escape: only a reset, ESC % # A and the UEL leave HP-GL/2.
        advance();
        if (m_la == 'E' || m_la == 'e') {
            m_exit = Hpgl2Exit::Reset;
            break;
        }
        if (m_la == '%') {
            advance();
            double v = 0;
            const int32_t n = scanNumber(v);
            if (m_la == 'A' || m_la == 'a') {
                m_exit = Hpgl2Exit::EnterPcl;
                // A missing number counts as 0, so ESC % A and ESC % 0 A leave with the same
                // argument.
                m_exitArgument = n ? v : 0;
                break;
            }
            if ((m_la == 'X' || m_la == 'x') && n && v == -12345) {
                m_exit = Hpgl2Exit::UniversalExit;
                m_exitArgument = v;
                break;
            }
        }
        // The last byte of an escape that does not leave is dropped, so that the B of ESC % 1 B is
        // not read as the start of a mnemonic.
        if (m_la >= 0) advance();
    }
    finishDrawing();
    // The source belongs to the caller, so no pointer to it is kept past this call.
    m_in = nullptr;
    return result;
}

}  // namespace TulnOrvo
