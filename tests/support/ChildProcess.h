// Runs a piece of a test in a forked child process, for boots that must each start from fresh
// driver globals, or that may crash. The child inherits the parent's test state, so it reports
// by its exit code, never by gtest's failure state.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

// Present only in programs built with clang's source coverage: writes the child's counters,
// which _exit would otherwise drop.
extern "C" int __llvm_profile_write_file(void) __attribute__((weak));

namespace test_support {

// Runs Body (returning true for passed) in a child and returns its exit status: 0 when Body
// returned true, 1 when it returned false or threw, 128 + the signal number when it crashed.
template <typename BODY>
int RunInChild(BODY Body) {
  std::fflush(nullptr);
  pid_t Child = fork();
  if (Child == 0) {
    int Result = 1;
    try {
      Result = Body() ? 0 : 1;
    } catch (...) {
      Result = 1;
    }
    if (__llvm_profile_write_file != nullptr) {
      (void)__llvm_profile_write_file();
    }
    _exit(Result);
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

}  // namespace test_support
