// Test fixture support: a fresh, short TESSARD_HOME under /tmp for each test
// case, removed afterwards, with the homes of any child processes that died
// without removing theirs (death tests). One test case runs per process, so
// setting the environment here reaches every module and every child process.
#pragma once

#include <gtest/gtest.h>

#include <string>

class TestHome {
  public:
    TestHome();
    ~TestHome();
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  private:
    std::string path_;
    std::string parent_;  // the home this one is listed in, if any
    bool hadParent_ = false;
};

// A gtest fixture that owns a TestHome.
class HomeTest : public ::testing::Test {
  protected:
    TestHome home_;
};

// Path of a program built in this tree ("tqreg").
std::string ProgramPath(const std::string& name);

// The whole of a file; empty when it cannot be read.
std::string Slurp(const std::string& path);
