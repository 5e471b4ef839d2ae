// Runs a batch of jobs with at most `limit` of them at a time and waits for all. A
// cancellation of the waiting caller reaches every job that is running.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velmora::engine::provider {

using Job = std::function<boost::asio::awaitable<void>()>;

boost::asio::awaitable<void> runLimited(std::vector<Job> jobs, std::size_t limit);

}  // namespace velmora::engine::provider
