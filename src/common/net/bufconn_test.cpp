/*
 * Checks how BufferedConn moves from its buffered bytes to the connection beneath. The fixture
 * feeds one end of a pipe from a second thread with two separate writes, and each test first pulls
 * a byte through the reader so that the rest of the first write sits in the buffer. What comes out
 * next shows which source served the read.
 */
#include "common/net/bufconn.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "common/net/deadline/pipe.h"

namespace zantor::common::net {
namespace {

std::string str(std::span<const uint8_t> s) {
  return {s.begin(), s.end()};
}

// A pipe whose far end wrote "0123456789" and then "more".
struct Buffered : ::testing::Test {
  deadline::PipePtr near, far;
  std::future<void> writer;
  void SetUp() override {
    std::tie(near, far) = deadline::Pipe();
    // The writes run on their own thread so that SetUp can return even if a write waits for its
    // reader. The lambda holds its own pointer to the far end.
    writer = std::async(std::launch::async, [f = far] {
      f->Write(runtime::AsBytes("0123456789"));
      f->Write(runtime::AsBytes("more"));
    });
  }
  void TearDown() override {
    // Closing comes before the wait, so a write still pending can end and the wait does not hang.
    near->Close();
    writer.wait();
  }
};

TEST_F(Buffered, CachedBytesComeOutOnceThenTheReaderIsDropped) {
  auto bc = NewBufferedConn(near);
  EXPECT_EQ(NewBufferedConn(bc).get(), bc.get());
  auto c = bc->ReadByte();
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(bc->UnreadByte());  // the reader now holds all 10 bytes
  EXPECT_FALSE(bc->ReaderReplaceable());

  auto cached = bc->ReadCached();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(str(cached->Bytes()), "0123456789");
  EXPECT_FALSE(cached->Managed());
  EXPECT_TRUE(bc->ReaderReplaceable());
  // This second call finds the buffer empty and resets the reader, which is why the Read below
  // goes to the pipe itself.
  EXPECT_FALSE(bc->ReadCached().has_value());
  EXPECT_EQ(bc->Reader(), nullptr) << "dropped for good";

  uint8_t p[8];
  IoResult r = bc->Read(p);
  EXPECT_EQ(str({p, r.n}), "more") << "reads go to the connection afterwards";
}

TEST_F(Buffered, ReadBufferTakesBufferedBytesWithoutReadingTheConnection) {
  auto bc = NewBufferedConn(near);
  ASSERT_TRUE(bc->ReadByte().ok());
  platform::buf::Buffer b = platform::buf::NewSize(64);
  // ReadByte took "0", so nine bytes are left and are copied out of the buffer. The next call
  // finds it empty, passes b to the connection and appends "more" behind them.
  ASSERT_FALSE(bc->ReadBuffer(b));
  EXPECT_EQ(str(b.Bytes()), "123456789") << "only what was buffered, no wait for \"more\"";
  ASSERT_FALSE(bc->ReadBuffer(b));
  EXPECT_EQ(str(b.Bytes()), "123456789more");
}

TEST_F(Buffered, WarpConnWithBioReaderWrapsOnlyWhenBytesAreWaiting) {
  auto r = std::make_shared<BufReader>(near);
  EXPECT_EQ(WarpConnWithBioReader(near, r).get(), static_cast<platform::net::Conn*>(near.get()))
      << "nothing buffered yet";
  EXPECT_EQ(WarpConnWithBioReader(near, nullptr).get(), static_cast<platform::net::Conn*>(near.get()));

  ASSERT_TRUE(r->ReadByte().ok());  // "0"; the rest of the chunk is buffered
  auto wrapped = WarpConnWithBioReader(near, r);
  ASSERT_NE(wrapped.get(), static_cast<platform::net::Conn*>(near.get()));
  // Nine bytes are still waiting in r here, yet no second wrapper is made, because the
  // connection's Reader() is r itself.
  EXPECT_EQ(WarpConnWithBioReader(wrapped, r).get(), wrapped.get()) << "already reads through r";
  uint8_t p[16];
  IoResult got = wrapped->Read(p);
  EXPECT_EQ(str({p, got.n}), "123456789");
  got = wrapped->Read(p);
  EXPECT_EQ(str({p, got.n}), "more") << "r keeps reading the connection";
}

}  // namespace
}  // namespace zantor::common::net
