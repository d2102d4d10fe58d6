// The decryption layer under a real block cipher: a handler doing AES-128 in
// CBC mode over libcrypto the way a PDF security handler does (the first 16
// bytes are the initialisation vector, the padding goes at the end, output
// that does not fit is held back), fed in trickles of every size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "filtertest.h"
// After the interpreter's headers: libcrypto's object names (SN_undef, ...)
// are macros that clash with the system-name indices.
#include <openssl/evp.h>

using namespace ftest;

namespace {

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

struct AesState {
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    uint8_t iv[16];
    int ivHave = 0;
    bool data = false;  // bytes after the vector came
    Bytes held;
    ~AesState() { EVP_CIPHER_CTX_free(cipher); }
};

struct Counts {
    int live = 0;  // per-object states not freed yet
};

int aesHandler(VmContext*, void* request) {
    auto* q = static_cast<VmStreamRequest*>(request);
    auto* counts = static_cast<Counts*>(q->security);
    auto* st = static_cast<AesState*>(q->state);
    if (!st) {
        st = new AesState;
        q->state = st;
        counts->live++;
    }
    auto fail = [&] {
        delete st;
        q->state = nullptr;
        counts->live--;
        return E_invalidaccess;
    };
    Bytes plain = st->held;
    int32_t i = 0;
    while (st->ivHave < 16 && i < q->inCount) st->iv[st->ivHave++] = q->in[i++];
    if (st->ivHave == 16 && !EVP_CIPHER_CTX_cipher(st->cipher))
        if (EVP_DecryptInit_ex(st->cipher, EVP_aes_128_cbc(), nullptr, kKey, st->iv) != 1) return fail();
    if (i < q->inCount) {
        st->data = true;
        Bytes out(size_t(q->inCount - i) + 16, '\0');
        int n = 0;
        if (EVP_DecryptUpdate(st->cipher, reinterpret_cast<uint8_t*>(out.data()), &n, q->in + i, q->inCount - i) != 1)
            return fail();
        plain.append(out.data(), size_t(n));
    }
    if (!q->more && !q->held) {
        if (st->ivHave < 16) {
            if (st->ivHave > 0) return fail();  // data shorter than the vector
        } else if (st->data) {
            uint8_t last[16];
            int n = 0;
            if (EVP_DecryptFinal_ex(st->cipher, last, &n) != 1) return fail();
            plain.append(reinterpret_cast<char*>(last), size_t(n));
        }
    }
    const size_t give = std::min(plain.size(), size_t(q->outRoom));
    std::memcpy(q->out, plain.data(), give);
    q->written = int32_t(give);
    st->held = plain.substr(give);
    if (st->held.size() > 32) return fail();
    q->held = !st->held.empty();
    if (!q->more && !q->held) {
        delete st;
        q->state = nullptr;
        counts->live--;
    }
    return 0;
}

Bytes aesEncrypt(const Bytes& plain, uint8_t ivByte) {
    uint8_t iv[16];
    std::memset(iv, ivByte, sizeof iv);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(plain.size() + 32, '\0');
    int n = 0, m = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, kKey, iv), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c.get(), reinterpret_cast<uint8_t*>(out.data()), &n,
                                reinterpret_cast<const uint8_t*>(plain.data()), int(plain.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c.get(), reinterpret_cast<uint8_t*>(out.data()) + n, &m), 1);
    out.resize(size_t(n + m));
    return Bytes(reinterpret_cast<char*>(iv), sizeof iv) + out;
}

Drained throughLayer(FilterJob& job, Counts* counts, const Bytes& raw, int piece) {
    const uint8_t kw[] = "endstream";
    const VmValue src = trickleFile(job.ctx, raw + "endstream", piece, piece > 1);
    const VmValue f = filterOpenSubFile(job.ctx, src, kw, 9, 0, counts, 7, 0);
    EXPECT_FALSE(vmIsCode(f));
    Drained d;
    if (!vmIsCode(f)) d = drain(job.ctx, f);
    objRelease(job.ctx, f);
    objRelease(job.ctx, src);
    return d;
}

TEST(DecryptionLayer, AesCbcThroughLibcrypto) {
    FilterJob job;
    job.ctx->g->config->streamRequestHook = aesHandler;
    Bytes big;
    for (int i = 0; i < 9000; ++i) big += char('a' + i % 23);
    for (const Bytes& plain : {Bytes(), Bytes("x"), Bytes(15, 'y'), Bytes(16, 'z'), Bytes(4031, 'w'), big}) {
        const Bytes raw = aesEncrypt(plain, uint8_t(plain.size()));
        for (int piece : {1, 7, 64, 1 << 20}) {
            Counts counts;
            const Drained d = throughLayer(job, &counts, raw, piece);
            EXPECT_TRUE(d.bytes == plain) << plain.size() << " bytes in pieces of " << piece;
            EXPECT_EQ(d.end, -1);
            EXPECT_EQ(counts.live, 0);
        }
    }
    // The vector alone yields nothing; less than a vector, a cut block or bad padding is an error.
    Counts counts;
    Drained d = throughLayer(job, &counts, Bytes(16, '\x11'), 5);
    EXPECT_EQ(d.bytes, "");
    EXPECT_EQ(d.end, -1);
    const Bytes good = aesEncrypt("the stream's data, more than one block", 3);
    Bytes badPadding = good;
    badPadding[badPadding.size() - 17] ^= 0x5a;  // the last plain byte, the padding's length
    for (const Bytes& bad : {Bytes(10, '\x11'), good.substr(0, good.size() - 5), badPadding}) {
        d = throughLayer(job, &counts, bad, 3);
        EXPECT_EQ(d.end, -2) << bad.size();
    }
    EXPECT_EQ(counts.live, 0);
}

}  // namespace
