#include <gtest/gtest.h>

#include "quillora/transport/MessageFramer.h"

using namespace quillora::transport;

TEST(MessageFramer, EmptyPayloadIsFourZeroBytes) {
    MessageFramer framer(16);
    const Bytes frame = framer.encode({});
    EXPECT_EQ(frame, (Bytes{0, 0, 0, 0}));
    ReceiveBuffer buffer;
    buffer.append(frame.data(), frame.size());
    EXPECT_EQ(framer.decode(buffer), Bytes{});
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(MessageFramer, SplitReadsOneByteAtATime) {
    MessageFramer framer(1024);
    const Bytes a = framer.encode(Bytes{1, 2, 3}), b = framer.encode(Bytes(300, 7));
    Bytes stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    ReceiveBuffer buffer;
    std::vector<Bytes> got;
    for (auto byte : stream) {
        buffer.append(&byte, 1);
        for (auto& p : framer.drain(buffer)) got.push_back(p);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(got[1], Bytes(300, 7));
    Bytes three{0, 0, 0};
    buffer.append(three.data(), 3);
    EXPECT_FALSE(framer.decode(buffer));
    EXPECT_EQ(buffer.size(), 3u);
}

TEST(MessageFramer, OversizeKeepsFailing) {
    MessageFramer framer(8);
    ReceiveBuffer buffer;
    const Bytes exact = framer.encode(Bytes(8, 1));
    buffer.append(exact.data(), exact.size());
    EXPECT_EQ(framer.decode(buffer), Bytes(8, 1));
    const Bytes tooBig = framer.encode(Bytes(9, 1));
    buffer.append(tooBig.data(), tooBig.size());
    for (int i = 0; i < 2; ++i) {
        try {
            framer.decode(buffer);
            FAIL();
        } catch (const MessageFramerError& e) {
            EXPECT_EQ(e, MessageFramerError(9, 8));
        }
    }
}

TEST(MessageFramer, AppendedFramesAreTheFramesOneAfterAnother) {
    const MessageFramer framer;
    const std::vector<Bytes> payloads = {Bytes{}, Bytes{1}, Bytes(70000, 3)};
    Bytes joined{9};
    Bytes expected{9};
    for (const auto& payload : payloads) {
        framer.encodeAppend(payload, joined);
        const Bytes one = framer.encode(payload);
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(joined, expected);
    ReceiveBuffer buffer;
    buffer.append(joined.data() + 1, joined.size() - 1);
    EXPECT_EQ(framer.drain(buffer), payloads);
}
