// Runs a piece of a test in a forked child process, for boots that must each start from fresh
// driver globals, or that may crash. The child inherits the parent's test state, so it reports
// by its exit code, never by gtest's failure state.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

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
    _exit(Result);
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

}  // namespace test_support
