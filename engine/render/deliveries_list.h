// The deliveries list file of "render <graph> --deliveries <list.json>":
// {"deliveries":[{"out":"a.wav","bits":24,...},...]} with 1 to 64 entries;
// every member but "out" is a delivery option whose value is text or a
// number. Reads the whole file (input_file.h); stops at the first fault with
// its message.
// The render command's thread.
#pragma once

#include <string>
#include <vector>

#include "engine/render/delivery.h"

namespace zent::engine {

constexpr size_t kMostDeliveries = 64;

// Fills the requests and their out paths (parallel, in list order).
bool readDeliveriesList(const std::string& path, std::vector<DeliveryRequest>& requests,
                        std::vector<std::string>& outPaths, std::string& error);

}  // namespace zent::engine
