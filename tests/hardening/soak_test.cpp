// A few hundred keep-alive clients at once, pipelining, asking for whole
// files, heads, ranges and not-modified answers in turn, over files from 1 KiB to 4 MiB:
// every body arrives whole and unchanged, and once the clients leave the
// server's descriptors are back where they were and its memory has settled.
// Half the clients talk to the web server, half to the router server.
#include <gtest/gtest.h>

#include <cstdio>

#include "binary_site.h"
#include "load_client.h"

namespace hardening {
namespace {

std::vector<ServedFile> soakFiles(const BinarySite& site) {
  std::vector<ServedFile> files;
  const std::pair<const char*, size_t> kinds[] = {
      {"1k.bin", 1 << 10}, {"16k.bin", 16 << 10}, {"256k.bin", 256 << 10}, {"1m.bin", 1 << 20}, {"4m.bin", 4 << 20}};
  uint32_t seed = 1;
  for (const auto& [name, size] : kinds) {
    files.push_back({std::string("files/") + name, patterned(size, seed++)});
    site.file(files.back().name, files.back().content);
  }
  return files;
}

// Mostly small files, now and then a large one.
size_t pickFile(int conn, int request) {
  static constexpr size_t kMix[] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 3, 0, 1, 0, 2, 1, 4};
  return kMix[static_cast<size_t>(conn * 7 + request * 3) % std::size(kMix)];
}

TEST(Soak, HundredsOfKeepAliveClientsGetEveryByteRight) {
  BinarySite site;
  const auto files = soakFiles(site);
  site.start();

  LoadPlan plan;
  plan.port = site.web;
  plan.otherPort = site.router;
  plan.connections = 300;
  plan.requestsPerConnection = kSanitized ? 4 : 10;
  plan.deadline = std::chrono::milliseconds(kSanitized ? 20000 : 15000);
  plan.pick = pickFile;
  plan.mixed = true;  // whole files, HEAD, single ranges and not-modified answers, interleaved

  // A first round warms the server's pools; the second is measured against it.
  LoadResult warm;
  runLoad(plan, files, warm);
  ASSERT_EQ(warm.errors.load(), 0);
  ASSERT_EQ(warm.wrongBytes.load(), 0);
  const int settled = site.waitForDescriptors(site.openDescriptors() - plan.connections, 2s);
  const long memoryBefore = site.residentKiB();

  // Then with requests pipelined four at a time: answers come back in order,
  // each to its own connection.
  plan.pick = [](int conn, int request) { return pickFile(conn + 5, request); };
  plan.pipeline = 4;
  LoadResult soak;
  runLoad(plan, files, soak);
  EXPECT_EQ(soak.answers.load(), long{plan.connections} * plan.requestsPerConnection);
  EXPECT_EQ(soak.errors.load(), 0);
  EXPECT_EQ(soak.wrongBytes.load(), 0);
  ASSERT_TRUE(site.alive());

  // The server closes each connection when its client leaves.
  EXPECT_LE(site.waitForDescriptors(settled, 5s), settled);
  const long memoryAfter = site.residentKiB();
  std::printf("soak: %ld answers, %lld body bytes; server memory %ld KiB before, %ld KiB after\n",
              soak.answers.load(), soak.bodyBytes.load(), memoryBefore, memoryAfter);
  if (!kSanitized) {
    EXPECT_LT(memoryAfter - memoryBefore, 16 * 1024);
  }
}

}  // namespace
}  // namespace hardening
