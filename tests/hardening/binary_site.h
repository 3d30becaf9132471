#pragma once
// The real binary over a site whose root has a secret file and a secret
// directory beside it, plus what the load tests read of the process: its
// open descriptors and resident memory.
#include <dirent.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../e2e/harness.h"

namespace hardening {

using namespace std::chrono_literals;

// Text that exists only outside the root: it must never reach a client.
inline const std::string kSecret = "TOP-SECRET-0f3c9a7e-never-served";

class BinarySite {
 public:
  BinarySite() {
    root_ = base_.path() + "/www";
    base_.write("SECRET.txt", kSecret + "\n");
    base_.write("wwwSECRET/index.html", kSecret + " beside the root\n");
    base_.write("wwwSECRET/secret.html", kSecret + " beside the root\n");
    base_.write("www/index.html", "<!doctype html><title>home</title>\n");
    base_.write("www/sub/page.txt", "a page\n");
  }

  const std::string& root() const { return root_; }
  // Writes a file under the root.
  void file(const std::string& name, const std::string& content) const { base_.write("www/" + name, content); }

  // Starts the binary on two fresh ports and waits until both answer (and,
  // unless its standard error is closed, for both start lines).
  void start(e2e::SpawnOptions options = {}) {
    web = e2e::freePort();
    router = e2e::freePort();
    const std::string config = base_.write(
        "portfolio.json", R"({"webpage_dir": ")" + root_ + R"(", "webpage_port": ")" + std::to_string(web) +
                              R"(", "router_port": ")" + std::to_string(router) + R"("})");
    options.args = {"--config", config};
    process = std::make_unique<e2e::Process>(options);
    if (!options.closedStandardStreams) {
      auto lines = process->waitLines(2);
      ASSERT_GE(lines.size(), 2u) << process->stderrText();
    }
    for (int port : {web, router}) {
      bool up = false;
      for (int i = 0; i < 400 && !up; ++i) {
        up = e2e::exchange(port, "", 50ms) != "<connect failed>";
        if (!up) std::this_thread::sleep_for(5ms);
      }
      ASSERT_TRUE(up) << "port " << port << " never answered";
    }
  }

  bool alive() const {
    int status = 0;
    return ::waitpid(process->pid(), &status, WNOHANG) == 0;
  }

  // What the server's descriptor fd refers to ("/dev/null", "socket:[...]").
  std::string descriptorTarget(int fd) const {
    char target[256];
    const std::string path = "/proc/" + std::to_string(process->pid()) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  }

  // Descriptors the server holds open right now.
  int openDescriptors() const {
    const std::string path = "/proc/" + std::to_string(process->pid()) + "/fd";
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return -1;
    int count = 0;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++count;
    ::closedir(d);
    return count;
  }

  // Waits up to timeout for the server's descriptors to come down to at most
  // target; returns the last count seen.
  int waitForDescriptors(int target, std::chrono::milliseconds timeout = 3s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int count = openDescriptors();
    while (count > target && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      count = openDescriptors();
    }
    return count;
  }

  // Resident memory of the server in KiB.
  long residentKiB() const {
    std::ifstream status("/proc/" + std::to_string(process->pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }

  std::unique_ptr<e2e::Process> process;
  int web = 0;
  int router = 0;

 private:
  e2e::TempDir base_;
  std::string root_;
};

using e2e::kSanitized;

}  // namespace hardening
