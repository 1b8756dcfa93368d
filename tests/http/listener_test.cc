// One listener under clients that keep their connections busy: a newcomer is still answered,
// because a kept-alive connection gives its worker back after a bounded number of requests.
#include "http/listener.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/loopback_port.h"
#include "support/wait.h"

namespace agent::http {
namespace {

TEST(Listener, BusyKeptAliveClientsDoNotLockOutANewcomer) {
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  Listener listener("127.0.0.1", port);
  listener.server().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  ASSERT_TRUE(listener.Bind().ok());
  std::thread serve([&] { (void)listener.Serve(); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return listener.Running(); }, std::chrono::seconds(5),
                                     std::chrono::milliseconds(1)));

  // More busy clients than the listener has workers, each asking 200 times a second on one
  // kept-alive connection (reopened whenever the listener closes it).
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> busy;
  for (int i = 0; i < 10; ++i) {
    busy.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      while (!stop.load()) {
        if (auto r = c.Get("/ping"); r && r->status == 200) ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return answered.load() > 100; },
                                     std::chrono::seconds(20), std::chrono::milliseconds(1)));

  httplib::Client newcomer("127.0.0.1", port);
  // Well past a hundred requests of a busy client, well short of ten thousand.
  newcomer.set_connection_timeout(std::chrono::seconds(10));
  newcomer.set_read_timeout(std::chrono::seconds(10));
  auto r = newcomer.Get("/ping");
  stop.store(true);
  for (auto& t : busy) t.join();
  listener.Stop();
  serve.join();
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, "pong");
}

}  // namespace
}  // namespace agent::http
