/*
 * Checks how a stream object hands out its data when the data is absent, seekable, forward-only or
 * not clonable. The tests build a stream over a factory, ask it for readers or clones, and compare
 * either the bytes read or the error code. The two flags of makeByteStream choose the case: the
 * first makes the data random access, the second, when false, makes cloning it fail. Several tests
 * read from one stream object more than once, because a request must not use up the data for the
 * next one.
 */
#include "testsupport.h"

using namespace TulnOrvo;
using namespace pdftest;

TEST(PDFStream, WithoutDataTheDictionaryStillWorks) {
    auto root = makeRoot();
    auto s = IPDFStream::create(root.get(), nullptr, 2);
    EXPECT_EQ(ePDFStream, s->getType());
    EXPECT_EQ(2u, s->getLength());
    s->put("Length", IPDFInteger::create(5));
    EXPECT_EQ("I5", summary(s->get("Length")));
    // Both getters must fail with the same code and text. ADD_FAILURE reports a getter that
    // returns instead of throwing.
    for (int which = 0; which < 2; ++which) {
        try {
            if (which == 0)
                s->getStream();
            else
                s->getRandomAccessStream();
            ADD_FAILURE();
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(128, e.getErrorCode());
            EXPECT_EQ("An invalid PDF object was encountered (Stream missing from IPDFStream object)", describe(e));
        }
    }
    // Cloning shares code 128 with the getters but has its own text, so the message tells which
    // kind of call failed.
    for (int which = 0; which < 2; ++which) {
        try {
            if (which == 0)
                s->clone();
            else
                s->deepClone();
            ADD_FAILURE();
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(128, e.getErrorCode());
            EXPECT_EQ("An invalid PDF object was encountered (IPDFStream has missing stream)", describe(e));
        }
    }
    // Null data was accepted above, so error 16 here comes from the null factory.
    EXPECT_KPL_ERROR(16, IPDFStream::create(nullptr, nullptr, 0));
}

TEST(PDFStream, EachReaderGetsItsOwnCopy) {
    auto root = makeRoot();
    auto data = makeByteStream("stream bytes", true);
    auto s = IPDFStream::create(root.get(), data, 0);
    auto a = s->getStream();
    auto b = s->getStream();
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(data.get(), a.get());
    EXPECT_EQ("stream bytes", readAll(a));
    // The first reader is already at its end here. Full text from the second shows that the two
    // keep separate positions.
    EXPECT_EQ("stream bytes", readAll(b));
    auto ra = s->getRandomAccessStream();
    ASSERT_TRUE(ra);
    EXPECT_NE(static_cast<KPL::IInputStream*>(ra.get()), data.get());
    EXPECT_EQ(12, ra->getLength());
    EXPECT_EQ("stream bytes", readAll(ra));
}

TEST(PDFStream, RandomAccessOverAForwardOnlyStream) {
    auto root = makeRoot();
    auto data = makeByteStream("forward only", false);
    ASSERT_FALSE(KPL::dynamicCast<KPL::IRAInputStream>(data));
    auto s = IPDFStream::create(root.get(), data, 0);
    for (int i = 0; i < 2; ++i) {  // the data stays readable for every request
        auto ra = s->getRandomAccessStream();
        ASSERT_TRUE(ra);
        EXPECT_EQ("forward only", readAll(ra));
    }
    EXPECT_EQ("forward only", readAll(s->getStream()));
}

TEST(PDFStream, RandomAccessCopyNeedsASessionFactory) {
    auto plain = KPL::createClassFactory();
    auto s = IPDFStream::create(plain.get(), makeByteStream("forward", false), 0);
    // Forward-only data has to be copied to become seekable, and the plain factory cannot supply
    // that copy. The sequential reader below still works with the same factory.
    EXPECT_KPL_ERROR(16, s->getRandomAccessStream());
    EXPECT_EQ("forward", readAll(s->getStream()));
}

TEST(PDFStream, DataThatCannotBeClonedIsError2) {
    auto root = makeRoot();
    auto s = IPDFStream::create(root.get(), makeByteStream("x", true, false), 0);
    EXPECT_KPL_ERROR(2, s->getStream());
    EXPECT_KPL_ERROR(2, s->getRandomAccessStream());
    EXPECT_KPL_ERROR(2, s->clone());
    EXPECT_KPL_ERROR(2, s->deepClone());
}

TEST(PDFStream, CloneSharesValuesButNotTheDataStream) {
    auto root = makeRoot();
    auto inner = IPDFArray::create(1, false);
    auto s = IPDFStream::create(root.get(), makeByteStream("abc", true), 0);
    s->put("A", inner);
    s->put("Filter", IPDFName::create(root.get(), "FlateDecode"));
    auto c = KPL::dynamicCast<IPDFStream>(s->clone());
    ASSERT_TRUE(c);
    EXPECT_EQ(ePDFStream, c->getType());
    EXPECT_EQ(inner.get(), c->get("A").get());
    c->put("B", IPDFInteger::create(1));
    // The clone has its own dictionary, so a new entry stays out of the source even though the
    // values under A are one shared object.
    EXPECT_FALSE(s->get("B"));
    EXPECT_EQ("abc", readAll(c->getStream()));
    auto deep = KPL::dynamicCast<IPDFStream>(s->deepClone());
    ASSERT_TRUE(deep);
    EXPECT_NE(inner.get(), deep->get("A").get());
    // The array was created with one unfilled slot, which prints as null.
    EXPECT_EQ("stream<</A [null] /Filter /FlateDecode>>", summary(deep));
    EXPECT_EQ("abc", readAll(deep->getStream()));
}

TEST(PDFStream, HasNoPostScriptForm) {
    auto root = makeRoot();
    CTextOutputHandle out;
    EXPECT_KPL_ERROR(100, IPDFStream::create(root.get(), makeByteStream("x", true), 0)->writePostScript(out.stream));
    // Null data and a null output give the same error 100, so the refusal depends on neither.
    EXPECT_KPL_ERROR(100, IPDFStream::create(root.get(), nullptr, 0)->writePostScript(nullptr));
    EXPECT_EQ("", out.impl->text);
}
