// Non-waiting receive: what the frame sampler's loop and end-of-run drain use.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/queue.hpp"

namespace ombrix::runtime {
namespace {

TEST(QueueTryRecv, DrainsBufferedItemsThenEnds) {
  boost::asio::io_context io;
  auto [tx, rx] = make_queue<int>(io.get_executor(), 4);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_FALSE(rx.ended());
  ASSERT_EQ(tx.try_send(1), TrySend::Ok);
  ASSERT_EQ(tx.try_send(2), TrySend::Ok);
  tx.reset();
  EXPECT_FALSE(rx.ended());  // two still buffered
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(rx.ended());

  auto [tx2, rx2] = make_queue<int>(io.get_executor(), 4);
  tx2.reset();  // released while empty: the channel is closed at once
  EXPECT_TRUE(rx2.ended());
  EXPECT_EQ(rx2.try_recv(), std::nullopt);
  EXPECT_TRUE(Receiver<int>().ended());
}

}  // namespace
}  // namespace ombrix::runtime
