// Frame heads byte for byte, the length limits and whole frames through a
// pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include "shared/frames/frames.h"

namespace {

using namespace zent::host;

TEST(Frames, HeadBytes) {
  uint8_t head[16];
  // The fill shows any byte that the writer leaves unset, the reserved ones included.
  std::memset(head, 0xAA, sizeof head);
  writeFrameHead(head, 0x10000000, 61, 0x01020304);
  // Fields are little-endian: length at byte 0, type at 4, id at 8. The rest must be zero.
  const uint8_t expected[16] = {0x00, 0x00, 0x00, 0x10, 61, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(head, expected, 16), 0);
  // Reserved fields are ignored on reading.
  head[6] = 0x55;
  head[13] = 0x77;
  const FrameHead read = readFrameHead(head);
  EXPECT_EQ(read.totalLength, 0x10000000u);
  EXPECT_EQ(read.type, 61);
  EXPECT_EQ(read.id, 0x01020304u);
}

TEST(Frames, LengthLimits) {
  const struct {
    uint32_t length;
    bool valid;
  } cases[] = {{0, false}, {15, false}, {16, true}, {17, true}, {268435456, true}, {268435457, false}, {~0u, false}};
  for (const auto& c : cases) EXPECT_EQ(frameLengthValid(c.length), c.valid) << c.length;
}

TEST(Frames, ThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_TRUE(writeFrame(fds[1], 3, 0, "{}", 2));
  ASSERT_TRUE(writeFrame(fds[1], 70, 9, nullptr, 0));
  // The refusal must come before anything is written or the payload is read, as the pointer has no
  // such length behind it. The end of input found below proves that no byte got into the pipe.
  EXPECT_FALSE(writeFrame(fds[1], 31, 1, "", size_t(kLongestPayload) + 1));
  close(fds[1]);
  uint8_t head[16];
  char payload[2];
  ASSERT_TRUE(readExactly(fds[0], head, 16));
  EXPECT_EQ(readFrameHead(head).totalLength, 18u);
  ASSERT_TRUE(readExactly(fds[0], payload, 2));
  EXPECT_EQ(std::string(payload, 2), "{}");
  ASSERT_TRUE(readExactly(fds[0], head, 16));
  EXPECT_EQ(readFrameHead(head).type, 70);
  EXPECT_EQ(readFrameHead(head).id, 9u);
  // Reading nothing succeeds even at the end of input.
  EXPECT_TRUE(readExactly(fds[0], head, 0));
  EXPECT_FALSE(readExactly(fds[0], head, 1));  // end of input
  close(fds[0]);
}

}  // namespace
