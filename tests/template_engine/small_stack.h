#pragma once
// Runs a function on a thread with a small stack, so deep input that recursed would crash the
// test instead of passing on the main thread's large stack.
#include <pthread.h>

#include <functional>

#include <gtest/gtest.h>

namespace TPT {
namespace test {

constexpr size_t kSmallStack = 1 << 20;

inline void runOnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t thread;
  auto start = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  std::function<void()> copy = body;
  ASSERT_EQ(pthread_create(&thread, &attr, start, &copy), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace test
}  // namespace TPT
