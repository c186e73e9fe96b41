// The engine channel: what a plug-in prints lands on standard error while the
// channel's lines reach the first standard output, a broken channel stays
// broken without touching its descriptor, and the refusals of a start
// without standard input or output. Descriptor changes happen in children.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "host/session/channel.h"
#include "shared/frames/frames.h"

namespace {

std::string drain(int fd) {
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

// Runs `body` in a child whose descriptors 1 and 2 are pipes; the exit
// status and what each pipe received.
struct ChildOutput {
  int status = -1;
  std::string out, err;
};

template <class Body>
ChildOutput inChild(Body body) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    _exit(body());
  }
  close(out[1]);
  close(err[1]);
  ChildOutput result;
  result.out = drain(out[0]);
  result.err = drain(err[0]);
  close(out[0]);
  close(err[0]);
  int raw = 0;
  waitpid(child, &raw, 0);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

TEST(Channel, PrintedTextGoesToStandardError) {
  const ChildOutput result = inChild([] {
    std::string error;
    auto channel = zent::host::openStdioChannel(error);
    if (!channel) return 1;
    std::printf("plug-in text\n");
    std::fflush(stdout);
    const char line[] = "{\"ok\":true}";
    channel->writeLine(line, sizeof line - 1);
    // Descriptor 0 now reads /dev/null.
    char c;
    return read(0, &c, 1) == 0 ? 0 : 2;
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "{\"ok\":true}\n");
  EXPECT_EQ(result.err, "plug-in text\n");
}

TEST(Channel, NoStandardOutput) {
  const ChildOutput result = inChild([] {
    close(1);
    std::string error;
    auto channel = zent::host::openStdioChannel(error);
    std::fprintf(stderr, "%s", error.c_str());
    return channel ? 1 : 0;
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "standard input and output are not open");
}

TEST(Channel, BrokenStaysBroken) {
  std::signal(SIGPIPE, SIG_IGN);
  int closed[2], good[2];
  ASSERT_EQ(pipe(closed), 0);
  ASSERT_EQ(pipe(good), 0);
  close(closed[0]);
  zent::host::Channel channel(good[0], closed[1]);
  EXPECT_FALSE(channel.writeFrame(3, 0, "", size_t(zent::host::kLongestPayload) + 1));  // too long: not broken
  EXPECT_FALSE(channel.writeFrame(3, 0, "{}", 2));                                      // fails: broken
  // The descriptor now leads to a good pipe, yet frames fail without writing.
  ASSERT_EQ(dup2(good[1], closed[1]), closed[1]);
  EXPECT_FALSE(channel.writeFrame(3, 0, "{}", 2));
  EXPECT_FALSE(channel.writeRaw("0123456789abcdef", 16));
  EXPECT_TRUE(channel.writeLine("x", 1));  // lines ignore the mark
  close(good[1]);
  close(closed[1]);
  EXPECT_EQ(drain(good[0]), "x\n");
  close(good[0]);
}

}  // namespace
