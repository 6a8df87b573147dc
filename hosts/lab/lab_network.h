#pragma once
// The lab host's network setup for the tunnel lifecycle: the adapter's address and routes with
// ip(8) inside the service's network namespace. There is no name-resolution policy or filter
// layer on Linux, so the block only keeps its flags.
#include <mutex>
#include <string>
#include <vector>

#include "program/service/lifecycle.h"

namespace lab {

class LabNetwork : public program::NetworkSetup {
 public:
  explicit LabNetwork(std::vector<std::string> hostDNS) : dns_(std::move(hostDNS)) {}
  void bind(program::Lifecycle& life) override { life_ = &life; }
  std::vector<std::string> hostDNS() override { return dns_; }
  base::Error configureTunnel(const std::string& adapter, const std::string& address,
                              const std::vector<std::string>& ranges) override;
  void useAdapter(const std::string& adapter) override;
  void forgetRoutes() override;
  void setBlock() override {}
  void releaseBlock() override;
  void fetchAddresses() override {}
  void clearNRPT() override {}

 private:
  std::vector<std::string> dns_;
  program::Lifecycle* life_ = nullptr;
  std::mutex blockMu_;
  std::string routeAdapter_;
};

// Runs ip(8) with ARGS (no shell); an error with its output when it fails.
base::Error runIp(const std::vector<std::string>& args);

}  // namespace lab
