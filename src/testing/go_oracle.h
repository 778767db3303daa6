// Differential tests against Go itself: questions go to a small Go program
// under tools/ as lines of an operation and hex-encoded arguments, and its
// hex-encoded answers come back one per line. For tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace mw::testing {

inline std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

inline std::string Unhex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  }
  return out;
}

struct GoQuestion {
  std::string op;
  std::vector<std::string> args;
};

// Runs `go run <program>` (a path from the repository's top) in UTC on the
// questions; returns its answers, or nothing when no Go toolchain is
// installed. A program that fails is a test failure.
inline std::vector<std::string> AskGo(std::string_view program, const std::vector<GoQuestion>& questions) {
  if (std::system("command -v go >/dev/null 2>&1") != 0) return {};
  std::string dir = ::testing::TempDir();
  // Test programs run side by side: each process asks in files of its own.
  std::string tag = std::to_string(::getpid());
  std::string in = dir + "/oracle-" + tag + "-questions.txt";
  std::string out = dir + "/oracle-" + tag + "-answers.txt";
  // Both files go however the ask ends.
  struct Removed {
    const std::string &in, &out;
    ~Removed() {
      std::remove(in.c_str());
      std::remove(out.c_str());
    }
  } removed{in, out};
  {
    std::ofstream f(in);
    for (const GoQuestion& q : questions) {
      f << q.op;
      for (const std::string& arg : q.args) f << '\t' << Hex(arg);
      f << '\n';
    }
  }
  std::string root = std::string(MOAT_TESTDATA) + "/../../..";
  std::string cmd = "cd '" + root + "' && TZ=UTC GO111MODULE=off GOFLAGS= GOCACHE=\"${GOCACHE:-" +
                    dir + "/go-cache}\" go run " + std::string(program) + " < '" + in + "' > '" +
                    out + "'";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "the Go oracle failed to run: " << cmd;
    return {};
  }
  std::ifstream f(out);
  std::vector<std::string> answers;
  for (std::string line; std::getline(f, line);) answers.push_back(Unhex(line));
  return answers;
}

// The same for questions of one argument each (any record with op and arg).
template <class Q>
  requires requires(const Q& q) {
    q.op;
    q.arg;
  }
std::vector<std::string> AskGo(std::string_view program, const std::vector<Q>& questions) {
  std::vector<GoQuestion> asked;
  asked.reserve(questions.size());
  for (const Q& q : questions) asked.push_back({q.op, {q.arg}});
  return AskGo(program, asked);
}

}  // namespace mw::testing
