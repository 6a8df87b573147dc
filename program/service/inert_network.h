#pragma once
// The network setup of a host that has none of its own yet: no address, routes, policy rules or
// filters are touched; only the block's released flag is kept as the block keeps it.
#include "program/service/lifecycle.h"

namespace program {

class InertNetwork : public NetworkSetup {
 public:
  void bind(Lifecycle& life) override { life_ = &life; }
  std::vector<std::string> hostDNS() override { return {}; }
  base::Error configureTunnel(const std::string&, const std::string&, const std::vector<std::string>&) override {
    return {};
  }
  void useAdapter(const std::string&) override {}
  void forgetRoutes() override {}
  void setBlock() override {}
  void releaseBlock() override {
    if (life_) life_->blockReleased = true;
  }
  void fetchAddresses() override {}
  void clearNRPT() override {}

 private:
  Lifecycle* life_ = nullptr;
};

}  // namespace program
