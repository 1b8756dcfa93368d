// Task threads carry their names, and threads a library starts inside a name scope inherit it.
#include "base/tasks.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace agent::base {
namespace {

std::string nameOf(pthread_t t) {
  char buf[16] = {};
  pthread_getname_np(t, buf, sizeof buf);
  return buf;
}

TEST(TaskNames, TasksAndInheritedNames) {
  std::string seen;
  {
    TaskGroup tasks;
    tasks.Start("a-long-task-name-cut", [&](std::stop_token) { seen = nameOf(pthread_self()); });
  }
  EXPECT_EQ(seen, "a-long-task-nam");  // the kernel keeps 15 bytes

  const std::string before = nameOf(pthread_self());
  std::string child;
  {
    const ThreadNameScope named("zk-client");
    std::thread([&] { child = nameOf(pthread_self()); }).join();
  }
  EXPECT_EQ(child, "zk-client");
  EXPECT_EQ(nameOf(pthread_self()), before);
}

}  // namespace
}  // namespace agent::base
