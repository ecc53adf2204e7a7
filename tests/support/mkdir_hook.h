// Lets a test act at the moment right after the code under test has created a directory, the
// moment a hostile process would use to swap it for something else. The test binary defines
// mkdir and mkdirat itself; everything linked into it calls these, which create the directory
// as the C library would and then run the armed action.
#pragma once

#include <functional>
#include <string>

namespace lvg::testing {

// While alive, runs `act` once, right after the first successful mkdir or mkdirat whose path
// argument ends in `suffix`. Not for concurrent use.
class AfterMkdir {
 public:
  AfterMkdir(std::string suffix, std::function<void()> act);
  ~AfterMkdir();
  AfterMkdir(const AfterMkdir&) = delete;
  AfterMkdir& operator=(const AfterMkdir&) = delete;

  // Whether the action has run.
  bool fired() const;
};

}  // namespace lvg::testing
