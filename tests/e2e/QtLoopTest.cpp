// The loop's watches of quiet sockets, which share one wait: each handler runs when its own
// socket is ready, for reading or for writing, and a handler may end its own watch.
#include "platform/linux/toolkit/QtLoop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>

namespace tandrel {
namespace {

using platform::linux_desktop::QtLoop;

class QtLoopTest : public ::testing::Test {
 protected:
  // Turns the loop until `done` or a second has gone.
  bool RunUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!done() && std::chrono::steady_clock::now() < end)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
  }
  void Turn() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  int argc_ = 1;
  char name_[8] = "test";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication application_{argc_, argv_};
  QtLoop loop_;
};

TEST_F(QtLoopTest, EachQuietSocketsHandlerRunsWhenItsOwnSocketIsReady) {
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, b), 0);
  int readA = 0, readB = 0, writableB = 0;
  auto watchA = loop_.WatchSocket(a[0], [&] { ++readA; });
  auto watchB = loop_.WatchSocket(b[0], [&] {
    ++readB;
    char c;
    while (read(b[0], &c, 1) == 1) {
    }
  });
  // A watch for writing on a socket already watched for reading: each keeps its own.
  std::unique_ptr<platform::SocketWatch> writeB;
  writeB = loop_.WatchSocketWritable(b[0], [&] {
    ++writableB;
    writeB.reset();  // its own end, from inside it
  });
  Turn();
  EXPECT_EQ(writableB, 1) << "a writable socket is told once, then its watch is gone";
  EXPECT_EQ(readA + readB, 0) << "nothing to read yet";

  ASSERT_EQ(write(b[1], "x", 1), 1);
  EXPECT_TRUE(RunUntil([&] { return readB == 1; }));
  Turn();
  EXPECT_EQ(readA, 0);
  EXPECT_EQ(readB, 1) << "read out, the socket is quiet again";

  // Level-triggered as the toolkit's notifiers: unread data is told again until its watch
  // ends, here from inside the handler.
  std::unique_ptr<platform::SocketWatch>* self = &watchA;
  watchA = loop_.WatchSocket(a[0], [&] {
    if (++readA == 3) self->reset();
  });
  ASSERT_EQ(write(a[1], "y", 1), 1);
  EXPECT_TRUE(RunUntil([&] { return readA == 3; }));
  Turn();
  EXPECT_EQ(readA, 3);

  // A socket closed while watched leaves the set; its number may come back for another.
  auto stale = loop_.WatchSocket(a[0], [] {});
  const int reused = a[0];
  close(a[0]);
  int c[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, c), 0);
  int moved = c[0];
  if (c[0] != reused) {
    moved = dup2(c[0], reused);
    close(c[0]);
  }
  int readC = 0;
  auto watchC = loop_.WatchSocket(moved, [&] {
    ++readC;
    char ch;
    while (read(moved, &ch, 1) == 1) {
    }
  });
  ASSERT_EQ(write(c[1], "z", 1), 1);
  EXPECT_TRUE(RunUntil([&] { return readC == 1; }));
  watchC.reset();
  stale.reset();
  watchB.reset();
  for (int fd : {a[1], b[0], b[1], moved, c[1]}) close(fd);
}

}  // namespace
}  // namespace tandrel
