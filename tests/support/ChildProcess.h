// Runs a piece of a test in a forked child process, for boots that must each start from fresh
// driver globals, or that may crash. The child inherits the parent's test state, so it reports
// by its exit code, never by gtest's failure state.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

// The profile runtime of a coverage build writes its counts from an exit hook, which _exit skips:
// a child resets its copy of the parent's counts as it starts and writes its own as it ends.
// Elsewhere the runtime is not linked and both are null.
extern "C" int __llvm_profile_write_file(void) __attribute__((weak));
extern "C" void __llvm_profile_reset_counters(void) __attribute__((weak));

namespace test_support {

inline void StartChildCoverage() {
  if (__llvm_profile_reset_counters != nullptr) __llvm_profile_reset_counters();
}

// Ends a forked child with Status, its coverage counts written first.
[[noreturn]] inline void EndChild(int Status) {
  if (__llvm_profile_write_file != nullptr) (void)__llvm_profile_write_file();
  _exit(Status);
}

// Runs Body (returning true for passed) in a child and returns its exit status: 0 when Body
// returned true, 1 when it returned false or threw, 128 + the signal number when it crashed.
template <typename BODY>
int RunInChild(BODY Body) {
  std::fflush(nullptr);
  pid_t Child = fork();
  if (Child == 0) {
    StartChildCoverage();
    int Result = 1;
    try {
      Result = Body() ? 0 : 1;
    } catch (...) {
      Result = 1;
    }
    EndChild(Result);
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

}  // namespace test_support
