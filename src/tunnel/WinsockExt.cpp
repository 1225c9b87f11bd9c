#include "tunnel/WinsockExt.h"

#include <atomic>

#include "tunnel/FailingStack.h"

namespace v6tunnel {
namespace {
std::atomic<WinsockExt*> g_stack{nullptr};

// Stateless; never freed, so it outlives every caller, exit included.
WinsockExt& Failing() {
  static FailingStack* failing = new FailingStack;
  return *failing;
}
}  // namespace

WinsockExt& Stack() {
  WinsockExt* stack = g_stack.load(std::memory_order_acquire);
  return stack ? *stack : Failing();
}

void SelectStack(WinsockExt* stack) { g_stack.store(stack, std::memory_order_release); }

}  // namespace v6tunnel
