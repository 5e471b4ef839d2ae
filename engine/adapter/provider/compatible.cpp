#include "engine/adapter/provider/compatible.h"

#include <nlohmann/json.hpp>

namespace velmora::engine::provider {

std::string_view toString(VehicleType type) {
  switch (type) {
    case VehicleType::File: return "File";
    case VehicleType::HTTP: return "HTTP";
    case VehicleType::Compatible: return "Compatible";
    case VehicleType::Inline: return "Inline";
  }
  return "Unknown";
}

Result<std::shared_ptr<CompatibleProvider>> CompatibleProvider::create(std::string name, std::vector<ProxyPtr> proxies,
                                                                       std::shared_ptr<provider::HealthCheck> hc) {
  if (proxies.empty()) return fail("provider need one proxy at least");
  if (!hc) hc = HealthCheck::create(proxies, {});
  return std::shared_ptr<CompatibleProvider>(
      new CompatibleProvider(std::move(name), std::move(proxies), std::move(hc)));
}

CompatibleProvider::~CompatibleProvider() { healthCheck_->close(); }

asio::awaitable<void> CompatibleProvider::HealthCheck() { return healthCheck_->check(); }

void CompatibleProvider::RegisterHealthCheckTask(std::string url, StatusRanges expected, std::string filter,
                                                 unsigned intervalSeconds) {
  healthCheck_->registerExtraUrl(std::move(url), std::move(expected), filter, std::chrono::seconds(intervalSeconds));
}

Result<> CompatibleProvider::Initial(asio::any_io_executor executor) {
  if (healthCheck_->autoCheck()) healthCheck_->process(std::move(executor));
  return {};
}

Result<> CompatibleProvider::Close() {
  healthCheck_->close();
  return {};
}

std::string CompatibleProvider::MarshalJSON() const {
  nlohmann::ordered_json out;
  out["name"] = name_;
  out["type"] = "Proxy";
  out["vehicleType"] = toString(VehicleType());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Parsing with exceptions off turns malformed member text into a discarded value instead of
  // throwing out of the report.
  for (const auto& p : proxies_) list.push_back(nlohmann::ordered_json::parse(p->MarshalJSON(), nullptr, false));
  out["proxies"] = std::move(list);
  out["testUrl"] = healthCheck_->url();
  std::string expected;
  // Ranges 200-200 and 300-399 come out as "200/300-399"; an empty list is written as "*".
  for (const auto& r : healthCheck_->expected()) {
    if (!expected.empty()) expected += '/';
    expected += r.start == r.end ? std::to_string(r.start) : fmt::format("{}-{}", r.start, r.end);
  }
  out["expectedStatus"] = expected.empty() ? "*" : expected;
  // Invalid UTF-8, for instance in a name, is replaced; the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velmora::engine::provider
