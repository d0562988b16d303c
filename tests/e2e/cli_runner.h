// Runs amqp1-cli (AMQP1_CLI, set by the build) to its end, standard input
// from /dev/null (no terminal), and keeps what it wrote and how it ended.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zeq::clitest {

struct TResult {
  int Status = -1;
  std::string Out, Err;
  double Seconds = 0;
  static std::vector<std::string> Lines(const std::string& aText) {
    std::vector<std::string> lines;
    std::istringstream in(aText);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::vector<std::string> OutLines() const { return Lines(Out); }
  std::vector<std::string> ErrLines() const { return Lines(Err); }
  std::string LastLine() const {
    const auto lines = ErrLines();
    return lines.empty() ? std::string() : lines.back();
  }
};

inline std::string Quote(const std::string& aText) {
  std::string q = "'";
  for (char c : aText) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Its standard error goes through aErrFile (a file of its own when empty),
// which the caller may watch while it runs; its standard input is aInFile
// (nothing when empty). AMQP1_PASSWORD and AMQP1_PROXY_PASSWORD are unset
// unless aEnv sets them.
inline TResult Cli(const std::vector<std::string>& aArgs, const std::map<std::string, std::string>& aEnv = {},
                   std::string aErrFile = {}, const std::string& aInFile = {}) {
  static std::atomic<int> serial{0};
  const std::string errFile = !aErrFile.empty()
                                  ? aErrFile
                                  : std::string(ZEQ_BINARY_DIR) + "/e2e_cli_err_" + std::to_string(getpid()) +
                                        "_" + std::to_string(++serial);
  std::string cmd = "env -u AMQP1_PASSWORD -u AMQP1_PROXY_PASSWORD";
  for (const auto& [k, v] : aEnv) cmd += " " + k + "=" + Quote(v);
  cmd += std::string(" ") + AMQP1_CLI;
  for (const auto& a : aArgs) cmd += " " + Quote(a);
  cmd += " <" + (aInFile.empty() ? std::string("/dev/null") : Quote(aInFile)) + " 2>" + errFile;
  TResult r;
  const auto start = std::chrono::steady_clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) r.Out.append(buf, n);
  const int status = pclose(p);
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(errFile, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  r.Err = all.str();
  std::remove(errFile.c_str());
  return r;
}

}  // namespace zeq::clitest
