// Waiting inside a team of threads whose members hand work on to each other.
#include "numeric/numeric.h"
#include <thread>

bool alwaysParallelLoops = false;

void waitTurn(int& turns) {
  // The waits are short while every member runs: a few microseconds for a
  // piece of work. On a loaded machine the awaited thread may have lost its
  // core, and spinning on would keep it from getting one back.
  if (++turns < 4096) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    return;
  }
  std::this_thread::yield();
}
